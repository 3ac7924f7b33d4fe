// The real sgitool writing into FIFOs and pipes whose reader never comes or
// never reads: one SIGINT or SIGTERM cancels (status 130), the other
// signals end it by themselves, and a batch's worker ends with its parent.
// Then the standard output's edges (closed, appended to, a non-empty file
// opened in place) and a run killed by SIGKILL where the file system has no
// unnamed files (a seccomp filter makes it so), whose hidden file the next
// run removes.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/NoUnnamedFiles.h"
#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// sgitool started with stdout on `out` (-1: /dev/null) and stderr on
// /dev/null; with noUnnamed it sees no O_TMPFILE.
pid_t Start(const std::vector<std::string>& args, int out = -1, bool noUnnamed = false) {
  std::vector<std::string> words = {SGITOOL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(null, 2);
  if (noUnnamed && !testsupport::RefuseUnnamedFiles()) _exit(99);
  execv(argv[0], argv.data());
  _exit(98);
}

struct Ended {
  bool ended = false;
  int exitCode = -1;
  int signal = 0;
};

// Waits up to `seconds` for pid; kills it when it has not ended by then.
Ended WaitFor(pid_t pid, int seconds) {
  Ended result;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
  }
  result.ended = true;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// An SGI file whose decoded PAM (6.75 MB) is far more than a pipe holds.
std::string BigSgi(const TempDir& dir) {
  const std::string header = "P7\nWIDTH 1500\nHEIGHT 1500\nDEPTH 3\nMAXVAL 255\nENDHDR\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.resize(bytes.size() + size_t{1500} * 1500 * 3, 9);
  EXPECT_TRUE(WriteBytes(dir.File("big.pam"), bytes));
  EXPECT_EQ(tooltest::RunTool({"encode", "-q", dir.File("big.pam"), dir.File("big.sgi")}).exitCode,
            0);
  return dir.File("big.sgi");
}

struct Sent {
  int signal;
  const char* name;
  bool cancels;  // status 130; else ended by the signal itself
};

const Sent Signals[] = {
    {SIGINT, "SIGINT", true},
    {SIGTERM, "SIGTERM", true},
    {SIGHUP, "SIGHUP", false},
    {SIGQUIT, "SIGQUIT", false},
};

void ExpectEndedBy(const Ended& e, const Sent& s) {
  ASSERT_TRUE(e.ended) << "still running 10 s after " << s.name;
  if (s.cancels) {
    EXPECT_EQ(e.exitCode, 130);
  } else {
    EXPECT_EQ(e.signal, s.signal) << "exit " << e.exitCode;
  }
}

// A FIFO nobody opens: one SIGTERM ends the wait for its reader (as
// `timeout` sends it), and the FIFO stays.
TEST(ToolStreams, OneSignalEndsTheWaitForAFifosReader) {
  TempDir dir;
  const std::string sgi = BigSgi(dir);
  const std::string fifo = dir.File("out.pam");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Sent& s : Signals) {
    SCOPED_TRACE(s.name);
    const pid_t pid = Start({"decode", "-q", sgi, fifo});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, s.signal);
    ExpectEndedBy(WaitFor(pid, 10), s);
  }
  struct stat after {};
  ASSERT_EQ(lstat(fifo.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
}

// A reader that opens and never reads: the copy into a FIFO, or into a
// pipe as the standard output, answers each signal at once.
TEST(ToolStreams, ACopyIntoAStalledReaderAnswersEverySignal) {
  TempDir dir;
  const std::string sgi = BigSgi(dir);
  const std::string fifo = dir.File("out.pam");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool standardOutput : {false, true}) {
    for (const Sent& s : Signals) {
      SCOPED_TRACE(std::string(s.name) + (standardOutput ? ", a pipe on stdout" : ", a FIFO"));
      int ends[2] = {-1, -1};
      pid_t pid = -1;
      int reader = -1;
      if (standardOutput) {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        pid = Start({"decode", "-q", sgi, "-", "--to", "pam"}, ends[1]);
        close(ends[1]);
        reader = ends[0];
      } else {
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        pid = Start({"decode", "-q", sgi, fifo});
      }
      // Until the first bytes arrive: the copy has begun, and stalls.
      for (int i = 0; i < 1000; ++i) {
        int queued = 0;
        struct stat info {};
        if (fstat(reader, &info) == 0 && ioctl(reader, FIONREAD, &queued) == 0 && queued > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(pid, s.signal);
      ExpectEndedBy(WaitFor(pid, 10), s);
      close(reader);
    }
  }
}

// A batch whose process is killed while a worker copies into a stalled
// FIFO: the worker ends with it (its parent's death reaches it).
TEST(ToolStreams, ABatchWorkerEndsWithItsKilledParent) {
  TempDir dir;
  const std::string sgi = BigSgi(dir);
  ASSERT_EQ(link(sgi.c_str(), dir.File("second.sgi").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("o").c_str(), 0755), 0);
  std::vector<int> readers;
  for (const char* name : {"o/big.pam", "o/second.pam"}) {
    ASSERT_EQ(mkfifo(dir.File(name).c_str(), 0600), 0);
    readers.push_back(open(dir.File(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(readers.back(), 0);
  }
  const int reader = readers[0];
  const pid_t pid = Start({"decode", "-q", "-j", "2", "-o", dir.File("o/"), "--to", "pam", sgi,
                           dir.File("second.sgi")});
  std::vector<pid_t> workers;
  for (int i = 0; i < 1000 && workers.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int queued = 0;
    if (ioctl(reader, FIONREAD, &queued) != 0 || queued == 0) continue;
    const std::string children =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    const std::vector<uint8_t> text = ReadBytes(children);
    pid_t worker = 0;
    for (const uint8_t c : text) {
      if (c >= '0' && c <= '9') {
        worker = worker * 10 + (c - '0');
      } else if (worker != 0) {
        workers.push_back(worker);
        worker = 0;
      }
    }
  }
  ASSERT_FALSE(workers.empty()) << "no worker began the copy";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The workers were the killed process's children; now adopted, they must
  // end (and be reaped by whoever adopted them) within moments.
  for (const pid_t worker : workers) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      const std::vector<uint8_t> stat = ReadBytes("/proc/" + std::to_string(worker) + "/stat");
      const std::string text(stat.begin(), stat.end());
      const size_t close = text.rfind(')');
      gone = text.empty() || close == std::string::npos || text[close + 2] == 'Z';
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "worker " << worker << " outlived its parent";
    if (!gone) kill(worker, SIGKILL);
  }
  for (const int fd : readers) close(fd);
}

// The standard output: closed, a job fails with words; appended to an empty
// file, the same bytes as a plain redirect; a non-empty file opened in place
// (1<>file) is left as it was by a job that fails.
TEST(ToolStreams, TheStandardOutputsEdges) {
  TempDir dir;
  const tooltest::Samples image = tooltest::Pattern(64, 48, 3, 255, 11);
  const std::string png = dir.File("in.png");
  ASSERT_TRUE(tooltest::WritePng(png, image, 2, 8));
  ASSERT_EQ(tooltest::RunTool({"encode", "-q", png, dir.File("plain.sgi")}).exitCode, 0);
  const std::vector<uint8_t> plain = ReadBytes(dir.File("plain.sgi"));

  tooltest::RunSetup closed;
  closed.closed = {1};
  const tooltest::RunResult none = tooltest::RunToolWith({"encode", "-q", png, "-"}, closed);
  EXPECT_EQ(none.exitCode, 1) << none.err;
  EXPECT_NE(none.err.find("standard output"), std::string::npos) << none.err;
  EXPECT_EQ(tooltest::LineCount(none.err), 1) << none.err;

  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? ">>" : ">");
    const std::string path = dir.File(append ? "appended.sgi" : "redirected.sgi");
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | (append ? O_APPEND : 0) | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    tooltest::RunSetup setup;
    setup.stdoutFd = fd;
    const tooltest::RunResult r = tooltest::RunToolWith({"encode", "-q", png, "-"}, setup);
    close(fd);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(path), plain);
  }

  const std::vector<uint8_t> earlier(3000, 'e');
  const std::string kept = dir.File("kept.sgi");
  ASSERT_TRUE(WriteBytes(kept, earlier));
  std::vector<uint8_t> cut = ReadBytes(png);
  cut.resize(cut.size() / 2);
  ASSERT_TRUE(WriteBytes(dir.File("cut.png"), cut));
  for (const std::string& input : {dir.File("cut.png"), dir.File("missing.png")}) {
    SCOPED_TRACE(input);
    const int fd = open(kept.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    tooltest::RunSetup setup;
    setup.stdoutFd = fd;
    const tooltest::RunResult r = tooltest::RunToolWith({"encode", "-q", input, "-"}, setup);
    close(fd);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(ReadBytes(kept), earlier);
  }
}

// Where the file system has no unnamed files, a run killed by SIGKILL
// mid-write leaves its hidden file; the next run in that folder removes it
// and leaves the old output as it was.
TEST(ToolStreams, AKilledRunsHiddenFileIsRemovedByTheNextRun) {
  TempDir dir;
  const std::string header = "P7\nWIDTH 4000\nHEIGHT 4000\nDEPTH 3\nMAXVAL 65535\nENDHDR\n";
  ASSERT_TRUE(WriteBytes(dir.File("big.pam"), std::vector<uint8_t>(header.begin(), header.end())));
  ASSERT_EQ(truncate(dir.File("big.pam").c_str(),
                     static_cast<off_t>(header.size()) + off_t{4000} * 4000 * 3 * 2),
            0);
  const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  ASSERT_TRUE(WriteBytes(dir.File("out.sgi"), earlier));
  const pid_t pid =
      Start({"encode", "-q", "--verbatim", dir.File("big.pam"), dir.File("out.sgi")}, -1, true);
  // Until the hidden file holds a plane's bytes.
  std::string hidden;
  for (int i = 0; i < 2000 && hidden.empty(); ++i) {
    for (const std::string& name : tooltest::ListFolder(dir.path())) {
      struct stat info {};
      if (name.find(".sgiimage-") != std::string::npos &&
          stat(dir.File(name).c_str(), &info) == 0 && info.st_size > (1 << 20)) {
        hidden = name;
      }
    }
    if (hidden.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  const Ended killed = WaitFor(pid, 10);
  if (killed.exitCode == 99) GTEST_SKIP() << "no seccomp filter here";
  ASSERT_FALSE(hidden.empty()) << "the run wrote no hidden file";
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_TRUE(testsupport::FileExists(dir.File(hidden)));
  EXPECT_EQ(ReadBytes(dir.File("out.sgi")), earlier);

  ASSERT_TRUE(WriteBytes(dir.File("small.pam"),
                         tooltest::PnmBytes(tooltest::Pattern(8, 8, 1, 255, 3), true)));
  const pid_t next =
      Start({"encode", "-q", dir.File("small.pam"), dir.File("small.sgi")}, -1, true);
  const Ended ran = WaitFor(next, 30);
  EXPECT_EQ(ran.exitCode, 0);
  std::vector<std::string> names = tooltest::ListFolder(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big.pam", "out.sgi", "small.pam", "small.sgi"}));
  EXPECT_EQ(ReadBytes(dir.File("out.sgi")), earlier);
}

}  // namespace

#endif  // SGITOOL_AVAILABLE
