// Whole reads and writes through the image library (libsgiimage), beside the
// module's own rows: the library adds the open, the quick test and the copy
// from the module's plane into the caller's memory (planar: one copy per
// plane; interleaved: the interleaving itself).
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

void LibraryRead(benchmark::State& state, const ImageCase* image, bool runLength, int layout) {
  const Pixels& px = PixelsOf(*image);
  const SgiFile& file = FileOf(*image, runLength);
  const std::string& check = ModuleReadCheck(*image, runLength);
  if (!check.empty()) {
    state.SkipWithError(check.c_str());
    return;
  }
  const size_t bytes = sgi_image_bytes(px.cols, px.rows, px.planes, px.depth);
  std::vector<uint8_t> target = TouchedBuffer(bytes);
  const sgi_pixels pixels{target.data(), target.size(), layout, 0, 0};
  for (auto _ : state) {
    sgi_error error{};
    if (sgi_read(nullptr, file.path.c_str(), &pixels, nullptr, nullptr, &error) != SGI_OK) {
      state.SkipWithError(error.message);
      break;
    }
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel(std::string("libsgiimage into ") +
                 (layout == SGI_PLANAR ? "planar" : "interleaved") + " memory");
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

void LibraryWrite(benchmark::State& state, const ImageCase* image, bool runLength) {
  const Pixels& px = PixelsOf(*image);
  const size_t sample = px.depth == 16 ? 2 : 1;
  const size_t bytes = sgi_image_bytes(px.cols, px.rows, px.planes, px.depth);
  // The caller's image, interleaved; 16-bit samples in the module's host
  // range, passed unchanged.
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
                        32768,     sgi_pixels{source.data(), source.size(), SGI_INTERLEAVED, 0, 0}};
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
  state.SetLabel("libsgiimage from interleaved memory, by path (a new file renamed into place)");
}

}  // namespace

void RegisterLibraryBenchmarks() {
  for (const ImageCase& image : ImageCases()) {
    for (const bool rle : {false, true}) {
      const std::string stem = std::string(image.name) + "/" + StorageName(rle) + "/";
      for (const int layout : {SGI_PLANAR, SGI_INTERLEAVED}) {
        benchmark::RegisterBenchmark(("read/" + stem + LayoutName(layout)).c_str(), LibraryRead,
                                     &image, rle, layout)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(("read/" + stem + "lib-visit").c_str(), LibraryVisit, &image,
                                   rle)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("write/" + stem + "lib-interleaved").c_str(), LibraryWrite,
                                   &image, rle)
          ->UseRealTime();
    }
  }
}

}  // namespace sgibench
