// When sgitool flushes an output to disk: only when --sync asks, as cp and
// the image tools do; a new file and one that replaces an existing file
// (a re-run over existing outputs) are put in place without it. Seen
// through strace, where it is installed.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

extern char** environ;

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// The tracer is run by this fixed path, with no search of PATH.
const char* const Strace = "/usr/bin/strace";

// The fsync calls of one run of sgitool, as strace records them.
int FsyncCalls(const TempDir& dir, const std::vector<std::string>& args) {
  // The log shares the test's folder with the images and is unlinked once read, so each run starts
  // without an old one.
  const std::string log = dir.File("strace.log");
  // With -f strace follows the processes and threads the tool starts, so a flush made by a worker
  // of a -j batch is recorded as well. The -o log keeps the trace apart from what the tool itself
  // prints.
  std::vector<std::string> all = {Strace, "-f", "-qq",       "-e", "trace=fsync,fdatasync",
                                  "-o",   log,  SGITOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of all, which must not be changed or resized until the
  // spawn is done.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The leak checker cannot run under a tracer; everything else can.
  std::vector<std::string> environment = {"ASAN_OPTIONS=detect_leaks=0"};
  // An inherited ASAN_OPTIONS is left out, since with two entries of one name it would be unclear
  // which of them the child obeys.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // A spawn that fails leaves -1 here, which WIFEXITED does not take for a normal exit, so the
  // function returns -1.
  int status = -1;
  if (posix_spawn(&pid, Strace, &actions, nullptr, argv.data(), envp.data()) == 0) {
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  // strace ends with the exit status of the program it traced, so a failed conversion also gives
  // -1 and cannot pass for a run with no flushes.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const std::vector<uint8_t> bytes = ReadBytes(log);
  const std::string text(bytes.begin(), bytes.end());
  unlink(log.c_str());
  int calls = 0;
  // The parenthesis is part of the search so that a call split by another process, logged as
  // "fsync(3 <unfinished ...>" and later "<... fsync resumed>", counts once.
  for (size_t at = text.find("fsync("); at != std::string::npos; at = text.find("fsync(", at + 1)) {
    ++calls;
  }
  return calls;
}

TEST(ToolSync, FlushesOnlyWhenAsked) {
  if (access(Strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // A sandbox may forbid tracing altogether.
  if (std::system("/usr/bin/strace -qq -o /dev/null /bin/true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.pgm"),
                         tooltest::PnmBytes(tooltest::Pattern(16, 16, 1, 255, 1), false)));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool flushed;
  };
  // The order matters: the cases share one folder and build on each other's files. The first makes
  // a.sgi, the next two replace it, and the decode and batch cases read it.
  const Case cases[] = {
      {"a new file", {"encode", "-q", dir.File("in.pgm"), dir.File("a.sgi")}, false},
      {"replacing that file", {"encode", "-q", dir.File("in.pgm"), dir.File("a.sgi")}, false},
      {"replacing it with --sync",
       {"encode", "-q", "--sync", dir.File("in.pgm"), dir.File("a.sgi")},
       true},
      {"a new file with --sync",
       {"encode", "-q", "--sync", dir.File("in.pgm"), dir.File("b.sgi")},
       true},
      {"a new decoded file", {"decode", "-q", dir.File("a.sgi"), dir.File("c.pgm")}, false},
      {"replacing the decoded file", {"decode", "-q", dir.File("a.sgi"), dir.File("c.pgm")}, false},
      {"replacing it with --sync",
       {"decode", "-q", "--sync", dir.File("a.sgi"), dir.File("c.pgm")},
       true},
      {"a batch re-run over its outputs",
       {"encode", "-q", "-j", "2", "-o", dir.File("out"), dir.File("in.pgm"), dir.File("a.sgi")},
       false},
      {"the same re-run",
       {"encode", "-q", "-j", "2", "-o", dir.File("out"), dir.File("in.pgm"), dir.File("a.sgi")},
       false},
      {"the re-run with --sync",
       {"encode", "-q", "--sync", "-j", "2", "-o", dir.File("out"), dir.File("in.pgm"),
        dir.File("a.sgi")},
       true},
  };
  for (const Case& c : cases) {
    const int calls = FsyncCalls(dir, c.args);
    // A negative count is a failed run; it stops the test here because later cases need the
    // outputs of earlier ones.
    ASSERT_GE(calls, 0) << c.name;
    if (c.flushed) {
      EXPECT_GE(calls, 1) << c.name;
    } else {
      EXPECT_EQ(calls, 0) << c.name;
    }
  }
}

}  // namespace

#endif
