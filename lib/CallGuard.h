// What keeps exceptions out of the module and the C interface: every entry
// point runs its operation through Run, and every call of a caller's
// callback goes through a CallbackFault.
#pragma once

#include <new>
#include <string>

#include "include/sgiimage.h"
#include "lib/Outcome.h"

namespace sgiimage {

// Runs an operation; nothing is thrown past the C interface.
template <typename Body>
sgi_status Run(sgi_error* error, Body body) {
  try {
    return Report(body(), error);
  } catch (const std::bad_alloc&) {
    return Report(Failure(SGI_ERR_NO_MEMORY, "not enough memory"), error);
  } catch (...) {
    return Report(Failure(SGI_ERR_MODULE, "unexpected failure inside the library"), error);
  }
}

// The first of the caller's callbacks that threw during an operation. The
// library catches what a callback throws where it calls it, so nothing
// unwinds through the module; the module is then stopped at its next
// question and its operation finished as for any failure.
struct CallbackFault {
  const char* which = nullptr;

  // Runs call, catching anything it throws; false when it threw.
  template <typename Call>
  bool Guard(const char* name, Call call) {
    try {
      call();
      return true;
    } catch (...) {
      if (which == nullptr) which = name;
      return false;
    }
  }
  Outcome Failure(const std::string& what) const {
    return sgiimage::Failure(
        SGI_ERR_CALLBACK,
        what + ": the " + which + " threw an exception (callbacks must not throw)");
  }
};
}  // namespace sgiimage
