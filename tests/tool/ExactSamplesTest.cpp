// Every 16-bit value through the built sgitool: a PNG and a PAM of all
// 65,536 values in 1 to 4 channels, encoded in both storages and decoded
// back, come out as they went in, with no note.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using tooltest::RunResult;
using tooltest::RunTool;
using tooltest::Samples;

Samples EveryValue(uint32_t channels) {
  Samples s;
  s.width = 256;
  s.height = 256;
  s.channels = channels;
  s.maxval = 65535;
  for (uint32_t i = 0; i < 65536; ++i)
    for (uint32_t c = 0; c < channels; ++c) s.values.push_back((i + c * 4099) & 0xFFFF);
  return s;
}

TEST(ToolExact, EverySixteenBitValueComesBackThroughEncodeAndDecode) {
  testsupport::TempDir dir;
  static const int colorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                   PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  for (uint32_t channels = 1; channels <= 4; ++channels) {
    const Samples image = EveryValue(channels);
    const std::string png = dir.File("in.png"), pam = dir.File("in.pam");
    ASSERT_TRUE(tooltest::WritePng(png, image, colorTypes[channels - 1], 16));
    ASSERT_TRUE(testsupport::WriteBytes(pam, tooltest::PnmBytes(image, true)));
    for (const std::string& input : {png, pam}) {
      for (const char* storage : {"--rle", "--verbatim"}) {
        SCOPED_TRACE(std::to_string(channels) + " channels, " + input + " " + storage);
        const std::string sgi = dir.File("out.sgi");
        const RunResult encoded = RunTool({"encode", storage, input, sgi});
        ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
        // No note of samples that will not come back; 2 planes have the
        // readers' note alone.
        if (channels == 2) {
          EXPECT_EQ(encoded.err.find("16-bit"), std::string::npos) << encoded.err;
        } else {
          EXPECT_EQ(encoded.err, "");
        }
        for (const char* format : {"back.pam", "back.png"}) {
          const std::string back = dir.File(format);
          const RunResult decoded = RunTool({"decode", "-q", sgi, back});
          ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
          Samples got;
          int depth = 0;
          if (std::string(format) == "back.png") {
            ASSERT_TRUE(tooltest::ReadPng(back, &got, &depth));
            EXPECT_EQ(depth, 16);
          } else {
            ASSERT_TRUE(tooltest::ParsePnm(testsupport::ReadBytes(back), &got));
            EXPECT_EQ(got.maxval, 65535u);
          }
          EXPECT_TRUE(got.values == image.values) << format;
        }
      }
    }
  }
}

}  // namespace

#endif
