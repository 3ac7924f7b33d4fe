// The library's reads: the quick test, the description and the reads that
// take every plane, each one opening its file, starting the module's read
// under the operation lock and handing the planes to the caller.
#include "lib/ReadOperation.h"

#include <cstring>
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

namespace sgiimage {

namespace {

// repairs took one of the read options' four reserved pointers: the record
// keeps its size and every field its place.
static_assert(sizeof(sgi_read_options) == sizeof(size_t) + 4 * sizeof(void*));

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
  sgi_repairs* repairs = nullptr;      // a strict read's answer
  OperationHold* hold = nullptr;       // takes what the read needs of the process's memory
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
      // A strict read of a run-length file takes the whole packed data and
      // its length table too; any other read, what the file's layout takes.
      uint64_t needs = read->repairs != nullptr ? ReadNeeds(header, read->countsImage)
                                                : ReadNeeds(read->fd, header, read->countsImage);
      if (read->repairs != nullptr && header.storage != 0)
        needs += (PackedDataStart(header) - 512) / 2;
      if (needs > read->limit) {
        return ReadFault(
            Failure(SGI_ERR_TOO_LARGE,
                    TooLargeWords(static_cast<uint32_t>(header.columns),
                                  static_cast<uint32_t>(header.rows),
                                  static_cast<uint32_t>(header.planes), needs, read->limit)),
            name, 0);
      }
      if (read->hold != nullptr) read->hold->Reserve(needs);
    }
  }
  int16_t code = host->Call(SelectorReadPrepare);
  // A strict read asks the module to note the rows it repairs.
  if (code == ResultOk && read->repairs != nullptr) {
    host->asks = AskRepairs;
    code = host->SendAsks();
  }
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
  if (read.repairs != nullptr) {
    HostRepairs repairs{};
    if (host->QueryRepairs(&repairs) == ResultOk) {
      read.repairs->rows = repairs.rows;
      read.repairs->first_plane = repairs.firstPlane;
      read.repairs->first_row = repairs.firstRow;
      read.repairs->first_repair = static_cast<int>(repairs.firstRepair);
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

// Opens the file under the operation lock, starts the module's read and
// describes the image into *infoOut (when given), then hands the started read
// to carry on, which takes its planes and finishes it.
template <typename CarryOn>
Outcome StartedRead(sgi_module* handle, const FileRef& file, sgi_info* infoOut,
                    const sgi_callbacks* callbacks, const ReadRequest& request, bool countsImage,
                    CarryOn carryOn) {
  sgi_info local;
  sgi_info* info = infoOut != nullptr ? infoOut : &local;
  std::memset(info, 0, sizeof(*info));
  Outcome outcome;
  sgi_module* loaded = ModuleFor(handle, &outcome);
  if (loaded == nullptr) return outcome;
  OperationHold hold(loaded);
  const refhost::Module* module = &hold.module();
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
  read.limit = MemoryLimitOf(request.maxMemory);
  read.hold = &hold;
  read.countsImage = countsImage;
  read.repairs = request.repairs;
  if (read.repairs != nullptr) *read.repairs = sgi_repairs{0, -1, -1, SGI_REPAIR_NONE};
  outcome = StartRead(&host, *module, &read, info);
  if (outcome.ok()) outcome = carryOn(&host, info, read);
  if (fault.which != nullptr) return fault.Failure("cannot read " + read.name);
  return outcome;
}

// Reads into the target that choose gives once the image is described.
template <typename Choose>
Outcome Read(sgi_module* handle, const FileRef& file, Choose choose, sgi_info* infoOut,
             const sgi_callbacks* callbacks, const ReadRequest& request) {
  return StartedRead(
      handle, file, infoOut, callbacks, request, true,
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

}  // namespace

Outcome Describe(sgi_module* handle, const FileRef& file, sgi_info* info) {
  if (info == nullptr) return Failure(SGI_ERR_ARGUMENT, "no place for the description");
  std::memset(info, 0, sizeof(*info));
  Outcome outcome;
  sgi_module* loaded = ModuleFor(handle, &outcome);
  if (loaded == nullptr) return outcome;
  OperationHold hold(loaded);
  const refhost::Module* module = &hold.module();
  Descriptor descriptor;
  outcome = descriptor.OpenForReading(file);
  if (!outcome.ok()) return outcome;
  refhost::Host host(*module);
  Prepare(&host, descriptor.fd(), nullptr);
  ReadContext read;
  read.fd = descriptor.fd();
  read.name = file.Name();
  read.limit = MemoryLimitOf(0);
  read.hold = &hold;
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
  sgi_module* loaded = ModuleFor(handle, &outcome);
  if (loaded == nullptr) return outcome;
  OperationHold hold(loaded);
  const refhost::Module* module = &hold.module();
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

// Hands each plane to the caller's visitor where the module left it.
Outcome VisitPlanes(sgi_module* handle, const FileRef& file, sgi_plane_visitor visit, void* user,
                    sgi_info* infoOut, const sgi_callbacks* callbacks, const ReadRequest& request) {
  if (visit == nullptr) return Failure(SGI_ERR_ARGUMENT, "no plane visitor");
  return StartedRead(
      handle, file, infoOut, callbacks, request, false,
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
                 const sgi_callbacks* callbacks, const ReadRequest& request) {
  if (target == nullptr) return Failure(SGI_ERR_ARGUMENT, "no target memory");
  const sgi_pixels given = *target;
  return Read(
      handle, file,
      [&given](const sgi_info&, sgi_pixels* chosen) {
        *chosen = given;
        return Outcome{};
      },
      info, callbacks, request);
}

Outcome ReadWith(sgi_module* handle, const FileRef& file, sgi_choose_target choose, void* user,
                 sgi_info* info, const sgi_callbacks* callbacks, const ReadRequest& request) {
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
      info, callbacks, request);
}

}  // namespace sgiimage
