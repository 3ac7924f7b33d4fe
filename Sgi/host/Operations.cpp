#include "Sgi/host/Operations.h"

#include "Sgi/host/HostExtension.h"
#include "Sgi/host/Memory.h"

#if SGI_PHASE_CHECKS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#endif

namespace {

constinit Operation operations[OperationSlots] = {};

// Moves on with every phase call that finds or begins an operation. Wraps
// after 2^32 calls; the order it gives then is off once, which costs at
// most an early forgetting.
constinit uint32_t callClock = 0;

void ReleaseOne(const HandleSuite* suite, SgiState* state, size_t fieldOffset, void** noted) {
  void* const block = *noted;
  if (block == nullptr) return;
  // Only the record's pointer value is compared: the block it names is not
  // looked at, since a stale record may name freed memory.
  if (state != nullptr && StateBlock(state, fieldOffset) == block) {
    SetStateBlock(state, fieldOffset, nullptr);
  }
  FreeBlock(suite, noted);
}

void MarkCalled(Operation* operation, const FormatParams* params) {
  operation->lastCall = ++callClock;
  operation->suite = params->memorySuite;
}

// Calls since the operation was last called.
uint32_t Age(const Operation& operation) {
  return callClock - operation.lastCall;
}

// The slot a new operation takes when none is free.
Operation* SlotToForget() {
  Operation* oldest = nullptr;
  Operation* oldestEnded = nullptr;
  for (Operation& operation : operations) {
    if (oldest == nullptr || Age(operation) > Age(*oldest)) oldest = &operation;
    if (operation.ended && (oldestEnded == nullptr || Age(operation) > Age(*oldestEnded))) {
      oldestEnded = &operation;
    }
  }
  return oldestEnded != nullptr ? oldestEnded : oldest;
}

}  // namespace

Operation* FindOperation(const FormatParams* params, uint8_t kind) {
  if (params == nullptr || kind == OperationNone) return nullptr;
  for (Operation& operation : operations) {
    if (operation.kind == kind && operation.params == params) {
      MarkCalled(&operation, params);
      return &operation;
    }
  }
  return nullptr;
}

Operation* BeginOperation(const FormatParams* params, uint8_t kind) {
  if (params == nullptr || kind == OperationNone) return nullptr;
  Operation* slot = nullptr;
  for (Operation& operation : operations) {
    if (operation.kind == OperationNone) {
      slot = &operation;
      break;
    }
  }
  // Here and in AbandonOperation a note is dropped without its blocks going
  // back: this call belongs to another operation, whose suite need not be
  // the one the blocks came from, and the suite they came from, like the
  // parameter block, may be gone. The blocks stay the host's.
  if (slot == nullptr) slot = SlotToForget();
  *slot = Operation{};
  slot->kind = kind;
  slot->params = params;
  slot->asks = TakeHostAsks(params, &slot->storedMaximum);
  slot->ownerSuite = params->memorySuite;
  MarkCalled(slot, params);
  return slot;
}

void AbandonOperation(const FormatParams* params, uint8_t kind, SgiState* state) {
  Operation* const previous = FindOperation(params, kind);
  if (previous == nullptr) return;
  if (previous->ended) {
    *previous = Operation{};
  } else {
    EndOperation(previous, state);
  }
}

void NotePrepare(const FormatParams* params) {
  if (params == nullptr) return;
  for (Operation& operation : operations) {
    if (operation.kind == OperationNone || operation.params != params) continue;
    if (operation.ended) {
      operation = Operation{};
    } else {
      operation.ownerSuite = params->memorySuite;
    }
  }
}

void FinishOperation(const FormatParams* params, uint8_t kind, SgiState* state) {
  Operation* const operation = FindOperation(params, kind);
  if (operation == nullptr) return;
  if (operation->suite != operation->ownerSuite) {
    // Another host's call at this block's address: the blocks stay with the
    // host they came from.
    *operation = Operation{};
    return;
  }
  EndOperation(operation, state);
}

bool AnyOperationGoing() {
  for (const Operation& operation : operations) {
    if (operation.kind != OperationNone && !operation.ended && !operation.planesDone) return true;
  }
  return false;
}

int16_t ObtainBlock(Operation* operation, void** noted, SgiState* state, size_t fieldOffset,
                    uint64_t size) {
  int16_t code = ResultOk;
  *noted = AllocBlock(operation->suite, size, &code);
  if (*noted != nullptr && state != nullptr) SetStateBlock(state, fieldOffset, *noted);
  return code;
}

bool RecordMirrors(const Operation* operation, const SgiState* state) {
  return StateBlock(state, offsetof(SgiState, planeBuffer)) == operation->planeBuffer &&
         StateBlock(state, offsetof(SgiState, startTable)) == operation->startTable &&
         StateBlock(state, offsetof(SgiState, lengthTable)) == operation->lengthTable &&
         StateBlock(state, offsetof(SgiState, packedData)) == operation->packedData;
}

void EndOperation(Operation* operation, SgiState* state) {
  if (operation == nullptr) return;
  const HandleSuite* const suite = operation->suite;
  ReleaseOne(suite, state, offsetof(SgiState, planeBuffer), &operation->planeBuffer);
  ReleaseOne(suite, state, offsetof(SgiState, startTable), &operation->startTable);
  ReleaseOne(suite, state, offsetof(SgiState, lengthTable), &operation->lengthTable);
  ReleaseOne(suite, state, offsetof(SgiState, packedData), &operation->packedData);
  *operation = Operation{};
}

#if SGI_PHASE_CHECKS

namespace {
constinit std::atomic<bool> phaseInProgress{false};
}  // namespace

PhaseCall::PhaseCall() {
  if (phaseInProgress.exchange(true, std::memory_order_acquire)) {
    std::fputs("SGI module: a phase was called while another had not returned\n", stderr);
    std::abort();
  }
}

PhaseCall::~PhaseCall() {
  phaseInProgress.store(false, std::memory_order_release);
}

#else

PhaseCall::PhaseCall() = default;
PhaseCall::~PhaseCall() = default;

#endif
