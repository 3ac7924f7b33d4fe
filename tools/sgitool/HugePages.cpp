#include "tools/sgitool/HugePages.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sgitool {

namespace {

constexpr const char* Tunable = "glibc.malloc.hugetlb=1";

// "always" or "madvise" is selected in the kernel's setting.
bool SystemOffersHugePages() {
  std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (f == nullptr) return false;
  char text[128] = {};
  const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
  std::fclose(f);
  text[n] = '\0';
  return std::strstr(text, "[always]") != nullptr || std::strstr(text, "[madvise]") != nullptr;
}

}  // namespace

void PreferHugePages(char** argv) {
#if defined(__GLIBC__)
  const char* current = std::getenv("GLIBC_TUNABLES");
  if (current != nullptr && std::strstr(current, "glibc.malloc.hugetlb") != nullptr) return;
  if (!SystemOffersHugePages()) return;
  const std::string value =
      current != nullptr && current[0] != '\0' ? std::string(current) + ":" + Tunable : Tunable;
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not restarted: go on as we are, and do not ask again in children.
#else
  (void)argv;
#endif
}

}  // namespace sgitool
