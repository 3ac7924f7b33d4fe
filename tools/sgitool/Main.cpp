// sgitool: checks, describes, decodes and encodes SGI images by driving the
// SGI module through the reference host, the way a host application does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Sgi/host/HostView.h"
#include "host/RefHost.h"
#include "platform/WinFile.h"
#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/ImageFile.h"
#include "tools/sgitool/OutputFile.h"
#include "tools/sgitool/Raster.h"

#ifndef SGITOOL_VERSION
#define SGITOOL_VERSION "0"
#endif

namespace {

using sgitool::FileKind;
using sgitool::Raster;

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitCancelled = 130;

const char* const UsageText =
    "usage: sgitool COMMAND [options] FILE...\n"
    "\n"
    "commands:\n"
    "  check FILE                  exit 0 when FILE is an SGI image, 1 when not\n"
    "  info FILE                   the header and the image as the module describes it\n"
    "  decode IN.sgi OUT           OUT by extension: .png, .pgm, .ppm or .pam\n"
    "  encode IN OUT.sgi           IN: .png, .pgm, .ppm or .pam\n"
    "\n"
    "options:\n"
    "  --rle                       encode run-length (the default)\n"
    "  --verbatim                  encode without compression\n"
    "  --module PATH               the SGI module to load (default: the one beside sgitool)\n"
    "  -q, --quiet                 no progress bar and no report on success\n"
    "  -h, --help                  this text\n"
    "  --version                   the version of sgitool\n";

struct Options {
  std::string command;
  std::vector<std::string> files;
  std::string modulePath;
  bool quiet = false;
  int runLength = -1;  // -1: not given
};

int Fail(const std::string& message, int status = ExitFailed) {
  std::fprintf(stderr, "sgitool: %s\n", message.c_str());
  return status;
}

std::string CodeText(int16_t code) {
  return std::string(refhost::ResultText(code)) + " (result code " + std::to_string(code) + ")";
}

// ---- progress ----

class ProgressBar {
 public:
  ProgressBar(bool enabled, const char* label) : enabled_(enabled), label_(label) {}
  ~ProgressBar() { End(); }
  void Update(int32_t done, int32_t total) {
    if (!enabled_ || total <= 0) return;
    constexpr int Width = 30;
    const int64_t filled = int64_t{done < 0 ? 0 : done > total ? total : done} * Width / total;
    char bar[Width + 1];
    for (int i = 0; i < Width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[Width] = '\0';
    std::fprintf(stderr, "\r%s [%s] %d/%d planes", label_, bar, static_cast<int>(done),
                 static_cast<int>(total));
    std::fflush(stderr);
    drawn_ = true;
  }
  void End() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  const char* label_;
  bool drawn_ = false;
};

bool ShowProgress(const Options& options) {
  return !options.quiet && isatty(STDERR_FILENO);
}

// ---- module ----

std::unique_ptr<refhost::Module> LoadModule(const Options& options, std::string* error) {
  const std::string path =
      options.modulePath.empty() ? refhost::DefaultModulePath() : options.modulePath;
  std::unique_ptr<refhost::Module> module = refhost::Module::Load(path, error);
  if (!module) return nullptr;
  if (!module->properties().present) {
    *error = "module " + path + " carries no property list, so no host can use it";
    return nullptr;
  }
  return module;
}

// Input files are opened by path and must be regular files.
bool CheckInput(const std::string& path, std::string* error) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = "cannot open " + path + ": it is not a regular file";
    return false;
  }
  return true;
}

