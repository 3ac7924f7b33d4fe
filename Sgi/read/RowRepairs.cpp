/*
 * Reads a run-length file's table of row lengths and, after a plane is decoded, checks each row's
 * packets against it. Both tables share one index, so a row's offset and length come from the same
 * position. LoadLengthTable has to come first, since NoteRepairs does nothing without its block.
 * The count and the first repair gather in the operation record from plane to plane.
 */
#include "Sgi/read/RowRepairs.h"

#include <cstddef>
#include <cstring>

#include "Sgi/format/ByteOrder.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/read/PacketDecoder.h"

namespace {

uint32_t EntryAt(const void* table, uint64_t index) {
  uint32_t entry;
  std::memcpy(&entry, static_cast<const uint8_t*>(table) + index * SgiTableEntrySize,
              sizeof(entry));
  return entry;
}

}  // namespace

int16_t LoadLengthTable(Operation* read, SgiState* state, void* file, uint32_t tableBytes) {
  int16_t code =
      ObtainBlock(read, &read->lengthTable, state, offsetof(SgiState, lengthTable), tableBytes);
  if (code != ResultOk) return code;
  code = SeekFile(file, SeekFromStart, static_cast<int32_t>(SgiHeaderSize + tableBytes));
  if (code != ResultOk) return code;
  uint32_t count = tableBytes;
  code = ReadExact(file, &count, read->lengthTable);
  if (code != ResultOk) return code;
  auto* entries = static_cast<uint8_t*>(read->lengthTable);
  // The swap is unconditional, so a second pass over the same block would undo it.
  for (uint32_t at = 0; at < tableBytes; at += SgiTableEntrySize) {
    uint32_t entry;
    std::memcpy(&entry, entries + at, sizeof(entry));
    entry = Swap32(entry);
    std::memcpy(entries + at, &entry, sizeof(entry));
  }
  return ResultOk;
}

void NoteRepairs(Operation* read, int16_t plane) {
  // A windowed read holds only part of the packed data, so there is no whole plane to walk.
  if (read->lengthTable == nullptr || read->windowBytes != 0) return;
  const auto rows = static_cast<uint32_t>(read->imageRows);
  const auto budget = static_cast<uint32_t>(read->imageCols);
  const uint32_t unitBytes = read->depth == 16 ? 2 : 1;
  const auto* packed = static_cast<const uint8_t*>(read->packedData);
  const uint8_t* const end = packed + read->packedSize;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint64_t index = SgiTableIndex(static_cast<uint64_t>(plane), rows, SgiFileRow(rows, r));
    const uint32_t offset = EntryAt(read->startTable, index);
    const uint32_t length = EntryAt(read->lengthTable, index);
    // The decoder has taken every row of the plane: its offset lies in the
    // packed data.
    if (offset < read->packedStart || offset - read->packedStart >= read->packedSize) continue;
    uint64_t used = 0;
    // A row is noted for one repair at most: InspectRow's finding goes before the two length
    // tests.
    uint32_t repair =
        InspectRow(packed + (offset - read->packedStart), end, budget, unitBytes, &used);
    if (repair == RepairNone && used > length) repair = RepairPastLength;
    // Added in 64 bits: offset 600 with length 4294967290 would wrap to 594 and seem inside the
    // file.
    if (repair == RepairNone && uint64_t{offset} + length > read->fileLength) {
      repair = RepairOutsideFile;
    }
    if (repair == RepairNone) continue;
    if (read->repairedRows == 0) {
      read->firstRepairPlane = plane;
      read->firstRepairRow = static_cast<int16_t>(r);
      read->firstRepair = repair;
    }
    // Stops at the maximum, as wrapping to 0 would let a later row replace the first repair.
    if (read->repairedRows != UINT32_MAX) ++read->repairedRows;
  }
}
