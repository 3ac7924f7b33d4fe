// The built module, loaded the way a host loads it, on real files through
// the platform's file functions: the file test, and a write and a read back
// of each storage method at both sample sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

namespace {

using refhost::Host;
using refhost::Image;
using testsupport::LoadedModule;
using testsupport::TempDir;

// One test writes small files and compares the code FilterFile returns for each. The other builds
// a patterned image with MakeImage, writes it through one host, checks header bytes on disk and
// reads the image back through a second host, so nothing held in the first host object can help
// the read. MakeImage packs its samples without gaps, while the image read back is addressed
// through the row and sample strides it reports.
TEST(EndToEnd, FileTestTellsSgiFromOtherFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // A file shorter than the two magic bytes is expected to report the end of the file, not an
    // unknown format: the one-byte case holds a correct first byte and nothing more.
    int16_t result;
  } cases[] = {
      {"sgi", testsupport::MakeHeader({}), ResultOk},
      {"png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ResultCannotRead},
      {"magic swapped", {0xDA, 0x01, 0, 0}, ResultCannotRead},
      {"one byte", {0x01}, ResultEndOfFile},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(std::string(c.name) + ".bin");
    ASSERT_TRUE(testsupport::WriteBytes(path, c.bytes));
    Host host(LoadedModule());
    ASSERT_TRUE(host.OpenRead(path));
    EXPECT_EQ(host.FilterFile(), c.result) << c.name;
  }
}

// Each plane is a separate buffer of rows * cols samples with no padding; 16-bit samples are
// stored low byte first.
Image MakeImage(int16_t mode, int16_t planes, int16_t rows, int16_t cols) {
  Image image;
  image.mode = mode;
  image.rows = rows;
  image.cols = cols;
  image.planes = planes;
  const int bytes = refhost::BytesPerSample(mode);
  image.depth = static_cast<int16_t>(8 * bytes);
  image.planeData.resize(static_cast<size_t>(planes));
  for (int p = 0; p < planes; ++p) {
    auto& plane = image.planeData[static_cast<size_t>(p)];
    plane.resize(static_cast<size_t>(rows) * cols * bytes);
    // For 11 columns, plane 0 starts 5, 0, 0, 1, 1, 1: i / 3 makes runs of three, and the 5 added
    // in column 0 breaks the run at each row start.
    for (int i = 0; i < rows * cols; ++i) {
      // Runs and single values, different in each plane and row.
      const int v = (i / 3 + p * 7 + (i % cols == 0 ? 5 : 0)) % 9;
      if (bytes == 1) {
        // v is at most 8, so the largest sample is 224 and the cast loses nothing.
        plane[static_cast<size_t>(i)] = static_cast<uint8_t>(v * 28);
      } else {
        // 0 and 32768 are the ends of the host's range: 0 and 65535 in the file.
        const uint16_t s = v % 2 ? 32768 : 0;
        plane[2 * static_cast<size_t>(i)] = static_cast<uint8_t>(s);
        plane[2 * static_cast<size_t>(i) + 1] = static_cast<uint8_t>(s >> 8);
      }
    }
  }
  return image;
}

// The name becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct RoundTrip {
  const char* name;
  bool runLength;
  int16_t mode;
  int16_t planes;
};

class EndToEndRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(EndToEndRoundTrip, WritesFileAndReadsItBack) {
  const RoundTrip& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("image.sgi");
  // Unequal row and column counts let the size checks below notice the two being swapped.
  const Image image = MakeImage(c.mode, c.planes, 6, 11);
  {
    Host host(LoadedModule());
    host.SetCompression(c.runLength);
    ASSERT_TRUE(host.OpenWrite(path));
    ASSERT_EQ(host.WriteImage(image), ResultOk) << "failed phase " << host.failedSelector();
    host.CloseFile();
    EXPECT_EQ(host.heap.liveHandles, 0);
  }
  const std::vector<uint8_t> file = testsupport::ReadBytes(path);
  // Stops the test here on a short file, since the next checks index into the header.
  ASSERT_GE(file.size(), 512u);
  EXPECT_EQ(file[0], 0x01);
  EXPECT_EQ(file[1], 0xDA);
  EXPECT_EQ(file[2], c.runLength ? 1 : 0);  // storage
  EXPECT_EQ(file[3], refhost::BytesPerSample(c.mode));
  // Only verbatim storage has a size known beforehand: 8-bit RGB gives 512 + 6 * 11 * 3 = 710
  // bytes. A run-length file's size depends on its data.
  if (!c.runLength) {
    EXPECT_EQ(file.size(), 512u + static_cast<size_t>(image.rows) * image.cols * image.planes *
                                      refhost::BytesPerSample(c.mode));
  }

  Host host(LoadedModule());
  ASSERT_TRUE(host.OpenRead(path));
  ASSERT_EQ(host.FilterFile(), ResultOk);
  // Opened again so that the read does not rest on where the file test leaves the position.
  ASSERT_TRUE(host.OpenRead(path));
  Image back;
  ASSERT_EQ(host.ReadImage(&back), ResultOk) << "failed phase " << host.failedSelector();
  EXPECT_EQ(host.heap.liveHandles, 0);
  EXPECT_EQ(back.mode, c.mode);
  EXPECT_EQ(back.rows, image.rows);
  EXPECT_EQ(back.cols, image.cols);
  EXPECT_EQ(back.planes, image.planes);
  ASSERT_EQ(back.planeData.size(), image.planeData.size());
  const int bytes = refhost::BytesPerSample(c.mode);
  for (int p = 0; p < image.planes; ++p) {
    for (int row = 0; row < image.rows; ++row) {
      for (int col = 0; col < image.cols; ++col) {
        // at counts samples in the packed source, got counts bytes in the buffer read back. Row 2,
        // column 3 is sample 25 of the source, whatever the strides are.
        const size_t at = static_cast<size_t>(row) * image.cols + col;
        const size_t got = static_cast<size_t>(row) * static_cast<size_t>(back.rowStride) +
                           static_cast<size_t>(col) * static_cast<size_t>(back.sampleStride);
        const auto& want = image.planeData[static_cast<size_t>(p)];
        const auto& have = back.planeData[static_cast<size_t>(p)];
        // A sample's last byte is at got + bytes - 1, so this must hold before either branch reads
        // it.
        ASSERT_LT(got + bytes - 1, have.size());
        if (bytes == 1) {
          ASSERT_EQ(have[got], want[at]) << "plane " << p << " row " << row << " col " << col;
        } else {
          // The source holds only 0 and 32768, which must come back as 0 and 65535. With just the
          // two ends in use, the comparison needs no rounding rule.
          const int h = want[2 * at] | (want[2 * at + 1] << 8);
          const int s = have[got] | (have[got + 1] << 8);
          ASSERT_EQ(s, h == 0 ? 0 : 65535) << "plane " << p << " row " << row << " col " << col;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, EndToEndRoundTrip,
                         ::testing::Values(RoundTrip{"Verbatim8Rgb", false, ModeRGB, 3},
                                           RoundTrip{"RunLength8Rgb", true, ModeRGB, 3},
                                           RoundTrip{"Verbatim8Gray", false, ModeGray, 1},
                                           RoundTrip{"RunLength8Gray", true, ModeGray, 1},
                                           RoundTrip{"Verbatim16Gray", false, ModeGray16, 1},
                                           RoundTrip{"RunLength16Rgb", true, ModeRGB16, 3}),
                         [](const ::testing::TestParamInfo<RoundTrip>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