// The SGI header as the file holds it, for `info` and for refusing an
// oversized image before the module is asked to take it.
struct SgiHeaderFields {
  uint16_t magic = 0;
  uint8_t storage = 0;
  int8_t bpc = 0;
  uint16_t dimension = 0, xsize = 0, ysize = 0, zsize = 0;
  uint32_t pixmin = 0, pixmax = 0, colormap = 0;
  std::string imagename;
};

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool ReadSgiHeader(const std::string& path, SgiHeaderFields* h, int64_t* fileSize) {
  std::FILE* in = std::fopen(path.c_str(), "rbe");
  if (in == nullptr) return false;
  uint8_t b[512];
  const size_t got = std::fread(b, 1, sizeof(b), in);
  struct stat info;
  *fileSize = fstat(fileno(in), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
  std::fclose(in);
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
  size_t n = 0;
  while (n < 79 && b[24 + n] != 0) ++n;
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(b[24 + i]);
    h->imagename.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return true;
}

// The rows an SGI header claims: one for dimension 1, ysize otherwise.
int64_t ClaimedRows(const SgiHeaderFields& h) {
  return h.dimension == 1 ? 1 : h.ysize;
}

bool WithinLimits(const refhost::PropertyList& list, const SgiHeaderFields& h, std::string* why) {
  const int64_t rows = ClaimedRows(h);
  if (h.xsize <= list.maxWidth && rows <= list.maxHeight) return true;
  *why = "the image is " + std::to_string(h.xsize) + " x " + std::to_string(rows) +
         " pixels, larger than the module takes (at most " + std::to_string(list.maxWidth) + " x " +
         std::to_string(list.maxHeight) + ")";
  return false;
}

// ---- check ----

int Check(const Options& options) {
  if (options.files.size() != 1) return Fail("check takes one FILE", ExitUsage);
  const std::string& path = options.files[0];
  std::string error;
  if (!CheckInput(path, &error)) return Fail(error, ExitUsage);
  auto module = LoadModule(options, &error);
  if (!module) return Fail(error, ExitUsage);
  refhost::Host host(*module);
  if (!host.OpenRead(path)) {
    return Fail("cannot open " + path + ": " + std::strerror(errno), ExitUsage);
  }
  const int16_t code = host.FilterFile();
  host.CloseFile();
  if (code == ResultOk) {
    if (!options.quiet) std::printf("%s: SGI image\n", path.c_str());
    return ExitOk;
  }
  if (code == ResultCannotRead || code == ResultEndOfFile) {
    if (!options.quiet) std::printf("%s: not an SGI image\n", path.c_str());
    return ExitFailed;
  }
  return Fail("cannot check " + path + ": " + CodeText(code), ExitUsage);
}

// ---- info ----

int Info(const Options& options) {
  if (options.files.size() != 1) return Fail("info takes one FILE", ExitUsage);
  const std::string& path = options.files[0];
  std::string error;
  if (!CheckInput(path, &error)) return Fail(error);
  auto module = LoadModule(options, &error);
  if (!module) return Fail(error);
  refhost::Host host(*module);
  if (!host.OpenRead(path)) return Fail("cannot open " + path + ": " + std::strerror(errno));
  int16_t code = host.FilterFile();
  if (code == ResultCannotRead || code == ResultEndOfFile) {
    return Fail(path + " is not an SGI image: " + CodeText(ResultCannotRead));
  }
  if (code != ResultOk) return Fail("cannot read " + path + ": " + CodeText(code));
  SgiHeaderFields h;
  int64_t fileSize = -1;
  if (!ReadSgiHeader(path, &h, &fileSize)) {
    return Fail("cannot read " + path + ": " + CodeText(ResultEndOfFile));
  }

  std::printf("file: %s\n", path.c_str());
  std::printf("file_size: %lld\n", static_cast<long long>(fileSize));
  std::printf("magic: %u\n", h.magic);
  std::printf("storage: %u (%s)\n", h.storage, h.storage == 0 ? "verbatim" : "run-length");
  std::printf("bpc: %d\n", h.bpc);
  std::printf("dimension: %u\n", h.dimension);
  std::printf("xsize: %u\n", h.xsize);
  std::printf("ysize: %u\n", h.ysize);
  std::printf("zsize: %u\n", h.zsize);
  std::printf("pixmin: %u\n", h.pixmin);
  std::printf("pixmax: %u\n", h.pixmax);
  std::printf("colormap: %u\n", h.colormap);
  std::printf("imagename: %s\n", h.imagename.c_str());
  std::fflush(stdout);

  if (!WithinLimits(module->properties(), h, &error))
    return Fail("cannot read " + path + ": " + error);
  // The module's description: the read's start phase, then its finish.
  code = host.Call(SelectorReadPrepare);
  if (code == ResultOk) {
    code = host.Call(SelectorReadStart);
    const int16_t finish = host.Call(SelectorReadFinish);
    if (code == ResultOk) code = finish;
  }
  if (code != ResultOk) return Fail("the module cannot read " + path + ": " + CodeText(code));
  const FormatParams& p = host.params();
  std::printf("mode: %d (%s)\n", p.imageMode, sgitool::ModeName(p.imageMode));
  std::printf("columns: %d\n", p.imageCols);
  std::printf("rows: %d\n", p.imageRows);
  std::printf("depth: %d\n", p.depth);
  std::printf("planes: %d\n", p.planes);
  std::printf("row_stride: %d\n", static_cast<int>(p.rowStride));
  if (p.depth == 16) std::printf("sample_maximum: %d\n", static_cast<int>(p.sampleMaximum));
  return ExitOk;
}

// ---- decode ----

int Decode(const Options& options) {
  if (options.files.size() != 2) return Fail("decode takes IN.sgi and OUT", ExitUsage);
  const std::string& in = options.files[0];
  const std::string& out = options.files[1];
  const FileKind kind = sgitool::KindFromPath(out);
  if (kind != FileKind::Png && kind != FileKind::Pgm && kind != FileKind::Ppm &&
      kind != FileKind::Pam) {
    return Fail("unknown extension for " + out + ": decode writes .png, .pgm, .ppm or .pam");
  }
  std::string error;
  if (!CheckInput(in, &error)) return Fail(error);
  if (sgitool::SameFile(in, out)) return Fail("the output " + out + " is the input file");
  auto module = LoadModule(options, &error);
  if (!module) return Fail(error);
  const refhost::PropertyList& list = module->properties();

  refhost::Host host(*module);
  if (!host.OpenRead(in)) return Fail("cannot open " + in + ": " + std::strerror(errno));
  int16_t code = host.FilterFile();
  if (code == ResultCannotRead || code == ResultEndOfFile) {
    return Fail(in + " is not an SGI image: " + CodeText(ResultCannotRead));
  }
  if (code != ResultOk) return Fail("cannot read " + in + ": " + CodeText(code));
  SgiHeaderFields header;
  int64_t fileSize = -1;
  if (ReadSgiHeader(in, &header, &fileSize) && !WithinLimits(list, header, &error)) {
    return Fail("cannot read " + in + ": " + error);
  }

  ProgressBar bar(ShowProgress(options), "decoding");
  host.onProgress = [&bar](int32_t done, int32_t total) { bar.Update(done, total); };
  host.abortQuery = [] { return sgitool::CancelRequested(); };

  Raster raster;
  code = host.Call(SelectorReadPrepare);
  if (code != ResultOk) return Fail("cannot read " + in + ": " + CodeText(code));
  code = host.Call(SelectorReadStart);
  std::string refusal;
  uint32_t received = 0;
  if (code == ResultOk) {
    const FormatParams& p = host.params();
    const int bytes = p.depth == 16 ? 2 : 1;
    if (!sgitool::AllowedByProperties(list, p.imageMode, p.imageCols, p.imageRows, &refusal)) {
    } else if ((p.depth != 8 && p.depth != 16) || refhost::BytesPerSample(p.imageMode) != bytes) {
      refusal = "the module describes " + std::to_string(p.depth) + "-bit samples in mode " +
                std::to_string(p.imageMode) + "; sgitool writes 8- and 16-bit images only";
    } else if (p.planes < 1) {
      refusal = "the module describes an image without planes";
    } else if (p.rowStride < p.imageCols * bytes) {
      refusal = "the module describes rows shorter than the image is wide";
    } else if (!sgitool::CanHold(kind, static_cast<uint32_t>(p.planes), &refusal)) {
    } else {
      raster.width = static_cast<uint32_t>(p.imageCols);
      raster.height = static_cast<uint32_t>(p.imageRows);
      raster.planes = static_cast<uint32_t>(p.planes);
      raster.bits = p.depth;
      raster.maxval = p.depth == 16 ? 65535 : 255;
      raster.plane.assign(raster.planes, {});
      // The module hands over one plane a call until data comes back null.
      for (int call = 0; call <= p.planes; ++call) {
        code = host.Call(SelectorReadContinue);
        if (code != ResultOk || p.data == nullptr) break;
        const int plane = p.firstPlane;
        if (plane < 0 || plane >= p.planes || !raster.plane[plane].empty()) {
          refusal = "the module handed over plane " + std::to_string(plane) + " out of order";
          break;
        }
        std::vector<uint8_t>& dst = raster.plane[plane];
        const size_t rowBytes = size_t{raster.width} * raster.BytesPerSample();
        dst.resize(rowBytes * raster.height);
        const auto* src = static_cast<const uint8_t*>(p.data);
        for (uint32_t y = 0; y < raster.height; ++y) {
          std::memcpy(dst.data() + y * rowBytes, src + size_t{y} * p.rowStride, rowBytes);
        }
        ++received;
      }
    }
  }
  const int16_t finish = host.Call(SelectorReadFinish);
  host.CloseFile();
  bar.End();
  if (code == ResultCancelled || sgitool::CancelRequested()) {
    return Fail("cancelled; " + out + " was not written", ExitCancelled);
  }
  if (code != ResultOk) return Fail("cannot read " + in + ": " + CodeText(code));
  if (!refusal.empty()) return Fail("cannot decode " + in + ": " + refusal);
  if (finish != ResultOk) return Fail("cannot read " + in + ": " + CodeText(finish));
  if (received != raster.planes) {
    return Fail("cannot read " + in + ": the module handed over " + std::to_string(received) +
                " of " + std::to_string(raster.planes) + " planes");
  }
  if (raster.bits == 16)
    raster.maxval = sgitool::DecodedMaxval16(host.params().sampleMaximum, raster);

  sgitool::OutputFile output;
  if (!output.Create(out, &error)) return Fail("cannot write " + out + ": " + error);
  const int copy = fcntl(output.descriptor(), F_DUPFD_CLOEXEC, 3);
  std::FILE* stream = copy < 0 ? nullptr : fdopen(copy, "wb");
  if (stream == nullptr) {
    if (copy >= 0) close(copy);
    return Fail("cannot write " + out + ": " + std::strerror(errno));
  }
  bool written = sgitool::WriteImageFile(stream, kind, raster, &error);
  if (std::fflush(stream) != 0 && written) {
    error = std::strerror(errno);
    written = false;
  }
  if (std::fclose(stream) != 0 && written) {
    error = std::strerror(errno);
    written = false;
  }
  if (sgitool::CancelRequested()) {
    output.Discard();
    return Fail("cancelled; " + out + " was not written", ExitCancelled);
  }
  if (!written) {
    output.Discard();
    return Fail("cannot write " + out + ": " + error);
  }
  if (!output.Commit(&error)) return Fail("cannot write " + out + ": " + error);
  if (!options.quiet) {
    std::printf("%s: %u x %u, %u plane%s, %d-bit -> %s\n", in.c_str(), raster.width, raster.height,
                raster.planes, raster.planes == 1 ? "" : "s", raster.bits, out.c_str());
  }
  return ExitOk;
}

// ---- encode ----

bool WritesExtension(const refhost::PropertyList& list, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string& allowed : list.writeExtensions) {
    if (ext == allowed) return true;
  }
  return false;
}

