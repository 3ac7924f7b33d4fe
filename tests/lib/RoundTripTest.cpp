// Images written from caller memory and read back into caller memory, in
// every shape, depth, storage and layout.
#if defined(SGIIMAGE_AVAILABLE)

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using libtest::Buffer;
using libtest::Planes;
using libtest::Shape;

// One-sample rows, one-row images, odd widths, 1 to 4 planes and more.
const Shape kShapes[] = {{1, 1, 1, 8},   {1, 7, 3, 8},   {33, 1, 1, 8},  {37, 19, 1, 8},
                         {37, 19, 2, 8}, {37, 19, 3, 8}, {64, 9, 4, 8},  {17, 5, 5, 8},
                         {9, 4, 11, 8},  {1, 1, 1, 16},  {1, 7, 3, 16},  {31, 9, 1, 16},
                         {31, 9, 2, 16}, {31, 9, 3, 16}, {40, 6, 4, 16}, {13, 3, 6, 16}};

// The paddings go straight to libtest::BufferOf when a source is laid out and to
// libtest::MakeBuffer when a target is prepared; the name appears in traces alone.
struct Layout {
  int layout;
  size_t rowPadding;
  size_t planePadding;
  const char* name;
};
// Order and count matter here: the round trip below picks its read layout with an index modulo 4,
// and the fill test takes entry 2 as the plain planar one. Adding or moving an entry means
// changing both.
const Layout kLayouts[] = {{SGI_INTERLEAVED, 0, 0, "interleaved"},
                           {SGI_INTERLEAVED, 5, 0, "interleaved, padded rows"},
                           {SGI_PLANAR, 0, 0, "planar"},
                           {SGI_PLANAR, 3, 11, "planar, padded rows and planes"}};

// Names a failing combination in a trace, such as "37x19x3 8-bit rle planar". Any storage other
// than SGI_STORAGE_RLE is labelled verbatim.
std::string Label(const Shape& s, int storage, const Layout& l) {
  return std::to_string(s.columns) + "x" + std::to_string(s.rows) + "x" + std::to_string(s.planes) +
         " " + std::to_string(s.depth) + "-bit " +
         (storage == SGI_STORAGE_RLE ? "rle " : "verbatim ") + l.name;
}

// 16-bit samples handed over in the module's host range come back as the
// module stores them; 8-bit samples come back as they were.
TEST(RoundTrip, EveryShapeStorageAndLayoutReadsBackWhatWasWritten) {
  testsupport::TempDir dir;
  // Gives every image its own samples and also turns the read layout. It goes up once per written
  // layout, so by four for each storage.
  uint32_t seed = 1;
  for (const Shape& s : kShapes) {
    for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
      for (const Layout& written : kLayouts) {
        // Taken before the seed goes up. For written layouts 0, 1, 2 and 3 the seed is 1, 2, 3 and
        // 4 on the first pass, which picks 2, 3, 0 and 1. Later passes start 4 higher and pick the
        // same, so interleaved data is always read back as planar and planar as interleaved.
        const Layout& readAs = kLayouts[(seed + 1) % 4];
        SCOPED_TRACE(Label(s, storage, written) + ", read " + readAs.name);
        // The maximum used to make the samples is also the one declared in the description below.
        // The two must agree, since a sample above the declared range makes the write fail.
        const Planes image = libtest::MakePlanes(s.columns, s.rows, s.planes, s.depth, ++seed,
                                                 s.depth == 16 ? 32768 : 0);
        const Buffer source =
            libtest::BufferOf(image, written.layout, written.rowPadding, written.planePadding);
        const sgi_image description = libtest::ImageOf(image, source, s.depth == 16 ? 32768 : 0);
        const std::string path = dir.File("image.sgi");
        sgi_error error{};
        ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, storage, nullptr, &error), SGI_OK)
            << libtest::Describe(error);

        // The target takes its shape from the image but its strides from the read layout, so the
        // reader has to place the samples itself and cannot pass by copying the written
        // arrangement.
        Buffer target =
            libtest::MakeBuffer(image, readAs.layout, readAs.rowPadding, readAs.planePadding);
        sgi_info info{};
        ASSERT_EQ(sgi_read(nullptr, path.c_str(), &target.pixels, &info, nullptr, &error), SGI_OK)
            << libtest::Describe(error);
        EXPECT_EQ(info.storage, storage);
        EXPECT_EQ(info.columns, s.columns);
        EXPECT_EQ(info.rows, s.rows);
        EXPECT_EQ(info.planes, s.planes);
        EXPECT_EQ(info.depth, s.depth);
        // The samples handed to the writer are the expectation as they stand: a declared range of
        // 32768 must come back without any rescaling.
        const Planes& expected = image;
        const Planes got = libtest::PlanesOf(target, s.columns, s.rows, s.planes, s.depth);
        ASSERT_EQ(got.samples, expected.samples);
        // Equal samples do not show where else the reader wrote, so the bytes of the target that
        // belong to no sample, such as the row and plane padding, are checked as well.
        EXPECT_TRUE(libtest::OutsideUntouched(target, s.columns, s.rows, s.planes));
      }
    }
  }
}

