/*
 * Shares the pieces of a copy between the calling thread and a team of workers. RunPieces
 * publishes a batch under lock_, raises generation_ to wake the workers, takes pieces itself
 * through RunShare and returns once busy_ is back at zero. The team holds one batch at a time, so
 * its calls must come one after another from one thread.
 */
#include "lib/CopyThreads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "include/sgiimage.h"

namespace sgiimage {

namespace {

std::atomic<int> processLimit{0};  // 0: none

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may use; the count of online ones
  // serves when the mask cannot be had.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, CopyThreadCap)) : 1;
}

}  // namespace

int CopyThreadsAllowed() {
  const int limit = processLimit.load(std::memory_order_relaxed);
  const int threads = limit > 0 ? limit : UsableProcessors();
  return std::clamp(threads, 1, CopyThreadCap);
}

void SetCopyThreadLimit(int threads) {
  processLimit.store(threads > 0 ? threads : 0, std::memory_order_relaxed);
}

Bands BandsOf(int32_t rows, size_t rowBytes) {
  Bands bands;
  bands.rows = rows;
  // Rows of 3072 bytes give 131072 / 3072 = 42 rows a piece, so 1024 rows make 25 pieces, the last
  // of 16 rows. A row larger than a piece still gets one of its own.
  const size_t perPiece = rowBytes == 0 ? 1 : std::max<size_t>(1, CopyPieceBytes / rowBytes);
  bands.rowsPerPiece = static_cast<int32_t>(std::min<size_t>(perPiece, rows > 0 ? rows : 1));
  bands.pieces = rows > 0 ? (rows + bands.rowsPerPiece - 1) / bands.rowsPerPiece : 0;
  return bands;
}

CopyTeam::CopyTeam(int threads) {
  allowed_ = threads > 0 ? std::min(threads, CopyThreadCap) : CopyThreadsAllowed();
  // Made inside an operation the module has started: no memory for the
  // workers' places means no workers, never a failure.
  try {
    workers_.reserve(static_cast<size_t>(allowed_));
  } catch (...) {
    allowed_ = 1;
  }
}

CopyTeam::~CopyTeam() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under lock_, or a worker between testing stop_ and going to sleep would miss the wake-up
    // and join would never return.
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

int CopyTeam::ThreadsFor(uint64_t bytes) const {
  // 12 MiB gives 1 + 3 = 4 threads, and anything below 4 MiB stays on the calling thread.
  const uint64_t worth = 1 + bytes / CopyBytesPerThread;
  return static_cast<int>(std::min<uint64_t>(worth, static_cast<uint64_t>(allowed_)));
}

void CopyTeam::StartWorkers(int threads) {
  // Signals go to the program's own threads, never to the library's.
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits the mask of its creator, so signals are blocked before the first start
  // and restored after the last.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  while (static_cast<int>(workers_.size()) + 1 < threads) {
    const auto worker = static_cast<int32_t>(workers_.size() + 1);
    // It takes part from the next batch on. Only this thread changes the
    // generation.
    const uint64_t seen = generation_;
    try {
      // The generation is handed over rather than read by the worker: one that first runs after
      // the batch is published still sees a change and joins in.
      workers_.emplace_back([this, worker, seen] { WorkerMain(worker, seen); });
    } catch (...) {
      break;  // done without: the others and the calling thread share its pieces
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void CopyTeam::RunShare(int32_t worker) {
  for (;;) {
    int32_t piece = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (nextPiece_ >= pieces_) return;
      piece = nextPiece_++;
    }
    // Run without the lock, so that only the claiming of pieces is serialized.
    task_(context_, piece, worker);
  }
}

void CopyTeam::WorkerMain(int32_t worker, uint64_t seen) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    start_.wait(hold, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    // Workers left from a larger batch sit this one out; busy_ does not count them.
    if (worker >= batchThreads_) continue;
    hold.unlock();
    RunShare(worker);
    hold.lock();
    if (--busy_ == 0) done_.notify_one();
  }
}

void CopyTeam::RunPieces(int32_t pieces, int threads, PieceTask task, void* context) {
  if (pieces <= 0) return;
  threads = std::clamp(threads, 1, allowed_);
  threads = std::min(threads, pieces);
  if (threads > 1) StartWorkers(threads);
  // Counted again because a start may have failed: busy_ must match the workers that exist, or the
  // wait below would never end.
  threads = std::min(threads, static_cast<int>(workers_.size()) + 1);
  if (threads == 1) {
    for (int32_t piece = 0; piece < pieces; ++piece) task(context, piece, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    task_ = task;
    context_ = context;
    pieces_ = pieces;
    nextPiece_ = 0;
    batchThreads_ = threads;
    busy_ = threads - 1;
    ++generation_;
  }
  start_.notify_all();
  RunShare(0);
  std::unique_lock<std::mutex> hold(lock_);
  // No pieces left to claim does not mean all are finished; a worker may still be using the
  // caller's context.
  done_.wait(hold, [&] { return busy_ == 0; });
  task_ = nullptr;
  context_ = nullptr;
  pieces_ = 0;
}

}  // namespace sgiimage

extern "C" {

void sgi_set_copy_threads(int threads) {
  sgiimage::SetCopyThreadLimit(threads);
}

int sgi_copy_threads(void) {
  return sgiimage::CopyThreadsAllowed();
}

}  // extern "C"
