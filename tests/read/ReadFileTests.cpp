// Small files built here, read through the module as a host loads it: the
// host's fields, the planes handed over, the progress calls and the blocks
// held, against what the format says.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Sgi/host/SgiState.h"
#include "platform/WinFile.h"
#include "tests/read/ReadHelpers.h"

namespace {

using readtest::Bytes;
using readtest::HostWords;
using readtest::ReadRecord;
using readtest::Rle;
using readtest::Verbatim;
using readtest::Words;
using testsupport::HeaderFields;

HeaderFields Fields(uint8_t storage, uint8_t bpc, uint16_t dimension, uint16_t xsize,
                    uint16_t ysize, uint16_t zsize, uint32_t pixmax = 255) {
  HeaderFields f;
  f.storage = storage;
  f.bpc = bpc;
  f.dimension = dimension;
  f.xsize = xsize;
  f.ysize = ysize;
  f.zsize = zsize;
  f.pixmax = pixmax;
  return f;
}

// What ReadFile should record for one file that reads without an error. The strides aren't listed,
// as the test derives them: rowStride is cols times the bytes per sample, since each plane is
// handed over on its own.
struct Expected {
  int16_t mode;
  int16_t rows;
  int16_t cols;
  int16_t depth;
  int16_t planes;
  int32_t sampleMaximum;
  std::vector<Bytes> planeData;       // top row first, host order
  std::vector<uint32_t> allocations;  // sizes the host was asked for, header word included
};

// file is a function, so the bytes are built when a test runs; the test calls it twice and needs
// equal results. name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct FileCase {
  const char* name;
  std::function<Bytes()> file;
  Expected expected;
};

// The mark ReadFile sets before the read. The 8-bit cases expect it to survive, the 16-bit ones
// expect the header's pixmax in its place.
constexpr int32_t Untouched = readtest::MarkedSampleMaximum;

// 100 x 50, three planes, sample = (plane * 7 + file row * 3 + column) mod 251.
Bytes Rgb100x50() {
  // No two rows begin with the same value, in any plane: p * 7 + y * 3 stays below 251 and its
  // remainder by 3 is the plane. A swapped row or plane therefore can't pass unseen.
  Bytes data;
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 100; ++x) data.push_back(static_cast<uint8_t>((p * 7 + y * 3 + x) % 251));
  return Verbatim(Fields(0, 1, 3, 100, 50, 3), data);
}
// Row r from the top is file row 49 - r, as the file stores the bottom row first; plane 0 thus
// begins with 49 * 3 = 147.
std::vector<Bytes> Rgb100x50Planes() {
  std::vector<Bytes> planes(3);
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 50; ++r)
      for (int x = 0; x < 100; ++x)
        planes[p].push_back(static_cast<uint8_t>((p * 7 + (49 - r) * 3 + x) % 251));
  return planes;
}

// n samples counting up from seed, as bytes.
Bytes Counting(size_t n, int seed) {
  Bytes data(n);
  // The steps are 1 or 2 (seed + 0, 1, 3, 5, 7, ...), so neighbours differ, and the cast wraps the
  // value at 256.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(seed + i * 13 / 7);
  return data;
}

