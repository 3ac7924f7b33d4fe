// A module that hands over fewer planes than it describes: every call goes
// to the real module beside it, but a read or a write ends once plane 0 has
// passed, as if the module had no more to give or to ask for.
#include <dlfcn.h>

#include <cstdint>

#include "Sgi/host/HostView.h"

namespace {

FilterMainProc RealModule() {
  void* handle = dlopen(SGI_REAL_MODULE, RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? reinterpret_cast<FilterMainProc>(dlsym(handle, "FilterMain"))
                           : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void FilterMain(int16_t selector,
                                                                  FormatParams* params,
                                                                  intptr_t data, int16_t* result) {
  static const FilterMainProc real = RealModule();
  if (real == nullptr) {
    *result = ResultBadParameters;
    return;
  }
  real(selector, params, data, result);
  const bool continues = selector == SelectorReadContinue || selector == SelectorWriteContinue;
  if (continues && *result == ResultOk && params->data != nullptr && params->firstPlane >= 1)
    params->data = nullptr;
}
