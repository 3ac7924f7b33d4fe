// sgitool's output options through the real binary, each checked by a peer
// that reads what was written: tiffinfo and tiffdump for a TIFF's
// compression and predictor, ImageMagick for a JPEG's sampling factors and
// for the pixels, libpng for each PNG level; .pnm outputs and the changes
// of a gray image to .ppm and a colour one to .pgm, against netpbm; the
// refusals that name the option that would do it; and the note on SGI files
// that Pillow, ffmpeg and ImageMagick refuse, against those readers.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunProgram;
using tooltest::RunResult;
using tooltest::RunTool;
using tooltest::Samples;

constexpr const char* kMagick = "/usr/bin/convert-im6.q16";
constexpr const char* kIdentify = "/usr/bin/identify-im6.q16";
constexpr const char* kTiffinfo = "/usr/bin/tiffinfo";
constexpr const char* kTiffdump = "/usr/bin/tiffdump";
constexpr const char* kPpmToPgm = "/usr/bin/ppmtopgm";
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kPython = "/usr/bin/python3";

bool Have(const char* program) {
  return access(program, X_OK) == 0;
}

bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A smooth field with a little grain, as a photograph is to a predictor.
Samples Photo(uint32_t width, uint32_t height, uint32_t channels, uint32_t maxval) {
  Samples image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.maxval = maxval;
  image.values.resize(size_t{width} * height * channels);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        state = state * 1103515245u + 12345u;
        const double f = 0.5 + 0.3 * std::sin(x * 0.05 + c) * std::cos(y * 0.04) +
                         0.15 * std::sin((x + y) * 0.02 * (c + 1));
        const double grain = (static_cast<int>((state >> 16) % 5) - 2) * (maxval / 255.0);
        const double v = std::clamp(f * maxval + grain, 0.0, static_cast<double>(maxval));
        image.values[(size_t{y} * width + x) * channels + c] = static_cast<uint32_t>(v + 0.5);
      }
    }
  }
  return image;
}

// The image as a verbatim SGI file at path.
void WriteSgi(const std::string& path, const Samples& image) {
  const int bpc = image.maxval > 255 ? 2 : 1;
  ASSERT_TRUE(WriteBytes(
      path, tooltest::VerbatimSgi(image, bpc, image.maxval, image.channels == 1 ? 2 : 3)));
}

// A file as ImageMagick reads it, through a PAM of the given depth.
bool ReadWithMagick(const std::string& path, const TempDir& dir, int bits, Samples* image) {
  const std::string pam = dir.File("magick-out.pam");
  if (RunProgram({kMagick, path, "-depth", std::to_string(bits), pam}).exitCode != 0) return false;
  return tooltest::ParsePnm(ReadBytes(pam), image);
}

