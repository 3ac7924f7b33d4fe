// The module loaded, used with its worker pool running, unloaded and loaded
// again in one process, through the reference host. The module here is its
// test build, whose one extra export runs a batch on the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sgi/cores/WorkerPool.h"
#include "host/RefHost.h"
#include "tests/cores/ProcessProbes.h"
#include "tests/support/TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using coretest::StillLoaded;
using coretest::ThreadCount;

using Probe = int32_t (*)(std::atomic<int32_t>* hits, int32_t count);

std::string ProbePath() {
  const std::string module = refhost::DefaultModulePath();
  return module.substr(0, module.find_last_of("\\/") + 1) + SGI_POOL_PROBE_NAME;
}

// The loaded copy's exported probe, found the way a host finds an export.
Probe FindProbe(const std::string& path) {
#if defined(_WIN32)
  HMODULE library = GetModuleHandleA(path.c_str());
  return library ? reinterpret_cast<Probe>(
                       reinterpret_cast<void*>(GetProcAddress(library, "SgiPoolProbe")))
                 : nullptr;
#else
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto probe = reinterpret_cast<Probe>(dlsym(library, "SgiPoolProbe"));
  dlclose(library);
  return probe;
#endif
}

bool ThreadsBackWithin(int count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ThreadCount() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// On Windows the pool's workers hold the module until they are retired (the
// phase that ends the last operation) or have been idle a while; elsewhere
// unloading is immediate. Bounded, so a module that never
// goes fails the test.
bool GoneWithin(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (StillLoaded(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ModuleReload, PoolRunsInEachLoadAndGoesWithTheModule) {
  testsupport::TempDir dir;
  const std::string image = dir.File("one.sgi");
  std::vector<uint8_t> bytes = testsupport::MakeHeader({});
  bytes.push_back(0x5A);
  ASSERT_TRUE(testsupport::WriteBytes(image, bytes));
  const std::string path = ProbePath();
  ASSERT_FALSE(StillLoaded(path));
  // Counted once the module is first loaded and a thread of the test's own
  // has come and gone: under Wine the first load of a library starts a
  // helper thread of the loader's own, and a sanitizer's runtime may start
  // one with the first thread.
  std::thread([] {}).join();
  int threadsBefore = -1;

  // Round 0 loads again at once; rounds 1 and 2 wait for the module to be
  // unmapped.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      std::string error;
      std::unique_ptr<refhost::Module> module = refhost::Module::Load(path, &error);
      ASSERT_NE(module, nullptr) << error;
      ASSERT_NE(module->entry(), nullptr);
      const Probe probe = FindProbe(path);
      ASSERT_NE(probe, nullptr);
      if (threadsBefore < 0) threadsBefore = ThreadCount();

      std::vector<std::atomic<int32_t>> hits(50000);
      const int32_t workers = probe(hits.data(), static_cast<int32_t>(hits.size()));
      for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
      // As many workers as the pool's size in this process asks for.
      EXPECT_EQ(workers, PoolSize(UsableProcessors(), std::getenv("SGI_THREADS")) - 1);

      // The module's phases work beside the running pool.
      refhost::Host host(*module);
      ASSERT_TRUE(host.OpenRead(image));
      refhost::Image read;
      ASSERT_EQ(host.ReadImage(&read), ResultOk);
      host.CloseFile();
      ASSERT_EQ(read.planeData.size(), 1u);
      EXPECT_EQ(read.planeData[0].at(0), 0x5A);
      EXPECT_EQ(host.heap.liveHandles, 0);
    }
    if (round > 0) {
      EXPECT_TRUE(GoneWithin(path, std::chrono::seconds(60)));
      // The pool's workers went with it (on Windows the last ones may still
      // be finishing their exit when the module is unmapped).
      EXPECT_TRUE(ThreadsBackWithin(threadsBefore, std::chrono::seconds(60)))
          << ThreadCount() << " threads, " << threadsBefore << " before";
    }
  }
  EXPECT_TRUE(GoneWithin(path, std::chrono::seconds(60)));
#if !defined(_WIN32)
  // The pool's fork handlers went with the module: a fork now runs none of
  // its code, in the parent or the child.
  const pid_t child = fork();
  if (child == 0) _exit(7);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
#endif
}

}  // namespace
