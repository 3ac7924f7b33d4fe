/*
 * Decides whether run-length planes are read through windows or loaded whole, by walking the row
 * table and pricing the reads that windows would need. RowsOf and PlanFill also serve the decoder
 * in RleWindows.cpp, so a change to either moves the estimate and the real reads together. A
 * choice is begun, given its planes one by one, then asked for its block size. The simulated span
 * carries over between planes, so they are added in the order they will be decoded.
 */
#include "Sgi/read/WindowChoice.h"

namespace rlewindows {

PlaneRows RowsOf(const uint8_t* table, uint32_t plane, uint32_t rows, uint32_t cols,
                 uint32_t unitBytes, uint32_t packedStart, uint32_t fileLength) {
  PlaneRows of{};
  of.table = table;
  of.planeIndex = SgiTableIndex(static_cast<uint64_t>(plane), rows, 0);
  of.rows = rows;
  of.packedStart = packedStart;
  // An accepted row starts at least two bytes before the file's end; fileLength must be 2 or more,
  // or this wraps.
  of.lastOffset = fileLength - 2;
  of.fileLength = fileLength;
  of.budget = cols;
  of.unitBytes = unitBytes;
  of.reach = static_cast<uint32_t>(RowReach(cols, unitBytes));
  return of;
}

Fill PlanFill(const PlaneRows& of, const Span& span, uint32_t offset, uint32_t r, uint32_t first,
              uint32_t capacity) {
  const uint32_t rowEnd = RowEnd(of, offset);
  Fill fill{offset, 0, rowEnd};
  // A row that reaches the file's end gets a window moved back over the last reach of data, so
  // other rows near the end find their bytes there too. With fileLength 10000 and reach 300, a row
  // at 9900 fills from 9700, and one at 9750 then needs no read.
  if (rowEnd == of.fileLength) {
    const uint32_t packedSize = of.fileLength - of.packedStart;
    fill.from = of.fileLength - (of.reach < packedSize ? of.reach : packedSize);
  }
  // Joins rows further up the output, which lie further on in the file, until one does not fit;
  // with first equal to r none is joined. The test against fill.from keeps the subtraction below
  // it from wrapping.
  for (uint32_t k = r; k-- > first;) {
    const uint32_t next = RowOffset(of, k);
    if (!LaneRow(of, next) || next < fill.from) break;
    const uint32_t nextEnd = RowEnd(of, next);
    if (nextEnd - fill.from > capacity) break;
    // Rows may overlap, so the gap is measured only when next lies past the fill; a gap of exactly
    // the call price is still joined.
    if (next > fill.to && next - fill.to > ReadCallPriceBytes) break;
    if (nextEnd > fill.to) fill.to = nextEnd;
  }
  // Only the old window's tail can be kept, since it becomes the head of the new one. With span
  // 1000 to 5000 and fill 4000 to 9000, 1000 bytes are kept and 4000 read.
  if (span.end != 0 && span.start <= fill.from && fill.from < span.end) {
    fill.keep = (span.end < fill.to ? span.end : fill.to) - fill.from;
  }
  return fill;
}

}  // namespace rlewindows

namespace {

using rlewindows::CannotFail;
using rlewindows::Fill;
using rlewindows::Holds;
using rlewindows::LaneRow;
using rlewindows::PlaneRows;
using rlewindows::PlanFill;
using rlewindows::RowEnd;
using rlewindows::RowOffset;
using rlewindows::Span;

// One window's reads, counted as they would be made.
void CountFill(Span* span, WindowReads* reads, const PlaneRows& of, uint32_t offset, uint32_t r,
               uint32_t first, uint32_t capacity) {
  // The same test as in RowBytes: a span whose end is 0 is empty, and a row already held costs
  // nothing.
  if (span->end != 0 && Holds(*span, offset, RowEnd(of, offset))) return;
  const Fill fill = PlanFill(of, *span, offset, r, first, capacity);
  reads->bytes += fill.to - fill.from - fill.keep;
  reads->calls += 1;
  *span = Span{fill.from, fill.to};
}

// One plane's reads, as DecodeWindowedPlaneCut makes them on one thread:
// the rows that may fail first, in output order, then the others bottom row
// first.
void CountPlane(Span* span, WindowReads* reads, const PlaneRows& of, uint32_t capacity) {
  for (uint32_t r = 0; r < of.rows; ++r) {
    const uint32_t offset = RowOffset(of, r);
    if (!CannotFail(of, offset)) CountFill(span, reads, of, offset, r, r, capacity);
  }
  for (uint32_t r = of.rows; r-- > 0;) {
    const uint32_t offset = RowOffset(of, r);
    // Passing 0 as first treats the plane as one piece, where the decoder on several threads cuts
    // it into more.
    if (LaneRow(of, offset)) CountFill(span, reads, of, offset, r, 0, capacity);
  }
}

uint64_t CostOf(const WindowReads& reads) {
  return reads.bytes + reads.calls * ReadCallPriceBytes;
}

uint32_t CapacityOf(uint64_t windowBytes) {
  return windowBytes < ReadWindowBytes ? static_cast<uint32_t>(windowBytes) : ReadWindowBytes;
}

}  // namespace

