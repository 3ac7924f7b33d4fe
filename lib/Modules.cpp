#include "lib/Modules.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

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
refhost::Module* defaultModule = nullptr;  // kept until the process ends

// Fork. The handlers take the library's locks in the forking thread and
// give them back on both sides; a thread that already took them for this
// fork (a second registration, below) passes.
thread_local bool heldForFork = false;

void LockForFork() {
  if (heldForFork) return;
  defaultLock.lock();
  OperationLock().lock();
  heldForFork = true;
}

void UnlockAfterFork() {
  if (!heldForFork) return;
  heldForFork = false;
  OperationLock().unlock();
  defaultLock.unlock();
}

// Prepare handlers run in the reverse order of their registration. The
// module's worker pool sets its own as the module loads; its handler takes
// the pool's lock, which an operation in progress may be waiting for, so the
// library's must run before it. The library registers again after each
// module it loads: the newest registration runs first, and the older ones
// pass.
void RegisterForFork() {
  (void)pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
}

}  // namespace

std::mutex& OperationLock() {
  static std::mutex lock;
  return lock;
}

OperationHold::OperationHold() {
  static const bool registered = (RegisterForFork(), true);
  (void)registered;
  OperationLock().lock();
}

OperationHold::~OperationHold() {
  OperationLock().unlock();
}

const std::string& DefaultModulePath() {
  static const std::string path = FindDefaultModule();
  return path;
}

const refhost::Module* ModuleFor(sgi_module* module, Outcome* outcome) {
  if (module != nullptr) return module->loaded.get();
  const refhost::Module* found = nullptr;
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
      defaultModule = loaded.release();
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
    *module = new sgi_module{std::move(loaded)};
    return Report(Outcome{}, error);
  } catch (const std::bad_alloc&) {
    return Report(Failure(SGI_ERR_NO_MEMORY, "cannot load the module: not enough memory"), error);
  }
}

void sgi_module_unload(sgi_module* module) {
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
    const refhost::Module* loaded = ModuleFor(module, &outcome);
    if (loaded == nullptr) return Report(outcome, error);
    const refhost::PropertyList& list = loaded->properties();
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
