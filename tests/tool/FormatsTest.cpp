// The image formats beside SGI, through sgitool's format interface on real
// files: kinds by content and by name, each format written and read back,
// files of each format written by peers (ImageMagick, libtiff's tiffcp,
// Pillow) read exactly, sgitool's files read exactly by the peers, and
// truncated, damaged, oversized and unsupported files refused in words.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"
#include "tools/sgitool/formats/Format.h"
#include "tools/sgitool/formats/Formats.h"

namespace {

using sgitool::FileKind;
using sgitool::Raster;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Full paths, because RunPeer starts programs with execv, which does not search PATH.
constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kPython = "/usr/bin/python3";

// ---- helpers ----

// Runs a program without a shell; its exit status and its stdout.
int RunPeer(const std::vector<std::string>& args, std::string* out = nullptr) {
  // The child's stdout goes into a pipe that the parent reads to its end, and its stderr is thrown
  // away. The result is the exit status, 127 when the program could not be started, or -1 when the
  // pipe failed or a signal ended the child.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(pipeFds[0]);
    std::vector<char*> argv;
    // execv wants an array of non-const pointers ended by a null one. The pointers refer into
    // args, which outlives the call, so nothing is copied.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit, unlike exit, does not flush stdio buffers copied from the
    // parent or run its exit handlers, so test output is not printed twice.
    _exit(127);
  }
  // The parent must give up its copy of the write end: read reports the end of the data once no
  // writer is left, and with this copy open the loop below would wait forever.
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, got);
  close(pipeFds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained. The other way round, a child with more output than
  // the pipe holds would block on its write while the parent waited for it to exit.
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Have(const char* program) {
  return access(program, X_OK) == 0;
}

bool HavePillow() {
  // Checks for the interpreter first, then lets it try the import: Python exits with a nonzero
  // status when the module is not found.
  return Have(kPython) && RunPeer({kPython, "-c", "import PIL"}) == 0;
}

// Turns interleaved samples into the raster's separate planes, with the pixel index counted row by
// row from the first row. Samples are copied unscaled, so bits must be wide enough for the MAXVAL:
// 16 for anything above 255.
Raster FromSamples(const tooltest::Samples& s, int bits) {
  Raster raster;
  raster.width = s.width;
  raster.height = s.height;
  raster.planes = s.channels;
  raster.bits = bits;
  raster.maxval = s.maxval;
  // Size, planes and bits are set before this call, and the samples after it, since the storage
  // depends on the former and holds the latter.
  raster.Allocate();
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      for (uint32_t c = 0; c < s.channels; ++c) {
        // Widening y first makes the index a size_t product rather than a 32-bit one.
        raster.Set(c, size_t{y} * s.width + x, s.At(x, y, c));
      }
    }
  }
  return raster;
}

// A full-scale test image: MAXVAL 65535 at 16 bits and 255 at any other depth. The same arguments
// are used again where a test needs the same image twice.
Raster Image(uint32_t width, uint32_t height, uint32_t planes, int bits, uint32_t seed = 1) {
  return FromSamples(tooltest::Pattern(width, height, planes, bits == 16 ? 65535 : 255, seed),
                     bits);
}

// Writes through a descriptor, as WriteImage expects, and replaces whatever the path held, so
// tests can reuse one name for several formats. The file is created before WriteImage judges the
// layout, so it exists even when the write is refused.
bool WriteFile(const std::string& path, FileKind kind, const Raster& raster, std::string* error,
               const sgitool::WriteOptions& options = {},
               const sgitool::RowProgress& progress = {}) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot create " + path;
    return false;
  }
  const bool ok = sgitool::WriteImage(fd, kind, raster, options, error, progress);
  close(fd);
  return ok;
}

// Reads a file by the kind its first bytes show.
bool ReadFile(const std::string& path, Raster* raster, std::string* error,
              const sgitool::ReadLimits& limits = {}, const sgitool::RowProgress& progress = {}) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  // At most 16 bytes are offered, however long the file is; a shorter file, even an empty one,
  // offers what it has.
  const FileKind kind =
      sgitool::KindFromContent(bytes.data(), bytes.size() < 16 ? bytes.size() : 16);
  // Opened afresh after the bytes were read for the kind, so the reader starts at offset 0.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path;
    return false;
  }
  const bool ok = sgitool::ReadImage(fd, kind, limits, raster, error, progress);
  close(fd);
  return ok;
}

