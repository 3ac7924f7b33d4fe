// The library's operations: each one opens its file, makes a reference host
// for the module, drives the module's phases under the operation lock and
// moves the planes between the module's buffer and the caller's memory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Sgi/host/HostView.h"
#include "host/RefHost.h"
#include "include/sgiimage.h"
#include "lib/Files.h"
#include "lib/HeaderFields.h"
#include "lib/Layout.h"
#include "lib/MemoryLimit.h"
#include "lib/Modules.h"
#include "lib/Output.h"
#include "platform/WinFile.h"

namespace sgiimage {

namespace {

// max_memory took one of the write options' four reserved pointers: the
// record keeps its size and every field its place.
static_assert(sizeof(size_t) == sizeof(void*) && alignof(size_t) == alignof(void*));
static_assert(sizeof(sgi_write_options) ==
              offsetof(sgi_write_options, max_memory) + 4 * sizeof(void*));

constexpr int LargestCount = INT16_MAX;  // the module's sizes and counts are signed 16-bit

// Runs an operation; nothing is thrown past the C interface.
template <typename Body>
sgi_status Run(sgi_error* error, Body body) {
  try {
    return Report(body(), error);
  } catch (const std::bad_alloc&) {
    return Report(Failure(SGI_ERR_NO_MEMORY, "not enough memory"), error);
  } catch (...) {
    return Report(Failure(SGI_ERR_MODULE, "unexpected failure inside the library"), error);
  }
}

// The first of the caller's callbacks that threw during an operation. The
// library catches what a callback throws where it calls it, so nothing
// unwinds through the module; the module is then stopped at its next
// question and its operation finished as for any failure.
struct CallbackFault {
  const char* which = nullptr;

