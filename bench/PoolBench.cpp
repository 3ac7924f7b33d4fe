// The worker pool alone: what one batch costs, and how a memory-bound pass
// over a block scales with the pool's threads, each against the same work on
// the calling thread in the same process.
//   pool/batch/<threads>          one batch of <threads> empty tasks
//   pool/sum/<size>/<threads>     a block summed in 64 KiB tasks on <threads> threads
//   pool/sum/<size>/serial        the same tasks in a plain loop
//   pool/cold/<us>/<threads>      what an operation pays: workers started for
//                                 one batch of <us> microseconds of arithmetic
//                                 (4 tasks a thread) and retired after it
//   pool/cold/<us>/serial         the same tasks in a plain loop
// Compare rows of one run as ratios; the machine is shared.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Sgi/cores/WorkerPool.h"

namespace {

constexpr size_t SliceBytes = 64 << 10;

struct Sum {
  const uint64_t* words = nullptr;
  size_t wordsPerSlice = 0;
  size_t totalWords = 0;
  std::vector<uint64_t> partial;  // one per task, so no two tasks share a line
};

void SumSlice(void* context, int32_t index) {
  auto* s = static_cast<Sum*>(context);
  const size_t from = static_cast<size_t>(index) * s->wordsPerSlice;
  size_t to = from + s->wordsPerSlice;
  if (to > s->totalWords) to = s->totalWords;
  uint64_t acc = 0;
  for (size_t i = from; i < to; ++i) acc += s->words[i];
  s->partial[static_cast<size_t>(index) * 8] = acc;
}

void Nothing(void*, int32_t) {}

// Arithmetic that touches no memory: steps of a xorshift chain.
uint32_t Steps(uint32_t x, uint64_t steps) {
  for (uint64_t i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
  }
  return x;
}

// Steps a microsecond, measured once.
uint64_t StepsPerMicrosecond() {
  static const uint64_t steps = [] {
    constexpr uint64_t Trial = 20'000'000;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Steps(1, Trial));
    const auto took = std::chrono::steady_clock::now() - start;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    return Trial / static_cast<uint64_t>(us < 1 ? 1 : us);
  }();
  return steps;
}

struct Spin {
  uint64_t stepsPerTask = 0;
  std::vector<uint32_t> out;  // one per task, a line apart
};

void SpinTask(void* context, int32_t index) {
  auto* s = static_cast<Spin*>(context);
  s->out[static_cast<size_t>(index) * 16] =
      Steps(static_cast<uint32_t>(index) + 1, s->stepsPerTask);
}

// threads 0: the plain loop.
void ColdBatch(benchmark::State& state, int64_t microseconds, int32_t threads) {
  const int32_t tasks = 4 * (threads > 0 ? threads : 1);
  Spin s;
  s.stepsPerTask =
      StepsPerMicrosecond() * static_cast<uint64_t>(microseconds) / static_cast<uint64_t>(tasks);
  s.out.assign(static_cast<size_t>(tasks) * 16, 0);
  StopWorkers();
  if (threads > 0) {
    StartWorkers(threads);
    RetireWorkers();
  }
  for (auto _ : state) {
    if (threads > 0) {
      RunTasks(SpinTask, &s, tasks, threads);
      RetireWorkers();
    } else {
      for (int32_t i = 0; i < tasks; ++i) SpinTask(&s, i);
    }
    benchmark::DoNotOptimize(s.out.data());
  }
  StopWorkers();
}

// threads 0: the plain loop.
void SumBlock(benchmark::State& state, size_t bytes, int32_t threads) {
  std::vector<uint64_t> block(bytes / 8);
  for (size_t i = 0; i < block.size(); ++i) block[i] = i * 0x9E3779B97F4A7C15ull;
  Sum s;
  s.words = block.data();
  s.totalWords = block.size();
  s.wordsPerSlice = SliceBytes / 8;
  const int32_t tasks = static_cast<int32_t>((bytes + SliceBytes - 1) / SliceBytes);
  s.partial.assign(static_cast<size_t>(tasks) * 8, 0);
  StopWorkers();
  if (threads > 0) StartWorkers(threads);
  for (auto _ : state) {
    if (threads > 0) {
      RunTasks(SumSlice, &s, tasks);
    } else {
      for (int32_t i = 0; i < tasks; ++i) SumSlice(&s, i);
    }
    benchmark::DoNotOptimize(s.partial.data());
    benchmark::ClobberMemory();
  }
  StopWorkers();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void OneBatch(benchmark::State& state, int32_t threads) {
  StopWorkers();
  StartWorkers(threads);
  for (auto _ : state) RunTasks(Nothing, nullptr, threads);
  StopWorkers();
}

std::vector<int32_t> ThreadCounts() {
  std::vector<int32_t> counts;
  const int32_t all = PoolSize(UsableProcessors(), nullptr);
  for (int32_t t : {1, 2, 4, 8}) {
    if (t < all) counts.push_back(t);
  }
  counts.push_back(all);
  return counts;
}

void Register() {
  for (int32_t threads : ThreadCounts()) {
    if (threads < 2) continue;
    benchmark::RegisterBenchmark(("pool/batch/" + std::to_string(threads)).c_str(), OneBatch,
                                 threads)
        ->UseRealTime();
  }
  for (const int64_t us : {50, 200, 1000}) {
    const std::string stem = "pool/cold/" + std::to_string(us) + "us/";
    benchmark::RegisterBenchmark((stem + "serial").c_str(), ColdBatch, us, 0)->UseRealTime();
    for (int32_t threads : ThreadCounts()) {
      if (threads < 2) continue;
      benchmark::RegisterBenchmark((stem + std::to_string(threads)).c_str(), ColdBatch, us, threads)
          ->UseRealTime();
    }
  }
  for (size_t bytes : {size_t{256} << 10, size_t{1} << 20, size_t{4} << 20, size_t{48} << 20}) {
    const std::string stem = "pool/sum/" + std::to_string(bytes >> 10) + "KiB/";
    benchmark::RegisterBenchmark((stem + "serial").c_str(), SumBlock, bytes, 0)->UseRealTime();
    for (int32_t threads : ThreadCounts()) {
      benchmark::RegisterBenchmark((stem + std::to_string(threads)).c_str(), SumBlock, bytes,
                                   threads)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
