// ReadFinish: gives back what the read obtained. It never fails.
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"

void ReadFinish(FormatParams* params, int16_t* result) {
  // Only the blocks this read noted are released, so a record with stale
  // pointer bytes, or no record at all, costs nothing.
  EndOperation(FindOperation(params, OperationRead), FetchState(params));
  *result = ResultOk;
}
