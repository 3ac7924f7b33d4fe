// TIFF through libtiff: the first image of a file, 8- or 16-bit unsigned
// samples, gray (either polarity) or RGB with any extra samples, pixels
// interleaved or one plane after another, in strips or tiles, with any
// compression the library decodes. libtiff's messages go to a handler of
// this file only, never to stderr; the first error becomes the reason a read
// or write fails.
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/sgitool/formats/Format.h"

// TIFF compression code 8: Deflate (zlib) strips, the code every reader
// takes for Deflate.
constexpr uint16_t kCompressionZip = 8;
namespace sgitool {

namespace {

// No single block libtiff takes for its own use may be larger.
constexpr tmsize_t LargestLibraryBlock = tmsize_t{1} << 30;
// A tile may be larger than the image it covers (a 256 x 256 tile over a
// 10 x 10 image), but its buffer stays within this or twice the image.
constexpr uint64_t LargestSmallTile = uint64_t{16} << 20;
// Rows per strip written: strips of about this many bytes.
constexpr uint64_t WriteStripBytes = 256 * 1024;
// The zlib level of Deflate output; the level peers write by default.
constexpr int WriteDeflateLevel = 6;
// Past this many bytes of samples a classic TIFF's 32-bit offsets may not
// reach its end: such images are written as BigTIFF.
constexpr uint64_t LargestClassic = (uint64_t{1} << 32) - (uint64_t{1} << 28);

// The file behind libtiff's handle: reads and writes at positions from the
// descriptor's position when opened.
struct TiffFile {
  int fd = -1;
  // Added to each offset libtiff asks for, so a TIFF that begins partway into the descriptor still
  // has its own offsets counted from zero.
  int64_t base = 0;
  int64_t position = 0;
  int64_t size = 0;     // reading: the file's length; writing: its end so far
  std::string failure;  // the system's words for a failed read or write
  std::string message;  // libtiff's first error
};

// Reads with pread at base + position, so the descriptor's own offset doesn't move. It loops until
// size bytes are in or the file ends. A short count means the end was reached, while -1 means the
// system refused and its words are in failure.
extern "C" tmsize_t ReadProc(thandle_t handle, void* data, tmsize_t size) {
  auto* file = static_cast<TiffFile*>(handle);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t got = pread(file->fd, static_cast<uint8_t*>(data) + done,
                              static_cast<size_t>(size - done), file->base + file->position);
    // A signal that interrupts the call is no failure; the same range is asked for again, since
    // neither done nor position has moved.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      file->failure = std::strerror(errno);
      return -1;
    }
    if (got == 0) break;
    done += got;
    file->position += got;
  }
  return done;
}

// The counterpart of ReadProc: pwrite at base + position until all of size is out. A partial write
// goes on from where it stopped; unlike a read, a short total is never returned, only size or -1.
extern "C" tmsize_t WriteProc(thandle_t handle, void* data, tmsize_t size) {
  auto* file = static_cast<TiffFile*>(handle);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t put = pwrite(file->fd, static_cast<const uint8_t*>(data) + done,
                               static_cast<size_t>(size - done), file->base + file->position);
    if (put < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure too, otherwise the loop would spin forever. As errno
    // says nothing in that case, a fixed text is used.
    if (put <= 0) {
      // The first failure is kept, as later ones tend to follow from it.
      if (file->failure.empty()) {
        file->failure = put < 0 ? std::strerror(errno) : "the file takes no more data";
      }
      return -1;
    }
    done += put;
    file->position += put;
    // size is the furthest end reached. libtiff goes back to fill in offsets it wrote earlier, and
    // such a write lowers position but must not lower size, which seeks from the end and the final
    // lseek in WriteTiff rely on.
    if (file->position > file->size) file->size = file->position;
  }
  return done;
}

// Moves position without touching the descriptor. The offset arrives unsigned, so a backward step
// comes as a huge value and the cast makes it negative again: with position 100, SEEK_CUR and -8
// give 92. SEEK_SET needs no adjustment.
extern "C" toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<TiffFile*>(handle);
  int64_t to = static_cast<int64_t>(offset);
  if (whence == SEEK_CUR) to += file->position;
  if (whence == SEEK_END) to += file->size;
  // A target before the start is refused and position stays as it was. One past the end is
  // accepted: a read there returns 0 bytes, and a write extends the file.
  if (to < 0) return static_cast<toff_t>(-1);
  file->position = to;
  return static_cast<toff_t>(to);
}

