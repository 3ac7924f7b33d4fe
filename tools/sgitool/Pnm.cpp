// Binary PGM (P5), PPM (P6) and PAM (P7). The header is parsed strictly:
// decimal numbers with nothing but whitespace and comments between them, a
// MAXVAL of 1..65535, every size checked against the limits and the pixel
// data's length against what the file holds, before anything is allocated.
#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/ImageFile.h"

namespace sgitool {

namespace {

// No header of ours comes near this; a longer one is not an image header.
constexpr long LargestHeader = 64 * 1024;
constexpr size_t LargestPamLine = 1024;
// 2^31 - 1. Tested after every digit, it keeps v * 10 + 9 far from overflowing 64 bits, however
// many digits follow.
constexpr uint64_t LargestNumber = 0x7FFFFFFF;

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(int c) {
  return c >= '0' && c <= '9';
}

// Counts every byte it hands out, and ReadPnm takes that count as the header's length. Header
// bytes must therefore be read through Get and never from the stream directly.
class HeaderReader {
 public:
  explicit HeaderReader(std::FILE* in) : in_(in) {}
  int Get() {
    // Past the limit the reader acts as if the file had ended, so an endless comment or run of
    // spaces fails like a truncated header.
    if (++count_ > LargestHeader) return EOF;
    return std::getc(in_);
  }
  long count() const { return count_; }

  // Skips whitespace and comments, then reads one decimal number and the one
  // whitespace character that must end it.
  bool Number(uint64_t* value, std::string* error, const char* what) {
    int c = Get();
    for (;;) {
      // A comment runs up to its line end, which the next turn skips as whitespace. At the end of
      // the file the loop breaks off and the digit test below fails.
      if (c == '#') {
        while (c != '\n' && c != '\r' && c != EOF) c = Get();
      } else if (IsSpace(c)) {
        c = Get();
      } else {
        break;
      }
    }
    if (!IsDigit(c)) {
      *error = std::string("the header's ") + what + " is missing or not a number";
      return false;
    }
    uint64_t v = 0;
    while (IsDigit(c)) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > LargestNumber) {
        *error = std::string("the header's ") + what + " is too large";
        return false;
      }
      c = Get();
    }
    // Only this one character is consumed. After MAXVAL the next byte is already the first sample,
    // even when its value looks like a space or newline, so skipping further would shift the
    // pixels.
    if (!IsSpace(c)) {
      *error = std::string("the header's ") + what + " is not followed by whitespace";
      return false;
    }
    *value = v;
    return true;
  }

  // One PAM header line without its newline.
  bool Line(std::string* line, std::string* error) {
    line->clear();
    for (;;) {
      const int c = Get();
      if (c == EOF) {
        *error = "the header ends before ENDHDR";
        return false;
      }
      if (c == '\n') return true;
      // Tested before the character is added: a line of 1024 characters passes, the next one
      // fails. A carriage return stays in the line, where the callers treat it as whitespace.
      if (line->size() >= LargestPamLine) {
        *error = "a header line is too long";
        return false;
      }
      line->push_back(static_cast<char>(c));
    }
  }

 private:
  std::FILE* in_;
  long count_ = 0;
};

// Takes one number with optional whitespace around it: " 640 " gives 640, while "", "-5", "640x"
// and "6 40" are refused. The value is stored only on success.
bool ParseDecimal(const std::string& text, uint64_t* value) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size() || !IsDigit(text[i])) return false;
  uint64_t v = 0;
  while (i < text.size() && IsDigit(text[i])) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > LargestNumber) return false;
    ++i;
  }
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i != text.size()) return false;
  *value = v;
  return true;
}

struct PnmHeader {
  uint64_t width = 0, height = 0, depth = 0, maxval = 0;
};

