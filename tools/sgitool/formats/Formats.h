// The image formats sgitool reads and writes beside SGI, behind one small
// interface: which kind a file is, by its first bytes or by the name asked
// for, and a whole image in or out through an open descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/sgitool/ImageFile.h"
#include "tools/sgitool/Raster.h"

namespace sgitool {

// Told after each row (or strip) of the non-SGI side; answering false stops
// the job as cancelled.
using RowProgress = std::function<bool(uint64_t rowsDone, uint64_t rowsTotal)>;

// How a TIFF's samples are compressed when written.
enum class TiffCompression { Deflate, Lzw, PackBits, None };

struct WriteOptions {
  int jpegQuality = 90;  // 1..100
  TiffCompression tiffCompression = TiffCompression::Deflate;
};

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

// Writes a whole image of the given kind to fd, a regular, seekable file
// positioned at its start. False, with the reason in words, when the file
// refuses, the image does not fit the kind, or progress answers false.
bool WriteImage(int fd, FileKind kind, const Raster& raster, const WriteOptions& options,
                std::string* error, const RowProgress& progress = {});

}  // namespace sgitool
