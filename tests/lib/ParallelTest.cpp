// Several operations at once: threads reading and writing different files
// give the same bytes and pixels as one after another; operations really
// run inside the module side by side, up to the parallel setting; the
// process's memory limit holds across them; a fork and an exit while
// several threads are inside operations.
#if defined(SGIIMAGE_AVAILABLE)

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SGI_UNDER_TSAN 1
#endif
#endif

namespace {

using libtest::Buffer;
using libtest::Planes;

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// prefix, then the numbers, each after a dash.
std::string Numbered(std::string prefix, std::initializer_list<size_t> numbers) {
  for (const size_t n : numbers) {
    prefix.push_back('-');
    prefix.append(std::to_string(n));
  }
  return prefix;
}

// Restores the process's settings a test changes.
class Settings {
 public:
  ~Settings() {
    sgi_set_parallel_operations(0);
    sgi_set_memory_limit(0);
  }
};

// One job: an image written in one storage and read back in one layout.
struct Job {
  int columns, rows, planes, depth, storage, layout;
};

// Small frames, 16-bit ones, and large ones whose planes the module's pool
// and the library's copy threads split.
const Job Jobs[] = {
    {64, 48, 3, 8, SGI_STORAGE_RLE, SGI_INTERLEAVED},
    {33, 17, 1, 8, SGI_STORAGE_VERBATIM, SGI_PLANAR},
    {120, 90, 4, 16, SGI_STORAGE_RLE, SGI_INTERLEAVED},
    {200, 31, 3, 16, SGI_STORAGE_VERBATIM, SGI_PLANAR},
    {1500, 900, 3, 8, SGI_STORAGE_RLE, SGI_INTERLEAVED},
    {900, 700, 3, 16, SGI_STORAGE_RLE, SGI_PLANAR},
};

struct Result {
  std::vector<uint8_t> file;
  std::vector<uint8_t> pixels;
  sgi_status write = SGI_OK, read = SGI_OK;
};

// Writes job's image to path and reads it back.
Result RunJob(const Job& job, uint32_t seed, const std::string& path) {
  const Planes image = libtest::MakePlanes(job.columns, job.rows, job.planes, job.depth, seed);
  const Buffer source = libtest::BufferOf(image, job.layout, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  Result result;
  result.write = sgi_write(nullptr, path.c_str(), &description, job.storage, nullptr, nullptr);
  result.file = FileBytes(path);
  Buffer target = libtest::MakeBuffer(image, job.layout, 0, 0);
  result.read = sgi_read(nullptr, path.c_str(), &target.pixels, nullptr, nullptr, nullptr);
  result.pixels = target.bytes;
  return result;
}

TEST(Parallel, SettingTellsHowManyOperationsRunAtOnce) {
  Settings keep;
  EXPECT_GE(sgi_parallel_operations(), 1);
  EXPECT_LE(sgi_parallel_operations(), SGI_MAX_PARALLEL_OPERATIONS);
  sgi_set_parallel_operations(3);
  EXPECT_EQ(sgi_parallel_operations(), 3);
  sgi_set_parallel_operations(1);
  EXPECT_EQ(sgi_parallel_operations(), 1);
  sgi_set_parallel_operations(1000);
  EXPECT_EQ(sgi_parallel_operations(), SGI_MAX_PARALLEL_OPERATIONS);
  sgi_set_parallel_operations(0);
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof(usable), &usable), 0);
  EXPECT_EQ(sgi_parallel_operations(),
            std::min(CPU_COUNT(&usable), int{SGI_MAX_PARALLEL_OPERATIONS}));
}

