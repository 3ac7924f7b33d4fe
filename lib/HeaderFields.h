// The library's one reader of the SGI header: its fields as the file holds
// them, what the format allows of them, and the words for a file the module
// cannot read. The module reads and checks the header itself; this one only
// tells the caller why, and refuses up front what the module's 32-bit file
// positions cannot reach.
#pragma once

#include <cstdint>
#include <string>

#include "include/sgiimage.h"
#include "lib/Outcome.h"

namespace sgiimage {

constexpr int64_t LargestFile = SGI_MAX_FILE_BYTES;
constexpr uint32_t HeaderBytes = 512;

// Fills header from the file's first 512 bytes, read with pread at offset 0:
// the fields as far as the file holds them (the rest 0), file_size (-1 when
// the file is not a regular one), header_bytes and the extent the dimension
// gives. Fails (SGI_ERR_IO) only when the system refuses the read.
Outcome ReadHeader(int fd, sgi_header* header);

// How strict the check is about the storage byte: the module reads any
// nonzero byte as run-length, so a read lets it through; the header reader
// reports it.
enum class Storage { Strict, AsTheModuleReads };

// The first fault of the header, as status and words, or ok; name is the
// file's, for the words of one that is not an SGI image.
// The order: an empty file, no magic, a header cut short, colormap,
// dimension, bpc, storage, a size of 0, then the sizes too large for the
// module (its largest image maxColumns x maxRows, at most 32767 planes, a
// file below 2 GiB).
Outcome CheckHeader(const sgi_header& header, const std::string& name, int maxColumns, int maxRows,
                    Storage storage);

// Words of a file the quick test refused: empty, a header cut short, or not
// an SGI image (the last names the file).
Outcome NotSgi(const sgi_header& header, const std::string& name);

// Said after the words of a truncated or damaged file whose storage byte is
// neither 0 nor 1 (which the module read as run-length): " (storage byte
// 2, read as run-length)"; empty for the usual bytes.
std::string StorageNote(const sgi_header& header);

// "the header gives 10 x 0 pixels and 3 planes".
std::string HeaderGives(const sgi_header& header);

// The start of the packed data of a run-length file: 512 + 8 * rows * planes.
uint64_t PackedDataStart(const sgi_header& header);

// Whether a run-length file the module found a row outside of is cut short
// rather than damaged: the first row that runs past the end of the file
// starts inside it. Only for a header CheckHeader passed, whose tables lie
// inside the file; the tables are read in pieces, nothing is sized from
// them.
bool RowsRunPastTheEnd(int fd, const sgi_header& header);

}  // namespace sgiimage
