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

// A plane goes to the file in bands of rows, each packed into the block's
// start and written before the next is packed, so that of a host's fresh
// block only one band's room is ever touched: a page touched the first time
// costs about 2 us on the development machine, and an 8-bit 4096 x 4096
// plane packed whole touched some 25 MB of its 32 MB room. A band's room is
// about this many bytes (two bands to such a plane, so the pool's batches
// stay few)...
constexpr uint64_t BandRoomBytes = uint64_t{16} << 20;
// ...and at least this many rows for each piece of the plane's cut (a
// 16-bit piece leaves its last row to the calling thread when its room runs
// short, which pieces of a few rows would do for most of them).
constexpr uint64_t BandRowsPerPiece = 8;

uint32_t BandRows(uint32_t rows, uint64_t rowRoom, SplitPlan plan) {
  uint64_t band = BandRoomBytes / rowRoom;
  const uint64_t least =
      static_cast<uint64_t>(plan.pieces > 1 ? plan.pieces : 1) * BandRowsPerPiece;
  if (band < least) band = least;
  return band < rows ? static_cast<uint32_t>(band) : rows;
}

// Packs the plane and puts its packed bytes in the file where they end up
// (the base, 512 + 8n, plus the cursor before the plane); after the last
// plane writes both tables at 512 and leaves the position at the end, as
// one write of the whole file would. The packed data's end is checked
// against the file's limit after the plane, before any of its bytes reach
// the file: a plane whose worst case (room bytes) could pass the limit is
// packed whole before anything of it is written; any other goes out band
// by band, since the check after it cannot fail.
int16_t PackAndPutPlane(FormatParams* params, Operation* write, const writekernel::Kernels& kernels,
                        uint8_t* plane, uint32_t rows, uint32_t rowBytes, int16_t p,
                        uint8_t* scratch, uint64_t room) {
  const uint64_t rowCount = static_cast<uint64_t>(write->planes) * rows;
  const uint64_t base = SgiPackedDataOffset(rowCount);
  const uint64_t cursorBefore = static_cast<uint64_t>(write->packedCursor);
  void* const file = params->fileHandle;
  auto* const packed = static_cast<uint8_t*>(write->packedData);
  const SplitPlan plan = PlanPackPlane(*write, plane, rows, rowBytes, p);
  const bool inBands = base + cursorBefore + room <= WriteFileLimit;
  const uint32_t bandRows = inBands ? BandRows(rows, room / rows, plan) : rows;

  uint64_t cursor = cursorBefore;
  for (uint32_t first = 0; first < rows; first += bandRows) {
    const uint32_t count = rows - first < bandRows ? rows - first : bandRows;
    const uint64_t bandStart = cursor;
    PackPlaneRows(*write, kernels, plane, rows, rowBytes, p, first, count, scratch, packed, &cursor,
                  plan, true);
    // The start entries and the file's length are 32-bit positions, and
    // the module reads back no file of 2 GiB or more: packed data that
    // would end there ends the write, and the cursor is left negative so
    // that no later call packs on.
    if (base + cursor > WriteFileLimit) {
      write->packedCursor = -1;
      return ResultBadParameters;
    }
    int16_t code = ResultOk;
    if (first == 0) {
      code = SeekFile(file, SeekFromStart, static_cast<int32_t>(base + cursorBefore));
      if (code != ResultOk) return code;
    }
    // Room up to the band's end, which the band then fills: nothing set
    // aside lies past the file's end once the band is in. A file system
    // that is not asked (not one where it measured faster, or a file that
    // cannot be sized) is not asked again for the write's later bands.
    if (write->setAsideRoom) {
      if (ReserveFileRoom(file, static_cast<uint32_t>(base + cursor))) {
        write->roomSetAside = true;
      } else {
        write->setAsideRoom = false;
      }
    }
    uint32_t bytes = static_cast<uint32_t>(cursor - bandStart);
    code = WriteExact(file, &bytes, packed);
    if (code != ResultOk) return code;
  }
  write->packedCursor = static_cast<int32_t>(cursor);
  if (p < write->planes - 1) return ResultOk;

  params->data = nullptr;
  int16_t code = SeekFile(file, SeekFromStart, static_cast<int32_t>(SgiHeaderSize));
  if (code != ResultOk) return code;
  const auto tableBytes = static_cast<uint32_t>(SgiTableBytes(rowCount));
  uint32_t count = tableBytes;
  code = WriteExact(file, &count, write->startTable);
  if (code != ResultOk) return code;
  count = tableBytes;
  code = WriteExact(file, &count, write->lengthTable);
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
