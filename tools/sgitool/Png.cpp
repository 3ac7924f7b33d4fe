// PNG through libpng. libpng reports errors by longjmp, so every function
// that arms setjmp keeps only plain values in its own frame; the C++ objects
// it needs live in a context reached through a pointer that is set before
// setjmp and never changed after it.
#include <png.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/ImageFile.h"

namespace sgitool {

namespace {

// Ancillary chunks (text, profiles) are not needed; none may take more.
constexpr png_alloc_size_t LargestChunk = 8u * 1024 * 1024;

// ReadPng uses one context for both of its passes, so the second ReadInfo and PrepareRows
// overwrite the sizes the first pair found. An empty message means that libpng reported no error.
struct PngContext {
  char message[256] = {0};
  bool cancelled = false;
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  int channels = 0, outDepth = 0, passes = 1;
  // One row of interleaved samples as libpng delivers or takes them. It must be sized before any
  // row call, which PrepareRows does for reading and WritePng for writing.
  std::vector<uint8_t> row;
  std::vector<uint8_t> image;  // interlaced images: all rows at once
  std::vector<png_bytep> rowPointers;
};

// libpng requires that an error handler does not return, hence the jump, which lands in the setjmp
// armed last on this png struct. The text is copied first, cut to 255 characters, because libpng's
// string need not outlive the jump.
extern "C" void OnPngError(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof(context->message), "%s", message ? message : "error");
  png_longjmp(png, 1);
}

// Without a handler of its own, libpng would print warnings on stderr.
extern "C" void OnPngWarning(png_structp, png_const_charp) {}

// Also cleans up after a half-finished CreateRead, when info is still null. It is held by ReadPng,
// whose frame a longjmp never leaves, so the destructor runs on every return.
struct ReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStructs() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

bool CreateRead(std::FILE* in, PngContext* context, ReadStructs* structs) {
  structs->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, context, OnPngError, OnPngWarning);
  if (!structs->png) return false;
  structs->info = png_create_info_struct(structs->png);
  if (!structs->info) return false;
  png_init_io(structs->png, in);
  // Lifts libpng's own default caps on width and height, so that ReadPng's check against its
  // limits decides and can name both sizes.
  png_set_user_limits(structs->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(structs->png, LargestChunk);
  return true;
}

// Reads the header chunks and sets the expansions; fills the context's sizes.
bool ReadInfo(ReadStructs* s, PngContext* context) {
  png_structp png = s->png;
  png_infop info = s->info;
  // A jump target is valid only while the function that armed it is still running, so each
  // function that calls into the decoder arms its own. After an error, control comes back here
  // with a nonzero value and the function answers false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_get_IHDR(png, info, &context->width, &context->height, &context->bitDepth,
               &context->colorType, &context->interlace, nullptr, nullptr);
  return true;
}

