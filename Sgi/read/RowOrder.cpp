#include "Sgi/read/RowOrder.h"

#include <cstddef>
#include <cstring>

#include "Sgi/cores/ProcessorDispatch.h"

namespace {

constexpr size_t Chunk = 32;

// 32 bytes with the two bytes of every 16-bit sample exchanged. Built into
// each path, so the AVX2 one becomes one load, shuffle and store.
SGI_ALWAYS_INLINE void SwapChunk(uint8_t* to, const uint8_t* from) {
#if defined(__GNUC__) || defined(__clang__)
  typedef uint16_t Lanes __attribute__((vector_size(Chunk)));
  Lanes v;
  std::memcpy(&v, from, Chunk);
  v = (v >> 8) | (v << 8);
  std::memcpy(to, &v, Chunk);
#else
  uint16_t v[Chunk / 2];
  std::memcpy(v, from, Chunk);
  for (uint16_t& w : v) w = static_cast<uint16_t>((w >> 8) | (w << 8));
  std::memcpy(to, v, Chunk);
#endif
}

SGI_ALWAYS_INLINE void SwapSample(uint8_t* to, const uint8_t* from) {
  const uint8_t high = from[0];
  const uint8_t low = from[1];
  to[0] = low;
  to[1] = high;
}

// bytes (even) from one row to another, samples swapped. Rows never overlap,
// so the last chunk may overlap the one before it.
SGI_ALWAYS_INLINE void SwapApart(uint8_t* to, const uint8_t* from, size_t bytes) {
  if (bytes < Chunk) {
    for (size_t i = 0; i < bytes; i += 2) SwapSample(to + i, from + i);
    return;
  }
  size_t at = 0;
  for (; at + Chunk <= bytes; at += Chunk) SwapChunk(to + at, from + at);
  if (at < bytes) SwapChunk(to + bytes - Chunk, from + bytes - Chunk);
}

// The same where the row lies: every sample exactly once.
SGI_ALWAYS_INLINE void SwapInPlace(uint8_t* row, size_t bytes) {
  size_t at = 0;
  for (; at + Chunk <= bytes; at += Chunk) SwapChunk(row + at, row + at);
  for (; at < bytes; at += 2) SwapSample(row + at, row + at);
}

// One row copy: the swapped part, then the rest as it lies.
SGI_ALWAYS_INLINE void CopyRow(uint8_t* to, const uint8_t* from, size_t rowBytes,
                               size_t swapBytes) {
  if (swapBytes != 0) SwapApart(to, from, swapBytes);
  std::memcpy(to + swapBytes, from + swapBytes, rowBytes - swapBytes);
}

SGI_ALWAYS_INLINE void Reverse(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint8_t* scratch,
                               uint64_t swapBytes) {
  if (rows == 0) return;
  const size_t stride = static_cast<size_t>(rowBytes);
  const size_t swapped =
      static_cast<size_t>(swapBytes < rowBytes ? swapBytes : rowBytes) & ~size_t{1};
  uint64_t i = 0;
  uint64_t j = rows - 1;
  for (; i < j; ++i, --j) {
    uint8_t* const low = plane + i * stride;
    uint8_t* const high = plane + j * stride;
    std::memcpy(scratch, low, stride);
    CopyRow(low, high, stride, swapped);
    CopyRow(high, scratch, stride, swapped);
  }
  if (i == j && swapped != 0) SwapInPlace(plane + i * stride, swapped);
}

// Rows a and b (apart) trade their first swapBytes bytes (even), each sample
// swapped on the way, and the rest as they lie, 32 bytes at a time through
// registers: no scratch row, so any number of threads may exchange pairs
// of one plane at once.
SGI_ALWAYS_INLINE void ExchangeRows(uint8_t* a, uint8_t* b, size_t rowBytes, size_t swapBytes) {
  size_t at = 0;
  for (; at + Chunk <= swapBytes; at += Chunk) {
    uint8_t fromA[Chunk];
    uint8_t fromB[Chunk];
    SwapChunk(fromA, a + at);
    SwapChunk(fromB, b + at);
    std::memcpy(a + at, fromB, Chunk);
    std::memcpy(b + at, fromA, Chunk);
  }
  for (; at < swapBytes; at += 2) {
    uint8_t fromA[2];
    SwapSample(fromA, a + at);
    SwapSample(a + at, b + at);
    std::memcpy(b + at, fromA, 2);
  }
  for (; at + Chunk <= rowBytes; at += Chunk) {
    uint8_t fromA[Chunk];
    std::memcpy(fromA, a + at, Chunk);
    std::memcpy(a + at, b + at, Chunk);
    std::memcpy(b + at, fromA, Chunk);
  }
  for (; at < rowBytes; ++at) {
    const uint8_t fromA = a[at];
    a[at] = b[at];
    b[at] = fromA;
  }
}

SGI_ALWAYS_INLINE void ExchangePairs(uint8_t* plane, uint64_t rows, uint64_t rowBytes,
                                     uint64_t firstPair, uint64_t endPair, uint64_t swapBytes) {
  const size_t stride = static_cast<size_t>(rowBytes);
  const size_t swapped =
      static_cast<size_t>(swapBytes < rowBytes ? swapBytes : rowBytes) & ~size_t{1};
  for (uint64_t i = firstPair; i < endPair && i < ReversePairs(rows); ++i) {
    const uint64_t j = rows - 1 - i;
    if (i < j) {
      ExchangeRows(plane + i * stride, plane + j * stride, stride, swapped);
    } else if (swapped != 0) {
      SwapInPlace(plane + i * stride, swapped);
    }
  }
}

}  // namespace

namespace roworder {

void ExchangePairsBaseline(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint64_t firstPair,
                           uint64_t endPair, uint64_t swapBytes) {
  ExchangePairs(plane, rows, rowBytes, firstPair, endPair, swapBytes);
}

#if SGI_HAVE_AVX2
SGI_AVX2_TARGET
#endif
void ExchangePairsAvx2(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint64_t firstPair,
                       uint64_t endPair, uint64_t swapBytes) {
  ExchangePairs(plane, rows, rowBytes, firstPair, endPair, swapBytes);
}

void ReverseRowsBaseline(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint8_t* scratch,
                         uint64_t swapBytes) {
  Reverse(plane, rows, rowBytes, scratch, swapBytes);
}

bool HasAvx2() {
  return simd::ProcessorHasAvx2();
}

#if SGI_HAVE_AVX2
SGI_AVX2_TARGET
#endif
void ReverseRowsAvx2(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint8_t* scratch,
                     uint64_t swapBytes) {
  Reverse(plane, rows, rowBytes, scratch, swapBytes);
}

}  // namespace roworder

void ReverseRows(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint8_t* scratch,
                 uint64_t swapBytes) {
  if (roworder::HasAvx2()) {
    roworder::ReverseRowsAvx2(plane, rows, rowBytes, scratch, swapBytes);
  } else {
    roworder::ReverseRowsBaseline(plane, rows, rowBytes, scratch, swapBytes);
  }
}

void ExchangeRowPairs(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint64_t firstPair,
                      uint64_t endPair, uint64_t swapBytes) {
  if (roworder::HasAvx2()) {
    roworder::ExchangePairsAvx2(plane, rows, rowBytes, firstPair, endPair, swapBytes);
  } else {
    roworder::ExchangePairsBaseline(plane, rows, rowBytes, firstPair, endPair, swapBytes);
  }
}
