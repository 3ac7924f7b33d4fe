// The writer's row kernels: the AVX2 set against the plain one-by-one set,
// and the plain set against the steps it stands for (scale by the formula,
// trade rows, swap bytes), on random and edge-case rows at odd addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Sgi/write/ScaleSamples16.h"
#include "Sgi/write/WriteKernels.h"

namespace {

using writekernel::Kernels;

// The product stays within 32 bits: the largest input gives 65535 * 65535 + 16384 = 4294852609.
// The cast keeps the low 16 bits, so 32768 gives 65535 but 32769 wraps round to 1, and the kernels
// must wrap the same way.
uint16_t Formula(uint32_t v) {
  return static_cast<uint16_t>((v * 65535u + 16384u) >> 15);
}

// Copies the bytes because the samples sit at odd addresses, where a direct uint16_t load would be
// misaligned. The word is in the machine's own byte order.
uint16_t WordAt(const std::vector<uint8_t>& bytes, size_t at) {
  uint16_t v;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}

struct KernelSet {
  const char* name;
  const Kernels* kernels;
};

std::vector<KernelSet> Sets() {
  std::vector<KernelSet> sets = {{"plain", &writekernel::PlainKernels}};
  if (writekernel::HasAvx2()) sets.push_back({"avx2", &writekernel::Avx2Kernels});
  return sets;
}

class WriteKernelsTest : public ::testing::TestWithParam<KernelSet> {};

// Counts around the vector widths, the last of them odd; every buffer is
// exact (one byte of offset in front), so a byte past it shows under the
// address sanitizer.
const size_t kCounts[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 1023, 4097};

// The caller seeds the generator with a constant, so a failing row comes back on the next run
// while the order of draws stays the same.
std::vector<uint8_t> RandomBytes(std::mt19937* rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>((*rng)());
  return v;
}

TEST(WriteKernels, SixteenBitArithmeticEqualsTheFormulaForEveryInput) {
  for (uint32_t v = 0; v < 65536; ++v) {
    // The scaling without a 32-bit product: v * 65535 + 16384 equals v * 65536 - (v - 16384), so
    // the shift gives 2 * v, less one above 16384 and less another above 49152. For 16385 that is
    // 32770 - 1 = 32769.
    const uint16_t viaCompares =
        static_cast<uint16_t>(2 * v - (v > 16384 ? 1 : 0) - (v > 49152 ? 1 : 0));
    ASSERT_EQ(viaCompares, Formula(v)) << v;
    ASSERT_EQ(ScaleSample16(static_cast<uint16_t>(v)), Formula(v)) << v;
  }
}

TEST_P(WriteKernelsTest, ScalesEveryInputAtAnOddAddress) {
  const Kernels& k = *GetParam().kernels;
  std::vector<uint8_t> in(1 + 2 * 65536), out(1 + 2 * 65536, 0xEE);
  for (uint32_t v = 0; v < 65536; ++v) {
    const uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(in.data() + 1 + 2 * v, &w, 2);
  }
  // Has to run before the in-place call, which overwrites the input.
  k.scaleRow16(in.data() + 1, 65536, out.data() + 1);
  k.scaleRow16(in.data() + 1, 65536, in.data() + 1);  // in place
  for (uint32_t v = 0; v < 65536; ++v) {
    ASSERT_EQ(WordAt(out, 1 + 2 * v), Formula(v)) << v;
    ASSERT_EQ(WordAt(in, 1 + 2 * v), Formula(v)) << v;
  }
}

TEST_P(WriteKernelsTest, EqualsTheStepsOnRandomRows) {
  const Kernels& k = *GetParam().kernels;
  std::mt19937 rng(1234);
  for (int round = 0; round < 20; ++round) {
    for (size_t count : kCounts) {
      SCOPED_TRACE(testing::Message() << "count " << count << " round " << round);
      const size_t bytes = 2 * count;
      // The comparisons below skip the extra front byte. With count 0 the kernels get a pointer
      // just past the buffer's only byte and must touch nothing.
      const std::vector<uint8_t> a = RandomBytes(&rng, bytes + 1);
      const std::vector<uint8_t> b = RandomBytes(&rng, bytes + 1);
      // The steps: scale, put big-endian.
      auto toFile = [&](const std::vector<uint8_t>& row) {
        std::vector<uint8_t> out(row);
        for (size_t j = 0; j < count; ++j) {
          const uint16_t s = Formula(WordAt(row, 1 + 2 * j));
          out[1 + 2 * j] = static_cast<uint8_t>(s >> 8);
          out[2 + 2 * j] = static_cast<uint8_t>(s & 0xFF);
        }
        return out;
      };

      std::vector<uint8_t> x(a), y(b);
      k.exchangeRows(x.data() + 1, y.data() + 1, bytes);
      EXPECT_TRUE(std::equal(x.begin() + 1, x.end(), b.begin() + 1));
      EXPECT_TRUE(std::equal(y.begin() + 1, y.end(), a.begin() + 1));

      // Both rows are reset because the exchange changed them. The next kernel counts in samples
      // where exchangeRows counts in bytes, and each row must end up with the other's samples.
      x = a;
      y = b;
      k.exchangeRowsToFile16(x.data() + 1, y.data() + 1, count);
      std::vector<uint8_t> wantX = toFile(b), wantY = toFile(a);
      EXPECT_TRUE(std::equal(x.begin() + 1, x.end(), wantX.begin() + 1));
      EXPECT_TRUE(std::equal(y.begin() + 1, y.end(), wantY.begin() + 1));

      x = a;
      k.toFile16(x.data() + 1, count);
      wantX = toFile(a);
      EXPECT_TRUE(std::equal(x.begin() + 1, x.end(), wantX.begin() + 1));

      x = a;
      k.swapBytes16(x.data() + 1, count);
      for (size_t j = 0; j < count; ++j) {
        ASSERT_EQ(x[1 + 2 * j], a[2 + 2 * j]);
        ASSERT_EQ(x[2 + 2 * j], a[1 + 2 * j]);
      }

      std::vector<uint8_t> scaled(bytes + 1, 0);
      k.scaleRow16(a.data() + 1, count, scaled.data() + 1);
      for (size_t j = 0; j < count; ++j) {
        ASSERT_EQ(WordAt(scaled, 1 + 2 * j), Formula(WordAt(a, 1 + 2 * j)));
      }
    }
  }
}

// Odd byte counts for the 8-bit exchange, and samples at the scaling's
// thresholds.
TEST_P(WriteKernelsTest, EdgeRows) {
  const Kernels& k = *GetParam().kernels;
  for (size_t bytes : {0u, 1u, 31u, 33u, 63u, 65u, 97u, 129u}) {
    std::vector<uint8_t> a(bytes + 1), b(bytes + 1);
    for (size_t j = 0; j < a.size(); ++j) {
      // No value repeats within a row this short, and j never equals 255 - j, so a byte left
      // behind or misplaced fails the comparison.
      a[j] = static_cast<uint8_t>(j);
      b[j] = static_cast<uint8_t>(255 - j);
    }
    std::vector<uint8_t> x(a), y(b);
    k.exchangeRows(x.data() + 1, y.data() + 1, bytes);
    EXPECT_TRUE(std::equal(x.begin() + 1, x.end(), b.begin() + 1)) << bytes;
    EXPECT_TRUE(std::equal(y.begin() + 1, y.end(), a.begin() + 1)) << bytes;
  }
  const uint16_t edges[] = {0,     1,     16383, 16384, 16385, 32767, 32768, 32769,
                            49151, 49152, 49153, 65534, 65535, 2,     3,     4};
  std::vector<uint8_t> row(1 + 2 * 48);
  // Three rounds of the sixteen values make 96 bytes of samples, so each value is met at positions
  // j, j + 16 and j + 32.
  for (size_t j = 0; j < 48; ++j) std::memcpy(row.data() + 1 + 2 * j, &edges[j % 16], 2);
  std::vector<uint8_t> out(row);
  k.toFile16(out.data() + 1, 48);
  for (size_t j = 0; j < 48; ++j) {
    const uint16_t s = Formula(edges[j % 16]);
    // For example, 16385 scales to 32769, which is 0x8001, so the file bytes are 0x80 and then
    // 0x01.
    EXPECT_EQ(out[1 + 2 * j], s >> 8) << edges[j % 16];
    EXPECT_EQ(out[2 + 2 * j], s & 0xFF) << edges[j % 16];
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, WriteKernelsTest, ::testing::ValuesIn(Sets()),
                         [](const ::testing::TestParamInfo<KernelSet>& param) {
                           // googletest takes only letters, digits and underscores here, and the
                           // names must differ within the suite.
                           return std::string(param.param.name);
                         });

}  // namespace
