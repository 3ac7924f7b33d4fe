#include <cstddef>
#include <cstring>

#include "Sgi/format/SgiHeader.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/Memory.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"
#include "Sgi/write/WritePlan.h"

namespace {

constexpr uint32_t kLargest8 = 255;
constexpr uint32_t kLargest16 = 65535;

// The blocks this call obtained go back in the order plane buffer, start
// table, length table, packed data; each field is left 0.
void ReleaseWriteBlocks(SgiState* state) {
  ReleaseStateBlock(state, offsetof(SgiState, planeBuffer));
  ReleaseStateBlock(state, offsetof(SgiState, startTable));
  ReleaseStateBlock(state, offsetof(SgiState, lengthTable));
  ReleaseStateBlock(state, offsetof(SgiState, packedData));
}

// Sizes of the write's blocks, taken in 64 bits from the host's 16-bit
// counts so that no product wraps.
struct WriteSizes {
  uint64_t planeBytes;
  uint64_t rowCount;    // n, rows in the file
  uint64_t tableBytes;  // 4n
  uint64_t reserve;     // packed-data block: the room one plane may need
  uint64_t base;        // where the packed data begins, 512 + 8n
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
  return sizes;
}

// Images the write cannot hold. Zero counts pass here; the block requests
// refuse them as the write's steps do (an empty plane buffer, and for
// run-length an empty start table when there are no planes).
bool Writable(const FormatParams* params, uint32_t bpc, bool runLength, const WriteSizes& sizes) {
  // Negative counts describe no image.
  if (params->imageRows < 0 || params->imageCols < 0 || params->planes < 0) return false;
  // A depth of 16 in an 8-bit mode: the host would put two bytes per sample
  // into rows of one byte per sample, past the plane buffer's end.
  if (params->depth == 16 && bpc != 2) return false;
  if (sizes.planeBytes > WriteBlockLimit) return false;
  if (!runLength) return true;
  // Blocks the host's sizeOf could not report, and the 16-bit planes whose
  // reserve reaches 2^31 bytes.
  if (sizes.tableBytes > WriteBlockLimit || sizes.reserve > WriteBlockLimit) return false;
  if (bpc == 2 && sizes.planeBytes / 2 > WriteWideSampleLimit) return false;
  // A file that would pass 2 GiB even if every row packed to its least: the
  // real end of the packed data is checked plane by plane as it is packed.
  const uint64_t least = sizes.rowCount * LeastPackedRowUnits(params->imageCols) * bpc;
  return sizes.base + least <= WriteFileLimit;
}

}  // namespace

void WriteStart(FormatParams* params, int16_t* result) {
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

  void* planeBuffer = AllocBlock(sizes.planeBytes, &code);
  if (planeBuffer == nullptr) {
    *result = code;
    return;
  }
  state->planeBuffer = planeBuffer;

  header.xsize = static_cast<uint16_t>(params->imageCols);
  header.ysize = static_cast<uint16_t>(params->imageRows);
  header.zsize = static_cast<uint16_t>(params->planes);
  header.dimension = params->planes > 1 ? SgiDimensionPlanes : SgiDimensionPlane;
  header.colormap = SgiColormapNormal;
  SwapHeader(&header);

  uint32_t count = sizeof(header);
  code = WriteExact(params->fileHandle, &count, &header);
  if (code != ResultOk) {
    ReleaseWriteBlocks(state);
    *result = code;
    return;
  }

  if (runLength) {
    // A write of no planes has no rows and an empty table: AllocBlock
    // refuses the size 0, and the header stays in the file alone. There is
    // nothing the host could deliver, and no table entry a plane could name.
    void* startTable = AllocBlock(sizes.tableBytes, &code);
    if (startTable == nullptr) {
      ReleaseWriteBlocks(state);
      *result = code;
      return;
    }
    state->startTable = startTable;

    void* lengthTable = AllocBlock(sizes.tableBytes, &code);
    if (lengthTable == nullptr) {
      ReleaseWriteBlocks(state);
      *result = code;
      return;
    }
    state->lengthTable = lengthTable;

    // Every row starts at the base; WriteContinue adds each row's offset.
    // The block has no particular alignment, so the entries go in as bytes.
    auto* entries = static_cast<uint8_t*>(startTable);
    const uint32_t base = static_cast<uint32_t>(sizes.base);
    for (uint64_t k = 0; k < sizes.rowCount; ++k) std::memcpy(entries + 4 * k, &base, sizeof(base));

    void* packedData = AllocBlock(sizes.reserve, &code);
    if (packedData == nullptr) {
      ReleaseWriteBlocks(state);
      *result = code;
      return;
    }
    state->packedData = packedData;
  }

  params->area = ImageArea{0, 0, params->imageRows, params->imageCols};
  params->firstPlane = state->nextPlane;
  params->lastPlane = state->nextPlane;
  params->data = planeBuffer;
  params->sampleStride = static_cast<int16_t>(params->depth / 8);
  *result = ResultOk;
}
