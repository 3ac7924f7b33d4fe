// The writer's 16-bit scaling: the host's samples run from 0 to 32768, the
// file's from 0 to 65535. Each sample v becomes the low 16 bits of
// (v * 65535 + 16384) >> 15, in 32-bit unsigned arithmetic: rounded to
// nearest with halves up over the host's range (1 -> 2, 16384 -> 32768,
// 32768 -> 65535); values above it wrap (32769 -> 1, 65535 -> 65532).
//
// The same value in 16-bit arithmetic, for every one of the 65536 inputs:
// (2v - [v > 16384] - [v > 49152]) mod 2^16, since (v * 65535 + 16384) >> 15
// = 2v + floor((16384 - v) / 32768), and that floor is 0, -1 or -2.
//
// A host that asks for stored samples (AskStoredSamples) gets none of this:
// its write runs StoredKernels(), the same passes with the scaling left out.
#pragma once

#include <cstdint>

#include "Sgi/write/WriteKernels.h"

// Converts count samples from source into destination. The two may be the
// same buffer; when they overlap otherwise the samples go one by one, in
// order, exactly as the loop over the formula would. Samples are moved with
// byte copies or unaligned vector moves, so any address will do.
void ScaleSamples16(const uint16_t* source, uint32_t count, uint16_t* destination);

// One sample by the formula.
constexpr uint16_t ScaleSample16(uint16_t v) {
  return static_cast<uint16_t>((static_cast<uint32_t>(v) * 65535u + 16384u) >> 15);
}

// The two paths behind it, for tests and benchmarks. The AVX2 one converts
// 32 samples per pass in 16-bit lanes, then the rest one by one; it may only
// be called when HasAvx2() is true, and with the two buffers the same or
// apart.
namespace scale16 {
bool HasAvx2();
void ScaleScalar(const uint16_t* source, uint32_t count, uint16_t* destination);
void ScaleAvx2(const uint16_t* source, uint32_t count, uint16_t* destination);
}  // namespace scale16

// The writer's passes for a write whose 16-bit samples are stored as they
// are: copies and byte swaps of the active set, no scaling.
const writekernel::Kernels& StoredKernels();
