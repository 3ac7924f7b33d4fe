// The module's kernels alone, over every row of the test images: the row
// packers, the packet decoders, the 16-bit scaling, and the row reversal.
// Each is built only when its header exists, so the benchmarks build before
// the module's pieces land.
#include <cstring>
#include <string>
#include <vector>

#include "bench/Bench.h"

#if __has_include("Sgi/write/PackRow.h")
#include "Sgi/write/PackRow.h"
#define SGI_BENCH_HAVE_PACKROW 1
#endif
#if __has_include("Sgi/write/ScaleSamples16.h")
#include "Sgi/write/ScaleSamples16.h"
#define SGI_BENCH_HAVE_SCALE16 1
#endif
#if __has_include("Sgi/write/WriteKernels.h")
#include "Sgi/write/WriteKernels.h"
#define SGI_BENCH_HAVE_WRITEKERNELS 1
#endif
#if __has_include("Sgi/read/PacketDecoder.h")
#include "Sgi/read/PacketDecoder.h"
#define SGI_BENCH_HAVE_DECODER 1
#endif
#if __has_include("Sgi/read/RowOrder.h")
#include "Sgi/read/RowOrder.h"
#define SGI_BENCH_HAVE_ROWORDER 1
#endif

namespace sgibench {
namespace {

void Rate(benchmark::State& state, const Pixels& px, const std::string& label) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel(label);
}

const ImageCase* CaseNamed(const char* name) {
  for (const ImageCase& image : ImageCases()) {
    if (std::strcmp(image.name, name) == 0) return &image;
  }
  return nullptr;
}

#if defined(SGI_BENCH_HAVE_PACKROW)

using Pack8 = uint32_t (*)(const uint8_t*, int32_t, uint8_t*);
using Pack16 = uint32_t (*)(const uint16_t*, int32_t, uint16_t*);

// Every row of every plane packed one after another into one block, as the
// writer packs a plane.
void PackRows(benchmark::State& state, const ImageCase* image, Pack8 pack8, Pack16 pack16,
              const char* label) {
  const Pixels& px = PixelsOf(*image);
  const size_t rowUnits = 2 * static_cast<size_t>(px.cols) + 3;
  std::vector<uint8_t> out = TouchedBuffer(rowUnits * px.rows * (px.depth / 8) + 16);
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (int p = 0; p < px.planes; ++p) {
      uint8_t* at = out.data();
      for (int y = 0; y < px.rows; ++y) {
        const uint8_t* row = px.plane[p].data() + static_cast<size_t>(y) * px.rowStride;
        uint32_t bytes;
        if (px.depth == 16) {
          bytes = pack16(reinterpret_cast<const uint16_t*>(row), px.cols,
                         reinterpret_cast<uint16_t*>(at));
        } else {
          bytes = pack8(row, px.cols, at);
        }
        at += bytes;
        packed += bytes;
      }
    }
    benchmark::DoNotOptimize(packed);
    benchmark::ClobberMemory();
  }
  Rate(state, px, std::string(label) + "; packs to " + Mebibytes(packed));
}

#endif

#if defined(SGI_BENCH_HAVE_DECODER)

using Decode = int16_t (*)(const uint8_t*, const uint8_t*, uint8_t*, uint32_t);

