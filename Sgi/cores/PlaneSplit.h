// Cutting one plane's rows (or one block's bytes) into pieces for the worker
// pool. Planes below SplitPlaneLeast bytes stay on the calling thread, where
// waking the workers would cost more than it saves; so does every plane when
// the pool has one thread (SGI_THREADS=1).
#pragma once

#include <cstdint>

// The smallest plane (or block) that is cut into pieces.
constexpr uint64_t SplitPlaneLeast = 256 * 1024;

// The smallest piece worth a task of its own.
constexpr uint64_t SplitPieceLeast = 32 * 1024;

// Pieces per pool thread: rows differ in cost, and the pool hands out
// pieces one at a time, so a few per thread keep every thread busy to the
// end.
constexpr int32_t SplitPiecesPerThread = 4;

// How many pieces to cut units units of unitBytes bytes each into: 1 when
// they stay on the calling thread, else at most one per unit.
int32_t SplitPieces(uint64_t units, uint64_t unitBytes);

// The first unit of piece piece of pieces over units units; piece = pieces
// gives units.
inline uint64_t SplitStart(uint64_t units, int32_t pieces, int32_t piece) {
  return units * static_cast<uint64_t>(piece) / static_cast<uint64_t>(pieces);
}
