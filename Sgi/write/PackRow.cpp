#include "Sgi/write/PackRow.h"

#include <cstddef>
#include <cstring>

#include "Sgi/cores/ProcessorDispatch.h"
#include "Sgi/format/SgiLayout.h"

namespace {

constexpr size_t kLargest = SgiLargestCount;

// Units at any address: byte copies, which compilers turn into plain moves.
template <typename T>
inline T LoadUnit(const uint8_t* p, size_t k) {
  T v;
  std::memcpy(&v, p + k * sizeof(T), sizeof(T));
  return v;
}

template <typename T>
inline void StoreUnit(uint8_t* p, size_t k, T v) {
  std::memcpy(p + k * sizeof(T), &v, sizeof(T));
}

// A run of length samples of v from sample i, written at unit o as full
// packets of 127 and then one of the rest when at least two remain. Returns
// the samples left over, 0 or 1: a single one starts a literal, as a fresh
// packet would.
template <typename T>
inline size_t EmitRun(uint8_t* out, size_t* o, size_t* i, T v, size_t length) {
  while (length >= kLargest) {
    StoreUnit<T>(out, *o, static_cast<T>(kLargest));
    StoreUnit<T>(out, *o + 1, v);
    *o += 2;
    *i += kLargest;
    length -= kLargest;
  }
  if (length >= 2) {
    StoreUnit<T>(out, *o, static_cast<T>(length));
    StoreUnit<T>(out, *o + 1, v);
    *o += 2;
    *i += length;
    length = 0;
  }
  return length;
}

// The greedy packer over one unit type, with the scans that find where a run
// or a literal ends; the packet boundaries are decided here alone.
//   RunEnd(s, j, m, v):       first index >= j whose sample is not v, or m
//   LiteralEnd(s, j, limit):  first index in [j, limit) whose sample equals
//                             the one before it, or limit (j >= 1)
template <typename T, typename Scan>
inline uint32_t PackCore(const uint8_t* s, int32_t count, uint8_t* out) {
  size_t o = 0;  // units written
  if (count <= 0) {
    StoreUnit<T>(out, o++, 0);
    return static_cast<uint32_t>(o * sizeof(T));
  }
  const size_t m = static_cast<size_t>(count);
  size_t i = 0;
  while (i < m) {
    const T v = LoadUnit<T>(s, i);
    if (i + 1 < m && LoadUnit<T>(s, i + 1) == v) {
      // A run as long as the samples equal v: full packets first, then the
      // rest. A single v left over starts a literal, as a fresh packet would.
      if (EmitRun<T>(out, &o, &i, v, Scan::RunEnd(s, i + 2, m, v) - i) == 0) continue;
    }
    // A literal from i: it stops before a sample equal to its predecessor,
    // after 127 samples, or at the row's end.
    const size_t limit = m - i > kLargest ? i + kLargest : m;
    const size_t end = i + 1 < limit ? Scan::LiteralEnd(s, i + 1, limit) : limit;
    const size_t n = end - i;
    StoreUnit<T>(out, o, static_cast<T>(SgiPacketLiteral | n));
    std::memcpy(out + (o + 1) * sizeof(T), s + i * sizeof(T), n * sizeof(T));
    o += n + 1;
    i = end;
  }
  StoreUnit<T>(out, o++, 0);
  return static_cast<uint32_t>(o * sizeof(T));
}

template <typename T>
struct ScalarScan {
  static size_t RunEnd(const uint8_t* s, size_t j, size_t m, T v) {
    while (j < m && LoadUnit<T>(s, j) == v) ++j;
    return j;
  }
  static size_t LiteralEnd(const uint8_t* s, size_t j, size_t limit) {
    while (j < limit && LoadUnit<T>(s, j) != LoadUnit<T>(s, j - 1)) ++j;
    return j;
  }
};

#if SGI_HAVE_AVX2

// 32 bytes at a time: 32 samples of 8 bits, or 16 of 16 bits. The last
// partial block goes one by one, so nothing past the row is read. Used for
// rows too long for the bitmask path below.
struct Avx2Scan8 {
  SGI_AVX2_TARGET static size_t RunEnd(const uint8_t* s, size_t j, size_t m, uint8_t v) {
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
  SGI_AVX2_TARGET static size_t LiteralEnd(const uint8_t* s, size_t j, size_t limit) {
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
  SGI_AVX2_TARGET static size_t RunEnd(const uint8_t* s, size_t j, size_t m, uint16_t v) {
    const __m256i value = _mm256_set1_epi16(static_cast<short>(v));
    while (j + 16 <= m) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * j));
      const uint32_t differs =
          ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(block, value)));
      if (differs != 0) return j + static_cast<size_t>(__builtin_ctz(differs)) / 2;
      j += 16;
    }
    return ScalarScan<uint16_t>::RunEnd(s, j, m, v);
  }
  SGI_AVX2_TARGET static size_t LiteralEnd(const uint8_t* s, size_t j, size_t limit) {
    while (j + 16 <= limit) {
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * j));
      const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * j - 2));
      const uint32_t equal =
          static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(here, before)));
      if (equal != 0) return j + static_cast<size_t>(__builtin_ctz(equal)) / 2;
      j += 16;
    }
    return ScalarScan<uint16_t>::LiteralEnd(s, j, limit);
  }
};

