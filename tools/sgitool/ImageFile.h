// The kinds of image file sgitool knows, the limits a read keeps to, and
// whole-file reading and writing by path or stream for callers that have
// one; the formats themselves live in formats/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "tools/sgitool/Raster.h"

namespace sgitool {

// Pnm is an output name only: a PGM or a PPM by the image's planes.
enum class FileKind { Unknown, Png, Pgm, Ppm, Pnm, Pam, Tiff, Jpeg, Sgi };

// The kind a path names by its extension, in any letter case.
FileKind KindFromPath(const std::string& path);
const char* KindName(FileKind kind);

// Whether a file of this kind can hold an image of this many planes; the
// reason in words when not, naming the option or the format that would.
bool CanHold(FileKind kind, uint32_t planes, std::string* why);

// What an input file may claim before any of its pixels is read.
struct ReadLimits {
  int64_t maxWidth = 30000;
  int64_t maxHeight = 30000;
  uint32_t maxPlanes = 32767;  // the module's plane count is signed 16-bit
  // The bytes the job may take; 0 for no bound.
  uint64_t maxBytes = 0;
  // What the whole job takes for an image of this layout, of which the
  // reader's own buffers take readerBytes, checked against maxBytes from
  // the header before any pixel is decoded; unset: the image's planes and
  // the reader's buffers.
  std::function<uint64_t(uint32_t width, uint32_t height, uint32_t planes, int bits,
                         uint64_t readerBytes)>
      jobNeeds;
  // Whether the job can be done at all with an image of this layout, asked
  // from the header after the limits above; false with the reason. Unset:
  // it can.
  std::function<bool(uint32_t width, uint32_t height, uint32_t planes, int bits, std::string* why)>
      acceptLayout;
};

// Opens a regular file and reads it by the kind its first bytes show.
bool ReadImageFile(const std::string& path, const ReadLimits& limits, Raster* raster,
                   std::string* error);

// Writes an image to a stream with nothing buffered in it yet, by kind.
// False, with the reason, when the stream refuses, the image does not fit
// the kind, or when cancelled.
bool WriteImageFile(std::FILE* out, FileKind kind, const Raster& raster, std::string* error);

}  // namespace sgitool
