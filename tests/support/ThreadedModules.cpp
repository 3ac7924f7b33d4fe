#include "tests/support/ThreadedModules.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/support/TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace testsupport {

namespace {

namespace fs = std::filesystem;

void SetThreadsVariable(int count) {
  const std::string value = std::to_string(count);
#if defined(_WIN32)
  SetEnvironmentVariableA("SGI_THREADS", count == 0 ? nullptr : value.c_str());
#else
  if (count == 0) {
    unsetenv("SGI_THREADS");
  } else {
    setenv("SGI_THREADS", value.c_str(), 1);
  }
#endif
}

struct Copies {
  TempDir dir;
  std::map<int, std::unique_ptr<refhost::Module>> modules;
};

}  // namespace

const refhost::Module& ThreadsFor(int count) {
  static Copies copies;
  SetThreadsVariable(count);
  auto& slot = copies.modules[count];
  if (!slot) {
    // The built module first: it brings the utility library the copies
    // link, which the system then finds loaded.
    LoadedModule();
    const fs::path original = refhost::DefaultModulePath();
    const fs::path copy =
        fs::path(copies.dir.path()) / (original.stem().string() + "-threads-" +
                                       std::to_string(count) + original.extension().string());
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    std::string error;
    slot = refhost::Module::Load(copy.string(), &error);
    if (!slot) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
  return *slot;
}

const char* ThreadsLabel(int count) {
  switch (count) {
    case 0:
      return "all threads";
    case 1:
      return "1 thread";
    case 2:
      return "2 threads";
    case 4:
      return "4 threads";
    default:
      return "threads";
  }
}

}  // namespace testsupport
