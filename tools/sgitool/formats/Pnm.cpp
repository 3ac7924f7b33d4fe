// Binary PGM (P5), PPM (P6) and PAM (P7). The header is parsed strictly:
// decimal numbers with nothing but whitespace and comments between them, a
// MAXVAL of 1..65535, every size checked against the limits and the pixel
// data's length against what the file holds, before anything is allocated.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/sgitool/formats/Format.h"

namespace sgitool {

namespace {

// The rows a writer's band joins and writes at a time.
constexpr size_t PnmPieceBytes = size_t{256} << 10;

// No header of ours comes near this; a longer one is not an image header.
constexpr long LargestHeader = 64 * 1024;
constexpr size_t LargestPamLine = 1024;
constexpr uint64_t LargestNumber = 0x7FFFFFFF;

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(int c) {
  return c >= '0' && c <= '9';
}

class HeaderReader {
 public:
  explicit HeaderReader(InputFile* in) : in_(in) {}
  int Get() {
    if (++count_ > LargestHeader) return EOF;
    return in_->Get();
  }
  long count() const { return count_; }

  // Skips whitespace and comments, then reads one decimal number and the one
  // whitespace character that must end it.
  bool Number(uint64_t* value, std::string* error, const char* what) {
    int c = Get();
    for (;;) {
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
      if (line->size() >= LargestPamLine) {
        *error = "a header line is too long";
        return false;
      }
      line->push_back(static_cast<char>(c));
    }
  }

