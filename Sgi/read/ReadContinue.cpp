// ReadContinue: hands the host the next plane, top row first, or sets data to
// null once every plane has been handed over.
#include <cstddef>
#include <cstring>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/cores/WorkerPool.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FilePieces.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/Memory.h"
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"
#include "Sgi/read/RlePlane.h"
#include "Sgi/read/RleWindows.h"
#include "Sgi/read/RowOrder.h"
#include "Sgi/read/RowRepairs.h"

namespace {

// Seeks take a signed 32-bit distance.
constexpr uint64_t LargestSeek = 0x7FFFFFFFu;

// The record and the host's fields must still describe the blocks this read
// obtained; anything else would send the plane past its buffer.
bool ReadIntact(const FormatParams* params, const SgiState* state, const Operation& read) {
  return RecordMirrors(&read, state) && read.planeBuffer != nullptr &&
         params->imageRows == read.imageRows && params->imageCols == read.imageCols &&
         params->planes == read.planes && params->depth == read.depth &&
         params->rowStride == read.rowStride;
}

struct ReverseJob {
  uint8_t* plane;
  uint64_t rows;
  uint64_t rowStride;
  uint64_t swapBytes;
  int32_t pieces;
};

void ReversePiece(void* context, int32_t piece) {
  const ReverseJob& job = *static_cast<const ReverseJob*>(context);
  const uint64_t pairs = ReversePairs(job.rows);
  ExchangeRowPairs(job.plane, job.rows, job.rowStride, SplitStart(pairs, job.pieces, piece),
                   SplitStart(pairs, job.pieces, piece + 1), job.swapBytes);
}

// One seek, one read, rows reversed in place through one scratch row, with
// 16-bit samples put into host order on the way. A large plane is read in
// pieces the pool reads at once, and its row pairs exchanged by the pool.
int16_t ReadVerbatimPlane(const Operation& read, void* file, int16_t plane) {
  const uint64_t rows = static_cast<uint64_t>(read.imageRows);
  const uint64_t rowStride = static_cast<uint64_t>(read.rowStride);
  auto* buffer = static_cast<uint8_t*>(read.planeBuffer);

  // No file the module reads reaches past 2 GiB, so a plane beyond that
  // lies past the end of this one.
  const uint64_t position = SgiVerbatimPlaneOffset(static_cast<uint64_t>(plane), rows, rowStride);
  if (position > LargestSeek) return ResultEndOfFile;
  int16_t code = SeekFile(file, SeekFromStart, static_cast<int32_t>(position));
  if (code != ResultOk) return code;
  // At most 32767 rows of 65534 bytes: fits 32 bits.
  uint32_t count = static_cast<uint32_t>(SgiPlaneBytes(rows, rowStride));
  // The planes left share the threads this one starts.
  const uint64_t planesLeft = static_cast<uint64_t>(read.planes - plane);
  code = ReadPieces(file, static_cast<uint32_t>(position), &count, buffer, planesLeft);
  if (code != ResultOk) return code;

  void* scratch = AllocBlock(read.suite, rowStride, &code);
  if (scratch == nullptr) return code;
  // 16-bit samples reach host order in the same pass: each of the first
  // imageCols samples of every row is swapped as its row is copied.
  const uint64_t swapBytes = read.depth == 16 ? 2 * static_cast<uint64_t>(read.imageCols) : 0;
  const SplitPlan plan =
      PlanSplit(ReversePairs(rows), SplitWork(SplitKind::Copy, rows * rowStride, 0), planesLeft);
  if (plan.pieces == 1) {
    ReverseRows(buffer, rows, rowStride, static_cast<uint8_t*>(scratch), swapBytes);
  } else {
    // The pool exchanges pairs of rows without the scratch row, which is
    // still obtained and released as the host expects of the phase.
    ReverseJob job{buffer, rows, rowStride, swapBytes, plan.pieces};
    RunTasks(ReversePiece, &job, plan.pieces, plan.threads);
  }
  FreeBlock(read.suite, &scratch);
  return ResultOk;
}

}  // namespace

void ReadContinue(FormatParams* params, int16_t* result) {
  uint32_t fileLength = 0;
  if (FileLength(params->fileHandle, &fileLength) != ResultOk) {
    *result = ResultIoFailure;
    return;
  }
  SgiState* const state = FetchState(params);
  Operation* const found = FindOperation(params, OperationRead);
  if (state == nullptr || found == nullptr || !ReadIntact(params, state, *found)) {
    *result = ResultBadParameters;
    return;
  }
  const EndedWhenDone ended(found, params, result);
  const int16_t plane = state->nextPlane;
  if (plane < 0) {
    *result = ResultBadParameters;
    return;
  }
  if (plane >= params->planes) {
    params->data = nullptr;
    *result = ResultOk;
    return;
  }
  const Operation& read = *found;
  state->nextPlane = static_cast<int16_t>(plane + 1);
  params->data = read.planeBuffer;
  params->firstPlane = plane;
  params->lastPlane = plane;

  int16_t code;
  if (read.startTable == nullptr) {
    code = ReadVerbatimPlane(read, params->fileHandle, plane);
  } else if (fileLength != read.fileLength) {
    // The file changed since its packed data was loaded: the tables no
    // longer describe it.
    code = ResultCannotRead;
  } else if (read.windowBytes != 0) {
    code = DecodeWindowedPlane(found, params->fileHandle, plane);
  } else {
    code = DecodeRlePlane(read, plane);
    if (code == ResultOk && (read.asks & AskRepairs) != 0) NoteRepairs(found, plane);
  }
  if (code != ResultOk) {
    *result = code;
    return;
  }

  // The pool is retired after this phase when no other operation needs it,
  // while its workers are still awake from the plane's last batch.
  if (plane + 1 >= read.planes) found->planesDone = true;
  params->reportProgress(plane + 1, params->planes);
  *result = (params->testAbort() & 0xFF) != 0 ? ResultCancelled : ResultOk;
}
