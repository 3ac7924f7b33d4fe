// Files the module writes, read by other SGI readers: Pillow (Debian's
// python3-pil under /usr/bin/python3) and ImageMagick (Debian's convert).
// Each must find exactly the host's pixels (8-bit) or their scaled values
// (16-bit). Pillow reads 16-bit SGI files into 8-bit images, keeping each
// sample's high byte, so there the scaled value's high byte is compared.
// Pillow takes 1, 3 and 4 planes only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/write/WriteTestSupport.h"

#if !defined(_WIN32)
#include <unistd.h>

namespace {

using writetest::MakeImage;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kConvert = "/usr/bin/convert";

// Dumps the image Pillow reads: a line "mode width height bands", then each
// band's samples, one byte each.
constexpr const char* kPillowDump = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
with open(sys.argv[2], "wb") as out:
    out.write(("%s %d %d %d\n" % (im.mode, im.size[0], im.size[1], len(im.getbands()))).encode())
    for band in im.split():
        out.write(band.tobytes())
)";

bool Runs(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

bool HavePillow() {
  return access(kPython, X_OK) == 0 && Runs(std::string(kPython) + " -c 'import PIL' 2>/dev/null");
}

bool HaveConvert() {
  return access(kConvert, X_OK) == 0 && Runs(std::string(kConvert) + " -version >/dev/null 2>&1");
}

// top: the largest 16-bit host value used. ImageMagick 6 reads a 16-bit
// sample of 65535 (the host's 32768, scaled) as 0 and warns of a colormap
// index, though the file has no colormap; its images stop at 32767.
uint16_t Gradient(bool wide, uint16_t top, int p, int r, int c) {
  if (!wide) {
    return static_cast<uint16_t>((p * 80 + r * 3 + (c / 4) * 4 + (c % 7 == 0 ? 1 : 0)) & 0xFF);
  }
  if (c == 0) return 0;
  if (c == 1) return top;
  return static_cast<uint16_t>((p * 9001 + r * 311 + c * 97) % (top + 1u));
}

struct InteropCase {
  bool wide;
  int planes;
  bool runLength;
};

std::vector<InteropCase> Cases(const std::vector<int>& planes) {
  std::vector<InteropCase> cases;
  for (bool wide : {false, true}) {
    for (int p : planes) {
      for (bool runLength : {true, false}) cases.push_back({wide, p, runLength});
    }
  }
  return cases;
}

std::string Describe(const InteropCase& c) {
  return std::to_string(c.wide ? 16 : 8) + "-bit, " + std::to_string(c.planes) + " planes, " +
         (c.runLength ? "run-length" : "verbatim");
}

class InteropTest : public ::testing::Test {
 protected:
  refhost::Image WriteCase(const InteropCase& c, const std::string& path, uint16_t top) {
    const auto image =
        MakeImage(writetest::ModeFor(c.planes, c.wide), 19, 133, c.planes,
                  [&](int p, int r, int col) { return Gradient(c.wide, top, p, r, col); });
    refhost::Host host(testsupport::LoadedModule());
    const auto written = writetest::WriteFile(&host, path, image, c.runLength);
    EXPECT_EQ(written.code, ResultOk);
    return image;
  }
  testsupport::TempDir dir;
};

TEST_F(InteropTest, PillowReadsTheHostsPixels) {
  if (!HavePillow()) GTEST_SKIP() << "no Pillow under " << kPython << " (Debian's python3-pil)";
  const std::string script = dir.File("dump.py");
  ASSERT_TRUE(testsupport::WriteBytes(
      script, std::vector<uint8_t>(kPillowDump,
                                   kPillowDump + std::char_traits<char>::length(kPillowDump))));
  for (const InteropCase& c : Cases({1, 3, 4})) {
    SCOPED_TRACE(Describe(c));
    const std::string sgi = dir.File("pillow.sgi"), dump = dir.File("pillow.dump");
    const auto image = WriteCase(c, sgi, 32768);
    ASSERT_TRUE(Runs(std::string(kPython) + " " + script + " " + sgi + " " + dump));
    const std::vector<uint8_t> out = testsupport::ReadBytes(dump);
    const auto eol = std::find(out.begin(), out.end(), '\n');
    ASSERT_NE(eol, out.end());
    const std::string head(out.begin(), eol);
    const char* mode = c.planes == 1 ? "L" : c.planes == 3 ? "RGB" : "RGBA";
    EXPECT_EQ(head, std::string(mode) + " 133 19 " + std::to_string(c.planes));
    const size_t at = static_cast<size_t>(eol - out.begin()) + 1;
    ASSERT_EQ(out.size() - at, static_cast<size_t>(c.planes) * 19 * 133);
    for (int p = 0; p < c.planes; ++p) {
      for (int r = 0; r < 19; ++r) {
        for (int col = 0; col < 133; ++col) {
          const uint16_t host = writetest::SampleAt(image, p, r, col);
          const uint16_t want = c.wide ? writetest::Scaled(host) >> 8 : host;
          ASSERT_EQ(out[at + (static_cast<size_t>(p) * 19 + r) * 133 + col], want)
              << "plane " << p << " row " << r << " col " << col;
        }
      }
    }
  }
}

// ImageMagick writes what it read as a PAM: interleaved samples, top row
// first, big-endian at 16 bits. It shows one plane as RGB with three equal
// channels, and of two planes it keeps the first alone, likewise as RGB.
TEST_F(InteropTest, ImageMagickReadsTheHostsPixels) {
  if (!HaveConvert()) GTEST_SKIP() << "no ImageMagick at " << kConvert << " (Debian's imagemagick)";
  for (const InteropCase& c : Cases({1, 2, 3, 4})) {
    SCOPED_TRACE(Describe(c));
    const std::string sgi = dir.File("magick.sgi"), pam = dir.File("magick.pam");
    const auto image = WriteCase(c, sgi, 32767);
    ASSERT_TRUE(Runs(std::string(kConvert) + " " + sgi + " -depth " + (c.wide ? "16" : "8") +
                     " pam:" + pam + " 2>/dev/null"));
    const std::vector<uint8_t> out = testsupport::ReadBytes(pam);
    const std::string text(out.begin(), out.end());
    const size_t end = text.find("ENDHDR\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = text.substr(0, end);
    int width = 0, height = 0, depth = 0, maxval = 0;
    for (const char* key : {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"}) {
      const size_t k = head.find(std::string(key) + " ");
      ASSERT_NE(k, std::string::npos) << key;
      const int value = std::atoi(head.c_str() + k + std::char_traits<char>::length(key) + 1);
      if (key[0] == 'W') width = value;
      if (key[0] == 'H') height = value;
      if (key[0] == 'D') depth = value;
      if (key[0] == 'M') maxval = value;
    }
    ASSERT_EQ(width, 133);
    ASSERT_EQ(height, 19);
    const int channels = c.planes < 3 ? 3 : c.planes;
    ASSERT_EQ(depth, channels);
    ASSERT_EQ(maxval, c.wide ? 65535 : 255);
    const size_t at = end + 7, unit = c.wide ? 2 : 1;
    ASSERT_EQ(out.size() - at, static_cast<size_t>(channels) * 19 * 133 * unit);
    for (int r = 0; r < 19; ++r) {
      for (int col = 0; col < 133; ++col) {
        for (int ch = 0; ch < channels; ++ch) {
          const int p = c.planes < 3 ? 0 : ch;
          const size_t k = at + ((static_cast<size_t>(r) * 133 + col) * channels + ch) * unit;
          const uint16_t got = c.wide ? static_cast<uint16_t>(out[k] << 8 | out[k + 1]) : out[k];
          const uint16_t host = writetest::SampleAt(image, p, r, col);
          const uint16_t want = c.wide ? writetest::Scaled(host) : host;
          ASSERT_EQ(got, want) << "plane " << p << " row " << r << " col " << col;
        }
      }
    }
  }
}

}  // namespace

#endif  // !_WIN32
