// Packs one plane of a run-length write, or a band of its rows, at the
// write's cursor and fills their table entries.
#pragma once

#include <cstdint>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/cores/WorkerPool.h"
#include "Sgi/host/Operations.h"
#include "Sgi/write/WriteKernels.h"

// The plane's rows, bottom row first (buffer row R - 1 - y is file row y),
// packed one after another from at; for each file row y, at index
// k = p * R + y, the start entry gets the cursor added and the length entry
// the row's length, both then turned big-endian. *cursor moves on by the
// plane's packed bytes. The room after at must hold R rows of
// PackedRowUnits(m) units.
//
// 16-bit rows are scaled into scratch (rowBytes bytes) just before they are
// packed, and the plane buffer keeps the host's samples at every thread
// count. Large planes go across the worker pool: each piece of rows is
// packed into a part of the room of its own, sized for its rows' worst case,
// its 16-bit rows scaled into the part's last row of bytes (a piece's last
// row, when its room would reach them, is packed afterwards by the calling
// thread through scratch); then the pieces are moved down, in order, into
// the one layout above, and the entries filled. Same offsets, lengths and
// bytes, cut as plan says (never into more pieces than rows).
void PackPlaneCut(const Operation& write, const writekernel::Kernels& kernels, uint8_t* plane,
                  uint32_t rows, uint32_t rowBytes, int16_t p, uint8_t* scratch, uint8_t* at,
                  uint64_t* cursor, SplitPlan plan);

// How a plane is cut: only where its estimated work pays for the pool (see
// PlaneSplit.h), by its bytes and the share of a few rows' samples that
// differ from their neighbours, which tells how much of the packer's work
// is literals. work, unless null, gets the plane's estimated work (ns).
SplitPlan PlanPackPlane(const Operation& write, const uint8_t* plane, uint32_t rows,
                        uint32_t rowBytes, int16_t p, uint64_t* work = nullptr);

// File rows firstRow to firstRow + count - 1 of the plane alone, cut as
// plan says, packed from at as PackPlaneCut packs the whole plane: their
// entries (k = p * R + y) filled from *cursor on, and the room after at
// holding count rows of PackedRowUnits(m) units. With bigEndian, 16-bit
// packed words are turned big-endian, the file's order, by the thread that
// packed them, while they are still in its cache.
void PackPlaneRows(const Operation& write, const writekernel::Kernels& kernels, uint8_t* plane,
                   uint32_t rows, uint32_t rowBytes, int16_t p, uint32_t firstRow, uint32_t count,
                   uint8_t* scratch, uint8_t* at, uint64_t* cursor, SplitPlan plan, bool bigEndian);

// The most pieces a plane or band is cut into.
constexpr int32_t PackMostPieces = PoolThreadLimit * SplitPiecesPerThread;

// What the pieces of a cut band work on.
struct PackJob {
  const Operation* write;
  const writekernel::Kernels* kernels;
  uint8_t* plane;
  uint8_t* at;
  uint64_t rowRoom;   // bytes a row may need: each piece's part is its rows' worth
  size_t firstIndex;  // the plane's first table index
  uint32_t rows;
  uint32_t rowBytes;
  int32_t m;
  int32_t pieces;
  bool bigEndian;                   // 16-bit words turned big-endian as each piece is done
  uint64_t packed[PackMostPieces];  // bytes each piece packed
  // 16-bit: the piece's row left to the calling thread, or the piece's end.
  uint32_t leftRow[PackMostPieces];
};

// A band of rows packed in two steps, so that the calling thread can put
// the band before it in the file while the workers pack this one.
struct BandPack {
  PackJob job;
  PoolBatch batch;
  uint8_t* scratch;
  int32_t threads;
  int32_t pieces;  // parts the packed band lies in, once finished
  bool cut;        // on the pool: FinishBandPack has work left
  bool keepParts;  // the pieces are left in their parts, not moved together
};

// Where part k (0 to pieces - 1) of a finished band lies: the band's packed
// bytes are its parts' bytes one after another.
struct BandBytes {
  const uint8_t* at;
  uint64_t bytes;
};
BandBytes BandPart(const BandPack& band, int32_t k);

// PackPlaneRows in two steps. StartBandPack hands a cut band's pieces to
// the workers and returns; a band for one thread is packed, its entries
// filled from *cursor, before it returns. FinishBandPack (always called,
// also when what the thread did meanwhile failed) waits for the pieces,
// moves them into one layout and fills the entries from *cursor. Between
// the two, the calling thread may touch nothing of the band's room, the
// plane's band rows, the band's table entries or scratch.
void StartBandPack(BandPack* band, const Operation& write, const writekernel::Kernels& kernels,
                   uint8_t* plane, uint32_t rows, uint32_t rowBytes, int16_t p, uint32_t firstRow,
                   uint32_t count, uint8_t* scratch, uint8_t* at, uint64_t* cursor, SplitPlan plan,
                   bool bigEndian, bool keepParts);
void FinishBandPack(BandPack* band, uint64_t* cursor);
