// Caller memory as sample addresses: sample (plane p, row y, column x) lies
// at base + p * planeStep + y * rowStep + x * pixelStep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "include/sgiimage.h"
#include "lib/CopyThreads.h"
#include "lib/Outcome.h"

namespace sgiimage {

struct ImageShape {
  int columns = 0;
  int rows = 0;
  int planes = 0;
  int sampleBytes = 1;  // 1 or 2
};

struct Layout {
  uint8_t* base = nullptr;
  size_t planeStep = 0;
  size_t rowStep = 0;
  size_t pixelStep = 0;
  size_t sampleBytes = 1;
};

// Checks the caller's description against the image and resolves its zero
// strides; every byte the layout reaches lies inside pixels.size.
Outcome ResolveLayout(const sgi_pixels& pixels, const ImageShape& shape, Layout* layout);

// One plane of the module's buffer (rows of moduleRowStride bytes, top row
// first) into the caller's memory, in bands of rows across the team.
void CopyPlaneOut(const uint8_t* plane, size_t moduleRowStride, const ImageShape& shape,
                  const Layout& layout, int planeIndex, CopyTeam* team);

// Takes the module's planes into the caller's memory. For an interleaved
// layout the planes the module hands over in order wait in the caller's
// memory itself: plane p's row y is parked in row y, at p rows of one plane
// from its start (a row of interleaved pixels holds a row of every plane).
// The last plane interleaves each row with the planes parked in it, through
// a copy of them in the worker's cache, so every byte of the caller's
// memory is written by the first plane that reaches it and then only while
// its row is in cache: no memory of the library's own, and fresh memory
// faulted in once, by the team's threads. Planes out of order, and each
// plane is put into place as it comes (the parked ones first).
class PlaneGather {
 public:
  PlaneGather(const ImageShape& shape, const Layout& layout, CopyTeam* team);
  void Take(const uint8_t* plane, size_t moduleRowStride, int planeIndex);

 private:
  struct Scratch {
    std::vector<uint8_t> parked;       // one row of the parked planes
    std::vector<const uint8_t*> rows;  // a row of each plane
  };
  void Park(const uint8_t* plane, size_t moduleRowStride, int planeIndex);
  void InterleaveLast(const uint8_t* plane, size_t moduleRowStride);
  void Unpark();

  ImageShape shape_;
  Layout layout_;
  CopyTeam* team_;
  size_t rowBytes_ = 0;  // a row of one plane: columns samples
  bool park_ = false;
  int parked_ = 0;                // planes 0 to parked_ - 1 are parked
  std::vector<Scratch> scratch_;  // one for each of the team's threads
};

// One plane of the caller's memory into the module's buffer, in bands of
// rows across the team. 16-bit samples go through toHost (65536 entries)
// when it is not null. From interleaved memory each plane is picked out of
// the caller's pixels as the module asks for it: no memory of the
// library's own, and the caller's rows read while they are in cache.
void CopyPlaneIn(const Layout& layout, const ImageShape& shape, int planeIndex,
                 const uint16_t* toHost, uint8_t* plane, size_t moduleRowStride, CopyTeam* team);

}  // namespace sgiimage
