#include "tools/sgitool/SgiModule.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "tools/sgitool/Cancel.h"

namespace sgitool {

namespace {

// The library's callbacks for one operation: the plane progress, and the
// cancel question answered by Ctrl-C and the signals.
struct Callbacks {
  explicit Callbacks(const PlaneProgress& onPlanes) : progress(onPlanes) {
    record.user = this;
    record.cancel = [](void*) { return CancelRequested() ? 1 : 0; };
    if (progress) {
      record.progress = [](void* user, int32_t done, int32_t total) {
        static_cast<Callbacks*>(user)->progress(done, total);
      };
    }
  }
  const PlaneProgress& progress;
  sgi_callbacks record{};
};

ModuleOutcome Outcome(sgi_status status, const sgi_error& error) {
  ModuleOutcome outcome;
  outcome.cancelled = status == SGI_ERR_CANCELLED || CancelRequested();
  if (status == SGI_OK) return outcome;
  outcome.status = status;
  outcome.code = static_cast<int16_t>(error.module_result);
  outcome.words = LibraryWords(error.message);
  return outcome;
}

// Fills the module's plane buffers from a Raster: 8-bit samples stretched to
// 0..255, 16-bit ones as they are, the library mapping them from
// 0..maxval to the module's host range. Each plane's memory is given back
// once it is in the module's buffer.
class HostSamples {
 public:
  explicit HostSamples(Raster* raster) : raster_(*raster) {
    if (raster_.bits != 16 && raster_.maxval != 255) {
      for (uint32_t v = 0; v < 256; ++v)
        map8_[v] = HostSample8(v > raster_.maxval ? raster_.maxval : v, raster_.maxval);
    }
  }
  static int Fill(void* user, int plane, void* data, size_t rowStride) {
    auto* self = static_cast<HostSamples*>(user);
    if (plane < 0 || static_cast<uint32_t>(plane) >= self->raster_.planes) return 1;
    std::vector<uint8_t>& held = self->raster_.plane[static_cast<size_t>(plane)];
    if (held.size() < self->raster_.PlaneBytes()) {
      self->askedAgain_ = plane;  // given back already
      return 1;
    }
    self->FillPlane(held.data(), static_cast<uint8_t*>(data), rowStride);
    std::vector<uint8_t>().swap(held);
    return 0;
  }
  // The plane the module asked for once more after it was given back, or -1.
  int askedAgain() const { return askedAgain_; }

 private:
  void FillPlane(const uint8_t* src, uint8_t* data, size_t rowStride) const {
    const size_t rowBytes = raster_.RowBytes();
    const bool asIs = raster_.bits == 16 || raster_.maxval == 255;
    if (asIs && rowStride == rowBytes) {
      std::memcpy(data, src, rowBytes * raster_.height);
      return;
    }
    for (uint32_t y = 0; y < raster_.height; ++y) {
      uint8_t* row = data + y * rowStride;
      const uint8_t* in = src + y * rowBytes;
      if (asIs) {
        std::memcpy(row, in, rowBytes);
      } else {
        for (size_t x = 0; x < rowBytes; ++x) row[x] = map8_[in[x]];
      }
    }
  }

  Raster& raster_;
  uint8_t map8_[256] = {};
  int askedAgain_ = -1;
};

// Copies each plane the module decoded into the Raster; with `last` set,
// the plane that completes the image is lent instead and `last` called.
struct RasterSink {
  Raster* raster = nullptr;
  const LastPlane* last = nullptr;
  std::vector<bool> taken;
  uint32_t takenCount = 0;

