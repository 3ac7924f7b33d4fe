// Cutting work for the pool: an operation's work stays on the calling thread
// unless it reaches the least work worth a cut and pays for the threads it
// would start, every piece carries enough work, thread counts grow with the
// work, and no plan asks for more threads than the pool has or more pieces
// than there are units. SGI_THREADS=1 leaves every plan one piece.
#include <gtest/gtest.h>

#include <cstdint>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/cores/WorkerPool.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint64_t Cost = SplitThreadCost;
constexpr uint64_t Least = SplitLeastCutWork;

TEST(PlaneSplit, SmallWorkStaysOnTheCallingThread) {
  struct Case {
    int32_t pool;
    uint64_t units;
    uint64_t work;
    uint64_t planes;
    uint64_t later;
  } cases[] = {
      {1, 100000, 1ull << 40, 1, 0},                     // one thread: never cut
      {0, 100000, 1ull << 40, 1, 0},                     // no pool yet counts as one
      {15, 1, 1ull << 40, 1, 0},                         // one unit cannot be shared
      {15, 0, 1ull << 40, 1, 0},                         //
      {2, 100000, Least - 1, 1, 0},                      // below the least work of a cut
      {15, 100000, Least - 1, 1, 0},                     //
      {64, 100000, 0, 1, 0},                             //
      {15, 100000, Least / 4 - 1, 4, 0},                 // every plane of it together
      {15, 100000, Least / 2, 1, 0},                     //
      {15, 100000, Least / 2, 1, Least - 1},             // nor with later work below it
      {15, 100000, SplitPieceLeastWork * 2 - 1, 64, 0},  // plenty shared, too small to cut
  };
  for (const Case& c : cases) {
    const SplitPlan plan = PlanSplitOn(c.pool, c.units, c.work, c.planes, c.later);
    SCOPED_TRACE(testing::Message() << c.pool << " threads, " << c.units << " units, work "
                                    << c.work << ", " << c.planes << " planes, later " << c.later);
    EXPECT_EQ(plan.pieces, 1);
    EXPECT_EQ(plan.threads, 1);
  }
}

// From the least work of a cut, in this plane and the planes after it or in
// the later work whose plans will use the same threads, the work is shared.
TEST(PlaneSplit, CutsFromTheLeastWork) {
  struct Case {
    uint64_t work;
    uint64_t planes;
    uint64_t later;
    bool cutWithLess;  // still cut with a nanosecond less of work
  } cases[] = {
      {Least, 1, 0, false},
      {Least / 4, 4, 0, false},
      {Least / 10, 1, Least, true},
      {Least, 1, Least / 2, false},
  };
  for (const Case& c : cases) {
    for (const int32_t pool : {2, 15, 64}) {
      SCOPED_TRACE(testing::Message() << pool << " threads, work " << c.work << ", " << c.planes
                                      << " planes, later " << c.later);
      const SplitPlan plan = PlanSplitOn(pool, 100000, c.work, c.planes, c.later);
      EXPECT_GE(plan.threads, 2);
      EXPECT_GE(plan.pieces, 2);
      const SplitPlan less = PlanSplitOn(pool, 100000, c.work - 1, c.planes, c.later);
      EXPECT_EQ(less.pieces > 1, c.cutWithLess);
    }
  }
}