// Every row of the reference run-length file decoded top row first into one
// plane buffer, as the reader does.
void DecodeRowsWith(benchmark::State& state, const ImageCase* image, Decode decode8,
                    Decode decode16, const char* label) {
  const Pixels& px = PixelsOf(*image);
  const std::vector<uint8_t>& file = ReferenceOf(*image, true);
  const uint32_t rows = static_cast<uint32_t>(px.rows);
  const uint8_t* end = file.data() + file.size();
  std::vector<uint32_t> offsets(static_cast<size_t>(px.planes) * rows);
  for (size_t k = 0; k < offsets.size(); ++k) {
    const uint8_t* e = &file[512 + 4 * k];
    offsets[k] = (uint32_t{e[0]} << 24) | (uint32_t{e[1]} << 16) | (uint32_t{e[2]} << 8) | e[3];
  }
  std::vector<uint8_t> plane = TouchedBuffer(px.PlaneBytes());
  for (auto _ : state) {
    for (uint32_t p = 0; p < static_cast<uint32_t>(px.planes); ++p) {
      for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* in = file.data() + offsets[p * rows + (rows - 1 - r)];
        uint8_t* out = plane.data() + static_cast<size_t>(r) * px.rowStride;
        const int16_t code = px.depth == 16 ? decode16(in, end, out, static_cast<uint32_t>(px.cols))
                                            : decode8(in, end, out, static_cast<uint32_t>(px.cols));
        if (code != ResultOk) {
          state.SkipWithError("the decoder refused the reference file");
          return;
        }
      }
    }
    benchmark::ClobberMemory();
  }
  Rate(state, px,
       std::string(px.depth == 16 ? "DecodeRow16" : "DecodeRow8") + " " + label + " from " +
           Mebibytes(file.size()) + " in memory");
}

void DecodeRows(benchmark::State& state, const ImageCase* image) {
  DecodeRowsWith(state, image, DecodeRow8, DecodeRow16, "dispatching entry");
}

#endif

// Bytes of a block that stays in the processor's second-level cache.
constexpr size_t CachedBlock = 128 * 1024;

#if defined(SGI_BENCH_HAVE_SCALE16)

using Scale = void (*)(const uint16_t*, uint32_t, uint16_t*);

// The whole image's samples, plane by plane, in place or into a second
// buffer. In place, the values drift out of the host's range after the first
// pass; the work per sample is the same.
void ScaleRows(benchmark::State& state, const ImageCase* image, Scale scale, bool inPlace,
               const char* label) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> source = TouchedBuffer(px.PlaneBytes());
  std::vector<uint8_t> target = TouchedBuffer(inPlace ? 0 : px.PlaneBytes());
  std::memcpy(source.data(), px.plane[0].data(), px.PlaneBytes());
  const uint32_t count = static_cast<uint32_t>(px.PlaneBytes() / 2);
  auto* src = reinterpret_cast<uint16_t*>(source.data());
  auto* dst = inPlace ? src : reinterpret_cast<uint16_t*>(target.data());
  for (auto _ : state) {
    for (int p = 0; p < px.planes; ++p) scale(src, count, dst);
    benchmark::ClobberMemory();
  }
  Rate(state, px, std::string(label) + (inPlace ? ", in place" : ", into a second buffer"));
}

// The same samples in place, a cache-resident block at a time: each block
// scaled again and again, as many bytes in all as the whole image. What the
// kernel does where memory does not limit it.
void ScaleCached(benchmark::State& state, const ImageCase* image, Scale scale, const char* label) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> block = TouchedBuffer(CachedBlock);
  std::memcpy(block.data(), px.plane[0].data(), CachedBlock);
  auto* samples = reinterpret_cast<uint16_t*>(block.data());
  const size_t passes = px.PixelBytes() / CachedBlock;
  for (auto _ : state) {
    for (size_t k = 0; k < passes; ++k) scale(samples, CachedBlock / 2, samples);
    benchmark::ClobberMemory();
  }
  Rate(state, px,
       std::string(label) + ", in place, " + std::to_string(CachedBlock / 1024) + " KiB at a time");
}

#endif

// memcpy between two cache-resident blocks, as many bytes in all as the
// image: the baseline of the cached kernels.
void MemcpyCached(benchmark::State& state, const ImageCase* image) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> from = TouchedBuffer(CachedBlock);
  std::vector<uint8_t> to = TouchedBuffer(CachedBlock);
  const size_t passes = px.PixelBytes() / CachedBlock;
  for (auto _ : state) {
    for (size_t k = 0; k < passes; ++k) {
      std::memcpy(to.data(), from.data(), CachedBlock);
      benchmark::ClobberMemory();
    }
  }
  Rate(state, px, "memcpy, " + std::to_string(CachedBlock / 1024) + " KiB at a time");
}

#if defined(SGI_BENCH_HAVE_DECODER)

