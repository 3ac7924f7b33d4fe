// Where the reference host keeps its blocks changes nothing the module sees:
// a write of many planes makes the same handle-suite calls, with the same
// sizes, and gives the same file, whether every resize moves the block,
// grows it in place, or the large blocks are pages of their own kept for
// reuse. Kept pages come back without faulting again.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BLOCKS_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BLOCKS_TEST_SANITIZED 1
#endif

struct HostSetup {
  const char* name;
  bool moveOnResize;
  bool pagedBlocks;
};

const HostSetup Setups[] = {
    {"every resize moves", true, false},
    {"grows in place", false, false},
    {"large blocks as kept pages", false, true},
};

struct WriteRecord {
  int16_t code = 0;
  refhost::HeapCounters heap;
  int liveHandles = 0;
  std::vector<uint8_t> file;
};

// Runs whose length follows the plane number on even planes, no runs on
// odd ones.
uint8_t Sample(int plane, int x, int y) {
  if (plane % 2 == 1) return static_cast<uint8_t>((x * 73 + y * 151 + plane * 29) ^ (x * y));
  return static_cast<uint8_t>((x / (1 + plane % 7)) * 37 + y);
}

// A 32-column gray image of `planes` planes, run-length, each plane's rows
// packing to a different length so that every resize asks for a new size.
WriteRecord WriteManyPlanes(const HostSetup& setup, int planes, const std::string& path) {
  refhost::Host host(testsupport::LoadedModule());
  host.faults.moveOnResize = setup.moveOnResize;
  host.pagedBlocks = setup.pagedBlocks;
  host.SetCompression(true);
  EXPECT_TRUE(host.OpenWrite(path));
  host.ResetCounters();
  WriteRecord record;
  record.code = host.Write(ModeRGB, 32, 32, 8, static_cast<int16_t>(planes),
                           [](int plane, uint8_t* data, const FormatParams& p) {
                             for (int y = 0; y < p.imageRows; ++y) {
                               uint8_t* row = data + static_cast<size_t>(y) * p.rowStride;
                               for (int x = 0; x < p.imageCols; ++x) {
                                 row[x] = Sample(plane, x, y);
                               }
                             }
                           });
  host.CloseFile();
  record.heap = host.heap;
  record.liveHandles = host.heap.liveHandles;
  record.file = ReadBytes(path);
  return record;
}

void ExpectSameCalls(const WriteRecord& a, const WriteRecord& b, const char* what) {
  EXPECT_EQ(a.code, b.code) << what;
  EXPECT_EQ(a.heap.allocateCalls, b.heap.allocateCalls) << what;
  EXPECT_EQ(a.heap.releaseCalls, b.heap.releaseCalls) << what;
  EXPECT_EQ(a.heap.resizeCalls, b.heap.resizeCalls) << what;
  EXPECT_EQ(a.heap.sizeOfCalls, b.heap.sizeOfCalls) << what;
  EXPECT_EQ(a.heap.allocateSizes, b.heap.allocateSizes) << what;
  EXPECT_EQ(a.heap.resizeSizes, b.heap.resizeSizes) << what;
  EXPECT_EQ(a.liveHandles, b.liveHandles) << what;
  EXPECT_TRUE(a.file == b.file) << what << ": the files differ";
}

TEST(RefHostBlocks, ManyPlaneWriteMakesTheSameCallsWhereverBlocksLive) {
  TempDir dir;
  // Enough planes for the packed data to cross the large-block size, few
  // enough for the moving host's copies to stay quick.
  constexpr int Planes = 1500;
  const WriteRecord first = WriteManyPlanes(Setups[0], Planes, dir.File("0.sgi"));
  ASSERT_EQ(first.code, ResultOk);
  EXPECT_EQ(first.liveHandles, 0);
  // Each plane is packed into the packed-data block's start and written:
  // the block is never resized, wherever it lives.
  EXPECT_EQ(first.heap.resizeCalls, 0);
  EXPECT_GT(first.file.size(), size_t{3} << 20 >> 1) << "the packed data stays below a large block";
  for (size_t i = 1; i < std::size(Setups); ++i) {
    const WriteRecord other =
        WriteManyPlanes(Setups[i], Planes, dir.File(std::to_string(i) + ".sgi"));
    ExpectSameCalls(first, other, Setups[i].name);
  }
}

