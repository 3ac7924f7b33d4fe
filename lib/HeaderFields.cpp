/*
 * Decodes the fixed header at the start of a file and decides whether the library can take the
 * image it describes. ReadHeader fills an sgi_header even from a short or foreign file, and
 * CheckHeader then judges those fields, leaving the choice between a truncated file and something
 * else to NotSgi. PackedDataStart and RowsRunPastTheEnd deal with the row tables of run-length
 * files and rely on rows and planes that ReadHeader has already set. Reads go through pread, so
 * the descriptor's position is neither used nor moved.
 */
#include "lib/HeaderFields.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sgiimage {

namespace {

// Header offsets (big-endian numbers): magic 0 (2 bytes), storage 2, bpc 3,
// dimension 4, xsize 6, ysize 8, zsize 10, pixmin 12 (4), pixmax 16 (4),
// imagename 24 (80, zero-ended), colormap 104 (4).
constexpr size_t NameOffset = 24;
// One less than the field's 80 bytes: a name that has no zero in it is cut to 79 characters,
// followed by the terminator that ReadHeader adds.
constexpr size_t NameBytes = 79;
// 474 is 0x01DA, so a file starts with the bytes 01 DA; NotSgi compares them one at a time.
constexpr uint16_t Magic = 474;
constexpr uint32_t LargestPlanes = SGI_MAX_PLANES;

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Each high byte is widened before its shift: as a plain int, a byte of 128 or more shifted by 24
// would not fit.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string Planes(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " plane" : " planes");
}

