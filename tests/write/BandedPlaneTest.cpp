// Planes large enough to go to the file in bands (one after another on one
// thread; on the pool, each band packed while the one before is written)
// against the file a write of each plane as one band makes: every row
// packed in order after the tables, its start and length in them. Same
// length, same bytes, the position left at the end, at every thread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Sgi/write/PackRow.h"
#include "host/RefHost.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadedModules.h"
#include "tests/write/WriteTestSupport.h"

namespace {

void PutBe32(std::vector<uint8_t>* file, size_t at, uint32_t v) {
  (*file)[at] = static_cast<uint8_t>(v >> 24);
  (*file)[at + 1] = static_cast<uint8_t>(v >> 16);
  (*file)[at + 2] = static_cast<uint8_t>(v >> 8);
  (*file)[at + 3] = static_cast<uint8_t>(v);
}

// The whole file of a one-band write: the written file's header, then the
// tables, then every row of every plane packed bottom row first, plane
// after plane, 16-bit units big-endian.
std::vector<uint8_t> OneBandFile(const std::vector<uint8_t>& header, const refhost::Image& image) {
  const bool wide = image.depth == 16;
  const size_t rows = static_cast<size_t>(image.rows);
  const size_t cols = static_cast<size_t>(image.cols);
  const size_t n = rows * static_cast<size_t>(image.planes);
  std::vector<uint8_t> file(header.begin(), header.begin() + 512);
  file.resize(512 + 8 * n);
  std::vector<uint8_t> packed8(2 * cols + 3);
  std::vector<uint16_t> packed16(2 * cols + 3);
  std::vector<uint8_t> row8(cols);
  std::vector<uint16_t> row16(cols);
  for (int p = 0; p < image.planes; ++p) {
    for (size_t y = 0; y < rows; ++y) {
      const int imageRow = static_cast<int>(rows - 1 - y);
      uint32_t length = 0;
      const size_t start = file.size();
      if (wide) {
        for (size_t x = 0; x < cols; ++x) {
          row16[x] =
              writetest::Scaled(writetest::SampleAt(image, p, imageRow, static_cast<int>(x)));
        }
        length = PackRow16(row16.data(), static_cast<int32_t>(cols), packed16.data());
        for (size_t u = 0; u < length / 2; ++u) {
          file.push_back(static_cast<uint8_t>(packed16[u] >> 8));
          file.push_back(static_cast<uint8_t>(packed16[u]));
        }
      } else {
        for (size_t x = 0; x < cols; ++x) {
          row8[x] =
              static_cast<uint8_t>(writetest::SampleAt(image, p, imageRow, static_cast<int>(x)));
        }
        length = PackRow8(row8.data(), static_cast<int32_t>(cols), packed8.data());
        file.insert(file.end(), packed8.begin(), packed8.begin() + length);
      }
      const size_t k = static_cast<size_t>(p) * rows + y;
      PutBe32(&file, 512 + 4 * k, static_cast<uint32_t>(start));
      PutBe32(&file, 512 + 4 * n + 4 * k, length);
    }
  }
  return file;
}

enum class Content { Photo, Flat, Literals, Alternate };

uint16_t SampleOf(Content content, int plane, int row, int col, bool wide) {
  const uint32_t top = wide ? 32768 : 255;
  const uint32_t h = (static_cast<uint32_t>(plane) * 7919u + static_cast<uint32_t>(row) * 104729u +
                      static_cast<uint32_t>(col) * 1299709u) *
                     2654435761u;
  switch (content) {
    case Content::Photo: {
      const uint32_t ramp = static_cast<uint32_t>(col / 7 + row / 5 + plane * 31);
      return static_cast<uint16_t>(((h >> 28) < 6 ? (h >> 8) : ramp) % (top + 1));
    }
    case Content::Flat:
      return static_cast<uint16_t>(((col / 97 + row / 61) * 37 + plane) % (top + 1));
    case Content::Literals:  // no two neighbours alike
      return static_cast<uint16_t>((static_cast<uint32_t>(col) * 7 + row * 3 + plane) % (top + 1));
    case Content::Alternate:
      return static_cast<uint16_t>((col + row) % 2 + 5);
  }
  return 0;
}

struct Shape {
  const char* name;
  int cols;
  int rows;
  int planes;
  bool wide;
  Content content;
};

// Each plane's room (two bytes a sample, four at 16 bits) is some megabytes:
// banded at one thread too. Row counts that leave a short last band, whose
// pieces on the pool are a row or two each (a 16-bit piece's row then falls
// to the calling thread).
const Shape shapes[] = {
    {"8-bit RGB photo", 2048, 1101, 3, false, Content::Photo},
    {"8-bit flat", 4096, 703, 2, false, Content::Flat},
    {"8-bit literals", 3000, 997, 1, false, Content::Literals},
    {"16-bit photo", 1024, 1201, 2, true, Content::Photo},
    {"16-bit literals, odd rows", 1500, 1023, 1, true, Content::Literals},
    {"16-bit rows of 32767 literals", 32767, 41, 1, true, Content::Alternate},
    // Work enough to be cut (some 29 MB of literals); bands of 8, 16, ...
    // 128 rows and then 128 each leave a last band of 3 rows, whose two
    // pieces each leave their last row to the calling thread.
    {"16-bit literals, a last band of three rows", 8192, 1787, 1, true, Content::Literals},
};

TEST(BandedPlane, FileEqualsTheOneBandWriteAtEveryThreadCount) {
  testsupport::TempDir dir;
  const std::string path = dir.File("banded.sgi");
  for (const Shape& shape : shapes) {
    const refhost::Image image = writetest::MakeImage(
        writetest::ModeFor(shape.planes, shape.wide), shape.rows, shape.cols, shape.planes,
        [&](int p, int r, int c) { return SampleOf(shape.content, p, r, c, shape.wide); });
    std::vector<uint8_t> expected;
    for (const int threads : testsupport::ThreadCounts) {
      SCOPED_TRACE(testing::Message() << shape.name << ", " << testsupport::ThreadsLabel(threads));
      refhost::Host host(testsupport::ThreadsFor(threads));
      host.SetCompression(true);
      ASSERT_TRUE(host.OpenWrite(path));
      ASSERT_EQ(host.WriteImage(image), ResultOk);
      const uint32_t position = testsupport::FilePositionOf(host.file());
      host.CloseFile();
      const std::vector<uint8_t> file = testsupport::ReadBytes(path);
      ASSERT_GE(file.size(), 512u);
      if (expected.empty()) expected = OneBandFile(file, image);
      EXPECT_EQ(file.size(), expected.size());
      EXPECT_EQ(position, expected.size());
      if (file.size() == expected.size()) {
        size_t first = 0;
        while (first < file.size() && file[first] == expected[first]) ++first;
        EXPECT_EQ(first, file.size()) << "first byte that differs";
      }
      EXPECT_EQ(host.heap.liveHandles, 0);
    }
  }
}

}  // namespace
