#include "Sgi/cores/PlaneSplit.h"

#include "Sgi/cores/WorkerPool.h"

int32_t SplitPieces(uint64_t units, uint64_t unitBytes, uint64_t pieceLeast) {
  if (units < 2 || unitBytes == 0 || pieceLeast == 0) return 1;
  // Units are rows or bytes of one plane or block: well below 2^32 each.
  const uint64_t bytes = units * unitBytes;
  if (bytes / pieceLeast < SplitLeastPieces) return 1;
  const int32_t threads = PoolThreadCount();
  if (threads <= 1) return 1;
  uint64_t pieces = static_cast<uint64_t>(threads) * SplitPiecesPerThread;
  const uint64_t bySize = bytes / pieceLeast;
  if (pieces > bySize) pieces = bySize;
  if (pieces > units) pieces = units;
  return pieces < 2 ? 1 : static_cast<int32_t>(pieces);
}
