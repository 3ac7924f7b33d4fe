// ReadStart: reads and checks the header, describes the image to the host,
// prepares the state record and obtains the read's blocks; for a run-length
// file it loads the start table (converted to host order once) and, where
// its rows lie in ascending order and windows read them at about the cost of
// one load, obtains the block of windows its planes are read into later
// (the choice in Sgi/read/WindowChoice.h, the windows in
// Sgi/read/RleWindows.h); otherwise it loads all of the packed data with one
// read (a large file's in pieces the worker pool reads at once).
#include <cstddef>
#include <cstring>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/format/ByteOrder.h"
#include "Sgi/format/SgiHeader.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FilePieces.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/Memory.h"
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"
#include "Sgi/read/RowRepairs.h"
#include "Sgi/read/WindowChoice.h"

namespace {

// The host's counts are signed 16-bit: anything larger would turn negative.
constexpr uint32_t LargestCount = 32767;

// The format knows one- and two-byte samples; the host takes 8 and 16 bits.
// A bpc of 0 is let through: every size it gives is 0, and AllocBlock
// refuses that.
constexpr int8_t LargestBpc = 2;

// Everything the header check refuses, before any host field changes.
bool HeaderAcceptable(const SgiHeader& header, SgiExtent* extent) {
  if (header.magic != SgiMagicValue || header.colormap != SgiColormapNormal) return false;
  if (!SgiExtentOf(header.dimension, header.ysize, header.zsize, extent)) return false;
  if (header.bpc < 0 || header.bpc > LargestBpc) return false;
  // Only the counts that reach a host field: dimension 1 ignores ysize and
  // zsize, dimension 2 ignores zsize.
  return header.xsize <= LargestCount && extent->rows <= LargestCount &&
         extent->planes <= LargestCount;
}

void Describe(FormatParams* params, const SgiHeader& header, const SgiExtent& extent) {
  const int16_t bpc = header.bpc;
  params->imageCols = static_cast<int16_t>(header.xsize);
  params->sampleStride = bpc;
  params->depth = static_cast<int16_t>(8 * bpc);
  params->rowStride = static_cast<int32_t>(SgiRowBytes(header.xsize, static_cast<uint64_t>(bpc)));
  if (params->depth == 16) params->sampleMaximum = static_cast<int32_t>(header.pixmax);
  const bool colour = header.dimension == SgiDimensionPlanes;
  if (params->depth == 8) {
    params->imageMode = colour ? ModeRGB : ModeGray;
  } else {
    params->imageMode = colour ? ModeRGB16 : ModeGray16;
  }
  params->planes = static_cast<int16_t>(extent.planes);
  params->imageRows = static_cast<int16_t>(extent.rows);
  params->area = {0, 0, params->imageRows, params->imageCols};
}

int16_t ReadAt(void* file, uint32_t position, uint32_t count, void* buffer) {
  int16_t code = SeekFile(file, SeekFromStart, static_cast<int32_t>(position));
  if (code != ResultOk) return code;
  return ReadExact(file, &count, buffer);
}

// Steps 11 to 20; on failure the caller releases what was obtained.
int16_t ObtainBlocks(FormatParams* params, SgiState* state, const SgiHeader& header,
                     Operation* read) {
  const uint64_t rows = static_cast<uint64_t>(params->imageRows);
  const uint64_t planes = static_cast<uint64_t>(params->planes);
  const uint64_t rowStride = static_cast<uint64_t>(params->rowStride);

  int16_t code = ObtainBlock(read, &read->planeBuffer, state, offsetof(SgiState, planeBuffer),
                             SgiPlaneBytes(rows, rowStride));
  if (code != ResultOk || header.storage == SgiStorageVerbatim) return code;

  // The file's length first, so that a file ending inside its tables is
  // refused before anything is obtained for them.
  void* const file = params->fileHandle;
  code = SeekFile(file, SeekFromEnd, 0);
  if (code != ResultOk) return code;
  uint32_t fileLength = 0;
  code = FilePosition(file, &fileLength);
  if (code != ResultOk) return code;
  const uint64_t rowCount = planes * rows;
  const uint64_t tableBytes = SgiTableBytes(rowCount);
  const uint64_t packedStart = SgiPackedDataOffset(rowCount);
  if (packedStart > fileLength) return ResultEndOfFile;
  // From here every size and position lies within the file, below 2 GiB.

  code = ObtainBlock(read, &read->startTable, state, offsetof(SgiState, startTable), tableBytes);
  if (code != ResultOk) return code;
  code = ReadAt(file, SgiHeaderSize, static_cast<uint32_t>(tableBytes), read->startTable);
  if (code != ResultOk) return code;
  auto* entries = static_cast<unsigned char*>(read->startTable);
  for (uint64_t i = 0; i < rowCount; ++i) {
    uint32_t entry;
    std::memcpy(&entry, entries + i * SgiTableEntrySize, sizeof(entry));
    entry = Swap32(entry);
    std::memcpy(entries + i * SgiTableEntrySize, &entry, sizeof(entry));
  }

  // A strict read checks each row against its length entry, in the whole
  // packed data.
  const bool strict = (read->asks & AskRepairs) != 0;
  if (strict) {
    code = LoadLengthTable(read, state, file, static_cast<uint32_t>(tableBytes));
    if (code != ResultOk) return code;
  }

  const uint32_t packedSize = fileLength - static_cast<uint32_t>(packedStart);
  read->packedSize = packedSize;
  read->packedStart = static_cast<uint32_t>(packedStart);
  read->fileLength = fileLength;
  code = SeekFile(file, SeekFromStart, static_cast<int32_t>(packedStart));
  if (code != ResultOk) return code;
  // Every entry of rows that ascend lies in the data, so it holds at least
  // two bytes.
  const uint64_t windowBytes =
      !strict && RowsAscend(entries, static_cast<uint32_t>(planes), static_cast<uint32_t>(rows),
                            static_cast<uint32_t>(packedStart), fileLength - 2)
          ? ChooseReadWindows(entries, static_cast<uint32_t>(planes), static_cast<uint32_t>(rows),
                              static_cast<uint32_t>(params->imageCols), params->depth == 16 ? 2 : 1,
                              static_cast<uint32_t>(packedStart), fileLength,
                              SgiPlaneBytes(rows, rowStride))
          : 0;
  if (windowBytes != 0) {
    code = ObtainBlock(read, &read->packedData, state, offsetof(SgiState, packedData), windowBytes);
    if (code != ResultOk) return code;
    read->windowBytes = static_cast<uint32_t>(windowBytes);
    // Where loading the packed data would have left the position.
    return SeekFile(file, SeekFromStart, static_cast<int32_t>(fileLength));
  }
  code = ObtainBlock(read, &read->packedData, state, offsetof(SgiState, packedData), packedSize);
  if (code != ResultOk) return code;
  uint32_t count = packedSize;
  // The threads started for the load stay for the decoding of every plane.
  const uint64_t decoding =
      SplitWork(params->depth == 16 ? SplitKind::Decode16 : SplitKind::Decode8,
                planes * SgiPlaneBytes(rows, rowStride), packedSize);
  code =
      ReadPieces(file, static_cast<uint32_t>(packedStart), &count, read->packedData, 1, decoding);
  return code;
}

}  // namespace

