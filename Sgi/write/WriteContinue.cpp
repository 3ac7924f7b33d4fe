#include <cstring>

#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/Memory.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"
#include "Sgi/write/PackRow.h"
#include "Sgi/write/WriteKernels.h"
#include "Sgi/write/WritePlan.h"

int32_t packedCursor = 0;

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

// The plane as the host left it, converted step by step: 16-bit samples
// scaled over the whole buffer, then rows 0 and R - 1 trade places, then 1
// and R - 2, and so on, through the scratch row. Afterwards row 0 is the
// image's bottom row. This is the path for a plane whose rows are not whole
// 16-bit samples (a rowStride the host changed since WriteStart), where the
// fused paths below would scale other bytes.
void ScaleAndReverse(const writekernel::Kernels& kernels, uint8_t* plane, uint32_t rows,
                     uint32_t rowBytes, bool wide, uint8_t* scratch) {
  if (wide) {
    kernels.scaleRow16(plane, (static_cast<uint64_t>(rows) * rowBytes) / 2, plane);
  }
  if (rows < 2) return;
  for (uint32_t i = 0, j = rows - 1; i < j; ++i, --j) {
    uint8_t* top = RowAt(plane, i, rowBytes);
    uint8_t* bottom = RowAt(plane, j, rowBytes);
    std::memcpy(scratch, top, rowBytes);
    std::memcpy(top, bottom, rowBytes);
    std::memcpy(bottom, scratch, rowBytes);
  }
}

// Verbatim: the plane put into file form in the plane buffer, bottom row
// first, 16-bit samples scaled and big-endian. Rows trade places pairwise,
// each sample converted on the way, so the plane is read and written once;
// the bytes are those of scaling, reversing and swapping in three passes.
void ConvertVerbatimPlane(const FormatParams* params, const writekernel::Kernels& kernels,
                          uint8_t* plane, uint32_t rows, uint32_t rowBytes, uint8_t* scratch) {
  const bool wide = params->depth == 16;
  const size_t cols = static_cast<size_t>(params->imageCols);
  if (wide && rowBytes == 2 * cols) {
    uint32_t i = 0;
    for (uint32_t j = rows - 1; i < j; ++i, --j) {
      kernels.exchangeRowsToFile16(RowAt(plane, i, rowBytes), RowAt(plane, j, rowBytes), cols);
    }
    if (i == rows - 1 - i) kernels.toFile16(RowAt(plane, i, rowBytes), cols);
  } else if (!wide) {
    for (uint32_t i = 0, j = rows - 1; i < j; ++i, --j) {
      kernels.exchangeRows(RowAt(plane, i, rowBytes), RowAt(plane, j, rowBytes), rowBytes);
    }
  } else {
    // Rows wider than their samples: the whole buffer scaled, only the
    // first imageCols samples of each row put into the file's order.
    ScaleAndReverse(kernels, plane, rows, rowBytes, true, scratch);
    for (uint32_t y = 0; y < rows; ++y) kernels.swapBytes16(RowAt(plane, y, rowBytes), cols);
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

// Packs the plane's rows, bottom row first, at packedCursor and fills their
// table entries. The rows are packed from where the host put them (buffer
// row R - 1 - y is file row y), 16-bit rows scaled into the scratch row just
// before they are packed: the same packets as packing the scaled, reversed
// plane, in one pass over it. So after the call the plane buffer holds the
// host's plane unchanged, not the scaled and reversed one; the host refills
// it for the next plane anyway. A plane whose rows are not whole 16-bit
// samples goes the step-by-step way.
void PackPlane(const FormatParams* params, const writekernel::Kernels& kernels, void* startTable,
               void* lengthTable, uint8_t* plane, uint32_t rows, uint32_t rowBytes, int16_t p,
               uint8_t* scratch, uint8_t* at, uint64_t* cursor) {
  const bool wide = params->depth == 16;
  const int32_t m = wide ? static_cast<int32_t>(rowBytes / 2) : static_cast<int32_t>(rowBytes);
  const bool stepwise = wide && rowBytes % 2 != 0;
  if (stepwise) ScaleAndReverse(kernels, plane, rows, rowBytes, true, scratch);
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* row = RowAt(plane, stepwise ? y : rows - 1 - y, rowBytes);
    uint32_t length;
    if (!wide) {
      length = PackRow8(row, m, at);
    } else if (stepwise) {
      length = PackRow16At(row, m, at);
    } else {
      kernels.scaleRow16(row, static_cast<size_t>(m), scratch);
      length = PackRow16At(scratch, m, at);
    }
    at += length;
    const size_t k = static_cast<size_t>(p) * rows + y;
    StoreEntry(startTable, k, Swap32(LoadEntry(startTable, k) + static_cast<uint32_t>(*cursor)));
    StoreEntry(lengthTable, k, Swap32(length));
    *cursor += length;
  }
}

// After the plane is packed: checks the packed data's end against the file's
// limit and grows the block, or after the last plane writes both tables and
// the packed data from byte 512.
int16_t FinishRunLengthPlane(FormatParams* params, SgiState* state, uint32_t rows, int16_t p,
                             intptr_t blockSize, uint64_t cursorBefore, uint64_t cursor) {
  void* packedData = state->packedData;
  const uint64_t rowCount = static_cast<uint64_t>(params->planes) * rows;
  const uint64_t planePacked = cursor - cursorBefore;
  // The start entries and the file's length are 32-bit positions, and the
  // module reads back no file of 2 GiB or more: packed data that would end
  // there ends the write, and the cursor is left negative so that no later
  // call packs on.
  if (SgiPackedDataOffset(rowCount) + cursor > WriteFileLimit) {
    packedCursor = -1;
    return ResultBadParameters;
  }
  packedCursor = static_cast<int32_t>(cursor);

  if (p < params->planes - 1) {
    // Grow by what this plane packed, so the next plane finds the same room.
    // A block the host's signed 32-bit sizeOf could not report cannot be had.
    const uint64_t grown = static_cast<uint64_t>(blockSize) + planePacked;
    if (grown > WriteBlockLimit) return ResultBadParameters;
    const int16_t code = ResizeBlock(&packedData, grown);
    state->packedData = packedData;
    return code;
  }

  int16_t code = ResizeBlock(&packedData, cursor);
  state->packedData = packedData;
  if (code != ResultOk) return code;
  params->data = nullptr;

  code = SeekFile(params->fileHandle, SeekFromStart, static_cast<int32_t>(SgiHeaderSize));
  if (code != ResultOk) return code;
  uint32_t count = static_cast<uint32_t>(SgiTableBytes(rowCount));
  code = WriteExact(params->fileHandle, &count, state->startTable);
  if (code != ResultOk) return code;
  count = static_cast<uint32_t>(SgiTableBytes(rowCount));
  code = WriteExact(params->fileHandle, &count, state->lengthTable);
  if (code != ResultOk) return code;
  const intptr_t packedBytes = BlockSize(packedData);
  if (packedBytes < 0) return ResultBadParameters;
  if (params->depth == 16) {
    writekernel::Active().swapBytes16(static_cast<uint8_t*>(packedData),
                                      static_cast<size_t>(packedBytes) / 2);
  }
  count = static_cast<uint32_t>(packedBytes);
  return WriteExact(params->fileHandle, &count, packedData);
}

}  // namespace