// Only the chain of counts of every row, one row at a time: each count's
// address waits on the one before. No decoder that takes a row's packets in
// order can be faster than this walk.
void CountChain8(benchmark::State& state, const ImageCase* image) {
  const Pixels& px = PixelsOf(*image);
  const std::vector<uint8_t>& file = ReferenceOf(*image, true);
  const size_t rowCount = static_cast<size_t>(px.planes) * static_cast<size_t>(px.rows);
  std::vector<const uint8_t*> starts(rowCount);
  for (size_t k = 0; k < rowCount; ++k) {
    const uint8_t* e = &file[512 + 4 * k];
    starts[k] = file.data() +
                ((uint32_t{e[0]} << 24) | (uint32_t{e[1]} << 16) | (uint32_t{e[2]} << 8) | e[3]);
  }
  uint64_t packets = 0;
  for (auto _ : state) {
    packets = 0;
    for (const uint8_t* in : starts) {
      for (uint64_t count = *in; (count & 0x7F) != 0; count = *in) {
        uint64_t advance = count - 0x7F;  // a literal: its n values and the count
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        const uint64_t run = 2;
        __asm__("cmp $0x80, %[count]\n\tcmovb %[run], %[advance]"
                : [advance] "+r"(advance)
                : [count] "r"(count), [run] "r"(run)
                : "cc");
#else
        if (count < 0x80) advance = 2;
#endif
        in += advance;
        ++packets;
      }
    }
    benchmark::DoNotOptimize(packets);
  }
  state.counters["packets"] = static_cast<double>(packets);
  Rate(state, px, "the counts alone, one row at a time");
}

#endif

#if defined(SGI_BENCH_HAVE_SCALE16)

#endif

// The reversal that both verbatim paths make, three row copies per pair of
// rows through one scratch row. The module keeps its own in its .cpp files,
// so this is the same loop, built here.
void ReverseRowsCopy(benchmark::State& state, const ImageCase* image) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> plane = TouchedBuffer(px.PlaneBytes());
  std::vector<uint8_t> scratch = TouchedBuffer(static_cast<size_t>(px.rowStride));
  const size_t rowBytes = static_cast<size_t>(px.rowStride);
  for (auto _ : state) {
    for (int p = 0; p < px.planes; ++p) {
      for (int i = 0, j = px.rows - 1; i < j; ++i, --j) {
        uint8_t* top = plane.data() + static_cast<size_t>(i) * rowBytes;
        uint8_t* bottom = plane.data() + static_cast<size_t>(j) * rowBytes;
        std::memcpy(scratch.data(), top, rowBytes);
        std::memcpy(top, bottom, rowBytes);
        std::memcpy(bottom, scratch.data(), rowBytes);
      }
    }
    benchmark::ClobberMemory();
  }
  Rate(state, px, "bench's copy of the three-copy reversal (the module's is not in a header)");
}

#if defined(SGI_BENCH_HAVE_WRITEKERNELS)

// The writer's verbatim conversion: rows trade places pairwise, 16-bit
// samples scaled and put big-endian on the way (the middle row of an odd
// plane converted in place), one pass over the plane.
void ExchangeRowsKernel(benchmark::State& state, const ImageCase* image,
                        const writekernel::Kernels* kernels, const char* label) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> plane = TouchedBuffer(px.PlaneBytes());
  std::memcpy(plane.data(), px.plane[0].data(), px.PlaneBytes());
  const size_t rowBytes = static_cast<size_t>(px.rowStride);
  const size_t cols = static_cast<size_t>(px.cols);
  for (auto _ : state) {
    for (int p = 0; p < px.planes; ++p) {
      int i = 0;
      for (int j = px.rows - 1; i < j; ++i, --j) {
        uint8_t* top = plane.data() + static_cast<size_t>(i) * rowBytes;
        uint8_t* bottom = plane.data() + static_cast<size_t>(j) * rowBytes;
        if (px.depth == 16) {
          kernels->exchangeRowsToFile16(top, bottom, cols);
        } else {
          kernels->exchangeRows(top, bottom, rowBytes);
        }
      }
      if (px.depth == 16 && 2 * i == px.rows - 1) {
        kernels->toFile16(plane.data() + static_cast<size_t>(i) * rowBytes, cols);
      }
    }
    benchmark::ClobberMemory();
  }
  Rate(state, px, label);
}

