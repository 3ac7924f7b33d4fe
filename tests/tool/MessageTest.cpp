// What sgitool says when a file is not what it should be: one line naming
// the file and what is wrong with it in words ("truncated", "damaged", "not
// an SGI image", "too large: ..."), the module's own result code after the
// words; and `check --deep`, which reads every plane and packet, where
// plain `check` only looks at the first bytes.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::PutBe32;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunResult;
using tooltest::RunTool;

// A run-length gray 4 x 2 file: header, start table, length table, and two
// rows of one literal packet each. `cut` keeps only the first bytes;
// `badOffset` points row 1 past the end of the file.
std::vector<uint8_t> SmallRle(size_t cut, bool badOffset) {
  testsupport::HeaderFields f;
  f.storage = 1;
  f.dimension = 2;
  f.xsize = 4;
  f.ysize = 2;
  std::vector<uint8_t> bytes = testsupport::MakeHeader(f);
  const uint32_t data = 512 + 16;
  PutBe32(&bytes, data);
  PutBe32(&bytes, badOffset ? 100000 : data + 6);
  PutBe32(&bytes, 6);
  PutBe32(&bytes, 6);
  for (int row = 0; row < 2; ++row) {
    for (uint8_t b : {uint8_t{0x84}, uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4}, uint8_t{0}}) {
      bytes.push_back(static_cast<uint8_t>(b + (b != 0x84 && b != 0 ? row * 10 : 0)));
    }
  }
  if (cut < bytes.size()) bytes.resize(cut);
  return bytes;
}

// A header alone that claims a 30000 x 30000 RGBA image of 16-bit samples.
std::vector<uint8_t> HugeHeader() {
  testsupport::HeaderFields f;
  f.bpc = 2;
  f.dimension = 3;
  f.xsize = 30000;
  f.ysize = 30000;
  f.zsize = 4;
  f.pixmax = 65535;
  return testsupport::MakeHeader(f);
}

// A verbatim header alone, 10 x 10, with these planes and bytes per sample,
// and room behind it for one plane of 1-byte samples.
std::vector<uint8_t> HeaderOf(uint16_t xsize, uint16_t zsize, uint8_t bpc) {
  testsupport::HeaderFields f;
  f.xsize = xsize;
  f.ysize = 10;
  f.zsize = zsize;
  f.bpc = bpc;
  std::vector<uint8_t> bytes = testsupport::MakeHeader(f);
  if (zsize > 0) bytes.resize(bytes.size() + 300, 0);
  return bytes;
}

struct Message {
  const char* name;
  std::vector<uint8_t> (*bytes)();
  const char* file;
  std::vector<std::string> args;  // "IN" stands for the file, "OUT" for an output beside it
  int status;
  std::vector<std::string> pieces;  // each must appear in the one line
};

