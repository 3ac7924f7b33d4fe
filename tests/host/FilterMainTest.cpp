// FilterMain's routing, through the module loaded the way a host loads it,
// and the prepare phases' record of the parameter block (white-box).
#include <gtest/gtest.h>

#include <cstring>

#include "Sgi/host/FilterMain.h"
#include "Sgi/host/Memory.h"
#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

namespace {

using refhost::Host;

// Calls the phase entry point with one selector after another and looks at the result word, the
// parameter block and the block that the memory services use afterwards. Blocks are compared as
// raw bytes, so a change to any field shows. Tests that go through the loaded module see results
// and block contents; those that call FilterMain directly can also read currentParams. That
// pointer outlives the call that set it, so the order of the prepare calls decides which handle
// suite a later AllocBlock reaches.
std::vector<uint8_t> ParamBytes(const FormatParams& params) {
  const auto* p = reinterpret_cast<const uint8_t*>(&params);
  return std::vector<uint8_t>(p, p + sizeof(params));
}

struct SelectorCase {
  int16_t selector;
  int16_t expected;
};

class SelectorRouting : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(SelectorRouting, GivesItsResultAndLeavesTheBlockAlone) {
  Host host(testsupport::LoadedModule());
  // Both fields start nonzero, so a phase that wrongly cleared either would change the snapshot.
  host.params().memoryBudget = 1234;
  host.params().estimateLow = 55;
  const std::vector<uint8_t> before = ParamBytes(host.params());
  EXPECT_EQ(host.Call(GetParam().selector), GetParam().expected);
  EXPECT_EQ(ParamBytes(host.params()), before);
  EXPECT_EQ(host.heap.allocateCalls, 0);
  EXPECT_EQ(host.heap.stateAllocCalls, 0);
}

// The refused values are the run 18 to 23, the neighbour above 25, and -1 and both ends of the
// int16_t range.
INSTANTIATE_TEST_SUITE_P(
    EmptyAndRefused, SelectorRouting,
    ::testing::Values(
        SelectorCase{0, ResultOk}, SelectorCase{24, ResultOk}, SelectorCase{25, ResultOk},
        SelectorCase{7, ResultOk}, SelectorCase{8, ResultOk}, SelectorCase{9, ResultOk},
        SelectorCase{11, ResultOk}, SelectorCase{12, ResultOk},
        SelectorCase{18, ResultBadParameters}, SelectorCase{19, ResultBadParameters},
        SelectorCase{20, ResultBadParameters}, SelectorCase{21, ResultBadParameters},
        SelectorCase{22, ResultBadParameters}, SelectorCase{23, ResultBadParameters},
        SelectorCase{26, ResultBadParameters}, SelectorCase{32767, ResultBadParameters},
        SelectorCase{-1, ResultBadParameters}, SelectorCase{-32768, ResultBadParameters}),
    [](const ::testing::TestParamInfo<SelectorCase>& param) {
      // Test names cannot hold a minus sign, so -1 becomes Minus1. In int the negation of -32768
      // fits and gives Minus32768.
      const int s = param.param.selector;
      return std::string(s < 0 ? "Minus" : "Selector") + std::to_string(s < 0 ? -s : s);
    });

TEST(FilterMainEntry, ResetsTheResultWordBeforeDispatch) {
  const FilterMainProc entry = testsupport::LoadedModule().entry();
  FormatParams params{};
  for (int16_t selector : {0, 7, 24}) {
    // Starts at 7 so that a 0 afterwards must have been written by the call.
    int16_t result = 7;
    entry(selector, &params, 0, &result);
    EXPECT_EQ(result, 0) << "selector " << selector;
  }
}

TEST(FilterMainEntry, PreparePhasesClearTheMemoryBudget) {
  for (int16_t selector : {SelectorReadPrepare, SelectorOptionsPrepare, SelectorWritePrepare}) {
    Host host(testsupport::LoadedModule());
    host.params().memoryBudget = -1;
    EXPECT_EQ(host.Call(selector), ResultOk);
    EXPECT_EQ(host.params().memoryBudget, 0) << "selector " << selector;
  }
}

// The module's own copy of currentParams is inside the shared library; the
// static library of the same sources shows it directly.
TEST(PreparePhases, RecordTheParameterBlockAndEstimatePrepareDoesNot) {
  FormatParams a{};
  FormatParams b{};
  b.memoryBudget = 99;
  int16_t result = 7;
  FilterMain(SelectorReadPrepare, &a, 0, &result);
  EXPECT_EQ(result, ResultOk);
  EXPECT_EQ(currentParams, &a);

  // The estimate phase gets a different block, so recording it or clearing its budget of 99 would
  // show.
  FilterMain(SelectorEstimatePrepare, &b, 0, &result);
  EXPECT_EQ(result, ResultOk);
  EXPECT_EQ(currentParams, &a);
  EXPECT_EQ(b.memoryBudget, 99);

  b.memoryBudget = 5;
  FilterMain(SelectorWritePrepare, &b, 0, &result);
  EXPECT_EQ(currentParams, &b);
  EXPECT_EQ(b.memoryBudget, 0);

  // The record still holds the address of the local a when this test ends. A later test must run a
  // prepare phase, or set currentParams itself, before it uses the memory services.
  FilterMain(SelectorOptionsPrepare, &a, 0, &result);
  EXPECT_EQ(currentParams, &a);
  FilterMain(SelectorReadFinish, &a, 0, &result);
  EXPECT_EQ(currentParams, &a) << "no phase clears the record";
}

// A prepare phase with one block, then the estimate phases with another: the
// memory services still reach the first block's handle suite.
int poisonCalls = 0;
HostHandle PoisonAllocate(uint32_t) {
  ++poisonCalls;
  return nullptr;
}

TEST(PreparePhases, MemoryServicesFollowThePreparedBlock) {
  Host first(nullptr);
  FormatParams second{};
  // Only the allocate entry is filled in; the others are null and cannot be called.
  HandleSuite poison{nullptr, &PoisonAllocate, nullptr, nullptr, nullptr};
  second.memorySuite = &poison;
  int16_t result = 0;
  // The order matters: the estimate call comes last, so a service that followed the latest block
  // instead of the prepared one would reach the poison suite.
  FilterMain(SelectorReadPrepare, &first.params(), 0, &result);
  FilterMain(SelectorEstimatePrepare, &second, 0, &result);
  first.MakeActive();
  int16_t error = 1;
  void* block = AllocBlock(16, &error);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(error, ResultOk);
  EXPECT_EQ(first.heap.allocateCalls, 1);
  EXPECT_EQ(poisonCalls, 0);
  FreeBlock(&block);
  EXPECT_EQ(first.heap.liveHandles, 0);
}

}  // namespace
