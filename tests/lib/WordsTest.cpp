// The words of every file the module cannot read, one table for the reads
// and for the header reader: the status, the module's code where it
// reported one, and the exact message, for a small file made to show each
// fault.
#if defined(SGIIMAGE_AVAILABLE)

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::HeaderFields;
using testsupport::MakeHeader;
using testsupport::PutBe32;

// Sets only the dimension and the two sizes. Everything else keeps the defaults of HeaderFields,
// which the cases below change to make their fault.
HeaderFields Gray(uint16_t xsize, uint16_t ysize) {
  HeaderFields f;
  f.dimension = 2;
  f.xsize = xsize;
  f.ysize = ysize;
  return f;
}

// A verbatim file: the header and room for every sample.
std::vector<uint8_t> Verbatim(const HeaderFields& f, size_t samples) {
  // `samples` is a number of bytes that is not checked against the header's sizes, so a case can
  // ask for too few: Gray(10, 10) with 60 ends 40 samples early.
  std::vector<uint8_t> bytes = MakeHeader(f);
  bytes.resize(bytes.size() + samples, 7);
  return bytes;
}

// A run-length gray 4 x 2 file: header, start table, length table, and two
// rows of one literal packet each; `cut` keeps only the first bytes and
// `badOffset` points row 1 far past the end.
std::vector<uint8_t> SmallRle(size_t cut, bool badOffset, uint8_t storage = 1) {
  HeaderFields f = Gray(4, 2);
  f.storage = storage;
  std::vector<uint8_t> bytes = MakeHeader(f);
  // The two tables have two 4-byte entries each, 16 bytes in all, so row 0 starts at 528.
  const uint32_t data = 512 + 16;
  PutBe32(&bytes, data);
  // Row 0 takes 6 bytes, which puts row 1 at 534 and the end of the file at 540. An offset of
  // 100000 is outside it by a wide margin.
  PutBe32(&bytes, badOffset ? 100000 : data + 6);
  // Each row is a packet byte, four samples and a closing zero: 6 bytes.
  PutBe32(&bytes, 6);
  PutBe32(&bytes, 6);
  for (int row = 0; row < 2; ++row) {
    // 0x84 is a literal packet of four samples, and 0 ends the row. Both stay as they are while
    // the samples gain 10 in row 1, giving 1 to 4 and 11 to 14. The test by value works because no
    // sample is itself 0 or 0x84.
    for (const uint8_t b : {0x84, 1, 2, 3, 4, 0})
      bytes.push_back(static_cast<uint8_t>(b == 0x84 || b == 0 ? b : b + row * 10));
  }
  // A cut of 540 or more leaves the file whole, which is why the uncut cases pass 10000. A cut at
  // 518 ends in the start table, one at 528 keeps both tables and no data, and one at 536 keeps
  // row 0 and two bytes of row 1.
  if (cut < bytes.size()) bytes.resize(cut);
  return bytes;
}

// Takes the fields by value, so the change touches a copy made for this one case.
std::vector<uint8_t> With(HeaderFields f, const std::function<void(HeaderFields*)>& change,
                          size_t samples) {
  change(&f);
  return Verbatim(f, samples);
}

// One faulty file and what is expected of it twice over: from the reads, which go through the
// module, and from the header reader, which judges the header alone.
struct Fault {
  const char* name;
  // A function instead of the bytes themselves, so that a file is built only when the test comes
  // to its case.
  std::function<std::vector<uint8_t>()> bytes;
  sgi_status readStatus;
  // The code expected in the error's `module_result`. It is 0 where the message has no result
  // code, and for the one case that reads without an error.
  int moduleResult;
  // The messages, with P for the file's path; the header reader's has no
  // result code, and is "" where the header is one the format allows.
  const char* readMessage;
  sgi_status headerStatus;
  const char* headerMessage;
};

// Puts `path` in place of every capital P, so a message in the table must have no other capital P.
// The path itself is not searched again, so it may contain one.
std::string Named(const std::string& text, const std::string& path) {
  std::string out;
  for (const char c : text) {
    if (c == 'P') {
      out += path;
    } else {
      out += c;
    }
  }
  return out;
}