// Every job on threads of its own, several rounds each, against the same
// jobs one after another.
TEST(Parallel, ThreadsWritingAndReadingDifferentFilesMatchOneAfterAnother) {
  Settings keep;
  testsupport::TempDir dir;
  constexpr int Rounds = 2;
  constexpr size_t Count = std::size(Jobs);
  sgi_set_parallel_operations(1);
  std::vector<Result> alone;
  for (size_t j = 0; j < Count; ++j)
    alone.push_back(RunJob(Jobs[j], 40 + static_cast<uint32_t>(j), dir.File("alone.sgi")));

  sgi_set_parallel_operations(8);
  std::vector<std::vector<Result>> together(Count * 2, std::vector<Result>(Rounds));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < Count * 2; ++t) {
    threads.emplace_back([&, t] {
      const size_t j = t % Count;
      for (int round = 0; round < Rounds; ++round) {
        together[t][static_cast<size_t>(round)] =
            RunJob(Jobs[j], 40 + static_cast<uint32_t>(j),
                   dir.File(Numbered("t", {t, static_cast<size_t>(round)})));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < together.size(); ++t) {
    const Result& expected = alone[t % Count];
    ASSERT_EQ(expected.write, SGI_OK);
    ASSERT_EQ(expected.read, SGI_OK);
    for (const Result& got : together[t]) {
      EXPECT_EQ(got.write, SGI_OK) << "thread " << t;
      EXPECT_EQ(got.read, SGI_OK) << "thread " << t;
      EXPECT_TRUE(got.file == expected.file) << "file bytes differ, thread " << t;
      EXPECT_TRUE(got.pixels == expected.pixels) << "pixels differ, thread " << t;
    }
  }
}

// Readers whose progress callback (inside the operation) waits up to wait
// for wanted of them to be inside theirs at once: the most that were. A
// count that is to be reached is waited for long, one that is not to be,
// briefly.
constexpr std::chrono::milliseconds Reached{20000};
constexpr std::chrono::milliseconds NotReached{300};

int MostInsideAtOnce(const std::string& path, int readers, int wanted,
                     std::chrono::milliseconds wait, sgi_module* module = nullptr) {
  struct Meeting {
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    int most = 0;
    int wanted = 0;
    bool met = false;  // all were inside at once
    std::chrono::milliseconds wait{0};
  };
  Meeting meeting;
  meeting.wanted = wanted;
  meeting.wait = wait;
  sgi_info info{};
  if (sgi_describe(module, path.c_str(), &info, nullptr) != SGI_OK) return -1;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      struct Local {
        Meeting* meeting;
        bool entered = false;
      } local{&meeting};
      sgi_callbacks callbacks{};
      callbacks.user = &local;
      callbacks.progress = [](void* user, int32_t, int32_t) {
        auto* self = static_cast<Local*>(user);
        if (self->entered) return;
        self->entered = true;
        Meeting& m = *self->meeting;
        std::unique_lock<std::mutex> hold(m.lock);
        m.most = std::max(m.most, ++m.inside);
        if (m.inside >= m.wanted) m.met = true;
        m.changed.notify_all();
        m.changed.wait_for(hold, m.wait, [&] { return m.met; });
        --m.inside;
      };
      std::vector<uint8_t> memory(
          sgi_image_bytes(info.columns, info.rows, info.planes, info.depth));
      const sgi_pixels target{memory.data(), memory.size(), SGI_PLANAR, 0, 0};
      if (sgi_read(module, path.c_str(), &target, nullptr, &callbacks, nullptr) != SGI_OK)
        ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  return failures.load() == 0 ? meeting.most : -1;
}

std::string SmallFile(const testsupport::TempDir& dir, const std::string& name) {
  const Planes image = libtest::MakePlanes(80, 60, 3, 8, 7);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  const std::string path = dir.File(name);
  EXPECT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
            SGI_OK);
  return path;
}

TEST(Parallel, OperationsRunInsideTheModuleUpToTheSetting) {
  Settings keep;
  testsupport::TempDir dir;
  const std::string path = SmallFile(dir, "in.sgi");
  // The setting's number are inside at once, and never one more.
  struct Case {
    int setting, readers;
  };
  for (const Case c : {Case{1, 3}, Case{2, 4}, Case{4, 4}}) {
    sgi_set_parallel_operations(c.setting);
    if (c.setting > 1) {
      EXPECT_EQ(MostInsideAtOnce(path, c.readers, c.setting, Reached), c.setting)
          << "setting " << c.setting;
    }
    if (c.setting < c.readers) {
      EXPECT_EQ(MostInsideAtOnce(path, c.readers, c.setting + 1, NotReached), c.setting)
          << "setting " << c.setting;
    }
  }
}

// A module the caller loaded runs side by side too, and unloads with every
// instance it loaded; loaded again it works as before.
TEST(Parallel, LoadedModuleRunsSideBySideAndUnloads) {
  Settings keep;
  testsupport::TempDir dir;
  const std::string path = SmallFile(dir, "in.sgi");
  sgi_set_parallel_operations(3);
  for (int pass = 0; pass < 2; ++pass) {
    sgi_module* module = nullptr;
    ASSERT_EQ(sgi_module_load(nullptr, &module, nullptr), SGI_OK);
    EXPECT_EQ(MostInsideAtOnce(path, 3, 3, Reached, module), 3);
    // Loaded from the default module's path, it shares the default's first
    // instance: threads using either run side by side all the same.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        std::vector<uint8_t> memory(80 * 60 * 3);
        const sgi_pixels target{memory.data(), memory.size(), SGI_PLANAR, 0, 0};
        for (int round = 0; round < 20; ++round) {
          if (sgi_read(t % 2 == 0 ? module : nullptr, path.c_str(), &target, nullptr, nullptr,
                       nullptr) != SGI_OK)
            ++failures;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    sgi_module_unload(module);
  }
}

// The process's limit holds across operations: two reads that each fit but
// not together run one after the other.
TEST(Parallel, MemoryLimitHoldsAcrossOperations) {
  Settings keep;
  testsupport::TempDir dir;
  const std::string path = SmallFile(dir, "in.sgi");
  sgi_header header{};
  ASSERT_EQ(sgi_read_header(path.c_str(), &header, nullptr), SGI_OK);
  const uint64_t needs = sgi_read_needs(&header, 1);
  ASSERT_GT(needs, 0u);
  sgi_set_parallel_operations(4);
  sgi_set_memory_limit(static_cast<size_t>(needs + needs / 2));
  EXPECT_EQ(MostInsideAtOnce(path, 2, 2, NotReached), 1);
  sgi_set_memory_limit(static_cast<size_t>(needs * 3));
  EXPECT_EQ(MostInsideAtOnce(path, 2, 2, Reached), 2);
}

// What a child does: reads and writes on several threads at once and
// checks the bytes against the parent's.
int ChildWork(const std::string& input, const std::vector<uint8_t>& expected,
              const testsupport::TempDir& dir, int child) {
#if defined(SGI_UNDER_TSAN)
  // The thread sanitizer cannot follow a child of a threaded process that
  // starts threads: the child works on its own thread.
  constexpr int Threads = 1;
  setenv("SGI_THREADS", "1", 1);
  sgi_set_copy_threads(1);
#else
  constexpr int Threads = 3;
#endif
  std::atomic<int> failed{0};
  auto work = [&](int t) {
    sgi_info info{};
    if (sgi_describe(nullptr, input.c_str(), &info, nullptr) != SGI_OK) {
      failed = 10;
      return;
    }
    std::vector<uint8_t> memory(sgi_image_bytes(info.columns, info.rows, info.planes, 8));
    const sgi_pixels target{memory.data(), memory.size(), SGI_INTERLEAVED, 0, 0};
    if (sgi_read(nullptr, input.c_str(), &target, nullptr, nullptr, nullptr) != SGI_OK) {
      failed = 11;
      return;
    }
    const sgi_image copy{info.columns, info.rows, info.planes, 8, 0, target};
    const std::string out =
        dir.File(Numbered("c", {static_cast<size_t>(child), static_cast<size_t>(t)}));
    if (sgi_write(nullptr, out.c_str(), &copy, SGI_STORAGE_RLE, nullptr, nullptr) != SGI_OK) {
      failed = 12;
      return;
    }
    if (FileBytes(out) != expected) failed = 13;
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < Threads; ++t) threads.emplace_back(work, t);
  work(0);
  for (std::thread& thread : threads) thread.join();
  return failed.load();
}

bool WaitFor(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  pid_t done = 0;
  while ((done = waitpid(pid, status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done != 0) return true;
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

// Threads that read and write in a loop until stop.
class Busy {
 public:
  Busy(const std::string& input, const std::string& folder, int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, input, folder, t] {
        sgi_info info{};
        if (sgi_describe(nullptr, input.c_str(), &info, nullptr) != SGI_OK) return;
        std::vector<uint8_t> memory(sgi_image_bytes(info.columns, info.rows, info.planes, 8));
        const sgi_pixels target{memory.data(), memory.size(), SGI_INTERLEAVED, 0, 0};
        const sgi_image copy{info.columns, info.rows, info.planes, 8, 0, target};
        const std::string out = folder + "/" + Numbered("busy", {static_cast<size_t>(t)});
        while (!stop_.load()) {
          if (sgi_read(nullptr, input.c_str(), &target, nullptr, nullptr, nullptr) == SGI_OK &&
              sgi_write(nullptr, out.c_str(), &copy, SGI_STORAGE_RLE, nullptr, nullptr) == SGI_OK)
            ++done_;
        }
      });
    }
  }
  ~Busy() { Stop(); }
  void WaitForWork(int operations) const {
    while (done_.load() < operations) std::this_thread::yield();
  }
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};
  std::vector<std::thread> threads_;
};

std::string LargeFile(const std::string& folder, std::vector<uint8_t>* bytes) {
  const Planes image = libtest::MakePlanes(700, 500, 3, 8, 29);
  const Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  const std::string path = folder + "/in.sgi";
  EXPECT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
            SGI_OK);
  *bytes = FileBytes(path);
  return path;
}