  // Runs call, catching anything it throws; false when it threw.
  template <typename Call>
  bool Guard(const char* name, Call call) {
    try {
      call();
      return true;
    } catch (...) {
      if (which == nullptr) which = name;
      return false;
    }
  }
  Outcome Failure(const std::string& what) const {
    return sgiimage::Failure(
        SGI_ERR_CALLBACK,
        what + ": the " + which + " threw an exception (callbacks must not throw)");
  }
};

// A host for one operation on the file fd, with the caller's callbacks.
void Prepare(refhost::Host* host, int fd, const sgi_callbacks* callbacks,
             CallbackFault* fault = nullptr) {
  host->UseFile(HandleFromDescriptor(fd));
  // Blocks grow in place where they can; large ones are pages of their own
  // (huge pages where the system has them), kept for the next plane or
  // image, so a read faults in few fresh pages. Sanitizer builds keep them
  // on the C heap, where a byte past a block is seen.
  host->faults.moveOnResize = false;
#if !defined(SGIIMAGE_HEAP_BLOCKS)
  host->pagedBlocks = true;
#endif
  // A failing read or write of the module is told by the errno it leaves.
  errno = 0;
  if (callbacks == nullptr || fault == nullptr) return;
  const sgi_callbacks cb = *callbacks;
  if (cb.progress != nullptr) {
    host->onProgress = [cb, fault](int32_t done, int32_t total) {
      if (fault->which == nullptr)
        fault->Guard("progress callback", [&] { cb.progress(cb.user, done, total); });
    };
  }
  // A callback that threw stops the module at its next question.
  host->abortQuery = [cb, fault] {
    if (fault->which != nullptr) return true;
    bool stop = false;
    if (cb.cancel != nullptr &&
        !fault->Guard("cancel callback", [&] { stop = cb.cancel(cb.user) != 0; }))
      return true;
    return stop;
  };
}

Outcome QuickTest(refhost::Host* host, const std::string& name, bool* isSgi) {
  const int16_t code = host->FilterFile();
  *isSgi = code == ResultOk;
  if (code == ResultOk || code == ResultCannotRead || code == ResultEndOfFile) {
    Outcome answer;
    answer.moduleResult = code;  // why the module said no, when it did
    return answer;
  }
  return ModuleFailure(code, "cannot test " + name);
}

int SampleBytes(const sgi_info& info) {
  return info.depth == 16 ? 2 : 1;
}

// Whether the module's description is one this library hands over.
Outcome CheckDescription(const refhost::Module& module, const sgi_info& info,
                         const std::string& name) {
  const std::string what = "cannot read " + name + ": the module describes ";
  if (info.depth != 8 && info.depth != 16) {
    return Failure(SGI_ERR_UNSUPPORTED, what + std::to_string(info.depth) + "-bit samples");
  }
  if (refhost::BytesPerSample(static_cast<int16_t>(info.mode)) != SampleBytes(info)) {
    return Failure(SGI_ERR_UNSUPPORTED, what + std::to_string(info.depth) +
                                            "-bit samples in mode " + std::to_string(info.mode));
  }
  if (module.properties().present && !module.properties().HandlesMode(info.mode)) {
    return Failure(SGI_ERR_UNSUPPORTED,
                   what + "mode " + std::to_string(info.mode) + ", which it does not announce");
  }
  if (info.columns < 1 || info.rows < 1 || info.planes < 1) {
    return Failure(SGI_ERR_UNSUPPORTED, what + "an empty image");
  }
  if (info.row_stride < info.columns * SampleBytes(info)) {
    return Failure(SGI_ERR_UNSUPPORTED, what + "rows shorter than the image is wide");
  }
  return Outcome{};
}

// The largest image the module announces, or the counts' limit when it
// announces none.
void LargestImage(const refhost::Module& module, int* columns, int* rows) {
  const refhost::PropertyList& list = module.properties();
  *columns = list.present ? list.maxWidth : LargestCount;
  *rows = list.present ? list.maxHeight : LargestCount;
}

void CopyHeader(const sgi_header& h, sgi_info* info) {
  info->magic = h.magic;
  info->storage = h.storage;
  info->bpc = h.bpc;
  info->dimension = h.dimension;
  info->xsize = h.xsize;
  info->ysize = h.ysize;
  info->zsize = h.zsize;
  info->pixmin = h.pixmin;
  info->pixmax = h.pixmax;
  info->colormap = h.colormap;
  std::memcpy(info->imagename, h.imagename, sizeof(info->imagename));
  info->file_size = h.file_size;
}

// A read in progress: the file, its header as the library read it (known
// unless the descriptor cannot be read at a position, as a pipe), and what
// the header check found.
struct ReadContext {
  int fd = -1;
  std::string name;
  bool known = false;
  sgi_header header{};
  Outcome check;
  // The strict check's words where only the storage byte is at fault: the
  // module reads any nonzero byte as run-length, so they are told only
  // when the read fails.
  Outcome storage;
  CallbackFault* fault = nullptr;
  size_t limit = SGI_NO_MEMORY_LIMIT;  // bytes the read may take
  bool countsImage = false;            // the library hands the image over in memory
};

// A read the module failed: the header check's words when the header has a
// fault, else the words of where the file ends or what is damaged (noting
// an unusual storage byte), else the storage byte's words where it is at
// fault.
Outcome ReadFailure(int16_t code, const ReadContext& read, bool started) {
  const sgi_header& header = read.header;
  const Outcome& check = read.check;
  const std::string& name = read.name;
  if (!read.known || code == ResultIoFailure || code == ResultOutOfMemory ||
      code == ResultCancelled) {
    return ModuleFailure(code, "cannot read " + name);
  }
  if (!check.ok()) return ReadFault(check, name, code);
  const std::string note = StorageNote(header);
  const bool runLength = header.storage != 0;
  const bool inTables = runLength && header.file_size >= 0 &&
                        PackedDataStart(header) > static_cast<uint64_t>(header.file_size);
  if (code == ResultEndOfFile) {
    return ReadFault(
        Failure(SGI_ERR_TRUNCATED, (inTables ? "truncated: the file ends inside its tables"
                                             : "truncated: the file ends inside its data") +
                                       note),
        name, code);
  }
  // A run-length file that ends where its tables do has no packed data.
  if (code == ResultBadParameters && !started && runLength && header.file_size >= 0 &&
      PackedDataStart(header) == static_cast<uint64_t>(header.file_size)) {
    return ReadFault(Failure(SGI_ERR_TRUNCATED, "truncated: the file ends inside its data" + note),
                     name, code);
  }
  if (code == ResultCannotRead && started) {
    if (RowsRunPastTheEnd(read.fd, header)) {
      return ReadFault(
          Failure(SGI_ERR_TRUNCATED, "truncated: the file ends inside its data" + note), name,
          code);
    }
    return ReadFault(Failure(SGI_ERR_CORRUPT,
                             "damaged: a packet or offset lies outside the file or its row" + note),
                     name, code);
  }
  if (!read.storage.ok()) return ReadFault(read.storage, name, code);
  return ModuleFailure(code, "cannot read " + name);
}

// Whether an image of this size is within what the module announces.
Outcome CheckLimits(const refhost::Module& module, int64_t columns, int64_t rows,
                    const std::string& what) {
  int maxColumns = 0, maxRows = 0;
  LargestImage(module, &maxColumns, &maxRows);
  if (columns <= maxColumns && rows <= maxRows) return Outcome{};
  return Failure(SGI_ERR_TOO_LARGE,
                 what + ": too large: the image is " + std::to_string(columns) + " x " +
                     std::to_string(rows) + " pixels, larger than the module takes (at most " +
                     std::to_string(maxColumns) + " x " + std::to_string(maxRows) + ")");
}

// The quick test, the header's fields and the module's start phase. When it
// succeeds the read is started and the caller finishes it; when it fails
// nothing is left to finish. Files the module's 32-bit positions cannot
// reach, and images larger than it takes, are refused before it reads.
Outcome StartRead(refhost::Host* host, const refhost::Module& module, ReadContext* read,
                  sgi_info* info) {
  const std::string& name = read->name;
  bool isSgi = false;
  Outcome outcome = QuickTest(host, name, &isSgi);
  if (!outcome.ok()) return outcome;
  const auto testCode = static_cast<int16_t>(outcome.moduleResult);
  sgi_header& header = read->header;
  // A descriptor that cannot be read at a position is left to the module,
  // which reports what it cannot do.
  read->known = ReadHeader(read->fd, &header).ok();
  if (!isSgi) {
    if (!read->known)
      return ReadFault(Failure(SGI_ERR_NOT_SGI, name + " is not an SGI image"), name, testCode);
    return ReadFault(NotSgi(header, name), name, testCode);
  }
  if (read->known) {
    CopyHeader(header, info);
    int maxColumns = 0, maxRows = 0;
    LargestImage(module, &maxColumns, &maxRows);
    read->check = CheckHeader(header, name, maxColumns, maxRows, Storage::AsTheModuleReads);
    if (read->check.ok())
      read->storage = CheckHeader(header, name, maxColumns, maxRows, Storage::Strict);
    if (read->check.status == SGI_ERR_TOO_LARGE) return ReadFault(read->check, name, 0);
    // What the read would take, refused before the module obtains any of it.
    if (header.columns > 0 && header.rows > 0 && header.planes > 0) {
      const uint64_t needs = ReadNeeds(header, read->countsImage);
      if (needs > read->limit) {
        return ReadFault(
            Failure(SGI_ERR_TOO_LARGE,
                    TooLargeWords(static_cast<uint32_t>(header.columns),
                                  static_cast<uint32_t>(header.rows),
                                  static_cast<uint32_t>(header.planes), needs, read->limit)),
            name, 0);
      }
    }
  }
  int16_t code = host->Call(SelectorReadPrepare);
  if (code == ResultOk) {
    code = host->Call(SelectorReadStart);
    if (code != ResultOk) host->Call(SelectorReadFinish);
  }
  if (code != ResultOk) return ReadFailure(code, *read, false);
  const FormatParams& p = host->params();
  info->mode = p.imageMode;
  info->columns = p.imageCols;
  info->rows = p.imageRows;
  info->depth = p.depth;
  info->planes = p.planes;
  info->row_stride = p.rowStride;
  info->sample_maximum = p.sampleMaximum;
  outcome = CheckDescription(module, *info, name);
  if (outcome.ok() && !read->known) {
    // A file whose header could not be read beforehand: the image, as the
    // module describes it, before its memory is taken.
    const uint64_t needs = ReadNeeds(
        static_cast<uint32_t>(info->columns), static_cast<uint32_t>(info->rows),
        static_cast<uint32_t>(info->planes), SampleBytes(*info), false, 0, read->countsImage);
    if (needs > read->limit) {
      host->Call(SelectorReadFinish);
      return ReadFault(
          Failure(
              SGI_ERR_TOO_LARGE,
              TooLargeWords(static_cast<uint32_t>(info->columns), static_cast<uint32_t>(info->rows),
                            static_cast<uint32_t>(info->planes), needs, read->limit)),
          name, 0);
    }
  }
  if (!outcome.ok()) {
    host->Call(SelectorReadFinish);
    // An empty image the module described: the header says why.
    if (read->check.status == SGI_ERR_BAD_HEADER &&
        (info->columns < 1 || info->rows < 1 || info->planes < 1)) {
      return Failure(
          SGI_ERR_BAD_HEADER,
          "cannot read " + name + ": the module describes an empty image: " + HeaderGives(header));
    }
  }
  return outcome;
}

// Hands every plane the module decodes to take (plane, data, row stride;
// false stops the read), then finishes the read.
template <typename Take>
Outcome ReadPlanes(refhost::Host* host, const sgi_info& info, const ReadContext& read, Take take) {
  const std::string& name = read.name;
  const size_t rowBytes =
      static_cast<size_t>(info.columns) * static_cast<size_t>(SampleBytes(info));
  std::vector<bool> received(static_cast<size_t>(info.planes), false);
  int count = 0;
  Outcome outcome;
  for (;;) {
    const int16_t code = host->Call(SelectorReadContinue);
    if (code != ResultOk) {
      outcome = ReadFailure(code, read, true);
      break;
    }
    const FormatParams& p = host->params();
    if (p.data == nullptr) break;
    const int plane = p.firstPlane;
    if (plane < 0 || plane >= info.planes || p.lastPlane != plane || received[plane] ||
        p.rowStride < 0 || static_cast<size_t>(p.rowStride) < rowBytes) {
      outcome = Failure(SGI_ERR_MODULE, "cannot read " + name + ": the module handed over plane " +
                                            std::to_string(plane) + " out of turn");
      break;
    }
    received[plane] = true;
    ++count;
    if (!take(plane, static_cast<const uint8_t*>(p.data), static_cast<size_t>(p.rowStride))) {
      outcome = Failure(SGI_ERR_CANCELLED,
                        "cannot read " + name + ": the plane visitor stopped the read");
      break;
    }
  }
  const int16_t finish = host->Call(SelectorReadFinish);
  if (outcome.ok() && finish != ResultOk) outcome = ModuleFailure(finish, "cannot read " + name);
  if (outcome.ok() && count != info.planes) {
    outcome = Failure(SGI_ERR_MODULE, "cannot read " + name + ": the module handed over " +
                                          std::to_string(count) + " of " +
                                          std::to_string(info.planes) + " planes");
  }
  return outcome;
}

Outcome Describe(sgi_module* handle, const FileRef& file, sgi_info* info) {
  if (info == nullptr) return Failure(SGI_ERR_ARGUMENT, "no place for the description");
  std::memset(info, 0, sizeof(*info));
  Outcome outcome;
  const refhost::Module* module = ModuleFor(handle, &outcome);
  if (module == nullptr) return outcome;
  OperationHold hold;
  Descriptor descriptor;
  outcome = descriptor.OpenForReading(file);
  if (!outcome.ok()) return outcome;
  refhost::Host host(*module);
  Prepare(&host, descriptor.fd(), nullptr);
  ReadContext read;
  read.fd = descriptor.fd();
  read.name = file.Name();
  read.limit = MemoryLimitOf(0);
  outcome = StartRead(&host, *module, &read, info);
  if (!outcome.ok()) return outcome;
  const int16_t finish = host.Call(SelectorReadFinish);
  if (finish != ResultOk) return ModuleFailure(finish, "cannot read " + file.Name());
  return Outcome{};
}

Outcome IsSgi(sgi_module* handle, const FileRef& file, int* isSgi) {
  if (isSgi == nullptr) return Failure(SGI_ERR_ARGUMENT, "no place for the answer");
  *isSgi = 0;
  Outcome outcome;
  const refhost::Module* module = ModuleFor(handle, &outcome);
  if (module == nullptr) return outcome;
  OperationHold hold;
  Descriptor descriptor;
  outcome = descriptor.OpenForReading(file);
  if (!outcome.ok()) return outcome;
  refhost::Host host(*module);
  Prepare(&host, descriptor.fd(), nullptr);
  bool answer = false;
  outcome = QuickTest(&host, file.Name(), &answer);
  *isSgi = answer ? 1 : 0;
  return outcome;
}

// Opens the file under the operation lock, starts the module's read and
// describes the image into *infoOut (when given), then hands the started read
// to carry on, which takes its planes and finishes it.
template <typename CarryOn>
Outcome StartedRead(sgi_module* handle, const FileRef& file, sgi_info* infoOut,
                    const sgi_callbacks* callbacks, size_t maxMemory, bool countsImage,
                    CarryOn carryOn) {
  sgi_info local;
  sgi_info* info = infoOut != nullptr ? infoOut : &local;
  std::memset(info, 0, sizeof(*info));
  Outcome outcome;
  const refhost::Module* module = ModuleFor(handle, &outcome);
  if (module == nullptr) return outcome;
  OperationHold hold;
  Descriptor descriptor;
  outcome = descriptor.OpenForReading(file);
  if (!outcome.ok()) return outcome;
  refhost::Host host(*module);
  CallbackFault fault;
  Prepare(&host, descriptor.fd(), callbacks, &fault);
  ReadContext read;
  read.fd = descriptor.fd();
  read.name = file.Name();
  read.fault = &fault;
  read.limit = MemoryLimitOf(maxMemory);
  read.countsImage = countsImage;
  outcome = StartRead(&host, *module, &read, info);
  if (outcome.ok()) outcome = carryOn(&host, info, read);
  if (fault.which != nullptr) return fault.Failure("cannot read " + read.name);
  return outcome;
}

// Reads into the target that choose gives once the image is described.
template <typename Choose>
Outcome Read(sgi_module* handle, const FileRef& file, Choose choose, sgi_info* infoOut,
             const sgi_callbacks* callbacks, size_t maxMemory) {
  return StartedRead(
      handle, file, infoOut, callbacks, maxMemory, true,
      [&](refhost::Host* host, sgi_info* info, const ReadContext& read) {
        sgi_pixels target{};
        Layout layout;
        const ImageShape shape{info->columns, info->rows, info->planes, SampleBytes(*info)};
        Outcome outcome;
        if (!read.fault->Guard("target callback", [&] { outcome = choose(*info, &target); }))
          outcome = Failure(SGI_ERR_CALLBACK, "");
        if (outcome.ok()) outcome = ResolveLayout(target, shape, &layout);
        if (!outcome.ok()) {
          host->Call(SelectorReadFinish);
          return outcome;
        }
        // The library's threads for this read's copies, joined before the
        // operation lock is let go.
        CopyTeam team;
        PlaneGather gather(shape, layout, &team);
        return ReadPlanes(host, *info, read,
                          [&gather](int plane, const uint8_t* data, size_t rowStride) {
                            gather.Take(data, rowStride, plane);
                            return true;
                          });
      });
}

// Hands each plane to the caller's visitor where the module left it.
Outcome VisitPlanes(sgi_module* handle, const FileRef& file, sgi_plane_visitor visit, void* user,
                    sgi_info* infoOut, const sgi_callbacks* callbacks, size_t maxMemory = 0) {
  if (visit == nullptr) return Failure(SGI_ERR_ARGUMENT, "no plane visitor");
  return StartedRead(
      handle, file, infoOut, callbacks, maxMemory, false,
      [&](refhost::Host* host, sgi_info* info, const ReadContext& read) {
        return ReadPlanes(host, *info, read, [&](int plane, const uint8_t* data, size_t rowStride) {
          bool more = false;
          read.fault->Guard("plane visitor",
                            [&] { more = visit(user, info, plane, data, rowStride) == 0; });
          return more;
        });
      });
}

Outcome ReadInto(sgi_module* handle, const FileRef& file, const sgi_pixels* target, sgi_info* info,
                 const sgi_callbacks* callbacks, size_t maxMemory = 0) {
  if (target == nullptr) return Failure(SGI_ERR_ARGUMENT, "no target memory");
  const sgi_pixels given = *target;
  return Read(
      handle, file,
      [&given](const sgi_info&, sgi_pixels* chosen) {
        *chosen = given;
        return Outcome{};
      },
      info, callbacks, maxMemory);
}

Outcome ReadWith(sgi_module* handle, const FileRef& file, sgi_choose_target choose, void* user,
                 sgi_info* info, const sgi_callbacks* callbacks, size_t maxMemory = 0) {
  if (choose == nullptr) return Failure(SGI_ERR_ARGUMENT, "no target callback");
  return Read(
      handle, file,
      [&](const sgi_info& described, sgi_pixels* chosen) {
        if (choose(user, &described, chosen) != 0) {
          return Failure(SGI_ERR_NO_MEMORY,
                         "cannot read " + file.Name() + ": no memory was given for the image");
        }
        return Outcome{};
      },
      info, callbacks, maxMemory);
}

// The module's host value for every 16-bit sample of the caller's range.
std::vector<uint16_t> HostValues(uint32_t sampleMaximum) {
  const uint64_t top = sampleMaximum != 0 ? sampleMaximum : 65535;
  std::vector<uint16_t> table(65536);
  for (uint64_t v = 0; v < table.size(); ++v) {
    const uint64_t clamped = v < top ? v : top;
    table[v] = static_cast<uint16_t>((clamped * 32768 + top / 2) / top);
  }
  return table;
}

Outcome CheckImage(const refhost::Module& module, const sgi_image& image, int storage,
                   size_t maxMemory, int16_t* mode) {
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

// Maps a filled plane's 16-bit samples to the module's host range in place.
void ToHostInPlace(uint8_t* data, size_t rowStride, const sgi_image& image,
                   const uint16_t* toHost) {
  for (int y = 0; y < image.rows; ++y) {
    uint8_t* row = data + static_cast<size_t>(y) * rowStride;
    for (int x = 0; x < image.columns; ++x) {
      uint16_t v;
      std::memcpy(&v, row + static_cast<size_t>(x) * 2, 2);
      v = toHost[v];
      std::memcpy(row + static_cast<size_t>(x) * 2, &v, 2);
    }
  }
}

// Writes the image to fd, which the caller has positioned at its start.
Outcome WriteTo(refhost::Host* host, int fd, const sgi_image& image, int16_t mode,
                const PlaneOrigin& origin, int storage, const sgi_callbacks* callbacks,
                const std::string& name) {
  CallbackFault fault;
  Prepare(host, fd, callbacks, &fault);
  host->SetCompression(storage == SGI_STORAGE_RLE);
  const ImageShape shape{image.columns, image.rows, image.planes, image.depth / 8};
  const std::vector<uint16_t> toHost =
      image.depth == 16 ? HostValues(image.sample_maximum) : std::vector<uint16_t>();
  const uint16_t* table = toHost.empty() ? nullptr : toHost.data();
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
      CopyPlaneIn(*origin.layout, shape, plane, table, data, rowStride, &team);
    } else if (!stopped) {
      if (!fault.Guard("plane source", [&] {
            stopped = origin.fill(origin.fillUser, plane, data, rowStride) != 0;
          }))
        stopped = true;
      if (!stopped && table != nullptr) ToHostInPlace(data, rowStride, image, table);
    }
  };
  const int16_t code =
      host->Write(mode, static_cast<int16_t>(image.rows), static_cast<int16_t>(image.columns),
                  static_cast<int16_t>(image.depth), static_cast<int16_t>(image.planes), source);
  if (fault.which != nullptr) return fault.Failure("cannot write " + name);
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
  if (imagename != nullptr) {
    char field[80] = {};
    size_t n = 0;
    while (n < 79 && imagename[n] != '\0') ++n;
    std::memcpy(field, imagename, n);
    if (::pwrite(fd, field, sizeof(field), 24) != static_cast<ssize_t>(sizeof(field))) {
      return SystemFailure(SGI_ERR_IO, errno != 0 ? errno : EIO, "cannot write " + name);
    }
  }
  if (regular && status.st_size > length && ::ftruncate(fd, length) != 0) {
    return SystemFailure(SGI_ERR_IO, errno, "cannot write " + name);
  }
  return Outcome{};
}

Outcome Write(sgi_module* handle, const FileRef& file, const sgi_image* image,
              const sgi_write_options& options, const sgi_callbacks* callbacks,
              sgi_plane_source fill, void* fillUser) {
  if (image == nullptr) return Failure(SGI_ERR_ARGUMENT, "no image");
  if ((options.flags & ~unsigned{SGI_WRITE_SYNC | SGI_WRITE_NO_CLOBBER}) != 0) {
    return Failure(SGI_ERR_ARGUMENT, "unknown write flags " + std::to_string(options.flags));
  }
  Outcome outcome;
  const refhost::Module* module = ModuleFor(handle, &outcome);
  if (module == nullptr) return outcome;
  int16_t mode = 0;
  outcome = CheckImage(*module, *image, options.storage, options.max_memory, &mode);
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
  }

