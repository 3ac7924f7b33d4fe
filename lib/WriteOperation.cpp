#include "lib/WriteOperation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Sgi/host/HostView.h"
#include "host/RefHost.h"
#include "lib/CallGuard.h"
#include "lib/CopyThreads.h"
#include "lib/HeaderFields.h"
#include "lib/HostSession.h"
#include "lib/Layout.h"
#include "lib/MemoryLimit.h"
#include "lib/Modules.h"
#include "lib/Output.h"

namespace sgiimage {

namespace {

// The header's name field is 80 bytes, its text ended by a zero.
constexpr size_t MaxImageNameBytes = 79;

// max_memory took one of the write options' four reserved pointers: the
// record keeps its size and every field its place.
static_assert(sizeof(size_t) == sizeof(void*) && alignof(size_t) == alignof(void*));
static_assert(sizeof(sgi_write_options) ==
              offsetof(sgi_write_options, max_memory) + 4 * sizeof(void*));

// The largest 16-bit sample of an image: its sample_maximum, 0 meaning
// 65535.
uint32_t LargestSample(const sgi_image& image) {
  return image.sample_maximum != 0 && image.sample_maximum < 65535 ? image.sample_maximum : 65535;
}

// Where a 16-bit sample lies above the image's largest.
struct SampleAbove {
  bool found = false;
  uint16_t value = 0;
  int plane = 0;
  int row = 0;
  int column = 0;
};

Outcome SampleRangeFailure(const SampleAbove& above, uint32_t largest, const std::string& name) {
  return Failure(SGI_ERR_SAMPLE_RANGE,
                 "cannot write " + name + ": sample " + std::to_string(above.value) + " (plane " +
                     std::to_string(above.plane) + ", row " + std::to_string(above.row) +
                     ", column " + std::to_string(above.column) +
                     ") lies above the sample maximum " + std::to_string(largest));
}

// The first sample of rows rows of columns 16-bit samples (rows rowStep
// bytes apart, samples pixelStep apart) above largest.
SampleAbove FirstAbove(const uint8_t* base, int rows, int columns, size_t rowStep, size_t pixelStep,
                       uint32_t largest) {
  SampleAbove above;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* row = base + static_cast<size_t>(y) * rowStep;
    for (int x = 0; x < columns; ++x) {
      uint16_t v;
      std::memcpy(&v, row + static_cast<size_t>(x) * pixelStep, sizeof(v));
      if (v > largest) {
        above.found = true;
        above.value = v;
        above.row = y;
        above.column = x;
        return above;
      }
    }
  }
  return above;
}

// The first sample of the caller's memory above the image's largest.
SampleAbove FirstAboveInMemory(const Layout& layout, const sgi_image& image) {
  const uint32_t largest = LargestSample(image);
  if (image.depth != 16 || largest >= 65535) return SampleAbove{};
  for (int p = 0; p < image.planes; ++p) {
    SampleAbove above =
        FirstAbove(layout.base + static_cast<size_t>(p) * layout.planeStep, image.rows,
                   image.columns, layout.rowStep, layout.pixelStep, largest);
    if (above.found) {
      above.plane = p;
      return above;
    }
  }
  return SampleAbove{};
}

// An image name the header's 80-byte field holds with its zero.
Outcome CheckImageName(const char* imagename) {
  if (imagename == nullptr) return Outcome{};
  const size_t length = std::strlen(imagename);
  if (length <= MaxImageNameBytes) return Outcome{};
  return Failure(SGI_ERR_ARGUMENT, "the image name takes " + std::to_string(length) +
                                       " bytes; the header holds at most " +
                                       std::to_string(MaxImageNameBytes));
}

Outcome CheckImage(const refhost::Module& module, const sgi_image& image, int storage,
                   size_t maxMemory, int16_t* mode, uint64_t* needsOut = nullptr) {
  if (storage != SGI_STORAGE_VERBATIM && storage != SGI_STORAGE_RLE) {
    return Failure(SGI_ERR_ARGUMENT, "unknown storage " + std::to_string(storage));
  }
  if (image.depth != 8 && image.depth != 16) {
    return Failure(SGI_ERR_ARGUMENT, "depth " + std::to_string(image.depth) +
                                         ": images have 8 or 16 bits per sample");
  }
  if (image.columns < 1 || image.rows < 1 || image.planes < 1) {
    return Failure(SGI_ERR_ARGUMENT, "an image of " + std::to_string(image.columns) + " x " +
                                         std::to_string(image.rows) + " pixels and " +
                                         std::to_string(image.planes) +
                                         " planes: each must be 1 or more");
  }
  Outcome outcome = CheckLimits(module, image.columns, image.rows, "cannot write");
  if (!outcome.ok()) return outcome;
  if (image.planes > LargestCount) {
    return Failure(SGI_ERR_TOO_LARGE, "cannot write: too large: the image has " +
                                          std::to_string(image.planes) +
                                          " planes, more than the module takes (at most " +
                                          std::to_string(LargestCount) + ")");
  }
  // The module's file positions are 32-bit: a verbatim file of 2 GiB or more
  // is refused before anything is written. A run-length file's length is
  // known only once it is packed; the module refuses one that could not end
  // below 2 GiB even if every row packed to its least, and the write's end
  // one that came out too long.
  const uint64_t bytes = HeaderBytes + uint64_t{static_cast<uint32_t>(image.columns)} *
                                           static_cast<uint32_t>(image.rows) *
                                           static_cast<uint32_t>(image.planes) *
                                           static_cast<uint32_t>(image.depth / 8);
  if (storage == SGI_STORAGE_VERBATIM && bytes > static_cast<uint64_t>(LargestFile)) {
    return Failure(SGI_ERR_TOO_LARGE,
                   "cannot write: too large: " + std::to_string(image.columns) + " x " +
                       std::to_string(image.rows) + " x " + std::to_string(image.planes) +
                       " samples of " + std::to_string(image.depth) + " bits take " +
                       std::to_string(bytes) + " bytes, and the module writes files below 2 GiB (" +
                       std::to_string(LargestFile + 1) + " bytes): its file positions are 32-bit");
  }
  const size_t limit = MemoryLimitOf(maxMemory);
  const uint64_t needs =
      WriteNeeds(static_cast<uint32_t>(image.columns), static_cast<uint32_t>(image.rows),
                 static_cast<uint32_t>(image.planes), static_cast<uint32_t>(image.depth / 8),
                 storage == SGI_STORAGE_RLE);
  if (needsOut != nullptr) *needsOut = needs;
  if (needs > limit) {
    return Failure(
        SGI_ERR_TOO_LARGE,
        "cannot write: " + TooLargeWords(static_cast<uint32_t>(image.columns),
                                         static_cast<uint32_t>(image.rows),
                                         static_cast<uint32_t>(image.planes), needs, limit));
  }
  if (image.planes == 1) {
    *mode = image.depth == 16 ? ModeGray16 : ModeGray;
  } else {
    *mode = image.depth == 16 ? ModeRGB16 : ModeRGB;
  }
  if (module.properties().present && !module.properties().HandlesMode(*mode)) {
    return Failure(SGI_ERR_UNSUPPORTED,
                   "the module does not announce mode " + std::to_string(*mode));
  }
  return Outcome{};
}

// Where a write's planes come from: the caller's memory through its layout,
// or the caller's fill callback.
struct PlaneOrigin {
  const Layout* layout = nullptr;
  sgi_plane_source fill = nullptr;
  void* fillUser = nullptr;
};

// Writes the image to fd, which the caller has positioned at its start.
Outcome WriteTo(refhost::Host* host, int fd, const sgi_image& image, int16_t mode,
                const PlaneOrigin& origin, int storage, const sgi_callbacks* callbacks,
                const std::string& name) {
  CallbackFault fault;
  Prepare(host, fd, callbacks, &fault);
  host->SetCompression(storage == SGI_STORAGE_RLE);
  // The module stores 16-bit samples as they are, the image's largest as
  // the header's pixmax, in place of scaling its host range.
  host->asks = AskStoredSamples;
  host->storedMaximum = image.depth == 16 ? LargestSample(image) : 0;
  const ImageShape shape{image.columns, image.rows, image.planes, image.depth / 8};
  SampleAbove above;
  const size_t rowBytes = static_cast<size_t>(image.columns) * static_cast<size_t>(image.depth / 8);
  // The library's threads for this write's copies, joined before the
  // operation lock is let go.
  CopyTeam team;
  bool outOfTurn = false;
  bool stopped = false;
  std::vector<bool> asked(static_cast<size_t>(image.planes), false);
  int askedFor = 0;
  // A fill that answers stop cancels the write at the module's next question.
  const std::function<bool()> callerAbort = host->abortQuery;
  host->abortQuery = [&stopped, callerAbort] { return stopped || (callerAbort && callerAbort()); };
  const refhost::PlaneSource source = [&](int plane, uint8_t* data, const FormatParams& p) {
    if (plane < 0 || plane >= image.planes || p.rowStride < 0 ||
        static_cast<size_t>(p.rowStride) < rowBytes || p.imageRows != image.rows) {
      outOfTurn = true;
      return;
    }
    if (!asked[static_cast<size_t>(plane)]) {
      asked[static_cast<size_t>(plane)] = true;
      ++askedFor;
    }
    const auto rowStride = static_cast<size_t>(p.rowStride);
    if (origin.layout != nullptr) {
      CopyPlaneIn(*origin.layout, shape, plane, nullptr, data, rowStride, &team);
    } else if (!stopped) {
      if (!fault.Guard("plane source", [&] {
            stopped = origin.fill(origin.fillUser, plane, data, rowStride) != 0;
          }))
        stopped = true;
      // A filled plane is looked at as it comes: a sample above the largest
      // stops the write.
      if (!stopped && image.depth == 16 && !above.found) {
        above = FirstAbove(data, image.rows, image.columns, rowStride, 2, LargestSample(image));
        above.plane = plane;
        stopped = above.found;
      }
    }
  };
  const int16_t code =
      host->Write(mode, static_cast<int16_t>(image.rows), static_cast<int16_t>(image.columns),
                  static_cast<int16_t>(image.depth), static_cast<int16_t>(image.planes), source);
  if (fault.which != nullptr) return fault.Failure("cannot write " + name);
  if (above.found) return SampleRangeFailure(above, LargestSample(image), name);
  if (stopped) {
    return Failure(SGI_ERR_CANCELLED,
                   "cannot write " + name + ": the plane source stopped the write");
  }
  if (code != ResultOk) return ModuleFailure(code, "cannot write " + name);
  if (outOfTurn) {
    return Failure(SGI_ERR_MODULE,
                   "cannot write " + name + ": the module asked for a plane out of turn");
  }
  if (askedFor != image.planes) {
    return Failure(SGI_ERR_MODULE, "cannot write " + name + ": the module asked for " +
                                       std::to_string(askedFor) + " of " +
                                       std::to_string(image.planes) + " planes");
  }
  return Outcome{};
}

// After the module's write: the image name put into the header it wrote,
// and the file cut to the length written (a longer file's tail goes).
Outcome Complete(int fd, const char* imagename, const std::string& name) {
  struct stat status;
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const off_t length = ::lseek(fd, 0, SEEK_CUR);
  // A device may keep no position (the null device's stays 0): its length
  // is not known.
  const bool known = regular || length >= static_cast<off_t>(HeaderBytes);
  if (known && length < static_cast<off_t>(HeaderBytes)) {
    return SystemFailure(SGI_ERR_IO, length < 0 ? errno : EIO, "cannot write " + name);
  }
  // A run-length file can come out longer than its verbatim size; one that
  // reaches 2 GiB is one no read here would take.
  if (known && length > static_cast<off_t>(LargestFile)) {
    return Failure(SGI_ERR_TOO_LARGE, "cannot write " + name + ": too large: the file came to " +
                                          std::to_string(length) +
                                          " bytes, and files of 2 GiB or more cannot be read");
  }
  // The library's files carry the caller's name, or none: never the
  // module's own text.
  {
    char field[MaxImageNameBytes + 1] = {};
    if (imagename != nullptr) std::memcpy(field, imagename, std::strlen(imagename));
    if (::pwrite(fd, field, sizeof(field), 24) != static_cast<ssize_t>(sizeof(field))) {
      return SystemFailure(SGI_ERR_IO, errno != 0 ? errno : EIO, "cannot write " + name);
    }
  }
  if (regular && status.st_size > length && ::ftruncate(fd, length) != 0) {
    return SystemFailure(SGI_ERR_IO, errno, "cannot write " + name);
  }
  return Outcome{};
}

}  // namespace