// Called with "P7" already consumed. On success all four fields are set and the reader stands on
// the first sample byte, just after the ENDHDR line.
bool ReadPamHeader(HeaderReader* reader, PnmHeader* header, std::string* error) {
  // The magic's line must end right after "P7".
  if (reader->Get() != '\n') {
    *error = "the PAM magic is not followed by a newline";
    return false;
  }
  // These three arrays share one order, so a single index links a key, its field and whether it
  // was given.
  bool seen[4] = {false, false, false, false};
  uint64_t* fields[4] = {&header->width, &header->height, &header->depth, &header->maxval};
  const char* keys[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
  std::string line;
  for (;;) {
    if (!reader->Line(&line, error)) return false;
    size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) ++start;
    if (start == line.size() || line[start] == '#') continue;
    size_t end = start;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    const std::string key = line.substr(start, end - start);
    const std::string rest = line.substr(end);
    if (key == "ENDHDR") {
      // Whitespace is let through, so "ENDHDR" with a carriage return before the newline still
      // ends the header.
      for (char c : rest) {
        if (!IsSpace(c)) {
          *error = "the PAM header's ENDHDR line carries more text";
          return false;
        }
      }
      for (int i = 0; i < 4; ++i) {
        if (!seen[i]) {
          *error = std::string("the PAM header has no ") + keys[i];
          return false;
        }
      }
      return true;
    }
    // The tuple type is ignored, whatever it says and however often it comes: DEPTH alone sets the
    // number of planes.
    if (key == "TUPLTYPE") continue;
    int which = -1;
    for (int i = 0; i < 4; ++i) {
      if (key == keys[i]) which = i;
    }
    if (which < 0) {
      *error = "the PAM header has an unknown line \"" + key + "\"";
      return false;
    }
    // Without this a later line would silently replace the size given first.
    if (seen[which]) {
      *error = std::string("the PAM header gives ") + keys[which] + " twice";
      return false;
    }
    if (!ParseDecimal(rest, fields[which])) {
      *error = std::string("the PAM header's ") + keys[which] + " is not a number";
      return false;
    }
    seen[which] = true;
  }
}

}  // namespace

bool ReadPnm(std::FILE* in, int64_t fileLength, const ReadLimits& limits, Raster* raster,
             std::string* error) {
  HeaderReader reader(in);
  PnmHeader header;
  if (reader.Get() != 'P') {
    *error = "not a PGM, PPM or PAM file";
    return false;
  }
  // The second magic byte selects the header's form. P5 and P6 imply their depth, 1 or 3, while P7
  // states it, and from there on all three share the same checks and sample loop.
  const int kind = reader.Get();
  if (kind == '5' || kind == '6') {
    if (!reader.Number(&header.width, error, "width") ||
        !reader.Number(&header.height, error, "height") ||
        !reader.Number(&header.maxval, error, "MAXVAL")) {
      return false;
    }
    header.depth = kind == '5' ? 1 : 3;
  } else if (kind == '7') {
    if (!ReadPamHeader(&reader, &header, error)) return false;
  } else if (kind == '1' || kind == '2' || kind == '3' || kind == '4') {
    *error = "plain (text) and bitmap PNM files are not supported; use binary P5, P6 or P7";
    return false;
  } else {
    *error = "not a PGM, PPM or PAM file";
    return false;
  }

  // Zero passes the number parsers, so it is caught here, as it is for the depth and MAXVAL below.
  if (header.width == 0 || header.height == 0) {
    *error = "the image is empty (" + std::to_string(header.width) + " x " +
             std::to_string(header.height) + " pixels)";
    return false;
  }
  if (header.width > static_cast<uint64_t>(limits.maxWidth) ||
      header.height > static_cast<uint64_t>(limits.maxHeight)) {
    *error = "the image is " + std::to_string(header.width) + " x " +
             std::to_string(header.height) + " pixels, larger than the module takes (at most " +
             std::to_string(limits.maxWidth) + " x " + std::to_string(limits.maxHeight) + ")";
    return false;
  }
  if (header.depth == 0 || header.depth > limits.maxPlanes) {
    *error = "the image has " + std::to_string(header.depth) + " planes; 1 to " +
             std::to_string(limits.maxPlanes) + " are possible";
    return false;
  }
  if (header.maxval == 0 || header.maxval > 65535) {
    *error = "MAXVAL " + std::to_string(header.maxval) + " is outside 1..65535";
    return false;
  }

  // MAXVAL 255 still fits one byte per sample; 256 takes two.
  const uint64_t bytesPerSample = header.maxval > 255 ? 2 : 1;
  // Below 2^31 * 2^31 * 2^15 * 2: the limits keep this product within 64 bits.
  const uint64_t rowBytes = header.width * header.depth * bytesPerSample;
  const uint64_t dataBytes = rowBytes * header.height;
  const int64_t headerBytes = reader.count();
  // Testing for a file shorter than its header first keeps the difference from turning negative
  // and, once cast, huge. A 640 x 480 P6 with MAXVAL 255 has 921600 sample bytes; after the
  // 15-byte header "P6", "640 480", "255" the file must hold at least 921615. Bytes beyond that
  // are accepted and not read.
  if (fileLength < headerBytes || static_cast<uint64_t>(fileLength - headerBytes) < dataBytes) {
    *error = "the file ends before its pixel data does (truncated: " + std::to_string(dataBytes) +
             " bytes of samples expected)";
    return false;
  }

  raster->width = static_cast<uint32_t>(header.width);
  raster->height = static_cast<uint32_t>(header.height);
  raster->planes = static_cast<uint32_t>(header.depth);
  raster->bits = bytesPerSample == 2 ? 16 : 8;
  // Samples are kept unscaled: MAXVAL 1023 gives 16-bit storage with values of 0 to 1023.
  raster->maxval = static_cast<uint32_t>(header.maxval);
  raster->Allocate();

  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  const uint32_t planes = raster->planes;
  // Counts pixels over the whole image and is not reset per row, since each plane is one
  // continuous run of rows.
  size_t index = 0;
  for (uint32_t y = 0; y < raster->height; ++y) {
    if (CancelRequested()) {
      *error = "cancelled";
      return false;
    }
    // The length was checked against the size the caller gave, so a read can still come up short,
    // for instance when the file shrinks meanwhile.
    if (std::fread(row.data(), 1, row.size(), in) != row.size()) {
      *error = "the file ends before its pixel data does (truncated)";
      return false;
    }
    const uint8_t* p = row.data();
    for (uint32_t x = 0; x < raster->width; ++x, ++index) {
      for (uint32_t c = 0; c < planes; ++c) {
        uint32_t v;
        if (bytesPerSample == 2) {
          v = (uint32_t{p[0]} << 8) | p[1];
          p += 2;
        } else {
          v = *p++;
        }
        // One byte can hold more than a small MAXVAL allows: with MAXVAL 100, a byte of 101 ends
        // the read.
        if (v > raster->maxval) {
          *error = "a sample (" + std::to_string(v) + ") exceeds the file's MAXVAL " +
                   std::to_string(raster->maxval);
          return false;
        }
        raster->Set(c, index, v);
      }
    }
  }
  return true;
}