// The byte swap of the 16-bit packed data before it is written, in place.
void SwapBytesKernel(benchmark::State& state, const ImageCase* image,
                     const writekernel::Kernels* kernels, const char* label) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> plane = TouchedBuffer(px.PlaneBytes());
  std::memcpy(plane.data(), px.plane[0].data(), px.PlaneBytes());
  for (auto _ : state) {
    for (int p = 0; p < px.planes; ++p) kernels->swapBytes16(plane.data(), px.PlaneBytes() / 2);
    benchmark::ClobberMemory();
  }
  Rate(state, px, label);
}

#endif

#if defined(SGI_BENCH_HAVE_ROWORDER)

using Reverse = void (*)(uint8_t*, uint64_t, uint64_t, uint8_t*, uint64_t);

// The module's own reversal of a verbatim plane, 16-bit samples swapped in
// the same pass.
void ReverseRowsModule(benchmark::State& state, const ImageCase* image, Reverse reverse,
                       const char* label) {
  const Pixels& px = PixelsOf(*image);
  std::vector<uint8_t> plane = TouchedBuffer(px.PlaneBytes());
  std::vector<uint8_t> scratch = TouchedBuffer(static_cast<size_t>(px.rowStride));
  const uint64_t swapBytes = px.depth == 16 ? 2 * static_cast<uint64_t>(px.cols) : 0;
  for (auto _ : state) {
    for (int p = 0; p < px.planes; ++p) {
      reverse(plane.data(), static_cast<uint64_t>(px.rows), static_cast<uint64_t>(px.rowStride),
              scratch.data(), swapBytes);
    }
    benchmark::ClobberMemory();
  }
  Rate(state, px,
       std::string(label) + (swapBytes != 0 ? ", samples swapped on the way" : ", as they lie"));
}

#endif

void Register(const std::string& name, void (*fn)(benchmark::State&, const ImageCase*),
              const ImageCase* image) {
  benchmark::RegisterBenchmark(name.c_str(), fn, image)->UseRealTime();
}

}  // namespace

void RegisterKernelBenchmarks() {
  const ImageCase* rgb16 = CaseNamed("rgb16_photo");
#if defined(SGI_BENCH_HAVE_PACKROW)
  for (const ImageCase& image : ImageCases()) {
    const std::string stem = std::string("kernel/PackRow") + (image.depth == 16 ? "16" : "8");
    benchmark::RegisterBenchmark((stem + "/" + image.name).c_str(), PackRows, &image, PackRow8,
                                 PackRow16, "dispatching entry")
        ->UseRealTime();
    benchmark::RegisterBenchmark((stem + "Scalar/" + image.name).c_str(), PackRows, &image,
                                 packrow::PackRow8Scalar, packrow::PackRow16Scalar,
                                 "one-by-one path")
        ->UseRealTime();
    if (packrow::HasAvx2()) {
      benchmark::RegisterBenchmark((stem + "Avx2/" + image.name).c_str(), PackRows, &image,
                                   packrow::PackRow8Avx2, packrow::PackRow16Avx2, "AVX2 path")
          ->UseRealTime();
    }
  }
#endif
#if defined(SGI_BENCH_HAVE_DECODER)
  for (const ImageCase& image : ImageCases()) {
    Register(std::string("kernel/DecodeRow") + (image.depth == 16 ? "16/" : "8/") + image.name,
             DecodeRows, &image);
    if (image.depth == 8)
      Register(std::string("kernel/CountChain8/") + image.name, CountChain8, &image);
    const std::string stem = std::string("kernel/DecodeRow") + (image.depth == 16 ? "16" : "8");
    benchmark::RegisterBenchmark((stem + "Baseline/" + image.name).c_str(), DecodeRowsWith, &image,
                                 packet::DecodeRow8Baseline, packet::DecodeRow16Baseline,
                                 "baseline path")
        ->UseRealTime();
    if (packet::HasAvx2()) {
      benchmark::RegisterBenchmark((stem + "Avx2/" + image.name).c_str(), DecodeRowsWith, &image,
                                   packet::DecodeRow8Avx2, packet::DecodeRow16Avx2, "AVX2 path")
          ->UseRealTime();
    }
  }
#endif
#if defined(SGI_BENCH_HAVE_ROWORDER)
  for (const ImageCase& image : ImageCases()) {
    benchmark::RegisterBenchmark((std::string("kernel/ReverseRowsModule/") + image.name).c_str(),
                                 ReverseRowsModule, &image, ReverseRows, "dispatching entry")
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        (std::string("kernel/ReverseRowsModuleBaseline/") + image.name).c_str(), ReverseRowsModule,
        &image, roworder::ReverseRowsBaseline, "baseline path")
        ->UseRealTime();
  }