// Equal size, planes, depth and samples; the first difference named.
::testing::AssertionResult SameImage(const Raster& want, const Raster& got) {
  // The shape is compared first, since the loops below index both images by the size of the first.
  // MAXVAL is not compared; tests that care about it check it themselves.
  if (want.width != got.width || want.height != got.height || want.planes != got.planes ||
      want.bits != got.bits) {
    return ::testing::AssertionFailure()
           << "got " << got.width << "x" << got.height << "x" << got.planes << " " << got.bits
           << "-bit, want " << want.width << "x" << want.height << "x" << want.planes << " "
           << want.bits << "-bit";
  }
  const size_t count = size_t{want.width} * want.height;
  for (uint32_t p = 0; p < want.planes; ++p) {
    for (size_t i = 0; i < count; ++i) {
      if (want.Get(p, i) != got.Get(p, i)) {
        return ::testing::AssertionFailure() << "plane " << p << " pixel " << i << ": got "
                                             << got.Get(p, i) << ", want " << want.Get(p, i);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// An image as ImageMagick reads it, through a PAM it writes. ImageMagick
// writes gray images as RGB: when all three colour planes agree, they are
// taken as one gray plane.
bool ReadWithConvert(const std::string& path, const TempDir& dir, Raster* raster, int bits) {
  const std::string pam = dir.File("convert-out.pam");
  // The depth is given outright, so the PAM has the sample width that FromSamples is told to
  // store.
  if (RunPeer({kConvert, path, "-depth", std::to_string(bits), pam}) != 0) return false;
  tooltest::Samples samples;
  if (!tooltest::ParsePnm(ReadBytes(pam), &samples)) return false;
  Raster read = FromSamples(samples, bits);
  if (read.planes == 3 || read.planes == 4) {
    const bool gray = read.plane[0] == read.plane[1] && read.plane[0] == read.plane[2];
    if (gray) {
      // Erases planes 1 and 2. Gray goes from three planes to one; gray with alpha goes from four
      // to two, the alpha moving from index 3 to index 1. A true RGB image with three equal planes
      // would be folded too, so test images need planes that differ.
      read.plane.erase(read.plane.begin() + 1, read.plane.begin() + 3);
      read.planes -= 2;
    }
  }
  *raster = read;
  return true;
}

// Collects what is written to stderr while it lives.
class StderrCapture {
 public:
  // Works on descriptor 2 itself, so it catches text from C libraries as well as from C++ code.
  // The flush comes first, so that text already buffered goes to the old stderr and not into the
  // file; the dup keeps the old one for Restore.
  explicit StderrCapture(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Ends the capture before reading the file, so text written after the first call is not
  // collected. A second call returns the same text.
  std::string Text() {
    Restore();
    const std::vector<uint8_t> bytes = ReadBytes(path_);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  void Restore() {
    // A negative saved_ means stderr is already back. This lets Text restore it early and the
    // destructor call Restore again without touching a closed descriptor.
    if (saved_ < 0) return;
    // Flushed while descriptor 2 still leads to the file; after the dup2, buffered text would land
    // on the real stderr and be missing from Text.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// ---- kinds ----

TEST(FormatKinds, ByContentWhateverTheName) {
  struct Case {
    const char* name;
    std::vector<uint8_t> head;
    FileKind kind;
  };
  // The edges matter here. P5 needs whitespace after it, an FF D8 needs a following FF, and a PNG
  // signature must be complete, while the two SGI magic bytes are enough alone. Plain P2 counts as
  // PGM so that its reader can refuse it with a proper reason, rather than the file being called
  // unknown.
  const Case cases[] = {
      {"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0}, FileKind::Png},
      {"PNG cut short", {0x89, 'P', 'N', 'G'}, FileKind::Unknown},
      {"PGM", {'P', '5', '\n', '1'}, FileKind::Pgm},
      {"PPM", {'P', '6', ' ', '1'}, FileKind::Ppm},
      {"PAM", {'P', '7', '\n', 'W'}, FileKind::Pam},
      {"plain PGM, refused by its reader", {'P', '2', '\n'}, FileKind::Pgm},
      {"text starting P5", {'P', '5', 'x', 'y'}, FileKind::Unknown},
      {"TIFF, little-endian", {'I', 'I', 42, 0, 8, 0, 0, 0}, FileKind::Tiff},
      {"TIFF, big-endian", {'M', 'M', 0, 42, 0, 0, 0, 8}, FileKind::Tiff},
      {"BigTIFF, little-endian", {'I', 'I', 43, 0, 8, 0, 0, 0}, FileKind::Tiff},
      {"BigTIFF, big-endian", {'M', 'M', 0, 43, 0, 8, 0, 0}, FileKind::Tiff},
      {"mixed byte order", {'I', 'M', 42, 0}, FileKind::Unknown},
      {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, FileKind::Jpeg},
      {"JPEG start without marker", {0xFF, 0xD8, 0x00}, FileKind::Unknown},
      {"SGI", {0x01, 0xDA, 0x01, 0x01}, FileKind::Sgi},
      {"SGI magic alone", {0x01, 0xDA}, FileKind::Sgi},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a'}, FileKind::Unknown},
      {"one byte", {'P'}, FileKind::Unknown},
      {"empty", {}, FileKind::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sgitool::KindFromContent(c.head.data(), c.head.size()), c.kind) << c.name;
  }
  // A real file of each kind named as another is still known by its bytes.
  TempDir dir;
  const Raster rgb = Image(9, 7, 3, 8);
  // Each name carries the extension of another format, or none, so a reader chosen by name would
  // fail on every one of them.
  const std::pair<FileKind, const char*> named[] = {{FileKind::Png, "photo.jpg"},
                                                    {FileKind::Tiff, "photo.png"},
                                                    {FileKind::Jpeg, "photo.tif"},
                                                    {FileKind::Ppm, "photo.sgi"},
                                                    {FileKind::Pam, "photo"}};
  for (const auto& [kind, name] : named) {
    std::string error;
    ASSERT_TRUE(WriteFile(dir.File(name), kind, rgb, &error)) << error;
    Raster back;
    ASSERT_TRUE(ReadFile(dir.File(name), &back, &error)) << name << ": " << error;
    // Width and planes are compared but not samples, because one of the five files is JPEG, which
    // does not keep them exactly.
    EXPECT_EQ(back.width, 9u) << name;
    EXPECT_EQ(back.planes, 3u) << name;
  }
}

TEST(FormatKinds, ByNameAndByWord) {
  struct Case {
    const char* name;
    FileKind kind;
  };
  // Two kinds of input share this function: file names, judged by their last extension in any
  // case, and bare words such as "png". A word behind a directory, as in "dir/png", is a file
  // without an extension and stays unknown, and a dot in a directory name does not count.
  const Case cases[] = {
      {"a.sgi", FileKind::Sgi},
      {"a.rgb", FileKind::Sgi},
      {"a.rgba", FileKind::Sgi},
      {"a.bw", FileKind::Sgi},
      {"a.int", FileKind::Sgi},
      {"a.inta", FileKind::Sgi},
      {"A.SGI", FileKind::Sgi},
      {"dir/a.tif", FileKind::Tiff},
      {"a.TIFF", FileKind::Tiff},
      {"a.jpg", FileKind::Jpeg},
      {"a.JPEG", FileKind::Jpeg},
      {"a.png", FileKind::Png},
      {"a.pgm", FileKind::Pgm},
      {"a.ppm", FileKind::Ppm},
      {"a.pam", FileKind::Pam},
      {"a.PNM", FileKind::Pnm},
      {"a.tar.gz", FileKind::Unknown},
      {"png", FileKind::Png},
      {"TIFF", FileKind::Tiff},
      {"tif", FileKind::Tiff},
      {"jpeg", FileKind::Jpeg},
      {"jpg", FileKind::Jpeg},
      {"sgi", FileKind::Sgi},
      {"rgba", FileKind::Sgi},
      {"pam", FileKind::Pam},
      {"pnm", FileKind::Pnm},
      {"dir.png/file", FileKind::Unknown},
      {"dir/png", FileKind::Unknown},
      {"-", FileKind::Unknown},
      {"", FileKind::Unknown},
      {"a.", FileKind::Unknown},
      {"gif", FileKind::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(sgitool::KindFromName(c.name), c.kind) << c.name;
}

// ---- each format written and read back ----

TEST(FormatRoundTrip, EachFormatKeepsEveryLayoutItHolds) {
  TempDir dir;
  // JPEG is left out because it is lossy; it has tests of its own that allow for that.
  const FileKind kinds[] = {FileKind::Png, FileKind::Pgm, FileKind::Ppm, FileKind::Pam,
                            FileKind::Tiff};
  for (FileKind kind : kinds) {
    for (uint32_t planes : {1u, 2u, 3u, 4u, 5u}) {
      for (int bits : {8, 16}) {
        std::string why;
        // CanHold decides which plane counts to try, so a format that gains or loses a layout
        // needs no change here. PNG with 5 planes is passed over, for example; that writing it is
        // refused is tested further down.
        if (!sgitool::CanHold(kind, planes, &why)) continue;
        const std::string label = std::string(sgitool::KindName(kind)) + ", " +
                                  std::to_string(planes) + " planes, " + std::to_string(bits) +
                                  " bits";
        // The seed differs for every layout (1 plane of 8 bits gives 15, 4 planes of 16 bits give
        // 44). All rounds share one path, so a stale file from an earlier round would not pass as
        // this one's.
        const Raster image = Image(37, 23, planes, bits, planes * 7 + static_cast<uint32_t>(bits));
        const std::string path = dir.File("round");
        std::string error;
        ASSERT_TRUE(WriteFile(path, kind, image, &error)) << label << ": " << error;
        Raster back;
        ASSERT_TRUE(ReadFile(path, &back, &error)) << label << ": " << error;
        EXPECT_TRUE(SameImage(image, back)) << label;
      }
    }
  }
}

TEST(FormatRoundTrip, TiffCompressionsAndJpegQuality) {
  TempDir dir;
  const Raster image = Image(64, 33, 3, 8);
  std::string error;
  // Filled in the order of the loop below: index 0 is the uncompressed file and index 3 the
  // Deflate one, which the comparison after the loop relies on.
  std::vector<size_t> sizes;
  for (auto compression : {sgitool::TiffCompression::None, sgitool::TiffCompression::Lzw,
                           sgitool::TiffCompression::PackBits, sgitool::TiffCompression::Deflate}) {
    sgitool::WriteOptions options;
    options.tiffCompression = compression;
    ASSERT_TRUE(WriteFile(dir.File("c.tif"), FileKind::Tiff, image, &error, options)) << error;
    Raster back;
    ASSERT_TRUE(ReadFile(dir.File("c.tif"), &back, &error)) << error;
    EXPECT_TRUE(SameImage(image, back)) << static_cast<int>(compression);
    sizes.push_back(ReadBytes(dir.File("c.tif")).size());
  }
  EXPECT_LT(sizes[3], sizes[0]) << "Deflate output is no smaller than uncompressed";

  // Higher quality, larger file and closer pixels.
  const Raster smooth = FromSamples(tooltest::Pattern(64, 64, 3, 255, 3), 8);
  // Starts at 0, so the first file need only be non-empty; after that each quality must give a
  // larger file than the one before.
  size_t lastSize = 0;
  for (int quality : {10, 50, 95}) {
    sgitool::WriteOptions options;
    options.jpegQuality = quality;
    ASSERT_TRUE(WriteFile(dir.File("q.jpg"), FileKind::Jpeg, smooth, &error, options)) << error;
    const size_t size = ReadBytes(dir.File("q.jpg")).size();
    EXPECT_GT(size, lastSize) << quality;
    lastSize = size;
    Raster back;
    ASSERT_TRUE(ReadFile(dir.File("q.jpg"), &back, &error)) << error;
    EXPECT_EQ(back.planes, 3u);
    EXPECT_EQ(back.width, 64u);
  }
  // The values just outside the range 1 to 100. They must be refused with a reason that names the
  // quality, not clamped to the nearest end.
  for (int quality : {0, 101}) {
    sgitool::WriteOptions options;
    options.jpegQuality = quality;
    EXPECT_FALSE(WriteFile(dir.File("q.jpg"), FileKind::Jpeg, smooth, &error, options));
    EXPECT_NE(error.find("quality"), std::string::npos) << error;
  }
}

TEST(FormatRoundTrip, WritersScaleSamplesBelowFullScale) {
  // A 16-bit PGM of MAXVAL 1000 and an 8-bit one of MAXVAL 100 written as
  // formats without a MAXVAL: samples are brought to full scale.
  TempDir dir;
  Raster wide;
  wide.width = 3;
  wide.height = 1;
  wide.planes = 1;
  wide.bits = 16;
  wide.maxval = 1000;
  wide.Allocate();
  wide.Set(0, 0, 0);
  wide.Set(0, 1, 500);
  wide.Set(0, 2, 1000);
  // The copy brings the 16-bit storage with it. Once bits is 8 the planes need a new size, hence
  // the second Allocate before any sample is set.
  Raster narrow = wide;
  narrow.bits = 8;
  narrow.maxval = 100;
  narrow.Allocate();
  narrow.Set(0, 0, 0);
  narrow.Set(0, 1, 50);
  narrow.Set(0, 2, 100);
  for (FileKind kind : {FileKind::Png, FileKind::Tiff}) {
    std::string error;
    Raster back;
    ASSERT_TRUE(WriteFile(dir.File("s"), kind, wide, &error)) << error;
    ASSERT_TRUE(ReadFile(dir.File("s"), &back, &error)) << error;
    EXPECT_EQ(back.maxval, 65535u);
    // 500 of 1000 is 500 * 65535 / 1000 = 32767.5, rounded up to 32768. In the 8-bit image 50 of
    // 100 is 127.5, which becomes 128. Cutting off the fraction would give 32767 and 127.
    EXPECT_EQ(back.Get(0, 1), 32768u) << sgitool::KindName(kind);
    EXPECT_EQ(back.Get(0, 2), 65535u) << sgitool::KindName(kind);
    ASSERT_TRUE(WriteFile(dir.File("s"), kind, narrow, &error)) << error;
    ASSERT_TRUE(ReadFile(dir.File("s"), &back, &error)) << error;
    EXPECT_EQ(back.Get(0, 1), 128u) << sgitool::KindName(kind);
    EXPECT_EQ(back.Get(0, 2), 255u) << sgitool::KindName(kind);
  }
}

TEST(FormatRoundTrip, ProgressCountsRowsAndStopsTheJob) {
  TempDir dir;
  const Raster image = Image(20, 50, 3, 8);
  for (FileKind kind : {FileKind::Png, FileKind::Ppm, FileKind::Tiff, FileKind::Jpeg}) {
    const char* name = sgitool::KindName(kind);
    std::string error;
    uint64_t calls = 0, last = 0, total = 0;
    bool ordered = true;
    auto count = [&](uint64_t done, uint64_t all) {
      // Strictly greater than last: a report that repeats a row count or goes back fails the test,
      // and so does one past the total. Steps of more than one row are allowed.
      ordered = ordered && done > last && done <= all;
      ++calls;
      last = done;
      total = all;
      return true;
    };
    ASSERT_TRUE(WriteFile(dir.File("p"), kind, image, &error, {}, count)) << name << error;
    EXPECT_TRUE(ordered) << name;
    EXPECT_EQ(last, 50u) << name;
    EXPECT_EQ(total, 50u) << name;
    // calls and last start again for the read, or its first report would look like a step
    // backwards from 50. The least number of calls then depends on the format: with 50 rows in
    // groups of up to 16, JPEG needs at least 4 reports, while a TIFF in one strip may need a
    // single one.
    calls = last = 0;
    Raster back;
    ASSERT_TRUE(ReadFile(dir.File("p"), &back, &error, {}, count)) << name << error;
    EXPECT_TRUE(ordered) << name;
    // Row by row; JPEG by the decoder's groups of rows; TIFF by strips.
    EXPECT_GE(calls, kind == FileKind::Tiff ? 1u : kind == FileKind::Jpeg ? 4u : 50u) << name;
    EXPECT_EQ(last, 50u) << name;

    // Returns false from the first report of 10 rows or more. A reader that reports in large
    // groups may have all its rows by then, and must still count as cancelled.
    auto stop = [](uint64_t done, uint64_t) { return done < 10; };
    EXPECT_FALSE(ReadFile(dir.File("p"), &back, &error, {}, stop)) << name;
    EXPECT_EQ(error, "cancelled") << name;
    // back still held the planes of the successful read above, so this also shows that a cancelled
    // read clears what the raster had before.
    EXPECT_TRUE(back.plane.empty()) << name;
    EXPECT_FALSE(WriteFile(dir.File("p"), kind, image, &error, {}, stop)) << name;
    EXPECT_EQ(error, "cancelled") << name;
  }
}

TEST(FormatRoundTrip, WriteFailuresGiveTheSystemsWords) {
  const Raster image = Image(300, 300, 3, 8);
  for (FileKind kind : {FileKind::Png, FileKind::Pam, FileKind::Tiff, FileKind::Jpeg}) {
    std::string error;
    // Linux's /dev/full opens normally and fails every write with ENOSPC, so the error arises
    // inside the encoder's output, not at open. The 270000 bytes of samples make the libraries
    // write while rows are still being encoded as well as at the end.
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(sgitool::WriteImage(fd, kind, image, {}, &error)) << sgitool::KindName(kind);
    EXPECT_NE(error.find("No space left on device"), std::string::npos)
        << sgitool::KindName(kind) << ": " << error;
    close(fd);
  }
}

TEST(FormatRoundTrip, RefusesLayoutsAFormatCannotHold) {
  TempDir dir;
  struct Case {
    FileKind kind;
    uint32_t planes;
    int bits;
    const char* reason;
  };
  // The reason is the piece of the message that tells one refusal from another: JPEG with 2 or 4
  // planes is refused for its alpha, with 5 for the number of planes, and with 3 planes of 16 bits
  // for the depth.
  const Case cases[] = {
      {FileKind::Jpeg, 2, 8, "alpha"},  {FileKind::Jpeg, 4, 8, "alpha"},
      {FileKind::Jpeg, 5, 8, "planes"}, {FileKind::Jpeg, 3, 16, "8-bit"},
      {FileKind::Png, 5, 8, "planes"},  {FileKind::Ppm, 1, 8, "planes"},
      {FileKind::Sgi, 3, 8, "SGI"},     {FileKind::Unknown, 3, 8, "unknown"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(WriteFile(dir.File("x"), c.kind, Image(4, 4, c.planes, c.bits), &error))
        << sgitool::KindName(c.kind) << " " << c.planes;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// ---- PNM read a plane at a time ----

// The plane reader opened on a file, its descriptor kept open for it.
struct OpenPlanes {
  // Owned by this struct and closed in its destructor. The unique_ptr member rules out copies and
  // the declared destructor rules out an implicit move, so the descriptor cannot be closed twice.
  int fd = -1;
  std::unique_ptr<sgitool::PlaneReader> reader;
  // The image's size, planes, bits and MAXVAL as the header gives them, with no samples in it;
  // Read takes its row length and height from here.
  Raster shape;
  std::string error;
  OpenPlanes(const std::string& path, FileKind kind) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // If the file cannot be opened, reader stays null and error empty, which looks the same as a
    // format without a plane reader. Tests that need a reader therefore assert it first.
    if (fd >= 0) reader = sgitool::OpenPlaneReader(fd, kind, {}, &shape, &error);
  }
  ~OpenPlanes() {
    if (fd >= 0) close(fd);
  }
  // Plane p into rows of `pad` bytes more than the row's, those bytes
  // preset; false with the reader's words.
  bool Read(
      uint32_t p, size_t pad, std::vector<uint8_t>* rows,
      const sgitool::RowProgress& progress = [](uint64_t, uint64_t) { return true; }) {
    const size_t stride = shape.RowBytes() + pad;
    // Every byte is preset, so a byte the reader should have left alone can be told from one it
    // wrote: the padding must still be 0xA5 afterwards.
    rows->assign(stride * shape.height, 0xA5);
    return reader->ReadPlane(p, rows->data(), stride, progress, &error);
  }
};

// Each plane read alone, straight into memory of rows longer than the
// image's, in any order and twice, is the plane the whole read gives; the
// bytes past each row are left alone. Pieces of rows that do not divide the
// height, one band and many, one row, rows longer than a piece, 16-bit
// samples and MAXVALs below full scale.
TEST(PnmPlanes, EachPlaneReadAloneIsTheWholeReadsPlane) {
  TempDir dir;
  struct Case {
    uint32_t width, height, planes, maxval;
    size_t workers;  // 0: every processor
  };
  const Case cases[] = {
      {3000, 97, 3, 65535, 0},  // 18000-byte rows: pieces of 15 rows, the last one short
      {3000, 97, 3, 65535, 1},  // the same in one band
      {701, 389, 1, 255, 0},   {513, 300, 2, 1000, 0}, {64, 1, 4, 255, 0},
      {30000, 5, 4, 65535, 0},  // a row of 240000 bytes: a piece of two rows
      {97, 2000, 5, 200, 3},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                              std::to_string(c.planes) + ", MAXVAL " + std::to_string(c.maxval) +
                              ", " + std::to_string(c.workers) + " workers";
    SCOPED_TRACE(label);
    const tooltest::Samples samples =
        tooltest::Pattern(c.width, c.height, c.planes, c.maxval, c.width + c.planes);
    // PGM holds one plane and PPM three; the cases with 2, 4 and 5 planes need PAM.
    const bool pam = c.planes != 1 && c.planes != 3;
    const std::string path = dir.File(pam ? "in.pam" : "in.pnm");
    ASSERT_TRUE(WriteBytes(path, tooltest::PnmBytes(samples, pam)));
    Raster whole;
    std::string error;
    ASSERT_TRUE(ReadFile(path, &whole, &error)) << error;
    // Set after the whole read, so the limit applies to the plane reader under test. It is a
    // setting of the whole process, so the end of the loop puts it back to 0 for the tests that
    // follow.
    sgitool::LimitWorkers(c.workers);
    OpenPlanes planes(path, pam ? FileKind::Pam : c.planes == 1 ? FileKind::Pgm : FileKind::Ppm);
    ASSERT_TRUE(planes.reader) << planes.error;
    EXPECT_EQ(planes.shape.width, c.width);
    EXPECT_EQ(planes.shape.height, c.height);
    EXPECT_EQ(planes.shape.planes, c.planes);
    EXPECT_EQ(planes.shape.bits, whole.bits);
    EXPECT_EQ(planes.shape.maxval, c.maxval);
    // Opening must read the header alone: no planes are allocated until the caller supplies memory
    // for one.
    EXPECT_TRUE(planes.shape.plane.empty());
    std::vector<uint32_t> order;
    // Counts down from the last plane to 0, and the line after adds the last plane again: three
    // planes are read as 2, 1, 0, 2. A reader that relied on the file position left by the
    // previous plane would fail.
    for (uint32_t p = c.planes; p-- > 0;) order.push_back(p);
    order.push_back(c.planes - 1);
    const size_t rowBytes = whole.RowBytes();
    for (const uint32_t p : order) {
      std::vector<uint8_t> rows;
      ASSERT_TRUE(planes.Read(p, 3, &rows)) << "plane " << p << ": " << planes.error;
      for (uint32_t y = 0; y < c.height; ++y) {
        // Three bytes of padding make the stride odd, so every second row of 16-bit samples starts
        // at an odd address: 6000 + 3 = 6003 bytes for a width of 3000. The reader may not assume
        // aligned rows.
        const uint8_t* row = rows.data() + y * (rowBytes + 3);
        ASSERT_EQ(std::memcmp(row, whole.Row(p, y), rowBytes), 0) << "plane " << p << " row " << y;
        for (size_t i = rowBytes; i < rowBytes + 3; ++i) ASSERT_EQ(row[i], 0xA5) << "row " << y;
      }
    }
    sgitool::LimitWorkers(0);
  }
}

// What the file does not hold is refused in words, plane by plane: a sample
// above MAXVAL fails the plane it lies in only; a file cut short after it
// was opened fails every plane; a reader told to stop stops. Formats whose
// samples are compressed have no plane reader, and say nothing.
TEST(PnmPlanes, RefusesWhatTheFileDoesNotHold) {
  TempDir dir;
  tooltest::Samples samples = tooltest::Pattern(2000, 300, 3, 1000, 7);
  samples.values.back() = 1001;  // the last row's last sample of plane 2
  ASSERT_TRUE(WriteBytes(dir.File("over.pam"), tooltest::PnmBytes(samples, true)));
  {
    OpenPlanes planes(dir.File("over.pam"), FileKind::Pam);
    ASSERT_TRUE(planes.reader) << planes.error;
    std::vector<uint8_t> rows;
    EXPECT_TRUE(planes.Read(0, 0, &rows)) << planes.error;
    EXPECT_TRUE(planes.Read(1, 0, &rows)) << planes.error;
    EXPECT_FALSE(planes.Read(2, 0, &rows));
    EXPECT_EQ(planes.error, "a sample (1001) exceeds the file's MAXVAL 1000");
    uint64_t told = 0;
    EXPECT_FALSE(planes.Read(0, 0, &rows, [&told](uint64_t done, uint64_t total) {
      told = done;
      // Says stop only at the last report, when all 300 rows are done. Even then the plane must
      // count as cancelled, since the caller asked for it.
      return done < total;
    }));
    EXPECT_EQ(planes.error, "cancelled");
    EXPECT_EQ(told, 300u);
  }
  // The sample is put back within MAXVAL, so that the missing byte is the one fault left in the
  // next file.
  samples.values.back() = 1000;
  const std::vector<uint8_t> bytes = tooltest::PnmBytes(samples, true);
  ASSERT_TRUE(WriteBytes(dir.File("cut.pam"), bytes));
  {
    OpenPlanes planes(dir.File("cut.pam"), FileKind::Pam);
    ASSERT_TRUE(planes.reader) << planes.error;
    // Cut after the reader was opened, so a size check made at opening cannot catch it. The
    // missing byte belongs to plane 2, yet planes 0 and 1 are refused as well: the check is on the
    // file's length, not on the bytes a plane uses.
    ASSERT_EQ(truncate(dir.File("cut.pam").c_str(), static_cast<off_t>(bytes.size() - 1)), 0);
    std::vector<uint8_t> rows;
    for (uint32_t p = 0; p < 3; ++p) {
      EXPECT_FALSE(planes.Read(p, 0, &rows)) << p;
      EXPECT_EQ(planes.error, "the file ends before its pixel data does (truncated)");
    }
  }
  Raster gray = Image(8, 8, 1, 8);
  std::string error;
  ASSERT_TRUE(WriteFile(dir.File("gray.png"), FileKind::Png, gray, &error)) << error;
  OpenPlanes png(dir.File("gray.png"), FileKind::Png);
  EXPECT_FALSE(png.reader);
  EXPECT_EQ(png.error, "");
}

// ---- TIFF: every arrangement peers write ----

TEST(TiffInput, ReadsEveryLayoutTiffcpWrites) {
  if (!Have("/usr/bin/tiffcp")) GTEST_SKIP() << "no tiffcp (Debian's libtiff-tools)";
  TempDir dir;
  // The options are tiffcp's: -c the compression, with :2 for horizontal differencing, -p the
  // planar arrangement, -t tiles of -w by -l pixels, -r rows per strip, -B and -L the byte order,
  // and -8 BigTIFF.
  const std::vector<std::vector<std::string>> variants = {
      {"-c", "none"},
      {"-c", "lzw"},
      {"-c", "zip"},
      {"-c", "packbits"},
      {"-c", "lzw:2"},
      {"-c", "zip:2"},
      {"-p", "separate"},
      {"-p", "separate", "-c", "lzw"},
      {"-t", "-w", "16", "-l", "16"},
      {"-t", "-w", "32", "-l", "16", "-p", "separate", "-c", "zip"},
      {"-r", "1"},
      {"-r", "7", "-c", "packbits"},
      {"-B"},
      {"-L"},
      {"-B", "-t", "-w", "16", "-l", "32", "-c", "lzw:2"},
      {"-8"},
      {"-8", "-B", "-p", "separate"},
  };
  struct Layout {
    uint32_t planes;
    int bits;
  };
  for (const Layout layout :
       {Layout{1, 8}, Layout{2, 16}, Layout{3, 8}, Layout{4, 16}, Layout{5, 8}}) {
    // 37 x 45 divides by none of the sizes used: 16 x 16 tiles reach past the right and bottom
    // edges, and strips of 7 rows leave a last one of 3. Padding taken for pixels would show up
    // here.
    const Raster image = Image(37, 45, layout.planes, layout.bits, layout.planes);
    std::string error;
    ASSERT_TRUE(WriteFile(dir.File("source.tif"), FileKind::Tiff, image, &error)) << error;
    for (const std::vector<std::string>& variant : variants) {
      // tiffcp turns only 8-bit samples into planes (16-bit planar files
      // come from ImageMagick below).
      const bool planar = std::find(variant.begin(), variant.end(), "separate") != variant.end();
      if (planar && layout.bits != 8) continue;
      std::vector<std::string> args = {"/usr/bin/tiffcp"};
      std::string label =
          std::to_string(layout.planes) + " planes " + std::to_string(layout.bits) + "-bit, tiffcp";
      for (const std::string& a : variant) {
        args.push_back(a);
        label += " " + a;
      }
      args.push_back(dir.File("source.tif"));
      args.push_back(dir.File("variant.tif"));
      ASSERT_EQ(RunPeer(args), 0) << label;
      Raster back;
      ASSERT_TRUE(ReadFile(dir.File("variant.tif"), &back, &error)) << label << ": " << error;
      EXPECT_TRUE(SameImage(image, back)) << label;
    }
  }
}

TEST(TiffOutput, PeersReadSgitoolsTiffExactly) {
  // Each peer is looked for separately, so a missing tool leaves out its own check and the others
  // still run.
  TempDir dir;
  for (uint32_t planes : {1u, 2u, 3u, 4u}) {
    for (int bits : {8, 16}) {
      const Raster image = Image(33, 17, planes, bits, planes + 10);
      const std::string path = dir.File("out.tif");
      std::string error;
      ASSERT_TRUE(WriteFile(path, FileKind::Tiff, image, &error)) << error;
      const std::string label = std::to_string(planes) + " planes " + std::to_string(bits);
      if (Have("/usr/bin/tiffdump")) {
        // Deflate by default: compression tag 259, code 8.
        std::string tags;
        ASSERT_EQ(RunPeer({"/usr/bin/tiffdump", path}, &tags), 0) << label;
        EXPECT_NE(tags.find("Compression (259) SHORT (3) 1<8>"), std::string::npos) << tags;
      }
      if (Have("/usr/bin/tiffinfo")) {
        std::string info;
        ASSERT_EQ(RunPeer({"/usr/bin/tiffinfo", path}, &info), 0) << label;
        EXPECT_NE(info.find("Bits/Sample: " + std::to_string(bits)), std::string::npos) << info;
        EXPECT_NE(info.find("Samples/Pixel: " + std::to_string(planes)), std::string::npos) << info;
        // With 2 or 4 planes the last one is alpha, and it must be declared as unassociated.
        // Otherwise a peer could take the colours as already multiplied by it.
        if (planes == 2 || planes == 4) {
          EXPECT_NE(info.find("unassoc-alpha"), std::string::npos) << info;
        }
      }
      if (Have("/usr/bin/tiffcmp") && Have("/usr/bin/tiffcp")) {
        // The same pixels, uncompressed by libtiff's own tool.
        ASSERT_EQ(RunPeer({"/usr/bin/tiffcp", "-c", "none", path, dir.File("plain.tif")}), 0);
        // tiffcmp exits with 0 when the two files agree, so no output has to be read. Comparing
        // against an uncompressed copy checks that libtiff unpacks the Deflate data to the same
        // pixels in both reads.
        EXPECT_EQ(RunPeer({"/usr/bin/tiffcmp", path, dir.File("plain.tif")}), 0) << label;
      }
      if (Have(kConvert)) {
        Raster seen;
        ASSERT_TRUE(ReadWithConvert(path, dir, &seen, bits)) << label;
        EXPECT_TRUE(SameImage(image, seen)) << label << " through ImageMagick";
      }
    }
  }
}

TEST(TiffInput, ReadsJpegCompressedTiffAsRgb) {
  if (!Have("/usr/bin/tiffcp") || !Have(kConvert)) GTEST_SKIP() << "no tiffcp or convert";
  TempDir dir;
  for (uint32_t planes : {1u, 3u}) {
    const Raster image = Image(64, 48, planes, 8, 6);
    std::string error;
    ASSERT_TRUE(WriteFile(dir.File("source.tif"), FileKind::Tiff, image, &error)) << error;
    // For a colour image tiffcp's plain "jpeg" stores YCbCr, while "jpeg:r" keeps RGB. The reader
    // has to hand out RGB for both.
    for (const char* mode : {"jpeg", "jpeg:r"}) {
      // Strips of 16 rows, because a JPEG strip in a TIFF has to hold whole rows of blocks; the 48
      // rows make three strips.
      ASSERT_EQ(RunPeer({"/usr/bin/tiffcp", "-c", mode, "-r", "16", dir.File("source.tif"),
                         dir.File("jpeg.tif")}),
                0);
      Raster ours, theirs;
      ASSERT_TRUE(ReadFile(dir.File("jpeg.tif"), &ours, &error)) << mode << ": " << error;
      ASSERT_TRUE(ReadWithConvert(dir.File("jpeg.tif"), dir, &theirs, 8)) << mode;
      // The comparison is with ImageMagick's decoding and not with the source image, which the
      // lossy compression has already changed.
      EXPECT_TRUE(SameImage(theirs, ours)) << planes << " planes, " << mode;
    }
  }
}

// A TIFF written by libtiff with the given tags set on top of a small
// gray image's; samples are zeros.
std::string LibtiffFile(const TempDir& dir, const char* name, uint16_t photometric, uint16_t spp,
                        uint16_t bps, uint16_t format, uint16_t compression = COMPRESSION_NONE) {
  // The path is returned even when the file could not be created; the test then fails at reading
  // it.
  const std::string path = dir.File(name);
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return path;
  const uint32_t width = 8, height = 4;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  // One strip takes the whole image, so the single write of strip 0 below fills the file.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
  if (photometric == PHOTOMETRIC_PALETTE) {
    // A colour map has one entry for each possible sample, 256 for 8 bits. The same array serves
    // red, green and blue, since all its entries are zero.
    std::vector<uint16_t> map(size_t{1} << bps, 0);
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  }
  // Subsampling of 1 by 1 keeps three full samples a pixel in place of the default 2 by 2. Like
  // the other tags it must be set before TIFFStripSize, whose result depends on it.
  if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
  if (photometric == PHOTOMETRIC_MINISBLACK && spp > 2) {
    // Gray accounts for one sample and the rest are declared as extra: with spp 3 there are two,
    // of no stated meaning, which is the case the reader should refuse.
    std::vector<uint16_t> extra(spp - 1, EXTRASAMPLE_UNSPECIFIED);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
  }
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(t)), 0);
  TIFFWriteEncodedStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
  TIFFClose(t);
  return path;
}

TEST(TiffInput, RefusesWhatItDoesNotTakeInWords) {
  TempDir dir;
  // libtiff's own complaints about these test files stay quiet.
  TIFFSetWarningHandler(nullptr);
  struct Case {
    const char* name;
    uint16_t photometric, spp, bps, format;
    const char* reason;
  };
  // One row for each refusal, with the piece of the message that identifies it. The depth, sample
  // format or colour model is what differs from row to row; the size is the same in all of them.
  const Case cases[] = {
      {"palette.tif", PHOTOMETRIC_PALETTE, 1, 8, SAMPLEFORMAT_UINT, "palette"},
      {"bilevel.tif", PHOTOMETRIC_MINISBLACK, 1, 1, SAMPLEFORMAT_UINT, "bilevel"},
      {"four-bit.tif", PHOTOMETRIC_MINISBLACK, 1, 4, SAMPLEFORMAT_UINT, "4 bits"},
      {"float.tif", PHOTOMETRIC_MINISBLACK, 1, 32, SAMPLEFORMAT_IEEEFP, "floating-point"},
      {"signed.tif", PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_INT, "signed"},
      {"thirty-two.tif", PHOTOMETRIC_RGB, 3, 32, SAMPLEFORMAT_UINT, "32 bits"},
      {"cmyk.tif", PHOTOMETRIC_SEPARATED, 4, 8, SAMPLEFORMAT_UINT, "CMYK"},
      {"ycbcr.tif", PHOTOMETRIC_YCBCR, 3, 8, SAMPLEFORMAT_UINT, "YCbCr"},
      {"lab.tif", PHOTOMETRIC_CIELAB, 3, 8, SAMPLEFORMAT_UINT, "L*a*b*"},
      {"gray-three.tif", PHOTOMETRIC_MINISBLACK, 3, 8, SAMPLEFORMAT_UINT, "extra samples"},
  };
  for (const Case& c : cases) {
    const std::string path = LibtiffFile(dir, c.name, c.photometric, c.spp, c.bps, c.format);
    Raster raster;
    std::string error;
    StderrCapture quiet(dir.File("stderr.txt"));
    EXPECT_FALSE(ReadFile(path, &raster, &error)) << c.name;
    // libtiff's default error handler prints to stderr. The reason has to arrive through the error
    // string alone, so nothing may be printed.
    EXPECT_EQ(quiet.Text(), "") << c.name << ": the library printed its complaint";
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(raster.plane.empty()) << c.name;
  }
  // White-is-zero gray is read with black as zero.
  const std::string path =
      LibtiffFile(dir, "white.tif", PHOTOMETRIC_MINISWHITE, 1, 8, SAMPLEFORMAT_UINT);
  Raster raster;
  std::string error;
  ASSERT_TRUE(ReadFile(path, &raster, &error)) << error;
  // The stored samples are all 0, which means white in this file, so the reader must invert them:
  // 255 - 0 = 255.
  EXPECT_EQ(raster.Get(0, 0), 255u);
}

// A little-endian TIFF laid out by hand: header, the directory at offset 8,
// then one strip of 8-bit samples, `samples` a pixel, gray (or of the
// Photometric value given; -1 leaves the tag out). Offsets and counts may lie.
std::vector<uint8_t> HandTiff(uint32_t width, uint32_t height, int64_t stripOffset = -1,
                              int64_t stripBytes = -1, size_t keepData = SIZE_MAX,
                              uint16_t samples = 1, int photometric = 1) {
  // Byte order II, the number 42, and the directory's offset 8. The arguments of -1 mean the true
  // offset or count, and keepData cuts the samples short without changing what the directory
  // claims.
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint16_t entries = photometric < 0 ? 8 : 9;
  // Header, entry count, 12 bytes for each entry and the offset of the next directory: 8 + 2 + 108
  // + 4 = 122 with nine entries, 110 when the Photometric tag is left out. The samples start right
  // there.
  const uint32_t dataAt = 8 + 2 + entries * 12 + 4;
  const uint32_t bytes = width * height * samples;
  // One directory entry with a count of 1. Type 3 is a 16-bit value, which in a little-endian file
  // sits in the first two bytes of the four-byte field with two bytes of filler after it; type 4
  // fills the field.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    put16(tag);
    put16(type);
    put32(1);
    if (type == 3) {
      put16(value);
      put16(0);
    } else {
      put32(value);
    }
  };
  put16(entries);
  // TIFF wants the entries in ascending order of tag, so a new one must go in its numeric place
  // and be counted in entries.
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 8);
  entry(259, 3, 1);
  if (photometric >= 0) entry(262, 3, static_cast<uint32_t>(photometric));
  entry(273, 4, stripOffset < 0 ? dataAt : static_cast<uint32_t>(stripOffset));
  entry(277, 3, samples);
  entry(278, 4, height);
  entry(279, 4, stripBytes < 0 ? bytes : static_cast<uint32_t>(stripBytes));
  put32(0);
  // The default SIZE_MAX keeps every sample. Larger values than the image's own size have no
  // effect, so the file never holds more samples than it claims.
  const size_t keep = keepData < bytes ? keepData : bytes;
  for (size_t i = 0; i < keep; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  return b;
}

// The same 8-bit gray TIFF in two strips of half the rows each, every
// sample in the file, the second strip's byte count given (libtiff mends a
// single strip's short count by itself; of two it keeps what they say).
std::vector<uint8_t> TwoStripTiff(uint32_t width, uint32_t height, uint32_t secondStripBytes) {
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint16_t entries = 9;
  // Two arrays of two 32-bit values, the strips' offsets and then their byte counts, sit between
  // the directory and the samples: arraysAt is 122 and dataAt 138.
  const uint32_t arraysAt = 8 + 2 + entries * 12 + 4;
  const uint32_t dataAt = arraysAt + 16;
  // The height must be even: half the rows is also the RowsPerStrip value, and an odd height would
  // call for a third strip that is not there.
  const uint32_t half = width * (height / 2);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(tag);
    put16(type);
    put32(count);
    if (type == 3) {
      put16(value);
      put16(0);
    } else {
      put32(value);
    }
  };
  put16(entries);
  entry(256, 4, 1, width);
  entry(257, 4, 1, height);
  entry(258, 3, 1, 8);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 1);
  // Two 32-bit values do not fit in an entry's four-byte field, so the entry holds the offset of
  // the array instead. Tag 279 below points 8 bytes further on, past the two offsets.
  entry(273, 4, 2, arraysAt);
  entry(277, 3, 1, 1);
  entry(278, 4, 1, height / 2);
  entry(279, 4, 2, arraysAt + 8);
  put32(0);
  // The arrays in the order the entries expect: both offsets, then both byte counts. For 8 x 4
  // these are 138 and 154, then 16 and the count given.
  put32(dataAt);
  put32(dataAt + half);
  put32(half);
  put32(secondStripBytes);
  for (size_t i = 0; i < size_t{2} * half; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  return b;
}

TEST(TiffInput, RefusesTruncatedDamagedAndOversizedFiles) {
  TempDir dir;
  {
    ASSERT_TRUE(WriteBytes(dir.File("good.tif"), HandTiff(8, 4)));
    Raster raster;
    std::string error;
    ASSERT_TRUE(ReadFile(dir.File("good.tif"), &raster, &error)) << error;
    // Sample 9 is 9 * 7 = 63. This and the two-strip read below show that the handmade files are
    // readable, so the refusals that follow come from the damage and not from a mistake in the
    // layout.
    EXPECT_EQ(raster.Get(0, 9), 63u);
    ASSERT_TRUE(WriteBytes(dir.File("good.tif"), TwoStripTiff(8, 4, 16)));
    ASSERT_TRUE(ReadFile(dir.File("good.tif"), &raster, &error)) << error;
    // Sample 25 lies in the second strip, which starts at sample 16, so this fails if the second
    // offset is wrong.
    EXPECT_EQ(raster.Get(0, 25), (25 * 7) & 0xFFu);
  }
  sgitool::ReadLimits small;
  // 1 MiB, or 1048576 bytes. The 2000 x 2000 case needs 4000000 and is refused, with the option
  // that raises the limit named in the message.
  small.maxBytes = 1 << 20;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    sgitool::ReadLimits limits;
    const char* reason;
  };
  std::vector<uint8_t> cutHeader = HandTiff(8, 4);
  // The header and entry count take 10 bytes and two entries 24 more, so byte 40 falls in the
  // middle of the third entry.
  cutHeader.resize(40);
  // The directory's claims and the bytes present are varied separately. With two strips of 16 and
  // 10 bytes the message must give 26 of 32, and 30000 x 30000 must be found truncated from 16
  // bytes of samples, though its size is within what is allowed.
  const Case cases[] = {
      {"samples cut short", HandTiff(8, 4, -1, -1, 20), {}, "truncated"},
      {"strip count past the end, samples short", HandTiff(8, 4, -1, 4000, 20), {}, "truncated"},
      {"strip offset past the end", HandTiff(8, 4, 100000), {}, "damaged"},
      // Every byte is in the file, but a strip's count stops short.
      {"strip byte counts short of the image",
       TwoStripTiff(8, 4, 10),
       {},
       "truncated: the TIFF holds 26 of its 32 bytes of samples"},
      {"directory cut short", cutHeader, {}, "TIFF"},
      {"header only", {'I', 'I', 42, 0, 8, 0, 0, 0}, {}, "TIFF"},
      {"wider than the module takes", HandTiff(30001, 1, -1, -1, 0), {}, "at most"},
      {"30000 x 30000 in a few bytes", HandTiff(30000, 30000, -1, -1, 16), {}, "truncated"},
      {"over the memory limit", HandTiff(2000, 2000, -1, -1, 16), small, "see --max-memory"},
      {"empty", HandTiff(0, 4), {}, "TIFF"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteBytes(dir.File("bad.tif"), c.bytes));
    Raster raster;
    std::string error;
    StderrCapture quiet(dir.File("stderr.txt"));
    EXPECT_FALSE(ReadFile(dir.File("bad.tif"), &raster, &error, c.limits)) << c.name;
    EXPECT_EQ(quiet.Text(), "") << c.name << ": the library printed its complaint";
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    // A refused read leaves no planes, so a caller cannot take a half-filled image for a whole
    // one.
    EXPECT_TRUE(raster.plane.empty()) << c.name;
  }
  // Every cut of a compressed file fails cleanly.
  const Raster image = Image(40, 40, 3, 16);
  std::string error;
  ASSERT_TRUE(WriteFile(dir.File("whole.tif"), FileKind::Tiff, image, &error)) << error;
  const std::vector<uint8_t> whole = ReadBytes(dir.File("whole.tif"));
  // Steps of 97 bytes from an empty file upwards, so the cuts fall in different structures of the
  // file without trying every length.
  for (size_t cut = 0; cut < whole.size(); cut += 97) {
    ASSERT_TRUE(
        WriteBytes(dir.File("cut.tif"), std::vector<uint8_t>(whole.begin(), whole.begin() + cut)));
    Raster raster;
    EXPECT_FALSE(ReadFile(dir.File("cut.tif"), &raster, &error)) << cut;
    EXPECT_FALSE(error.empty()) << cut;
  }
}

// A TIFF without the Photometric tag is gray with one sample a pixel and
// RGB with three, and its samples come through as they are.
TEST(TiffInput, MissingPhotometricFollowsTheSampleCount) {
  TempDir dir;
  for (uint16_t samples : {uint16_t{1}, uint16_t{3}}) {
    SCOPED_TRACE(samples);
    // SIZE_MAX keeps all the samples and -1 leaves out the Photometric tag, so the file is
    // complete but for its colour model.
    ASSERT_TRUE(WriteBytes(dir.File("bare.tif"), HandTiff(8, 4, -1, -1, SIZE_MAX, samples, -1)));
    Raster raster;
    std::string error;
    StderrCapture quiet(dir.File("stderr.txt"));
    ASSERT_TRUE(ReadFile(dir.File("bare.tif"), &raster, &error)) << error;
    EXPECT_EQ(raster.planes, samples);
    // HandTiff's sample i is i * 7, pixel by pixel.
    for (size_t i = 0; i < size_t{8} * 4 * samples; ++i) {
      // Interleaved sample i belongs to plane i % samples at pixel i / samples. With three
      // samples, number 10 is plane 1 of pixel 3 and has the value 70.
      ASSERT_EQ(raster.Get(static_cast<uint32_t>(i % samples), i / samples), (i * 7) & 0xFF) << i;
    }
  }
}

// ---- JPEG ----

TEST(JpegInput, PeersAndSgitoolDecodeTheSameJpegAlike) {
  if (!Have(kConvert)) GTEST_SKIP() << "no ImageMagick convert";
  TempDir dir;
  struct Case {
    uint32_t planes;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {3, {"-quality", "90"}},
      {3, {"-quality", "75", "-sampling-factor", "4:2:0"}},
      {3, {"-quality", "95", "-sampling-factor", "4:4:4"}},
      {3, {"-interlace", "Plane"}},  // progressive
      {1, {"-quality", "85"}},
  };
  for (const Case& c : cases) {
    // 61 x 35 is a multiple of neither 8 nor 16, so the blocks at the right and bottom edges are
    // partly padding, which must not appear in the image.
    const Raster image = Image(61, 35, c.planes, 8, 5);
    std::string error;
    const std::string source = dir.File(c.planes == 1 ? "src.pgm" : "src.ppm");
    ASSERT_TRUE(WriteFile(source, c.planes == 1 ? FileKind::Pgm : FileKind::Ppm, image, &error));
    std::vector<std::string> args = {kConvert, source};
    std::string label = std::to_string(c.planes) + " planes";
    for (const std::string& o : c.options) {
      args.push_back(o);
      label += " " + o;
    }
    args.push_back(dir.File("peer.jpg"));
    ASSERT_EQ(RunPeer(args), 0) << label;
    Raster ours, theirs;
    ASSERT_TRUE(ReadFile(dir.File("peer.jpg"), &ours, &error)) << label << ": " << error;
    // The expected pixels are the peer's own decoding of the same file; the source image would not
    // do, since JPEG changes it.
    ASSERT_TRUE(ReadWithConvert(dir.File("peer.jpg"), dir, &theirs, 8)) << label;
    // ImageMagick reads a gray JPEG as gray; both use the same decoder.
    EXPECT_TRUE(SameImage(theirs, ours)) << label;
  }
}

TEST(JpegOutput, PeersReadSgitoolsJpeg) {
  TempDir dir;
  for (uint32_t planes : {1u, 3u}) {
    const Raster image = Image(48, 40, planes, 8, 2);
    std::string error;
    ASSERT_TRUE(WriteFile(dir.File("out.jpg"), FileKind::Jpeg, image, &error)) << error;
    Raster ours;
    ASSERT_TRUE(ReadFile(dir.File("out.jpg"), &ours, &error)) << error;
    if (Have(kConvert)) {
      Raster theirs;
      ASSERT_TRUE(ReadWithConvert(dir.File("out.jpg"), dir, &theirs, 8));
      EXPECT_TRUE(SameImage(ours, theirs)) << planes << " planes through ImageMagick";
    }
    if (HavePillow()) {
      // Pillow reports the mode and size on stdout and writes the raw pixels to a file of their
      // own, so the two need not be separated again.
      const std::string script =
          "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\n"
          "sys.stdout.write('%s %d %d' % (im.mode, im.size[0], im.size[1]))\n"
          "open(sys.argv[2], 'wb').write(im.tobytes())\n";
      std::string out;
      ASSERT_EQ(RunPeer({kPython, "-c", script, dir.File("out.jpg"), dir.File("pillow.raw")}, &out),
                0);
      EXPECT_EQ(out, std::string(planes == 1 ? "L" : "RGB") + " 48 40");
      const std::vector<uint8_t> raw = ReadBytes(dir.File("pillow.raw"));
      ASSERT_EQ(raw.size(), size_t{48} * 40 * planes);
      size_t differ = 0;
      for (size_t i = 0; i < raw.size(); ++i) {
        // Pillow's bytes are interleaved and the raster's are in planes, so byte i is matched with
        // plane i % planes at pixel i / planes. Counting the differences gives one failure for the
        // image in place of thousands.
        differ += raw[i] != ours.Get(static_cast<uint32_t>(i % planes), i / planes);
      }
      EXPECT_EQ(differ, 0u) << planes << " planes through Pillow";
    }
  }
}

// Blocks of flat colour come back as those colours, within what the lossy
// code costs: the image's RGB is what the file declares and holds, read by
// sgitool and by the peers.
TEST(JpegOutput, ColoursComeBackAsTheImagesColours) {
  TempDir dir;
  const uint32_t colours[][3] = {{255, 0, 0},   {0, 255, 0},     {0, 0, 255},  {255, 255, 0},
                                 {0, 200, 255}, {128, 128, 128}, {40, 10, 90}, {250, 160, 30}};
  // A multiple of 16, so that a colour fills whole JPEG blocks even when chroma is stored at half
  // size. Neighbouring colours then do not mix inside a block.
  constexpr uint32_t Block = 32;
  Raster image;
  image.width = Block * 8;
  image.height = Block;
  image.planes = 3;
  image.Allocate();
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      for (uint32_t c = 0; c < 3; ++c)
        image.Set(c, size_t{y} * image.width + x, colours[x / Block][c]);
    }
  }
  std::string error;
  sgitool::WriteOptions options;
  options.jpegQuality = 95;
  ASSERT_TRUE(WriteFile(dir.File("flat.jpg"), FileKind::Jpeg, image, &error, options)) << error;
  std::vector<std::pair<std::string, Raster>> decoded;
  Raster ours;
  ASSERT_TRUE(ReadFile(dir.File("flat.jpg"), &ours, &error)) << error;
  decoded.emplace_back("sgitool", ours);
  if (Have(kConvert)) {
    Raster theirs;
    ASSERT_TRUE(ReadWithConvert(dir.File("flat.jpg"), dir, &theirs, 8));
    decoded.emplace_back("ImageMagick", theirs);
  }
  for (const auto& [who, back] : decoded) {
    ASSERT_EQ(back.planes, 3u) << who;
    for (uint32_t b = 0; b < 8; ++b) {
      // The middle pixel of block b, as far from its neighbours as possible: for b = 2 it is row
      // 16, column 80, index 16 * 256 + 80 = 4176.
      const size_t centre = size_t{Block / 2} * image.width + b * Block + Block / 2;
      for (uint32_t c = 0; c < 3; ++c) {
        const int got = static_cast<int>(back.Get(c, centre));
        // Six levels leave room for the loss at quality 95, but a swap of channels or an
        // undeclared colour conversion would move these saturated colours much further.
        EXPECT_NEAR(got, static_cast<int>(colours[b][c]), 6)
            << who << ": block " << b << ", channel " << c;
      }
    }
  }
}

// Offset of a JPEG's first start-of-frame marker segment, or 0.
size_t FrameAt(const std::vector<uint8_t>& jpeg) {
  // Looks for FF C0 (baseline) or FF C2 (progressive), starting after the two bytes of the start
  // marker. The bound keeps the frame header up to its width, at offsets 7 and 8, inside the file
  // for the patches made later.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return i;
  }
  return 0;
}

TEST(JpegInput, RefusesTruncatedDamagedAndUnsupportedFiles) {
  TempDir dir;
  const Raster image = Image(64, 64, 3, 8, 9);
  std::string error;
  ASSERT_TRUE(WriteFile(dir.File("good.jpg"), FileKind::Jpeg, image, &error)) << error;
  const std::vector<uint8_t> good = ReadBytes(dir.File("good.jpg"));
  const size_t frame = FrameAt(good);
  ASSERT_GT(frame, 0u);
  // Overwrites bytes of a copy in place, so the length and all later offsets stay as they were.
  // The caller must keep at plus the patch within the file.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> b = good;
    for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = bytes[i];
    return b;
  };
  std::vector<uint8_t> damaged = good;
  // Forty FF bytes in the middle of the file: in compressed data an FF starts a marker unless a
  // zero follows, so the decoder meets a marker where it expects pixels.
  for (size_t i = good.size() / 2; i < good.size() / 2 + 40; ++i) damaged[i] = 0xFF;
  sgitool::ReadLimits small;
  small.maxBytes = 1 << 20;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    sgitool::ReadLimits limits;
    const char* reason;
  };
  // Offsets from the frame marker: precision at 4, height at 5 and 6, width at 7 and 8, high byte
  // first. 75 31 is 30001, one more than allowed; 75 30 twice is 30000 x 30000, which is allowed
  // in itself but exceeds the 1 MiB given in small.
  const Case cases[] = {
      {"cut in half",
       std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
       {},
       "truncated"},
      {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 30), {}, "JPEG"},
      {"markers in the data", damaged, {}, "JPEG"},
      // Precision, then height and width, of the frame header.
      {"12-bit samples", patched(frame + 4, {12}), {}, "12-bit"},
      {"claims 30001 wide", patched(frame + 7, {0x75, 0x31}), {}, "at most"},
      {"over the memory limit", patched(frame + 5, {0x75, 0x30, 0x75, 0x30}), small,
       "see --max-memory"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteBytes(dir.File("bad.jpg"), c.bytes));
    Raster raster;
    StderrCapture quiet(dir.File("stderr.txt"));
    EXPECT_FALSE(ReadFile(dir.File("bad.jpg"), &raster, &error, c.limits)) << c.name;
    EXPECT_EQ(quiet.Text(), "") << c.name << ": the library printed its complaint";
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(raster.plane.empty()) << c.name;
  }
  // Only the end marker missing: every row is there.
  ASSERT_TRUE(
      WriteBytes(dir.File("no-end.jpg"), std::vector<uint8_t>(good.begin(), good.end() - 2)));
  Raster raster;
  // The two bytes cut off are the end marker and carry no pixels, so this file is accepted where
  // the one cut in half is refused as truncated.
  EXPECT_TRUE(ReadFile(dir.File("no-end.jpg"), &raster, &error)) << error;

  if (Have(kConvert)) {
    ASSERT_EQ(
        RunPeer({kConvert, dir.File("good.jpg"), "-colorspace", "CMYK", dir.File("cmyk.jpg")}), 0);
    // Four-component JPEGs are made by the peer, as sgitool's own writer refuses four planes.
    EXPECT_FALSE(ReadFile(dir.File("cmyk.jpg"), &raster, &error));
    EXPECT_NE(error.find("CMYK"), std::string::npos) << error;
  }
}

// ---- PNG and PNM against peers ----

TEST(PngOutput, PeersReadSgitoolsPngExactly) {
  if (!Have(kConvert)) GTEST_SKIP() << "no ImageMagick convert";
  TempDir dir;
  for (uint32_t planes : {1u, 2u, 3u, 4u}) {
    for (int bits : {8, 16}) {
      const Raster image = Image(29, 31, planes, bits, planes * 3);
      std::string error;
      ASSERT_TRUE(WriteFile(dir.File("out.png"), FileKind::Png, image, &error)) << error;
      Raster theirs;
      ASSERT_TRUE(ReadWithConvert(dir.File("out.png"), dir, &theirs, bits));
      EXPECT_TRUE(SameImage(image, theirs)) << planes << " planes, " << bits << " bits";
    }
  }
}

// Images of many bands (PNG) or strips (TIFF), deflated on several threads
// and on one: the same bytes, and the pixels back exactly through sgitool's
// readers and ImageMagick.
TEST(DeflateOutput, ThreadsWriteTheSameFileAsOne) {
  TempDir dir;
  struct Case {
    uint32_t width, height, planes;
    int bits;
  };
  // The shapes cover wide samples with alpha, plain RGB, rows of a single pixel, and a file of two
  // very long rows that offers little to divide among threads.
  const Case cases[] = {{700, 500, 4, 16}, {1500, 700, 3, 8}, {1, 3000, 1, 8}, {30000, 2, 2, 16}};
  for (FileKind kind : {FileKind::Png, FileKind::Tiff}) {
    for (const Case& c : cases) {
      const Raster image = Image(c.width, c.height, c.planes, c.bits, c.width);
      const std::string label = std::string(sgitool::KindName(kind)) + " " +
                                std::to_string(c.width) + " x " + std::to_string(c.height);
      std::string error;
      // One worker gives the reference file; 0 lifts the limit again for the second write and for
      // the tests that follow. Equal bytes mean that the output does not depend on the number of
      // processors.
      sgitool::LimitWorkers(1);
      ASSERT_TRUE(WriteFile(dir.File("one"), kind, image, &error)) << error;
      sgitool::LimitWorkers(0);
      ASSERT_TRUE(WriteFile(dir.File("many"), kind, image, &error)) << error;
      EXPECT_EQ(ReadBytes(dir.File("one")), ReadBytes(dir.File("many"))) << label;
      Raster back;
      ASSERT_TRUE(ReadFile(dir.File("many"), &back, &error)) << label << ": " << error;
      EXPECT_TRUE(SameImage(image, back)) << label;
      // ImageMagick's policy on Debian stops at 16000 pixels wide.
      if (Have(kConvert) && c.width <= 16000) {
        Raster theirs;
        ASSERT_TRUE(ReadWithConvert(dir.File("many"), dir, &theirs, c.bits)) << label;
        EXPECT_TRUE(SameImage(image, theirs)) << label << " through ImageMagick";
      }
    }
  }
}

// PNM files joined by bands of rows on several threads, each written at
// its place, and on one thread in order: the same bytes, the pixels back
// exactly; rows that no piece divides, 16-bit samples written as one byte
// under a MAXVAL of 255 or less, and a full device's words.
TEST(PnmOutput, BandsWriteTheSameFileAsOneThread) {
  TempDir dir;
  struct Case {
    FileKind kind;
    uint32_t width, height, planes;
    int bits;
    uint32_t maxval;
  };
  // The PAM of MAXVAL 200 has a 16-bit raster but one byte a sample in the file, so row lengths in
  // memory and on disk differ. 501, 703 and 30001 rows are there to leave a last piece shorter
  // than the others.
  const Case cases[] = {
      {FileKind::Pam, 700, 501, 4, 16, 65535}, {FileKind::Ppm, 1500, 703, 3, 8, 255},
      {FileKind::Pgm, 1, 30001, 1, 8, 255},    {FileKind::Pam, 30000, 19, 2, 16, 65535},
      {FileKind::Pam, 999, 777, 2, 16, 200},   {FileKind::Pgm, 2000, 999, 1, 16, 1000},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(sgitool::KindName(c.kind)) + " " +
                              std::to_string(c.width) + " x " + std::to_string(c.height) +
                              ", MAXVAL " + std::to_string(c.maxval);
    SCOPED_TRACE(label);
    const Raster image =
        FromSamples(tooltest::Pattern(c.width, c.height, c.planes, c.maxval, c.height), c.bits);
    std::string error;
    sgitool::LimitWorkers(1);
    ASSERT_TRUE(WriteFile(dir.File("one"), c.kind, image, &error)) << error;
    sgitool::LimitWorkers(0);
    ASSERT_TRUE(WriteFile(dir.File("many"), c.kind, image, &error)) << error;
    const std::vector<uint8_t> bytes = ReadBytes(dir.File("many"));
    EXPECT_EQ(ReadBytes(dir.File("one")), bytes);
    // Read by the tests' own parser instead of sgitool's reader, so that a mistake shared by
    // sgitool's writer and reader would not go unseen.
    tooltest::Samples back;
    ASSERT_TRUE(tooltest::ParsePnm(bytes, &back));
    EXPECT_EQ(back.maxval, c.maxval);
    const tooltest::Samples want =
        tooltest::Pattern(c.width, c.height, c.planes, c.maxval, c.height);
    EXPECT_TRUE(back.values == want.values);
    // A device cannot be written at chosen places the way a file can, and it refuses the data
    // besides; both paths must end in the same plain message.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_FALSE(sgitool::WriteImage(full, c.kind, image, {}, &error));
    close(full);
    EXPECT_EQ(error, "cannot write: No space left on device");
  }
}

TEST(PeerInput, ReadsWhatImageMagickWritesExactly) {
  if (!Have(kConvert)) GTEST_SKIP() << "no ImageMagick convert";
  TempDir dir;
  struct Case {
    const char* output;
    std::vector<std::string> options;
  };
  // Output name and options go to convert as they are, which picks the format from the extension.
  // The TIFF rows vary compression, planar storage, tiling and byte order, and reuse one file
  // name.
  const Case cases[] = {
      {"peer.png", {}},
      {"peer.tif", {}},
      {"peer.tif", {"-compress", "LZW"}},
      {"peer.tif", {"-compress", "Zip"}},
      {"peer.tif", {"-compress", "RLE"}},  // PackBits
      {"peer.tif", {"-interlace", "Plane"}},
      {"peer.tif", {"-define", "tiff:tile-geometry=16x16"}},
      {"peer.tif", {"-endian", "MSB"}},
  };
  // Two planes are not tried here; gray with alpha is covered against ImageMagick in the output
  // tests.
  for (uint32_t planes : {1u, 3u, 4u}) {
    for (int bits : {8, 16}) {
      // 35 x 19 does not divide by the 16 x 16 tiles of one case, so that file has tiles reaching
      // past both edges.
      const Raster image = Image(35, 19, planes, bits, planes + 20);
      std::string error;
      ASSERT_TRUE(WriteFile(dir.File("src.pam"), FileKind::Pam, image, &error));
      for (const Case& c : cases) {
        std::vector<std::string> args = {kConvert, dir.File("src.pam")};
        std::string label =
            std::to_string(planes) + " planes " + std::to_string(bits) + "-bit " + c.output;
        for (const std::string& o : c.options) {
          args.push_back(o);
          label += " " + o;
        }
        args.push_back(dir.File(c.output));
        ASSERT_EQ(RunPeer(args), 0) << label;
        Raster back;
        ASSERT_TRUE(ReadFile(dir.File(c.output), &back, &error)) << label << ": " << error;
        EXPECT_TRUE(SameImage(image, back)) << label;
      }
    }
  }
}

TEST(PeerInput, ReadsWhatPillowWritesExactly) {
  if (!HavePillow()) GTEST_SKIP() << "no Pillow under " << kPython;
  TempDir dir;
  const Raster image = Image(27, 21, 3, 8, 4);
  std::string error;
  ASSERT_TRUE(WriteFile(dir.File("src.ppm"), FileKind::Ppm, image, &error));
  // With -c, Python puts the script's own arguments from sys.argv[1] on: the source image, then
  // the stem to which each output name is added.
  const std::string script =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "im.save(sys.argv[2] + '.png')\nim.save(sys.argv[2] + '.tif', "
      "compression='tiff_deflate')\n"
      "im.save(sys.argv[2] + '-lzw.tif', compression='tiff_lzw')\n"
      "im.convert('L').save(sys.argv[2] + '-gray.tif')\n";
  ASSERT_EQ(RunPeer({kPython, "-c", script, dir.File("src.ppm"), dir.File("pil")}), 0);
  for (const char* name : {"pil.png", "pil.tif", "pil-lzw.tif"}) {
    Raster back;
    ASSERT_TRUE(ReadFile(dir.File(name), &back, &error)) << name << ": " << error;
    EXPECT_TRUE(SameImage(image, back)) << name;
  }
  Raster gray;
  ASSERT_TRUE(ReadFile(dir.File("pil-gray.tif"), &gray, &error)) << error;
  // Only the plane count is compared, because Pillow's conversion to gray makes new samples that
  // the source image does not contain.
  EXPECT_EQ(gray.planes, 1u);
}

// Bytes of real files changed at random (a fixed seed): every read either
// succeeds with a whole image or fails with a reason, and never reaches
// outside its memory (the sanitizer build watches that).
TEST(FormatInput, DamagedBytesGiveAnImageOrAReason) {
  TempDir dir;
  struct Source {
    FileKind kind;
    uint32_t planes;
    int bits;
    sgitool::WriteOptions options;
  };
  sgitool::WriteOptions lzw, packBits;
  lzw.tiffCompression = sgitool::TiffCompression::Lzw;
  packBits.tiffCompression = sgitool::TiffCompression::PackBits;
  // Covers each family of reader, with the TIFF compressions on separate rows because each has its
  // own decoder to upset.
  const Source sources[] = {
      {FileKind::Png, 4, 16, {}},  {FileKind::Pam, 2, 8, {}},        {FileKind::Tiff, 3, 16, {}},
      {FileKind::Tiff, 4, 8, lzw}, {FileKind::Tiff, 1, 8, packBits}, {FileKind::Jpeg, 3, 8, {}},
      {FileKind::Jpeg, 1, 8, {}},
  };
  // The seed fixes the whole run, so a failing round can be repeated. Every draw moves the
  // sequence on: adding or removing one changes the damage in all later rounds.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    // The low bits of a generator that wraps at 2 to the 32 repeat after a few steps, bit 0 simply
    // alternating, so the lowest eight are dropped before callers take small remainders.
    return state >> 8;
  };
  sgitool::ReadLimits limits;
  // 64 MiB. A damaged size field can claim an enormous image, and this makes the reader refuse it
  // in place of allocating it.
  limits.maxBytes = 64 << 20;
  for (const Source& source : sources) {
    std::string error;
    const Raster image = Image(40, 30, source.planes, source.bits, 77);
    ASSERT_TRUE(WriteFile(dir.File("good"), source.kind, image, &error, source.options)) << error;
    const std::vector<uint8_t> good = ReadBytes(dir.File("good"));
    for (int round = 0; round < 150; ++round) {
      std::vector<uint8_t> bytes = good;
      // One to eight bytes are changed in a round; a changed byte may get the value it had, so
      // some rounds may leave the file intact.
      const uint32_t changes = 1 + next() % 8;
      for (uint32_t k = 0; k < changes; ++k) {
        // Mostly near the start, where the headers and tables are.
        const size_t at =
            next() % 2 ? next() % (bytes.size() < 256 ? bytes.size() : 256) : next() % bytes.size();
        bytes[at] = static_cast<uint8_t>(next());
      }
      // About one round in four also cuts the file to a random shorter length, which may be zero.
      if (next() % 4 == 0) bytes.resize(next() % bytes.size());
      ASSERT_TRUE(WriteBytes(dir.File("bad"), bytes));
      Raster raster;
      const int fd = open(dir.File("bad").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      StderrCapture quiet(dir.File("stderr.txt"));
      // The kind is given from the source and not worked out from the bytes as ReadFile does.
      // Damage to the signature would otherwise make the file unknown, and the reader under test
      // would not be reached.
      const bool ok = sgitool::ReadImage(fd, source.kind, limits, &raster, &error);
      close(fd);
      const std::string printed = quiet.Text();
      const std::string label =
          std::string(sgitool::KindName(source.kind)) + " round " + std::to_string(round);
      EXPECT_EQ(printed, "") << label;
      if (ok) {
        // Asserted before the loop over the planes: success must mean that every plane announced
        // is present and of full size, even if the pixels themselves are wrong.
        ASSERT_EQ(raster.plane.size(), raster.planes) << label;
        for (const auto& plane : raster.plane)
          EXPECT_EQ(plane.size(), raster.PlaneBytes()) << label;
      } else {
        EXPECT_FALSE(error.empty()) << label;
        EXPECT_TRUE(raster.plane.empty()) << label;
      }
    }
  }
}

}  // namespace

#endif
