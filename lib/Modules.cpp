#include "lib/Modules.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <new>

#include "lib/MemoryLimit.h"

namespace sgiimage {

namespace {

// The folder this library was loaded from.
std::string LibraryFolder() {
  Dl_info where{};
  if (dladdr(reinterpret_cast<const void*>(&LibraryFolder), &where) == 0 ||
      where.dli_fname == nullptr) {
    return ".";
  }
  const std::string self = where.dli_fname;
  const size_t slash = self.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

std::string FindDefaultModule() {
  const std::string folder = LibraryFolder();
  const std::string beside = folder + "/libSGI.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  // Installed where the library's folder is not the module's (a libdir of
  // its own beside the module's lib/).
  const std::string installed = folder + "/" SGIIMAGE_MODULE_FROM_LIBRARY "/libSGI.so";
  if (access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

std::mutex defaultLock;
sgi_module* defaultModule = nullptr;  // kept until the process ends

std::atomic<int> parallelSetting{0};  // 0: the usable processors

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, ParallelLimit)) : 1;
}

// Who is inside which instance. Made once and never destroyed: threads
// still inside operations at exit keep using it while the process ends.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;                   // operations inside an instance
  int loading = 0;                   // operations loading the instance of their slot
  bool forking = false;              // a fork waits for the running operations to end
  bool closing = false;              // the process exits: slot 0 alone, nothing more is loaded
  uint64_t reserved = 0;             // memory the running operations hold
  std::vector<sgi_module*> modules;  // every module with a slot in use or loaded
  // The entry points of the instances in use: modules loaded from the same
  // path share their first instance (the loader maps a file once).
  std::vector<FilterMainProc> inUse;
};

bool InUse(const Gate& gate, const refhost::Module* instance) {
  return instance != nullptr &&
         std::find(gate.inUse.begin(), gate.inUse.end(), instance->entry()) != gate.inUse.end();
}

Gate& TheGate() {
  static Gate* gate = new Gate();
  return *gate;
}

// Fork. The handlers take the library's locks in the forking thread and
// give them back on both sides; a thread that already took them for this
// fork (a second registration, below) passes. The prepare handler waits
// for every running operation to end; one that is loading an instance
// does not count (its load waits for the fork to be done) and waits after
// the load for the fork to end.
thread_local bool heldForFork = false;

void LockForFork() {
  if (heldForFork) return;
  defaultLock.lock();
  Gate& gate = TheGate();
  std::unique_lock<std::mutex> hold(gate.lock);
  gate.forking = true;
  gate.changed.wait(hold, [&] { return gate.running == 0; });
  hold.release();  // held across the fork
  heldForFork = true;
}

void UnlockInParent() {
  if (!heldForFork) return;
  heldForFork = false;
  Gate& gate = TheGate();
  gate.forking = false;
  gate.lock.unlock();
  gate.changed.notify_all();
  defaultLock.unlock();
}

// The child has the forking thread alone: no operation runs or loads, and
// every slot is free.
void UnlockInChild() {
  if (!heldForFork) return;
  heldForFork = false;
  Gate& gate = TheGate();
  gate.forking = false;
  gate.running = 0;
  gate.loading = 0;
  gate.reserved = 0;
  gate.inUse.clear();
  for (sgi_module* module : gate.modules)
    std::fill(module->busy.begin(), module->busy.end(), false);
  gate.lock.unlock();
  defaultLock.unlock();
}

// Prepare handlers run in the reverse order of their registration. The
// module's worker pool sets its own as each instance loads; its handler
// takes the pool's lock, which an operation in progress may be waiting
// for, so the library's must run before it. The library registers again
// after each instance it loads: the newest registration runs first, and
// the older ones pass.
void RegisterForFork() {
  (void)pthread_atfork(LockForFork, UnlockInParent, UnlockInChild);
}

// At exit, once no operation is inside one, the instances loaded beyond
// the first are unloaded; an exit while operations run leaves them to the
// process's end, as the first.
void UnloadInstancesAtExit() {
  Gate& gate = TheGate();
  std::vector<std::unique_ptr<refhost::Module>> unloading;
  {
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.closing = true;
    if (gate.running != 0 || gate.loading != 0) return;
    for (sgi_module* module : gate.modules) {
      for (std::unique_ptr<refhost::Module>& instance : module->instances)
        unloading.push_back(std::move(instance));
      module->instances.clear();
    }
  }
  unloading.clear();  // outside the gate: an unload takes the loader's locks
}

// A free slot of module for an operation, or -1: slot 0 when nothing else
// runs, else one of the further slots, else slot 0 if it is free.
int FreeSlot(const Gate& gate, const sgi_module& module, int limit) {
  if (gate.running + gate.loading >= limit) return -1;
  const bool firstFree =
      !module.busy.empty() && !module.busy[0] && !InUse(gate, module.loaded.get());
  if (firstFree && gate.running + gate.loading == 0) return 0;
  if (!module.noMoreInstances && !gate.closing) {
    for (int slot = 1; slot < limit && slot < static_cast<int>(module.busy.size()); ++slot) {
      if (!module.busy[static_cast<size_t>(slot)]) return slot;
    }
  }
  return firstFree ? 0 : -1;
}

}  // namespace

