// Strict reads through the built library: the count and the first repair in
// the read's result, the same pixels as a plain read, and nothing found in
// the files the library writes.
#if defined(SGIIMAGE_AVAILABLE)

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// An 8-bit run-length gray file of 3 rows of 40 samples; the file row
// `overrun` (bottom first) holds a run of 127 in place of its literal.
std::vector<uint8_t> WithOverrun(int overrun) {
  testsupport::HeaderFields fields;
  fields.storage = 1;
  fields.dimension = 2;
  fields.xsize = 40;
  fields.ysize = 3;
  std::vector<uint8_t> file = testsupport::MakeHeader(fields);
  std::vector<std::vector<uint8_t>> rows;
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> row;
    if (k == overrun) {
      // A run packet of 127 copies of 9 and the closing zero. Cut at the row's 40 samples, the run
      // would reach 87 samples past its end.
      row = {127, 9, 0};
    } else {
      // The high bit marks a literal packet and the low seven bits hold its count, so 0x80 | 40 is
      // followed by 40 samples. With the closing zero, such a row takes 42 bytes.
      row.push_back(0x80 | 40);
      for (int x = 0; x < 40; ++x) row.push_back(static_cast<uint8_t>(x + k));
      row.push_back(0);
    }
    rows.push_back(row);
  }
  // Two tables of three 4-byte entries follow the 512-byte header, so the first row starts at 536.
  // With `overrun` 0 that row has 3 bytes, which puts the others at 539 and 581.
  uint32_t at = 512 + 8 * 3;
  for (const auto& row : rows) {
    testsupport::PutBe32(&file, at);
    at += static_cast<uint32_t>(row.size());
  }
  // The whole start table comes before the length table, so the lengths need a loop of their own.
  for (const auto& row : rows) testsupport::PutBe32(&file, static_cast<uint32_t>(row.size()));
  for (const auto& row : rows) file.insert(file.end(), row.begin(), row.end());
  return file;
}

TEST(StrictRead, GivesTheCountAndTheFirstRepairAndThePlainReadsPixels) {
  testsupport::TempDir dir;
  const std::string path = dir.File("overrun.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, WithOverrun(0)));  // the bottom row: row 2
  // 120 is 40 x 3 samples. The two buffers start with different bytes, so a sample that neither
  // read wrote would make them differ below.
  std::vector<uint8_t> plain(120), strict(120, 0xEE);
  const sgi_pixels plainTarget{plain.data(), plain.size(), SGI_PLANAR, 0, 0};
  const sgi_pixels strictTarget{strict.data(), strict.size(), SGI_PLANAR, 0, 0};
  sgi_error error{};
  ASSERT_EQ(sgi_read(nullptr, path.c_str(), &plainTarget, nullptr, nullptr, &error), SGI_OK)
      << error.message;
  sgi_repairs repairs;
  // Filled with a pattern so that the checks below hold only if the read itself sets each field.
  std::memset(&repairs, 0x5A, sizeof(repairs));
  sgi_read_options options{};
  options.repairs = &repairs;
  ASSERT_EQ(sgi_read_ex(nullptr, path.c_str(), &strictTarget, nullptr, &options, nullptr, &error),
            SGI_OK)
      << error.message;
  EXPECT_EQ(strict, plain);
  EXPECT_EQ(repairs.rows, 1u);
  EXPECT_EQ(repairs.first_plane, 0);
  // The result counts rows from the top, the file from the bottom: file row 0 of 3 is row 2.
  EXPECT_EQ(repairs.first_row, 2);
  EXPECT_EQ(repairs.first_repair, SGI_REPAIR_PACKET_PAST_ROW);

  // The same through the visitor, which takes no image memory.
  std::memset(&repairs, 0x5A, sizeof(repairs));
  const sgi_plane_visitor look = [](void*, const sgi_info*, int, const void*, size_t) { return 0; };
  ASSERT_EQ(
      sgi_read_planes_ex(nullptr, path.c_str(), look, nullptr, nullptr, &options, nullptr, &error),
      SGI_OK);
  EXPECT_EQ(repairs.rows, 1u);
  EXPECT_EQ(repairs.first_row, 2);
}

TEST(StrictRead, FindsNothingInTheLibrarysOwnFiles) {
  testsupport::TempDir dir;
  for (const int depth : {8, 16}) {
    for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
      SCOPED_TRACE(std::to_string(depth) + " bits, storage " + std::to_string(storage));
      const libtest::Planes image = libtest::MakePlanes(61, 9, 4, depth, 8);
      const libtest::Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
      const sgi_image description = libtest::ImageOf(image, source);
      const std::string path = dir.File("own.sgi");
      ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, storage, nullptr, nullptr), SGI_OK);
      sgi_repairs repairs;
      std::memset(&repairs, 0x5A, sizeof(repairs));
      sgi_read_options options{};
      options.repairs = &repairs;
      const sgi_plane_visitor look = [](void*, const sgi_info*, int, const void*, size_t) {
        return 0;
      };
      ASSERT_EQ(sgi_read_planes_ex(nullptr, path.c_str(), look, nullptr, nullptr, &options, nullptr,
                                   nullptr),
                SGI_OK);
      // A read without repairs still has to overwrite the pattern. It gives -1 for plane and row,
      // because 0 is a real plane and a real row.
      EXPECT_EQ(repairs.rows, 0u);
      EXPECT_EQ(repairs.first_plane, -1);
      EXPECT_EQ(repairs.first_row, -1);
      EXPECT_EQ(repairs.first_repair, SGI_REPAIR_NONE);
    }
  }
}

TEST(StrictRead, EveryRepairHasItsOwnWords) {
  std::set<std::string> words;
  // The set drops equal texts, so five entries mean five different ones. A repair added after the
  // last code here needs a new loop bound and a new count.
  for (int repair = SGI_REPAIR_NONE; repair <= SGI_REPAIR_OUTSIDE_FILE; ++repair)
    words.insert(sgi_repair_text(repair));
  EXPECT_EQ(words.size(), 5u);
  // A code outside the list must still give a text, and not one of the five.
  EXPECT_EQ(words.count(sgi_repair_text(99)), 0u);
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
