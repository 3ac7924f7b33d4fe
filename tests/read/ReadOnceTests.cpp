// What a whole run-length read takes from the file, counted by the system
// (the process's rchar): every layout whose rows ascend read about once,
// whether the module reads it in windows or loads it whole, at every thread
// count. Files whose rows interleave across the planes (as ImageMagick
// writes them), rows shared by many planes far apart from one another, and
// a plane whose rows lie far apart: none may cost a read of a window per
// row or a pass over the file per plane.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Sgi/read/RlePlane.h"
#include "Sgi/read/RleWindows.h"
#include "tests/read/PhotoFiles.h"
#include "tests/read/ReadHelpers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadedModules.h"

namespace {

using readtest::Bytes;
using readtest::Layout;

// Bytes this process has read through read calls so far; reading them is
// counted too, less than IoSlack bytes.
constexpr uint64_t IoSlack = 4096;

uint64_t BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

struct Counted {
  int16_t code;
  uint64_t bytes;  // read from the file during the read
  std::vector<Bytes> planes;
};

Counted ReadCounting(int threads, const std::string& path) {
  refhost::Host host(testsupport::ThreadsFor(threads));
  EXPECT_TRUE(host.OpenRead(path));
  Counted counted{};
  const uint64_t before = BytesReadSoFar();
  counted.code = host.Read([&](int, const uint8_t* data, const FormatParams& p) {
    counted.planes.emplace_back(data, data + static_cast<size_t>(p.imageRows) * p.rowStride);
    return true;
  });
  counted.bytes = BytesReadSoFar() - before;
  host.CloseFile();
  return counted;
}

// A run-length file of planes planes of rows rows of cols 8-bit samples
// whose packed rows are the given chunks, each start relative to the packed
// data's first byte.
Bytes Crafted(uint16_t cols, uint16_t rows, uint16_t planes, const std::vector<Bytes>& chunks,
              const std::vector<int64_t>& starts) {
  testsupport::HeaderFields fields;
  fields.storage = 1;
  fields.xsize = cols;
  fields.ysize = rows;
  fields.zsize = planes;
  return readtest::Rle(fields, chunks, starts);
}

// A row of cols samples of value v in runs, then its terminator.
Bytes RunsRow(uint16_t cols, uint8_t v) {
  Bytes row;
  for (uint16_t left = cols; left > 0;) {
    const uint8_t n = static_cast<uint8_t>(left < 127 ? left : 127);
    row.push_back(n);
    row.push_back(v);
    left = static_cast<uint16_t>(left - n);
  }
  row.push_back(0);
  return row;
}

// Photo-like rows laid out as writers lay them out: planes one after another
// (this module's and most writers'), rows interleaved across the planes
// (ImageMagick's), the last plane first, rows sharing bytes. Each is read
// about once, however many threads decode it.
TEST(ReadOnce, EveryWritersLayoutIsReadAboutOnce) {
  testsupport::TempDir dir;
  const std::string path = dir.File("photo.sgi");
  for (const Layout layout :
       {Layout::Ascending, Layout::Interleaved, Layout::PlanesReversed, Layout::SharedRows}) {
    const Bytes file = readtest::RleFile(1536, 1024, 4, false, {}, 5, layout);
    ASSERT_TRUE(testsupport::WriteBytes(path, file));
    for (const int threads : testsupport::ThreadCounts) {
      const Counted counted = ReadCounting(threads, path);
      ASSERT_EQ(counted.code, ResultOk);
      EXPECT_LE(counted.bytes, file.size() + file.size() / 16)
          << readtest::LayoutName(layout) << ", " << testsupport::ThreadsLabel(threads) << ": "
          << counted.bytes << " bytes read of a file of " << file.size();
    }
  }
}

// Rows 256 KiB apart, each shared by every plane (rows may share bytes):
// read in windows, every plane would read every row's window again. Read
// once, and every plane is the rows'.
TEST(ReadOnce, RowsFarApartSharedByManyPlanesAreReadOnce) {
  testsupport::TempDir dir;
  const std::string path = dir.File("shared.sgi");
  constexpr uint16_t kCols = 64, kRows = 8, kPlanes = 1000;
  constexpr int64_t kApart = 256 * 1024;
  std::vector<Bytes> chunks;
  for (uint16_t y = 0; y < kRows; ++y) {
    Bytes chunk = RunsRow(kCols, static_cast<uint8_t>(10 + y));
    chunk.resize(static_cast<size_t>(kApart), 0x81);
    chunks.push_back(chunk);
  }
  std::vector<int64_t> starts;
  for (uint16_t p = 0; p < kPlanes; ++p) {
    for (uint16_t y = 0; y < kRows; ++y) starts.push_back(y * kApart);
  }
  const Bytes file = Crafted(kCols, kRows, kPlanes, chunks, starts);
  ASSERT_TRUE(testsupport::WriteBytes(path, file));
  for (const int threads : testsupport::ThreadCounts) {
    const Counted counted = ReadCounting(threads, path);
    ASSERT_EQ(counted.code, ResultOk);
    ASSERT_EQ(counted.planes.size(), kPlanes);
    for (const Bytes& plane : counted.planes) {
      for (uint16_t r = 0; r < kRows; ++r) {
        ASSERT_EQ(plane[size_t{r} * kCols], 10 + (kRows - 1 - r));
      }
    }
    EXPECT_LE(counted.bytes, file.size() + file.size() / 16)
        << testsupport::ThreadsLabel(threads) << ": " << counted.bytes
        << " bytes read of a file of " << file.size();
  }
}

// One plane whose rows lie 300 KiB apart: its windows take each row's reach
// and no gap between them, nowhere near a whole window a row.
TEST(ReadOnce, RowsFarApartInOnePlaneReadOnlyTheirReach) {
  testsupport::TempDir dir;
  const std::string path = dir.File("apart.sgi");
  constexpr uint16_t kCols = 1000, kRows = 16;
  constexpr int64_t kApart = 300 * 1024;
  std::vector<Bytes> chunks;
  std::vector<int64_t> starts;
  for (uint16_t y = 0; y < kRows; ++y) {
    Bytes chunk = RunsRow(kCols, static_cast<uint8_t>(y));
    if (y + 1 < kRows) chunk.resize(static_cast<size_t>(kApart), 0x81);
    chunks.push_back(chunk);
    starts.push_back(y * kApart);
  }
  const Bytes file = Crafted(kCols, kRows, 1, chunks, starts);
  ASSERT_TRUE(testsupport::WriteBytes(path, file));
  const uint64_t rowsReach = kRows * RowReach(kCols, 1);
  for (const int threads : testsupport::ThreadCounts) {
    const Counted counted = ReadCounting(threads, path);
    ASSERT_EQ(counted.code, ResultOk);
    // The header and the tables, then the rows.
    EXPECT_LE(counted.bytes, 512 + 8 * kRows + rowsReach + IoSlack)
        << testsupport::ThreadsLabel(threads) << ": " << counted.bytes << " bytes read";
  }
}

// A file ImageMagick writes, its rows row by row across the planes: read
// once at every thread count.
TEST(ReadOnce, ImageMagicksRgbaFileIsReadOnce) {
  const char* const tool = "/usr/bin/convert-im6.q16";
  if (std::system((std::string("test -x ") + tool).c_str()) != 0) {
    GTEST_SKIP() << tool << " is not installed";
  }
  testsupport::TempDir dir;
  const std::string path = dir.File("magick.sgi");
  const std::string command = std::string(tool) +
                              " -size 900x700 plasma:fractal -seed 3 -alpha set -channel A "
                              "-fx 'i/w' +channel -compress RLE -depth 8 " +
                              path + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  for (const int threads : testsupport::ThreadCounts) {
    const Counted counted = ReadCounting(threads, path);
    ASSERT_EQ(counted.code, ResultOk);
    ASSERT_EQ(counted.planes.size(), 4u);
    EXPECT_LE(counted.bytes, size + size / 16)
        << testsupport::ThreadsLabel(threads) << ": " << counted.bytes
        << " bytes read of a file of " << size;
  }
}

}  // namespace

#endif
