// What the library counts for a read of a run-length file, from the file,
// against what the module obtains when it reads that same file: the same
// choice of windows or the whole packed data for every layout (the module's
// own, ImageMagick's rows interleaved across the planes, the read tests'
// photo layouts, rows far apart shared by many planes, rows far apart in
// one plane), and a read given exactly the count runs while a byte less is
// refused.
#if defined(SGIIMAGE_AVAILABLE)

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "Sgi/host/Memory.h"
#include "Sgi/read/WindowChoice.h"
#include "host/RefHost.h"
#include "tests/lib/LibTestSupport.h"
#include "tests/read/PhotoFiles.h"
#include "tests/read/ReadHelpers.h"
#include "tests/support/TestSupport.h"

namespace {

using readtest::Bytes;

constexpr const char* ImageMagick = "/usr/bin/convert-im6.q16";

// How the module holds a file's packed data.
enum class Holds { Windows, Whole };

// Writes a case's file to path; false when it could not.
using Maker = std::function<bool(const std::string& path)>;

struct NeedsCase {
  std::string name;
  Holds holds;
  Maker make;
  const char* tool = nullptr;  // a program the file is made with, if any
};

// Through the library's writer, run-length: the module's own layout.
Maker Written(int columns, int rows, int planes, int depth) {
  return [=](const std::string& path) {
    const libtest::Planes image = libtest::MakePlanes(columns, rows, planes, depth, 11);
    const libtest::Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
    const sgi_image description = libtest::ImageOf(image, source);
    return sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr) ==
           SGI_OK;
  };
}