const Message Messages[] = {
    {"decode of an empty file",
     [] { return std::vector<uint8_t>{}; },
     "empty.sgi",
     {"decode", "IN", "OUT.pam"},
     1,
     {"/empty.sgi: truncated: the file is empty (result code -39)\n"}},
    {"encode of an empty file",
     [] { return std::vector<uint8_t>{}; },
     "empty.sgi",
     {"encode", "IN", "OUT.sgi"},
     1,
     {"/empty.sgi: truncated: the file is empty\n"}},
    {"info of a file holding the first byte of an SGI header",
     [] { return std::vector<uint8_t>{0x01}; },
     "one.sgi",
     {"info", "IN"},
     1,
     {"/one.sgi: truncated: the file ends inside its header (result code -39)\n"}},
    {"info of a short file that is no SGI header",
     [] {
       return std::vector<uint8_t>{'h', 'i', '\n'};
     },
     "short.sgi",
     {"info", "IN"},
     1,
     {"/short.sgi is not an SGI image (result code -30501)\n"}},
    {"info of a header of no planes",
     [] { return HeaderOf(10, 0, 1); },
     "z0.sgi",
     {"info", "IN"},
     1,
     {"/z0.sgi: the module describes an empty image: the header gives 10 x 10 "
      "pixels and 0 planes\n"}},
    {"decode of a header of no planes to PNG",
     [] { return HeaderOf(10, 0, 1); },
     "z0.sgi",
     {"decode", "IN", "OUT.png"},
     1,
     {"/z0.sgi: the module describes an empty image"}},
    {"decode of 3-byte samples",
     [] { return HeaderOf(10, 1, 3); },
     "bpc3.sgi",
     {"decode", "IN", "OUT.pgm"},
     1,
     {"/bpc3.sgi: unsupported sample size: bpc 3", "(result code -30501)"}},
    {"info of a PNG",
     [] { return std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}; },
     "photo.png",
     {"info", "IN"},
     1,
     {"photo.png is a PNG image, not an SGI image", "(result code -30501)"}},
    {"decode of a file cut inside its tables",
     [] { return SmallRle(512 + 6, false); },
     "cut.sgi",
     {"decode", "IN", "OUT.pgm"},
     1,
     {"cut.sgi", "truncated", "(result code -39)"}},
    {"decode of a file cut inside its packed data",
     [] { return SmallRle(512 + 16 + 8, false); },
     "cut.sgi",
     {"decode", "IN", "OUT.pgm"},
     1,
     {"cut.sgi", "truncated", "(result code -30501)"}},
    {"decode of a file with a row outside it",
     [] { return SmallRle(10000, true); },
     "bad.sgi",
     {"decode", "IN", "OUT.pgm"},
     1,
     {"bad.sgi", "damaged", "(result code -30501)"}},
    {"decode of a header claiming 8 GiB, with the default limit",
     HugeHeader,
     "huge.sgi",
     {"decode", "IN", "OUT.pam"},
     1,
     // The module's plane and the three planes sgitool holds while the
     // last is written out from the module's buffer.
     {"huge.sgi", "too large: 30000 x 30000 x 4 needs 6.7 GiB, the limit is",
      "(see --max-memory)"}},
    {"info of that header within 1 GiB",
     HugeHeader,
     "huge.sgi",
     {"info", "--max-memory", "1G", "IN"},
     1,
     {"too large: 30000 x 30000 x 4 needs 1.7 GiB, the limit is 1 GiB (see --max-memory)"}},
    {"encode of a PAM above --max-memory",
     [] {
       const std::string header = "P7\nWIDTH 2000\nHEIGHT 1000\nDEPTH 3\nMAXVAL 255\nENDHDR\n";
       std::vector<uint8_t> bytes(header.size() + 2000 * 1000 * 3, 9);
       for (size_t i = 0; i < header.size(); ++i) bytes[i] = static_cast<uint8_t>(header[i]);
       return bytes;
     },
     "big.pam",
     {"encode", "--max-memory=5M", "IN", "OUT.sgi"},
     1,
     {"big.pam",
      "too large: 2000 x 1000 x 3 needs 5.7 MiB, the limit is 5 MiB (see --max-memory)"}},
    {"decode of a 16-bit image to JPEG",
     [] { return tooltest::VerbatimSgi(tooltest::Pattern(4, 4, 1, 65535, 1), 2, 65535, 2); },
     "deep.sgi",
     {"decode", "IN", "OUT.jpg"},
     1,
     {"a JPEG holds 8-bit samples and this image has 16-bit ones; give --depth 8"}},
    // Small sizes in units that show them, the same form on decode and on
    // encode (where the reader and the module's write each have a check).
    // A decode counts its output's writer too (the PNG's rows).
    {"decode of a small image within 1K",
     [] { return tooltest::VerbatimSgi(tooltest::Pattern(64, 48, 3, 255, 1), 1, 255, 3); },
     "rgb.sgi",
     {"decode", "--max-memory", "1K", "IN", "OUT.png"},
     1,
     {"too large: 64 x 48 x 3 needs 28.1 KiB, the limit is 1 KiB (see --max-memory)\n"}},
    {"decode of a small image within 1000 bytes",
     [] { return tooltest::VerbatimSgi(tooltest::Pattern(64, 48, 3, 255, 1), 1, 255, 3); },
     "rgb.sgi",
     {"decode", "--max-memory", "1000", "IN", "OUT.png"},
     1,
     {"too large: 64 x 48 x 3 needs 28.1 KiB, the limit is 1000 B (see --max-memory)\n"}},
    // The whole job from the header, before any pixel is decoded: a PAM is
    // read a plane at a time into the module's buffer, so the module's
    // plane and its run-length tables and one plane's room for packed rows.
    {"encode of a small PAM within 1K",
     [] { return tooltest::PnmBytes(tooltest::Pattern(64, 48, 3, 255, 1), true); },
     "rgb.pam",
     {"encode", "--max-memory", "1K", "IN", "OUT.sgi"},
     1,
     {"too large: 64 x 48 x 3 needs 10.1 KiB, the limit is 1 KiB (see --max-memory)\n"}},
    {"encode of a small PAM within 10K, run-length",
     [] { return tooltest::PnmBytes(tooltest::Pattern(64, 48, 3, 255, 1), true); },
     "rgb.pam",
     {"encode", "--max-memory", "10K", "IN", "OUT.sgi"},
     1,
     {"too large: 64 x 48 x 3 needs 10.1 KiB, the limit is 10 KiB (see --max-memory)\n"}},
};

