// 16-bit scaling: every input against the formula, both paths, in place and
// into another buffer, with counts that leave a tail for the one-by-one loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Sgi/write/ScaleSamples16.h"

namespace {

uint16_t Formula(uint32_t v) {
  return static_cast<uint16_t>((v * 65535u + 16384u) >> 15);
}

using ScaleFn = void (*)(const uint16_t*, uint32_t, uint16_t*);

struct ScalePath {
  const char* name;
  ScaleFn scale;
};

std::vector<ScalePath> Paths() {
  std::vector<ScalePath> paths = {{"dispatch", ScaleSamples16}, {"scalar", scale16::ScaleScalar}};
  if (scale16::HasAvx2()) paths.push_back({"avx2", scale16::ScaleAvx2});
  return paths;
}

class ScaleSamplesTest : public ::testing::TestWithParam<ScalePath> {};

std::vector<uint16_t> AllInputs() {
  std::vector<uint16_t> all(65536);
  for (uint32_t v = 0; v < 65536; ++v) all[v] = static_cast<uint16_t>(v);
  return all;
}

TEST_P(ScaleSamplesTest, EveryInputMatchesTheFormulaIntoAnotherBuffer) {
  const std::vector<uint16_t> in = AllInputs();
  std::vector<uint16_t> out(in.size(), 0xDEAD);
  GetParam().scale(in.data(), static_cast<uint32_t>(in.size()), out.data());
  for (uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(out[v], Formula(v)) << "input " << v;
}

TEST_P(ScaleSamplesTest, EveryInputMatchesTheFormulaInPlace) {
  std::vector<uint16_t> buffer = AllInputs();
  GetParam().scale(buffer.data(), static_cast<uint32_t>(buffer.size()), buffer.data());
  for (uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(buffer[v], Formula(v)) << "input " << v;
}

TEST_P(ScaleSamplesTest, OddCountsAndOffsetsConvertExactlyTheirSamples) {
  const std::vector<uint16_t> all = AllInputs();
  for (uint32_t count : {0u, 1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 95u, 1001u}) {
    for (uint32_t offset : {0u, 1u, 3u, 32760u}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " offset " << offset);
      // Exact-size copies, so a read or write past the count shows under
      // the address sanitizer; guards catch writes in a plain build.
      std::vector<uint16_t> in(all.begin() + offset, all.begin() + offset + count);
      std::vector<uint16_t> out(count + 2, 0xBEEF);
      GetParam().scale(in.data(), count, out.data() + 1);
      EXPECT_EQ(out.front(), 0xBEEF);
      EXPECT_EQ(out.back(), 0xBEEF);
      std::vector<uint16_t> inPlace(in);
      GetParam().scale(inPlace.data(), count, inPlace.data());
      for (uint32_t k = 0; k < count; ++k) {
        ASSERT_EQ(out[k + 1], Formula(offset + k));
        ASSERT_EQ(inPlace[k], Formula(offset + k));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ScaleSamplesTest, ::testing::ValuesIn(Paths()),
                         [](const ::testing::TestParamInfo<ScalePath>& param) {
                           return std::string(param.param.name);
                         });

TEST(ScaleSamples16, DescribedValues) {
  const uint16_t in[] = {0, 1, 16384, 32767, 32768, 32769, 65535};
  const uint16_t want[] = {0, 2, 32768, 65533, 65535, 1, 65532};
  uint16_t out[7];
  ScaleSamples16(in, 7, out);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(out[k], want[k]) << in[k];
}

TEST(ScaleSamples16, RisesStrictlyOverTheHostRange) {
  for (uint32_t v = 1; v <= 32768; ++v) ASSERT_LT(Formula(v - 1), Formula(v));
}

// Buffers that overlap without being the same go one by one, in order, as
// the plain loop over the formula does.
TEST(ScaleSamples16, PartlyOverlappingBuffersBehaveAsTheOneByOneLoop) {
  for (int shift : {-3, -1, 1, 5}) {
    std::vector<uint16_t> a(200), b(200);
    for (size_t k = 0; k < a.size(); ++k) a[k] = b[k] = static_cast<uint16_t>(k * 311);
    const size_t from = 10, to = static_cast<size_t>(10 + shift);
    ScaleSamples16(a.data() + from, 150, a.data() + to);
    for (size_t k = 0; k < 150; ++k) b[to + k] = Formula(b[from + k]);
    EXPECT_EQ(a, b) << "shift " << shift;
  }
}

}  // namespace
