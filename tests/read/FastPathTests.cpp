// The decoder's and the row reversal's fast paths against plain one-by-one
// versions kept here as the reference: the same bytes, the same result code
// and the same bytes left untouched, over random, structured and hostile
// packet streams. Every path the processor can run is checked, and the
// dispatching entries too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Sgi/read/PacketDecoder.h"
#include "Sgi/read/RlePlane.h"
#include "Sgi/read/RowOrder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Decoder = int16_t (*)(const uint8_t*, const uint8_t*, uint8_t*, uint32_t);

// The packet decoder as the format describes it, one unit at a time: every
// count, run sample and literal tested against end before it is read.
int16_t PlainDecode(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget,
                    size_t unit) {
  while (budget > 0) {
    if (static_cast<size_t>(end - in) < unit) return PacketPastEnd;
    const uint32_t count = unit == 2 ? (uint32_t{in[0]} << 8) | in[1] : in[0];
    in += unit;
    const uint32_t n = count & 0x7F;
    if (n == 0) {
      // A row that ends early: the rest of its samples are zeros.
      std::memset(out, 0, budget * unit);
      return ResultOk;
    }
    if (count & 0x80) {
      if (static_cast<size_t>(end - in) < n * unit) return PacketPastEnd;
      for (uint32_t i = 0; i < n && budget > 0; ++i, --budget) {
        for (size_t b = 0; b < unit; ++b) *out++ = in[i * unit + (unit - 1 - b)];
      }
      in += n * unit;
    } else {
      if (static_cast<size_t>(end - in) < unit) return PacketPastEnd;
      for (uint32_t i = 0; i < n && budget > 0; ++i, --budget) {
        for (size_t b = 0; b < unit; ++b) *out++ = in[unit - 1 - b];
      }
      in += unit;
    }
  }
  return ResultOk;
}

struct Path {
  const char* name;
  Decoder row8;
  Decoder row16;
};

std::vector<Path> Paths() {
  std::vector<Path> paths = {
      {"entry", DecodeRow8, DecodeRow16},
      {"baseline", packet::DecodeRow8Baseline, packet::DecodeRow16Baseline},
  };
  if (packet::HasAvx2()) paths.push_back({"avx2", packet::DecodeRow8Avx2, packet::DecodeRow16Avx2});
  return paths;
}

constexpr size_t Guard = 48;  // bytes after the row that no path may touch

// Decodes data from skip on with every path and with the plain version,
// into rows of the same random contents; the data sits in a block of its
// exact size, so that a read past its end is a fault the sanitizers see.
void ExpectSameAsPlain(const Bytes& data, size_t skip, uint32_t budget, bool words,
                       std::mt19937& random, const std::string& what) {
  const size_t unit = words ? 2 : 1;
  const Bytes exact(data.begin(), data.end());
  const uint8_t* base = exact.empty() ? nullptr : exact.data();
  const uint8_t* in = base == nullptr ? nullptr : base + skip;
  const uint8_t* end = base == nullptr ? nullptr : base + exact.size();
  Bytes before(budget * unit + Guard);
  for (uint8_t& b : before) b = static_cast<uint8_t>(random());
  Bytes expected = before;
  const int16_t expectedCode = PlainDecode(in, end, expected.data(), budget, unit);
  for (const Path& path : Paths()) {
    Bytes row = before;
    const int16_t code = (words ? path.row16 : path.row8)(in, end, row.data(), budget);
    ASSERT_EQ(code, expectedCode) << path.name << ": " << what;
    ASSERT_EQ(row, expected) << path.name << ": " << what;
  }
}

// A packet stream of the given shape, units big-endian.
struct Stream {
  bool words;
  Bytes bytes;
  void Unit(uint32_t value) {
    if (words) bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
  }
  void Literal(uint32_t n, std::mt19937& random) {
    Unit(0x80 | n);
    for (uint32_t i = 0; i < n; ++i) Unit(random() & (words ? 0xFFFF : 0xFF));
  }
  void Run(uint32_t n, uint32_t sample) {
    Unit(n);
    Unit(sample);
  }
};

// Lengths as they come: mostly short, with the longest and the widths at
// which the copies change.
uint32_t PacketLength(std::mt19937& random) {
  static const uint32_t edges[] = {1,  2,  3,  4,  5,  7,  8,  9,  15,  16, 17,
                                   31, 32, 33, 63, 64, 65, 96, 97, 126, 127};
  switch (random() % 4) {
    case 0:
      return edges[random() % (sizeof(edges) / sizeof(edges[0]))];
    case 1:
      return 1 + random() % 127;
    default:
      return 1 + random() % 12;
  }
}

Stream Packets(bool words, size_t packets, std::mt19937& random) {
  Stream s{words, {}};
  for (size_t k = 0; k < packets; ++k) {
    const uint32_t n = PacketLength(random);
    if (random() % 3 == 0) {
      s.Run(n, random());
    } else {
      s.Literal(n, random);
    }
    // Now and then a count with spare high bits (16-bit) or a bare flag.
    if (random() % 50 == 0) s.Unit((words ? (random() & 0xFF00) : 0) | 0x80);
  }
  return s;
}

