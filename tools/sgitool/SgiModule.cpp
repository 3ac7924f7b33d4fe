#include "tools/sgitool/SgiModule.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/HostView.h"
#include "host/RefHost.h"
#include "platform/WinFile.h"
#include "tools/sgitool/Cancel.h"

namespace sgitool {

namespace {

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A host for one operation on fd, with sgitool's progress and cancel.
struct Session {
  Session(const refhost::Module& module, int fd, const PlaneProgress& progress) : host(module) {
    host.UseFile(HandleFromDescriptor(fd));
    // A host that runs for speed: blocks grow in place, large ones as pages
    // of their own kept for the next plane or file.
    host.faults.moveOnResize = false;
    host.pagedBlocks = true;
    host.abortQuery = [] { return CancelRequested(); };
    if (progress) host.onProgress = progress;
    lseek(fd, 0, SEEK_SET);
    errno = 0;
  }
  ~Session() { host.UseFile(nullptr); }
  refhost::Host host;
};

ModuleOutcome Outcome(int16_t code) {
  ModuleOutcome outcome;
  outcome.code = code;
  outcome.errnoAfter = code == ResultIoFailure ? errno : 0;
  outcome.cancelled = code == ResultCancelled || CancelRequested();
  return outcome;
}

// What sgitool can hold of what the module describes, or why not.
std::string Refusal(const refhost::PropertyList& list, const FormatParams& p) {
  std::string why;
  const int bytes = p.depth == 16 ? 2 : 1;
  if (!AllowedByProperties(list, p.imageMode, p.imageCols, p.imageRows, &why)) return why;
  if ((p.depth != 8 && p.depth != 16) || refhost::BytesPerSample(p.imageMode) != bytes) {
    return "the module describes " + std::to_string(p.depth) + "-bit samples in mode " +
           std::to_string(p.imageMode) + "; sgitool writes 8- and 16-bit images only";
  }
  if (p.planes < 1) return "the module describes an image without planes";
  if (p.imageCols < 1 || p.imageRows < 1) return "the module describes an empty image";
  if (p.rowStride < p.imageCols * bytes) {
    return "the module describes rows shorter than the image is wide";
  }
  return {};
}

// A plane's samples as the host hands them to the module: 8-bit samples
// stretched to 0..255, 16-bit ones mapped to the host range 0..32768.
class HostSamples {
 public:
  explicit HostSamples(const Raster& raster) : raster_(raster) {
    if (raster.bits == 16) {
      map16_.resize(size_t{raster.maxval} + 1);
      for (uint32_t v = 0; v <= raster.maxval; ++v) map16_[v] = HostSample16(v, raster.maxval);
    } else if (raster.maxval != 255) {
      for (uint32_t v = 0; v < 256; ++v)
        map8_[v] = HostSample8(v > raster.maxval ? raster.maxval : v, raster.maxval);
    }
  }
  void Fill(uint32_t plane, uint8_t* data, size_t rowStride) const {
    const size_t width = raster_.width;
    const uint8_t* src = raster_.plane[plane].data();
    for (uint32_t y = 0; y < raster_.height; ++y) {
      uint8_t* row = data + y * rowStride;
      if (raster_.bits == 16) {
        const size_t top = map16_.size() - 1;
        for (size_t x = 0; x < width; ++x) {
          uint16_t v;
          std::memcpy(&v, src + (size_t{y} * width + x) * 2, 2);
          const uint16_t h = map16_[v > top ? top : v];
          std::memcpy(row + x * 2, &h, 2);
        }
      } else if (raster_.maxval == 255) {
        std::memcpy(row, src + size_t{y} * width, width);
      } else {
        const uint8_t* in = src + size_t{y} * width;
        for (size_t x = 0; x < width; ++x) row[x] = map8_[in[x]];
      }
    }
  }