int Encode(const Options& options) {
  if (options.files.size() != 2) return Fail("encode takes IN and OUT.sgi", ExitUsage);
  const std::string& in = options.files[0];
  const std::string& out = options.files[1];
  std::string error;
  const FileKind inKind = sgitool::KindFromPath(in);
  if (inKind != FileKind::Png && inKind != FileKind::Pgm && inKind != FileKind::Ppm &&
      inKind != FileKind::Pam) {
    return Fail("unknown extension for " + in + ": encode reads .png, .pgm, .ppm or .pam");
  }
  auto module = LoadModule(options, &error);
  if (!module) return Fail(error);
  const refhost::PropertyList& list = module->properties();
  if (!WritesExtension(list, out)) {
    std::string names;
    for (const std::string& ext : list.writeExtensions)
      names += (names.empty() ? "." : ", .") + ext;
    return Fail("unknown extension for " + out + ": the module writes " + names + " files");
  }
  if (!CheckInput(in, &error)) return Fail(error);
  if (sgitool::SameFile(in, out)) return Fail("the output " + out + " is the input file");

  sgitool::ReadLimits limits;
  limits.maxWidth = list.maxWidth;
  limits.maxHeight = list.maxHeight;
  Raster raster;
  if (!sgitool::ReadImageFile(in, limits, &raster, &error)) {
    if (sgitool::CancelRequested())
      return Fail("cancelled; " + out + " was not written", ExitCancelled);
    return Fail("cannot read " + in + ": " + error);
  }
  const int16_t mode = sgitool::EncodeMode(raster.planes, raster.bits);
  if (!sgitool::AllowedByProperties(list, mode, raster.width, raster.height, &error)) {
    return Fail("cannot encode " + in + ": " + error);
  }

  sgitool::OutputFile output;
  if (!output.Create(out, &error)) return Fail("cannot write " + out + ": " + error);
  refhost::Host host(*module);
  host.SetCompression(options.runLength != 0);
  host.UseFile(HandleFromDescriptor(output.descriptor()));
  ProgressBar bar(ShowProgress(options), "encoding");
  host.onProgress = [&bar](int32_t done, int32_t total) { bar.Update(done, total); };
  host.abortQuery = [] { return sgitool::CancelRequested(); };

  const int depth = raster.bits;
  const int16_t code =
      host.Write(mode, static_cast<int16_t>(raster.height), static_cast<int16_t>(raster.width),
                 static_cast<int16_t>(depth), static_cast<int16_t>(raster.planes),
                 [&raster](int plane, uint8_t* data, const FormatParams& p) {
                   if (plane < 0 || static_cast<uint32_t>(plane) >= raster.planes) return;
                   const uint32_t m = raster.maxval;
                   for (uint32_t y = 0; y < raster.height; ++y) {
                     uint8_t* row = data + size_t{y} * static_cast<size_t>(p.rowStride);
                     const size_t base = size_t{y} * raster.width;
                     for (uint32_t x = 0; x < raster.width; ++x) {
                       const uint32_t v = raster.Get(static_cast<uint32_t>(plane), base + x);
                       if (raster.bits == 16) {
                         const uint16_t h = sgitool::HostSample16(v, m);
                         std::memcpy(row + size_t{x} * 2, &h, 2);
                       } else {
                         row[x] = sgitool::HostSample8(v, m);
                       }
                     }
                   }
                 });
  host.UseFile(nullptr);
  bar.End();
  if (code == ResultCancelled || sgitool::CancelRequested()) {
    output.Discard();
    return Fail("cancelled; " + out + " was not written", ExitCancelled);
  }
  if (code != ResultOk) {
    output.Discard();
    return Fail("cannot write " + out + ": " + CodeText(code));
  }
  if (!output.Commit(&error)) return Fail("cannot write " + out + ": " + error);
  if (!options.quiet) {
    std::printf("%s: %u x %u, %u plane%s, %d-bit -> %s (%s)\n", in.c_str(), raster.width,
                raster.height, raster.planes, raster.planes == 1 ? "" : "s", raster.bits,
                out.c_str(), options.runLength == 0 ? "verbatim" : "run-length");
  }
  return ExitOk;
}

