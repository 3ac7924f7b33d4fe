// Constants and positions of the SGI data sections. Everything is computed in
// 64 bits from the 16-bit counts, so no product wraps; callers compare the
// results with the 32-bit limits of the file and memory services.
//
// Verbatim (storage 0): planes follow the header without gaps, each R rows of
// xsize * bpc bytes, bottom row first.
//
// RLE (storage nonzero), n = P * R rows in the file:
//   512            start table    n x u32, absolute position of each row's packets
//   512 + 4n       length table   n x u32, packed bytes of each row, terminator included
//   512 + 8n       packed data    to the end of the file
// Both tables are plane-major: row y (0 = bottom) of plane p is entry p * R + y.
//
// Packets, one unit = a byte (bpc 1) or a big-endian word (bpc 2):
//   count unit c: n = c & 0x7F samples; n == 0 ends the row
//   c & 0x80 set:   literal, n sample units follow
//   c & 0x80 clear: run, one sample unit follows, repeated n times
// For 16-bit packets bits 8 to 15 of the count word carry nothing.
// A row ends at its count of 0 or once it has xsize samples, whichever comes
// first; the reader sets the samples of a row that ends early to 0.
#pragma once

#include <cstdint>

constexpr uint32_t SgiHeaderSize = 512;
constexpr uint16_t SgiMagicValue = 474;  // bytes 0x01 0xDA
constexpr uint32_t SgiColormapNormal = 0;
constexpr uint8_t SgiStorageVerbatim = 0;
constexpr uint8_t SgiStorageRle = 1;
constexpr uint16_t SgiPacketLiteral = 0x80;
constexpr uint16_t SgiCountMask = 0x7F;
constexpr uint32_t SgiLargestCount = 127;
constexpr uint32_t SgiTableEntrySize = 4;
constexpr uint16_t SgiDimensionRow = 1;
constexpr uint16_t SgiDimensionPlane = 2;
constexpr uint16_t SgiDimensionPlanes = 3;

constexpr char SgiWriterImageName[] = "Varnoskelight SGI File";

// Planes P and rows per plane R that the data sections hold, by dimension.
// Dimensions outside 1 to 3 are not part of the format: false.
struct SgiExtent {
  uint32_t planes;
  uint32_t rows;
};
constexpr bool SgiExtentOf(uint16_t dimension, uint16_t ysize, uint16_t zsize, SgiExtent* extent) {
  switch (dimension) {
    case SgiDimensionRow:
      *extent = {1, 1};
      return true;
    case SgiDimensionPlane:
      *extent = {1, ysize};
      return true;
    case SgiDimensionPlanes:
      *extent = {zsize, ysize};
      return true;
    default:
      return false;
  }
}

// Bytes of one row: xsize samples of bpc bytes.
constexpr uint64_t SgiRowBytes(uint64_t xsize, uint64_t bpc) {
  return xsize * bpc;
}

// Bytes of one plane of R rows.
constexpr uint64_t SgiPlaneBytes(uint64_t rows, uint64_t rowBytes) {
  return rows * rowBytes;
}

// Verbatim: where plane p begins.
constexpr uint64_t SgiVerbatimPlaneOffset(uint64_t plane, uint64_t rows, uint64_t rowBytes) {
  return SgiHeaderSize + plane * rows * rowBytes;
}

// Verbatim: where file row y (0 = bottom) of plane p begins.
constexpr uint64_t SgiVerbatimRowOffset(uint64_t plane, uint64_t fileRow, uint64_t rows,
                                        uint64_t rowBytes) {
  return SgiHeaderSize + (plane * rows + fileRow) * rowBytes;
}

// File row of host row r (0 = top) in a plane of R rows.
constexpr uint32_t SgiFileRow(uint32_t rows, uint32_t hostRow) {
  return rows - 1 - hostRow;
}

// RLE: table index of file row y of plane p.
constexpr uint64_t SgiTableIndex(uint64_t plane, uint64_t rows, uint64_t fileRow) {
  return plane * rows + fileRow;
}

// RLE: bytes of one table of n entries.
constexpr uint64_t SgiTableBytes(uint64_t rowCount) {
  return rowCount * SgiTableEntrySize;
}

// RLE: where the length table begins.
constexpr uint64_t SgiLengthTableOffset(uint64_t rowCount) {
  return SgiHeaderSize + SgiTableBytes(rowCount);
}

// RLE: where the packed data begins, 512 + 8n.
constexpr uint64_t SgiPackedDataOffset(uint64_t rowCount) {
  return SgiHeaderSize + 2 * SgiTableBytes(rowCount);
}