// Expansions to 8 or 16 bits of gray, gray+alpha, RGB or RGBA.
bool PrepareRows(ReadStructs* s, PngContext* context) {
  png_structp png = s->png;
  png_infop info = s->info;
  if (setjmp(png_jmpbuf(png))) return false;
  // The expansions add up: a 4-bit palette image becomes 8-bit RGB, and with a tRNS chunk 8-bit
  // RGBA, so it ends with 4 channels.
  if (context->colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (context->colorType == PNG_COLOR_TYPE_GRAY && context->bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // Must be asked for before png_read_update_info. It answers 7 for an interlaced image and 1 for
  // any other.
  context->passes = png_set_interlace_handling(png);
  // From here on the getters describe the expanded rows rather than the file's format; read
  // earlier, they would give a row buffer too small for what png_read_row writes.
  png_read_update_info(png, info);
  context->channels = png_get_channels(png, info);
  context->outDepth = png_get_bit_depth(png, info);
  context->row.resize(png_get_rowbytes(png, info));
  return true;
}

// Decodes every row once into one row buffer, keeping nothing: proves that
// an interlaced image's data is really there before room for all of it is
// taken.
bool DecodeAndDiscard(ReadStructs* s, PngContext* context) {
  png_structp png = s->png;
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < context->passes; ++pass) {
    // Each pass asks for the full height, also for rows that the pass holds no pixels of, as
    // libpng's interlace handling expects: 100 rows in 7 passes make 700 calls. The buffer's
    // content means nothing afterwards.
    for (png_uint_32 y = 0; y < context->height; ++y) {
      png_read_row(png, context->row.data(), nullptr);
    }
  }
  // Reads on to the end chunk, so a file cut off after its last row fails too.
  png_read_end(png, nullptr);
  return true;
}

// Splits one interleaved row into the raster's planes. With 4 channels of 16 bits, channel 1
// starts at byte 2 and steps 8 bytes per pixel.
void AppendRow(const uint8_t* row, PngContext* context, Raster* raster) {
  const size_t bytes = raster->BytesPerSample();
  const uint32_t channels = raster->planes;
  for (uint32_t c = 0; c < channels; ++c) {
    std::vector<uint8_t>& plane = raster->plane[c];
    const size_t at = plane.size();
    // Planes grow with the rows that really decode, so a header that claims a huge image takes no
    // room for it by itself.
    plane.resize(at + size_t{context->width} * bytes);
    uint8_t* out = plane.data() + at;
    const uint8_t* in = row + c * bytes;
    for (png_uint_32 x = 0; x < context->width; ++x, in += channels * bytes) {
      if (bytes == 2) {
        // PNG stores the high byte first: 0x12 0x34 becomes 0x1234, which is then stored in the
        // machine's own byte order. The memcpy avoids any demand on alignment.
        const uint16_t v = static_cast<uint16_t>((in[0] << 8) | in[1]);
        std::memcpy(out, &v, 2);
        out += 2;
      } else {
        *out++ = *in;
      }
    }
  }
}

// Non-interlaced: row by row, each row kept as it decodes. Interlaced: all
// passes into one image, which DecodeAndDiscard showed to be complete.
bool DecodeRows(ReadStructs* s, PngContext* context, Raster* raster) {
  png_structp png = s->png;
  if (setjmp(png_jmpbuf(png))) return false;
  if (context->interlace == PNG_INTERLACE_NONE) {
    for (png_uint_32 y = 0; y < context->height; ++y) {
      if (CancelRequested()) {
        // No libpng error is behind this return, so the flag is what lets Failure tell a cancel
        // from a bad file.
        context->cancelled = true;
        return false;
      }
      png_read_row(png, context->row.data(), nullptr);
      AppendRow(context->row.data(), context, raster);
    }
  } else {
    const size_t rowBytes = context->row.size();
    context->image.resize(rowBytes * context->height);
    context->rowPointers.resize(context->height);
    for (png_uint_32 y = 0; y < context->height; ++y) {
      context->rowPointers[y] = context->image.data() + y * rowBytes;
    }
    // Runs all the passes itself. It needs every row at once, because later passes fill in pixels
    // between those of earlier ones.
    png_read_image(png, context->rowPointers.data());
    for (png_uint_32 y = 0; y < context->height; ++y) {
      AppendRow(context->rowPointers[y], context, raster);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

std::string Failure(const PngContext& context, const char* fallback) {
  if (context.cancelled) return "cancelled";
  if (context.message[0] != '\0') return std::string("not a readable PNG: ") + context.message;
  return fallback;
}

}  // namespace

// Reads the image in two runs over the same stream, which must therefore be seekable. The first
// checks the header, and for an interlaced image all its data; the second fills the raster. A
// failure in the second run can leave the raster partly filled.
bool ReadPng(std::FILE* in, const ReadLimits& limits, Raster* raster, std::string* error) {
  auto context = std::make_unique<PngContext>();
  // The PNG need not begin at offset 0; the second run returns to this place.
  const long start = std::ftell(in);
  bool interlaced = false;
  {
    ReadStructs s;
    if (!CreateRead(in, context.get(), &s)) {
      *error = "not enough memory to read the PNG";
      return false;
    }
    if (!ReadInfo(&s, context.get())) {
      *error = Failure(*context, "not a readable PNG");
      return false;
    }
    // Comes before PrepareRows, so the row buffer is sized only for a width within the limits.
    if (context->width > static_cast<uint64_t>(limits.maxWidth) ||
        context->height > static_cast<uint64_t>(limits.maxHeight)) {
      *error = "the image is " + std::to_string(context->width) + " x " +
               std::to_string(context->height) + " pixels, larger than the module takes (at most " +
               std::to_string(limits.maxWidth) + " x " + std::to_string(limits.maxHeight) + ")";
      return false;
    }
    if (!PrepareRows(&s, context.get())) {
      *error = Failure(*context, "not a readable PNG");
      return false;
    }
    interlaced = context->interlace != PNG_INTERLACE_NONE;
    if (interlaced && !DecodeAndDiscard(&s, context.get())) {
      *error = Failure(*context, "not a readable PNG");
      return false;
    }
  }
  // The header once more (and for an interlaced image all of it), now to keep.
  if (std::fseek(in, start, SEEK_SET) != 0) {
    *error = "cannot read the PNG a second time";
    return false;
  }
  ReadStructs s;
  if (!CreateRead(in, context.get(), &s)) {
    *error = "not enough memory to read the PNG";
    return false;
  }
  if (!ReadInfo(&s, context.get()) || !PrepareRows(&s, context.get())) {
    *error = Failure(*context, "not a readable PNG");
    return false;
  }
  if (context->channels < 1 || context->channels > 4 ||
      (context->outDepth != 8 && context->outDepth != 16)) {
    *error = "the PNG's pixel layout is not supported";
    return false;
  }
  raster->width = context->width;
  raster->height = context->height;
  raster->planes = static_cast<uint32_t>(context->channels);
  raster->bits = context->outDepth;
  raster->maxval = context->outDepth == 16 ? 65535 : 255;
  // AppendRow adds to the end of each plane, so the planes must start empty; samples left from
  // earlier use would shift the whole image.
  raster->plane.assign(raster->planes, {});
  if (!DecodeRows(&s, context.get(), raster)) {
    *error = Failure(*context, "not a readable PNG");
    return false;
  }
  return true;
}

namespace {

struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStructs() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

// Interleaves row y of the planes; the row must have room for width x planes samples. At width 4
// and y 2, base is 8, so pixel 1 takes index 9 of each plane in turn.
void FillRow(const Raster& raster, uint32_t y, uint8_t* row) {
  const size_t base = size_t{y} * raster.width;
  for (uint32_t x = 0; x < raster.width; ++x) {
    for (uint32_t c = 0; c < raster.planes; ++c) {
      const uint32_t v = raster.Get(c, base + x);
      if (raster.bits == 16) {
        const uint16_t w = Png16Sample(v, raster.maxval);
        *row++ = static_cast<uint8_t>(w >> 8);
        *row++ = static_cast<uint8_t>(w);
      } else {
        *row++ = static_cast<uint8_t>(v);
      }
    }
  }
}

bool EncodeRows(WriteStructs* s, PngContext* context, const Raster* raster) {
  png_structp png = s->png;
  png_infop info = s->info;
  if (setjmp(png_jmpbuf(png))) return false;
  // Indexed by planes - 1, so the order is that of 1, 2, 3 and 4 channels.
  static const int colorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                   PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, raster->width, raster->height, raster->bits,
               colorTypes[raster->planes - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < raster->height; ++y) {
    if (CancelRequested()) {
      context->cancelled = true;
      return false;
    }
    FillRow(*raster, y, context->row.data());
    png_write_row(png, context->row.data());
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

bool WritePng(std::FILE* out, const Raster& raster, std::string* error) {
  if (!CanHold(FileKind::Png, raster.planes, error)) return false;
  if (raster.bits != 8 && raster.bits != 16) {
    *error = "a PNG holds 8- or 16-bit samples only";
    return false;
  }
  auto context = std::make_unique<PngContext>();
  // Sized here because FillRow writes through a bare pointer and cannot grow it.
  context->row.resize(size_t{raster.width} * raster.planes * raster.BytesPerSample());
  WriteStructs s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, context.get(), OnPngError, OnPngWarning);
  if (s.png) s.info = png_create_info_struct(s.png);
  if (!s.png || !s.info) {
    *error = "not enough memory to write the PNG";
    return false;
  }
  // The stream remains the caller's: destroying the structs does not close it.
  png_init_io(s.png, out);
  if (!EncodeRows(&s, context.get(), &raster)) {
    if (context->cancelled) {
      *error = "cancelled";
    } else {
      *error = std::string("cannot write the PNG: ") + context->message;
    }
    return false;
  }
  return true;
}

}  // namespace sgitool
