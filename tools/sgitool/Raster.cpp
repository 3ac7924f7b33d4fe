/*
 * Settles the facts about an image that depend on both its samples and the module: the maxval of
 * decoded 16-bit samples, the mode for a plane count and depth, and whether the property list
 * admits that mode and size. The functions keep no state of their own.
 */
#include "tools/sgitool/Raster.h"

namespace sgitool {

uint32_t DecodedMaxval16(int64_t pixmax, const Raster& raster) {
  if (pixmax < 256 || pixmax > 65535) return 65535;
  // The claimed maximum stands only if the samples bear it out: with pixmax 1023, a single sample
  // of 1024 gives 65535. Row does not check for missing planes, so each one must be held or lent
  // here.
  const auto limit = static_cast<uint32_t>(pixmax);
  for (uint32_t p = 0; p < raster.planes; ++p) {
    for (uint32_t y = 0; y < raster.height; ++y) {
      const uint8_t* row = raster.Row(p, y);
      for (uint32_t x = 0; x < raster.width; ++x) {
        uint16_t v;
        std::memcpy(&v, row + size_t{x} * 2, 2);
        if (v > limit) return 65535;
      }
    }
  }
  return limit;
}

int16_t EncodeMode(uint32_t planes, int bits) {
  if (planes == 1) return bits == 16 ? SGI_MODE_GRAY16 : SGI_MODE_GRAY;
  return bits == 16 ? SGI_MODE_RGB16 : SGI_MODE_RGB;
}

bool AllowedByProperties(const sgi_module_properties& list, int16_t mode, int64_t cols,
                         int64_t rows, std::string* why) {
  if (cols > list.max_columns || rows > list.max_rows) {
    *why = "the image is " + std::to_string(cols) + " x " + std::to_string(rows) +
           " pixels, larger than the module takes (at most " + std::to_string(list.max_columns) +
           " x " + std::to_string(list.max_rows) + ")";
    return false;
  }
  if (cols < 1 || rows < 1) {
    *why = "the image is " + std::to_string(cols) + " x " + std::to_string(rows) +
           " pixels, which is empty";
    return false;
  }
  // The range test has to come before the shift, which is undefined for a negative count or one of
  // 32 and more. Mode 3 is looked up as mask 8.
  if (mode < 0 || mode > 31 || (list.modes & (1u << mode)) == 0) {
    *why = std::string("the image mode ") + ModeName(mode) + " (" + std::to_string(mode) +
           ") is not one the module announces";
    return false;
  }
  return true;
}

const char* ModeName(int16_t mode) {
  return sgi_mode_name(mode);
}

}  // namespace sgitool
