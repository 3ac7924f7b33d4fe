// sgitool's own code, linked directly: hostile PGM/PPM/PAM and PNG inputs,
// the sample mappings, the property-list checks and the safe output file.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Sgi/host/HostView.h"
#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"
#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/ImageFile.h"
#include "tools/sgitool/OutputFile.h"
#include "tools/sgitool/Raster.h"
#include "tools/sgitool/formats/Formats.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// The bytes as a real file, read as a PAM (the reader takes all three).
bool ReadPnmBytes(const std::string& text, sgitool::Raster* raster, std::string* error) {
  // The helper goes through a real file because ReadImage takes a descriptor. A false return with
  // an empty error means the file could not be written or opened, so a caller that also looks for
  // a message still fails then.
  TempDir dir;
  const std::string path = dir.File("in.pnm");
  // Building the vector from iterators keeps zero bytes inside the text, which 16-bit samples
  // need.
  if (!WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()))) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok =
      sgitool::ReadImage(fd, sgitool::FileKind::Pam, sgitool::ReadLimits{}, raster, error);
  close(fd);
  return ok;
}

// Each row pairs a broken input with a fragment its error must contain, so an input turned down
// for some other reason still fails the test.
TEST(PnmInput, RefusesHostileHeadersAndData) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Nine bytes are far too few for the sizes claimed below: 30000 x 30000 with three planes needs
  // 2,700,000,000 bytes. The expected answer is "truncated", the same as for an ordinary short
  // file.
  const std::string nine(9, '\x05');
  // Rows are built so that the named defect is the one met. The 30001-wide PGM carries all its
  // 30001 samples, so only the size limit can refuse it. A MAXVAL of 1000 needs two bytes a
  // sample, so a lone byte counts as truncated, and the bytes 03 E9 give 3 * 256 + 233 = 1001, one
  // above MAXVAL.
  const Case cases[] = {
      {"empty file", "", "not a PGM"},
      {"foreign magic", "GIF89a", "not a PGM"},
      {"plain gray", "P2\n1 1\n255\n0\n", "plain"},
      {"missing height", "P5\n3\n", "height"},
      {"negative width", "P5\n-3 3\n255\n", "width"},
      {"width beyond 31 bits", "P5\n99999999999 1\n255\n", "too large"},
      {"zero width", "P5\n0 3\n255\n", "empty"},
      {"MAXVAL 0", "P5\n1 1\n0\n\x00", "MAXVAL"},
      {"MAXVAL 65536", "P5\n1 1\n65536\n\x00\x00", "MAXVAL"},
      {"no whitespace after MAXVAL", "P5\n1 1\n255x", "whitespace"},
      {"wider than the module takes", "P5\n30001 1\n255\n" + std::string(30001, 'a'), "at most"},
      {"allocation bomb: 30000 x 30000 in 9 bytes", "P6\n30000 30000\n255\n" + nine, "truncated"},
      {"PAM bomb: 32767 planes in a tiny file",
       "P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 32767\nMAXVAL 65535\nENDHDR\n" + nine, "truncated"},
      {"PAM with too many planes", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 32768\nMAXVAL 255\nENDHDR\n",
       "planes"},
      {"PAM without DEPTH", "P7\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\n\x01", "DEPTH"},
      {"PAM with WIDTH twice", "P7\nWIDTH 1\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01",
       "twice"},
      {"PAM with an unknown line", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nCOLOR 3\nENDHDR\n",
       "unknown"},
      {"PAM number with trailing text", "P7\nWIDTH 1x\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n",
       "WIDTH"},
      {"PAM without ENDHDR", "P7\nWIDTH 1\nHEIGHT 1\n", "ENDHDR"},
      {"PAM header line without end", "P7\n" + std::string(5000, 'W'), "too long"},
      {"PGM one byte short", "P5\n2 2\n255\n\x01\x02\x03", "truncated"},
      {"16-bit PGM cut inside a sample", "P5\n1 1\n1000\n\x01", "truncated"},
      {"sample above MAXVAL", "P5\n1 1\n1000\n\x03\xE9", "exceeds"},
  };
  for (const Case& c : cases) {
    // A fresh raster and error for each row keep an earlier message from satisfying a later check.
    sgitool::Raster raster;
    std::string error;
    EXPECT_FALSE(ReadPnmBytes(c.bytes, &raster, &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

TEST(PnmInput, ReadsCommentsAndSixteenBitSamples) {
  sgitool::Raster raster;
  std::string error;
  // The length is passed explicitly because the samples contain a zero byte, where a plain C
  // string conversion would stop; the minus one drops the terminator. Samples are big-endian: 03
  // E8 is 1000, equal to MAXVAL and so still accepted, and 00 07 is 7.
  static const char bytes[] = "P5 # a\n# b\n2\t1 # c\n1000\n\x03\xE8\x00\x07";
  ASSERT_TRUE(ReadPnmBytes(std::string(bytes, sizeof(bytes) - 1), &raster, &error)) << error;
  EXPECT_EQ(raster.width, 2u);
  EXPECT_EQ(raster.bits, 16);
  EXPECT_EQ(raster.maxval, 1000u);
  EXPECT_EQ(raster.Get(0, 0), 1000u);
  EXPECT_EQ(raster.Get(0, 1), 7u);
}

// A real PNG whose IHDR is rewritten (with a correct CRC) to claim another
// size: libpng then runs out of image data part way.
std::vector<uint8_t> PngClaiming(const TempDir& dir, uint32_t width, uint32_t height,
                                 bool interlace) {
  const tooltest::Samples small = tooltest::Pattern(16, 16, 3, 255, 1);
  tooltest::WritePng(dir.File("small.png"), small, PNG_COLOR_TYPE_RGB, 8, {}, {}, interlace);
  std::vector<uint8_t> bytes = ReadBytes(dir.File("small.png"));
  // Signature (8), length (4), "IHDR" (4), then width and height.
  for (int i = 0; i < 4; ++i) {
    // PNG integers are big-endian, so the highest byte goes first: 30000 is 0x7530 and is stored
    // as 00 00 75 30.
    bytes[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    bytes[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  // The checksum covers the chunk type and its data but not the length, so it starts at offset 12
  // and spans 4 + 13 = 17 bytes. It is stored right behind them, at offset 29. With a stale value
  // the file would be refused for its checksum and the claimed size would never be tested.
  const uLong crc = crc32(0, bytes.data() + 12, 17);
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return bytes;
}

TEST(PngInput, RefusesHostileFilesCleanly) {
  TempDir dir;
  tooltest::WritePng(dir.File("good.png"), tooltest::Pattern(16, 16, 3, 255, 1), PNG_COLOR_TYPE_RGB,
                     8);
  const std::vector<uint8_t> good = ReadBytes(dir.File("good.png"));
  std::vector<uint8_t> badCrc = good;
  // Offset 30 is the second byte of the IHDR checksum. XOR with a nonzero value is certain to
  // change it, while the header fields stay valid.
  badCrc[30] ^= 0x55;
  std::vector<uint8_t> cut = good;
  cut.resize(good.size() / 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // The last row expects the size limit's own message, which needs a header that is otherwise
  // sound. The 30000 x 30000 rows sit exactly on that limit, so they get past it and fail for want
  // of image data.
  const Case cases[] = {
      {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8), "PNG"},
      {"damaged header checksum", badCrc, "PNG"},
      {"cut in half", cut, "PNG"},
      {"claims 30000 x 30000", PngClaiming(dir, 30000, 30000, false), "PNG"},
      {"interlaced, claims 30000 x 30000", PngClaiming(dir, 30000, 30000, true), "PNG"},
      {"claims 30001 x 1", PngClaiming(dir, 30001, 1, false), "at most"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteBytes(dir.File("in.png"), c.bytes));
    sgitool::Raster raster;
    std::string error;
    EXPECT_FALSE(sgitool::ReadImageFile(dir.File("in.png"), sgitool::ReadLimits{}, &raster, &error))
        << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

// The 16-bit host range ends at 32768, not 65535. Half the divisor is added before dividing, which
// rounds to the nearest value: 50 of 100 is 127.5 in eight bits and becomes 128, and 1 of 65535
// becomes 1 where plain truncation would give 0.
TEST(SampleMapping, SixteenBitValuesFollowTheHostRange) {
  EXPECT_EQ(sgitool::HostSample16(0, 65535), 0);
  EXPECT_EQ(sgitool::HostSample16(65535, 65535), 32768);
  EXPECT_EQ(sgitool::HostSample16(1, 1), 32768);
  EXPECT_EQ(sgitool::HostSample16(500, 1000), 16384);
  EXPECT_EQ(sgitool::HostSample16(1, 3), 10923);  // (32768 + 1) / 3
  EXPECT_EQ(sgitool::HostSample16(1, 65535), 1);  // (32768 + 32767) / 65535
  EXPECT_EQ(sgitool::Png16Sample(4095, 4095), 65535);
  EXPECT_EQ(sgitool::Png16Sample(1, 4095), 16);   // (65535 + 2047) / 4095
  EXPECT_EQ(sgitool::HostSample8(50, 100), 128);  // (12750 + 50) / 100
}

TEST(SampleMapping, DecodedMaxvalNeedsEverySampleWithinPixmax) {
  sgitool::Raster raster;
  raster.width = 2;
  raster.height = 1;
  raster.planes = 2;
  raster.bits = 16;
  raster.Allocate();
  // The large value sits in the last sample of the second plane, so a scan that stopped after the
  // first plane would miss it.
  raster.Set(1, 1, 4000);
  // 4095 covers the 4000 and is kept, while 3999 falls one short and gives way to the full 65535.
  EXPECT_EQ(sgitool::DecodedMaxval16(4095, raster), 4095u);
  EXPECT_EQ(sgitool::DecodedMaxval16(3999, raster), 65535u);
  EXPECT_EQ(sgitool::DecodedMaxval16(255, raster), 65535u);
  // 65536 is above every sample, so only the upper bound on the value itself can rule it out.
  EXPECT_EQ(sgitool::DecodedMaxval16(65536, raster), 65535u);
  EXPECT_EQ(sgitool::DecodedMaxval16(-1, raster), 65535u);
}

TEST(PropertyCheck, RefusesOversizedImagesAndUnannouncedModes) {
  sgi_module_properties list{};
  list.max_columns = 30000;
  list.max_rows = 30000;
  // The mask holds one bit per mode number, so a mode is announced when the bit at its number is
  // set.
  list.modes = (1u << ModeBitmap) | (1u << ModeGray) | (1u << ModeRGB) | (1u << ModeGray16) |
               (1u << ModeRGB16);
  std::string why;
  // The limits are inclusive: exactly 30000 x 30000 passes, and one more column does not.
  EXPECT_TRUE(sgitool::AllowedByProperties(list, ModeRGB16, 30000, 30000, &why));
  EXPECT_FALSE(sgitool::AllowedByProperties(list, ModeRGB, 30001, 1, &why));
  EXPECT_NE(why.find("at most 30000 x 30000"), std::string::npos) << why;
  EXPECT_FALSE(sgitool::AllowedByProperties(list, ModeGray, 1, -1, &why));
  // The size is well within the limits, so the refusal can only come from the mode.
  EXPECT_FALSE(sgitool::AllowedByProperties(list, 2, 10, 10, &why));
  EXPECT_NE(why.find("not one the module announces"), std::string::npos) << why;
  list.modes = 1u << ModeRGB;  // a module announcing colour only
  EXPECT_FALSE(sgitool::AllowedByProperties(list, ModeGray, 10, 10, &why));
  EXPECT_TRUE(sgitool::AllowedByProperties(list, ModeRGB, 10, 10, &why));
  EXPECT_EQ(sgitool::EncodeMode(1, 16), ModeGray16);
  // Planes beyond the third do not change the mode: five 8-bit planes still count as RGB.
  EXPECT_EQ(sgitool::EncodeMode(5, 8), ModeRGB);
}

TEST(ImageOutput, RefusesPlaneCountsTheFormatCannotHold) {
  sgitool::Raster raster;
  raster.width = 1;
  raster.height = 1;
  // Five planes exceed what PNG (four channels), PPM (three) and PGM (one) can hold, while PAM
  // states its depth in the header.
  raster.planes = 5;
  raster.Allocate();
  std::string why;
  std::FILE* sink = std::fopen("/dev/null", "wb");
  ASSERT_NE(sink, nullptr);
  EXPECT_FALSE(sgitool::WriteImageFile(sink, sgitool::FileKind::Png, raster, &why));
  EXPECT_FALSE(sgitool::WriteImageFile(sink, sgitool::FileKind::Ppm, raster, &why));
  EXPECT_FALSE(sgitool::WriteImageFile(sink, sgitool::FileKind::Pgm, raster, &why));
  EXPECT_TRUE(sgitool::WriteImageFile(sink, sgitool::FileKind::Pam, raster, &why)) << why;
  std::fclose(sink);
  // A full device: the writer says so.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Without buffering each write reaches the device at once and fails there. This image is so
  // small that it could otherwise sit in the stdio buffer until the stream is flushed.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_FALSE(sgitool::WriteImageFile(full, sgitool::FileKind::Pam, raster, &why));
  std::fclose(full);
}

TEST(ImageOutput, WritersStopWhenCancelled) {
  sgitool::Raster raster;
  raster.width = 4;
  raster.height = 4;
  raster.planes = 3;
  raster.Allocate();
  std::FILE* sink = std::fopen("/dev/null", "wb");
  ASSERT_NE(sink, nullptr);
  // The flag outlives this raster and stream, so it must be cleared again before the test ends or
  // later writers would stop too. The checks in between are EXPECT, not ASSERT, so that a failure
  // cannot skip the reset.
  sgitool::SetCancelRequested(true);
  std::string error;
  EXPECT_FALSE(sgitool::WriteImageFile(sink, sgitool::FileKind::Png, raster, &error));
  // Three planes suit both formats, and the exact text shows that the cancel request ended the
  // write.
  EXPECT_EQ(error, "cancelled");
  EXPECT_FALSE(sgitool::WriteImageFile(sink, sgitool::FileKind::Ppm, raster, &error));
  sgitool::SetCancelRequested(false);
  std::fclose(sink);
}

// Whether the folder's file system makes unnamed files (O_TMPFILE).
bool UnnamedFilesIn(const std::string& folder) {
  // O_TMPFILE takes the folder itself as the path and needs write access in the flags. The probe
  // leaves nothing behind, since an unnamed file vanishes when its last descriptor closes.
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(SafeOutput, ReplacesOnlyOnCommitAndLeavesNothingOnDiscard) {
  TempDir dir;
  const std::string target = dir.File("out.sgi");
  ASSERT_TRUE(WriteBytes(target, {'o', 'l', 'd'}));
  {
    sgitool::OutputFile output;
    std::string error;
    ASSERT_TRUE(output.Create(target, &error)) << error;
    ASSERT_EQ(write(output.descriptor(), "new", 3), 3);
    // Where the folder's file system makes unnamed files the new one has no
    // name at all until the commit; else a hidden one.
    EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), UnnamedFilesIn(dir.path()) ? 1u : 2u);
    // Going out of scope without Commit discards.
  }
  // The scope has ended by now, so the destructor has run: the old content is intact and any
  // hidden file is gone.
  EXPECT_EQ(ReadBytes(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 1u);

  sgitool::OutputFile output;
  std::string error;
  ASSERT_TRUE(output.Create(target, &error)) << error;
  ASSERT_EQ(write(output.descriptor(), "new", 3), 3);
  ASSERT_TRUE(output.Commit(&error)) << error;
  EXPECT_EQ(ReadBytes(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
  // One entry after the commit means the new file took over the target's name and no temporary
  // name remains.
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 1u);

  sgitool::OutputFile nowhere;
  // Creation must fail up front here, because /proc does not let ordinary files be made in it.
  EXPECT_FALSE(nowhere.Create("/proc/sgitool-unit-test.sgi", &error));
  EXPECT_FALSE(nowhere.Create(dir.path(), &error));  // a folder is not a file
  EXPECT_TRUE(sgitool::SameFile(target, target));
  // A path that does not exist counts as a different file.
  EXPECT_FALSE(sgitool::SameFile(target, dir.File("missing")));
}

}  // namespace

#endif
