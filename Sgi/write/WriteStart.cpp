#include <cstddef>
#include <cstring>

#include "Sgi/format/SgiHeader.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/Memory.h"
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"
#include "Sgi/write/WritePlan.h"

namespace {

constexpr uint32_t kLargest8 = 255;
constexpr uint32_t kLargest16 = 65535;

// Sizes of the write's blocks, taken in 64 bits from the host's 16-bit
// counts so that no product wraps.
struct WriteSizes {
  uint64_t planeBytes;
  uint64_t rowCount;     // n, rows in the file
  uint64_t tableBytes;   // 4n
  uint64_t reserve;      // packed-data block: the room one plane may need
  uint64_t base;         // where the packed data begins, 512 + 8n
  uint64_t verbatimEnd;  // a verbatim file's length: where a plane after the last would begin
};

WriteSizes SizesOf(const FormatParams* params, uint32_t bpc) {
  WriteSizes sizes{};
  const uint64_t rows = static_cast<uint64_t>(params->imageRows);
  const uint64_t rowBytes = SgiRowBytes(static_cast<uint64_t>(params->imageCols), bpc);
  sizes.planeBytes = SgiPlaneBytes(rows, rowBytes);
  sizes.rowCount = static_cast<uint64_t>(params->planes) * rows;
  sizes.tableBytes = SgiTableBytes(sizes.rowCount);
  // Two units per sample, but three for a row of one sample (its literal of
  // one, the value and the terminator).
  sizes.reserve = rows * PackedRowUnits(params->imageCols) * bpc;
  sizes.base = SgiPackedDataOffset(sizes.rowCount);
  sizes.verbatimEnd = SgiVerbatimPlaneOffset(static_cast<uint64_t>(params->planes), rows, rowBytes);
  return sizes;
}

// Images the write cannot hold. Zero counts pass here; the block requests
// refuse them as the write's steps do (an empty plane buffer, and for
// run-length an empty start table when there are no planes).
bool Writable(const FormatParams* params, uint32_t bpc, bool runLength, const WriteSizes& sizes) {
  // Negative counts describe no image.
  if (params->imageRows < 0 || params->imageCols < 0 || params->planes < 0) return false;
  // The header's bpc comes from the mode, the packing and scaling from the
  // depth: a 16-bit mode at any other depth than 16 would put 8-bit packets
  // or unscaled bytes under a header of two bytes a sample. An 8-bit mode
  // takes depths whose samples fit a byte: at 16 and above the host would
  // put depth / 8 bytes per sample into rows of one byte per sample, past
  // the plane buffer's end.
  if (bpc == 2 ? params->depth != 16 : params->depth / 8 > 1) return false;
  if (sizes.planeBytes > WriteBlockLimit) return false;
  // A verbatim file is the header and every plane: it must end below 2 GiB.
  if (!runLength) return sizes.verbatimEnd <= WriteFileLimit;
  // Blocks the host's sizeOf could not report, and the 16-bit planes whose
  // reserve reaches 2^31 bytes.
  if (sizes.tableBytes > WriteBlockLimit || sizes.reserve > WriteBlockLimit) return false;
  if (bpc == 2 && sizes.planeBytes / 2 > WriteWideSampleLimit) return false;
  // A file that would pass 2 GiB even if every row packed to its least: the
  // real end of the packed data is checked plane by plane as it is packed.
  const uint64_t least = sizes.rowCount * LeastPackedRowUnits(params->imageCols) * bpc;
  return sizes.base + least <= WriteFileLimit;
}

// The plane buffer, the header, and for run-length the tables and the
// packed-data block; on failure the caller releases what was obtained.
int16_t ObtainBlocks(FormatParams* params, SgiState* state, Operation* write,
                     const WriteSizes& sizes, bool runLength, SgiHeader* header) {
  int16_t code = ObtainBlock(write, &write->planeBuffer, state, offsetof(SgiState, planeBuffer),
                             sizes.planeBytes);
  if (code != ResultOk) return code;

  header->xsize = static_cast<uint16_t>(params->imageCols);
  header->ysize = static_cast<uint16_t>(params->imageRows);
  header->zsize = static_cast<uint16_t>(params->planes);
  header->dimension = params->planes > 1 ? SgiDimensionPlanes : SgiDimensionPlane;
  header->colormap = SgiColormapNormal;
  SwapHeader(header);
  uint32_t count = sizeof(*header);
  code = WriteExact(params->fileHandle, &count, header);
  if (code != ResultOk || !runLength) return code;

  // A write of no planes has no rows and an empty table: AllocBlock refuses
  // the size 0, and the header stays in the file alone. There is nothing the
  // host could deliver, and no table entry a plane could name.
  code = ObtainBlock(write, &write->startTable, state, offsetof(SgiState, startTable),
                     sizes.tableBytes);
  if (code != ResultOk) return code;
  code = ObtainBlock(write, &write->lengthTable, state, offsetof(SgiState, lengthTable),
                     sizes.tableBytes);
  if (code != ResultOk) return code;

  // Every row starts at the base; WriteContinue adds each row's offset.
  // The block has no particular alignment, so the entries go in as bytes.
  auto* entries = static_cast<uint8_t*>(write->startTable);
  const uint32_t base = static_cast<uint32_t>(sizes.base);
  for (uint64_t k = 0; k < sizes.rowCount; ++k) std::memcpy(entries + 4 * k, &base, sizeof(base));

  return ObtainBlock(write, &write->packedData, state, offsetof(SgiState, packedData),
                     sizes.reserve);
}

}  // namespace