// Planes the caller fills on request: the plane asked for, its rows and
// the module's stride, and the file written is the one a write from memory
// gives, byte for byte (so 16-bit samples are mapped the same way).
struct Filler {
  // Borrowed, not owned: the image must outlive the write that calls Fill.
  const Planes* image;
  // Plane numbers in the order they were requested, including the one whose fill answered stop.
  std::vector<int> asked;
  int stopAt = -1;  // the plane whose fill answers stop
  // Static so that it can be passed as a plain callback; the Filler itself travels through user.
  // It answers 0 to go on and 1 to stop the write.
  static int Fill(void* user, int plane, void* data, size_t rowStride) {
    auto* self = static_cast<Filler*>(user);
    // Recorded before the stop is considered, so a cancelled write still shows which plane it was
    // cancelled at.
    self->asked.push_back(plane);
    if (plane == self->stopAt) return 1;
    const Planes& image = *self->image;
    const size_t bytes = image.depth == 16 ? 2 : 1;
    // The stride belongs to the library and may be longer than a row, so it is checked only from
    // below: 31 columns of 16 bits need at least 62 bytes.
    EXPECT_GE(rowStride, static_cast<size_t>(image.columns) * bytes);
    for (int y = 0; y < image.rows; ++y) {
      auto* row = static_cast<uint8_t*>(data) + static_cast<size_t>(y) * rowStride;
      for (int x = 0; x < image.columns; ++x) {
        const uint16_t v = image.At(plane, y, x);
        if (bytes == 2) {
          // Copied bytewise in the machine's own byte order, which asks nothing of the alignment
          // of the row.
          std::memcpy(row + static_cast<size_t>(x) * 2, &v, 2);
        } else {
          row[x] = static_cast<uint8_t>(v);
        }
      }
    }
    return 0;
  }
};

