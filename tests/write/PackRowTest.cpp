// The row packers: the packet boundaries of the greedy rules, for both unit
// sizes and both implementations, against a plain second implementation
// written here step by step.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Sgi/write/PackRow.h"
#include "Sgi/write/WritePlan.h"

namespace {

// The rules one sample at a time: a packet starts with a count of 1 and its
// first value; equal next sample makes it a run that grows while samples
// equal that value; otherwise a literal that grows while the next sample
// differs from the last one taken. No packet passes 127.
template <typename T>
std::vector<T> ReferencePack(const std::vector<T>& s) {
  std::vector<T> out;
  const size_t m = s.size();
  size_t i = 0;
  while (i < m) {
    const size_t countAt = out.size();
    out.push_back(1);
    const T v = s[i];
    out.push_back(v);
    ++i;
    unsigned count = 1;
    if (i < m && s[i] == v) {
      while (i < m && s[i] == v && count < 127) {
        ++count;
        ++i;
      }
      out[countAt] = static_cast<T>(count);
    } else {
      T last = v;
      while (i < m && s[i] != last && count < 127) {
        last = s[i];
        out.push_back(last);
        ++count;
        ++i;
      }
      out[countAt] = static_cast<T>(count | 0x80);
    }
  }
  out.push_back(0);
  return out;
}

// Decodes packed units by the file's rules; false on a malformed stream.
template <typename T>
bool Decode(const std::vector<T>& units, std::vector<T>* samples) {
  samples->clear();
  size_t k = 0;
  while (k < units.size()) {
    const unsigned c = units[k++];
    const unsigned n = c & 0x7F;
    if (n == 0) return k == units.size();
    if (c & 0x80) {
      if (k + n > units.size()) return false;
      samples->insert(samples->end(), units.begin() + k, units.begin() + k + n);
      k += n;
    } else {
      if (k >= units.size()) return false;
      samples->insert(samples->end(), n, units[k++]);
    }
  }
  return false;
}

using Pack8 = uint32_t (*)(const uint8_t*, int32_t, uint8_t*);
using Pack16 = uint32_t (*)(const uint16_t*, int32_t, uint16_t*);

struct Packers {
  const char* name;
  Pack8 pack8;
  Pack16 pack16;
};

std::vector<Packers> AvailablePackers() {
  std::vector<Packers> list = {{"dispatch", PackRow8, PackRow16},
                               {"scalar", packrow::PackRow8Scalar, packrow::PackRow16Scalar}};
  if (packrow::HasAvx2()) list.push_back({"avx2", packrow::PackRow8Avx2, packrow::PackRow16Avx2});
  return list;
}

// Packs into a buffer of exactly the room the caller must give, surrounded
// by guard units, and checks that nothing outside the room was touched.
template <typename T, typename Pack>
std::vector<T> PackGuarded(Pack pack, const std::vector<T>& row) {
  const size_t room = PackedRowUnits(static_cast<int64_t>(row.size()));
  constexpr size_t guard = 40;
  std::vector<T> buffer(room + 2 * guard, static_cast<T>(0xA5A5));
  // The row is copied to a block of its exact size, so a read past it shows
  // under the address sanitizer.
  std::vector<T> exact(row);
  const uint32_t bytes = pack(exact.empty() ? nullptr : exact.data(),
                              static_cast<int32_t>(row.size()), buffer.data() + guard);
  EXPECT_EQ(bytes % sizeof(T), 0u);
  const size_t units = bytes / sizeof(T);
  EXPECT_LE(units, room) << "row of " << row.size();
  for (size_t k = 0; k < guard; ++k) {
    EXPECT_EQ(buffer[k], static_cast<T>(0xA5A5));
    EXPECT_EQ(buffer[guard + room + k], static_cast<T>(0xA5A5));
  }
  return std::vector<T>(buffer.begin() + guard, buffer.begin() + guard + units);
}

std::vector<unsigned> Repeat(unsigned value, size_t n) {
  return std::vector<unsigned>(n, value);
}

std::vector<unsigned> Ramp(unsigned from, unsigned to) {
  std::vector<unsigned> v;
  for (unsigned x = from; x <= to; ++x) v.push_back(x);
  return v;
}

struct PackCase {
  const char* name;
  std::vector<unsigned> row;
  std::vector<unsigned> units;
};

std::vector<PackCase> Cases() {
  std::vector<unsigned> ramp130 = {0xFF};
  for (unsigned x = 0; x <= 126; ++x) ramp130.push_back(x);
  for (unsigned x : {0x83u, 127u, 128u, 129u, 0u}) ramp130.push_back(x);
  return {
      {"Empty", {}, {0}},
      {"OneSample", {7}, {0x81, 7, 0}},
      {"Pair", {5, 5}, {0x02, 5, 0}},
      {"TwoDifferent", {5, 6}, {0x82, 5, 6, 0}},
      {"Ascending", {1, 2, 3}, {0x83, 1, 2, 3, 0}},
      {"RunThenSingle", {1, 1, 2}, {0x02, 1, 0x81, 2, 0}},
      {"Alternation", {1, 2, 1, 2}, {0x84, 1, 2, 1, 2, 0}},
      {"Pairs", {1, 1, 2, 2, 3, 3, 4, 4}, {0x02, 1, 0x02, 2, 0x02, 3, 0x02, 4, 0}},
      {"LiteralTakesFirstOfPair", {1, 2, 2, 2, 3}, {0x82, 1, 2, 0x02, 2, 0x81, 3, 0}},
      {"PairSplitAcrossLiterals", {1, 2, 2, 3}, {0x82, 1, 2, 0x82, 2, 3, 0}},
      {"LiteralsAndLoneEnd", {1, 2, 2, 3, 3}, {0x82, 1, 2, 0x82, 2, 3, 0x81, 3, 0}},
      {"Run127", Repeat(9, 127), {0x7F, 9, 0}},
      {"Run128", Repeat(9, 128), {0x7F, 9, 0x81, 9, 0}},
      {"Run129", Repeat(9, 129), {0x7F, 9, 0x02, 9, 0}},
      {"Run255", Repeat(9, 255), {0x7F, 9, 0x7F, 9, 0x81, 9, 0}},
      {"Run256", Repeat(9, 256), {0x7F, 9, 0x7F, 9, 0x02, 9, 0}},
      {"Ramp130", Ramp(0, 129), ramp130},
  };
}

class PackRowTest : public ::testing::TestWithParam<Packers> {};

TEST_P(PackRowTest, PacksDescribedRowsToExactPackets) {
  const Packers packers = GetParam();
  for (const PackCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> row8(c.row.begin(), c.row.end());
    std::vector<uint8_t> want8(c.units.begin(), c.units.end());
    EXPECT_EQ(PackGuarded(packers.pack8, row8), want8);
    // The same units as 16-bit words.
    std::vector<uint16_t> row16(c.row.begin(), c.row.end());
    std::vector<uint16_t> want16(c.units.begin(), c.units.end());
    EXPECT_EQ(PackGuarded(packers.pack16, row16), want16);
    // With high bytes set, a compare that looked at one byte of each word
    // would find other boundaries.
    std::vector<uint16_t> high16;
    for (unsigned v : c.row) high16.push_back(static_cast<uint16_t>(0x3400 | v));
    EXPECT_EQ(PackGuarded(packers.pack16, high16), ReferencePack(high16));
  }
}

TEST_P(PackRowTest, Packs16BitWordsWithCountsInHostOrder) {
  const std::vector<uint16_t> row = {0x1234, 0x1234, 0x0001};
  uint16_t out[8] = {};
  EXPECT_EQ(GetParam().pack16(row.data(), 3, out), 10u);
  const uint16_t want[5] = {0x0002, 0x1234, 0x0081, 0x0001, 0x0000};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k], want[k]) << k;
}

