// The thread matrix: whole reads and writes through the module's copies at
// 1, 2, 4, 8 and all threads (ThreadCopies.h), kept and fresh host, over
// every side of the run's --matrix list, 1 to 4 planes, 8 and 16 bits,
// run-length and verbatim, photo-like images; the flat graphics image at 3
// planes, run-length only (its packed data is a fraction of a photo's, and
// the plans estimate decoding and packing from it); at 8192 only 8-bit
// photos of 1 and 3 planes (memory and time). Registered only with --matrix;
// scripts/bench-table.py prints each case's counts as ratios of one thread.
//
// Names: matrix/<read|write>/<side>/<photo|flat><8|16>-p<planes>/<rle|verbatim>/sgi-t<N>[-fresh]
//
// The rows are registered side by side, and a side's images and files are
// dropped when the first row of another side starts, so a run holds one
// side's memory at a time (3 GB at 4096). Rows of one side may run in any
// order (--benchmark_enable_random_interleaving=true spreads every row's
// repetitions over the run, so a change of load falls on all counts alike);
// across sides that would make the images again and again: interleave one
// side a run.
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <tuple>

#include "bench/Bench.h"
#include "bench/ThreadCopies.h"

namespace sgibench {

namespace {

// The largest side of the full set of cases; beyond it the subset.
constexpr int FullSetSide = 4096;

struct MatrixCase {
  ImageCase image;
  std::string token;  // "photo8-p3"
  bool verbatim;      // also stored verbatim
};

std::string CheckPath(const ImageCase& image, bool runLength) {
  return OutputPath(std::string("check-") + image.name + "-" + StorageName(runLength) + ".sgi");
}

std::string WritePath(const ImageCase& image, bool runLength) {
  return OutputPath(std::string("out-") + image.name + "-" + StorageName(runLength) +
                    "-matrix.sgi");
}

// Checks of each module copy, by image, storage and count.
using CheckKey = std::tuple<std::string, bool, int>;
std::map<CheckKey, std::string>& ReadChecks() {
  static std::map<CheckKey, std::string> checks;
  return checks;
}
std::map<CheckKey, std::string>& WriteChecks() {
  static std::map<CheckKey, std::string> checks;
  return checks;
}

const std::deque<MatrixCase>& MatrixCases();

// The side whose cases' memory is held now: when a row of another side
// starts, every case of the side before is dropped.
void HoldOnly(int side) {
  static int held = 0;
  if (held == side) return;
  for (const MatrixCase& c : MatrixCases()) {
    if (c.image.size != held) continue;
    ForgetImage(c.image);
    for (const bool runLength : {false, true}) {
      for (const int threads : ThreadCounts) {
        ReadChecks().erase(CheckKey(c.image.name, runLength, threads));
        WriteChecks().erase(CheckKey(c.image.name, runLength, threads));
      }
    }
  }
  held = side;
}

void MatrixRead(benchmark::State& state, const ImageCase* image, bool runLength, int threads,
                Blocks blocks) {
  HoldOnly(image->size);
  const ThreadsVariable variable(threads);
  std::string why;
  const refhost::Module* module = CopyFor(threads, &why);
  const CheckKey key(image->name, runLength, threads);
  auto& checks = ReadChecks();
  if (module && !checks.count(key)) checks[key] = ReadCheckWith(*module, *image, runLength);
  TimeModuleRead(state, *image, runLength, module, module ? checks[key] : why, CountWords(threads),
                 blocks);
}

void MatrixWrite(benchmark::State& state, const ImageCase* image, bool runLength, int threads,
                 Blocks blocks) {
  HoldOnly(image->size);
  const ThreadsVariable variable(threads);
  std::string why;
  const refhost::Module* module = CopyFor(threads, &why);
  const CheckKey key(image->name, runLength, threads);
  auto& checks = WriteChecks();
  if (module && !checks.count(key)) {
    const std::string path = CheckPath(*image, runLength);
    checks[key] = WriteCheckWith(module, *image, runLength, path);
    ::unlink(path.c_str());
  }
  // Every count of a case writes the same output file, removed after the
  // row.
  TimeModuleWrite(state, *image, runLength, module, module ? checks[key] : why, CountWords(threads),
                  "matrix", blocks);
  ::unlink(WritePath(*image, runLength).c_str());
}

const std::deque<MatrixCase>& MatrixCases() {
  static std::deque<std::string> names;
  static const std::deque<MatrixCase> cases = [] {
    std::deque<MatrixCase> made;
    auto add = [&](int side, Content content, int16_t depth, int16_t planes, bool verbatim) {
      const bool wide = depth == 16;
      const int16_t mode =
          planes >= 3 ? (wide ? ModeRGB16 : ModeRGB) : (wide ? ModeGray16 : ModeGray);
      const std::string token = std::string(content == Content::Photo ? "photo" : "flat") +
                                std::to_string(depth) + "-p" + std::to_string(planes);
      names.push_back("matrix-" + std::to_string(side) + "-" + token);
      made.push_back({{names.back().c_str(), mode, planes, depth, content, side}, token, verbatim});
    };
    for (const int side : CurrentSettings().matrixSizes) {
      if (side > FullSetSide) {
        for (const int16_t planes : {1, 3}) add(side, Content::Photo, 8, planes, true);
        continue;
      }
      for (const int16_t depth : {8, 16}) {
        for (const int16_t planes : {1, 2, 3, 4}) add(side, Content::Photo, depth, planes, true);
        add(side, Content::Flat, depth, 3, false);
      }
    }
    return made;
  }();
  return cases;
}

}  // namespace

void RegisterMatrixBenchmarks() {
  for (const MatrixCase& c : MatrixCases()) {
    const std::string side = std::to_string(c.image.size);
    for (const bool rle : {true, false}) {
      if (!rle && !c.verbatim) continue;
      const std::string stem = side + "/" + c.token + "/" + StorageName(rle) + "/sgi-t";
      for (const bool read : {true, false}) {
        for (const Blocks blocks : {Blocks::Kept, Blocks::Fresh}) {
          for (const int threads : ThreadCounts) {
            const std::string name = std::string("matrix/") + (read ? "read/" : "write/") + stem +
                                     CountName(threads) + BlocksSuffix(blocks);
            benchmark::RegisterBenchmark(name.c_str(), read ? MatrixRead : MatrixWrite, &c.image,
                                         rle, threads, blocks)
                ->UseRealTime();
          }
        }
      }
    }
  }
}

}  // namespace sgibench
