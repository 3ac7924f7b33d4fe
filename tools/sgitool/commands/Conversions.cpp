#include "tools/sgitool/commands/Conversions.h"

#include "tools/sgitool/Convert.h"

namespace sgitool {

namespace {

Channels ChannelsOf(const std::string& word) {
  if (word == "gray") return Channels::Gray;
  if (word == "gray-alpha") return Channels::GrayAlpha;
  if (word == "rgb") return Channels::Rgb;
  if (word == "rgba") return Channels::Rgba;
  return Channels::Keep;
}

}  // namespace

bool ChannelsChangePlanes(const Options& options) {
  return !options.channels.empty() || options.dropAlpha;
}

bool ApplyConversions(const Options& options, Raster* raster, std::string* why) {
  if (ChannelsChangePlanes(options) &&
      !ConvertChannels(raster, ChannelsOf(options.channels), options.dropAlpha, why)) {
    return false;
  }
  return options.depth == 0 || ConvertDepth(raster, options.depth, why);
}

uint64_t InexactSixteenBitSamples(const Raster& raster) {
  return CountInexact16(raster);
}

}  // namespace sgitool
