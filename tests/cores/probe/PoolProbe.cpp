// A test build of the module: the module's own objects, with one more export
// that runs a batch on the module's worker pool, so a test can start the pool
// inside a loaded module before the reader and writer use it.
#include <atomic>
#include <cstdint>

#include "Sgi/cores/WorkerPool.h"

#if defined(_WIN32)
#define SGI_PROBE_EXPORT __declspec(dllexport)
#else
#define SGI_PROBE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

void CountOne(void* context, int32_t index) {
  static_cast<std::atomic<int32_t>*>(context)[index].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Adds 1 to hits[i] for every i below count, on the pool, and answers the
// workers alive afterwards.
extern "C" SGI_PROBE_EXPORT int32_t SgiPoolProbe(std::atomic<int32_t>* hits, int32_t count) {
  RunTasks(CountOne, hits, count);
  return LiveWorkers();
}
