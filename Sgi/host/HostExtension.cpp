/*
 * Takes a host's extra requests and holds them until the operation they are meant for begins. An
 * ask is checked, then parked in a small table keyed by the parameter block's address;
 * TakeHostAsks empties its slot when an operation starts, ForgetHostAsks when a prepare phase
 * comes first. A repairs record goes the other way, filled from the read operation's notes and
 * copied back to the host. The table has no lock, so calls must not overlap.
 */
#include "Sgi/host/HostExtension.h"

#include <cstring>

#include "Sgi/host/Operations.h"

namespace {

constexpr uint32_t KnownAsks = AskStoredSamples | AskRepairs;
constexpr uint32_t LargestSample16 = 65535;

// Asks sent and not yet taken by a start. A host has at most a few
// documents between a prepare and its start; when every slot is taken the
// oldest ask goes.
constexpr int PendingSlots = 16;
struct PendingAsk {
  const FormatParams* params;  // compared, never followed; null: free
  uint32_t asks;
  uint32_t storedMaximum;
  uint32_t sentAt;
};
PendingAsk pending[PendingSlots];
uint32_t sendCount = 0;

// Given null, this finds a free slot, since a free slot is one whose params is null; SendAsks
// relies on that.
PendingAsk* PendingOf(const FormatParams* params) {
  for (PendingAsk& ask : pending) {
    if (ask.params == params) return &ask;
  }
  return nullptr;
}

// Both records are read as bytes: the host's record need not be aligned.
template <typename Record>
bool ReadRecord(intptr_t address, uint32_t kind, Record* record) {
  if (address == 0) return false;
  // Only the 8 bytes of kind and size are read at first: the full copy waits until size shows that
  // the host's record is long enough.
  std::memcpy(record, reinterpret_cast<const void*>(address), 2 * sizeof(uint32_t));
  if (record->kind != kind || record->size < sizeof(Record)) return false;
  std::memcpy(record, reinterpret_cast<const void*>(address), sizeof(Record));
  return true;
}

int16_t SendAsks(const FormatParams* params, intptr_t address) {
  HostAsks ask;
  if (!ReadRecord(address, ExtensionAsks, &ask) || (ask.asks & ~KnownAsks) != 0 ||
      ask.sampleMaximum > LargestSample16) {
    return ResultBadParameters;
  }
  // A second ask from the same block overwrites the first, so a block never holds two slots.
  PendingAsk* slot = PendingOf(params);
  if (slot == nullptr) slot = PendingOf(nullptr);
  if (slot == nullptr) {
    slot = &pending[0];
    for (PendingAsk& other : pending) {
      if (other.sentAt < slot->sentAt) slot = &other;
    }
  }
  slot->params = params;
  slot->asks = ask.asks;
  slot->storedMaximum = ask.sampleMaximum != 0 ? ask.sampleMaximum : LargestSample16;
  slot->sentAt = ++sendCount;
  return ResultOk;
}

int16_t AnswerRepairs(const FormatParams* params, intptr_t address) {
  HostRepairs answer;
  if (!ReadRecord(address, ExtensionRepairs, &answer)) return ResultBadParameters;
  // The lookup also marks the read as called, which makes it younger when a slot has to be given
  // up.
  const Operation* read = FindOperation(params, OperationRead);
  if (read == nullptr || (read->asks & AskRepairs) == 0) return ResultBadParameters;
  answer.rows = read->repairedRows;
  answer.firstPlane = read->repairedRows != 0 ? read->firstRepairPlane : -1;
  answer.firstRow = read->repairedRows != 0 ? read->firstRepairRow : -1;
  answer.firstRepair = read->repairedRows != 0 ? read->firstRepair : RepairNone;
  // The kind and size go back as they came, and a longer host record keeps its bytes past these
  // 24.
  std::memcpy(reinterpret_cast<void*>(address), &answer, sizeof(answer));
  return ResultOk;
}

}  // namespace

void HostExtension(FormatParams* params, intptr_t record, int16_t* result) {
  if (params == nullptr || record == 0) {
    *result = ResultBadParameters;
    return;
  }
  uint32_t kind = 0;
  std::memcpy(&kind, reinterpret_cast<const void*>(record), sizeof(kind));
  if (kind == ExtensionAsks) {
    *result = SendAsks(params, record);
  } else if (kind == ExtensionRepairs) {
    *result = AnswerRepairs(params, record);
  } else {
    *result = ResultBadParameters;
  }
}

void ForgetHostAsks(const FormatParams* params) {
  PendingAsk* ask = PendingOf(params);
  if (ask != nullptr) *ask = PendingAsk{};
}

uint32_t TakeHostAsks(const FormatParams* params, uint32_t* storedMaximum) {
  PendingAsk* ask = PendingOf(params);
  *storedMaximum = LargestSample16;
  if (ask == nullptr) return 0;
  const uint32_t asks = ask->asks;
  *storedMaximum = ask->storedMaximum;
  *ask = PendingAsk{};
  return asks;
}