void WriteContinue(FormatParams* params, int16_t* result) {
  SgiState* const state = FetchState(params);
  // No write in progress (no record, or a WriteStart that failed), or a call
  // after the one that took the last plane: nothing is touched.
  if (state == nullptr || state->planeBuffer == nullptr) {
    *result = ResultBadParameters;
    return;
  }
  // The protocol ends with the call that sets data to null; a call after it
  // (p = planes), or any call of a write of no planes, would name table
  // entries past the tables' end. An empty plane has no rows to take.
  const int16_t p = state->nextPlane;
  if (p < 0 || p >= params->planes || params->imageRows <= 0 || params->rowStride <= 0) {
    *result = ResultBadParameters;
    return;
  }
  const uint32_t rows = static_cast<uint32_t>(params->imageRows);
  const uint32_t rowBytes = static_cast<uint32_t>(params->rowStride);
  const bool runLength = state->startTable != nullptr;
  const bool wide = params->depth == 16;
  // 16-bit samples must fit the rows the host fills (see WriteStart).
  if (wide && rowBytes < 2 * static_cast<uint32_t>(params->imageCols < 0 ? 0 : params->imageCols)) {
    *result = ResultBadParameters;
    return;
  }

  intptr_t blockSize = 0;
  if (runLength) {
    if (p == 0) packedCursor = 0;
    // The plane is packed without bounds tests, so its worst case must fit
    // after the cursor. WriteStart's reserve and the growth between planes
    // keep this true; a write out of step is refused here.
    const int32_t m = wide ? static_cast<int32_t>(rowBytes / 2) : static_cast<int32_t>(rowBytes);
    const uint64_t room = static_cast<uint64_t>(rows) * PackedRowUnits(m) * (wide ? 2 : 1);
    blockSize = BlockSize(state->packedData);
    if (packedCursor < 0 || blockSize < packedCursor ||
        static_cast<uint64_t>(blockSize - packedCursor) < room) {
      *result = ResultBadParameters;
      return;
    }
  }

  state->nextPlane = static_cast<int16_t>(p + 1);
  params->sampleStride = static_cast<int16_t>(params->depth / 8);
  params->firstPlane = static_cast<int16_t>(p + 1);
  params->lastPlane = static_cast<int16_t>(p + 1);

  int16_t code = ResultOk;
  void* scratch = AllocBlock(rowBytes, &code);
  if (scratch == nullptr) {
    *result = code;
    return;
  }
  const writekernel::Kernels& kernels = writekernel::Active();
  auto* plane = static_cast<uint8_t*>(state->planeBuffer);
  auto* scratchRow = static_cast<uint8_t*>(scratch);
  if (runLength) {
    const uint64_t cursorBefore = static_cast<uint64_t>(packedCursor);
    uint64_t cursor = cursorBefore;
    PackPlane(params, kernels, state->startTable, state->lengthTable, plane, rows, rowBytes, p,
              scratchRow, static_cast<uint8_t*>(state->packedData) + cursorBefore, &cursor);
    FreeBlock(&scratch);
    code = FinishRunLengthPlane(params, state, rows, p, blockSize, cursorBefore, cursor);
  } else {
    ConvertVerbatimPlane(params, kernels, plane, rows, rowBytes, scratchRow);
    FreeBlock(&scratch);
    code = WriteVerbatimPlane(params, plane, rows, rowBytes, p);
  }
  if (code != ResultOk) {
    *result = code;
    return;
  }

  params->reportProgress(static_cast<int32_t>(p) + 1, params->planes);
  *result = (params->testAbort() & 0xFF) != 0 ? ResultCancelled : ResultOk;
}