// An RGBA run-length file as ImageMagick writes it, its rows row by row
// across the planes.
Maker ByImageMagick() {
  return [](const std::string& path) {
    const std::string command = std::string(ImageMagick) +
                                " -size 900x700 plasma:fractal -seed 5 -alpha set -channel A "
                                "-fx 'j/h' +channel -compress RLE -depth 8 " +
                                path + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
}

Maker Photo(readtest::Layout layout, uint16_t cols = 700, uint16_t rows = 500,
            uint16_t planes = 4) {
  return [=](const std::string& path) {
    return testsupport::WriteBytes(path,
                                   readtest::RleFile(cols, rows, planes, false, {}, 9, layout));
  };
}

// Rows that ascend in every plane but one: the last plane's top row points
// at the bytes of the first plane's bottom row.
Maker LastRowOutOfOrder(uint16_t cols, uint16_t rows, uint16_t planes) {
  return [=](const std::string& path) {
    Bytes file = readtest::RleFile(cols, rows, planes, false, {}, 9, readtest::Layout::Ascending);
    const size_t last = 512 + 4 * (size_t{planes} * rows - 1);
    for (size_t i = 0; i < 4; ++i) file[last + i] = file[512 + i];
    return testsupport::WriteBytes(path, file);
  };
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

// planes planes of rows rows of cols samples whose rows lie apart bytes
// from one another, every plane's row y on the same bytes (shared) or each
// plane's rows of their own.
Maker FarApart(uint16_t cols, uint16_t rows, uint16_t planes, int64_t apart) {
  return [=](const std::string& path) {
    std::vector<Bytes> chunks;
    for (uint16_t y = 0; y < rows; ++y) {
      Bytes chunk = RunsRow(cols, static_cast<uint8_t>(10 + y));
      if (y + 1 < rows) chunk.resize(static_cast<size_t>(apart), 0x81);
      chunks.push_back(chunk);
    }
    std::vector<int64_t> starts;
    for (uint16_t p = 0; p < planes; ++p) {
      for (uint16_t y = 0; y < rows; ++y) starts.push_back(y * apart);
    }
    testsupport::HeaderFields fields;
    fields.storage = 1;
    fields.xsize = cols;
    fields.ysize = rows;
    fields.zsize = planes;
    return testsupport::WriteBytes(path, readtest::Rle(fields, chunks, starts));
  };
}

std::vector<NeedsCase> Cases() {
  std::vector<NeedsCase> cases = {
      {"the library's writer, 8-bit RGB", Holds::Windows, Written(1200, 900, 3, 8)},
      {"the library's writer, 16-bit RGBA", Holds::Windows, Written(700, 500, 4, 16)},
      {"ImageMagick's RGBA, rows interleaved across the planes", Holds::Whole, ByImageMagick(),
       ImageMagick},
      // Rows 256 KiB apart, each shared by all 200 planes: windows would
      // read each row again for every plane.
      {"rows far apart shared by many planes", Holds::Whole, FarApart(64, 8, 200, 256 * 1024)},
      // One plane's rows 300 KiB apart: windows read only the rows' reach.
      {"rows far apart in one plane", Holds::Windows, FarApart(1000, 16, 1, 300 * 1024)},
      // Tables longer than the library reads at a time: the answer lies in
      // the last plane.
      {"10000 rows of 2 planes, ascending", Holds::Windows,
       Photo(readtest::Layout::Ascending, 64, 10000, 2)},
      {"10000 rows of 2 planes, the last row out of order", Holds::Whole,
       LastRowOutOfOrder(64, 10000, 2)},
  };
  for (const readtest::Layout layout : readtest::kLayouts) {
    cases.push_back({std::string("photo rows, ") + readtest::LayoutName(layout),
                     readtest::LayoutReadInWindows(layout, 4, 500) ? Holds::Windows : Holds::Whole,
                     Photo(layout)});
  }
  return cases;
}

// The blocks the module obtains for a whole read of path, in the order it
// asks for them, each without the handle word it keeps before the block.
std::vector<uint32_t> ModuleBlocks(const std::string& path) {
  refhost::Host host(testsupport::LoadedModule());
  EXPECT_TRUE(host.OpenRead(path));
  host.ResetCounters();
  EXPECT_EQ(host.Read([](int, const uint8_t*, const FormatParams&) { return true; }), ResultOk);
  EXPECT_EQ(host.heap.liveHandles, 0);
  host.CloseFile();
  std::vector<uint32_t> blocks;
  for (const uint32_t size : host.heap.allocateSizes) blocks.push_back(size - BlockHeaderSize);
  return blocks;
}

int Visit(void*, const sgi_info*, int, const void*, size_t) {
  return 0;
}

TEST(ReadNeeds, CountsWhatTheModuleObtainsForEveryLayout) {
  testsupport::TempDir dir;
  const std::string path = dir.File("f.sgi");
  for (const NeedsCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    if (c.tool != nullptr && access(c.tool, X_OK) != 0) {
      std::printf("[  SKIPPED ] %s: %s is not installed\n", c.name.c_str(), c.tool);
      continue;
    }
    ASSERT_TRUE(c.make(path)) << "the file could not be made";
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    sgi_header header{};
    ASSERT_EQ(sgi_read_header_fd(fd, &header, nullptr), SGI_OK);
    ASSERT_NE(header.storage, 0);
    const uint64_t needs = sgi_read_needs_fd(fd, &header, 0);
    const uint64_t needsWithImage = sgi_read_needs_fd(fd, &header, 1);
    close(fd);

    const auto rows = static_cast<uint64_t>(header.rows);
    const auto planes = static_cast<uint64_t>(header.planes);
    const uint64_t plane = static_cast<uint64_t>(header.columns) * rows * header.bpc;
    const uint64_t table = 4 * rows * planes;
    const uint64_t packedSize = static_cast<uint64_t>(header.file_size) - 512 - 2 * table;

    // The plane buffer, the start table, then the packed data whole or its
    // block of windows; nothing more.
    const std::vector<uint32_t> blocks = ModuleBlocks(path);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], plane);
    EXPECT_EQ(blocks[1], table);
    if (c.holds == Holds::Windows) {
      EXPECT_EQ(blocks[2], WindowBlockBytes(packedSize, plane));
      EXPECT_LT(blocks[2], packedSize) << "the case does not tell windows from the whole";
    } else {
      EXPECT_EQ(blocks[2], packedSize);
    }
    // The count also holds the length table, which a strict read of the
    // file loads besides.
    const uint64_t obtained = std::accumulate(blocks.begin(), blocks.end(), uint64_t{0});
    EXPECT_EQ(needs, obtained + table);
    EXPECT_EQ(needsWithImage, needs + planes * plane);

    // Admitted at exactly the count, refused a byte below it: by planes,
    // and into the caller's memory.
    std::vector<uint8_t> memory(static_cast<size_t>(planes * plane));
    const sgi_pixels target{memory.data(), memory.size(), SGI_PLANAR, 0, 0};
    for (const uint64_t limit : {needs, needs - 1}) {
      sgi_read_options options{};
      options.max_memory = static_cast<size_t>(limit);
      sgi_error error{};
      EXPECT_EQ(sgi_read_planes_ex(nullptr, path.c_str(), Visit, nullptr, nullptr, &options,
                                   nullptr, &error),
                limit == needs ? SGI_OK : SGI_ERR_TOO_LARGE)
          << limit << ": " << error.message;
      options.max_memory = static_cast<size_t>(limit + planes * plane);
      EXPECT_EQ(sgi_read_ex(nullptr, path.c_str(), &target, nullptr, &options, nullptr, &error),
                limit == needs ? SGI_OK : SGI_ERR_TOO_LARGE)
          << limit << ": " << error.message;
    }
  }
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