Outcome Write(sgi_module* handle, const FileRef& file, const sgi_image* image,
              const sgi_write_options& options, const sgi_callbacks* callbacks,
              sgi_plane_source fill, void* fillUser) {
  if (image == nullptr) return Failure(SGI_ERR_ARGUMENT, "no image");
  if ((options.flags & ~unsigned{SGI_WRITE_SYNC | SGI_WRITE_NO_CLOBBER}) != 0) {
    return Failure(SGI_ERR_ARGUMENT, "unknown write flags " + std::to_string(options.flags));
  }
  Outcome outcome = CheckImageName(options.imagename);
  if (!outcome.ok()) return outcome;
  sgi_module* loaded = ModuleFor(handle, &outcome);
  if (loaded == nullptr) return outcome;
  const refhost::Module* module = loaded->loaded.get();
  int16_t mode = 0;
  uint64_t needs = 0;
  outcome = CheckImage(*module, *image, options.storage, options.max_memory, &mode, &needs);
  if (!outcome.ok()) return outcome;
  Layout layout;
  PlaneOrigin origin;
  if (fill != nullptr) {
    origin.fill = fill;
    origin.fillUser = fillUser;
  } else {
    outcome = ResolveLayout(
        image->pixels, ImageShape{image->columns, image->rows, image->planes, image->depth / 8},
        &layout);
    if (!outcome.ok()) return outcome;
    origin.layout = &layout;
    // Samples above the largest are refused before anything is written.
    const SampleAbove above = FirstAboveInMemory(layout, *image);
    if (above.found) return SampleRangeFailure(above, LargestSample(*image), file.Name());
  }

  OperationHold hold(loaded);
  hold.Reserve(needs);
  refhost::Host host(hold.module());
  if (file.path == nullptr) {
    Descriptor descriptor;
    outcome = descriptor.UseForWriting(file.fd);
    if (!outcome.ok()) return outcome;
    outcome = WriteTo(&host, descriptor.fd(), *image, mode, origin, options.storage, callbacks,
                      file.Name());
    if (outcome.ok()) outcome = Complete(descriptor.fd(), options.imagename, file.Name());
    if (outcome.ok() && (options.flags & SGI_WRITE_SYNC) != 0 && ::fsync(descriptor.fd()) != 0 &&
        errno != EINVAL && errno != EROFS) {
      outcome = SystemFailure(SGI_ERR_IO, errno, "cannot write " + file.Name());
    }
    return outcome;
  }
  sgi_output* output = nullptr;
  outcome = OpenOutput(file.path, options.flags, &output);
  if (!outcome.ok()) return outcome;
  outcome = WriteTo(&host, OutputDescriptor(output), *image, mode, origin, options.storage,
                    callbacks, file.Name());
  host.CloseFile();
  if (outcome.ok()) outcome = Complete(OutputDescriptor(output), options.imagename, file.Name());
  if (!outcome.ok()) {
    DiscardOutput(output);
    return outcome;
  }
  return CommitOutput(output);
}

Outcome WriteCheck(sgi_module* handle, const sgi_image* image, const sgi_write_options& options) {
  if (image == nullptr) return Failure(SGI_ERR_ARGUMENT, "no image");
  if ((options.flags & ~unsigned{SGI_WRITE_SYNC | SGI_WRITE_NO_CLOBBER}) != 0) {
    return Failure(SGI_ERR_ARGUMENT, "unknown write flags " + std::to_string(options.flags));
  }
  Outcome outcome = CheckImageName(options.imagename);
  if (!outcome.ok()) return outcome;
  const sgi_module* loaded = ModuleFor(handle, &outcome);
  if (loaded == nullptr) return outcome;
  int16_t mode = 0;
  return CheckImage(*loaded->loaded, *image, options.storage, options.max_memory, &mode);
}

}  // namespace sgiimage
