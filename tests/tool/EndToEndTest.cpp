// sgitool end to end: the built program run as a subprocess on real files,
// with the real module beside it.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunResult;
using tooltest::RunTool;
using tooltest::Samples;

// 16-bit samples are stored as they are, their MAXVAL as pixmax, which a
// decode gives back; 8-bit ones are scaled to 0..255.
Samples Expected(const Samples& input, int bits) {
  Samples out = input;
  if (bits == 16) return out;
  // Only the copy's maximum changes here; the next line still divides by input.maxval, the maximum
  // the samples were written with.
  out.maxval = 255;
  // Adding half the divisor rounds to the nearest value instead of down. With maxval 100, a sample
  // of 50 becomes (12750 + 50) / 100 = 128, where plain division would give 127. With maxval 255
  // samples come out unchanged.
  for (uint32_t& v : out.values) v = (v * 255 + input.maxval / 2) / input.maxval;
  return out;
}

// Compares geometry first and samples second. The ASSERT lines leave this helper at the first
// mismatch of width, height or channels, because an index would then mean different pixels in the
// two images. They return from this function alone, so the calling test carries on with its later
// checks.
void ExpectSameSamples(const Samples& expected, const Samples& actual, const std::string& what) {
  ASSERT_EQ(expected.width, actual.width) << what;
  ASSERT_EQ(expected.height, actual.height) << what;
  ASSERT_EQ(expected.channels, actual.channels) << what;
  EXPECT_EQ(expected.maxval, actual.maxval) << what;
  size_t wrong = 0;
  for (size_t i = 0; i < expected.values.size(); ++i) {
    // The increment sits behind the &&, so it runs for differing samples only. The count therefore
    // covers all differences while messages stop after three: five wrong samples give three lines
    // here and a final 5 against 0 below.
    if (expected.values[i] != actual.values[i] && wrong++ < 3) {
      ADD_FAILURE() << what << ": sample " << i << " is " << actual.values[i] << ", expected "
                    << expected.values[i];
    }
  }
  EXPECT_EQ(wrong, 0u) << what;
}

// Decodes to PAM, which takes the plane counts used in these tests, and parses the result into
// image. A bad exit status or text on stderr is recorded without stopping; the return value tells
// whether the PAM could be parsed, so callers wrap the call in ASSERT_TRUE before they use image.
bool DecodePam(const std::string& sgi, const std::string& pam, Samples* image) {
  const RunResult r = RunTool({"decode", "--quiet", sgi, pam});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return tooltest::ParsePnm(ReadBytes(pam), image);
}

// ---- every input format, both storage methods, decoded back ----

enum class Input { Png, Pgm, Ppm, Pam };

struct RoundTrip {
  const char* name;
  Input input;
  // The sample depth the SGI file must end up with, 8 or 16. The test compares header byte 3 with
  // bits / 8 and passes the same number to --depth.
  int bits;
  uint32_t planes;
  // The largest sample value of the input. For PGM, PPM and PAM it also settles the depth: rows
  // with a maxval up to 255 expect 8 bits and rows from 256 up expect 16.
  uint32_t maxval;
};

// A new row must keep bits and maxval in step, and a PNG row may have at most 4 planes, because
// planes picks its colour type. Two rows sit on edges: pam16_4 uses 256, the smallest maxval that
// needs two bytes, and pam8_7 has more planes than a PNG can hold.
const RoundTrip RoundTrips[] = {
    {"png_gray8", Input::Png, 8, 1, 255},
    {"png_gray_alpha8", Input::Png, 8, 2, 255},
    {"png_rgb8", Input::Png, 8, 3, 255},
    {"png_rgba8", Input::Png, 8, 4, 255},
    {"png_gray16", Input::Png, 16, 1, 65535},
    {"png_gray_alpha16", Input::Png, 16, 2, 65535},
    {"png_rgb16", Input::Png, 16, 3, 65535},
    {"png_rgba16", Input::Png, 16, 4, 65535},
    {"pgm8", Input::Pgm, 8, 1, 255},
    {"pgm8_maxval100", Input::Pgm, 8, 1, 100},
    {"pgm16_maxval1000", Input::Pgm, 16, 1, 1000},
    {"ppm8", Input::Ppm, 8, 3, 255},
    {"ppm16", Input::Ppm, 16, 3, 65535},
    {"pam8_1", Input::Pam, 8, 1, 255},
    {"pam8_2", Input::Pam, 8, 2, 255},
    {"pam8_3", Input::Pam, 8, 3, 255},
    {"pam8_4", Input::Pam, 8, 4, 255},
    {"pam16_1", Input::Pam, 16, 1, 65535},
    {"pam16_2", Input::Pam, 16, 2, 4095},
    {"pam16_3", Input::Pam, 16, 3, 65535},
    {"pam16_4", Input::Pam, 16, 4, 256},
    {"pam8_7", Input::Pam, 8, 7, 255},
};

