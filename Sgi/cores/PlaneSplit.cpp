#include "Sgi/cores/PlaneSplit.h"

#include "Sgi/cores/WorkerPool.h"

uint64_t SplitWork(SplitKind kind, uint64_t bytes, uint64_t packedBytes) {
  // Bytes of one plane or block: below 2^32 each, so no product overflows.
  uint64_t cost = 0;
  const uint64_t beyondCaches = bytes > SplitCachedBytes ? bytes - SplitCachedBytes : 0;
  switch (kind) {
    case SplitKind::Decode8:
      cost = packedBytes * SplitDecode8PackedCost + bytes * SplitDecode8OutputCost;
      break;
    case SplitKind::Decode16:
      cost = packedBytes * SplitDecode16PackedCost + bytes * SplitDecode16OutputCost +
             beyondCaches * SplitDecode16MemoryCost;
      break;
    case SplitKind::Pack8:
      cost = bytes * SplitPack8InputCost + packedBytes * SplitPack8LiteralCost;
      break;
    case SplitKind::Pack16:
      cost = bytes * SplitPack16InputCost + packedBytes * SplitPack16LiteralCost;
      break;
    case SplitKind::Copy:
      cost = bytes * SplitCopyCost + beyondCaches * SplitCopyMemoryCost;
      break;
    case SplitKind::FileRead:
      cost = bytes * SplitFileReadCost + beyondCaches * SplitFileReadMemoryCost;
      break;
  }
  return cost / 1024;
}

SplitPlan PlanSplitOn(int32_t poolThreads, uint64_t units, uint64_t work, uint64_t planes,
                      uint64_t later, int32_t aliveThreads) {
  const SplitPlan alone{1, 1};
  if (poolThreads <= 1 || units < 2) return alone;
  const int32_t alive = aliveThreads < poolThreads ? aliveThreads : poolThreads;
  // A plane's work stays below 2^44 ns and planes below 2^16: no overflow.
  const uint64_t own = work * (planes < 1 ? 1 : planes);
  int32_t threads = 1;
  // Threads are started only for work that reaches the least of a cut: this
  // kind's, or the later work's, whose own plans will use them.
  if (own >= SplitLeastCutWork || later >= SplitLeastCutWork) {
    const uint64_t shared = own + later;
    // The most threads n whose last one still gains what it costs, twice:
    // W / (n - 1) - W / n = W / (n (n - 1)) >= SplitThreadGain * SplitThreadCost.
    while (threads < poolThreads &&
           shared / (static_cast<uint64_t>(threads) * static_cast<uint64_t>(threads + 1)) >=
               SplitThreadGain * SplitThreadCost) {
      ++threads;
    }
  }
  if (threads < alive) threads = alive;
  if (threads < 2) return alone;
  uint64_t pieces = static_cast<uint64_t>(threads) * SplitPiecesPerThread;
  const uint64_t bySize = work / SplitPieceLeastWork;
  if (pieces > bySize) pieces = bySize;
  if (pieces > units) pieces = units;
  if (pieces < 2) return alone;
  if (static_cast<uint64_t>(threads) > pieces) threads = static_cast<int32_t>(pieces);
  return SplitPlan{static_cast<int32_t>(pieces), threads};
}

SplitPlan PlanSplit(uint64_t units, uint64_t work, uint64_t planes, uint64_t later) {
  return PlanSplitOn(PoolThreadCount(), units, work, planes, later, LiveWorkers() + 1);
}