TEST(PlaneSplit, ThreadsGrowWithTheSquareRootOfTheWork) {
  static_assert(Least >= 20 * Cost && Least < 40 * Cost,
                "the cases below assume a cut at the least work starts four threads");
  struct Case {
    int32_t pool;
    uint64_t work;
    int32_t threads;
  } cases[] = {
      // Thread n + 1 is added while work / (n (n + 1)) >= 2 * cost.
      {2, Least, 2},          {15, Least, 4},
      {15, 40 * Cost - 1, 4}, {15, 40 * Cost, 5},
      {15, 60 * Cost, 6},     {15, 84 * Cost, 7},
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
      {10 * Cost, 1, 0, 1, 1},
      {10 * Cost, 4, 0, 5, 20},            // four planes' work, one plane's pieces
      {10 * Cost, 1, 32 * Cost, 5, 20},    // or later work of another kind
      {Cost, 40, 0, 4, 4},                 // pieces of at least the least work
      {Cost / 8, 4, 100 * Cost, 1, 1},     // a block too small for two pieces
      {40 * Cost, 1, 0, 5, 20},            // n (n - 1) <= 40 / 2
      {40 * Cost, 3, 0, 8, 32},            // n (n - 1) <= 120 / 2
      {4 * Cost, 4, 1000 * Cost, 15, 16},  // bounded by the pool and the least work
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
        // More work never means fewer threads.
        const SplitPlan more = PlanSplitOn(pool, units, work * 2);
        ASSERT_GE(more.threads, plan.threads);
        if (plan.pieces == 1) {
          ASSERT_EQ(plan.threads, 1);
          continue;
        }
        ASSERT_GE(work, Least);
        ASSERT_GE(plan.threads, 2);
        ASSERT_LE(plan.threads, plan.pieces);
        ASSERT_GE(work / static_cast<uint64_t>(plan.pieces), SplitPieceLeastWork);
        // Never more threads than the estimate says pay twice their cost.
        const uint64_t n = static_cast<uint64_t>(plan.threads);
        ASSERT_GE(work / (n * (n - 1)), SplitThreadGain * Cost);
      }
    }
  }
}

// Whole images in the terms the readers and writers estimate them, against
// where the thread matrix measured two threads to begin winning: a plane's
// work from its bytes, and every plane of the image sharing the threads.
TEST(PlaneSplit, ImagesCutWhereTheMatrixShowedAGain) {
  struct Case {
    const char* what;
    SplitKind kind;
    uint64_t side;
    uint64_t sampleBytes;
    uint64_t planes;
    uint64_t packedPercent;  // packed (decoding) or literal (packing) bytes per 100 bytes
    bool cut;
  } cases[] = {
      {"8-bit RGB photo, run-length read", SplitKind::Decode8, 512, 1, 3, 110, false},
      {"8-bit RGB photo, run-length read", SplitKind::Decode8, 1024, 1, 3, 110, false},
      {"8-bit RGB photo, run-length read", SplitKind::Decode8, 2048, 1, 3, 110, true},
      {"8-bit gray photo, run-length read", SplitKind::Decode8, 1448, 1, 1, 110, false},
      {"8-bit gray photo, run-length read", SplitKind::Decode8, 4096, 1, 1, 110, true},
      {"8-bit RGB flat graphics, run-length read", SplitKind::Decode8, 2048, 1, 3, 3, false},
      {"16-bit RGB photo, run-length read", SplitKind::Decode16, 2048, 2, 3, 102, false},
      {"16-bit RGB photo, run-length read", SplitKind::Decode16, 4096, 2, 3, 102, true},
      {"8-bit RGB photo, run-length write", SplitKind::Pack8, 1024, 1, 3, 98, false},
      {"8-bit RGB photo, run-length write", SplitKind::Pack8, 2048, 1, 3, 98, true},
      {"16-bit RGB photo, run-length write", SplitKind::Pack16, 2048, 2, 3, 99, false},
      {"16-bit RGB photo, run-length write", SplitKind::Pack16, 4096, 2, 3, 99, true},
      {"8-bit RGB, rows reversed", SplitKind::Copy, 2048, 1, 3, 0, false},
      {"16-bit RGB, rows reversed", SplitKind::Copy, 4096, 2, 3, 0, true},
      {"16-bit gray, verbatim plane read", SplitKind::FileRead, 2048, 2, 1, 0, false},
      {"16-bit RGB, verbatim planes read", SplitKind::FileRead, 2048, 2, 3, 0, false},
      {"16-bit RGB, verbatim planes read", SplitKind::FileRead, 4096, 2, 3, 0, true},
      {"8-bit gray, verbatim plane read", SplitKind::FileRead, 2048, 1, 1, 0, false},
      {"8-bit gray, verbatim plane read", SplitKind::FileRead, 4096, 1, 1, 0, false},
      {"8-bit RGB, verbatim planes read", SplitKind::FileRead, 4096, 1, 3, 0, true},
  };
  for (const Case& c : cases) {
    const uint64_t bytes = c.side * c.side * c.sampleBytes;
    const uint64_t work = SplitWork(c.kind, bytes, bytes * c.packedPercent / 100);
    const SplitPlan plan = PlanSplitOn(15, c.side, work, c.planes);
    SCOPED_TRACE(testing::Message() << c.what << ", " << c.side << " x " << c.side << ": "
                                    << work / 1000 << " us a plane");
    EXPECT_EQ(plan.pieces > 1, c.cut);
  }
}

