// The SGI image header: 512 bytes at byte 0 of the file, every number
// big-endian in the file.
//
//   offset size  field      type        reader                   writer
//   0      2     magic      u16         must be 474 (01 DA)      474
//   2      1     storage    u8          0 verbatim, else RLE     0 or 1
//   3      1     bpc        s8          bytes per sample         1 or 2
//   4      2     dimension  u16         1 row, 2 plane, 3 planes 2 or 3
//   6      2     xsize      u16         samples per row          width
//   8      2     ysize      u16         rows per plane           height
//   10     2     zsize      u16         planes                   planes
//   12     4     pixmin     u32         ignored                  0
//   16     4     pixmax     u32         16-bit sampleMaximum     255 or 65535
//   20     4     (reserved)             ignored                  0
//   24     80    imagename  text, NUL   ignored                  "Varnoskelight SGI File"
//   104    4     colormap   u32         must be 0                0
//   108    404   (reserved)             ignored                  0
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct SgiHeader {
  uint16_t magic;
  uint8_t storage;
  int8_t bpc;
  uint16_t dimension;
  uint16_t xsize;
  uint16_t ysize;
  uint16_t zsize;
  uint32_t pixmin;
  uint32_t pixmax;
  uint8_t reserved1[4];
  char imagename[80];
  uint32_t colormap;
  uint8_t reserved2[404];
};
#pragma pack(pop)

static_assert(sizeof(SgiHeader) == 512, "the header is 512 bytes");
static_assert(offsetof(SgiHeader, pixmax) == 16 && offsetof(SgiHeader, imagename) == 24 &&
                  offsetof(SgiHeader, colormap) == 104,
              "header offsets");

// Converts between the file's byte order and the host's; the same call goes
// either way. storage, bpc, imagename and the reserved bytes stay as they are.
void SwapHeader(SgiHeader* header);
