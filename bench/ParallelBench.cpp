// Many small frames read through the image library by several threads at
// once: each read runs in a module instance of its own, up to the library's
// parallel setting. Rows:
//   frames/256x256-rgb/rle/lib-threads<N>                 the default setting
//   frames/256x256-rgb/rle/lib-threads<N>-one-at-a-time   sgi_set_parallel_operations(1)
// Every row reports frames per second (items) and their pixel bytes per
// second; its ratio to lib-threads1 in the same run is the figure.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sgiimage.h>

#include "bench/Bench.h"

namespace sgibench {

namespace {

constexpr int Side = 256;
constexpr int Frames = 400;

std::filesystem::path& FrameFolder() {
  static std::filesystem::path folder;
  return folder;
}

void RemoveFrames() {
  std::error_code ignored;
  if (!FrameFolder().empty()) std::filesystem::remove_all(FrameFolder(), ignored);
}

// Frames that differ from each other: smooth shading with some noise, as
// photographs give, written run-length once per run.
const std::vector<std::string>& FrameFiles() {
  static const std::vector<std::string> files = [] {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("sgi-bench-frames-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    FrameFolder() = folder;
    std::atexit(RemoveFrames);
    std::vector<std::string> paths;
    std::vector<uint8_t> pixels(static_cast<size_t>(Side) * Side * 3);
    uint32_t noise = 1;
    for (int f = 0; f < Frames; ++f) {
      for (int y = 0; y < Side; ++y) {
        for (int x = 0; x < Side; ++x) {
          noise = noise * 1664525u + 1013904223u;
          for (int c = 0; c < 3; ++c) {
            const int value =
                (x * (c + 1) + y * (3 - c) + f * 7) / 3 + static_cast<int>(noise >> 30);
            pixels[(static_cast<size_t>(y) * Side + x) * 3 + c] = static_cast<uint8_t>(value);
          }
        }
      }
      const sgi_pixels source{pixels.data(), pixels.size(), SGI_INTERLEAVED, 0, 0};
      const sgi_image image{Side, Side, 3, 8, 0, source};
      std::string path = (folder / ("frame" + std::to_string(f) + ".sgi")).string();
      if (sgi_write(nullptr, path.c_str(), &image, SGI_STORAGE_RLE, nullptr, nullptr) != SGI_OK)
        return std::vector<std::string>{};
      paths.push_back(std::move(path));
    }
    return paths;
  }();
  return files;
}

void ReadFrames(benchmark::State& state, int threads, int parallel) {
  const std::vector<std::string>& files = FrameFiles();
  if (files.empty()) {
    state.SkipWithError("cannot write the frames");
    return;
  }
  sgi_set_parallel_operations(parallel);
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    auto reader = [&] {
      std::vector<uint8_t> memory(static_cast<size_t>(Side) * Side * 3);
      const sgi_pixels target{memory.data(), memory.size(), SGI_INTERLEAVED, 0, 0};
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        if (sgi_read(nullptr, files[i].c_str(), &target, nullptr, nullptr, nullptr) != SGI_OK)
          failed = true;
      }
    };
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t) others.emplace_back(reader);
    reader();
    for (std::thread& thread : others) thread.join();
  }
  sgi_set_parallel_operations(0);
  if (failed) state.SkipWithError("a read failed");
  state.SetItemsProcessed(state.iterations() * Frames);
  state.SetBytesProcessed(state.iterations() * Frames * Side * Side * 3);
}

}  // namespace

void RegisterParallelBenchmarks() {
  for (const int threads : {1, 8}) {
    for (const int parallel : {0, 1}) {
      const std::string name = "frames/256x256-rgb/rle/lib-threads" + std::to_string(threads) +
                               (parallel == 1 ? "-one-at-a-time" : "");
      benchmark::RegisterBenchmark(name.c_str(), ReadFrames, threads, parallel)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

}  // namespace sgibench