// The two expectations part where the fault lies beyond the header: a run-length file cut inside
// its tables is SGI_ERR_TRUNCATED for a read and SGI_OK for the header reader. They also part on a
// storage byte above 1, which the module reads as run-length and the header reader refuses.
const Fault Faults[] = {
    {"an empty file", [] { return std::vector<uint8_t>(); }, SGI_ERR_TRUNCATED, -39,
     "cannot read P: truncated: the file is empty (result code -39)", SGI_ERR_TRUNCATED,
     "cannot read P: truncated: the file is empty"},
    {"the first byte of a header", [] { return std::vector<uint8_t>{0x01}; }, SGI_ERR_TRUNCATED,
     -39, "cannot read P: truncated: the file ends inside its header (result code -39)",
     SGI_ERR_TRUNCATED, "cannot read P: truncated: the file ends inside its header"},
    {"300 bytes of a header",
     [] {
       std::vector<uint8_t> bytes = MakeHeader(Gray(10, 10));
       // Long enough to hold all the fields, but short of the 512 bytes of a whole header.
       bytes.resize(300);
       return bytes;
     },
     SGI_ERR_TRUNCATED, -39,
     "cannot read P: truncated: the file ends inside its header (result code -39)",
     SGI_ERR_TRUNCATED, "cannot read P: truncated: the file ends inside its header"},
    {"three bytes of text",
     [] {
       // These bytes already differ from the magic number, so the file is not an SGI image
       // although it is also shorter than a header. The single 0x01 above agrees with the magic
       // number as far as it goes and counts as truncated.
       return std::vector<uint8_t>{'h', 'i', '\n'};
     },
     SGI_ERR_NOT_SGI, -30501, "P is not an SGI image (result code -30501)", SGI_ERR_NOT_SGI,
     "P is not an SGI image"},
    {"a header with the magic number's bytes swapped",
     [] {
       HeaderFields f = Gray(2, 2);
       // The magic number is 474, or 0x01DA, stored high byte first.
       f.magic = 0xDA01;
       return Verbatim(f, 4);
     },
     SGI_ERR_NOT_SGI, -30501, "P is not an SGI image (result code -30501)", SGI_ERR_NOT_SGI,
     "P is not an SGI image"},
    {"colormap 1",
     [] {
       // All four samples of the 2 x 2 image are there, so that the colormap is the only fault.
       return With(
           Gray(2, 2), [](HeaderFields* f) { f->colormap = 1; }, 4);
     },
     SGI_ERR_BAD_HEADER, -30501,
     "cannot read P: unsupported colormap: colormap 1 (an SGI image has colormap 0) (result code "
     "-30501)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported colormap: colormap 1 (an SGI image has "
     "colormap 0)"},
    {"colormap 3",
     [] {
       return With(
           Gray(2, 2), [](HeaderFields* f) { f->colormap = 3; }, 4);
     },
     SGI_ERR_BAD_HEADER, -30501,
     "cannot read P: unsupported colormap: colormap 3 (an SGI image has colormap 0) (result code "
     "-30501)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported colormap: colormap 3 (an SGI image has "
     "colormap 0)"},
    {"dimension 0",
     [] {
       // 0 and, in the next case, 4 are the values just outside the allowed 1 to 3.
       return With(
           Gray(2, 2), [](HeaderFields* f) { f->dimension = 0; }, 4);
     },
     SGI_ERR_BAD_HEADER, -30501,
     "cannot read P: unsupported dimension: dimension 0 (SGI images have dimension 1, 2 or 3) "
     "(result code -30501)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported dimension: dimension 0 (SGI images have dimension 1, 2 or 3)"},
    {"dimension 4",
     [] {
       return With(
           Gray(2, 2), [](HeaderFields* f) { f->dimension = 4; }, 4);
     },
     SGI_ERR_BAD_HEADER, -30501,
     "cannot read P: unsupported dimension: dimension 4 (SGI images have dimension 1, 2 or 3) "
     "(result code -30501)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported dimension: dimension 4 (SGI images have dimension 1, 2 or 3)"},
    {"bpc 3",
     [] {
       // 300 bytes are what 10 x 10 samples of 3 bytes would take, so the file cannot be called
       // truncated instead.
       return With(
           Gray(10, 10), [](HeaderFields* f) { f->bpc = 3; }, 300);
     },
     SGI_ERR_BAD_HEADER, -30501,
     "cannot read P: unsupported sample size: bpc 3 (SGI samples are 1 or 2 bytes) (result code "
     "-30501)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported sample size: bpc 3 (SGI samples are 1 or 2 bytes)"},
    {"bpc 0",
     [] {
       // The words are those of bpc 3 with another number, but the module's code here is -30500
       // and not -30501.
       return With(
           Gray(10, 10), [](HeaderFields* f) { f->bpc = 0; }, 300);
     },
     SGI_ERR_BAD_HEADER, -30500,
     "cannot read P: unsupported sample size: bpc 0 (SGI samples are 1 or 2 bytes) (result code "
     "-30500)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported sample size: bpc 0 (SGI samples are 1 or 2 bytes)"},
    {"storage byte 5, read as run-length", [] { return SmallRle(10000, false, 5); }, SGI_OK, 0, "",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported storage: storage byte 5 (SGI files are verbatim, 0, or "
     "run-length, 1)"},
    // Read as run-length, the file ends inside the tables it does not have:
    // called what it is as the module reads it, with the byte noted.
    {"storage byte 2 on a verbatim file, which the module reads as run-length",
     [] {
       // Run-length tables for 10 rows take 80 bytes and would end at 592, while this file ends at
       // 552.
       return With(
           Gray(10, 10), [](HeaderFields* f) { f->storage = 2; }, 40);
     },
     SGI_ERR_TRUNCATED, -39,
     "cannot read P: truncated: the file ends inside its tables (storage byte 2, read as "
     "run-length) (result code -39)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported storage: storage byte 2 (SGI files are verbatim, 0, or "
     "run-length, 1)"},
    {"xsize 0", [] { return Verbatim(Gray(0, 10), 100); }, SGI_ERR_BAD_HEADER, -30500,
     "cannot read P: an empty image: the header gives 0 x 10 pixels and 1 plane (result code "
     "-30500)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: an empty image: the header gives 0 x 10 pixels and 1 plane"},
    {"ysize 0", [] { return Verbatim(Gray(10, 0), 100); }, SGI_ERR_BAD_HEADER, -30500,
     "cannot read P: an empty image: the header gives 10 x 0 pixels and 1 plane (result code "
     "-30500)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: an empty image: the header gives 10 x 0 pixels and 1 plane"},
    {"zsize 0, verbatim",
     [] {
       HeaderFields f = Gray(10, 10);
       // With dimension 3 the plane count comes from zsize. Under the dimension 2 that Gray sets,
       // the 0 would not give an empty image.
       f.dimension = 3;
       f.zsize = 0;
       return Verbatim(f, 300);
     },
     SGI_ERR_BAD_HEADER, 0,
     "cannot read P: the module describes an empty image: the header gives 10 x 10 pixels and 0 "
     "planes",
     SGI_ERR_BAD_HEADER,
     "cannot read P: an empty image: the header gives 10 x 10 pixels and 0 planes"},
    {"zsize 0, run-length",
     [] {
       HeaderFields f = Gray(10, 10);
       f.dimension = 3;
       f.zsize = 0;
       // The storage byte is all that differs from the case before, yet here the module reports a
       // code of its own. There the expected code is 0 and the words say that the module describes
       // an empty image.
       f.storage = 1;
       return Verbatim(f, 300);
     },
     SGI_ERR_BAD_HEADER, -30500,
     "cannot read P: an empty image: the header gives 10 x 10 pixels and 0 planes (result code "
     "-30500)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: an empty image: the header gives 10 x 10 pixels and 0 planes"},
    {"run-length, cut inside its tables", [] { return SmallRle(512 + 6, false); },
     SGI_ERR_TRUNCATED, -39,
     "cannot read P: truncated: the file ends inside its tables (result code -39)", SGI_OK, ""},
    {"run-length, ending where its tables end", [] { return SmallRle(512 + 16, false); },
     SGI_ERR_TRUNCATED, -30500,
     "cannot read P: truncated: the file ends inside its data (result code -30500)", SGI_OK, ""},
    {"run-length, cut inside its packed data", [] { return SmallRle(512 + 16 + 8, false); },
     SGI_ERR_TRUNCATED, -30501,
     "cannot read P: truncated: the file ends inside its data (result code -30501)", SGI_OK, ""},
    {"run-length, a row far outside the file", [] { return SmallRle(10000, true); },
     SGI_ERR_CORRUPT, -30501,
     "cannot read P: damaged: a packet or offset lies outside the file or its row (result code "
     "-30501)",
     SGI_OK, ""},
    // A storage byte the module reads as run-length, in a file cut short or
    // damaged: truncated or damaged as it is.
    {"storage byte 2, cut inside its packed data", [] { return SmallRle(512 + 16 + 8, false, 2); },
     SGI_ERR_TRUNCATED, -30501,
     "cannot read P: truncated: the file ends inside its data (storage byte 2, read as "
     "run-length) (result code -30501)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported storage: storage byte 2 (SGI files are verbatim, 0, or "
     "run-length, 1)"},
    {"storage byte 2, a row far outside the file", [] { return SmallRle(10000, true, 2); },
     SGI_ERR_CORRUPT, -30501,
     "cannot read P: damaged: a packet or offset lies outside the file or its row (storage byte "
     "2, read as run-length) (result code -30501)",
     SGI_ERR_BAD_HEADER,
     "cannot read P: unsupported storage: storage byte 2 (SGI files are verbatim, 0, or "
     "run-length, 1)"},
    {"verbatim, cut inside its data", [] { return Verbatim(Gray(10, 10), 60); }, SGI_ERR_TRUNCATED,
     -39, "cannot read P: truncated: the file ends inside its data (result code -39)", SGI_OK, ""},
    {"30001 columns", [] { return Verbatim(Gray(30001, 2), 0); }, SGI_ERR_TOO_LARGE, 0,
     "cannot read P: too large: the image is 30001 x 2 pixels, larger than the module takes (at "
     "most 30000 x 30000)",
     SGI_ERR_TOO_LARGE,
     "cannot read P: too large: the image is 30001 x 2 pixels, larger than the module takes (at "
     "most 30000 x 30000)"},
    {"30001 rows", [] { return Verbatim(Gray(2, 30001), 0); }, SGI_ERR_TOO_LARGE, 0,
     "cannot read P: too large: the image is 2 x 30001 pixels, larger than the module takes (at "
     "most 30000 x 30000)",
     SGI_ERR_TOO_LARGE,
     "cannot read P: too large: the image is 2 x 30001 pixels, larger than the module takes (at "
     "most 30000 x 30000)"},
    {"32768 planes",
     [] {
       HeaderFields f = Gray(1, 1);
       f.dimension = 3;
       // One more than the limit of 32767. The planes of one sample each are all in the file, so
       // the count is the only fault.
       f.zsize = 32768;
       return Verbatim(f, 32768);
     },
     SGI_ERR_TOO_LARGE, 0,
     "cannot read P: too large: the header gives 32768 planes, more than the module takes (at "
     "most 32767)",
     SGI_ERR_TOO_LARGE,
     "cannot read P: too large: the header gives 32768 planes, more than the module takes (at "
     "most 32767)"},
};

// Takes each file through the read by path, the description, the read by descriptor and both
// header readers. EXPECT keeps the remaining checks of a case running after one of them fails.
TEST(Words, EveryFaultOfAFileHasItsStatusAndWords) {
  testsupport::TempDir dir;
  for (const Fault& c : Faults) {
    SCOPED_TRACE(c.name);
    // Every case writes to the same name, so each file replaces the one before it.
    const std::string path = dir.File("f.sgi");
    ASSERT_TRUE(testsupport::WriteBytes(path, c.bytes()));
    // 65536 bytes hold even the largest image the table declares, 30001 x 2 samples, so that no
    // read fails for want of room in the target.
    std::vector<uint8_t> memory(1 << 16, 0);
    const sgi_pixels target{memory.data(), memory.size(), SGI_INTERLEAVED, 0, 0};
    sgi_error error{};
    EXPECT_EQ(sgi_read(nullptr, path.c_str(), &target, nullptr, nullptr, &error), c.readStatus)
        << error.message;
    // The one case that reads without an error has an empty message in the table, so there are no
    // words to compare.
    if (c.readStatus != SGI_OK) {
      EXPECT_EQ(error.module_result, c.moduleResult);
      EXPECT_EQ(std::string(error.message), Named(c.readMessage, path));
      // A description stops at the same fault, with the same words, unless
      // the fault lies in the planes.
      sgi_info info{};
      sgi_error described{};
      const sgi_status status = sgi_describe(nullptr, path.c_str(), &info, &described);
      if (status != SGI_OK) {
        EXPECT_EQ(status, c.readStatus);
        EXPECT_EQ(std::string(described.message), std::string(error.message));
      }
    }
    // Through a descriptor: the same words, naming the descriptor.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sgi_error byFd{};
    EXPECT_EQ(sgi_read_fd(nullptr, fd, &target, nullptr, nullptr, &byFd), c.readStatus);
    if (c.readStatus != SGI_OK) {
      // The descriptor's number takes the place of the path; the rest of the message, result code
      // included, stays the same.
      EXPECT_EQ(std::string(byFd.message),
                Named(c.readMessage, "descriptor " + std::to_string(fd)));
    }

    sgi_header header{};
    sgi_error headerError{};
    EXPECT_EQ(sgi_read_header(path.c_str(), &header, &headerError), c.headerStatus)
        << headerError.message;
    // The header reader reports no module code, whatever status it gives.
    EXPECT_EQ(headerError.module_result, 0);
    if (c.headerStatus != SGI_OK) {
      EXPECT_EQ(std::string(headerError.message), Named(c.headerMessage, path));
    }
    sgi_header again{};
    // Position 1 is neither the start nor a place where a header could be read. The reader must
    // therefore take the header from the start of the file whatever the position, and the check
    // below shows that it leaves the position alone.
    ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);
    EXPECT_EQ(sgi_read_header_fd(fd, &again, &headerError), c.headerStatus);
    // Compares the whole structures, so the fields beyond the end of a short file have to agree as
    // well.
    EXPECT_EQ(std::memcmp(&header, &again, sizeof(header)), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1) << "the header reader moved the descriptor";
    // The library's calls leave the descriptor open, as the lseek above relies on, so closing it
    // is up to the test.
    close(fd);
  }
}