// Writes the same image twice, once from a planar buffer and once through Filler, and compares the
// two files whole. Headers and packed data are covered too, with no reader involved that could
// hide a difference.
TEST(RoundTrip, PlanesFilledOnRequestWriteTheFileAWriteFromMemoryWrites) {
  testsupport::TempDir dir;
  struct Case {
    Shape shape;
    uint32_t sampleMaximum;
  };
  // The 16-bit cases vary the declared maximum, from 0 through small ranges to the full 65535,
  // because both ways of writing must treat the samples alike under each of them.
  const Case cases[] = {{{37, 19, 1, 8}, 0},     {{37, 19, 3, 8}, 0},     {{9, 4, 11, 8}, 0},
                        {{31, 9, 1, 16}, 0},     {{31, 9, 4, 16}, 32768}, {{13, 3, 2, 16}, 1000},
                        {{40, 6, 3, 16}, 65535}, {{1, 1, 1, 16}, 4095}};
  uint32_t seed = 40;
  for (const Case& c : cases) {
    const Shape& s = c.shape;
    for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
      SCOPED_TRACE(Label(s, storage, kLayouts[2]) + " maximum " + std::to_string(c.sampleMaximum));
      const Planes image =
          libtest::MakePlanes(s.columns, s.rows, s.planes, s.depth, ++seed, c.sampleMaximum);
      const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
      const sgi_image description = libtest::ImageOf(image, source, c.sampleMaximum);
      const std::string fromMemory = dir.File("memory.sgi");
      sgi_error error{};
      ASSERT_EQ(sgi_write(nullptr, fromMemory.c_str(), &description, storage, nullptr, &error),
                SGI_OK)
          << libtest::Describe(error);
      // With the pixel description emptied, the samples can reach the library through the callback
      // alone.
      sgi_image shapeOnly = description;
      shapeOnly.pixels = sgi_pixels{};
      Filler filler{&image, {}};
      const std::string filled = dir.File("filled.sgi");
      ASSERT_EQ(sgi_write_planes(nullptr, filled.c_str(), &shapeOnly, &Filler::Fill, &filler,
                                 storage, nullptr, &error),
                SGI_OK)
          << libtest::Describe(error);
      // The exact list 0, 1, up to planes - 1 is required, so a plane requested twice, skipped or
      // out of turn fails even when the file comes out right.
      std::vector<int> everyPlane(static_cast<size_t>(s.planes));
      for (int p = 0; p < s.planes; ++p) everyPlane[static_cast<size_t>(p)] = p;
      EXPECT_EQ(filler.asked, everyPlane);
      EXPECT_EQ(testsupport::ReadBytes(filled), testsupport::ReadBytes(fromMemory));
    }
  }
}

TEST(RoundTrip, AFillThatStopsCancelsTheWriteAndKeepsTheFile) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(200, 100, 3, 8, 9);
  sgi_image shape{image.columns, image.rows, image.planes, image.depth, 0, {}};
  const std::string path = dir.File("kept.sgi");
  // Three bytes that are not an image, so any write that reached the destination would show.
  const std::vector<uint8_t> before = {'o', 'l', 'd'};
  ASSERT_TRUE(testsupport::WriteBytes(path, before));
  for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
    // Plane 0 is filled and plane 1 answers stop, so the write is cancelled after it has already
    // taken in some data; plane 2 must not be requested.
    Filler filler{&image, {}, 1};
    sgi_error error{};
    EXPECT_EQ(sgi_write_planes(nullptr, path.c_str(), &shape, &Filler::Fill, &filler, storage,
                               nullptr, &error),
              SGI_ERR_CANCELLED);
    EXPECT_EQ(filler.asked, (std::vector<int>{0, 1})) << "no plane asked after the stop";
    EXPECT_EQ(testsupport::ReadBytes(path), before);
  }
  // Counted after both storages have been cancelled: the old file must be the sole entry, so a
  // leftover from either write would raise the count.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "the hidden file is removed";
  sgi_error error{};
  // A missing callback is refused as a bad argument instead of being called.
  EXPECT_EQ(sgi_write_planes(nullptr, path.c_str(), &shape, nullptr, nullptr, SGI_STORAGE_RLE,
                             nullptr, &error),
            SGI_ERR_ARGUMENT);
}

