// Whole reads and writes through the module loaded by the reference host, and
// the baselines of the same byte counts: memcpy, memset, read(), read() with
// a memcpy, write().
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/Bench.h"

namespace sgibench {

// Times whole-file reads and writes through the loaded module beside plain memory and file calls
// of matching size, and registers a row for each. Module rows first need a loaded module and an
// empty check string, then hand their entire iteration loop to TimedLoop, which picks the thread
// it runs on and counts page faults around it. CopyTeam spreads the threaded memcpy rows over
// helpers that sleep between copies. Rows that reach their timing loop end in Finish, which
// credits pixel bytes whatever the size of the file, so the rates of one image compare directly.
std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

namespace {

// Must run after the timing loop, when iterations() holds the final count. The rate rests on pixel
// bytes: a 3 MiB packed file of a 12 MiB image counts as 12 MiB an iteration.
void Finish(benchmark::State& state, const Pixels& px, const std::string& label) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel(label);
}

void ModuleRead(benchmark::State& state, const ImageCase* image, bool runLength, Blocks blocks) {
  std::string why;
  const refhost::Module* module = LoadedModule(&why);
  // With no module, check is bound to why, and TimeModuleRead skips the row with that text.
  const std::string& check = module ? ModuleReadCheck(*image, runLength) : why;
  TimeModuleRead(state, *image, runLength, module, check, "module", blocks);
}

void ModuleWrite(benchmark::State& state, const ImageCase* image, bool runLength, Blocks blocks) {
  std::string why;
  const refhost::Module* module = LoadedModule(&why);
  // The output is checked once per process against the reference encoding.
  const std::string& check = module ? ModuleWriteCheck(*image, runLength) : why;
  // The suffix goes into the tag, which becomes part of the output's file name, as well as
  // choosing the kind of blocks.
  TimeModuleWrite(state, *image, runLength, module, check, "module",
                  std::string("sgi") + BlocksSuffix(blocks), blocks);
}

}  // namespace

// Takes the complete timing loop, not one iteration, and calls it once. For fresh blocks it runs
// on another thread while this one waits, so the loop may capture locals of the caller by
// reference.
void TimedLoop(benchmark::State& state, const Pixels& px, Blocks blocks,
               const std::function<void()>& loop) {
  // The count covers the whole process, so the difference taken on this thread includes the faults
  // of the fresh rows' thread.
  const int64_t before = MinorFaults();
  if (blocks == Blocks::Fresh) {
    RunWithFreshBlocks(loop);
  } else {
    loop();
  }
  const int64_t faults = MinorFaults() - before;
  ReportFaults(state, faults, px.PixelBytes());
  // A row that has already failed is not judged by its faults. The check uses one plane rather
  // than the whole image: an 8 MiB plane must show at least 8 / 4 = 2 faults an iteration, and
  // planes under 256 KiB are not judged.
  if (blocks == Blocks::Fresh && !state.error_occurred()) {
    const std::string warm = WarmPagesCheck(state, faults, px.PlaneBytes());
    if (!warm.empty()) state.SkipWithError(warm.c_str());
  }
}

namespace {

const char* HostWords(Blocks blocks) {
  return blocks == Blocks::Fresh ? ", fresh blocks" : "";
}

}  // namespace

// A null module needs its reason in check, since that is the only text a skipped row shows. The
// pixels and the file are looked up before the loop and stay outside the timing.
void TimeModuleRead(benchmark::State& state, const ImageCase& image, bool runLength,
                    const refhost::Module* module, const std::string& check, const std::string& who,
                    Blocks blocks) {
  const Pixels& px = PixelsOf(image);
  const SgiFile& file = FileOf(image, runLength);
  if (module == nullptr || !check.empty()) {
    state.SkipWithError(check.c_str());
    return;
  }
  // One host serves every iteration; opening, reading and closing are all inside the timed part.
  refhost::Host host(*module);
  // The sink takes the plane where the module left it: no copy.
  const refhost::PlaneSink sink = [](int, const uint8_t* data, const FormatParams&) {
    // Looking at one byte keeps the sink's own cost out of the result.
    benchmark::DoNotOptimize(data[0]);
    return true;
  };
  TimedLoop(state, px, blocks, [&] {
    for (auto _ : state) {
      if (!host.OpenRead(file.path)) {
        state.SkipWithError("cannot open the file");
        // SkipWithError does not leave a ranged for loop by itself, hence the break.
        break;
      }
      const int16_t code = host.Read(sink);
      // Closing comes before the code is examined, so a failed read does not leave the file open.
      host.CloseFile();
      if (code != ResultOk) {
        state.SkipWithError(refhost::ResultText(code));
        break;
      }
    }
  });
  Finish(state, px,
         who + HostWords(blocks) + "; file " + Mebibytes(file.bytes) + " by " + file.writtenBy);
}

