#include "Sgi/read/RlePlane.h"

#include <cstring>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/cores/WorkerPool.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/read/PacketDecoder.h"

namespace {

// What every row of one plane's decoding shares.
struct PlaneJob {
  const uint8_t* table;  // start entries, host order
  const uint8_t* packed;
  const uint8_t* end;  // E: the end of the packed data as it was loaded
  uint8_t* buffer;
  uint64_t rowStride;
  uint32_t packedStart;  // B
  uint32_t lastOffset;   // the file length - 2: the last offset accepted
  uint32_t rows;
  uint32_t budget;
  uint32_t unitBytes;
  uint64_t planeIndex;  // plane p's first table index
  // Pool pieces: rows below limit, rows that cannot fail only.
  uint32_t limit;
  int32_t pieces;
};

PlaneJob JobOf(const Operation& read, int16_t plane) {
  PlaneJob job{};
  job.table = static_cast<const uint8_t*>(read.startTable);
  job.packed = static_cast<const uint8_t*>(read.packedData);
  job.end = job.packed + read.packedSize;
  job.buffer = static_cast<uint8_t*>(read.planeBuffer);
  job.rowStride = static_cast<uint64_t>(read.rowStride);
  job.packedStart = read.packedStart;
  job.lastOffset = read.fileLength - 2;
  job.rows = static_cast<uint32_t>(read.imageRows);
  job.budget = static_cast<uint32_t>(read.imageCols);
  job.unitBytes = read.depth == 16 ? 2 : 1;
  job.planeIndex = SgiTableIndex(static_cast<uint64_t>(plane), job.rows, 0);
  return job;
}

// Where output row r (0 the top row) starts in the packed data, or null
// when its table entry points outside it.
const uint8_t* PackedRow(const PlaneJob& job, uint32_t r) {
  const uint64_t index = job.planeIndex + SgiFileRow(job.rows, r);
  uint32_t offset;
  std::memcpy(&offset, job.table + index * SgiTableEntrySize, sizeof(offset));
  if (offset < job.packedStart || offset > job.lastOffset) return nullptr;
  return job.packed + (offset - job.packedStart);
}

int16_t DecodeRow(const PlaneJob& job, const uint8_t* in, uint32_t r) {
  return DecodeRowOf(in, job.end, job.buffer + r * job.rowStride, job.budget, job.unitBytes);
}

bool CannotFail(const PlaneJob& job, const uint8_t* in) {
  return RowCannotPassEnd(static_cast<uint64_t>(job.end - in), job.budget, job.unitBytes);
}

// One piece of the pool's share: its rows below the limit that cannot fail.
// The calling thread has checked every one of them.
void DecodePiece(void* context, int32_t piece) {
  const PlaneJob& job = *static_cast<const PlaneJob*>(context);
  const auto first = static_cast<uint32_t>(SplitStart(job.limit, job.pieces, piece));
  const auto after = static_cast<uint32_t>(SplitStart(job.limit, job.pieces, piece + 1));
  for (uint32_t r = first; r < after; ++r) {
    const uint8_t* const in = PackedRow(job, r);
    if (CannotFail(job, in)) DecodeRow(job, in, r);
  }
}

}  // namespace

uint64_t PlanePackedBytes(const Operation& read) {
  return read.planes > 0 ? read.packedSize / static_cast<uint64_t>(read.planes) : read.packedSize;
}

int16_t DecodeRowOf(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget,
                    uint32_t unitBytes) {
  return unitBytes == 2 ? DecodeRow16(in, end, out, budget) : DecodeRow8(in, end, out, budget);
}

int16_t DecodeRlePlane(const Operation& read, int16_t plane) {
  const uint64_t rows = static_cast<uint64_t>(read.imageRows);
  return DecodeRlePlaneCut(
      read, plane,
      PlanSplit(rows,
                SplitWork(read.depth == 16 ? SplitKind::Decode16 : SplitKind::Decode8,
                          rows * static_cast<uint64_t>(read.rowStride), PlanePackedBytes(read)),
                static_cast<uint64_t>(read.planes - plane)));
}

int16_t DecodeRlePlaneCut(const Operation& read, int16_t plane, SplitPlan plan) {
  PlaneJob job = JobOf(read, plane);
  if (plan.pieces > static_cast<int32_t>(job.rows)) plan.pieces = static_cast<int32_t>(job.rows);
  if (plan.pieces <= 1) {
    for (uint32_t r = 0; r < job.rows; ++r) {
      const uint8_t* const in = PackedRow(job, r);
      if (in == nullptr) return ResultCannotRead;
      const int16_t code = DecodeRow(job, in, r);
      if (code != ResultOk) return code;
    }
    return ResultOk;
  }

  // In output order, as the single-threaded loop meets them: a refused
  // entry ends the plane before its row; a row that may fail is decoded now,
  // and ends the plane if it does. The rows before the end that cannot fail
  // are left to the pool, so a failure leaves the same rows decoded.
  int16_t code = ResultOk;
  job.limit = job.rows;
  for (uint32_t r = 0; r < job.rows; ++r) {
    const uint8_t* const in = PackedRow(job, r);
    if (in == nullptr) {
      code = ResultCannotRead;
    } else if (!CannotFail(job, in)) {
      code = DecodeRow(job, in, r);
    }
    if (code != ResultOk) {
      job.limit = r;
      break;
    }
  }
  job.pieces = plan.pieces;
  RunTasks(DecodePiece, &job, plan.pieces, plan.threads);
  return code;
}
