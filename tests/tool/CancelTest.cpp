// Ctrl-C during a large conversion: sgitool answers the module's cancel
// question, removes its temporary file and leaves an existing output as it
// was. stderr is a pseudo-terminal, so the progress bar shows when the
// module has reported its first plane; the signal goes then.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

const std::vector<uint8_t> Keep = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

// A big file of zero samples after a real header, made sparse so the test
// writes almost nothing.
bool SparseFile(const std::string& path, const std::vector<uint8_t>& header, off_t total) {
  if (!WriteBytes(path, header)) return false;
  return truncate(path.c_str(), total) == 0;
}

tooltest::RunResult InterruptAfterFirstPlane(const std::vector<std::string>& args, int signal) {
  bool sent = false;
  return tooltest::RunToolOnTerminal(args, [&](const std::string& soFar, pid_t pid) {
    if (!sent && soFar.find("planes") != std::string::npos) {
      kill(pid, signal);
      sent = true;
    }
  });
}

void ExpectCancelledCleanly(const tooltest::RunResult& r, const TempDir& dir,
                            const std::string& output, size_t files) {
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.err.find("sgitool: cancelled"), std::string::npos) << r.err;
  EXPECT_EQ(ReadBytes(output), Keep);
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), files);  // no temporary file left
}

TEST(ToolCancel, InterruptDuringDecodeOfLargeImage) {
  TempDir dir;
  testsupport::HeaderFields f;
  f.bpc = 2;
  f.dimension = 3;
  f.xsize = 8000;
  f.ysize = 8000;
  f.zsize = 3;
  f.pixmax = 65535;
  ASSERT_TRUE(SparseFile(dir.File("big.sgi"), testsupport::MakeHeader(f),
                         512 + off_t{8000} * 8000 * 2 * 3));
  ASSERT_TRUE(WriteBytes(dir.File("out.pam"), Keep));
  const auto r =
      InterruptAfterFirstPlane({"decode", dir.File("big.sgi"), dir.File("out.pam")}, SIGINT);
  ExpectCancelledCleanly(r, dir, dir.File("out.pam"), 2);
}

// Ctrl-C reaches a batch's worker processes too: each stops its
// conversion, the files that finished stand whole, and every one that did
// not is told as cancelled, on its line and in the summary, not as failed.
TEST(ToolCancel, InterruptedBatchTellsWhatWasCancelled) {
  TempDir dir;
  testsupport::HeaderFields f;
  f.bpc = 2;
  f.dimension = 3;
  f.xsize = 3000;
  f.ysize = 3000;
  f.zsize = 3;
  f.pixmax = 65535;
  std::vector<std::string> args = {"decode", "-j", "2", "-o", dir.File("out"), "--to", "pam"};
  constexpr int Files = 8;
  for (int i = 0; i < Files; ++i) {
    const std::string name = dir.File("in" + std::to_string(i) + ".sgi");
    ASSERT_TRUE(SparseFile(name, testsupport::MakeHeader(f), 512 + off_t{3000} * 3000 * 2 * 3));
    args.push_back(name);
  }
  bool sent = false;
  const tooltest::RunResult r = tooltest::RunToolOnTerminal(
      args,
      [&](const std::string& soFar, pid_t pid) {
        if (!sent && soFar.find("[1/") != std::string::npos) {
          kill(-pid, SIGINT);
          sent = true;
        }
      },
      true);
  ASSERT_TRUE(sent) << r.err;
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_EQ(r.err.find("FAILED"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
  const std::vector<std::string> outputs = tooltest::ListFolder(dir.File("out"));
  const std::string summary = "decoded " + std::to_string(outputs.size()) + " of " +
                              std::to_string(Files) + " files; " +
                              std::to_string(Files - outputs.size()) + " cancelled";
  EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
  EXPECT_LT(outputs.size(), size_t{Files});
  for (const std::string& name : outputs) {
    EXPECT_NE(name[0], '.') << name;
    EXPECT_EQ(
        ReadBytes(dir.File("out/" + name)).size(),
        std::string("P7\nWIDTH 3000\nHEIGHT 3000\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n")
                .size() +
            size_t{3000} * 3000 * 6)
        << name;
  }
}

TEST(ToolCancel, TerminateDuringEncodeOfLargeImage) {
  TempDir dir;
  const std::string header = "P7\nWIDTH 8000\nHEIGHT 8000\nDEPTH 3\nMAXVAL 65535\nENDHDR\n";
  ASSERT_TRUE(SparseFile(dir.File("big.pam"), std::vector<uint8_t>(header.begin(), header.end()),
                         static_cast<off_t>(header.size()) + off_t{8000} * 8000 * 2 * 3));
  ASSERT_TRUE(WriteBytes(dir.File("out.sgi"), Keep));
  const auto r = InterruptAfterFirstPlane(
      {"encode", "--verbatim", dir.File("big.pam"), dir.File("out.sgi")}, SIGTERM);
  ExpectCancelledCleanly(r, dir, dir.File("out.sgi"), 2);
}

// A second Ctrl-C while the first is being answered ends the process at
// once; it still removes the temporary file first.
TEST(ToolCancel, SecondInterruptStillLeavesNoPartialOutput) {
  TempDir dir;
  testsupport::HeaderFields f;
  f.bpc = 1;
  f.dimension = 3;
  f.xsize = 8000;
  f.ysize = 8000;
  f.zsize = 4;
  ASSERT_TRUE(
      SparseFile(dir.File("big.sgi"), testsupport::MakeHeader(f), 512 + off_t{8000} * 8000 * 4));
  ASSERT_TRUE(WriteBytes(dir.File("out.png"), Keep));
  bool sent = false;
  const auto r =
      tooltest::RunToolOnTerminal({"decode", dir.File("big.sgi"), dir.File("out.png")},
                                  [&](const std::string& soFar, pid_t pid) {
                                    if (!sent && soFar.find("planes") != std::string::npos) {
                                      kill(pid, SIGINT);
                                      kill(pid, SIGINT);
                                      sent = true;
                                    }
                                  });
  ExpectCancelledCleanly(r, dir, dir.File("out.png"), 2);
}

TEST(ToolProgress, DrawnOnATerminalAndSilencedByQuiet) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.ppm"),
                         tooltest::PnmBytes(tooltest::Pattern(20, 10, 3, 255, 1), false)));
  const auto ignore = [](const std::string&, pid_t) {};
  const auto shown =
      tooltest::RunToolOnTerminal({"encode", dir.File("in.ppm"), dir.File("a.sgi")}, ignore);
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.err.find("3/3 planes"), std::string::npos) << shown.err;
  const auto quiet = tooltest::RunToolOnTerminal(
      {"encode", "--quiet", dir.File("in.ppm"), dir.File("b.sgi")}, ignore);
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // One bar for the whole decode, ending its line once, at 100 %.
  const auto decoded =
      tooltest::RunToolOnTerminal({"decode", dir.File("a.sgi"), dir.File("c.ppm")}, ignore);
  EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
  EXPECT_NE(decoded.err.find("decoding ["), std::string::npos) << decoded.err;
  EXPECT_NE(decoded.err.find("3/3 planes"), std::string::npos) << decoded.err;
  EXPECT_NE(decoded.err.find("100%"), std::string::npos) << decoded.err;
  EXPECT_EQ(tooltest::LineCount(decoded.err), 1) << decoded.err;
}

