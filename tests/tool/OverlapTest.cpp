// Outputs compared with inputs and with each other by what they are: a
// standard output that is a regular file is compared with every input, and
// a batch's outputs with each other once links are followed; such a run is
// refused whole before anything is written. And re-runs with -n: an output
// that exists is kept and is no failure.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
using tooltest::RunResult;
using tooltest::RunTool;

const std::vector<uint8_t> Earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

std::vector<uint8_t> SmallSgi(uint32_t seed) {
  return tooltest::VerbatimSgi(tooltest::Pattern(20, 12, 3, 255, seed), 1, 255, 3);
}

// Every file of a folder with its bytes (links as what they lead to).
std::vector<std::pair<std::string, std::vector<uint8_t>>> Contents(const std::string& folder) {
  std::vector<std::string> names = tooltest::ListFolder(folder);
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, std::vector<uint8_t>>> contents;
  for (const std::string& name : names) contents.emplace_back(name, ReadBytes(folder + "/" + name));
  return contents;
}

// The standard output opened onto an input (as `1<> IN` does): whatever
// would reach it (an image, or the report of a run that is not quiet) is
// refused before anything is written, and the input stays as it was. A
// quiet run that writes nothing there goes ahead.
TEST(ToolOverlap, AStandardOutputThatIsAnInputIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // IN is the input, OUT a named output in the folder
    bool stdinToo;                  // the standard input is the input as well
    bool refused;
    int refusedExit = 1;  // info's refusal 1, check's 2 (cannot check)
  };
  const Case cases[] = {
      {"decode to -", {"decode", "IN", "-", "--to", "pam"}, false, true},
      {"decode of - to -", {"decode", "-", "-", "--to", "pam"}, true, true},
      {"encode to -", {"encode", "IN", "-"}, false, true},
      {"decode with its report", {"decode", "IN", "OUT.pam"}, false, true},
      {"a batch with its report", {"decode", "--to", "pam", "-o", "OUT", "IN"}, false, true},
      {"quiet, nothing written there", {"decode", "-q", "IN", "OUT.pam"}, false, false},
      {"info", {"info", "IN"}, false, true},
      {"info as JSON", {"info", "--json", "IN"}, false, true},
      {"check with a line per file", {"check", "--deep", "IN"}, false, true, 2},
      {"quiet check, nothing written there", {"check", "-q", "IN"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string in = dir.File("j.sgi");
    const std::vector<uint8_t> before = SmallSgi(3);
    ASSERT_TRUE(WriteBytes(in, before));
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      args.push_back(a == "IN"        ? in
                     : a == "OUT"     ? dir.File("out")
                     : a == "OUT.pam" ? dir.File("out.pam")
                                      : a);
    }
    tooltest::RunSetup setup;
    setup.stdoutFd = open(in.c_str(), O_RDWR);
    ASSERT_GE(setup.stdoutFd, 0);
    if (c.stdinToo) setup.stdinFd = open(in.c_str(), O_RDONLY);
    const RunResult r = tooltest::RunToolWith(args, setup);
    close(setup.stdoutFd);
    if (setup.stdinFd >= 0) close(setup.stdinFd);
    EXPECT_EQ(ReadBytes(in), before);
    if (!c.refused) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      if (c.args[0] == "decode") {
        EXPECT_TRUE(testsupport::FileExists(dir.File("out.pam")));
      }
      continue;
    }
    EXPECT_EQ(r.exitCode, c.refusedExit) << r.err;
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("the standard output is the input"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::FileExists(dir.File("out.pam")));
    EXPECT_FALSE(testsupport::FileExists(dir.File("out/j.pam")));
  }
}

// Two outputs of a batch with different names that are one file (through a
// link, made before the run, whether its target exists or not, or a hard
// link) refuse the whole batch, naming both, before any job runs.
TEST(ToolOverlap, BatchOutputsThatAreOneFileRefuseTheRun) {
  struct Case {
    const char* name;
    const char* link;  // a.pam links to this, in the output folder
    bool targetExists;
    bool hard;
  };
  const Case cases[] = {
      {"a link to the other output, not there yet", "b.pam", false, false},
      {"a link to the other output, there", "b.pam", true, false},
      {"a link through the folder's other name", "../alias/b.pam", false, false},
      {"a hard link", "b.pam", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("o").c_str(), 0777), 0);
    ASSERT_EQ(symlink("o", dir.File("alias").c_str()), 0);
    ASSERT_TRUE(WriteBytes(dir.File("a.sgi"), SmallSgi(1)));
    ASSERT_TRUE(WriteBytes(dir.File("b.sgi"), SmallSgi(2)));
    if (c.targetExists) {
      ASSERT_TRUE(WriteBytes(dir.File("o/b.pam"), Earlier));
    }
    if (c.hard) {
      ASSERT_EQ(link(dir.File("o/b.pam").c_str(), dir.File("o/a.pam").c_str()), 0);
    } else {
      ASSERT_EQ(symlink(c.link, dir.File("o/a.pam").c_str()), 0);
    }
    const auto before = Contents(dir.File("o"));
    for (const char* jobs : {"1", "2"}) {
      const RunResult r = RunTool({"decode", "-q", "-j", jobs, "--to", "pam", "-o", dir.File("o"),
                                   dir.File("a.sgi"), dir.File("b.sgi")});
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
      EXPECT_NE(r.err.find("cannot run this batch"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(dir.File("o/a.pam")), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(dir.File("o/b.pam")), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("are one file"), std::string::npos) << r.err;
      EXPECT_EQ(Contents(dir.File("o")), before);
    }
  }
}