// Runs each row of the table once per storage method. The input is written, encoded and checked in
// its raw header, then decoded to PAM and, where it applies, to its own format, and at last
// encoded and decoded again with --depth so that the bytes can be compared.
TEST(ToolRoundTrip, EveryInputFormatAndStorageDecodesBack) {
  // Indexed by planes - 1, so the order must follow the channel count: 1 gray, 2 gray with alpha,
  // 3 RGB, 4 RGBA.
  static const int colorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                   PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  // Indexed by the numeric value of Input, so this list and the enum must keep the same order.
  static const char* const extensions[] = {".png", ".pgm", ".ppm", ".pam"};
  for (const RoundTrip& c : RoundTrips) {
    for (bool rle : {true, false}) {
      const std::string what = std::string(c.name) + (rle ? " rle" : " verbatim");
      SCOPED_TRACE(what);
      TempDir dir;
      // Width and height differ, so an exchange of the two would show up in the comparisons. The
      // last argument varies with planes and depth: 3 planes of 8 bits give 3 * 7 + 8 = 29.
      const Samples input = tooltest::Pattern(37, 23, c.planes, c.maxval, c.planes * 7 + c.bits);
      const std::string in = dir.File(std::string("in") + extensions[static_cast<int>(c.input)]);
      if (c.input == Input::Png) {
        ASSERT_TRUE(tooltest::WritePng(in, input, colorTypes[c.planes - 1], c.bits));
      } else {
        ASSERT_TRUE(WriteBytes(in, tooltest::PnmBytes(input, c.input == Input::Pam)));
      }
      const std::string sgi = dir.File("out.sgi");
      const RunResult encoded = RunTool({"encode", in, sgi, rle ? "--rle" : "--verbatim"});
      ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
      // No progress bar (stderr is not a terminal), and no note: every
      // 16-bit sample comes back exactly.
      EXPECT_EQ(encoded.err, "");
      const std::vector<uint8_t> file = ReadBytes(sgi);
      // An SGI header takes 512 bytes. This has to be an ASSERT, since the lines below index into
      // the header and would read past the end of a shorter file.
      ASSERT_GE(file.size(), 512u);
      // Byte 2 of the header is the storage method, byte 3 the bytes per sample, and bytes 10 and
      // 11 the plane count with the high byte first. Seven planes are stored as 0, 7, which gives
      // (0 << 8) | 7 = 7.
      EXPECT_EQ(file[2], rle ? 1 : 0);
      EXPECT_EQ(file[3], c.bits / 8);
      EXPECT_EQ((file[10] << 8) | file[11], static_cast<int>(c.planes));

      const Samples expected = Expected(input, c.bits);
      Samples decoded;
      ASSERT_TRUE(DecodePam(sgi, dir.File("back.pam"), &decoded));
      ExpectSameSamples(expected, decoded, what + " as PAM");

      // Back to the input's own format where it holds the planes.
      if (c.input == Input::Png) {
        // PNG is read back through a separate reader that also reports the bit depth, so a 16-bit
        // image that was quietly reduced to 8 bits would fail even if its picture looked right.
        const RunResult r = RunTool({"decode", sgi, dir.File("back.png")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Samples png;
        int depth = 0;
        ASSERT_TRUE(tooltest::ReadPng(dir.File("back.png"), &png, &depth));
        EXPECT_EQ(depth, c.bits);
        ExpectSameSamples(expected, png, what + " as PNG");
      } else if (c.input != Input::Pam) {
        // Reached for PGM and PPM inputs. PAM is left out because the decode to back.pam above has
        // already covered it.
        const std::string back =
            dir.File(std::string("back") + extensions[static_cast<int>(c.input)]);
        const RunResult r = RunTool({"decode", sgi, back});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Samples pnm;
        ASSERT_TRUE(tooltest::ParsePnm(ReadBytes(back), &pnm));
        ExpectSameSamples(expected, pnm, what + " as PNM");
      }

      // --depth of the image's own depth changes nothing, but makes sgitool
      // read the whole image first (on encode) and hold every plane before
      // writing (on decode): the paths that write from the module's buffer
      // and read a PNM a plane at a time give the same bytes.
      const std::string depth = std::to_string(c.bits);
      const std::string whole = dir.File("whole.sgi");
      const RunResult wholeEncoded =
          RunTool({"encode", in, whole, rle ? "--rle" : "--verbatim", "--depth", depth});
      ASSERT_EQ(wholeEncoded.exitCode, 0) << wholeEncoded.err;
      EXPECT_EQ(wholeEncoded.err, encoded.err);
      EXPECT_EQ(ReadBytes(whole), file);
      for (const char* kind : {".pam", ".png", ".tif"}) {
        // PAM is compared for all plane counts, PNG and TIFF for up to 4. The 7-plane row
        // therefore goes through this loop with .pam alone.
        if (std::string(kind) != ".pam" && c.planes > 4) continue;
        const std::string lent = dir.File(std::string("lent") + kind);
        const std::string held = dir.File(std::string("held") + kind);
        // The two commands differ in --depth and the output name alone, so a difference in the
        // files can be put down to the path taken inside the tool.
        const RunResult a = RunTool({"decode", "-q", sgi, lent});
        const RunResult b = RunTool({"decode", "-q", "--depth", depth, sgi, held});
        ASSERT_EQ(a.exitCode, 0) << a.err;
        ASSERT_EQ(b.exitCode, 0) << b.err;
        EXPECT_EQ(ReadBytes(lent), ReadBytes(held)) << kind;
      }
    }
  }
}

// ---- 16-bit files of other tools: MAXVAL from pixmax, PNG scaled ----

TEST(ToolDecode, SixteenBitMaxvalFollowsPixmaxOnlyWhenSamplesFit) {
  // Both outputs are tested from one file per case. PAM can state its own maximum and so must hold
  // the stored samples unscaled, while 16-bit PNG has a fixed range and needs them stretched to
  // 65535.
  struct Case {
    const char* name;
    uint32_t pixmax;
    uint32_t top;  // the largest sample in the file
    // The MAXVAL the PAM must carry. In these cases it equals pixmax when pixmax lies in
    // 256..65535 and no sample exceeds it, and is 65535 otherwise: 1000 with a sample of 1001
    // gives 65535, and so do 0 and 70000.
    uint32_t maxval;
  };
  const Case cases[] = {
      {"pixmax 4095", 4095, 4095, 4095},
      {"pixmax 256", 256, 200, 256},
      {"pixmax 255 over 16-bit samples", 255, 3000, 65535},
      {"a sample above pixmax", 1000, 1001, 65535},
      {"pixmax above 65535", 70000, 5000, 65535},
      {"pixmax 0", 0, 10, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Samples image = tooltest::Pattern(9, 5, 3, c.top, 3);
    // Puts the largest value into the image for certain, whatever the pattern holds. The case with
    // pixmax 1000 depends on this: without a sample of 1001 nothing would exceed pixmax and
    // another MAXVAL would be right.
    image.values[4] = c.top;
    ASSERT_TRUE(WriteBytes(dir.File("in.sgi"), tooltest::VerbatimSgi(image, 2, c.pixmax, 3)));
    Samples pam;
    ASSERT_TRUE(DecodePam(dir.File("in.sgi"), dir.File("out.pam"), &pam));
    Samples expected = image;
    // Only the maximum is replaced; the sample values stay as stored, because a changed MAXVAL
    // must not bring any scaling with it.
    expected.maxval = c.maxval;
    ExpectSameSamples(expected, pam, "PAM unscaled");

    const RunResult r = RunTool({"decode", "-q", dir.File("in.sgi"), dir.File("out.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Samples png;
    int depth = 0;
    ASSERT_TRUE(tooltest::ReadPng(dir.File("out.png"), &png, &depth));
    EXPECT_EQ(depth, 16);
    Samples scaled = image;
    scaled.maxval = 65535;
    for (uint32_t& v : scaled.values) {
      // Scales from the expected MAXVAL, not from pixmax, and rounds to nearest. With pixmax 256 a
      // sample of 200 becomes (200 * 65535 + 128) / 256 = 51199. Where the MAXVAL is already
      // 65535, samples stay the same.
      v = static_cast<uint32_t>((uint64_t{v} * 65535 + c.maxval / 2) / c.maxval);
    }
    ExpectSameSamples(scaled, png, "PNG scaled");
  }
}

// ---- PNG variants are expanded on input ----

TEST(ToolEncode, ExpandsPaletteLowBitGrayAndTransparency) {
  struct Case {
    const char* name;
    int colorType;
    int bitDepth;
    // Channels counts samples per pixel in the PNG, planes those after expansion. A palette image
    // has one index per pixel but yields 3 planes, or 4 when it carries transparency.
    uint32_t channels;  // as written
    std::vector<uint8_t> palette;
    std::vector<uint8_t> alpha;
    bool interlace;
    uint32_t planes;  // after expansion
  };
  // Four RGB entries, so valid indexes are 0 to 3: black, (255, 0, 0), (0, 128, 255) and (17, 34,
  // 51). The last has three different values, so swapped components would show.
  const std::vector<uint8_t> palette = {0, 0, 0, 255, 0, 0, 0, 128, 255, 17, 34, 51};
  const Case cases[] = {
      {"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8, 1, palette, {}, false, 3},
      {"palette 4-bit with transparency",
       PNG_COLOR_TYPE_PALETTE,
       4,
       1,
       palette,
       {0, 100},
       false,
       4},
      {"palette 2-bit interlaced", PNG_COLOR_TYPE_PALETTE, 2, 1, palette, {}, true, 3},
      {"gray 1-bit", PNG_COLOR_TYPE_GRAY, 1, 1, {}, {}, false, 1},
      {"gray 2-bit", PNG_COLOR_TYPE_GRAY, 2, 1, {}, {}, false, 1},
      {"gray 4-bit", PNG_COLOR_TYPE_GRAY, 4, 1, {}, {}, false, 1},
      {"gray+alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, {}, {}, false, 2},
      {"rgb 8-bit interlaced", PNG_COLOR_TYPE_RGB, 8, 3, {}, {}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Palette images are limited to index 3, the last entry, even at 4 or 8 bits where larger
    // numbers would fit. Gray and RGB use the full range of their depth: 2 bits give 3, 8 bits
    // give 255.
    const uint32_t top = c.colorType == PNG_COLOR_TYPE_PALETTE ? 3 : (1u << c.bitDepth) - 1;
    const Samples input = tooltest::Pattern(13, 11, c.channels, top, 5);
    ASSERT_TRUE(tooltest::WritePng(dir.File("in.png"), input, c.colorType, c.bitDepth, c.palette,
                                   c.alpha, c.interlace));
    const RunResult r = RunTool({"encode", "-q", dir.File("in.png"), dir.File("out.sgi")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Samples expected;
    expected.width = input.width;
    expected.height = input.height;
    expected.channels = c.planes;
    expected.maxval = 255;
    // Builds the expected image pixel by pixel with the planes interleaved, the same order that
    // ExpectSameSamples walks through.
    for (size_t i = 0; i < size_t{input.width} * input.height; ++i) {
      if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
        const uint32_t index = input.values[i];
        for (int k = 0; k < 3; ++k) expected.values.push_back(c.palette[index * 3 + k]);
        // A PNG may list fewer alpha values than colours, and the rest count as opaque. With {0,
        // 100}, index 0 gets 0, index 1 gets 100, and indexes 2 and 3 get 255.
        if (c.planes == 4) expected.values.push_back(index < c.alpha.size() ? c.alpha[index] : 255);
      } else {
        for (uint32_t k = 0; k < c.channels; ++k) {
          const uint32_t v = input.values[i * c.channels + k];
          // No rounding is needed, because 255 divides evenly by 1, 3 and 15, the maxima of 1, 2
          // and 4 bits. A 2-bit sample of 2 becomes 2 * 255 / 3 = 170, a 4-bit sample of 7 becomes
          // 119.
          expected.values.push_back(c.bitDepth == 8 ? v : v * 255 / top);
        }
      }
    }
    Samples decoded;
    ASSERT_TRUE(DecodePam(dir.File("out.sgi"), dir.File("back.pam"), &decoded));
    ExpectSameSamples(expected, decoded, c.name);
  }
}

// ---- info and check ----

TEST(ToolInfo, PrintsHeaderAndTheModulesDescription) {
  TempDir dir;
  Samples image = tooltest::Pattern(3, 2, 2, 4095, 1);
  // Samples of two bytes in 2 planes of 3 x 2 take 24 bytes, which with the 512-byte header makes
  // the file_size of 536 expected below. One row of 3 samples takes the 6 bytes shown as
  // row_stride.
  std::vector<uint8_t> bytes = tooltest::VerbatimSgi(image, 2, 4095, 3);
  const char name[] = "gradient";
  // The image name field begins at byte 24 of the header. The - 1 leaves out the literal's
  // terminating zero, so 8 bytes are copied.
  std::copy(name, name + sizeof(name) - 1, bytes.begin() + 24);
  ASSERT_TRUE(WriteBytes(dir.File("a.sgi"), bytes));
  const RunResult r = RunTool({"info", dir.File("a.sgi")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, not pieces of it, so wording, order and number of lines are all
  // fixed here. A field added to info needs a line in this string.
  EXPECT_EQ(r.out, "file: " + dir.File("a.sgi") +
                       "\n"
                       "file_size: 536\n"
                       "magic: 474\n"
                       "storage: 0 (verbatim)\n"
                       "bpc: 2\n"
                       "dimension: 3\n"
                       "xsize: 3\n"
                       "ysize: 2\n"
                       "zsize: 2\n"
                       "pixmin: 0\n"
                       "pixmax: 4095\n"
                       "colormap: 0\n"
                       "imagename: gradient\n"
                       "mode: 11 (RGB16)\n"
                       "columns: 3\n"
                       "rows: 2\n"
                       "depth: 16\n"
                       "planes: 2\n"
                       "row_stride: 6\n"
                       "sample_maximum: 4095\n");
}

TEST(ToolInfo, RefusesNonSgiFileInOneLine) {
  TempDir dir;
  ASSERT_TRUE(
      WriteBytes(dir.File("a.pgm"), tooltest::PnmBytes(tooltest::Pattern(2, 2, 1, 255, 1), false)));
  // The input is a well-formed PGM, so the refusal must come from the file being another format
  // and not from damage.
  const RunResult r = RunTool({"info", dir.File("a.pgm")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("not an SGI image"), std::string::npos) << r.err;
  // The line must carry the numeric result code as well as the words.
  EXPECT_NE(r.err.find("-30501"), std::string::npos) << r.err;
}

// Status 0 stands for an SGI image, 1 for a file that could be read but is not a usable SGI image,
// and 2 for a file that could not be checked at all. Answers with status 0 or 1 go to standard
// output, while the missing file is reported on standard error.
TEST(ToolCheck, AnswersByExitStatus) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("a.sgi"),
                         tooltest::VerbatimSgi(tooltest::Pattern(4, 4, 1, 255, 2), 1, 255, 2)));
  ASSERT_TRUE(tooltest::WritePng(dir.File("b.png"), tooltest::Pattern(4, 4, 1, 255, 2),
                                 PNG_COLOR_TYPE_GRAY, 8));
  ASSERT_TRUE(WriteBytes(dir.File("empty.sgi"), {}));
  ASSERT_TRUE(WriteBytes(dir.File("one.sgi"), {0x01}));
  // The SGI magic number is 474, bytes 01 DA, and here the two are exchanged. At four bytes the
  // file is also shorter than a header, yet the expected answer is about the format: a wrong magic
  // number takes precedence over truncation.
  ASSERT_TRUE(WriteBytes(dir.File("swapped.sgi"), {0xDA, 0x01, 0, 1}));
  struct Case {
    const char* file;
    int status;
    const char* out;
  };
  const Case cases[] = {{"a.sgi", 0, "SGI image"},
                        {"b.png", 1, "not an SGI image"},
                        {"empty.sgi", 1, "truncated: the file is empty"},
                        {"one.sgi", 1, "truncated: the file ends inside its header"},
                        {"swapped.sgi", 1, "not an SGI image"}};
  for (const Case& c : cases) {
    const RunResult r = RunTool({"check", dir.File(c.file)});
    EXPECT_EQ(r.exitCode, c.status) << c.file << ": " << r.err;
    EXPECT_EQ(r.out, dir.File(c.file) + ": " + c.out + "\n");
  }
  const RunResult missing = RunTool({"check", dir.File("missing.sgi")});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(tooltest::LineCount(missing.err), 1) << missing.err;
  // With --quiet the exit status is the whole answer, so even the success line must be absent.
  const RunResult quiet = RunTool({"check", "--quiet", dir.File("a.sgi")});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
}

// ---- failures: one line, nonzero, no partial output, existing output kept ----

struct Failure {
  // The setup member below is a plain function pointer, so the lambdas in the table cannot capture
  // anything. What a case needs must come from dir, output or the helpers of this file. The name
  // shows up in the trace of a failed check.
  const char* name;
  // Builds the files in `dir` and returns the arguments; `output` is the
  // path that must be left as it was.
  std::vector<std::string> (*setup)(const TempDir& dir, std::string* output);
  // Matched as a substring, so it can be the tool's own words, the system's error text or a result
  // code such as -39.
  const char* message;  // a piece of the one line
};

// The content of an output that exists beforehand. It is not an image, so a successful write
// cannot leave the same bytes behind by chance.
const std::vector<uint8_t> Keep = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

// Creates the existing output, reports its path through output for the later comparison, and also
// returns it so that the call can stand directly in an argument list.
std::string WithOutput(const TempDir& dir, const char* name, std::string* output) {
  *output = dir.File(name);
  WriteBytes(*output, Keep);
  return *output;
}

// A 50 x 40 verbatim image with full-range samples of bpc bytes, of dimension 2 for one plane and
// 3 for more. With bpc 1 and 3 planes the file has 512 + 3 * 2000 = 6512 bytes; the case that cuts
// inside the second plane relies on these sizes.
std::vector<uint8_t> SmallSgi(int bpc, uint32_t planes) {
  return tooltest::VerbatimSgi(tooltest::Pattern(50, 40, planes, bpc == 2 ? 65535 : 255, 9), bpc,
                               bpc == 2 ? 65535 : 255, planes == 1 ? 2 : 3);
}

const Failure Failures[] =
    {
        {"decode of a missing input",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           return {"decode", d.File("missing.sgi"), WithOutput(d, "out.png", o)};
         },
         "No such file"},
        {"encode of a missing input",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           return {"encode", d.File("missing.png"), WithOutput(d, "out.sgi", o)};
         },
         "No such file"},
        {"decode of a non-SGI input",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.sgi"),
                      tooltest::PnmBytes(tooltest::Pattern(8, 8, 3, 255, 1), false));
           return {"decode", d.File("in.sgi"), WithOutput(d, "out.pam", o)};
         },
         "not an SGI image"},
        {"decode of an SGI file cut inside its second plane",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           std::vector<uint8_t> bytes = SmallSgi(1, 3);
           // Keeps the header, the whole first plane of 2000 bytes and 100 bytes, or two rows, of
           // the second: 2612 bytes in all. The decoder can therefore deliver valid data before it
           // meets the end of the file.
           bytes.resize(512 + 50 * 40 + 100);
           WriteBytes(d.File("in.sgi"), bytes);
           return {"decode", d.File("in.sgi"), WithOutput(d, "out.pam", o)};
         },
         "-39"},
        {"decode of an SGI file cut inside its header",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           std::vector<uint8_t> bytes = SmallSgi(1, 1);
           // 300 bytes is less than the 512-byte header, so the file ends before any pixel data,
           // though its magic number is intact.
           bytes.resize(300);
           WriteBytes(d.File("in.sgi"), bytes);
           return {"decode", d.File("in.sgi"), WithOutput(d, "out.png", o)};
         },
         "-39"},
        {"decode of a run-length file cut inside its packed data",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("src.pam"),
                      tooltest::PnmBytes(tooltest::Pattern(60, 30, 3, 255, 4), true));
           // The tool itself makes the complete file, and the last quarter of it is then cut off.
           // This runs during setup, so full.sgi already counts among the files listed before the
           // tested command.
           RunTool({"encode", "-q", d.File("src.pam"), d.File("full.sgi")});
           std::vector<uint8_t> bytes = ReadBytes(d.File("full.sgi"));
           bytes.resize(bytes.size() * 3 / 4);
           WriteBytes(d.File("in.sgi"), bytes);
           return {"decode", d.File("in.sgi"), WithOutput(d, "out.ppm", o)};
         },
         "cannot read"},
        {"decode into a folder that takes no files",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           // The output lies in /proc, where ordinary files cannot be created even by root, so the
           // case also holds when the tests run as root; a folder made read-only by its
           // permissions would not stop root.
           WriteBytes(d.File("in.sgi"), SmallSgi(1, 3));
           *o = "/proc/sgitool-test-out.ppm";
           return {"decode", d.File("in.sgi"), *o};
         },
         "cannot write"},
        {"decode into a folder that does not exist",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           // The folder none is never made. The output does not exist before the run and must not
           // exist after it, and neither may the folder.
           WriteBytes(d.File("in.sgi"), SmallSgi(1, 3));
           *o = d.File("none/out.ppm");
           return {"decode", d.File("in.sgi"), *o};
         },
         "cannot write"},
        {"encode into a folder that takes no files",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.ppm"),
                      tooltest::PnmBytes(tooltest::Pattern(8, 8, 3, 255, 1), false));
           *o = "/proc/sgitool-test-out.sgi";
           return {"encode", d.File("in.ppm"), *o};
         },
         "cannot write"},
        {"decode to an unknown extension",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.sgi"), SmallSgi(1, 3));
           return {"decode", d.File("in.sgi"), WithOutput(d, "out.bmp", o)};
         },
         "unknown extension"},
        {"encode to an extension the module does not write",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.ppm"),
                      tooltest::PnmBytes(tooltest::Pattern(8, 8, 3, 255, 1), false));
           return {"encode", d.File("in.ppm"), WithOutput(d, "out.png", o)};
         },
         "unknown extension"},
        {"encode of an input whose first bytes are of no format sgitool reads",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           // The name says .ppm but the content starts with BM. The expected message shows that
           // the input's format is judged by its first bytes, not by its extension.
           WriteBytes(d.File("in.ppm"), {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0});
           return {"encode", d.File("in.ppm"), WithOutput(d, "out.sgi", o)};
         },
         "no image format"},
        {"decode of an SGI image wider than the module takes",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           testsupport::HeaderFields f;
           f.dimension = 2;
           f.xsize = 30001;
           f.ysize = 2;
           std::vector<uint8_t> bytes = testsupport::MakeHeader(f);
           // Supplies the samples for both rows, 512 + 60002 = 60514 bytes, so the one thing wrong
           // with the file is its width, one more than the limit.
           bytes.resize(512 + 30001 * 2, 7);
           WriteBytes(d.File("in.sgi"), bytes);
           return {"decode", d.File("in.sgi"), WithOutput(d, "out.pgm", o)};
         },
         "at most 30000 x 30000"},
        {"decode of an SGI image taller than the module takes",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           testsupport::HeaderFields f;
           f.dimension = 3;
           f.xsize = 1;
           f.ysize = 40000;
           f.zsize = 3;
           // The file is the header alone, without pixel data. The size limit must be reported
           // from the header's numbers, before the absence of the samples can turn into a read
           // error.
           WriteBytes(d.File("in.sgi"), testsupport::MakeHeader(f));
           return {"decode", d.File("in.sgi"), WithOutput(d, "out.pam", o)};
         },
         "at most 30000 x 30000"},
        {"encode of a PAM wider than the module takes",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           Samples wide;
           wide.width = 30001;
           wide.height = 1;
           wide.channels = 1;
           wide.values.assign(30001, 9);
           WriteBytes(d.File("in.pam"), tooltest::PnmBytes(wide, true));
           return {"encode", d.File("in.pam"), WithOutput(d, "out.sgi", o)};
         },
         "at most 30000 x 30000"},
        {"encode of a PNG taller than the module takes",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           Samples tall;
           tall.width = 1;
           tall.height = 30001;
           tall.channels = 1;
           tall.values.assign(30001, 200);
           tooltest::WritePng(d.File("in.png"), tall, PNG_COLOR_TYPE_GRAY, 8);
           return {"encode", d.File("in.png"), WithOutput(d, "out.sgi", o)};
         },
         "at most 30000 x 30000"},
        {"decode of a gray image to .ppm",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.sgi"), SmallSgi(2, 1));
           return {"decode", d.File("in.sgi"), WithOutput(d, "out.ppm", o)};
         },
         ".ppm holds 3 planes"},
        {"encode onto its own input",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.pgm"),
                      tooltest::PnmBytes(tooltest::Pattern(8, 8, 1, 255, 1), false));
           // The output name is a link to the input, so comparing the two path strings would not
           // reveal that they are one file. The path watched for changes is the input, since that
           // is what a write would destroy.
           symlink(d.File("in.pgm").c_str(), d.File("same.sgi").c_str());
           *o = d.File("in.pgm");
           return {"encode", d.File("in.pgm"), d.File("same.sgi")};
         },
         "is the input"},
        {"decode onto its own input through a chain of links",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.sgi"), SmallSgi(2, 3));
           // Gives second.pam -> first.pam -> in.sgi. The links hold bare names, which resolve
           // from the folder they lie in, so a check that follows a single step would miss that
           // the output is the input.
           symlink("in.sgi", d.File("first.pam").c_str());
           symlink("first.pam", d.File("second.pam").c_str());
           *o = d.File("in.sgi");
           return {"decode", d.File("in.sgi"), d.File("second.pam")};
         },
         "is the input"},
        {"encode onto a loop of links",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.ppm"),
                      tooltest::PnmBytes(tooltest::Pattern(8, 8, 3, 255, 1), false));
           // The two links point at each other, so no file can ever be reached. As there is no
           // output to watch, the input stands in as the file that must stay unchanged.
           symlink("b.sgi", d.File("a.sgi").c_str());
           symlink("a.sgi", d.File("b.sgi").c_str());
           *o = d.File("in.ppm");
           return {"encode", d.File("in.ppm"), d.File("a.sgi")};
         },
         "Too many levels of symbolic links"},
        {"encode with --no-clobber onto an existing file",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.ppm"),
                      tooltest::PnmBytes(tooltest::Pattern(8, 8, 3, 255, 1), false));
           return {"encode", "--no-clobber", d.File("in.ppm"), WithOutput(d, "out.sgi", o)};
         },
         "out.sgi: it exists, and --no-clobber keeps it"},
        {"decode with -n onto a link to an existing file",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.sgi"), SmallSgi(2, 3));
           // The existing file is the link's target, and it is also the one watched. The link must
           // therefore be followed before deciding whether the output exists.
           WithOutput(d, "target.pam", o);
           symlink("target.pam", d.File("out.pam").c_str());
           return {"decode", "-n", d.File("in.sgi"), d.File("out.pam")};
         },
         "it exists, and --no-clobber keeps it"},
        {"decode onto a folder",
         [](const TempDir& d,
            std::string* o) -> std::
                                vector<std::string> {
                                  WriteBytes(d.File("in.sgi"), SmallSgi(2, 3));
                                  mkdir(d.File("out.pam").c_str(), 0755);
                                  *o = d.File("in.sgi");
                                  return {"decode", d.File("in.sgi"), d.File("out.pam")};
                                },
         "out.pam: the output path is a folder"},
        {"encode onto a link to a folder",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           WriteBytes(d.File("in.ppm"),
                      tooltest::PnmBytes(tooltest::Pattern(8, 8, 3, 255, 1), false));
           mkdir(d.File("folder").c_str(), 0755);
           symlink("folder", d.File("out.sgi").c_str());
           *o = d.File("in.ppm");
           return {"encode", d.File("in.ppm"), d.File("out.sgi")};
         },
         "out.sgi: the output path is a folder"},
        {"encode of a PGM with a sample above MAXVAL",
         [](const TempDir& d, std::string* o) -> std::vector<std::string> {
           // A 2 x 1 PGM with MAXVAL 9 and the samples 3 and 10. The first is valid, so the check
           // has to reach the second to find the value that is too large.
           WriteBytes(d.File("in.pgm"), {'P', '5', '\n', '2', ' ', '1', '\n', '9', '\n', 3, 10});
           return {"encode", d.File("in.pgm"), WithOutput(d, "out.sgi", o)};
         },
         "exceeds"},
};

