#include "Sgi/write/PackRow.h"

#include <cstddef>
#include <cstring>

#include "Sgi/format/SgiLayout.h"
#include "Sgi/write/SimdSupport.h"

namespace {

// The greedy packer over one unit type. Scan finds where a run or a literal
// ends; the packet boundaries are decided here alone.
//   RunEnd(s, j, m, v):       first index >= j whose sample is not v, or m
//   LiteralEnd(s, j, limit):  first index in [j, limit) whose sample equals
//                             the one before it, or limit (j >= 1)
template <typename T, typename Scan>
inline uint32_t PackCore(const T* s, int32_t count, T* out) {
  T* o = out;
  if (count <= 0) {
    *o++ = 0;
    return static_cast<uint32_t>(o - out) * sizeof(T);
  }
  const size_t m = static_cast<size_t>(count);
  constexpr size_t largest = SgiLargestCount;
  size_t i = 0;
  while (i < m) {
    const T v = s[i];
    if (i + 1 < m && s[i + 1] == v) {
      // A run as long as the samples equal v: full packets first, then the
      // rest. A single v left over starts a literal, as a fresh packet would.
      size_t length = Scan::RunEnd(s, i + 2, m, v) - i;
      while (length >= largest) {
        o[0] = static_cast<T>(largest);
        o[1] = v;
        o += 2;
        i += largest;
        length -= largest;
      }
      if (length >= 2) {
        o[0] = static_cast<T>(length);
        o[1] = v;
        o += 2;
        i += length;
        continue;
      }
      if (length == 0) continue;
    }
    // A literal from i: it stops before a sample equal to its predecessor,
    // after 127 samples, or at the row's end.
    const size_t limit = m - i > largest ? i + largest : m;
    const size_t end = i + 1 < limit ? Scan::LiteralEnd(s, i + 1, limit) : limit;
    const size_t n = end - i;
    o[0] = static_cast<T>(SgiPacketLiteral | n);
    std::memcpy(o + 1, s + i, n * sizeof(T));
    o += n + 1;
    i = end;
  }
  *o++ = 0;
  return static_cast<uint32_t>(o - out) * sizeof(T);
}

template <typename T>
struct ScalarScan {
  static size_t RunEnd(const T* s, size_t j, size_t m, T v) {
    while (j < m && s[j] == v) ++j;
    return j;
  }
  static size_t LiteralEnd(const T* s, size_t j, size_t limit) {
    while (j < limit && s[j] != s[j - 1]) ++j;
    return j;
  }
};

#if SGI_WRITE_HAVE_AVX2

// 32 bytes at a time: 32 samples of 8 bits, or 16 of 16 bits. The last
// partial block goes one by one, so nothing past the row is read.
struct Avx2Scan8 {
  SGI_WRITE_AVX2_TARGET static size_t RunEnd(const uint8_t* s, size_t j, size_t m, uint8_t v) {
    const __m256i value = _mm256_set1_epi8(static_cast<char>(v));
    while (j + 32 <= m) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j));
      const uint32_t differs =
          ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, value)));
      if (differs != 0) return j + static_cast<size_t>(__builtin_ctz(differs));
      j += 32;
    }
    return ScalarScan<uint8_t>::RunEnd(s, j, m, v);
  }
  SGI_WRITE_AVX2_TARGET static size_t LiteralEnd(const uint8_t* s, size_t j, size_t limit) {
    while (j + 32 <= limit) {
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j));
      const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j - 1));
      const uint32_t equal =
          static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, before)));
      if (equal != 0) return j + static_cast<size_t>(__builtin_ctz(equal));
      j += 32;
    }
    return ScalarScan<uint8_t>::LiteralEnd(s, j, limit);
  }
};

struct Avx2Scan16 {
  SGI_WRITE_AVX2_TARGET static size_t RunEnd(const uint16_t* s, size_t j, size_t m, uint16_t v) {
    const __m256i value = _mm256_set1_epi16(static_cast<short>(v));
    while (j + 16 <= m) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j));
      const uint32_t differs =
          ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(block, value)));
      if (differs != 0) return j + static_cast<size_t>(__builtin_ctz(differs)) / 2;
      j += 16;
    }
    return ScalarScan<uint16_t>::RunEnd(s, j, m, v);
  }
  SGI_WRITE_AVX2_TARGET static size_t LiteralEnd(const uint16_t* s, size_t j, size_t limit) {
    while (j + 16 <= limit) {
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j));
      const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j - 1));
      const uint32_t equal =
          static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(here, before)));
      if (equal != 0) return j + static_cast<size_t>(__builtin_ctz(equal)) / 2;
      j += 16;
    }
    return ScalarScan<uint16_t>::LiteralEnd(s, j, limit);
  }
};

#endif

}  // namespace

namespace packrow {

bool HasAvx2() {
  return simd::ProcessorHasAvx2();
}

uint32_t PackRow8Scalar(const uint8_t* row, int32_t count, uint8_t* out) {
  return PackCore<uint8_t, ScalarScan<uint8_t>>(row, count, out);
}

uint32_t PackRow16Scalar(const uint16_t* row, int32_t count, uint16_t* out) {
  return PackCore<uint16_t, ScalarScan<uint16_t>>(row, count, out);
}

#if SGI_WRITE_HAVE_AVX2
SGI_WRITE_AVX2_TARGET uint32_t PackRow8Avx2(const uint8_t* row, int32_t count, uint8_t* out) {
  return PackCore<uint8_t, Avx2Scan8>(row, count, out);
}

SGI_WRITE_AVX2_TARGET uint32_t PackRow16Avx2(const uint16_t* row, int32_t count, uint16_t* out) {
  return PackCore<uint16_t, Avx2Scan16>(row, count, out);
}
#else
uint32_t PackRow8Avx2(const uint8_t* row, int32_t count, uint8_t* out) {
  return PackRow8Scalar(row, count, out);
}

uint32_t PackRow16Avx2(const uint16_t* row, int32_t count, uint16_t* out) {
  return PackRow16Scalar(row, count, out);
}
#endif

}  // namespace packrow

uint32_t PackRow8(const uint8_t* row, int32_t count, uint8_t* out) {
  return packrow::HasAvx2() ? packrow::PackRow8Avx2(row, count, out)
                            : packrow::PackRow8Scalar(row, count, out);
}

uint32_t PackRow16(const uint16_t* row, int32_t count, uint16_t* out) {
  return packrow::HasAvx2() ? packrow::PackRow16Avx2(row, count, out)
                            : packrow::PackRow16Scalar(row, count, out);
}
