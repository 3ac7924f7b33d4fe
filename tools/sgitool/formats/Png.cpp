// PNG: read through libpng, written here with zlib (see the writing part).
// libpng reports errors by longjmp, so every function that arms setjmp keeps
// only plain values in its own frame; the C++ objects it needs live in a
// context reached through a pointer that is set before setjmp and never
// changed after it.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/sgitool/formats/Format.h"

namespace sgitool {

namespace {

// Ancillary chunks (text, profiles) are not needed; none may take more.
constexpr png_alloc_size_t LargestChunk = 8u * 1024 * 1024;

struct PngContext {
  char message[256] = {0};
  InputFile* in = nullptr;
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  int channels = 0, outDepth = 0, passes = 1;
  std::vector<uint8_t> row;
  std::vector<uint8_t> image;  // interlaced images: all rows at once
  std::vector<png_bytep> rowPointers;
};

extern "C" void OnPngError(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof(context->message), "%s", message ? message : "error");
  png_longjmp(png, 1);
}

extern "C" void OnPngWarning(png_structp, png_const_charp) {}

extern "C" void ReadFromInput(png_structp png, png_bytep data, size_t length) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (context->in->Read(data, length) != length) {
    png_error(png, context->in->failure().empty() ? "the file ends inside the image (truncated)"
                                                  : context->in->failure().c_str());
  }
}

bool MatchesPng(const uint8_t* head, size_t length) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return length >= 8 && std::memcmp(head, signature, 8) == 0;
}

struct ReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ReadStructs() = default;
  ReadStructs(const ReadStructs&) = delete;
  ReadStructs& operator=(const ReadStructs&) = delete;
  ~ReadStructs() { Destroy(); }
  void Destroy() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    png = nullptr;
    info = nullptr;
  }
};

bool CreateRead(PngContext* context, ReadStructs* structs) {
  structs->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, context, OnPngError, OnPngWarning);
  if (!structs->png) return false;
  structs->info = png_create_info_struct(structs->png);
  if (!structs->info) return false;
  png_set_read_fn(structs->png, context, ReadFromInput);
  png_set_user_limits(structs->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(structs->png, LargestChunk);
  return true;
}

