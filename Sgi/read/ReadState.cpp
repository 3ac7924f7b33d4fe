/*
 * Frees the current read's blocks through one module-wide note, detaching each from the state
 * record first.
 */
#include "Sgi/read/ReadState.h"

#include <cstring>

#include "Sgi/host/Memory.h"

ReadBlocks currentRead = {};

namespace {

void ReleaseOne(SgiState* state, size_t fieldOffset, void** noted) {
  void* const block = *noted;
  // Still null if never obtained, and null again after a release, so a second release does
  // nothing.
  if (block == nullptr) return;
  if (state != nullptr && StateBlock(state, fieldOffset) == block) {
    SetStateBlock(state, fieldOffset, nullptr);
  }
  FreeBlock(noted);
}

}  // namespace

void ReleaseReadBlocks(SgiState* state) {
  ReleaseOne(state, offsetof(SgiState, planeBuffer), &currentRead.planeBuffer);
  ReleaseOne(state, offsetof(SgiState, startTable), &currentRead.startTable);
  ReleaseOne(state, offsetof(SgiState, packedData), &currentRead.packedData);
  // Sizes and geometry go too, since they described the freed blocks.
  currentRead = {};
}
