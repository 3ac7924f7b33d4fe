// Rows of samples between one plane each and pixels side by side
// (interleaved: to[x * planes + p] = from[p][x]). Samples are 1 or 2 bytes,
// at any address: the caller's memory may put a 16-bit sample anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sgiimage {

// to[x * planes + p] = from[p][x] for every x below columns and p below
// planes.
void InterleaveRow(const uint8_t* const* from, int planes, size_t sampleBytes, uint8_t* to,
                   size_t columns);

// One plane out of interleaved pixels: to[x] = from[x * planes + plane].
void ExtractRow(const uint8_t* from, int planes, int plane, size_t sampleBytes, uint8_t* to,
                size_t columns);

// One plane into interleaved pixels, the other planes' samples unchanged:
// to[x * planes + plane] = from[x].
void InsertRow(const uint8_t* from, int planes, int plane, size_t sampleBytes, uint8_t* to,
               size_t columns);

// 16-bit samples through table (65536 entries), in place.
void MapRow16(uint8_t* row, size_t columns, const uint16_t* table);

}  // namespace sgiimage