// Reports success and leaves the descriptor open: it belongs to the caller, who goes on using it
// after the TIFF handle is gone.
extern "C" int CloseProc(thandle_t) {
  return 0;
}

extern "C" toff_t SizeProc(thandle_t handle) {
  return static_cast<toff_t>(static_cast<TiffFile*>(handle)->size);
}

// Zero tells libtiff that the file cannot be mapped, so its data comes through ReadProc, where
// failures are recorded.
extern "C" int MapProc(thandle_t, void**, toff_t*) {
  return 0;
}

extern "C" void UnmapProc(thandle_t, void*, toff_t) {}

// libtiff hands over a printf format and its arguments.
extern "C" __attribute__((format(printf, 4, 0))) int OnTiffError(TIFF*, void* user, const char*,
                                                                 const char* format, va_list args) {
  // The user pointer is the TiffFile given to OpenTiff, so messages stay with their own image. The
  // first message is kept because later ones often only report its consequences; vsnprintf cuts it
  // to 255 characters.
  auto* file = static_cast<TiffFile*>(user);
  if (file->message.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof(text), format, args);
    file->message = text;
  }
  // Nonzero marks the message as handled, which keeps libtiff from passing it on to its global
  // handler.
  return 1;
}

// Drops warnings and marks them as handled: a file that merely draws a warning still reads, and
// nothing is printed.
extern "C" int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// TIFFClose may still write what is pending and calls the procs above, so the TiffFile behind the
// handle has to outlive it.
struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens a handle whose input, output and messages all go through file. libtiff keeps that pointer,
// so the TiffFile must neither move nor go away before the handle closes. A null result means the
// open failed, with the reason, if there is one, left in file.
TiffHandle OpenTiff(TiffFile* file, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, LargestLibraryBlock);
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, file);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, file);
  TIFF* tif = TIFFClientOpenExt("image", mode, file, ReadProc, WriteProc, SeekProc, CloseProc,
                                SizeProc, MapProc, UnmapProc, options);
  // The settings are copied into the handle during the open, so the options can be freed at once,
  // whether it succeeded or not.
  TIFFOpenOptionsFree(options);
  return TiffHandle(tif);
}

// Checks the byte-order mark and the version number stored in that order: 42 is classic TIFF and
// 43 BigTIFF. "II" 42 0 is little-endian, "MM" 0 42 big-endian; a mark with its number in the
// other order is refused.
bool MatchesTiff(const uint8_t* head, size_t length) {
  if (length < 4) return false;
  const bool little =
      head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
  const bool big =
      head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return little || big;
}

// The system's failure comes first, since libtiff's message would then only describe its effect.
// The fallback serves checks made here that libtiff itself did not complain about.
std::string Reason(const TiffFile& file, const char* fallback) {
  if (!file.failure.empty()) return "cannot read it: " + file.failure;
  if (!file.message.empty()) return std::string("not a readable TIFF: ") + file.message;
  return fallback;
}

// Words for the refusal message in OpenTiffImage. The gray and RGB values have no case because
// they never get here.
const char* PhotometricName(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_PALETTE:
      return "palette (colour-mapped)";
    case PHOTOMETRIC_SEPARATED:
      return "CMYK (separated)";
    case PHOTOMETRIC_YCBCR:
      return "YCbCr";
    case PHOTOMETRIC_MASK:
      return "transparency mask";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      return "CIE L*a*b*";
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
      return "LogL/LogLuv";
    default:
      return "unknown-colour";
  }
}

class TiffReader : public ImageReader {
 public:
  TiffReader(std::unique_ptr<TiffFile> file, TiffHandle tif, bool whiteIsZero, bool planar)
      : file_(std::move(file)), tif_(std::move(tif)), whiteIsZero_(whiteIsZero), planar_(planar) {}
  bool ReadRows(Raster* raster, const RowProgress& progress, std::string* error) override;

