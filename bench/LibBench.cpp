// Whole reads and writes through the image library (libsgiimage), beside the
// module's own rows: the library adds the open, the quick test and the copy
// from the module's plane into the caller's memory (planar: one copy per
// plane; interleaved: the interleaving itself), on its own threads.
// Variants: -t1, the library's copies on the calling thread alone
// (sgi_set_copy_threads(1)); -fresh, a read into memory mapped anew for
// every read, as a program that allocates each image gets it (Python's
// arrays), so its page faults are counted in.
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <sgiimage.h>

#include "bench/Bench.h"

namespace sgibench {

namespace {

const char* LayoutName(int layout) {
  return layout == SGI_PLANAR ? "lib-planar" : "lib-interleaved";
}

// The library's copies on copyThreads threads (0: its default) for the
// row's life.
struct CopyThreadsFor {
  explicit CopyThreadsFor(int copyThreads) { sgi_set_copy_threads(copyThreads); }
  ~CopyThreadsFor() { sgi_set_copy_threads(0); }
};

// Variant suffixes and label words.
const char* VariantName(int copyThreads, bool fresh) {
  return fresh ? "-fresh" : copyThreads == 1 ? "-t1" : "";
}
const char* VariantWords(int copyThreads, bool fresh) {
  return fresh              ? ", fresh memory for every read"
         : copyThreads == 1 ? ", the library's copies on one thread"
                            : "";
}

void LibraryRead(benchmark::State& state, const ImageCase* image, bool runLength, int layout,
                 int copyThreads, bool fresh) {
  const Pixels& px = PixelsOf(*image);
  const SgiFile& file = FileOf(*image, runLength);
  const std::string& check = ModuleReadCheck(*image, runLength);
  if (!check.empty()) {
    state.SkipWithError(check.c_str());
    return;
  }
  const CopyThreadsFor threads(copyThreads);
  const size_t bytes = sgi_image_bytes(px.cols, px.rows, px.planes, px.depth);
  std::vector<uint8_t> target = TouchedBuffer(fresh ? 0 : bytes);
  const int64_t faultsBefore = MinorFaults();
  for (auto _ : state) {
    // Fresh: small pages, as the C heap maps a large block.
    void* memory = target.data();
    if (fresh) {
      memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) {
        state.SkipWithError("cannot map the target memory");
        break;
      }
    }
    const sgi_pixels pixels{memory, bytes, layout, 0, 0};
    sgi_error error{};
    const sgi_status status =
        sgi_read(nullptr, file.path.c_str(), &pixels, nullptr, nullptr, &error);
    benchmark::DoNotOptimize(memory);
    if (fresh) munmap(memory, bytes);
    if (status != SGI_OK) {
      state.SkipWithError(error.message);
      break;
    }
  }
  ReportFaults(state, MinorFaults() - faultsBefore, px.PixelBytes());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel(std::string("libsgiimage into ") +
                 (layout == SGI_PLANAR ? "planar" : "interleaved") + " memory" +
                 VariantWords(copyThreads, fresh));
}

// The planes where the module left them, as the module's own row takes them.
void LibraryVisit(benchmark::State& state, const ImageCase* image, bool runLength) {
  const Pixels& px = PixelsOf(*image);
  const SgiFile& file = FileOf(*image, runLength);
  const std::string& check = ModuleReadCheck(*image, runLength);
  if (!check.empty()) {
    state.SkipWithError(check.c_str());
    return;
  }
  const sgi_plane_visitor visit = [](void*, const sgi_info*, int, const void* data, size_t) {
    benchmark::DoNotOptimize(*static_cast<const uint8_t*>(data));
    return 0;
  };
  for (auto _ : state) {
    sgi_error error{};
    if (sgi_read_planes(nullptr, file.path.c_str(), visit, nullptr, nullptr, nullptr, &error) !=
        SGI_OK) {
      state.SkipWithError(error.message);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel("libsgiimage, each plane visited where the module left it");
}

void LibraryWrite(benchmark::State& state, const ImageCase* image, bool runLength,
                  int copyThreads) {
  const CopyThreadsFor threads(copyThreads);
  const Pixels& px = PixelsOf(*image);
  const size_t sample = px.depth == 16 ? 2 : 1;
  const size_t bytes = sgi_image_bytes(px.cols, px.rows, px.planes, px.depth);
  // The caller's image, interleaved; 16-bit samples stored as they are,
  // of the full range (no sample to look at for the range's check).
  std::vector<uint8_t> source = TouchedBuffer(bytes);
  const size_t pixel = sample * static_cast<size_t>(px.planes);
  for (int p = 0; p < px.planes; ++p) {
    for (int y = 0; y < px.rows; ++y) {
      const uint8_t* from = px.plane[p].data() + static_cast<size_t>(y) * px.rowStride;
      uint8_t* to = source.data() + static_cast<size_t>(y) * px.cols * pixel + p * sample;
      for (int x = 0; x < px.cols; ++x) std::memcpy(to + x * pixel, from + x * sample, sample);
    }
  }
  sgi_image description{px.cols,   px.rows,
                        px.planes, px.depth,
                        0,         sgi_pixels{source.data(), source.size(), SGI_INTERLEAVED, 0, 0}};
  const std::string out =
      OutputPath(std::string("out-") + image->name + "-" + StorageName(runLength) + "-lib.sgi");
  const int storage = runLength ? SGI_STORAGE_RLE : SGI_STORAGE_VERBATIM;
  for (auto _ : state) {
    sgi_error error{};
    if (sgi_write(nullptr, out.c_str(), &description, storage, nullptr, &error) != SGI_OK) {
      state.SkipWithError(error.message);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel(
      std::string("libsgiimage from interleaved memory, by path (a new file renamed into "
                  "place)") +
      VariantWords(copyThreads, false));
}

}  // namespace

void RegisterLibraryBenchmarks() {
  for (const ImageCase& image : ImageCases()) {
    for (const bool rle : {false, true}) {
      const std::string stem = std::string(image.name) + "/" + StorageName(rle) + "/";
      struct Variant {
        int layout;
        int copyThreads;
        bool fresh;
      };
      for (const Variant v : {Variant{SGI_PLANAR, 0, false}, Variant{SGI_INTERLEAVED, 0, false},
                              Variant{SGI_INTERLEAVED, 1, false}, Variant{SGI_PLANAR, 0, true},
                              Variant{SGI_INTERLEAVED, 0, true}}) {
        benchmark::RegisterBenchmark(
            ("read/" + stem + LayoutName(v.layout) + VariantName(v.copyThreads, v.fresh)).c_str(),
            LibraryRead, &image, rle, v.layout, v.copyThreads, v.fresh)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(("read/" + stem + "lib-visit").c_str(), LibraryVisit, &image,
                                   rle)
          ->UseRealTime();
      for (const int copyThreads : {0, 1}) {
        benchmark::RegisterBenchmark(
            ("write/" + stem + "lib-interleaved" + VariantName(copyThreads, false)).c_str(),
            LibraryWrite, &image, rle, copyThreads)
            ->UseRealTime();
      }
    }
  }
}

}  // namespace sgibench