TEST_P(PackRowTest, NegativeCountWritesTerminatorOnly) {
  uint8_t out8[4] = {9, 9, 9, 9};
  EXPECT_EQ(GetParam().pack8(out8, -5, out8 + 1), 1u);
  EXPECT_EQ(out8[1], 0);
  EXPECT_EQ(out8[2], 9);
  uint16_t out16[3] = {9, 9, 9};
  EXPECT_EQ(GetParam().pack16(out16, -1, out16 + 1), 2u);
  EXPECT_EQ(out16[1], 0);
  EXPECT_EQ(out16[2], 9);
}

// Rows built to hit the scanners' block edges and the 127-sample limit.
template <typename T>
std::vector<std::vector<T>> StructuredRows(std::mt19937* rng) {
  std::vector<std::vector<T>> rows;
  const size_t lengths[] = {1,   2,   3,   15,  16,  17,  31,  32,   33,  63,
                            64,  65,  126, 127, 128, 129, 130, 159,  160, 254,
                            255, 256, 257, 381, 382, 383, 508, 1000, 4099};
  for (size_t n : lengths) {
    rows.push_back(std::vector<T>(n, static_cast<T>(0x4141)));  // one long run
    std::vector<T> alt(n);
    for (size_t k = 0; k < n; ++k) alt[k] = static_cast<T>(k % 2 ? 0x0102 : 0x0201);
    rows.push_back(alt);  // alternation: one long literal
    std::vector<T> ramp(n);
    for (size_t k = 0; k < n; ++k) ramp[k] = static_cast<T>(k * 7 + 1);
    rows.push_back(ramp);
    // A run and a literal of n each, then a lone sample, then pairs.
    std::vector<T> mixed(n, static_cast<T>(3));
    for (size_t k = 0; k < n; ++k) mixed.push_back(static_cast<T>(k % 2 ? 5 : 6));
    mixed.push_back(static_cast<T>(3));
    for (size_t k = 0; k < n; ++k) mixed.push_back(static_cast<T>(k / 2));
    rows.push_back(mixed);
    // A run that ends one before, at and one after a block edge of the scan.
    for (size_t cut : {n > 0 ? n - 1 : 0, n, n + 1}) {
      std::vector<T> edge(cut + 40, static_cast<T>(8));
      edge[cut] = static_cast<T>(9);
      rows.push_back(edge);
    }
  }
  for (int k = 0; k < 300; ++k) {
    const size_t n = (*rng)() % 700;
    const unsigned alphabet = 1 + (*rng)() % 4;  // few values: many pairs and runs
    std::vector<T> row(n);
    for (size_t j = 0; j < n; ++j) row[j] = static_cast<T>(((*rng)() % alphabet) * 0x0101);
    rows.push_back(row);
    // Runs of random length, some past 127 and some of one.
    std::vector<T> runs;
    while (runs.size() < n) {
      const size_t len = 1 + (*rng)() % ((*rng)() % 4 == 0 ? 300 : 4);
      runs.insert(runs.end(), len, static_cast<T>((*rng)()));
    }
    rows.push_back(runs);
    std::vector<T> noise(n);
    for (size_t j = 0; j < n; ++j) noise[j] = static_cast<T>((*rng)());
    rows.push_back(noise);
  }
  return rows;
}

