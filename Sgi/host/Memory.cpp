/*
 * Keeps each block's handle in the bytes just before the address the caller holds, so freeing,
 * sizing and resizing need only that address and a suite. The forms without a suite use the one
 * that currentParams leads to at the time of the call.
 */
#include "Sgi/host/Memory.h"

#include <cstring>

FormatParams* currentParams = nullptr;

namespace {

HostHandle HeaderHandle(const void* block) {
  HostHandle handle;
  std::memcpy(&handle, static_cast<const unsigned char*>(block) - BlockHeaderSize, sizeof(handle));
  return handle;
}

}  // namespace

const HandleSuite* CurrentSuite() {
  return currentParams == nullptr ? nullptr : currentParams->memorySuite;
}

void* AllocBlock(const HandleSuite* suite, uint64_t size, int16_t* error) {
  *error = ResultOk;
  if (size == 0 || size > BlockLargestSize || suite == nullptr) {
    *error = ResultBadParameters;
    return nullptr;
  }
  // The size check above keeps this sum within 32 bits: the largest size, 0xFFFFFFF7, plus 8 is
  // 0xFFFFFFFF.
  const HostHandle handle = suite->allocate(static_cast<uint32_t>(size + BlockHeaderSize));
  if (handle == nullptr) {
    *error = ResultOutOfMemory;
    return nullptr;
  }
  auto* base = static_cast<unsigned char*>(*handle);
  std::memcpy(base, &handle, sizeof(handle));
  return base + BlockHeaderSize;
}

void FreeBlock(const HandleSuite* suite, void** block) {
  if (block == nullptr || suite == nullptr) return;
  // The address is kept aside so that the caller's variable is already null when the host releases
  // the block; a second call then does nothing.
  void* const held = *block;
  *block = nullptr;
  if (held == nullptr) return;
  const HostHandle handle = HeaderHandle(held);
  if (handle == nullptr) return;
  suite->release(handle);
}

intptr_t BlockSize(const HandleSuite* suite, const void* block) {
  if (block == nullptr || suite == nullptr) return 0;
  const int32_t hostSize = suite->sizeOf(HeaderHandle(block));
  // A block asked for with 100 bytes was allocated with 108, so 100 comes back.
  return static_cast<intptr_t>(hostSize) - static_cast<intptr_t>(BlockHeaderSize);
}

int16_t ResizeBlock(const HandleSuite* suite, void** block, uint64_t newSize) {
  if (block == nullptr || suite == nullptr) return ResultBadParameters;
  if (newSize > BlockLargestSize) return ResultBadParameters;
  // *block must hold a live block, since its handle is read from the 8 bytes before it.
  const HostHandle handle = HeaderHandle(*block);
  const int16_t code = suite->resize(handle, static_cast<uint32_t>(newSize + BlockHeaderSize));
  // The block may have moved; its header word moved with it.
  *block = static_cast<unsigned char*>(*handle) + BlockHeaderSize;
  return code;
}

void* AllocBlock(uint64_t size, int16_t* error) {
  return AllocBlock(CurrentSuite(), size, error);
}

void FreeBlock(void** block) {
  FreeBlock(CurrentSuite(), block);
}

intptr_t BlockSize(const void* block) {
  return BlockSize(CurrentSuite(), block);
}

int16_t ResizeBlock(void** block, uint64_t newSize) {
  return ResizeBlock(CurrentSuite(), block, newSize);
}
