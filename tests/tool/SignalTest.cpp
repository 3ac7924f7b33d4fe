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
#include <unistd.h>

#include <string>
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

}  // namespace

#endif
