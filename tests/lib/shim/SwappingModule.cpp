// A module that hands over planes 1 and 2 of a read out of turn: every call
// goes to the real module beside it, but the planes it decodes second and
// third are labelled the other way round, so a host receives planes 0, 2, 1
// (and 3 on) and puts the file's planes 1 and 2 in each other's places.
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
  if (selector != SelectorReadContinue || *result != ResultOk || params->data == nullptr ||
      params->planes < 3 || params->firstPlane != params->lastPlane)
    return;
  if (params->firstPlane == 1 || params->firstPlane == 2) {
    params->firstPlane = static_cast<int16_t>(3 - params->firstPlane);
    params->lastPlane = params->firstPlane;
  }
}
