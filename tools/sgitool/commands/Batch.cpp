#include "tools/sgitool/commands/Batch.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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
  uint64_t budget;
  // Over every worker's share of the budget. Robust: a worker that dies
  // holding it leaves it to the next taker, who finds the shares as they
  // were (each changes in one store).
  pthread_mutex_t lock;
};

// One worker's place in the batch: what its job under way holds of the
// budget (under the lock), and which conversion that job is (-1: none).
// The batch's process gives back the share of a worker that died and fails
// its job.
struct WorkerSlot {
  uint64_t share;
  std::atomic<int64_t> job;
};

// The batch this process works for, its workers' places and its own.
SharedProgress* batch = nullptr;
WorkerSlot* slots = nullptr;
size_t slotCount = 0;
size_t ownSlot = 0;

void LockShares() {
  if (pthread_mutex_lock(&batch->lock) == EOWNERDEAD) pthread_mutex_consistent(&batch->lock);
}

void UnlockShares() {
  pthread_mutex_unlock(&batch->lock);
}

// What every worker but this one's slot holds; under the lock.
uint64_t SharesBesides(size_t slot) {
  uint64_t sum = 0;
  for (size_t i = 0; i < slotCount; ++i) {
    if (i != slot) sum += slots[i].share;
  }
  return sum;
}

void SetShare(size_t slot, uint64_t bytes) {
  LockShares();
  slots[slot].share = bytes;
  UnlockShares();
}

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

namespace {

// The file a path will name once links are followed: its last link's
// target, in its folder by that folder's real path. Two outputs that will
// be one file have one such name, whether or not the file exists yet.
std::string WhereLinksLead(const std::string& path) {
  std::string at = path;
  // As many links as the system follows in a path.
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    const ssize_t length = readlink(at.c_str(), target, sizeof(target) - 1);
    if (length <= 0) break;
    const std::string next(target, static_cast<size_t>(length));
    const size_t slash = at.find_last_of('/');
    at = next[0] == '/' || slash == std::string::npos ? next : at.substr(0, slash + 1) + next;
  }
  const size_t slash = at.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
  const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) != nullptr) folder = real;
  return (folder == "/" ? std::string() : folder) + "/" + name;
}

