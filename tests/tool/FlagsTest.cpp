// --channels, --drop-alpha and --depth on encode and decode, through the
// real program, and the one note encode gives when 16-bit samples will not
// come back exactly through the module's host range (and only then).
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunResult;
using tooltest::RunTool;
using tooltest::Samples;

// Takes one value from the text sgitool info prints. The key is matched with the newline before it
// and the colon after it, so "bpc" cannot match inside a longer key, and a key on the very first
// line is not found. A missing key gives an empty string, which then fails the comparison in the
// caller.
std::string InfoValue(const std::string& info, const std::string& key) {
  const size_t at = info.find("\n" + key + ": ");
  if (at == std::string::npos) return "";
  // The 3 is the newline, the colon and the space: for "zsize" the value starts 8 characters past
  // the match. On a last line without a newline, find gives npos and substr takes the rest of the
  // text.
  const size_t start = at + key.size() + 3;
  return info.substr(start, info.find('\n', start) - start);
}

struct FlagCase {
  const char* name;
  uint32_t channels;
  std::vector<std::string> flags;
  int status;
  const char* zsize;  // of the encoded file, when it succeeds
  const char* bpc;
  const char* message;  // a piece of stderr when it fails
};

// A status of 0 has zsize and bpc compared with the encoded file; any other status has message
// looked for in stderr instead, so the fields of the other outcome stay empty.
const FlagCase FlagCases[] = {
    {"gray+alpha to RGBA", 2, {"--channels", "rgba"}, 0, "4", "1", ""},
    {"gray to RGB", 1, {"--channels", "rgb"}, 0, "3", "1", ""},
    {"gray+alpha to RGB keeps its alpha unless asked",
     2,
     {"--channels", "rgb"},
     1,
     "",
     "",
     "--drop-alpha"},
    {"gray+alpha to RGB dropping alpha", 2, {"--channels", "rgb", "--drop-alpha"}, 0, "3", "1", ""},
    {"RGBA without its alpha", 4, {"--drop-alpha"}, 0, "3", "1", ""},
    {"8 to 16 bits", 3, {"--depth", "16"}, 0, "3", "2", ""},
};

TEST(ToolFlags, ChannelsAndDepthOnEncode) {
  for (const FlagCase& c : FlagCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case: the check that a refused encode leaves no out.sgi would fail
    // if an earlier case's file were still there.
    TempDir dir;
    ASSERT_TRUE(WriteBytes(dir.File("in.pam"),
                           tooltest::PnmBytes(tooltest::Pattern(7, 5, c.channels, 255, 3), true)));
    std::vector<std::string> args = {"encode", "-q", dir.File("in.pam"), dir.File("out.sgi")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(testsupport::FileExists(dir.File("out.sgi")));
      continue;
    }
    const RunResult info = RunTool({"info", dir.File("out.sgi")});
    EXPECT_EQ(InfoValue(info.out, "zsize"), c.zsize) << info.out;
    EXPECT_EQ(InfoValue(info.out, "bpc"), c.bpc) << info.out;
  }
}

TEST(ToolFlags, DecodeToGrayEightBitFromSixteenBitRgba) {
  TempDir dir;
  const Samples image = tooltest::Pattern(6, 4, 4, 65535, 8);
  ASSERT_TRUE(WriteBytes(dir.File("in.pam"), tooltest::PnmBytes(image, true)));
  ASSERT_EQ(RunTool({"encode", "-q", dir.File("in.pam"), dir.File("a.sgi")}).exitCode, 0);
  // Gray has no place for the alpha of this four-channel file, so without --drop-alpha the decode
  // must stop with status 1, as encode does.
  const RunResult refused =
      RunTool({"decode", "--channels", "gray", dir.File("a.sgi"), dir.File("a.pgm")});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  const RunResult r = RunTool({"decode", "-q", "--channels", "gray", "--drop-alpha", "--depth", "8",
                               dir.File("a.sgi"), dir.File("a.pgm")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Samples gray;
  ASSERT_TRUE(tooltest::ParsePnm(testsupport::ReadBytes(dir.File("a.pgm")), &gray));
  EXPECT_EQ(gray.channels, 1u);
  EXPECT_EQ(gray.maxval, 255u);
  EXPECT_EQ(gray.width, 6u);
}

// Every 16-bit sample is stored as it is, whatever its MAXVAL: no note of
// samples that will not come back, and the file holds the values.
TEST(ToolFlags, SixteenBitSamplesAreStoredAsTheyAreWithoutANote) {
  // The pairs are MAXVAL and samples. The last one has no sample above 7 under a MAXVAL of 65535,
  // so a MAXVAL guessed from the largest sample would be caught.
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> cases = {
      {4095, {0, 1, 2, 4095}}, {65535, {0, 65535, 32768, 1}}, {65535, {1, 3, 5, 7}}};
  for (const auto& [maxval, values] : cases) {
    TempDir dir;
    Samples s;
    s.width = 4;
    s.height = 1;
    s.channels = 1;
    s.maxval = maxval;
    s.values = values;
    ASSERT_TRUE(WriteBytes(dir.File("in.pam"), tooltest::PnmBytes(s, true)));
    for (const char* storage : {"--rle", "--verbatim"}) {
      // Run without -q, so that a note, if one were given, would reach stderr and fail the
      // comparison with the empty string below.
      const RunResult r = RunTool({"encode", storage, dir.File("in.pam"), dir.File("out.sgi")});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const RunResult back = RunTool({"decode", "-q", dir.File("out.sgi"), dir.File("back.pam")});
      ASSERT_EQ(back.exitCode, 0) << back.err;
      Samples decoded;
      ASSERT_TRUE(tooltest::ParsePnm(testsupport::ReadBytes(dir.File("back.pam")), &decoded));
      EXPECT_EQ(decoded.maxval, maxval);
      EXPECT_EQ(decoded.values, values);
    }
  }
}

}  // namespace

#endif
