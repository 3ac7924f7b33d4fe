// The header of any file, read by the library alone; the modes' names; the
// 16-bit levels a write keeps.
#include <cstring>

#include "include/sgiimage.h"
#include "lib/Outcome.h"

using namespace sgiimage;

extern "C" {

const char* sgi_mode_name(int mode) {
  switch (mode) {
    case SGI_MODE_BITMAP:
      return "bitmap";
    case SGI_MODE_GRAY:
      return "gray";
    case SGI_MODE_RGB:
      return "RGB";
    case SGI_MODE_GRAY16:
      return "gray16";
    case SGI_MODE_RGB16:
      return "RGB16";
    default:
      return "unknown";
  }
}

sgi_status sgi_read_header(const char*, sgi_header* header, sgi_error* error) {
  if (header != nullptr) std::memset(header, 0, sizeof(*header));
  return Report(Failure(SGI_ERR_UNSUPPORTED, "not yet"), error);
}

sgi_status sgi_read_header_fd(int, sgi_header* header, sgi_error* error) {
  if (header != nullptr) std::memset(header, 0, sizeof(*header));
  return Report(Failure(SGI_ERR_UNSUPPORTED, "not yet"), error);
}

uint16_t sgi_stored_sample16(uint32_t value, uint32_t sample_maximum) {
  const uint64_t top = sample_maximum != 0 ? sample_maximum : 65535;
  const uint64_t v = value < top ? value : top;
  const uint32_t host = static_cast<uint32_t>((v * 32768 + top / 2) / top);
  return static_cast<uint16_t>((host * 65535u + 16384u) >> 15);
}

size_t sgi_count_changed16(const uint16_t*, size_t, uint32_t) {
  return 0;
}

}  // extern "C"