// The parent: four threads read and write while this one forks children at
// different points of their operations. Its exit status: the number of
// children that failed or hung.
int ForkWhileBusy() {
  sgi_set_parallel_operations(4);
  testsupport::TempDir dir;
  std::vector<uint8_t> expected;
  const std::string input = LargeFile(dir.path(), &expected);
  Busy busy(input, dir.path(), 4);
  busy.WaitForWork(4);
  constexpr int Children = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < Children; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(900 * i));
    const pid_t child = fork();
    if (child == 0) _exit(ChildWork(input, expected, dir, i));
    if (child > 0) children.push_back(child);
  }
  int failed = Children - static_cast<int>(children.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const pid_t child : children) {
    int status = 0;
    if (!WaitFor(child, deadline, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
  }
  busy.Stop();
  return failed;
}

TEST(Parallel, ChildrenForkedWhileSeveralThreadsAreInsideOperationsReadAndWrite) {
#if defined(SGI_UNDER_TSAN)
  // The thread sanitizer lets no child of a threaded process start threads:
  // this process forks the children itself.
  EXPECT_EQ(ForkWhileBusy(), 0);
  return;
#endif
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) _exit(ForkWhileBusy());
  int status = 0;
  ASSERT_TRUE(
      WaitFor(parent, std::chrono::steady_clock::now() + std::chrono::seconds(120), &status))
      << "the forking process hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "children that hung or failed";
}

