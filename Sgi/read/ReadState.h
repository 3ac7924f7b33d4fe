// What the read in progress obtained, kept by the module itself.
//
// The state record in the host's handle names the read's blocks, but a host
// may hand back a stored record whose pointer bytes come from an earlier
// operation, or none at all. This note is the authority on which blocks the
// current read owns: ReadStart sets it, ReadFinish releases exactly what it
// names and clears it. The record's fields mirror it for the continue phase.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Sgi/host/HostView.h"
#include "Sgi/host/SgiState.h"

struct ReadBlocks {
  void* planeBuffer;
  void* startTable;
  void* packedData;
  uint32_t packedSize;   // bytes loaded into packedData
  uint32_t packedStart;  // B: the file position of packedData's first byte
  uint32_t fileLength;   // the length packedData was sized from
  // The geometry the blocks were sized for.
  int16_t imageRows;
  int16_t imageCols;
  int16_t planes;
  int16_t depth;
  int32_t rowStride;
};

extern ReadBlocks currentRead;

// Releases every block currentRead names and clears the note. A record field
// that names a released block is set to 0; any other field is left alone.
// state may be null.
void ReleaseReadBlocks(SgiState* state);
