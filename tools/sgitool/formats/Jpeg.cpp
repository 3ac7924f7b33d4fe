// JPEG through libjpeg: 8-bit gray and colour (YCbCr or RGB, handed over as
// RGB) in, 8-bit gray and RGB out. libjpeg reports errors by longjmp, so
// every function that arms setjmp keeps only plain values in its own frame;
// the C++ objects it needs live in a context reached through a pointer set
// before setjmp. Corrupt or truncated entropy data, which libjpeg only warns
// about, stops the read too: a half-gray image is not an image.
#include <cstdio>
// jpeglib.h needs size_t and FILE before it.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/sgitool/formats/Format.h"

namespace sgitool {

namespace {

constexpr size_t OutputPiece = 256 * 1024;
// Memory libjpeg may take for its own buffers (a progressive image keeps all
// its coefficients) when the limits give no bound.
constexpr uint64_t DefaultLibraryMemory = uint64_t{4} << 30;
// Rows asked of the decoder at a time.
constexpr int RowsAtOnce = 16;

struct JpegError {
  jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {0};
  bool truncated = false;
  std::string failure;  // the system's words for a failed write
};

struct JpegSource {
  jpeg_source_mgr manager;  // first
  InputFile* in = nullptr;
  bool ended = false;
};

struct JpegDestination {
  jpeg_destination_mgr manager;  // first
  int fd = -1;
  std::vector<uint8_t> buffer;
  JpegError* error = nullptr;
};

JpegError* ErrorOf(j_common_ptr info) {
  return reinterpret_cast<JpegError*>(info->err);
}

extern "C" void OnJpegError(j_common_ptr info) {
  JpegError* error = ErrorOf(info);
  if (error->message[0] == '\0') info->err->format_message(info, error->message);
  longjmp(error->jump, 1);
}

// Warnings: the ones that mean lost or damaged image data end the read.
extern "C" void OnJpegMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  const int code = info->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
      code == JWRN_MUST_RESYNC || code == JWRN_NOT_SEQUENTIAL || code == JWRN_BOGUS_PROGRESSION) {
    JpegError* error = ErrorOf(info);
    error->truncated = code == JWRN_JPEG_EOF;
    info->err->format_message(info, error->message);
    longjmp(error->jump, 1);
  }
}

void InstallErrors(JpegError* error) {
  jpeg_std_error(&error->manager);
  error->manager.error_exit = OnJpegError;
  error->manager.emit_message = OnJpegMessage;
}

// ---- source: the input file's own buffer, handed over piece by piece ----

extern "C" void InitSource(j_decompress_ptr) {}

extern "C" boolean FillInput(j_decompress_ptr info) {
  auto* source = reinterpret_cast<JpegSource*>(info->src);
  size_t size = 0;
  const uint8_t* data = source->in->Peek(&size);
  if (size == 0) {
    // The file ends before its end marker: one is made up. A decoder that
    // still lacks data then warns (and the read stops); see ReadRows for
    // the rest.
    source->ended = true;
    static const JOCTET end[2] = {0xFF, JPEG_EOI};
    source->manager.next_input_byte = end;
    source->manager.bytes_in_buffer = 2;
    return TRUE;
  }
  source->in->Skip(size);
  source->manager.next_input_byte = data;
  source->manager.bytes_in_buffer = size;
  return TRUE;
}

extern "C" void SkipInput(j_decompress_ptr info, long count) {
  auto* source = reinterpret_cast<JpegSource*>(info->src);
  if (count <= 0) return;
  const auto n = static_cast<size_t>(count);
  if (n <= source->manager.bytes_in_buffer) {
    source->manager.next_input_byte += n;
    source->manager.bytes_in_buffer -= n;
    return;
  }
  const size_t beyond = n - source->manager.bytes_in_buffer;
  source->manager.bytes_in_buffer = 0;
  source->in->Seek(source->in->Position() + static_cast<int64_t>(beyond));
}

extern "C" void TermSource(j_decompress_ptr) {}

