// --max-memory through the real binary: the spellings it takes and refuses,
// the edge (a job that needs exactly the limit runs, one byte less refuses
// it), what a job is counted to need (a run-length file's own bytes
// included), and the default limit shared by the jobs of a batch.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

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

TEST(ToolMemoryLimit, SpellingsOfASize) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.pgm"),
                         tooltest::PnmBytes(tooltest::Pattern(4, 4, 1, 255, 1), false)));
  struct Case {
    const char* size;
    bool taken;
  };
  const Case cases[] = {
      {"100000000", true}, {"512M", true}, {"4G", true},         {"1.5GiB", true},
      {"1.5gib", true},    {"64k", true},  {"2MB", true},        {"1T", true},
      {"700B", true},      {"0", false},   {"0M", false},        {"0.1", false},
      {"-1", false},       {"M", false},   {"1X", false},        {"1.5.5G", false},
      {"0x10M", false},    {"1e3", false}, {"inf", false},       {"1 G", false},
      {"", false},         {"4GG", false}, {"99999999T", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const RunResult r =
        RunTool({"encode", "-q", "--max-memory", c.size, dir.File("in.pgm"), dir.File("out.sgi")});
    if (c.taken) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exitCode, 2) << r.err;
      EXPECT_NE(r.err.find("--max-memory needs a SIZE"), std::string::npos) << r.err;
    }
  }
  // --max-memory=SIZE is the same option.
  EXPECT_EQ(
      RunTool({"encode", "-q", "--max-memory=1.5GiB", dir.File("in.pgm"), dir.File("out.sgi")})
          .exitCode,
      0);
}

// Each job, with what it needs counted by hand from its image and file:
// an exact limit runs it, one byte less refuses it with both numbers.
TEST(ToolMemoryLimit, AJobNeedingExactlyTheLimitRuns) {
  TempDir dir;
  const tooltest::Samples gray = tooltest::Pattern(4, 4, 1, 255, 3);
  ASSERT_TRUE(WriteBytes(dir.File("gray.pgm"), tooltest::PnmBytes(gray, false)));
  ASSERT_EQ(RunTool({"encode", "-q", dir.File("gray.pgm"), dir.File("rle.sgi")}).exitCode, 0);
  ASSERT_EQ(RunTool({"encode", "-q", "--verbatim", dir.File("gray.pgm"), dir.File("verbatim.sgi")})
                .exitCode,
            0);
  const uint64_t rleFile = ReadBytes(dir.File("rle.sgi")).size();
  ASSERT_GT(rleFile, 512u);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // --max-memory goes in front
    uint64_t needs;
  };
  const Case cases[] = {
      // The image (16 bytes) and the module's plane (16).
      {"verbatim encode", {"encode", "--verbatim", dir.File("gray.pgm"), dir.File("o.sgi")}, 32},
      // And the run-length tables (4 rows x 8) and packed rows of at most
      // 4 samples, a count per 127 and the closing count (4 x 6).
      {"run-length encode", {"encode", dir.File("gray.pgm"), dir.File("o.sgi")}, 32 + 32 + 24},
      // The image and the module's plane.
      {"verbatim decode", {"decode", dir.File("verbatim.sgi"), dir.File("o.pgm")}, 32},
      // And the start table, the length table and the file itself, which
      // the module reads whole.
      {"run-length decode", {"decode", dir.File("rle.sgi"), dir.File("o.pgm")}, 32 + 32 + rleFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.args[0], "-q", "--max-memory", std::to_string(c.needs)};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const RunResult exact = RunTool(args);
    EXPECT_EQ(exact.exitCode, 0) << exact.err;
    args[3] = std::to_string(c.needs - 1);
    const RunResult under = RunTool(args);
    EXPECT_EQ(under.exitCode, 1);
    EXPECT_NE(under.err.find("too large: 4 x 4 x 1 needs " + std::to_string(c.needs) +
                             " B, the limit is " + std::to_string(c.needs - 1) + " B"),
              std::string::npos)
        << under.err;
  }
}