 private:
  bool ReadStrips(Raster* raster, const RowProgress& progress, std::string* error);
  bool ReadTiles(Raster* raster, const RowProgress& progress, std::string* error);
  void Invert(Raster* raster) const;

  // Declared before tif_ so that it is destroyed after it: closing the handle still calls procs
  // that use this object. Being on the heap, it keeps its address when the pointer is moved into
  // the reader.
  std::unique_ptr<TiffFile> file_;
  TiffHandle tif_;
  bool whiteIsZero_;
  // Set when the file stores one plane after another; a decoded strip or tile then holds samples
  // of a single plane.
  bool planar_;
};

// Goes from cheap checks to costly ones: the tags first, then the layout against the limits, then
// where each strip or tile lies. No pixel is decoded here. On success the open handle passes to
// the returned reader; on a refusal the local pointers close and free it.
std::unique_ptr<ImageReader> OpenTiffImage(InputFile* in, const ReadLimits& limits,
                                           ImageLayout* layout, std::string* error) {
  auto file = std::make_unique<TiffFile>();
  file->fd = in->fd();
  file->base = in->start();
  // A negative length counts as zero bytes. The range check further down then refuses the image,
  // as no strip fits within an empty file.
  file->size = in->Length() < 0 ? 0 : in->Length();
  // "m" turns memory mapping off, in line with MapProc.
  TiffHandle tif = OpenTiff(file.get(), "rm");
  if (!tif) {
    *error = Reason(*file, "not a readable TIFF");
    return nullptr;
  }
  TIFF* t = tif.get();
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0;
  uint16_t planarConfig = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  // The two sizes have no default in TIFF, so a missing one ends the open.
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height)) {
    *error = Reason(*file, "not a readable TIFF: it gives no image size");
    return nullptr;
  }
  // The Defaulted calls supply the standard's value for a missing tag. A file that gives no bits
  // per sample thus counts as 1-bit and is refused as bilevel below.
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planarConfig);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  // Photometric has no default either; a file lacking it is taken as RGB from three samples up and
  // as black-is-zero gray below that.
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) {
    photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }

  if (format == SAMPLEFORMAT_IEEEFP || format == SAMPLEFORMAT_COMPLEXIEEEFP) {
    *error = "floating-point TIFF samples are not supported; sgitool reads 8- and 16-bit integers";
    return nullptr;
  }
  // Samples declared as untyped (void) pass and are read as unsigned.
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
    *error = "signed TIFF samples are not supported; sgitool reads unsigned 8- and 16-bit samples";
    return nullptr;
  }
  if (bits == 1) {
    *error = "bilevel (1-bit) TIFF is not supported; sgitool reads 8- and 16-bit samples";
    return nullptr;
  }
  if (bits != 8 && bits != 16) {
    *error = "TIFF samples of " + std::to_string(bits) +
             " bits are not supported; sgitool reads 8- and 16-bit samples";
    return nullptr;
  }
  if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR && bits == 8) {
    // The library's JPEG decoder hands such images over as RGB.
    if (!TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
      *error = Reason(*file, "its JPEG-compressed YCbCr samples cannot be converted to RGB");
      return nullptr;
    }
    // From here on the image counts as RGB, matching what the decoder will deliver; otherwise the
    // colour check below would refuse it as YCbCr.
    photometric = PHOTOMETRIC_RGB;
  }
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (!gray && photometric != PHOTOMETRIC_RGB) {
    *error = std::string(PhotometricName(photometric)) +
             " TIFF is not supported; sgitool reads gray and RGB";
    return nullptr;
  }
  // The second sample of a gray image is taken as alpha. An RGB image may carry more extras, and
  // its plane count goes on to CheckLayout.
  if (gray && samples > 2) {
    *error = "a gray TIFF with " + std::to_string(samples - 1) +
             " extra samples is not supported; sgitool reads gray and gray with alpha";
    return nullptr;
  }
  if (!gray && samples < 3) {
    *error = "an RGB TIFF with " + std::to_string(samples) + " samples per pixel is damaged";
    return nullptr;
  }
  // A libtiff build may know a compression by number without having its decoder. Asking now gives
  // a clear reason instead of a failure at the first strip.
  if (!TIFFIsCODECConfigured(compression)) {
    *error = "TIFF compression " + std::to_string(compression) + " is not one sgitool reads";
    return nullptr;
  }
  if (planarConfig != PLANARCONFIG_CONTIG && planarConfig != PLANARCONFIG_SEPARATE) {
    *error = "the TIFF's planar configuration " + std::to_string(planarConfig) + " is damaged";
    return nullptr;
  }
  layout->width = width;
  layout->height = height;
  layout->planes = samples;
  layout->bits = bits;
  // The tags give no smaller maximum, so the full range of the sample size is assumed. Invert
  // depends on this when it subtracts from 65535 or 255.
  layout->maxval = bits == 16 ? 65535 : 255;
  {
    // The reader's buffers: interleaved rows of a strip or a band of tiles,
    // a tile, and the largest strip or tile as stored, which the library
    // reads whole before it decodes it.
    const uint32_t pieces = TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    uint64_t largest = 0;
    for (uint32_t i = 0; i < pieces; ++i)
      largest = std::max<uint64_t>(largest, TIFFGetStrileByteCount(t, i));
    const bool separate = planarConfig == PLANARCONFIG_SEPARATE;
    // Bytes of one decoded row. For 1000 pixels of 16-bit RGB that is 1000 * 3 * 2 = 6000
    // interleaved, or 2000 when the planes are separate.
    const uint64_t rowBytes = uint64_t{width} * (separate ? 1 : samples) * (bits / 8);
    uint32_t rows = 0;
    if (TIFFIsTiled(t)) {
      TIFFGetField(t, TIFFTAG_TILELENGTH, &rows);
      layout->readerBytes = static_cast<uint64_t>(TIFFTileSize64(t));
    } else {
      TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
    }
    // A file without ROWSPERSTRIP gets the library's default of 2^32 - 1, meaning a single strip
    // for the whole image. Cutting it to the height keeps the product below in proportion to the
    // image.
    if (rows == 0 || rows > height) rows = height;
    // Separate planes need no buffer of interleaved rows, because their samples go straight into
    // the raster's planes.
    layout->readerBytes += (separate ? 0 : rowBytes * rows) + largest;
  }
  if (!CheckLayout(*layout, limits, error)) return nullptr;

  // Every strip or tile must lie within the file before room for the image
  // is taken; uncompressed data must be all there.
  const uint32_t count = TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  const uint64_t fileSize = static_cast<uint64_t>(file->size);
  uint64_t stored = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t offset = TIFFGetStrileOffset(t, i);
    const uint64_t bytes = TIFFGetStrileByteCount(t, i);
    // The order of the tests matters: once offset is known not to exceed fileSize, the subtraction
    // cannot wrap, whereas offset + bytes could for hostile numbers. In a file of 1000 bytes, a
    // strip of 200 at offset 900 has only 100 left and is reported as truncated. A strip of no
    // bytes is refused as well.
    if (bytes == 0 || offset > fileSize || bytes > fileSize - offset) {
      *error = std::string(offset > fileSize || bytes == 0 ? "damaged" : "truncated") + ": the " +
               (TIFFIsTiled(t) ? "tile " : "strip ") + std::to_string(i) + " lies outside the file";
      return nullptr;
    }
    stored += bytes;
  }
  if (count == 0) {
    *error = Reason(*file, "damaged: the TIFF has no strips or tiles");
    return nullptr;
  }
  // The 64-bit first factor keeps the whole product in 64 bits: 1000 x 500 pixels of 8-bit RGB
  // make 1,500,000 bytes. Only uncompressed data can be compared with it, since compressed strips
  // may rightly be smaller.
  const uint64_t imageBytes = uint64_t{width} * height * samples * (bits / 8);
  if (compression == COMPRESSION_NONE && stored < imageBytes) {
    *error = "truncated: the TIFF holds " + std::to_string(stored) + " of its " +
             std::to_string(imageBytes) + " bytes of samples";
    return nullptr;
  }
  if (TIFFIsTiled(t)) {
    // For a 10 x 10 gray 8-bit image the bound is 16 MiB + 200 bytes, so its 256 x 256 tile of
    // 65,536 bytes passes, while a tile claiming hundreds of megabytes does not.
    const uint64_t tile = static_cast<uint64_t>(TIFFTileSize64(t));
    if (tile == 0 || tile > LargestSmallTile + 2 * imageBytes) {
      *error = Reason(*file, "damaged: the TIFF's tiles are far larger than its image");
      return nullptr;
    }
  }
  // Moving the pointers leaves the TiffFile where it is, so the address libtiff holds stays good.
  // The descriptor is borrowed from in and must stay open while the reader is used.
  return std::make_unique<TiffReader>(std::move(file), std::move(tif),
                                      photometric == PHOTOMETRIC_MINISWHITE,
                                      planarConfig == PLANARCONFIG_SEPARATE);
}

