// Channel and depth conversions on rasters, and the count of 16-bit samples
// that do not survive the module, checked against real files sent through
// the built sgitool and its module.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"
#include "tools/sgitool/Convert.h"
#include "tools/sgitool/Raster.h"

namespace {

using sgitool::Channels;
using sgitool::Raster;

// Two pixels per plane; planes given as sample lists.
Raster Make(int bits, uint32_t maxval, const std::vector<std::vector<uint32_t>>& planes) {
  Raster raster;
  // The width is the length of the first list, so `planes` must not be empty and every list must
  // be as long as the first; nothing here checks that.
  raster.width = static_cast<uint32_t>(planes[0].size());
  raster.height = 1;
  raster.planes = static_cast<uint32_t>(planes.size());
  raster.bits = bits;
  raster.maxval = maxval;
  // Allocate takes no arguments and can only go by the fields, so size, planes and depth are set
  // before it, and samples are written after it.
  raster.Allocate();
  for (uint32_t p = 0; p < raster.planes; ++p) {
    for (size_t i = 0; i < planes[p].size(); ++i) raster.Set(p, i, planes[p][i]);
  }
  return raster;
}

// Reads a raster back into the list form Make takes, sample by sample through Get, so one set of
// expected lists serves both 8-bit and 16-bit rasters.
std::vector<std::vector<uint32_t>> Planes(const Raster& raster) {
  std::vector<std::vector<uint32_t>> out(raster.planes);
  for (uint32_t p = 0; p < raster.planes; ++p) {
    for (size_t i = 0; i < size_t{raster.width} * raster.height; ++i) {
      out[p].push_back(raster.Get(p, i));
    }
  }
  return out;
}

// The enumerator's value is the index, so the table must keep the order of Channels; an enumerator
// past the fifth would read beyond the array.
const char* Name(Channels c) {
  static const char* const names[] = {"keep", "gray", "gray-alpha", "rgb", "rgba"};
  return names[static_cast<int>(c)];
}

using PlaneList = std::vector<std::vector<uint32_t>>;

// Gray 10, 200; colour (10,20,30) and (255,0,0) whose luma is 18 and 76;
// alpha 7, 8.
const PlaneList kGray = {{10, 200}};
const PlaneList kGrayAlpha = {{10, 200}, {7, 8}};
const PlaneList kRgb = {{10, 255}, {20, 0}, {30, 0}};
const PlaneList kRgba = {{10, 255}, {20, 0}, {30, 0}, {7, 8}};

// Runs each table row at both depths. A conversion that succeeds must give the wanted planes; a
// refused one must say why and leave the samples alone.
TEST(ConvertChannels, TurnsEachLayoutIntoEachOther) {
  struct Case {
    const PlaneList* from;
    Channels to;
    bool dropAlpha;
    bool ok;
    PlaneList want;  // for refusals: empty, the raster must be unchanged
    // A piece of the message a refusal must contain; it is not looked at when the conversion
    // succeeds.
    const char* reason;
  };
  // The rows pin four rules: an added alpha plane is full scale, existing alpha is lost only with
  // dropAlpha, dropAlpha together with a target that has alpha is refused even when the source has
  // none, and dropAlpha on plain gray with Keep changes nothing.
  const Case cases[] = {
      {&kGray, Channels::Keep, false, true, kGray, ""},
      {&kGray, Channels::Keep, true, true, kGray, ""},
      {&kGray, Channels::GrayAlpha, false, true, {{10, 200}, {255, 255}}, ""},
      {&kGray, Channels::Rgb, false, true, {{10, 200}, {10, 200}, {10, 200}}, ""},
      {&kGray, Channels::Rgba, false, true, {{10, 200}, {10, 200}, {10, 200}, {255, 255}}, ""},
      {&kGrayAlpha, Channels::Keep, true, true, {{10, 200}}, ""},
      {&kGrayAlpha, Channels::Rgba, false, true, {{10, 200}, {10, 200}, {10, 200}, {7, 8}}, ""},
      {&kGrayAlpha, Channels::Rgb, true, true, {{10, 200}, {10, 200}, {10, 200}}, ""},
      {&kGrayAlpha, Channels::Rgb, false, false, {}, "--drop-alpha"},
      {&kGrayAlpha, Channels::Gray, false, false, {}, "--drop-alpha"},
      {&kGrayAlpha, Channels::Gray, true, true, {{10, 200}}, ""},
      {&kGrayAlpha, Channels::GrayAlpha, true, false, {}, "contradicts"},
      {&kRgb, Channels::Gray, false, true, {{18, 76}}, ""},
      {&kRgb, Channels::GrayAlpha, false, true, {{18, 76}, {255, 255}}, ""},
      {&kRgb, Channels::Rgba, false, true, {{10, 255}, {20, 0}, {30, 0}, {255, 255}}, ""},
      {&kRgb, Channels::Rgba, true, false, {}, "contradicts"},
      {&kRgba, Channels::Keep, false, true, kRgba, ""},
      {&kRgba, Channels::Keep, true, true, kRgb, ""},
      {&kRgba, Channels::Rgb, false, false, {}, "--drop-alpha"},
      {&kRgba, Channels::Rgb, true, true, kRgb, ""},
      {&kRgba, Channels::Gray, true, true, {{18, 76}}, ""},
      {&kRgba, Channels::GrayAlpha, false, true, {{18, 76}, {7, 8}}, ""},
  };
  for (const Case& c : cases) {
    for (int bits : {8, 16}) {
      // In 16 bits every sample is scaled by 257 and maxval is 65535: the
      // luma of full-scale samples must not overflow.
      const uint32_t scale = bits == 16 ? 257 : 1;
      // Both are copies, since the samples are scaled in place and the shared lists are needed
      // unscaled for the next depth and the next case.
      PlaneList from = *c.from, want = c.want;
      // Scaling suits copied samples and alpha but not expected luma: 18 * 257 is 4626, while the
      // luma of the scaled samples is 4664.55, rounded to 4665. That plane is therefore replaced
      // below when colour turns to gray.
      for (auto* list : {&from, &want}) {
        for (auto& plane : *list) {
          for (auto& v : plane) v *= scale;
        }
      }
      // Luma in 16 bits: (299 * 2570 + 587 * 5140 + 114 * 7710) / 1000 and
      // 299 * 65535 / 1000, rounded.
      if (bits == 16 && c.ok && c.from->size() >= 3 && c.want.size() <= 2) want[0] = {4665, 19595};
      Raster raster = Make(bits, 255 * scale, from);
      std::string why;
      const std::string label = std::to_string(c.from->size()) + " planes to " + Name(c.to) +
                                (c.dropAlpha ? " dropping alpha, " : ", ") + std::to_string(bits) +
                                " bits";
      ASSERT_EQ(sgitool::ConvertChannels(&raster, c.to, c.dropAlpha, &why), c.ok) << label;
      if (c.ok) {
        EXPECT_EQ(Planes(raster), want) << label;
        EXPECT_EQ(raster.planes, want.size()) << label;
        EXPECT_EQ(raster.maxval, 255 * scale) << label;
      } else {
        EXPECT_NE(why.find(c.reason), std::string::npos) << label << ": " << why;
        EXPECT_EQ(Planes(raster), from) << label << ": a refusal changed the raster";
      }
    }
  }
}

// One raster goes through every call, so the last comparison also shows that none of the refusals
// altered it.
TEST(ConvertChannels, ExtraPlanesAreKeptOrRefused) {
  const PlaneList five = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
  Raster raster = Make(8, 255, five);
  std::string why;
  EXPECT_TRUE(sgitool::ConvertChannels(&raster, Channels::Keep, false, &why));
  EXPECT_EQ(Planes(raster), five);
  // dropAlpha is true here, so these refusals come from the number of planes and not from a
  // missing permission to drop alpha.
  for (Channels to : {Channels::Gray, Channels::GrayAlpha, Channels::Rgb, Channels::Rgba}) {
    EXPECT_FALSE(sgitool::ConvertChannels(&raster, to, true, &why)) << Name(to);
    EXPECT_NE(why.find("5 planes"), std::string::npos) << why;
  }
  EXPECT_FALSE(sgitool::ConvertChannels(&raster, Channels::Keep, true, &why));
  EXPECT_EQ(Planes(raster), five);
}

TEST(ConvertChannels, LumaOfGrayPixelsIsTheGrayValue) {
  // Equal R, G and B give back that value at every level, in both depths.
  for (int bits : {8, 16}) {
    const uint32_t top = bits == 16 ? 65535 : 255;
    std::vector<uint32_t> ramp;
    // Steps of 7 keep the 16-bit ramp short but end at 65534, so the top value is added
    // afterwards. In 8 bits the ramp already holds 255, and the second one is just one more pixel.
    for (uint32_t v = 0; v <= top; v += bits == 16 ? 7 : 1) ramp.push_back(v);
    ramp.push_back(top);
    Raster raster = Make(bits, top, {ramp, ramp, ramp});
    std::string why;
    ASSERT_TRUE(sgitool::ConvertChannels(&raster, Channels::Gray, false, &why)) << why;
    EXPECT_EQ(Planes(raster), PlaneList{ramp}) << bits << " bits";
  }
}

// The first part widens all 256 levels and narrows the same raster again, which must give back
// each level; the table then covers rounding and maxvals other than full scale.
TEST(ConvertDepth, ScalesBetweenEightAndSixteenBits) {
  std::vector<uint32_t> every8;
  for (uint32_t v = 0; v < 256; ++v) every8.push_back(v);
  Raster raster = Make(8, 255, {every8});
  std::string why;
  ASSERT_TRUE(sgitool::ConvertDepth(&raster, 16, &why)) << why;
  EXPECT_EQ(raster.bits, 16);
  EXPECT_EQ(raster.maxval, 65535u);
  for (uint32_t v = 0; v < 256; ++v) ASSERT_EQ(raster.Get(0, v), v * 257) << v;
  ASSERT_TRUE(sgitool::ConvertDepth(&raster, 8, &why)) << why;
  EXPECT_EQ(Planes(raster), PlaneList{every8});
  EXPECT_EQ(raster.maxval, 255u);

  struct Case {
    int fromBits;
    uint32_t maxval;
    std::vector<uint32_t> in;
    int toBits;
    std::vector<uint32_t> want;
    uint32_t wantMaxval;
  };
  // Samples are scaled by new maxval over old, halves going up: 500 of 1000 is 127.5 and becomes
  // 128, 50 of 100 is 32767.5 and becomes 32768. When the depth stays the same, samples and maxval
  // stay too, so 4095 is not stretched to 65535.
  const Case cases[] = {
      // Rounded to nearest: 127.5 * 257 and 128.5 * 257 lie between the pairs.
      {16, 65535, {0, 32767, 32768, 33024, 33025, 65535}, 8, {0, 127, 128, 128, 129, 255}, 255},
      {16, 1000, {0, 1, 2, 500, 1000}, 8, {0, 0, 1, 128, 255}, 255},
      {8, 100, {0, 1, 50, 100}, 16, {0, 655, 32768, 65535}, 65535},
      {8, 255, {3}, 8, {3}, 255},
      {16, 4095, {4095}, 16, {4095}, 4095},
  };
  for (const Case& c : cases) {
    Raster r = Make(c.fromBits, c.maxval, {c.in});
    ASSERT_TRUE(sgitool::ConvertDepth(&r, c.toBits, &why)) << why;
    EXPECT_EQ(Planes(r), PlaneList{c.want}) << c.fromBits << " bits of maxval " << c.maxval;
    EXPECT_EQ(r.maxval, c.wantMaxval);
    EXPECT_EQ(r.bits, c.toBits);
  }
  Raster r = Make(8, 255, {{1}});
  // A depth of 12 is refused, and the message must name the number asked for.
  EXPECT_FALSE(sgitool::ConvertDepth(&r, 12, &why));
  EXPECT_NE(why.find("12"), std::string::npos) << why;
}

// Every value 0..maxval once, in a 16-bit raster of one plane.
Raster EveryValue(uint32_t maxval) {
  // The raster is one row of maxval + 1 pixels, so 65535 gives 65536 of them; maxval must not
  // exceed 65535 for the values to fit 16 bits.
  std::vector<uint32_t> values;
  for (uint32_t v = 0; v <= maxval; ++v) values.push_back(v);
  Raster raster = Make(16, maxval, {values});
  return raster;
}

// The library stores every 16-bit sample as it is: nothing is inexact.
TEST(CountInexact16, KnownCounts) {
  for (const uint32_t maxval : {65535u, 1000u, 4095u, 21914u, 21915u})
    EXPECT_EQ(sgitool::CountInexact16(EveryValue(maxval)), 0u) << maxval;
  // An 8-bit raster holds no 16-bit samples, so its count is zero.
  EXPECT_EQ(sgitool::CountInexact16(Make(8, 255, {{1, 2, 3}})), 0u);
}

// The count agrees with what really comes back: 16-bit PGMs of every value
// of a maxval, encoded and decoded by the built sgitool through the module.
TEST(CountInexact16, MatchesARealRoundTrip) {
  testsupport::TempDir dir;
  // The same three file names serve every maxval, so later rounds write over earlier files; the
  // exit codes are asserted before the result is read, lest an old file be taken for a new one.
  for (uint32_t maxval : {65535u, 40000u, 32768u, 25000u, 4095u}) {
    tooltest::Samples image;
    image.width = 256;
    // Rounds up to whole rows of 256 so that all maxval + 1 values fit: 25000 gives 98 rows, or
    // 25088 pixels.
    image.height = (maxval + 256) / 256;
    image.channels = 1;
    image.maxval = maxval;
    for (uint32_t i = 0; i < image.width * image.height; ++i) {
      // Pixels left over in the last row repeat maxval, 87 of them for 25000.
      image.values.push_back(i <= maxval ? i : maxval);
    }
    const std::string pgm = dir.File("in.pgm"), sgi = dir.File("mid.sgi"),
                      pam = dir.File("out.pam");
    ASSERT_TRUE(testsupport::WriteBytes(pgm, tooltest::PnmBytes(image, false)));
    const tooltest::RunResult encoded = tooltest::RunTool({"encode", "-q", pgm, sgi});
    ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
    const tooltest::RunResult decoded = tooltest::RunTool({"decode", "-q", sgi, pam});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    tooltest::Samples back;
    ASSERT_TRUE(tooltest::ParsePnm(testsupport::ReadBytes(pam), &back));
    // The loop below indexes both lists by the same counter, so it must not run on lists of
    // different length.
    ASSERT_EQ(back.values.size(), image.values.size());
    uint64_t differ = 0;
    for (size_t i = 0; i < image.values.size(); ++i) {
      // The decoded file may have another maxval, so its sample is brought back to the original
      // one, rounded to nearest. With maxval 4095, a 16 read at 65535 gives (65520 + 32767) /
      // 65535 = 1.
      const uint64_t again = (uint64_t{back.values[i]} * maxval + back.maxval / 2) / back.maxval;
      differ += again != image.values[i];
    }
    // Built from the very samples that were encoded, padding included, so both counts run over the
    // same pixels.
    Raster raster = Make(16, maxval, {image.values});
    EXPECT_EQ(sgitool::CountInexact16(raster), differ) << "maxval " << maxval;
  }
}

}  // namespace

#endif
