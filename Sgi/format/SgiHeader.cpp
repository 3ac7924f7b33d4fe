/*
 * Reverses the bytes of the header's seven multi-byte numbers in place, so a second call on the
 * same header undoes the first.
 */
#include "Sgi/format/SgiHeader.h"

#include "Sgi/format/ByteOrder.h"

void SwapHeader(SgiHeader* header) {
  header->magic = Swap16(header->magic);
  header->dimension = Swap16(header->dimension);
  header->xsize = Swap16(header->xsize);
  header->ysize = Swap16(header->ysize);
  header->zsize = Swap16(header->zsize);
  header->pixmin = Swap32(header->pixmin);
  header->pixmax = Swap32(header->pixmax);
  header->colormap = Swap32(header->colormap);
}