bool MatchesJpeg(const uint8_t* head, size_t length) {
  return length >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

struct ReadContext {
  JpegError error;
  JpegSource source;
  jpeg_decompress_struct info;
  bool created = false;
  std::vector<uint8_t> rows;
  ~ReadContext() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

bool ReadHeader(ReadContext* c, uint64_t libraryMemory) {
  if (setjmp(c->error.jump)) return false;
  jpeg_create_decompress(&c->info);
  c->created = true;
  c->info.mem->max_memory_to_use = static_cast<long>(libraryMemory);
  c->info.src = &c->source.manager;
  jpeg_read_header(&c->info, TRUE);
  return true;
}

bool StartDecoding(ReadContext* c) {
  if (setjmp(c->error.jump)) return false;
  jpeg_start_decompress(&c->info);
  return true;
}

// Up to `count` rows into c->rows; the number decoded, or -1 on an error.
int DecodeRows(ReadContext* c, int count, int rowBytes) {
  if (setjmp(c->error.jump)) return -1;
  JSAMPROW pointers[RowsAtOnce];
  for (int i = 0; i < count; ++i) pointers[i] = c->rows.data() + static_cast<size_t>(i) * rowBytes;
  return static_cast<int>(jpeg_read_scanlines(&c->info, pointers, static_cast<JDIMENSION>(count)));
}

std::string ReadFailure(const ReadContext& c) {
  if (!c.source.in->failure().empty()) return "cannot read it: " + c.source.in->failure();
  if (c.error.truncated || c.source.ended) return "truncated: the JPEG ends inside its image data";
  if (c.error.manager.msg_code == JERR_BAD_PRECISION) {
    return "12-bit JPEG is not supported; sgitool reads 8-bit JPEG";
  }
  if (c.error.message[0] != '\0') return std::string("not a readable JPEG: ") + c.error.message;
  return "not a readable JPEG";
}

class JpegReader : public ImageReader {
 public:
  explicit JpegReader(std::unique_ptr<ReadContext> context) : context_(std::move(context)) {}
  bool ReadRows(Raster* raster, const RowProgress& progress, std::string* error) override;

 private:
  std::unique_ptr<ReadContext> context_;
};

std::unique_ptr<ImageReader> OpenJpeg(InputFile* in, const ReadLimits& limits, ImageLayout* layout,
                                      std::string* error) {
  auto c = std::make_unique<ReadContext>();
  InstallErrors(&c->error);
  c->info.err = &c->error.manager;
  c->source.in = in;
  c->source.manager.init_source = InitSource;
  c->source.manager.fill_input_buffer = FillInput;
  c->source.manager.skip_input_data = SkipInput;
  c->source.manager.resync_to_restart = jpeg_resync_to_restart;
  c->source.manager.term_source = TermSource;
  c->source.manager.bytes_in_buffer = 0;
  c->source.manager.next_input_byte = nullptr;
  if (!ReadHeader(c.get(), limits.maxBytes != 0 ? limits.maxBytes : DefaultLibraryMemory)) {
    *error = ReadFailure(*c);
    return nullptr;
  }
  jpeg_decompress_struct& info = c->info;
  if (info.data_precision != 8) {
    *error = std::to_string(info.data_precision) +
             "-bit JPEG is not supported; sgitool reads 8-bit JPEG";
    return nullptr;
  }
  switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      info.out_color_space = JCS_GRAYSCALE;
      layout->planes = 1;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      info.out_color_space = JCS_RGB;
      layout->planes = 3;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      *error = "CMYK JPEG is not supported; sgitool reads gray and RGB JPEG";
      return nullptr;
    default:
      *error = "a JPEG of " + std::to_string(info.num_components) +
               " components in no known colour space is not supported";
      return nullptr;
  }
  layout->width = info.image_width;
  layout->height = info.image_height;
  layout->bits = 8;
  layout->maxval = 255;
  // The rows asked at a time, and a progressive image's coefficients, all
  // of them kept until the last scan: 64 of 2 bytes per block.
  layout->readerBytes = uint64_t{info.image_width} * layout->planes * RowsAtOnce;
  if (info.progressive_mode || info.buffered_image) {
    for (int i = 0; i < info.num_components; ++i) {
      const jpeg_component_info& component = info.comp_info[i];
      const auto roundUp = [](uint64_t n, int factor) {
        const auto f = static_cast<uint64_t>(factor > 0 ? factor : 1);
        return (n + f - 1) / f * f;
      };
      const uint64_t across = roundUp(component.width_in_blocks, component.h_samp_factor);
      const uint64_t down = roundUp(component.height_in_blocks, component.v_samp_factor);
      layout->readerBytes += across * down * 64 * sizeof(JCOEF);
    }
  }
  if (!CheckLayout(*layout, limits, error)) return nullptr;
  return std::make_unique<JpegReader>(std::move(c));
}

bool JpegReader::ReadRows(Raster* raster, const RowProgress& progress, std::string* error) {
  ReadContext* c = context_.get();
  if (!StartDecoding(c)) {
    *error = ReadFailure(*c);
    return false;
  }
  const int rowBytes = static_cast<int>(c->info.output_width * c->info.output_components);
  if (c->info.output_width != raster->width || c->info.output_height != raster->height ||
      static_cast<uint32_t>(c->info.output_components) != raster->planes) {
    *error = "the JPEG decodes to another size than its header gives";
    return false;
  }
  c->rows.resize(static_cast<size_t>(rowBytes) * RowsAtOnce);
  uint32_t y = 0;
  while (y < raster->height) {
    const uint32_t left = raster->height - y;
    const int want = left < RowsAtOnce ? static_cast<int>(left) : RowsAtOnce;
    const int got = DecodeRows(c, want, rowBytes);
    if (got <= 0) {
      *error = got < 0 ? ReadFailure(*c) : "not a readable JPEG: the decoder stopped early";
      return false;
    }
    for (int r = 0; r < got; ++r) {
      SplitRow(c->rows.data() + static_cast<size_t>(r) * rowBytes, y + static_cast<uint32_t>(r),
               SampleOrder::Host, raster);
    }
    y += static_cast<uint32_t>(got);
    if (!progress(y, raster->height)) {
      *error = "cancelled";
      return false;
    }
  }
  // Every row is in. A sequential image whose data ran to the last row
  // without a warning lacks at most its end marker; a progressive one may
  // lack whole scans and be none the wiser.
  if (c->source.ended && jpeg_has_multiple_scans(&c->info)) {
    *error = ReadFailure(*c);
    return false;
  }
  jpeg_abort_decompress(&c->info);
  return true;
}

// ---- destination: a buffer written out whole ----

extern "C" void InitDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  destination->manager.next_output_byte = destination->buffer.data();
  destination->manager.free_in_buffer = destination->buffer.size();
}

