// The channel and depth changes --channels, --drop-alpha and --depth ask
// for, applied to a Raster between reading and writing.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sgitool/ImageFile.h"
#include "tools/sgitool/Raster.h"
#include "tools/sgitool/commands/Command.h"
#include "tools/sgitool/formats/Formats.h"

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

// The options a decode to `kind` of an image of `planes` planes runs with:
// those given and, where they leave a layout the kind does not hold that a
// plain change makes one it holds (a gray image to .ppm made RGB, an RGB
// one to .pgm gray by its luma, as the netpbm converters make them), that
// change, told in *note ("gray image written as RGB, ..."). The change is
// made only when --channels does not choose the layout. False with the
// reason, naming the option or the format that would do it, when the kind
// cannot hold the image.
bool PlanOutputPlanes(const Options& given, FileKind kind, uint32_t planes, Options* planned,
                      std::string* note, std::string* why);

// How the writers compress, from --compression, --compression-level,
// --quality and --subsampling.
WriteOptions WriteOptionsOf(const Options& options);

// Whether an option of a format's writer applies to output of this kind;
// false with the reason when one is given that does not ("--subsampling
// applies to JPEG output only; PNG has no subsampling").
bool WriterOptionsFit(const Options& options, FileKind kind, std::string* why);

// The words of a note on an SGI file of this many planes that common
// readers refuse or misread (2, or 5 and more), naming them and the option
// that makes a file they all read; empty for the others.
std::string SgiReadersNote(uint32_t planes);

// 16-bit samples of this raster that will not come back exactly through
// the module's host range 0..32768.
uint64_t InexactSixteenBitSamples(const Raster& raster);

}  // namespace sgitool
