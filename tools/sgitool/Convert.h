// Channel layout and sample depth changes on a whole raster, between reading
// an image and handing it on, and a count of the 16-bit samples the module's
// host range cannot carry exactly.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sgitool/Raster.h"

namespace sgitool {

// The plane layout an image is turned into. Keep leaves the planes as they
// are (only dropping an alpha plane when asked).
enum class Channels { Keep, Gray, GrayAlpha, Rgb, Rgba };

// Turns the raster's planes into the layout asked for, in place. One plane
// is gray, two gray+alpha, three RGB, four RGBA. Gray becomes RGB by copying
// it into each colour plane; colour becomes gray by its luma,
// (299 R + 587 G + 114 B) / 1000 rounded to nearest; a missing alpha plane is
// added fully opaque (the raster's maxval). An alpha plane is removed only
// when dropAlpha is set: otherwise a layout without alpha is refused, and so
// is dropAlpha with a layout that has alpha. Images of more than four planes
// are left as they are by Keep and refused otherwise. False, with the reason
// in words and the raster untouched, when refused.
bool ConvertChannels(Raster* raster, Channels channels, bool dropAlpha, std::string* why);

// Turns the raster's samples into 8 or 16 bits, in place: from 0..maxval to
// 0..255 or 0..65535, rounded to nearest (8 to 16 bits multiplies by 257).
// A raster already of that depth is left as it is. False, with the reason,
// for any other depth.
bool ConvertDepth(Raster* raster, int bits, std::string* why);

// The samples of a 16-bit raster that do not come back exactly through the
// module, as the library counts them (sgi_count_changed16): a sample is
// exact when the value the write stores, taken back to 0..maxval rounded to
// nearest, is itself. Every value of a maxval below 21915 is; of maxval
// 65535, 32769 of the 65536 values are. A sample above maxval counts as
// inexact. 0 for an 8-bit raster.
uint64_t CountInexact16(const Raster& raster);

}  // namespace sgitool
