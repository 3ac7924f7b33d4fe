// check --deep through the built sgitool: a file any run-length row of which
// the module had to repair fails, naming the first repair and the count;
// the files other SGI writers make (run as programs) pass; a plain decode
// of a repaired file stays tolerant and silent.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tooltest::RunResult;
using tooltest::RunTool;

void PutBe16(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void PutBe32(Bytes* out, uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xFFFF);
}

// An 8-bit run-length gray file of `rows` rows of 50 samples, each a whole
// literal with its terminator, then damaged by `damage` (given the table
// entries' rows and length entries, in file order, bottom row first).
struct Rows {
  std::vector<Bytes> packed;
  std::vector<size_t> entryRow;
  std::vector<uint32_t> lengths;
};

template <typename Damage>
Bytes Damaged(Damage damage) {
  constexpr uint32_t columns = 50, rows = 4;
  Rows r;
  for (uint32_t k = 0; k < rows; ++k) {
    Bytes row;
    row.push_back(static_cast<uint8_t>(0x80 | columns));
    for (uint32_t x = 0; x < columns; ++x) row.push_back(static_cast<uint8_t>(x * 5 + k));
    row.push_back(0);
    r.packed.push_back(row);
    r.entryRow.push_back(k);
    r.lengths.push_back(static_cast<uint32_t>(row.size()));
  }
  damage(&r);
  Bytes file;
  PutBe16(&file, 474);
  file.push_back(1);  // run-length
  file.push_back(1);  // bpc
  for (const uint32_t v : {2u, columns, rows, 1u}) PutBe16(&file, v);
  PutBe32(&file, 0);
  PutBe32(&file, 255);
  file.resize(512, 0);
  const uint32_t base = 512 + 8 * rows;
  std::vector<uint32_t> at;
  Bytes data;
  for (const Bytes& row : r.packed) {
    at.push_back(base + static_cast<uint32_t>(data.size()));
    data.insert(data.end(), row.begin(), row.end());
  }
  for (const size_t row : r.entryRow) PutBe32(&file, at[row]);
  for (const uint32_t length : r.lengths) PutBe32(&file, length);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

TEST(CheckDeep, FailsAFileWithARepairedRowNamingTheFirstAndTheCount) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
    std::string says;  // empty: whole
  };
  const Case cases[] = {
      {"whole.sgi", Damaged([](Rows*) {}), ""},
      {"run127.sgi", Damaged([](Rows* r) {
         r->packed[1] = {127, 7, 0};
       }),
       "damaged: 1 row had to be repaired to be read; the first, plane 0, row 2 from the top: a "
       "packet runs past the row's width"},
      {"empty.sgi", Damaged([](Rows* r) {
         r->packed.push_back({0, 0});
         r->entryRow = {4, 4, 4, 4};
       }),
       "damaged: 4 rows had to be repaired to be read; the first, plane 0, row 0 from the top: "
       "the row's packets end before its width"},
      {"length.sgi", Damaged([](Rows* r) { r->lengths[0] = 0x7fffff; }),
       "damaged: 1 row had to be repaired to be read; the first, plane 0, row 3 from the top: "
       "the row's length entry reaches past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    ASSERT_TRUE(testsupport::WriteBytes(path, c.file));
    const RunResult check = RunTool({"check", "--deep", path});
    if (c.says.empty()) {
      EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
      EXPECT_EQ(check.out, path + ": SGI image, every plane reads\n");
    } else {
      EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
      EXPECT_EQ(check.out, path + ": " + c.says + "\n");
    }
    // The quick check and a plain decode take the file as they always did.
    EXPECT_EQ(RunTool({"check", path}).exitCode, 0);
    const RunResult decode = RunTool({"decode", path, dir.File("out.pam")});
    EXPECT_EQ(decode.exitCode, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
  }
}

bool Have(const char* program) {
  return access(program, X_OK) == 0;
}

// Run-length and verbatim files of the other writers, 8- and 16-bit, gray,
// RGB and RGBA: none of their rows needs repair.
TEST(CheckDeep, FilesOfOtherWritersPass) {
  testsupport::TempDir dir;
  const tooltest::Samples rgb8 = tooltest::Pattern(37, 23, 3, 255, 5);
  const tooltest::Samples rgb16 = tooltest::Pattern(37, 23, 3, 65535, 6);
  const std::string ppm8 = dir.File("in8.ppm"), ppm16 = dir.File("in16.ppm");
  ASSERT_TRUE(testsupport::WriteBytes(ppm8, tooltest::PnmBytes(rgb8, false)));
  ASSERT_TRUE(testsupport::WriteBytes(ppm16, tooltest::PnmBytes(rgb16, false)));
  const auto q = [](const std::string& s) { return "'" + s + "'"; };
  struct Maker {
    const char* program;
    const char* name;
    std::string command;  // writes OUT
  };
  const std::string im = "/usr/bin/convert-im6.q16 ";
  const std::string ff = "/usr/bin/ffmpeg -v error -y -i ";
  const Maker makers[] = {
      {"/usr/bin/convert-im6.q16", "ImageMagick RGB", im + q(ppm8) + " -compress RLE OUT"},
      {"/usr/bin/convert-im6.q16", "ImageMagick RGBA",
       im + q(ppm8) + " -alpha on -compress RLE OUT"},
      {"/usr/bin/convert-im6.q16", "ImageMagick gray",
       im + q(ppm8) + " -colorspace gray -compress RLE OUT"},
      {"/usr/bin/convert-im6.q16", "ImageMagick 16-bit",
       im + q(ppm16) + " -depth 16 -compress RLE OUT"},
      {"/usr/bin/pnmtosgi", "netpbm RGB", "/usr/bin/pnmtosgi -rle " + q(ppm8) + " >OUT"},
      {"/usr/bin/pnmtosgi", "netpbm 16-bit", "/usr/bin/pnmtosgi -rle " + q(ppm16) + " >OUT"},
      {"/usr/bin/ffmpeg", "ffmpeg RGB", ff + q(ppm8) + " -rle 1 OUT"},
      {"/usr/bin/ffmpeg", "ffmpeg RGBA", ff + q(ppm8) + " -pix_fmt rgba -rle 1 OUT"},
      {"/usr/bin/ffmpeg", "ffmpeg gray", ff + q(ppm8) + " -pix_fmt gray -rle 1 OUT"},
      {"/usr/bin/ffmpeg", "ffmpeg 16-bit", ff + q(ppm16) + " -rle 1 OUT"},
      {"/usr/bin/oiiotool", "OpenImageIO", "/usr/bin/oiiotool " + q(ppm8) + " -o OUT"},
      {"/usr/bin/oiiotool", "OpenImageIO 16-bit", "/usr/bin/oiiotool " + q(ppm16) + " -o OUT"},
      {"/usr/bin/python3", "Pillow",
       "/usr/bin/python3 -c 'import sys; from PIL import Image; "
       "Image.open(sys.argv[1]).save(sys.argv[2])' " +
           q(ppm8) + " OUT"},
  };
  int made = 0;
  for (const Maker& m : makers) {
    if (!Have(m.program)) continue;
    SCOPED_TRACE(m.name);
    const std::string out = dir.File("peer.sgi");
    std::string command = m.command;
    command.replace(command.find("OUT"), 3, q(out));
    if (std::system((command + " 2>/dev/null").c_str()) != 0) continue;  // Pillow absent
    const RunResult check = RunTool({"check", "--deep", out});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.out, out + ": SGI image, every plane reads\n");
    ++made;
  }
  if (made == 0) GTEST_SKIP() << "none of the other SGI writers is installed";
}

}  // namespace

#endif