// -n over outputs that exist: each is kept as it was and is no failure. A
// run where nothing else failed exits 0 with one "kept" line (none when
// quiet); a failure beside it still fails the run. Single files as well as
// batches, links followed to an existing target.
TEST(ToolNoClobber, ARerunKeepsWhatExistsAndSucceeds) {
  TempDir dir;
  const std::vector<std::string> names = {"a", "b", "c"};
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(WriteBytes(dir.File(names[i] + ".ppm"),
                           tooltest::PnmBytes(tooltest::Pattern(9, 7, 3, 255, i + 1), false)));
  }
  ASSERT_EQ(mkdir(dir.File("sgi").c_str(), 0777), 0);
  const auto batch = [&](std::vector<std::string> flags, std::vector<std::string> inputs) {
    std::vector<std::string> args = {"encode", "-n", "-o", dir.File("sgi")};
    args.insert(args.end(), flags.begin(), flags.end());
    for (const std::string& in : inputs) args.push_back(dir.File(in));
    return RunTool(args);
  };
  // A first run writes what is missing: a.sgi is there already.
  ASSERT_TRUE(WriteBytes(dir.File("sgi/a.sgi"), Earlier));
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    unlink(dir.File("sgi/b.sgi").c_str());
    unlink(dir.File("sgi/c.sgi").c_str());
    RunResult r = batch({"-j", jobs}, {"a.ppm", "b.ppm", "c.ppm"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "sgitool: encoded 2 of 3 files\nsgitool: kept 1 existing output\n");
    EXPECT_EQ(ReadBytes(dir.File("sgi/a.sgi")), Earlier);
    const std::vector<uint8_t> b = ReadBytes(dir.File("sgi/b.sgi"));
    EXPECT_GT(b.size(), 512u);

    // A re-run with every output there: nothing written, success.
    r = batch({"-j", jobs}, {"a.ppm", "b.ppm", "c.ppm"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "sgitool: encoded 0 of 3 files\nsgitool: kept 3 existing outputs\n");
    r = batch({"-q", "-j", jobs}, {"a.ppm", "b.ppm", "c.ppm"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadBytes(dir.File("sgi/b.sgi")), b);

    // A failure beside kept outputs still fails the run.
    ASSERT_TRUE(WriteBytes(dir.File("bad.ppm"), {'P', '6', '\n', '9'}));
    r = batch({"-q", "-j", jobs}, {"a.ppm", "bad.ppm", "b.ppm"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(tooltest::LineCount(r.err), 2) << r.err;
    EXPECT_NE(r.err.find("sgitool: encoded 0 of 3 files; 1 failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("kept"), std::string::npos) << r.err;
  }

  // Single files: encode onto an existing file, decode onto a link to one.
  ASSERT_TRUE(WriteBytes(dir.File("target.pam"), Earlier));
  ASSERT_EQ(symlink("target.pam", dir.File("link.pam").c_str()), 0);
  struct Single {
    std::vector<std::string> args;
    const char* kept;
  };
  const Single singles[] = {
      {{"encode", "-n", dir.File("a.ppm"), dir.File("sgi/a.sgi")}, "sgi/a.sgi"},
      {{"decode", "--no-clobber", dir.File("sgi/b.sgi"), dir.File("link.pam")}, "target.pam"},
  };
  for (const Single& s : singles) {
    SCOPED_TRACE(s.args[0]);
    RunResult r = RunTool(s.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "sgitool: kept 1 existing output\n");
    EXPECT_EQ(r.out, "");
    std::vector<std::string> quiet = s.args;
    quiet.insert(quiet.begin() + 1, "-q");
    r = RunTool(quiet);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadBytes(dir.File(s.kept)), Earlier);
  }
}

}  // namespace

#endif
