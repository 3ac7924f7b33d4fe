// Whole reads and writes through the module at 1, 2, 4 and 8 threads and at
// every thread the process may use, beside the module's own rows (which run
// at whatever SGI_THREADS says for the run).
//
// A module's worker pool is sized once, from SGI_THREADS, at its first
// batch. So each count gets a copy of the built module of its own, loaded
// from the bench folder the way a host loads a module; each row sets the
// variable for its copy while it runs and puts the run's value back after.
//
// Names: read/<image>/<storage>/sgi-t<N> and write/<image>/<storage>/sgi-t<N>,
// with N a count or "all".
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "bench/Bench.h"

namespace sgibench {

namespace {

constexpr int ThreadCounts[] = {1, 2, 4, 8, 0};  // 0: every usable processor

std::string CountName(int threads) {
  return threads == 0 ? std::string("all") : std::to_string(threads);
}

// SGI_THREADS as the run was started with, put back after every row.
const std::optional<std::string>& RunValue() {
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    const char* text = std::getenv("SGI_THREADS");
    if (text == nullptr) return std::nullopt;
    return std::string(text);
  }();
  return value;
}

class ThreadsVariable {
 public:
  explicit ThreadsVariable(int threads) {
    RunValue();
    if (threads == 0) {
      unsetenv("SGI_THREADS");
    } else {
      setenv("SGI_THREADS", std::to_string(threads).c_str(), 1);
    }
  }
  ~ThreadsVariable() {
    if (RunValue()) {
      setenv("SGI_THREADS", RunValue()->c_str(), 1);
    } else {
      unsetenv("SGI_THREADS");
    }
  }
  ThreadsVariable(const ThreadsVariable&) = delete;
  ThreadsVariable& operator=(const ThreadsVariable&) = delete;
};

// The copy of the module for a count, or null with the reason.
const refhost::Module* CopyFor(int threads, std::string* why) {
  static std::map<int, std::unique_ptr<refhost::Module>> copies;
  static std::map<int, std::string> errors;
  auto& slot = copies[threads];
  if (!slot && errors[threads].empty()) {
    // The built module first: it brings the utility library the copies
    // link.
    if (!LoadedModule(&errors[threads])) return nullptr;
    namespace fs = std::filesystem;
    const fs::path original = refhost::DefaultModulePath();
    const std::string copy = OutputPath(original.stem().string() + "-threads-" +
                                        CountName(threads) + original.extension().string());
    std::error_code ec;
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      errors[threads] = "cannot copy the module: " + ec.message();
    } else {
      slot = refhost::Module::Load(copy, &errors[threads]);
      if (!slot && errors[threads].empty()) errors[threads] = "the module's copy did not load";
    }
  }
  *why = errors[threads];
  return slot.get();
}

std::string Who(int threads) {
  return "module at " + (threads == 0 ? std::string("all") : std::to_string(threads)) +
         (threads == 1 ? " thread" : " threads");
}

void ReadAt(benchmark::State& state, const ImageCase* image, bool runLength, int threads,
            Blocks blocks) {
  const ThreadsVariable variable(threads);
  static std::map<std::tuple<std::string, bool, int>, std::string> checks;
  std::string why;
  const refhost::Module* module = CopyFor(threads, &why);
  const auto key = std::make_tuple(std::string(image->name), runLength, threads);
  if (module && !checks.count(key)) checks[key] = ReadCheckWith(*module, *image, runLength);
  TimeModuleRead(state, *image, runLength, module, module ? checks[key] : why, Who(threads),
                 blocks);
}

void WriteAt(benchmark::State& state, const ImageCase* image, bool runLength, int threads,
             Blocks blocks) {
  const ThreadsVariable variable(threads);
  static std::map<std::tuple<std::string, bool, int>, std::string> checks;
  std::string why;
  const refhost::Module* module = CopyFor(threads, &why);
  const std::string tag = "sgi-t" + CountName(threads);
  const auto key = std::make_tuple(std::string(image->name), runLength, threads);
  if (module && !checks.count(key)) {
    checks[key] = WriteCheckWith(module, *image, runLength,
                                 OutputPath(std::string("check-") + image->name + "-" +
                                            StorageName(runLength) + "-" + tag + ".sgi"));
  }
  TimeModuleWrite(state, *image, runLength, module, module ? checks[key] : why, Who(threads),
                  tag + BlocksSuffix(blocks), blocks);
}

void RegisterAt(const ImageCase& image, bool rle) {
  const std::string stem = std::string(image.name) + "/" + StorageName(rle) + "/sgi-t";
  for (const int threads : ThreadCounts) {
    for (const Blocks blocks : {Blocks::Kept, Blocks::Fresh}) {
      const std::string who = CountName(threads) + BlocksSuffix(blocks);
      benchmark::RegisterBenchmark(("read/" + stem + who).c_str(), ReadAt, &image, rle, threads,
                                   blocks)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("write/" + stem + who).c_str(), WriteAt, &image, rle, threads,
                                   blocks)
          ->UseRealTime();
    }
  }
}

}  // namespace

void RegisterThreadBenchmarks() {
  for (const ImageCase& image : ImageCases()) {
    for (const bool rle : {false, true}) RegisterAt(image, rle);
  }
  for (const ImageCase& image : SizedCases()) RegisterAt(image, true);
}

}  // namespace sgibench
