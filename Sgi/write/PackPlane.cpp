#include "Sgi/write/PackPlane.h"

#include <cstddef>
#include <cstring>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/cores/WorkerPool.h"
#include "Sgi/format/ByteOrder.h"
#include "Sgi/write/PackRow.h"
#include "Sgi/write/WritePlan.h"

namespace {

// Table entries are 32-bit numbers in host blocks of no particular
// alignment: byte copies, never a uint32_t pointer.
inline uint32_t LoadEntry(const void* table, size_t k) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(table) + 4 * k, sizeof(v));
  return v;
}

inline void StoreEntry(void* table, size_t k, uint32_t v) {
  std::memcpy(static_cast<uint8_t*>(table) + 4 * k, &v, sizeof(v));
}

inline uint8_t* RowAt(uint8_t* plane, uint32_t y, uint32_t rowBytes) {
  return plane + static_cast<size_t>(y) * rowBytes;
}

// Row k's entries final: its start is the packed-data base plus the cursor
// before it, its length L, both big-endian.
inline void FillEntries(const Operation& write, size_t k, uint32_t length, uint64_t cursor) {
  StoreEntry(write.startTable, k,
             Swap32(LoadEntry(write.startTable, k) + static_cast<uint32_t>(cursor)));
  StoreEntry(write.lengthTable, k, Swap32(length));
}

void PackAlone(const Operation& write, const writekernel::Kernels& kernels, uint8_t* plane,
               uint32_t rows, uint32_t rowBytes, size_t firstIndex, uint8_t* scratch, uint8_t* at,
               uint64_t* cursor, bool bigEndian) {
  const bool wide = write.depth == 16;
  uint8_t* const start = at;
  // 16-bit rows are whole samples: rowStride is twice imageCols.
  const int32_t m = wide ? static_cast<int32_t>(rowBytes / 2) : static_cast<int32_t>(rowBytes);
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* row = RowAt(plane, rows - 1 - y, rowBytes);
    uint32_t length;
    if (wide) {
      kernels.scaleRow16(row, static_cast<size_t>(m), scratch);
      length = PackRow16At(scratch, m, at);
    } else {
      length = PackRow8(row, m, at);
    }
    at += length;
    FillEntries(write, firstIndex + y, length, *cursor);
    *cursor += length;
  }
  if (wide && bigEndian) kernels.swapBytes16(start, static_cast<size_t>(at - start) / 2);
}

// One piece's rows packed at the start of its part; each row's length held
// in its length entry, in host order, until the entries are filled.
//
// 16-bit rows are scaled into the last rowBytes of the piece's part and
// packed from there, so the plane buffer keeps the host's samples. A row
// whose room would reach that scratch row is left for the calling thread,
// which scales it into the phase's own scratch row: every row but the last
// of a piece ends its room by (rows - 1) * rowRoom, at or below the scratch
// row (rowRoom >= rowBytes), so only a piece's last row can be left.
void PackPiece(void* context, int32_t piece) {
  PackJob& job = *static_cast<PackJob*>(context);
  const auto first = static_cast<uint32_t>(SplitStart(job.rows, job.pieces, piece));
  const auto after = static_cast<uint32_t>(SplitStart(job.rows, job.pieces, piece + 1));
  const bool wide = job.write->depth == 16;
  uint8_t* out = job.at + first * job.rowRoom;
  uint8_t* const scaled = job.at + after * job.rowRoom - job.rowBytes;
  uint64_t packed = 0;
  job.leftRow[piece] = after;
  for (uint32_t y = first; y < after; ++y) {
    const uint8_t* const row = RowAt(job.plane, job.rows - 1 - y, job.rowBytes);
    uint32_t length;
    if (wide) {
      if (out + job.rowRoom > scaled) {
        job.leftRow[piece] = y;
        break;
      }
      job.kernels->scaleRow16(row, static_cast<size_t>(job.m), scaled);
      length = PackRow16At(scaled, job.m, out);
    } else {
      length = PackRow8(row, job.m, out);
    }
    out += length;
    packed += length;
    StoreEntry(job.write->lengthTable, job.firstIndex + y, length);
  }
  job.packed[piece] = packed;
  if (wide && job.bigEndian) {
    job.kernels->swapBytes16(job.at + first * job.rowRoom, static_cast<size_t>(packed / 2));
  }
}