TEST_P(PackRowTest, EveryRowDecodesToItselfAndEqualsTheReference) {
  const Packers packers = GetParam();
  std::mt19937 rng(20240611);
  for (const auto& row : StructuredRows<uint8_t>(&rng)) {
    const std::vector<uint8_t> packed = PackGuarded(packers.pack8, row);
    ASSERT_EQ(packed, ReferencePack(row)) << "8-bit row of " << row.size();
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(Decode(packed, &decoded));
    ASSERT_EQ(decoded, row);
  }
  for (const auto& row : StructuredRows<uint16_t>(&rng)) {
    const std::vector<uint16_t> packed = PackGuarded(packers.pack16, row);
    ASSERT_EQ(packed, ReferencePack(row)) << "16-bit row of " << row.size();
    std::vector<uint16_t> decoded;
    ASSERT_TRUE(Decode(packed, &decoded));
    ASSERT_EQ(decoded, row);
  }
}

// Photo-like rows (a smooth ramp plus a little noise: short literals broken
// by pairs, the packer's slowest case), rows at the bitmask path's length
// limit and past it, and literals that end near the row's end, where the
// block copies must give way to exact ones.
template <typename T>
std::vector<std::vector<T>> PhotoAndLongRows(std::mt19937* rng) {
  std::vector<std::vector<T>> rows;
  for (size_t n : {2u, 33u, 64u, 95u, 127u, 300u, 4096u, 32767u, 32768u, 32769u, 40000u}) {
    for (unsigned noise : {2u, 3u, 5u, 17u}) {
      std::vector<T> row(n);
      for (size_t j = 0; j < n; ++j) {
        row[j] = static_cast<T>((j / 9) * 0x0101 + (*rng)() % noise);
      }
      rows.push_back(row);
    }
    // A long literal that runs to the row's end, and one that stops one
    // sample before it.
    std::vector<T> tail(n);
    for (size_t j = 0; j < n; ++j) tail[j] = static_cast<T>(j * 0x0107 + 1);
    rows.push_back(tail);
    if (n >= 2) tail[n - 1] = tail[n - 2];
    rows.push_back(tail);
  }
  return rows;
}

