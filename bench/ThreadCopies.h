// The module at a chosen thread count: a copy of the built module for each
// count, loaded from the bench folder the way a host loads a module, whose
// worker pool is sized from SGI_THREADS at its first batch. Used by the
// thread rows and the matrix.
#pragma once

#include <string>

#include "bench/BenchImages.h"

namespace sgibench {

// The counts the thread rows and the matrix run at; 0: every usable
// processor.
constexpr int ThreadCounts[] = {1, 2, 4, 8, 0};

// "1", "2", ... or "all".
std::string CountName(int threads);

// "module at 2 threads"
std::string CountWords(int threads);

// SGI_THREADS set for a count while a row runs (unset for all), and put back
// to the run's value after.
class ThreadsVariable {
 public:
  explicit ThreadsVariable(int threads);
  ~ThreadsVariable();
  ThreadsVariable(const ThreadsVariable&) = delete;
  ThreadsVariable& operator=(const ThreadsVariable&) = delete;
};

// The copy of the module for a count, loaded once per process, or null with
// the reason.
const refhost::Module* CopyFor(int threads, std::string* why);

}  // namespace sgibench
