#include <cstddef>
#include <cstring>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/cores/WorkerPool.h"
#include "Sgi/format/ByteOrder.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/Memory.h"
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"
#include "Sgi/write/PackPlane.h"
#include "Sgi/write/ScaleSamples16.h"
#include "Sgi/write/WriteKernels.h"
#include "Sgi/write/WritePlan.h"

namespace {

inline uint8_t* RowAt(uint8_t* plane, uint32_t y, uint32_t rowBytes) {
  return plane + static_cast<size_t>(y) * rowBytes;
}

// Verbatim: the plane put into file form in the plane buffer, bottom row
// first, 16-bit samples scaled and big-endian. Rows trade places pairwise,
// each sample converted on the way, so the plane is read and written once;
// the bytes are those of scaling, reversing and swapping in three passes.
// Pair i is rows i and R - 1 - i; the middle row of an odd plane is the last
// pair, converted where it lies.
struct ConvertJob {
  const Operation* write;
  const writekernel::Kernels* kernels;
  uint8_t* plane;
  uint32_t rows;
  uint32_t rowBytes;
  int32_t pieces;
};

void ConvertPairs(const ConvertJob& job, uint32_t firstPair, uint32_t endPair) {
  const uint32_t rows = job.rows;
  // 16-bit rows are whole samples: rowStride is twice imageCols.
  const size_t cols = static_cast<size_t>(job.write->imageCols);
  for (uint32_t i = firstPair; i < endPair; ++i) {
    const uint32_t j = rows - 1 - i;
    uint8_t* const low = RowAt(job.plane, i, job.rowBytes);
    if (job.write->depth == 16) {
      if (i < j) {
        job.kernels->exchangeRowsToFile16(low, RowAt(job.plane, j, job.rowBytes), cols);
      } else {
        job.kernels->toFile16(low, cols);
      }
    } else if (i < j) {
      job.kernels->exchangeRows(low, RowAt(job.plane, j, job.rowBytes), job.rowBytes);
    }
  }
}

void ConvertPiece(void* context, int32_t piece) {
  const ConvertJob& job = *static_cast<const ConvertJob*>(context);
  const uint64_t pairs = (static_cast<uint64_t>(job.rows) + 1) / 2;
  ConvertPairs(job, static_cast<uint32_t>(SplitStart(pairs, job.pieces, piece)),
               static_cast<uint32_t>(SplitStart(pairs, job.pieces, piece + 1)));
}

// Large planes go across the pool, a run of pairs per piece.
void ConvertVerbatimPlane(const Operation& write, const writekernel::Kernels& kernels,
                          uint8_t* plane, uint32_t rows, uint32_t rowBytes, int16_t p) {
  const uint32_t pairs = (rows + 1) / 2;
  const SplitPlan plan =
      PlanSplit(pairs, SplitWork(SplitKind::Copy, static_cast<uint64_t>(rows) * rowBytes, 0),
                static_cast<uint64_t>(write.planes - p));
  ConvertJob job{&write, &kernels, plane, rows, rowBytes, plan.pieces};
  if (job.pieces == 1) {
    ConvertPairs(job, 0, pairs);
  } else {
    RunTasks(ConvertPiece, &job, job.pieces, plan.threads);
  }
}

// The plane, in file form, in one write at the file's position: plane 0
// follows the header, every plane the one before.
int16_t WriteVerbatimPlane(FormatParams* params, const uint8_t* plane, uint32_t rows,
                           uint32_t rowBytes, int16_t p) {
  uint32_t count = rows * rowBytes;
  const int16_t code = WriteExact(params->fileHandle, &count, plane);
  if (code != ResultOk) return code;
  if (p >= params->planes - 1) params->data = nullptr;
  return ResultOk;
}

// A plane goes to the file in bands of rows. A large plane's bands are
// packed by the workers, each into one of two areas at the block's start,
// while the calling thread writes the band before it from the other, so
// packing and the file's write overlap; and of a host's fresh block only the
// two areas' room is ever touched (a page touched the first time costs
// about 2 us on the development machine; an 8-bit 4096 x 4096 plane packed
// whole touched some 25 MB of its 32 MB room). A band's room is at most
// about this many bytes...
constexpr uint64_t BandRoomBytes = uint64_t{4} << 20;
// ...and the first band's, packed on the calling thread before anything of
// the plane can be written (the workers, asleep while the host filled the
// plane buffer, would cost their waking), about this many; the bands after
// it double up to the most, each packed while the one before, of half its
// rows, is written.
constexpr uint64_t FirstBandRoomBytes = uint64_t{256} << 10;
// At least this many rows for each piece of a band (a 16-bit piece leaves
// its last row to the calling thread when its room runs short, which pieces
// of a few rows would do for most of them)...
constexpr uint64_t BandRowsPerPiece = 8;
// ...and this many pieces for each worker packing a band beside the write.
constexpr int32_t BandPiecesPerWorker = 2;

uint32_t RowsOfRoom(uint64_t roomBytes, uint64_t rowRoom, int32_t pieces, uint64_t most) {
  uint64_t band = roomBytes / rowRoom;
  const uint64_t least = static_cast<uint64_t>(pieces > 1 ? pieces : 1) * BandRowsPerPiece;
  if (band < least) band = least;
  return static_cast<uint32_t>(band < most ? band : most);
}

// How a plane's bands are cut. first and most: the first band's rows and
// the most of any band's; firstPlan cuts the first band, plan every later
// one, packed by its workers while the calling thread writes (see
// BandPlan). Without overlap (one thread, a plane too small for two bands,
// or one packed whole) firstPlan is plan and the bands follow one another.
struct BandSchedule {
  uint32_t first;
  uint32_t most;
  SplitPlan firstPlan;
  SplitPlan plan;
  uint64_t rowWork;  // estimated ns of packing one row
  bool overlap;
};

BandSchedule ScheduleBands(uint32_t rows, uint64_t rowRoom, SplitPlan plan, uint64_t planeWork,
                           bool inBands) {
  if (!inBands) return BandSchedule{rows, rows, plan, plan, 0, false};
  const uint32_t one = RowsOfRoom(BandRoomBytes, rowRoom, plan.pieces, rows);
  BandSchedule alone{one, one, plan, plan, 0, false};
  if (plan.pieces <= 1 || plan.threads <= 1) return alone;
  // Room for the most pieces a band is cut into.
  const int32_t pieces = (plan.threads - 1) * BandPiecesPerWorker;
  const uint32_t most = RowsOfRoom(BandRoomBytes, rowRoom, pieces, rows / 2);
  if (static_cast<uint64_t>(most) < static_cast<uint64_t>(pieces) * BandRowsPerPiece) {
    return alone;
  }
  const uint32_t first = RowsOfRoom(FirstBandRoomBytes, rowRoom, 1, most);
  return BandSchedule{first, most, SplitPlan{1, 1}, plan, planeWork / rows, true};
}

// The cut of a band of count rows packed while the calling thread writes
// written bytes: workers enough to pack it in about the time the write
// takes, one more for the wakes and the rows that cost more than the
// estimate, and the calling thread after its write; all of the plan's
// threads when the write is short (flat graphics pack to little).
SplitPlan BandPlan(const BandSchedule& bands, uint32_t count, uint64_t written) {
  const uint64_t writeWork = written * SplitFileWriteCost / 1024;
  const uint64_t packWork = bands.rowWork * count;
  const uint64_t most = static_cast<uint64_t>(bands.plan.threads - 1);
  uint64_t workers = writeWork == 0 ? most : packWork / writeWork + 2;
  if (workers > most) workers = most;
  uint64_t pieces = workers * BandPiecesPerWorker;
  if (pieces > count / BandRowsPerPiece) pieces = count / BandRowsPerPiece;
  if (pieces < 2) return SplitPlan{1, 1};
  return SplitPlan{static_cast<int32_t>(pieces), static_cast<int32_t>(workers) + 1};
}

// The band's bytes into the file at its position (the caller seeked to the
// plane's first band), part after part, with room set aside up to its end
// first where the write asks for it.
int16_t PutBand(void* file, Operation* write, uint64_t base, const BandPack& band, uint64_t end) {
  // Room up to the band's end, which the band then fills: nothing set
  // aside lies past the file's end once the band is in. A file system
  // that is not asked (not one where it measured faster, or a file that
  // cannot be sized) is not asked again for the write's later bands.
  if (write->setAsideRoom) {
    if (ReserveFileRoom(file, static_cast<uint32_t>(base + end))) {
      write->roomSetAside = true;
    } else {
      write->setAsideRoom = false;
    }
  }
  for (int32_t k = 0; k < band.pieces; ++k) {
    const BandBytes part = BandPart(band, k);
    if (part.bytes == 0) continue;
    uint32_t bytes = static_cast<uint32_t>(part.bytes);
    const int16_t code = WriteExact(file, &bytes, part.at);
    if (code != ResultOk) return code;
  }
  return ResultOk;
}

// Packs the plane and puts its packed bytes in the file where they end up
// (the base, 512 + 8n, plus the cursor before the plane); after the last
// plane writes both tables at 512 and leaves the position at the end, as
// one write of the whole file would. The packed data's end is checked
// against the file's limit after each band, before any of its bytes reach
// the file: a plane whose worst case (room bytes) could pass the limit is
// packed whole before anything of it is written; any other goes out band
// by band, since the check after it cannot fail. Bands alternate between
// two areas of the most rows a band has: area 0 at the block's start,
// area 1 above it (two of them fit the room of one plane's rows).
int16_t PackAndPutPlane(FormatParams* params, Operation* write, const writekernel::Kernels& kernels,
                        uint8_t* plane, uint32_t rows, uint32_t rowBytes, int16_t p,
                        uint8_t* scratch, uint64_t room) {
  const uint64_t rowCount = static_cast<uint64_t>(write->planes) * rows;
  const uint64_t base = SgiPackedDataOffset(rowCount);
  const uint64_t cursorBefore = static_cast<uint64_t>(write->packedCursor);
  void* const file = params->fileHandle;
  auto* const packed = static_cast<uint8_t*>(write->packedData);
  uint64_t planeWork = 0;
  const SplitPlan plan = PlanPackPlane(*write, plane, rows, rowBytes, p, &planeWork);
  const bool inBands = base + cursorBefore + room <= WriteFileLimit;
  const uint64_t rowRoom = room / rows;
  const BandSchedule bands = ScheduleBands(rows, rowRoom, plan, planeWork, inBands);
  uint8_t* const areas[2] = {packed, bands.overlap ? packed + bands.most * rowRoom : packed};

  // The first band, packed before anything of the plane can go out.
  uint64_t cursor = cursorBefore;
  BandPack band[2];
  uint32_t count = bands.first;
  StartBandPack(&band[0], *write, kernels, plane, rows, rowBytes, p, 0, count, scratch, areas[0],
                &cursor, bands.firstPlan, true, true);
  FinishBandPack(&band[0], &cursor);
  // The start entries and the file's length are 32-bit positions, and the
  // module reads back no file of 2 GiB or more: packed data that would end
  // there ends the write, and the cursor is left negative so that no later
  // call packs on.
  if (base + cursor > WriteFileLimit) {
    write->packedCursor = -1;
    return ResultBadParameters;
  }
  int16_t code = SeekFile(file, SeekFromStart, static_cast<int32_t>(base + cursorBefore));
  if (code != ResultOk) return code;

  int ready = 0;  // the band packed and not yet in the file
  uint64_t readyStart = cursorBefore;
  uint64_t readyEnd = cursor;
  for (uint32_t first = count; first < rows; first += count) {
    count = count * 2 < bands.most ? count * 2 : bands.most;
    if (count > rows - first) count = rows - first;
    const int next = ready ^ 1;
    if (bands.overlap) {
      // The workers pack this band while this thread writes the one before.
      const SplitPlan cut = BandPlan(bands, count, readyEnd - readyStart);
      StartBandPack(&band[next], *write, kernels, plane, rows, rowBytes, p, first, count, scratch,
                    areas[next], &cursor, cut, true, true);
      code = PutBand(file, write, base, band[ready], readyEnd);
      FinishBandPack(&band[next], &cursor);
    } else {
      code = PutBand(file, write, base, band[ready], readyEnd);
      if (code == ResultOk) {
        StartBandPack(&band[next], *write, kernels, plane, rows, rowBytes, p, first, count, scratch,
                      areas[0], &cursor, bands.plan, true, true);
        FinishBandPack(&band[next], &cursor);
      }
    }
    if (code != ResultOk) return code;
    ready = next;
    readyStart = readyEnd;
    readyEnd = cursor;
    if (base + cursor > WriteFileLimit) {
      write->packedCursor = -1;
      return ResultBadParameters;
    }
  }
  code = PutBand(file, write, base, band[ready], readyEnd);
  if (code != ResultOk) return code;
  write->packedCursor = static_cast<int32_t>(cursor);
  if (p < write->planes - 1) return ResultOk;

  params->data = nullptr;
  code = SeekFile(file, SeekFromStart, static_cast<int32_t>(SgiHeaderSize));
  if (code != ResultOk) return code;
  const auto tableBytes = static_cast<uint32_t>(SgiTableBytes(rowCount));
  uint32_t tableCount = tableBytes;
  code = WriteExact(file, &tableCount, write->startTable);
  if (code != ResultOk) return code;
  tableCount = tableBytes;
  code = WriteExact(file, &tableCount, write->lengthTable);
  if (code != ResultOk) return code;
  code = SeekFile(file, SeekFromStart, static_cast<int32_t>(base + cursor));
  if (code != ResultOk) return code;
  // The room past the end goes back; the file's bytes and length stay as
  // they are whether or not the system does it.
  if (write->roomSetAside) (void)EndFileHere(file);
  return ResultOk;
}

// A write that fails part way keeps every byte it put in the file (the host
// removes or keeps the file as it always did); only room set aside past the
// file's end goes back, the file's length and bytes staying as they are.
void GiveBackRoom(FormatParams* params, const Operation& write) {
  if (!write.roomSetAside) return;
  if (SeekFile(params->fileHandle, SeekFromEnd, 0) == ResultOk) {
    (void)EndFileHere(params->fileHandle);
  }
}

// The host's fields still describe the image the write's blocks were made
// for: rows, stride or planes grown since WriteStart would take the row
// exchange past the plane buffer or the table entries past the tables, and a
// plane count other than the header's would make a file that lies.
bool GeometryKept(const FormatParams* params, const Operation& write) {
  return params->imageRows == write.imageRows && params->imageCols == write.imageCols &&
         params->planes == write.planes && params->depth == write.depth &&
         params->rowStride == write.rowStride;
}

}  // namespace