// sgitool's default limit: half the memory, at most 4 GiB.
uint64_t DefaultLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t half = uint64_t{4} << 30;
  if (pages > 0 && pageSize > 0) half = uint64_t(pages) * uint64_t(pageSize) / 2;
  return std::min(half, uint64_t{4} << 30);
}

// A PNG whose header claims width x height RGB and whose data then stops:
// read alone it is truncated, but a job that may not hold the image is
// refused from the header first.
std::vector<uint8_t> PngClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> b;
  const auto be32 = [&b](uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const int v : {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})
    b.push_back(static_cast<uint8_t>(v));
  be32(13);
  const size_t type = b.size();
  for (const char c : {'I', 'H', 'D', 'R'}) b.push_back(static_cast<uint8_t>(c));
  be32(width);
  be32(height);
  for (const uint8_t v : {8, 2, 0, 0, 0}) b.push_back(v);  // 8-bit RGB
  be32(static_cast<uint32_t>(crc32(0, b.data() + type, 4 + 13)));
  // The image data begins (empty), so a reader gets past the header.
  be32(0);
  for (const char c : {'I', 'D', 'A', 'T'}) b.push_back(static_cast<uint8_t>(c));
  be32(static_cast<uint32_t>(crc32(0, b.data() + b.size() - 4, 4)));
  return b;
}

// The default limit is the batch's: its N worker processes get a share
// each, so a job that the whole limit allows is refused among N.
TEST(ToolMemoryLimit, TheDefaultLimitIsSharedByTheJobsOfABatch) {
  TempDir dir;
  // 6000 x 6000 RGB needs about 241 MiB to encode: within any default
  // limit of at least 256 MiB, beyond its share among 64 jobs.
  const uint64_t limit = DefaultLimit();
  if (limit < (uint64_t{256} << 20)) GTEST_SKIP() << "a default limit below 256 MiB";
  const int jobs = static_cast<int>(std::min<uint64_t>(4096, limit / (uint64_t{200} << 20) + 1));
  ASSERT_TRUE(WriteBytes(dir.File("claim.png"), PngClaiming(6000, 6000)));
  const RunResult alone = RunTool({"encode", "-q", dir.File("claim.png"), dir.File("alone.sgi")});
  EXPECT_EQ(alone.exitCode, 1);
  EXPECT_NE(alone.err.find("truncated"), std::string::npos) << alone.err;
  EXPECT_EQ(alone.err.find("too large"), std::string::npos) << alone.err;

  std::vector<std::string> args = {"encode", "-q",           "-j", std::to_string(jobs),
                                   "-o",     dir.File("out")};
  const tooltest::Samples small = tooltest::Pattern(3, 3, 1, 255, 1);
  for (int i = 1; i < jobs; ++i) {
    const std::string name = dir.File("small" + std::to_string(i) + ".pgm");
    ASSERT_TRUE(WriteBytes(name, tooltest::PnmBytes(small, false)));
    args.push_back(name);
  }
  args.push_back(dir.File("claim.png"));
  const RunResult batch = RunTool(args);
  EXPECT_EQ(batch.exitCode, 1);
  EXPECT_NE(batch.err.find("claim.png: too large: 6000 x 6000 x 3 needs 241.3 MiB"),
            std::string::npos)
      << batch.err;
  EXPECT_NE(batch.err.find("encoded " + std::to_string(jobs - 1) + " of " + std::to_string(jobs) +
                           " files; 1 failed"),
            std::string::npos)
      << batch.err;
  // --max-memory is each job's own.
  args.insert(args.begin() + 1, {"--max-memory", std::to_string(limit)});
  const RunResult given = RunTool(args);
  EXPECT_EQ(given.err.find("too large"), std::string::npos) << given.err;
}

}  // namespace

#endif
