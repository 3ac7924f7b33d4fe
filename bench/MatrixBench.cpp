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
// A row of N threads times its operation and, in turn with it, the same
// operation through the one-thread copy (first one, then the other, in
// alternate iterations): its counter "vs-t1" is one thread's time over N
// threads' time in the same stretch of the run, above 1 when N threads are
// faster, so a change of the shared machine's load falls on both. The row's
// own time is N threads' alone. Its counter "workers" is the most threads
// beyond the caller's that the module ran while its check ran: 0 shows that
// the count took one thread's path.
//
// The rows are registered side by side, and a side's images and files are
// dropped when the first row of another side starts, so a run holds one
// side's memory at a time (3 GB at 4096). Rows of one side may run in any
// order (--benchmark_enable_random_interleaving=true spreads every row's
// repetitions over the run, so a change of load falls on all counts alike);
// across sides that would make the images again and again: interleave one
// side a run.
#include <unistd.h>

#include <chrono>
#include <cstring>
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

// Checks of each module copy, by image, storage and count: what went wrong
// (empty: nothing), and the most workers the check's operation ran on.
struct Check {
  std::string error;
  int workers = 0;
};
using CheckKey = std::tuple<std::string, bool, int>;
std::map<CheckKey, Check>& ReadChecks() {
  static std::map<CheckKey, Check> checks;
  return checks;
}
std::map<CheckKey, Check>& WriteChecks() {
  static std::map<CheckKey, Check> checks;
  return checks;
}

