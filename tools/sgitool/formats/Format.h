// What one image format beside SGI provides, as Formats.cpp dispatches to
// it, and the pieces the format files share: descriptor reads and writes in
// large pieces, and the move of each pixel's samples between a file's row
// and the raster's separate channels. Adding a format takes one file that
// defines its entry points and one line in the table of Formats.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/sgitool/Raster.h"
#include "tools/sgitool/formats/Formats.h"

namespace sgitool {

// What a file's header says about its image, before any pixel is read.
struct ImageLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planes = 0;
  int bits = 8;           // 8 or 16
  uint32_t maxval = 255;  // as Raster::maxval
  // What the reader holds besides the raster while it reads (a whole
  // interlaced PNG, a TIFF strip or tile and its compressed bytes, a
  // progressive JPEG's coefficients), known from the header.
  uint64_t readerBytes = 0;
};

// A file opened by its format: the header read, the layout known; its rows
// next. The raster it fills is sized for the layout already.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  virtual bool ReadRows(Raster* raster, const RowProgress& progress, std::string* error) = 0;
};

class InputFile;

struct Format {
  FileKind kind;
  // Names for --to and --from and the extensions that ask for the format,
  // lower case; the first is the usual one.
  std::vector<const char*> names;
  bool (*Matches)(const uint8_t* head, size_t length);
  // Reads the header from the input and describes the image, checked with
  // CheckLayout before the format does any work that grows with the
  // image; null, with the reason, when the file is not one it reads.
  std::unique_ptr<ImageReader> (*Open)(InputFile* in, const ReadLimits& limits, ImageLayout* layout,
                                       std::string* error);
  // Writes a whole raster to fd; the raster's plane count is one CanHold
  // accepted for the kind.
  bool (*Write)(int fd, const Raster& raster, const WriteOptions& options,
                const RowProgress& progress, std::string* error);
  // Opens the file for reading by planes (see OpenPlaneReader); null for a
  // format whose samples are not read so.
  std::unique_ptr<PlaneReader> (*OpenPlanes)(int fd, const ReadLimits& limits, Raster* shape,
                                             std::string* error);
};

// What each format's writer holds besides the raster while it writes an
// image of this layout, of what grows with the image (as WriteImageNeeds
// gives it), at the thread count WorkerCount gives now.
uint64_t PngWriteNeeds(uint32_t width, uint32_t height, uint32_t planes, int bits);
uint64_t PnmWriteNeeds(uint32_t width, uint32_t height, uint32_t planes, int bits);
uint64_t TiffWriteNeeds(uint32_t width, uint32_t height, uint32_t planes, int bits);
uint64_t JpegWriteNeeds(uint32_t width, uint32_t height, uint32_t planes, int bits);

extern const Format PngFormat;
extern const Format PgmFormat;
extern const Format PpmFormat;
extern const Format PnmFormat;
extern const Format PamFormat;
extern const Format TiffFormat;
extern const Format JpegFormat;

// ---- buffered input from a descriptor ----

// Reads a regular file from the descriptor's position at construction, in
// large pieces. Positions are counted from that start.
class InputFile {
 public:
  explicit InputFile(int fd);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  int fd() const { return fd_; }
  int64_t start() const { return start_; }
  // The bytes from the start to the end of the file; -1 when unknown.
  int64_t Length() const { return length_; }
  int64_t Position() const { return bufferAt_ + static_cast<int64_t>(next_); }

  // Up to n bytes; fewer only at the end of the file or on an error.
  size_t Read(void* out, size_t n);
  // One byte, or -1 at the end or on an error.
  int Get() {
    if (next_ < filled_) return buffer_[next_++];
    return Refill() ? buffer_[next_++] : -1;
  }
  // The buffered bytes from the position on, filling the buffer first when
  // it is empty; *size 0 at the end.
  const uint8_t* Peek(size_t* size);
  void Skip(size_t n) { next_ += n < filled_ - next_ ? n : filled_ - next_; }
  bool Seek(int64_t position);
  // The system's words for a failed read, or empty.
  const std::string& failure() const { return failure_; }

 private:
  bool Refill();

  int fd_;
  int64_t start_ = 0;
  int64_t length_ = -1;
  std::vector<uint8_t> buffer_;
  int64_t bufferAt_ = 0;  // position of buffer_[0]
  size_t next_ = 0;
  size_t filled_ = 0;
  std::string failure_;
};

