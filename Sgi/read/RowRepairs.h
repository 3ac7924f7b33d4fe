// A strict read (a host that asked AskRepairs, Sgi/host/HostView.h): the
// run-length rows the decoder repaired to hand them over, noted in the
// read's operation record plane by plane. The decoding itself is the
// tolerant one; the strict read adds the length table and one walk over
// each plane's counts on the calling thread.
#pragma once

#include <cstdint>

#include "Sgi/host/HostView.h"
#include "Sgi/host/Operations.h"
#include "Sgi/host/SgiState.h"

// ReadStart of a run-length file: the length table (tableBytes at 512 +
// tableBytes) into the read's lengthTable block, in host order. Leaves the
// file's position where it was not.
int16_t LoadLengthTable(Operation* read, SgiState* state, void* file, uint32_t tableBytes);

// After plane's rows were decoded from the loaded packed data: each row's
// repair, if any, counted and the first kept.
void NoteRepairs(Operation* read, int16_t plane);
