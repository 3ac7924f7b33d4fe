// Whole reads and writes through the module loaded by the reference host, and
// the baselines of the same byte counts: memcpy, memset, read(), read() with
// a memcpy, write().
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/Bench.h"

namespace sgibench {

std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

namespace {

void Finish(benchmark::State& state, const Pixels& px, const std::string& label) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel(label);
}

void ModuleRead(benchmark::State& state, const ImageCase* image, bool runLength) {
  std::string why;
  const refhost::Module* module = LoadedModule(&why);
  const std::string& check = module ? ModuleReadCheck(*image, runLength) : why;
  TimeModuleRead(state, *image, runLength, module, check, "module");
}

void ModuleWrite(benchmark::State& state, const ImageCase* image, bool runLength) {
  std::string why;
  const refhost::Module* module = LoadedModule(&why);
  // The output is checked once per process against the reference encoding.
  const std::string& check = module ? ModuleWriteCheck(*image, runLength) : why;
  TimeModuleWrite(state, *image, runLength, module, check, "module", "sgi");
}

}  // namespace

void TimeModuleRead(benchmark::State& state, const ImageCase& image, bool runLength,
                    const refhost::Module* module, const std::string& check,
                    const std::string& who) {
  const Pixels& px = PixelsOf(image);
  const SgiFile& file = FileOf(image, runLength);
  if (module == nullptr || !check.empty()) {
    state.SkipWithError(check.c_str());
    return;
  }
  refhost::Host host(*module);
  // The sink takes the plane where the module left it: no copy.
  const refhost::PlaneSink sink = [](int, const uint8_t* data, const FormatParams&) {
    benchmark::DoNotOptimize(data[0]);
    return true;
  };
  for (auto _ : state) {
    if (!host.OpenRead(file.path)) {
      state.SkipWithError("cannot open the file");
      break;
    }
    const int16_t code = host.Read(sink);
    host.CloseFile();
    if (code != ResultOk) {
      state.SkipWithError(refhost::ResultText(code));
      break;
    }
  }
  Finish(state, px, who + "; file " + Mebibytes(file.bytes) + " by " + file.writtenBy);
}

void TimeModuleWrite(benchmark::State& state, const ImageCase& image, bool runLength,
                     const refhost::Module* module, const std::string& check,
                     const std::string& who, const std::string& tag) {
  const Pixels& px = PixelsOf(image);
  if (module == nullptr || !check.empty()) {
    state.SkipWithError(check.c_str());
    return;
  }
  const std::string out = OutputPath(std::string("out-") + image.name + "-" +
                                     StorageName(runLength) + "-" + tag + ".sgi");
  refhost::Host host(*module);
  // A host's heap grows blocks in place where it can; the reference host's
  // default of moving on every resize is a test of the module, not a cost.
  host.faults.moveOnResize = false;
  // The source hands over the host's plane: one copy into the module's
  // buffer, as a host that keeps its own image must do.
  const refhost::PlaneSource source = [&px](int plane, uint8_t* data, const FormatParams&) {
    if (plane >= 0 && plane < px.planes) std::memcpy(data, px.plane[plane].data(), px.PlaneBytes());
  };
  for (auto _ : state) {
    host.SetCompression(runLength);
    if (!host.OpenWrite(out)) {
      state.SkipWithError("cannot open the output");
      break;
    }
    const int16_t code = host.Write(px.mode, px.rows, px.cols, px.depth, px.planes, source);
    host.CloseFile();
    if (code != ResultOk) {
      state.SkipWithError(refhost::ResultText(code));
      break;
    }
  }
  Finish(state, px,
         who + "; file " + Mebibytes(ReferenceOf(image, runLength).size()) +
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
    benchmark::ClobberMemory();
  }
  Finish(state, px, "memcpy of the pixel bytes");
}

void Memset(benchmark::State& state, const ImageCase* image) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> dst = TouchedBuffer(px.PixelBytes());
  int value = 0;
  for (auto _ : state) {
    std::memset(dst.data(), ++value & 0xFF, dst.size());
    benchmark::ClobberMemory();
  }
  Finish(state, px, "memset of the pixel bytes");
}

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

void RegisterFileBenchmarks() {
  for (const ImageCase& image : ImageCases()) {
    const std::string name = image.name;
    benchmark::RegisterBenchmark(("mem/" + name + "/memcpy").c_str(), Memcpy, &image)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("mem/" + name + "/memset").c_str(), Memset, &image)
        ->UseRealTime();
    for (const bool rle : {false, true}) {
      const std::string stem = name + "/" + StorageName(rle) + "/";
      benchmark::RegisterBenchmark(("read/" + stem + "sgi").c_str(), ModuleRead, &image, rle)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("read/" + stem + "read()").c_str(), PlainRead, &image, rle,
                                   false)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("read/" + stem + "read+memcpy").c_str(), PlainRead, &image, rle,
                                   true)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("write/" + stem + "sgi").c_str(), ModuleWrite, &image, rle)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("write/" + stem + "write()").c_str(), PlainWrite, &image, rle)
          ->UseRealTime();
    }
  }
}

}  // namespace sgibench