// The other format's rows move the bar too: on decode the rows written
// after the planes, on encode the rows read before them (a PNG, read whole;
// a PNM file is read a plane at a time into the module's buffer, and its
// bar counts the planes). Each count drawn for the rows grows, starts below
// the height and ends at it, and the share before the module's planes (or
// after them) is kept.
TEST(ToolProgress, TheOtherFormatsRowsMoveTheBar) {
  TempDir dir;
  constexpr int Rows = 600;
  const tooltest::Samples image = tooltest::Pattern(16, Rows, 3, 255, 3);
  ASSERT_TRUE(WriteBytes(dir.File("in.ppm"), tooltest::PnmBytes(image, false)));
  ASSERT_TRUE(tooltest::WritePng(dir.File("in.png"), image, 2 /* RGB */, 8));
  ASSERT_EQ(tooltest::RunTool({"encode", "-q", dir.File("in.ppm"), dir.File("a.sgi")}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int rowsFrom, rowsTo;  // the bar's percentages while the rows go by
  };
  const Case cases[] = {
      {{"decode", dir.File("a.sgi"), dir.File("c.ppm")}, 60, 100},
      {{"encode", dir.File("in.png"), dir.File("b.sgi")}, 0, 50},
  };
  const std::string unit = "/600 rows";  // Rows
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    const auto r = tooltest::RunToolOnTerminal(c.args, [](const std::string&, pid_t) {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<int> counts;
    for (size_t at = r.err.find(unit); at != std::string::npos; at = r.err.find(unit, at + 1)) {
      size_t start = at;
      while (start > 0 && r.err[start - 1] >= '0' && r.err[start - 1] <= '9') --start;
      counts.push_back(std::stoi(r.err.substr(start, at - start)));
      const size_t percent = r.err.rfind('%', at);
      ASSERT_TRUE(percent != std::string::npos && percent >= 3);
      const int shown = std::stoi(r.err.substr(percent - 3, 3));
      EXPECT_GE(shown, c.rowsFrom);
      EXPECT_LE(shown, c.rowsTo);
    }
    ASSERT_GE(counts.size(), 3u) << r.err;
    EXPECT_LT(counts.front(), Rows);
    EXPECT_EQ(counts.back(), Rows);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  }
}

}  // namespace

#endif
