// sgi_bench: whole reads and writes through the module, its kernels, the
// baselines and a rival library, in one process and run.
//
// Beyond Google Benchmark's own flags:
//   --size=N        rows and columns of every test image (default 4096;
//                   also SGI_BENCH_SIZE)
//   --folder=PATH   where the test files go (default a new folder in
//                   /dev/shm, removed at exit; also SGI_BENCH_FOLDER)
//   --cold-heap     leave the C heap's defaults (every large block is a
//                   fresh mapping); also SGI_BENCH_COLD_HEAP=1
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/Bench.h"

namespace {

bool TakeValue(const char* arg, const char* flag, std::string* value) {
  const size_t n = std::strlen(flag);
  if (std::strncmp(arg, flag, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sgibench::Settings& settings = sgibench::CurrentSettings();
  std::string size = std::getenv("SGI_BENCH_SIZE") ? std::getenv("SGI_BENCH_SIZE") : "";
  if (const char* folder = std::getenv("SGI_BENCH_FOLDER")) settings.folder = folder;
  if (const char* cold = std::getenv("SGI_BENCH_COLD_HEAP")) settings.coldHeap = *cold == '1';
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeValue(argv[i], "--size", &value)) {
      size = value;
    } else if (TakeValue(argv[i], "--folder", &value)) {
      settings.folder = value;
    } else if (std::strcmp(argv[i], "--cold-heap") == 0) {
      settings.coldHeap = true;
    } else {
      std::fprintf(stderr, "sgi_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!size.empty()) {
    const int n = std::atoi(size.c_str());
    if (n < 2 || n > 30000) {
      std::fprintf(stderr, "sgi_bench: the size must lie between 2 and 30000\n");
      return 2;
    }
    settings.size = n;
  }
  const bool ownFolder = settings.folder.empty();
  if (!ownFolder) std::filesystem::create_directories(settings.folder);

  if (!settings.coldHeap) {
    // A host application's heap is warm: large blocks come back from it
    // instead of from new mappings that fault on every page.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }

  std::string why;
  if (!sgibench::LoadedModule(&why)) {
    std::fprintf(stderr, "sgi_bench: the module is not loaded (%s); its rows are skipped\n",
                 why.c_str());
  }
  sgibench::RegisterFileBenchmarks();
  sgibench::RegisterThreadBenchmarks();
  sgibench::RegisterRivalBenchmarks();
  sgibench::RegisterPillowBenchmarks();
  sgibench::RegisterKernelBenchmarks();
  sgibench::RegisterHostBenchmarks();
  sgibench::RegisterLibraryBenchmarks();
  benchmark::AddCustomContext("image size", std::to_string(settings.size));
  benchmark::AddCustomContext("heap", settings.coldHeap ? "cold" : "warm");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (ownFolder && !settings.folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(settings.folder, ignored);
  }
  return 0;
}
