// The state record in the host's state handle, through the loaded module:
// creation, reset, migration, replacement, and the estimate.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

namespace {

using refhost::Host;
using Bytes = std::vector<uint8_t>;

// The record expected when nothing usable was there before: 40 bytes, signature first, zeros
// between, and the compression setting in the last two bytes. The setting 0, 1 selects run-length,
// so the estimate doubles for it.
Bytes DefaultRecord() {
  Bytes r(40, 0);
  std::memcpy(r.data(), "SG64", 4);
  r[39] = 1;
  return r;
}

// A 40-byte record whose bytes 4 to 37 are all nonzero (0xA4 up to 0xC5), so a reset that skips
// one of them shows up in the comparison.
Bytes CurrentRecord(uint8_t c0, uint8_t c1) {
  Bytes r(40);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0xA0 + i);
  std::memcpy(r.data(), "SG64", 4);
  r[38] = c0;
  r[39] = c1;
  return r;
}

// The 24-byte layout keeps the setting in bytes 22 and 23; migration has to move it to bytes 38
// and 39.
Bytes OlderRecord(uint8_t c0, uint8_t c1) {
  Bytes r(24, 0x5A);
  std::memcpy(r.data(), "SGI ", 4);
  r[22] = c0;
  r[23] = c1;
  return r;
}

class StateRecord : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so each one begins with a host that has no
  // state handle.
  Host host{testsupport::LoadedModule()};
};

TEST_F(StateRecord, NoHandleGetsTheDefaultRecord) {
  EXPECT_EQ(host.Options(), ResultOk);
  EXPECT_EQ(host.StateBytes(), DefaultRecord());
  EXPECT_EQ(host.heap.stateAllocCalls, 1);
}

// Only the signature and the two setting bytes survive. The pair 0x12, 0x34 shows that the setting
// is carried over as it stands, not reduced to 0 or 1.
TEST_F(StateRecord, CurrentRecordIsResetInItsOwnHandle) {
  for (const auto& [c0, c1] :
       {std::pair{0x00, 0x00}, std::pair{0x00, 0x01}, std::pair{0x12, 0x34}}) {
    host.SetStateBytes(CurrentRecord(static_cast<uint8_t>(c0), static_cast<uint8_t>(c1)));
    const HostHandle handle = host.params().stateHandle;
    // Cleared after the record is planted, so the counts below cover the module's calls alone.
    host.ResetCounters();
    EXPECT_EQ(host.Options(), ResultOk);
    EXPECT_EQ(host.params().stateHandle, handle);
    Bytes expected(40, 0);
    std::memcpy(expected.data(), "SG64", 4);
    expected[38] = static_cast<uint8_t>(c0);
    expected[39] = static_cast<uint8_t>(c1);
    EXPECT_EQ(host.StateBytes(), expected);
    EXPECT_EQ(host.heap.stateAllocCalls + host.heap.stateFreeCalls, 0);
  }
}

TEST_F(StateRecord, OlderRecordIsMigratedWithItsCompressionBytes) {
  for (const auto& [c0, c1] : {std::pair{0x00, 0x00}, std::pair{0x12, 0x34}}) {
    host.SetStateBytes(OlderRecord(static_cast<uint8_t>(c0), static_cast<uint8_t>(c1)));
    host.ResetCounters();
    EXPECT_EQ(host.Options(), ResultOk);
    EXPECT_EQ(host.heap.stateFreeCalls, 1) << "the old handle is disposed of";
    Bytes expected(40, 0);
    std::memcpy(expected.data(), "SG64", 4);
    expected[38] = static_cast<uint8_t>(c0);
    expected[39] = static_cast<uint8_t>(c1);
    EXPECT_EQ(host.StateBytes(), expected);
    EXPECT_EQ(host.heap.liveStateHandles, 1);
  }
}

TEST_F(StateRecord, ForeignSignatureIsReplacedByTheDefault) {
  Bytes reversed = DefaultRecord();
  // The signature in the opposite byte order, with the rest of the record valid, counts as foreign
  // too.
  std::memcpy(reversed.data(), "46GS", 4);
  for (const Bytes& foreign : {reversed, Bytes(40, 0), Bytes(40, 0xFF)}) {
    host.SetStateBytes(foreign);
    host.ResetCounters();
    EXPECT_EQ(host.Options(), ResultOk);
    EXPECT_EQ(host.heap.stateFreeCalls, 1);
    EXPECT_EQ(host.StateBytes(), DefaultRecord());
  }
}

HostHandle NoHandle(int32_t) {
  return nullptr;
}

struct FailureCase {
  const char* name;
  Bytes start;        // empty: no handle
  bool everyAttempt;  // false: only the first allocStateHandle fails
  bool expectHandle;
};

