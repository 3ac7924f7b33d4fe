// How much memory an operation may take, and what one takes, worked out
// from the image's size before any of it is obtained.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "include/sgiimage.h"

namespace sgiimage {

// Half the machine's memory, at most 4 GiB.
size_t DefaultMemoryLimit();
// The limit of one call: its own (0: the process's, else the default).
size_t MemoryLimitOf(size_t perCall);

// 4294967296 as "4 GiB", 1610612736 as "1.5 GiB", 900 as "900 B".
std::string MemoryText(uint64_t bytes);

// What a read takes: the module's plane buffer, for a run-length file its
// tables and packedBytes of its packed data, and the image when the library
// hands it over in the caller's memory.
uint64_t ReadNeeds(uint64_t columns, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                   bool runLength, uint64_t packedBytes, bool image);
// The same for the image a header describes (0 when it describes none),
// counting a run-length file's whole packed data (at most the file).
uint64_t ReadNeeds(const sgi_header& header, bool image);
// The same for the file open on fd whose header this is: a run-length
// file's packed data as the module will hold it, the block of windows
// where the module's choice (Sgi/read/WindowChoice.h) takes them, given
// the file's start table, else the whole. fd -1: as without the file.
uint64_t ReadNeeds(int fd, const sgi_header& header, bool image);
// What a write takes besides the caller's image: the module's plane buffer,
// and for a run-length write its tables and one plane's room for its
// packed rows, reused for every plane.
uint64_t WriteNeeds(uint64_t columns, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                    bool runLength);

// "too large: W x H x planes needs N MiB, the limit is M MiB".
std::string TooLargeWords(uint64_t columns, uint64_t rows, uint64_t planes, uint64_t needs,
                          uint64_t limit);

}  // namespace sgiimage
