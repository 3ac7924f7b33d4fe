#include "tools/sgitool/formats/Formats.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace sgitool {

FileKind KindFromContent(const uint8_t* head, size_t length) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (length >= 8 && std::memcmp(head, kPng, 8) == 0) return FileKind::Png;
  if (length >= 2 && head[0] == 0x01 && head[1] == 0xDA) return FileKind::Sgi;
  if (length >= 2 && head[0] == 'P') {
    if (head[1] == '5') return FileKind::Pgm;
    if (head[1] == '6') return FileKind::Ppm;
    if (head[1] == '7') return FileKind::Pam;
  }
  return FileKind::Unknown;
}

FileKind KindFromName(const std::string& nameOrWord) {
  if (nameOrWord.find('.') == std::string::npos && nameOrWord.find('/') == std::string::npos) {
    return KindFromPath("x." + nameOrWord);
  }
  return KindFromPath(nameOrWord);
}

bool ReadImage(int fd, FileKind kind, const ReadLimits& limits, Raster* raster, std::string* error,
               const RowProgress&) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  const int copy = dup(fd);
  std::FILE* in = copy < 0 ? nullptr : fdopen(copy, "rb");
  if (in == nullptr) {
    if (copy >= 0) close(copy);
    *error = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  bool ok = false;
  if (kind == FileKind::Png) {
    ok = ReadPng(in, limits, raster, error);
  } else if (kind == FileKind::Pgm || kind == FileKind::Ppm || kind == FileKind::Pam) {
    ok = ReadPnm(in, static_cast<int64_t>(info.st_size), limits, raster, error);
  } else {
    *error = std::string("sgitool does not read ") + KindName(kind) + " images";
  }
  std::fclose(in);
  return ok;
}

bool WriteImage(int fd, FileKind kind, const Raster& raster, const WriteOptions&,
                std::string* error, const RowProgress&) {
  const int copy = dup(fd);
  std::FILE* out = copy < 0 ? nullptr : fdopen(copy, "wb");
  if (out == nullptr) {
    if (copy >= 0) close(copy);
    *error = std::string("cannot write it: ") + std::strerror(errno);
    return false;
  }
  bool ok = WriteImageFile(out, kind, raster, error);
  if (std::fclose(out) != 0 && ok) {
    *error = std::string("cannot write it: ") + std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace sgitool
