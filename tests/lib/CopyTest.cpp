// The library's copies between the module's planes and interleaved memory:
// on the calling thread alone and across the library's own threads, the
// same samples as a planar read gives and the same file as a write from
// planar memory writes, byte for byte, at sizes that do not divide into the
// copies' bands of rows.
#if defined(SGIIMAGE_AVAILABLE)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using libtest::Buffer;
using libtest::Planes;
using libtest::Shape;

// One pixel, one column, one row, odd sizes; 1 to 5 planes (3 takes its own
// shuffles, 5 the general loop); rows of so many planes that they are put
// into place one plane at a time (a row of the planes before the last above
// 1 MiB); and images of some MiB, whose copies run on several threads (one
// for every 4 MiB written) in bands that do not divide their rows.
const Shape kShapes[] = {{1, 1, 1, 8},       {1, 1, 3, 8},        {1, 1, 4, 16},
                         {1, 2000, 3, 8},    {1, 999, 2, 16},     {3001, 1, 3, 8},
                         {2999, 1, 4, 16},   {7, 5, 2, 8},        {33, 17, 3, 16},
                         {17, 9, 5, 8},      {641, 487, 5, 8},    {15, 4001, 3, 16},
                         {2531, 1733, 3, 8}, {1601, 1399, 4, 16}, {2099, 1201, 2, 16},
                         {3001, 1499, 1, 8}, {17000, 3, 33, 16}};

// Resets the library's thread count when a test ends, passed or not.
struct CopyThreads {
  explicit CopyThreads(int threads) { sgi_set_copy_threads(threads); }
  ~CopyThreads() { sgi_set_copy_threads(0); }
};

std::string Label(const Shape& s, int storage) {
  return std::to_string(s.columns) + "x" + std::to_string(s.rows) + "x" + std::to_string(s.planes) +
         " " + std::to_string(s.depth) + "-bit " +
         (storage == SGI_STORAGE_RLE ? "rle" : "verbatim");
}

// The file's samples, read into planar memory.
Planes ReadPlanar(const std::string& path, const Shape& s) {
  const Planes shape = libtest::MakePlanes(s.columns, s.rows, s.planes, s.depth, 0);
  Buffer planar = libtest::MakeBuffer(shape, SGI_PLANAR, 0, 0);
  sgi_error error{};
  EXPECT_EQ(sgi_read(nullptr, path.c_str(), &planar.pixels, nullptr, nullptr, &error), SGI_OK)
      << libtest::Describe(error);
  return libtest::PlanesOf(planar, s.columns, s.rows, s.planes, s.depth);
}

// Interleaved memory read on one thread and on the most: the planar read's
// samples, and nothing written outside them (padded rows too).
TEST(Copies, InterleavedReadsGiveThePlanarSamplesOnOneThreadOrMany) {
  testsupport::TempDir dir;
  uint32_t seed = 70;
  for (const Shape& s : kShapes) {
    for (const int storage : {SGI_STORAGE_RLE, SGI_STORAGE_VERBATIM}) {
      SCOPED_TRACE(Label(s, storage));
      const Planes image = libtest::MakePlanes(s.columns, s.rows, s.planes, s.depth, ++seed);
      const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
      const sgi_image description = libtest::ImageOf(image, source, 65535);
      const std::string path = dir.File("image.sgi");
      sgi_error error{};
      ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, storage, nullptr, &error), SGI_OK)
          << libtest::Describe(error);
      const Planes planar = ReadPlanar(path, s);
      std::vector<std::vector<uint8_t>> bytes;
      for (const int threads : {1, int{SGI_MAX_COPY_THREADS}}) {
        for (const size_t padding : {size_t{0}, size_t{7}}) {
          SCOPED_TRACE(std::to_string(threads) + " threads, row padding " +
                       std::to_string(padding));
          const CopyThreads count(threads);
          Buffer target = libtest::MakeBuffer(image, SGI_INTERLEAVED, padding, 0);
          ASSERT_EQ(sgi_read(nullptr, path.c_str(), &target.pixels, nullptr, nullptr, &error),
                    SGI_OK)
              << libtest::Describe(error);
          ASSERT_EQ(libtest::PlanesOf(target, s.columns, s.rows, s.planes, s.depth).samples,
                    planar.samples);
          EXPECT_TRUE(libtest::OutsideUntouched(target, s.columns, s.rows, s.planes));
          if (padding == 0) bytes.push_back(target.bytes);
        }
      }
      EXPECT_EQ(bytes[0], bytes[1]) << "one thread and the most gave other bytes";
    }
  }
}

