// Run-length reads of files laid out otherwise than the module writes them,
// each against a plain read() of the same file's bytes in the same row: a
// 3000 x 3000 RGBA photo with its rows row by row across the planes (as
// ImageMagick writes them) beside the same image in the module's own layout,
// and the worst crafted layout found (32767 planes of 64 one-sample rows,
// the rows 256 KiB apart, each shared by every plane).
//
//   read/<layout>/rle/sgi     the module's whole read through the reference
//                             host, kept blocks; counters: x-read() (its time
//                             over the plain read's, timed in the same row
//                             after it) and file-reads (the bytes it took
//                             from the file over the file's size, rchar)
//   read/<layout>/rle/read()  one read() of the whole file into a warm buffer
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/Bench.h"

namespace sgibench {

namespace {

uint32_t Be32(const std::vector<uint8_t>& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

void PutBe32(std::vector<uint8_t>* bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    (*bytes)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A run-length file's rows placed again, bottom row of every plane first,
// then the next row of every plane: the same rows, ImageMagick's layout.
std::vector<uint8_t> Interleaved(const std::vector<uint8_t>& file) {
  const uint32_t rows = (uint32_t{file[8]} << 8) | file[9];
  const uint32_t planes = (uint32_t{file[10]} << 8) | file[11];
  const size_t entries = size_t{rows} * planes;
  const size_t lengths = 512 + 4 * entries;
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<long>(512 + 8 * entries));
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t p = 0; p < planes; ++p) {
      const size_t e = size_t{p} * rows + y;
      const uint32_t start = Be32(file, 512 + 4 * e);
      const uint32_t length = Be32(file, lengths + 4 * e);
      PutBe32(&out, 512 + 4 * e, static_cast<uint32_t>(out.size()));
      out.insert(out.end(), file.begin() + start, file.begin() + start + length);
    }
  }
  return out;
}

// planes planes of rows rows of one sample, the rows apart bytes apart from
// the packed data's first byte on, every plane's row y at the same bytes.
std::vector<uint8_t> FarApartShared(uint32_t planes, uint32_t rows, uint32_t apart) {
  const size_t entries = size_t{rows} * planes;
  const uint32_t packedStart = static_cast<uint32_t>(512 + 8 * entries);
  std::vector<uint8_t> out(packedStart + size_t{rows} * apart, 0);
  out[0] = 0x01;
  out[1] = 0xDA;
  out[2] = 1;  // run-length
  out[3] = 1;
  out[5] = 3;
  out[7] = 1;  // xsize
  out[8] = static_cast<uint8_t>(rows >> 8);
  out[9] = static_cast<uint8_t>(rows);
  out[10] = static_cast<uint8_t>(planes >> 8);
  out[11] = static_cast<uint8_t>(planes);
  out[19] = 255;  // pixmax
  for (uint32_t p = 0; p < planes; ++p) {
    for (uint32_t y = 0; y < rows; ++y) {
      const size_t e = size_t{p} * rows + y;
      PutBe32(&out, 512 + 4 * e, packedStart + y * apart);
      PutBe32(&out, 512 + 4 * entries + 4 * e, 3);
    }
  }
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* row = &out[packedStart + size_t{y} * apart];
    row[0] = 1;  // a run of one sample, then the terminator
    row[1] = static_cast<uint8_t>(y);
  }
  return out;
}

constexpr const char* kLayoutNames[] = {"rgba8_photo_3000_own", "rgba8_photo_3000_interleaved",
                                        "crafted_far_apart_shared", "crafted_dense_shared"};
constexpr size_t kLayouts = sizeof(kLayoutNames) / sizeof(kLayoutNames[0]);

struct LayoutCase {
  std::string path;
  uint64_t bytes = 0;
  std::string error;
};

const ImageCase kRgbaPhoto{"rgba8_photo_3000", ModeRGB, 4, 8, Content::Photo, 3000};

std::vector<uint8_t> LayoutFile(size_t which) {
  if (which == 2) return FarApartShared(32767, 64, 256 * 1024);
  if (which == 3) return FarApartShared(32767, 64, 3);
  const std::vector<uint8_t> own = EncodeSgi(PixelsOf(kRgbaPhoto), true);
  if (which == 0) return own;
  return Interleaved(own);
}

// The file of a layout, written on its first row.
const LayoutCase& CaseOf(size_t which) {
  static LayoutCase cases[kLayouts];
  LayoutCase& made = cases[which];
  if (made.path.empty()) {
    made.path = OutputPath(std::string("layout-") + kLayoutNames[which] + ".sgi");
    const std::vector<uint8_t> bytes = LayoutFile(which);
    made.bytes = bytes.size();
    if (!WriteWholeFile(made.path, bytes)) made.error = "cannot write the file";
  }
  return made;
}

uint64_t BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

bool ReadWhole(const LayoutCase& file, std::vector<uint8_t>* buffer) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, buffer->data(), buffer->size());
  ::close(fd);
  return got == static_cast<ssize_t>(buffer->size());
}

void PlainLayoutRead(benchmark::State& state, size_t which) {
  const LayoutCase& file = CaseOf(which);
  if (!file.error.empty()) {
    state.SkipWithError(file.error.c_str());
    return;
  }
  std::vector<uint8_t> buffer = TouchedBuffer(file.bytes);
  for (auto _ : state) {
    if (!ReadWhole(file, &buffer)) {
      state.SkipWithError("read() came up short");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
  state.SetLabel("read() of the " + Mebibytes(file.bytes) + " file");
}

void ModuleLayoutRead(benchmark::State& state, size_t which) {
  const LayoutCase& file = CaseOf(which);
  std::string why;
  const refhost::Module* module = LoadedModule(&why);
  if (module == nullptr || !file.error.empty()) {
    state.SkipWithError(module == nullptr ? why.c_str() : file.error.c_str());
    return;
  }
  refhost::Host host(*module);
  const refhost::PlaneSink sink = [](int, const uint8_t* data, const FormatParams&) {
    benchmark::DoNotOptimize(data[0]);
    return true;
  };
  uint64_t fileReads = 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!host.OpenRead(file.path)) {
      state.SkipWithError("cannot open the file");
      break;
    }
    const uint64_t before = BytesReadSoFar();
    const int16_t code = host.Read(sink);
    fileReads += BytesReadSoFar() - before;
    host.CloseFile();
    if (code != ResultOk) {
      state.SkipWithError(refhost::ResultText(code));
      break;
    }
  }
  const double moduleTime = std::chrono::duration<double>(Clock::now() - start).count();
  if (state.error_occurred() || state.iterations() == 0) return;
  // The baseline, as many times, in the same process right after.
  std::vector<uint8_t> buffer = TouchedBuffer(file.bytes);
  const Clock::time_point plainStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    if (!ReadWhole(file, &buffer)) break;
  }
  const double plainTime = std::chrono::duration<double>(Clock::now() - plainStart).count();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["x-read()"] = plainTime > 0 ? moduleTime / plainTime : 0;
  state.counters["file-reads"] =
      static_cast<double>(fileReads) / iterations / static_cast<double>(file.bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
  state.SetLabel("module, kept blocks; file " + Mebibytes(file.bytes));
}

}  // namespace

void RegisterLayoutBenchmarks() {
  for (size_t i = 0; i < kLayouts; ++i) {
    const std::string stem = std::string("read/") + kLayoutNames[i] + "/rle/";
    benchmark::RegisterBenchmark((stem + "sgi").c_str(), ModuleLayoutRead, i)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((stem + "read()").c_str(), PlainLayoutRead, i)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace sgibench
