#include "tools/sgitool/commands/Batch.h"

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <sgiimage.h>

#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/Messages.h"
#include "tools/sgitool/formats/Format.h"

namespace sgitool {

namespace {

// Shared between the worker processes: the next conversion to take, and
// what each one answered.
struct SharedProgress {
  std::atomic<uint32_t> next;
  std::atomic<uint32_t> finished;
  // The memory the jobs under way hold, of the batch's one budget.
  std::atomic<uint64_t> reserved;
  uint64_t budget;
};

// The batch this process works for, and what its job under way holds.
SharedProgress* batch = nullptr;
uint64_t held = 0;

int RunOne(const Conversion& c, const std::map<std::string, size_t>& firstWriter, size_t index,
           const std::function<int(const Conversion&)>& one) {
  const auto writer = firstWriter.find(c.out);
  if (writer != firstWriter.end() && writer->second != index) {
    return Fail("cannot write " + c.out + " from " + c.in +
                ": another input of this batch writes it too");
  }
  return one(c);
}

// Where a file lies, through links.
struct FileId {
  dev_t device;
  ino_t inode;
};

bool IdOf(const std::string& path, FileId* id) {
  struct stat info;
  const int got = path == "-" ? fstat(STDIN_FILENO, &info) : stat(path.c_str(), &info);
  if (got != 0) return false;
  // The standard input is only a file of the batch when it is a regular one.
  if (path == "-" && !S_ISREG(info.st_mode)) return false;
  *id = {info.st_dev, info.st_ino};
  return true;
}

}  // namespace

std::string OutputOverInput(const std::vector<Conversion>& conversions) {
  std::vector<std::pair<FileId, size_t>> inputs;
  for (size_t i = 0; i < conversions.size(); ++i) {
    FileId id{};
    if (IdOf(conversions[i].in, &id)) inputs.emplace_back(id, i);
  }
  for (const Conversion& c : conversions) {
    FileId out{};
    // An output that does not exist yet is no input.
    if (c.out == "-" || !IdOf(c.out, &out)) continue;
    for (const auto& [in, i] : inputs) {
      if (in.device == out.device && in.inode == out.inode) {
        const std::string& victim = conversions[i].in;
        return "the output " + c.out + " of " + c.in + " is " +
               (victim == c.in ? std::string("that input itself") : "the input " + victim) +
               " of this batch";
      }
    }
  }
  return "";
}

bool ReserveJobMemory(uint64_t needs) {
  if (batch == nullptr || needs <= held) return true;
  // What is held goes back first: two jobs that each held part and waited
  // for more would wait for ever.
  ReleaseJobMemory();
  for (;;) {
    uint64_t now = batch->reserved.load();
    // A job alone always runs (the check against the whole budget has
    // refused any larger).
    while (now == 0 || now + needs <= batch->budget) {
      if (batch->reserved.compare_exchange_weak(now, now + needs)) {
        held = needs;
        return true;
      }
    }
    if (CancelRequested()) return false;
    usleep(2000);
  }
}

void ReleaseJobMemory() {
  if (batch == nullptr || held == 0) return;
  batch->reserved.fetch_sub(held);
  held = 0;
}

std::string OutputInFolder(const std::string& in, const std::string& folder,
                           const std::string& extension) {
  const size_t slash = in.find_last_of('/');
  std::string base = slash == std::string::npos ? in : in.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  if (base.empty() || in == "-") base = "stdin";
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + base + "." + extension;
}

bool PrepareOutputFolder(const std::string& folder, std::string* error) {
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    *error = "cannot write into " + folder + ": it is not a folder";
    return false;
  }
  if (mkdir(folder.c_str(), 0777) == 0) return true;
  *error = "cannot make the folder " + folder + ": " + std::strerror(errno);
  return false;
}

int ProcessorsAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

size_t WorkersFor(int jobs, size_t count) {
  const size_t wanted = jobs < 1 ? 1 : static_cast<size_t>(jobs);
  return std::max<size_t>(1, std::min(wanted, count));
}

