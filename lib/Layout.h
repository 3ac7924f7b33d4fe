// Caller memory as sample addresses: sample (plane p, row y, column x) lies
// at base + p * planeStep + y * rowStep + x * pixelStep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "include/sgiimage.h"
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
// first) into the caller's memory.
void CopyPlaneOut(const uint8_t* plane, size_t moduleRowStride, const ImageShape& shape,
                  const Layout& layout, int planeIndex);

// Memory of the library's own for planes in waiting: mapped for the read
// and asked for huge pages, so a large image does not pay a page fault for
// every 4 KiB of it.
class SideMemory {
 public:
  SideMemory() = default;
  ~SideMemory();
  SideMemory(const SideMemory&) = delete;
  SideMemory& operator=(const SideMemory&) = delete;
  bool Map(size_t bytes);
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
};

// Takes the module's planes into the caller's memory. For an interleaved
// layout the planes the module hands over in order wait in a side buffer,
// and the last one interleaves them all in one pass, each row written once
// and whole; planes out of order, or no memory for the side buffer, and each
// plane is scattered into place as it comes.
class PlaneGather {
 public:
  PlaneGather(const ImageShape& shape, const Layout& layout);
  void Take(const uint8_t* plane, size_t moduleRowStride, int planeIndex);

 private:
  void ScatterWaiting();

  ImageShape shape_;
  Layout layout_;
  size_t planeBytes_ = 0;  // one waiting plane, rows of columns samples
  SideMemory waiting_;
  int waitingCount_ = 0;
  bool scatter_ = true;
};

// Gives the module the caller's planes. From interleaved memory the first
// plane asked for splits every row into all planes at once, the others
// waiting in a side buffer until the module asks for them; planes asked out
// of order, or no memory for the side buffer, and each plane is gathered
// from the caller's memory as it is asked for. 16-bit samples go through
// toHost (65536 entries) when it is not null.
class PlaneSplit {
 public:
  PlaneSplit(const ImageShape& shape, const Layout& layout, const uint16_t* toHost);
  void Give(int planeIndex, uint8_t* plane, size_t moduleRowStride);

 private:
  ImageShape shape_;
  Layout layout_;
  const uint16_t* toHost_;
  size_t planeBytes_ = 0;
  SideMemory waiting_;
  bool split_ = false;  // the waiting planes hold planes 1 to planes - 1
  bool gather_ = true;
};

// One plane of the caller's memory into the module's buffer. 16-bit samples
// go through toHost (65536 entries) when it is not null.
void CopyPlaneIn(const Layout& layout, const ImageShape& shape, int planeIndex,
                 const uint16_t* toHost, uint8_t* plane, size_t moduleRowStride);

}  // namespace sgiimage
