// Images in memory for the image library's tests, and helpers around its
// calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/sgiimage.h"

namespace libtest {

// An image's size: columns x rows, planes of depth bits.
struct Shape {
  int columns, rows, planes, depth;
};

// Samples planar and tight: plane-major, top row first, 1 or 2 bytes each.
struct Planes {
  int columns = 0;
  int rows = 0;
  int planes = 0;
  int depth = 8;
  std::vector<uint16_t> samples;  // planes * rows * columns

  uint16_t& At(int p, int y, int x) {
    return samples[(static_cast<size_t>(p) * rows + y) * columns + x];
  }
  uint16_t At(int p, int y, int x) const {
    return samples[(static_cast<size_t>(p) * rows + y) * columns + x];
  }
};

// Deterministic content with runs and noise, so run-length files hold both
// packet kinds; 16-bit samples span 0..maximum.
Planes MakePlanes(int columns, int rows, int planes, int depth, uint32_t seed,
                  uint32_t maximum = 0);

// Memory laid out as the description says, with every byte outside the
// image's samples set to Fill, so a test sees writes outside the layout.
constexpr uint8_t Fill = 0xA5;
struct Buffer {
  std::vector<uint8_t> bytes;
  sgi_pixels pixels{};
  size_t rowStride = 0;
  size_t planeStride = 0;
  size_t pixelStep = 0;
  size_t planeStep = 0;
  int sampleBytes = 1;

  uint16_t Sample(int p, int y, int x) const;
  void SetSample(int p, int y, int x, uint16_t v);
  size_t Offset(int p, int y, int x) const;
};

// layout SGI_INTERLEAVED or SGI_PLANAR; padding bytes after each row and
// (planar) after each plane.
Buffer MakeBuffer(const Planes& shape, int layout, size_t rowPadding, size_t planePadding);
Buffer BufferOf(const Planes& image, int layout, size_t rowPadding, size_t planePadding);

// The samples of a buffer read back as planes; and whether every byte
// outside the samples still holds Fill.
Planes PlanesOf(const Buffer& buffer, int columns, int rows, int planes, int depth);
bool OutsideUntouched(const Buffer& buffer, int columns, int rows, int planes);

sgi_image ImageOf(const Planes& image, const Buffer& buffer, uint32_t sampleMaximum = 0);

std::string Describe(const sgi_error& error);

}  // namespace libtest
