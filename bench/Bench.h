// Registration of the benchmark families. Names follow one scheme, which
// scripts/bench-table.py reads:
//   read/<image>/<storage>/<who>    whole read of the file; who = sgi, sgi-fresh, oiio, pillow,
//                                   read(), read+memcpy, lib-planar, lib-interleaved, lib-visit
//   write/<image>/<storage>/<who>   whole write of the file; who = sgi, sgi-fresh, oiio, pillow,
//                                   write(), lib-interleaved
//   mem/<image>/<who>               memcpy, memset of the image's pixel bytes; memcpy-fresh,
//                                   memcpy-tall, memcpy-tall-fresh
//   kernel/<name>/<image>           one kernel over every row of the image
//   matrix/<read|write>/<side>/<image>/<storage>/<who>
//                                   the thread matrix (--matrix), who = sgi-t<N>[-fresh]
//   frames/<image>/<storage>/<who>  many small frames read by several threads through the
//                                   image library; who = lib-threads<N>[-one-at-a-time]
// Every row reports the image's pixel bytes per second.
#pragma once

#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/BenchImages.h"
#include "bench/FreshBlocks.h"

namespace sgibench {

// Where the host of a whole read or write gets its blocks: the run's heap,
// which keeps released blocks warm for the next operation, or new mappings
// every time (FreshBlocks.h). Fresh rows carry the suffix "-fresh".
enum class Blocks { Kept, Fresh };

inline const char* BlocksSuffix(Blocks blocks) {
  return blocks == Blocks::Fresh ? "-fresh" : "";
}

void RegisterFileBenchmarks();
void RegisterRivalBenchmarks();
void RegisterPillowBenchmarks();
void RegisterKernelBenchmarks();
void RegisterHostBenchmarks();
void RegisterLibraryBenchmarks();  // the image library's rows
void RegisterThreadBenchmarks();
void RegisterMatrixBenchmarks();    // only with --matrix
void RegisterLayoutBenchmarks();    // run-length reads of other layouts
void RegisterParallelBenchmarks();  // many small frames on several threads (frames/...)

// A whole read or write of the image through module, timed; skipped with
// check when check is not empty or module is null. who starts the label;
// tag names the write's output file. Every row counts its page faults.
void TimeModuleRead(benchmark::State& state, const ImageCase& image, bool runLength,
                    const refhost::Module* module, const std::string& check, const std::string& who,
                    Blocks blocks);
void TimeModuleWrite(benchmark::State& state, const ImageCase& image, bool runLength,
                     const refhost::Module* module, const std::string& check,
                     const std::string& who, const std::string& tag, Blocks blocks);

// Runs loop on the calling thread or, for fresh blocks, on the fresh rows'
// thread; puts the page faults on the row and fails a fresh row whose plane
// buffer was not new every time.
void TimedLoop(benchmark::State& state, const Pixels& px, Blocks blocks,
               const std::function<void()>& loop);

inline const char* StorageName(bool runLength) {
  return runLength ? "rle" : "verbatim";
}

// "12.3 MiB"
std::string Mebibytes(uint64_t bytes);

}  // namespace sgibench
