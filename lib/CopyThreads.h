// The library's own threads for its copies between the module's planes and
// the caller's memory: the interleave of a read's planes and the split of a
// write's pixels, in bands of rows that stay in cache.
//
// A team lives for one operation: its threads start at the first copy large
// enough to share (never for a small image) and are joined when the
// operation ends, before the operation lock is let go. So no thread of the
// library runs between operations: a fork, whose handler waits for the
// operation in progress to end, finds none, and an unload or exit leaves
// none behind. The threads only move memory the operation already holds;
// they never call the module, the host or a caller's callback, and they
// take no signals.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "include/sgiimage.h"

namespace sgiimage {

// The most threads a copy runs on, the calling thread included.
constexpr int CopyThreadCap = SGI_MAX_COPY_THREADS;

// Bytes written by a copy worth one more thread. Starting one costs 50 to
// 150 us (more on a busy machine), a few hundred us of one thread's copying
// pays for it; measured with the bench's lib rows at 1024, 2048 and 4096
// pixels square, where fewer bytes a thread made 1024 x 1024 RGB writes
// slower than one thread.
constexpr uint64_t CopyBytesPerThread = uint64_t{4} << 20;

// The bytes of the caller's memory one piece of a copy covers: a band of
// rows that stays in a core's cache while it is read and written.
constexpr size_t CopyPieceBytes = size_t{128} << 10;

// The threads the library's copies may use, the calling thread included:
// the process's own limit (sgi_set_copy_threads) or, without one, the
// processors the process may run on; at most CopyThreadCap.
int CopyThreadsAllowed();

// The process's limit as set: 0 for none (the processors decide).
void SetCopyThreadLimit(int threads);

// Bands of rows: the rows of each piece of a copy of rows rows of rowBytes
// bytes each (in the caller's memory).
struct Bands {
  int32_t rows = 0;
  int32_t rowsPerPiece = 1;
  int32_t pieces = 0;

  int32_t First(int32_t piece) const { return piece * rowsPerPiece; }
  int32_t End(int32_t piece) const {
    const int64_t end = static_cast<int64_t>(piece + 1) * rowsPerPiece;
    return end < rows ? static_cast<int32_t>(end) : rows;
  }
};
Bands BandsOf(int32_t rows, size_t rowBytes);

class CopyTeam {
 public:
  // threads: the most the team starts, the calling thread included; 0 for
  // CopyThreadsAllowed(), read once so that one operation keeps one count.
  explicit CopyTeam(int threads = 0);
  ~CopyTeam();
  CopyTeam(const CopyTeam&) = delete;
  CopyTeam& operator=(const CopyTeam&) = delete;

  // How many threads a copy that moves bytes bytes runs on.
  int ThreadsFor(uint64_t bytes) const;

  // Runs task(piece, worker) once for every piece in 0..pieces-1 on up to
  // threads threads, the calling thread (worker 0) among them; worker is
  // below threads, and one worker runs one piece at a time. Returns when
  // every piece has run. task must not throw. A thread that cannot be
  // started is done without.
  template <typename Task>
  void Run(int32_t pieces, int threads, Task& task) {
    RunPieces(
        pieces, threads,
        [](void* t, int32_t piece, int32_t worker) { (*static_cast<Task*>(t))(piece, worker); },
        &task);
  }

 private:
  using PieceTask = void (*)(void* context, int32_t piece, int32_t worker);
  void RunPieces(int32_t pieces, int threads, PieceTask task, void* context);
  void StartWorkers(int threads);
  void WorkerMain(int32_t worker, uint64_t seen);
  void RunShare(int32_t worker);

  int allowed_ = 1;
  std::vector<std::thread> workers_;  // workers 1..size
  std::mutex lock_;
  std::condition_variable start_;
  std::condition_variable done_;
  // The batch in progress, set under lock_ before the workers are woken.
  uint64_t generation_ = 0;
  bool stop_ = false;
  PieceTask task_ = nullptr;
  void* context_ = nullptr;
  int32_t pieces_ = 0;
  int32_t batchThreads_ = 1;
  int32_t nextPiece_ = 0;  // under lock_
  int32_t busy_ = 0;       // workers still inside the batch, under lock_
};

}  // namespace sgiimage
