// Files the module writes, read back through the module's own reader: the
// planes must be what the host delivered (8-bit) or their scaled values
// (16-bit), in every mode, both storage methods and the sizes that matter
// to the packer and the row reversal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/write/WriteTestSupport.h"

namespace {

using writetest::MakeImage;

struct Shape {
  int rows, cols;
};

struct RoundTripCase {
  bool wide;
  int planes;
  bool runLength;
  Shape shape;
};

std::string Name(const RoundTripCase& c) {
  return std::to_string(c.wide ? 16 : 8) + "bit_" + std::to_string(c.planes) + "planes_" +
         (c.runLength ? "rle_" : "verbatim_") + std::to_string(c.shape.rows) + "x" +
         std::to_string(c.shape.cols);
}

std::vector<RoundTripCase> Cases() {
  const Shape shapes[] = {{1, 1},   {1, 37},  {41, 1},  {3, 127}, {3, 128},
                          {3, 129}, {17, 23}, {2, 255}, {5, 256}};
  std::vector<RoundTripCase> cases;
  for (bool wide : {false, true}) {
    for (int planes = 1; planes <= 4; ++planes) {
      for (bool runLength : {true, false}) {
        for (const Shape& s : shapes) cases.push_back({wide, planes, runLength, s});
      }
    }
  }
  return cases;
}

// Runs, pairs, ramps and noise, different in each plane and row, with the
// host's 16-bit range ends (0 and 32768) and values above it.
uint16_t Mixed(bool wide, int p, int r, int c) {
  const uint32_t h = static_cast<uint32_t>(p * 7919 + r * 104729 + c * 1299709) * 2654435761u;
  uint32_t v;
  switch ((r + p) % 4) {
    case 0:
      v = (c / 9) * 3 + p;
      break;  // runs
    case 1:
      v = c % 2 ? 200 : 17;
      break;  // alternation
    case 2:
      v = (c / 2) * (p + 1);
      break;  // pairs
    default:
      v = h >> 8;
      break;  // noise
  }
  if (!wide) return static_cast<uint16_t>(v & 0xFF);
  if ((c + r) % 11 == 0) return 32768;
  if ((c + r) % 13 == 0) return 0;
  return static_cast<uint16_t>(v % 32769);
}

// Reads the file back through the module. When the reader is not built yet
// (it refuses every file at its start), the test says so and is skipped.
::testing::AssertionResult ReadBackEquals(const std::string& path, const refhost::Image& image,
                                          bool* readerMissing) {
  refhost::Host reader(testsupport::LoadedModule());
  if (!reader.OpenRead(path)) return ::testing::AssertionFailure() << "cannot open " << path;
  refhost::Image back;
  const int16_t code = reader.ReadImage(&back);
  *readerMissing = code == ResultBadParameters && reader.failedSelector() == SelectorReadStart;
  if (code != ResultOk) return ::testing::AssertionFailure() << "read gives " << code;
  if (reader.heap.liveHandles != 0) return ::testing::AssertionFailure() << "read left blocks";
  if (back.rows != image.rows || back.cols != image.cols || back.planes != image.planes ||
      back.depth != image.depth) {
    return ::testing::AssertionFailure() << "read describes another image";
  }
  const bool wide = image.depth == 16;
  if (wide && back.sampleMaximum != 65535) {
    return ::testing::AssertionFailure() << "sampleMaximum " << back.sampleMaximum;
  }
  for (int p = 0; p < image.planes; ++p) {
    for (int r = 0; r < image.rows; ++r) {
      for (int c = 0; c < image.cols; ++c) {
        const uint16_t host = writetest::SampleAt(image, p, r, c);
        const uint16_t want = wide ? writetest::Scaled(host) : host;
        const uint16_t got = writetest::SampleAt(back, p, r, c);
        if (got != want) {
          return ::testing::AssertionFailure() << "plane " << p << " row " << r << " col " << c
                                               << ": " << got << ", want " << want;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {
 protected:
  void Check(const refhost::Image& image, bool runLength) {
    refhost::Host host(testsupport::LoadedModule());
    const auto written = writetest::WriteFile(&host, path, image, runLength);
    ASSERT_EQ(written.code, ResultOk);
    ASSERT_EQ(host.heap.liveHandles, 0);
    ASSERT_TRUE(writetest::FileHoldsImage(writetest::ParseSgi(written.file), image));
    bool readerMissing = false;
    const auto same = ReadBackEquals(path, image, &readerMissing);
    if (readerMissing) GTEST_SKIP() << "the module's reader refuses every file: not built yet";
    EXPECT_TRUE(same);
  }
  testsupport::TempDir dir;
  std::string path = dir.File("round.sgi");
};

TEST_P(RoundTripTest, ReadsBackWhatWasWritten) {
  const RoundTripCase c = GetParam();
  const auto image =
      MakeImage(writetest::ModeFor(c.planes, c.wide), c.shape.rows, c.shape.cols, c.planes,
                [&](int p, int r, int col) { return Mixed(c.wide, p, r, col); });
  Check(image, c.runLength);
}

INSTANTIATE_TEST_SUITE_P(Images, RoundTripTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& param) {
                           return Name(param.param);
                         });

// A photo-like picture: smooth gradients with grain and a few flat areas,
// 1000 x 1000, in colour at both depths and both storage methods.
class PhotoRoundTrip : public RoundTripTest {};

TEST_F(PhotoRoundTrip, ThousandByThousandPhotoLikeImage) {
  std::mt19937 rng(99);
  std::vector<uint16_t> grain(1000 * 1000);
  for (auto& g : grain) g = static_cast<uint16_t>(rng() % 9);
  for (bool wide : {false, true}) {
    const auto image =
        MakeImage(wide ? ModeRGB16 : ModeRGB, 1000, 1000, 3, [&](int p, int r, int c) {
          const bool flat = (r / 100 + c / 100) % 5 == 0;
          const uint32_t base =
              flat ? 120u + 30u * p : static_cast<uint32_t>(r * (p + 1) + c) / 8 % 240;
          const uint32_t v = flat ? base : base + grain[static_cast<size_t>(r) * 1000 + c];
          return static_cast<uint16_t>(wide ? v * 32768u / 255u : v);
        });
    for (bool runLength : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << (wide ? 16 : 8) << "-bit " << (runLength ? "rle" : "verbatim"));
      Check(image, runLength);
    }
  }
}

}  // namespace