int ParallelOperations() {
  // The processors of the process as the library first sees them, not those
  // of the calling thread (which may be pinned, or narrowed to an
  // operation's share).
  static const int processors = UsableProcessors();
  const int setting = parallelSetting.load(std::memory_order_relaxed);
  return std::clamp(setting > 0 ? setting : processors, 1, ParallelLimit);
}

void SetParallelOperations(int operations) {
  parallelSetting.store(operations > 0 ? operations : 0, std::memory_order_relaxed);
  // Operations waiting for a slot look again.
  Gate& gate = TheGate();
  { std::lock_guard<std::mutex> hold(gate.lock); }
  gate.changed.notify_all();
}

OperationHold::OperationHold(sgi_module* module) : set_(module) {
  static const bool registered = (RegisterForFork(), true);
  (void)registered;
  Gate& gate = TheGate();
  std::unique_lock<std::mutex> hold(gate.lock);
  if (set_->busy.size() < static_cast<size_t>(ParallelLimit)) {
    set_->busy.resize(static_cast<size_t>(ParallelLimit), false);
    if (std::find(gate.modules.begin(), gate.modules.end(), set_) == gate.modules.end())
      gate.modules.push_back(set_);
  }
  int limit = 1;
  gate.changed.wait(hold, [&] {
    limit = gate.closing ? 1 : ParallelOperations();
    slot_ = gate.forking ? -1 : FreeSlot(gate, *set_, limit);
    return slot_ >= 0;
  });
  set_->busy[static_cast<size_t>(slot_)] = true;
  if (slot_ > 0 && (set_->instances.size() < static_cast<size_t>(slot_) ||
                    set_->instances[static_cast<size_t>(slot_ - 1)] == nullptr)) {
    // Loaded outside the gate: a fork in progress holds the list of fork
    // handlers, which the instance adds to as it loads, while it waits for
    // the running operations.
    ++gate.loading;
    static const bool exitHook = (std::atexit(UnloadInstancesAtExit), true);
    (void)exitHook;
    hold.unlock();
    std::string why;
    std::unique_ptr<refhost::Module> loaded;
    try {
      loaded = refhost::Module::LoadInstance(*set_->loaded, &why);
    } catch (const std::bad_alloc&) {
    }
    if (loaded) RegisterForFork();  // after the instance's own, as for the first
    hold.lock();
    --gate.loading;
    if (loaded && (InUse(gate, loaded.get()) || loaded->entry() == set_->loaded->entry())) {
      loaded.reset();  // not an instance of its own after all
    }
    if (loaded) {
      if (set_->instances.size() < static_cast<size_t>(slot_)) set_->instances.resize(slot_);
      set_->instances[static_cast<size_t>(slot_ - 1)] = std::move(loaded);
    } else {
      // Without further instances the module runs one operation at a time.
      set_->noMoreInstances = true;
      set_->busy[static_cast<size_t>(slot_)] = false;
      gate.changed.notify_all();
      gate.changed.wait(hold, [&] {
        slot_ = gate.forking ? -1 : FreeSlot(gate, *set_, limit);
        return slot_ >= 0;
      });
      set_->busy[static_cast<size_t>(slot_)] = true;
    }
    gate.changed.wait(hold, [&] { return !gate.forking; });
  }
  ++gate.running;
  instance_ =
      slot_ == 0 ? set_->loaded.get() : set_->instances[static_cast<size_t>(slot_ - 1)].get();
  gate.inUse.push_back(instance_->entry());
  hold.unlock();

  // An operation beside others runs on its share of the processors: the
  // slots past the first divide them among themselves, so that however
  // many run, their pools and copies together stay within the machine.
  if (slot_ == 0) return;
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof(own), &own) != 0) return;
  const int count = CPU_COUNT(&own);
  const int share = std::max(1, count / limit);
  if (share >= count) return;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < count; ++cpu) {
    if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
  }
  cpu_set_t narrow;
  CPU_ZERO(&narrow);
  for (int k = 0; k < share; ++k) {
    CPU_SET(cpus[static_cast<size_t>(((slot_ - 1) * share + k) % count)], &narrow);
  }
  if (sched_setaffinity(0, sizeof(narrow), &narrow) == 0) {
    processors_ = own;
    narrowed_ = true;
  }
}

OperationHold::~OperationHold() {
  if (narrowed_) (void)sched_setaffinity(0, sizeof(processors_), &processors_);
  Gate& gate = TheGate();
  {
    std::lock_guard<std::mutex> hold(gate.lock);
    --gate.running;
    gate.reserved -= reserved_;
    gate.inUse.erase(std::find(gate.inUse.begin(), gate.inUse.end(), instance_->entry()));
    set_->busy[static_cast<size_t>(slot_)] = false;
  }
  gate.changed.notify_all();
}