::testing::AssertionResult SameSamples(const Samples& want, const Samples& got) {
  if (want.width != got.width || want.height != got.height || want.channels != got.channels) {
    return ::testing::AssertionFailure()
           << "got " << got.width << "x" << got.height << "x" << got.channels << ", want "
           << want.width << "x" << want.height << "x" << want.channels;
  }
  for (size_t i = 0; i < want.values.size(); ++i) {
    if (want.values[i] != got.values[i]) {
      return ::testing::AssertionFailure()
             << "sample " << i << ": got " << got.values[i] << ", want " << want.values[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// The peak signal-to-noise ratio of an 8-bit image against its source.
double Psnr(const Samples& source, const Samples& got) {
  double sum = 0;
  for (size_t i = 0; i < source.values.size(); ++i) {
    const double d = static_cast<double>(source.values[i]) - got.values[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(source.values.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// ---- TIFF: compression and the horizontal predictor ----

// Each compression through the real binary as tiffinfo and tiffdump read
// the file: Deflate (the default) and LZW with the horizontal predictor,
// none without; every layout read back exactly by ImageMagick, one pixel
// wide (a row with no pixel before) and 16-bit samples among them.
TEST(TiffOutput, CompressionAndPredictorAsTiffinfoAndTiffdumpShowThem) {
  if (!Have(kTiffinfo) || !Have(kTiffdump) || !Have(kMagick)) {
    GTEST_SKIP() << "tiffinfo, tiffdump or ImageMagick is not installed";
  }
  struct Case {
    std::vector<std::string> options;
    const char* scheme;  // tiffinfo's words
    int code;            // the Compression tag
    bool predictor;
  };
  const Case cases[] = {
      {{}, "AdobeDeflate", 8, true},
      {{"--compression", "deflate"}, "AdobeDeflate", 8, true},
      {{"--compression", "lzw"}, "LZW", 5, true},
      {{"--compression", "none"}, "None", 1, false},
  };
  const Samples images[] = {
      tooltest::Pattern(37, 23, 3, 255, 4),
      tooltest::Pattern(29, 17, 4, 65535, 5),
      tooltest::Pattern(1, 40, 3, 255, 6),
      tooltest::Pattern(33, 9, 3, 65535, 7),
  };
  for (const Samples& image : images) {
    for (const Case& c : cases) {
      const std::string label = std::to_string(image.width) + "x" + std::to_string(image.height) +
                                "x" + std::to_string(image.channels) + " max " +
                                std::to_string(image.maxval) + " " + c.scheme;
      SCOPED_TRACE(label);
      TempDir dir;
      WriteSgi(dir.File("in.sgi"), image);
      std::vector<std::string> args = {"decode", "-q", dir.File("in.sgi"), dir.File("out.tif")};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const RunResult r = RunTool(args);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");

      const RunResult info = RunProgram({kTiffinfo, dir.File("out.tif")});
      EXPECT_TRUE(Contains(info.out, std::string("Compression Scheme: ") + c.scheme)) << info.out;
      EXPECT_EQ(Contains(info.out, "Predictor: horizontal differencing"), c.predictor) << info.out;
      const RunResult dump = RunProgram({kTiffdump, dir.File("out.tif")});
      EXPECT_TRUE(Contains(dump.out, "Compression (259) SHORT (3) 1<" + std::to_string(c.code)))
          << dump.out;
      EXPECT_EQ(Contains(dump.out, "Predictor (317) SHORT (3) 1<2>"), c.predictor) << dump.out;

      Samples back;
      ASSERT_TRUE(ReadWithMagick(dir.File("out.tif"), dir, image.maxval > 255 ? 16 : 8, &back));
      EXPECT_TRUE(SameSamples(image, back));
    }
  }
}

// The predictor is what makes a photograph small: sgitool's Deflate TIFF
// of a smooth 8-bit and 16-bit image is well below the same samples
// deflated as they stand at the same level.
TEST(TiffOutput, PredictorMakesPhotographsSmallerThanPlainDeflate) {
  for (const uint32_t maxval : {255u, 65535u}) {
    SCOPED_TRACE(maxval);
    TempDir dir;
    const Samples image = Photo(256, 192, 3, maxval);
    WriteSgi(dir.File("in.sgi"), image);
    const RunResult r = RunTool({"decode", "-q", dir.File("in.sgi"), dir.File("out.tif")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The samples as the TIFF holds them without a predictor: interleaved,
    // in the host's byte order.
    std::vector<uint8_t> raw;
    for (const uint32_t v : image.values) {
      raw.push_back(static_cast<uint8_t>(v));
      if (maxval > 255) raw.push_back(static_cast<uint8_t>(v >> 8));
    }
    uLongf plain = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(plain);
    ASSERT_EQ(compress2(packed.data(), &plain, raw.data(), static_cast<uLong>(raw.size()), 6),
              Z_OK);
    const size_t ours = ReadBytes(dir.File("out.tif")).size();
    EXPECT_LT(ours * 10, plain * 9) << "ours " << ours << " bytes, plain Deflate " << plain;
  }
}

// ---- JPEG: the sampling factors ----

// The factors ImageMagick reads from the file, by quality and
// --subsampling: 4:4:4 from quality 90 up (the default quality among
// them), 4:2:0 below; the option overrides either way; a gray JPEG has one
// component.
TEST(JpegOutput, SamplingFactorsFollowTheQualityAndTheOption) {
  if (!Have(kIdentify)) GTEST_SKIP() << "ImageMagick is not installed";
  struct Case {
    std::vector<std::string> options;
    uint32_t planes;
    const char* factors;
  };
  const Case cases[] = {
      {{}, 3, "1x1,1x1,1x1"},
      {{"--quality", "90"}, 3, "1x1,1x1,1x1"},
      {{"--quality", "100"}, 3, "1x1,1x1,1x1"},
      {{"--quality", "89"}, 3, "2x2,1x1,1x1"},
      {{"--quality", "20"}, 3, "2x2,1x1,1x1"},
      {{"--subsampling", "420"}, 3, "2x2,1x1,1x1"},
      {{"--subsampling", "422"}, 3, "2x1,1x1,1x1"},
      {{"--subsampling", "444", "--quality", "50"}, 3, "1x1,1x1,1x1"},
      {{"--subsampling", "420", "--quality", "95"}, 3, "2x2,1x1,1x1"},
      {{"--subsampling", "420"}, 1, "1x1"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& o : c.options) label += o + " ";
    SCOPED_TRACE(label + std::to_string(c.planes) + " planes");
    TempDir dir;
    WriteSgi(dir.File("in.sgi"), tooltest::Pattern(40, 24, c.planes, 255, 3));
    std::vector<std::string> args = {"decode", "-q", dir.File("in.sgi"), dir.File("out.jpg")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const RunResult id =
        RunProgram({kIdentify, "-format", "%[jpeg:sampling-factor]", dir.File("out.jpg")});
    ASSERT_EQ(id.exitCode, 0) << id.err;
    EXPECT_EQ(id.out, c.factors);
  }
}

// Full colour is why the default changed: at the default quality the JPEG
// of an image with colour edges is closer to its source than the same
// quality at 4:2:0.
TEST(JpegOutput, DefaultFullColourIsCloserToTheSourceThan420) {
  if (!Have(kMagick)) GTEST_SKIP() << "ImageMagick is not installed";
  TempDir dir;
  const Samples image = tooltest::Pattern(96, 64, 3, 255, 11);
  WriteSgi(dir.File("in.sgi"), image);
  double psnr[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> args = {"decode", "-q", dir.File("in.sgi"), dir.File("out.jpg")};
    if (k == 1) args.insert(args.end(), {"--subsampling", "420"});
    const RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Samples back;
    ASSERT_TRUE(ReadWithMagick(dir.File("out.jpg"), dir, 8, &back));
    ASSERT_EQ(back.values.size(), image.values.size());
    psnr[k] = Psnr(image, back);
  }
  EXPECT_GT(psnr[0], psnr[1] + 1.0) << "4:4:4 " << psnr[0] << " dB, 4:2:0 " << psnr[1] << " dB";
}

// ---- PNG: the compression level ----

// The zlib stream's second header byte for a level, as zlib writes it.
uint8_t ZlibFlags(int level) {
  const int levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  const int flags = levelClass << 6;
  return static_cast<uint8_t>(flags + 31 - (0x78 * 256 + flags) % 31);
}

// Every level reads back exactly through libpng, with the level's class in
// the zlib header; level 0 stores the rows (at least their bytes), 9 packs
// no worse than 1, and no option is level 6, byte for byte.
TEST(PngOutput, EachLevelReadsBackExactlyAndTellsItsClass) {
  TempDir dir;
  const Samples image = Photo(120, 80, 3, 255);
  WriteSgi(dir.File("in.sgi"), image);
  std::vector<size_t> sizes;
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE(level);
    const std::string word = std::to_string(level);
    const std::string out = dir.File("level" + word + ".png");
    const RunResult r =
        RunTool({"decode", "-q", "--compression-level", word, dir.File("in.sgi"), out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<uint8_t> bytes = ReadBytes(out);
    // The first IDAT follows the signature (8) and IHDR (25): its length,
    // its type, then the zlib header.
    ASSERT_GT(bytes.size(), 43u);
    ASSERT_EQ(std::string(bytes.begin() + 37, bytes.begin() + 41), "IDAT");
    EXPECT_EQ(bytes[41], 0x78);
    EXPECT_EQ(bytes[42], ZlibFlags(level));
    Samples back;
    int depth = 0;
    ASSERT_TRUE(tooltest::ReadPng(out, &back, &depth));
    EXPECT_EQ(depth, 8);
    EXPECT_TRUE(SameSamples(image, back));
    sizes.push_back(bytes.size());
  }
  EXPECT_GE(sizes[0], image.values.size() + image.height);  // the rows and their filter bytes
  EXPECT_LE(sizes[9], sizes[1]);
  EXPECT_LT(sizes[1], sizes[0]);
  const RunResult plain = RunTool({"decode", "-q", dir.File("in.sgi"), dir.File("default.png")});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(ReadBytes(dir.File("default.png")), ReadBytes(dir.File("level6.png")));
}

// ---- PNM outputs and the changes of planes they take ----

// A .pnm is a PGM for a gray image and a PPM for an RGB one, 8 and 16
// bits; one with alpha is refused naming --drop-alpha, which makes one.
TEST(PnmOutput, PnmIsPgmOrPpmByThePlanes) {
  for (const uint32_t maxval : {255u, 65535u}) {
    for (const uint32_t planes : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(planes) + " planes, max " + std::to_string(maxval));
      TempDir dir;
      const Samples image = tooltest::Pattern(21, 13, planes, maxval, planes);
      WriteSgi(dir.File("in.sgi"), image);
      const RunResult r = RunTool({"decode", "-q", dir.File("in.sgi"), dir.File("out.pnm")});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::vector<uint8_t> bytes = ReadBytes(dir.File("out.pnm"));
      ASSERT_GE(bytes.size(), 2u);
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), planes == 1 ? "P5" : "P6");
      Samples back;
      ASSERT_TRUE(tooltest::ParsePnm(bytes, &back));
      EXPECT_TRUE(SameSamples(image, back));
    }
  }
  TempDir dir;
  WriteSgi(dir.File("rgba.sgi"), tooltest::Pattern(8, 8, 4, 255, 2));
  const RunResult refused = RunTool({"decode", dir.File("rgba.sgi"), dir.File("out.pnm")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(tooltest::LineCount(refused.err), 1) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "--drop-alpha")) << refused.err;
  EXPECT_FALSE(testsupport::FileExists(dir.File("out.pnm")));
  const RunResult dropped =
      RunTool({"decode", "-q", "--drop-alpha", dir.File("rgba.sgi"), dir.File("out.pnm")});
  ASSERT_EQ(dropped.exitCode, 0) << dropped.err;
  EXPECT_EQ(ReadBytes(dir.File("out.pnm"))[1], '6');
}

// A gray image to .ppm is RGB with each colour the gray, a colour one to
// .pgm gray by the luma (netpbm's ppmtopgm agrees within its rounding),
// 8-bit and 16-bit with the MAXVAL kept; each says so in one note naming
// the change, and -q says nothing.
TEST(PnmOutput, GrayToPpmAndColourToPgmAreChangedWithANote) {
  for (const uint32_t maxval : {255u, 1000u, 65535u}) {
    SCOPED_TRACE(maxval);
    TempDir dir;
    const Samples gray = tooltest::Pattern(23, 11, 1, maxval, 8);
    const Samples colour = tooltest::Pattern(23, 11, 3, maxval, 9);
    WriteSgi(dir.File("gray.sgi"), gray);
    WriteSgi(dir.File("colour.sgi"), colour);

    const RunResult toPpm = RunTool({"decode", dir.File("gray.sgi"), dir.File("gray.ppm")});
    ASSERT_EQ(toPpm.exitCode, 0) << toPpm.err;
    EXPECT_EQ(toPpm.err, "sgitool: note: " + dir.File("gray.sgi") +
                             ": gray image written as RGB, as a .ppm holds it (a .pgm or .pnm "
                             "keeps it gray)\n");
    Samples rgb;
    ASSERT_TRUE(tooltest::ParsePnm(ReadBytes(dir.File("gray.ppm")), &rgb));
    ASSERT_EQ(rgb.channels, 3u);
    EXPECT_EQ(rgb.maxval, maxval);
    for (uint32_t y = 0; y < gray.height; ++y) {
      for (uint32_t x = 0; x < gray.width; ++x) {
        for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(rgb.At(x, y, c), gray.At(x, y, 0));
      }
    }

    const RunResult toPgm = RunTool({"decode", dir.File("colour.sgi"), dir.File("colour.pgm")});
    ASSERT_EQ(toPgm.exitCode, 0) << toPgm.err;
    EXPECT_EQ(tooltest::LineCount(toPgm.err), 1) << toPgm.err;
    EXPECT_TRUE(Contains(
        toPgm.err, "note: " + dir.File("colour.sgi") + ": RGB image written as gray by its luma"))
        << toPgm.err;
    Samples luma;
    ASSERT_TRUE(tooltest::ParsePnm(ReadBytes(dir.File("colour.pgm")), &luma));
    ASSERT_EQ(luma.channels, 1u);
    EXPECT_EQ(luma.maxval, maxval);
    for (uint32_t y = 0; y < colour.height; ++y) {
      for (uint32_t x = 0; x < colour.width; ++x) {
        const uint32_t want =
            (299 * colour.At(x, y, 0) + 587 * colour.At(x, y, 1) + 114 * colour.At(x, y, 2) + 500) /
            1000;
        ASSERT_EQ(luma.At(x, y, 0), want) << x << "," << y;
      }
    }
    if (Have(kPpmToPgm) && maxval == 255) {
      WriteBytes(dir.File("colour.ppm"), tooltest::PnmBytes(colour, false));
      const RunResult netpbm = RunProgram({kPpmToPgm, dir.File("colour.ppm")});
      Samples theirs;
      ASSERT_TRUE(
          tooltest::ParsePnm(std::vector<uint8_t>(netpbm.out.begin(), netpbm.out.end()), &theirs));
      ASSERT_EQ(theirs.values.size(), luma.values.size());
      for (size_t i = 0; i < luma.values.size(); ++i) {
        ASSERT_LE(std::abs(static_cast<int>(theirs.values[i]) - static_cast<int>(luma.values[i])),
                  1)
            << i;
      }
    }

    for (const auto& [in, out] :
         {std::pair{"gray.sgi", "quiet.ppm"}, {"colour.sgi", "quiet.pgm"}}) {
      const RunResult quiet = RunTool({"decode", "-q", dir.File(in), dir.File(out)});
      EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
      EXPECT_EQ(quiet.err, "") << out;
    }
  }
}

// A batch to ppm, pgm or pnm over gray and colour files writes them all,
// each output of the format asked for (a .pnm by its planes); --channels,
// when given, is taken as it stands and refused where the format cannot
// hold it.
TEST(PnmOutput, BatchOverGrayAndColourFilesConvertsEach) {
  TempDir dir;
  WriteSgi(dir.File("a.sgi"), tooltest::Pattern(9, 7, 1, 255, 1));
  WriteSgi(dir.File("b.sgi"), tooltest::Pattern(9, 7, 3, 255, 2));
  WriteSgi(dir.File("c.sgi"), tooltest::Pattern(9, 7, 1, 65535, 3));
  struct Case {
    const char* to;
    const char* magics;  // the second byte of a's, b's and c's output
  };
  for (const Case& c : {Case{"ppm", "666"}, Case{"pgm", "555"}, Case{"pnm", "565"}}) {
    SCOPED_TRACE(c.to);
    const std::string out = dir.File(std::string("out-") + c.to);
    const RunResult r = RunTool({"decode", "-q", "-o", out, "--to", c.to, dir.File("a.sgi"),
                                 dir.File("b.sgi"), dir.File("c.sgi")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int k = 0; k < 3; ++k) {
      const std::string name = std::string(1, static_cast<char>('a' + k));
      const std::vector<uint8_t> bytes = ReadBytes(out + "/" + name + "." + c.to);
      ASSERT_GE(bytes.size(), 2u) << name;
      EXPECT_EQ(bytes[1], c.magics[k]) << name;
    }
  }
  const RunResult chosen =
      RunTool({"decode", "--channels", "rgb", dir.File("b.sgi"), dir.File("b.pgm")});
  EXPECT_EQ(chosen.exitCode, 1);
  EXPECT_TRUE(Contains(chosen.err, "--channels gray")) << chosen.err;
  EXPECT_FALSE(testsupport::FileExists(dir.File("b.pgm")));
}

// ---- refusals that name the way ----

// Each refusal is one line naming the option (or the command) that would
// do it, with nothing written; each writer's option is refused for output
// it does not apply to, and for encode.
TEST(OutputRefusals, NameTheOptionThatWouldDoIt) {
  struct Case {
    std::vector<std::string> args;  // "@" stands for the folder
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"decode", "@/rgba.sgi", "@/out.jpg"}, 1, "--drop-alpha drops the alpha plane"},
      {{"decode", "@/ga.sgi", "@/out.jpg"}, 1, "--drop-alpha drops the alpha plane"},
      {{"decode", "@/ga.sgi", "@/out.pgm"}, 1, "--drop-alpha"},
      {{"decode", "@/rgba.sgi", "@/out.ppm"}, 1, "--drop-alpha"},
      {{"decode", "--channels", "gray-alpha", "@/rgb.sgi", "@/out.pgm"}, 1, "with --channels"},
      {{"decode", "@/rgb.sgi", "@/out.sgi"}, 2, "encode writes SGI files"},
      {{"decode", "@/rgb.sgi", "@/out.sgi"}, 2, "sgitool encode @/rgb.sgi @/out.sgi"},
      {{"decode", "--subsampling", "420", "@/rgb.sgi", "@/out.png"},
       2,
       "--subsampling applies to JPEG output only"},
      {{"decode", "--compression", "lzw", "@/rgb.sgi", "@/out.jpg"},
       2,
       "--compression applies to TIFF output only"},
      {{"decode", "--compression-level", "9", "@/rgb.sgi", "@/out.tif"},
       2,
       "--compression-level applies to PNG output only"},
      {{"decode", "--quality", "80", "@/rgb.sgi", "@/out.tif"},
       2,
       "--quality applies to JPEG output only"},
      {{"decode", "-o", "@/batch", "--to", "png", "--compression", "none", "@/rgb.sgi"},
       2,
       "--compression applies to TIFF output only"},
      {{"encode", "--compression", "lzw", "@/rgb.sgi", "@/out.sgi"}, 2, "applies to decode only"},
      {{"encode", "--subsampling", "444", "@/rgb.sgi", "@/out.sgi"}, 2, "applies to decode only"},
      {{"decode", "--compression", "zip", "@/rgb.sgi", "@/out.tif"}, 2, "deflate, lzw or none"},
      {{"decode", "--compression-level", "10", "@/rgb.sgi", "@/out.png"}, 2, "0 to 9"},
      {{"decode", "--subsampling", "411", "@/rgb.sgi", "@/out.jpg"}, 2, "444, 422 or 420"},
  };
  TempDir dir;
  WriteSgi(dir.File("rgb.sgi"), tooltest::Pattern(8, 8, 3, 255, 1));
  WriteSgi(dir.File("rgba.sgi"), tooltest::Pattern(8, 8, 4, 255, 2));
  WriteSgi(dir.File("ga.sgi"), tooltest::Pattern(8, 8, 2, 255, 3));
  const auto expand = [&dir](std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path());
    return text;
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    std::string label;
    for (const std::string& a : c.args) {
      args.push_back(expand(a));
      label += a + " ";
    }
    SCOPED_TRACE(label);
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
    EXPECT_TRUE(Contains(r.err, expand(c.says))) << r.err;
    EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 3u) << "something was written";
  }
}

// ---- the note on SGI files common readers refuse ----

// Whether each peer reads an SGI file: Pillow, ffmpeg, and ImageMagick
// with the channels it reads ("" when it refuses).
struct PeerReads {
  bool pillow = false;
  bool ffmpeg = false;
  std::string magick;
};
PeerReads ReadByPeers(const std::string& path) {
  PeerReads reads;
  reads.pillow =
      RunProgram({kPython, "-c",
                  "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).load()", path})
          .exitCode == 0;
  reads.ffmpeg = RunProgram({kFfmpeg, "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo", "-y",
                             "/dev/null"})
                     .exitCode == 0;
  const RunResult magick = RunProgram({kIdentify, "-format", "%[channels]", path});
  if (magick.exitCode == 0) reads.magick = magick.out;
  return reads;
}

// Encoding 1 to 6 planes, run-length and verbatim: a file of 2 planes, or
// of 5 and more, gets one note naming the readers and the way out, which
// -q leaves out; the others none. What the note says holds for the peers
// installed: they refuse or misread such a file, and read the one the
// named options write.
TEST(SgiReadersNote, NamesTheReadersThatRefuseAndTheyDo) {
  const bool peers = Have(kPython) && Have(kFfmpeg) && Have(kIdentify) &&
                     RunProgram({kPython, "-c", "import PIL"}).exitCode == 0;
  for (const uint32_t planes : {1u, 2u, 3u, 4u, 5u, 6u}) {
    for (const char* storage : {"--rle", "--verbatim"}) {
      SCOPED_TRACE(std::to_string(planes) + " planes " + storage);
      TempDir dir;
      const std::string in = dir.File("in.pam");
      WriteBytes(in, tooltest::PnmBytes(tooltest::Pattern(16, 12, planes, 255, planes), true));
      const RunResult r = RunTool({"encode", storage, in, dir.File("out.sgi")});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const bool noted = planes == 2 || planes >= 5;
      if (!noted) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "sgitool: note: " + in + ": written as an SGI file of " +
                                        std::to_string(planes) + " planes"))
            << r.err;
        for (const char* name : {"Pillow", "ffmpeg", "ImageMagick"}) {
          EXPECT_TRUE(Contains(r.err, name)) << r.err;
        }
        if (planes == 2) {
          EXPECT_TRUE(Contains(r.err, "--channels rgba") && Contains(r.err, "--drop-alpha"))
              << r.err;
        }
      }
      const RunResult quiet = RunTool({"encode", "-q", storage, in, dir.File("quiet.sgi")});
      EXPECT_EQ(quiet.exitCode, 0);
      EXPECT_EQ(quiet.err, "");

      if (!peers) continue;
      const PeerReads reads = ReadByPeers(dir.File("out.sgi"));
      EXPECT_EQ(reads.pillow, !noted);
      EXPECT_EQ(reads.ffmpeg, !noted);
      if (planes == 2) {
        EXPECT_EQ(reads.magick, "srgb");  // no alpha
      } else if (planes >= 5) {
        EXPECT_EQ(reads.magick, "");
      }
      if (planes != 2) continue;
      for (const std::vector<std::string>& way :
           {std::vector<std::string>{"--channels", "rgba"}, {"--drop-alpha"}}) {
        std::vector<std::string> args = {"encode", storage, in, dir.File("way.sgi")};
        args.insert(args.end(), way.begin(), way.end());
        const RunResult made = RunTool(args);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        EXPECT_EQ(made.err, "") << way[0];
        const PeerReads taken = ReadByPeers(dir.File("way.sgi"));
        EXPECT_TRUE(taken.pillow && taken.ffmpeg) << way[0];
        EXPECT_FALSE(taken.magick.empty()) << way[0];
        if (way.size() == 2) {
          EXPECT_EQ(taken.magick, "srgba");
        }
      }
    }
  }
}

}  // namespace

#endif
