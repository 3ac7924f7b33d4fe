// A run-length write puts each plane's packed data in the file as it is
// packed. One that fails, is cancelled before its last plane, or is finished
// before it, once bytes of its planes reached the file, has the file cut
// back to what such a write left before: the header alone, with whatever
// the file held past it before (and for a failure in the tables, the
// tables' bytes that reached the file). Hosts remove or keep that file as
// they always did; the cut also gives back room set aside for the file.
// Where the file cannot be cut (its length was not known, or the system
// refuses), the planes' bytes stay; the write's own code is what the host
// gets either way.
#pragma once

#include <cstdint>

#include "Sgi/host/HostView.h"
#include "Sgi/host/Operations.h"

// Cuts the file of params, the one the write's planes went to, back to the
// length above; tablesWritten: the tables' bytes that reached the file when
// writing them failed, else 0.
void CutBackToHeader(FormatParams* params, const Operation& write, uint32_t tablesWritten);
