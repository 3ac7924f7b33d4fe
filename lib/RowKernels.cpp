#include "lib/RowKernels.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SGIIMAGE_HAVE_SSSE3 1
#include <immintrin.h>
#else
#define SGIIMAGE_HAVE_SSSE3 0
#endif

namespace sgiimage {

namespace {

// Samples moved with byte-aligned loads and stores.
typedef uint16_t Sample16 __attribute__((aligned(1), may_alias));

template <typename T>
struct UnalignedOf {
  typedef T Type;
};
template <>
struct UnalignedOf<uint16_t> {
  typedef Sample16 Type;
};

// The plane counts of common images get loops the compiler can vectorize
// (two and four planes vectorize well; three get their own shuffles below).
template <typename T, int N>
void InterleaveRowOf(const uint8_t* const* from, uint8_t* to, size_t columns) {
  typedef typename UnalignedOf<T>::Type U;
  const U* s[N];
  for (int p = 0; p < N; ++p) s[p] = reinterpret_cast<const U*>(from[p]);
  U* d = reinterpret_cast<U*>(to);
  for (size_t x = 0; x < columns; ++x) {
    for (int p = 0; p < N; ++p) d[x * N + p] = s[p][x];
  }
}

template <typename T>
void InterleaveAny(const uint8_t* const* from, int planes, uint8_t* to, size_t columns) {
  typedef typename UnalignedOf<T>::Type U;
  U* d = reinterpret_cast<U*>(to);
  const size_t n = static_cast<size_t>(planes);
  for (size_t p = 0; p < n; ++p) {
    const U* s = reinterpret_cast<const U*>(from[p]);
    for (size_t x = 0; x < columns; ++x) d[x * n + p] = s[x];
  }
}

template <typename T, int N>
void ExtractRowOf(const uint8_t* from, int plane, uint8_t* to, size_t columns) {
  typedef typename UnalignedOf<T>::Type U;
  const U* s = reinterpret_cast<const U*>(from) + plane;
  U* d = reinterpret_cast<U*>(to);
  for (size_t x = 0; x < columns; ++x) d[x] = s[x * N];
}

template <typename T>
void ExtractAny(const uint8_t* from, int planes, int plane, uint8_t* to, size_t columns) {
  typedef typename UnalignedOf<T>::Type U;
  const U* s = reinterpret_cast<const U*>(from) + plane;
  U* d = reinterpret_cast<U*>(to);
  const size_t n = static_cast<size_t>(planes);
  for (size_t x = 0; x < columns; ++x) d[x] = s[x * n];
}

#if SGIIMAGE_HAVE_SSSE3

// Three planes, 16 bytes of each: three vectors of interleaved pixels (48
// bytes), each byte picked out of one plane's vector by a byte shuffle.
// mask[v][p][j]: the byte of plane p's vector that byte j of output vector
// v takes, or -128 (none) when that byte belongs to another plane.
struct Shuffles3 {
  int8_t mask[3][3][16];
};

// Interleaving, samples of e bytes: output byte q = 16 v + j is byte k of
// sample t = q / e, which is pixel t / 3 of plane t % 3.
constexpr Shuffles3 InterleaveShuffles(int e) {
  Shuffles3 s{};
  for (int v = 0; v < 3; ++v) {
    for (int p = 0; p < 3; ++p) {
      for (int j = 0; j < 16; ++j) {
        const int q = 16 * v + j;
        const int t = q / e;
        s.mask[v][p][j] = t % 3 == p ? static_cast<int8_t>(t / 3 * e + q % e) : int8_t{-128};
      }
    }
  }
  return s;
}

// Extracting plane p, samples of e bytes: byte j of the plane's vector is
// byte k of pixel x = j / e, interleaved byte q = (3 x + p) e + k, which
// lies in input vector q / 16. mask[v][p][j] for input vector v.
constexpr Shuffles3 ExtractShuffles(int e) {
  Shuffles3 s{};
  for (int v = 0; v < 3; ++v) {
    for (int p = 0; p < 3; ++p) {
      for (int j = 0; j < 16; ++j) {
        const int q = (3 * (j / e) + p) * e + j % e;
        s.mask[v][p][j] = q / 16 == v ? static_cast<int8_t>(q % 16) : int8_t{-128};
      }
    }
  }
  return s;
}

constexpr Shuffles3 kInterleave8 = InterleaveShuffles(1);
constexpr Shuffles3 kInterleave16 = InterleaveShuffles(2);
constexpr Shuffles3 kExtract8 = ExtractShuffles(1);
constexpr Shuffles3 kExtract16 = ExtractShuffles(2);

__attribute__((target("ssse3"))) inline __m128i Mask(const int8_t* m) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
}

// Samples of e bytes; the columns past the last whole vector go the plain way.
template <int E>
__attribute__((target("ssse3"))) void Interleave3Ssse3(const uint8_t* const* from, uint8_t* to,
                                                       size_t columns) {
  const Shuffles3& s = E == 1 ? kInterleave8 : kInterleave16;
  __m128i m[3][3];
  for (int v = 0; v < 3; ++v) {
    for (int p = 0; p < 3; ++p) m[v][p] = Mask(s.mask[v][p]);
  }
  constexpr size_t step = 16 / E;
  size_t x = 0;
  for (; x + step <= columns; x += step) {
    __m128i in[3];
    for (int p = 0; p < 3; ++p) {
      in[p] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from[p] + x * E));
    }
    for (int v = 0; v < 3; ++v) {
      const __m128i out = _mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(in[0], m[v][0]), _mm_shuffle_epi8(in[1], m[v][1])),
          _mm_shuffle_epi8(in[2], m[v][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * x * E + 16 * v), out);
    }
  }
  if (x < columns) {
    const uint8_t* rest[3] = {from[0] + x * E, from[1] + x * E, from[2] + x * E};
    if (E == 1) {
      InterleaveRowOf<uint8_t, 3>(rest, to + 3 * x, columns - x);
    } else {
      InterleaveRowOf<uint16_t, 3>(rest, to + 6 * x, columns - x);
    }
  }
}