class FastPathMatchesPlain : public ::testing::TestWithParam<bool> {};

// Whole streams, rows shorter and longer than what the packets give, and
// terminators or none.
TEST_P(FastPathMatchesPlain, OnStructuredStreams) {
  const bool words = GetParam();
  std::mt19937 random(words ? 1601 : 801);
  for (int trial = 0; trial < 3000; ++trial) {
    Stream s = Packets(words, 1 + random() % 40, random);
    if (random() % 2) s.Unit(0);
    const uint32_t budget = 1 + random() % 1500;
    ExpectSameAsPlain(s.bytes, 0, budget, words, random, "trial " + std::to_string(trial));
  }
}

// The same streams cut at every kind of place: inside a count, a run sample
// or a literal (so that each would pass the end), right after a literal (so
// that it ends exactly at the block's end), and mid-word.
TEST_P(FastPathMatchesPlain, OnStreamsCutShort) {
  const bool words = GetParam();
  std::mt19937 random(words ? 1602 : 802);
  for (int trial = 0; trial < 3000; ++trial) {
    Stream s = Packets(words, 1 + random() % 30, random);
    const size_t cut = random() % (s.bytes.size() + 1);
    s.bytes.resize(cut);
    const uint32_t budget = 1 + random() % 4000;
    ExpectSameAsPlain(s.bytes, 0, budget, words, random, "cut at " + std::to_string(cut));
  }
}

TEST_P(FastPathMatchesPlain, WithLiteralEndingAtTheEnd) {
  const bool words = GetParam();
  std::mt19937 random(words ? 1603 : 803);
  for (uint32_t n = 1; n <= 127; ++n) {
    for (size_t lead = 0; lead < 6; ++lead) {
      Stream s = Packets(words, lead, random);
      s.Literal(n, random);
      ExpectSameAsPlain(s.bytes, 0, 4000, words, random, "literal " + std::to_string(n));
      // One unit short of its count, and the row ending inside it.
      Bytes shorter(s.bytes.begin(), s.bytes.end() - static_cast<long>(words ? 2 : 1));
      ExpectSameAsPlain(shorter, 0, 4000, words, random, "short literal " + std::to_string(n));
      ExpectSameAsPlain(s.bytes, 0, 1 + random() % 200, words, random, "budget cut");
    }
  }
}

TEST_P(FastPathMatchesPlain, WithRunsLongerThanTheRow) {
  const bool words = GetParam();
  std::mt19937 random(words ? 1604 : 804);
  for (uint32_t budget = 1; budget <= 300; ++budget) {
    Stream s = Packets(words, random() % 4, random);
    s.Run(127, random());
    s.Run(1 + random() % 127, random());
    ExpectSameAsPlain(s.bytes, 0, budget, words, random, "budget " + std::to_string(budget));
  }
}

// Bytes of no particular shape, entered anywhere in them.
TEST_P(FastPathMatchesPlain, OnRandomBytes) {
  const bool words = GetParam();
  std::mt19937 random(words ? 1605 : 805);
  for (int trial = 0; trial < 4000; ++trial) {
    Bytes data(random() % 700);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    const size_t skip = data.empty() ? 0 : random() % (data.size() + 1);
    ExpectSameAsPlain(data, skip, 1 + random() % 600, words, random,
                      "trial " + std::to_string(trial));
  }
}

