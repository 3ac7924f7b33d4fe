/*
 * Asks the loader or the system afresh on each call and keeps no state, so tests can poll until a
 * module or its threads are gone.
 */
#include "tests/cores/ProcessProbes.h"

#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#else
#include <dlfcn.h>
#endif

namespace coretest {

bool StillLoaded(const std::string& path) {
#if defined(_WIN32)
  return GetModuleHandleA(path.c_str()) != nullptr;
#else
  void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // A successful RTLD_NOLOAD open adds a reference; unless dropped, the probe itself would keep
  // the module mapped.
  if (again) dlclose(again);
  return again != nullptr;
#endif
}

int ThreadCount() {
#if defined(_WIN32)
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry;
  // Thread32First fails unless the size is set first.
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // The snapshot lists threads of every process, so others are filtered out by owner.
    count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  }
  CloseHandle(snapshot);
  return count;
#else
  int count = 0;
  // One directory per live thread, the caller's included.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    count += task.is_directory() ? 1 : 0;
  }
  return count;
#endif
}

}  // namespace coretest