// On the calling thread, after the pieces: the rows they left, each packed
// after its piece's others through the phase's scratch row.
void PackLeftRows(PackJob& job, uint8_t* scratch) {
  for (int32_t piece = 0; piece < job.pieces; ++piece) {
    const auto after = static_cast<uint32_t>(SplitStart(job.rows, job.pieces, piece + 1));
    const uint32_t y = job.leftRow[piece];
    if (y >= after) continue;
    const auto first = static_cast<uint32_t>(SplitStart(job.rows, job.pieces, piece));
    uint8_t* const out = job.at + first * job.rowRoom + job.packed[piece];
    job.kernels->scaleRow16(RowAt(job.plane, job.rows - 1 - y, job.rowBytes),
                            static_cast<size_t>(job.m), scratch);
    const uint32_t length = PackRow16At(scratch, job.m, out);
    if (job.bigEndian) job.kernels->swapBytes16(out, length / 2);
    StoreEntry(job.write->lengthTable, job.firstIndex + y, length);
    job.packed[piece] += length;
  }
}

// Moving the packed pieces into one layout. Byte x of the layout (x from 0
// to the plane's packed bytes) comes from piece k's part: from(k) + x -
// to(k), where to(k) is the sum of the pieces before k and from(k) is k's
// part's start. The shift from(k) - to(k) never shrinks from one piece to
// the next (every part holds at least its piece), so once the bytes before
// a are in place, the next shift(a) bytes can be copied at once, by many
// threads: their sources lie at or past a + shift(a), where none of them
// writes, and no byte after them has its source below that either.
struct MoveJob {
  uint8_t* at;
  const uint64_t* from;
  const uint64_t* to;
  const uint64_t* bytes;
  int32_t pieces;
  uint64_t first;  // the wave: layout bytes [first, after)
  uint64_t after;
  int32_t tasks;
};

// The smallest wave worth the pool; a shift below it leaves the rest to
// one thread.
constexpr uint64_t LeastWave = 64 * 1024;

// The least bytes a thread copies of a wave.
constexpr uint64_t LeastSpan = 256 * 1024;

void MoveSpan(void* context, int32_t task) {
  const MoveJob& job = *static_cast<const MoveJob*>(context);
  const uint64_t wave = job.after - job.first;
  const uint64_t first = job.first + SplitStart(wave, job.tasks, task);
  const uint64_t after = job.first + SplitStart(wave, job.tasks, task + 1);
  for (int32_t k = 0; k < job.pieces; ++k) {
    const uint64_t lo = job.to[k] > first ? job.to[k] : first;
    const uint64_t end = job.to[k] + job.bytes[k];
    const uint64_t hi = end < after ? end : after;
    if (lo < hi) std::memcpy(job.at + lo, job.at + job.from[k] + (lo - job.to[k]), hi - lo);
  }
}