void OperationHold::Reserve(uint64_t bytes) {
  Gate& gate = TheGate();
  const uint64_t limit = MemoryLimitOf(0);
  std::unique_lock<std::mutex> hold(gate.lock);
  gate.changed.wait(hold, [&] {
    return gate.reserved == reserved_ || gate.reserved - reserved_ + bytes <= limit;
  });
  gate.reserved += bytes;
  reserved_ += bytes;
}

// Never destroyed: threads may use it while the process exits.
const std::string& DefaultModulePath() {
  static const std::string* const path = new std::string(FindDefaultModule());
  return *path;
}

sgi_module* ModuleFor(sgi_module* module, Outcome* outcome) {
  if (module != nullptr) return module;
  sgi_module* found = nullptr;
  bool loadedNow = false;
  {
    std::lock_guard<std::mutex> hold(defaultLock);
    if (defaultModule == nullptr) {
      std::string why;
      std::unique_ptr<refhost::Module> loaded = refhost::Module::Load(DefaultModulePath(), &why);
      if (!loaded) {
        *outcome = Failure(SGI_ERR_MODULE_LOAD, why);
        return nullptr;
      }
      defaultModule = new sgi_module{std::move(loaded), {}, {}, false};
      loadedNow = true;
    }
    found = defaultModule;
  }
  // The module sets its worker pool's fork handlers as it loads: registered
  // again after it, the library's run before them. Outside the locks: a
  // fork in progress elsewhere holds the list of handlers while they wait
  // for the locks.
  if (loadedNow) RegisterForFork();
  return found;
}

}  // namespace sgiimage

extern "C" {

sgi_status sgi_module_load(const char* path, sgi_module** module, sgi_error* error) {
  using namespace sgiimage;
  if (module == nullptr) return Report(Failure(SGI_ERR_ARGUMENT, "no place for the module"), error);
  *module = nullptr;
  try {
    std::string why;
    const std::string where = path != nullptr ? std::string(path) : DefaultModulePath();
    std::unique_ptr<refhost::Module> loaded = refhost::Module::Load(where, &why);
    if (!loaded) return Report(Failure(SGI_ERR_MODULE_LOAD, why), error);
    RegisterForFork();  // after the module's own, as for the default module
    *module = new sgi_module{std::move(loaded), {}, {}, false};
    return Report(Outcome{}, error);
  } catch (const std::bad_alloc&) {
    return Report(Failure(SGI_ERR_NO_MEMORY, "cannot load the module: not enough memory"), error);
  }
}

// Unloads every instance of the module, the further ones first.
void sgi_module_unload(sgi_module* module) {
  using namespace sgiimage;
  if (module == nullptr) return;
  Gate& gate = TheGate();
  {
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.modules.erase(std::remove(gate.modules.begin(), gate.modules.end(), module),
                       gate.modules.end());
  }
  module->instances.clear();
  delete module;
}

const char* sgi_module_path(const sgi_module* module) {
  return module != nullptr ? module->loaded->path().c_str() : nullptr;
}

const char* sgi_default_module_path(void) {
  try {
    return sgiimage::DefaultModulePath().c_str();
  } catch (...) {
    return "libSGI.so";
  }
}

sgi_status sgi_module_describe(sgi_module* module, sgi_module_properties* properties,
                               sgi_error* error) {
  using namespace sgiimage;
  if (properties == nullptr) {
    return Report(Failure(SGI_ERR_ARGUMENT, "no place for the properties"), error);
  }
  *properties = sgi_module_properties{};
  try {
    Outcome outcome;
    const sgi_module* loaded = ModuleFor(module, &outcome);
    if (loaded == nullptr) return Report(outcome, error);
    const refhost::PropertyList& list = loaded->loaded->properties();
    properties->max_columns = list.maxWidth;
    properties->max_rows = list.maxHeight;
    for (int mode = 0; mode < 16; ++mode) {
      if (list.HandlesMode(mode)) properties->modes |= 1u << mode;
    }
    return Report(Outcome{}, error);
  } catch (const std::bad_alloc&) {
    return Report(Failure(SGI_ERR_NO_MEMORY, "not enough memory"), error);
  }
}

void sgi_set_parallel_operations(int operations) {
  sgiimage::SetParallelOperations(operations);
}

int sgi_parallel_operations(void) {
  return sgiimage::ParallelOperations();
}

// The header's numbers are written by hand; the build's come from the
// project's one version.
static_assert(SGIIMAGE_VERSION_MAJOR == SGIIMAGE_BUILD_MAJOR &&
                  SGIIMAGE_VERSION_MINOR == SGIIMAGE_BUILD_MINOR &&
                  SGIIMAGE_VERSION_PATCH == SGIIMAGE_BUILD_PATCH,
              "include/sgiimage.h and the project's version differ");

const char* sgi_version(void) {
  return SGIIMAGE_VERSION_TEXT;
}

}  // extern "C"
