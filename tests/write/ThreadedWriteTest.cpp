// Writes through the worker pool against the single-threaded write: for
// images around the size at which a plane is cut into pieces, of contents
// that pack well, badly and at the packer's worst, every thread count must
// give the same file byte for byte, the same codes, the same file position,
// the same calls to the host (allocation and resize sizes in order), all on
// the host's thread, and the same bytes in the host's plane buffer after
// every plane; with a host that moves blocks on resize and one that grows
// them in place, and with an allocation that fails or a cancel at each
// plane.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/RefHost.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadedModules.h"
#include "tests/write/WriteTestSupport.h"

namespace {

struct Seen {
  int16_t code = 0;
  int16_t failedSelector = 0;
  std::vector<uint8_t> file;
  uint32_t positionAtEnd = 0;
  std::vector<std::pair<int32_t, int32_t>> progress;
  std::vector<uint32_t> allocateSizes;
  std::vector<uint32_t> resizeSizes;
  int sizeOfCalls = 0;
  int releaseCalls = 0;
  int liveAfterFinish = 0;
  int testAbortCalls = 0;
  // The plane buffer's bytes as each WriteContinue leaves them, at its
  // progress report.
  std::vector<std::vector<uint8_t>> bufferAfterPlane;
  bool operator==(const Seen&) const = default;
};

struct HostSetup {
  bool runLength = true;
  bool moveOnResize = true;
  int failAllocateAt = 0;
  int abortAfterPlane = 0;
};

Seen WriteThrough(int threads, const std::string& path, const refhost::Image& image,
                  const HostSetup& setup) {
  refhost::Host host(testsupport::ThreadsFor(threads));
  testsupport::WatchCallbacks(&host);
  Seen seen;
  const size_t planeBytes = static_cast<size_t>(image.rows) * static_cast<size_t>(image.rowStride);
  host.onProgress = [&](int32_t, int32_t) {
    testsupport::NoteHostThread();
    const auto* buffer =
        static_cast<const uint8_t*>(writetest::StatePointer(host, writetest::kPlaneBuffer));
    seen.bufferAfterPlane.emplace_back(buffer, buffer + planeBytes);
  };
  host.faults.moveOnResize = setup.moveOnResize;
  host.faults.failAllocateAt = setup.failAllocateAt;
  host.faults.abortAfterPlane = setup.abortAfterPlane;
  host.SetCompression(setup.runLength);
  host.ResetCounters();
  EXPECT_TRUE(host.OpenWrite(path));
  seen.code = host.WriteImage(image);
  seen.failedSelector = host.failedSelector();
  seen.positionAtEnd = testsupport::FilePositionOf(host.file());
  host.CloseFile();
  seen.file = testsupport::ReadBytes(path);
  seen.progress = host.progress;
  seen.allocateSizes = host.heap.allocateSizes;
  seen.resizeSizes = host.heap.resizeSizes;
  seen.sizeOfCalls = host.heap.sizeOfCalls;
  seen.releaseCalls = host.heap.releaseCalls;
  seen.liveAfterFinish = host.heap.liveHandles;
  seen.testAbortCalls = host.testAbortCalls;
  return seen;
}

// Writes image at every thread count and compares each with one thread;
// the single-threaded write.
Seen ExpectSameAtEveryThreadCount(const std::string& path, const refhost::Image& image,
                                  const HostSetup& setup, const std::string& what) {
  testsupport::WatchHostThread();
  const Seen single = WriteThrough(1, path, image, setup);
  for (const int threads : testsupport::ThreadCounts) {
    if (threads == 1) continue;
    const Seen pooled = WriteThrough(threads, path, image, setup);
    const std::string label = what + ", " + testsupport::ThreadsLabel(threads);
    EXPECT_EQ(pooled.code, single.code) << label;
    EXPECT_EQ(pooled.file.size(), single.file.size()) << label;
    // One flag rather than a dump of a megabyte.
    EXPECT_TRUE(pooled.file == single.file) << label;
    EXPECT_EQ(pooled.resizeSizes, single.resizeSizes) << label;
    EXPECT_EQ(pooled.allocateSizes, single.allocateSizes) << label;
    EXPECT_EQ(pooled.bufferAfterPlane.size(), single.bufferAfterPlane.size()) << label;
    EXPECT_TRUE(pooled.bufferAfterPlane == single.bufferAfterPlane)
        << label << ": the plane buffer differs after a plane";
    EXPECT_TRUE(pooled == single) << label;
  }
  EXPECT_EQ(testsupport::CallsOffHostThread(), 0) << what;
  EXPECT_EQ(single.liveAfterFinish, 0) << what;
  return single;
}

enum class Content {
  Photo,     // smooth ramps with noise: runs and literals mixed
  Flat,      // large tiles: long runs
  Noise,     // no two neighbours alike: literals only
  Pairs,     // 1 2 2 3 3 4 4 ...: the packer's widest output for long rows
  Alternate  // 5 6 5 6 ...: literals of two, the widest for rows of two
};

uint16_t SampleOf(Content content, uint32_t hash, int plane, int row, int col, bool wide) {
  const uint16_t top = wide ? 32768 : 255;
  switch (content) {
    case Content::Photo:
      return (hash % 4 == 0) ? static_cast<uint16_t>(hash % (top + 1u))
                             : static_cast<uint16_t>((col / 5 + row / 3 + plane * 40) % (top + 1));
    case Content::Flat:
      return static_cast<uint16_t>(((col / 97 + row / 61) * 37 + plane) % (top + 1));
    case Content::Noise:
      return static_cast<uint16_t>((col * 7 + row * 3 + plane) % (top + 1));
    case Content::Pairs:
      return static_cast<uint16_t>(((col + 1) / 2 + row) % (top + 1));
    case Content::Alternate:
      return static_cast<uint16_t>((col + row) % 2 + 5);
  }
  return 0;
}

refhost::Image ImageOf(Content content, int rows, int cols, int planes, bool wide, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> noise(4096);
  for (uint32_t& n : noise) n = random();
  return writetest::MakeImage(
      writetest::ModeFor(planes, wide), rows, cols, planes, [&](int plane, int row, int col) {
        const uint32_t hash =
            noise[(static_cast<uint32_t>(row) * 131 + col * 7 + plane) % noise.size()];
        return SampleOf(content, hash, plane, row, col, wide);
      });
}

struct Shape {
  const char* name;
  int cols;
  int rows;
  int planes;
  bool wide;
  Content content;
};

// Planes around the sizes at which the pool once cut them (8-bit run-length
// planes at 256 KiB, 16-bit ones at 1 MiB, verbatim planes at 2 MiB), 8 and
// 16 bits, odd row counts (a middle row), one row, one column, and contents
// from the best packing to the worst; and planes large enough for the pool's
// work estimate (8-bit noise and photo-like rows packed, 16-bit rows packed,
// a verbatim plane's rows exchanged). PackPlaneCutTest packs small planes at
// every cut.
const Shape shapes[] = {
    {"8-bit photo just below the cut", 511, 512, 1, false, Content::Photo},
    {"8-bit photo at the cut", 512, 512, 1, false, Content::Photo},
    {"8-bit RGB photo just above the cut", 513, 513, 3, false, Content::Photo},
    {"8-bit RGB flat", 1024, 777, 3, false, Content::Flat},
    {"8-bit noise", 800, 701, 2, false, Content::Noise},
    {"8-bit pairs", 1001, 600, 1, false, Content::Pairs},
    {"8-bit rows of two", 2, 32767, 4, false, Content::Alternate},
    {"8-bit tall and narrow", 17, 31000, 2, false, Content::Photo},
    {"16-bit photo just below the cut", 511, 1024, 1, true, Content::Photo},
    {"16-bit photo at the cut", 512, 1024, 1, true, Content::Photo},
    {"16-bit RGB photo, odd rows", 1001, 1111, 3, true, Content::Photo},
    {"16-bit pairs", 1025, 1023, 2, true, Content::Pairs},
    {"16-bit noise", 1024, 1025, 1, true, Content::Noise},
    // Rows of 32767 samples packing to more than half their room (once two
    // to a piece, each piece's last row left to the calling thread).
    {"16-bit rows of 32767, two to a piece", 32767, 40, 1, true, Content::Alternate},
    {"8-bit, verbatim cut", 2048, 1024, 1, false, Content::Photo},
    {"16-bit, verbatim cut, odd rows", 1024, 1025, 1, true, Content::Photo},
    {"one row", 32767, 1, 2, false, Content::Photo},
    {"one column", 1, 32767, 3, true, Content::Photo},
    {"8-bit noise, cut by its work", 1024, 1024, 2, false, Content::Noise},
    {"8-bit photo, cut by its work", 2048, 1024, 1, false, Content::Photo},
    {"16-bit photo, cut by its work", 2048, 2048, 1, true, Content::Photo},
    {"8-bit flat, verbatim rows exchanged on the pool", 4096, 4096, 1, false, Content::Flat},
};

TEST(ThreadedWriteTest, FilesAreWrittenAlikeAtEveryThreadCount) {
  testsupport::TempDir dir;
  const std::string path = dir.File("image.sgi");
  uint32_t seed = 1;
  for (const Shape& shape : shapes) {
    const auto image =
        ImageOf(shape.content, shape.rows, shape.cols, shape.planes, shape.wide, seed++);
    for (const bool runLength : {true, false}) {
      for (const bool moveOnResize : {true, false}) {
        HostSetup setup;
        setup.runLength = runLength;
        setup.moveOnResize = moveOnResize;
        const std::string what = std::string(shape.name) +
                                 (runLength ? ", run-length" : ", verbatim") +
                                 (moveOnResize ? ", blocks moved" : ", grown in place");
        const Seen single = ExpectSameAtEveryThreadCount(path, image, setup, what);
        EXPECT_EQ(single.code, ResultOk) << what;
        EXPECT_TRUE(writetest::FileHoldsImage(writetest::ParseSgi(single.file), image)) << what;
      }
    }
  }
}

// The scratch row's allocation failing at each plane in turn, and a cancel
// after each plane: the same code, the same file and the same calls. Before
// the last plane the file holds the planes done as the complete write holds
// them, after its header and the tables' room.
TEST(ThreadedWriteTest, FailuresAndCancelsAreAlike) {
  testsupport::TempDir dir;
  const std::string path = dir.File("failing.sgi");
  for (const bool wide : {false, true}) {
    const auto image = ImageOf(Content::Photo, 1024, 1030, 3, wide, 5);
    const Seen whole = ExpectSameAtEveryThreadCount(path, image, HostSetup{}, "whole");
    ASSERT_EQ(whole.code, ResultOk);
    for (int plane = 1; plane <= 3; ++plane) {
      // Plane buffer, two tables and the packed data; then a scratch row a
      // plane.
      HostSetup failing;
      failing.failAllocateAt = 4 + plane;
      const std::string where = std::to_string(plane) + (wide ? ", 16-bit" : ", 8-bit");
      const Seen failed = ExpectSameAtEveryThreadCount(path, image, failing,
                                                       "allocation failing at plane " + where);
      EXPECT_EQ(failed.code, ResultOutOfMemory) << where;
      EXPECT_TRUE(failed.file == writetest::StoppedAfterPlanes(whole.file, plane - 1)) << where;
      EXPECT_EQ(failed.progress.size(), static_cast<size_t>(plane - 1)) << where;

      HostSetup cancel;
      cancel.abortAfterPlane = plane;
      const Seen cancelled =
          ExpectSameAtEveryThreadCount(path, image, cancel, "cancel after plane " + where);
      EXPECT_EQ(cancelled.code, ResultCancelled) << where;
      if (plane < 3) {
        const std::vector<uint8_t> kept = writetest::StoppedAfterPlanes(whole.file, plane);
        EXPECT_TRUE(cancelled.file == kept) << where;
        EXPECT_EQ(cancelled.positionAtEnd, kept.size()) << where;
      } else {
        EXPECT_TRUE(cancelled.file == whole.file) << where;
      }
    }
  }
}

}  // namespace
