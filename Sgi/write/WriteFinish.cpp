// WriteFinish: gives back what the write obtained. It never fails.
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"
#include "Sgi/write/CutBack.h"

void WriteFinish(FormatParams* params, int16_t* result) {
  Operation* const write = FindOperation(params, OperationWrite);
  // A run-length write finished while it was still going, after some of its
  // planes went to the file: its file is cut back (a failed or cancelled
  // write's was cut when it ended, a whole one is kept). Only when the
  // parameter block still names the file the planes went to.
  if (write != nullptr && !write->ended && write->planesInFile && params->data != nullptr &&
      params->fileHandle == write->planesFile) {
    CutBackToHeader(params, *write, 0);
  }
  // Only the blocks this write noted are released, in the order plane
  // buffer, start table, length table, packed data: a record with stale
  // pointer bytes, a finish without a start, or no record at all costs
  // nothing.
  EndOperation(write, FetchState(params));
  *result = ResultOk;
}
