#include "tools/sgitool/ImageFile.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace sgitool {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

FileKind KindFromPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return FileKind::Unknown;
  }
  const std::string ext = Lower(path.substr(dot + 1));
  if (ext == "png") return FileKind::Png;
  if (ext == "pgm") return FileKind::Pgm;
  if (ext == "ppm") return FileKind::Ppm;
  if (ext == "pam") return FileKind::Pam;
  if (ext == "sgi" || ext == "rgb" || ext == "bw") return FileKind::Sgi;
  return FileKind::Unknown;
}

const char* KindName(FileKind kind) {
  switch (kind) {
    case FileKind::Png:
      return "PNG";
    case FileKind::Pgm:
      return "PGM";
    case FileKind::Ppm:
      return "PPM";
    case FileKind::Pam:
      return "PAM";
    case FileKind::Tiff:
      return "TIFF";
    case FileKind::Jpeg:
      return "JPEG";
    case FileKind::Sgi:
      return "SGI";
    case FileKind::Unknown:
      break;
  }
  return "unknown";
}

bool CanHold(FileKind kind, uint32_t planes, std::string* why) {
  const std::string count = std::to_string(planes) + (planes == 1 ? " plane" : " planes");
  switch (kind) {
    case FileKind::Pgm:
      if (planes == 1) return true;
      *why = "a .pgm holds 1 plane and this image has " + count + "; use .pam";
      return false;
    case FileKind::Ppm:
      if (planes == 3) return true;
      *why = "a .ppm holds 3 planes and this image has " + count + "; use .pam";
      return false;
    case FileKind::Png:
      if (planes >= 1 && planes <= 4) return true;
      *why = "a .png holds 1 to 4 planes and this image has " + count + "; use .pam";
      return false;
    case FileKind::Pam:
      if (planes >= 1) return true;
      *why = "the image has no planes";
      return false;
    default:
      *why = "sgitool writes images as .png, .pgm, .ppm or .pam";
      return false;
  }
}

bool ReadImageFile(const std::string& path, const ReadLimits& limits, Raster* raster,
                   std::string* error) {
  const FileKind kind = KindFromPath(path);
  if (kind != FileKind::Png && kind != FileKind::Pgm && kind != FileKind::Ppm &&
      kind != FileKind::Pam) {
    *error = "unknown extension: sgitool reads .png, .pgm, .ppm and .pam images";
    return false;
  }
  std::FILE* in = std::fopen(path.c_str(), "rbe");
  if (in == nullptr) {
    *error = std::string("cannot open it: ") + std::strerror(errno);
    return false;
  }
  struct stat info;
  bool ok = false;
  if (fstat(fileno(in), &info) != 0) {
    *error = std::string("cannot open it: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *error = "it is not a regular file";
  } else if (kind == FileKind::Png) {
    ok = ReadPng(in, limits, raster, error);
  } else {
    ok = ReadPnm(in, static_cast<int64_t>(info.st_size), limits, raster, error);
  }
  if (ok && std::ferror(in)) {
    *error = std::string("cannot read it: ") + std::strerror(errno);
    ok = false;
  }
  std::fclose(in);
  return ok;
}

bool WriteImageFile(std::FILE* out, FileKind kind, const Raster& raster, std::string* error) {
  if (kind == FileKind::Png) return WritePng(out, raster, error);
  return WritePnm(out, kind, raster, error);
}

}  // namespace sgitool
