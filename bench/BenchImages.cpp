/*
 * Builds deterministic test images, encodes them as SGI files, and checks a loaded module's writes
 * and reads against them. An ImageCase becomes planes in memory, and those become a reference
 * encoding. The module writes the same planes, and its file is kept for reading only if it matches
 * the reference; otherwise the reference bytes are written to the same path. Results are cached in
 * one process-wide store, keyed by case name and, for encoded data, by storage kind. The settings
 * must be final before the first image or case list is requested, because both are built once from
 * them.
 */
#include "bench/BenchImages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

namespace sgibench {

Settings& CurrentSettings() {
  static Settings settings;
  return settings;
}

const std::vector<ImageCase>& ImageCases() {
  static const std::vector<ImageCase> cases = {
      {"rgb8_photo", ModeRGB, 3, 8, Content::Photo, 0},
      {"rgb16_photo", ModeRGB16, 3, 16, Content::Photo, 0},
      {"rgb8_flat", ModeRGB, 3, 8, Content::Flat, 0},
      {"gray8_photo", ModeGray, 1, 8, Content::Photo, 0},
  };
  return cases;
}

// The list is built on the first call and then fixed, so later changes to extraSizes have no
// effect here.
const std::vector<ImageCase>& SizedCases() {
  // Each case keeps a bare pointer into one of these strings. A deque leaves existing elements in
  // place when it grows, whereas a growing vector would move them and leave the pointers of short
  // names dangling.
  static std::deque<std::string> names;
  static const std::vector<ImageCase> cases = [] {
    std::vector<ImageCase> made;
    for (const int side : CurrentSettings().extraSizes) {
      names.push_back("rgb8_photo_" + std::to_string(side));
      made.push_back({names.back().c_str(), ModeRGB, 3, 8, Content::Photo, side});
    }
    return made;
  }();
  return cases;
}

namespace {

constexpr double TwoPi = 6.283185307179586;

// Small, fast and the same everywhere.
struct XorShift {
  // Must not be zero: the shifts and xors turn zero into zero again, so the sequence would never
  // leave it.
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// A smooth field in [0, 1] built from separable waves, plus noise: what a
// photograph's plane looks like to a run-length coder.
void FillPhotoPlane(Pixels* image, int plane) {
  const int rows = image->rows;
  const int cols = image->cols;
  const double c = plane;
  std::vector<double> ax(cols), sx(cols), cx(cols), dx(cols);
  std::vector<double> by(rows), sy(rows), cy(rows), dy(rows);
  const double wave = 2.7 * TwoPi / cols;
  for (int x = 0; x < cols; ++x) {
    const double u = static_cast<double>(x) / cols;
    ax[x] = 0.25 * std::sin(TwoPi * (u * 1.3 + c * 0.17));
    sx[x] = 0.15 * std::sin(wave * x + c);
    cx[x] = 0.15 * std::cos(wave * x + c);
    dx[x] = 0.08 * std::cos(TwoPi * u * 7.1);
  }
  for (int y = 0; y < rows; ++y) {
    const double v = static_cast<double>(y) / rows;
    by[y] = std::cos(TwoPi * (v * 0.9 - c * 0.11));
    sy[y] = std::sin(wave * y);
    cy[y] = std::cos(wave * y);
    dy[y] = std::sin(TwoPi * (v * 5.3 + c * 0.3));
  }
  // The seed depends only on plane and depth, so a case gives identical pixels in every run, while
  // its planes get different noise.
  XorShift noise{0x9E3779B9u ^ static_cast<uint32_t>(plane * 7919 + image->depth)};
  uint8_t* out = image->plane[plane].data();
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = out + static_cast<size_t>(y) * image->rowStride;
    for (int x = 0; x < cols; ++x) {
      // The two middle products are the expansion of sin(a + b). Together they give 0.15 *
      // sin(wave * (x + y) + c), a diagonal wave obtained without calling sin for each pixel.
      const double f = 0.5 + ax[x] * by[y] + sx[x] * cy[y] + cx[x] * sy[y] + dx[x] * dy[y];
      const int n = static_cast<int>(noise.Next() % 7) - 3;  // -3 .. 3
      if (image->depth == 16) {
        // Full scale is 32768, not 65535. A field of 0.5 gives 16384, and the noise moves it by at
        // most 48.
        const int v = static_cast<int>(f * 32768.0) + n * 16;
        const uint16_t s = static_cast<uint16_t>(std::clamp(v, 0, 32768));
        // Copied through memcpy because the row is a byte buffer; the sample stays in host byte
        // order.
        std::memcpy(row + 2 * x, &s, 2);
      } else {
        const int v = static_cast<int>(f * 255.0 + 0.5) + n;
        row[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
}

// Flat graphics: tiles of a few colours, each with a centred box of another,
// and a thin diagonal band: long runs broken at every edge.
void FillFlatPlane(Pixels* image, int plane) {
  static const uint8_t palette[6][3] = {{255, 255, 255}, {32, 64, 160}, {240, 200, 40},
                                        {20, 20, 20},    {200, 40, 40}, {90, 170, 90}};
  const int rows = image->rows;
  const int cols = image->cols;
  // An image 4096 wide gets tiles of 512, eight across. The floor of 8 keeps tile / 4 at 2 or
  // more, so small images still have a box inside each tile.
  const int tile = std::max(8, cols / 8);
  uint8_t* out = image->plane[plane].data();
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = out + static_cast<size_t>(y) * image->rowStride;
    for (int x = 0; x < cols; ++x) {
      const int tx = x / tile;
      const int ty = y / tile;
      const int lx = x % tile;
      const int ly = y % tile;
      // The result indexes the palette and lies between 0 and 5. Adding 2 modulo 6 for the box
      // always picks another entry, so the box edge always breaks the run.
      int colour = (tx * 3 + ty * 5) % 6;
      if (lx >= tile / 4 && lx < 3 * tile / 4 && ly >= tile / 4 && ly < 3 * tile / 4) {
        colour = (colour + 2) % 6;
      }
      // Applied last so that the band covers tiles and boxes alike. Away from the image's edges it
      // is five pixels wide in each row, with x - y from -2 to 2.
      if (std::abs(x - y) < 3) colour = 3;
      const uint8_t v = palette[colour][plane % 3];
      if (image->depth == 16) {
        // Scales 0..255 to 0..32768 with rounding: 255 gives exactly 32768 and 20 gives 2570. The
        // largest product fits in 32 bits.
        const uint16_t s = static_cast<uint16_t>((v * 32768u + 127u) / 255u);
        std::memcpy(row + 2 * x, &s, 2);
      } else {
        row[x] = v;
      }
    }
  }
}

// A case size of 0 means the run's size. Rows and columns are stored as int16_t, so a side must
// not exceed 32767; the command line stops at 30000.
std::unique_ptr<Pixels> MakePixels(const ImageCase& image) {
  auto pixels = std::make_unique<Pixels>();
  const int size = image.size > 0 ? image.size : CurrentSettings().size;
  pixels->mode = image.mode;
  pixels->rows = static_cast<int16_t>(size);
  pixels->cols = static_cast<int16_t>(size);
  pixels->depth = image.depth;
  pixels->planes = image.planes;
  // Rows carry no padding. InterleavedOf walks a plane as one continuous array and relies on this.
  // The stride must also be set before PlaneBytes is used below.
  pixels->rowStride = size * (image.depth / 8);
  pixels->plane.resize(image.planes);
  for (int p = 0; p < image.planes; ++p) {
    pixels->plane[p].assign(pixels->PlaneBytes(), 0);
    if (image.content == Content::Photo) {
      FillPhotoPlane(pixels.get(), p);
    } else {
      FillFlatPlane(pixels.get(), p);
    }
  }
  return pixels;
}

// Overwrites bytes in place, so the vector must already reach past at + 1.
void PutBe16(std::vector<uint8_t>* out, size_t at, uint16_t v) {
  (*out)[at] = static_cast<uint8_t>(v >> 8);
  (*out)[at + 1] = static_cast<uint8_t>(v);
}

void PutBe32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Greedy packets as the module's packer makes them, over units of 8 or 16
// bits (already in file values); appends big-endian units.
template <typename Unit>
void PackRow(const Unit* s, int m, std::vector<uint8_t>* out) {
  std::vector<Unit> units;
  units.reserve(2 * static_cast<size_t>(m) + 3);
  int i = 0;
  while (i < m) {
    // The count is known only once the packet ends, so a placeholder is pushed and patched later.
    // An index is kept because it stays valid if the vector reallocates.
    const size_t countAt = units.size();
    units.push_back(1);
    const Unit v = s[i++];
    units.push_back(v);
    Unit count = 1;
    // A last sample standing alone fails this test and becomes a literal packet of one, 0x81.
    // Counts stop at 127 in both branches because bit 7 marks literals.
    if (i < m && s[i] == v) {
      while (i < m && s[i] == v && count < 127) {
        ++count;
        ++i;
      }
      units[countAt] = count;
    } else {
      Unit last = v;
      while (i < m && s[i] != last && count < 127) {
        last = s[i++];
        units.push_back(last);
        ++count;
      }
      units[countAt] = static_cast<Unit>(count | 0x80);
    }
  }
  units.push_back(0);
  for (const Unit u : units) {
    if (sizeof(Unit) == 2) out->push_back(static_cast<uint8_t>(u >> 8));
    out->push_back(static_cast<uint8_t>(u));
  }
}

// What is made once per image and kept for the run (until ForgetImage):
// by image name, and by name and storage.
using StoredKey = std::pair<std::string, bool>;
// The accessors hand out references into these maps. Map nodes do not move when other entries are
// added, so such a reference stays valid until ForgetImage erases its entry.
struct ImageStore {
  std::map<std::string, std::unique_ptr<Pixels>> pixels;
  std::map<std::string, std::vector<uint8_t>> interleaved;
  std::map<StoredKey, std::vector<uint8_t>> references;
  std::map<StoredKey, std::string> writeChecks;
  std::map<StoredKey, std::string> readChecks;
  std::map<StoredKey, SgiFile> files;
};

ImageStore& Store() {
  static ImageStore store;
  return store;
}

}  // namespace

// Only the name is the key, so two cases with the same name but different sizes would share the
// first one's pixels.
const Pixels& PixelsOf(const ImageCase& image) {
  auto& slot = Store().pixels[image.name];
  if (!slot) slot = MakePixels(image);
  return *slot;
}

const std::vector<uint8_t>& InterleavedOf(const ImageCase& image) {
  auto& slot = Store().interleaved[image.name];
  if (slot.empty()) {
    const Pixels& px = PixelsOf(image);
    const size_t bps = static_cast<size_t>(px.depth / 8);
    const size_t pixelsPerPlane = static_cast<size_t>(px.rows) * px.cols;
    slot.resize(px.PixelBytes());
    for (int p = 0; p < px.planes; ++p) {
      const uint8_t* src = px.plane[p].data();
      for (size_t i = 0; i < pixelsPerPlane; ++i) {
        // Sample i of plane p lands at (i * planes + p) * bps. For 16-bit RGB, pixel 2 of plane 1
        // starts at byte 14.
        uint8_t* to = &slot[(i * px.planes + p) * bps];
        if (bps == 1) {
          *to = src[i];
        } else {
          uint16_t h;
          std::memcpy(&h, src + 2 * i, 2);
          const uint16_t v = FileValue16(h);
          std::memcpy(to, &v, 2);
        }
      }
    }
  }
  return slot;
}

// The header is filled field by field over 512 zero bytes, so whatever is not set here stays zero.
// Verbatim data follows directly; run-length data comes after two tables that are patched row by
// row.
std::vector<uint8_t> EncodeSgi(const Pixels& image, bool runLength) {
  const uint32_t bpc = image.depth == 16 ? 2 : 1;
  const uint32_t rows = static_cast<uint32_t>(image.rows);
  const uint32_t cols = static_cast<uint32_t>(image.cols);
  const uint32_t planes = static_cast<uint32_t>(image.planes);
  std::vector<uint8_t> out(512, 0);
  PutBe16(&out, 0, 474);
  out[2] = runLength ? 1 : 0;
  out[3] = static_cast<uint8_t>(bpc);
  PutBe16(&out, 4, planes > 1 ? 3 : 2);
  PutBe16(&out, 6, static_cast<uint16_t>(cols));
  PutBe16(&out, 8, static_cast<uint16_t>(rows));
  PutBe16(&out, 10, static_cast<uint16_t>(planes));
  PutBe32(&out, 16, bpc == 2 ? 65535u : 255u);
  static const char name[] = "Varnoskelight SGI File";
  // Copies the terminating zero too. CompareWithReference skips this part of the header, so a
  // different name in the module's file is not a mismatch.
  std::memcpy(&out[24], name, sizeof(name));

  // File samples of plane p, file row y (0 = bottom).
  std::vector<uint16_t> row16(cols);
  // Planes are held top row first but the file runs bottom up, so file row 0 is image row rows -
  // 1.
  auto fileRow = [&](uint32_t p, uint32_t y) -> const uint8_t* {
    return image.plane[p].data() + static_cast<size_t>(rows - 1 - y) * image.rowStride;
  };
  // Fills the shared row16 buffer, so each row must be consumed before the next call overwrites
  // it.
  auto scaledRow = [&](const uint8_t* src) {
    for (uint32_t x = 0; x < cols; ++x) {
      uint16_t h;
      std::memcpy(&h, src + 2 * x, 2);
      row16[x] = FileValue16(h);
    }
  };

  if (!runLength) {
    out.reserve(512 + image.PixelBytes());
    for (uint32_t p = 0; p < planes; ++p) {
      for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* src = fileRow(p, y);
        if (bpc == 1) {
          out.insert(out.end(), src, src + cols);
        } else {
          scaledRow(src);
          for (uint32_t x = 0; x < cols; ++x) {
            out.push_back(static_cast<uint8_t>(row16[x] >> 8));
            out.push_back(static_cast<uint8_t>(row16[x]));
          }
        }
      }
    }
    return out;
  }

  // There is one row record per plane and row, with a table of n offsets followed by a table of n
  // lengths, four bytes each. Three planes of 4096 rows give n = 12288, so the packets begin at
  // byte 98816.
  const size_t n = static_cast<size_t>(planes) * rows;
  const size_t base = 512 + 8 * n;
  // The tables must have their space before any row is packed, because PackRow appends and the
  // offsets count from the start of the file.
  out.resize(base, 0);
  for (uint32_t p = 0; p < planes; ++p) {
    for (uint32_t y = 0; y < rows; ++y) {
      const size_t start = out.size();
      const uint8_t* src = fileRow(p, y);
      if (bpc == 1) {
        PackRow<uint8_t>(src, static_cast<int>(cols), &out);
      } else {
        scaledRow(src);
        PackRow<uint16_t>(row16.data(), static_cast<int>(cols), &out);
      }
      const size_t k = static_cast<size_t>(p) * rows + y;
      PutBe32(&out, 512 + 4 * k, static_cast<uint32_t>(start));
      PutBe32(&out, 512 + 4 * n + 4 * k, static_cast<uint32_t>(out.size() - start));
    }
  }
  return out;
}

const std::vector<uint8_t>& ReferenceOf(const ImageCase& image, bool runLength) {
  auto& slot = Store().references[std::make_pair(std::string(image.name), runLength)];
  // An encoding has at least its 512 header bytes, so an empty slot can only mean that it was not
  // made yet.
  if (slot.empty()) slot = EncodeSgi(PixelsOf(image), runLength);
  return slot;
}

// Loading is tried once, and a failure is remembered: later calls return null with the same
// reason. The error pointer may be null.
const refhost::Module* LoadedModule(std::string* error) {
  // Declared before the module because the initialiser below writes into it.
  static std::string loadError;
  static std::unique_ptr<refhost::Module> module = [] {
    auto m = refhost::Module::Load(refhost::DefaultModulePath(), &loadError);
    if (!m && loadError.empty()) loadError = "the module did not load";
    return m;
  }();
  if (!module && error) *error = loadError;
  return module.get();
}

// The first call without a configured folder creates one and stores it in the settings, where
// later calls and the cleanup in main find it. If that fails the process exits with status 2.
std::string OutputPath(const std::string& name) {
  Settings& s = CurrentSettings();
  if (s.folder.empty()) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    char pattern[256];
    std::snprintf(pattern, sizeof(pattern), "%s/sgi-bench-XXXXXX", base);
    if (mkdtemp(pattern) == nullptr) {
      std::perror("sgi_bench: mkdtemp");
      std::exit(2);
    }
    s.folder = pattern;
  }
  return s.folder + "/" + name;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop continues from where it stopped. An
    // error ends it, and the size comparison at the end reports the failure.
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return done == bytes.size();
}

// Returns an empty vector when the file cannot be opened or is empty, so callers cannot tell these
// apart.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    // Cuts the buffer to what was really read, so a short read does not leave zeros at the end.
    bytes.resize(done);
  }
  ::close(fd);
  return bytes;
}

