// PNG through libpng. libpng reports errors by longjmp, so every function
// that arms setjmp keeps only plain values in its own frame; the C++ objects
// it needs live in a context reached through a pointer that is set before
// setjmp and never changed after it.
#include <png.h>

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
// The zlib level of the rows; the level peers write by default.
constexpr int WriteLevel = 6;
// The filters each row is tried with. Leaving out none and sub costs about
// 4 % in size on photographs (the peers' own size) and saves about a
// quarter of the time: their rows deflate more slowly.
constexpr int WriteFilters = PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH;

struct PngContext {
  char message[256] = {0};
  InputFile* in = nullptr;
  OutputStream* out = nullptr;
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

extern "C" void WriteToOutput(png_structp png, png_bytep data, size_t length) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (!context->out->Write(data, length)) png_error(png, context->out->failure().c_str());
}

extern "C" void FlushOutput(png_structp) {}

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
  if (!CheckLayout(*layout, limits, error)) return nullptr;
  context->row.resize(png_get_rowbytes(s->png, s->info));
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

struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStructs() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

bool EncodeHeader(WriteStructs* s, const Raster* raster) {
  png_structp png = s->png;
  png_infop info = s->info;
  if (setjmp(png_jmpbuf(png))) return false;
  static const int colorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                   PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, raster->width, raster->height, raster->bits,
               colorTypes[raster->planes - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, WriteLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, WriteFilters);
  png_write_info(png, info);
  return true;
}

bool EncodeRow(WriteStructs* s, PngContext* context) {
  png_structp png = s->png;
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, context->row.data());
  return true;
}

bool EncodeEnd(WriteStructs* s) {
  png_structp png = s->png;
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, nullptr);
  return true;
}

bool WritePng(int fd, const Raster& raster, const WriteOptions&, const RowProgress& progress,
              std::string* error) {
  auto context = std::make_unique<PngContext>();
  OutputStream out(fd);
  context->out = &out;
  context->row.resize(size_t{raster.width} * raster.planes * raster.BytesPerSample());
  WriteStructs s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, context.get(), OnPngError, OnPngWarning);
  if (s.png) s.info = png_create_info_struct(s.png);
  if (!s.png || !s.info) {
    *error = "not enough memory to write the PNG";
    return false;
  }
  png_set_write_fn(s.png, context.get(), WriteToOutput, FlushOutput);
  bool ok = EncodeHeader(&s, &raster);
  // Samples are scaled in host order, then swapped to the file's.
  const FullScale scale(raster);
  const size_t samples = size_t{raster.width} * raster.planes;
  for (uint32_t y = 0; ok && y < raster.height; ++y) {
    if (scale.needed()) {
      JoinRow(raster, y, SampleOrder::Host, context->row.data());
      scale.Apply(context->row.data(), samples);
      if (raster.bits == 16) SwapSamples16(context->row.data(), samples);
    } else {
      JoinRow(raster, y, SampleOrder::BigEndian, context->row.data());
    }
    ok = EncodeRow(&s, context.get());
    if (ok && !progress(y + 1, raster.height)) {
      *error = "cancelled";
      return false;
    }
  }
  ok = ok && EncodeEnd(&s);
  if (ok && !out.Flush())
    std::snprintf(context->message, sizeof(context->message), "%s", out.failure().c_str());
  if (!ok || !out.failure().empty()) {
    *error = std::string("cannot write the PNG: ") +
             (out.failure().empty() ? context->message : out.failure().c_str());
    return false;
  }
  return true;
}

}  // namespace

const Format PngFormat = {FileKind::Png, {"png"}, MatchesPng, OpenPng, WritePng};

}  // namespace sgitool