// Reads the header chunks and sets the expansions to 8 or 16 bits of gray,
// gray+alpha, RGB or RGBA; fills the context's sizes.
bool ReadInfo(ReadStructs* s, PngContext* context) {
  png_structp png = s->png;
  png_infop info = s->info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_get_IHDR(png, info, &context->width, &context->height, &context->bitDepth,
               &context->colorType, &context->interlace, nullptr, nullptr);
  if (context->colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (context->colorType == PNG_COLOR_TYPE_GRAY && context->bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  context->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  context->channels = png_get_channels(png, info);
  context->outDepth = png_get_bit_depth(png, info);
  return true;
}

// Decodes every row once into one row buffer, keeping nothing: proves that
// an interlaced image's data is really there before room for all of it is
// taken.
bool DecodeAndDiscard(ReadStructs* s, PngContext* context) {
  png_structp png = s->png;
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < context->passes; ++pass) {
    for (png_uint_32 y = 0; y < context->height; ++y) {
      png_read_row(png, context->row.data(), nullptr);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

// The next row into the row buffer.
bool DecodeRow(ReadStructs* s, PngContext* context) {
  png_structp png = s->png;
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, context->row.data(), nullptr);
  return true;
}

bool DecodeInterlaced(ReadStructs* s, PngContext* context) {
  png_structp png = s->png;
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, context->rowPointers.data());
  return true;
}

bool DecodeEnd(ReadStructs* s) {
  png_structp png = s->png;
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

std::string Failure(const PngContext& context) {
  if (context.message[0] != '\0') return std::string("not a readable PNG: ") + context.message;
  return "not a readable PNG";
}

class PngReader : public ImageReader {
 public:
  PngReader(std::unique_ptr<PngContext> context, std::unique_ptr<ReadStructs> structs)
      : context_(std::move(context)), structs_(std::move(structs)) {}
  bool ReadRows(Raster* raster, const RowProgress& progress, std::string* error) override;

 private:
  std::unique_ptr<PngContext> context_;
  std::unique_ptr<ReadStructs> structs_;
};

std::unique_ptr<ImageReader> OpenPng(InputFile* in, const ReadLimits& limits, ImageLayout* layout,
                                     std::string* error) {
  auto context = std::make_unique<PngContext>();
  context->in = in;
  auto s = std::make_unique<ReadStructs>();
  if (!CreateRead(context.get(), s.get())) {
    *error = "not enough memory to read the PNG";
    return nullptr;
  }
  if (!ReadInfo(s.get(), context.get())) {
    *error = Failure(*context);
    return nullptr;
  }
  layout->width = context->width;
  layout->height = context->height;
  layout->planes = static_cast<uint32_t>(context->channels);
  layout->bits = context->outDepth;
  layout->maxval = context->outDepth == 16 ? 65535 : 255;
  // An interlaced image is decoded whole before it is split into planes.
  const uint64_t rowBytes = png_get_rowbytes(s->png, s->info);
  layout->readerBytes = context->interlace != PNG_INTERLACE_NONE
                            ? (rowBytes + sizeof(png_bytep)) * context->height
                            : rowBytes;
  if (!CheckLayout(*layout, limits, error)) return nullptr;
  context->row.resize(rowBytes);
  if (context->interlace != PNG_INTERLACE_NONE) {
    if (!DecodeAndDiscard(s.get(), context.get())) {
      *error = Failure(*context);
      return nullptr;
    }
    // The header once more, now to keep the image.
    s->Destroy();
    if (!in->Seek(0)) {
      *error = "cannot read the PNG a second time";
      return nullptr;
    }
    if (!CreateRead(context.get(), s.get())) {
      *error = "not enough memory to read the PNG";
      return nullptr;
    }
    if (!ReadInfo(s.get(), context.get())) {
      *error = Failure(*context);
      return nullptr;
    }
  }
  return std::make_unique<PngReader>(std::move(context), std::move(s));
}

bool PngReader::ReadRows(Raster* raster, const RowProgress& progress, std::string* error) {
  PngContext* context = context_.get();
  const uint32_t height = raster->height;
  if (context->interlace == PNG_INTERLACE_NONE) {
    for (uint32_t y = 0; y < height; ++y) {
      if (!DecodeRow(structs_.get(), context)) {
        *error = Failure(*context);
        return false;
      }
      SplitRow(context->row.data(), y, SampleOrder::BigEndian, raster);
      if (!progress(y + 1, height)) {
        *error = "cancelled";
        return false;
      }
    }
  } else {
    const size_t rowBytes = context->row.size();
    context->image.resize(rowBytes * height);
    context->rowPointers.resize(height);
    for (uint32_t y = 0; y < height; ++y) {
      context->rowPointers[y] = context->image.data() + y * rowBytes;
    }
    if (!DecodeInterlaced(structs_.get(), context)) {
      *error = Failure(*context);
      return false;
    }
    for (uint32_t y = 0; y < height; ++y) {
      SplitRow(context->rowPointers[y], y, SampleOrder::BigEndian, raster);
      if (!progress(y + 1, height)) {
        *error = "cancelled";
        return false;
      }
    }
  }
  if (!DecodeEnd(structs_.get())) {
    *error = Failure(*context);
    return false;
  }
  return true;
}

// ---- writing ----
//
// PNG is written here rather than through libpng, so that the rows can be
// filtered and deflated on several threads. The image is cut into bands of
// whole rows; each band is filtered on its own (a row's filter needs only
// the row above it, taken from the raster) and deflated as a piece of the one
// zlib stream: primed with the 32 KiB of filtered data before it, ended with
// a sync flush (the last with the stream's end), so that the pieces join
// into the stream a single deflate would write, nearly byte for byte in
// size. Bands are cut the same whatever the number of threads, so the file
// is the same too.

// Raw row bytes per band.
constexpr size_t BandBytes = 1 << 20;
constexpr size_t Window = 32 * 1024;

enum : uint8_t { FilterNone = 0, FilterSub = 1, FilterUp = 2, FilterAverage = 3, FilterPaeth = 4 };

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool WriteChunk(OutputStream* out, const char* type, const uint8_t* data, size_t length) {
  uint8_t head[8];
  PutBe32(head, static_cast<uint32_t>(length));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0, head + 4, 4);
  if (length > 0) crc = crc32_z(crc, data, length);
  uint8_t tail[4];
  PutBe32(tail, static_cast<uint32_t>(crc));
  return out->Write(head, 8) && (length == 0 || out->Write(data, length)) && out->Write(tail, 4);
}

// How far a filtered row is from all zeros: its bytes as signed values.
inline uint32_t Cost(const uint8_t* row, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += row[i] < 128 ? row[i] : 256u - row[i];
  return sum;
}

inline uint8_t PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Filters one row (n bytes, bpp bytes a pixel) against the row above (zeros
// for the first row) into out: the filter byte, then n bytes. Up, average
// and Paeth are tried and the cheapest kept.
void FilterRow(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out,
               uint8_t* scratch) {
  uint8_t* up = scratch;
  uint8_t* average = scratch + n;
  uint8_t* paeth = scratch + 2 * n;
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = above[i];
    const int c = i >= bpp ? above[i - bpp] : 0;
    up[i] = static_cast<uint8_t>(row[i] - b);
    average[i] = static_cast<uint8_t>(row[i] - ((a + b) >> 1));
    paeth[i] = static_cast<uint8_t>(row[i] - PaethPredictor(a, b, c));
  }
  const uint32_t costs[3] = {Cost(up, n), Cost(average, n), Cost(paeth, n)};
  int best = 0;
  if (costs[1] < costs[best]) best = 1;
  if (costs[2] < costs[best]) best = 2;
  static const uint8_t types[3] = {FilterUp, FilterAverage, FilterPaeth};
  out[0] = types[best];
  std::memcpy(out + 1, scratch + best * n, n);
}

struct PngBand {
  uint32_t first = 0, rows = 0;
  std::vector<uint8_t> compressed;
  uLong adler = 1;
  size_t filteredBytes = 0;
  bool ok = false;
};

// Joins rows first-1 .. first+count-1 of the raster and filters rows
// first .. first+count-1 into out, (n + 1) bytes a row.
void FilterRows(const Raster& raster, const FullScale& scale, uint32_t first, uint32_t count,
                size_t n, size_t bpp, uint8_t* out) {
  const size_t samples = size_t{raster.width} * raster.planes;
  std::vector<uint8_t> above(n, 0), row(n), scratch(3 * n);
  auto join = [&](uint32_t y, uint8_t* into) {
    if (scale.needed()) {
      JoinRow(raster, y, SampleOrder::Host, into);
      scale.Apply(into, samples);
      if (raster.bits == 16) SwapSamples16(into, samples);
    } else {
      JoinRow(raster, y, SampleOrder::BigEndian, into);
    }
  };
  if (first > 0) join(first - 1, above.data());
  for (uint32_t r = 0; r < count; ++r) {
    join(first + r, row.data());
    FilterRow(row.data(), above.data(), n, bpp, out + size_t{r} * (n + 1), scratch.data());
    above.swap(row);
  }
}

void DeflateBand(const Raster& raster, const FullScale& scale, size_t n, size_t bpp, int level,
                 bool last, PngBand* band) {
  // The rows before the band whose filtered bytes prime the dictionary.
  const uint32_t primeRows =
      band->first == 0
          ? 0
          : static_cast<uint32_t>(std::min<size_t>(band->first, (Window + n) / (n + 1)));
  const uint32_t start = band->first - primeRows;
  const size_t primeBytes = size_t{primeRows} * (n + 1);
  std::vector<uint8_t> filtered(size_t{primeRows + band->rows} * (n + 1));
  FilterRows(raster, scale, start, primeRows + band->rows, n, bpp, filtered.data());
  const uint8_t* data = filtered.data() + primeBytes;
  const size_t length = filtered.size() - primeBytes;
  band->filteredBytes = length;
  band->adler = adler32_z(1, data, length);

  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return;
  if (primeBytes > 0) {
    const size_t take = std::min(primeBytes, Window);
    deflateSetDictionary(&z, filtered.data() + primeBytes - take, static_cast<uInt>(take));
  }
  band->compressed.resize(deflateBound(&z, length) + 64);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = band->compressed.data();
  z.avail_out = static_cast<uInt>(band->compressed.size());
  const int code = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  band->ok = z.avail_in == 0 && (last ? code == Z_STREAM_END : code == Z_OK);
  band->compressed.resize(band->compressed.size() - z.avail_out);
  deflateEnd(&z);
}

// The zlib stream's two header bytes: deflate with a 32 KiB window, and
// the level's class (0: 0 and 1, 1: 2 to 5, 2: 6, 3: 7 to 9) as zlib sets
// it; the check bits make the pair a multiple of 31.
void ZlibHeader(int level, uint8_t out[2]) {
  const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  const unsigned cmf = 0x78, flags = levelClass << 6;
  out[0] = static_cast<uint8_t>(cmf);
  out[1] = static_cast<uint8_t>(flags + 31 - (cmf * 256 + flags) % 31);
}

}  // namespace

uint64_t PngWriteNeeds(uint32_t width, uint32_t height, uint32_t planes, int bits) {
  // As WritePng cuts the image: each thread of a round holds its band's
  // filtered rows with the rows that prime them (bands after the first),
  // room for their deflated bytes and FilterRows' five rows. The deflate
  // states and the output's buffer do not grow with the image.
  const uint64_t n = uint64_t{width} * planes * (bits == 16 ? 2 : 1);
  const uint64_t bandRows = std::min<uint64_t>(std::max<uint64_t>(1, BandBytes / n), height);
  const uint64_t bands = (height + bandRows - 1) / bandRows;
  const uint64_t primeRows = bands > 1 ? std::min<uint64_t>(bandRows, (Window + n) / (n + 1)) : 0;
  const uint64_t filtered = (bandRows + primeRows) * (n + 1);
  const uint64_t deflated = filtered + filtered / 1024 + 64;
  const uint64_t workers = std::max<uint64_t>(1, std::min<uint64_t>(WorkerCount(), bands));
  return workers * (filtered + deflated + 5 * n);
}

namespace {

bool WritePng(int fd, const Raster& raster, const WriteOptions& options,
              const RowProgress& progress, std::string* error) {
  const int level = options.pngLevel;
  if (level < 0 || level > 9) {
    *error = "PNG compression level " + std::to_string(level) + " is outside 0..9";
    return false;
  }
  const size_t bpp = size_t{raster.planes} * raster.BytesPerSample();
  const size_t n = size_t{raster.width} * bpp;
  // One band's filtered bytes must be one zlib call's (below 4 GiB).
  const uint32_t bandRows = static_cast<uint32_t>(std::max<size_t>(1, BandBytes / n));
  const uint32_t bands = (raster.height + bandRows - 1) / bandRows;
  const FullScale scale(raster);
  OutputStream out(fd);

  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const uint8_t colorTypes[] = {0, 4, 2, 6};  // gray, gray+alpha, RGB, RGBA
  uint8_t header[13];
  PutBe32(header, raster.width);
  PutBe32(header + 4, raster.height);
  header[8] = static_cast<uint8_t>(raster.bits);
  header[9] = colorTypes[raster.planes - 1];
  header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, no interlace
  out.Write(signature, 8);
  WriteChunk(&out, "IHDR", header, sizeof(header));
  uint8_t zlibHeader[2];
  ZlibHeader(level, zlibHeader);
  WriteChunk(&out, "IDAT", zlibHeader, 2);

  const size_t workers = std::max<size_t>(1, std::min<size_t>(WorkerCount(), bands));
  uLong adler = 1;
  std::vector<PngBand> round(workers);
  for (uint32_t next = 0; next < bands; next += static_cast<uint32_t>(workers)) {
    const size_t count = std::min<size_t>(workers, bands - next);
    for (size_t k = 0; k < count; ++k) {
      PngBand& band = round[k];
      band.first = (next + static_cast<uint32_t>(k)) * bandRows;
      band.rows = std::min(bandRows, raster.height - band.first);
      band.ok = false;
    }
    if (!ParallelFor(count, [&](size_t k) {
          DeflateBand(raster, scale, n, bpp, level, next + k + 1 == bands, &round[k]);
        })) {
      *error = "not enough memory to write the PNG";
      return false;
    }
    for (size_t k = 0; k < count; ++k) {
      const PngBand& band = round[k];
      if (!band.ok) {
        *error = "cannot write the PNG: the compressor failed";
        return false;
      }
      adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filteredBytes));
      if (!WriteChunk(&out, "IDAT", band.compressed.data(), band.compressed.size())) break;
    }
    const uint32_t done = std::min(raster.height, (next + static_cast<uint32_t>(count)) * bandRows);
    if (out.failure().empty() && !progress(done, raster.height)) {
      *error = "cancelled";
      return false;
    }
  }
  uint8_t trailer[4];
  PutBe32(trailer, static_cast<uint32_t>(adler));
  WriteChunk(&out, "IDAT", trailer, 4);
  WriteChunk(&out, "IEND", nullptr, 0);
  if (!out.Flush()) {
    *error = "cannot write the PNG: " + out.failure();
    return false;
  }
  return true;
}

}  // namespace

const Format PngFormat = {FileKind::Png, {"png"}, MatchesPng, OpenPng, WritePng, nullptr};

}  // namespace sgitool
