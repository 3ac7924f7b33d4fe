#include "Sgi/read/RleWindows.h"

#include <atomic>
#include <cstring>

#include "Sgi/cores/WorkerPool.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FilePieces.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/read/RlePlane.h"

namespace {

constexpr int32_t MostPieces = PoolThreadLimit * SplitPiecesPerThread;

// Lanes' windows start on cache lines of their own.
constexpr uint32_t WindowAlign = 64;

static_assert(ReadWindowBytes % WindowAlign == 0);

using rlewindows::Accepted;
using rlewindows::CannotFail;
using rlewindows::Fill;
using rlewindows::Holds;
using rlewindows::LaneRow;
using rlewindows::PlaneRows;
using rlewindows::PlanFill;
using rlewindows::RowEnd;
using rlewindows::RowOffset;
using rlewindows::Span;

// What every lane of one plane's decoding shares.
struct WindowJob {
  void* file;
  PlaneRows of;
  uint8_t* windows;  // lane l's window at l * laneBytes
  uint8_t* buffer;
  uint64_t rowStride;
  uint32_t laneBytes;  // one lane's window
  // Pieces: rows below limit that cannot fail only, taken by the lanes one
  // at a time.
  uint32_t limit;
  int32_t pieces;
  std::atomic<int32_t> nextPiece;
  Span spans[PoolThreadLimit];
  // Each piece's first row in output order whose bytes could not be read
  // (rows for none), the read's code, and the system's where it refused.
  uint32_t failedRows[MostPieces];
  int16_t failedCodes[MostPieces];
  uint32_t failedErrors[MostPieces];
};

// The bytes of the row at offset (output row r) in lane's window, and in
// *end the end to test them against; the window is filled anew, as
// PlanFill says for a walk on to row first, when it does not hold the row's
// bytes. Null with *code when the row's bytes cannot be read.
const uint8_t* RowBytes(WindowJob& job, int32_t lane, uint32_t offset, uint32_t r, uint32_t first,
                        const uint8_t** end, int16_t* code) {
  Span& span = job.spans[lane];
  uint8_t* const window = job.windows + static_cast<uint64_t>(lane) * job.laneBytes;
  const uint32_t rowEnd = RowEnd(job.of, offset);
  if (span.end == 0 || !Holds(span, offset, rowEnd)) {
    const Fill fill = PlanFill(job.of, span, offset, r, first, job.laneBytes);
    if (fill.keep != 0) std::memmove(window, window + (fill.from - span.start), fill.keep);
    uint32_t count = fill.to - fill.from - fill.keep;
    *code = ReadExactAt(job.file, fill.from + fill.keep, &count, window + fill.keep);
    span = *code == ResultOk ? Span{fill.from, fill.to} : Span{0, 0};
    if (*code != ResultOk) {
      // Only the row's own bytes decide whether it can be read, whatever
      // else the window would have held.
      count = rowEnd - offset;
      *code = ReadExactAt(job.file, offset, &count, window);
      span = *code == ResultOk ? Span{offset, rowEnd} : Span{0, 0};
    }
    if (*code != ResultOk) return nullptr;
  }
  *end = window + (span.end - span.start);
  return window + (offset - span.start);
}

int16_t DecodeAt(const WindowJob& job, const uint8_t* in, const uint8_t* end, uint32_t r) {
  return DecodeRowOf(in, end, job.buffer + r * job.rowStride, job.of.budget, job.of.unitBytes);
}

// One piece: its rows below the limit that cannot fail, bottom row first.
void DecodeWindowPiece(WindowJob& job, int32_t lane, int32_t piece) {
  const auto first = static_cast<uint32_t>(SplitStart(job.limit, job.pieces, piece));
  const auto after = static_cast<uint32_t>(SplitStart(job.limit, job.pieces, piece + 1));
  job.failedRows[piece] = job.of.rows;
  job.failedCodes[piece] = ResultOk;
  for (uint32_t r = after; r-- > first;) {
    const uint32_t offset = RowOffset(job.of, r);
    // The calling thread has taken every other row.
    if (!LaneRow(job.of, offset)) continue;
    const uint8_t* end = nullptr;
    int16_t code = ResultOk;
    const uint8_t* const in = RowBytes(job, lane, offset, r, first, &end, &code);
    if (in == nullptr) {
      // Rows are walked upwards: the last one found is the first in output
      // order.
      job.failedRows[piece] = r;
      job.failedCodes[piece] = code;
      job.failedErrors[piece] = code == ResultIoFailure ? FileErrorHere() : 0;
      continue;
    }
    DecodeAt(job, in, end, r);
  }
}

void DecodeLane(void* context, int32_t lane) {
  WindowJob& job = *static_cast<WindowJob*>(context);
  for (int32_t piece = job.nextPiece.fetch_add(1, std::memory_order_relaxed); piece < job.pieces;
       piece = job.nextPiece.fetch_add(1, std::memory_order_relaxed)) {
    DecodeWindowPiece(job, lane, piece);
  }
}

// Rows from from to the plane's bottom set to 0.
void ClearRows(const WindowJob& job, uint32_t from) {
  std::memset(job.buffer + from * job.rowStride, 0, (job.of.rows - from) * job.rowStride);
}

}  // namespace