void TimeModuleWrite(benchmark::State& state, const ImageCase& image, bool runLength,
                     const refhost::Module* module, const std::string& check,
                     const std::string& who, const std::string& tag, Blocks blocks) {
  const Pixels& px = PixelsOf(image);
  if (module == nullptr || !check.empty()) {
    state.SkipWithError(check.c_str());
    return;
  }
  // Image, storage and tag together name the file, so rows that differ in one of them do not
  // overwrite each other's output.
  const std::string out = OutputPath(std::string("out-") + image.name + "-" +
                                     StorageName(runLength) + "-" + tag + ".sgi");
  refhost::Host host(*module);
  // A host's heap grows blocks in place where it can; the reference host's
  // default of moving on every resize is a test of the module, not a cost.
  host.faults.moveOnResize = false;
  // The source hands over the host's plane: one copy into the module's
  // buffer, as a host that keeps its own image must do.
  const refhost::PlaneSource source = [&px](int plane, uint8_t* data, const FormatParams&) {
    // A plane number outside the image leaves the buffer untouched instead of indexing past
    // px.plane. The plane is copied as one block without consulting the format parameters, so the
    // module's rows must lie as those of px do.
    if (plane >= 0 && plane < px.planes) std::memcpy(data, px.plane[plane].data(), px.PlaneBytes());
  };
  TimedLoop(state, px, blocks, [&] {
    for (auto _ : state) {
      host.SetCompression(runLength);
      if (!host.OpenWrite(out)) {
        state.SkipWithError("cannot open the output");
        break;
      }
      const int16_t code = host.Write(px.mode, px.rows, px.cols, px.depth, px.planes, source);
      // The close is timed with the write, and happens on failure too.
      host.CloseFile();
      if (code != ResultOk) {
        state.SkipWithError(refhost::ResultText(code));
        break;
      }
    }
  });
  // The size shown is that of the reference encoding, not measured from the file just written.
  Finish(state, px,
         who + HostWords(blocks) + "; file " + Mebibytes(ReferenceOf(image, runLength).size()) +
             ", the source copies each plane in");
}

namespace {

void Memcpy(benchmark::State& state, const ImageCase* image) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> src = TouchedBuffer(px.PixelBytes());
  std::vector<uint8_t> dst = TouchedBuffer(px.PixelBytes());
  std::memset(src.data(), 0x5A, src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Nothing reads the copy, so this barrier keeps the compiler from dropping it.
    benchmark::ClobberMemory();
  }
  Finish(state, px, "memcpy of the pixel bytes");
}

// Processors this process may run on.
int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask respects limits set from outside: a process bound to 4 of 16 processors gets
  // 4. If the mask cannot be read, the answer is one.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Spins on value until it differs from old, then sleeps on it: a waiting
// thread catches the next copy within a few microseconds when it comes
// soon, and costs nothing when it does not.
template <typename T>
T AwaitChange(const std::atomic<T>& value, T old) {
  for (int spin = 0; spin < (1 << 14); ++spin) {
    const T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    _mm_pause();
  }
  for (;;) {
    // Whoever changes the value must also notify, or a sleeper may stay asleep. wait() returns no
    // value, so it is loaded again; if it has gone back to old by then, the loop sleeps once more.
    value.wait(old, std::memory_order_acquire);
    const T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
  }
}

// The calling thread and threads - 1 helpers, each copying a slice of whole
// pages. A copy is one new generation; the last helper done tells the
// caller.
class CopyTeam {
 public:
  // Helpers start in the body, after the atomics declared below helpers_ have been initialised;
  // starting them in the initialiser list would let Help read members that do not exist yet. A
  // team of one starts none.
  explicit CopyTeam(int threads) : threads_(threads) {
    for (int i = 1; i < threads_; ++i) helpers_.emplace_back([this, i] { Help(i); });
  }
  ~CopyTeam() {
    // stop_ is set before the release increment, so a helper that acquires the new generation also
    // sees the stop. The joins must finish before the members go away.
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }
  CopyTeam(const CopyTeam&) = delete;
  CopyTeam& operator=(const CopyTeam&) = delete;