bool WritePnm(std::FILE* out, FileKind kind, const Raster& raster, std::string* error) {
  if (!CanHold(kind, raster.planes, error)) return false;
  std::string header;
  if (kind == FileKind::Pam) {
    static const char* const tupleTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    header = "P7\nWIDTH " + std::to_string(raster.width) + "\nHEIGHT " +
             std::to_string(raster.height) + "\nDEPTH " + std::to_string(raster.planes) +
             "\nMAXVAL " + std::to_string(raster.maxval) + "\n";
    // With more than 4 planes there is no name in the table, and the line is left out; ReadPnm
    // does not need it.
    if (raster.planes >= 1 && raster.planes <= 4) {
      header += std::string("TUPLTYPE ") + tupleTypes[raster.planes - 1] + "\n";
    }
    header += "ENDHDR\n";
  } else {
    // Exactly one newline follows MAXVAL, because a reader takes the byte after it as the first
    // sample.
    header = std::string(kind == FileKind::Pgm ? "P5\n" : "P6\n") + std::to_string(raster.width) +
             " " + std::to_string(raster.height) + "\n" + std::to_string(raster.maxval) + "\n";
  }
  if (std::fwrite(header.data(), 1, header.size(), out) != header.size()) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  // Samples above 255 take two bytes, big-endian; the MAXVAL tells a reader.
  const bool wide = raster.maxval > 255;
  const size_t rowBytes = size_t{raster.width} * raster.planes * (wide ? 2 : 1);
  std::vector<uint8_t> row(rowBytes);
  size_t index = 0;
  for (uint32_t y = 0; y < raster.height; ++y) {
    if (CancelRequested()) {
      *error = "cancelled";
      return false;
    }
    uint8_t* p = row.data();
    for (uint32_t x = 0; x < raster.width; ++x, ++index) {
      for (uint32_t c = 0; c < raster.planes; ++c) {
        const uint32_t v = raster.Get(c, index);
        if (wide) {
          *p++ = static_cast<uint8_t>(v >> 8);
          *p++ = static_cast<uint8_t>(v);
        } else {
          *p++ = static_cast<uint8_t>(v);
        }
      }
    }
    // Success means that stdio took the bytes. Some may still be in its buffer, so a full disk can
    // show only when the caller flushes or closes the stream.
    if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) {
      *error = std::string("cannot write: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace sgitool
