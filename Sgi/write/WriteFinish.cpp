#include <cstddef>

#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"

void WriteFinish(FormatParams* params, int16_t* result) {
  // After a WriteStart whose PrepareState failed there may be no record.
  if (SgiState* const state = FetchState(params)) {
    ReleaseStateBlock(state, offsetof(SgiState, planeBuffer));
    ReleaseStateBlock(state, offsetof(SgiState, startTable));
    ReleaseStateBlock(state, offsetof(SgiState, lengthTable));
    ReleaseStateBlock(state, offsetof(SgiState, packedData));
  }
  *result = ResultOk;
}