  void Copy(uint8_t* to, const uint8_t* from, size_t bytes) {
    // These plain fields and pending_ are written before the generation moves, whose release
    // increment publishes them. Raising it earlier would let a helper copy with old pointers or
    // count down an old total. Only one Copy may run at a time.
    to_ = to;
    from_ = from;
    bytes_ = bytes;
    pending_.store(threads_ - 1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    Slice(0);
    // Reading zero with acquire makes the helpers' writes visible here. Returning sooner would let
    // the caller unmap memory still being written.
    for (int left = pending_.load(std::memory_order_acquire); left != 0;
         left = pending_.load(std::memory_order_acquire)) {
      AwaitChange(pending_, left);
    }
  }

 private:
  void Help(int index) {
    // Matches the initial generation_, so a helper that gets going only after the first Copy has
    // begun still sees 1 as new and joins in.
    uint32_t seen = 0;
    for (;;) {
      seen = AwaitChange(generation_, seen);
      if (stop_.load(std::memory_order_relaxed)) return;
      Slice(index);
      // With four threads pending_ goes 3, 2, 1, 0; only the helper whose fetch_sub returns 1
      // wakes the caller, which sleeps through the earlier steps.
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
    }
  }
  void Slice(int index) const {
    constexpr size_t Page = 4096;
    const size_t share = (bytes_ / static_cast<size_t>(threads_) + Page - 1) / Page * Page;
    // Both ends are clamped to the size, so small copies leave later helpers idle. For 5000 bytes
    // on 4 threads the share is 4096: slice 0 takes 0 to 4096, slice 1 takes 4096 to 5000, and
    // slices 2 and 3 are empty.
    const size_t from = std::min(bytes_, share * static_cast<size_t>(index));
    const size_t to = std::min(bytes_, from + share);
    if (to > from) std::memcpy(to_ + from, from_ + from, to - from);
  }

  // Counts the calling thread, so helpers_ holds one fewer.
  const int threads_;
  std::vector<std::thread> helpers_;
  std::atomic<uint32_t> generation_{0};
  std::atomic<int> pending_{0};
  std::atomic<bool> stop_{false};
  uint8_t* to_ = nullptr;
  const uint8_t* from_ = nullptr;
  size_t bytes_ = 0;
};

// memcpy of the pixel bytes on threads threads (0: every usable processor),
// into kept memory or into a new mapping every time, which the copy faults
// in and which is unmapped after it, as a host without a block cache gets.
void TeamMemcpy(benchmark::State& state, const ImageCase* image, int threads, Blocks blocks) {
  const Pixels& px = PixelsOf(*image);
  const size_t bytes = px.PixelBytes();
  const int team = threads == 0 ? UsableProcessors() : threads;
  std::vector<uint8_t> src = TouchedBuffer(bytes);
  std::memset(src.data(), 0x5A, src.size());
  std::vector<uint8_t> kept = TouchedBuffer(blocks == Blocks::Kept ? bytes : 0);
  // Started ahead of the loop to keep thread creation out of the timing, and declared after the
  // buffers so that the helpers are joined before these are freed.
  CopyTeam copiers(team);
  const int64_t before = MinorFaults();
  for (auto _ : state) {
    uint8_t* dst = kept.data();
    if (blocks == Blocks::Fresh) {
      void* mapped =
          mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        break;
      }
      dst = static_cast<uint8_t*>(mapped);
    }
    copiers.Copy(dst, src.data(), bytes);
    benchmark::ClobberMemory();
    // Mapping and unmapping are both part of the timed iteration.
    if (blocks == Blocks::Fresh) munmap(dst, bytes);
  }
  const int64_t faults = MinorFaults() - before;
  ReportFaults(state, faults, bytes);
  Finish(state, px,
         "memcpy of the pixel bytes on " + std::to_string(team) +
             (team == 1 ? " thread" : " threads") +
             (blocks == Blocks::Fresh ? " into a new mapping" : ""));
}

void Memset(benchmark::State& state, const ImageCase* image) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> dst = TouchedBuffer(px.PixelBytes());
  int value = 0;
  for (auto _ : state) {
    // The byte runs 1, 2, up to 255, then 0, so each pass stores something other than the pass
    // before.
    std::memset(dst.data(), ++value & 0xFF, dst.size());
    benchmark::ClobberMemory();
  }
  Finish(state, px, "memset of the pixel bytes");
}

// Makes a single read() call, so a short count is a failure, not a reason to continue. The buffer
// must hold the given number of bytes.
bool ReadFileInto(const std::string& path, uint8_t* buffer, size_t bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, buffer, bytes);
  ::close(fd);
  return got == static_cast<ssize_t>(bytes);
}