void WriteContinue(FormatParams* params, int16_t* result) {
  SgiState* const state = FetchState(params);
  Operation* const found = FindOperation(params, OperationWrite);
  // No write in progress with this parameter block (none started, or a
  // WriteStart that failed): nothing is touched.
  if (state == nullptr || found == nullptr) {
    *result = ResultBadParameters;
    return;
  }
  // A record that no longer names the write's blocks (another start with
  // this parameter block prepared it anew, or the host handed back other
  // bytes) or geometry changed since the start: nothing is touched. The host
  // may put either back and go on.
  if (!RecordMirrors(found, state) || !GeometryKept(params, *found)) {
    *result = ResultBadParameters;
    return;
  }
  // A run-length write that failed or was cancelled is over: a plane packed
  // now would go after one that may be in the file only in part, and the
  // tables written after the last would pass the file for whole.
  if (found->ended && found->startTable != nullptr) {
    *result = ResultBadParameters;
    return;
  }
  Operation& write = *found;
  const EndedWhenDone ended(&write, params, result);
  // The protocol ends with the call that sets data to null; a call after it
  // (p = planes) would name table entries past the tables' end.
  const int16_t p = state->nextPlane;
  if (p < 0 || p >= write.planes) {
    *result = ResultBadParameters;
    return;
  }
  // WriteStart made a plane buffer of at least one row of at least one byte.
  const uint32_t rows = static_cast<uint32_t>(write.imageRows);
  const uint32_t rowBytes = static_cast<uint32_t>(write.rowStride);
  const bool runLength = write.startTable != nullptr;
  const bool wide = write.depth == 16;

  uint64_t room = 0;
  if (runLength) {
    if (p == 0) write.packedCursor = 0;
    // Every plane is packed from the block's start, without bounds tests,
    // so its worst case must fit the block. WriteStart's reserve is that
    // room; a block the host has shrunk, or a write ended at the file's
    // limit, is refused here.
    const int32_t m = wide ? static_cast<int32_t>(rowBytes / 2) : static_cast<int32_t>(rowBytes);
    room = static_cast<uint64_t>(rows) * PackedRowUnits(m) * (wide ? 2 : 1);
    const intptr_t blockSize = BlockSize(write.suite, write.packedData);
    if (write.packedCursor < 0 || blockSize < 0 || static_cast<uint64_t>(blockSize) < room) {
      GiveBackRoom(params, write);
      *result = ResultBadParameters;
      return;
    }
    if (p == 0) {
      uint32_t length = 0;
      write.setAsideRoom =
          FileLength(params->fileHandle, &length) == ResultOk && length == SgiHeaderSize;
      write.roomSetAside = false;
    }
  }

  state->nextPlane = static_cast<int16_t>(p + 1);
  params->sampleStride = static_cast<int16_t>(write.depth / 8);
  params->firstPlane = static_cast<int16_t>(p + 1);
  params->lastPlane = static_cast<int16_t>(p + 1);

  int16_t code = ResultOk;
  void* scratch = AllocBlock(write.suite, rowBytes, &code);
  if (scratch != nullptr) {
    const writekernel::Kernels& kernels =
        (write.asks & AskStoredSamples) != 0 ? StoredKernels() : writekernel::Active();
    auto* plane = static_cast<uint8_t*>(write.planeBuffer);
    if (runLength) {
      code = PackAndPutPlane(params, &write, kernels, plane, rows, rowBytes, p,
                             static_cast<uint8_t*>(scratch), room);
      FreeBlock(write.suite, &scratch);
    } else {
      FreeBlock(write.suite, &scratch);
      ConvertVerbatimPlane(write, kernels, plane, rows, rowBytes, p);
      code = WriteVerbatimPlane(params, plane, rows, rowBytes, p);
    }
  }
  if (code == ResultOk) {
    params->reportProgress(static_cast<int32_t>(p) + 1, params->planes);
    if ((params->testAbort() & 0xFF) != 0) code = ResultCancelled;
  }
  if (runLength && code != ResultOk) GiveBackRoom(params, write);
  *result = code;
}