std::string CompareWithReference(const std::vector<uint8_t>& file,
                                 const std::vector<uint8_t>& reference) {
  // Sizes are compared first because the byte loop indexes both vectors with the same bounds. A
  // reference from EncodeSgi has at least 512 bytes, so the fixed header ranges below are then
  // within both.
  if (file.size() != reference.size()) {
    return "file is " + std::to_string(file.size()) + " bytes, the reference encoding " +
           std::to_string(reference.size());
  }
  auto differs = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (file[i] != reference[i]) return static_cast<long long>(i);
    }
    return -1LL;
  };
  // The ranges are tried in ascending order, so the reported byte is the first difference among
  // those compared. Bytes 12 to 15 and 20 to 511 may differ unnoticed.
  long long at = differs(0, 12);
  if (at < 0) at = differs(16, 20);
  if (at < 0) at = differs(512, file.size());
  if (at < 0) return {};
  return "file differs from the reference encoding at byte " + std::to_string(at);
}

int ProcessThreads() {
  std::error_code ec;
  int threads = 0;
  // Linux lists one entry per thread here. The error_code forms keep a failed listing from
  // throwing; the count reached so far is returned.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++threads;
  }
  return threads;
}

namespace {

// Counts into *workers the most threads beyond those alive now that the
// process has when the module reports progress.
void CountWorkers(refhost::Host* host, int* workers) {
  if (workers == nullptr) return;
  *workers = 0;
  const int before = ProcessThreads();
  host->onProgress = [workers, before](int32_t, int32_t) {
    const int beyond = ProcessThreads() - before;
    if (beyond > *workers) *workers = beyond;
  };
}

}  // namespace

