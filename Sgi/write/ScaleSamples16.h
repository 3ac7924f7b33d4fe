// The writer's 16-bit scaling: the host's samples run from 0 to 32768, the
// file's from 0 to 65535. Each sample v becomes the low 16 bits of
// (v * 65535 + 16384) >> 15, in 32-bit unsigned arithmetic: rounded to
// nearest with halves up over the host's range (1 -> 2, 16384 -> 32768,
// 32768 -> 65535); values above it wrap (32769 -> 1, 65535 -> 65532).
#pragma once

#include <cstdint>

// Converts count samples from source into destination. The two may be the
// same buffer; when they overlap otherwise the samples go one by one, in
// order, exactly as the loop over the formula would.
void ScaleSamples16(const uint16_t* source, uint32_t count, uint16_t* destination);

// The two paths behind it, for tests and benchmarks. The AVX2 one converts
// 32 samples per pass, then the rest one by one; it may only be called when
// HasAvx2() is true, and with the two buffers the same or apart.
namespace scale16 {
bool HasAvx2();
void ScaleScalar(const uint16_t* source, uint32_t count, uint16_t* destination);
void ScaleAvx2(const uint16_t* source, uint32_t count, uint16_t* destination);
}  // namespace scale16
