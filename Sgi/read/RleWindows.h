// Decodes run-length planes from windows of the file's packed bytes, read as
// each plane is decoded, instead of from all of the packed data loaded at
// ReadStart. Taken where every plane's rows lie in the file in ascending
// order (each row at or after the one below it, rows sharing bytes allowed),
// as every writer lays them out; any other layout is loaded whole.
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
// The window block (one, in the read's packedData slot) is sized from the
// image alone, never from the threads: room for ReadWindowLanes windows of
// ReadWindowBytes, within the plane buffer's size and the packed data's.
#pragma once

#include <cstdint>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/host/Operations.h"

// One thread's window at most: with the rows it decodes, it stays in a
// core's cache. A row's reach is at most 131,324 bytes (16-bit, 32767
// samples), so a full window holds one.
constexpr uint32_t ReadWindowBytes = 256 * 1024;

// Windows of ReadWindowBytes the block has room for; more threads share it in
// smaller windows.
constexpr uint32_t ReadWindowLanes = 16;

// True when, in every one of planes planes of rows rows, the start entries
// (host order) from the bottom row up never decrease, and all lie in
// [packedStart, lastOffset].
bool RowsAscend(const uint8_t* table, uint32_t planes, uint32_t rows, uint32_t packedStart,
                uint32_t lastOffset);

// Bytes of the window block for packedSize bytes of packed data and planes
// of planeBytes bytes: ReadWindowLanes windows, no more than the plane
// (but one whole window), no more than the packed data.
uint64_t WindowBlockBytes(uint64_t packedSize, uint64_t planeBytes);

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
