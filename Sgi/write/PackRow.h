// The run-length packer of the writer: one row of samples into the packets of
// an SGI file, greedy and in one pass.
//
// A packet is a count unit and its values; a unit is a byte (PackRow8) or a
// 16-bit word in host order (PackRow16):
//   run:      count c (2..127), one value standing for c samples
//   literal:  count c | 0x80 (1..127), then the c values
// A row ends with one zero unit. The packet boundaries are fixed: a run
// starts where a sample equals the one before the packet's first; a literal
// ends before the first sample that equals its predecessor, so it takes the
// first sample of a following pair.
//
// Room at the output: PackedRowUnits(m) units (1 for m <= 0, 3 for m == 1,
// 2m otherwise). The packers do not test it; the caller provides it. Bytes
// of that room past the row's packets may be overwritten with scratch (the
// fast path copies literals in whole 32-byte blocks); the caller's next row
// or the final cut to size takes them over.
//
// Rows and outputs may lie at any address: samples are loaded and stored
// with byte copies or unaligned vector moves, never through a typed pointer
// into the caller's memory.
#pragma once

#include <cstdint>

// Both return the bytes written, terminator included.
uint32_t PackRow8(const uint8_t* row, int32_t count, uint8_t* out);
uint32_t PackRow16(const uint16_t* row, int32_t count, uint16_t* out);

// PackRow16 over byte addresses, for rows inside host blocks whose addresses
// carry no alignment. Same packets, same result.
uint32_t PackRow16At(const uint8_t* row, int32_t count, uint8_t* out);

// The implementations behind them, for tests and benchmarks. The AVX2 ones
// may only be called when HasAvx2() is true.
//   Scalar: the greedy steps, one sample at a time.
//   Avx2:   equality bitmasks of 32 samples at a time walked with bit scans,
//           literals copied in 32-byte blocks where the room allows.
namespace packrow {
bool HasAvx2();
uint32_t PackRow8Scalar(const uint8_t* row, int32_t count, uint8_t* out);
uint32_t PackRow16Scalar(const uint16_t* row, int32_t count, uint16_t* out);
uint32_t PackRow8Avx2(const uint8_t* row, int32_t count, uint8_t* out);
uint32_t PackRow16Avx2(const uint16_t* row, int32_t count, uint16_t* out);
}  // namespace packrow