TEST(ToolFailures, EachFailsInOneLineAndLeavesOutputAsItWas) {
  for (const Failure& c : Failures) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string output;
    // Setup must run before anything is recorded, because it creates the files and fills in
    // output. The content, existence and folder listing taken next are the state that the failed
    // command has to leave behind.
    const std::vector<std::string> args = c.setup(dir, &output);
    const std::vector<uint8_t> before = ReadBytes(output);
    const bool existed = testsupport::FileExists(output);
    const std::vector<std::string> filesBefore = tooltest::ListFolder(dir.path());
    const RunResult r = RunTool(args);
    EXPECT_NE(r.exitCode, 0);
    // A crash would also count as a failure by exit status, so the test separately requires that
    // no signal ended the process.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
    // A search limited to position 0 that must return 0, which means the line starts with this
    // prefix.
    EXPECT_EQ(r.err.rfind("sgitool: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Existence is compared apart from content, so that an empty file newly created at the output
    // path is noticed. The file count below catches temporary files left under other names.
    EXPECT_EQ(testsupport::FileExists(output), existed);
    EXPECT_EQ(ReadBytes(output), before);
    EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), filesBefore.size());
  }
}

// A file-size limit (with SIGXFSZ ignored, which the child inherits) makes
// the system stop the write part way: the module's write fails, and the
// existing output survives.
TEST(ToolFailures, WriteStoppedByFileSizeLimitKeepsExistingOutput) {
  TempDir dir;
  // The inputs are written before the limit is set, because this process is subject to it as well:
  // 200 x 200 x 3 samples already take 120000 bytes, far above 4096.
  ASSERT_TRUE(WriteBytes(dir.File("in.ppm"),
                         tooltest::PnmBytes(tooltest::Pattern(200, 200, 3, 255, 6), false)));
  ASSERT_TRUE(WriteBytes(dir.File("in.sgi"), SmallSgi(2, 3)));
  WriteBytes(dir.File("out.sgi"), Keep);
  WriteBytes(dir.File("out.pam"), Keep);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Only the soft limit is lowered. The hard limit stays where it was, so an unprivileged process
  // can raise the soft one again afterwards.
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The three runs only collect their results. The checks wait until limit and signal handler are
  // restored, since an ASSERT that returned in between would leave both changed for the tests that
  // follow in this process.
  const RunResult encode =
      RunTool({"encode", "--verbatim", dir.File("in.ppm"), dir.File("out.sgi")});
  const RunResult decode = RunTool({"decode", dir.File("in.sgi"), dir.File("out.pam")});
  // The standard output redirected into an empty file, which is written in
  // place: a write stopped part way leaves it empty, as it was.
  tooltest::RunSetup redirected;
  redirected.stdoutFd =
      open(dir.File("redirected.pam").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const RunResult streamed =
      tooltest::RunToolWith({"decode", "--to", "pam", dir.File("in.sgi"), "-"}, redirected);
  close(redirected.stdoutFd);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(streamed.exitCode, 1);
  EXPECT_NE(streamed.err.find("File too large"), std::string::npos) << streamed.err;
  EXPECT_EQ(ReadBytes(dir.File("redirected.pam")), std::vector<uint8_t>());
  // Removed before the folder is counted, so the listing at the end must show just the two inputs
  // and the two kept outputs, which makes 4.
  unlink(dir.File("redirected.pam").c_str());

  EXPECT_EQ(encode.exitCode, 1);
  EXPECT_EQ(tooltest::LineCount(encode.err), 1) << encode.err;
  EXPECT_NE(encode.err.find("-36"), std::string::npos) << encode.err;
  // The system's own words for what stopped it, before the module's code.
  EXPECT_NE(encode.err.find("File too large (result code -36)"), std::string::npos) << encode.err;
  EXPECT_NE(decode.err.find("File too large"), std::string::npos) << decode.err;
  EXPECT_EQ(decode.exitCode, 1);
  EXPECT_EQ(tooltest::LineCount(decode.err), 1) << decode.err;
  EXPECT_EQ(ReadBytes(dir.File("out.sgi")), Keep);
  EXPECT_EQ(ReadBytes(dir.File("out.pam")), Keep);
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 4u);
}