void MovePieces(uint8_t* at, uint64_t rowRoom, uint32_t rows, int32_t pieces, int32_t threads,
                const uint64_t* packed) {
  uint64_t from[PackMostPieces];
  uint64_t to[PackMostPieces];
  uint64_t total = 0;
  for (int32_t k = 0; k < pieces; ++k) {
    from[k] = SplitStart(rows, pieces, k) * rowRoom;
    to[k] = total;
    total += packed[k];
  }
  MoveJob job{at, from, to, packed, pieces, 0, 0, 0};
  uint64_t a = packed[0];  // the first piece is in place
  int32_t k = 1;
  while (a < total) {
    while (to[k] + packed[k] <= a) ++k;
    const uint64_t shift = from[k] - to[k];
    if (shift < LeastWave) {
      // What is left, piece after piece, each to just past the one before.
      for (; k < pieces; ++k) {
        const uint64_t skip = a > to[k] ? a - to[k] : 0;
        std::memmove(at + to[k] + skip, at + from[k] + skip, packed[k] - skip);
      }
      return;
    }
    job.first = a;
    job.after = a + shift < total ? a + shift : total;
    const uint64_t tasks = (job.after - job.first) / LeastSpan;
    job.tasks = tasks < 1                               ? 1
                : tasks > static_cast<uint64_t>(pieces) ? pieces
                                                        : static_cast<int32_t>(tasks);
    RunTasks(MoveSpan, &job, job.tasks, threads);
    a = job.after;
  }
}

// Rows sampled, and bytes of each, for estimating a plane's literals.
constexpr uint32_t SampleRows = 16;
constexpr uint32_t SampleRowBytes = 4096;

// The plane's bytes expected in literals: its bytes times the share of
// samples in a few rows that differ from the sample before them (a row of
// one value packs to runs, one of changing samples to literals).
uint64_t LiteralBytes(const uint8_t* plane, uint32_t rows, uint32_t rowBytes, uint32_t unit) {
  const uint32_t take = rowBytes < SampleRowBytes ? rowBytes : SampleRowBytes;
  const uint32_t samples = take / unit;
  if (rows == 0 || samples < 2) return static_cast<uint64_t>(rows) * rowBytes;
  const uint32_t sampled = rows < SampleRows ? rows : SampleRows;
  uint64_t changed = 0;
  for (uint32_t s = 0; s < sampled; ++s) {
    const uint64_t y = SplitStart(rows, static_cast<int32_t>(sampled), static_cast<int32_t>(s));
    const uint8_t* const row = plane + y * rowBytes;
    if (unit == 2) {
      for (uint32_t i = 1; i < samples; ++i) {
        changed += std::memcmp(row + 2 * i, row + 2 * (i - 1), 2) != 0;
      }
    } else {
      for (uint32_t i = 1; i < samples; ++i) changed += row[i] != row[i - 1];
    }
  }
  const uint64_t looked = static_cast<uint64_t>(sampled) * (samples - 1);
  return static_cast<uint64_t>(rows) * rowBytes * changed / looked;
}

}  // namespace

SplitPlan PlanPackPlane(const Operation& write, const uint8_t* plane, uint32_t rows,
                        uint32_t rowBytes, int16_t p, uint64_t* work) {
  const uint64_t bytes = static_cast<uint64_t>(rows) * rowBytes;
  const bool wideRows = write.depth == 16;
  const SplitKind kind = wideRows ? SplitKind::Pack16 : SplitKind::Pack8;
  // The rows are looked at only when the plane could be cut at the dearest
  // estimate, all literals.
  uint64_t literals = 0;
  if (PoolThreadCount() > 1 && SplitWork(kind, bytes, bytes) >= 4 * SplitThreadCost) {
    literals = LiteralBytes(plane, rows, rowBytes, wideRows ? 2 : 1);
  }
  const uint64_t planeWork = SplitWork(kind, bytes, literals);
  if (work != nullptr) *work = planeWork;
  return PlanSplit(rows, planeWork, static_cast<uint64_t>(write.planes - p));
}

void PackPlaneCut(const Operation& write, const writekernel::Kernels& kernels, uint8_t* plane,
                  uint32_t rows, uint32_t rowBytes, int16_t p, uint8_t* scratch, uint8_t* at,
                  uint64_t* cursor, SplitPlan plan) {
  PackPlaneRows(write, kernels, plane, rows, rowBytes, p, 0, rows, scratch, at, cursor, plan,
                false);
}

