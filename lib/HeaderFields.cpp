#include "lib/HeaderFields.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sgiimage {

namespace {

// Header offsets (big-endian numbers): magic 0 (2 bytes), storage 2, bpc 3,
// dimension 4, xsize 6, ysize 8, zsize 10, pixmin 12 (4), pixmax 16 (4),
// imagename 24 (80, zero-ended), colormap 104 (4).
constexpr size_t HeaderBytes = 512;
constexpr size_t NameOffset = 24;
constexpr size_t NameBytes = 79;

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool ReadHeaderFields(int fd, sgi_info* info) {
  struct stat status;
  info->file_size = fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                        ? static_cast<int64_t>(status.st_size)
                        : -1;
  uint8_t b[HeaderBytes];
  size_t got = 0;
  while (got < HeaderBytes) {
    const ssize_t n = pread(fd, b + got, HeaderBytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  info->magic = Be16(b);
  info->storage = b[2];
  info->bpc = static_cast<int8_t>(b[3]);
  info->dimension = Be16(b + 4);
  info->xsize = Be16(b + 6);
  info->ysize = Be16(b + 8);
  info->zsize = Be16(b + 10);
  info->pixmin = Be32(b + 12);
  info->pixmax = Be32(b + 16);
  info->colormap = Be32(b + 104);
  size_t n = 0;
  while (n < NameBytes && b[NameOffset + n] != 0) ++n;
  std::memcpy(info->imagename, b + NameOffset, n);
  info->imagename[n] = '\0';
  return true;
}

}  // namespace sgiimage
