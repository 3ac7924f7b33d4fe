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
#include <map>
#include <string>
#include <tuple>

#include "bench/Bench.h"
#include "bench/ThreadCopies.h"

namespace sgibench {

namespace {

void ReadAt(benchmark::State& state, const ImageCase* image, bool runLength, int threads,
            Blocks blocks) {
  const ThreadsVariable variable(threads);
  static std::map<std::tuple<std::string, bool, int>, std::string> checks;
  std::string why;
  const refhost::Module* module = CopyFor(threads, &why);
  const auto key = std::make_tuple(std::string(image->name), runLength, threads);
  if (module && !checks.count(key)) checks[key] = ReadCheckWith(*module, *image, runLength);
  TimeModuleRead(state, *image, runLength, module, module ? checks[key] : why, CountWords(threads),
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
  TimeModuleWrite(state, *image, runLength, module, module ? checks[key] : why, CountWords(threads),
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