// The last list in each entry gives block sizes in the order asked for, each with 8 bytes on top.
// A verbatim file takes the plane buffer, then one row per plane: 100 x 50 gives 5000 + 8, then
// 100 + 8 three times. A run-length file takes the plane buffer, 4 bytes per table entry and the
// packed bytes, with no block added per plane.
const FileCase kFiles[] = {
    // The host's counts are signed 16-bit: 32767 is the widest and tallest.
    {"WidestRowOf32767Samples",
     [] { return Verbatim(Fields(0, 1, 2, 32767, 1, 1), Counting(32767, 3)); },
     {ModeGray, 1, 32767, 8, 1, Untouched, {Counting(32767, 3)}, {32775, 32775}}},
    {"TallestPlaneOf32767Rows",
     [] { return Verbatim(Fields(0, 1, 2, 1, 32767, 1), Bytes(32767, 9)); },
     {ModeGray, 32767, 1, 8, 1, Untouched, {Bytes(32767, 9)}, {32775, 9}}},
    {"VerbatimTwoPlanesReversesRows",
     [] {
       return Verbatim(Fields(0, 1, 3, 3, 2, 2), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
     },
     {ModeRGB, 2, 3, 8, 2, Untouched, {{4, 5, 6, 1, 2, 3}, {10, 11, 12, 7, 8, 9}}, {14, 11, 11}}},
    {"VerbatimRgb100x50",
     Rgb100x50,
     {ModeRGB, 50, 100, 8, 3, Untouched, Rgb100x50Planes(), {5008, 108, 108, 108}}},
    {"Verbatim16BitSamplesReachHostOrder",
     [] {
       // Words writes big-endian and HostWords the machine's own order. pixmax 1000 is reported
       // but doesn't touch the samples: 0xABCD comes through although it is larger.
       return Verbatim(Fields(0, 2, 2, 2, 2, 1, 1000), Words({0x1234, 0x0001, 0xABCD, 0x00FF}));
     },
     {ModeGray16, 2, 2, 16, 1, 1000, {HostWords({0xABCD, 0x00FF, 0x1234, 0x0001})}, {16, 12}}},
    {"DimensionOneIgnoresYsizeAndZsize",
     [] {
       return Verbatim(Fields(0, 1, 1, 4, 5, 3), {1, 2, 3, 4});
     },
     {ModeGray, 1, 4, 8, 1, Untouched, {{1, 2, 3, 4}}, {12, 12}}},
    {"DimensionOneIgnoresOversizedYsizeAndZsize",
     [] {
       // 40000 doesn't fit the host's signed 16-bit rows, yet the read succeeds because dimension
       // 1 leaves ysize out.
       return Verbatim(Fields(0, 1, 1, 2, 40000, 65535), {8, 9});
     },
     {ModeGray, 1, 2, 8, 1, Untouched, {{8, 9}}, {10, 10}}},
    {"DimensionTwoIgnoresZsize",
     [] {
       return Verbatim(Fields(0, 1, 2, 2, 1, 3), {9, 8});
     },
     {ModeGray, 1, 2, 8, 1, Untouched, {{9, 8}}, {10, 10}}},
    {"DimensionThreeWithOnePlaneIsColour",
     [] { return Verbatim(Fields(0, 1, 3, 1, 1, 1), {5}); },
     {ModeRGB, 1, 1, 8, 1, Untouched, {{5}}, {9, 9}}},
    {"DimensionThreeWithFourPlanes",
     [] {
       // The mode follows the dimension, not the plane count: one plane and four planes both give
       // ModeRGB when the dimension is 3.
       return Verbatim(Fields(0, 1, 3, 1, 1, 4), {1, 2, 3, 4});
     },
     {ModeRGB, 1, 1, 8, 4, Untouched, {{1}, {2}, {3}, {4}}, {9, 9, 9, 9, 9}}},
    {"VerbatimZsizeZeroEndsOnFirstCall",
     [] { return Verbatim(Fields(0, 1, 3, 2, 2, 0), {}); },
     {ModeRGB, 2, 2, 8, 0, Untouched, {}, {12}}},
    {"Rle8BitRowsOfEveryPacketKind",
     [] {
       // File rows from the bottom: a run of 3; a literal of 2 plus a run of 1; a run of 5 cut at
       // the width of 3; a literal that fills the row without a terminator; and a run of 127, also
       // cut. Packed they take 3 + 6 + 3 + 4 + 2 = 18 bytes, hence the block of 26.
       return Rle(Fields(1, 1, 2, 3, 5, 1), {{0x03, 0x07, 0x00},
                                             {0x82, 0x01, 0x02, 0x01, 0x05, 0x00},
                                             {0x05, 0x09, 0x00},
                                             {0x83, 0x01, 0x02, 0x03},
                                             {0x7F, 0x06}});
     },
     {ModeGray,
      5,
      3,
      8,
      1,
      Untouched,
      {{6, 6, 6, 1, 2, 3, 9, 9, 9, 1, 2, 5, 7, 7, 7}},
      {23, 28, 26}}},
    // A row ending early gets zeros, not what the previous plane left.
    {"RleRowEndingEarlyGetsZerosNotThePreviousPlanesBytes",
     [] {
       return Rle(Fields(1, 1, 3, 3, 1, 2), {{0x03, 0x05, 0x00}, {0x01, 0x04, 0x00}});
     },
     {ModeRGB, 1, 3, 8, 2, Untouched, {{5, 5, 5}, {4, 0, 0}}, {11, 16, 14}}},
    {"Rle16BitRowWithPixmax4095",
     [] {
       return Rle(Fields(1, 2, 2, 3, 1, 1, 4095), {Words({0x0083, 1, 2, 3, 0})});
     },
     {ModeGray16, 1, 3, 16, 1, 4095, {HostWords({1, 2, 3})}, {14, 12, 18}}},
    {"Rle16BitCountHighBitsCarryNothing",
     [] {
       // Only the low byte of a 16-bit count matters: 0x0185 is a literal of 5, and 0x0100 is a
       // terminator, so the run of three 7s after it is never decoded and the row ends in zeros.
       return Rle(Fields(1, 2, 3, 5, 1, 2, 65535),
                  {Words({0x0185, 1, 2, 3, 4, 5}), Words({0x0001, 9, 0x0100, 0x0003, 7})});
     },
     {ModeRGB16,
      1,
      5,
      16,
      2,
      65535,
      {HostWords({1, 2, 3, 4, 5}), HostWords({9, 0, 0, 0, 0})},
      {18, 16, 30}}},
    {"Storage5IsReadAsRle",
     [] {
       return Rle(Fields(5, 1, 2, 2, 1, 1), {{0x02, 0x03, 0x00}});
     },
     {ModeGray, 1, 2, 8, 1, Untouched, {{3, 3}}, {10, 12, 11}}},
    {"RleRowsOutOfOrderAndShared",
     [] {
       // Packed: A (10 10) at 0, B (11 11) at 3, C (12 13) at 6; file rows
       // 0..3 name C, A, C, B.
       return Rle(Fields(1, 1, 2, 2, 4, 1),
                  {{0x02, 0x0A, 0x00}, {0x02, 0x0B, 0x00}, {0x82, 0x0C, 0x0D, 0x00}}, {6, 0, 6, 3});
     },
     {ModeGray, 4, 2, 8, 1, Untouched, {{11, 11, 12, 13, 10, 10, 12, 13}}, {16, 24, 18}}},
    {"SmallestRleFileOf523Bytes",
     [] {
       return Rle(Fields(1, 1, 2, 1, 1, 1), {{0x01, 0x2A, 0x00}});
     },
     {ModeGray, 1, 1, 8, 1, Untouched, {{42}}, {9, 12, 11}}},
    {"RleOffsetAtLengthMinusTwoIsDecoded",
     [] {
       // The packed data starts at 520 and the file has 524 bytes, so start 2 gives offset 522:
       // room for just one count and one value. The two leading zeros belong to no row.
       return Rle(Fields(1, 1, 2, 1, 1, 1), {{0x00, 0x00, 0x01, 0x09}}, {2});
     },
     {ModeGray, 1, 1, 8, 1, Untouched, {{9}}, {9, 12, 12}}},
    {"RleDimensionOneUsesOneTableEntry",
     [] {
       return Rle(Fields(1, 1, 1, 3, 9, 9), {{0x83, 0x01, 0x02, 0x03}});
     },
     {ModeGray, 1, 3, 8, 1, Untouched, {{1, 2, 3}}, {11, 12, 12}}},
    {"RleFourPlanes16Bit",
     [] {
       return Rle(Fields(1, 2, 3, 1, 1, 4, 65535), {Words({1, 0x1111, 0}), Words({1, 0x2222, 0}),
                                                    Words({1, 0x3333, 0}), Words({0x81, 0xFFFF})});
     },
     {ModeRGB16,
      1,
      1,
      16,
      4,
      65535,
      {HostWords({0x1111}), HostWords({0x2222}), HostWords({0x3333}), HostWords({0xFFFF})},
      {10, 24, 30}}},
};

class ReadsFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ReadsFile, AsTheFormatDescribes) {
  const FileCase& c = GetParam();
  const Expected& e = c.expected;
  testsupport::TempDir dir;
  const std::string path = dir.File("image.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, c.file()));
  refhost::Host host(testsupport::LoadedModule());
  const ReadRecord r = readtest::ReadFile(host, path);

  ASSERT_EQ(r.code, ResultOk) << "failed in selector " << r.failedSelector;
  const FormatParams& p = r.after;
  EXPECT_EQ(p.imageMode, e.mode);
  EXPECT_EQ(p.imageRows, e.rows);
  EXPECT_EQ(p.imageCols, e.cols);
  EXPECT_EQ(p.depth, e.depth);
  EXPECT_EQ(p.planes, e.planes);
  EXPECT_EQ(p.sampleStride, e.depth / 8);
  EXPECT_EQ(p.rowStride, e.cols * (e.depth / 8));
  EXPECT_EQ(p.sampleMaximum, e.sampleMaximum);
  EXPECT_EQ(p.area.top, 0);
  EXPECT_EQ(p.area.left, 0);
  EXPECT_EQ(p.area.bottom, e.rows);
  EXPECT_EQ(p.area.right, e.cols);

  // The record after ReadStart: a plane buffer, the run-length blocks only
  // for a run-length file, never a length table, plane 0 next.
  const bool rle = c.file()[2] != 0;
  EXPECT_NE(readtest::StatePointer(r.stateAfterStart, offsetof(SgiState, planeBuffer)), 0u);
  EXPECT_EQ(readtest::StatePointer(r.stateAfterStart, offsetof(SgiState, startTable)) != 0, rle);
  EXPECT_EQ(readtest::StatePointer(r.stateAfterStart, offsetof(SgiState, packedData)) != 0, rle);
  EXPECT_EQ(readtest::StatePointer(r.stateAfterStart, offsetof(SgiState, lengthTable)), 0u);
  EXPECT_EQ(readtest::StateNextPlane(r.stateAfterStart), 0);
  // The run-length three are plane buffer, start table and packed data. A verbatim file holds only
  // the plane buffer here, as its row blocks come during the continue calls.
  EXPECT_EQ(r.liveAfterStart, rle ? 3 : 1);

  EXPECT_EQ(r.planes, e.planeData);
  std::vector<std::pair<int32_t, int32_t>> progress;
  std::vector<int16_t> indices;
  for (int i = 0; i < e.planes; ++i) {
    progress.emplace_back(i + 1, e.planes);
    indices.push_back(static_cast<int16_t>(i));
  }
  EXPECT_EQ(r.progress, progress);
  EXPECT_EQ(r.firstPlanes, indices);
  EXPECT_EQ(r.lastPlanes, indices);
  EXPECT_TRUE(r.dataNullAtEnd);
  EXPECT_EQ(r.nextPlaneAtEnd, e.planes);

  EXPECT_EQ(r.allocateSizes, e.allocations);
  EXPECT_EQ(r.finishCode, ResultOk);
  EXPECT_EQ(r.liveAfterFinish, 0);
  // Together with no live blocks, an equal count means that no block was missed and none released
  // twice.
  EXPECT_EQ(r.releaseCalls, static_cast<int>(e.allocations.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, ReadsFile, ::testing::ValuesIn(kFiles),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ReadsFileTest, SmallestRleFileHasItsPackedDataFromByte520) {
  const Bytes file = Rle(Fields(1, 1, 2, 1, 1, 1), {{0x01, 0x2A, 0x00}});
  EXPECT_EQ(file.size(), 523u);
}

// A host whose blocks come filled with a pattern, as some hosts fill theirs
// and as stale heap bytes would be.
HostHandle PatternAllocate(uint32_t size) {
  const HostHandle handle = refhost::Host::Allocate(size);
  // A handle points to the block's address, so the fill goes through *handle. A failed allocation
  // is passed on as null.
  if (handle != nullptr) std::memset(*handle, 0xA5, size);
  return handle;
}
// Only the allocation differs; blocks come from the host's own Allocate, so its Release, SizeOf
// and Resize can take them.
HandleSuite patternSuite = {nullptr, PatternAllocate, refhost::Host::Release, refhost::Host::SizeOf,
                            refhost::Host::Resize};

// Run-length rows that end before their width: every sample past a row's
// end reads 0, whatever the host's block held, in narrow rows and in rows
// wide enough for the decoder's long paths, for 8 and 16 bits.
TEST(ReadsFileTest, RowsEndingEarlyGiveZerosPastTheirEnd) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "16-bit" : "8-bit");
    const size_t unit = wide ? 2 : 1;
    const uint16_t cols = 300;
    // Packets as units; each row's expected samples before its zeros.
    const std::vector<std::vector<uint16_t>> packets = {
        {0x00},                                              // empty
        {0x03, 7, 0x00},                                     // one run
        {0x82, 1, 2, 0x00},                                  // one literal
        {0x7F, 5, 0x7F, 6, 0x10, 8, 0x00},                   // 270 of 300
        {0x85, 10, 11, 12, 13, 14, 0x40, 9, 0x20, 3, 0x00},  // 101
        {0x7F, 4, 0x7F, 4, 0x2E, 4},                         // all 300: no end needed
    };
    std::vector<Bytes> rows;
    std::vector<std::vector<uint16_t>> samples;
    for (const auto& row : packets) {
      Bytes bytes;
      std::vector<uint16_t> values;
      for (size_t i = 0; i < row.size();) {
        // Builds the file bytes and the expected samples in one pass. A count's low seven bits are
        // its length; with 0x80 set that many values follow, without it one value is repeated. The
        // loop ends at a 0 count or, as in the last row, when the units run out.
        const uint16_t count = row[i++];
        if (wide) bytes.push_back(0);
        bytes.push_back(static_cast<uint8_t>(count));
        const uint16_t n = count & 0x7F;
        if (n == 0) break;
        const size_t take = count & 0x80 ? n : 1;
        for (size_t k = 0; k < take; ++k) {
          // For 16 bits a value is doubled into both bytes, 7 becoming 0x0707, so the comparison
          // below holds in either byte order.
          const uint16_t v = static_cast<uint16_t>(row[i++] * (wide ? 0x0101 : 1));
          if (wide) bytes.push_back(static_cast<uint8_t>(v >> 8));
          bytes.push_back(static_cast<uint8_t>(v));
          if (count & 0x80) values.push_back(v);
        }
        if (!(count & 0x80)) {
          values.insert(values.end(), n, static_cast<uint16_t>(row[i - 1] * (wide ? 0x0101 : 1)));
        }
      }
      // Fills the rest of the row with the zeros the reader must give: 30 after the row of 127 +
      // 127 + 16 samples, none after 127 + 127 + 46.
      values.resize(cols, 0);
      rows.push_back(bytes);
      samples.push_back(values);
    }
    // One plane of these rows, bottom row first in the file.
    testsupport::TempDir dir;
    const std::string path = dir.File("image.sgi");
    ASSERT_TRUE(testsupport::WriteBytes(
        path, Rle(Fields(1, static_cast<uint8_t>(unit), 2, cols, static_cast<uint16_t>(rows.size()),
                         1, wide ? 65535 : 255),
                  rows)));
    refhost::Host host(testsupport::LoadedModule());
    // Has to be set before the read asks for its first block, or the plane buffer wouldn't hold
    // the pattern.
    host.params().memorySuite = &patternSuite;
    ASSERT_TRUE(host.OpenRead(path));
    refhost::Image image;
    ASSERT_EQ(host.ReadImage(&image), ResultOk);
    ASSERT_EQ(image.planeData.size(), 1u);
    const Bytes& plane = image.planeData[0];
    ASSERT_EQ(plane.size(), rows.size() * cols * unit);
    for (size_t r = 0; r < rows.size(); ++r) {
      const size_t fileRow = rows.size() - 1 - r;
      for (size_t x = 0; x < cols; ++x) {
        uint16_t got = plane[(r * cols + x) * unit];
        if (wide) got = static_cast<uint16_t>(got | plane[(r * cols + x) * unit + 1] << 8);
        ASSERT_EQ(got, samples[fileRow][x]) << "file row " << fileRow << ", column " << x;
      }
    }
    EXPECT_EQ(host.heap.liveHandles, 0);
  }
}

