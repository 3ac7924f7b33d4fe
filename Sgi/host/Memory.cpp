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

void* AllocBlock(uint64_t size, int16_t* error) {
  *error = ResultOk;
  if (size == 0 || size > BlockLargestSize || currentParams == nullptr) {
    *error = ResultBadParameters;
    return nullptr;
  }
  const HostHandle handle =
      currentParams->memorySuite->allocate(static_cast<uint32_t>(size + BlockHeaderSize));
  if (handle == nullptr) {
    *error = ResultOutOfMemory;
    return nullptr;
  }
  auto* base = static_cast<unsigned char*>(*handle);
  std::memcpy(base, &handle, sizeof(handle));
  return base + BlockHeaderSize;
}

void FreeBlock(void** block) {
  if (block == nullptr || currentParams == nullptr) return;
  void* const held = *block;
  *block = nullptr;
  if (held == nullptr) return;
  const HostHandle handle = HeaderHandle(held);
  if (handle == nullptr) return;
  currentParams->memorySuite->release(handle);
}

intptr_t BlockSize(const void* block) {
  if (block == nullptr || currentParams == nullptr) return 0;
  const int32_t hostSize = currentParams->memorySuite->sizeOf(HeaderHandle(block));
  return static_cast<intptr_t>(hostSize) - static_cast<intptr_t>(BlockHeaderSize);
}

int16_t ResizeBlock(void** block, uint64_t newSize) {
  if (block == nullptr || currentParams == nullptr) return ResultBadParameters;
  if (newSize > BlockLargestSize) return ResultBadParameters;
  const HostHandle handle = HeaderHandle(*block);
  const int16_t code =
      currentParams->memorySuite->resize(handle, static_cast<uint32_t>(newSize + BlockHeaderSize));
  // The block may have moved; its header word moved with it.
  *block = static_cast<unsigned char*>(*handle) + BlockHeaderSize;
  return code;
}
