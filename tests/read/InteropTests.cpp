// Files written by other SGI writers, read to exactly the samples they were
// given. The tools run as black boxes: a PAM or raw buffer of known samples
// goes in, an SGI file comes out, and the test looks at what the tool chose
// (storage, bpc, planes) before comparing.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/read/ReadHelpers.h"

namespace {

using readtest::Bytes;

constexpr int kCols = 37;  // odd, and longer than one packet's worth of some runs
constexpr int kRows = 11;

bool RunTool(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool HaveImageMagick() {
  return RunTool("command -v convert");
}
bool HavePillow() {
  return RunTool("/usr/bin/python3 -c 'import PIL'");
}

// Samples with runs and literals: channel c, row r (0 = top), column x.
uint16_t Sample(int c, int r, int x, bool wide) {
  const int run = (x / 5 + r) % 3 == 0 ? 0 : x;  // some stretches repeat
  const unsigned v = static_cast<unsigned>(c * 53 + r * 17 + run * 29 + (run * run) % 7);
  return wide ? static_cast<uint16_t>(v * 211 % 65536) : static_cast<uint16_t>(v % 256);
}

const char* TupleType(int channels) {
  switch (channels) {
    case 1:
      return "GRAYSCALE";
    case 2:
      return "GRAYSCALE_ALPHA";
    case 3:
      return "RGB";
    default:
      return "RGB_ALPHA";
  }
}

// Interleaved samples, top row first, as PAM and Pillow's raw modes take them.
Bytes Interleaved(int channels, bool wide) {
  Bytes out;
  for (int r = 0; r < kRows; ++r)
    for (int x = 0; x < kCols; ++x)
      for (int c = 0; c < channels; ++c) {
        const uint16_t v = Sample(c, r, x, wide);
        if (wide) out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
      }
  return out;
}

Bytes Pam(int channels, bool wide) {
  const std::string head = "P7\nWIDTH " + std::to_string(kCols) + "\nHEIGHT " +
                           std::to_string(kRows) + "\nDEPTH " + std::to_string(channels) +
                           "\nMAXVAL " + (wide ? "65535" : "255") + "\nTUPLTYPE " +
                           TupleType(channels) + "\nENDHDR\n";
  Bytes out(head.begin(), head.end());
  const Bytes samples = Interleaved(channels, wide);
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

// One source channel as the host should receive it: top row first, host order.
Bytes HostPlane(int channel, bool wide) {
  Bytes out;
  for (int r = 0; r < kRows; ++r)
    for (int x = 0; x < kCols; ++x) {
      const uint16_t v = Sample(channel, r, x, wide);
      if (wide) {
        const Bytes word = readtest::HostWords({v});
        out.insert(out.end(), word.begin(), word.end());
      } else {
        out.push_back(static_cast<uint8_t>(v));
      }
    }
  return out;
}

struct Written {
  uint8_t storage;
  uint8_t bpc;
  uint16_t dimension;
  uint16_t zsize;
};

Written HeaderOf(const Bytes& file) {
  return {file[2], file[3], static_cast<uint16_t>(file[4] << 8 | file[5]),
          static_cast<uint16_t>(file[10] << 8 | file[11])};
}

// Reads the file through the module and compares with the source channels,
// mapped onto the planes the tool wrote.
void ExpectSamples(const std::string& path, int channels, bool wide) {
  const Bytes file = testsupport::ReadBytes(path);
  ASSERT_GE(file.size(), 512u);
  const Written w = HeaderOf(file);
  std::vector<int> sources;  // source channel of each file plane
  if (w.zsize == channels || (w.dimension == 2 && channels == 1)) {
    for (int c = 0; c < channels; ++c) sources.push_back(c);
  } else if (channels == 2 && w.zsize == 4) {
    sources = {0, 0, 0, 1};  // gray with alpha stored as colour with alpha
  } else {
    FAIL() << "the tool wrote " << w.zsize << " planes for " << channels << " channels";
  }

  refhost::Host host(testsupport::LoadedModule());
  ASSERT_TRUE(host.OpenRead(path));
  refhost::Image image;
  ASSERT_EQ(host.ReadImage(&image), ResultOk) << refhost::ResultText(host.failedSelector());
  EXPECT_EQ(host.heap.liveHandles, 0);
  EXPECT_EQ(image.rows, kRows);
  EXPECT_EQ(image.cols, kCols);
  EXPECT_EQ(image.depth, wide ? 16 : 8);
  ASSERT_EQ(image.planes, static_cast<int16_t>(sources.size()));
  ASSERT_EQ(image.planeData.size(), sources.size());
  for (size_t p = 0; p < sources.size(); ++p) {
    EXPECT_EQ(image.planeData[p], HostPlane(sources[p], wide)) << "plane " << p;
  }
}

struct ToolCase {
  int channels;
  bool wide;
  bool runLength;
};

std::string Name(const ToolCase& c) {
  return std::string(TupleType(c.channels)) + (c.wide ? "_16" : "_8") +
         (c.runLength ? "_RunLength" : "_Verbatim");
}

class ImageMagickWrites : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ImageMagickWrites, ReadsBackExactSamples) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  const ToolCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string in = dir.File("in.pam");
  const std::string out = dir.File("out.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(in, Pam(c.channels, c.wide)));
  ASSERT_TRUE(RunTool("convert " + in + " -depth " + (c.wide ? "16" : "8") + " -compress " +
                      (c.runLength ? "RLE" : "None") + " " + out));
  const Written w = HeaderOf(testsupport::ReadBytes(out));
  EXPECT_EQ(w.bpc, c.wide ? 2 : 1);
  if (c.wide && c.runLength && w.storage == 0) {
    // This writer stores 16-bit images verbatim whatever it is asked.
    RecordProperty("storage", "verbatim although run-length was asked for");
  } else {
    EXPECT_EQ(w.storage != 0, c.runLength);
  }
  ExpectSamples(out, c.channels, c.wide);
}

std::vector<ToolCase> AllKinds() {
  std::vector<ToolCase> cases;
  for (int channels = 1; channels <= 4; ++channels)
    for (bool wide : {false, true})
      for (bool runLength : {true, false}) cases.push_back({channels, wide, runLength});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageMagickWrites, ::testing::ValuesIn(AllKinds()),
                         [](const auto& param) { return Name(param.param); });

// Pillow writes 8-bit gray, RGB and RGBA, verbatim only.
class PillowWrites : public ::testing::TestWithParam<int> {};

TEST_P(PillowWrites, ReadsBackExactSamples) {
  if (!HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL is not installed";
  const int channels = GetParam();
  const char* mode = channels == 1 ? "L" : channels == 3 ? "RGB" : "RGBA";
  testsupport::TempDir dir;
  const std::string raw = dir.File("in.raw");
  const std::string out = dir.File("out.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(raw, Interleaved(channels, false)));
  const std::string script = "from PIL import Image; Image.frombytes('" + std::string(mode) +
                             "', (" + std::to_string(kCols) + ", " + std::to_string(kRows) +
                             "), open('" + raw + "', 'rb').read()).save('" + out + "')";
  ASSERT_TRUE(RunTool("/usr/bin/python3 -c \"" + script + "\""));
  const Written w = HeaderOf(testsupport::ReadBytes(out));
  EXPECT_EQ(w.storage, 0);
  EXPECT_EQ(w.bpc, 1);
  ExpectSamples(out, channels, false);
}

INSTANTIATE_TEST_SUITE_P(Modes, PillowWrites, ::testing::Values(1, 3, 4),
                         [](const auto& param) { return std::to_string(param.param) + "Planes"; });

}  // namespace

#endif  // !_WIN32
