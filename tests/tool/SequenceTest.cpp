// Numbered sequences through the real binary: inputs named by %0Nd or a
// run of '#', found on disk or given by --frames; outputs in -o DIR under
// their input's name, a --name pattern, or an output pattern in place of
// the output name; each output from the input of its own frame number.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunResult;
using tooltest::RunTool;

// Each frame's image is as wide as its number makes it, so an output tells
// which input it came from.
uint32_t WidthOf(int64_t frame) {
  return static_cast<uint32_t>(frame % 13 + 1);
}

// The width of an SGI file (its header's xsize) or of a PGM.
uint32_t WidthOfFile(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  if (bytes.size() >= 512 && bytes[0] == 0x01 && bytes[1] == 0xDA)
    return uint32_t{bytes[6]} << 8 | bytes[7];
  tooltest::Samples image;
  return tooltest::ParsePnm(bytes, &image) ? image.width : 0;
}

// The frames on disk: shot.0001.pgm ... and names that are no frame of
// shot.%04d.pgm (too few digits, a needless leading zero, letters).
void WriteFrames(const TempDir& dir) {
  for (const int64_t frame : {1, 2, 3, 10, 12345}) {
    char name[32];
    std::snprintf(name, sizeof(name), "shot.%04lld.pgm", static_cast<long long>(frame));
    ASSERT_TRUE(
        WriteBytes(dir.File(name),
                   tooltest::PnmBytes(tooltest::Pattern(WidthOf(frame), 2, 1, 255, 1), false)));
  }
  const std::vector<uint8_t> other = tooltest::PnmBytes(tooltest::Pattern(20, 2, 1, 255, 1), false);
  for (const char* name : {"shot.001.pgm", "shot.00004.pgm", "shot.abcd.pgm", "shot.0005.png"})
    ASSERT_TRUE(WriteBytes(dir.File(name), other));
}

TEST(ToolSequence, FramesInAreFramesOut) {
  TempDir dir;
  WriteFrames(dir);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // names in the test's folder: -o's word and those with a dot
    std::string folder;
    std::vector<std::pair<std::string, int64_t>> outputs;  // name in folder, frame
  };
  const Case cases[] = {
      {"input pattern, -o DIR",
       {"encode", "-q", "shot.%04d.pgm", "-o", "a"},
       "a",
       {{"shot.0001.sgi", 1},
        {"shot.0002.sgi", 2},
        {"shot.0003.sgi", 3},
        {"shot.0010.sgi", 10},
        {"shot.12345.sgi", 12345}}},
      {"hashes, --frames, --name",
       {"encode", "-q", "shot.####.pgm", "-o", "b", "--name", "f.%02d.sgi", "--frames", "2-3"},
       "b",
       {{"f.02.sgi", 2}, {"f.03.sgi", 3}}},
      {"one frame",
       {"encode", "-q", "shot.####.pgm", "-o", "c", "--frames", "10"},
       "c",
       {{"shot.0010.sgi", 10}}},
      {"output pattern",
       {"encode", "-q", "-j", "2", "shot.%04d.pgm", "d/x.#.sgi"},
       "d",
       {{"x.1.sgi", 1}, {"x.2.sgi", 2}, {"x.3.sgi", 3}, {"x.10.sgi", 10}, {"x.12345.sgi", 12345}}},
      {"decode through output patterns, the format by the name",
       {"decode", "-q", "d/x.#.sgi", "e/back.%03d.pgm"},
       "e",
       {{"back.001.pgm", 1},
        {"back.002.pgm", 2},
        {"back.003.pgm", 3},
        {"back.010.pgm", 10},
        {"back.12345.pgm", 12345}}},
      {"--name with the input's name",
       {"encode", "-q", "shot.0001.pgm", "shot.0002.pgm", "-o", "f", "--name", "%s.rgb"},
       "f",
       {{"shot.0001.rgb", 1}, {"shot.0002.rgb", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (size_t i = 1; i < args.size(); ++i) {
      const bool folder = args[i - 1] == "-o";
      if (folder || (args[i].find('.') != std::string::npos && args[i - 1] != "--name"))
        args[i] = dir.File(args[i]);
    }
    const RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> expected;
    for (const auto& [name, frame] : c.outputs) {
      expected.push_back(name);
      EXPECT_EQ(WidthOfFile(dir.File(c.folder + "/" + name)), WidthOf(frame)) << name;
    }
    std::vector<std::string> listed = tooltest::ListFolder(dir.File(c.folder));
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
  }
}

TEST(ToolSequence, UsageErrorsWriteNothing) {
  TempDir dir;
  WriteFrames(dir);
  const std::string shots = dir.File("shot.%04d.pgm");
  struct Case {
    std::vector<std::string> args;
    const char* words;
  };
  const Case cases[] = {
      {{"encode", shots, dir.File("one.sgi")}, "needs an output pattern"},
      {{"encode", dir.File("shot.0001.pgm"), "--frames", "1-2", "-o", dir.File("o")},
       "--frames applies to a numbered input"},
      {{"encode", shots, "--frames", "5-2", "-o", dir.File("o")}, "--frames takes FIRST-LAST"},
      {{"encode", shots, "--frames", "1-x", "-o", dir.File("o")}, "--frames takes FIRST-LAST"},
      {{"encode", dir.File("shot.%02d.%02d.pgm"), "-o", dir.File("o")},
       "holds more than one frame number"},
      {{"encode", dir.File("none.%04d.pgm"), "-o", dir.File("o")}, "no file matches"},
      {{"encode", dir.File("shot.0001.pgm"), dir.File("o.sgi"), "--name", "%s.sgi"},
       "give -o DIR too"},
      {{"encode", dir.File("shot.0001.pgm"), dir.File("shot.0002.pgm"), "-o", dir.File("o"),
        "--name", "same.sgi"},
       "gives every output one name"},
      {{"encode", dir.File("shot.0001.pgm"), "-o", dir.File("o"), "--name", "x.%04d.sgi"},
       "is no numbered input"},
      {{"encode", shots, "-o", dir.File("o"), "--name", "x.%04d.png"}, "encode writes SGI files"},
      {{"encode", shots, "-o", dir.File("o"), "--name", "sub/x.%04d.sgi"}, "without a folder"},
      {{"decode", dir.File("x.%04d.sgi"), dir.File("y.%04d.png"), "--to", "tiff", "--frames", "1"},
       "contradicts --name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
  }
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 9u);
}

// A name that exists is the file it names, '#' or '%' in it or not.
TEST(ToolSequence, AnExistingNameIsTakenAsItIs) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("take#1.pgm"),
                         tooltest::PnmBytes(tooltest::Pattern(5, 2, 1, 255, 1), false)));
  ASSERT_TRUE(WriteBytes(dir.File("take2.pgm"),
                         tooltest::PnmBytes(tooltest::Pattern(6, 2, 1, 255, 1), false)));
  const RunResult r = RunTool({"encode", "-q", dir.File("take#1.pgm"), dir.File("out#1.sgi")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(WidthOfFile(dir.File("out#1.sgi")), 5u);
}

}  // namespace

#endif
