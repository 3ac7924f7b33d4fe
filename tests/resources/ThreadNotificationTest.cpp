// Threads that the host starts and ends while the module is loaded run no
// code of the module: it switches the loader's per-thread notifications off,
// which the loader allows only for an image without static thread storage.
// The module's code pages are made guard pages while a host thread starts and
// ends; any instruction of the module that runs on that thread trips one.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/RefHost.h"
#include "platform/WinFile.h"
#include "tests/resources/PeFile.h"
#include "tests/support/TestSupport.h"

namespace {

std::atomic<uintptr_t> watchBegin{0};
std::atomic<uintptr_t> watchEnd{0};
std::atomic<DWORD> watchedThread{0};
std::atomic<int> watchedHits{0};

LONG CALLBACK CountGuardHit(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  const uintptr_t at = record->NumberParameters >= 2
                           ? static_cast<uintptr_t>(record->ExceptionInformation[1])
                           : reinterpret_cast<uintptr_t>(record->ExceptionAddress);
  if (at < watchBegin.load() || at >= watchEnd.load()) return EXCEPTION_CONTINUE_SEARCH;
  // The system has taken the guard off that page; the instruction runs again.
  if (GetCurrentThreadId() == watchedThread.load()) watchedHits.fetch_add(1);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Guard pages over every executable section of a loaded module, for as long
// as the object lives.
class CodeWatch {
 public:
  explicit CodeWatch(HMODULE module) {
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
      if ((section->Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) continue;
      code_.push_back({base + section->VirtualAddress, section->Misc.VirtualSize});
    }
    watchBegin = reinterpret_cast<uintptr_t>(base);
    watchEnd = reinterpret_cast<uintptr_t>(base) + nt->OptionalHeader.SizeOfImage;
    handler_ = AddVectoredExceptionHandler(1, CountGuardHit);
  }
  ~CodeWatch() {
    Disarm();
    RemoveVectoredExceptionHandler(handler_);
    watchBegin = 0;
    watchEnd = 0;
  }
  CodeWatch(const CodeWatch&) = delete;
  CodeWatch& operator=(const CodeWatch&) = delete;

  bool Arm() {
    for (const auto& [at, size] : code_) {
      DWORD old = 0;
      if (!VirtualProtect(at, size, PAGE_EXECUTE_READ | PAGE_GUARD, &old)) return false;
    }
    armed_ = true;
    return !code_.empty();
  }
  void Disarm() {
    if (!armed_) return;
    for (const auto& [at, size] : code_) {
      DWORD old = 0;
      VirtualProtect(at, size, PAGE_EXECUTE_READ, &old);
    }
    armed_ = false;
  }

 private:
  std::vector<std::pair<uint8_t*, size_t>> code_;
  void* handler_ = nullptr;
  bool armed_ = false;
};

DWORD WINAPI Idle(void*) {
  return 0;
}

// Starts a thread of the test's own, lets it end, and answers how many times
// it ran code inside the watched module.
int ModuleHitsOfOneHostThread(CodeWatch* watch) {
  watchedHits = 0;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, Idle, nullptr, CREATE_SUSPENDED, &id);
  if (thread == nullptr) return -1;
  watchedThread = id;
  if (!watch->Arm()) {
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return -1;
  }
  ResumeThread(thread);
  WaitForSingleObject(thread, INFINITE);
  watch->Disarm();
  CloseHandle(thread);
  watchedThread = 0;
  return watchedHits.load();
}

HMODULE LoadedHandle() {
  const refhost::Module& module = testsupport::LoadedModule();
  return GetModuleHandleA(module.path().c_str());
}

TEST(ThreadNotifications, LoaderAcceptsSwitchingThemOff) {
  HMODULE module = LoadedHandle();
  ASSERT_NE(module, nullptr);
  SetLastError(0);
  EXPECT_TRUE(DisableThreadLibraryCalls(module)) << "error " << GetLastError();
}

TEST(ThreadNotifications, HostThreadStartAndEndRunNoModuleCode) {
  HMODULE module = LoadedHandle();
  ASSERT_NE(module, nullptr);
  CodeWatch watch(module);
  EXPECT_EQ(ModuleHitsOfOneHostThread(&watch), 0);

  // The watch does see the module's code run: one call of an exported member
  // that only returns.
  using Destroy = void (*)(void*);
  auto destroy = reinterpret_cast<Destroy>(
      reinterpret_cast<void*>(GetProcAddress(module, "??1RQSession@@UEAA@XZ")));
  ASSERT_NE(destroy, nullptr);
  watchedHits = 0;
  watchedThread = GetCurrentThreadId();
  ASSERT_TRUE(watch.Arm());
  uint64_t object = 0;
  destroy(&object);
  watch.Disarm();
  watchedThread = 0;
  EXPECT_GE(watchedHits.load(), 1);
}

#if defined(SGI_POOL_PROBE_NAME)

// The same with the module's worker pool linked in and running: the test
// build of the module, whose one extra export runs a batch on the pool.
TEST(ThreadNotifications, StayOffWithThePoolRunning) {
  const std::string self = refhost::DefaultModulePath();
  const std::string path = self.substr(0, self.find_last_of("\\/") + 1) + SGI_POOL_PROBE_NAME;
  peread::PeFile pe;
  std::string error;
  ASSERT_TRUE(peread::ReadPeFile(testsupport::ReadBytes(path), &pe, &error)) << error;
  ASSERT_GT(pe.directories.size(), 9u);
  EXPECT_EQ(pe.directories[9].size, 0u);

  std::unique_ptr<refhost::Module> loaded = refhost::Module::Load(path, &error);
  ASSERT_NE(loaded, nullptr) << error;
  HMODULE module = GetModuleHandleA(path.c_str());
  ASSERT_NE(module, nullptr);
  using Probe = int32_t (*)(std::atomic<int32_t>*, int32_t);
  auto probe =
      reinterpret_cast<Probe>(reinterpret_cast<void*>(GetProcAddress(module, "SgiPoolProbe")));
  ASSERT_NE(probe, nullptr);
  std::vector<std::atomic<int32_t>> hits(10000);
  const int32_t workers = probe(hits.data(), static_cast<int32_t>(hits.size()));
  for (const auto& h : hits) ASSERT_EQ(h.load(), 1);

  SetLastError(0);
  EXPECT_TRUE(DisableThreadLibraryCalls(module)) << "error " << GetLastError();
  // Only the watched thread's hits count: the pool's own workers run the
  // module's code by design.
  CodeWatch watch(module);
  EXPECT_EQ(ModuleHitsOfOneHostThread(&watch), 0) << workers << " workers running";
}

#endif

}  // namespace

#endif
