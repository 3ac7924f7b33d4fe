// Every signal that ends a process by default, sent while sgitool writes a
// large output: the process ends by that very signal (Ctrl-C and SIGTERM
// cancel, with status 130), its hidden temporary file is gone and an
// existing output is as it was. A signal ignored when sgitool starts (as
// nohup leaves SIGHUP) stays ignored and the conversion completes. Even
// SIGKILL leaves nothing behind where the file system makes unnamed files.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

extern char** environ;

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

// sgitool started in the background with SIGINT and SIGTERM at their
// defaults, its standard output and error into files of `dir`; answers its
// pid.
pid_t StartTool(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> storage = {SGITOOL_PATH};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir.File("stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir.File("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Waits up to `seconds` for the process to end; answers its wait status,
// or -1 when it had to be killed for running on.
int WaitWithin(pid_t pid, int seconds) {
  for (int tries = 0; tries < seconds * 100; ++tries) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return -1;
}

// Resident memory of a process in KiB, 0 when gone.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A 3000 x 3000 RGBA run-length file of noise: 69 MiB a decode, so a
// batch's 100 MiB budget runs one at a time, and long enough on one
// processor to be caught under way.
void NoiseSgi(const TempDir& dir, const std::string& name) {
  testsupport::HeaderFields fields;
  fields.storage = 0;
  fields.bpc = 1;
  fields.dimension = 3;
  fields.xsize = 3000;
  fields.ysize = 3000;
  fields.zsize = 4;
  fields.pixmax = 255;
  std::vector<uint8_t> bytes = testsupport::MakeHeader(fields);
  std::mt19937 random(7);
  const size_t header = bytes.size();
  bytes.resize(header + size_t{3000} * 3000 * 4);
  for (size_t i = header; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(random() >> 13);
  ASSERT_TRUE(WriteBytes(dir.File("verbatim.sgi"), bytes));
  ASSERT_EQ(tooltest::RunTool({"encode", "-q", dir.File("verbatim.sgi"), dir.File(name)}).exitCode,
            0);
  unlink(dir.File("verbatim.sgi").c_str());
}

// The busy worker of a batch killed with SIGKILL, as the OOM killer would:
// the share of the budget it held goes back, so the other worker goes on;
// its job fails with the cause, the rest are written whole, and the batch
// exits 1. Then every worker killed at once: new workers take their places
// and finish the batch.
TEST(ToolSignals, ABatchOutlivesAWorkerKilledUnderWay) {
  if (access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "no /proc";
  TempDir dir;
  NoiseSgi(dir, "noise.sgi");
  ASSERT_EQ(
      tooltest::RunTool({"decode", "-q", dir.File("noise.sgi"), dir.File("whole.png")}).exitCode,
      0);
  const std::vector<uint8_t> whole = ReadBytes(dir.File("whole.png"));
  constexpr int Files = 6;
  std::vector<std::string> args = {"decode", "-j", "2", "--max-memory", "100M", "--to", "png"};
  std::vector<std::string> inputs;
  for (int i = 0; i < Files; ++i) {
    const std::string in = dir.File("in" + std::to_string(i) + ".sgi");
    ASSERT_EQ(symlink("noise.sgi", in.c_str()), 0);
    inputs.push_back(in);
  }
  // One processor for the batch, so each job lasts long enough to be seen.
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  struct Case {
    const char* name;
    bool everyWorker;  // else only the one that holds the memory
    int failed;
  };
  for (const Case& c : {Case{"the busy worker", false, 1}, Case{"every worker", true, 2}}) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(std::string("out-") + (c.everyWorker ? "all" : "busy"));
    std::vector<std::string> run = args;
    run.insert(run.end(), {"-o", out});
    run.insert(run.end(), inputs.begin(), inputs.end());
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const pid_t pid = StartTool(dir, run);
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    ASSERT_GT(pid, 0);
    // Both workers up, one of them holding a decode's memory.
    std::vector<pid_t> workers;
    pid_t busy = -1;
    for (int tries = 0; tries < 20000 && busy < 0; ++tries) {
      workers = ChildrenOf(pid);
      for (const pid_t w : workers) {
        if (workers.size() == 2 && ResidentKiB(w) > 40 * 1024) busy = w;
      }
      if (busy < 0) usleep(1000);
    }
    ASSERT_GT(busy, 0) << "no worker was seen busy";
    if (c.everyWorker) {
      for (const pid_t w : workers) kill(w, SIGKILL);
    } else {
      kill(busy, SIGKILL);
    }
    const int status = WaitWithin(pid, 120);
    const std::vector<uint8_t> errBytes = ReadBytes(dir.File("stderr"));
    const std::string err(errBytes.begin(), errBytes.end());
    ASSERT_NE(status, -1) << "the batch did not end after its worker was killed: " << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    size_t killed = 0;
    for (size_t at = err.find("its worker was killed by signal 9"); at != std::string::npos;
         at = err.find("its worker was killed by signal 9", at + 1))
      ++killed;
    EXPECT_EQ(killed, static_cast<size_t>(c.failed)) << err;
    const std::string summary = "sgitool: decoded " + std::to_string(Files - c.failed) + " of " +
                                std::to_string(Files) + " files; " + std::to_string(c.failed) +
                                " failed\n";
    EXPECT_NE(err.find(summary), std::string::npos) << err;
    EXPECT_EQ(err.find("cancelled"), std::string::npos) << err;
    // Every output there is whole; no temporary file is left.
    const auto contents = Contents(out);
    EXPECT_EQ(contents.size(), static_cast<size_t>(Files - c.failed));
    for (const auto& [name, bytes] : contents) EXPECT_EQ(bytes, whole) << name;
  }
}

// A cancel of a batch whose workers cannot answer it (each waits to open a
// FIFO no one writes): the first SIGINT leaves them waiting, the second
// ends them at once, and the batch counts its jobs cancelled.
TEST(ToolSignals, ASecondCancelEndsABatchsWorkersAtOnce) {
  if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "no /proc";
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.File("a.sgi").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.File("b.sgi").c_str(), 0600), 0);
    const pid_t pid = StartTool(dir, {"decode", "-j", "2", "--to", "pam", "-o", dir.File("out"),
                                      dir.File("a.sgi"), dir.File("b.sgi")});
    ASSERT_GT(pid, 0);
    std::vector<pid_t> workers;
    for (int tries = 0; tries < 2000 && workers.size() < 2; ++tries) {
      usleep(5000);
      workers = ChildrenOf(pid);
    }
    ASSERT_EQ(workers.size(), 2u);
    usleep(200000);  // both in their open
    kill(pid, signal);
    usleep(300000);
    for (const pid_t w : workers) EXPECT_FALSE(Ended(w)) << "a first cancel ended worker " << w;
    kill(pid, signal);
    const int status = WaitWithin(pid, 10);
    const std::vector<uint8_t> errBytes = ReadBytes(dir.File("stderr"));
    const std::string err(errBytes.begin(), errBytes.end());
    ASSERT_NE(status, -1) << "the second cancel did not end the batch: " << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    for (const pid_t w : workers) EXPECT_TRUE(Ended(w)) << "worker " << w << " still runs";
    EXPECT_NE(err.find("sgitool: decoded 0 of 2 files; 2 cancelled\n"), std::string::npos) << err;
  }
}