// A row reads and tests nothing past its reach (RowReach): where the data
// holds that many bytes from the row's start, it cannot fail, and decoding
// it from a block that ends exactly there gives the bytes it gives from all
// of the data. Reading packed data in windows rests on this. The hardest
// rows: one-sample packets all the way, then a literal of 127 at the
// budget's last sample.
TEST_P(FastPathMatchesPlain, ReadsNothingPastTheRowsReach) {
  const bool words = GetParam();
  const size_t unit = words ? 2 : 1;
  std::mt19937 random(words ? 1606 : 806);
  for (int trial = 0; trial < 3000; ++trial) {
    const uint32_t budget = 1 + random() % 700;
    Stream s{words, {}};
    if (trial % 3 == 0) {
      for (uint32_t i = 0; i + 1 < budget; ++i) {
        if (random() % 2) {
          s.Literal(1, random);
        } else {
          s.Run(1, random());
        }
      }
      s.Literal(127, random);
    } else {
      s = Packets(words, 1 + random() % 60, random);
    }
    const size_t reach = static_cast<size_t>(RowReach(budget, static_cast<uint32_t>(unit)));
    // Anything after the row, so that the whole data holds its reach.
    while (s.bytes.size() < reach + 64) s.bytes.push_back(static_cast<uint8_t>(random()));
    const Bytes window(s.bytes.begin(), s.bytes.begin() + static_cast<long>(reach));
    Bytes before(budget * unit + Guard);
    for (uint8_t& b : before) b = static_cast<uint8_t>(random());
    for (const Path& path : Paths()) {
      const Decoder decode = words ? path.row16 : path.row8;
      Bytes whole = before;
      Bytes cut = before;
      const int16_t wholeCode =
          decode(s.bytes.data(), s.bytes.data() + s.bytes.size(), whole.data(), budget);
      const int16_t cutCode =
          decode(window.data(), window.data() + window.size(), cut.data(), budget);
      ASSERT_EQ(wholeCode, ResultOk) << path.name << ", trial " << trial;
      ASSERT_EQ(cutCode, ResultOk) << path.name << ", trial " << trial;
      ASSERT_EQ(cut, whole) << path.name << ", trial " << trial;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, FastPathMatchesPlain, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Words" : "Bytes"; });

// The reversal as three plain row copies through the scratch row, then the
// samples swapped one by one.
void PlainReverse(uint8_t* plane, size_t rows, size_t rowBytes, uint8_t* scratch,
                  size_t swapBytes) {
  for (size_t i = 0, j = rows - 1; rows > 0 && i < j; ++i, --j) {
    std::memcpy(scratch, plane + i * rowBytes, rowBytes);
    std::memcpy(plane + i * rowBytes, plane + j * rowBytes, rowBytes);
    std::memcpy(plane + j * rowBytes, scratch, rowBytes);
  }
  for (size_t r = 0; r < rows; ++r) {
    for (size_t b = 0; b + 1 < swapBytes; b += 2)
      std::swap(plane[r * rowBytes + b], plane[r * rowBytes + b + 1]);
  }
}

using Reverser = void (*)(uint8_t*, uint64_t, uint64_t, uint8_t*, uint64_t);

TEST(ReverseRowsMatchesPlain, ForEveryRowCountAndWidth) {
  std::vector<std::pair<const char*, Reverser>> paths = {
      {"entry", ReverseRows}, {"baseline", roworder::ReverseRowsBaseline}};
  if (roworder::HasAvx2()) paths.push_back({"avx2", roworder::ReverseRowsAvx2});
  std::mt19937 random(77);
  const size_t widths[] = {1, 2, 3, 6, 16, 30, 31, 32, 33, 34, 62, 64, 66, 96, 100, 250, 4098};
  for (const size_t rowBytes : widths) {
    for (size_t rows = 1; rows <= 7; ++rows) {
      for (const bool swap : {false, true}) {
        if (swap && rowBytes % 2 != 0) continue;
        const size_t swapBytes = swap ? rowBytes : 0;
        Bytes before(rows * rowBytes + Guard);
        for (uint8_t& b : before) b = static_cast<uint8_t>(random());
        Bytes expected = before;
        Bytes scratch(rowBytes);
        PlainReverse(expected.data(), rows, rowBytes, scratch.data(), swapBytes);
        for (const auto& [name, reverse] : paths) {
          Bytes plane = before;
          Bytes ownScratch(rowBytes);
          reverse(plane.data(), rows, rowBytes, ownScratch.data(), swapBytes);
          ASSERT_EQ(plane, expected)
              << name << ": " << rows << " rows of " << rowBytes << (swap ? " swapped" : "");
        }
      }
    }
  }
}

using PairExchanger = void (*)(uint8_t*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// The pool's form of the reversal: the pairs cut into parts, done last part
// first, must give the bytes of the one-pass reversal, for every cut.
TEST(ReverseRowsMatchesPlain, PairsInPartsInAnyOrder) {
  std::vector<std::pair<const char*, PairExchanger>> paths = {
      {"entry", ExchangeRowPairs}, {"baseline", roworder::ExchangePairsBaseline}};
  if (roworder::HasAvx2()) paths.push_back({"avx2", roworder::ExchangePairsAvx2});
  std::mt19937 random(78);
  const size_t widths[] = {1, 2, 3, 6, 30, 32, 34, 64, 66, 100, 4098};
  for (const size_t rowBytes : widths) {
    for (size_t rows = 1; rows <= 9; ++rows) {
      for (const size_t swapBytes : {size_t{0}, rowBytes - rowBytes % 2, rowBytes / 4 * 2}) {
        Bytes before(rows * rowBytes + Guard);
        for (uint8_t& b : before) b = static_cast<uint8_t>(random());
        Bytes expected = before;
        Bytes scratch(rowBytes);
        PlainReverse(expected.data(), rows, rowBytes, scratch.data(), swapBytes);
        const uint64_t pairs = ReversePairs(rows);
        for (const auto& [name, exchange] : paths) {
          for (uint64_t parts = 1; parts <= pairs; ++parts) {
            Bytes plane = before;
            for (uint64_t part = parts; part-- > 0;) {
              exchange(plane.data(), rows, rowBytes, pairs * part / parts,
                       pairs * (part + 1) / parts, swapBytes);
            }
            ASSERT_EQ(plane, expected) << name << ": " << rows << " rows of " << rowBytes << ", "
                                       << swapBytes << " swapped, " << parts << " parts";
          }
        }
      }
    }
  }
}

}  // namespace
