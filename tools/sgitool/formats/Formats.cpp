/*
 * Finds the one Format record that fits a request and calls through its function pointers.
 * Content, name and kind lookups all walk the same table, and reading, opening by planes and
 * writing begin by turning a FileKind into its record. A null entry point means that the operation
 * is refused here, as for SGI, which is only recognized. Around the format code, the read and
 * write calls check sizes and planes and turn standard exceptions into a false or null result with
 * the reason in *error.
 */
#include "tools/sgitool/formats/Formats.h"

#include <exception>
#include <new>
#include <utility>

#include "tools/sgitool/formats/Format.h"

namespace sgitool {

namespace {

bool MatchesSgi(const uint8_t* head, size_t length) {
  return length >= 2 && head[0] == 0x01 && head[1] == 0xDA;  // 474, big-endian
}

// SGI files are the module's: known here by content and name only.
const Format SgiFormat = {FileKind::Sgi, {"sgi", "rgb", "rgba", "bw", "int", "inta"},
                          MatchesSgi,    nullptr,
                          nullptr,       nullptr};

// Order matters: each lookup stops at the first match, so an earlier entry wins where two share a
// kind, a name or a content test. Matches is called without a null test, so every entry needs one,
// while Open, Write and OpenPlanes may be null.
const Format* const AllFormats[] = {&PngFormat, &PgmFormat,  &PpmFormat,  &PnmFormat,
                                    &PamFormat, &TiffFormat, &JpegFormat, &SgiFormat};

// Null for a kind that no entry carries; callers test for it before they use the record.
const Format* FormatOf(FileKind kind) {
  for (const Format* format : AllFormats) {
    if (format->kind == kind) return format;
  }
  return nullptr;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names pass through as
// they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

FileKind KindFromContent(const uint8_t* head, size_t length) {
  for (const Format* format : AllFormats) {
    if (format->Matches(head, length)) return format->kind;
  }
  return FileKind::Unknown;
}

// Takes a path or a bare format word: "out/a.RGB" is looked up as "rgb", and so is plain "RGB".
// "dir.rgb/scan" gives Unknown, because its last dot belongs to a directory and a path with a
// slash is not taken as a word.
FileKind KindFromName(const std::string& nameOrWord) {
  const size_t slash = nameOrWord.find_last_of('/');
  const size_t dot = nameOrWord.find_last_of('.');
  std::string word;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    word = nameOrWord.substr(dot + 1);
  } else if (slash == std::string::npos) {
    word = nameOrWord;
  }
  word = Lower(word);
  // Empty after a trailing dot, as in "scan.", or for a path without an extension.
  if (word.empty()) return FileKind::Unknown;
  for (const Format* format : AllFormats) {
    for (const char* name : format->names) {
      if (word == name) return format->kind;
    }
  }
  return FileKind::Unknown;
}

// The match is exact, case included; when it fails, *compression keeps its value.
bool TiffCompressionNamed(const std::string& word, TiffCompression* compression) {
  static const std::pair<const char*, TiffCompression> names[] = {
      {"deflate", TiffCompression::Deflate},
      {"lzw", TiffCompression::Lzw},
      {"none", TiffCompression::None}};
  for (const auto& [name, value] : names) {
    if (word == name) {
      *compression = value;
      return true;
    }
  }
  return false;
}

bool JpegSubsamplingNamed(const std::string& word, JpegSubsampling* subsampling) {
  static const std::pair<const char*, JpegSubsampling> names[] = {
      {"444", JpegSubsampling::Full},
      {"422", JpegSubsampling::HalfColumns},
      {"420", JpegSubsampling::HalfBoth}};
  for (const auto& [name, value] : names) {
    if (word == name) {
      *subsampling = value;
      return true;
    }
  }
  return false;
}

bool ReadImage(int fd, FileKind kind, const ReadLimits& limits, Raster* raster, std::string* error,
               const RowProgress& progress) {
  const Format* format = FormatOf(kind);
  if (format == nullptr || format->Open == nullptr) {
    *error = std::string("sgitool does not read ") + KindName(kind) + " images this way";
    return false;
  }
  try {
    // Declared before the reader, which is opened with a pointer to it, so that it is destroyed
    // after the reader.
    InputFile in(fd);
    ImageLayout layout;
    std::unique_ptr<ImageReader> reader = format->Open(&in, limits, &layout, error);
    if (!reader) return false;
    // Must come before the planes are reserved, since the sizes come from the file's header.
    if (!CheckLayout(layout, limits, error)) return false;
    *raster = ShapeOf(layout);
    raster->plane.assign(raster->planes, {});
    // Reserving leaves each plane's size at 0, so the size later tells how many bytes the reader
    // delivered.
    for (std::vector<uint8_t>& plane : raster->plane) plane.reserve(raster->PlaneBytes());
    // Stands in for an empty progress callback, which would throw if a reader called it.
    const RowProgress always = [](uint64_t, uint64_t) { return true; };
    if (!reader->ReadRows(raster, progress ? progress : always, error)) {
      raster->plane.clear();
      return false;
    }
    // Catches a reader that reports success with rows missing: a plane one row short fails here
    // instead of reaching the caller.
    for (const std::vector<uint8_t>& plane : raster->plane) {
      if (plane.size() != raster->PlaneBytes()) {
        raster->plane.clear();
        *error = std::string("the ") + KindName(kind) + " reader left part of the image unread";
        return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    raster->plane.clear();
    *error = "not enough memory for a " + PixelsText(raster->width, raster->height) + " image";
  } catch (const std::exception& e) {
    raster->plane.clear();
    *error = e.what();
  }
  return false;
}

std::unique_ptr<PlaneReader> OpenPlaneReader(int fd, FileKind kind, const ReadLimits& limits,
                                             Raster* shape, std::string* error) {
  // Cleared first, so that null for a kind without a plane reader comes with an empty error,
  // unlike a failure caught below.
  error->clear();
  const Format* format = FormatOf(kind);
  if (format == nullptr || format->OpenPlanes == nullptr) return nullptr;
  try {
    return format->OpenPlanes(fd, limits, shape, error);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory to read the image";
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return nullptr;
}

uint64_t WriteImageNeeds(FileKind kind, uint32_t width, uint32_t height, uint32_t planes,
                         int bits) {
  switch (kind) {
    case FileKind::Png:
      return PngWriteNeeds(width, height, planes, bits);
    case FileKind::Pgm:
    case FileKind::Ppm:
    case FileKind::Pam:
      return PnmWriteNeeds(width, height, planes, bits);
    case FileKind::Tiff:
      return TiffWriteNeeds(width, height, planes, bits);
    case FileKind::Jpeg:
      return JpegWriteNeeds(width, height, planes, bits);
    // Kinds without a writer here, such as Sgi, need nothing.
    default:
      return 0;
  }
}

bool WriteImage(int fd, FileKind kind, const Raster& raster, const WriteOptions& options,
                std::string* error, const RowProgress& progress) {
  const Format* format = FormatOf(kind);
  if (format == nullptr || format->Write == nullptr) {
    *error = std::string("sgitool does not write ") + KindName(kind) + " images this way";
    return false;
  }
  // This and the following checks run before the format's writer is called, so a raster refused by
  // them leaves the descriptor untouched.
  if (!CanHold(kind, raster.planes, error)) return false;
  if (raster.bits != 8 && raster.bits != 16) {
    *error = "the image has " + std::to_string(raster.bits) + "-bit samples; 8 and 16 are possible";
    return false;
  }
  // Has to precede the loop, which asks for planes by index up to raster.planes.
  if (raster.plane.size() != raster.planes) {
    *error = "the image's planes are missing";
    return false;
  }
  for (uint32_t p = 0; p < raster.planes; ++p) {
    if (!raster.HasPlane(p)) {
      *error = "the image's planes are shorter than its size";
      return false;
    }
  }
  // An exception can come after part of the file is written; the result is then false, and the
  // bytes already in fd stay there.
  try {
    const RowProgress always = [](uint64_t, uint64_t) { return true; };
    return format->Write(fd, raster, options, progress ? progress : always, error);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory to write the image";
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

}  // namespace sgitool
