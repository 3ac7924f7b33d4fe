// WriteFinish: gives back what the write obtained. It never fails.
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"

void WriteFinish(FormatParams* params, int16_t* result) {
  // Only the blocks this write noted are released, in the order plane
  // buffer, start table, length table, packed data, and only to the suite
  // they came from: a record with stale pointer bytes, a finish without a
  // start (a new host's at a dropped one's address included), or no record
  // at all costs nothing.
  FinishOperation(params, OperationWrite, FetchState(params));
  *result = ResultOk;
}
