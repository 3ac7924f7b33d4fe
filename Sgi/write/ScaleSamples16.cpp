#include "Sgi/write/ScaleSamples16.h"

#include <cstddef>

#include "Sgi/write/SimdSupport.h"

namespace {

constexpr uint32_t kScale = 65535;
constexpr uint32_t kHalf = 16384;
constexpr int kShift = 15;

inline uint16_t ScaleOne(uint16_t v) {
  return static_cast<uint16_t>((static_cast<uint32_t>(v) * kScale + kHalf) >> kShift);
}

#if SGI_WRITE_HAVE_AVX2
// Sixteen samples: widened to two sets of eight 32-bit lanes, scaled, cut to
// their low 16 bits (so the saturating pack keeps them unchanged) and packed
// back in order.
SGI_WRITE_AVX2_TARGET inline __m256i Scale16Lanes(__m256i samples) {
  const __m256i scale = _mm256_set1_epi32(static_cast<int>(kScale));
  const __m256i half = _mm256_set1_epi32(static_cast<int>(kHalf));
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(samples));
  __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(samples, 1));
  lo = _mm256_and_si256(
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lo, scale), half), kShift), low16);
  hi = _mm256_and_si256(
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(hi, scale), half), kShift), low16);
  // packus works per 128-bit lane: lo0-3 hi0-3 | lo4-7 hi4-7; put the
  // quarters back as lo0-3 lo4-7 hi0-3 hi4-7.
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}
#endif

}  // namespace

namespace scale16 {

bool HasAvx2() {
  return simd::ProcessorHasAvx2();
}

void ScaleScalar(const uint16_t* source, uint32_t count, uint16_t* destination) {
  for (uint32_t k = 0; k < count; ++k) destination[k] = ScaleOne(source[k]);
}

#if SGI_WRITE_HAVE_AVX2
// Each pass loads all of its 32 samples before it stores any, and a store
// reaches only the samples of its own pass. So with source and destination
// the same buffer every sample is read before it is overwritten, and the
// results equal those of the one-by-one loop.
SGI_WRITE_AVX2_TARGET void ScaleAvx2(const uint16_t* source, uint32_t count,
                                     uint16_t* destination) {
  uint32_t k = 0;
  for (; count - k >= 32; k += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + k + 16));
    const __m256i scaledA = Scale16Lanes(a);
    const __m256i scaledB = Scale16Lanes(b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + k), scaledA);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + k + 16), scaledB);
  }
  for (; k < count; ++k) destination[k] = ScaleOne(source[k]);
}
#else
void ScaleAvx2(const uint16_t* source, uint32_t count, uint16_t* destination) {
  ScaleScalar(source, count, destination);
}
#endif

}  // namespace scale16

void ScaleSamples16(const uint16_t* source, uint32_t count, uint16_t* destination) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(source);
  const uintptr_t to = reinterpret_cast<uintptr_t>(destination);
  const uintptr_t bytes = static_cast<uintptr_t>(count) * sizeof(uint16_t);
  const bool apart = to + bytes <= from || from + bytes <= to;
  if (count >= 32 && (apart || from == to) && scale16::HasAvx2()) {
    scale16::ScaleAvx2(source, count, destination);
  } else {
    scale16::ScaleScalar(source, count, destination);
  }
}