bool TiffReader::ReadRows(Raster* raster, const RowProgress& progress, std::string* error) {
  const bool ok = TIFFIsTiled(tif_.get()) ? ReadTiles(raster, progress, error)
                                          : ReadStrips(raster, progress, error);
  // Inversion runs once over the finished plane, after the last progress call. Partly read images
  // are left as they are, since the read has failed anyway.
  if (ok && whiteIsZero_) Invert(raster);
  return ok;
}

// White-is-zero gray: the gray plane turned over; an alpha plane keeps its
// sense.
void TiffReader::Invert(Raster* raster) const {
  const size_t count = size_t{raster->width} * raster->height;
  std::vector<uint8_t>& plane = raster->plane[0];
  if (raster->bits == 16) {
    for (size_t i = 0; i < count; ++i) {
      uint16_t v;
      // The plane is a vector of bytes, so 16-bit samples are copied out and back instead of being
      // reached through a cast pointer. A sample of 0 becomes 65535; in the 8-bit branch 200
      // becomes 55.
      std::memcpy(&v, &plane[2 * i], 2);
      v = static_cast<uint16_t>(65535 - v);
      std::memcpy(&plane[2 * i], &v, 2);
    }
  } else {
    for (size_t i = 0; i < count; ++i) plane[i] = static_cast<uint8_t>(255 - plane[i]);
  }
}