// ---- arguments ----

int ParseArguments(int argc, char** argv, Options* options) {
  bool onlyFiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      if (options->command.empty()) {
        options->command = arg;
      } else {
        options->files.push_back(arg);
      }
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(UsageText, stdout);
      return ExitOk;
    } else if (arg == "--version") {
      std::printf("sgitool %s\n", SGITOOL_VERSION);
      return ExitOk;
    } else if (arg == "-q" || arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "--rle" || arg == "--verbatim") {
      const int wanted = arg == "--rle" ? 1 : 0;
      if (options->runLength >= 0 && options->runLength != wanted) {
        return Fail("--rle and --verbatim cannot be combined", ExitUsage);
      }
      options->runLength = wanted;
    } else if (arg == "--module" || arg.rfind("--module=", 0) == 0) {
      if (arg == "--module") {
        if (i + 1 >= argc) return Fail("--module needs a PATH", ExitUsage);
        options->modulePath = argv[++i];
      } else {
        options->modulePath = arg.substr(9);
      }
      if (options->modulePath.empty()) return Fail("--module needs a PATH", ExitUsage);
    } else {
      return Fail("unknown option " + arg + " (see sgitool --help)", ExitUsage);
    }
  }
  return -1;
}

int Run(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed >= 0) return parsed;
  if (options.command.empty()) {
    std::fputs(UsageText, stderr);
    return ExitUsage;
  }
  if (options.runLength >= 0 && options.command != "encode") {
    return Fail("--rle and --verbatim apply to encode only", ExitUsage);
  }
  sgitool::InstallCancelHandlers();
  if (options.command == "check") return Check(options);
  if (options.command == "info") return Info(options);
  if (options.command == "decode") return Decode(options);
  if (options.command == "encode") return Encode(options);
  return Fail("unknown command " + options.command + " (see sgitool --help)", ExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory for this image");
  }
}
