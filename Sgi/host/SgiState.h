// The state record kept in the host's stateHandle between calls.
//
//   offset size  field        encoding
//   0      4     signature    "SG64", bytes in reading order (0x53473634 big-endian)
//   4      8     planeBuffer  pointer, host order
//   12     8     startTable   pointer, host order
//   20     8     lengthTable  pointer, host order (writing only)
//   28     8     packedData   pointer, host order
//   36     2     nextPlane    16-bit, host order
//   38     2     compression  16-bit big-endian; 0 verbatim, else run-length
//
// The older layout "SGI " (at least 24 bytes) keeps its compression word at
// offset 22, in the same encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Sgi/host/HostView.h"

#pragma pack(push, 1)
struct SgiState {
  uint8_t signature[4];
  void* planeBuffer;
  void* startTable;
  void* lengthTable;
  void* packedData;
  int16_t nextPlane;
  uint16_t compression;  // as stored: big-endian
};
#pragma pack(pop)

static_assert(sizeof(SgiState) == 40, "the state record is 40 bytes");

constexpr int32_t StateRecordSize = 40;
constexpr uint32_t StateSignatureCurrent = 0x53473634u;  // "SG64"
constexpr uint32_t StateSignatureOlder = 0x53474920u;    // "SGI "
constexpr uint32_t StateOlderCompressionOffset = 22;
constexpr uint16_t StateDefaultCompression = 1;

// The record behind stateHandle, fetched anew: null when there is no handle
// or the handle leads to no block.
SgiState* FetchState(FormatParams* params);

// Creates, checks, migrates or resets the record. ResultOk leaves a current
// record with its pointers and nextPlane 0; ResultOutOfMemory when the host
// has no handle to give.
int16_t PrepareState(FormatParams* params);

// A record's pointer field, named by its offset, read and written through
// memcpy: the fields are unaligned. StateBlock(state, offsetof(SgiState, planeBuffer)).
void* StateBlock(const SgiState* state, size_t fieldOffset);
void SetStateBlock(SgiState* state, size_t fieldOffset, void* block);