// A worker killed and reaped is off the list a cancel reaches before its
// PID can be another process's: in a PID namespace of its own (where the
// next PID can be chosen), the killed worker's PID is given to a bystander,
// and a cancel of the batch leaves it alone.
TEST(ToolSignals, ACancelNeverReachesAReapedWorkersPid) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare for a PID namespace";
  TempDir dir;
  // clang-format off
  const std::string script = R"sh(
T="$1"; D="$2"
mkfifo "$D/a.sgi" "$D/b.sgi" || exit 3
"$T" decode -j 2 --to pam -o "$D/out" "$D/a.sgi" "$D/b.sgi" 2>"$D/err" &
P=$!
i=0
while [ "$(wc -w < /proc/$P/task/$P/children)" -lt 2 ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done
W=$(cut -d' ' -f1 /proc/$P/task/$P/children)
sleep 0.2
kill -KILL "$W"
i=0
while [ -e "/proc/$W" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done
echo $((W - 1)) > /proc/sys/kernel/ns_last_pid || exit 4
sleep 30 &
S=$!
[ "$S" = "$W" ] || echo "not reused"
kill -TERM "$P"; sleep 0.3; kill -TERM "$P"
wait "$P"; echo "batch $?"
sleep 0.2
if kill -0 "$S" 2>/dev/null; then echo "bystander alive"; kill "$S"; else echo "bystander signalled"; fi
)sh";
  // clang-format on
  ASSERT_TRUE(WriteBytes(dir.File("run.sh"), std::vector<uint8_t>(script.begin(), script.end())));
  const std::string command = "/usr/bin/unshare --pid --fork --mount-proc /bin/sh '" +
                              dir.File("run.sh") + "' '" + SGITOOL_PATH + "' '" + dir.path() +
                              "' >'" + dir.File("out.txt") + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::vector<uint8_t> bytes = ReadBytes(dir.File("out.txt"));
  const std::string out(bytes.begin(), bytes.end());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no PID namespace here: " << out;
  if (out.find("not reused") != std::string::npos) GTEST_SKIP() << "the PID was not reused";
  EXPECT_NE(out.find("batch 130"), std::string::npos) << out;
  EXPECT_NE(out.find("bystander alive"), std::string::npos) << out;
  const std::vector<uint8_t> errBytes = ReadBytes(dir.File("err"));
  const std::string err(errBytes.begin(), errBytes.end());
  EXPECT_NE(err.find("its worker was killed by signal 9"), std::string::npos) << err;
}

}  // namespace

#endif
