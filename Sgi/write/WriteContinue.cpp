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

// The packed-data block resized, in the note and in the record's mirror.
int16_t ResizePacked(Operation* write, SgiState* state, uint64_t size) {
  const int16_t code = ResizeBlock(write->suite, &write->packedData, size);
  SetStateBlock(state, offsetof(SgiState, packedData), write->packedData);
  return code;
}

// The packed data's words turned big-endian; a large block in pieces across
// the pool.
struct SwapJob {
  uint8_t* words;
  uint64_t count;
  int32_t pieces;
};

void SwapPiece(void* context, int32_t piece) {
  const SwapJob& job = *static_cast<const SwapJob*>(context);
  const uint64_t first = SplitStart(job.count, job.pieces, piece);
  const uint64_t after = SplitStart(job.count, job.pieces, piece + 1);
  writekernel::Active().swapBytes16(job.words + 2 * first, static_cast<size_t>(after - first));
}

void SwapPackedWords(uint8_t* words, uint64_t count) {
  const SplitPlan plan = PlanSplit(count, SplitWork(SplitKind::Copy, 2 * count, 0));
  SwapJob job{words, count, plan.pieces};
  if (job.pieces == 1) {
    writekernel::Active().swapBytes16(words, static_cast<size_t>(count));
  } else {
    RunTasks(SwapPiece, &job, job.pieces, plan.threads);
  }
}

// After the plane is packed: checks the packed data's end against the file's
// limit and grows the block, or after the last plane writes both tables and
// the packed data from byte 512.
int16_t FinishRunLengthPlane(FormatParams* params, Operation* write, SgiState* state, uint32_t rows,
                             int16_t p, intptr_t blockSize, uint64_t cursorBefore,
                             uint64_t cursor) {
  const uint64_t rowCount = static_cast<uint64_t>(write->planes) * rows;
  const uint64_t planePacked = cursor - cursorBefore;
  // The start entries and the file's length are 32-bit positions, and the
  // module reads back no file of 2 GiB or more: packed data that would end
  // there ends the write, and the cursor is left negative so that no later
  // call packs on.
  if (SgiPackedDataOffset(rowCount) + cursor > WriteFileLimit) {
    write->packedCursor = -1;
    return ResultBadParameters;
  }
  write->packedCursor = static_cast<int32_t>(cursor);

  if (p < write->planes - 1) {
    // Grow by what this plane packed, so the next plane finds the same room.
    // A block the host's signed 32-bit sizeOf could not report cannot be had.
    const uint64_t grown = static_cast<uint64_t>(blockSize) + planePacked;
    if (grown > WriteBlockLimit) return ResultBadParameters;
    return ResizePacked(write, state, grown);
  }

  int16_t code = ResizePacked(write, state, cursor);
  if (code != ResultOk) return code;
  params->data = nullptr;

  code = SeekFile(params->fileHandle, SeekFromStart, static_cast<int32_t>(SgiHeaderSize));
  if (code != ResultOk) return code;
  uint32_t count = static_cast<uint32_t>(SgiTableBytes(rowCount));
  code = WriteExact(params->fileHandle, &count, write->startTable);
  if (code != ResultOk) return code;
  count = static_cast<uint32_t>(SgiTableBytes(rowCount));
  code = WriteExact(params->fileHandle, &count, write->lengthTable);
  if (code != ResultOk) return code;
  const intptr_t packedBytes = BlockSize(write->suite, write->packedData);
  if (packedBytes < 0) return ResultBadParameters;
  if (write->depth == 16) {
    SwapPackedWords(static_cast<uint8_t*>(write->packedData),
                    static_cast<uint64_t>(packedBytes) / 2);
  }
  count = static_cast<uint32_t>(packedBytes);
  return WriteExact(params->fileHandle, &count, write->packedData);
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
  // WriteStart that failed), a record that no longer names its blocks, or
  // geometry changed since the start: nothing is touched.
  if (state == nullptr || found == nullptr || !RecordMirrors(found, state) ||
      !GeometryKept(params, *found)) {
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

  intptr_t blockSize = 0;
  if (runLength) {
    if (p == 0) write.packedCursor = 0;
    // The plane is packed without bounds tests, so its worst case must fit
    // after the cursor. WriteStart's reserve and the growth between planes
    // keep this true; a write out of step is refused here.
    const int32_t m = wide ? static_cast<int32_t>(rowBytes / 2) : static_cast<int32_t>(rowBytes);
    const uint64_t room = static_cast<uint64_t>(rows) * PackedRowUnits(m) * (wide ? 2 : 1);
    blockSize = BlockSize(write.suite, write.packedData);
    if (write.packedCursor < 0 || blockSize < write.packedCursor ||
        static_cast<uint64_t>(blockSize - write.packedCursor) < room) {
      *result = ResultBadParameters;
      return;
    }
  }

  state->nextPlane = static_cast<int16_t>(p + 1);
  params->sampleStride = static_cast<int16_t>(write.depth / 8);
  params->firstPlane = static_cast<int16_t>(p + 1);
  params->lastPlane = static_cast<int16_t>(p + 1);

  int16_t code = ResultOk;
  void* scratch = AllocBlock(write.suite, rowBytes, &code);
  if (scratch == nullptr) {
    *result = code;
    return;
  }
  const writekernel::Kernels& kernels = writekernel::Active();
  auto* plane = static_cast<uint8_t*>(write.planeBuffer);
  if (runLength) {
    const uint64_t cursorBefore = static_cast<uint64_t>(write.packedCursor);
    uint64_t cursor = cursorBefore;
    PackPlane(write, kernels, plane, rows, rowBytes, p, static_cast<uint8_t*>(scratch),
              static_cast<uint8_t*>(write.packedData) + cursorBefore, &cursor);
    FreeBlock(write.suite, &scratch);
    code = FinishRunLengthPlane(params, &write, state, rows, p, blockSize, cursorBefore, cursor);
  } else {
    FreeBlock(write.suite, &scratch);
    ConvertVerbatimPlane(write, kernels, plane, rows, rowBytes, p);
    code = WriteVerbatimPlane(params, plane, rows, rowBytes, p);
  }
  if (code != ResultOk) {
    *result = code;
    return;
  }

  params->reportProgress(static_cast<int32_t>(p) + 1, params->planes);
  *result = (params->testAbort() & 0xFF) != 0 ? ResultCancelled : ResultOk;
}
