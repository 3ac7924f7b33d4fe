// Every signal that ends a process by default, sent while sgitool writes a
// large output: the process ends by that very signal (Ctrl-C and SIGTERM
// cancel, with status 130), its hidden temporary file is gone and an
// existing output is as it was. A signal ignored when sgitool starts (as
// nohup leaves SIGHUP) stays ignored and the conversion completes. Even
// SIGKILL leaves nothing behind where the file system makes unnamed files.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

const std::vector<uint8_t> Earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

// A 4000 x 4000 RGB 16-bit PAM of zeros after a real header, sparse.
void BigPam(const TempDir& dir) {
  const std::string header = "P7\nWIDTH 4000\nHEIGHT 4000\nDEPTH 3\nMAXVAL 65535\nENDHDR\n";
  ASSERT_TRUE(WriteBytes(dir.File("big.pam"), std::vector<uint8_t>(header.begin(), header.end())));
  ASSERT_EQ(truncate(dir.File("big.pam").c_str(),
                     static_cast<off_t>(header.size()) + off_t{4000} * 4000 * 3 * 2),
            0);
}

// Sent once the module has written its first plane into the temporary file.
tooltest::RunResult SignalAfterFirstPlane(const TempDir& dir, int signal) {
  bool sent = false;
  return tooltest::RunToolOnTerminal(
      {"encode", "--verbatim", dir.File("big.pam"), dir.File("out.sgi")},
      [&](const std::string& soFar, pid_t pid) {
        if (!sent && soFar.find("1/3 planes") != std::string::npos) {
          kill(pid, signal);
          sent = true;
        }
      });
}

struct Ending {
  int signal;
  const char* name;
  bool cancels;  // asks to cancel (status 130) instead of ending at once
};

const Ending Endings[] = {
    {SIGINT, "SIGINT", true},    {SIGTERM, "SIGTERM", true},      {SIGHUP, "SIGHUP", false},
    {SIGPIPE, "SIGPIPE", false}, {SIGALRM, "SIGALRM", false},     {SIGUSR1, "SIGUSR1", false},
    {SIGUSR2, "SIGUSR2", false}, {SIGVTALRM, "SIGVTALRM", false}, {SIGPROF, "SIGPROF", false},
    {SIGPOLL, "SIGPOLL", false}, {SIGXCPU, "SIGXCPU", false},
};

TEST(ToolSignals, EverySignalThatEndsTheProcessRemovesItsTemporaryFile) {
  std::vector<Ending> endings(std::begin(Endings), std::end(Endings));
  endings.push_back({SIGRTMIN + 3, "SIGRTMIN+3", false});
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    BigPam(dir);
    ASSERT_TRUE(WriteBytes(dir.File("out.sgi"), Earlier));
    const tooltest::RunResult r = SignalAfterFirstPlane(dir, e.signal);
    if (e.cancels) {
      EXPECT_EQ(r.exitCode, 130) << r.err;
      EXPECT_EQ(r.signal, 0);
    } else {
      EXPECT_EQ(r.signal, e.signal) << "exit " << r.exitCode << ": " << r.err;
    }
    EXPECT_EQ(ReadBytes(dir.File("out.sgi")), Earlier);
    EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 2u);  // big.pam, out.sgi
  }
}

// Whether the folder's file system makes unnamed files (O_TMPFILE).
bool UnnamedFilesIn(const std::string& folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// SIGKILL cannot be handled: an output is unnamed until it is complete, so
// even then nothing is left in the folder, and the old output stands. The
// SGI output of encode and the PNG output of decode alike.
TEST(ToolSignals, KilledWriteLeavesNothingBehind) {
  TempDir dir;
  if (!UnnamedFilesIn(dir.path())) GTEST_SKIP() << "the file system makes no unnamed files";
  BigPam(dir);
  ASSERT_TRUE(WriteBytes(dir.File("out.sgi"), Earlier));
  const tooltest::RunResult encode = SignalAfterFirstPlane(dir, SIGKILL);
  EXPECT_EQ(encode.signal, SIGKILL) << "exit " << encode.exitCode << ": " << encode.err;
  EXPECT_EQ(ReadBytes(dir.File("out.sgi")), Earlier);
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 2u);  // big.pam, out.sgi

  ASSERT_EQ(tooltest::RunTool({"encode", "-q", dir.File("big.pam"), dir.File("big.sgi")}).exitCode,
            0);
  ASSERT_TRUE(WriteBytes(dir.File("out.png"), Earlier));
  bool sent = false;
  const tooltest::RunResult decode =
      tooltest::RunToolOnTerminal({"decode", dir.File("big.sgi"), dir.File("out.png")},
                                  [&](const std::string& soFar, pid_t pid) {
                                    if (!sent && soFar.find("rows") != std::string::npos) {
                                      kill(pid, SIGKILL);
                                      sent = true;
                                    }
                                  });
  EXPECT_TRUE(sent) << decode.err;
  EXPECT_EQ(decode.signal, SIGKILL) << "exit " << decode.exitCode << ": " << decode.err;
  EXPECT_EQ(ReadBytes(dir.File("out.png")), Earlier);
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 4u);  // big.pam, out.sgi, big.sgi, out.png
}