TEST(ToolMessages, EachFailureSaysWhatIsWrongInOneLine) {
  for (const Message& m : Messages) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    ASSERT_TRUE(WriteBytes(dir.File(m.file), m.bytes()));
    std::vector<std::string> args;
    for (const std::string& a : m.args) {
      if (a == "IN") {
        args.push_back(dir.File(m.file));
      } else if (a.rfind("OUT", 0) == 0) {
        args.push_back(dir.File("out" + a.substr(3)));
      } else {
        args.push_back(a);
      }
    }
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, m.status) << r.err;
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("sgitool: ", 0), 0u) << r.err;
    for (const std::string& piece : m.pieces) {
      EXPECT_NE(r.err.find(piece), std::string::npos) << "missing \"" << piece << "\" in " << r.err;
    }
    if (m.args[0] == "info" && r.err.find("not an SGI image") == std::string::npos) {
      // info shows the header as far as the file holds one, then the
      // reason, in the words of the line on stderr.
      EXPECT_NE(r.out.find("\nmagic: "), std::string::npos) << r.out;
      const size_t reason = r.out.rfind("\nerror: ");
      ASSERT_NE(reason, std::string::npos) << r.out;
      const std::string words = r.out.substr(reason + 8);
      EXPECT_EQ(words.find('\n'), words.size() - 1) << r.out;
      EXPECT_NE(r.err.find(": " + words), std::string::npos) << r.err << " / " << words;
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 1u);
  }
}

// The memory check comes before the module takes any block: under an
// address-space limit far below the claimed image, the refusal is still
// the size message, not the module's out-of-memory code.
TEST(ToolMessages, MemoryRefusalNeedsNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
#endif
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("huge.sgi"), HugeHeader()));
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = rlim_t{1} << 30;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  const RunResult r =
      RunTool({"decode", "--max-memory", "2G", dir.File("huge.sgi"), dir.File("out.pam")});
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("too large: 30000 x 30000 x 4 needs 6.7 GiB, the limit is 2 GiB"),
            std::string::npos)
      << r.err;
}

