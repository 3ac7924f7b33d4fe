/*
 * Carries out each operation as one call of the C library on a descriptor and turns the status and
 * error record into the caller's result. Reads push planes out: the library hands each plane to
 * RasterSink::Take, which builds the raster. Writes pull planes in: the library asks
 * HostSamples::Fill, which asks the caller's PlaneFill. The objects behind these callbacks live on
 * the calling method's stack and refer to its arguments, so nothing may use them after the call.
 * Load has to succeed before the methods that pass module_ on.
 */
#include "tools/sgitool/SgiModule.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "tools/sgitool/Cancel.h"

namespace sgitool {

namespace {

// The library's callbacks for one operation: the plane progress, and the
// cancel question answered by Ctrl-C and the signals.
struct Callbacks {
  // The record points back at this object, so a copy or a move would leave record.user on the old
  // one; keep it in place until the library call returns. `progress` is held by reference and must
  // last as long.
  explicit Callbacks(const PlaneProgress& onPlanes) : progress(onPlanes) {
    record.user = this;
    record.cancel = [](void*) { return CancelRequested() ? 1 : 0; };
    // Calling an empty std::function throws, so without a progress function the record keeps the
    // null it was initialised with.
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
  // A cancel that arrives while the library finishes with SGI_OK still counts: cancelled is set,
  // ok() is false, and code and words keep their defaults.
  outcome.cancelled = status == SGI_ERR_CANCELLED || CancelRequested();
  if (status == SGI_OK) return outcome;
  outcome.status = status;
  outcome.code = static_cast<int16_t>(error.module_result);
  outcome.words = LibraryWords(error.message);
  return outcome;
}

// Fills the module's plane buffers through the caller's fill: 8-bit samples
// then stretched to 0..255 in place, 16-bit ones left as they are for the
// library, which maps them from 0..maxval to the module's host range.
class HostSamples {
 public:
  HostSamples(const Raster& shape, const PlaneFill& fill) : shape_(shape), fill_(fill) {
    stretch_ = shape.bits != 16 && shape.maxval != 255;
    if (stretch_) {
      // Samples above maxval take the entry of maxval: with maxval 15, entries 16 to 255 all equal
      // entry 15. The table covers each value a byte can have, so Fill needs no range check on
      // samples.
      for (uint32_t v = 0; v < 256; ++v)
        map8_[v] = HostSample8(v > shape.maxval ? shape.maxval : v, shape.maxval);
    }
  }
  static int Fill(void* user, int plane, void* data, size_t rowStride) {
    const auto* self = static_cast<const HostSamples*>(user);
    if (plane < 0 || static_cast<uint32_t>(plane) >= self->shape_.planes) return 1;
    auto* rows = static_cast<uint8_t*>(data);
    if (!self->fill_(static_cast<uint32_t>(plane), rows, rowStride)) return 1;
    if (self->stretch_) {
      const size_t rowBytes = self->shape_.RowBytes();
      for (uint32_t y = 0; y < self->shape_.height; ++y) {
        uint8_t* row = rows + y * rowStride;
        for (size_t x = 0; x < rowBytes; ++x) row[x] = self->map8_[row[x]];
      }
    }
    return 0;
  }