// With no module given and none loadable, the result is ResultBadParameters, and a path that
// cannot be opened gives ResultIoFailure; the load reason is dropped here.
int16_t ModuleWriteTo(const Pixels& px, bool runLength, const std::string& path,
                      const refhost::Module* module, int* workers) {
  std::string why;
  if (module == nullptr) module = LoadedModule(&why);
  if (!module) return ResultBadParameters;
  refhost::Host host(*module);
  CountWorkers(&host, workers);
  host.faults.moveOnResize = false;
  host.SetCompression(runLength);
  if (!host.OpenWrite(path)) return ResultIoFailure;
  // The callback supplies each requested plane in host form, unscaled. An index outside the image
  // leaves the module's buffer untouched.
  const int16_t code = host.Write(px.mode, px.rows, px.cols, px.depth, px.planes,
                                  [&](int plane, uint8_t* data, const FormatParams&) {
                                    if (plane >= 0 && plane < px.planes) {
                                      std::memcpy(data, px.plane[plane].data(), px.PlaneBytes());
                                    }
                                  });
  // Closed before returning because WriteCheckWith reads the file back immediately.
  host.CloseFile();
  return code;
}

namespace {

// The write check and FileOf both take the path from here. They must agree, since FileOf keeps the
// file that the check wrote.
std::string ReadPathOf(const ImageCase& image, bool runLength) {
  return OutputPath(std::string(image.name) + (runLength ? "-rle.sgi" : "-verbatim.sgi"));
}

}  // namespace