// A PNG whose header claims width x height RGB 16-bit, and an empty data
// chunk after it: the rows it promises are never there.
std::vector<uint8_t> PngHeaderClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> chunk;
  PutBe32(&chunk, 13);
  for (const char c : {'I', 'H', 'D', 'R'}) chunk.push_back(static_cast<uint8_t>(c));
  PutBe32(&chunk, width);
  PutBe32(&chunk, height);
  for (const uint8_t v : {16, 2, 0, 0, 0}) chunk.push_back(v);  // 16-bit RGB
  PutBe32(&chunk, static_cast<uint32_t>(crc32(0, chunk.data() + 4, 4 + 13)));
  // The image data begins (empty), so a reader gets past the header.
  PutBe32(&chunk, 0);
  for (const char c : {'I', 'D', 'A', 'T'}) chunk.push_back(static_cast<uint8_t>(c));
  PutBe32(&chunk, static_cast<uint32_t>(crc32(0, chunk.data() + chunk.size() - 4, 4)));
  bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  return bytes;
}

// A little-endian TIFF whose one directory claims width x height RGB
// 16-bit in one strip, with almost no data behind it.
std::vector<uint8_t> TiffHeaderClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto u16 = [&b](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  const auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t bitsAt = 8 + 2 + 9 * 12 + 4;  // three shorts after the directory
  const Entry entries[] = {{256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 3, bitsAt},
                           {259, 3, 1, 1},     {262, 3, 1, 2},      {273, 4, 1, bitsAt + 6},
                           {277, 3, 1, 3},     {278, 4, 1, height}, {279, 4, 1, 16}};
  u16(9);
  for (const Entry& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    if (e.type == 3 && e.count == 1) {
      u16(e.value);
      u16(0);
    } else {
      u32(e.value);
    }
  }
  u32(0);
  for (int i = 0; i < 3; ++i) u16(16);
  b.resize(b.size() + 16, 0);
  return b;
}