// The bitmask path. Bit j of the mask is set when sample j equals sample
// j - 1 (bit 0 is clear). With it every packet boundary is a bit scan:
//   a run from i:      i + 1 is set; it ends at the next clear bit after i + 1
//   a literal from i:  it ends at the next set bit after i, or after 127
// which are the greedy rules of PackCore, read off the mask.
//
// The mask of a whole row lives on the stack, so rows up to kMaskSamples
// take this path; longer rows (only possible when a caller passes them
// directly) take PackCore with the block scans above.
constexpr size_t kMaskSamples = 32768;
// Two words past the row's last bit stay clear, for the 64-bit windows
// that the fast loop reads.
constexpr size_t kMaskWords = kMaskSamples / 64 + 3;

// Sets the 32 bits [j, j + 32) of the mask; the mask was cleared before.
inline void OrBits32(uint64_t* bits, size_t j, uint32_t b) {
  const size_t word = j >> 6;
  const unsigned shift = static_cast<unsigned>(j & 63);
  bits[word] |= static_cast<uint64_t>(b) << shift;
  if (shift > 32) bits[word + 1] |= static_cast<uint64_t>(b) >> (64 - shift);
}

SGI_AVX2_TARGET inline void EqualMask8(const uint8_t* s, size_t m, uint64_t* bits) {
  std::memset(bits, 0, ((m >> 6) + 3) * sizeof(uint64_t));
  size_t j = 1;
  for (; j + 32 <= m; j += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j - 1));
    OrBits32(bits, j, static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, before))));
  }
  for (; j < m; ++j) {
    if (s[j] == s[j - 1]) bits[j >> 6] |= uint64_t{1} << (j & 63);
  }
}

SGI_AVX2_TARGET inline void EqualMask16(const uint8_t* s, size_t m, uint64_t* bits) {
  std::memset(bits, 0, ((m >> 6) + 3) * sizeof(uint64_t));
  size_t j = 1;
  for (; j + 32 <= m; j += 32) {
    const uint8_t* at = s + 2 * j;
    const __m256i a =
        _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 2)));
    const __m256i b =
        _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 30)));
    // 0 / -1 words to 0 / -1 bytes: packs works per 128-bit lane, the
    // permute puts the quarters back in sample order.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
    OrBits32(bits, j, static_cast<uint32_t>(_mm256_movemask_epi8(bytes)));
  }
  for (; j < m; ++j) {
    if (LoadUnit<uint16_t>(s, j) == LoadUnit<uint16_t>(s, j - 1)) {
      bits[j >> 6] |= uint64_t{1} << (j & 63);
    }
  }
}