  OperationHold hold;
  refhost::Host host(*module);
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
  Outcome outcome;
  const refhost::Module* module = ModuleFor(handle, &outcome);
  if (module == nullptr) return outcome;
  int16_t mode = 0;
  return CheckImage(*module, *image, options.storage, options.max_memory, &mode);
}

sgi_write_options OptionsOf(const sgi_write_options* options) {
  return options != nullptr ? *options : sgi_write_options{};
}

sgi_write_options StorageOnly(int storage) {
  sgi_write_options options{};
  options.storage = storage;
  return options;
}

FileRef ByPath(const char* path) {
  FileRef file;
  file.path = path;
  return file;
}

FileRef ByDescriptor(int fd) {
  FileRef file;
  file.fd = fd;
  return file;
}

Outcome NeedPath(const char* path) {
  return path != nullptr ? Outcome{} : Failure(SGI_ERR_ARGUMENT, "the path is null");
}

}  // namespace

}  // namespace sgiimage

using namespace sgiimage;

extern "C" {

size_t sgi_image_bytes(int columns, int rows, int planes, int depth) {
  if (columns < 1 || rows < 1 || planes < 1 || (depth != 8 && depth != 16)) return 0;
  size_t bytes = static_cast<size_t>(depth / 8);
  for (const int n : {columns, rows, planes}) {
    if (__builtin_mul_overflow(bytes, static_cast<size_t>(n), &bytes)) return 0;
  }
  return bytes;
}

sgi_status sgi_is_sgi(sgi_module* module, const char* path, int* is_sgi, sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok() ? IsSgi(module, ByPath(path), is_sgi) : need;
  });
}