int RunConversions(const std::vector<Conversion>& conversions, int jobs, uint64_t budget,
                   bool quiet, const char* verb, const std::function<int(const Conversion&)>& one) {
  const size_t count = conversions.size();
  // Every output against every input, before the first job: one job's
  // output must not replace another job's input, whatever their order.
  const std::string overInput = OutputOverInput(conversions);
  if (!overInput.empty())
    return Fail("cannot run this batch: " + overInput + "; nothing was written");
  std::map<std::string, size_t> firstWriter;
  for (size_t i = 0; i < count; ++i) firstWriter.emplace(conversions[i].out, i);
  const bool lines = !quiet && isatty(STDERR_FILENO);

  const size_t bytes = sizeof(SharedProgress) + count * sizeof(std::atomic<int32_t>);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED)
    return Fail(std::string("cannot start the batch: ") + std::strerror(errno));
  auto* shared = new (block) SharedProgress();
  shared->budget = budget;
  batch = shared;
  // Each conversion's exit status, -1 until it has one.
  auto* statuses =
      reinterpret_cast<std::atomic<int32_t>*>(static_cast<char*>(block) + sizeof(SharedProgress));
  for (size_t i = 0; i < count; ++i) new (&statuses[i]) std::atomic<int32_t>(-1);

  const auto work = [&]() {
    // Freed image memory stays with the process for the next file instead of
    // going back to the system and faulting in again.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    for (;;) {
      if (CancelRequested()) return;
      const uint32_t i = shared->next.fetch_add(1);
      if (i >= count) return;
      SetWrittenSlot(&statuses[i]);
      HoldMessages(lines, lines && isatty(STDOUT_FILENO));
      const int status = RunOne(conversions[i], firstWriter, i, one);
      HoldMessages(false, false);
      std::vector<HeldMessage> messages = TakeHeldMessages();
      SetWrittenSlot(nullptr);
      ReleaseJobMemory();
      statuses[i].store(status);
      const uint32_t done = shared->finished.fetch_add(1) + 1;
      if (lines) {
        // One line for the file: its report, or its name and how it ended
        // with the reason; notes before it on lines of their own.
        HeldMessage last;
        if (!messages.empty() && messages.back().report == (status == 0)) {
          last = messages.back();
          messages.pop_back();
        }
        std::string line;
        for (const HeldMessage& m : messages) {
          if (!m.report) line += "sgitool: ";
          line += m.text;
          line += '\n';
        }
        line += '[';
        line += std::to_string(done);
        line += '/';
        line += std::to_string(count);
        line += "] ";
        if (status == 0 && last.report) {
          line += last.text;
        } else {
          line += conversions[i].in;
          if (status == ExitCancelled) {
            line += " cancelled";
          } else if (status != 0) {
            line += " FAILED";
          }
          if (!last.text.empty()) {
            line += ": ";
            line += last.text;
          }
        }
        line += '\n';
        const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
      }
    }
  };

  const int workers = static_cast<int>(WorkersFor(jobs, count));
  int ending = 0;  // a signal that ended the workers at once
  if (workers <= 1) {
    work();
  } else {
    // Each worker's threads share the processors with the others: sgitool's
    // own through LimitWorkers, the image library's copies through
    // sgi_set_copy_threads, the module's through SGI_THREADS, which is set
    // for the workers only when the user has not set it (the user's value
    // reaches the module untouched).
    const int share = std::max(1, ProcessorsAvailable() / workers);
    const std::string threads = std::to_string(share);
    std::vector<pid_t> children;
    std::fflush(nullptr);
    // A signal that arrives while the workers start waits until each is
    // known, and then reaches them all.
    sigset_t previous;
    BlockEndingSignals(&previous);
    const pid_t parent = getpid();
    for (int w = 0; w < workers; ++w) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (!BecomeWorker(parent)) _exit(ExitCancelled);
        RestoreSignals(previous);
        setenv("SGI_THREADS", threads.c_str(), 0);
        LimitWorkers(static_cast<size_t>(share));
        sgi_set_copy_threads(share);
        work();
        std::fflush(nullptr);
        _exit(0);
      }
      if (pid < 0) break;
      children.push_back(pid);
      AddWorker(pid);
    }
    RestoreSignals(previous);
    if (children.empty()) work();
    for (pid_t pid : children) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ending = WorkersEnded();
  }

  // A conversion that never ran, or that stopped, because the batch was
  // cancelled is told as cancelled, not as failed.
  const bool cancelled = CancelRequested() || ending != 0;
  size_t failed = 0, ok = 0, stopped = 0;
  for (size_t i = 0; i < count; ++i) {
    const int status = statuses[i].load();
    if (status == 0) {
      ++ok;
    } else if (status == ExitCancelled || (status < 0 && cancelled)) {
      ++stopped;
    } else {
      ++failed;
      if (status < 0) Fail("no result for " + conversions[i].in + ": its worker ended early");
    }
  }
  batch = nullptr;
  munmap(block, bytes);
  if (!quiet || failed + stopped > 0) {
    std::string summary = std::string(verb) + " " + std::to_string(ok) + " of " +
                          std::to_string(count) + (count == 1 ? " file" : " files");
    if (failed > 0) summary += "; " + std::to_string(failed) + " failed";
    if (stopped > 0) summary += "; " + std::to_string(stopped) + " cancelled";
    Fail(summary, ExitOk);
  }
  // Every worker has gone and the summary is out: the process ends by the
  // signal that ended them.
  if (ending != 0) EndBySignal(ending);
  if (cancelled || stopped > 0) return ExitCancelled;
  return failed > 0 ? ExitFailed : ExitOk;
}

}  // namespace sgitool
