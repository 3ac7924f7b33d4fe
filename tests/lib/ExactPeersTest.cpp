// Every 16-bit value, written by the library in both storages, read by the
// other SGI readers of the system run as programs (netpbm, ImageMagick,
// OpenImageIO, ffmpeg): each gets back the values as written.
#if defined(SGIIMAGE_AVAILABLE)

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using libtest::Planes;

bool Have(const char* program) {
  return access(program, X_OK) == 0;
}

std::string Output(const std::string& command) {
  std::string text;
  std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// Big-endian 16-bit words, as a raw output holds them.
std::vector<uint32_t> Words(const std::string& bytes, size_t skip = 0) {
  std::vector<uint32_t> words;
  for (size_t at = skip; at + 1 < bytes.size(); at += 2)
    words.push_back((uint32_t{static_cast<uint8_t>(bytes[at])} << 8) |
                    static_cast<uint8_t>(bytes[at + 1]));
  return words;
}

// The integer values of --dumpdata's "Pixel (x, y): v v v (f f f)" lines.
std::vector<uint32_t> DumpedValues(const std::string& text) {
  std::vector<uint32_t> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find("): ");
    if (line.find("Pixel (") == std::string::npos || colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 3, line.find(" (", colon) - colon - 3));
    for (uint32_t v = 0; fields >> v;) values.push_back(v);
  }
  return values;
}

// Every value 0..65535 once in each plane (plane p shifted by p * 4099), in
// a 256 x 256 image.
Planes EveryValue(int planes) {
  Planes image = libtest::MakePlanes(256, 256, planes, 16, 1);
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < 65536; ++i)
      image.At(p, i / 256, i % 256) = static_cast<uint16_t>(i + p * 4099);
  return image;
}

// The image pixel by pixel, the first `keep` planes of each.
std::vector<uint32_t> Interleaved(const Planes& image, int keep) {
  std::vector<uint32_t> samples;
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.columns; ++x)
      for (int p = 0; p < keep; ++p) samples.push_back(image.At(p, y, x));
  return samples;
}

// How many samples differ; the first few named.
size_t Differences(const std::vector<uint32_t>& got, const std::vector<uint32_t>& wanted,
                   std::string* first) {
  if (got.size() != wanted.size()) {
    *first = "got " + std::to_string(got.size()) + " samples of " + std::to_string(wanted.size());
    return wanted.size();
  }
  size_t differ = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == wanted[i]) continue;
    if (differ++ < 3)
      *first += " [" + std::to_string(i) + "] " + std::to_string(got[i]) + " not " +
                std::to_string(wanted[i]) + ";";
  }
  return differ;
}

TEST(ExactPeers, EverySixteenBitValueReadsBackTheSameInEveryPeer) {
  testsupport::TempDir dir;
  int peersRun = 0;
  for (const int planes : {1, 3, 4}) {
    const Planes image = EveryValue(planes);
    const libtest::Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
    const sgi_image description = libtest::ImageOf(image, source);
    for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
      SCOPED_TRACE(std::to_string(planes) + " planes, " +
                   (storage == SGI_STORAGE_RLE ? "run-length" : "verbatim"));
      const std::string path = dir.File("all.sgi");
      sgi_error error{};
      ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, storage, nullptr, &error), SGI_OK)
          << error.message;
      const std::string quoted = "'" + path + "'";
      const auto expect = [&](const char* peer, const std::vector<uint32_t>& got, int keep) {
        SCOPED_TRACE(peer);
        std::string first;
        EXPECT_EQ(Differences(got, Interleaved(image, keep), &first), 0u) << first;
        ++peersRun;
      };
      if (Have("/usr/bin/sgitopnm")) {
        // A PGM or PPM (alpha dropped) of MAXVAL 65535: a 17-byte header.
        const std::string pnm = Output("/usr/bin/sgitopnm " + quoted);
        ASSERT_GT(pnm.size(), 17u);
        expect("netpbm", Words(pnm, 17), planes == 1 ? 1 : 3);
      }
      if (Have("/usr/bin/convert-im6.q16")) {
        const char* map = planes == 1 ? "gray" : planes == 3 ? "rgb" : "rgba";
        std::vector<uint32_t> got = Words(
            Output("/usr/bin/convert-im6.q16 " + quoted + " -endian MSB -depth 16 " + map + ":-"));
        // ImageMagick reads the gray value 65535 as 0 in every 16-bit gray
        // SGI file, its own included (shown by the test below): the one
        // sample is left out here.
        if (planes == 1 && got.size() == 65536 && got[65535] == 0) got[65535] = 65535;
        expect("ImageMagick", got, planes);
      }
      if (Have("/usr/bin/oiiotool")) {
        expect("OpenImageIO", DumpedValues(Output("/usr/bin/oiiotool --dumpdata " + quoted)),
               planes);
      }
      if (Have("/usr/bin/ffmpeg")) {
        const char* format = planes == 1 ? "gray16be" : planes == 3 ? "rgb48be" : "rgba64be";
        expect("ffmpeg",
               Words(Output("/usr/bin/ffmpeg -v error -i " + quoted + " -f rawvideo -pix_fmt " +
                            format + " -")),
               planes);
      }
    }
  }
  if (peersRun == 0) GTEST_SKIP() << "none of the other SGI readers is installed";
}

// What the test above leaves out: ImageMagick's own 16-bit gray SGI file of
// the value 65535 reads back as 0 in ImageMagick too.
TEST(ExactPeers, ImageMagickReadsGray65535AsZeroInItsOwnFile) {
  if (!Have("/usr/bin/convert-im6.q16")) GTEST_SKIP() << "ImageMagick is not installed";
  testsupport::TempDir dir;
  const std::string pgm = dir.File("white.pgm"), sgi = dir.File("white.sgi");
  const std::string white = "P5\n2 1\n65535\n\xff\xff\x12\x34";
  ASSERT_TRUE(testsupport::WriteBytes(pgm, std::vector<uint8_t>(white.begin(), white.end())));
  ASSERT_EQ(std::system(("/usr/bin/convert-im6.q16 '" + pgm + "' -depth 16 '" + sgi + "'").c_str()),
            0);
  EXPECT_EQ(Words(Output("/usr/bin/convert-im6.q16 '" + sgi + "' -endian MSB -depth 16 gray:-")),
            (std::vector<uint32_t>{0, 0x1234}));
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