// Full-range 16-bit samples pass through the module's host range of 0 to
// 32768: each comes back within 1, and the values the file can hold
// exactly come back unchanged.
TEST(RoundTrip, Every16BitSampleComesBackExactly) {
  testsupport::TempDir dir;
  for (const int planes : {1, 2, 3, 4, 5}) {
    // The made samples are all replaced below; 256 x 256 gives one place for each 16-bit value.
    // The cast wraps the shift: in plane 1, index 0 holds 4099 and index 61437 holds 61437 + 4099
    // = 65536, so 0. Each plane thus keeps every value once, while planes differ at every position
    // and a mix-up between them shows.
    Planes image = libtest::MakePlanes(256, 256, planes, 16, 7);
    // Each plane holds all 65536 values, shifted by its index.
    for (int p = 0; p < planes; ++p)
      for (int i = 0; i < 65536; ++i)
        image.samples[static_cast<size_t>(p) * 65536 + static_cast<size_t>(i)] =
            static_cast<uint16_t>(i + p * 4099);
    for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
      // A maximum of 0 must act like the full range: both runs expect 65535 in the info and
      // unchanged samples.
      for (const uint32_t maximum : {0u, 65535u}) {
        SCOPED_TRACE(std::to_string(planes) + " planes, storage " + std::to_string(storage) +
                     ", sample_maximum " + std::to_string(maximum));
        const Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
        const sgi_image description = libtest::ImageOf(image, source, maximum);
        const std::string path = dir.File("full.sgi");
        sgi_error error{};
        ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, storage, nullptr, &error), SGI_OK)
            << error.message;
        Buffer target = libtest::MakeBuffer(image, SGI_PLANAR, 0, 0);
        sgi_info info{};
        ASSERT_EQ(sgi_read(nullptr, path.c_str(), &target.pixels, &info, nullptr, nullptr), SGI_OK);
        EXPECT_EQ(info.sample_maximum, 65535);
        EXPECT_EQ(info.pixmax, 65535u);
        const Planes got = libtest::PlanesOf(target, 256, 256, planes, 16);
        // Equality is exact, with no tolerance, over all 65536 values of every plane.
        ASSERT_EQ(got.samples, image.samples);
        // The library's own count of samples a write would alter has to agree with what the round
        // trip just showed.
        EXPECT_EQ(sgi_count_changed16(image.samples.data(), image.samples.size(), maximum), 0u);
      }
    }
  }
}

// A caller's own sample range, as a converter hands over a file's MAXVAL:
// stored as it is, the range as pixmax; a sample above it is refused, from
// memory and from a fill callback alike, and no file is left.
TEST(RoundTrip, ASmallerSampleRangeIsStoredAsItIsAndASampleAboveItIsRefused) {
  testsupport::TempDir dir;
  Planes image = libtest::MakePlanes(4, 2, 1, 16, 3);
  // The range includes its end: 1000 is stored under a maximum of 1000, while 1001 is refused
  // further down.
  image.samples = {0, 500, 999, 1000, 1, 2, 3, 4};
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source, 1000);
  const std::string path = dir.File("ranged.sgi");
  ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_VERBATIM, nullptr, nullptr),
            SGI_OK);
  Buffer target = libtest::MakeBuffer(image, SGI_PLANAR, 0, 0);
  sgi_info info{};
  ASSERT_EQ(sgi_read(nullptr, path.c_str(), &target.pixels, &info, nullptr, nullptr), SGI_OK);
  EXPECT_EQ(info.pixmax, 1000u);
  EXPECT_EQ(info.sample_maximum, 1000);
  EXPECT_EQ(libtest::PlanesOf(target, 4, 2, 1, 16).samples, image.samples);

  // Index 6 in rows of 4 is row 1, column 2, the position the error message must name.
  image.samples[6] = 1001;
  // Laid out again because the bytes in source were taken before the sample changed.
  const Buffer above = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image aboveImage = libtest::ImageOf(image, above, 1000);
  for (const bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "filled on request" : "from memory");
    // Each way of writing has its own name in a fresh directory, so a file found there afterwards
    // can only come from the refused write.
    const std::string out = dir.File(filled ? "filled.sgi" : "memory.sgi");
    sgi_error error{};
    // Captures nothing, so it converts to the callback type; the image arrives through user. A row
    // is four samples of 2 bytes, hence the 8 bytes copied from sample y * 4.
    const sgi_plane_source fill = [](void* user, int, void* data, size_t rowStride) {
      const auto* planes = static_cast<const Planes*>(user);
      for (int y = 0; y < 2; ++y)
        std::memcpy(static_cast<uint8_t*>(data) + static_cast<size_t>(y) * rowStride,
                    planes->samples.data() + y * 4, 8);
      return 0;
    };
    const sgi_status status =
        filled ? sgi_write_planes(nullptr, out.c_str(), &aboveImage, fill, &image, SGI_STORAGE_RLE,
                                  nullptr, &error)
               : sgi_write(nullptr, out.c_str(), &aboveImage, SGI_STORAGE_RLE, nullptr, &error);
    EXPECT_EQ(status, SGI_ERR_SAMPLE_RANGE) << error.message;
    EXPECT_NE(std::string(error.message).find("sample 1001 (plane 0, row 1, column 2)"),
              std::string::npos)
        << error.message;
    EXPECT_FALSE(testsupport::FileExists(out));
  }
  // Just the 1001 counts as changed; the sample equal to the maximum does not.
  EXPECT_EQ(sgi_count_changed16(image.samples.data(), image.samples.size(), 1000), 1u);
}

