// The bytes of written files against those the writer has always produced:
// a table of images, each written run-length and verbatim at one thread and
// at all threads through the loaded module, the file's FNV-1a hash compared
// with the one recorded from the writer that packed every plane into one
// block and wrote the tables and the packed data after the last plane, and
// the position left at the file's end. A change in how the writer reaches
// the file must leave these alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ThreadedModules.h"
#include "tests/write/WriteTestSupport.h"

namespace {

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Photo-like rows: ramps with a changing share of noise, so rows pack to
// runs and literals of every length.
uint16_t PhotoSample(int plane, int row, int col, bool wide) {
  const uint32_t h = (static_cast<uint32_t>(plane) * 7919u + static_cast<uint32_t>(row) * 104729u +
                      static_cast<uint32_t>(col) * 1299709u) *
                     2654435761u;
  const uint32_t top = wide ? 32768 : 255;
  const uint32_t ramp = static_cast<uint32_t>(col / 7 + row / 5 + plane * 31);
  const uint32_t v = (h >> 28) < static_cast<uint32_t>(row % 16) ? (h >> 8) : ramp;
  return static_cast<uint16_t>(v % (top + 1));
}

struct StoredCase {
  const char* name;
  int rows, cols, planes;
  bool wide;
  uint64_t runLength;  // the file's hash, run-length
  uint64_t verbatim;   // and verbatim
};

// Sizes on both sides of where the pool cuts a plane, one row, one column,
// two columns, and RGBA.
const StoredCase cases[] = {
    {"8-bit gray, small", 17, 23, 1, false, 0x4acb1d78b3945b2dull, 0x74e29862d9c94f10ull},
    {"8-bit RGB, one row", 1, 4000, 3, false, 0x9b72581c828e85d6ull, 0x40864402f0e1bac6ull},
    {"8-bit RGB, one column", 3000, 1, 3, false, 0x89807e8b8bcfde0dull, 0x4a41f152d4f475bbull},
    {"8-bit RGBA, rows of two", 20000, 2, 4, false, 0xae8bbb5e25b3f3dfull, 0x5afd5e0e5a11a305ull},
    {"8-bit RGB photo 1024", 1024, 1024, 3, false, 0xa9f20fee6d4d99beull, 0xba588138bd03519aull},
    {"8-bit RGB photo 1500 x 1301", 1301, 1500, 3, false, 0xa30ad7fbc8039845ull,
     0xa347064b39126898ull},
    {"16-bit gray, small", 9, 130, 1, true, 0x2ab457b79f7e2b2cull, 0x5bef18d4bfebfc1dull},
    {"16-bit RGB photo 1024", 1024, 1024, 3, true, 0xe1cc3d2dda5c174eull, 0x668e89c0153ece75ull},
    {"16-bit RGBA photo 777 x 1501", 1501, 777, 4, true, 0xb949eaca0a41f439ull,
     0x87d8d61f1394951aull},
};

TEST(StoredBytesTest, FilesKeepTheirBytesAtOneAndAllThreads) {
  testsupport::TempDir dir;
  const std::string path = dir.File("stored.sgi");
  for (const StoredCase& c : cases) {
    const refhost::Image image =
        writetest::MakeImage(writetest::ModeFor(c.planes, c.wide), c.rows, c.cols, c.planes,
                             [&](int p, int r, int col) { return PhotoSample(p, r, col, c.wide); });
    for (const bool runLength : {true, false}) {
      for (const int threads : {1, 0}) {
        SCOPED_TRACE(testing::Message() << c.name << (runLength ? ", run-length, " : ", verbatim, ")
                                        << testsupport::ThreadsLabel(threads));
        refhost::Host host(testsupport::ThreadsFor(threads));
        host.SetCompression(runLength);
        ASSERT_TRUE(host.OpenWrite(path));
        ASSERT_EQ(host.WriteImage(image), ResultOk);
        // The position is left at the file's end, as one write of it leaves it.
        const uint32_t position = testsupport::FilePositionOf(host.file());
        host.CloseFile();
        const std::vector<uint8_t> file = testsupport::ReadBytes(path);
        EXPECT_EQ(position, file.size());
        EXPECT_TRUE(writetest::FileHoldsImage(writetest::ParseSgi(file), image));
        EXPECT_EQ(Fnv1a(file), runLength ? c.runLength : c.verbatim);
      }
    }
  }
}

}  // namespace
