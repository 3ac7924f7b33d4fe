// Photo-like SGI files for the read tests, built here byte by byte: run-length
// files with chosen flaws and row layouts, and verbatim ones, optionally cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/read/ReadHelpers.h"

namespace readtest {

enum class Fault {
  None,
  EndsEarly,    // a row whose terminator comes halfway: zeros for the rest
  OffsetBelow,  // a start entry one below the packed data
  OffsetPast,   // a start entry at the file's length - 1
  PastEnd,      // the row lies last in the file, its literal running past the end
};

const char* FaultName(Fault fault);

struct Flaw {
  Fault fault;
  int plane;
  int row;  // output row, 0 the top
};

// Where the rows' packets lie. The first four are ascending in every plane
// (each row at or after the one below it); the others are not.
enum class Layout {
  Ascending,       // planes in order, each bottom row first: as writers lay them out
  PlanesReversed,  // the last plane's rows first, each plane's still bottom row first
  SharedRows,      // ascending, every other row pointing at the bytes of the row below
  Interleaved,     // bottom row of every plane, then the next row of every plane, as
                   // ImageMagick lays them out
  RowsReversed,    // each plane top row first
  Shuffled,        // rows in no order
};

const char* LayoutName(Layout layout);
bool LayoutAscends(Layout layout);
// True when the module reads such a file of planes planes of rows rows in
// windows: rows that ascend, but not rows interleaved across planes, which
// windows would read once a plane (the packed data is loaded whole).
bool LayoutReadInWindows(Layout layout, uint32_t planes, uint32_t rows);

// The same rows whichever way they lie (SharedRows has rows of its own).
constexpr Layout kLayouts[] = {Layout::Ascending,   Layout::PlanesReversed, Layout::SharedRows,
                               Layout::Interleaved, Layout::RowsReversed,   Layout::Shuffled};

// A run-length file of photo-like rows (a smooth ramp with noise, packed
// greedily) with the given flaws, laid out as layout says; a past-end row
// lies last whatever the layout.
Bytes RleFile(uint16_t cols, uint16_t rows, uint16_t planes, bool wide,
              const std::vector<Flaw>& flaws, uint32_t seed, Layout layout = Layout::Ascending);

// A verbatim file of photo-like samples, its last cut bytes left off.
Bytes VerbatimFile(uint16_t cols, uint16_t rows, uint16_t planes, bool wide, size_t cut,
                   uint32_t seed);

}  // namespace readtest
