// Decodes run-length planes from windows of the file's packed bytes, read as
// each plane is decoded, instead of from all of the packed data loaded at
// ReadStart. Taken where every plane's rows lie in the file in ascending
// order (each row at or after the one below it, rows sharing bytes allowed)
// and reading them so costs about what one load of the packed data costs
// (ChooseReadWindows, Sgi/read/WindowChoice.h); any other layout is loaded
// whole.
//
// Each thread that decodes a plane has a window of its own, reused for each
// piece of rows it takes; a piece walks its rows bottom row first, so its
// window moves forward through the file. A row is decoded from a window that
// holds its bytes from its start up to its reach (RowReach) or, nearer the
// end than that, up to the end of the file, and is tested against the end of
// that window: the window's end only where it lies at least a reach past the
// row's start, the file's end where it reaches it. So every row reads and
// tests exactly what it would in the whole packed data, and gives the same
// bytes and the same result.
//
// A window is filled only as far as the rows ahead of it in its piece need
// (the rows whose reach it can hold, joined while the gap before the next is
// cheaper to read than another call), and keeps the bytes it holds past the
// next row's start when it moves on, so a lane reads each byte of its rows
// once; the first window's bytes are kept for the next plane the same way.
#pragma once

#include <cstdint>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/host/Operations.h"
#include "Sgi/read/WindowChoice.h"

// As DecodeRlePlane, reading the plane's rows from file into the windows of
// read's block; read's first window is kept for the next plane. The file's
// position is left where it was. The same result and the same rows as
// DecodeRlePlane with all of the packed data loaded, and besides:
// ResultIoFailure or ResultEndOfFile, as the file services give them, when
// a row's bytes (its start to its reach or the file's end) cannot be read,
// if that row comes before any other failing row in output order. Such a
// failure leaves the rows above that row decoded, and that row and every row
// below it zeros, whatever the threads. A position that cannot be taken
// fails the plane the same way at its top row.
int16_t DecodeWindowedPlane(Operation* read, void* file, int16_t plane);

// The same cut as plan says, whatever the plane's size (for the tests).
int16_t DecodeWindowedPlaneCut(Operation* read, void* file, int16_t plane, SplitPlan plan);