sgi_status sgi_is_sgi_fd(sgi_module* module, int fd, int* is_sgi, sgi_error* error) {
  return Run(error, [&] { return IsSgi(module, ByDescriptor(fd), is_sgi); });
}

sgi_status sgi_describe(sgi_module* module, const char* path, sgi_info* info, sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok() ? Describe(module, ByPath(path), info) : need;
  });
}

sgi_status sgi_describe_fd(sgi_module* module, int fd, sgi_info* info, sgi_error* error) {
  return Run(error, [&] { return Describe(module, ByDescriptor(fd), info); });
}

sgi_status sgi_read(sgi_module* module, const char* path, const sgi_pixels* target, sgi_info* info,
                    const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok() ? ReadInto(module, ByPath(path), target, info, callbacks) : need;
  });
}

sgi_status sgi_read_fd(sgi_module* module, int fd, const sgi_pixels* target, sgi_info* info,
                       const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] { return ReadInto(module, ByDescriptor(fd), target, info, callbacks); });
}

sgi_status sgi_read_with(sgi_module* module, const char* path, sgi_choose_target choose,
                         void* choose_user, sgi_info* info, const sgi_callbacks* callbacks,
                         sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok() ? ReadWith(module, ByPath(path), choose, choose_user, info, callbacks) : need;
  });
}