// Decodes strip by strip from the top. Interleaved strips go to a buffer and are split into planes
// row by row; separate planes are decoded straight into the raster, one pass for each plane.
bool TiffReader::ReadStrips(Raster* raster, const RowProgress& progress, std::string* error) {
  TIFF* t = tif_.get();
  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  const uint32_t height = raster->height;
  if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
  const size_t sampleBytes = raster->BytesPerSample();
  const size_t planes = planar_ ? 1 : raster->planes;
  const size_t rowBytes = size_t{raster->width} * planes * sampleBytes;
  std::vector<uint8_t> strip(planar_ ? 0 : rowBytes * rowsPerStrip);
  const uint32_t passes = planar_ ? raster->planes : 1;
  // Progress counts rows of each pass: 100 rows in three separate planes make a total of 300.
  const uint64_t total = uint64_t{height} * passes;
  uint64_t done = 0;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < height; y += rowsPerStrip) {
      // The last strip may be shorter: 100 rows in strips of 32 give 32, 32, 32 and 4. Asking for
      // a full strip there would run past the plane's end.
      const uint32_t rows = height - y < rowsPerStrip ? height - y : rowsPerStrip;
      // The pass selects the plane when planes are separate; in the example of four strips a
      // plane, row 0 of plane 1 is strip 4.
      const uint32_t index = TIFFComputeStrip(t, y, static_cast<uint16_t>(pass));
      const tmsize_t want = static_cast<tmsize_t>(rowBytes * rows);
      // Must come before the next line takes the plane's address, because growing a vector may
      // move its storage.
      if (planar_) GrowPlane(raster, pass, y + rows);
      uint8_t* into = planar_ ? raster->plane[pass].data() + size_t{y} * rowBytes : strip.data();
      // Fewer bytes than wanted is a failure too, so rows that were not decoded never pass as
      // image data.
      if (TIFFReadEncodedStrip(t, index, into, want) != want) {
        *error = Reason(*file_, "damaged: a strip does not decode to its rows");
        return false;
      }
      if (!planar_) {
        for (uint32_t r = 0; r < rows; ++r) {
          // Host order, because libtiff has already swapped 16-bit samples from the file's byte
          // order while decoding.
          SplitRow(strip.data() + size_t{r} * rowBytes, y + r, SampleOrder::Host, raster);
        }
      }
      done += rows;
      if (!progress(done, total)) {
        *error = "cancelled";
        return false;
      }
    }
  }
  return true;
}

