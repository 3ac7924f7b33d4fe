// The header of any file, read by the library alone; the modes' names; the
// 16-bit levels a write keeps.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "include/sgiimage.h"
#include "lib/HeaderFields.h"
#include "lib/Outcome.h"

namespace sgiimage {

namespace {

// The header is filled before it is judged, so a caller whose file fails CheckHeader can still
// look at the fields that were read. Strict refuses a storage byte above 1.
Outcome ReadAndCheck(int fd, const std::string& name, sgi_header* header) {
  const Outcome read = ReadHeader(fd, header);
  if (!read.ok()) return Failure(read.status, "cannot read " + name + ": " + read.message);
  const Outcome check = CheckHeader(*header, name, SGI_MAX_COLUMNS, SGI_MAX_ROWS, Storage::Strict);
  return check.ok() ? check : ReadFault(check, name, 0);
}

template <typename Body>
sgi_status Guarded(sgi_error* error, Body body) {
  try {
    return Report(body(), error);
  } catch (const std::bad_alloc&) {
    return Report(Failure(SGI_ERR_NO_MEMORY, "not enough memory"), error);
  }
}

}  // namespace

}  // namespace sgiimage

using namespace sgiimage;

extern "C" {

// The names are string literals: the caller must not free them, and an unlisted mode gives
// "unknown" rather than null.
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

sgi_status sgi_read_header(const char* path, sgi_header* header, sgi_error* error) {
  return Guarded(error, [&] {
    if (header == nullptr) return Failure(SGI_ERR_ARGUMENT, "no place for the header");
    // Cleared before the path is tested, so that a refused or failed call leaves zeros and not the
    // caller's old contents.
    std::memset(header, 0, sizeof(*header));
    if (path == nullptr) return Failure(SGI_ERR_ARGUMENT, "the path is null");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, std::string("cannot open ") + path);
    Outcome outcome = ReadAndCheck(fd, path, header);
    ::close(fd);
    return outcome;
  });
}

sgi_status sgi_read_header_fd(int fd, sgi_header* header, sgi_error* error) {
  return Guarded(error, [&] {
    if (header == nullptr) return Failure(SGI_ERR_ARGUMENT, "no place for the header");
    std::memset(header, 0, sizeof(*header));
    if (fd < 0)
      return Failure(SGI_ERR_ARGUMENT, "descriptor " + std::to_string(fd) + " is not open");
    // ReadHeader uses pread, so the caller's file position does not move, and the descriptor is
    // left open.
    return ReadAndCheck(fd, "descriptor " + std::to_string(fd), header);
  });
}

// Clamps without scaling: with a maximum of 1023, 2000 is stored as 1023 and 500 stays 500. A
// maximum of 0, or of 65535 and above, means the full 16-bit range.
uint16_t sgi_stored_sample16(uint32_t value, uint32_t sample_maximum) {
  const uint32_t top = sample_maximum != 0 && sample_maximum < 65535 ? sample_maximum : 65535;
  return static_cast<uint16_t>(value < top ? value : top);
}

size_t sgi_count_changed16(const uint16_t* samples, size_t count, uint32_t sample_maximum) {
  // With the full range no 16-bit sample can exceed the top, so the answer is 0 without a scan.
  if (samples == nullptr || count == 0 || sample_maximum == 0 || sample_maximum >= 65535) return 0;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += samples[i] > sample_maximum ? 1 : 0;
  return total;
}

// Scales to 0..32768 and back to 0..65535, rounding both times, so neighbouring values can merge:
// at full range 1 and 2 both become 1 on the smaller scale and are stored as 2. The first product
// needs 64 bits; the second is at most 32768 * 65535 + 16384, which fits in 32.
uint16_t sgi_stored_sample16_host_range(uint32_t value, uint32_t sample_maximum) {
  const uint64_t top = sample_maximum != 0 ? sample_maximum : 65535;
  const uint64_t v = value < top ? value : top;
  const uint32_t host = static_cast<uint32_t>((v * 32768 + top / 2) / top);
  return static_cast<uint16_t>((host * 65535u + 16384u) >> 15);
}

size_t sgi_count_changed16_host_range(const uint16_t* samples, size_t count,
                                      uint32_t sample_maximum) {
  if (samples == nullptr || count == 0) return 0;
  const uint64_t top = sample_maximum != 0 ? sample_maximum : 65535;
  // Whether each value comes back; values above the range never do. Small
  // counts are answered sample by sample, larger ones through a table.
  const auto changed = [top](uint32_t v) {
    if (v > top) return true;
    const uint64_t stored = sgi_stored_sample16_host_range(v, static_cast<uint32_t>(top));
    // Brings the stored value back to the 0..top scale with rounding. At full range 2 comes back
    // as 2, but 1 also comes back as 2 and counts as changed.
    return (stored * top + 32767) / 65535 != v;
  };
  size_t total = 0;
  if (count < 4096) {
    for (size_t i = 0; i < count; ++i) total += changed(samples[i]) ? 1 : 0;
    return total;
  }
  try {
    std::vector<uint8_t> table(65536);
    for (uint32_t v = 0; v < table.size(); ++v) table[v] = changed(v) ? 1 : 0;
    for (size_t i = 0; i < count; ++i) total += table[samples[i]];
  } catch (const std::bad_alloc&) {
    // Only the table allocates. Without memory for it the slower count gives the same total, and
    // nothing is thrown to a C caller.
    total = 0;
    for (size_t i = 0; i < count; ++i) total += changed(samples[i]) ? 1 : 0;
  }
  return total;
}

}  // extern "C"