// Only migration tries again: without a handle or with a foreign record, one failed allocation
// leaves none. When the retry succeeds the handle holds a default record, yet the call still
// reports out of memory.
TEST_F(StateRecord, AllocationFailuresReportOutOfMemory) {
  const FailureCase cases[] = {
      {"no handle", {}, false, false},
      {"foreign", Bytes(40, 0x33), false, false},
      {"migration, retry succeeds", OlderRecord(0, 0), false, true},
      {"migration, retry fails", OlderRecord(0, 0), true, false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case keeps a replaced callback or a pending fault from reaching the next
    // one.
    Host h(testsupport::LoadedModule());
    if (!c.start.empty()) h.SetStateBytes(c.start);
    h.ResetCounters();
    h.faults.failStateAllocAt = 1;
    if (c.everyAttempt) h.params().allocStateHandle = &NoHandle;
    EXPECT_EQ(h.Call(SelectorOptionsStart), ResultOutOfMemory);
    EXPECT_EQ(h.params().stateHandle != nullptr, c.expectHandle);
    if (c.expectHandle) {
      EXPECT_EQ(h.StateBytes(), DefaultRecord()) << "the old setting is lost";
    }
    EXPECT_EQ(h.heap.liveStateHandles, c.expectHandle ? 1 : 0);
  }
}

TEST_F(StateRecord, HandleThatLeadsToNoBlockIsReplaced) {
  // The host's own cell, holding no block; the module disposes of the handle.
  HostHandle empty = refhost::Host::AllocState(0);
  ASSERT_NE(empty, nullptr);
  // Frees the block but keeps the cell, giving a handle that is not null and leads to null.
  std::free(*empty);
  *empty = nullptr;
  host.params().stateHandle = empty;
  host.ResetCounters();
  EXPECT_EQ(host.Options(), ResultOk);
  EXPECT_EQ(host.heap.stateFreeCalls, 1);
  EXPECT_EQ(host.StateBytes(), DefaultRecord());
}

TEST_F(StateRecord, OptionsTwiceKeepTheSameHandle) {
  EXPECT_EQ(host.Options(), ResultOk);
  const HostHandle first = host.params().stateHandle;
  EXPECT_EQ(host.Options(), ResultOk);
  EXPECT_EQ(host.params().stateHandle, first);
  EXPECT_EQ(host.heap.liveStateHandles, 1);
}

struct EstimateCase {
  const char* name;
  Bytes record;  // empty: no handle
  int16_t rows, cols, planes, depth;
  int32_t expected;
};

TEST_F(StateRecord, EstimatesFromTheCompressionSetting) {
  // The expected value is rows * cols * planes, doubled when either setting byte is nonzero: 50 *
  // 100 * 3 = 15000, or 30000 for run-length. Depth does not enter. Results outside 32 bits stop
  // at the limit: 30000 * 30000 * 3 = 2700000000 gives INT32_MAX, while 32767 * 32767 * 2 =
  // 2147352578 still fits.
  const EstimateCase cases[] = {
      {"run-length", CurrentRecord(0, 1), 50, 100, 3, 8, 30000},
      {"verbatim", CurrentRecord(0, 0), 50, 100, 3, 8, 15000},
      {"high byte counts", CurrentRecord(1, 0), 50, 100, 3, 8, 30000},
      {"16-bit as 8-bit", CurrentRecord(0, 1), 50, 100, 3, 16, 30000},
      {"no handle: as a default record", {}, 50, 100, 3, 8, 30000},
      {"overflow run-length", CurrentRecord(0, 1), 30000, 30000, 3, 8, INT32_MAX},
      {"overflow verbatim", CurrentRecord(0, 0), 30000, 30000, 3, 8, INT32_MAX},
      {"just fits", CurrentRecord(0, 0), 32767, 32767, 2, 8, 2147352578},
      // Negative counts give the product 32-bit arithmetic gives, where it fits.
      {"negative verbatim", CurrentRecord(0, 0), -1, 100, 1, 8, -100},
      {"negative run-length", CurrentRecord(0, 1), -1, 100, 1, 8, -200},
      {"negative just fits", CurrentRecord(0, 0), -32768, 32767, 2, 8, -2147418112},
      {"underflow verbatim", CurrentRecord(0, 0), -32768, 32767, 3, 8, INT32_MIN},
      {"underflow run-length", CurrentRecord(0, 1), -32768, 32767, 2, 8, INT32_MIN},
      {"two negatives make a positive", CurrentRecord(0, 1), -2, -3, 1, 8, 12},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Host h(testsupport::LoadedModule());
    if (!c.record.empty()) h.SetStateBytes(c.record);
    h.ResetCounters();
    // No case expects -7, so an output left unwritten fails the comparison.
    int32_t low = -7, high = -7;
    EXPECT_EQ(h.Estimate(c.rows, c.cols, c.planes, c.depth, &low, &high), ResultOk);
    EXPECT_EQ(low, c.expected);
    EXPECT_EQ(high, c.expected);
    EXPECT_EQ(h.heap.stateAllocCalls, 0) << "the estimate prepares no record";
  }
}

TEST_F(StateRecord, EstimateWithAHandleThatLeadsToNoBlock) {
  void* cell = nullptr;
  host.params().stateHandle = &cell;
  int32_t low = 0, high = 0;
  // Such a handle is estimated as a default record: 2 * 3 * 1 = 6, doubled to 12.
  EXPECT_EQ(host.Estimate(2, 3, 1, 8, &low, &high), ResultOk);
  EXPECT_EQ(low, 12);
  EXPECT_EQ(high, 12);
  // The cell is a local of this test, and the fixture's host outlives it, so the handle must be
  // cleared before the body ends.
  host.params().stateHandle = nullptr;
}

}  // namespace