// Works through bands of tiles from top to bottom, left to right within a band. Tiles have one
// size even where they overhang the image, so each is decoded whole and only the part inside the
// image is copied.
bool TiffReader::ReadTiles(Raster* raster, const RowProgress& progress, std::string* error) {
  TIFF* t = tif_.get();
  uint32_t tileWidth = 0, tileHeight = 0;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &tileHeight);
  if (tileWidth == 0 || tileHeight == 0) {
    *error = "damaged: the TIFF's tiles have no size";
    return false;
  }
  const uint32_t width = raster->width, height = raster->height;
  const size_t sampleBytes = raster->BytesPerSample();
  const size_t planes = planar_ ? 1 : raster->planes;
  const size_t pixelBytes = planes * sampleBytes;
  const size_t tileRowBytes = size_t{tileWidth} * pixelBytes;
  const tmsize_t tileBytes = TIFFTileSize(t);
  // The copies below step through the tile by tileRowBytes for up to tileHeight rows; this check
  // guarantees that the buffer, sized by the library's figure, is large enough for them.
  if (tileBytes <= 0 || static_cast<size_t>(tileBytes) < tileRowBytes * tileHeight) {
    *error = Reason(*file_, "damaged: the TIFF's tile size does not add up");
    return false;
  }
  std::vector<uint8_t> tile(static_cast<size_t>(tileBytes));
  // Interleaved pixels gather a band of whole rows before they are split.
  const size_t rowBytes = size_t{width} * pixelBytes;
  std::vector<uint8_t> band(planar_ ? 0 : rowBytes * tileHeight);
  const uint32_t passes = planar_ ? raster->planes : 1;
  const uint64_t total = uint64_t{height} * passes;
  uint64_t done = 0;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < height; y += tileHeight) {
      const uint32_t rows = height - y < tileHeight ? height - y : tileHeight;
      if (planar_) GrowPlane(raster, pass, y + rows);
      for (uint32_t x = 0; x < width; x += tileWidth) {
        // The part of the tile inside the image: with a width of 600 and tiles of 256, the columns
        // are 256, 256 and 88.
        const uint32_t columns = width - x < tileWidth ? width - x : tileWidth;
        const uint32_t index = TIFFComputeTile(t, x, y, 0, static_cast<uint16_t>(pass));
        if (TIFFReadEncodedTile(t, index, tile.data(), tileBytes) != tileBytes) {
          *error = Reason(*file_, "damaged: a tile does not decode to its pixels");
          return false;
        }
        for (uint32_t r = 0; r < rows; ++r) {
          uint8_t* to = planar_
                            ? raster->plane[pass].data() + (size_t{y + r} * width + x) * sampleBytes
                            : band.data() + size_t{r} * rowBytes + size_t{x} * pixelBytes;
          // The source advances by the tile's full row, padding included, and the target by the
          // image's row. With separate planes pixelBytes equals sampleBytes, so one length serves
          // both cases.
          std::memcpy(to, tile.data() + size_t{r} * tileRowBytes, size_t{columns} * pixelBytes);
        }
      }
      // Splitting waits until the loop over x has finished, as a row of the band is complete only
      // once its last tile has been copied in.
      if (!planar_) {
        for (uint32_t r = 0; r < rows; ++r) {
          SplitRow(band.data() + size_t{r} * rowBytes, y + r, SampleOrder::Host, raster);
        }
      }
      done += rows;
      if (!progress(done, total)) {
        *error = "cancelled";
        return false;
      }
    }
  }
  return true;
}

// ---- writing ----

uint16_t CompressionTag(TiffCompression compression) {
  switch (compression) {
    case TiffCompression::None:
      return COMPRESSION_NONE;
    case TiffCompression::Lzw:
      return COMPRESSION_LZW;
    case TiffCompression::PackBits:
      return COMPRESSION_PACKBITS;
    case TiffCompression::Deflate:
      break;
  }
  // Deflate leaves the switch and ends here, as would a value outside the listed ones, so a valid
  // tag comes back in every case.
  return kCompressionZip;
}

