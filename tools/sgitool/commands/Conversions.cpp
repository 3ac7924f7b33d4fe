#include "tools/sgitool/commands/Conversions.h"

namespace sgitool {

bool ChannelsChangePlanes(const Options& options) {
  return !options.channels.empty();
}

bool ApplyConversions(const Options& options, Raster*, std::string* why) {
  if (options.channels.empty() && options.depth == 0) return true;
  *why = "--channels and --depth are not available in this build";
  return false;
}

uint64_t InexactSixteenBitSamples(const Raster&) {
  return 0;
}

}  // namespace sgitool
