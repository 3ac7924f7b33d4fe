#include "Sgi/host/FilterMain.h"

#include "Sgi/cores/WorkerPool.h"
#include "Sgi/format/ByteOrder.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/HostExtension.h"
#include "Sgi/host/Memory.h"
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"

namespace {

using Handler = void (*)(FormatParams*, int16_t*);

// One entry per selector from 0 to 25. A null entry returns at once and
// leaves the result 0; RefuseHandler marks the selectors the module does not
// handle.
void RefuseHandler(FormatParams*, int16_t* result) {
  *result = ResultBadParameters;
}

constexpr Handler kRoutes[SelectorLast + 1] = {
    nullptr,         // 0
    PrepareHandler,  // 1 ReadPrepare
    ReadStart,       // 2
    ReadContinue,    // 3
    ReadFinish,      // 4
    PrepareHandler,  // 5 OptionsPrepare
    OptionsStart,    // 6
    EmptyHandler,    // 7 OptionsContinue
    EmptyHandler,    // 8 OptionsFinish
    EmptyHandler,    // 9 EstimatePrepare: records nothing, obtains nothing
    EstimateStart,   // 10
    EmptyHandler,    // 11 EstimateContinue
    EmptyHandler,    // 12 EstimateFinish
    PrepareHandler,  // 13 WritePrepare
    WriteStart,      // 14
    WriteContinue,   // 15
    WriteFinish,     // 16
    FilterFile,      // 17
    RefuseHandler,   // 18
    RefuseHandler,   // 19
    RefuseHandler,   // 20
    RefuseHandler,   // 21
    RefuseHandler,   // 22
    RefuseHandler,   // 23
    nullptr,         // 24
    nullptr,         // 25
};

}  // namespace

extern "C" void FilterMain(int16_t selector, FormatParams* params, intptr_t data, int16_t* result) {
  const PhaseCall call;
  *result = ResultOk;
  // The one selector that reads the third argument; the host application
  // never sends it.
  if (selector == SelectorHostExtension) {
    HostExtension(params, data, result);
    return;
  }
  if (selector < 0 || selector > SelectorLast) {
    *result = ResultBadParameters;
    return;
  }
  const Handler handler = kRoutes[selector];
  if (handler) handler(params, result);
  // The pool lasts while an operation goes on: after the phase that ended
  // the last one, no thread of the module is left and none holds it loaded.
  if (!AnyOperationGoing()) RetireWorkers();
}

void PrepareHandler(FormatParams* params, int16_t* result) {
  params->memoryBudget = 0;
  *result = ResultOk;
  currentParams = params;
  ForgetHostAsks(params);
  NotePrepare(params);
}

void EmptyHandler(FormatParams*, int16_t* result) {
  *result = ResultOk;
}

void FilterFile(FormatParams* params, int16_t* result) {
  uint16_t magic = 0;
  uint32_t count = sizeof(magic);
  const int16_t code = ReadExact(params->fileHandle, &count, &magic);
  if (code != ResultOk) {
    *result = code;
    return;
  }
  // The two bytes as they lie are a big-endian number.
  *result = Swap16(magic) == SgiMagicValue ? ResultOk : ResultCannotRead;
}