sgi_status sgi_read_with_fd(sgi_module* module, int fd, sgi_choose_target choose, void* choose_user,
                            sgi_info* info, const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    return ReadWith(module, ByDescriptor(fd), choose, choose_user, info, callbacks);
  });
}

sgi_status sgi_read_planes(sgi_module* module, const char* path, sgi_plane_visitor visit,
                           void* visit_user, sgi_info* info, const sgi_callbacks* callbacks,
                           sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok() ? VisitPlanes(module, ByPath(path), visit, visit_user, info, callbacks) : need;
  });
}

sgi_status sgi_read_planes_fd(sgi_module* module, int fd, sgi_plane_visitor visit, void* visit_user,
                              sgi_info* info, const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    return VisitPlanes(module, ByDescriptor(fd), visit, visit_user, info, callbacks);
  });
}

static size_t MaxMemoryOf(const sgi_read_options* options) {
  return options != nullptr ? options->max_memory : 0;
}

sgi_status sgi_read_ex(sgi_module* module, const char* path, const sgi_pixels* target,
                       sgi_info* info, const sgi_read_options* options,
                       const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok() ? ReadInto(module, ByPath(path), target, info, callbacks, MaxMemoryOf(options))
                     : need;
  });
}

sgi_status sgi_read_ex_fd(sgi_module* module, int fd, const sgi_pixels* target, sgi_info* info,
                          const sgi_read_options* options, const sgi_callbacks* callbacks,
                          sgi_error* error) {
  return Run(error, [&] {
    return ReadInto(module, ByDescriptor(fd), target, info, callbacks, MaxMemoryOf(options));
  });
}