TEST(ReadsFileTest, PlaneAfterTheLastKeepsAnsweringNull) {
  testsupport::TempDir dir;
  const std::string path = dir.File("image.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, Verbatim(Fields(0, 1, 2, 1, 1, 1), {7})));
  refhost::Host host(testsupport::LoadedModule());
  ASSERT_TRUE(host.OpenRead(path));
  ASSERT_EQ(host.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(host.Call(SelectorReadStart), ResultOk);
  ASSERT_EQ(host.Call(SelectorReadContinue), ResultOk);
  ASSERT_NE(host.params().data, nullptr);
  // Further calls must change nothing: no more progress, no more abort test, and success each
  // time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host.Call(SelectorReadContinue), ResultOk);
    EXPECT_EQ(host.params().data, nullptr);
  }
  EXPECT_EQ(host.progress.size(), 1u);
  EXPECT_EQ(host.testAbortCalls, 1);
  EXPECT_EQ(host.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(host.heap.liveHandles, 0);
}

#if !defined(_WIN32)
TEST(ReadsFileTest, ReadsHeaderFromByteZeroWhereverTheFileStands) {
  testsupport::TempDir dir;
  Bytes file = Verbatim(Fields(0, 1, 2, 2, 1, 1), {3, 4});
  // The image ends at byte 514. The filler makes offset 1000 a place inside the file, where a read
  // from the current position would find 0xEE and not a header.
  file.resize(1200, 0xEE);
  const std::string path = dir.File("image.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, file));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  refhost::Host host(testsupport::LoadedModule());
  host.UseFile(HandleFromDescriptor(fd));
  refhost::Image image;
  EXPECT_EQ(host.ReadImage(&image), ResultOk);
  ASSERT_EQ(image.planeData.size(), 1u);
  EXPECT_EQ(image.planeData[0], (Bytes{3, 4}));
  EXPECT_EQ(host.heap.liveHandles, 0);
  ::close(fd);
}
#endif

TEST(ReadsFileTest, AbortAnswerOnlyCountsItsLowByte) {
  testsupport::TempDir dir;
  const std::string path = dir.File("image.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, Verbatim(Fields(0, 1, 3, 1, 1, 3), {1, 2, 3})));
  refhost::Host host(testsupport::LoadedModule());
  host.faults.abortAfterPlane = 1;
  // Nonzero as a whole but 0 in its low byte, so the read must go on through all three planes.
  host.faults.abortAnswer = 0x100;
  const ReadRecord r = readtest::ReadFile(host, path);
  EXPECT_EQ(r.code, ResultOk);
  EXPECT_EQ(r.planes.size(), 3u);
}

TEST(ReadsFileTest, CancelAfterPlaneZeroOfThree) {
  testsupport::TempDir dir;
  const std::string path = dir.File("image.sgi");
  ASSERT_TRUE(
      testsupport::WriteBytes(path, Verbatim(Fields(0, 1, 3, 2, 1, 3), {1, 2, 3, 4, 5, 6})));
  refhost::Host host(testsupport::LoadedModule());
  // The host says stop after the first plane is done. ReadFile still copies that plane, as the
  // module hands it over along with ResultCancelled, and the next plane is already 1.
  host.faults.abortAfterPlane = 1;
  const ReadRecord r = readtest::ReadFile(host, path);
  EXPECT_EQ(r.code, ResultCancelled);
  EXPECT_EQ(r.failedSelector, SelectorReadContinue);
  ASSERT_EQ(r.planes.size(), 1u);
  EXPECT_EQ(r.planes[0], (Bytes{1, 2}));  // data holds plane 0, complete
  EXPECT_EQ(r.nextPlaneAtEnd, 1);
  EXPECT_EQ(r.progress, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}}));
  EXPECT_EQ(r.liveAfterFinish, 0);
}

}  // namespace