// ---- buffered output to a descriptor ----

class OutputStream {
 public:
  explicit OutputStream(int fd);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // False once a write has failed; failure() then holds the system's words.
  bool Write(const void* data, size_t n);
  bool Flush();
  const std::string& failure() const { return failure_; }

 private:
  bool WriteOut(const uint8_t* data, size_t n);

  int fd_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  std::string failure_;
};

// Reads n bytes at position of fd (pread, retried while it gives fewer);
// answers how many it read: fewer at the end of the file, or on a failure,
// whose words then go to *failure.
size_t ReadAt(int fd, int64_t position, void* out, size_t n, std::string* failure);

// Writes all n bytes at the descriptor's position, retrying short writes;
// false with the system's words on failure.
bool WriteAll(int fd, const void* data, size_t n, std::string* failure);
// Writes all n bytes at position of fd (pwrite), retrying short writes;
// false with the system's words on failure.
bool WriteAllAt(int fd, int64_t position, const void* data, size_t n, std::string* failure);

// ---- threads ----

// The threads format work may use: the processors this process may run on,
// at most the share LimitWorkers set (1: everything on the calling thread).
size_t WorkerCount();
// Caps WorkerCount for this process, as a batch's worker processes share
// the processors; 0 lifts the cap.
void LimitWorkers(size_t most);

// The name of the threads ParallelFor starts (at most 15 characters).
constexpr const char* WorkerThreadName = "sgitool-rows";

// Runs job(0) .. job(count - 1), each on a thread of its own (the first on
// the calling thread), and returns when all have. Jobs touch only memory
// of their own or memory no job writes. False when a job threw (out of
// memory); the others still ran.
bool ParallelFor(size_t count, const std::function<void(size_t)>& job);

// ---- rows and planes ----

// How 16-bit samples lie in a file's rows.
enum class SampleOrder { Host, BigEndian };

// The raster's planes start empty with room reserved for the whole image,
// so that memory is touched only as rows arrive (a file that claims a large
// image and then ends costs little). Rows are taken top to bottom.

// Copies row y of interleaved samples, raster->planes per pixel, into the
// planes of the raster, growing them to hold rows 0..y.
void SplitRow(const uint8_t* row, uint32_t y, SampleOrder order, Raster* raster);
// Grows plane p to hold its first `rows` rows, for readers that write rows
// straight into a plane's memory.
void GrowPlane(Raster* raster, uint32_t p, uint32_t rows);
// Joins row y of the raster's planes into interleaved samples.
void JoinRow(const Raster& raster, uint32_t y, SampleOrder order, uint8_t* row);
// Takes plane p's samples out of a row of interleaved samples, `planes` per
// pixel, into out (host order); answers the largest of them.
uint32_t TakePlaneRow(const uint8_t* row, uint32_t width, uint32_t planes, uint32_t p, int bits,
                      SampleOrder order, uint8_t* out);

// Swaps the bytes of each of count 16-bit samples, in place.
void SwapSamples16(uint8_t* row, size_t count);

// Brings joined rows of a raster whose maxval is below full scale (255 or
// 65535) to full scale, rounded to nearest, for formats without a maxval of
// their own. Does nothing for a raster at full scale.
class FullScale {
 public:
  explicit FullScale(const Raster& raster);
  bool needed() const { return !table_.empty(); }
  // samples host-order samples of the raster's depth, in place.
  void Apply(uint8_t* row, size_t samples) const;

 private:
  int bits_;
  std::vector<uint16_t> table_;
};

// A raster of the layout's size, planes, depth and maxval, with no planes.
inline Raster ShapeOf(const ImageLayout& layout) {
  Raster shape;
  shape.width = layout.width;
  shape.height = layout.height;
  shape.planes = layout.planes;
  shape.bits = layout.bits;
  shape.maxval = layout.maxval;
  return shape;
}

// Checks a layout against the limits: size, plane count, depth and the
// memory its planes take. False, with the reason in words, when refused.
bool CheckLayout(const ImageLayout& layout, const ReadLimits& limits, std::string* error);

// The size in words, for messages: "W x H pixels".
std::string PixelsText(uint64_t width, uint64_t height);

}  // namespace sgitool
