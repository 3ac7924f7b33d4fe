// The memory services against the reference host's handle suite.
#include <gtest/gtest.h>

#include <cstring>

#include "Sgi/host/FilterMain.h"
#include "Sgi/host/Memory.h"
#include "host/RefHost.h"

namespace {

using refhost::Host;

// Checks what callers of the block services get back and what the host is asked for on their
// behalf. SetUp runs a prepare phase because that points currentParams at this host's parameter
// block, and the services find the handle suite through it. Each block starts 8 bytes into the
// host's memory, and those 8 bytes hold the handle, so the host sees sizes 8 larger than the
// caller's. Faults set on the host make its calls fail or move memory, and TearDown requires that
// every handle was given back.
class MemoryServices : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = 0;
    FilterMain(SelectorWritePrepare, &host.params(), 0, &result);
    host.MakeActive();
  }
  void TearDown() override { EXPECT_EQ(host.heap.liveHandles, 0); }
  Host host{nullptr};
};

TEST_F(MemoryServices, AllocatesWithAHeaderWordHoldingTheHandle) {
  int16_t error = 7;
  void* block = AllocBlock(100, &error);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(error, ResultOk);
  ASSERT_EQ(host.heap.allocateSizes, std::vector<uint32_t>{108});

  HostHandle handle;
  std::memcpy(&handle, static_cast<uint8_t*>(block) - 8, sizeof(handle));
  ASSERT_NE(handle, nullptr);
  // The handle points to a pointer to the host's memory, so following it once and adding the
  // header leads back to the block.
  EXPECT_EQ(static_cast<uint8_t*>(*handle) + 8, block);
  EXPECT_EQ(BlockSize(block), 100);

  FreeBlock(&block);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(host.heap.releaseCalls, 1);
  // The first call set the variable to null, which is what makes a repeat harmless.
  FreeBlock(&block);
  EXPECT_EQ(host.heap.releaseCalls, 1) << "a second FreeBlock releases nothing";
}

TEST_F(MemoryServices, RefusesSizesThatCannotReachTheHostWhole) {
  struct Case {
    uint64_t size;
    bool hostCalled;
    int16_t error;
  };
  host.faults.failAllocateAt = 1;
  host.faults.failAllAllocatesFrom = true;  // the host may be asked, never succeeds
  // The limit is where size plus header still fits 32 bits: 0xFFFFFFFF - 8 gives exactly
  // 0xFFFFFFFF, while one more gives 0x100000000, which would be cut to 0. Likewise 0x100000000 +
  // 100 would be cut to a request for 108 bytes.
  for (const Case& c :
       {Case{0, false, ResultBadParameters}, Case{0xFFFFFFFFull - 8, true, ResultOutOfMemory},
        Case{0xFFFFFFFFull - 7, false, ResultBadParameters},
        Case{0x100000000ull, false, ResultBadParameters},
        Case{0x100000000ull + 100, false, ResultBadParameters}}) {
    host.ResetCounters();
    int16_t error = 0;
    EXPECT_EQ(AllocBlock(c.size, &error), nullptr);
    EXPECT_EQ(error, c.error) << c.size;
    EXPECT_EQ(host.heap.allocateCalls, c.hostCalled ? 1 : 0) << c.size;
    if (c.hostCalled) {
      EXPECT_EQ(host.heap.allocateSizes[0], 0xFFFFFFFFu);
    }
  }
}

TEST_F(MemoryServices, ReportsOutOfMemoryWhenTheHostHasNone) {
  host.faults.failAllocateAt = 1;
  int16_t error = 0;
  EXPECT_EQ(AllocBlock(10, &error), nullptr);
  EXPECT_EQ(error, ResultOutOfMemory);
}

TEST_F(MemoryServices, ResizeMovesTheBlockAndKeepsItsContents) {
  int16_t error = 0;
  void* block = AllocBlock(100, &error);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 100);
  void* const before = block;
  host.faults.moveOnResize = true;
  EXPECT_EQ(ResizeBlock(&block, 50), ResultOk);
  ASSERT_EQ(host.heap.resizeSizes, std::vector<uint32_t>{58});
  EXPECT_NE(block, before);
  // The header must survive the move, since the handle is found again from the block's new
  // address.
  HostHandle handle;
  std::memcpy(&handle, static_cast<uint8_t*>(block) - 8, sizeof(handle));
  EXPECT_EQ(static_cast<uint8_t*>(*handle) + 8, block);
  EXPECT_EQ(BlockSize(block), 50);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(static_cast<uint8_t*>(block)[i], 0xAB);

  EXPECT_EQ(ResizeBlock(&block, 4000), ResultOk);
  EXPECT_EQ(BlockSize(block), 4000);
  // Only the 50 bytes kept by the shrink are compared; what the growth added has no promised
  // contents.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(static_cast<uint8_t*>(block)[i], 0xAB);
  FreeBlock(&block);
}

TEST_F(MemoryServices, ResizeFailureKeepsTheBlockReachable) {
  int16_t error = 0;
  void* block = AllocBlock(64, &error);
  ASSERT_NE(block, nullptr);
  host.faults.failResizeAt = 1;
  // The host's own error code must come back unchanged, so the test uses a distinctive number.
  host.faults.resizeCode = -1234;
  EXPECT_EQ(ResizeBlock(&block, 128), -1234);
  EXPECT_EQ(BlockSize(block), 64);
  EXPECT_EQ(ResizeBlock(&block, 0xFFFFFFFFull - 7), ResultBadParameters);
  EXPECT_EQ(host.heap.resizeCalls, 1) << "an oversized resize never reaches the host";
  FreeBlock(&block);
}

TEST_F(MemoryServices, NullArgumentsAreRefusedOrIgnored) {
  EXPECT_EQ(ResizeBlock(nullptr, 10), ResultBadParameters);
  FreeBlock(static_cast<void**>(nullptr));
  void* none = nullptr;
  FreeBlock(&none);
  EXPECT_EQ(BlockSize(nullptr), 0);
  EXPECT_EQ(host.heap.releaseCalls, 0);
}

// Uses no fixture, since SetUp would set currentParams. The old value is put back at the end
// because the pointer is shared by all tests in the process.
TEST(MemoryServicesWithoutParams, RefuseEverything) {
  FormatParams* const saved = currentParams;
  currentParams = nullptr;
  int16_t error = 0;
  EXPECT_EQ(AllocBlock(10, &error), nullptr);
  EXPECT_EQ(error, ResultBadParameters);
  // No block lies at this address, so the services must refuse before they read a header in front
  // of it.
  void* fake = reinterpret_cast<void*>(0x1000);
  FreeBlock(&fake);
  EXPECT_EQ(fake, reinterpret_cast<void*>(0x1000)) << "the variable keeps its value";
  EXPECT_EQ(BlockSize(fake), 0);
  EXPECT_EQ(ResizeBlock(&fake, 10), ResultBadParameters);
  currentParams = saved;
}

}  // namespace
