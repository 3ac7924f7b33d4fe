// The pool's lifetime seen from a host: once the last operation has ended
// and its phase has returned, no thread of the module is left and nothing
// holds it, so unloading it unmaps it at once and a load right after starts
// afresh. A host that abandons an operation and unloads leaves workers that
// end by themselves shortly after. Each test loads a copy of the module of
// its own, the way a host loads it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sgi/host/SgiState.h"
#include "host/RefHost.h"
#include "tests/cores/ProcessProbes.h"
#include "tests/support/TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using coretest::StillLoaded;
using coretest::ThreadCount;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long until the module is unmapped, or limit when it stays.
Clock::duration UntilGone(const std::string& path, Clock::duration limit) {
  const auto start = Clock::now();
  while (StillLoaded(path) && Clock::now() - start < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Clock::now() - start;
}

bool ThreadsBackWithin(int count, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (ThreadCount() > count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void SetThreads(const char* value) {
  testsupport::SetThreadsVariable(value);
}

// A copy of the built module under a name of its own in dir.
std::string CopyOfModule(const testsupport::TempDir& dir, const std::string& name) {
  // The built module first: it brings the utility library the copy links.
  testsupport::LoadedModule();
  const fs::path original = refhost::DefaultModulePath();
  const fs::path copy = fs::path(dir.path()) / (name + original.extension().string());
  fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

// An RGB image of 1024 x 1024, each plane large enough for the pool to
// pack and decode in pieces.
refhost::Image PooledImage() {
  refhost::Image image;
  image.mode = ModeRGB;
  image.rows = 1024;
  image.cols = 1024;
  image.depth = 8;
  image.planes = 3;
  image.rowStride = 1024;
  for (int p = 0; p < 3; ++p) {
    std::vector<uint8_t> plane(1024 * 1024);
    for (size_t i = 0; i < plane.size(); ++i) {
      plane[i] = static_cast<uint8_t>((i % 7 == 0) ? i * 31 + p : (i / 9) % 251);
    }
    image.planeData.push_back(plane);
  }
  return image;
}

int16_t WriteWith(const refhost::Module& module, const std::string& path,
                  const refhost::Image& image) {
  refhost::Host host(module);
  host.SetCompression(true);
  if (!host.OpenWrite(path)) return -1;
  const int16_t code = host.WriteImage(image);
  host.CloseFile();
  return code;
}

// Run as the test's own first thing: under Wine and some sanitizers the
// first thread of a process brings a helper thread of the runtime's own.
int SettledThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

class UnloadTest : public ::testing::Test {
 protected:
  void SetUp() override { SetThreads("4"); }
  void TearDown() override { SetThreads(nullptr); }
  testsupport::TempDir dir;
};

// A pooled write and read, each finished: right after them no worker is
// left, the unload unmaps the module at once, and a load right after makes
// the same file.
TEST_F(UnloadTest, UnloadAfterPooledOperationsUnmapsAtOnce) {
  const std::string path = CopyOfModule(dir, "SGI-unload");
  const refhost::Image image = PooledImage();
  const int threadsBefore = SettledThreadCount();
  std::vector<uint8_t> written;
  {
    std::string error;
    std::unique_ptr<refhost::Module> module = refhost::Module::Load(path, &error);
    ASSERT_NE(module, nullptr) << error;
    ASSERT_EQ(WriteWith(*module, dir.File("first.sgi"), image), ResultOk);
    written = testsupport::ReadBytes(dir.File("first.sgi"));
    refhost::Host host(*module);
    ASSERT_TRUE(host.OpenRead(dir.File("first.sgi")));
    refhost::Image read;
    ASSERT_EQ(host.ReadImage(&read), ResultOk);
    EXPECT_TRUE(read.planeData == image.planeData);
    host.CloseFile();
    // Workers joined by the last phase; the system may take a moment to
    // drop a joined thread from its list, far less than a worker's idle
    // second.
    EXPECT_TRUE(ThreadsBackWithin(threadsBefore, std::chrono::milliseconds(250)))
        << ThreadCount() << " threads, " << threadsBefore << " before";
  }
  EXPECT_FALSE(StillLoaded(path)) << "the module stayed mapped after its unload";

  std::string error;
  std::unique_ptr<refhost::Module> again = refhost::Module::Load(path, &error);
  ASSERT_NE(again, nullptr) << error;
  ASSERT_EQ(WriteWith(*again, dir.File("again.sgi"), image), ResultOk);
  EXPECT_TRUE(testsupport::ReadBytes(dir.File("again.sgi")) == written);
  again.reset();
  EXPECT_FALSE(StillLoaded(path));
}

// A host that starts a pooled write, abandons it after one plane and
// unloads the module: the workers still end, and the module is unmapped,
// within a few seconds (on Linux at the unload; on Windows once the
// workers have been idle a second).
TEST_F(UnloadTest, WorkersOfAnAbandonedOperationEndByThemselves) {
  const std::string path = CopyOfModule(dir, "SGI-abandon");
  const refhost::Image image = PooledImage();
  const int threadsBefore = SettledThreadCount();
  {
    std::string error;
    std::unique_ptr<refhost::Module> module = refhost::Module::Load(path, &error);
    ASSERT_NE(module, nullptr) << error;
    refhost::Host host(*module);
    host.SetCompression(true);
    ASSERT_TRUE(host.OpenWrite(dir.File("abandoned.sgi")));
    FormatParams& p = host.params();
    p.imageMode = image.mode;
    p.imageRows = image.rows;
    p.imageCols = image.cols;
    p.depth = image.depth;
    p.planes = image.planes;
    ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
    ASSERT_EQ(host.Call(SelectorWriteStart), ResultOk);
    std::memcpy(p.data, image.planeData[0].data(), image.planeData[0].size());
    ASSERT_EQ(host.Call(SelectorWriteContinue), ResultOk);
    // The host drops the document: the blocks the record names are its own.
    const std::vector<uint8_t> record = host.StateBytes();
    host.MakeActive();
    for (const size_t offset : {offsetof(SgiState, planeBuffer), offsetof(SgiState, startTable),
                                offsetof(SgiState, lengthTable), offsetof(SgiState, packedData)}) {
      void* block = nullptr;
      std::memcpy(&block, record.data() + offset, sizeof(block));
      HostHandle handle = nullptr;
      if (block != nullptr) std::memcpy(&handle, static_cast<uint8_t*>(block) - 8, sizeof(handle));
      refhost::Host::Release(handle);
    }
    EXPECT_EQ(host.heap.liveHandles, 0);
  }
  const auto gone = UntilGone(path, std::chrono::seconds(20));
  EXPECT_FALSE(StillLoaded(path));
  std::printf(
      "module unmapped %lld ms after the unload\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(gone).count()));
  EXPECT_TRUE(ThreadsBackWithin(threadsBefore, std::chrono::seconds(20)))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

}  // namespace