TEST(ToolOutput, ReplacesAnExistingFileKeepingItsPermissions) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.pgm"),
                         tooltest::PnmBytes(tooltest::Pattern(5, 4, 1, 255, 1), false)));
  ASSERT_TRUE(WriteBytes(dir.File("out.sgi"), Keep));
  // Mode 0640 differs from the 0644 that a new file gets under the common umask of 022, so a
  // replacement that did not take over the old permissions would be noticed.
  ASSERT_EQ(chmod(dir.File("out.sgi").c_str(), 0640), 0);
  const RunResult r = RunTool({"encode", "-q", dir.File("in.pgm"), dir.File("out.sgi")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(ReadBytes(dir.File("out.sgi")), Keep);
  struct stat info;
  ASSERT_EQ(stat(dir.File("out.sgi").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // The input and the output: a temporary file left behind would make it three.
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 2u);
}

// An output that is a symbolic link is written where the link points, the
// link kept: relative links from their own folder, chains, links into
// another folder, and a dangling link, whose target is created.
TEST(ToolOutput, WritesThroughSymbolicLinksKeepingThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // {link, what it holds}
    const char* target;                                      // what finally receives the image
    bool targetExists;
  };
  const Case cases[] = {
      {"a link to a file beside it", {{"out.sgi", "target.sgi"}}, "target.sgi", true},
      {"a chain through a subfolder",
       {{"out.sgi", "sub/hop.sgi"}, {"sub/hop.sgi", "../final/target.sgi"}},
       "final/target.sgi",
       true},
      {"a link by absolute path", {{"out.sgi", "ABS/final/target.sgi"}}, "final/target.sgi", true},
      {"a dangling link", {{"out.sgi", "final/new.sgi"}}, "final/new.sgi", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("final").c_str(), 0755), 0);
    ASSERT_TRUE(WriteBytes(dir.File("in.ppm"),
                           tooltest::PnmBytes(tooltest::Pattern(6, 5, 3, 255, 3), false)));
    if (c.targetExists) {
      ASSERT_TRUE(WriteBytes(dir.File(c.target), Keep));
    }
    for (const auto& [link, points] : c.links) {
      // ABS/ in the table stands for the temporary folder, whose path is known only at run time,
      // and is replaced by it here: ABS/final/target.sgi becomes an absolute path. Other targets
      // are stored as written, so ../final/target.sgi resolves from sub, where its link lies.
      const std::string to = points.rfind("ABS/", 0) == 0 ? dir.File(points.substr(4)) : points;
      ASSERT_EQ(symlink(to.c_str(), dir.File(link).c_str()), 0);
    }
    const RunResult r = RunTool({"encode", "-q", dir.File("in.ppm"), dir.File("out.sgi")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& [link, points] : c.links) {
      struct stat entry;
      // lstat describes the link itself. A plain stat would follow it and report the target, and a
      // link replaced by a regular file would go unnoticed.
      ASSERT_EQ(lstat(dir.File(link).c_str(), &entry), 0);
      EXPECT_TRUE(S_ISLNK(entry.st_mode)) << link << " is no longer a link";
    }
    // Checks the target by its own path, without the links. The comparison below then reads
    // through out.sgi and must arrive at the same bytes.
    const RunResult check = RunTool({"check", "--deep", dir.File(c.target)});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(ReadBytes(dir.File("out.sgi")), ReadBytes(dir.File(c.target)));
    // No temporary file left in any folder, under any name.
    for (const char* folder : {"", "sub", "final"}) {
      for (const std::string& name : tooltest::ListFolder(dir.File(folder))) {
        // A leading dot is taken as the mark of a leftover, so names that the test creates in
        // these folders must not begin with one.
        EXPECT_NE(name[0], '.') << folder << "/" << name;
      }
    }
  }
}

// --to names a format where the output's name does not; decode writes no
// SGI files. A --to that contradicts the extension, or names SGI, is a
// usage error and nothing is written; where they agree, or no extension
// tells, the output is in the --to format.
TEST(ToolUsage, DecodeToAgreesWithTheOutputsExtension) {
  // A row either sets says and expects a refusal with status 2, or sets magic and expects a file
  // with status 0; the pointer left null selects the branch below. The row t1.PPM requires that
  // extensions match regardless of case.
  struct Case {
    const char* to;
    const char* out;
    int status;
    const char* says;   // in the one line on stderr, for a refusal
    const char* magic;  // the output's first bytes, when written
  };
  const Case cases[] = {
      {"ppm", "t1.png", 2, "--to ppm contradicts the extension of", nullptr},
      {"png", "t1.sgi", 2, "which names SGI", nullptr},
      {"sgi", "t2.sgi", 2, "decode writes PNG, PGM, PPM, PAM, TIFF and JPEG, not SGI", nullptr},
      {"sgi", "t2", 2, "encode writes SGI files", nullptr},
      {"ppm", "t1", 0, nullptr, "P6"},
      {"ppm", "t1.PPM", 0, nullptr, "P6"},
      {"jpg", "t1.jpeg", 0, nullptr, "\xFF\xD8"},
      {"tif", "t1.tiff", 0, nullptr, "II"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to) + " " + c.out);
    TempDir dir;
    ASSERT_TRUE(WriteBytes(dir.File("rgb.sgi"), SmallSgi(1, 3)));
    const RunResult r =
        RunTool({"decode", "-q", "--to", c.to, dir.File("rgb.sgi"), dir.File(c.out)});
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    if (c.says != nullptr) {
      EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      // The one remaining file is the input rgb.sgi, so a refusal must come without creating any
      // output.
      EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 1u);
    } else {
      const std::vector<uint8_t> bytes = ReadBytes(dir.File(c.out));
      // P6 begins a binary PPM, FF D8 a JPEG and II a little-endian TIFF. The size check must stop
      // the test when the output is too short, as the next line takes that many bytes from it. The
      // strings end at their first zero byte, so a magic that contains one would need another type
      // here.
      const std::string magic = c.magic;
      ASSERT_GE(bytes.size(), magic.size());
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(magic.size())), magic);
    }
  }
}

