// Helpers of the writer's tests: images to hand the module, a write through
// the loaded module into a real file, and a plain SGI parser of our own that
// checks what the writer produced without the module's reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

namespace writetest {

// Samples by plane, host row (0 = top) and column; the host's values.
using SampleFn = std::function<uint16_t(int plane, int row, int col)>;

int16_t ModeFor(int planes, bool wide);
refhost::Image MakeImage(int16_t mode, int rows, int cols, int planes, const SampleFn& sample);
uint16_t SampleAt(const refhost::Image& image, int plane, int row, int col);

// What the file should hold for a host sample: 8-bit as given, 16-bit scaled.
uint16_t Scaled(uint16_t hostValue);

struct WriteResult {
  int16_t code = 0;
  std::vector<uint8_t> file;
};

// Writes image with compression on or off through host into path.
WriteResult WriteFile(refhost::Host* host, const std::string& path, const refhost::Image& image,
                      bool runLength);

// The file as this test reads it.
struct ParsedSgi {
  bool ok = false;
  std::string error;
  uint8_t storage = 0;
  int bpc = 0;
  int dimension = 0, xsize = 0, ysize = 0, zsize = 0;
  uint32_t pixmin = 0, pixmax = 0, colormap = 0;
  std::string name;
  std::vector<uint32_t> starts, lengths;  // RLE only
  // Samples by plane, file row (0 = bottom) then column, in host order.
  std::vector<std::vector<uint16_t>> planes;
  uint16_t At(int plane, int fileRow, int col) const {
    return planes[plane][static_cast<size_t>(fileRow) * xsize + col];
  }
};
ParsedSgi ParseSgi(const std::vector<uint8_t>& file);

// Where each plane's packed bytes end in a whole run-length file: the
// largest start plus length of its rows.
std::vector<size_t> PlaneEnds(const std::vector<uint8_t>& whole);

// What a run-length write stopped part way leaves of the whole file it
// would have made, kept bytes long: its header, zeros where the tables go
// (they are written after the last plane), and the planes' packed bytes as
// the whole file holds them. The module cuts nothing: what went out stays.
std::vector<uint8_t> StoppedFile(const std::vector<uint8_t>& whole, size_t kept);

// The same after planesDone whole planes: up to the end of the last one's
// packed bytes, the header alone for none.
std::vector<uint8_t> StoppedAfterPlanes(const std::vector<uint8_t>& whole, int planesDone);

// The file holds exactly the host's planes (8-bit) or their scaled values.
::testing::AssertionResult FileHoldsImage(const ParsedSgi& parsed, const refhost::Image& image);

// The state record's fields, read from the host's copy of its 40 bytes.
constexpr size_t kPlaneBuffer = 4, kStartTable = 12, kLengthTable = 20, kPackedData = 28;
void* StatePointer(const refhost::Host& host, size_t offset);
int16_t StateNextPlane(const refhost::Host& host);

}  // namespace writetest
