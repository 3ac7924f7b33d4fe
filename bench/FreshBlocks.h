// Fresh memory for the rows that measure a host without a block cache, and
// the page-fault count that shows it was fresh.
//
// The bench's heap is warm by default: a released block goes back to the C
// heap and the next operation gets the same, already mapped pages. A fresh
// row runs its whole timing loop on a thread of its own, whose malloc arena
// holds no large block, with mappings allowed: every block of 128 KiB or
// more that the reference host takes from the C heap is then a new mapping,
// and its release unmaps it, as glibc's defaults give a host that keeps
// nothing between operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

namespace sgibench {

// Sets up the C heap for the run, warm or with glibc's defaults, and starts
// the fresh rows' thread. Called once, before any row.
void PrepareHeap(bool coldHeap);

// Runs body on the fresh rows' thread, large blocks as new mappings; returns
// when it has run.
void RunWithFreshBlocks(const std::function<void()>& body);

// Minor page faults of the whole process so far.
int64_t MinorFaults();

// Puts faults per iteration and MiB of pixel bytes on the row, as the
// counter "faults/MiB".
void ReportFaults(benchmark::State& state, int64_t faults, size_t pixelBytes);

// Empty when a fresh row faulted as a block of blockBytes that is new every
// iteration must; else why the row measured warm memory.
std::string WarmPagesCheck(const benchmark::State& state, int64_t faults, size_t blockBytes);

}  // namespace sgibench
