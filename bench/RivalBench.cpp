// The same reads and writes through a general image library's C++ API, in
// the same process and run. Without the library at configure time the rows
// are still registered and say why they are skipped.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/Bench.h"

#if defined(SGI_BENCH_HAVE_OIIO)
#include <OpenImageIO/imageio.h>
#endif

namespace sgibench {
namespace {

#if defined(SGI_BENCH_HAVE_OIIO)

// Asking for the image's own depth means the library need not convert samples, and the buffer
// holds exactly two bytes or one for each.
OIIO::TypeDesc SampleType(const Pixels& px) {
  return px.depth == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8;
}

// One whole read into an interleaved buffer; empty on success.
std::string OiioRead(const std::string& path, const Pixels& px, uint8_t* buffer) {
  auto in = OIIO::ImageInput::create(path);
  // No reader object exists at this point, so the text comes from the library-wide geterror; later
  // failures ask the object itself.
  if (!in) return "OpenImageIO has no reader for the file: " + OIIO::geterror();
  OIIO::ImageSpec described;
  if (!in->open(path, described)) return "OpenImageIO cannot open the file: " + in->geterror();
  // Must come before the read: the buffer was sized from px, and read_image writes as many samples
  // as the file describes, so a larger image would run past its end.
  if (described.width != px.cols || described.height != px.rows ||
      described.nchannels != px.planes) {
    return "OpenImageIO describes the image differently";
  }
  // Subimage 0, mip level 0 and channels 0 up to nchannels, the end being exclusive: the whole
  // image in one call.
  const bool ok = in->read_image(0, 0, 0, described.nchannels, SampleType(px), buffer);
  std::string error = ok ? std::string() : "OpenImageIO's read failed: " + in->geterror();
  in->close();
  return error;
}

// One whole write, from creating the file to closing it; empty on success. Creating the output
// object is part of the timed work, as it is for the reader.
std::string OiioWrite(const std::string& path, const Pixels& px, bool runLength,
                      const uint8_t* data) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return "OpenImageIO has no writer for the file: " + OIIO::geterror();
  OIIO::ImageSpec wanted(px.cols, px.rows, px.planes, SampleType(px));
  // Only a request to the library, which is why RivalWrite looks at the finished file to learn
  // which storage it got.
  wanted.attribute("compression", runLength ? "rle" : "none");
  if (!out->open(path, wanted)) return "OpenImageIO cannot create the file: " + out->geterror();
  const bool ok = out->write_image(SampleType(px), data);
  std::string error = ok ? std::string() : "OpenImageIO's write failed: " + out->geterror();
  // Closing may still have to finish the file, so its failure counts as a failed write. An earlier
  // write error is kept, as it is nearer the cause.
  if (!out->close() && error.empty()) error = "OpenImageIO's close failed: " + out->geterror();
  return error;
}

void RivalRead(benchmark::State& state, const ImageCase* image, bool runLength) {
  const Pixels& px = PixelsOf(*image);
  const SgiFile& file = FileOf(*image, runLength);
  if (!file.error.empty()) {
    state.SkipWithError(file.error.c_str());
    return;
  }
  // Allocated once and reused by the check and by each timed read, so the loop does not measure
  // this allocation.
  std::vector<uint8_t> buffer = TouchedBuffer(px.PixelBytes());
  // Untimed: the library must read the samples that were written.
  std::string error = OiioRead(file.path, px, buffer.data());
  // memcmp gives nonzero at the first difference. It compares buffer.size() bytes, so the
  // interleaved samples must be at least that long.
  if (error.empty() && std::memcmp(buffer.data(), InterleavedOf(*image).data(), buffer.size())) {
    error = "OpenImageIO read other samples than were written";
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    error = OiioRead(file.path, px, buffer.data());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    // Makes the compiler treat the buffer's contents as used, so that stores into it are not
    // dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel("OpenImageIO " OIIO_VERSION_STRING " read_image, interleaved; file by " +
                 file.writtenBy);
}

void RivalWrite(benchmark::State& state, const ImageCase* image, bool runLength) {
  const Pixels& px = PixelsOf(*image);
  const std::vector<uint8_t>& data = InterleavedOf(*image);
  const std::string out =
      OutputPath(std::string("out-") + image->name + "-" + StorageName(runLength) + "-oiio.sgi");
  // Untimed: a failure skips the row before timing starts, and the file it leaves supplies the
  // storage and size for the label.
  std::string error = OiioWrite(out, px, runLength, data.data());
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  // What the library made of the request, for the label.
  const std::vector<uint8_t> written = ReadWholeFile(out);
  // Read from the storage byte at offset 2 of the SGI header: 0 is verbatim, anything else is
  // shown as rle. The length test guards the index when the file is shorter than 3 bytes.
  const char* storage = written.size() > 2 ? (written[2] ? "rle" : "verbatim") : "?";
  for (auto _ : state) {
    error = OiioWrite(out, px, runLength, data.data());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel("OpenImageIO " OIIO_VERSION_STRING " write_image, interleaved; wrote " +
                 std::string(storage) + ", " + Mebibytes(written.size()));
}

#else

// Without the library, both row functions keep their signatures and end here, so the registration
// below compiles unchanged and the rows appear as skipped.
void Missing(benchmark::State& state) {
  state.SkipWithError("OpenImageIO was not found when the benchmarks were configured");
}

void RivalRead(benchmark::State& state, const ImageCase*, bool) {
  Missing(state);
}
void RivalWrite(benchmark::State& state, const ImageCase*, bool) {
  Missing(state);
}

#endif

}  // namespace

void RegisterRivalBenchmarks() {
  for (const ImageCase& image : ImageCases()) {
    for (const bool rle : {false, true}) {
      const std::string stem = std::string(image.name) + "/" + StorageName(rle) + "/oiio";
      // Both rows get the address of the case, not a copy, and use it when the benchmarks run, so
      // the list must outlive registration.
      benchmark::RegisterBenchmark(("read/" + stem).c_str(), RivalRead, &image, rle)->UseRealTime();
      benchmark::RegisterBenchmark(("write/" + stem).c_str(), RivalWrite, &image, rle)
          ->UseRealTime();
    }
  }
}

}  // namespace sgibench