// The widest plane count there is: 32767 planes of 32 x 32, each packed into
// the packed-data block's start and written, so it stays linear in the
// planes without a resize.
TEST(RefHostBlocks, WriteOfMostPlanesGrowsInPlace) {
#if defined(BLOCKS_TEST_SANITIZED) || defined(_WIN32)
  GTEST_SKIP() << "this C library's realloc copies every time";
#else
  TempDir dir;
  const WriteRecord inPlace = WriteManyPlanes(Setups[1], 32767, dir.File("a.sgi"));
  ASSERT_EQ(inPlace.code, ResultOk);
  EXPECT_EQ(inPlace.liveHandles, 0);
  EXPECT_EQ(inPlace.heap.resizeCalls, 0);
  const WriteRecord paged = WriteManyPlanes(Setups[2], 32767, dir.File("b.sgi"));
  ExpectSameCalls(inPlace, paged, Setups[2].name);
  refhost::Host reader(testsupport::LoadedModule());
  ASSERT_TRUE(reader.OpenRead(dir.File("b.sgi")));
  refhost::Image image;
  ASSERT_EQ(reader.ReadImage(&image), ResultOk);
  ASSERT_EQ(image.planes, 32767);
  for (int plane : {0, 6, 32766}) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(image.planeData[plane][x], Sample(plane, x, 0))
          << "plane " << plane << " column " << x;
    }
  }
#endif
}

#if !defined(_WIN32)
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Through the host's own routines: a large block keeps its contents and
// answers the size last asked for across growing and shrinking, and once
// released comes back for the next large request without faulting its
// pages in again.
TEST(RefHostBlocks, PagedBlocksKeepSizesContentsAndComeBackWithoutFaults) {
  refhost::Host host(testsupport::LoadedModule());
  host.pagedBlocks = true;
  host.MakeActive();
  constexpr uint32_t Large = 48u << 20;
  HostHandle h = refhost::Host::Allocate(3u << 20);
  ASSERT_NE(h, nullptr);
  std::memset(*h, 0x5A, 3u << 20);
  // Grown, grown past what the pages held, shrunk below a large block.
  for (const uint32_t size : {5u << 20, Large, 1u << 10}) {
    ASSERT_EQ(refhost::Host::Resize(h, size), ResultOk);
    EXPECT_EQ(refhost::Host::SizeOf(h), static_cast<int32_t>(size));
    const auto* bytes = static_cast<const uint8_t*>(*h);
    const uint32_t kept = size < (3u << 20) ? size : (3u << 20);
    EXPECT_EQ(bytes[0], 0x5A) << size;
    EXPECT_EQ(bytes[kept - 1], 0x5A) << size;
  }
  refhost::Host::Release(h);

  const long beforeFirst = MinorFaults();
  HostHandle a = refhost::Host::Allocate(Large);
  ASSERT_NE(a, nullptr);
  std::memset(*a, 1, Large);
  const long firstFaults = MinorFaults() - beforeFirst;
  refhost::Host::Release(a);
  const long beforeSecond = MinorFaults();
  HostHandle b = refhost::Host::Allocate(Large - 4096);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(refhost::Host::SizeOf(b), static_cast<int32_t>(Large - 4096));
  std::memset(*b, 2, Large - 4096);
  const long secondFaults = MinorFaults() - beforeSecond;
  refhost::Host::Release(b);
  EXPECT_EQ(host.heap.liveHandles, 0);
#if !defined(BLOCKS_TEST_SANITIZED)
  EXPECT_LE(secondFaults * 4, firstFaults + 4)
      << "first " << firstFaults << ", again " << secondFaults;
#else
  (void)firstFaults;
  (void)secondFaults;
#endif
}
#endif

}  // namespace
