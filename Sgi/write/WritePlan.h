// What the write phases share: the room a packed row may need and the size
// limits of the write's blocks and file.
#pragma once

#include <cstdint>

#include "Sgi/host/Memory.h"

// The host's sizeOf answers a signed 32-bit count, header word included, so
// no block of the write may pass this many usable bytes. WriteStart refuses
// a write whose blocks would; the packed-data block stays at one plane's
// room, every plane packed into its start and written.
constexpr uint64_t WriteBlockLimit = 0x7FFFFFFFull - BlockHeaderSize;

// Every position in a written file (start-table entries, the packed data's
// end, a verbatim file's end) must stay a positive signed 32-bit number: the
// entries are 32-bit, and the module reads back no file of 2 GiB or more.
// WriteStart refuses a verbatim write whose file would pass this, and a
// run-length write whose smallest possible file would; after each plane the
// packed data's real end is checked against it, and a plane that takes it
// there ends the write with ResultBadParameters.
constexpr uint64_t WriteFileLimit = 0x7FFFFFFFull;

// 16-bit planes of more samples than this are not provided for: their
// packed-data reserve of four bytes per sample would reach 2^31 bytes.
constexpr uint64_t WriteWideSampleLimit = (1ull << 29) - 1;

// Units a packed row of m samples may need: the terminator alone for an empty
// row; a literal of one, its value and the terminator for one sample; at most
// two per sample otherwise.
constexpr uint64_t PackedRowUnits(int64_t m) {
  if (m <= 0) return 1;
  if (m == 1) return 3;
  return 2 * static_cast<uint64_t>(m);
}

// Units the smallest packed row of m samples takes: every packet covers at
// most 127 samples in at least two units, and the terminator follows. A row
// of one value takes exactly this.
constexpr uint64_t LeastPackedRowUnits(int64_t m) {
  if (m <= 0) return 1;
  return 2 * ((static_cast<uint64_t>(m) + 126) / 127) + 1;
}
