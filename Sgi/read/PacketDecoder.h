// Decodes one packed row from memory into one host row.
//
// A row is a run of packets (see Sgi/format/SgiLayout.h): a count unit
// (a byte, or a big-endian word for 16-bit packets), then either one sample
// unit repeated n times (run) or n sample units (literal). A count of 0 ends
// the row; so does the budget of samples running out, after which nothing
// more of the row is read.
//
// Every unit is tested against the end of the loaded data before it is read;
// a count, run sample or literal that would pass it fails with
// PacketPastEnd. Output is written only inside the row's budget samples: a
// row whose count of 0 comes before the budget is met gets zeros for the
// samples it did not give. Input may be read ahead of the packet, but never
// at or past end.
#pragma once

#include <cstdint>

#include "Sgi/host/HostView.h"

constexpr int16_t PacketPastEnd = ResultCannotRead;

// 8-bit packets into budget bytes at out. in <= end.
int16_t DecodeRow8(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget);

// 16-bit packets into budget samples at out, each stored in host order (out
// need not be aligned). in <= end.
int16_t DecodeRow16(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget);

// What a strict read makes of a row's packets at in, as the decoder takes
// them into budget samples (unitBytes 1 or 2): RepairNone when they give
// exactly budget samples (whatever follows), RepairPacketPastRow when a
// packet gives more than the samples left, RepairRowShort when a count of 0
// comes first. *used: the bytes of the packets the decoder read. A unit
// that would pass end stops the walk as the decoder would fail there
// (RepairNone; the decoder's failure is the read's).
uint32_t InspectRow(const uint8_t* in, const uint8_t* end, uint32_t budget, uint32_t unitBytes,
                    uint64_t* used);

// The paths behind the two entries, for the tests and the benchmarks. Each
// gives the same bytes and the same result as every other.
namespace packet {

// Built for the baseline processor (SSE2 on x86-64).
int16_t DecodeRow8Baseline(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget);
int16_t DecodeRow16Baseline(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget);

// True when the AVX2 paths below may be called on this processor.
bool HasAvx2();
// Built for AVX2; call only when HasAvx2(). Elsewhere they are the baseline.
int16_t DecodeRow8Avx2(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget);
int16_t DecodeRow16Avx2(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget);

}  // namespace packet
