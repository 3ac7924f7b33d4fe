// Modules that misbehave on purpose: every call goes to the real module
// beside them, then what a host sees is changed, as SGI_SHIM_KIND chooses:
// - ShimShort: fewer planes than it describes; a read or a write ends once
//   plane 0 has passed, as if the module had no more to give or to ask for;
// - ShimSwapping: a read's planes 1 and 2 out of turn; the planes it
//   decodes second and third are labelled the other way round, so a host
//   receives planes 0, 2, 1 (and 3 on) and puts the file's planes 1 and 2
//   in each other's places.
#include <dlfcn.h>

#include <cstdint>

#include "Sgi/host/HostView.h"

#define ShimShort 1
#define ShimSwapping 2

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
#if SGI_SHIM_KIND == ShimShort
  const bool continues = selector == SelectorReadContinue || selector == SelectorWriteContinue;
  if (continues && *result == ResultOk && params->data != nullptr && params->firstPlane >= 1)
    params->data = nullptr;
#elif SGI_SHIM_KIND == ShimSwapping
  if (selector != SelectorReadContinue || *result != ResultOk || params->data == nullptr ||
      params->planes < 3 || params->firstPlane != params->lastPlane)
    return;
  if (params->firstPlane == 1 || params->firstPlane == 2) {
    params->firstPlane = static_cast<int16_t>(3 - params->firstPlane);
    params->lastPlane = params->firstPlane;
  }
#else
#error "SGI_SHIM_KIND names no shim"
#endif
}