#endif
#if defined(SGI_BENCH_HAVE_SCALE16)
  if (rgb16) {
    for (const bool inPlace : {true, false}) {
      const std::string where = inPlace ? "/inplace" : "/apart";
      benchmark::RegisterBenchmark(("kernel/ScaleSamples16/rgb16_photo" + where).c_str(), ScaleRows,
                                   rgb16, ScaleSamples16, inPlace, "dispatching entry")
          ->UseRealTime();
      benchmark::RegisterBenchmark(("kernel/ScaleSamples16Scalar/rgb16_photo" + where).c_str(),
                                   ScaleRows, rgb16, scale16::ScaleScalar, inPlace,
                                   "one-by-one path")
          ->UseRealTime();
      if (scale16::HasAvx2()) {
        benchmark::RegisterBenchmark(("kernel/ScaleSamples16Avx2/rgb16_photo" + where).c_str(),
                                     ScaleRows, rgb16, scale16::ScaleAvx2, inPlace, "AVX2 path")
            ->UseRealTime();
      }
    }
    benchmark::RegisterBenchmark("kernel/ScaleSamples16/rgb16_photo/inplace-cached", ScaleCached,
                                 rgb16, ScaleSamples16, "dispatching entry")
        ->UseRealTime();
    benchmark::RegisterBenchmark("kernel/Memcpy/rgb16_photo/cached", MemcpyCached, rgb16)
        ->UseRealTime();
  }
#endif
  for (const ImageCase& image : ImageCases()) {
    Register(std::string("kernel/ReverseRows/") + image.name, ReverseRowsCopy, &image);
  }
#if defined(SGI_BENCH_HAVE_WRITEKERNELS)
  struct KernelSet {
    const char* suffix;
    const writekernel::Kernels* kernels;
    const char* label;
  };
  std::vector<KernelSet> sets = {{"", &writekernel::Active(), "the set the writer runs"},
                                 {"Plain", &writekernel::PlainKernels, "one-by-one set"}};
  if (writekernel::HasAvx2()) sets.push_back({"Avx2", &writekernel::Avx2Kernels, "AVX2 set"});
  for (const KernelSet& set : sets) {
    for (const ImageCase& image : ImageCases()) {
      const std::string kind = image.depth == 16 ? "ExchangeRowsToFile16" : "ExchangeRows";
      benchmark::RegisterBenchmark(
          ("kernel/Reverse" + kind + set.suffix + "/" + image.name).c_str(), ExchangeRowsKernel,
          &image, set.kernels, set.label)
          ->UseRealTime();
    }
    if (rgb16) {
      benchmark::RegisterBenchmark(
          (std::string("kernel/SwapBytes16") + set.suffix + "/rgb16_photo").c_str(),
          SwapBytesKernel, rgb16, set.kernels, set.label)
          ->UseRealTime();
    }
  }
  // A write of stored samples: the same exchange with no scaling, beside
  // the scaling one above.
  for (const ImageCase& image : ImageCases()) {
    if (image.depth != 16) continue;
    benchmark::RegisterBenchmark(
        (std::string("kernel/ReverseExchangeRowsToFile16Stored/") + image.name).c_str(),
        ExchangeRowsKernel, &image, &StoredKernels(), "the set a write of stored samples runs")
        ->UseRealTime();
  }
#endif
  (void)rgb16;
}

}  // namespace sgibench
