/*
 * Converts and exchanges rows of samples, once in plain loops and once with AVX2, and picks
 * between the two sets at run time. Each vector kernel works through whole blocks and hands the
 * remainder to its plain twin, so a row of any length is covered and nothing past its end is
 * touched. Active returns one of two tables of function pointers, through which callers reach the
 * kernels.
 */
#include "Sgi/write/WriteKernels.h"

#include <cstring>

#include "Sgi/cores/ProcessorDispatch.h"
#include "Sgi/format/ByteOrder.h"
#include "Sgi/write/ScaleSamples16.h"

namespace {

// Goes through memcpy because the address may be odd; the value comes out in the processor's own
// byte order, which the scaling needs.
inline uint16_t LoadWord(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void StoreWord(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, sizeof(v));
}

// Scaling comes first because it is arithmetic on the native value; on swapped bytes it would give
// other results.
inline uint16_t ToFile(uint16_t v) {
  return Swap16(ScaleSample16(v));
}

void ScaleRow16Plain(const uint8_t* source, size_t count, uint8_t* destination) {
  for (size_t k = 0; k < count; ++k)
    StoreWord(destination + 2 * k, ScaleSample16(LoadWord(source + 2 * k)));
}

void ExchangeRowsPlain(uint8_t* a, uint8_t* b, size_t bytes) {
  for (size_t k = 0; k < bytes; ++k) {
    const uint8_t t = a[k];
    a[k] = b[k];
    b[k] = t;
  }
}

void ExchangeRowsToFile16Plain(uint8_t* a, uint8_t* b, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    // Both samples are held before either store, since the first store overwrites the sample of a
    // that b still needs.
    const uint16_t fromA = LoadWord(a + 2 * k);
    const uint16_t fromB = LoadWord(b + 2 * k);
    StoreWord(a + 2 * k, ToFile(fromB));
    StoreWord(b + 2 * k, ToFile(fromA));
  }
}

void ToFile16Plain(uint8_t* row, size_t count) {
  for (size_t k = 0; k < count; ++k) StoreWord(row + 2 * k, ToFile(LoadWord(row + 2 * k)));
}

void SwapBytes16Plain(uint8_t* bytes, size_t count) {
  for (size_t k = 0; k < count; ++k) StoreWord(bytes + 2 * k, Swap16(LoadWord(bytes + 2 * k)));
}

#if SGI_HAVE_AVX2

SGI_AVX2_TARGET inline __m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

SGI_AVX2_TARGET inline void Store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Sixteen samples scaled in 16-bit lanes: 2v - [v > 16384] - [v > 49152],
// wrapping. The compares are signed, so both sides are moved by 0x8000 to
// compare as unsigned; a true compare is -1, which the adds subtract.
SGI_AVX2_TARGET inline __m256i Scale16(__m256i v) {
  const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i above16384 = _mm256_set1_epi16(static_cast<short>(16384 ^ 0x8000));
  const __m256i above49152 = _mm256_set1_epi16(static_cast<short>(49152 ^ 0x8000));
  const __m256i x = _mm256_xor_si256(v, flip);
  const __m256i low = _mm256_cmpgt_epi16(x, above16384);
  const __m256i high = _mm256_cmpgt_epi16(x, above49152);
  // For v = 32768, v + v wraps to 0, low is -1 and high is 0, giving 65535; for v = 49153 the sum
  // wraps to 32770 and both compares take 1, giving 32768.
  return _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(v, v), low), high);
}

SGI_AVX2_TARGET inline __m256i SwapBytes(__m256i v) {
  // The shuffle picks bytes within each 128-bit half, so the indexes 0 to 15 appear twice instead
  // of running to 31.
  const __m256i order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0,
                                         3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  return _mm256_shuffle_epi8(v, order);
}