// The readers' bound on an image's bytes comes from --max-memory: a small
// file claiming 30000 x 30000 RGB 16-bit (5 GiB of image, 8.7 GiB for the
// whole encode: the image, the module's plane and its packed data, at most
// 2 GiB) is refused from its header, under an address-space limit where
// allocating it would fail.
TEST(ToolMessages, EncodeRefusesAHugeClaimBeforeAllocatingIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
#endif
  TempDir dir;
  struct Case {
    const char* file;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {{"huge.png", PngHeaderClaiming(30000, 30000)},
                        {"huge.tif", TiffHeaderClaiming(30000, 30000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(WriteBytes(dir.File(c.file), c.bytes));
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = rlim_t{1} << 30;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    const RunResult r =
        RunTool({"encode", "--max-memory", "2G", dir.File(c.file), dir.File("out.sgi")});
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("too large: 30000 x 30000 x 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("needs 8.7 GiB, the limit is 2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(see --max-memory)"), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::FileExists(dir.File("out.sgi")));
  }
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 2u);
}

// The module's file positions are 32-bit: an SGI file of 2 GiB or more
// (here sparse) is refused from its header and length before any plane is
// read, and an image whose SGI file would reach 2 GiB is refused from the
// input's header before it is decoded. info still shows the header.
TEST(ToolMessages, FilesOfTwoGibibytesAreRefusedFromTheHeader) {
  TempDir dir;
  testsupport::HeaderFields f;
  f.xsize = 30000;
  f.ysize = 30000;
  f.zsize = 3;
  const std::vector<uint8_t> header = testsupport::MakeHeader(f);
  ASSERT_TRUE(WriteBytes(dir.File("big.sgi"), header));
  const off_t size = 512 + off_t{30000} * 30000 * 3;
  ASSERT_EQ(truncate(dir.File("big.sgi").c_str(), size), 0);
  const std::string words = "too large: the file is " + std::to_string(size) +
                            " bytes, and the module reads files below 2 GiB (2147483648 bytes): "
                            "its file positions are 32-bit";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"decode", "--max-memory", "100G", dir.File("big.sgi"),
                                 dir.File("out.pam")},
        {"encode", "--max-memory", "100G", dir.File("big.sgi"), dir.File("out.sgi")},
        {"check", "--deep", "--max-memory", "100G", dir.File("big.sgi")},
        {"info", dir.File("big.sgi")}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = RunTool(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE((r.err + r.out).find(words), std::string::npos) << r.err << r.out;
    EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 1u);
  }
  const RunResult info = RunTool({"info", "--json", dir.File("big.sgi")});
  EXPECT_NE(info.out.find("\"xsize\": 30000"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"error\": \"" + words + "\""), std::string::npos) << info.out;

  // 30000 x 30000 RGB would make a file of 2.5 GiB: refused before the PNG
  // is decoded (the claim has no pixels behind it, which a decode would
  // find first).
  ASSERT_TRUE(WriteBytes(dir.File("claim.png"), PngHeaderClaiming(30000, 30000)));
  const RunResult encode = RunTool(
      {"encode", "--verbatim", "--max-memory", "100G", dir.File("claim.png"), dir.File("out.sgi")});
  EXPECT_EQ(encode.exitCode, 1);
  EXPECT_NE(encode.err.find("too large: 30000 x 30000 x 3 samples of 16 bits take 5400000512 "
                            "bytes, and the module writes files below 2 GiB"),
            std::string::npos)
      << encode.err;
  EXPECT_FALSE(testsupport::FileExists(dir.File("out.sgi")));
}

// A JPEG whose frame claims width x height RGB, cut after its scan header:
// sgitool's own small JPEG with the frame's size changed.
std::vector<uint8_t> JpegHeaderClaiming(const TempDir& dir, uint16_t width, uint16_t height) {
  WriteBytes(dir.File("small.sgi"),
             tooltest::VerbatimSgi(tooltest::Pattern(16, 16, 3, 255, 1), 1, 255, 3));
  RunTool({"decode", "-q", dir.File("small.sgi"), dir.File("small.jpg")});
  std::vector<uint8_t> b = ReadBytes(dir.File("small.jpg"));
  unlink(dir.File("small.sgi").c_str());
  unlink(dir.File("small.jpg").c_str());
  for (size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      b[i + 5] = static_cast<uint8_t>(height >> 8);
      b[i + 6] = static_cast<uint8_t>(height);
      b[i + 7] = static_cast<uint8_t>(width >> 8);
      b[i + 8] = static_cast<uint8_t>(width);
    }
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      b.resize(i + 2 + ((size_t{b[i + 2]} << 8) | b[i + 3]) + 16);
      break;
    }
  }
  return b;
}

// Every input format sgitool reads is checked against --max-memory from its
// header, for the whole job, before anything is decoded: a few bytes
// claiming 20000 x 20000 RGB are refused with what the encode would need,
// under an address-space limit where decoding them would fail.
TEST(ToolMessages, EveryInputFormatIsCheckedFromItsHeader) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
#endif
  TempDir dir;
  testsupport::HeaderFields sgi;
  sgi.bpc = 2;
  sgi.xsize = 20000;
  sgi.ysize = 20000;
  sgi.zsize = 3;
  sgi.pixmax = 65535;
  const std::string pam = "P7\nWIDTH 20000\nHEIGHT 20000\nDEPTH 3\nMAXVAL 65535\nENDHDR\n";
  struct Case {
    const char* file;
    std::vector<uint8_t> bytes;
    const char* needs;  // the image, the module's plane, its run-length tables and one
                        // plane's room for packed rows
  };
  const Case cases[] = {
      {"claim.png", PngHeaderClaiming(20000, 20000), "4.5 GiB"},
      {"claim.tif", TiffHeaderClaiming(20000, 20000), "4.5 GiB"},
      // Read a plane at a time into the module's buffer: no image.
      {"claim.pam", std::vector<uint8_t>(pam.begin(), pam.end()), "2.2 GiB"},
      {"claim.sgi", testsupport::MakeHeader(sgi), "4.5 GiB"},
      {"claim.jpg", JpegHeaderClaiming(dir, 20000, 20000), "2.2 GiB"},  // 8-bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(WriteBytes(dir.File(c.file), c.bytes));
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = rlim_t{1} << 30;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    const RunResult r =
        RunTool({"encode", "--max-memory", "1G", dir.File(c.file), dir.File("out.sgi")});
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(std::string("too large: 20000 x 20000 x 3 needs ") + c.needs +
                         ", the limit is 1 GiB (see --max-memory)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(testsupport::FileExists(dir.File("out.sgi")));
  }
}