// One strip of the output: its rows joined, and for Deflate compressed.
struct StripWork {
  std::vector<uint8_t> rows;
  // Rows in use. The last strip of an image may fill only the front of rows, whose size stays that
  // of a full strip.
  uint32_t rowCount = 0;
  std::vector<uint8_t> compressed;
  // Set on the worker and read by the calling thread after ParallelFor returns. It stays true for
  // strips that are not compressed here.
  bool ok = true;
};

// The horizontal predictor, TIFF's predictor 2: each sample of a row, from
// the last pixel back to the second, less the same sample of the pixel
// before it, modulo its width; the file's byte order is the host's.
template <typename Sample>
void DifferenceRow(uint8_t* row, size_t samples, size_t planes) {
  for (size_t i = samples; i-- > planes;) {
    Sample here, before;
    std::memcpy(&here, row + i * sizeof(Sample), sizeof(Sample));
    std::memcpy(&before, row + (i - planes) * sizeof(Sample), sizeof(Sample));
    here = static_cast<Sample>(here - before);
    std::memcpy(row + i * sizeof(Sample), &here, sizeof(Sample));
  }
}

// The strip's rows as one zlib stream at the level peers write.
bool DeflateStrip(StripWork* work, size_t bytes) {
  // compressBound gives the worst case, so compress2 cannot run out of room even on samples that
  // do not shrink. compress2 then replaces size with the length actually used, and the second
  // resize cuts the buffer to it.
  uLongf size = compressBound(static_cast<uLong>(bytes));
  work->compressed.resize(size);
  const int code = compress2(work->compressed.data(), &size, work->rows.data(),
                             static_cast<uLong>(bytes), WriteDeflateLevel);
  work->compressed.resize(size);
  return code == Z_OK;
}

std::string WriteReason(const TiffFile& file) {
  if (!file.failure.empty()) return "cannot write the TIFF: " + file.failure;
  if (!file.message.empty()) return "cannot write the TIFF: " + file.message;
  return "cannot write the TIFF";
}

}  // namespace

uint64_t TiffWriteNeeds(uint32_t width, uint32_t height, uint32_t planes, int bits) {
  // As WriteTiff cuts the image: each thread of a round joins a strip and
  // deflates it into room of its own; the library's own strip buffer for
  // the other compressions. The deflate states do not grow with the image.
  const uint64_t rowBytes = uint64_t{width} * planes * (bits == 16 ? 2 : 1);
  const uint64_t rowsPerStrip =
      std::min<uint64_t>(std::max<uint64_t>(1, WriteStripBytes / rowBytes), height);
  const uint64_t strip = rowBytes * rowsPerStrip;
  const uint64_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
  const uint64_t workers = std::max<uint64_t>(1, std::min<uint64_t>(WorkerCount(), strips));
  return workers * (2 * strip + strip / 1024 + 64) + strip;
}