void PackPlaneRows(const Operation& write, const writekernel::Kernels& kernels, uint8_t* plane,
                   uint32_t rows, uint32_t rowBytes, int16_t p, uint32_t firstRow, uint32_t count,
                   uint8_t* scratch, uint8_t* at, uint64_t* cursor, SplitPlan plan,
                   bool bigEndian) {
  BandPack band;
  StartBandPack(&band, write, kernels, plane, rows, rowBytes, p, firstRow, count, scratch, at,
                cursor, plan, bigEndian, false);
  FinishBandPack(&band, cursor);
}

void StartBandPack(BandPack* band, const Operation& write, const writekernel::Kernels& kernels,
                   uint8_t* plane, uint32_t rows, uint32_t rowBytes, int16_t p, uint32_t firstRow,
                   uint32_t count, uint8_t* scratch, uint8_t* at, uint64_t* cursor, SplitPlan plan,
                   bool bigEndian, bool keepParts) {
  // File rows firstRow.. are buffer rows rows - 1 - firstRow down: the band
  // is a plane of count rows that starts count rows above that.
  uint8_t* const bandRows = RowAt(plane, rows - firstRow - count, rowBytes);
  const size_t firstIndex = static_cast<size_t>(p) * rows + firstRow;
  int32_t pieces = plan.pieces > PackMostPieces ? PackMostPieces : plan.pieces;
  if (pieces > static_cast<int32_t>(count)) pieces = static_cast<int32_t>(count);
  band->cut = pieces > 1;
  band->keepParts = keepParts;
  band->pieces = 1;
  band->batch = PoolBatch{};
  band->job.at = at;
  band->job.packed[0] = 0;
  if (!band->cut) {
    // Small enough for one thread: packed now, its entries filled.
    const uint64_t before = *cursor;
    PackAlone(write, kernels, bandRows, count, rowBytes, firstIndex, scratch, at, cursor,
              bigEndian);
    band->job.packed[0] = *cursor - before;
    band->job.rowRoom = 0;
    return;
  }
  const bool wide = write.depth == 16;
  PackJob& job = band->job;
  job.write = &write;
  job.kernels = &kernels;
  job.plane = bandRows;
  job.at = at;
  job.m = wide ? static_cast<int32_t>(rowBytes / 2) : static_cast<int32_t>(rowBytes);
  job.rowRoom = PackedRowUnits(job.m) * (wide ? 2 : 1);
  job.firstIndex = firstIndex;
  job.rows = count;
  job.rowBytes = rowBytes;
  job.pieces = pieces;
  job.bigEndian = bigEndian;
  band->scratch = scratch;
  band->threads = plan.threads;
  band->pieces = pieces;
  StartTasks(&band->batch, PackPiece, &job, pieces, plan.threads);
}

void FinishBandPack(BandPack* band, uint64_t* cursor) {
  if (!band->cut) return;
  band->cut = false;
  PackJob& job = band->job;
  AwaitTasks(&band->batch);
  if (job.write->depth == 16) PackLeftRows(job, band->scratch);

  // With keepParts each piece stays at its part's start (BandPart).
  if (!band->keepParts) {
    MovePieces(job.at, job.rowRoom, job.rows, job.pieces, band->threads, job.packed);
    for (int32_t k = 1; k < job.pieces; ++k) {
      job.packed[0] += job.packed[k];
      job.packed[k] = 0;
    }
    band->pieces = 1;
  }
  for (uint32_t y = 0; y < job.rows; ++y) {
    const size_t k = job.firstIndex + y;
    const uint32_t length = LoadEntry(job.write->lengthTable, k);
    FillEntries(*job.write, k, length, *cursor);
    *cursor += length;
  }
}

BandBytes BandPart(const BandPack& band, int32_t k) {
  const PackJob& job = band.job;
  if (band.pieces == 1) return BandBytes{job.at, job.packed[0]};
  return BandBytes{job.at + SplitStart(job.rows, job.pieces, k) * job.rowRoom, job.packed[k]};
}
