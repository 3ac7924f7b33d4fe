// The header record's conversion and the positions of the data sections.
#include <gtest/gtest.h>

#include <cstring>

#include "Sgi/format/SgiHeader.h"
#include "Sgi/format/SgiLayout.h"
#include "tests/support/TestSupport.h"

namespace {

// Checks the file format's arithmetic without opening a file. The header tests copy raw big-endian
// bytes into an SgiHeader, turn them with SwapHeader and read the fields back. The layout tests
// compare offsets and table indexes with values worked out by hand, feeding the result of
// SgiRowBytes and SgiFileRow into the offset functions. No test depends on another.
TEST(SgiHeaderRecord, ConvertsFromFileOrderAndBack) {
  testsupport::HeaderFields f;
  f.storage = 1;
  f.bpc = 2;
  f.dimension = 3;
  f.xsize = 0x1234;
  f.ysize = 0x00FE;
  f.zsize = 4;
  f.pixmin = 0x01020304;
  f.pixmax = 0x0000FFFF;
  f.colormap = 0x0A0B0C0D;
  std::vector<uint8_t> bytes = testsupport::MakeHeader(f);
  std::memcpy(bytes.data() + 24, "name", 5);
  bytes[20] = 0x77;   // reserved
  bytes[511] = 0x99;  // reserved

  SgiHeader header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  SwapHeader(&header);
  EXPECT_EQ(header.magic, 474);
  EXPECT_EQ(header.storage, 1);
  EXPECT_EQ(header.bpc, 2);
  EXPECT_EQ(header.dimension, 3);
  EXPECT_EQ(header.xsize, 0x1234);
  EXPECT_EQ(header.ysize, 0x00FE);
  EXPECT_EQ(header.zsize, 4);
  EXPECT_EQ(header.pixmin, 0x01020304u);
  EXPECT_EQ(header.pixmax, 0xFFFFu);
  EXPECT_EQ(header.colormap, 0x0A0B0C0Du);
  EXPECT_STREQ(header.imagename, "name");
  EXPECT_EQ(header.reserved1[0], 0x77);
  // reserved2 starts at byte 108, so file byte 511 is element 403, the last byte of the 512-byte
  // header.
  EXPECT_EQ(header.reserved2[511 - 108], 0x99);

  SwapHeader(&header);
  EXPECT_EQ(std::memcmp(&header, bytes.data(), sizeof(header)), 0) << "the same call goes back";
}

TEST(SgiHeaderRecord, MagicStoredLittleEndianIsNotTheMagic) {
  std::vector<uint8_t> bytes = testsupport::MakeHeader({});
  // 474 is 0x01DA, stored as 01 DA; exchanged, the two bytes read as 0xDA01.
  std::swap(bytes[0], bytes[1]);
  SgiHeader header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  SwapHeader(&header);
  EXPECT_NE(header.magic, SgiMagicValue);
}

TEST(SgiLayout, ExtentByDimension) {
  struct Case {
    uint16_t dimension;
    bool valid;
    uint32_t planes, rows;
  };
  for (const Case& c : {Case{1, true, 1, 1}, Case{2, true, 1, 5}, Case{3, true, 3, 5},
                        Case{0, false, 0, 0}, Case{4, false, 0, 0}}) {
    SgiExtent e{};
    // Height 5 and depth 3 go in every time: dimension 1 ignores both, dimension 2 ignores the
    // depth. The extent is compared only for a valid dimension.
    EXPECT_EQ(SgiExtentOf(c.dimension, 5, 3, &e), c.valid) << c.dimension;
    if (c.valid) {
      EXPECT_EQ(e.planes, c.planes);
      EXPECT_EQ(e.rows, c.rows);
    }
  }
}

TEST(SgiLayout, VerbatimPositions) {
  // 2 x 2 pixels, 3 planes, 8-bit: 512 + 12 bytes; plane 1 at 516, its top row at 518.
  const uint64_t row = SgiRowBytes(2, 1);
  EXPECT_EQ(SgiVerbatimPlaneOffset(3, 2, row), 524u);
  EXPECT_EQ(SgiVerbatimPlaneOffset(1, 2, row), 516u);
  // Rows are stored bottom up, so image row 0 is file row 1: 512 + 1 * 4 + 1 * 2 = 518.
  EXPECT_EQ(SgiVerbatimRowOffset(1, SgiFileRow(2, 0), 2, row), 518u);
  EXPECT_EQ(SgiVerbatimRowOffset(1, SgiFileRow(2, 1), 2, row), 516u);
}

TEST(SgiLayout, RunLengthPositions) {
  EXPECT_EQ(SgiLengthTableOffset(1), 516u);
  EXPECT_EQ(SgiPackedDataOffset(1), 520u);  // 1 x 1, one plane
  // Two tables of 4-byte entries follow the header: 512 + 2 * 4 * 6 = 560.
  EXPECT_EQ(SgiPackedDataOffset(6), 560u);  // 2 rows, 3 planes
  // Plane 2 of 4 rows each, row 3: 2 * 4 + 3 = 11.
  EXPECT_EQ(SgiTableIndex(2, 4, 3), 11u);
  // The largest counts of the format do not wrap.
  const uint64_t rows = 65535ull * 65535ull;
  EXPECT_EQ(SgiPackedDataOffset(rows), 512ull + 8ull * rows);
  EXPECT_GT(SgiPackedDataOffset(rows), 0xFFFFFFFFull);
  EXPECT_EQ(SgiVerbatimPlaneOffset(65534, 65535, SgiRowBytes(65535, 2)),
            512ull + 65534ull * 65535ull * 131070ull);
}

TEST(SgiLayout, PacketConstants) {
  EXPECT_EQ(0x80 & SgiCountMask, 0);    // 0x80 ends a row like 0x00
  EXPECT_EQ(0x0100 & SgiCountMask, 0);  // so does the 16-bit word 0x0100
  EXPECT_EQ(0x0185 & SgiCountMask, 5);
  EXPECT_NE(0x0185 & SgiPacketLiteral, 0);
  EXPECT_EQ(SgiLargestCount, 127u);
  EXPECT_EQ(sizeof(SgiWriterImageName), 23u);
}

}  // namespace