extern "C" boolean EmptyOutput(j_compress_ptr info) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  if (!WriteAll(destination->fd, destination->buffer.data(), destination->buffer.size(),
                &destination->error->failure)) {
    ERREXIT(info, JERR_FILE_WRITE);
  }
  destination->manager.next_output_byte = destination->buffer.data();
  destination->manager.free_in_buffer = destination->buffer.size();
  return TRUE;
}

extern "C" void TermDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  const size_t used = destination->buffer.size() - destination->manager.free_in_buffer;
  if (!WriteAll(destination->fd, destination->buffer.data(), used, &destination->error->failure)) {
    ERREXIT(info, JERR_FILE_WRITE);
  }
}

struct WriteContext {
  JpegError error;
  JpegDestination destination;
  jpeg_compress_struct info;
  bool created = false;
  std::vector<uint8_t> row;
  ~WriteContext() {
    if (created) jpeg_destroy_compress(&info);
  }
};

bool StartEncoding(WriteContext* c, const Raster* raster, const WriteOptions& options) {
  if (setjmp(c->error.jump)) return false;
  jpeg_create_compress(&c->info);
  c->created = true;
  c->info.dest = &c->destination.manager;
  c->info.image_width = raster->width;
  c->info.image_height = raster->height;
  c->info.input_components = static_cast<int>(raster->planes);
  c->info.in_color_space = raster->planes == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c->info);
  jpeg_set_quality(&c->info, options.jpegQuality, TRUE);
  if (raster->planes == 3) {
    // The brightness component's factors against the colour components'
    // 1 x 1: 2 x 2 is 4:2:0, 2 x 1 is 4:2:2.
    const JpegSubsampling sampling = SubsamplingOf(options);
    c->info.comp_info[0].h_samp_factor = sampling == JpegSubsampling::Full ? 1 : 2;
    c->info.comp_info[0].v_samp_factor = sampling == JpegSubsampling::HalfBoth ? 2 : 1;
    for (int k = 1; k < 3; ++k) {
      c->info.comp_info[k].h_samp_factor = 1;
      c->info.comp_info[k].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&c->info, TRUE);
  return true;
}

