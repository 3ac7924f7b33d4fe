// An image as sgitool holds it between a file and the module: planes of
// samples, top row first, with the largest value a sample may take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "include/sgiimage.h"

namespace sgitool {

struct Raster {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planes = 0;
  int bits = 8;           // 8 or 16
  uint32_t maxval = 255;  // 1..255 for 8 bits, 1..65535 for 16 bits
  // One vector per plane: width * height samples, one byte each (8 bits) or
  // one 16-bit word each in host order (16 bits).
  std::vector<std::vector<uint8_t>> plane;
  // A plane lent for the time of one call instead of held in `plane` (the
  // last plane a read hands over, in the module's own buffer): plane
  // lentPlane is read from here, rows lentRowStride bytes apart, and its
  // vector stays empty. Only the writers' joins read it.
  const uint8_t* lent = nullptr;
  uint32_t lentPlane = 0;
  size_t lentRowStride = 0;

  size_t BytesPerSample() const { return bits == 16 ? 2 : 1; }
  size_t RowBytes() const { return size_t{width} * BytesPerSample(); }
  size_t PlaneBytes() const { return RowBytes() * height; }
  // Row y of plane p, held or lent.
  const uint8_t* Row(uint32_t p, uint32_t y) const {
    if (lent != nullptr && p == lentPlane) return lent + y * lentRowStride;
    return plane[p].data() + y * RowBytes();
  }
  // Sample index (row-major) of held plane p.
  uint32_t Get(uint32_t p, size_t index) const {
    if (bits == 16) {
      uint16_t v;
      std::memcpy(&v, plane[p].data() + index * 2, 2);
      return v;
    }
    return plane[p][index];
  }
  // Whether plane p has all its rows, held or lent.
  bool HasPlane(uint32_t p) const {
    return (lent != nullptr && p == lentPlane) || plane[p].size() >= PlaneBytes();
  }
  void Set(uint32_t p, size_t index, uint32_t value) {
    if (bits == 16) {
      const auto v = static_cast<uint16_t>(value);
      std::memcpy(plane[p].data() + index * 2, &v, 2);
    } else {
      plane[p][index] = static_cast<uint8_t>(value);
    }
  }
  // Sizes every plane for width * height samples.
  void Allocate() { plane.assign(planes, std::vector<uint8_t>(PlaneBytes())); }
};

// ---- sample mappings between files and the module ----

// A 16-bit input sample v of MAXVAL m as the library hands it to the
// module, 0..32768: (v * 32768 + m / 2) / m in integers (sgiimage.h). Kept
// for the benchmarks' format jobs; sgitool's own count of the levels a
// write keeps is the library's.
inline uint16_t HostSample16(uint32_t v, uint32_t m) {
  return static_cast<uint16_t>((uint64_t{v} * 32768u + m / 2) / m);
}

// An 8-bit input sample of MAXVAL m below 255, stretched to 0..255 (the SGI
// file's 8-bit range), rounded to nearest.
inline uint8_t HostSample8(uint32_t v, uint32_t m) {
  return m == 255 ? static_cast<uint8_t>(v) : static_cast<uint8_t>((v * 255u + m / 2) / m);
}

// A sample of MAXVAL m scaled to 0..65535 for a 16-bit PNG, rounded to nearest.
inline uint16_t Png16Sample(uint32_t v, uint32_t m) {
  return m == 65535 ? static_cast<uint16_t>(v)
                    : static_cast<uint16_t>((uint64_t{v} * 65535u + m / 2) / m);
}

// The MAXVAL of a decoded 16-bit image: the file's pixmax when it lies in
// 256..65535 and no sample exceeds it, otherwise 65535.
uint32_t DecodedMaxval16(int64_t pixmax, const Raster& raster);

// ---- what the module's property list allows ----

// The image mode sgitool hands the module for an image of this many planes
// and bits: one plane is gray, more are colour.
int16_t EncodeMode(uint32_t planes, int bits);

// Checks an image against the property list: its size against the largest
// image, its mode against the modes announced. False, with the reason in
// words, when the list does not allow it.
bool AllowedByProperties(const sgi_module_properties& list, int16_t mode, int64_t cols,
                         int64_t rows, std::string* why);

// The name of a mode for messages and `info`, as the library gives it.
const char* ModeName(int16_t mode);

}  // namespace sgitool