sgi_status sgi_read_with_ex(sgi_module* module, const char* path, sgi_choose_target choose,
                            void* choose_user, sgi_info* info, const sgi_read_options* options,
                            const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok() ? ReadWith(module, ByPath(path), choose, choose_user, info, callbacks,
                                MaxMemoryOf(options))
                     : need;
  });
}

sgi_status sgi_read_with_ex_fd(sgi_module* module, int fd, sgi_choose_target choose,
                               void* choose_user, sgi_info* info, const sgi_read_options* options,
                               const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    return ReadWith(module, ByDescriptor(fd), choose, choose_user, info, callbacks,
                    MaxMemoryOf(options));
  });
}

sgi_status sgi_read_planes_ex(sgi_module* module, const char* path, sgi_plane_visitor visit,
                              void* visit_user, sgi_info* info, const sgi_read_options* options,
                              const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok() ? VisitPlanes(module, ByPath(path), visit, visit_user, info, callbacks,
                                   MaxMemoryOf(options))
                     : need;
  });
}

sgi_status sgi_read_planes_ex_fd(sgi_module* module, int fd, sgi_plane_visitor visit,
                                 void* visit_user, sgi_info* info, const sgi_read_options* options,
                                 const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    return VisitPlanes(module, ByDescriptor(fd), visit, visit_user, info, callbacks,
                       MaxMemoryOf(options));
  });
}