void PlainRead(benchmark::State& state, const ImageCase* image, bool runLength, bool copy) {
  const Pixels& px = PixelsOf(*image);
  const SgiFile& file = FileOf(*image, runLength);
  if (!file.error.empty()) {
    state.SkipWithError(file.error.c_str());
    return;
  }
  std::vector<uint8_t> buffer = TouchedBuffer(file.bytes);
  // Stays empty unless the row also copies.
  std::vector<uint8_t> target = TouchedBuffer(copy ? file.bytes : 0);
  for (auto _ : state) {
    if (!ReadFileInto(file.path, buffer.data(), buffer.size())) {
      state.SkipWithError("read() came up short");
      break;
    }
    if (copy) std::memcpy(target.data(), buffer.data(), buffer.size());
    benchmark::ClobberMemory();
  }
  Finish(state, px,
         std::string(copy ? "read() + memcpy" : "read()") + " of the " + Mebibytes(file.bytes) +
             " file");
}

void PlainWrite(benchmark::State& state, const ImageCase* image, bool runLength) {
  const Pixels& px = PixelsOf(*image);
  const std::vector<uint8_t>& bytes = ReferenceOf(*image, runLength);
  const std::string out =
      OutputPath(std::string("out-") + image->name + "-" + StorageName(runLength) + "-write.sgi");
  for (auto _ : state) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed open becomes -1, which never equals the size, so it ends in the same error as a
    // short write. There is no sync, so reaching the disk is not part of the time.
    const ssize_t put = fd < 0 ? -1 : ::write(fd, bytes.data(), bytes.size());
    if (fd >= 0) ::close(fd);
    if (put != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("write() came up short");
      break;
    }
  }
  Finish(state, px, "write() of the " + Mebibytes(bytes.size()) + " file");
}

}  // namespace

// Rows keep the address of their ImageCase, so the lists behind ImageCases() and SizedCases() must
// outlive the run. Each regular image gets 19 rows: 5 for memory and 7 for each of the two storage
// kinds.
void RegisterFileBenchmarks() {
  auto memcpyRows = [](const ImageCase& image) {
    const std::string stem = "mem/" + std::string(image.name) + "/memcpy";
    // Wall-clock time is needed because helpers and the fresh rows' thread do work that the
    // calling thread's processor time would miss.
    benchmark::RegisterBenchmark((stem + "-fresh").c_str(), TeamMemcpy, &image, 1, Blocks::Fresh)
        ->UseRealTime();
    benchmark::RegisterBenchmark((stem + "-tall").c_str(), TeamMemcpy, &image, 0, Blocks::Kept)
        ->UseRealTime();
    benchmark::RegisterBenchmark((stem + "-tall-fresh").c_str(), TeamMemcpy, &image, 0,
                                 Blocks::Fresh)
        ->UseRealTime();
  };
  for (const ImageCase& image : ImageCases()) {
    const std::string name = image.name;
    benchmark::RegisterBenchmark(("mem/" + name + "/memcpy").c_str(), Memcpy, &image)
        ->UseRealTime();
    memcpyRows(image);
    benchmark::RegisterBenchmark(("mem/" + name + "/memset").c_str(), Memset, &image)
        ->UseRealTime();
    for (const bool rle : {false, true}) {
      const std::string stem = name + "/" + StorageName(rle) + "/";
      for (const Blocks blocks : {Blocks::Kept, Blocks::Fresh}) {
        benchmark::RegisterBenchmark(("read/" + stem + "sgi" + BlocksSuffix(blocks)).c_str(),
                                     ModuleRead, &image, rle, blocks)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(("read/" + stem + "read()").c_str(), PlainRead, &image, rle,
                                   false)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("read/" + stem + "read+memcpy").c_str(), PlainRead, &image, rle,
                                   true)
          ->UseRealTime();
      for (const Blocks blocks : {Blocks::Kept, Blocks::Fresh}) {
        benchmark::RegisterBenchmark(("write/" + stem + "sgi" + BlocksSuffix(blocks)).c_str(),
                                     ModuleWrite, &image, rle, blocks)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(("write/" + stem + "write()").c_str(), PlainWrite, &image, rle)
          ->UseRealTime();
    }
  }
  // The extra sizes: the baselines of their thread rows.
  for (const ImageCase& image : SizedCases()) {
    const std::string name = image.name;
    benchmark::RegisterBenchmark(("mem/" + name + "/memcpy").c_str(), Memcpy, &image)
        ->UseRealTime();
    memcpyRows(image);
    // These sizes get run-length file rows only, and no module rows from here.
    const std::string stem = name + "/" + StorageName(true) + "/";
    benchmark::RegisterBenchmark(("read/" + stem + "read()").c_str(), PlainRead, &image, true,
                                 false)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("write/" + stem + "write()").c_str(), PlainWrite, &image, true)
        ->UseRealTime();
  }
}

}  // namespace sgibench
