// Decodes run-length planes from windows of the file's packed bytes, read as
// each plane is decoded, instead of from all of the packed data loaded at
// ReadStart. Taken where every plane's rows lie in the file in ascending
// order (each row at or after the one below it, rows sharing bytes allowed)
// and reading them so costs about what one load of the packed data costs
// (ChooseReadWindows); any other layout is loaded whole.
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

// What a run-length read holds, the one rule (ReadStart obtains by it, and a
// count of a read's memory must follow it):
// - the start table, 8 bytes a row of every plane, converted in place;
// - where the rows ascend and ChooseReadWindows takes windows: one block of
//   WindowBlockBytes(packed size, plane bytes), that is ReadWindowLanes
//   windows of ReadWindowBytes (4 MiB), no more than the plane buffer but at
//   least one window, and never more than the packed data;
// - otherwise (rows out of order, or a layout the windows would read more
//   than once: planes interleaved row by row, rows shared by many planes,
//   rows far apart): one block of all of the packed data.

// One thread's window at most: with the rows it decodes, it stays in a
// core's cache. A row's reach is at most 131,324 bytes (16-bit, 32767
// samples), so a full window holds one.
constexpr uint32_t ReadWindowBytes = 256 * 1024;

// Windows of ReadWindowBytes the block has room for; more threads share it in
// smaller windows.
constexpr uint32_t ReadWindowLanes = 16;

// One positional read call costs about what copying this many bytes from the
// page cache does (0.36 us a call and 0.045 ns a byte on the development
// machine): a window joins the next row across a gap up to this long, and
// ChooseReadWindows prices every call at it.
constexpr uint32_t ReadCallPriceBytes = 8 * 1024;

// Windows are taken while their reads of every plane, calls priced as above,
// cost at most ReadWindowedMostCost / ReadWindowedCostScale times the one
// read of all the packed data: a layout that makes them read bytes again
// (ImageMagick's, whose rows interleave across the planes, would be read
// once a plane) is loaded whole, which reads every byte once.
constexpr uint64_t ReadWindowedMostCost = 5;
constexpr uint64_t ReadWindowedCostScale = 4;

// True when, in every one of planes planes of rows rows, the start entries
// (host order) from the bottom row up never decrease, and all lie in
// [packedStart, lastOffset].
bool RowsAscend(const uint8_t* table, uint32_t planes, uint32_t rows, uint32_t packedStart,
                uint32_t lastOffset);

// Bytes of the window block for packedSize bytes of packed data and planes
// of planeBytes bytes: ReadWindowLanes windows, no more than the plane
// (but one whole window), no more than the packed data.
uint64_t WindowBlockBytes(uint64_t packedSize, uint64_t planeBytes);

// What one thread's windows in a block of windowBytes read of every plane
// of a file whose rows ascend, read one plane after another: the bytes, and
// the calls; counted no further than the plane at which bytes plus
// ReadCallPriceBytes a call pass mostCost.
struct WindowReads {
  uint64_t bytes;
  uint64_t calls;
};
WindowReads CountWindowReads(const uint8_t* table, uint32_t planes, uint32_t rows, uint32_t cols,
                             uint32_t unitBytes, uint32_t packedStart, uint32_t fileLength,
                             uint32_t windowBytes, uint64_t mostCost = UINT64_MAX);

// The window block a run-length read of a file whose rows ascend
// (RowsAscend) takes, or 0 when it loads all of the packed data: windows
// where their reads cost at most ReadWindowedMostCost /
// ReadWindowedCostScale of the one load's (bytes plus ReadCallPriceBytes a
// call). table: the start entries in host order; unitBytes 1 or 2.
uint64_t ChooseReadWindows(const uint8_t* table, uint32_t planes, uint32_t rows, uint32_t cols,
                           uint32_t unitBytes, uint32_t packedStart, uint32_t fileLength,
                           uint64_t planeBytes);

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