TEST(ToolUsage, HelpVersionAndBadArguments) {
  const RunResult help = RunTool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("decode IN.sgi OUT"), std::string::npos);
  // The exit statuses of check as README gives them.
  const std::string checkStatuses = "1 when not (2: cannot check)";
  // The same phrase is looked for in the help text and in README.md, so the two must be reworded
  // together, along with this string.
  EXPECT_NE(help.out.find(checkStatuses), std::string::npos) << help.out;
  const std::vector<uint8_t> readme = ReadBytes(std::string(SGI_SOURCE_DIR) + "/README.md");
  EXPECT_NE(std::string(readme.begin(), readme.end()).find(checkStatuses), std::string::npos);
  const RunResult version = RunTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("sgitool ", 0), 0u);
  // Covers missing operands and commands, unknown options, options that exclude each other, and
  // options given to a command or format they do not apply to. The image name of 80 characters
  // would fill its 80-byte header field and leave no room for the terminating zero.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {"frobnicate", "x"},
        {"decode", "a.sgi"},
        {"encode", "--rle", "--verbatim", "a.png", "b.sgi"},
        {"decode", "--rle", "a.sgi", "b.png"},
        {"check", "--module"},
        {"info", "--bogus", "a.sgi"},
        {"decode", "--quality", "80", "a.sgi", "b.png"},
        {"decode", "--quality", "80", "a.sgi", "b.tif"},
        {"encode", "--quality", "80", "a.png", "b.sgi"},
        {"decode", "--imagename", "x", "a.sgi", "b.png"},
        {"check", "-n", "a.sgi"},
        {"encode", "--imagename", std::string(80, 'n'), "a.png", "b.sgi"}}) {
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // A call without arguments is held to the exit status alone; the rule of one line on stderr
    // applies to the other cases.
    if (!args.empty()) {
      EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
    }
  }
  // --quality names the format that has none.
  const RunResult quality = RunTool({"decode", "--quality", "80", "a.sgi", "b.png"});
  EXPECT_NE(quality.err.find("--quality applies to JPEG output only; PNG has no quality setting"),
            std::string::npos)
      << quality.err;
  const RunResult badModule =
      RunTool({"check", "--module", "/nonexistent/libSGI.so", SGITOOL_PATH});
  EXPECT_NE(badModule.exitCode, 0);
  EXPECT_EQ(tooltest::LineCount(badModule.err), 1) << badModule.err;
}

}  // namespace

#endif