// The row's counter "workers": threads beyond the caller's that the module
// ran while its check ran; 0 shows that the count took one thread's path.
void PutWorkers(benchmark::State& state, const Check& check) {
  state.counters["workers"] = check.workers;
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

// Times one operation, in seconds; false when it failed.
template <typename Operation>
bool TimeOne(Operation operation, double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = operation();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok;
}

// The timing loop of a row: mine on N threads and single, the one-thread
// copy's, in turns; the one-thread row (paired false) runs mine alone. Its
// faults/MiB count both operations.
template <typename Operation>
void TimePaired(benchmark::State& state, const Pixels& px, Blocks blocks, Operation mine,
                Operation single, bool paired) {
  double mineTotal = 0;
  double singleTotal = 0;
  TimedLoop(state, px, blocks, [&] {
    bool singleFirst = false;
    for (auto _ : state) {
      double mineTime = 0;
      double singleTime = 0;
      bool ok = true;
      if (paired && singleFirst) ok = TimeOne(single, &singleTime);
      ok = ok && TimeOne(mine, &mineTime);
      if (paired && !singleFirst) ok = ok && TimeOne(single, &singleTime);
      singleFirst = !singleFirst;
      if (!ok) {
        state.SkipWithError("the operation failed");
        break;
      }
      state.SetIterationTime(mineTime);
      mineTotal += mineTime;
      singleTotal += singleTime;
    }
  });
  if (!state.error_occurred() && mineTotal > 0) {
    state.counters["vs-t1"] = paired ? singleTotal / mineTotal : 1.0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
}

// The module copies of a row and the one-thread copy, checked; false (the
// row skipped) when either is missing or failed its check.
template <typename CheckOf>
bool CopiesOf(benchmark::State& state, std::map<CheckKey, Check>& checks, const ImageCase& image,
              bool runLength, int threads, CheckOf check, const refhost::Module** mine,
              const refhost::Module** single) {
  for (const int count : {threads, 1}) {
    std::string why;
    const refhost::Module* module = CopyFor(count, &why);
    if (module == nullptr) {
      state.SkipWithError(why.c_str());
      return false;
    }
    const CheckKey key(image.name, runLength, count);
    if (!checks.count(key)) {
      const ThreadsVariable variable(count);
      Check& made = checks[key];
      made.error = check(*module, &made.workers);
    }
    if (!checks[key].error.empty()) {
      state.SkipWithError(checks[key].error.c_str());
      return false;
    }
    if (count == threads) {
      *mine = module;
      PutWorkers(state, checks[key]);
    }
    *single = module;
  }
  return true;
}

void MatrixRead(benchmark::State& state, const ImageCase* image, bool runLength, int threads,
                Blocks blocks) {
  HoldOnly(image->size);
  const refhost::Module* mine = nullptr;
  const refhost::Module* single = nullptr;
  auto check = [&](const refhost::Module& module, int* workers) {
    return ReadCheckWith(module, *image, runLength, workers);
  };
  if (!CopiesOf(state, ReadChecks(), *image, runLength, threads, check, &mine, &single)) return;
  const Pixels& px = PixelsOf(*image);
  const SgiFile& file = FileOf(*image, runLength);
  // The sink takes the plane where the module left it: no copy.
  const refhost::PlaneSink sink = [](int, const uint8_t* data, const FormatParams&) {
    benchmark::DoNotOptimize(data[0]);
    return true;
  };
  const ThreadsVariable variable(threads);
  refhost::Host mineHost(*mine);
  refhost::Host singleHost(*single);
  auto readWith = [&](refhost::Host* host) {
    return [host, &file, &sink] {
      if (!host->OpenRead(file.path)) return false;
      const int16_t code = host->Read(sink);
      host->CloseFile();
      return code == ResultOk;
    };
  };
  TimePaired(state, px, blocks, std::function<bool()>(readWith(&mineHost)),
             std::function<bool()>(readWith(&singleHost)), threads != 1);
  state.SetLabel(CountWords(threads) + (blocks == Blocks::Fresh ? ", fresh blocks" : "") +
                 ", in turns with one thread; file " + Mebibytes(file.bytes));
}

void MatrixWrite(benchmark::State& state, const ImageCase* image, bool runLength, int threads,
                 Blocks blocks) {
  HoldOnly(image->size);
  const refhost::Module* mine = nullptr;
  const refhost::Module* single = nullptr;
  auto check = [&](const refhost::Module& module, int* workers) {
    const std::string path = CheckPath(*image, runLength);
    std::string error = WriteCheckWith(&module, *image, runLength, path, workers);
    ::unlink(path.c_str());
    return error;
  };
  if (!CopiesOf(state, WriteChecks(), *image, runLength, threads, check, &mine, &single)) return;
  const Pixels& px = PixelsOf(*image);
  // Every count of a case writes the same output file, removed after the
  // row.
  const std::string out = WritePath(*image, runLength);
  // The source hands over the host's plane: one copy into the module's
  // buffer, as a host that keeps its own image must do.
  const refhost::PlaneSource source = [&px](int plane, uint8_t* data, const FormatParams&) {
    if (plane >= 0 && plane < px.planes) std::memcpy(data, px.plane[plane].data(), px.PlaneBytes());
  };
  const ThreadsVariable variable(threads);
  refhost::Host mineHost(*mine);
  refhost::Host singleHost(*single);
  auto writeWith = [&](refhost::Host* host) {
    // A host's heap grows blocks in place where it can.
    host->faults.moveOnResize = false;
    return [host, &out, &px, &source, runLength] {
      host->SetCompression(runLength);
      if (!host->OpenWrite(out)) return false;
      const int16_t code = host->Write(px.mode, px.rows, px.cols, px.depth, px.planes, source);
      host->CloseFile();
      return code == ResultOk;
    };
  };
  TimePaired(state, px, blocks, std::function<bool()>(writeWith(&mineHost)),
             std::function<bool()>(writeWith(&singleHost)), threads != 1);
  ::unlink(out.c_str());
  state.SetLabel(CountWords(threads) + (blocks == Blocks::Fresh ? ", fresh blocks" : "") +
                 ", in turns with one thread; file " +
                 Mebibytes(ReferenceOf(*image, runLength).size()));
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
                ->UseManualTime();
          }
        }
      }
    }
  }
}

}  // namespace sgibench