void WriteStart(FormatParams* params, int16_t* result) {
  // A write started again with the same parameter block abandons the one
  // before it, which no finish can reach any more. Writes of other
  // parameter blocks go on beside this one.
  AbandonOperation(params, OperationWrite, FetchState(params));

  SgiHeader header;
  std::memset(&header, 0, sizeof(header));
  std::memcpy(header.imagename, SgiWriterImageName, sizeof(SgiWriterImageName));

  int16_t code = PrepareState(params);
  if (code != ResultOk) {
    *result = code;
    return;
  }
  SgiState* const state = FetchState(params);
  if (state == nullptr) {
    *result = ResultOutOfMemory;
    return;
  }

  const bool wide = params->imageMode == ModeGray16 || params->imageMode == ModeRGB16;
  const uint32_t bpc = wide ? 2 : 1;
  const bool runLength = state->compression != 0;
  header.magic = SgiMagicValue;
  header.storage = runLength ? SgiStorageRle : SgiStorageVerbatim;
  header.bpc = static_cast<int8_t>(bpc);
  header.pixmin = 0;
  header.pixmax = wide ? kLargest16 : kLargest8;

  params->rowStride = static_cast<int32_t>(params->imageCols) * static_cast<int32_t>(bpc);

  const WriteSizes sizes = SizesOf(params, bpc);
  if (!Writable(params, bpc, runLength, sizes)) {
    *result = ResultBadParameters;
    return;
  }
  Operation* const write = BeginOperation(params, OperationWrite);
  // A host that asked for stored samples gives their range.
  if (wide && (write->asks & AskStoredSamples) != 0) header.pixmax = write->storedMaximum;
  write->imageRows = params->imageRows;
  write->imageCols = params->imageCols;
  write->planes = params->planes;
  write->depth = params->depth;
  write->rowStride = params->rowStride;

  code = ObtainBlocks(params, state, write, sizes, runLength, &header);
  if (code != ResultOk) {
    EndOperation(write, state);
    *result = code;
    return;
  }

  params->area = ImageArea{0, 0, params->imageRows, params->imageCols};
  params->firstPlane = state->nextPlane;
  params->lastPlane = state->nextPlane;
  params->data = write->planeBuffer;
  params->sampleStride = static_cast<int16_t>(params->depth / 8);
  *result = ResultOk;
}