// Interleaved memory written on one thread and on the most, with full-range
// 16-bit samples mapped to the module's range as they are split: the file
// a write from planar memory writes.
TEST(Copies, InterleavedWritesWriteThePlanarWritesFileOnOneThreadOrMany) {
  testsupport::TempDir dir;
  uint32_t seed = 170;
  for (const Shape& s : kShapes) {
    for (const int storage : {SGI_STORAGE_RLE, SGI_STORAGE_VERBATIM}) {
      SCOPED_TRACE(Label(s, storage));
      const Planes image = libtest::MakePlanes(s.columns, s.rows, s.planes, s.depth, ++seed);
      const Buffer planar = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
      const std::string reference = dir.File("planar.sgi");
      sgi_error error{};
      {
        const CopyThreads count(1);
        const sgi_image description = libtest::ImageOf(image, planar);
        ASSERT_EQ(sgi_write(nullptr, reference.c_str(), &description, storage, nullptr, &error),
                  SGI_OK)
            << libtest::Describe(error);
      }
      const std::vector<uint8_t> expected = testsupport::ReadBytes(reference);
      ASSERT_FALSE(expected.empty());
      for (const int threads : {1, int{SGI_MAX_COPY_THREADS}}) {
        for (const size_t padding : {size_t{0}, size_t{5}}) {
          SCOPED_TRACE(std::to_string(threads) + " threads, row padding " +
                       std::to_string(padding));
          const CopyThreads count(threads);
          const Buffer interleaved = libtest::BufferOf(image, SGI_INTERLEAVED, padding, 0);
          const sgi_image description = libtest::ImageOf(image, interleaved);
          const std::string path = dir.File("interleaved.sgi");
          ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, storage, nullptr, &error),
                    SGI_OK)
              << libtest::Describe(error);
          EXPECT_EQ(testsupport::ReadBytes(path), expected);
        }
      }
    }
  }
}

// A module that hands over planes 0, 2, 1: the plane parked so far is put
// into its place before the others are, on one thread or many.
TEST(Copies, PlanesHandedOverOutOfTurnLandInTheirPlaces) {
  testsupport::TempDir dir;
  sgi_module* swapping = nullptr;
  sgi_error error{};
  ASSERT_EQ(sgi_module_load(SGI_SWAPPING_MODULE, &swapping, &error), SGI_OK) << error.message;
  const Shape shapes[] = {{2531, 1733, 3, 8}, {1601, 1399, 4, 16}, {5, 3, 3, 8}, {1, 1, 4, 16}};
  uint32_t seed = 300;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(Label(s, SGI_STORAGE_RLE));
    const Planes image = libtest::MakePlanes(s.columns, s.rows, s.planes, s.depth, ++seed);
    const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
    const sgi_image description = libtest::ImageOf(image, source, 65535);
    const std::string path = dir.File("image.sgi");
    ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, nullptr, &error),
              SGI_OK)
        << libtest::Describe(error);
    // The file's planes 1 and 2 in each other's places.
    Planes expected = ReadPlanar(path, s);
    for (int y = 0; y < s.rows; ++y) {
      for (int x = 0; x < s.columns; ++x) std::swap(expected.At(1, y, x), expected.At(2, y, x));
    }
    for (const int threads : {1, int{SGI_MAX_COPY_THREADS}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const CopyThreads count(threads);
      for (const size_t padding : {size_t{0}, size_t{3}}) {
        Buffer target = libtest::MakeBuffer(image, SGI_INTERLEAVED, padding, 0);
        ASSERT_EQ(sgi_read(swapping, path.c_str(), &target.pixels, nullptr, nullptr, &error),
                  SGI_OK)
            << libtest::Describe(error);
        ASSERT_EQ(libtest::PlanesOf(target, s.columns, s.rows, s.planes, s.depth).samples,
                  expected.samples);
        EXPECT_TRUE(libtest::OutsideUntouched(target, s.columns, s.rows, s.planes));
      }
    }
  }
  sgi_module_unload(swapping);
}

TEST(Copies, TheThreadCountIsTheCallersOrTheProcessorsAtMostTheLimit) {
  const CopyThreads reset(0);
  const int byDefault = sgi_copy_threads();
  EXPECT_GE(byDefault, 1);
  EXPECT_LE(byDefault, SGI_MAX_COPY_THREADS);
  sgi_set_copy_threads(1);
  EXPECT_EQ(sgi_copy_threads(), 1);
  sgi_set_copy_threads(3);
  EXPECT_EQ(sgi_copy_threads(), 3);
  sgi_set_copy_threads(1000);
  EXPECT_EQ(sgi_copy_threads(), SGI_MAX_COPY_THREADS);
  sgi_set_copy_threads(-2);
  EXPECT_EQ(sgi_copy_threads(), byDefault);
  sgi_set_copy_threads(0);
  EXPECT_EQ(sgi_copy_threads(), byDefault);
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
