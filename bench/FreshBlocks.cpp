#include "bench/FreshBlocks.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace sgibench {

namespace {

// Blocks of this size and more are mappings of their own whenever mappings
// are allowed: glibc's starting threshold, fixed so that it does not rise
// after the first large release as glibc's moving threshold does.
constexpr int MappedFrom = 128 << 10;
// glibc's default bound on the number of mappings.
constexpr int DefaultMappings = 65536;

bool warmHeap = true;

// The thread the fresh rows run on. Its first allocation gives it a malloc
// arena of its own, which never holds a large block: while a fresh row runs,
// every large block is a new mapping that its release unmaps.
class FreshThread {
 public:
  FreshThread() : thread_([this] { Loop(); }) {}
  ~FreshThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  FreshThread(const FreshThread&) = delete;
  FreshThread& operator=(const FreshThread&) = delete;

  void Run(const std::function<void()>& body) {
    std::unique_lock<std::mutex> lock(mutex_);
    body_ = &body;
    wake_.notify_all();
    wake_.wait(lock, [this] { return body_ == nullptr; });
  }

 private:
  void Loop() {
    std::free(std::malloc(64));  // claims the arena now, before other threads come and go
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || body_ != nullptr; });
      if (body_ != nullptr) {
        (*body_)();
        body_ = nullptr;
        wake_.notify_all();
      } else {
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* body_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

FreshThread& Fresh() {
  static FreshThread thread;
  return thread;
}

}  // namespace

void PrepareHeap(bool coldHeap) {
  warmHeap = !coldHeap;
  mallopt(M_MMAP_THRESHOLD, MappedFrom);
  if (warmHeap) {
    // A host application's heap is warm: large blocks come back from it
    // instead of from new mappings that fault on every page.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  Fresh();
}

void RunWithFreshBlocks(const std::function<void()>& body) {
  if (warmHeap) mallopt(M_MMAP_MAX, DefaultMappings);
  Fresh().Run(body);
  if (warmHeap) mallopt(M_MMAP_MAX, 0);
}

int64_t MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void ReportFaults(benchmark::State& state, int64_t faults, size_t pixelBytes) {
  if (state.iterations() == 0 || pixelBytes == 0) return;
  const double mebibytes = static_cast<double>(pixelBytes) / (1024.0 * 1024.0);
  state.counters["faults/MiB"] =
      static_cast<double>(faults) / static_cast<double>(state.iterations()) / mebibytes;
}

std::string WarmPagesCheck(const benchmark::State& state, int64_t faults, size_t blockBytes) {
  if (state.iterations() == 0 || blockBytes < 2 * static_cast<size_t>(MappedFrom)) return {};
  // Even in 2 MiB pages a fresh block of this size faults this often.
  const double least = std::max(1.0, static_cast<double>(blockBytes) / (4.0 * 1024 * 1024));
  const double seen = static_cast<double>(faults) / static_cast<double>(state.iterations());
  if (seen >= least) return {};
  char text[128];
  std::snprintf(text, sizeof(text),
                "the blocks were not fresh: %.1f page faults an iteration, at least %.1f expected",
                seen, least);
  return text;
}

}  // namespace sgibench
