/*
 * Loads a separate copy of the module for each thread count and records whether host calls arrive
 * on the expected thread. ThreadsFor sets SGI_THREADS and returns the copy for that count. The
 * suite and callbacks pass through NoteHostThread, which compares against the thread saved by
 * WatchHostThread, so that call must come before the operation being watched.
 */
#include "tests/support/ThreadedModules.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/WinFile.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the modules go before the folder that holds their
// files.
struct Copies {
  TempDir dir;
  std::map<int, std::unique_ptr<refhost::Module>> modules;
};

}  // namespace

const refhost::Module& ThreadsFor(int count) {
  static Copies copies;
  // Set even when the copy is already loaded, since an earlier call may have left another count.
  SetThreadsVariable(count == 0 ? nullptr : std::to_string(count).c_str());
  auto& slot = copies.modules[count];
  if (!slot) {
    // The built module first: it brings the utility library the copies
    // link, which the system then finds loaded.
    LoadedModule();
    const fs::path original = refhost::DefaultModulePath();
    // The count in the file name, such as "-threads-4", keeps the copies distinct; loading one
    // path twice would give the same library.
    const fs::path copy =
        fs::path(copies.dir.path()) / (original.stem().string() + "-threads-" +
                                       std::to_string(count) + original.extension().string());
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    std::string error;
    slot = refhost::Module::Load(copy.string(), &error);
    if (!slot) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
  return *slot;
}

const char* ThreadsLabel(int count) {
  switch (count) {
    case 0:
      return "all threads";
    case 1:
      return "1 thread";
    case 2:
      return "2 threads";
    case 4:
      return "4 threads";
    default:
      return "threads";
  }
}

namespace {

std::thread::id hostThread;
// Atomic because several threads may add to it at once.
std::atomic<int> callsOffThread{0};

HostHandle PatternAllocate(uint32_t size) {
  NoteHostThread();
  const HostHandle handle = refhost::Host::Allocate(size);
  if (handle != nullptr) std::memset(*handle, 0xA5, size);
  return handle;
}
void NotedRelease(HostHandle handle) {
  NoteHostThread();
  refhost::Host::Release(handle);
}
int32_t NotedSizeOf(HostHandle handle) {
  NoteHostThread();
  return refhost::Host::SizeOf(handle);
}
// Adds no pattern; only PatternAllocate fills bytes.
int16_t NotedResize(HostHandle handle, uint32_t size) {
  NoteHostThread();
  return refhost::Host::Resize(handle, size);
}
HandleSuite watchedSuite = {nullptr, PatternAllocate, NotedRelease, NotedSizeOf, NotedResize};

}  // namespace

HandleSuite* WatchedSuite() {
  return &watchedSuite;
}

void WatchHostThread() {
  hostThread = std::this_thread::get_id();
  callsOffThread = 0;
}

void NoteHostThread() {
  // Before the first WatchHostThread the saved id matches no running thread, so every call counts.
  if (std::this_thread::get_id() != hostThread) ++callsOffThread;
}

int CallsOffHostThread() {
  return callsOffThread.load();
}

void WatchCallbacks(refhost::Host* host) {
  host->params().memorySuite = WatchedSuite();
  host->onProgress = [](int32_t, int32_t) { NoteHostThread(); };
  host->abortQuery = [] {
    NoteHostThread();
    return false;
  };
}

uint32_t FilePositionOf(void* file) {
  // Moving by 0 from the current position reports it without changing it; only the low 32 bits
  // come back.
  return SetFilePointer(static_cast<HANDLE>(file), 0, nullptr, FILE_CURRENT);
}

}  // namespace testsupport
