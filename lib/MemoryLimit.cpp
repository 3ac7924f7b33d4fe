/*
 * Works out byte estimates for reads and writes from an image's dimensions, and the limit they are
 * to be held against. Nothing here allocates image memory or refuses an operation; the callers
 * compare the two and can word a refusal with TooLargeWords. The one shared state is the process
 * limit, an atomic that can be set and read from different threads without a lock. The C functions
 * at the end wrap the same calculations.
 */
#include "lib/MemoryLimit.h"

#include <unistd.h>

#include <atomic>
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

// A 100 x 50 image of 3 one-byte planes in a 9000-byte run-length file takes 5000 for one plane,
// 1200 for the tables and 9000 for the packed data, 15200 in all, and 15000 more with the image.
uint64_t ReadNeeds(uint64_t columns, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                   bool runLength, uint64_t fileSize, bool image) {
  const uint64_t plane = columns * rows * bytesPerSample;
  uint64_t needs = plane;
  if (runLength) needs += rows * planes * 8 + fileSize;
  if (image) needs += plane * planes;
  return needs;
}

uint64_t ReadNeeds(const sgi_header& header, bool image) {
  if (header.columns < 1 || header.rows < 1 || header.planes < 1) return 0;
  // An unknown file size counts as the largest file, so the estimate errs high. Any nonzero
  // storage byte counts as run-length, as the module reads it.
  const uint64_t fileSize =
      header.file_size >= 0 ? static_cast<uint64_t>(header.file_size) : LargestFile;
  return ReadNeeds(static_cast<uint32_t>(header.columns), static_cast<uint32_t>(header.rows),
                   static_cast<uint32_t>(header.planes), header.bpc == 2 ? 2 : 1,
                   header.storage != 0, fileSize, image);
}

uint64_t WriteNeeds(uint64_t columns, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                    bool runLength) {
  // For 100 x 50 with 3 one-byte planes, a packed row is at most 100 + 0 + 2 = 102 bytes, so
  // run-length needs 5000 + 1200 + 15300 = 21500.
  uint64_t needs = columns * rows * bytesPerSample;
  if (runLength) {
    // A packed row is at most its samples plus one count per 127 of them
    // and the closing count; past 2 GiB the module stops.
    uint64_t packed = planes * rows * (columns + columns / 127 + 2) * bytesPerSample;
    if (packed > static_cast<uint64_t>(LargestFile) + 1)
      packed = static_cast<uint64_t>(LargestFile) + 1;
    needs += rows * planes * 8 + packed;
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