template <int E>
__attribute__((target("ssse3"))) void Extract3Ssse3(const uint8_t* from, int plane, uint8_t* to,
                                                    size_t columns) {
  const Shuffles3& s = E == 1 ? kExtract8 : kExtract16;
  const __m128i m0 = Mask(s.mask[0][plane]);
  const __m128i m1 = Mask(s.mask[1][plane]);
  const __m128i m2 = Mask(s.mask[2][plane]);
  constexpr size_t step = 16 / E;
  size_t x = 0;
  for (; x + step <= columns; x += step) {
    const uint8_t* in = from + 3 * x * E;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    const __m128i out = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m0), _mm_shuffle_epi8(b, m1)),
                                     _mm_shuffle_epi8(c, m2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x * E), out);
  }
  if (x < columns) {
    if (E == 1) {
      ExtractRowOf<uint8_t, 3>(from + 3 * x, plane, to + x, columns - x);
    } else {
      ExtractRowOf<uint16_t, 3>(from + 6 * x, plane, to + 2 * x, columns - x);
    }
  }
}

bool ProcessorHasSsse3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}

#endif  // SGIIMAGE_HAVE_SSSE3

template <typename T>
void InterleaveRowIn(const uint8_t* const* from, int planes, uint8_t* to, size_t columns) {
  switch (planes) {
    case 2:
      return InterleaveRowOf<T, 2>(from, to, columns);
    case 3:
#if SGIIMAGE_HAVE_SSSE3
      if (ProcessorHasSsse3()) return Interleave3Ssse3<sizeof(T)>(from, to, columns);
#endif
      return InterleaveRowOf<T, 3>(from, to, columns);
    case 4:
      return InterleaveRowOf<T, 4>(from, to, columns);
    default:
      return InterleaveAny<T>(from, planes, to, columns);
  }
}

template <typename T>
void ExtractRowIn(const uint8_t* from, int planes, int plane, uint8_t* to, size_t columns) {
  switch (planes) {
    case 2:
      return ExtractRowOf<T, 2>(from, plane, to, columns);
    case 3:
#if SGIIMAGE_HAVE_SSSE3
      if (ProcessorHasSsse3()) return Extract3Ssse3<sizeof(T)>(from, plane, to, columns);
#endif
      return ExtractRowOf<T, 3>(from, plane, to, columns);
    case 4:
      return ExtractRowOf<T, 4>(from, plane, to, columns);
    default:
      return ExtractAny<T>(from, planes, plane, to, columns);
  }
}

}  // namespace

void InterleaveRow(const uint8_t* const* from, int planes, size_t sampleBytes, uint8_t* to,
                   size_t columns) {
  if (sampleBytes == 1) {
    InterleaveRowIn<uint8_t>(from, planes, to, columns);
  } else {
    InterleaveRowIn<uint16_t>(from, planes, to, columns);
  }
}

void ExtractRow(const uint8_t* from, int planes, int plane, size_t sampleBytes, uint8_t* to,
                size_t columns) {
  if (planes == 1) {
    std::memcpy(to, from, columns * sampleBytes);
  } else if (sampleBytes == 1) {
    ExtractRowIn<uint8_t>(from, planes, plane, to, columns);
  } else {
    ExtractRowIn<uint16_t>(from, planes, plane, to, columns);
  }
}

void InsertRow(const uint8_t* from, int planes, int plane, size_t sampleBytes, uint8_t* to,
               size_t columns) {
  const size_t pixel = static_cast<size_t>(planes) * sampleBytes;
  uint8_t* at = to + static_cast<size_t>(plane) * sampleBytes;
  if (sampleBytes == 1) {
    for (size_t x = 0; x < columns; ++x) at[x * pixel] = from[x];
  } else {
    for (size_t x = 0; x < columns; ++x) std::memcpy(at + x * pixel, from + 2 * x, 2);
  }
}

void MapRow16(uint8_t* row, size_t columns, const uint16_t* table) {
  Sample16* s = reinterpret_cast<Sample16*>(row);
  for (size_t x = 0; x < columns; ++x) s[x] = table[s[x]];
}

}  // namespace sgiimage