 private:
  const Raster& raster_;
  std::vector<uint16_t> map16_;
  uint8_t map8_[256] = {};
};

}  // namespace

bool ReadSgiHeader(int fd, SgiHeaderFields* h) {
  uint8_t b[512];
  size_t got = 0;
  while (got < sizeof(b)) {
    const ssize_t n = pread(fd, b + got, sizeof(b) - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != sizeof(b)) return false;
  h->magic = Be16(b);
  h->storage = b[2];
  h->bpc = static_cast<int8_t>(b[3]);
  h->dimension = Be16(b + 4);
  h->xsize = Be16(b + 6);
  h->ysize = Be16(b + 8);
  h->zsize = Be16(b + 10);
  h->pixmin = Be32(b + 12);
  h->pixmax = Be32(b + 16);
  h->colormap = Be32(b + 104);
  h->imagename.clear();
  for (size_t i = 0; i < 79 && b[24 + i] != 0; ++i) {
    const char c = static_cast<char>(b[24 + i]);
    h->imagename.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return true;
}

bool ClaimedExtent(const SgiHeaderFields& h, uint32_t* rows, uint32_t* planes) {
  SgiExtent extent{};
  if (!SgiExtentOf(h.dimension, h.ysize, h.zsize, &extent)) return false;
  *rows = extent.rows;
  *planes = extent.planes;
  return true;
}

bool RowsRunPastTheEnd(int fd, const SgiHeaderFields& header, int64_t fileSize) {
  uint32_t rows = 0, planes = 0;
  if (header.storage != 1 || !ClaimedExtent(header, &rows, &planes)) return false;
  const size_t entries = size_t{rows} * planes;
  std::vector<uint8_t> tables(entries * 8);
  if (pread(fd, tables.data(), tables.size(), 512) != static_cast<ssize_t>(tables.size())) {
    return false;
  }
  int64_t firstOutside = -1;
  for (size_t i = 0; i < entries; ++i) {
    const int64_t start = Be32(tables.data() + i * 4);
    const int64_t length = Be32(tables.data() + (entries + i) * 4);
    if (start + length > fileSize && (firstOutside < 0 || start < firstOutside))
      firstOutside = start;
  }
  return firstOutside >= 0 && firstOutside <= fileSize;
}

SgiModule::SgiModule() = default;
SgiModule::~SgiModule() = default;

bool SgiModule::Load(const std::string& path, std::string* error) {
  const std::string where = path.empty() ? refhost::DefaultModulePath() : path;
  module_ = refhost::Module::Load(where, error);
  if (!module_) return false;
  if (!module_->properties().present) {
    *error = "module " + where + " carries no property list, so no host can use it";
    module_.reset();
    return false;
  }
  return true;
}

const refhost::PropertyList& SgiModule::properties() const {
  return module_->properties();
}

int16_t SgiModule::Test(int fd) {
  Session s(*module_, fd, {});
  return s.host.FilterFile();
}

ModuleOutcome SgiModule::Describe(int fd, ModuleDescription* d) {
  Session s(*module_, fd, {});
  int16_t code = s.host.Call(SelectorReadPrepare);
  if (code == ResultOk) {
    code = s.host.Call(SelectorReadStart);
    const FormatParams& p = s.host.params();
    *d = {p.imageMode, p.imageCols, p.imageRows, p.depth, p.planes, p.rowStride, p.sampleMaximum};
    ModuleOutcome outcome = Outcome(code);
    const int16_t finish = s.host.Call(SelectorReadFinish);
    if (code == ResultOk) outcome.code = finish;
    return outcome;
  }
  return Outcome(code);
}

ModuleOutcome SgiModule::Read(int fd, Raster* raster, int32_t* sampleMaximum,
                              const PlaneProgress& progress) {
  Session s(*module_, fd, progress);
  refhost::Host& host = s.host;
  const FormatParams& p = host.params();
  int16_t code = host.Call(SelectorReadPrepare);
  if (code != ResultOk) return Outcome(code);
  code = host.Call(SelectorReadStart);
  std::string refusal;
  uint32_t received = 0;
  if (code == ResultOk) refusal = Refusal(properties(), p);
  if (code == ResultOk && refusal.empty()) {
    const size_t bytes = p.depth == 16 ? 2 : 1;
    raster->width = static_cast<uint32_t>(p.imageCols);
    raster->height = static_cast<uint32_t>(p.imageRows);
    raster->planes = static_cast<uint32_t>(p.planes);
    raster->bits = p.depth;
    raster->maxval = p.depth == 16 ? 65535 : 255;
    raster->plane.assign(raster->planes, {});
    const size_t rowBytes = size_t{raster->width} * bytes;
    // The module hands over one plane a call until data comes back null.
    for (int call = 0; call <= p.planes; ++call) {
      code = host.Call(SelectorReadContinue);
      if (code != ResultOk || p.data == nullptr) break;
      const int plane = p.firstPlane;
      if (plane < 0 || plane >= p.planes || !raster->plane[plane].empty()) {
        refusal = "the module handed over plane " + std::to_string(plane) + " out of order";
        break;
      }
      std::vector<uint8_t>& dst = raster->plane[plane];
      dst.resize(rowBytes * raster->height);
      const auto* src = static_cast<const uint8_t*>(p.data);
      if (static_cast<size_t>(p.rowStride) == rowBytes) {
        std::memcpy(dst.data(), src, dst.size());
      } else {
        for (uint32_t y = 0; y < raster->height; ++y) {
          std::memcpy(dst.data() + y * rowBytes, src + size_t{y} * p.rowStride, rowBytes);
        }
      }
      ++received;
    }
  }
  ModuleOutcome outcome = Outcome(code);
  *sampleMaximum = p.sampleMaximum;
  const int16_t finish = host.Call(SelectorReadFinish);
  if (outcome.code == ResultOk) outcome.code = finish;
  outcome.refusal = refusal;
  if (outcome.ok() && received != raster->planes) {
    outcome.refusal = "the module handed over " + std::to_string(received) + " of " +
                      std::to_string(raster->planes) + " planes";
  }
  return outcome;
}

ModuleOutcome SgiModule::Verify(int fd, const PlaneProgress& progress) {
  Session s(*module_, fd, progress);
  const int16_t code = s.host.Read({});
  return Outcome(code);
}

ModuleOutcome SgiModule::Write(int fd, const Raster& raster, bool runLength,
                               const PlaneProgress& progress) {
  Session s(*module_, fd, progress);
  s.host.SetCompression(runLength);
  const int16_t mode = EncodeMode(raster.planes, raster.bits);
  const HostSamples samples(raster);
  const int16_t code = s.host.Write(
      mode, static_cast<int16_t>(raster.height), static_cast<int16_t>(raster.width),
      static_cast<int16_t>(raster.bits), static_cast<int16_t>(raster.planes),
      [&](int plane, uint8_t* data, const FormatParams& p) {
        if (plane < 0 || static_cast<uint32_t>(plane) >= raster.planes) return;
        samples.Fill(static_cast<uint32_t>(plane), data, static_cast<size_t>(p.rowStride));
      });
  return Outcome(code);
}

}  // namespace sgitool
