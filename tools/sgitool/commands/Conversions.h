// The channel and depth changes --channels, --drop-alpha and --depth ask
// for, applied to a Raster between reading and writing.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sgitool/Raster.h"
#include "tools/sgitool/commands/Command.h"

namespace sgitool {

// Whether the options may change the plane count.
bool ChannelsChangePlanes(const Options& options);

// Applies what the options ask for. False, with the reason, when the image
// cannot be changed so (an alpha plane dropped without --drop-alpha).
bool ApplyConversions(const Options& options, Raster* raster, std::string* why);

// The image the options turn one of this layout into, and the most memory
// the change holds at once (the old planes and the new), 0 when it changes
// nothing.
struct Converted {
  uint32_t planes = 0;
  int bits = 8;
  uint64_t peak = 0;
};
Converted ConvertedLayout(const Options& options, uint64_t width, uint64_t height, uint32_t planes,
                          int bits);

// 16-bit samples of this raster that will not come back exactly through
// the module's host range 0..32768.
uint64_t InexactSixteenBitSamples(const Raster& raster);

}  // namespace sgitool
