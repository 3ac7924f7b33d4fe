// What a host can see of a loaded module from outside: whether it is still
// mapped and how many threads the process has.
#pragma once

#include <string>

namespace coretest {

// Whether the module at path is still loaded in this process.
bool StillLoaded(const std::string& path);

// Threads of this process alive now; -1 when they cannot be counted.
int ThreadCount();

}  // namespace coretest