namespace {

bool WriteTiff(int fd, const Raster& raster, const WriteOptions& options,
               const RowProgress& progress, std::string* error) {
  TiffFile file;
  file.fd = fd;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  file.base = at < 0 ? 0 : static_cast<int64_t>(at);
  const uint64_t imageBytes = uint64_t{raster.PlaneBytes()} * raster.planes;
  TiffHandle tif = OpenTiff(&file, imageBytes > LargestClassic ? "w8" : "w");
  if (!tif) {
    *error = WriteReason(file);
    return false;
  }
  TIFF* t = tif.get();
  const uint32_t planes = raster.planes;
  const size_t rowBytes = size_t{raster.width} * planes * raster.BytesPerSample();
  const uint64_t rowsPerStrip64 = WriteStripBytes / rowBytes;
  const uint32_t rowsPerStrip =
      rowsPerStrip64 == 0
          ? 1
          : static_cast<uint32_t>(rowsPerStrip64 < raster.height ? rowsPerStrip64 : raster.height);
  const uint16_t compression = CompressionTag(options.tiffCompression);
  bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, raster.width) &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, raster.height) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(planes)) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(raster.bits)) &&
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                         planes >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  if (ok && compression == kCompressionZip) {
    ok = TIFFSetField(t, TIFFTAG_ZIPQUALITY, WriteDeflateLevel);
  }
  // Deflate strips are differenced here, LZW ones by the library.
  const bool predicted = compression == kCompressionZip || compression == COMPRESSION_LZW;
  if (ok && predicted) ok = TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  const uint32_t colour = planes >= 3 ? 3 : 1;
  if (ok && planes > colour) {
    // The first plane past gray or RGB is alpha; any further ones are
    // samples of no stated meaning.
    std::vector<uint16_t> extra(planes - colour, EXTRASAMPLE_UNSPECIFIED);
    extra[0] = EXTRASAMPLE_UNASSALPHA;
    ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
  }
  if (!ok) {
    *error = WriteReason(file);
    return false;
  }
  const FullScale scale(raster);
  const size_t samples = size_t{raster.width} * planes;
  const uint32_t strips = (raster.height + rowsPerStrip - 1) / rowsPerStrip;
  // Deflate strips are zlib streams of their own: they are joined,
  // differenced and compressed on several threads, a round of strips at a time, and written
  // in order. Other compressions go through the library one strip at a time.
  const bool deflate = compression == kCompressionZip;
  const size_t workers = deflate ? std::max<size_t>(1, std::min<size_t>(WorkerCount(), strips)) : 1;
  std::vector<StripWork> round(workers);
  for (StripWork& work : round) work.rows.resize(rowBytes * rowsPerStrip);
  for (uint32_t next = 0; next < strips; next += static_cast<uint32_t>(workers)) {
    const size_t count = std::min<size_t>(workers, strips - next);
    auto join = [&](size_t k) {
      StripWork& work = round[k];
      const uint32_t y = (next + static_cast<uint32_t>(k)) * rowsPerStrip;
      work.rowCount = std::min(rowsPerStrip, raster.height - y);
      for (uint32_t r = 0; r < work.rowCount; ++r) {
        uint8_t* row = work.rows.data() + size_t{r} * rowBytes;
        JoinRow(raster, y + r, SampleOrder::Host, row);
        scale.Apply(row, samples);
        if (!deflate) continue;
        if (raster.bits == 16) {
          DifferenceRow<uint16_t>(row, samples, planes);
        } else {
          DifferenceRow<uint8_t>(row, samples, planes);
        }
      }
      if (deflate) work.ok = DeflateStrip(&work, rowBytes * work.rowCount);
    };
    if (!ParallelFor(count, join)) {
      *error = "not enough memory to write the TIFF";
      return false;
    }
    for (size_t k = 0; k < count; ++k) {
      StripWork& work = round[k];
      const uint32_t index = next + static_cast<uint32_t>(k);
      bool written;
      if (deflate) {
        const auto bytes = static_cast<tmsize_t>(work.compressed.size());
        written = work.ok && TIFFWriteRawStrip(t, index, work.compressed.data(), bytes) == bytes;
      } else {
        const auto bytes = static_cast<tmsize_t>(rowBytes * work.rowCount);
        written = TIFFWriteEncodedStrip(t, index, work.rows.data(), bytes) == bytes;
      }
      if (!written) {
        *error = work.ok || !deflate ? WriteReason(file)
                                     : "cannot write the TIFF: the compressor failed";
        return false;
      }
    }
    const uint32_t done =
        std::min(raster.height, (next + static_cast<uint32_t>(count)) * rowsPerStrip);
    if (!progress(done, raster.height)) {
      *error = "cancelled";
      return false;
    }
  }
  if (!TIFFFlush(t) || !file.failure.empty()) {
    *error = WriteReason(file);
    return false;
  }
  tif.reset();
  if (!file.failure.empty() || !file.message.empty()) {
    *error = WriteReason(file);
    return false;
  }
  // Later writes to the descriptor follow the file.
  lseek(fd, file.base + file.size, SEEK_SET);
  return true;
}

}  // namespace

// The last entry is null: TIFF offers no reader that works plane by plane, so images are read
// through OpenTiffImage and ReadRows.
const Format TiffFormat = {FileKind::Tiff, {"tif", "tiff"}, MatchesTiff,
                           OpenTiffImage,  WriteTiff,       nullptr};

}  // namespace sgitool