TEST(ToolSignals, SignalIgnoredAtStartStaysIgnored) {
  TempDir dir;
  BigPam(dir);
  void (*previous)(int) = signal(SIGHUP, SIG_IGN);
  const tooltest::RunResult r = SignalAfterFirstPlane(dir, SIGHUP);
  signal(SIGHUP, previous);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 2u);
}

// A batch's worker processes, as /proc lists the children of its process.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

// Whether a process has ended (gone, or a zombie no one has reaped yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

// Each output's bytes, by name.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Contents(const std::string& folder) {
  std::vector<std::string> names = tooltest::ListFolder(folder);
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, std::vector<uint8_t>>> contents;
  for (const std::string& name : names) contents.emplace_back(name, ReadBytes(folder + "/" + name));
  return contents;
}

// A signal sent to a batch's own process (not its group) once the first
// file is done: every worker stops (a cancel is passed on to them, any
// other signal ends them, and SIGKILL of the batch's process ends them
// through the signal a worker gets when its parent dies). No worker runs
// after the batch's process has ended, nothing changes after that, no
// temporary file stays, each output is either as it was or complete, and
// the summary counts the ones written.
TEST(ToolSignals, ASignalToABatchStopsEveryWorker) {
  if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "no /proc";
  struct Case {
    int signal;
    const char* name;
    int exitCode;      // -1: ended by the signal
    bool waitsForAll;  // the batch's process ends after its workers
  };
  const Case cases[] = {
      {SIGTERM, "SIGTERM", 130, true}, {SIGINT, "SIGINT", 130, true},
      {SIGHUP, "SIGHUP", -1, true},    {SIGQUIT, "SIGQUIT", -1, true},
      {SIGKILL, "SIGKILL", -1, false},
  };
  constexpr int Files = 30;
  TempDir dir;
  const std::string header = "P7\nWIDTH 1500\nHEIGHT 1500\nDEPTH 3\nMAXVAL 65535\nENDHDR\n";
  std::vector<std::string> inputs;
  for (int i = 0; i < Files; ++i) {
    const std::string name = dir.File("in" + std::to_string(i) + ".pam");
    ASSERT_TRUE(WriteBytes(name, std::vector<uint8_t>(header.begin(), header.end())));
    ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(header.size()) + off_t{1500} * 1500 * 6),
              0);
    inputs.push_back(name);
  }
  // What each output is when complete.
  ASSERT_EQ(tooltest::RunTool({"encode", "-q", inputs[0], dir.File("whole.sgi")}).exitCode, 0);
  const std::vector<uint8_t> whole = ReadBytes(dir.File("whole.sgi"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(std::string("out-") + c.name);
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    for (int i = 0; i < Files; ++i) {
      ASSERT_TRUE(WriteBytes(out + "/in" + std::to_string(i) + ".sgi", Earlier));
    }
    std::vector<std::string> args = {"encode", "-j", "2", "-o", out};
    args.insert(args.end(), inputs.begin(), inputs.end());
    std::vector<pid_t> workers;
    bool sent = false;
    const tooltest::RunResult r =
        tooltest::RunToolOnTerminal(args, [&](const std::string& soFar, pid_t pid) {
          if (!sent && soFar.find("[1/") != std::string::npos) {
            workers = ChildrenOf(pid);
            kill(pid, c.signal);
            sent = true;
          }
        });
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(workers.size(), 2u);
    if (c.exitCode >= 0) {
      EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    } else {
      EXPECT_EQ(r.signal, c.signal) << "exit " << r.exitCode << ": " << r.err;
    }
    if (c.waitsForAll) {
      for (const pid_t w : workers) EXPECT_TRUE(Ended(w)) << "worker " << w << " still runs";
    } else {
      // Nothing waits for them: they end on their own, soon.
      for (int tries = 0; tries < 2000; ++tries) {
        bool all = true;
        for (const pid_t w : workers) all = all && Ended(w);
        if (all) break;
        usleep(10000);
      }
      for (const pid_t w : workers) EXPECT_TRUE(Ended(w)) << "worker " << w << " still runs";
    }
    const auto after = Contents(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Contents(out), after) << "outputs changed after sgitool ended";
    ASSERT_EQ(after.size(), static_cast<size_t>(Files));  // no temporary file
    int written = 0;
    for (const auto& [name, bytes] : after) {
      if (bytes == Earlier) continue;
      EXPECT_EQ(bytes, whole) << name;
      ++written;
    }
    EXPECT_LT(written, Files) << "the workers went on to the end";
    if (c.waitsForAll) {
      const std::string summary = "sgitool: encoded " + std::to_string(written) + " of " +
                                  std::to_string(Files) + " files; " +
                                  std::to_string(Files - written) + " cancelled";
      EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
    }
  }
}

}  // namespace

#endif
