// The run-length write's end at 2 GiB, without gigabytes of memory or disk:
// the module is called in this process (its static build), its blocks come
// from a host whose blocks are sparse mappings, the file is the null
// device, and the cursor is set near the limit between planes, as if the
// first plane had packed almost 2 GiB. The last plane then either ends the
// packed data at the largest position a 32-bit file may have, or is
// refused.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Sgi/host/FilterMain.h"
#include "Sgi/host/Operations.h"
#include "Sgi/write/WritePlan.h"
#include "tests/write/WriteTestSupport.h"

namespace {

// Every block reserves 2 GiB + 1 MiB of address space that is never
// committed until touched, and grows in place within it.
constexpr size_t kReserve = (size_t{1} << 31) + (size_t{1} << 20);

struct SparseBlock {
  void* cell;
  uint32_t size;
};

HostHandle SparseAllocate(uint32_t size) {
  void* at = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  auto* record = new SparseBlock{at, size};
  return &record->cell;
}

void SparseRelease(HostHandle handle) {
  if (handle == nullptr) return;
  auto* record = reinterpret_cast<SparseBlock*>(handle);
  munmap(record->cell, kReserve);
  delete record;
}

int32_t SparseSizeOf(HostHandle handle) {
  return static_cast<int32_t>(reinterpret_cast<SparseBlock*>(handle)->size);
}

int sparseResizes = 0;

int16_t SparseResize(HostHandle handle, uint32_t size) {
  ++sparseResizes;
  if (size > kReserve) return ResultOutOfMemory;
  reinterpret_cast<SparseBlock*>(handle)->size = size;
  return ResultOk;
}

HandleSuite sparseSuite = {nullptr, SparseAllocate, SparseRelease, SparseSizeOf, SparseResize};

class PackedLimitTest : public ::testing::Test {
 protected:
  // Two planes of one row of 64 equal samples: each packs to 3 bytes (a run
  // of 64 and the terminator). Plane 0 is taken; then the cursor is set.
  void StartAndSkipTo(uint32_t cursor) {
    sparseResizes = 0;
    host.params().memorySuite = &sparseSuite;
    host.SetCompression(true);
    ASSERT_TRUE(host.OpenWrite("/dev/null"));
    FormatParams& p = host.params();
    p.imageMode = ModeGray;
    p.imageRows = 1;
    p.imageCols = 64;
    p.depth = 8;
    p.planes = 2;
    ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
    ASSERT_EQ(host.Call(SelectorWriteStart), ResultOk);
    std::memset(p.data, 7, 64);
    ASSERT_EQ(host.Call(SelectorWriteContinue), ResultOk);
    Operation* const write = FindOperation(&p, OperationWrite);
    ASSERT_NE(write, nullptr);
    ASSERT_EQ(write->packedCursor, 3);
    auto* packed = static_cast<uint8_t*>(writetest::StatePointer(host, writetest::kPackedData));
    HostHandle handle;
    std::memcpy(&handle, packed - 8, sizeof(handle));
    packedHandle = handle;
    write->packedCursor = static_cast<int32_t>(cursor);
    std::memset(p.data, 9, 64);
  }
  void TearDown() override {
    host.Call(SelectorWriteFinish);
    host.CloseFile();
  }

  // The write's cursor, as the module keeps it between planes.
  int32_t Cursor() {
    const Operation* write = FindOperation(&host.params(), OperationWrite);
    return write == nullptr ? 0 : write->packedCursor;
  }

  refhost::Host host{&FilterMain};
  HostHandle packedHandle = nullptr;
  static constexpr uint32_t kBase = 512 + 8 * 2;
};

TEST_F(PackedLimitTest, PackedDataMayEndAtTheLargestFilePosition) {
  // The last row's 3 bytes end the file at 2^31 - 1.
  StartAndSkipTo(0x7FFFFFFFu - kBase - 3);
  EXPECT_EQ(host.Call(SelectorWriteContinue), ResultOk);
  EXPECT_EQ(host.params().data, nullptr);
  EXPECT_EQ(Cursor(), static_cast<int32_t>(0x7FFFFFFFu - kBase));
  // The block stays at one plane's room: 128 bytes and its header word.
  EXPECT_EQ(SparseSizeOf(packedHandle), 128 + 8);
  EXPECT_EQ(sparseResizes, 0);
}

TEST_F(PackedLimitTest, PackedDataReachingTwoGiBEndsTheWrite) {
  StartAndSkipTo(0x7FFFFFFFu - kBase - 2);
  const int32_t sizeBefore = SparseSizeOf(packedHandle);
  const size_t progressBefore = host.progress.size();
  EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
  // Nothing resized, written or reported; the cursor is left negative, so
  // that a host going on regardless packs nothing more.
  EXPECT_EQ(SparseSizeOf(packedHandle), sizeBefore);
  EXPECT_NE(host.params().data, nullptr);
  EXPECT_LT(Cursor(), 0);
  EXPECT_EQ(host.progress.size(), progressBefore);
}

// Three 16-bit planes of one row of 32767 equal samples: after plane 0 the
// cursor is set so that planes 1 and 2 end the packed data at 2^31 - 1. The
// packed data of those planes could never be held in one block beside a
// plane's room (the host's sizeOf reports no block of 2 GiB), and need not
// be: each plane is packed into the block's start and written, and the file
// ends at the largest position a 32-bit file may have.
TEST(PackedBlockLimitTest, PackedDataNoBlockCouldHoldIsWritten) {
  refhost::Host host{&FilterMain};
  host.params().memorySuite = &sparseSuite;
  host.SetCompression(true);
  ASSERT_TRUE(host.OpenWrite("/dev/null"));
  FormatParams& p = host.params();
  p.imageMode = ModeGray16;
  p.imageRows = 1;
  p.imageCols = 32767;
  p.depth = 16;
  p.planes = 3;
  ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
  ASSERT_EQ(host.Call(SelectorWriteStart), ResultOk);
  const auto fill = [&] {
    auto* samples = static_cast<uint8_t*>(p.data);
    for (int i = 0; i < 32767; ++i) {
      const uint16_t v = 16384;
      std::memcpy(samples + 2 * i, &v, 2);
    }
  };
  fill();
  ASSERT_EQ(host.Call(SelectorWriteContinue), ResultOk);
  Operation* const write = FindOperation(&p, OperationWrite);
  ASSERT_NE(write, nullptr);
  const int32_t planePacked = write->packedCursor;
  ASSERT_GT(planePacked, 0);
  constexpr uint32_t base = 512 + 8 * 3;
  write->packedCursor = static_cast<int32_t>(0x7FFFFFFFu - base - 2 * planePacked);
  ASSERT_GT(static_cast<uint64_t>(write->packedCursor) + 2 * 32767 * 2, WriteBlockLimit);
  sparseResizes = 0;
  for (int plane = 1; plane <= 2; ++plane) {
    fill();
    EXPECT_EQ(host.Call(SelectorWriteContinue), ResultOk) << "plane " << plane;
  }
  EXPECT_EQ(p.data, nullptr);
  EXPECT_EQ(write->packedCursor, static_cast<int32_t>(0x7FFFFFFFu - base));
  EXPECT_EQ(sparseResizes, 0);
  host.Call(SelectorWriteFinish);
  host.CloseFile();
}

}  // namespace

#endif