 private:
  const Raster& shape_;
  const PlaneFill& fill_;
  bool stretch_ = false;
  uint8_t map8_[256] = {};
};

// Copies each plane the module decoded into the Raster; with `last` set,
// the plane that completes the image is lent instead and `last` called.
struct RasterSink {
  Raster* raster = nullptr;
  const LastPlane* last = nullptr;
  // Marks planes by index, so that one handed over twice raises takenCount once; the repeat is
  // simply copied to its place.
  std::vector<bool> taken;
  uint32_t takenCount = 0;
  bool outOfMemory = false;  // no memory for a plane's copy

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
      // The count decides, not the index: of 3 planes arriving as 2, 0, 1, plane 1 is lent. An
      // empty `last` fails the middle test, so that plane is copied like the others.
      if (sink->last != nullptr && *sink->last && sink->takenCount == raster->planes) {
        raster->lent = src;
        raster->lentPlane = static_cast<uint32_t>(plane);
        raster->lentRowStride = rowStride;
        const bool more = (*sink->last)(*raster, *info);
        // src belongs to the module's buffer, so the pointer is withdrawn before returning; the
        // lent plane's own vector stays empty.
        raster->lent = nullptr;
        return more ? 0 : 1;
      }
    }
    std::vector<uint8_t>& dst = raster->plane[index];
    const size_t rowBytes = raster->RowBytes();
    try {
      dst.resize(rowBytes * raster->height);
    } catch (const std::bad_alloc&) {
      // The return of 1 only tells the library to stop; this flag is what lets ReadLendingLast
      // tell lack of memory from a stop by `last`.
      sink->outOfMemory = true;
      return 1;
    }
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
  // rfind at position 0 tests for a prefix. "cannot read a.sgi: short file" gives "short file"; a
  // text without the prefix or without ": " comes back whole.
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
  // module_ takes ownership before the description is asked for and gives it up again when that
  // fails. A module loaded earlier is replaced here, while a failed load above leaves it in place.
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
  // Take reads the shape from info only while this is empty, so a raster used before would
  // otherwise keep its old size.
  raster->plane.clear();
  raster->lent = nullptr;
  *info = {};
  sgi_error error{};
  const sgi_status status = sgi_read_planes_fd(module_.get(), fd, &RasterSink::Take, &sink, info,
                                               &callbacks.record, &error);
  if (sink.outOfMemory) {
    ModuleOutcome outcome;
    outcome.status = SGI_ERR_NO_MEMORY;
    outcome.words = "not enough memory for the image's planes";
    return outcome;
  }
  return Outcome(status, error);
}

ModuleOutcome SgiModule::Verify(int fd, const PlaneProgress& progress, sgi_repairs* repairs) {
  Callbacks callbacks(progress);
  sgi_error error{};
  const sgi_plane_visitor look = [](void*, const sgi_info*, int, const void*, size_t) { return 0; };
  sgi_read_options options{};
  options.repairs = repairs;
  const sgi_status status = sgi_read_planes_ex_fd(module_.get(), fd, look, nullptr, nullptr,
                                                  &options, &callbacks.record, &error);
  return Outcome(status, error);
}

bool SgiModule::Writable(uint32_t columns, uint32_t rows, uint32_t planes, int bits, bool runLength,
                         std::string* words) {
  // The library checks the image before it looks at the descriptor, so a
  // write to no descriptor at all answers the image's own fault, or only
  // the descriptor's; nothing is written and no plane asked for.
  sgi_image image{};
  // Keeps large values positive in an int: 4294967295 becomes 2147483647, where a plain cast would
  // give -1.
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
  // Only these three statuses speak of the image. Another one, such as the fault of descriptor -1,
  // means the image passed, and *words stays untouched.
  if (status != SGI_ERR_TOO_LARGE && status != SGI_ERR_UNSUPPORTED && status != SGI_ERR_REFUSED)
    return true;
  *words = LibraryWords(error.message);
  return false;
}

ModuleOutcome SgiModule::Write(int fd, Raster* raster, const SgiWriteSettings& settings,
                               const PlaneProgress& progress) {
  int askedAgain = -1;
  const PlaneFill fill = [raster, &askedAgain](uint32_t plane, uint8_t* data, size_t rowStride) {
    std::vector<uint8_t>& held = raster->plane[plane];
    const size_t rowBytes = raster->RowBytes();
    // A plane already taken has size 0, so its size alone tells a second request. raster->plane
    // needs an entry for each of the raster's planes, since Fill checks the index against that
    // count only.
    if (held.size() < raster->PlaneBytes()) {
      askedAgain = static_cast<int>(plane);  // given back already
      return false;
    }
    if (rowStride == rowBytes) {
      std::memcpy(data, held.data(), raster->PlaneBytes());
    } else {
      for (uint32_t y = 0; y < raster->height; ++y)
        std::memcpy(data + y * rowStride, held.data() + y * rowBytes, rowBytes);
    }
    // The swap frees the storage at once; clear() would keep the capacity.
    std::vector<uint8_t>().swap(held);
    return true;
  };
  const ModuleOutcome outcome = WritePlanes(fd, *raster, fill, settings, progress);
  // The refused fill would otherwise reach the caller as an ordinary stopped write, so its outcome
  // is replaced by one that names the plane.
  if (askedAgain < 0) return outcome;
  ModuleOutcome again;
  again.status = SGI_ERR_MODULE;
  again.words = "the module asked for plane " + std::to_string(askedAgain) +
                " once more after it had taken it";
  return again;
}

ModuleOutcome SgiModule::WritePlanes(int fd, const Raster& shape, const PlaneFill& fill,
                                     const SgiWriteSettings& settings,
                                     const PlaneProgress& progress) {
  Callbacks callbacks(progress);
  HostSamples samples(shape, fill);
  sgi_image image{};
  image.columns = static_cast<int>(shape.width);
  image.rows = static_cast<int>(shape.height);
  image.planes = static_cast<int>(shape.planes);
  image.depth = shape.bits;
  // For 8-bit images 0, as Fill has already stretched the samples; a 16-bit raster with maxval
  // 1023 passes 1023 for the library to map.
  image.sample_maximum = shape.bits == 16 ? shape.maxval : 0;
  sgi_write_options options{};
  options.storage = settings.runLength ? SGI_STORAGE_RLE : SGI_STORAGE_VERBATIM;
  options.imagename = settings.hasImagename ? settings.imagename.c_str() : nullptr;
  sgi_error error{};
  const sgi_status status = sgi_write_planes_ex_fd(module_.get(), fd, &image, &HostSamples::Fill,
                                                   &samples, &options, &callbacks.record, &error);
  return Outcome(status, error);
}

}  // namespace sgitool
