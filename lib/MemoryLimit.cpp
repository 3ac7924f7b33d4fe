#include "lib/MemoryLimit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "Sgi/format/SgiLayout.h"
#include "Sgi/read/WindowChoice.h"
#include "lib/HeaderFields.h"

namespace sgiimage {

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

std::atomic<size_t> processLimit{0};  // 0: the default

}  // namespace

size_t DefaultMemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // Stands when the system does not tell its memory size, as sysconf then gives -1. Otherwise a 6
  // GiB machine gets 3 GiB and a 16 GiB one is held to 4 GiB.
  uint64_t half = 4 * GiB;
  if (pages > 0 && pageSize > 0)
    half = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
  if (half > 4 * GiB) half = 4 * GiB;
  // With a 32-bit size_t, 4 GiB is one more than fits and would turn into 0.
  return half > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(half);
}

size_t MemoryLimitOf(size_t perCall) {
  if (perCall != 0) return perCall;
  // Loaded once, so a limit reset to 0 between the test and the return cannot come back as the
  // answer.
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
  // 1048575 bytes are 1023.999 KiB, which would print as 1024.0 KiB; moved up a unit they read 1.0
  // MiB.
  if (value >= 1023.95 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  return text;
}

// ---- the module's blocks, as this library counts them ----
//
// A run-length read holds its packed data in a block of windows or whole,
// as the module chooses from the file's start table. The choice is the
// module's own code (Sgi/read/WindowChoice.h, built into this library too),
// given the table as the module holds it, so the count cannot drift from
// what the module obtains.
//
// A run-length write holds one plane's room, reused for every plane
// (the module's Sgi/write/WritePlan.h): rows x (2 x columns samples, 3 for a
// row of one) x bytes per sample; a write whose room passes the largest
// block (2 GiB) it refuses.
// Both are counted with the plane buffer and, for run-length, the start and
// length tables of 4 bytes a row each (a read that is not strict holds the
// start table alone).
namespace {

uint64_t PlaneRoom(uint64_t columns, uint64_t rows, uint64_t bytesPerSample) {
  const uint64_t units = columns == 0 ? 1 : columns == 1 ? 3 : 2 * columns;
  return rows * units * bytesPerSample;
}

// Start entries read from the file at a time: whole planes, at least one.
constexpr uint64_t PieceEntries = 16384;

// The window block a read of this run-length file takes, or 0 where it
// loads the packed data whole: the module's choice, given the start table
// a few planes at a time, in host order as the module converts it. 0 too
// where the table cannot be read (the module's read fails there).
uint64_t ChosenWindows(int fd, uint64_t columns, uint64_t rows, uint64_t planes,
                       uint64_t bytesPerSample, uint64_t fileSize) {
  const uint64_t packedStart = SgiPackedDataOffset(rows * planes);
  if (fd < 0 || fileSize < packedStart || fileSize > UINT32_MAX) return 0;
  WindowChoice choice = BeginWindowChoice(
      static_cast<uint32_t>(rows), static_cast<uint32_t>(columns),
      static_cast<uint32_t>(bytesPerSample), static_cast<uint32_t>(packedStart),
      static_cast<uint32_t>(fileSize), SgiPlaneBytes(rows, SgiRowBytes(columns, bytesPerSample)));
  const uint64_t planeEntries = SgiTableBytes(rows);  // one plane's, in bytes
  const uint64_t piecePlanes = std::max<uint64_t>(1, PieceEntries / rows);
  const std::unique_ptr<uint8_t[]> piece(
      new (std::nothrow) uint8_t[static_cast<size_t>(piecePlanes * planeEntries)]);
  if (piece == nullptr) return 0;
  for (uint64_t plane = 0; plane < planes;) {
    const uint64_t count = std::min<uint64_t>(piecePlanes, planes - plane);
    const size_t want = static_cast<size_t>(count * planeEntries);
    const uint64_t at = SgiHeaderSize + plane * planeEntries;
    size_t got = 0;
    while (got < want) {
      const ssize_t n = pread(fd, piece.get() + got, want - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < want; i += SgiTableEntrySize) {
      uint8_t* const bytes = piece.get() + i;
      const uint32_t entry =
          uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
      std::memcpy(bytes, &entry, sizeof(entry));
    }
    for (uint64_t k = 0; k < count; ++k) {
      if (!AddWindowChoicePlane(&choice, piece.get() + k * planeEntries)) return 0;
    }
    plane += count;
  }
  return ChosenWindowBytes(choice);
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
    // where the module takes them.
    const uint64_t fileSize =
        header.file_size >= 0 ? static_cast<uint64_t>(header.file_size) : LargestFile;
    packed = fileSize;
    const uint64_t packedStart = SgiPackedDataOffset(rows * planes);
    if (fd >= 0 && header.file_size >= 0 && fileSize >= packedStart) {
      // With the file at hand: the packed data alone, as the module loads
      // it, or its windows.
      packed = fileSize - packedStart;
      const uint64_t windows = ChosenWindows(fd, columns, rows, planes, bytesPerSample, fileSize);
      if (windows != 0) packed = windows;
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

// Setting 0 brings back the default.
void sgi_set_memory_limit(size_t bytes) {
  processLimit.store(bytes);
}

size_t sgi_memory_limit(void) {
  return MemoryLimitOf(0);
}

// A null header gives 0, the same answer as a header with no pixels.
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

// Returns the full length without the closing null, even when the text was cut or not wanted. A
// null text thus asks for the length: 900 gives 5 for "900 B", which needs a size of 6.
size_t sgi_memory_text(uint64_t bytes, char* text, size_t size) {
  const std::string words = MemoryText(bytes);
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", words.c_str());
  return words.size();
}

}  // extern "C"