// Each pass loads all of its samples before it stores any, and a store
// reaches only the samples of its own pass, so in place every sample is read
// before it is overwritten.
SGI_AVX2_TARGET void ScaleRow16Fast(const uint8_t* source, size_t count, uint8_t* destination) {
  size_t k = 0;
  // k never passes count, so the unsigned difference cannot wrap. Of 50 samples this loop takes
  // 32, the next 16 and the plain kernel the last 2.
  for (; count - k >= 32; k += 32) {
    const __m256i a = Load(source + 2 * k);
    const __m256i b = Load(source + 2 * k + 32);
    Store(destination + 2 * k, Scale16(a));
    Store(destination + 2 * k + 32, Scale16(b));
  }
  for (; count - k >= 16; k += 16) Store(destination + 2 * k, Scale16(Load(source + 2 * k)));
  ScaleRow16Plain(source + 2 * k, count - k, destination + 2 * k);
}

SGI_AVX2_TARGET void ExchangeRowsFast(uint8_t* a, uint8_t* b, size_t bytes) {
  size_t k = 0;
  for (; bytes - k >= 64; k += 64) {
    const __m256i a0 = Load(a + k), a1 = Load(a + k + 32);
    const __m256i b0 = Load(b + k), b1 = Load(b + k + 32);
    Store(a + k, b0);
    Store(a + k + 32, b1);
    Store(b + k, a0);
    Store(b + k + 32, a1);
  }
  for (; bytes - k >= 32; k += 32) {
    const __m256i a0 = Load(a + k), b0 = Load(b + k);
    Store(a + k, b0);
    Store(b + k, a0);
  }
  ExchangeRowsPlain(a + k, b + k, bytes - k);
}

SGI_AVX2_TARGET void ExchangeRowsToFile16Fast(uint8_t* a, uint8_t* b, size_t count) {
  size_t k = 0;
  for (; count - k >= 16; k += 16) {
    const __m256i a0 = Load(a + 2 * k), b0 = Load(b + 2 * k);
    Store(a + 2 * k, SwapBytes(Scale16(b0)));
    Store(b + 2 * k, SwapBytes(Scale16(a0)));
  }
  // k counts samples while the pointers count bytes, hence 2 * k; at most 15 samples are left
  // here, and with none left the call does nothing.
  ExchangeRowsToFile16Plain(a + 2 * k, b + 2 * k, count - k);
}

SGI_AVX2_TARGET void ToFile16Fast(uint8_t* row, size_t count) {
  size_t k = 0;
  for (; count - k >= 16; k += 16) Store(row + 2 * k, SwapBytes(Scale16(Load(row + 2 * k))));
  ToFile16Plain(row + 2 * k, count - k);
}

SGI_AVX2_TARGET void SwapBytes16Fast(uint8_t* bytes, size_t count) {
  size_t k = 0;
  for (; count - k >= 32; k += 32) {
    const __m256i a = Load(bytes + 2 * k), b = Load(bytes + 2 * k + 32);
    Store(bytes + 2 * k, SwapBytes(a));
    Store(bytes + 2 * k + 32, SwapBytes(b));
  }
  for (; count - k >= 16; k += 16) Store(bytes + 2 * k, SwapBytes(Load(bytes + 2 * k)));
  SwapBytes16Plain(bytes + 2 * k, count - k);
}

#endif

}  // namespace

namespace writekernel {

bool HasAvx2() {
  return simd::ProcessorHasAvx2();
}

// Entries match the fields of Kernels by position. The two exchange kernels share a signature, as
// do the last two entries, so a mixed-up order would still compile.
const Kernels PlainKernels = {ScaleRow16Plain, ExchangeRowsPlain, ExchangeRowsToFile16Plain,
                              ToFile16Plain, SwapBytes16Plain};

#if SGI_HAVE_AVX2
const Kernels Avx2Kernels = {ScaleRow16Fast, ExchangeRowsFast, ExchangeRowsToFile16Fast,
                             ToFile16Fast, SwapBytes16Fast};

void ScaleRow16Avx2(const uint8_t* source, size_t count, uint8_t* destination) {
  ScaleRow16Fast(source, count, destination);
}
#else
// A build without AVX2 keeps the name and fills it with the plain functions, so Active needs no
// conditional compilation.
const Kernels Avx2Kernels = PlainKernels;

void ScaleRow16Avx2(const uint8_t* source, size_t count, uint8_t* destination) {
  ScaleRow16Plain(source, count, destination);
}
#endif

const Kernels& Active() {
  return HasAvx2() ? Avx2Kernels : PlainKernels;
}

}  // namespace writekernel
