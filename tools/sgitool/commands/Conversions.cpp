/*
 * Turns the options for channels, depth and compression into changes of a Raster, and forecasts
 * those changes before any pixel is read. ConvertedLayout works out from the sizes alone what
 * ApplyConversions will later make, so the two have to stay in step. PlanOutputPlanes builds on
 * that forecast and may choose the channels itself, so later steps need its planned options rather
 * than the given ones.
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
  // An empty word lands here too, so no --channels means no change.
  return Channels::Keep;
}

}  // namespace

// Answers from the options alone: --drop-alpha counts even for an image without alpha.
bool ChannelsChangePlanes(const Options& options) {
  return !options.channels.empty() || options.dropAlpha;
}

// Channels go before depth, the order ConvertedLayout's peak assumes. If the depth step fails, the
// raster may already have its new channels.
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
  // An explicit layout wins over --drop-alpha, which otherwise only turns 2 planes into 1 or 4
  // into 3.
  if (channels != Channels::Keep) {
    out.planes = channels == Channels::Gray        ? 1
                 : channels == Channels::GrayAlpha ? 2
                 : channels == Channels::Rgb       ? 3
                                                   : 4;
  } else if (options.dropAlpha && (planes == 2 || planes == 4)) {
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
    // The larger step sets the peak. For 100 x 100, 4 planes of 16 bits to rgb at 8 bits, the
    // channel step holds 80000 + 60000 = 140000 bytes and the depth step 60000 + 10000 = 70000, so
    // 140000 stands.
    const uint64_t depthPeak = width * height * planesNow * (bits == 16 ? 2 : 1) +
                               width * height * (out.bits == 16 ? 2 : 1);
    if (depthPeak > out.peak) out.peak = depthPeak;
  }
  return out;
}

bool PlanOutputPlanes(const Options& given, FileKind kind, uint32_t planes, Options* planned,
                      std::string* note, std::string* why) {
  *planned = given;
  note->clear();
  // The plane count does not depend on size or depth, so a 1 x 1 image of 8 bits is enough to ask
  // with.
  const uint32_t after = ConvertedLayout(given, 1, 1, planes, 8).planes;
  if (CanHold(kind, after, why)) return true;
  // The test is on the count after the options, so gray+alpha with --drop-alpha is also made RGB
  // for a .ppm.
  if (given.channels.empty() && kind == FileKind::Ppm && after == 1) {
    planned->channels = "rgb";
    *note = "gray image written as RGB, as a .ppm holds it (a .pgm or .pnm keeps it gray)";
    return true;
  }
  if (given.channels.empty() && kind == FileKind::Pgm && after == 3) {
    planned->channels = "gray";
    *note =
        "RGB image written as gray by its luma, as a .pgm holds it (a .ppm or .pnm keeps "
        "the colour)";
    return true;
  }
  // The refusal still held in *why is CanHold's; the option is named only when the user chose the
  // layout.
  if (!given.channels.empty()) *why = "with --channels " + given.channels + ", " + *why;
  return false;
}

// Settings not given keep the defaults of WriteOptions. A quality of 0 means not given, while a
// compression level has to be negative for that, because level 0 is a real choice.
WriteOptions WriteOptionsOf(const Options& options) {
  WriteOptions out;
  if (options.quality > 0) out.jpegQuality = options.quality;
  if (!options.subsampling.empty()) JpegSubsamplingNamed(options.subsampling, &out.jpegSubsampling);
  if (!options.compression.empty()) TiffCompressionNamed(options.compression, &out.tiffCompression);
  if (options.compressionLevel >= 0) out.pngLevel = options.compressionLevel;
  return out;
}

bool WriterOptionsFit(const Options& options, FileKind kind, std::string* why) {
  struct Setting {
    bool given;
    const char* flag;
    FileKind kind;
    const char* what;
  };
  const Setting settings[] = {
      {options.quality != 0, "--quality", FileKind::Jpeg, "quality setting"},
      {!options.subsampling.empty(), "--subsampling", FileKind::Jpeg, "subsampling"},
      {!options.compression.empty(), "--compression", FileKind::Tiff, "choice of compression"},
      {options.compressionLevel >= 0, "--compression-level", FileKind::Png, "compression level"},
  };
  for (const Setting& s : settings) {
    // The first misfit in table order is the one reported.
    if (!s.given || s.kind == kind) continue;
    *why = std::string(s.flag) + " applies to " + KindName(s.kind) + " output only; " +
           KindName(kind) + " has no " + s.what;
    return false;
  }
  return true;
}

std::string SgiReadersNote(uint32_t planes) {
  // As Pillow, ffmpeg and ImageMagick read SGI files here: each reads 1, 3
  // and 4 planes; 2 only ImageMagick, without the alpha; 5 and more none.
  if (planes == 2) {
    return "written as an SGI file of 2 planes (gray+alpha), which Pillow and ffmpeg refuse and "
           "ImageMagick reads as RGB without alpha; --channels rgba (or --drop-alpha) writes one "
           "they all read";
  }
  if (planes >= 5) {
    return "written as an SGI file of " + std::to_string(planes) +
           " planes, which Pillow, ffmpeg and ImageMagick refuse; they read SGI files of 1, 3 and "
           "4 planes (gray, RGB, RGBA)";
  }
  return "";
}

uint64_t InexactSixteenBitSamples(const Raster& raster) {
  // Needs the samples in memory; for input read by planes, where the raster has only its shape,
  // EncodeOne counts each plane as it arrives.
  return CountInexact16(raster);
}

}  // namespace sgitool
