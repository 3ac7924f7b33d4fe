// Files that carry an image name, read by the other SGI readers of the
// system (Pillow, ImageMagick, OpenImageIO, netpbm) run as programs: each
// reads every sample as written, and OpenImageIO shows the name.
#if defined(SGIIMAGE_AVAILABLE)

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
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

int Shell(const std::string& command) {
  return std::system((command + " 2>/dev/null").c_str());
}

std::string Output(const std::string& command) {
  std::string text;
  std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// The samples of a PNM or PAM file, pixel by pixel, as numbers; empty when
// it is not one of those.
std::vector<uint32_t> PnmSamples(const std::vector<uint8_t>& bytes, int* width, int* height,
                                 int* depth) {
  std::vector<uint32_t> samples;
  if (bytes.size() < 3 || bytes[0] != 'P') return samples;
  size_t at = 2;
  uint32_t maxval = 0;
  const auto word = [&]() {
    std::string w;
    while (at < bytes.size() && std::isspace(bytes[at])) ++at;
    while (at < bytes.size() && !std::isspace(bytes[at])) w += static_cast<char>(bytes[at++]);
    return w;
  };
  if (bytes[1] == '7') {
    for (std::string key = word(); !key.empty() && key != "ENDHDR"; key = word()) {
      if (key == "WIDTH") *width = std::stoi(word());
      if (key == "HEIGHT") *height = std::stoi(word());
      if (key == "DEPTH") *depth = std::stoi(word());
      if (key == "MAXVAL") maxval = static_cast<uint32_t>(std::stoul(word()));
      if (key == "TUPLTYPE") word();
    }
  } else if (bytes[1] == '5' || bytes[1] == '6') {
    *depth = bytes[1] == '5' ? 1 : 3;
    *width = std::stoi(word());
    *height = std::stoi(word());
    maxval = static_cast<uint32_t>(std::stoul(word()));
  } else {
    return samples;
  }
  ++at;  // the one whitespace byte before the samples
  const size_t sampleBytes = maxval > 255 ? 2 : 1;
  for (; at + sampleBytes <= bytes.size(); at += sampleBytes) {
    samples.push_back(sampleBytes == 2 ? (uint32_t{bytes[at]} << 8) | bytes[at + 1] : bytes[at]);
  }
  return samples;
}

struct Named {
  const char* name;
  int planes;
  int depth;
  int storage;
  std::string imagename;
};

TEST(Peers, EveryReaderReadsANamedFile) {
  const Named files[] = {
      {"RGB, run-length", 3, 8, SGI_STORAGE_RLE, "pil_rgb8"},
      {"gray, 16 bits, verbatim", 1, 16, SGI_STORAGE_VERBATIM, std::string(79, 'g')},
      {"RGB, 16 bits, run-length", 3, 16, SGI_STORAGE_RLE, "a name with spaces"},
  };
  testsupport::TempDir dir;
  int peersRun = 0;
  for (const Named& f : files) {
    SCOPED_TRACE(f.name);
    const Planes image = libtest::MakePlanes(23, 7, f.planes, f.depth, 3);
    const libtest::Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
    const sgi_image description = libtest::ImageOf(image, source);
    sgi_write_options options{};
    options.storage = f.storage;
    options.imagename = f.imagename.c_str();
    const std::string path = dir.File("named.sgi");
    ASSERT_EQ(sgi_write_ex(nullptr, path.c_str(), &description, &options, nullptr, nullptr),
              SGI_OK);
    // What every reader must see: the stored samples, pixel by pixel, top
    // row first.
    std::vector<uint32_t> expected;
    for (int y = 0; y < image.rows; ++y) {
      for (int x = 0; x < image.columns; ++x) {
        for (int p = 0; p < image.planes; ++p) {
          const uint16_t v = image.At(p, y, x);
          expected.push_back(f.depth == 16 ? sgi_stored_sample16(v, 0) : v);
        }
      }
    }
    // shift: a reader that keeps only the high byte of 16-bit samples.
    // The same image without a name: every reader must read both alike.
    const std::string plain = dir.File("plain.sgi");
    ASSERT_EQ(sgi_write(nullptr, plain.c_str(), &description, f.storage, nullptr, nullptr), SGI_OK);
    // Converts the named file and the plain one with the command (IN and
    // OUT stand for the files), and compares the named file's samples with
    // what was written; shift: a reader that keeps the high byte of 16-bit
    // samples; exact false: one whose 16-bit samples are its own (not even
    // the same from one run to the next), of which only the size is checked.
    const auto check = [&](const std::string& peer, const std::string& command,
                           const std::string& extension, int shift, bool exact) {
      SCOPED_TRACE(peer);
      std::vector<std::vector<uint8_t>> outputs;
      for (const std::string& in : {path, plain}) {
        const std::string out = dir.File("peer." + extension);
        std::string line;
        for (size_t i = 0; i < command.size(); ++i) {
          if (command.compare(i, 2, "IN") == 0) {
            line += "'" + in + "'";
            ++i;
          } else if (command.compare(i, 3, "OUT") == 0) {
            line += "'" + out + "'";
            i += 2;
          } else {
            line += command[i];
          }
        }
        ASSERT_EQ(Shell(line), 0) << line;
        outputs.push_back(testsupport::ReadBytes(out));
      }
      if (exact) {
        EXPECT_EQ(outputs[0], outputs[1]) << "the name changed what " << peer << " reads";
      }
      int width = 0, height = 0, depth = 0;
      const std::vector<uint32_t> samples = PnmSamples(outputs[0], &width, &height, &depth);
      EXPECT_EQ(width, image.columns);
      EXPECT_EQ(height, image.rows);
      EXPECT_EQ(depth, image.planes);
      if (exact) {
        std::vector<uint32_t> wanted = expected;
        for (uint32_t& v : wanted) v >>= shift;
        EXPECT_EQ(samples, wanted);
      }
      ++peersRun;
    };
    if (Have("/usr/bin/sgitopnm")) check("sgitopnm", "/usr/bin/sgitopnm IN >OUT", "pnm", 0, true);
    if (Have("/usr/bin/convert")) {
      check("convert",
            std::string("/usr/bin/convert IN") + (f.planes == 1 ? " -type Grayscale" : "") +
                " -depth " + std::to_string(f.depth) + " pam:OUT",
            "pam", 0, true);
    }
    if (Have("/usr/bin/oiiotool")) {
      // Its 16-bit samples are not the file's, nor the same from run to run.
      check("oiiotool",
            std::string("/usr/bin/oiiotool IN -d ") + (f.depth == 16 ? "uint16" : "uint8") +
                " -o OUT",
            f.planes == 1 ? "pgm" : "ppm", 0, f.depth == 8);
      const std::string info = Output("/usr/bin/iinfo -v '" + path + "'");
      EXPECT_NE(info.find("ImageDescription: \"" + f.imagename + "\""), std::string::npos) << info;
    }
    if (Have("/usr/bin/python3") && Shell("/usr/bin/python3 -c 'import PIL'") == 0) {
      // Pillow's samples written out as a PAM file.
      const std::string script =
          "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
          "w, h = im.size\nbands = len(im.getbands())\n"
          "data = list(im.getdata())\n"
          "vals = [v for p in data for v in (p if isinstance(p, tuple) else (p,))]\n"
          "m = 65535 if im.mode.startswith('I') else 255\n"
          "hdr = 'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH %d\\nMAXVAL %d\\nENDHDR\\n' % (w, h, bands, "
          "m)\n"
          "body = b''.join(v.to_bytes(2 if m > 255 else 1, 'big') for v in vals)\n"
          "open(sys.argv[2], 'wb').write(hdr.encode() + body)\n";
      const std::string scriptPath = dir.File("pillow.py");
      ASSERT_TRUE(
          testsupport::WriteBytes(scriptPath, std::vector<uint8_t>(script.begin(), script.end())));
      // It reads the high byte of 16-bit samples.
      check("Pillow", "/usr/bin/python3 '" + scriptPath + "' IN OUT", "pam", f.depth == 16 ? 8 : 0,
            true);
    }
  }
  if (peersRun == 0) GTEST_SKIP() << "none of the other SGI readers is installed";
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