// How many threads whole images get on a pool of 15, in the readers' and
// writers' own estimates: more for a larger image of the same kind, never
// fewer; the whole pool for the 4096 x 4096 RGB photo's write, most of it
// for its read, some of it for the 2048 x 2048 one's write; and the last
// plane of a 1448 x 1448 RGB photo, whose work alone is below a cut's, on
// the threads its planes before started.
TEST(PlaneSplit, ThreadsForImagesFollowTheirSize) {
  struct Kind {
    const char* what;
    SplitKind kind;
    uint64_t sampleBytes;
    uint64_t packedPercent;
  } kinds[] = {
      {"8-bit RGB photo, run-length write", SplitKind::Pack8, 1, 98},
      {"8-bit RGB photo, run-length read", SplitKind::Decode8, 1, 110},
      {"16-bit RGB photo, run-length write", SplitKind::Pack16, 2, 99},
  };
  auto threadsFor = [](const Kind& k, uint64_t side, uint64_t planes) {
    const uint64_t bytes = side * side * k.sampleBytes;
    return PlanSplitOn(15, side, SplitWork(k.kind, bytes, bytes * k.packedPercent / 100), planes)
        .threads;
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    int32_t before = 1;
    for (uint64_t side = 256; side <= 8192; side += 256) {
      const int32_t threads = threadsFor(k, side, 3);
      EXPECT_GE(threads, before) << side << " x " << side;
      before = threads;
    }
  }
  EXPECT_EQ(threadsFor(kinds[0], 4096, 3), 15);
  EXPECT_GE(threadsFor(kinds[1], 4096, 3), 10);
  const int32_t middle = threadsFor(kinds[0], 2048, 3);
  EXPECT_GT(middle, 2);
  EXPECT_LT(middle, 15);
  const int32_t started = threadsFor(kinds[0], 1448, 3);
  EXPECT_GT(started, 1);
  const uint64_t bytes = 1448ull * 1448;
  const uint64_t lastPlane = SplitWork(SplitKind::Pack8, bytes, bytes * 98 / 100);
  EXPECT_EQ(PlanSplitOn(15, 1448, lastPlane, 1).pieces, 1);
  EXPECT_GE(PlanSplitOn(15, 1448, lastPlane, 1, 0, started).threads, started);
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
  // Planes beyond the caches: every byte past them costs memory's price too.
  const uint64_t cached = SplitCachedBytes;
  EXPECT_EQ(SplitWork(SplitKind::FileRead, cached, 0), cached * SplitFileReadCost / 1024);
  EXPECT_EQ(SplitWork(SplitKind::FileRead, cached + mib, 0),
            ((cached + mib) * SplitFileReadCost + mib * SplitFileReadMemoryCost) / 1024);
  EXPECT_EQ(SplitWork(SplitKind::Copy, 2 * cached, 0),
            (2 * cached * SplitCopyCost + cached * SplitCopyMemoryCost) / 1024);
  EXPECT_EQ(SplitWork(SplitKind::Decode16, 2 * cached, cached),
            (cached * SplitDecode16PackedCost + 2 * cached * SplitDecode16OutputCost +
             cached * SplitDecode16MemoryCost) /
                1024);
  EXPECT_EQ(SplitWork(SplitKind::Decode8, 2 * cached, cached),
            (cached * SplitDecode8PackedCost + 2 * cached * SplitDecode8OutputCost) / 1024);
  EXPECT_EQ(SplitWork(SplitKind::Decode8, mib, mib / 2),
            (mib * SplitDecode8OutputCost + mib / 2 * SplitDecode8PackedCost) / 1024);
  // The largest plane's estimate does not overflow: 32767 rows of 65534 bytes.
  const uint64_t largest = 32767ull * 65534ull;
  EXPECT_EQ(SplitWork(SplitKind::Decode8, largest, 2 * largest),
            (2 * largest * SplitDecode8PackedCost + largest * SplitDecode8OutputCost) / 1024);
  for (const SplitKind kind : {SplitKind::Decode8, SplitKind::Decode16, SplitKind::Pack8,
                               SplitKind::Pack16, SplitKind::Copy, SplitKind::FileRead}) {
    EXPECT_EQ(SplitWork(kind, 0, 0), 0u);
  }
}