// A program that exits while several threads are inside operations, and one
// that exits once they have stopped (its further instances unloaded at
// exit): both end at once, with the status they exit with. The program is
// this test binary run anew, so that it starts its threads unforked.
constexpr const char* ExitChildVariable = "SGIIMAGE_PARALLEL_EXIT_CHILD";
constexpr const char* ExitFolderVariable = "SGIIMAGE_PARALLEL_EXIT_FOLDER";

TEST(Parallel, ExitWhileSeveralThreadsAreInsideOperations) {
  if (const char* mode = std::getenv(ExitChildVariable)) {
    sgi_set_parallel_operations(4);
    // The parent's folder, which it removes.
    const std::string folder = std::getenv(ExitFolderVariable);
    std::vector<uint8_t> expected;
    const std::string input = LargeFile(folder, &expected);
    static Busy* busy = new Busy(input, folder, 4);  // never stopped when still running
    busy->WaitForWork(8);
    if (std::string(mode) == "stopped") busy->Stop();
    std::exit(7);
  }
  testsupport::TempDir dir;
  for (const char* mode : {"running", "stopped"}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv(ExitChildVariable, mode, 1);
      setenv(ExitFolderVariable, dir.path().c_str(), 1);
      execl("/proc/self/exe", "/proc/self/exe",
            "--gtest_filter=Parallel.ExitWhileSeveralThreadsAreInsideOperations", nullptr);
      _exit(99);
    }
    int status = 0;
    ASSERT_TRUE(
        WaitFor(child, std::chrono::steady_clock::now() + std::chrono::seconds(60), &status))
        << mode << ": the exit hung";
    ASSERT_TRUE(WIFEXITED(status)) << mode << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 7) << mode;
  }
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
