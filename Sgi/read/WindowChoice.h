// How a run-length read holds the file's packed data: in one block of
// windows, refilled as each plane is decoded (Sgi/read/RleWindows.h), or all
// of it loaded at ReadStart. The choice is a pure function of the start
// table and the file's sizes, made here alone: ReadStart obtains by it, and
// the image library compiles this file too, so its count of a read's memory
// is the module's own rule and never a copy of it.
//
// What a run-length read holds:
// - the start table, 4 bytes a row of every plane, converted in place (a
//   strict read, which checks each row against its length entry, the length
//   table besides, and always all of the packed data);
// - where every plane's rows ascend (RowsAscend) and ChooseReadWindows takes
//   windows: one block of WindowBlockBytes(packed size, plane bytes), that is
//   ReadWindowLanes windows of ReadWindowBytes (4 MiB), no more than the
//   plane buffer but at least one window, and never more than the packed
//   data;
// - otherwise (rows out of order, or a layout the windows would read more
//   than once: planes interleaved row by row, rows shared by many planes,
//   rows far apart): one block of all of the packed data, from the end of the
//   tables to the end of the file.
//
// Nothing here touches a file, a host or an operation: only start entries
// in host order, and the sizes the header and the file's length give.
#pragma once

#include <cstdint>
#include <cstring>

#include "Sgi/format/SgiLayout.h"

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

// The most bytes a row of budget samples of unitBytes each can read or test
// against the end: two units a sample (a count and its sample), and the last
// literal is checked whole, a count and up to 127 samples, even past the
// budget. A row never reads past its start plus this many bytes.
constexpr uint64_t RowReach(uint32_t budget, uint32_t unitBytes) {
  return (2 * static_cast<uint64_t>(budget) + 1 + SgiLargestCount) * unitBytes;
}

// True when a row starting with remaining bytes of packed data left can
// never fail: its reach lies inside the data.
constexpr bool RowCannotPassEnd(uint64_t remaining, uint32_t budget, uint32_t unitBytes) {
  return remaining >= RowReach(budget, unitBytes);
}

static_assert(ReadWindowBytes >= RowReach(32767, 2), "a whole window holds any row's reach");

// True when, in every one of planes planes of rows rows, the start entries
// (host order) from the bottom row up never decrease, and all lie in
// [packedStart, lastOffset].
bool RowsAscend(const uint8_t* table, uint32_t planes, uint32_t rows, uint32_t packedStart,
                uint32_t lastOffset);
// The same for one plane's rows entries, bottom row first.
bool PlaneRowsAscend(const uint8_t* entries, uint32_t rows, uint32_t packedStart,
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

namespace rlewindows {

// The file bytes a window holds, [start, end); none while end is 0.
struct Span {
  uint32_t start;
  uint32_t end;
};

// One plane's rows as the windows see them.
struct PlaneRows {
  const uint8_t* table;  // start entries, host order
  uint64_t planeIndex;   // plane p's first table index
  uint32_t rows;
  uint32_t packedStart;
  uint32_t lastOffset;  // the file length - 2: the last offset accepted
  uint32_t fileLength;
  uint32_t budget;
  uint32_t unitBytes;
  uint32_t reach;  // RowReach of the plane's rows
};

// Plane plane of a table of planes of rows entries; plane 0 for a table
// that holds one plane's entries alone.
PlaneRows RowsOf(const uint8_t* table, uint32_t plane, uint32_t rows, uint32_t cols,
                 uint32_t unitBytes, uint32_t packedStart, uint32_t fileLength);

// The start entry of output row r (0 = top).
inline uint32_t RowOffset(const PlaneRows& of, uint32_t r) {
  const uint64_t index = of.planeIndex + SgiFileRow(of.rows, r);
  uint32_t offset;
  std::memcpy(&offset, of.table + index * SgiTableEntrySize, sizeof(offset));
  return offset;
}

inline bool Accepted(const PlaneRows& of, uint32_t offset) {
  return offset >= of.packedStart && offset <= of.lastOffset;
}

inline bool CannotFail(const PlaneRows& of, uint32_t offset) {
  return RowCannotPassEnd(of.fileLength - offset, of.budget, of.unitBytes);
}

// A row the lanes decode: every other is the calling thread's.
inline bool LaneRow(const PlaneRows& of, uint32_t offset) {
  return Accepted(of, offset) && CannotFail(of, offset);
}

// The end of the bytes a row starting at offset may read: its reach, or the
// file's end where that comes first.
inline uint32_t RowEnd(const PlaneRows& of, uint32_t offset) {
  const uint64_t end = static_cast<uint64_t>(offset) + of.reach;
  return end < of.fileLength ? static_cast<uint32_t>(end) : of.fileLength;
}

inline bool Holds(const Span& span, uint32_t from, uint32_t to) {
  return span.start <= from && span.end >= to;
}

// A window's next bytes, [from, to): the first keep of them it holds
// already (from its last fill), the rest read.
struct Fill {
  uint32_t from;
  uint32_t keep;
  uint32_t to;
};

// The fill of a window of capacity bytes, holding span, for the row at
// offset (output row r) of a walk that goes on up the file to output row
// first. A row whose reach passes the file's end lies in the data's last
// reach of bytes: one fill of them serves every such row of the plane.
// Otherwise the fill starts at the row and takes in the walk's next rows
// while their reach fits and the gap before each costs less to read than
// another call; no further than the rows need.
Fill PlanFill(const PlaneRows& of, const Span& span, uint32_t offset, uint32_t r, uint32_t first,
              uint32_t capacity);

}  // namespace rlewindows

// The choice made a plane at a time, for a reader that holds one plane's
// start entries at a time (the image library streams them from the file):
// the same answer as RowsAscend and then ChooseReadWindows over the whole
// table.
struct WindowChoice {
  uint32_t rows;
  uint32_t cols;
  uint32_t unitBytes;
  uint32_t packedStart;
  uint32_t fileLength;
  uint32_t capacity;  // one thread's window in the block
  uint64_t block;     // WindowBlockBytes
  uint64_t mostCost;  // the most the windows' reads may cost
  rlewindows::Span span;
  WindowReads reads;
  bool whole;  // decided already: all of the packed data is loaded
};

// A choice for planes of rows rows of cols samples of unitBytes (1 or 2)
// each, planeBytes bytes a plane, in a file of fileLength bytes whose packed
// data starts at packedStart (at most fileLength).
WindowChoice BeginWindowChoice(uint32_t rows, uint32_t cols, uint32_t unitBytes,
                               uint32_t packedStart, uint32_t fileLength, uint64_t planeBytes);
// The next plane's rows start entries (host order, bottom row first); false
// once the choice is decided for the whole data, when the planes after it
// need not be given.
bool AddWindowChoicePlane(WindowChoice* choice, const uint8_t* entries);
// After every plane (or a false from AddWindowChoicePlane): the window block
// the read takes, or 0 when it loads all of the packed data.
uint64_t ChosenWindowBytes(const WindowChoice& choice);
