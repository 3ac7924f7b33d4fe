// The reference host's own cost: a run-length write of 32 x 32 pixels in
// 32767 planes, where the packed data grows by one plane's bytes per plane,
// so a host that moved the block on every resize would copy quadratically.
// The baseline copies the same pixel bytes once.
#include <cstring>
#include <string>
#include <vector>

#include "bench/Bench.h"

namespace sgibench {

namespace {

constexpr int ManyPlanes = 32767;
constexpr int Side = 32;
const char* const ManyPlanesName = "many-planes-32x32x32767";

uint8_t ManyPlanesSample(int plane, int x, int y) {
  return static_cast<uint8_t>((x * 73 + y * 151 + plane * 29) ^ (x * y));
}

void ManyPlanesWrite(benchmark::State& state) {
  std::string why;
  const refhost::Module* module = LoadedModule(&why);
  if (!module) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string out = OutputPath(std::string("out-") + ManyPlanesName + ".sgi");
  refhost::Host host(*module);
  host.faults.moveOnResize = false;
  const refhost::PlaneSource source = [](int plane, uint8_t* data, const FormatParams& p) {
    for (int y = 0; y < Side; ++y) {
      for (int x = 0; x < Side; ++x) data[y * p.rowStride + x] = ManyPlanesSample(plane, x, y);
    }
  };
  for (auto _ : state) {
    host.SetCompression(true);
    if (!host.OpenWrite(out)) {
      state.SkipWithError("cannot create the output file");
      break;
    }
    const int16_t code = host.Write(ModeRGB, Side, Side, 8, ManyPlanes, source);
    host.CloseFile();
    if (code != ResultOk) {
      state.SkipWithError(refhost::ResultText(code));
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Side * Side * ManyPlanes);
  state.SetLabel("module; reference host growing blocks in place");
}

void ManyPlanesMemcpy(benchmark::State& state) {
  const size_t bytes = size_t{Side} * Side * ManyPlanes;
  std::vector<uint8_t> from(bytes, 7), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace

void RegisterHostBenchmarks() {
  const std::string name = ManyPlanesName;
  benchmark::RegisterBenchmark(("write/" + name + "/rle/sgi").c_str(), ManyPlanesWrite)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("mem/" + name + "/memcpy").c_str(), ManyPlanesMemcpy)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace sgibench
