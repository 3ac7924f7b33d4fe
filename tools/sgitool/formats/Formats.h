// The image formats sgitool reads and writes beside SGI, behind one small
// interface: which kind a file is, by its first bytes or by the name asked
// for, and a whole image in or out through an open descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/sgitool/ImageFile.h"
#include "tools/sgitool/Raster.h"

namespace sgitool {

// Told after each row (or strip) of the non-SGI side; answering false stops
// the job as cancelled.
using RowProgress = std::function<bool(uint64_t rowsDone, uint64_t rowsTotal)>;

// How a TIFF's samples are compressed when written. Deflate and LZW strips
// hold each sample's difference from the pixel before it (the horizontal
// predictor), which photographs compress far better than the samples.
enum class TiffCompression { Deflate, Lzw, PackBits, None };

// How a JPEG's colour is sampled against its brightness: every pixel
// (4:4:4), every other column (4:2:2), or every other column and row
// (4:2:0). ByQuality takes 4:4:4 at quality 90 and above, 4:2:0 below.
enum class JpegSubsampling { ByQuality, Full, HalfColumns, HalfBoth };

// How the writers of the formats beside SGI compress; each format reads
// only its own fields.
struct WriteOptions {
  int jpegQuality = 90;  // 1..100
  JpegSubsampling jpegSubsampling = JpegSubsampling::ByQuality;
  TiffCompression tiffCompression = TiffCompression::Deflate;
  int pngLevel = 6;  // zlib's 0 (stored) .. 9 (smallest); 6 is its and libpng's default
};

// The subsampling a JPEG written with these options gets.
JpegSubsampling SubsamplingOf(const WriteOptions& options);

// The words the command line takes: "deflate", "lzw", "none"; "444", "422",
// "420". False for any other.
bool TiffCompressionNamed(const std::string& word, TiffCompression* compression);
bool JpegSubsamplingNamed(const std::string& word, JpegSubsampling* subsampling);

// The kind a file's first bytes show; Unknown when none matches. length may
// be short (a tiny file): only what is there is looked at.
FileKind KindFromContent(const uint8_t* head, size_t length);

// The kind an output name asks for: a path's extension in any letter case,
// or a bare format word as --to and --from take it ("png", "tiff", "sgi").
FileKind KindFromName(const std::string& nameOrWord);

// Reads a whole image of the given kind from fd, a regular, seekable file
// positioned at its start. Sizes are checked against the limits before any
// pixel memory is taken. False, with the reason in words, on any malformed,
// truncated or oversized input, or when progress answers false.
bool ReadImage(int fd, FileKind kind, const ReadLimits& limits, Raster* raster, std::string* error,
               const RowProgress& progress = {});

// An image read one plane at a time, each straight into the caller's
// memory: the file is read through once for each plane asked for, so that
// no copy of the whole image is made. Planes may be asked in any order, each
// as often as wanted.
class PlaneReader {
 public:
  virtual ~PlaneReader() = default;
  // Plane p, top row first, rows rowStride bytes apart (at least the row's
  // bytes), samples as a Raster holds them (host order, 0..maxval). False,
  // with the reason in words, on a file that ends early or cannot be read,
  // a sample above the file's MAXVAL, or when progress answers false.
  virtual bool ReadPlane(uint32_t p, uint8_t* data, size_t rowStride, const RowProgress& progress,
                         std::string* error) = 0;
};

// Opens fd (a regular, seekable file positioned at its start) for reading
// by planes when files of its kind hold their samples uncompressed (PGM,
// PPM, PAM): the header is read and checked against the limits as
// ReadImage checks it, before anything that grows with the image; shape
// receives the image's size, planes, bits and maxval, and no planes. Null
// with *error empty when the kind is not read so; null with the reason
// when the file is refused.
std::unique_ptr<PlaneReader> OpenPlaneReader(int fd, FileKind kind, const ReadLimits& limits,
                                             Raster* shape, std::string* error);

// What WriteImage holds besides the raster while it writes an image of
// this layout (its threads' rows and bands), of what grows with the image:
// counted with the job before anything is read.
uint64_t WriteImageNeeds(FileKind kind, uint32_t width, uint32_t height, uint32_t planes, int bits);

// Writes a whole image of the given kind to fd, a regular, seekable file
// positioned at its start. False, with the reason in words, when the file
// refuses, the image does not fit the kind, or progress answers false.
bool WriteImage(int fd, FileKind kind, const Raster& raster, const WriteOptions& options,
                std::string* error, const RowProgress& progress = {});

}  // namespace sgitool
