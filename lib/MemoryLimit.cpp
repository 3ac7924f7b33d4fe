#include "lib/MemoryLimit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "lib/HeaderFields.h"

namespace sgiimage {

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

std::atomic<size_t> processLimit{0};  // 0: the default

}  // namespace

size_t DefaultMemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t half = 4 * GiB;
  if (pages > 0 && pageSize > 0)
    half = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
  if (half > 4 * GiB) half = 4 * GiB;
  return half > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(half);
}

size_t MemoryLimitOf(size_t perCall) {
  if (perCall != 0) return perCall;
  const size_t process = processLimit.load();
  return process != 0 ? process : DefaultMemoryLimit();
}

std::string MemoryText(uint64_t bytes) {
  // The largest unit that leaves at least 1 of it; whole numbers as they
  // are, others with one decimal (moving up a unit when that rounds to 1024).
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  uint64_t scale = 1;
  while (unit + 1 < std::size(units) && bytes / 1024 >= scale) {
    scale *= 1024;
    ++unit;
  }
  char text[64];
  if (bytes % scale == 0) {
    std::snprintf(text, sizeof(text), "%llu %s", static_cast<unsigned long long>(bytes / scale),
                  units[unit]);
    return text;
  }
  double value = static_cast<double>(bytes) / static_cast<double>(scale);
  if (value >= 1023.95 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  return text;
}

// ---- the module's blocks, as this library counts them ----
//
// The library's one copy of the module's rules for the blocks a read and a
// write hold, kept here alone (the module's own are in Sgi/read/RleWindows.h
// and Sgi/write/WritePlan.h; a change there is made here too):
// - a run-length read whose every plane's start entries never decrease
//   from the bottom row up and all lie in [packed data's start, file's
//   end - 2] reads its rows through one block of windows: 16 windows of
//   256 KiB, no more than a plane (but one whole window), no more than the
//   packed data. Any other layout loads the whole packed data (the file
//   from 512 + 8 x rows x planes to its end).
// - a run-length write holds one plane's room, reused for every plane:
//   rows x (2 x columns samples, 3 for a row of one) x bytes per sample;
//   a write whose room passes the largest block (2 GiB) it refuses.
// Both hold the plane buffer, and for run-length the start and length
// tables of 4 bytes a row each.
namespace {

constexpr uint64_t WindowBytes = 256 * 1024;
constexpr uint64_t WindowLanes = 16;

uint64_t WindowBlockBytes(uint64_t packedSize, uint64_t planeBytes) {
  uint64_t bytes = WindowLanes * WindowBytes;
  if (planeBytes < bytes) bytes = planeBytes;
  if (bytes < WindowBytes) bytes = WindowBytes;
  return bytes < packedSize ? bytes : packedSize;
}

uint64_t PlaneRoom(uint64_t columns, uint64_t rows, uint64_t bytesPerSample) {
  const uint64_t units = columns == 0 ? 1 : columns == 1 ? 3 : 2 * columns;
  return rows * units * bytesPerSample;
}

// Whether a read of this run-length file takes windows: its start table
// read in pieces (the whole table, as the module reads it), each plane's
// entries checked in file order. False where the table cannot be read.
bool TakesWindows(int fd, uint64_t rows, uint64_t planes, uint64_t fileSize) {
  const uint64_t rowCount = rows * planes;
  const uint64_t packedStart = 512 + 8 * rowCount;
  if (fd < 0 || fileSize < packedStart + 2) return false;
  const uint64_t last = fileSize - 2;
  constexpr size_t PieceEntries = 16384;
  uint8_t piece[PieceEntries * 4];
  uint64_t previous = packedStart;
  for (uint64_t at = 0; at < rowCount;) {
    const size_t entries = static_cast<size_t>(std::min<uint64_t>(PieceEntries, rowCount - at));
    const size_t want = entries * 4;
    size_t got = 0;
    while (got < want) {
      const ssize_t n = pread(fd, piece + got, want - got, static_cast<off_t>(512 + at * 4 + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < entries; ++i, ++at) {
      if (at % rows == 0) previous = packedStart;  // a plane's bottom row
      const uint64_t entry = uint64_t{piece[4 * i]} << 24 | uint64_t{piece[4 * i + 1]} << 16 |
                             uint64_t{piece[4 * i + 2]} << 8 | piece[4 * i + 3];
      if (entry < previous || entry > last) return false;
      previous = entry;
    }
  }
  return true;
}

}  // namespace

uint64_t ReadNeeds(uint64_t columns, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                   bool runLength, uint64_t packedBytes, bool image) {
  const uint64_t plane = columns * rows * bytesPerSample;
  uint64_t needs = plane;
  if (runLength) needs += rows * planes * 8 + packedBytes;
  if (image) needs += plane * planes;
  return needs;
}

uint64_t ReadNeeds(const sgi_header& header, bool image) {
  return ReadNeeds(-1, header, image);
}

uint64_t ReadNeeds(int fd, const sgi_header& header, bool image) {
  if (header.columns < 1 || header.rows < 1 || header.planes < 1) return 0;
  const auto columns = static_cast<uint64_t>(header.columns);
  const auto rows = static_cast<uint64_t>(header.rows);
  const auto planes = static_cast<uint64_t>(header.planes);
  const uint64_t bytesPerSample = header.bpc == 2 ? 2 : 1;
  const bool runLength = header.storage != 0;
  uint64_t packed = 0;
  if (runLength) {
    // At most the file (2 GiB when its length is unknown); the windows
    // where the layout takes them.
    const uint64_t fileSize =
        header.file_size >= 0 ? static_cast<uint64_t>(header.file_size) : LargestFile;
    packed = fileSize;
    const uint64_t packedStart = 512 + 8 * rows * planes;
    if (fd >= 0 && header.file_size >= 0 && fileSize >= packedStart) {
      // With the file at hand: the packed data alone, as the module loads
      // it, or its windows.
      packed = fileSize - packedStart;
      if (TakesWindows(fd, rows, planes, fileSize))
        packed = WindowBlockBytes(packed, columns * rows * bytesPerSample);
    }
  }
  return ReadNeeds(columns, rows, planes, bytesPerSample, runLength, packed, image);
}

uint64_t WriteNeeds(uint64_t columns, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                    bool runLength) {
  uint64_t needs = columns * rows * bytesPerSample;
  if (runLength) {
    // A room past the module's largest block (2 GiB) is refused by the
    // module before it obtains it.
    uint64_t room = PlaneRoom(columns, rows, bytesPerSample);
    if (room > static_cast<uint64_t>(LargestFile) + 1)
      room = static_cast<uint64_t>(LargestFile) + 1;
    needs += rows * planes * 8 + room;
  }
  return needs;
}

std::string TooLargeWords(uint64_t columns, uint64_t rows, uint64_t planes, uint64_t needs,
                          uint64_t limit) {
  return "too large: " + std::to_string(columns) + " x " + std::to_string(rows) + " x " +
         std::to_string(planes) + " needs " + MemoryText(needs) + ", the limit is " +
         MemoryText(limit);
}

}  // namespace sgiimage

using namespace sgiimage;

extern "C" {

size_t sgi_default_memory_limit(void) {
  return DefaultMemoryLimit();
}

void sgi_set_memory_limit(size_t bytes) {
  processLimit.store(bytes);
}

size_t sgi_memory_limit(void) {
  return MemoryLimitOf(0);
}

uint64_t sgi_read_needs(const sgi_header* header, int with_image) {
  return header != nullptr ? ReadNeeds(*header, with_image != 0) : 0;
}

uint64_t sgi_read_needs_fd(int fd, const sgi_header* header, int with_image) {
  return header != nullptr ? ReadNeeds(fd, *header, with_image != 0) : 0;
}

uint64_t sgi_write_needs(uint64_t columns, uint64_t rows, uint64_t planes,
                         uint64_t bytes_per_sample, int run_length) {
  return WriteNeeds(columns, rows, planes, bytes_per_sample, run_length != 0);
}

size_t sgi_memory_text(uint64_t bytes, char* text, size_t size) {
  const std::string words = MemoryText(bytes);
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", words.c_str());
  return words.size();
}

}  // extern "C"
