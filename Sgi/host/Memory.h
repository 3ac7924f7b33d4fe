// Memory blocks from the host's handle suite. A block carries its own handle
// in an 8-byte header word; the caller holds the address just past it.
//
//   bytes 0..7   the block's HostHandle
//   bytes 8..    the usable part, not cleared
#pragma once

#include <cstddef>
#include <cstdint>

#include "Sgi/host/HostView.h"

// The current operation's parameter block, recorded by the prepare phases of
// reading, options and writing. Null at load; never cleared.
extern FormatParams* currentParams;

constexpr uint32_t BlockHeaderSize = 8;
// The host's counts are 32 bits wide, header word included.
constexpr uint64_t BlockLargestSize = 0xFFFFFFFFull - BlockHeaderSize;

// The usable part of a new block of size bytes, or null with *error set:
// ResultBadParameters for a size of 0, one above BlockLargestSize or no
// current parameter block; ResultOutOfMemory when the host has none.
void* AllocBlock(uint64_t size, int16_t* error);

// Sets *block to null, then gives the block back. Null variable address or no
// current parameter block: nothing happens.
void FreeBlock(void** block);

// The usable size of a block, or 0 for a null block or no parameter block.
intptr_t BlockSize(const void* block);

// Resizes the block that *block holds and refreshes *block from the handle,
// whether or not the host's resize succeeded. Returns the host's code, or
// ResultBadParameters (host not called) for a null variable address, no
// current parameter block, or a size above BlockLargestSize.
int16_t ResizeBlock(void** block, uint64_t newSize);

// The same services through a given handle suite rather than the current
// parameter block's: an operation's blocks go back to the suite they came
// from, whichever parameter block was prepared since. A null suite is
// refused as a missing parameter block is.
void* AllocBlock(const HandleSuite* suite, uint64_t size, int16_t* error);
void FreeBlock(const HandleSuite* suite, void** block);
intptr_t BlockSize(const HandleSuite* suite, const void* block);
int16_t ResizeBlock(const HandleSuite* suite, void** block, uint64_t newSize);

// The suite the current parameter block leads to, or null.
const HandleSuite* CurrentSuite();