void ReadStart(FormatParams* params, int16_t* result) {
  // A read started again with the same parameter block abandons the one
  // before it, which no finish can reach any more.
  AbandonOperation(params, OperationRead, FetchState(params));

  SgiHeader header;
  uint32_t count = sizeof(header);
  int16_t code = SeekFile(params->fileHandle, SeekFromStart, 0);
  if (code == ResultOk) code = ReadExact(params->fileHandle, &count, &header);
  if (code != ResultOk) {
    *result = code;
    return;
  }
  SwapHeader(&header);
  SgiExtent extent;
  if (!HeaderAcceptable(header, &extent)) {
    *result = ResultCannotRead;
    return;
  }

  Describe(params, header, extent);

  code = PrepareState(params);
  if (code != ResultOk) {
    *result = code;
    return;
  }
  SgiState* const state = FetchState(params);
  if (state == nullptr) {
    *result = ResultBadParameters;
    return;
  }

  Operation* const read = BeginOperation(params, OperationRead);
  read->imageRows = params->imageRows;
  read->imageCols = params->imageCols;
  read->planes = params->planes;
  read->depth = params->depth;
  read->rowStride = params->rowStride;

  code = ObtainBlocks(params, state, header, read);
  *result = code;
  if (code != ResultOk) EndOperation(read, state);
}
