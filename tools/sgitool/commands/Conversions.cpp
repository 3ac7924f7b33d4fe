/*
 * Turns the channel and depth options into changes of a raster, and predicts the resulting layout
 * and peak memory from dimensions alone. Decode and encode size a job with the prediction before
 * pixels are read, then apply the changes. Both paths take channels first, then depth, and must
 * stay in step.
 */
#include "tools/sgitool/commands/Conversions.h"

#include "tools/sgitool/Convert.h"

namespace sgitool {

namespace {

Channels ChannelsOf(const std::string& word) {
  if (word == "gray") return Channels::Gray;
  if (word == "gray-alpha") return Channels::GrayAlpha;
  if (word == "rgb") return Channels::Rgb;
  if (word == "rgba") return Channels::Rgba;
  // An empty or unknown word ends here too, so --drop-alpha alone reaches ConvertChannels as Keep.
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

Converted ConvertedLayout(const Options& options, uint64_t width, uint64_t height, uint32_t planes,
                          int bits) {
  Converted out;
  out.planes = planes;
  out.bits = options.depth != 0 ? options.depth : bits;
  const Channels channels = ChannelsOf(options.channels);
  if (channels != Channels::Keep) {
    out.planes = channels == Channels::Gray        ? 1
                 : channels == Channels::GrayAlpha ? 2
                 : channels == Channels::Rgb       ? 3
                                                   : 4;
  } else if (options.dropAlpha && (planes == 2 || planes == 4)) {
    // Only 2 and 4 planes count as holding alpha: 4 becomes 3, while 3 stays 3.
    out.planes = planes - 1;
  }
  const uint64_t before = width * height * planes * (bits == 16 ? 2 : 1);
  if (out.planes != planes) {
    // New planes are made while the old ones stand.
    out.peak = before + width * height * out.planes * (bits == 16 ? 2 : 1);
  }
  if (out.bits != bits) {
    // Each plane is replaced by one of the new depth, one at a time.
    const uint64_t planesNow = out.planes;
    const uint64_t depthPeak = width * height * planesNow * (bits == 16 ? 2 : 1) +
                               width * height * (out.bits == 16 ? 2 : 1);
    // The steps run in turn, so the larger peak counts: 100 x 100 8-bit RGBA to 16-bit RGB takes
    // 70000 bytes for channels, 50000 for depth, and 70000 stands.
    if (depthPeak > out.peak) out.peak = depthPeak;
  }
  return out;
}

uint64_t InexactSixteenBitSamples(const Raster& raster) {
  return CountInexact16(raster);
}

}  // namespace sgitool
