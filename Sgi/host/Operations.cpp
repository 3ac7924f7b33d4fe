#include "Sgi/host/Operations.h"

#include "Sgi/host/Memory.h"

namespace {

Operation operations[OperationSlots] = {};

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

}  // namespace

Operation* FindOperation(const FormatParams* params, uint8_t kind) {
  if (params == nullptr || kind == OperationNone) return nullptr;
  for (Operation& operation : operations) {
    if (operation.kind == kind && operation.params == params) return &operation;
  }
  return nullptr;
}

Operation* WriteInProgress() {
  for (Operation& operation : operations) {
    if (operation.kind == OperationWrite) return &operation;
  }
  return nullptr;
}

Operation* BeginOperation(const FormatParams* params, uint8_t kind) {
  Operation* slot = nullptr;
  for (Operation& operation : operations) {
    if (operation.kind == OperationNone) {
      slot = &operation;
      break;
    }
  }
  if (slot == nullptr) {
    for (Operation& operation : operations) {
      if (!operation.ended) continue;
      // Its record belongs to another document and is not looked at: the
      // note alone says what goes back, and that record's continue and
      // finish find no note afterwards.
      EndOperation(&operation, nullptr);
      slot = &operation;
      break;
    }
  }
  if (slot == nullptr) return nullptr;
  *slot = Operation{};
  slot->kind = kind;
  slot->params = params;
  slot->suite = CurrentSuite();
  return slot;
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