TEST_P(PackRowTest, PhotoLikeAndLongRowsEqualTheReference) {
  const Packers packers = GetParam();
  std::mt19937 rng(99);
  for (const auto& row : PhotoAndLongRows<uint8_t>(&rng)) {
    ASSERT_EQ(PackGuarded(packers.pack8, row), ReferencePack(row)) << "8-bit row of " << row.size();
  }
  for (const auto& row : PhotoAndLongRows<uint16_t>(&rng)) {
    ASSERT_EQ(PackGuarded(packers.pack16, row), ReferencePack(row))
        << "16-bit row of " << row.size();
  }
}

// The writer packs 16-bit rows that lie at any address in host blocks.
TEST(PackRow16At, RowsAndOutputsAtOddAddressesGiveTheSameUnits) {
  std::mt19937 rng(5);
  for (const auto& row : StructuredRows<uint16_t>(&rng)) {
    const std::vector<uint16_t> want = ReferencePack(row);
    std::vector<uint8_t> in(1 + 2 * row.size());
    if (!row.empty()) std::memcpy(in.data() + 1, row.data(), 2 * row.size());
    std::vector<uint8_t> out(1 + 2 * PackedRowUnits(static_cast<int64_t>(row.size())));
    const uint32_t bytes =
        PackRow16At(in.data() + 1, static_cast<int32_t>(row.size()), out.data() + 1);
    ASSERT_EQ(bytes, 2 * want.size());
    ASSERT_EQ(std::memcmp(out.data() + 1, want.data(), bytes), 0) << "row of " << row.size();
  }
}

TEST_P(PackRowTest, CountWordsUseOnlyTheLowByte) {
  std::mt19937 rng(7);
  for (const auto& row : StructuredRows<uint16_t>(&rng)) {
    const std::vector<uint16_t> packed = PackGuarded(GetParam().pack16, row);
    size_t k = 0;
    while (k < packed.size()) {
      const uint16_t c = packed[k++];
      ASSERT_EQ(c & 0xFF00, 0) << "count word " << c;
      const unsigned n = c & 0x7F;
      if (n == 0) break;
      k += (c & 0x80) ? n : 1;
    }
    ASSERT_EQ(k, packed.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Implementations, PackRowTest, ::testing::ValuesIn(AvailablePackers()),
                         [](const ::testing::TestParamInfo<Packers>& param) {
                           return std::string(param.param.name);
                         });

TEST(PackRowAvx2, ProcessorCheckIsReported) {
  if (!packrow::HasAvx2()) GTEST_SKIP() << "this processor has no AVX2: only the scalar path runs";
  SUCCEED();
}

}  // namespace
