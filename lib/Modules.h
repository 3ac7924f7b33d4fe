// Loaded modules, the default one, and the gate that lets up to the
// parallel setting's number of operations run at once, each inside a module
// instance of its own.
#pragma once

#include <sched.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/RefHost.h"
#include "include/sgiimage.h"
#include "lib/Outcome.h"

// A module as the caller loaded it (or the default one): the instance loaded
// by path, and further instances of the same file for operations that
// overlap, loaded when they first do. The module allows one call at a time
// into one instance, so each operation in progress holds an instance (a
// slot) of its own.
struct sgi_module {
  std::unique_ptr<refhost::Module> loaded;                  // slot 0
  std::vector<std::unique_ptr<refhost::Module>> instances;  // slot s at s - 1, once loaded
  std::vector<bool> busy;                                   // by slot
  bool noMoreInstances = false;  // one failed to load: slot 0 alone from then on
};

namespace sgiimage {

// The most operations at once: each is an instance of the module mapped
// anew, and past this many more gain nothing on any machine we run on.
constexpr int ParallelLimit = SGI_MAX_PARALLEL_OPERATIONS;

// How many operations may run at once: the setting, or the usable
// processors (at most ParallelLimit).
int ParallelOperations();
void SetParallelOperations(int operations);

// One operation inside a module instance. It waits for a free instance of
// its module while the parallel setting's number of operations run, and
// while a fork is waiting for the operations in progress to end; a fork
// waits for every operation in progress and holds the gate across the fork,
// so that the child finds the library, the reference host and each
// instance between operations. An operation that has to share the machine
// with others runs on its share of the processors: the calling thread's
// processors are narrowed to it for the operation, which the module's pool
// and the library's copy threads count when they size themselves.
class OperationHold {
 public:
  explicit OperationHold(sgi_module* module);
  ~OperationHold();
  OperationHold(const OperationHold&) = delete;
  OperationHold& operator=(const OperationHold&) = delete;

  // The instance this operation calls.
  const refhost::Module& module() const { return *instance_; }
  // Takes bytes of the process's memory limit for this operation: waits
  // while the operations in progress hold so much that these would pass it
  // (an operation that holds none is never refused here: its own limit was
  // checked already).
  void Reserve(uint64_t bytes);

 private:
  sgi_module* set_;
  int slot_ = 0;
  const refhost::Module* instance_ = nullptr;
  uint64_t reserved_ = 0;
  bool narrowed_ = false;
  cpu_set_t processors_{};  // the calling thread's own, given back at the end
};

// The module a call uses: the caller's, or the default one, loaded on first
// use and kept for the life of the process. Null, with outcome set, when the
// default module cannot be loaded.
sgi_module* ModuleFor(sgi_module* module, Outcome* outcome);

// libSGI.so beside this library, else in the installed executables' folder.
const std::string& DefaultModulePath();

}  // namespace sgiimage
