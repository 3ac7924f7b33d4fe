// ReadFinish: gives back what the read obtained. It never fails.
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"

void ReadFinish(FormatParams* params, int16_t* result) {
  // Only the blocks this read noted are released, and only to the suite
  // they came from, so a record with stale pointer bytes, a finish of
  // another host at a dropped one's address, or no record at all costs
  // nothing.
  FinishOperation(params, OperationRead, FetchState(params));
  *result = ResultOk;
}
