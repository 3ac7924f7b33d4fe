// Cutting work for the pool: a plane stays on the calling thread unless its
// estimated work pays for the threads it would start, every piece carries
// enough work, and no plan asks for more threads than the pool has or more
// pieces than there are units.
#include <gtest/gtest.h>

#include <cstdint>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/cores/WorkerPool.h"

namespace {

constexpr uint64_t Cost = SplitThreadCost;

TEST(PlaneSplit, SmallWorkStaysOnTheCallingThread) {
  struct Case {
    int32_t pool;
    uint64_t units;
    uint64_t work;
  } cases[] = {
      {1, 100000, 1ull << 40},     // one thread: never cut
      {0, 100000, 1ull << 40},     // no pool yet counts as one
      {15, 1, 1ull << 40},         // one unit cannot be shared
      {15, 0, 1ull << 40},         //
      {2, 100000, 4 * Cost - 1},   // below twice the cost of one more thread
      {15, 100000, 4 * Cost - 1},  //
      {64, 100000, 0},             //
      {15, 100000, 3 * Cost},      //
  };
  for (const Case& c : cases) {
    const SplitPlan plan = PlanSplitOn(c.pool, c.units, c.work);
    EXPECT_EQ(plan.pieces, 1) << c.pool << " threads, " << c.units << " units, " << c.work;
    EXPECT_EQ(plan.threads, 1) << c.pool << " threads, " << c.units << " units, " << c.work;
  }
}

TEST(PlaneSplit, ThreadsGrowWithTheSquareRootOfTheWork) {
  struct Case {
    int32_t pool;
    uint64_t work;
    int32_t threads;
  } cases[] = {
      // Thread n + 1 is added while work / (n (n + 1)) >= 2 * cost.
      {2, 4 * Cost, 2},       {15, 4 * Cost, 2},
      {15, 12 * Cost - 1, 2}, {15, 12 * Cost, 3},
      {15, 24 * Cost, 4},     {15, 40 * Cost, 5},
      {15, 420 * Cost, 15},   {15, 1000 * Cost, 15},
      {3, 1000 * Cost, 3},    {64, 2 * 64 * 63 * Cost, 64},
  };
  for (const Case& c : cases) {
    const SplitPlan plan = PlanSplitOn(c.pool, 1000000, c.work);
    EXPECT_EQ(plan.threads, c.threads) << c.pool << " threads, work " << c.work / Cost;
    EXPECT_EQ(plan.pieces, c.threads * SplitPiecesPerThread)
        << c.pool << " threads, work " << c.work / Cost;
  }
}

// The threads a plane starts stay for the operation's later planes and
// other work: their number is sized for all of it, the pieces for the plane.
TEST(PlaneSplit, ThreadsAreSizedForTheWorkTheyWillShare) {
  struct Case {
    uint64_t work;
    uint64_t planes;
    uint64_t later;
    int32_t threads;
    int32_t pieces;
  } cases[] = {
      {2 * Cost, 1, 0, 1, 1},
      {2 * Cost, 2, 0, 2, 8},              // two planes' work, one plane's pieces
      {2 * Cost, 1, 2 * Cost, 2, 8},       // or later work of another kind
      {Cost, 4, 0, 2, 6},                  // pieces of at least the least work
      {Cost / 8, 4, 100 * Cost, 1, 1},     // a block too small for two pieces
      {40 * Cost, 1, 0, 5, 20},            // n (n - 1) <= 40 / 2
      {40 * Cost, 3, 0, 8, 32},            // n (n - 1) <= 120 / 2
      {4 * Cost, 4, 1000 * Cost, 15, 24},  // bounded by the pool and the least work
  };
  for (const Case& c : cases) {
    const SplitPlan plan = PlanSplitOn(15, 1000000, c.work, c.planes, c.later);
    SCOPED_TRACE(testing::Message()
                 << "work " << c.work << ", " << c.planes << " planes, later " << c.later);
    EXPECT_EQ(plan.threads, c.threads);
    EXPECT_EQ(plan.pieces, c.pieces);
  }
}

TEST(PlaneSplit, PiecesBoundedByUnitsAndByTheLeastWork) {
  for (const int32_t pool : {2, 3, 4, 8, 15, 64}) {
    for (const uint64_t units : {2ull, 3ull, 7ull, 64ull, 1000ull, 32767ull, 1ull << 31}) {
      for (uint64_t work = Cost; work < (1ull << 36); work = work * 3 / 2) {
        const SplitPlan plan = PlanSplitOn(pool, units, work);
        SCOPED_TRACE(testing::Message() << pool << " threads, " << units << " units, " << work);
        ASSERT_GE(plan.pieces, 1);
        ASSERT_GE(plan.threads, 1);
        ASSERT_LE(plan.threads, pool);
        ASSERT_LE(static_cast<uint64_t>(plan.pieces), units);
        if (plan.pieces == 1) {
          ASSERT_EQ(plan.threads, 1);
          continue;
        }
        ASSERT_GE(plan.threads, 2);
        ASSERT_LE(plan.threads, plan.pieces);
        ASSERT_GE(work / static_cast<uint64_t>(plan.pieces), SplitPieceLeastWork);
        // Never more threads than the estimate says pay twice their cost.
        const uint64_t n = static_cast<uint64_t>(plan.threads);
        ASSERT_GE(work / (n * (n - 1)), 2 * Cost);
        // More work never means fewer threads.
        const SplitPlan more = PlanSplitOn(pool, units, work * 2);
        ASSERT_GE(more.threads, plan.threads);
      }
    }
  }
}

TEST(PlaneSplit, WorkFollowsTheKindAndItsBytes) {
  const uint64_t mib = 1 << 20;
  // Literals and packed bytes cost more than plain bytes.
  EXPECT_GT(SplitWork(SplitKind::Pack8, mib, mib), SplitWork(SplitKind::Pack8, mib, 0));
  EXPECT_GT(SplitWork(SplitKind::Decode8, mib, mib), SplitWork(SplitKind::Decode8, mib, 0));
  EXPECT_GT(SplitWork(SplitKind::Decode8, mib, mib), SplitWork(SplitKind::Decode16, mib, mib));
  EXPECT_GT(SplitWork(SplitKind::Pack8, mib, mib), SplitWork(SplitKind::Pack16, mib, mib));
  EXPECT_GT(SplitWork(SplitKind::FileRead, mib, 0), SplitWork(SplitKind::Copy, mib, 0));
  EXPECT_EQ(SplitWork(SplitKind::Copy, mib, 0), mib * SplitCopyCost / 1024);
  EXPECT_EQ(SplitWork(SplitKind::Decode8, mib, mib / 2),
            (mib * SplitDecode8OutputCost + mib / 2 * SplitDecode8PackedCost) / 1024);
  // The largest plane's estimate does not overflow: 32767 rows of 65534 bytes.
  const uint64_t largest = 32767ull * 65534ull;
  EXPECT_GT(SplitWork(SplitKind::Decode8, largest, 2 * largest), largest);
  for (const SplitKind kind : {SplitKind::Decode8, SplitKind::Decode16, SplitKind::Pack8,
                               SplitKind::Pack16, SplitKind::Copy, SplitKind::FileRead}) {
    EXPECT_EQ(SplitWork(kind, 0, 0), 0u);
  }
}

}  // namespace