bool SameId(const FileId& a, const FileId& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

std::string OutputOverOutput(const std::vector<Conversion>& conversions) {
  // Outputs of one name are left to the jobs: the first writes it, the
  // others are refused.
  std::map<std::string, size_t> byName, byPlace;
  std::vector<std::pair<FileId, size_t>> existing;
  for (size_t i = 0; i < conversions.size(); ++i) {
    const Conversion& c = conversions[i];
    if (c.out == "-" || !byName.emplace(c.out, i).second) continue;
    size_t other = i;
    const auto [place, isNew] = byPlace.emplace(WhereLinksLead(c.out), i);
    if (!isNew) other = place->second;
    FileId id{};
    if (other == i && IdOf(c.out, &id)) {
      for (const auto& [seen, j] : existing) {
        if (SameId(seen, id)) other = j;
      }
      existing.emplace_back(id, i);
    }
    if (other != i) {
      const Conversion& first = conversions[other];
      return "the outputs " + first.out + " of " + first.in + " and " + c.out + " of " + c.in +
             " are one file";
    }
  }
  return "";
}

std::string StandardOutputOverInput(const std::vector<Conversion>& conversions, bool quiet) {
  // Written to: an image, or the report of what was done.
  bool written = !quiet;
  for (const Conversion& c : conversions) written = written || c.out == "-";
  struct stat info;
  if (!written || fstat(STDOUT_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return "";
  const FileId out{info.st_dev, info.st_ino};
  for (const Conversion& c : conversions) {
    FileId in{};
    if (IdOf(c.in, &in) && SameId(in, out)) {
      return "the standard output is the input " +
             (c.in == "-" ? std::string("(the standard input)") : c.in);
    }
  }
  return "";
}

std::string StandardOutputOverFiles(const std::vector<std::string>& files, bool quiet) {
  std::vector<Conversion> reads;
  for (const std::string& f : files) reads.push_back(Conversion{f, ""});
  return StandardOutputOverInput(reads, quiet);
}

bool ReserveJobMemory(uint64_t needs) {
  if (batch == nullptr || needs <= slots[ownSlot].share) return true;
  // What is held goes back first: two jobs that each held part and waited
  // for more would wait for ever.
  for (;;) {
    LockShares();
    const uint64_t others = SharesBesides(ownSlot);
    // A job alone always runs (the check against the whole budget has
    // refused any larger).
    const bool fits = others == 0 || others + needs <= batch->budget;
    slots[ownSlot].share = fits ? needs : 0;
    UnlockShares();
    if (fits) return true;
    if (CancelRequested()) return false;
    usleep(2000);
  }
}

void ReleaseJobMemory() {
  if (batch == nullptr || slots[ownSlot].share == 0) return;
  SetShare(ownSlot, 0);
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

namespace {

// The words a job's line on a terminal ends with.
const char* LineEnd(int status) {
  if (status == ExitCancelled) return " cancelled";
  if (status == JobKept) return " kept";
  if (status != 0) return " FAILED";
  return "";
}

// A job's one line on a terminal, for a job whose worker told none.
void SayFinished(size_t done, size_t count, const std::string& in, int status,
                 const std::string& reason) {
  std::string line = "[";
  line += std::to_string(done);
  line += '/';
  line += std::to_string(count);
  line += "] ";
  line += in;
  line += LineEnd(status);
  if (!reason.empty()) {
    line += ": ";
    line += reason;
  }
  line += '\n';
  const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Why a worker ended, when it did not end as a worker ends of itself.
std::string DeathOf(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = strsignal(signal);
    return "killed by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  return "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

std::string KeptLine(size_t kept) {
  return "kept " + std::to_string(kept) + " existing output" + (kept == 1 ? "" : "s");
}

int SingleJobStatus(int status, bool quiet) {
  if (status != JobKept) return status;
  if (!quiet) Fail(KeptLine(1), ExitOk);
  return ExitOk;
}

int RunConversions(const std::vector<Conversion>& conversions, int jobs, uint64_t budget,
                   bool quiet, const char* verb, const std::function<int(const Conversion&)>& one) {
  const size_t count = conversions.size();
  // Every output against every input and against every other output, and
  // the standard output against every input, before the first job: one
  // job's output must not replace another job's input or output, whatever
  // their order.
  std::string overlap = OutputOverInput(conversions);
  if (overlap.empty()) overlap = OutputOverOutput(conversions);
  if (overlap.empty()) overlap = StandardOutputOverInput(conversions, quiet);
  if (!overlap.empty()) return Fail("cannot run this batch: " + overlap + "; nothing was written");
  std::map<std::string, size_t> firstWriter;
  for (size_t i = 0; i < count; ++i) firstWriter.emplace(conversions[i].out, i);
  const bool lines = !quiet && isatty(STDERR_FILENO);
  const size_t workers = WorkersFor(jobs, count);

  // The shared record, the workers' places, then each conversion's exit
  // status (-1 until it has one).
  const size_t slotsAt = (sizeof(SharedProgress) + 63) / 64 * 64;
  const size_t statusesAt = slotsAt + (workers * sizeof(WorkerSlot) + 63) / 64 * 64;
  const size_t bytes = statusesAt + count * sizeof(std::atomic<int32_t>);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED)
    return Fail(std::string("cannot start the batch: ") + std::strerror(errno));
  char* const base = static_cast<char*>(block);
  auto* shared = new (block) SharedProgress();
  shared->budget = budget;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&shared->lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  slots = reinterpret_cast<WorkerSlot*>(base + slotsAt);
  for (size_t w = 0; w < workers; ++w) {
    auto* slot = new (&slots[w]) WorkerSlot();
    slot->share = 0;
    slot->job.store(-1);
  }
  slotCount = workers;
  ownSlot = 0;
  batch = shared;
  auto* statuses = reinterpret_cast<std::atomic<int32_t>*>(base + statusesAt);
  for (size_t i = 0; i < count; ++i) new (&statuses[i]) std::atomic<int32_t>(-1);

  const auto work = [&]() {
    // Freed image memory stays with the process for the next file instead of
    // going back to the system and faulting in again.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    WorkerSlot& slot = slots[ownSlot];
    for (;;) {
      if (CancelRequested()) return;
      const uint32_t i = shared->next.fetch_add(1);
      if (i >= count) return;
      slot.job.store(i);
      SetWrittenSlot(&statuses[i]);
      HoldMessages(lines, lines && isatty(STDOUT_FILENO));
      const int status = RunOne(conversions[i], firstWriter, i, one);
      HoldMessages(false, false);
      std::vector<HeldMessage> messages = TakeHeldMessages();
      SetWrittenSlot(nullptr);
      ReleaseJobMemory();
      statuses[i].store(status);
      slot.job.store(-1);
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
          line += LineEnd(status);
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

  int ending = 0;  // a signal that ended the workers at once
  if (workers <= 1) {
    work();
  } else {
    // Each worker's threads share the processors with the others: sgitool's
    // own through LimitWorkers, the image library's copies through
    // sgi_set_copy_threads, the module's through SGI_THREADS, which is set
    // for the workers only when the user has not set it (the user's value
    // reaches the module untouched).
    const int share = std::max(1, ProcessorsAvailable() / static_cast<int>(workers));
    const std::string threads = std::to_string(share);
    std::vector<pid_t> bySlot(workers, 0);
    const pid_t parent = getpid();
    // Starts the worker of one place; false when fork fails. A signal that
    // arrives meanwhile waits until the worker is known, and then reaches
    // it too.
    const auto start = [&](size_t w) {
      std::fflush(nullptr);
      sigset_t previous;
      BlockEndingSignals(&previous);
      const pid_t pid = fork();
      if (pid == 0) {
        if (!BecomeWorker(parent)) _exit(ExitCancelled);
        RestoreSignals(previous);
        ownSlot = w;
        setenv("SGI_THREADS", threads.c_str(), 0);
        LimitWorkers(static_cast<size_t>(share));
        sgi_set_copy_threads(share);
        work();
        std::fflush(nullptr);
        _exit(0);
      }
      if (pid > 0) {
        bySlot[w] = pid;
        AddWorker(pid);
      }
      RestoreSignals(previous);
      return pid > 0;
    };
    size_t alive = 0;
    for (size_t w = 0; w < workers && start(w); ++w) ++alive;
    if (alive == 0) {
      ownSlot = 0;
      work();
    }
    while (alive > 0) {
      // Seen ended but not yet reaped, so its PID stays its own until it is
      // off the list that signals are passed on to.
      siginfo_t info;
      std::memset(&info, 0, sizeof(info));
      if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      const pid_t pid = info.si_pid;
      const auto found = std::find(bySlot.begin(), bySlot.end(), pid);
      RemoveWorker(pid);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (found == bySlot.end()) continue;  // no worker of this batch
      const size_t w = static_cast<size_t>(found - bySlot.begin());
      bySlot[w] = 0;
      --alive;
      // Whatever ended it, what it held goes back to the budget.
      SetShare(w, 0);
      const int64_t job = slots[w].job.exchange(-1);
      const bool stopping = CancelRequested() || EndingSignal() != 0;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
      if (job >= 0 && statuses[job].load() == -1 && !stopping) {
        // Died under way of its own (the OOM killer, a kill): that job
        // failed, and the batch goes on without it.
        const std::string cause = DeathOf(status);
        const std::string action(verb, std::strlen(verb) - 1);
        const std::string reason = "cannot " + action + " " + conversions[job].in +
                                   ": its worker was " +
                                   (cause.rfind("killed", 0) == 0 ? cause : "lost: it " + cause);
        statuses[job].store(ExitFailed);
        const uint32_t done = shared->finished.fetch_add(1) + 1;
        if (lines) {
          SayFinished(done, count, conversions[job].in, ExitFailed, reason);
        } else {
          Fail(reason);
        }
      }
      // Its place is taken by a new worker while conversions remain.
      if (!stopping && shared->next.load() < count && start(w)) ++alive;
    }
    ending = WorkersEnded();
  }

  // A conversion that never ran, or that stopped, because the batch was
  // cancelled is told as cancelled, not as failed.
  const bool cancelled = CancelRequested() || ending != 0;
  size_t failed = 0, ok = 0, stopped = 0, kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const int status = statuses[i].load();
    if (status == 0) {
      ++ok;
    } else if (status == JobKept) {
      ++kept;
    } else if (status == ExitCancelled || (status < 0 && cancelled)) {
      ++stopped;
    } else {
      ++failed;
      if (status < 0) Fail("no result for " + conversions[i].in + ": its worker ended early");
    }
  }
  batch = nullptr;
  slots = nullptr;
  slotCount = 0;
  pthread_mutex_destroy(&shared->lock);
  munmap(block, bytes);
  if (!quiet || failed + stopped > 0) {
    std::string summary = std::string(verb) + " " + std::to_string(ok) + " of " +
                          std::to_string(count) + (count == 1 ? " file" : " files");
    if (failed > 0) summary += "; " + std::to_string(failed) + " failed";
    if (stopped > 0) summary += "; " + std::to_string(stopped) + " cancelled";
    Fail(summary, ExitOk);
  }
  if (kept > 0 && !quiet) Fail(KeptLine(kept), ExitOk);
  // Every worker has gone and the summary is out: the process ends by the
  // signal that ended them.
  if (ending != 0) EndBySignal(ending);
  if (cancelled || stopped > 0) return ExitCancelled;
  return failed > 0 ? ExitFailed : ExitOk;
}

}  // namespace sgitool
