// When the pool's workers go, seen from a host driving the phases one by
// one: an operation that really runs on the pool (its threads counted while
// it runs) leaves no worker once the call that hands over its last plane
// has returned, before its finish; none after a finish; none after a read
// that failed and whose host skips the finish; and the next operation
// starts its workers again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/RefHost.h"
#include "tests/cores/ProcessProbes.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadedModules.h"

namespace {

using coretest::ThreadCount;
using Clock = std::chrono::steady_clock;

// The system may take a moment to drop a joined thread from its list.
bool ThreadsBackWithin(int count, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (ThreadCount() > count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr auto Settle = std::chrono::milliseconds(250);

// 2048 x 2048 RGB of samples no two neighbours alike: each plane's packing
// and decoding is work enough for the pool.
refhost::Image PooledImage() {
  refhost::Image image;
  image.mode = ModeRGB;
  image.rows = 2048;
  image.cols = 2048;
  image.depth = 8;
  image.planes = 3;
  image.rowStride = 2048;
  for (int p = 0; p < 3; ++p) {
    std::vector<uint8_t> plane(size_t{2048} * 2048);
    for (size_t i = 0; i < plane.size(); ++i) {
      plane[i] = static_cast<uint8_t>((i * 2654435761u) >> 13) ^ static_cast<uint8_t>(p);
    }
    image.planeData.push_back(plane);
  }
  return image;
}

class PoolLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    std::thread([] {}).join();  // a runtime's helper thread, if it has one, comes now
    before = ThreadCount();
    ASSERT_GT(before, 0);
  }

  // A host whose progress reports count the process's threads: the most
  // seen while the operation ran, as a check that it ran on the pool.
  void Watch(refhost::Host* host) {
    host->onProgress = [this](int32_t, int32_t) {
      const int now = ThreadCount();
      if (now > most) most = now;
    };
  }

  // The write's phases up to the call that hands over the last plane.
  void WriteAllPlanes(refhost::Host* host, const std::string& path, const refhost::Image& image) {
    host->SetCompression(true);
    ASSERT_TRUE(host->OpenWrite(path));
    FormatParams& p = host->params();
    p.imageMode = image.mode;
    p.imageRows = image.rows;
    p.imageCols = image.cols;
    p.depth = image.depth;
    p.planes = image.planes;
    ASSERT_EQ(host->Call(SelectorWritePrepare), ResultOk);
    ASSERT_EQ(host->Call(SelectorWriteStart), ResultOk);
    for (int plane = 0; plane < image.planes; ++plane) {
      ASSERT_NE(p.data, nullptr);
      std::memcpy(p.data, image.planeData[static_cast<size_t>(plane)].data(),
                  image.planeData[static_cast<size_t>(plane)].size());
      ASSERT_EQ(host->Call(SelectorWriteContinue), ResultOk);
    }
    ASSERT_EQ(p.data, nullptr);
  }

  testsupport::TempDir dir;
  int before = 0;
  int most = 0;
};

TEST_F(PoolLifetime, NoWorkerIsLeftOnceTheLastPlaneIsHandedOver) {
  const refhost::Module& module = testsupport::ThreadsFor(4);
  const refhost::Image image = PooledImage();
  const std::string path = dir.File("pooled.sgi");

  // A write: no worker after its last plane, before its finish, nor after.
  {
    refhost::Host host(module);
    Watch(&host);
    WriteAllPlanes(&host, path, image);
    EXPECT_GT(most, before) << "the write did not run on the pool";
    EXPECT_TRUE(ThreadsBackWithin(before, Settle))
        << ThreadCount() << " threads after the write's last plane, " << before << " before";
    EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
    EXPECT_TRUE(ThreadsBackWithin(before, Settle)) << "after the write's finish";
    EXPECT_EQ(host.heap.liveHandles, 0);
  }

  // A read: workers started again (the pool was retired after the write),
  // none left once the last plane is handed over, before the call that
  // ends the planes and the finish, nor after them.
  {
    most = 0;
    refhost::Host host(module);
    Watch(&host);
    ASSERT_TRUE(host.OpenRead(path));
    ASSERT_EQ(host.Call(SelectorReadPrepare), ResultOk);
    ASSERT_EQ(host.Call(SelectorReadStart), ResultOk);
    for (int plane = 0; plane < image.planes; ++plane) {
      ASSERT_EQ(host.Call(SelectorReadContinue), ResultOk);
      ASSERT_NE(host.params().data, nullptr);
      EXPECT_EQ(std::memcmp(host.params().data, image.planeData[static_cast<size_t>(plane)].data(),
                            image.planeData[static_cast<size_t>(plane)].size()),
                0);
    }
    EXPECT_GT(most, before) << "the read did not start its workers again";
    EXPECT_TRUE(ThreadsBackWithin(before, Settle))
        << ThreadCount() << " threads after the read's last plane, " << before << " before";
    ASSERT_EQ(host.Call(SelectorReadContinue), ResultOk);
    EXPECT_EQ(host.params().data, nullptr);
    EXPECT_EQ(host.Call(SelectorReadFinish), ResultOk);
    EXPECT_TRUE(ThreadsBackWithin(before, Settle)) << "after the read's finish";
    EXPECT_EQ(host.heap.liveHandles, 0);
  }
}

// A read whose file is cut after its start fails at the plane past the cut;
// its host skips the finish. No worker is left after the failing call.
TEST_F(PoolLifetime, NoWorkerIsLeftAfterAFailedReadWithoutItsFinish) {
  const refhost::Module& module = testsupport::ThreadsFor(4);
  const refhost::Image image = PooledImage();
  const std::string path = dir.File("cut.sgi");
  {
    refhost::Host writer(module);
    writer.SetCompression(true);
    ASSERT_TRUE(writer.OpenWrite(path));
    ASSERT_EQ(writer.WriteImage(image), ResultOk);
  }
  ASSERT_TRUE(ThreadsBackWithin(before, Settle));
  const auto length = std::filesystem::file_size(path);

  most = 0;
  refhost::Host host(module);
  Watch(&host);
  ASSERT_TRUE(host.OpenRead(path));
  ASSERT_EQ(host.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(host.Call(SelectorReadStart), ResultOk);
  ASSERT_EQ(host.Call(SelectorReadContinue), ResultOk);
  EXPECT_GT(most, before) << "the read did not run on the pool";
  // Plane 2's rows lie in the last third of the file.
  std::filesystem::resize_file(path, length - length / 4);
  int16_t code = ResultOk;
  for (int plane = 1; plane < image.planes && code == ResultOk; ++plane) {
    code = host.Call(SelectorReadContinue);
  }
  ASSERT_NE(code, ResultOk) << "the cut file read whole";
  EXPECT_TRUE(ThreadsBackWithin(before, Settle))
      << ThreadCount() << " threads after the failed read, " << before << " before";
  // What a host that drops the document leaves: the blocks are its own.
  EXPECT_EQ(host.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(host.heap.liveHandles, 0);
}

}  // namespace