  static int Take(void* user, const sgi_info* info, int plane, const void* data, size_t rowStride) {
    auto* sink = static_cast<RasterSink*>(user);
    Raster* raster = sink->raster;
    if (raster->plane.empty()) {
      raster->width = static_cast<uint32_t>(info->columns);
      raster->height = static_cast<uint32_t>(info->rows);
      raster->planes = static_cast<uint32_t>(info->planes);
      raster->bits = info->depth;
      raster->maxval = info->depth == 16 ? 65535 : 255;
      raster->plane.assign(raster->planes, {});
      sink->taken.assign(raster->planes, false);
    }
    const auto index = static_cast<size_t>(plane);
    const auto* src = static_cast<const uint8_t*>(data);
    if (!sink->taken[index]) {
      sink->taken[index] = true;
      ++sink->takenCount;
      if (sink->last != nullptr && *sink->last && sink->takenCount == raster->planes) {
        raster->lent = src;
        raster->lentPlane = static_cast<uint32_t>(plane);
        raster->lentRowStride = rowStride;
        const bool more = (*sink->last)(*raster, *info);
        raster->lent = nullptr;
        return more ? 0 : 1;
      }
    }
    std::vector<uint8_t>& dst = raster->plane[index];
    const size_t rowBytes = raster->RowBytes();
    dst.resize(rowBytes * raster->height);
    if (rowStride == rowBytes) {
      std::memcpy(dst.data(), src, dst.size());
    } else {
      for (uint32_t y = 0; y < raster->height; ++y) {
        std::memcpy(dst.data() + y * rowBytes, src + y * rowStride, rowBytes);
      }
    }
    return 0;
  }
};

}  // namespace

std::string LibraryWords(const char* message) {
  const std::string text = message;
  const size_t colon = text.rfind("cannot ", 0) == 0 ? text.find(": ") : std::string::npos;
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

SgiHeader ReadSgiHeader(int fd) {
  SgiHeader header;
  sgi_error error{};
  header.status = sgi_read_header_fd(fd, &header.fields, &error);
  if (header.status != SGI_OK) header.words = LibraryWords(error.message);
  return header;
}

SgiModule::SgiModule() = default;
SgiModule::~SgiModule() = default;

bool SgiModule::Load(const std::string& path, std::string* error) {
  sgi_module* loaded = nullptr;
  sgi_error failure{};
  if (sgi_module_load(path.empty() ? nullptr : path.c_str(), &loaded, &failure) != SGI_OK) {
    *error = failure.message;
    return false;
  }
  module_.reset(loaded);
  if (sgi_module_describe(module_.get(), &properties_, &failure) != SGI_OK) {
    *error = failure.message;
    module_.reset();
    return false;
  }
  return true;
}

int16_t SgiModule::Test(int fd) {
  int isSgi = 0;
  sgi_error error{};
  if (sgi_is_sgi_fd(module_.get(), fd, &isSgi, &error) != SGI_OK) {
    return error.module_result != 0 ? static_cast<int16_t>(error.module_result)
                                    : static_cast<int16_t>(SGI_RESULT_IO_FAILURE);
  }
  return isSgi != 0 ? static_cast<int16_t>(SGI_RESULT_OK)
                    : static_cast<int16_t>(error.module_result);
}

ModuleOutcome SgiModule::Describe(int fd, sgi_info* info) {
  *info = {};
  sgi_error error{};
  const sgi_status status = sgi_describe_fd(module_.get(), fd, info, &error);
  return Outcome(status, error);
}

ModuleOutcome SgiModule::Read(int fd, Raster* raster, sgi_info* info,
                              const PlaneProgress& progress) {
  return ReadLendingLast(fd, raster, info, progress, {});
}

ModuleOutcome SgiModule::ReadLendingLast(int fd, Raster* raster, sgi_info* info,
                                         const PlaneProgress& progress, const LastPlane& last) {
  Callbacks callbacks(progress);
  RasterSink sink;
  sink.raster = raster;
  sink.last = &last;
  raster->plane.clear();
  raster->lent = nullptr;
  *info = {};
  sgi_error error{};
  const sgi_status status = sgi_read_planes_fd(module_.get(), fd, &RasterSink::Take, &sink, info,
                                               &callbacks.record, &error);
  return Outcome(status, error);
}

ModuleOutcome SgiModule::Verify(int fd, const PlaneProgress& progress) {
  Callbacks callbacks(progress);
  sgi_error error{};
  const sgi_plane_visitor look = [](void*, const sgi_info*, int, const void*, size_t) { return 0; };
  const sgi_status status =
      sgi_read_planes_fd(module_.get(), fd, look, nullptr, nullptr, &callbacks.record, &error);
  return Outcome(status, error);
}

bool SgiModule::Writable(uint32_t columns, uint32_t rows, uint32_t planes, int bits, bool runLength,
                         std::string* words) {
  // The library checks the image before it looks at the descriptor, so a
  // write to no descriptor at all answers the image's own fault, or only
  // the descriptor's; nothing is written and no plane asked for.
  sgi_image image{};
  image.columns = static_cast<int>(std::min<uint32_t>(columns, INT32_MAX));
  image.rows = static_cast<int>(std::min<uint32_t>(rows, INT32_MAX));
  image.planes = static_cast<int>(std::min<uint32_t>(planes, INT32_MAX));
  image.depth = bits;
  sgi_write_options options{};
  options.storage = runLength ? SGI_STORAGE_RLE : SGI_STORAGE_VERBATIM;
  const sgi_plane_source none = [](void*, int, void*, size_t) { return 1; };
  sgi_error error{};
  const sgi_status status =
      sgi_write_planes_ex_fd(module_.get(), -1, &image, none, nullptr, &options, nullptr, &error);
  if (status != SGI_ERR_TOO_LARGE && status != SGI_ERR_UNSUPPORTED && status != SGI_ERR_REFUSED)
    return true;
  *words = LibraryWords(error.message);
  return false;
}

ModuleOutcome SgiModule::Write(int fd, Raster* raster, const SgiWriteSettings& settings,
                               const PlaneProgress& progress) {
  Callbacks callbacks(progress);
  HostSamples samples(raster);
  sgi_image image{};
  image.columns = static_cast<int>(raster->width);
  image.rows = static_cast<int>(raster->height);
  image.planes = static_cast<int>(raster->planes);
  image.depth = raster->bits;
  image.sample_maximum = raster->bits == 16 ? raster->maxval : 0;
  sgi_write_options options{};
  options.storage = settings.runLength ? SGI_STORAGE_RLE : SGI_STORAGE_VERBATIM;
  options.imagename = settings.hasImagename ? settings.imagename.c_str() : nullptr;
  sgi_error error{};
  const sgi_status status = sgi_write_planes_ex_fd(module_.get(), fd, &image, &HostSamples::Fill,
                                                   &samples, &options, &callbacks.record, &error);
  if (samples.askedAgain() >= 0) {
    ModuleOutcome outcome;
    outcome.status = SGI_ERR_MODULE;
    outcome.words = "the module asked for plane " + std::to_string(samples.askedAgain()) +
                    " once more after it had taken it";
    return outcome;
  }
  return Outcome(status, error);
}

}  // namespace sgitool