// Caller memory may put a 16-bit sample at any address.
TEST(RoundTrip, SixteenBitSamplesAtAnOddAddress) {
  testsupport::TempDir dir;
  for (const int planes : {1, 2, 3, 4, 6}) {
    SCOPED_TRACE(std::to_string(planes) + " planes");
    const Planes image = libtest::MakePlanes(21, 5, planes, 16, 12, 32768);
    const Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
    // The vector's storage starts at an even address, so one byte in is odd. The extra byte makes
    // room for that shift.
    std::vector<uint8_t> odd(source.bytes.size() + 1);
    std::memcpy(odd.data() + 1, source.bytes.data(), source.bytes.size());
    sgi_image description = libtest::ImageOf(image, source, 32768);
    // Just the address moves; the size and strides in the description still fit, as the bytes
    // behind it are the same.
    description.pixels.data = odd.data() + 1;
    const std::string path = dir.File("odd.sgi");
    ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
              SGI_OK);
    std::vector<uint8_t> back(odd.size(), libtest::Fill);
    // The size leaves out the first byte, which stays as a guard and is checked after the read.
    // Strides of 0 stand for tightly packed rows, the arrangement the offsets below count on.
    const sgi_pixels target{back.data() + 1, back.size() - 1, SGI_INTERLEAVED, 0, 0};
    ASSERT_EQ(sgi_read(nullptr, path.c_str(), &target, nullptr, nullptr, nullptr), SGI_OK);
    EXPECT_EQ(back[0], libtest::Fill);
    for (int p = 0; p < planes; ++p)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 21; ++x) {
          uint16_t v;
          // With 3 planes, plane 2 of row 1, column 0 lies at 1 + 2 * (21 * 3 + 2) = 131. The
          // address is odd, so the sample is copied out and not read through a uint16_t pointer.
          std::memcpy(&v, back.data() + 1 + 2 * ((y * 21 + x) * planes + p), 2);
          ASSERT_EQ(v, image.At(p, y, x));
        }
  }
}

// Planes side by side in each row: a planar layout whose plane stride is
// shorter than a plane.
TEST(RoundTrip, PlanesSideBySideInEachRow) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(10, 6, 3, 8, 9);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const std::string path = dir.File("rows.sgi");
  sgi_image description = libtest::ImageOf(image, source);
  ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
            SGI_OK);
  // Six rows of 30 bytes, each holding 10 samples of each of the 3 planes.
  std::vector<uint8_t> memory(6 * 30, libtest::Fill);
  // The row stride of 30 steps over all three planes and the plane stride of 10 moves to the next
  // one within the row. Plane 2, row 5, column 9 lands at 150 + 20 + 9 = 179, the last byte. The
  // planes' spans overlap but no two samples share a byte, so a check that wants whole planes
  // apart would wrongly refuse this.
  sgi_pixels target{memory.data(), memory.size(), SGI_PLANAR, 30, 10};
  ASSERT_EQ(sgi_read(nullptr, path.c_str(), &target, nullptr, nullptr, nullptr), SGI_OK);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 10; ++x)
        ASSERT_EQ(memory[static_cast<size_t>(y * 30 + p * 10 + x)], image.At(p, y, x));
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
