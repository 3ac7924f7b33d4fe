// The writer's passes over rows of a plane, at byte addresses: host blocks
// carry no alignment, so samples move with byte copies or unaligned vector
// moves only.
//
//   scaleRow16(source, count, destination)
//       count 16-bit samples scaled by ScaleSample16; source and destination
//       the same buffer or apart.
//   exchangeRows(a, b, bytes)
//       rows a and b (apart) trade their bytes.
//   exchangeRowsToFile16(a, b, count)
//       rows a and b (apart) trade their count samples, each scaled and put
//       into the file's (big-endian) byte order on the way.
//   toFile16(row, count)
//       the same conversion in place, for the middle row of an odd plane.
//   swapBytes16(bytes, count)
//       count 16-bit words in place, their two bytes exchanged.
//
// Plain is one sample (or byte) at a time and is the reference the AVX2 set
// must equal; the AVX2 set may only be used when HasAvx2() is true.
#pragma once

#include <cstddef>
#include <cstdint>

namespace writekernel {

struct Kernels {
  void (*scaleRow16)(const uint8_t* source, size_t count, uint8_t* destination);
  void (*exchangeRows)(uint8_t* a, uint8_t* b, size_t bytes);
  void (*exchangeRowsToFile16)(uint8_t* a, uint8_t* b, size_t count);
  void (*toFile16)(uint8_t* row, size_t count);
  void (*swapBytes16)(uint8_t* bytes, size_t count);
};

bool HasAvx2();
extern const Kernels PlainKernels;
extern const Kernels Avx2Kernels;
// The set this processor runs: AVX2 when it has it, else plain.
const Kernels& Active();

// The AVX2 scaling on its own, for ScaleSamples16.
void ScaleRow16Avx2(const uint8_t* source, size_t count, uint8_t* destination);

}  // namespace writekernel
