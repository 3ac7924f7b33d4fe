#include <cstring>

#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/Memory.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"
#include "Sgi/write/PackRow.h"
#include "Sgi/write/ScaleSamples16.h"
#include "Sgi/write/WritePlan.h"

int32_t packedCursor = 0;

namespace {

// Rows 0 and R - 1 trade places, then 1 and R - 2, and so on, through one
// scratch row: afterwards row 0 is the image's bottom row.
void ReverseRows(uint8_t* plane, uint32_t rows, uint32_t rowBytes, uint8_t* scratch) {
  if (rows < 2) return;
  for (uint32_t i = 0, j = rows - 1; i < j; ++i, --j) {
    uint8_t* top = plane + static_cast<size_t>(i) * rowBytes;
    uint8_t* bottom = plane + static_cast<size_t>(j) * rowBytes;
    std::memcpy(scratch, top, rowBytes);
    std::memcpy(top, bottom, rowBytes);
    std::memcpy(bottom, scratch, rowBytes);
  }
}

void SwapWords(uint8_t* bytes, size_t words) {
  for (size_t k = 0; k < words; ++k) {
    uint16_t word;
    std::memcpy(&word, bytes + 2 * k, sizeof(word));
    word = Swap16(word);
    std::memcpy(bytes + 2 * k, &word, sizeof(word));
  }
}

int16_t WriteVerbatimPlane(FormatParams* params, uint8_t* plane, uint32_t rows, uint32_t rowBytes,
                           int16_t p) {
  if (params->depth == 16) {
    const size_t cols = static_cast<size_t>(params->imageCols);
    for (uint32_t y = 0; y < rows; ++y) SwapWords(plane + static_cast<size_t>(y) * rowBytes, cols);
  }
  uint32_t count = rows * rowBytes;
  const int16_t code = WriteExact(params->fileHandle, &count, plane);
  if (code != ResultOk) return code;
  if (p >= params->planes - 1) params->data = nullptr;
  return ResultOk;
}

// Packs the plane's rows at packedCursor and fills their table entries; after
// the last plane, writes both tables and the packed data from byte 512.
int16_t WriteRunLengthPlane(FormatParams* params, SgiState* state, uint8_t* plane, uint32_t rows,
                            uint32_t rowBytes, int16_t p, intptr_t blockSize) {
  void* packedData = state->packedData;
  auto* startTable = static_cast<uint32_t*>(state->startTable);
  auto* lengthTable = static_cast<uint32_t*>(state->lengthTable);
  const bool wide = params->depth == 16;
  const int32_t m = wide ? static_cast<int32_t>(rowBytes / 2) : static_cast<int32_t>(rowBytes);

  uint8_t* at = static_cast<uint8_t*>(packedData) + packedCursor;
  uint64_t planePacked = 0;
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* row = plane + static_cast<size_t>(y) * rowBytes;
    const uint32_t length =
        wide ? PackRow16(reinterpret_cast<const uint16_t*>(row), m, reinterpret_cast<uint16_t*>(at))
             : PackRow8(row, m, at);
    at += length;
    planePacked += length;
    const size_t k = static_cast<size_t>(p) * rows + y;
    startTable[k] = Swap32(startTable[k] + static_cast<uint32_t>(packedCursor));
    lengthTable[k] = Swap32(length);
    packedCursor += static_cast<int32_t>(length);
  }

  const uint64_t rowCount = static_cast<uint64_t>(params->planes) * rows;
  if (p < params->planes - 1) {
    // Grow by what this plane packed, so the next plane finds the same room.
    const uint64_t grown = static_cast<uint64_t>(blockSize) + planePacked;
    if (grown > WriteBlockLimit || SgiPackedDataOffset(rowCount) + grown > WriteFileLimit) {
      return ResultBadParameters;
    }
    const int16_t code = ResizeBlock(&packedData, grown);
    state->packedData = packedData;
    return code;
  }

  int16_t code = ResizeBlock(&packedData, static_cast<uint64_t>(packedCursor));
  state->packedData = packedData;
  if (code != ResultOk) return code;
  params->data = nullptr;

  code = SeekFile(params->fileHandle, SeekFromStart, static_cast<int32_t>(SgiHeaderSize));
  if (code != ResultOk) return code;
  uint32_t count = static_cast<uint32_t>(SgiTableBytes(rowCount));
  code = WriteExact(params->fileHandle, &count, startTable);
  if (code != ResultOk) return code;
  count = static_cast<uint32_t>(SgiTableBytes(rowCount));
  code = WriteExact(params->fileHandle, &count, lengthTable);
  if (code != ResultOk) return code;
  const intptr_t packedBytes = BlockSize(packedData);
  if (packedBytes < 0) return ResultBadParameters;
  if (wide) SwapWords(static_cast<uint8_t*>(packedData), static_cast<size_t>(packedBytes) / 2);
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
  const int16_t p = state->nextPlane;
  if (p < 0 || p >= params->planes || params->imageRows <= 0 || params->rowStride <= 0) {
    *result = ResultBadParameters;
    return;
  }
  const uint32_t rows = static_cast<uint32_t>(params->imageRows);
  const uint32_t rowBytes = static_cast<uint32_t>(params->rowStride);
  const bool runLength = state->startTable != nullptr;
  const bool wide = params->depth == 16;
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
  auto* plane = static_cast<uint8_t*>(state->planeBuffer);
  if (wide) {
    auto* samples = reinterpret_cast<uint16_t*>(plane);
    ScaleSamples16(samples, static_cast<uint32_t>((static_cast<uint64_t>(rows) * rowBytes) / 2),
                   samples);
  }
  ReverseRows(plane, rows, rowBytes, static_cast<uint8_t*>(scratch));
  FreeBlock(&scratch);

  code = runLength ? WriteRunLengthPlane(params, state, plane, rows, rowBytes, p, blockSize)
                   : WriteVerbatimPlane(params, plane, rows, rowBytes, p);
  if (code != ResultOk) {
    *result = code;
    return;
  }

  params->reportProgress(static_cast<int32_t>(p) + 1, params->planes);
  *result = (params->testAbort() & 0xFF) != 0 ? ResultCancelled : ResultOk;
}