sgi_status sgi_write(sgi_module* module, const char* path, const sgi_image* image, int storage,
                     const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok() ? Write(module, ByPath(path), image, StorageOnly(storage), callbacks, nullptr,
                             nullptr)
                     : need;
  });
}

sgi_status sgi_write_fd(sgi_module* module, int fd, const sgi_image* image, int storage,
                        const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    return Write(module, ByDescriptor(fd), image, StorageOnly(storage), callbacks, nullptr,
                 nullptr);
  });
}

sgi_status sgi_write_planes(sgi_module* module, const char* path, const sgi_image* image,
                            sgi_plane_source fill, void* fill_user, int storage,
                            const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    if (fill == nullptr) return Failure(SGI_ERR_ARGUMENT, "no plane source");
    const Outcome need = NeedPath(path);
    return need.ok() ? Write(module, ByPath(path), image, StorageOnly(storage), callbacks, fill,
                             fill_user)
                     : need;
  });
}

sgi_status sgi_write_planes_fd(sgi_module* module, int fd, const sgi_image* image,
                               sgi_plane_source fill, void* fill_user, int storage,
                               const sgi_callbacks* callbacks, sgi_error* error) {
  return Run(error, [&] {
    if (fill == nullptr) return Failure(SGI_ERR_ARGUMENT, "no plane source");
    return Write(module, ByDescriptor(fd), image, StorageOnly(storage), callbacks, fill, fill_user);
  });
}