bool EncodeRow(WriteContext* c) {
  if (setjmp(c->error.jump)) return false;
  JSAMPROW pointer = c->row.data();
  jpeg_write_scanlines(&c->info, &pointer, 1);
  return true;
}

bool EndEncoding(WriteContext* c) {
  if (setjmp(c->error.jump)) return false;
  jpeg_finish_compress(&c->info);
  return true;
}

std::string WriteFailure(const WriteContext& c) {
  if (!c.error.failure.empty()) return "cannot write the JPEG: " + c.error.failure;
  return std::string("cannot write the JPEG: ") + c.error.message;
}

}  // namespace

uint64_t JpegWriteNeeds(uint32_t width, uint32_t, uint32_t planes, int) {
  // The joined row and the compressor's rows: an MCU row of 16 image rows
  // before and after its colour change and downsampling, with room to
  // spare. The output's piece does not grow with the image.
  return uint64_t{width} * planes * (1 + 4 * 16);
}

namespace {

bool WriteJpeg(int fd, const Raster& raster, const WriteOptions& options,
               const RowProgress& progress, std::string* error) {
  if (raster.bits != 8) {
    *error = "a JPEG holds 8-bit samples and this image has " + std::to_string(raster.bits) +
             "-bit ones; give --depth 8 or use .png or .tif";
    return false;
  }
  if (options.jpegQuality < 1 || options.jpegQuality > 100) {
    *error = "JPEG quality " + std::to_string(options.jpegQuality) + " is outside 1..100";
    return false;
  }
  if (raster.width > JPEG_MAX_DIMENSION || raster.height > JPEG_MAX_DIMENSION) {
    *error = "a JPEG is at most " + std::to_string(JPEG_MAX_DIMENSION) + " pixels wide and high";
    return false;
  }
  auto c = std::make_unique<WriteContext>();
  InstallErrors(&c->error);
  c->info.err = &c->error.manager;
  c->destination.fd = fd;
  c->destination.error = &c->error;
  c->destination.buffer.resize(OutputPiece);
  c->destination.manager.init_destination = InitDestination;
  c->destination.manager.empty_output_buffer = EmptyOutput;
  c->destination.manager.term_destination = TermDestination;
  c->row.resize(size_t{raster.width} * raster.planes);
  if (!StartEncoding(c.get(), &raster, options)) {
    *error = WriteFailure(*c);
    return false;
  }
  const FullScale scale(raster);
  for (uint32_t y = 0; y < raster.height; ++y) {
    JoinRow(raster, y, SampleOrder::Host, c->row.data());
    scale.Apply(c->row.data(), c->row.size());
    if (!EncodeRow(c.get())) {
      *error = WriteFailure(*c);
      return false;
    }
    if (!progress(y + 1, raster.height)) {
      *error = "cancelled";
      return false;
    }
  }
  if (!EndEncoding(c.get())) {
    *error = WriteFailure(*c);
    return false;
  }
  return true;
}

}  // namespace

JpegSubsampling SubsamplingOf(const WriteOptions& options) {
  if (options.jpegSubsampling != JpegSubsampling::ByQuality) return options.jpegSubsampling;
  // At high quality the colour detail 4:2:0 drops is what is seen: full
  // colour from 90 up, as the common writers choose.
  return options.jpegQuality >= 90 ? JpegSubsampling::Full : JpegSubsampling::HalfBoth;
}

const Format JpegFormat = {FileKind::Jpeg, {"jpg", "jpeg"}, MatchesJpeg,
                           OpenJpeg,       WriteJpeg,       nullptr};

}  // namespace sgitool
