// How many threads the pool runs: the processors the process may use,
// capped by SGI_THREADS.
#include <cstdint>

#include "Sgi/cores/WorkerPool.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

// The sizing is split in two: UsableProcessors asks the system, while PoolSize only computes from
// its arguments, so the caller joins them by passing in the count and the SGI_THREADS text.
int32_t PoolSize(int32_t processors, const char* limit) {
  int32_t threads = processors < 1 ? 1 : processors;
  if (threads > PoolThreadLimit) threads = PoolThreadLimit;
  if (limit == nullptr || *limit == '\0') return threads;
  // A whole decimal number; digits past any useful cap change nothing.
  int64_t value = 0;
  for (const char* c = limit; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return threads;
    // Growth stops once value passes PoolThreadLimit, so it never exceeds 649 and cannot overflow,
    // yet the loop still checks the remaining characters: "1000" stops at 100, and "1000x" is
    // ignored.
    if (value <= PoolThreadLimit) value = value * 10 + (*c - '0');
  }
  if (value < 1) return threads;
  return value < threads ? static_cast<int32_t>(value) : threads;
}

int32_t UsableProcessors() {
#if defined(_WIN32)
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int32_t count = 0;
    // Each turn clears the lowest set bit, so a mask of binary 1011 counts 3.
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int32_t>(info.dwNumberOfProcessors) : 1;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  // This fails where the kernel's mask is larger than cpu_set_t; the online count then serves.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 && online < INT32_MAX ? static_cast<int32_t>(online) : 1;
#endif
}