// First index in [j, limit) whose bit is set (Clear: clear), or limit. Bits
// at m and past it are clear, and limit <= m.
template <bool Clear>
inline size_t NextBit(const uint64_t* bits, size_t j, size_t limit) {
  if (j >= limit) return limit;
  size_t k = j >> 6;
  uint64_t w = (Clear ? ~bits[k] : bits[k]) & (~uint64_t{0} << (j & 63));
  while (w == 0) {
    ++k;
    if ((k << 6) >= limit) return limit;
    w = Clear ? ~bits[k] : bits[k];
  }
  const size_t r = (k << 6) + static_cast<size_t>(__builtin_ctzll(w));
  return r < limit ? r : limit;
}

// Copies n units of a literal from the row to the output. When the row has
// whole 32-byte blocks enough from the literal's start on, the copy moves
// whole blocks and may write up to 31 bytes past the literal. Those bytes
// lie inside the caller's room:
//   - every packet of c samples takes at most 2c units (a run 2, a literal
//     c + 1), so before the literal at sample i at most 2i units are used;
//   - the blocks copied are at most m - i units (the row's remaining
//     samples), so the copy ends at most 2i + 1 + (m - i) = m + i + 1 <= 2m
//     units from the output's start, within the room of 2m units (m >= 2;
//     a row of one sample never has a whole block).
// The next packet, the terminator or the caller's next row overwrite them,
// or they lie past the packed data's end, which the final cut removes.
template <typename T>
SGI_AVX2_TARGET inline void CopyLiteral(const uint8_t* from, size_t n, size_t remaining,
                                        uint8_t* to) {
  constexpr size_t perBlock = 32 / sizeof(T);
  const size_t blocks = (n + perBlock - 1) / perBlock;
  if (blocks * perBlock <= remaining) {
    for (size_t b = 0; b < blocks; ++b) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32 * b),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32 * b)));
    }
  } else {
    std::memcpy(to, from, n * sizeof(T));
  }
}

// The 64 bits [j, j + 64) of the mask as one word; bit 0 is bit j.
inline uint64_t Window(const uint64_t* bits, size_t j) {
  const size_t k = j >> 6;
  const unsigned shift = static_cast<unsigned>(j & 63);
  return (bits[k] >> shift) | (bits[k + 1] << 1 << (63 - shift));
}

SGI_AVX2_TARGET inline void CopyBlock(const uint8_t* from, uint8_t* to) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
}