bool PlaneRowsAscend(const uint8_t* entries, uint32_t rows, uint32_t packedStart,
                     uint32_t lastOffset) {
  // Starting from packedStart also refuses a first row before the packed data. Equal offsets pass:
  // with packedStart 600, the offsets 600, 600, 650 ascend, while 600, 640, 620 do not.
  uint32_t previous = packedStart;
  for (uint32_t y = 0; y < rows; ++y) {
    uint32_t offset;
    std::memcpy(&offset, entries + static_cast<uint64_t>(y) * SgiTableEntrySize, sizeof(offset));
    if (offset < previous || offset > lastOffset) return false;
    previous = offset;
  }
  return true;
}

bool RowsAscend(const uint8_t* table, uint32_t planes, uint32_t rows, uint32_t packedStart,
                uint32_t lastOffset) {
  // Each plane is tested on its own, so the planes themselves may lie in any order.
  for (uint32_t p = 0; p < planes; ++p) {
    const uint8_t* const entries = table + SgiTableIndex(p, rows, 0) * SgiTableEntrySize;
    if (!PlaneRowsAscend(entries, rows, packedStart, lastOffset)) return false;
  }
  return true;
}

uint64_t WindowBlockBytes(uint64_t packedSize, uint64_t planeBytes) {
  uint64_t bytes = static_cast<uint64_t>(ReadWindowLanes) * ReadWindowBytes;
  if (planeBytes < bytes) bytes = planeBytes;
  // The order of the limits matters: a small plane still gets one full window, and the packed
  // size, applied last, may make the block smaller than that.
  if (bytes < ReadWindowBytes) bytes = ReadWindowBytes;
  return bytes < packedSize ? bytes : packedSize;
}

WindowReads CountWindowReads(const uint8_t* table, uint32_t planes, uint32_t rows, uint32_t cols,
                             uint32_t unitBytes, uint32_t packedStart, uint32_t fileLength,
                             uint32_t windowBytes, uint64_t mostCost) {
  Span span{0, 0};
  WindowReads reads{0, 0};
  const uint32_t capacity = CapacityOf(windowBytes);
  for (uint32_t p = 0; p < planes; ++p) {
    CountPlane(&span, &reads,
               rlewindows::RowsOf(table, p, rows, cols, unitBytes, packedStart, fileLength),
               capacity);
    // Costs only grow, so the counts may stop here; they are then partial but already above
    // mostCost.
    if (CostOf(reads) > mostCost) break;
  }
  return reads;
}

WindowChoice BeginWindowChoice(uint32_t rows, uint32_t cols, uint32_t unitBytes,
                               uint32_t packedStart, uint32_t fileLength, uint64_t planeBytes) {
  WindowChoice choice{};
  choice.rows = rows;
  choice.cols = cols;
  choice.unitBytes = unitBytes;
  choice.packedStart = packedStart;
  choice.fileLength = fileLength;
  const uint32_t packedSize = fileLength - packedStart;
  choice.block = WindowBlockBytes(packedSize, planeBytes);
  choice.capacity = CapacityOf(choice.block);
  // The price of loading whole is all the packed bytes plus one call, scaled by the allowed ratio;
  // 64 bits keep the sum from wrapping, and multiplying first keeps the fraction.
  choice.mostCost =
      (uint64_t{packedSize} + ReadCallPriceBytes) * ReadWindowedMostCost / ReadWindowedCostScale;
  choice.span = Span{0, 0};
  choice.reads = WindowReads{0, 0};
  choice.whole = false;
  return choice;
}

bool AddWindowChoicePlane(WindowChoice* choice, const uint8_t* entries) {
  // Once whole is set it stays set, and later planes are not looked at.
  if (choice->whole) return false;
  if (!PlaneRowsAscend(entries, choice->rows, choice->packedStart, choice->fileLength - 2)) {
    choice->whole = true;
    return false;
  }
  // The plane index is 0 because entries already points at this plane's own part of the table.
  CountPlane(&choice->span, &choice->reads,
             rlewindows::RowsOf(entries, 0, choice->rows, choice->cols, choice->unitBytes,
                                choice->packedStart, choice->fileLength),
             choice->capacity);
  if (CostOf(choice->reads) > choice->mostCost) choice->whole = true;
  return !choice->whole;
}

uint64_t ChosenWindowBytes(const WindowChoice& choice) {
  return choice.whole ? 0 : choice.block;
}

uint64_t ChooseReadWindows(const uint8_t* table, uint32_t planes, uint32_t rows, uint32_t cols,
                           uint32_t unitBytes, uint32_t packedStart, uint32_t fileLength,
                           uint64_t planeBytes) {
  WindowChoice choice =
      BeginWindowChoice(rows, cols, unitBytes, packedStart, fileLength, planeBytes);
  for (uint32_t p = 0; p < planes; ++p) {
    if (!AddWindowChoicePlane(&choice, table + SgiTableIndex(p, rows, 0) * SgiTableEntrySize)) {
      break;
    }
  }
  return ChosenWindowBytes(choice);
}
