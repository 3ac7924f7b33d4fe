/*
 * Keeps the 40-byte record behind the host's stateHandle usable from call to call. PrepareState
 * sorts what it finds by signature: a current record is reset in place, an older one is rebuilt
 * around its compression word, and anything else is replaced by a default. The remaining functions
 * reach the record or its pointer fields, and expect PrepareState to have run first if those
 * pointers are to mean anything.
 */
#include "Sgi/host/SgiState.h"

#include <cstring>

#include "U/U.h"

SgiState* FetchState(FormatParams* params) {
  const HostHandle handle = params->stateHandle;
  if (handle == nullptr || *handle == nullptr) return nullptr;
  return static_cast<SgiState*>(*handle);
}

namespace {

void WriteSignature(unsigned char* record) {
  // PrepareState applies the same swap on loading, so its comparisons use the plain constants.
  const uint32_t signature = U_LongSwap(StateSignatureCurrent);
  std::memcpy(record, &signature, sizeof(signature));
}

// Step 6: a new handle with the default record.
int16_t CreateDefault(FormatParams* params, int16_t working) {
  params->stateHandle = params->allocStateHandle(StateRecordSize);
  if (params->stateHandle == nullptr) return ResultOutOfMemory;
  auto* record = static_cast<unsigned char*>(*params->stateHandle);
  // Leaves the four pointers null and nextPlane 0; only the signature and compression need writing
  // afterwards.
  std::memset(record, 0, StateRecordSize);
  WriteSignature(record);
  const uint16_t compression = U_ShortSwap(StateDefaultCompression);
  std::memcpy(record + offsetof(SgiState, compression), &compression, sizeof(compression));
  return working;
}

}  // namespace

int16_t PrepareState(FormatParams* params) {
  int16_t working = ResultOk;
  if (params->stateHandle == nullptr) return CreateDefault(params, working);

  auto* record = static_cast<unsigned char*>(*params->stateHandle);
  if (record == nullptr) {
    // A handle that leads to no block holds no record: replaced like a
    // foreign one.
    params->freeStateHandle(params->stateHandle);
    params->stateHandle = nullptr;
    return CreateDefault(params, working);
  }
  uint32_t loaded;
  std::memcpy(&loaded, record, sizeof(loaded));
  const uint32_t signature = U_LongSwap(loaded);

  // Bytes 4 to 37 are cleared, 34 in all: pointers left from an earlier run must not be taken for
  // live blocks. The compression word at 38 survives.
  if (signature == StateSignatureCurrent) {
    // Everything between the signature and the compression word.
    std::memset(record + offsetof(SgiState, planeBuffer), 0,
                offsetof(SgiState, compression) - offsetof(SgiState, planeBuffer));
    return working;
  }

  if (signature == StateSignatureOlder) {
    unsigned char compression[2];
    // Saved before the handle is freed, and kept as raw bytes because both layouts store it
    // big-endian.
    std::memcpy(compression, record + StateOlderCompressionOffset, sizeof(compression));
    params->freeStateHandle(params->stateHandle);
    params->stateHandle = params->allocStateHandle(StateRecordSize);
    if (params->stateHandle != nullptr) {
      auto* fresh = static_cast<unsigned char*>(*params->stateHandle);
      std::memset(fresh, 0, StateRecordSize);
      std::memcpy(fresh + offsetof(SgiState, compression), compression, sizeof(compression));
      WriteSignature(fresh);
      return ResultOk;
    }
    // The saved compression word is not carried over here: even if this second allocation
    // succeeds, the caller gets ResultOutOfMemory.
    working = ResultOutOfMemory;
    return CreateDefault(params, working) == ResultOk ? working : ResultOutOfMemory;
  }

  // Foreign: replaced without a report.
  params->freeStateHandle(params->stateHandle);
  params->stateHandle = nullptr;
  return CreateDefault(params, working);
}

void* StateBlock(const SgiState* state, size_t fieldOffset) {
  void* block;
  std::memcpy(&block, reinterpret_cast<const unsigned char*>(state) + fieldOffset, sizeof(block));
  return block;
}

// Changes the record's copy only; the block previously named is not released.
void SetStateBlock(SgiState* state, size_t fieldOffset, void* block) {
  std::memcpy(reinterpret_cast<unsigned char*>(state) + fieldOffset, &block, sizeof(block));
}
