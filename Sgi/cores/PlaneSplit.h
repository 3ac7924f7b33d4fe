// Cutting one plane's rows (or one block's bytes) into pieces for the worker
// pool. A batch on the pool costs some microseconds (waking the workers,
// handing out the pieces), more on a busy machine, so a plane is cut only
// when its work is many times that: into pieces of at least a given size,
// and only when there are SplitLeastPieces of them. Smaller planes stay on
// the calling thread, as does every plane when the pool has one thread
// (SGI_THREADS=1).
#pragma once

#include <cstdint>

// Piece sizes by the work done on them, so that each takes some tens of
// microseconds on one thread: decoding and packing 8-bit rows go at about
// 1 GB/s, 16-bit rows (fewer, longer packets) at about 3 GB/s, copies,
// swaps and file reads at about 8 GB/s. Measured whole reads and writes at
// half these sizes lost time on 512 KiB 16-bit and 1 MiB verbatim planes.
constexpr uint64_t SplitPieceLeastBytes = 32 * 1024;
constexpr uint64_t SplitPieceLeastWords = 128 * 1024;
constexpr uint64_t SplitPieceLeastCopy = 256 * 1024;

// The fewest pieces worth a batch: 8-bit planes from 256 KiB are cut,
// 16-bit run-length planes from 1 MiB, verbatim planes and file blocks
// from 2 MiB.
constexpr uint64_t SplitLeastPieces = 8;

// Pieces per pool thread: rows differ in cost, and the pool hands out
// pieces one at a time, so a few per thread keep every thread busy to the
// end.
constexpr int32_t SplitPiecesPerThread = 4;

// How many pieces to cut units units of unitBytes bytes each into, none
// smaller than pieceLeast bytes: 1 when they stay on the calling thread,
// else at most one per unit.
int32_t SplitPieces(uint64_t units, uint64_t unitBytes, uint64_t pieceLeast);

// The first unit of piece piece of pieces over units units; piece = pieces
// gives units.
inline uint64_t SplitStart(uint64_t units, int32_t pieces, int32_t piece) {
  return units * static_cast<uint64_t>(piece) / static_cast<uint64_t>(pieces);
}
