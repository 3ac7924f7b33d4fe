// How much memory a job may take, and what a job will take, worked out from
// an image's size before any of its memory is obtained.
#pragma once

#include <cstdint>
#include <string>

namespace sgitool {

// Half the machine's memory, at most 4 GiB.
uint64_t DefaultMemoryLimit();

// "512M", "4G", "1.5GiB", "100000000": bytes, with a binary K, M, G or T.
bool ParseMemorySize(const std::string& text, uint64_t* bytes);
// 4294967296 as "4 GiB", 1610612736 as "1.5 GiB", 14075000 as "13.4 MiB",
// 1024 as "1 KiB", 900 as "900 B": the largest unit that leaves at least 1.
std::string MemoryText(uint64_t bytes);

// The peak of an encode: the image, and what the library counts for its
// write (WriteNeeds).
uint64_t EncodeNeeds(uint64_t cols, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                     bool runLength);
// What the library counts for a write from memory it does not hold
// (sgi_write_needs).
uint64_t WriteNeeds(uint64_t cols, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                    bool runLength);

// "too large: W x H x planes needs N UNIT, the limit is M UNIT (see
// --max-memory)", both sizes as MemoryText gives them.
std::string TooLargeText(uint64_t cols, uint64_t rows, uint64_t planes, uint64_t needs,
                         uint64_t limit);

}  // namespace sgitool