// Threads an earlier plane of the operation started are paid for: a plane
// whose work alone stays below the least is still cut for them (pieces and
// units allowing), never for more than the pool has, and nothing is cut on
// a pool of one thread or below the least work of a piece.
TEST(PlaneSplit, ThreadsAliveAlreadyAreUsedWhateverTheWork) {
  struct Case {
    int32_t pool;
    uint64_t units;
    uint64_t work;
    int32_t alive;
    int32_t pieces;
    int32_t threads;
  } cases[] = {
      {15, 100000, Least - 1, 1, 1, 1},                            // none alive: as before
      {15, 100000, Least - 1, 8, 8 * SplitPiecesPerThread, 8},     // the last plane of a cut read
      {15, 100000, Least - 1, 40, 15 * SplitPiecesPerThread, 15},  // no more than the pool
      {15, 3, Least - 1, 8, 3, 3},                                 // nor than the units
      {15, 100000, 3 * SplitPieceLeastWork, 8, 3, 3},              // nor than pieces of the least
      {15, 100000, SplitPieceLeastWork * 2 - 1, 8, 1, 1},          // too small to cut at all
      {1, 100000, Least - 1, 8, 1, 1},                             // SGI_THREADS=1
  };
  for (const Case& c : cases) {
    const SplitPlan plan = PlanSplitOn(c.pool, c.units, c.work, 1, 0, c.alive);
    SCOPED_TRACE(testing::Message() << c.pool << " threads, " << c.units << " units, work "
                                    << c.work << ", " << c.alive << " alive");
    EXPECT_EQ(plan.pieces, c.pieces);
    EXPECT_EQ(plan.threads, c.threads);
  }
  // Work that reaches the least takes what its costs make best, at least
  // the threads alive.
  EXPECT_GE(PlanSplitOn(15, 1000000, 1000 * Cost, 1, 0, 4).threads,
            PlanSplitOn(15, 1000000, 1000 * Cost).threads);
}

// The module's own pool, sized from SGI_THREADS: a limit of 1 is the
// single-threaded path, where nothing is ever cut; a limit of 3 caps every
// plan at three threads.
void SetLimit(const char* value) {
  testsupport::SetThreadsVariable(value);
  StopWorkers();  // the next plan sizes the pool afresh
}

class PlaneSplitPool : public ::testing::Test {
 protected:
  void SetUp() override { SetLimit(nullptr); }
  void TearDown() override { SetLimit(nullptr); }
};

TEST_F(PlaneSplitPool, OneThreadIsOnePieceAndALimitCapsTheThreads) {
  const uint64_t works[] = {Least, 40 * Cost, 1000 * Cost, 1ull << 40};
  SetLimit("1");
  for (const uint64_t work : works) {
    const SplitPlan plan = PlanSplit(1000000, work, 16, 1ull << 30);
    EXPECT_EQ(plan.pieces, 1) << work;
    EXPECT_EQ(plan.threads, 1) << work;
  }
  if (UsableProcessors() < 3) GTEST_SKIP() << "fewer than 3 processors";
  SetLimit("3");
  for (const uint64_t work : works) {
    const SplitPlan plan = PlanSplit(1000000, work);
    EXPECT_GE(plan.threads, 2) << work;
    EXPECT_LE(plan.threads, 3) << work;
  }
}

}  // namespace