const std::string& ModuleWriteCheck(const ImageCase& image, bool runLength) {
  auto& cache = Store().writeChecks;
  const auto key = std::make_pair(std::string(image.name), runLength);
  // Looked up with find rather than by testing for an empty string, because an empty string is the
  // cached result of a successful check.
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  std::string& result = cache[key];
  std::string why;
  if (!LoadedModule(&why)) {
    result = why;
    return result;
  }
  // The check writes where the read benchmarks look, so a module whose
  // output is right provides their files.
  result = WriteCheckWith(nullptr, image, runLength, ReadPathOf(image, runLength));
  return result;
}

// Writes, reads back and compares on every call. A file that cannot be read back arrives as zero
// bytes and is reported as a size mismatch.
std::string WriteCheckWith(const refhost::Module* module, const ImageCase& image, bool runLength,
                           const std::string& path, int* workers) {
  const int16_t code = ModuleWriteTo(PixelsOf(image), runLength, path, module, workers);
  if (code != ResultOk) {
    return std::string("the module's write failed: ") + refhost::ResultText(code) + " (" +
           std::to_string(code) + ")";
  }
  return CompareWithReference(ReadWholeFile(path), ReferenceOf(image, runLength));
}

// Failures are cached as well: once error is set, later calls return the same entry without
// another attempt until ForgetImage drops it.
const SgiFile& FileOf(const ImageCase& image, bool runLength) {
  auto& cache = Store().files;
  const auto key = std::make_pair(std::string(image.name), runLength);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  SgiFile& file = cache[key];
  file.path = ReadPathOf(image, runLength);
  const std::vector<uint8_t>& reference = ReferenceOf(image, runLength);
  file.bytes = reference.size();
  // This must come before the fallback write, as the check itself writes to file.path. In the
  // other order, rejected module output would replace the reference file.
  const std::string& check = ModuleWriteCheck(image, runLength);
  if (check.empty()) {
    file.writtenBy = "module";
    return file;
  }
  if (!WriteWholeFile(file.path, reference)) {
    file.error = "cannot write " + file.path;
    return file;
  }
  file.writtenBy = "bench encoder";
  return file;
}

