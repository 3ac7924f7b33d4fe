/*
 * Tells image kinds apart by a path's extension, says which plane counts a kind can hold, and
 * moves whole rasters between files and the format code in formats/. Reading ignores the name and
 * goes by the file's first bytes. Reads and writes both pass the format code a callback that
 * answers false once a cancel is requested, and a failure comes back as false with its reason in
 * the caller's string.
 */
#include "tools/sgitool/ImageFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/formats/Formats.h"

namespace sgitool {

// Only a dot after the last slash starts an extension: in "out.d/image" the dot is at 3 and the
// slash at 5, so the kind is Unknown instead of being taken from the directory's name.
FileKind KindFromPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return FileKind::Unknown;
  }
  return KindFromName(path);
}

const char* KindName(FileKind kind) {
  switch (kind) {
    case FileKind::Png:
      return "PNG";
    case FileKind::Pgm:
      return "PGM";
    case FileKind::Ppm:
      return "PPM";
    case FileKind::Pnm:
      return "PNM";
    case FileKind::Pam:
      return "PAM";
    case FileKind::Tiff:
      return "TIFF";
    case FileKind::Jpeg:
      return "JPEG";
    case FileKind::Sgi:
      return "SGI";
    // Unknown is listed in place of a default, so a compiler that checks switches over an enum can
    // point out a new kind left without a name.
    case FileKind::Unknown:
      break;
  }
  return "unknown";
}

// Writes to why only when it answers false.
bool CanHold(FileKind kind, uint32_t planes, std::string* why) {
  const std::string count = std::to_string(planes) + (planes == 1 ? " plane" : " planes");
  const bool alpha = planes == 2 || planes == 4;
  static const char* const layouts[] = {"gray", "gray+alpha", "RGB", "RGBA"};
  // The layout name is looked up for 1 to 4 planes only, as planes - 1 would index outside the
  // table for 0 or 5; those counts are given as a bare number.
  const std::string has =
      "this image has " + count +
      (planes >= 1 && planes <= 4 ? std::string(" (") + layouts[planes - 1] + ")" : std::string());
  const std::string dropAlpha = "; --drop-alpha drops the alpha plane, or use .pam";
  switch (kind) {
    case FileKind::Pgm:
      if (planes == 1) return true;
      *why = "a .pgm holds 1 plane (gray) and " + has +
             (alpha         ? dropAlpha
              : planes == 3 ? "; --channels gray makes it gray by the luma"
                            : "; use .pam or .tif");
      return false;
    case FileKind::Ppm:
      if (planes == 3) return true;
      *why = "a .ppm holds 3 planes (RGB) and " + has +
             (alpha         ? dropAlpha
              : planes == 1 ? "; --channels rgb makes it RGB"
                            : "; use .pam or .tif");
      return false;
    case FileKind::Pnm:
      if (planes == 1 || planes == 3) return true;
      *why = "a .pnm holds 1 or 3 planes (gray or RGB) and " + has +
             (alpha ? dropAlpha : "; use .pam or .tif");
      return false;
    case FileKind::Png:
      if (planes >= 1 && planes <= 4) return true;
      *why = "a .png holds 1 to 4 planes and " + has + "; use .pam or .tif";
      return false;
    case FileKind::Jpeg:
      if (planes == 1 || planes == 3) return true;
      *why = "a .jpg holds 1 or 3 planes (gray or RGB) and " + has +
             (alpha ? "; --drop-alpha drops the alpha plane, or use .png" : "; use .tif or .pam");
      return false;
    case FileKind::Pam:
    case FileKind::Tiff:
      if (planes >= 1 && planes <= 65535) return true;
      *why = "the image has " + count;
      return false;
    // Sgi and Unknown end here, whatever the number of planes.
    default:
      *why = "sgitool writes images as .png, .pgm, .ppm, .pnm, .pam, .tif or .jpg";
      return false;
  }
}

bool ReadImageFile(const std::string& path, const ReadLimits& limits, Raster* raster,
                   std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open it: ") + std::strerror(errno);
    return false;
  }
  struct stat info;
  uint8_t head[16];
  ssize_t got = -1;
  bool ok = false;
  // The checks ask the open descriptor, not the path, so they hold for the very file that is read
  // even if the path is replaced meanwhile. pread leaves the file position at 0 for the reader.
  if (fstat(fd, &info) != 0) {
    *error = std::string("cannot open it: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *error = "it is not a regular file";
  } else if ((got = pread(fd, head, sizeof(head), 0)) < 0) {
    *error = std::string("cannot read it: ") + std::strerror(errno);
  } else {
    // A file shorter than 16 bytes fills only part of head, which is not initialised, so the count
    // goes along with it.
    const FileKind kind = KindFromContent(head, static_cast<size_t>(got));
    if (kind == FileKind::Unknown) {
      *error = "not an image sgitool reads (PNG, PGM, PPM, PAM, TIFF or JPEG)";
    } else {
      ok = ReadImage(fd, kind, limits, raster, error,
                     [](uint64_t, uint64_t) { return !CancelRequested(); });
    }
  }
  close(fd);
  return ok;
}

bool WriteImageFile(std::FILE* out, FileKind kind, const Raster& raster, std::string* error) {
  // The image is written through the descriptor, past the stream's buffer; anything still buffered
  // would otherwise come out after the image.
  if (std::fflush(out) != 0) {
    *error = std::string("cannot write it: ") + std::strerror(errno);
    return false;
  }
  return WriteImage(fileno(out), kind, raster, WriteOptions{}, error,
                    [](uint64_t, uint64_t) { return !CancelRequested(); });
}

}  // namespace sgitool