 private:
  InputFile* in_;
  long count_ = 0;
};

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

bool ReadPamHeader(HeaderReader* reader, PnmHeader* header, std::string* error) {
  // The magic's line must end right after "P7".
  if (reader->Get() != '\n') {
    *error = "the PAM magic is not followed by a newline";
    return false;
  }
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
    if (key == "TUPLTYPE") continue;
    int which = -1;
    for (int i = 0; i < 4; ++i) {
      if (key == keys[i]) which = i;
    }
    if (which < 0) {
      *error = "the PAM header has an unknown line \"" + key + "\"";
      return false;
    }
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

bool Matches(const uint8_t* head, size_t length, const char* digits) {
  if (length < 2 || head[0] != 'P' || std::strchr(digits, head[1]) == nullptr || head[1] == 0) {
    return false;
  }
  return length == 2 || IsSpace(head[2]);
}

// Plain (text) and bitmap files are claimed too, so that their reader says
// what they are rather than that nothing knows them.
bool MatchesPgm(const uint8_t* head, size_t length) {
  return Matches(head, length, "1245");
}
bool MatchesPpm(const uint8_t* head, size_t length) {
  return Matches(head, length, "36");
}
bool MatchesPam(const uint8_t* head, size_t length) {
  return Matches(head, length, "7");
}

class PnmReader : public ImageReader {
 public:
  explicit PnmReader(InputFile* in) : in_(in) {}
  bool ReadRows(Raster* raster, const RowProgress& progress, std::string* error) override;

 private:
  InputFile* in_;
};

std::unique_ptr<ImageReader> Open(InputFile* in, const ReadLimits& limits, ImageLayout* layout,
                                  std::string* error) {
  HeaderReader reader(in);
  PnmHeader header;
  if (reader.Get() != 'P') {
    *error = "not a PGM, PPM or PAM file";
    return nullptr;
  }
  const int kind = reader.Get();
  if (kind == '5' || kind == '6') {
    if (!reader.Number(&header.width, error, "width") ||
        !reader.Number(&header.height, error, "height") ||
        !reader.Number(&header.maxval, error, "MAXVAL")) {
      return nullptr;
    }
    header.depth = kind == '5' ? 1 : 3;
  } else if (kind == '7') {
    if (!ReadPamHeader(&reader, &header, error)) return nullptr;
  } else if (kind == '1' || kind == '2' || kind == '3' || kind == '4') {
    *error = "plain (text) and bitmap PNM files are not supported; use binary P5, P6 or P7";
    return nullptr;
  } else {
    *error = "not a PGM, PPM or PAM file";
    return nullptr;
  }
  if (header.maxval == 0 || header.maxval > 65535) {
    *error = "MAXVAL " + std::to_string(header.maxval) + " is outside 1..65535";
    return nullptr;
  }
  if (header.depth > limits.maxPlanes) {
    *error = "the image has " + std::to_string(header.depth) + " planes; 1 to " +
             std::to_string(limits.maxPlanes) + " are possible";
    return nullptr;
  }
  // The header's numbers are below 2^31 each.
  layout->width = static_cast<uint32_t>(header.width);
  layout->height = static_cast<uint32_t>(header.height);
  layout->planes = static_cast<uint32_t>(header.depth);
  layout->bits = header.maxval > 255 ? 16 : 8;
  layout->maxval = static_cast<uint32_t>(header.maxval);
  if (!CheckLayout(*layout, limits, error)) return nullptr;

  const uint64_t bytesPerSample = header.maxval > 255 ? 2 : 1;
  // Below 2^31 * 2^31 * 2^15 * 2 once the layout holds: within 64 bits.
  const uint64_t dataBytes = header.width * header.depth * bytesPerSample * header.height;
  const int64_t headerBytes = reader.count();
  const int64_t fileLength = in->Length();
  if (fileLength >= 0 &&
      (fileLength < headerBytes || static_cast<uint64_t>(fileLength - headerBytes) < dataBytes)) {
    *error = "the file ends before its pixel data does (truncated: " + std::to_string(dataBytes) +
             " bytes of samples expected)";
    return nullptr;
  }
  return std::make_unique<PnmReader>(in);
}

// The largest sample of each 16-bit row, for the MAXVAL check.
uint32_t LargestBigEndian16(const uint8_t* row, size_t samples) {
  uint32_t largest = 0;
  for (size_t i = 0; i < samples; ++i) {
    const uint32_t v = (uint32_t{row[2 * i]} << 8) | row[2 * i + 1];
    largest = v > largest ? v : largest;
  }
  return largest;
}

uint32_t Largest8(const uint8_t* row, size_t samples) {
  uint8_t largest = 0;
  for (size_t i = 0; i < samples; ++i) largest = row[i] > largest ? row[i] : largest;
  return largest;
}

bool PnmReader::ReadRows(Raster* raster, const RowProgress& progress, std::string* error) {
  const size_t samples = size_t{raster->width} * raster->planes;
  std::vector<uint8_t> row(samples * raster->BytesPerSample());
  const uint32_t maxval = raster->maxval;
  const bool checkMaxval = maxval != 255 && maxval != 65535;
  for (uint32_t y = 0; y < raster->height; ++y) {
    if (in_->Read(row.data(), row.size()) != row.size()) {
      *error = in_->failure().empty() ? "the file ends before its pixel data does (truncated)"
                                      : "cannot read it: " + in_->failure();
      return false;
    }
    if (checkMaxval) {
      const uint32_t largest = raster->bits == 16 ? LargestBigEndian16(row.data(), samples)
                                                  : Largest8(row.data(), samples);
      if (largest > maxval) {
        *error = "a sample (" + std::to_string(largest) + ") exceeds the file's MAXVAL " +
                 std::to_string(maxval);
        return false;
      }
    }
    SplitRow(row.data(), y, SampleOrder::BigEndian, raster);
    if (!progress(y + 1, raster->height)) {
      *error = "cancelled";
      return false;
    }
  }
  return true;
}

// Reads one plane at a time, the file from its first sample on each time:
// the rows are cut into bands, one per worker thread, and each band is read
// in pieces of whole rows (straight into the worker's own piece) and the
// plane's samples taken out of each row.
class PnmPlaneReader : public PlaneReader {
 public:
  explicit PnmPlaneReader(int fd) : in_(fd) {}
  InputFile* input() { return &in_; }
  void Start(const ImageLayout& layout) {
    layout_ = layout;
    samplesAt_ = in_.start() + in_.Position();
    const size_t rowBytes = RowBytes();
    pieceRows_ = static_cast<uint32_t>(
        std::min<size_t>(layout.height, (PieceBytes + rowBytes - 1) / rowBytes));
  }
  bool ReadPlane(uint32_t p, uint8_t* data, size_t rowStride, const RowProgress& progress,
                 std::string* error) override;

 private:
  static constexpr size_t PieceBytes = size_t{256} << 10;
  size_t RowBytes() const {
    return size_t{layout_.width} * layout_.planes * (layout_.bits == 16 ? 2 : 1);
  }
  // What one band found: its largest sample, and how its reading ended.
  struct Band {
    std::vector<uint8_t> piece;
    uint32_t largest = 0;
    bool complete = false;
    std::string failure;  // the system's words; empty for a file that ended early
  };
  void ReadBand(uint32_t p, uint32_t firstPiece, uint32_t endPiece, uint8_t* data, size_t rowStride,
                Band* band) const;

  InputFile in_;
  ImageLayout layout_;
  int64_t samplesAt_ = 0;  // from the descriptor's first byte
  uint32_t pieceRows_ = 1;
  std::vector<Band> bands_;
};

void PnmPlaneReader::ReadBand(uint32_t p, uint32_t firstPiece, uint32_t endPiece, uint8_t* data,
                              size_t rowStride, Band* band) const {
  const size_t rowBytes = RowBytes();
  band->largest = 0;
  band->complete = false;
  band->failure.clear();
  for (uint32_t piece = firstPiece; piece < endPiece; ++piece) {
    const uint32_t y = piece * pieceRows_;
    const uint32_t rows = std::min(pieceRows_, layout_.height - y);
    const size_t bytes = size_t{rows} * rowBytes;
    if (ReadAt(in_.fd(), samplesAt_ + static_cast<int64_t>(size_t{y} * rowBytes),
               band->piece.data(), bytes, &band->failure) != bytes) {
      return;
    }
    for (uint32_t r = 0; r < rows; ++r) {
      band->largest = std::max(
          band->largest,
          TakePlaneRow(band->piece.data() + size_t{r} * rowBytes, layout_.width, layout_.planes, p,
                       layout_.bits, SampleOrder::BigEndian, data + size_t{y + r} * rowStride));
    }
  }
  band->complete = true;
}

bool PnmPlaneReader::ReadPlane(uint32_t p, uint8_t* data, size_t rowStride,
                               const RowProgress& progress, std::string* error) {
  if (p >= layout_.planes) {
    *error = "cannot read it: no plane " + std::to_string(p);
    return false;
  }
  const uint32_t pieces = (layout_.height + pieceRows_ - 1) / pieceRows_;
  const auto workers = static_cast<uint32_t>(std::min<size_t>(WorkerCount(), pieces));
  // The pieces are taken here, not on the workers: memory a thread takes
  // comes from an arena of its own, whose huge pages would each stand for
  // a piece.
  if (bands_.size() < workers) bands_.resize(workers);
  for (uint32_t k = 0; k < workers; ++k) bands_[k].piece.resize(size_t{pieceRows_} * RowBytes());
  const bool ran = ParallelFor(workers, [&](size_t k) {
    const auto band = static_cast<uint32_t>(k);
    ReadBand(p, static_cast<uint32_t>(uint64_t{pieces} * band / workers),
             static_cast<uint32_t>(uint64_t{pieces} * (band + 1) / workers), data, rowStride,
             &bands_[k]);
  });
  if (!ran) {
    *error = "not enough memory to read it";
    return false;
  }
  // The first band's fault is the file's first.
  const uint32_t maxval = layout_.maxval;
  const bool checkMaxval = maxval != 255 && maxval != 65535;
  for (uint32_t k = 0; k < workers; ++k) {
    const Band& band = bands_[k];
    if (!band.complete) {
      *error = band.failure.empty() ? "the file ends before its pixel data does (truncated)"
                                    : "cannot read it: " + band.failure;
      return false;
    }
    if (checkMaxval && band.largest > maxval) {
      *error = "a sample (" + std::to_string(band.largest) + ") exceeds the file's MAXVAL " +
               std::to_string(maxval);
      return false;
    }
  }
  if (!progress(layout_.height, layout_.height)) {
    *error = "cancelled";
    return false;
  }
  return true;
}

std::unique_ptr<PlaneReader> OpenPlanes(int fd, const ReadLimits& limits, Raster* shape,
                                        std::string* error) {
  auto reader = std::make_unique<PnmPlaneReader>(fd);
  ImageLayout layout;
  if (!Open(reader->input(), limits, &layout, error)) return nullptr;
  reader->Start(layout);
  *shape = ShapeOf(layout);
  return reader;
}

// Rows of a piece as Write cuts them.
uint32_t PieceRows(uint32_t height, size_t fileRow) {
  return static_cast<uint32_t>(
      std::clamp<size_t>(PnmPieceBytes / fileRow, 1, (size_t{height} + 15) / 16));
}

}  // namespace

uint64_t PnmWriteNeeds(uint32_t width, uint32_t height, uint32_t planes, int bits) {
  // Each band holds a piece of file rows (at least one: a row of a
  // many-plane image is width x planes samples), and a 16-bit image's
  // joined row where the file takes one byte a sample.
  const uint64_t joined = uint64_t{width} * planes * (bits == 16 ? 2 : 1);
  const uint32_t pieceRows = PieceRows(height, joined);
  const uint64_t enough =
      std::min<uint64_t>((height + pieceRows - 1) / pieceRows, height * joined / PnmPieceBytes + 1);
  const uint64_t bands = std::max<uint64_t>(1, std::min<uint64_t>(WorkerCount(), enough));
  return bands * (pieceRows * joined + (bits == 16 ? joined : 0));
}

namespace {

bool Write(int fd, FileKind kind, const Raster& raster, const RowProgress& progress,
           std::string* error) {
  std::string header;
  if (kind == FileKind::Pam) {
    static const char* const tupleTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    header = "P7\nWIDTH " + std::to_string(raster.width) + "\nHEIGHT " +
             std::to_string(raster.height) + "\nDEPTH " + std::to_string(raster.planes) +
             "\nMAXVAL " + std::to_string(raster.maxval) + "\n";
    if (raster.planes >= 1 && raster.planes <= 4) {
      header += std::string("TUPLTYPE ") + tupleTypes[raster.planes - 1] + "\n";
    }
    header += "ENDHDR\n";
  } else {
    header = std::string(kind == FileKind::Pgm ? "P5\n" : "P6\n") + std::to_string(raster.width) +
             " " + std::to_string(raster.height) + "\n" + std::to_string(raster.maxval) + "\n";
  }
  // Samples above 255 take two bytes, big-endian; the MAXVAL tells a reader.
  // A 16-bit raster of MAXVAL 255 or less is written one byte a sample.
  const bool wide = raster.maxval > 255;
  const bool narrow = !wide && raster.bits == 16;
  const size_t samples = size_t{raster.width} * raster.planes;
  const size_t joined = samples * raster.BytesPerSample();
  const size_t fileRow = narrow ? samples : joined;
  // The rows are cut into bands, joined by worker threads side by side,
  // each band a piece of rows at a time into a piece of its own, which goes
  // to its place in the file (the file's rows are all of one length). One
  // band, or a descriptor that cannot seek or appends, is written in order.
  // A piece is at most a sixteenth of the image, so that the bar moves.
  const off_t start = lseek(fd, 0, SEEK_CUR);
  const int flags = fcntl(fd, F_GETFL);
  const bool inPlace = start >= 0 && flags >= 0 && (flags & O_APPEND) == 0;
  const uint32_t pieceRows = PieceRows(raster.height, fileRow);
  // At least a piece's bytes for each band.
  const size_t enough = std::min<size_t>((raster.height + pieceRows - 1) / pieceRows,
                                         (size_t{raster.height} * fileRow) / PnmPieceBytes + 1);
  const auto bands = static_cast<uint32_t>(inPlace ? std::min(WorkerCount(), enough) : 1);
  struct Band {
    std::vector<uint8_t> piece, row;
    std::string failure;
  };
  std::vector<Band> work(bands);
  for (Band& band : work) {
    band.piece.resize(size_t{pieceRows} * fileRow);
    if (narrow) band.row.resize(joined);
  }
  std::string headerFailure;
  if (!WriteAll(fd, header.data(), header.size(), &headerFailure)) {
    *error = "cannot write: " + headerFailure;
    return false;
  }
  const int64_t samplesAt = start < 0 ? 0 : static_cast<int64_t>(start) + header.size();
  std::atomic<uint64_t> rowsDone{0};
  std::atomic<bool> stop{false};
  bool cancelled = false;
  const bool ran = ParallelFor(bands, [&](size_t k) {
    Band& band = work[k];
    const auto first = static_cast<uint32_t>(uint64_t{raster.height} * k / bands);
    const auto end = static_cast<uint32_t>(uint64_t{raster.height} * (k + 1) / bands);
    for (uint32_t y = first; y < end && !stop; y += pieceRows) {
      const uint32_t rows = std::min(pieceRows, end - y);
      for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* into = band.piece.data() + size_t{r} * fileRow;
        if (!narrow) {
          JoinRow(raster, y + r, SampleOrder::BigEndian, into);
          continue;
        }
        JoinRow(raster, y + r, SampleOrder::BigEndian, band.row.data());
        for (size_t i = 0; i < samples; ++i) into[i] = band.row[2 * i + 1];
      }
      const size_t bytes = size_t{rows} * fileRow;
      const bool put = bands == 1
                           ? WriteAll(fd, band.piece.data(), bytes, &band.failure)
                           : WriteAllAt(fd, samplesAt + static_cast<int64_t>(size_t{y} * fileRow),
                                        band.piece.data(), bytes, &band.failure);
      if (!put) {
        stop = true;
        return;
      }
      rowsDone += rows;
      // The calling thread's band tells the progress, and the stop.
      if (k == 0 && !progress(rowsDone.load(), raster.height)) {
        cancelled = true;
        stop = true;
      }
    }
  });
  if (!ran) {
    *error = "not enough memory to write the image";
    return false;
  }
  for (const Band& band : work) {
    if (!band.failure.empty()) {
      *error = "cannot write: " + band.failure;
      return false;
    }
  }
  if (cancelled ||
      (rowsDone.load() == raster.height && bands > 1 && !progress(raster.height, raster.height))) {
    *error = "cancelled";
    return false;
  }
  // The descriptor is left at the end of what was written, as by a
  // sequential write.
  if (bands > 1 &&
      lseek(fd, samplesAt + static_cast<off_t>(size_t{raster.height} * fileRow), SEEK_SET) < 0) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool WritePgm(int fd, const Raster& raster, const WriteOptions&, const RowProgress& progress,
              std::string* error) {
  return Write(fd, FileKind::Pgm, raster, progress, error);
}
bool WritePpm(int fd, const Raster& raster, const WriteOptions&, const RowProgress& progress,
              std::string* error) {
  return Write(fd, FileKind::Ppm, raster, progress, error);
}
// A .pnm is a PGM for a gray image and a PPM for an RGB one.
bool WritePnm(int fd, const Raster& raster, const WriteOptions&, const RowProgress& progress,
              std::string* error) {
  return Write(fd, raster.planes == 1 ? FileKind::Pgm : FileKind::Ppm, raster, progress, error);
}
// No file is told a PNM by its content: it is a PGM or a PPM.
bool MatchesNone(const uint8_t*, size_t) {
  return false;
}
bool WritePam(int fd, const Raster& raster, const WriteOptions&, const RowProgress& progress,
              std::string* error) {
  return Write(fd, FileKind::Pam, raster, progress, error);
}

}  // namespace

const Format PgmFormat = {FileKind::Pgm, {"pgm"}, MatchesPgm, Open, WritePgm, OpenPlanes};
const Format PpmFormat = {FileKind::Ppm, {"ppm"}, MatchesPpm, Open, WritePpm, OpenPlanes};
const Format PnmFormat = {FileKind::Pnm, {"pnm"}, MatchesNone, Open, WritePnm, OpenPlanes};
const Format PamFormat = {FileKind::Pam, {"pam"}, MatchesPam, Open, WritePam, OpenPlanes};

}  // namespace sgitool
