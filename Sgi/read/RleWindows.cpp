#include "Sgi/read/RleWindows.h"

#include <atomic>
#include <cstring>

#include "Sgi/cores/WorkerPool.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/read/RlePlane.h"

namespace {

constexpr int32_t MostPieces = PoolThreadLimit * SplitPiecesPerThread;

// Lanes' windows start on cache lines of their own.
constexpr uint32_t WindowAlign = 64;

static_assert(ReadWindowBytes >= RowReach(32767, 2), "a whole window holds any row's reach");
static_assert(ReadWindowBytes % WindowAlign == 0);

// The file bytes a window holds, [start, end); none while end is 0.
struct Span {
  uint32_t start;
  uint32_t end;
};

// What every lane of one plane's decoding shares.
struct WindowJob {
  void* file;
  const uint8_t* table;  // start entries, host order
  uint8_t* windows;      // lane l's window at l * laneBytes
  uint8_t* buffer;
  uint64_t rowStride;
  uint64_t planeIndex;  // plane p's first table index
  uint32_t packedStart;
  uint32_t lastOffset;  // the file length - 2: the last offset accepted
  uint32_t fileLength;
  uint32_t rows;
  uint32_t budget;
  uint32_t unitBytes;
  uint32_t reach;      // RowReach of the plane's rows
  uint32_t laneBytes;  // one lane's window
  // One lane: its windows go on to the file's end, where the next plane's
  // rows lie; several: no further than the piece's last row needs.
  bool readAhead;
  // Pieces: rows below limit that cannot fail only, taken by the lanes one
  // at a time.
  uint32_t limit;
  int32_t pieces;
  std::atomic<int32_t> nextPiece;
  Span spans[PoolThreadLimit];
  // Each piece's first row in output order whose bytes could not be read
  // (rows for none), and the read's code.
  uint32_t failedRows[MostPieces];
  int16_t failedCodes[MostPieces];
};

uint32_t RowOffset(const WindowJob& job, uint32_t r) {
  const uint64_t index = job.planeIndex + SgiFileRow(job.rows, r);
  uint32_t offset;
  std::memcpy(&offset, job.table + index * SgiTableEntrySize, sizeof(offset));
  return offset;
}

bool Accepted(const WindowJob& job, uint32_t offset) {
  return offset >= job.packedStart && offset <= job.lastOffset;
}

bool CannotFail(const WindowJob& job, uint32_t offset) {
  return RowCannotPassEnd(job.fileLength - offset, job.budget, job.unitBytes);
}

// The end of the bytes a row starting at offset may read: its reach, or the
// file's end where that comes first.
uint32_t RowEnd(const WindowJob& job, uint32_t offset) {
  const uint64_t end = static_cast<uint64_t>(offset) + job.reach;
  return end < job.fileLength ? static_cast<uint32_t>(end) : job.fileLength;
}

int16_t ReadSpan(const WindowJob& job, uint8_t* window, uint32_t from, uint32_t to, Span* span) {
  uint32_t count = to - from;
  const int16_t code = ReadExactAt(job.file, from, &count, window);
  *span = code == ResultOk ? Span{from, to} : Span{0, 0};
  return code;
}

// The bytes of the row at offset in lane's window, and in *end the end to
// test them against; the window is read anew when it does not hold the
// row's bytes, as far as until where it has room. Null with *code when the
// row's bytes cannot be read.
const uint8_t* RowBytes(WindowJob& job, int32_t lane, uint32_t offset, uint32_t until,
                        const uint8_t** end, int16_t* code) {
  Span& span = job.spans[lane];
  uint8_t* const window = job.windows + static_cast<uint64_t>(lane) * job.laneBytes;
  const uint32_t rowEnd = RowEnd(job, offset);
  if (span.start > offset || span.end < rowEnd) {
    // A row whose reach passes the file's end lies in the data's last reach
    // of bytes: one window of them serves every such row of the plane.
    uint32_t from = offset;
    if (rowEnd == job.fileLength) {
      const uint32_t packedSize = job.fileLength - job.packedStart;
      from = job.fileLength - (job.reach < packedSize ? job.reach : packedSize);
    }
    uint32_t to = until > rowEnd ? until : rowEnd;
    if (to - from > job.laneBytes) to = from + job.laneBytes;
    *code = ReadSpan(job, window, from, to, &span);
    // Only the row's own bytes decide whether it can be read, whatever
    // else the window would have held.
    if (*code != ResultOk) *code = ReadSpan(job, window, offset, rowEnd, &span);
    if (*code != ResultOk) return nullptr;
  }
  *end = window + (span.end - span.start);
  return window + (offset - span.start);
}

int16_t DecodeAt(const WindowJob& job, const uint8_t* in, const uint8_t* end, uint32_t r) {
  return DecodeRowOf(in, end, job.buffer + r * job.rowStride, job.budget, job.unitBytes);
}

// One piece: its rows below the limit that cannot fail, bottom row first.
void DecodeWindowPiece(WindowJob& job, int32_t lane, int32_t piece) {
  const auto first = static_cast<uint32_t>(SplitStart(job.limit, job.pieces, piece));
  const auto after = static_cast<uint32_t>(SplitStart(job.limit, job.pieces, piece + 1));
  job.failedRows[piece] = job.rows;
  job.failedCodes[piece] = ResultOk;
  uint32_t until = job.fileLength;
  if (!job.readAhead) {
    until = 0;
    for (uint32_t r = first; r < after; ++r) {
      const uint32_t offset = RowOffset(job, r);
      if (Accepted(job, offset) && CannotFail(job, offset) && RowEnd(job, offset) > until) {
        until = RowEnd(job, offset);
      }
    }
  }
  for (uint32_t r = after; r-- > first;) {
    const uint32_t offset = RowOffset(job, r);
    // The calling thread has taken every other row.
    if (!Accepted(job, offset) || !CannotFail(job, offset)) continue;
    const uint8_t* end = nullptr;
    int16_t code = ResultOk;
    const uint8_t* const in = RowBytes(job, lane, offset, until, &end, &code);
    if (in == nullptr) {
      // Rows are walked upwards: the last one found is the first in output
      // order.
      job.failedRows[piece] = r;
      job.failedCodes[piece] = code;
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
  std::memset(job.buffer + from * job.rowStride, 0, (job.rows - from) * job.rowStride);
}

}  // namespace

bool RowsAscend(const uint8_t* table, uint32_t planes, uint32_t rows, uint32_t packedStart,
                uint32_t lastOffset) {
  for (uint32_t p = 0; p < planes; ++p) {
    uint32_t previous = packedStart;
    for (uint32_t y = 0; y < rows; ++y) {
      uint32_t offset;
      std::memcpy(&offset, table + SgiTableIndex(p, rows, y) * SgiTableEntrySize, sizeof(offset));
      if (offset < previous || offset > lastOffset) return false;
      previous = offset;
    }
  }
  return true;
}

uint64_t WindowBlockBytes(uint64_t packedSize, uint64_t planeBytes) {
  uint64_t bytes = static_cast<uint64_t>(ReadWindowLanes) * ReadWindowBytes;
  if (planeBytes < bytes) bytes = planeBytes;
  if (bytes < ReadWindowBytes) bytes = ReadWindowBytes;
  return bytes < packedSize ? bytes : packedSize;
}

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
  job.table = static_cast<const uint8_t*>(read->startTable);
  job.windows = static_cast<uint8_t*>(read->packedData);
  job.buffer = static_cast<uint8_t*>(read->planeBuffer);
  job.rowStride = static_cast<uint64_t>(read->rowStride);
  job.rows = static_cast<uint32_t>(read->imageRows);
  job.planeIndex = SgiTableIndex(static_cast<uint64_t>(plane), job.rows, 0);
  job.packedStart = read->packedStart;
  job.lastOffset = read->fileLength - 2;
  job.fileLength = read->fileLength;
  job.budget = static_cast<uint32_t>(read->imageCols);
  job.unitBytes = read->depth == 16 ? 2 : 1;
  job.reach = static_cast<uint32_t>(RowReach(job.budget, job.unitBytes));

  // Every window must hold a row's reach, or all of the data when it is
  // shorter than that; the block is sized so.
  const uint32_t packedSize = read->fileLength - read->packedStart;
  const uint32_t least = job.reach < packedSize ? job.reach : packedSize;
  if (read->fileLength < read->packedStart + 2 || read->windowBytes < least) {
    return ResultBadParameters;
  }
  if (plan.pieces > static_cast<int32_t>(job.rows)) plan.pieces = static_cast<int32_t>(job.rows);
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
  job.readAhead = lanes == 1;
  job.pieces = plan.pieces;
  job.nextPiece.store(0, std::memory_order_relaxed);
  for (Span& span : job.spans) span = Span{0, 0};
  // The first window as the last plane left it, cut to this plane's window.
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
  job.limit = job.rows;
  bool readFailed = false;
  for (uint32_t r = 0; r < job.rows; ++r) {
    const uint32_t offset = RowOffset(job, r);
    if (!Accepted(job, offset)) {
      code = ResultCannotRead;
    } else if (!CannotFail(job, offset)) {
      const uint8_t* end = nullptr;
      const uint8_t* const in = RowBytes(job, 0, offset, job.fileLength, &end, &code);
      if (in == nullptr) {
        readFailed = true;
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
    if (job.failedRows[piece] < job.rows) {
      ClearRows(job, job.failedRows[piece]);
      return job.failedCodes[piece];
    }
  }
  if (code != ResultOk) {
    if (readFailed) ClearRows(job, job.limit);
    return code;
  }
  return back;
}
