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
//   --extra-sizes=LIST
//                   sides of the extra RGB photo cases, e.g. 512,1024 (the
//                   default); "none" leaves them out; also
//                   SGI_BENCH_EXTRA_SIZES
//   --matrix[=LIST] the thread matrix's rows (matrix/...), off by default:
//                   sides 64 to 4096 and the 8192 subset, or the sides
//                   listed, e.g. --matrix=512,1024
#include <sys/vfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/Bench.h"

namespace {

bool TakeValue(const char* arg, const char* flag, std::string* value) {
  const size_t n = std::strlen(flag);
  if (std::strncmp(arg, flag, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

// "512,1024" -> {512, 1024}; "none" or "" -> {}; false when a side is not a
// number from 2 to 30000.
bool ParseSizes(const std::string& text, std::vector<int>* sizes) {
  sizes->clear();
  if (text.empty() || text == "none") return true;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    const long side = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || side < 2 || side > 30000) return false;
    sizes->push_back(static_cast<int>(side));
    at = comma + 1;
  }
  return true;
}

// The kind of filesystem that holds path, for the run's context.
std::string FilesystemOf(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994ul:
      return "tmpfs";
    case 0xEF53ul:
      return "ext2/3/4";
    case 0x58465342ul:
      return "xfs";
    case 0x9123683Eul:
      return "btrfs";
    case 0x794C7630ul:
      return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof(text), "type 0x%lx", static_cast<unsigned long>(fs.f_type));
      return text;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sgibench::Settings& settings = sgibench::CurrentSettings();
  std::string size = std::getenv("SGI_BENCH_SIZE") ? std::getenv("SGI_BENCH_SIZE") : "";
  if (const char* folder = std::getenv("SGI_BENCH_FOLDER")) settings.folder = folder;
  if (const char* cold = std::getenv("SGI_BENCH_COLD_HEAP")) settings.coldHeap = *cold == '1';
  std::string extra;
  bool extraGiven = false;
  if (const char* sizes = std::getenv("SGI_BENCH_EXTRA_SIZES")) {
    extra = sizes;
    extraGiven = true;
  }
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeValue(argv[i], "--size", &value)) {
      size = value;
    } else if (TakeValue(argv[i], "--folder", &value)) {
      settings.folder = value;
    } else if (TakeValue(argv[i], "--extra-sizes", &value)) {
      extra = value;
      extraGiven = true;
    } else if (TakeValue(argv[i], "--matrix", &value)) {
      if (!ParseSizes(value, &settings.matrixSizes)) {
        std::fprintf(stderr, "sgi_bench: the matrix sides run from 2 to 30000, e.g. 512,1024\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--matrix") == 0) {
      settings.matrixSizes = {64, 128, 256, 512, 1024, 2048, 4096, 8192};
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
  if (extraGiven && !ParseSizes(extra, &settings.extraSizes)) {
    std::fprintf(stderr, "sgi_bench: the extra sizes are sides from 2 to 30000, e.g. 512,1024\n");
    return 2;
  }
  const bool ownFolder = settings.folder.empty();
  if (!ownFolder) std::filesystem::create_directories(settings.folder);

  sgibench::PrepareHeap(settings.coldHeap);

  std::string why;
  if (!sgibench::LoadedModule(&why)) {
    std::fprintf(stderr, "sgi_bench: the module is not loaded (%s); its rows are skipped\n",
                 why.c_str());
  }
  sgibench::RegisterFileBenchmarks();
  sgibench::RegisterThreadBenchmarks();
  sgibench::RegisterMatrixBenchmarks();
  sgibench::RegisterRivalBenchmarks();
  sgibench::RegisterPillowBenchmarks();
  sgibench::RegisterKernelBenchmarks();
  sgibench::RegisterHostBenchmarks();
  sgibench::RegisterLibraryBenchmarks();
  sgibench::RegisterLayoutBenchmarks();
  sgibench::RegisterParallelBenchmarks();
  benchmark::AddCustomContext("image size", std::to_string(settings.size));
  benchmark::AddCustomContext("heap", settings.coldHeap ? "cold" : "warm");
  std::string extraText;
  for (const int side : settings.extraSizes) {
    if (!extraText.empty()) extraText.push_back(',');
    extraText.append(std::to_string(side));
  }
  benchmark::AddCustomContext("extra sizes", extraText.empty() ? "none" : extraText);
  if (!settings.matrixSizes.empty()) {
    std::string matrixText;
    for (const int side : settings.matrixSizes) {
      if (!matrixText.empty()) matrixText.push_back(',');
      matrixText.append(std::to_string(side));
    }
    benchmark::AddCustomContext("matrix sizes", matrixText);
  }
  benchmark::AddCustomContext(
      "folder", sgibench::OutputPath("") + " (" + FilesystemOf(sgibench::OutputPath(".")) + ")");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (ownFolder && !settings.folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(settings.folder, ignored);
  }
  return 0;
}
