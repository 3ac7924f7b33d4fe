// Image files sgitool reads and writes beside SGI: PNG (through libpng),
// and binary PGM, PPM and PAM of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/sgitool/Raster.h"

namespace sgitool {

enum class FileKind { Unknown, Png, Pgm, Ppm, Pam, Tiff, Jpeg, Sgi };

// The kind a path names by its extension, in any letter case.
FileKind KindFromPath(const std::string& path);
const char* KindName(FileKind kind);

// Whether a file of this kind can hold an image of this many planes; the
// reason in words when not.
bool CanHold(FileKind kind, uint32_t planes, std::string* why);

// What an input file may claim before any of its pixels is read.
struct ReadLimits {
  int64_t maxWidth = 30000;
  int64_t maxHeight = 30000;
  uint32_t maxPlanes = 32767;  // the module's plane count is signed 16-bit
};

// Reads a whole image. Sizes are checked against the limits and, for PGM,
// PPM and PAM, against the file's length before anything is allocated; a
// PNG's rows are kept only as they decode. False, with the reason in words,
// on any malformed, truncated or oversized input, or when cancelled.
bool ReadPnm(std::FILE* in, int64_t fileLength, const ReadLimits& limits, Raster* raster,
             std::string* error);
bool ReadPng(std::FILE* in, const ReadLimits& limits, Raster* raster, std::string* error);
// Opens a regular file and reads it by the kind its extension names.
bool ReadImageFile(const std::string& path, const ReadLimits& limits, Raster* raster,
                   std::string* error);

// Writes an image: PGM (1 plane), PPM (3 planes), PAM (any plane count),
// PNG (1 to 4 planes, 8 or 16 bits; 16-bit samples scaled from 0..maxval to
// 0..65535). False, with the reason, when the stream refuses or the image
// does not fit the kind, or when cancelled.
bool WritePnm(std::FILE* out, FileKind kind, const Raster& raster, std::string* error);
bool WritePng(std::FILE* out, const Raster& raster, std::string* error);
bool WriteImageFile(std::FILE* out, FileKind kind, const Raster& raster, std::string* error);

}  // namespace sgitool