// Plain check answers from the first bytes; --deep reads everything.
TEST(ToolCheck, DeepCheckReadsEveryPlaneAndPacket) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.pam"),
                         tooltest::PnmBytes(tooltest::Pattern(60, 30, 3, 255, 4), true)));
  ASSERT_EQ(RunTool({"encode", "-q", dir.File("in.pam"), dir.File("good.sgi")}).exitCode, 0);
  std::vector<uint8_t> cut = ReadBytes(dir.File("good.sgi"));
  cut.resize(cut.size() * 3 / 4);
  ASSERT_TRUE(WriteBytes(dir.File("cut.sgi"), cut));
  ASSERT_TRUE(WriteBytes(dir.File("bad.sgi"), SmallRle(10000, true)));
  ASSERT_TRUE(WriteBytes(dir.File("tables.sgi"), SmallRle(512 + 6, false)));
  ASSERT_TRUE(WriteBytes(dir.File("z0.sgi"), HeaderOf(10, 0, 1)));
  ASSERT_TRUE(WriteBytes(dir.File("wide.sgi"), HeaderOf(30001, 1, 1)));
  ASSERT_TRUE(WriteBytes(dir.File("bpc3.sgi"), HeaderOf(10, 1, 3)));
  ASSERT_TRUE(WriteBytes(dir.File("empty.sgi"), {}));
  struct Case {
    const char* file;
    int quick;
    int deep;
    const char* deepSays;
  };
  const Case cases[] = {
      {"good.sgi", 0, 0, "SGI image, every plane reads"},
      {"cut.sgi", 0, 1, "truncated"},
      {"tables.sgi", 0, 1, "truncated"},
      {"bad.sgi", 0, 1, "damaged"},
      // Read, and unusable: every one a failure of the file with its reason.
      {"z0.sgi", 0, 1,
       "the module describes an empty image: the header gives 10 x 10 pixels and 0"},
      {"wide.sgi", 0, 1, "the image is 30001 x 10 pixels, larger than the module takes"},
      {"bpc3.sgi", 0, 1, "unsupported sample size: bpc 3"},
      {"empty.sgi", 1, 1, "truncated: the file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult quick = RunTool({"check", dir.File(c.file)});
    EXPECT_EQ(quick.exitCode, c.quick) << quick.err;
    const RunResult deep = RunTool({"check", "--deep", dir.File(c.file)});
    EXPECT_EQ(deep.exitCode, c.deep) << deep.err;
    EXPECT_EQ(deep.out.rfind(dir.File(c.file) + ": ", 0), 0u) << deep.out;
    EXPECT_NE(deep.out.find(c.deepSays), std::string::npos) << deep.out;
    EXPECT_EQ(tooltest::LineCount(deep.out), 1) << deep.out;
    EXPECT_EQ(deep.err, "");
  }
  // Several files at once: one line each, the worst status.
  const RunResult all =
      RunTool({"check", "--deep", dir.File("good.sgi"), dir.File("bad.sgi"), dir.File("in.pam")});
  EXPECT_EQ(all.exitCode, 1);
  EXPECT_EQ(tooltest::LineCount(all.out), 3) << all.out;
  const RunResult missing = RunTool({"check", dir.File("good.sgi"), dir.File("missing.sgi")});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(tooltest::LineCount(missing.out), 1) << missing.out;
  EXPECT_EQ(tooltest::LineCount(missing.err), 1) << missing.err;
}

}  // namespace

#endif