template <typename T>
SGI_AVX2_TARGET inline uint32_t PackMasked(const uint8_t* s, size_t m, uint8_t* out) {
  constexpr size_t unit = sizeof(T);
  uint64_t bits[kMaskWords];
  if (unit == 1) {
    EqualMask8(s, m, bits);
  } else {
    EqualMask16(s, m, bits);
  }
  size_t o = 0;
  size_t i = 0;
  // While 128 samples or more remain, a packet is found without a branch on
  // its kind: the window of the bits after i says run (bit 0 set) or
  // literal, and its trailing ones (run) or zeros (literal) count the
  // packet's further samples. Only a packet of more than 64 samples takes
  // the bit scans. Every packet copies 64 bytes of samples from i behind its
  // count unit: the run's value is s[i], the literal's first values follow,
  // and a literal past 64 bytes copies the rest in 32-byte blocks.
  //
  // The copies stay in the row and in the caller's room: they read at most
  // 128 units from i, and i + 128 <= m. Every packet of c samples takes at
  // most 2c units (a run 2, a literal c + 1), so at most 2i units precede
  // the packet at i, and its copy ends at most 2i + 1 + 128 <= 2m - 127
  // units from the output's start, inside the room of 2m units. Bytes past
  // the packet are overwritten by the next packets, the terminator or the
  // caller's next row, or lie past the packed data's end, which the final
  // cut removes.
  // The window, bits [i + 1, i + 65), is kept in a register: after each
  // packet it is shifted past the packet and topped up from the mask at its
  // end, which is known a packet ahead, so the loads stay off the chain from
  // one packet's bit count to the next.
  uint64_t window = Window(bits, 1);
  size_t windowEnd = 65;  // i + 65
  while (i + 128 <= m) {
    const uint64_t run = window & 1;
    const uint8_t* from = s + i * unit;
    uint8_t* to = out + (o + 1) * unit;
    CopyBlock(from, to);
    CopyBlock(from + 32, to + 32);
    const uint64_t fresh = Window(bits, windowEnd);
    // Bit 63 forced: a count of 63 means 64 samples or more.
    const unsigned t = static_cast<unsigned>(
        __builtin_ctzll((window ^ (uint64_t{0} - run)) | (uint64_t{1} << 63)));
    size_t length;
    if (t < 63) {
      length = 1 + t;
      window = (window >> length) | (fresh << (64 - length));
      windowEnd += length;
      if (unit == 2 && run == 0 && length > 32) {
        for (size_t b = 64; b < length * unit; b += 32) CopyBlock(from + b, to + b);
      }
    } else {
      // 64 samples or more: up to the next change, at most 127 samples.
      length = (run != 0 ? NextBit<true>(bits, i + 64, i + kLargest)
                         : NextBit<false>(bits, i + 64, i + kLargest)) -
               i;
      if (run == 0) {
        for (size_t b = 64; b < length * unit; b += 32) CopyBlock(from + b, to + b);
      }
      window = Window(bits, i + length + 1);
      windowEnd = i + length + 65;
    }
    StoreUnit<T>(out, o, static_cast<T>(length | ((run ^ 1) << 7)));
    o += 1 + (length & (run - 1)) + run;
    i += length;
  }
  // The last samples, with exact copies where the row has no whole blocks.
  while (i < m) {
    if (i + 1 < m && ((bits[(i + 1) >> 6] >> ((i + 1) & 63)) & 1) != 0) {
      const T v = LoadUnit<T>(s, i);
      if (EmitRun<T>(out, &o, &i, v, NextBit<true>(bits, i + 2, m) - i) == 0) continue;
      // One sample of the run left over: a literal from it, as below (the
      // sample after it differs, or the row ends).
    }
    const size_t limit = m - i > kLargest ? i + kLargest : m;
    const size_t end = NextBit<false>(bits, i + 1, limit);
    const size_t n = end - i;
    StoreUnit<T>(out, o, static_cast<T>(SgiPacketLiteral | n));
    CopyLiteral<T>(s + i * unit, n, m - i, out + (o + 1) * unit);
    o += n + 1;
    i = end;
  }
  StoreUnit<T>(out, o++, 0);
  return static_cast<uint32_t>(o * unit);
}

template <typename T, typename Scan>
SGI_AVX2_TARGET inline uint32_t PackAvx2(const uint8_t* s, int32_t count, uint8_t* out) {
  if (count > 0 && static_cast<size_t>(count) <= kMaskSamples) {
    return PackMasked<T>(s, static_cast<size_t>(count), out);
  }
  return PackCore<T, Scan>(s, count, out);
}

SGI_AVX2_TARGET uint32_t PackRow16AtAvx2(const uint8_t* row, int32_t count, uint8_t* out) {
  return PackAvx2<uint16_t, Avx2Scan16>(row, count, out);
}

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
  return PackCore<uint16_t, ScalarScan<uint16_t>>(reinterpret_cast<const uint8_t*>(row), count,
                                                  reinterpret_cast<uint8_t*>(out));
}

#if SGI_HAVE_AVX2
SGI_AVX2_TARGET uint32_t PackRow8Avx2(const uint8_t* row, int32_t count, uint8_t* out) {
  return PackAvx2<uint8_t, Avx2Scan8>(row, count, out);
}

uint32_t PackRow16Avx2(const uint16_t* row, int32_t count, uint16_t* out) {
  return PackRow16AtAvx2(reinterpret_cast<const uint8_t*>(row), count,
                         reinterpret_cast<uint8_t*>(out));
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

uint32_t PackRow16At(const uint8_t* row, int32_t count, uint8_t* out) {
#if SGI_HAVE_AVX2
  if (packrow::HasAvx2()) return PackRow16AtAvx2(row, count, out);
#endif
  return PackCore<uint16_t, ScalarScan<uint16_t>>(row, count, out);
}

uint32_t PackRow16(const uint16_t* row, int32_t count, uint16_t* out) {
  return PackRow16At(reinterpret_cast<const uint8_t*>(row), count, reinterpret_cast<uint8_t*>(out));
}