// The header's fields as far as the file holds them, whatever the module
// makes of them.
TEST(Words, TheHeaderReaderGivesTheFieldsOfAnyFile) {
  testsupport::TempDir dir;
  HeaderFields f;
  f.storage = 1;
  f.bpc = 2;
  f.dimension = 3;
  f.xsize = 640;
  f.ysize = 480;
  f.zsize = 4;
  f.pixmin = 3;
  f.pixmax = 4095;
  // The one value here that the header reader refuses. The checks below show that it fills in
  // every field all the same.
  f.colormap = 2;
  std::vector<uint8_t> bytes = MakeHeader(f);
  const char name[] = "a name";
  // The image name starts at byte 24 of the header. sizeof counts the closing zero, so 7 bytes are
  // copied.
  std::memcpy(bytes.data() + 24, name, sizeof(name));
  const std::string path = dir.File("h.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, bytes));
  sgi_header h{};
  sgi_error error{};
  EXPECT_EQ(sgi_read_header(path.c_str(), &h, &error), SGI_ERR_BAD_HEADER);
  EXPECT_EQ(h.magic, 474);
  EXPECT_EQ(h.storage, 1);
  EXPECT_EQ(h.bpc, 2);
  EXPECT_EQ(h.dimension, 3);
  EXPECT_EQ(h.xsize, 640);
  EXPECT_EQ(h.ysize, 480);
  EXPECT_EQ(h.zsize, 4);
  EXPECT_EQ(h.pixmin, 3u);
  EXPECT_EQ(h.pixmax, 4095u);
  EXPECT_EQ(h.colormap, 2u);
  EXPECT_STREQ(h.imagename, "a name");
  EXPECT_EQ(h.file_size, 512);
  EXPECT_EQ(h.header_bytes, 512);
  // `columns`, `rows` and `planes` are the sizes the image really has under its dimension. With
  // dimension 3 they equal the raw fields; the dimension 1 header further down shows them apart.
  EXPECT_EQ(h.columns, 640);
  EXPECT_EQ(h.rows, 480);
  EXPECT_EQ(h.planes, 4);

  // Cut after the sizes: the rest reads as 0.
  bytes.resize(12);
  // Twelve bytes end exactly after zsize: 2 for the magic number, 1 each for storage and bpc, and
  // 2 each for the dimension and the three sizes.
  ASSERT_TRUE(testsupport::WriteBytes(path, bytes));
  EXPECT_EQ(sgi_read_header(path.c_str(), &h, &error), SGI_ERR_TRUNCATED);
  EXPECT_EQ(h.header_bytes, 12);
  EXPECT_EQ(h.file_size, 12);
  EXPECT_EQ(h.zsize, 4);
  // `h` still held 4095 and "a name" from the call before, so the reader has to clear what the
  // file does not supply.
  EXPECT_EQ(h.pixmax, 0u);
  EXPECT_STREQ(h.imagename, "");

  // Dimension 1 is one row of one plane whatever ysize and zsize hold.
  HeaderFields row;
  row.dimension = 1;
  row.xsize = 9;
  row.ysize = 5;
  row.zsize = 3;
  ASSERT_TRUE(testsupport::WriteBytes(path, Verbatim(row, 9)));
  EXPECT_EQ(sgi_read_header(path.c_str(), &h, &error), SGI_OK) << error.message;
  EXPECT_EQ(h.rows, 1);
  EXPECT_EQ(h.planes, 1);

  EXPECT_EQ(sgi_read_header(dir.File("missing.sgi").c_str(), &h, &error), SGI_ERR_OPEN);
  // A null result and a negative descriptor count as wrong arguments, apart from a file that
  // cannot be opened or read.
  EXPECT_EQ(sgi_read_header(path.c_str(), nullptr, &error), SGI_ERR_ARGUMENT);
  EXPECT_EQ(sgi_read_header_fd(-1, &h, &error), SGI_ERR_ARGUMENT);
  // A folder opens but cannot be read.
  EXPECT_EQ(sgi_read_header(dir.path().c_str(), &h, &error), SGI_ERR_IO);
}

// Files of 2 GiB or more are refused from their length before the module
// reads a byte: its file positions are 32-bit. One byte less is read.
TEST(Words, FilesOf2GiBOrMoreAreRefusedFromTheirLength) {
  testsupport::TempDir dir;
  const std::string path = dir.File("big.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, Verbatim(Gray(2, 2), 4)));
  struct Size {
    off_t length;
    sgi_status status;
  };
  // The first two lengths lie on either side of the limit, 2147483647 and 2147483648. The third
  // keeps only 512 in its low 32 bits, so a length cut to 32 bits would pass for a small file.
  for (const Size& s : {Size{(off_t{1} << 31) - 1, SGI_OK}, Size{off_t{1} << 31, SGI_ERR_TOO_LARGE},
                        Size{(off_t{1} << 32) + 512, SGI_ERR_TOO_LARGE}}) {
    SCOPED_TRACE(s.length);
    // Sparse: the length without the blocks.
    ASSERT_EQ(truncate(path.c_str(), s.length), 0);
    // Room for the 2 x 2 image. Its samples stay at the front of the file however far truncate
    // extends it, so the length below the limit still reads.
    uint8_t memory[4] = {};
    const sgi_pixels target{memory, sizeof(memory), SGI_INTERLEAVED, 0, 0};
    sgi_error error{};
    EXPECT_EQ(sgi_read(nullptr, path.c_str(), &target, nullptr, nullptr, &error), s.status)
        << error.message;
    sgi_header header{};
    sgi_error headerError{};
    EXPECT_EQ(sgi_read_header(path.c_str(), &header, &headerError), s.status);
    // The length is given even for a refused file, and the largest one, 4294967808, needs more
    // than 32 bits.
    EXPECT_EQ(header.file_size, static_cast<int64_t>(s.length));
    if (s.status != SGI_OK) {
      const std::string expected = "cannot read " + path + ": too large: the file is " +
                                   std::to_string(s.length) +
                                   " bytes, and the module reads files below 2 GiB (2147483648 "
                                   "bytes): its file positions are 32-bit";
      EXPECT_EQ(std::string(error.message), expected);
      EXPECT_EQ(std::string(headerError.message), expected);
      // The refusal comes before the module has run, so there is no code from it.
      EXPECT_EQ(error.module_result, 0);
    }
  }
}

TEST(Words, ModesAndResultCodesByName) {
  EXPECT_STREQ(sgi_mode_name(SGI_MODE_BITMAP), "bitmap");
  EXPECT_STREQ(sgi_mode_name(SGI_MODE_GRAY), "gray");
  EXPECT_STREQ(sgi_mode_name(SGI_MODE_RGB), "RGB");
  EXPECT_STREQ(sgi_mode_name(SGI_MODE_GRAY16), "gray16");
  EXPECT_STREQ(sgi_mode_name(SGI_MODE_RGB16), "RGB16");
  // 2 is not the number of a mode, and an unknown number still gets a text.
  EXPECT_STREQ(sgi_mode_name(2), "unknown");
  // The codes the module writes to its result word.
  struct Code {
    int named;
    // The number is written out here, so a constant whose value changes fails the test.
    int value;
  };
  for (const Code& c :
       {Code{SGI_RESULT_OK, 0}, Code{SGI_RESULT_IO_FAILURE, -36}, Code{SGI_RESULT_END_OF_FILE, -39},
        Code{SGI_RESULT_OUT_OF_MEMORY, -108}, Code{SGI_RESULT_CANCELLED, -128},
        Code{SGI_RESULT_BAD_PARAMETERS, -30500}, Code{SGI_RESULT_CANNOT_READ, -30501}}) {
    EXPECT_EQ(c.named, c.value);
  }
  EXPECT_STREQ(sgi_module_result_text(SGI_RESULT_END_OF_FILE),
               "truncated: the file ends inside its header, tables or data");
  // The default module announces the largest image the header names.
  sgi_module_properties properties{};
  ASSERT_EQ(sgi_module_describe(nullptr, &properties, nullptr), SGI_OK);
  EXPECT_EQ(properties.max_columns, SGI_MAX_COLUMNS);
  EXPECT_EQ(properties.max_rows, SGI_MAX_ROWS);
  // `modes` has one bit for each mode, at the position given by the mode's number. Bitmap is not
  // asked for here.
  for (const int mode : {SGI_MODE_GRAY, SGI_MODE_RGB, SGI_MODE_GRAY16, SGI_MODE_RGB16})
    EXPECT_NE(properties.modes & (1u << mode), 0u) << sgi_mode_name(mode);
}

// The 16-bit levels a write keeps: the stored value of each sample, and the
// count of those that do not read back as written, against a write and a
// read through the module.
TEST(Words, SixteenBitLevelsThatSurviveAWrite) {
  testsupport::TempDir dir;
  for (const uint32_t maximum : {0u, 65535u, 32768u, 4095u, 1000u, 1u}) {
    SCOPED_TRACE(maximum);
    // A maximum of 0 stands for the full range of 65535.
    const uint32_t top = maximum != 0 ? maximum : 65535;
    std::vector<uint16_t> samples;
    // A wide range is sampled at every seventh level to keep the image small; a range of up to
    // 5000 is tried in full.
    for (uint32_t v = 0; v <= top; v += (top > 5000 ? 7 : 1))
      samples.push_back(static_cast<uint16_t>(v));
    // Steps of 7 stop at 65534 in the full range, so the top level is added by hand. In the ranges
    // taken in full it merely appears twice.
    samples.push_back(static_cast<uint16_t>(top));
    const int columns = static_cast<int>(samples.size());
    sgi_image image{columns, 1,
                    1,       16,
                    maximum, sgi_pixels{samples.data(), samples.size() * 2, SGI_INTERLEAVED, 0, 0}};
    const std::string path = dir.File("levels.sgi");
    // Laid out in rows of at most 1000.
    const int wide = columns > 1000 ? 1000 : columns;
    image.columns = wide;
    // Rounds up to whole rows: 1002 samples make 2 rows of 1000.
    image.rows = (columns + wide - 1) / wide;
    // Fills the last row with the top level, which is inside the range and so can be written.
    samples.resize(static_cast<size_t>(image.columns) * image.rows, static_cast<uint16_t>(top));
    // The resize may have moved the samples, so the pointer and the size have to be set again
    // after it. The size is in bytes, two for each sample.
    image.pixels.data = samples.data();
    image.pixels.size = samples.size() * 2;
    ASSERT_EQ(sgi_write(nullptr, path.c_str(), &image, SGI_STORAGE_VERBATIM, nullptr, nullptr),
              SGI_OK);
    std::vector<uint16_t> back(samples.size());
    const sgi_pixels target{back.data(), back.size() * 2, SGI_INTERLEAVED, 0, 0};
    ASSERT_EQ(sgi_read(nullptr, path.c_str(), &target, nullptr, nullptr, nullptr), SGI_OK);
    // The library's writes store every sample as it is.
    for (size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(back[i], samples[i]);
      // No sample here is above the maximum, so the stored value is the sample itself for every
      // range tried.
      ASSERT_EQ(sgi_stored_sample16(samples[i], maximum), samples[i]);
    }
    EXPECT_EQ(sgi_count_changed16(samples.data(), samples.size(), maximum), 0u);
    // What a host on the module's host range would have kept: those that
    // read back from the host range's stored value.
    size_t changed = 0;
    for (const uint16_t v : samples) {
      // Scales the stored value from 0..65535 back to 0..top. Adding 32767 before the division
      // rounds to the nearest level: with a top of 1, a stored 32767 gives 0 and 32768 gives 1.
      const uint64_t again =
          (uint64_t{sgi_stored_sample16_host_range(v, maximum)} * top + 32767) / 65535;
      changed += again != v ? 1 : 0;
    }
    // The library's count must match the one worked out sample by sample above.
    EXPECT_EQ(sgi_count_changed16_host_range(samples.data(), samples.size(), maximum), changed);
  }
  // The host range at full range: 32769 levels of 65536 survive; a range of
  // 32768 keeps all.
  std::vector<uint16_t> all(65536);
  for (size_t v = 0; v < all.size(); ++v) all[v] = static_cast<uint16_t>(v);
  // Each level occurs once in `all`, so the count of changed samples is also the count of lost
  // levels, 32767.
  EXPECT_EQ(sgi_count_changed16_host_range(all.data(), all.size(), 0), 65536u - 32769u);
  // The first 32769 entries are the levels 0 to 32768, the whole of that range.
  EXPECT_EQ(sgi_count_changed16_host_range(all.data(), 32769, 32768), 0u);
  EXPECT_EQ(sgi_count_changed16(all.data(), all.size(), 0), 0u);
  // Samples above the range: never back as written on the host range, and
  // refused by the library's writes.
  const uint16_t above[] = {1001, 5000, 1000};
  // Looks only at the first two samples, 1001 and 5000, which are both above 1000.
  EXPECT_EQ(sgi_count_changed16_host_range(above, 2, 1000), 2u);
  // Here the third sample is included too. It equals the maximum, is still inside the range and
  // adds nothing to the count.
  EXPECT_EQ(sgi_count_changed16(above, 3, 1000), 2u);
  // A sample above the range is stored as the maximum, which is why it counts as changed.
  EXPECT_EQ(sgi_stored_sample16(5000, 1000), 1000);
  // Without samples the count is 0, even though the length passed is 5.
  EXPECT_EQ(sgi_count_changed16(nullptr, 5, 0), 0u);
  EXPECT_EQ(sgi_count_changed16_host_range(nullptr, 5, 0), 0u);
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