int16_t DecodeWindowedPlane(Operation* read, void* file, int16_t plane) {
  const uint64_t rows = static_cast<uint64_t>(read->imageRows);
  const uint64_t packed = PlanePackedBytes(*read);
  const uint64_t work = SplitWork(read->depth == 16 ? SplitKind::Decode16 : SplitKind::Decode8,
                                  rows * static_cast<uint64_t>(read->rowStride), packed) +
                        SplitWork(SplitKind::FileRead, packed, 0);
  return DecodeWindowedPlaneCut(read, file, plane,
                                PlanSplit(rows, work, static_cast<uint64_t>(read->planes - plane)));
}

int16_t DecodeWindowedPlaneCut(Operation* read, void* file, int16_t plane, SplitPlan plan) {
  WindowJob job;
  job.file = file;
  job.of = rlewindows::RowsOf(static_cast<const uint8_t*>(read->startTable),
                              static_cast<uint32_t>(plane), static_cast<uint32_t>(read->imageRows),
                              static_cast<uint32_t>(read->imageCols), read->depth == 16 ? 2 : 1,
                              read->packedStart, read->fileLength);
  job.windows = static_cast<uint8_t*>(read->packedData);
  job.buffer = static_cast<uint8_t*>(read->planeBuffer);
  job.rowStride = static_cast<uint64_t>(read->rowStride);
  const uint32_t rows = job.of.rows;

  // Every window must hold a row's reach, or all of the data when it is
  // shorter than that; the block is sized so.
  const uint32_t packedSize = read->fileLength - read->packedStart;
  const uint32_t least = job.of.reach < packedSize ? job.of.reach : packedSize;
  if (read->fileLength < read->packedStart + 2 || read->windowBytes < least) {
    return ResultBadParameters;
  }
  if (plan.pieces > static_cast<int32_t>(rows)) plan.pieces = static_cast<int32_t>(rows);
  if (plan.pieces > MostPieces) plan.pieces = MostPieces;
  int32_t lanes = 1;
  if (plan.pieces > 1) {
    const uint32_t laneLeast = (least + WindowAlign - 1) / WindowAlign * WindowAlign;
    const uint32_t room = read->windowBytes / laneLeast;
    lanes = plan.threads;
    if (static_cast<uint32_t>(lanes) > room) lanes = static_cast<int32_t>(room);
    if (lanes > PoolThreadLimit) lanes = PoolThreadLimit;
  }
  job.laneBytes = read->windowBytes < ReadWindowBytes ? read->windowBytes : ReadWindowBytes;
  if (lanes > 1) {
    const uint32_t share =
        read->windowBytes / static_cast<uint32_t>(lanes) / WindowAlign * WindowAlign;
    if (share < job.laneBytes) job.laneBytes = share;
  } else {
    lanes = 1;
    plan.pieces = 1;
  }
  job.pieces = plan.pieces;
  job.nextPiece.store(0, std::memory_order_relaxed);
  for (Span& span : job.spans) span = Span{0, 0};
  // The first window as the last plane left it, cut to this plane's window
  // (more lanes than before share the block in smaller windows).
  if (read->windowEnd > read->windowStart) {
    job.spans[0] = Span{read->windowStart, read->windowEnd};
    if (job.spans[0].end - job.spans[0].start > job.laneBytes) {
      job.spans[0].end = job.spans[0].start + job.laneBytes;
    }
  }

  // Positional reads may move the position (Windows): put back as found.
  uint32_t position = 0;
  int16_t code = FilePosition(file, &position);
  if (code != ResultOk) {
    ClearRows(job, 0);
    return code;
  }

  // In output order, as the single-threaded loop meets them: a refused
  // entry ends the plane before its row; a row that may fail is decoded now,
  // from the data's last bytes, and ends the plane if it fails or its bytes
  // cannot be read. The rows before the end that cannot fail are left to the
  // lanes.
  job.limit = rows;
  bool readFailed = false;
  uint32_t readError = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t offset = RowOffset(job.of, r);
    if (!Accepted(job.of, offset)) {
      code = ResultCannotRead;
    } else if (!CannotFail(job.of, offset)) {
      const uint8_t* end = nullptr;
      const uint8_t* const in = RowBytes(job, 0, offset, r, r, &end, &code);
      if (in == nullptr) {
        readFailed = true;
        readError = FileErrorHere();
      } else {
        code = DecodeAt(job, in, end, r);
      }
    }
    if (code != ResultOk) {
      job.limit = r;
      break;
    }
  }
  if (lanes == 1) {
    DecodeLane(&job, 0);
  } else {
    RunTasks(DecodeLane, &job, lanes, lanes);
  }
  read->windowStart = job.spans[0].start;
  read->windowEnd = job.spans[0].end;
  const int16_t back = SeekFile(file, SeekFromStart, static_cast<int32_t>(position));

  // The lanes' rows all lie above the limit: a row of theirs whose bytes
  // could not be read is the first failure. Pieces run in output order.
  for (int32_t piece = 0; piece < job.pieces; ++piece) {
    if (job.failedRows[piece] < rows) {
      ClearRows(job, job.failedRows[piece]);
      // The host finds the system's code of this read, whichever thread
      // made it.
      if (job.failedCodes[piece] == ResultIoFailure) SetFileErrorHere(job.failedErrors[piece]);
      return job.failedCodes[piece];
    }
  }
  if (code != ResultOk) {
    if (readFailed) ClearRows(job, job.limit);
    // The lanes' batch may have left another code on this thread.
    if (readFailed && code == ResultIoFailure) SetFileErrorHere(readError);
    return code;
  }
  return back;
}