const std::string& ModuleReadCheck(const ImageCase& image, bool runLength) {
  auto& cache = Store().readChecks;
  const auto key = std::make_pair(std::string(image.name), runLength);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  std::string& result = cache[key];
  std::string why;
  const refhost::Module* module = LoadedModule(&why);
  result = module ? ReadCheckWith(*module, image, runLength) : why;
  return result;
}

// Compares inside the read callback, plane by plane, and stops at the first mismatch by returning
// false.
std::string ReadCheckWith(const refhost::Module& module, const ImageCase& image, bool runLength,
                          int* workers) {
  std::string result;
  const SgiFile& file = FileOf(image, runLength);
  if (!file.error.empty()) return file.error;
  const Pixels& px = PixelsOf(image);
  refhost::Host host(module);
  CountWorkers(&host, workers);
  if (!host.OpenRead(file.path)) {
    result = "cannot open " + file.path;
    return result;
  }
  std::vector<uint16_t> expected(static_cast<size_t>(px.cols));
  int planesSeen = 0;
  const int16_t code = host.Read([&](int plane, const uint8_t* data, const FormatParams& p) {
    // The layout is checked before any sample because the comparisons below take their lengths and
    // strides from px, not from what the module reported.
    if (plane < 0 || plane >= px.planes || p.rowStride != px.rowStride || p.imageRows != px.rows) {
      result = "the module describes the image differently";
      return false;
    }
    ++planesSeen;
    const uint8_t* want = px.plane[plane].data();
    if (px.depth == 8) {
      if (std::memcmp(data, want, px.PlaneBytes()) != 0) {
        result =
            "the module read other samples than were written (plane " + std::to_string(plane) + ")";
        return false;
      }
      return true;
    }
    // Files hold 16-bit samples scaled to 0..65535, so the host values are converted before
    // comparing: 16384 becomes 32768 and 32768 becomes 65535. One row buffer is reused throughout.
    for (int y = 0; y < px.rows; ++y) {
      const uint8_t* row = want + static_cast<size_t>(y) * px.rowStride;
      for (int x = 0; x < px.cols; ++x) {
        uint16_t h;
        std::memcpy(&h, row + 2 * x, 2);
        expected[x] = FileValue16(h);
      }
      if (std::memcmp(data + static_cast<size_t>(y) * px.rowStride, expected.data(),
                      2 * static_cast<size_t>(px.cols)) != 0) {
        result = "the module read other samples than were written (plane " + std::to_string(plane) +
                 ", row " + std::to_string(y) + ")";
        return false;
      }
    }
    return true;
  });
  host.CloseFile();
  // A message from the callback says exactly what differed, so it takes precedence over the
  // module's result code.
  if (!result.empty()) return result;
  if (code != ResultOk) {
    return std::string("the module's read failed: ") + refhost::ResultText(code) + " (" +
           std::to_string(code) + ")";
  }
  // Catches a read that reports success but delivers too few or too many planes. It counts
  // accepted callbacks, not distinct plane numbers.
  if (planesSeen != px.planes)
    result = "the module handed over " + std::to_string(planesSeen) + " planes of " +
             std::to_string(px.planes);
  return result;
}

// References obtained earlier from the accessors for this image are invalid afterwards.
void ForgetImage(const ImageCase& image) {
  ImageStore& store = Store();
  store.pixels.erase(image.name);
  store.interleaved.erase(image.name);
  for (const bool runLength : {false, true}) {
    // Checks and file entries go together with the files on disk. A write check left behind as
    // passed would make FileOf report a module-written file that no longer exists.
    const StoredKey key(image.name, runLength);
    store.references.erase(key);
    store.writeChecks.erase(key);
    store.readChecks.erase(key);
    store.files.erase(key);
    ::unlink(ReadPathOf(image, runLength).c_str());
  }
}

std::vector<uint8_t> TouchedBuffer(size_t bytes) {
  std::vector<uint8_t> buffer(bytes);
  // Writes one byte in every 4096, so a buffer of 10000 bytes is touched at 0, 4096 and 8192.
  // Those bytes hold 1 and the rest are zero.
  for (size_t i = 0; i < bytes; i += 4096) buffer[i] = 1;
  return buffer;
}

}  // namespace sgibench
