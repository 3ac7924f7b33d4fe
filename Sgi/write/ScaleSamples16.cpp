/*
 * Converts 16-bit host samples to the file's range and supplies a kernel table that leaves this
 * scaling out. ScaleSamples16 picks the vector or scalar path by length, overlap and processor
 * support. The stored table borrows its swaps and row exchanges from the active kernel set.
 */
#include "Sgi/write/ScaleSamples16.h"

#include <cstddef>
#include <cstring>

#include "Sgi/cores/ProcessorDispatch.h"
#include "Sgi/write/WriteKernels.h"

namespace {

inline uint16_t LoadSample(const uint16_t* p, size_t k) {
  uint16_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(p) + 2 * k, sizeof(v));
  return v;
}

inline void StoreSample(uint16_t* p, size_t k, uint16_t v) {
  std::memcpy(reinterpret_cast<uint8_t*>(p) + 2 * k, &v, sizeof(v));
}

}  // namespace

namespace scale16 {

bool HasAvx2() {
  return simd::ProcessorHasAvx2();
}

void ScaleScalar(const uint16_t* source, uint32_t count, uint16_t* destination) {
  for (uint32_t k = 0; k < count; ++k)
    StoreSample(destination, k, ScaleSample16(LoadSample(source, k)));
}

void ScaleAvx2(const uint16_t* source, uint32_t count, uint16_t* destination) {
  writekernel::ScaleRow16Avx2(reinterpret_cast<const uint8_t*>(source), count,
                              reinterpret_cast<uint8_t*>(destination));
}

}  // namespace scale16

void ScaleSamples16(const uint16_t* source, uint32_t count, uint16_t* destination) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(source);
  const uintptr_t to = reinterpret_cast<uintptr_t>(destination);
  const uintptr_t bytes = static_cast<uintptr_t>(count) * sizeof(uint16_t);
  const bool apart = to + bytes <= from || from + bytes <= to;
  // Partly overlapping buffers need the in-order loop, because a stored sample may be read again
  // as source. With 32 samples (64 bytes), a destination 64 bytes past the source is apart; at 62
  // bytes it goes scalar.
  if (count >= 32 && (apart || from == to) && scale16::HasAvx2()) {
    scale16::ScaleAvx2(source, count, destination);
  } else {
    scale16::ScaleScalar(source, count, destination);
  }
}

namespace {

void CopyRow16(const uint8_t* source, size_t count, uint8_t* destination) {
  if (source != destination) std::memmove(destination, source, 2 * count);
}

// count is in samples but exchangeRows takes bytes, hence the doubling.
void ExchangeRowsToFileStored(uint8_t* a, uint8_t* b, size_t count) {
  const writekernel::Kernels& active = writekernel::Active();
  active.exchangeRows(a, b, 2 * count);
  active.swapBytes16(a, count);
  active.swapBytes16(b, count);
}

void ToFileStored(uint8_t* row, size_t count) {
  writekernel::Active().swapBytes16(row, count);
}

// Looking up the active set on each call lets the table below be a compile-time constant.
void ExchangeRowsActive(uint8_t* a, uint8_t* b, size_t bytes) {
  writekernel::Active().exchangeRows(a, b, bytes);
}

void SwapBytesActive(uint8_t* bytes, size_t count) {
  writekernel::Active().swapBytes16(bytes, count);
}

// Entries match by position; the two exchange functions share a signature, so transposing them
// would compile yet change the byte order written.
constexpr writekernel::Kernels Stored = {CopyRow16, ExchangeRowsActive, ExchangeRowsToFileStored,
                                         ToFileStored, SwapBytesActive};

}  // namespace

const writekernel::Kernels& StoredKernels() {
  return Stored;
}