sgi_status sgi_write_ex(sgi_module* module, const char* path, const sgi_image* image,
                        const sgi_write_options* options, const sgi_callbacks* callbacks,
                        sgi_error* error) {
  return Run(error, [&] {
    const Outcome need = NeedPath(path);
    return need.ok()
               ? Write(module, ByPath(path), image, OptionsOf(options), callbacks, nullptr, nullptr)
               : need;
  });
}

sgi_status sgi_write_ex_fd(sgi_module* module, int fd, const sgi_image* image,
                           const sgi_write_options* options, const sgi_callbacks* callbacks,
                           sgi_error* error) {
  return Run(error, [&] {
    return Write(module, ByDescriptor(fd), image, OptionsOf(options), callbacks, nullptr, nullptr);
  });
}

sgi_status sgi_write_planes_ex(sgi_module* module, const char* path, const sgi_image* image,
                               sgi_plane_source fill, void* fill_user,
                               const sgi_write_options* options, const sgi_callbacks* callbacks,
                               sgi_error* error) {
  return Run(error, [&] {
    if (fill == nullptr) return Failure(SGI_ERR_ARGUMENT, "no plane source");
    const Outcome need = NeedPath(path);
    return need.ok()
               ? Write(module, ByPath(path), image, OptionsOf(options), callbacks, fill, fill_user)
               : need;
  });
}

sgi_status sgi_write_check(sgi_module* module, const sgi_image* image,
                           const sgi_write_options* options, sgi_error* error) {
  return Run(error, [&] { return WriteCheck(module, image, OptionsOf(options)); });
}

sgi_status sgi_write_planes_ex_fd(sgi_module* module, int fd, const sgi_image* image,
                                  sgi_plane_source fill, void* fill_user,
                                  const sgi_write_options* options, const sgi_callbacks* callbacks,
                                  sgi_error* error) {
  return Run(error, [&] {
    if (fill == nullptr) return Failure(SGI_ERR_ARGUMENT, "no plane source");
    return Write(module, ByDescriptor(fd), image, OptionsOf(options), callbacks, fill, fill_user);
  });
}

}  // extern "C"
