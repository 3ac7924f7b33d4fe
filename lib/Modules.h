// Loaded modules, the default one, and the lock that keeps one operation at
// a time inside the module.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "host/RefHost.h"
#include "lib/Outcome.h"

struct sgi_module {
  std::unique_ptr<refhost::Module> loaded;
};

namespace sgiimage {

// Held for the whole of every operation. The reference host answers the
// module's calls through one process-wide record of the host in progress,
// and the module allows one call at a time, so one lock serves every module.
std::mutex& OperationLock();

// The operation lock for one operation. A fork waits for the operation in
// progress to end and holds the lock across the fork, so that the child
// finds the library, the reference host and the module between operations.
class OperationHold {
 public:
  OperationHold();
  ~OperationHold();
  OperationHold(const OperationHold&) = delete;
  OperationHold& operator=(const OperationHold&) = delete;
};

// The module a call uses: the caller's, or the default one, loaded on first
// use and kept for the life of the process. Null, with outcome set, when the
// default module cannot be loaded.
const refhost::Module* ModuleFor(sgi_module* module, Outcome* outcome);

// libSGI.so beside this library, else in the installed executables' folder.
const std::string& DefaultModulePath();

}  // namespace sgiimage