// Reads up to count bytes at offset; the bytes read, or -1 with errno.
ssize_t ReadAt(int fd, uint8_t* to, size_t count, uint64_t offset) {
  // pread may return less than asked, so the loop goes on until count is reached or the file ends.
  // A result below count therefore means end of file, not an error.
  size_t got = 0;
  while (got < count) {
    const ssize_t n = pread(fd, to + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

Outcome ReadHeader(int fd, sgi_header* header) {
  // Columns, rows and planes rely on this clearing: they stay 0 when the dimension is not 1, 2 or
  // 3.
  std::memset(header, 0, sizeof(*header));
  struct stat status;
  // A size of -1 means unknown, as for a pipe or a device. It passes the size limit in CheckHeader
  // and makes RowsRunPastTheEnd answer false.
  header->file_size = fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                          ? static_cast<int64_t>(status.st_size)
                          : -1;
  // The buffer starts as zeros, so fields beyond the end of a short file decode as 0. A short read
  // is still a success here; header_bytes records it for CheckHeader.
  uint8_t b[HeaderBytes] = {};
  const ssize_t got = ReadAt(fd, b, sizeof(b), 0);
  if (got < 0) return SystemFailure(SGI_ERR_IO, errno, "the system refused to read the header");
  header->header_bytes = static_cast<int>(got);
  header->magic = Be16(b);
  header->storage = b[2];
  // Kept signed, so a byte of 255 becomes -1; CheckHeader casts it back to print 255.
  header->bpc = static_cast<int8_t>(b[3]);
  header->dimension = Be16(b + 4);
  header->xsize = Be16(b + 6);
  header->ysize = Be16(b + 8);
  header->zsize = Be16(b + 10);
  header->pixmin = Be32(b + 12);
  header->pixmax = Be32(b + 16);
  header->colormap = Be32(b + 104);
  size_t n = 0;
  while (n < NameBytes && b[NameOffset + n] != 0) ++n;
  std::memcpy(header->imagename, b + NameOffset, n);
  header->imagename[n] = '\0';
  // Size fields that the dimension does not cover are ignored: a file of dimension 2 with zsize 0
  // still has 1 plane and is not taken for empty.
  switch (header->dimension) {
    case 1:
      header->columns = header->xsize;
      header->rows = 1;
      header->planes = 1;
      break;
    case 2:
      header->columns = header->xsize;
      header->rows = header->ysize;
      header->planes = 1;
      break;
    case 3:
      header->columns = header->xsize;
      header->rows = header->ysize;
      header->planes = header->zsize;
      break;
    default:
      break;
  }
  return Outcome{};
}

std::string StorageNote(const sgi_header& h) {
  if (h.storage <= 1) return std::string();
  return " (storage byte " + std::to_string(h.storage) + ", read as run-length)";
}

std::string HeaderGives(const sgi_header& h) {
  return "the header gives " + std::to_string(h.columns) + " x " + std::to_string(h.rows) +
         " pixels and " + Planes(static_cast<uint64_t>(h.planes));
}

Outcome NotSgi(const sgi_header& h, const std::string& name) {
  if (h.header_bytes == 0) return Failure(SGI_ERR_TRUNCATED, "truncated: the file is empty");
  // The first bytes are the magic number as far as the file goes.
  const uint8_t first = static_cast<uint8_t>(h.magic >> 8);
  // In a file of one byte the second magic byte is only the buffer's zero, so the first alone
  // decides. A file of just 01, or of 01 DA, is reported as truncated, while 01 DB is not an SGI
  // image.
  const bool startsLikeAHeader =
      first == 0x01 && (h.header_bytes == 1 || (h.magic & 0xFF) == (Magic & 0xFF));
  if (h.header_bytes < static_cast<int>(HeaderBytes) && startsLikeAHeader)
    return Failure(SGI_ERR_TRUNCATED, "truncated: the file ends inside its header");
  return Failure(SGI_ERR_NOT_SGI, name + " is not an SGI image");
}

// The order decides which fault is named. The length and magic come first, since other fields mean
// nothing in a foreign file, and the dimension comes before the empty test, since a bad dimension
// leaves the sizes at 0.
Outcome CheckHeader(const sgi_header& h, const std::string& name, int maxColumns, int maxRows,
                    Storage storage) {
  if (h.header_bytes < static_cast<int>(HeaderBytes) || h.magic != Magic) return NotSgi(h, name);
  const auto bad = [](const std::string& words) { return Failure(SGI_ERR_BAD_HEADER, words); };
  if (h.colormap != 0) {
    return bad("unsupported colormap: colormap " + std::to_string(h.colormap) +
               " (an SGI image has colormap 0)");
  }
  if (h.dimension < 1 || h.dimension > 3) {
    return bad("unsupported dimension: dimension " + std::to_string(h.dimension) +
               " (SGI images have dimension 1, 2 or 3)");
  }
  if (h.bpc != 1 && h.bpc != 2) {
    return bad("unsupported sample size: bpc " + std::to_string(static_cast<uint8_t>(h.bpc)) +
               " (SGI samples are 1 or 2 bytes)");
  }
  if (storage == Storage::Strict && h.storage > 1) {
    return bad("unsupported storage: storage byte " + std::to_string(h.storage) +
               " (SGI files are verbatim, 0, or run-length, 1)");
  }
  if (h.columns == 0 || h.rows == 0 || h.planes == 0)
    return bad("an empty image: " + HeaderGives(h));
  if (h.file_size > LargestFile) {
    return Failure(SGI_ERR_TOO_LARGE, "too large: the file is " + std::to_string(h.file_size) +
                                          " bytes, and the module reads files below 2 GiB (" +
                                          std::to_string(LargestFile + 1) +
                                          " bytes): its file positions are 32-bit");
  }
  if (h.columns > maxColumns || h.rows > maxRows) {
    return Failure(SGI_ERR_TOO_LARGE,
                   "too large: the image is " + std::to_string(h.columns) + " x " +
                       std::to_string(h.rows) + " pixels, larger than the module takes (at most " +
                       std::to_string(maxColumns) + " x " + std::to_string(maxRows) + ")");
  }
  if (static_cast<uint32_t>(h.planes) > LargestPlanes) {
    return Failure(SGI_ERR_TOO_LARGE, "too large: the header gives " +
                                          Planes(static_cast<uint64_t>(h.planes)) +
                                          ", more than the module takes (at most " +
                                          std::to_string(LargestPlanes) + ")");
  }
  return Outcome{};
}

// Run-length data follows two tables of 4-byte entries, one entry per row of each plane: 100 rows
// and 3 planes give HeaderBytes + 2400. Widening first keeps the product from overflowing 32 bits.
uint64_t PackedDataStart(const sgi_header& h) {
  return HeaderBytes +
         8 * uint64_t{static_cast<uint32_t>(h.rows)} * uint64_t{static_cast<uint32_t>(h.planes)};
}

// True when, of the rows that end beyond the file, the one with the lowest start begins no later
// than the file's end. In a file of 1000 bytes, start 900 with length 200 gives true; if the only
// such row starts at 5000, the answer is false.
bool RowsRunPastTheEnd(int fd, const sgi_header& h) {
  // Verbatim files have no tables, and tables that do not fit in the file cannot be read whole.
  if (h.storage == 0 || h.file_size < 0 || PackedDataStart(h) > static_cast<uint64_t>(h.file_size))
    return false;
  const uint64_t entries =
      uint64_t{static_cast<uint32_t>(h.rows)} * static_cast<uint32_t>(h.planes);
  const auto fileSize = static_cast<uint64_t>(h.file_size);
  // The start and the length table side by side, a piece of each at a time.
  constexpr uint64_t Piece = 8192;
  // Each buffer holds 8192 entries, so memory stays at 64 KiB however many rows the header claims.
  // The length of entry k lies entries * 4 bytes after its start.
  std::vector<uint8_t> starts(Piece * 4), lengths(Piece * 4);
  uint64_t firstOutside = UINT64_MAX;
  for (uint64_t at = 0; at < entries; at += Piece) {
    const uint64_t count = entries - at < Piece ? entries - at : Piece;
    const size_t bytes = static_cast<size_t>(count * 4);
    if (ReadAt(fd, starts.data(), bytes, HeaderBytes + at * 4) != static_cast<ssize_t>(bytes) ||
        ReadAt(fd, lengths.data(), bytes, HeaderBytes + (entries + at) * 4) !=
            static_cast<ssize_t>(bytes)) {
      return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t start = Be32(starts.data() + i * 4);
      const uint64_t length = Be32(lengths.data() + i * 4);
      // Both values come from 32-bit fields, so their 64-bit sum cannot wrap and hide a row that
      // runs past the end.
      if (start + length > fileSize && start < firstOutside) firstOutside = start;
    }
  }
  return firstOutside != UINT64_MAX && firstOutside <= fileSize;
}

}  // namespace sgiimage
