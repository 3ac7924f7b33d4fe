// Whole files from the loaded module through the reference host: the
// described examples byte for byte, the fields WriteStart hands the host, the
// table order, and the writer's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "tests/write/WriteTestSupport.h"

namespace {

using testsupport::ReadBytes;
using writetest::MakeImage;
using writetest::ParseSgi;

std::vector<uint8_t> After(const std::vector<uint8_t>& file, size_t at) {
  return std::vector<uint8_t>(file.begin() + static_cast<long>(at), file.end());
}

using writetest::kLengthTable;
using writetest::kPackedData;
using writetest::kPlaneBuffer;
using writetest::kStartTable;
using writetest::StatePointer;

class WriteFileTest : public ::testing::Test {
 protected:
  // Prepare and start a write of the given image description.
  int16_t Start(int16_t mode, int rows, int cols, int depth, int planes, bool runLength) {
    host.SetCompression(runLength);
    EXPECT_TRUE(host.OpenWrite(path));
    FormatParams& p = host.params();
    p.imageMode = mode;
    p.imageRows = static_cast<int16_t>(rows);
    p.imageCols = static_cast<int16_t>(cols);
    p.depth = static_cast<int16_t>(depth);
    p.planes = static_cast<int16_t>(planes);
    p.data = nullptr;
    EXPECT_EQ(host.Call(SelectorWritePrepare), ResultOk);
    host.ResetCounters();
    return host.Call(SelectorWriteStart);
  }
  std::vector<uint8_t> Finish() {
    EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
    host.CloseFile();
    return ReadBytes(path);
  }

  testsupport::TempDir dir;
  refhost::Host host{testsupport::LoadedModule()};
  std::string path = dir.File("out.sgi");
};

TEST_F(WriteFileTest, VerbatimPlanesFollowTheHeaderBottomRowFirst) {
  ASSERT_EQ(Start(ModeGray, 2, 3, 8, 2, false), ResultOk);
  auto* data = static_cast<uint8_t*>(host.params().data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(host.params().firstPlane, 0);
  const uint8_t plane0[] = {1, 2, 3, 4, 5, 6}, plane1[] = {7, 8, 9, 10, 11, 12};
  std::memcpy(data, plane0, 6);
  ASSERT_EQ(host.Call(SelectorWriteContinue), ResultOk);
  EXPECT_EQ(host.params().firstPlane, 1);
  EXPECT_EQ(host.params().lastPlane, 1);
  EXPECT_EQ(host.params().data, data);
  std::memcpy(data, plane1, 6);
  ASSERT_EQ(host.Call(SelectorWriteContinue), ResultOk);
  EXPECT_EQ(host.params().data, nullptr);
  const std::vector<std::pair<int32_t, int32_t>> progress = {{1, 2}, {2, 2}};
  EXPECT_EQ(host.progress, progress);
  const std::vector<uint8_t> file = Finish();
  EXPECT_EQ(After(file, 512), (std::vector<uint8_t>{4, 5, 6, 1, 2, 3, 10, 11, 12, 7, 8, 9}));
  EXPECT_EQ(host.heap.liveHandles, 0);
}

TEST_F(WriteFileTest, VerbatimSixteenBitSamplesAreScaledBigEndian) {
  const auto image = MakeImage(ModeGray16, 1, 3, 1, [](int, int, int c) {
    return static_cast<uint16_t>(c == 0 ? 1 : c == 1 ? 16384 : 32768);
  });
  const auto written = writetest::WriteFile(&host, path, image, false);
  ASSERT_EQ(written.code, ResultOk);
  EXPECT_EQ(After(written.file, 512), (std::vector<uint8_t>{0x00, 0x02, 0x80, 0x00, 0xFF, 0xFF}));
}

TEST_F(WriteFileTest, RunLengthTwoByTwoIsThe535ByteFile) {
  const uint8_t rows[2][2] = {{5, 5}, {5, 6}};  // top, bottom
  const auto image = MakeImage(ModeGray, 2, 2, 1, [&](int, int r, int c) { return rows[r][c]; });
  const auto written = writetest::WriteFile(&host, path, image, true);
  ASSERT_EQ(written.code, ResultOk);
  ASSERT_EQ(written.file.size(), 535u);
  const std::vector<uint8_t> tail = {0x00, 0x00, 0x02, 0x10, 0x00, 0x00, 0x02, 0x14,  // starts
                                     0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03,  // lengths
                                     0x82, 0x05, 0x06, 0x00, 0x02, 0x05, 0x00};
  EXPECT_EQ(After(written.file, 512), tail);
  // The packed-data block: 8 bytes reserved (plus the 8-byte header word of
  // every block), and never resized.
  ASSERT_EQ(host.heap.allocateSizes.size(), 5u);  // plane, 2 tables, packed, scratch
  EXPECT_EQ(host.heap.allocateSizes[3], 8u + 8u);
  EXPECT_TRUE(host.heap.resizeSizes.empty());
  EXPECT_EQ(host.heap.liveHandles, 0);
}

TEST_F(WriteFileTest, RunLengthSixteenBitIsThe526ByteFile) {
  const auto image = MakeImage(ModeGray16, 1, 2, 1, [](int, int, int) { return uint16_t{16384}; });
  const auto written = writetest::WriteFile(&host, path, image, true);
  ASSERT_EQ(written.code, ResultOk);
  ASSERT_EQ(written.file.size(), 526u);
  EXPECT_EQ(After(written.file, 512),
            (std::vector<uint8_t>{0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x06, 0x00, 0x02, 0x80,
                                  0x00, 0x00, 0x00}));
}

TEST_F(WriteFileTest, RgbRunLengthStartSetsHeaderTablesAndFields) {
  ASSERT_EQ(Start(ModeRGB, 2, 4, 8, 3, true), ResultOk);
  const FormatParams& p = host.params();
  EXPECT_EQ(p.rowStride, 4);
  EXPECT_EQ(p.sampleStride, 1);
  EXPECT_EQ(p.area.top, 0);
  EXPECT_EQ(p.area.left, 0);
  EXPECT_EQ(p.area.bottom, 2);
  EXPECT_EQ(p.area.right, 4);
  EXPECT_EQ(p.firstPlane, 0);
  EXPECT_EQ(p.lastPlane, 0);
  EXPECT_EQ(p.data, StatePointer(host, kPlaneBuffer));
  const auto* starts = static_cast<const uint32_t*>(StatePointer(host, kStartTable));
  ASSERT_NE(starts, nullptr);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(starts[k], 560u) << k;
  EXPECT_NE(StatePointer(host, kLengthTable), nullptr);
  EXPECT_NE(StatePointer(host, kPackedData), nullptr);
  // plane 8, tables 24 each, packed 16; each with the 8-byte header word.
  EXPECT_EQ(host.heap.allocateSizes, (std::vector<uint32_t>{16, 32, 32, 24}));

  const std::vector<uint8_t> file = Finish();
  ASSERT_EQ(file.size(), 512u);
  const std::vector<uint8_t> first24 = {0x01, 0xDA, 0x01, 0x01, 0x00, 0x03, 0x00, 0x04,
                                        0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 24), first24);
  const char name[] = "Varnoskelight SGI File";
  EXPECT_EQ(std::memcmp(file.data() + 24, name, sizeof(name)), 0);
  for (size_t k = 47; k < 512; ++k) ASSERT_EQ(file[k], 0) << "byte " << k;
  EXPECT_EQ(host.heap.liveHandles, 0);
  EXPECT_EQ(StatePointer(host, kPlaneBuffer), nullptr);
  EXPECT_EQ(StatePointer(host, kPackedData), nullptr);
}

TEST_F(WriteFileTest, Gray16VerbatimStartHasNoTables) {
  ASSERT_EQ(Start(ModeGray16, 1, 3, 16, 1, false), ResultOk);
  EXPECT_EQ(host.params().rowStride, 6);
  EXPECT_EQ(host.params().sampleStride, 2);
  EXPECT_EQ(host.heap.allocateSizes, (std::vector<uint32_t>{6 + 8}));
  EXPECT_EQ(StatePointer(host, kStartTable), nullptr);
  EXPECT_EQ(StatePointer(host, kLengthTable), nullptr);
  EXPECT_EQ(StatePointer(host, kPackedData), nullptr);
  const std::vector<uint8_t> file = Finish();
  const std::vector<uint8_t> first12 = {0x01, 0xDA, 0x00, 0x02, 0x00, 0x02,
                                        0x00, 0x03, 0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 12), first12);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 16, file.begin() + 20),
            (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(host.heap.releaseCalls, 1);  // the plane buffer alone
}

TEST_F(WriteFileTest, DimensionFollowsThePlaneCount) {
  struct Case {
    int planes;
    uint8_t dimension;
  } cases[] = {{1, 2}, {2, 3}, {4, 3}};
  for (const Case& c : cases) {
    ASSERT_EQ(Start(ModeGray, 1, 1, 8, c.planes, true), ResultOk);
    const std::vector<uint8_t> file = Finish();
    EXPECT_EQ(file[5], c.dimension) << c.planes;
    EXPECT_EQ(file[11], c.planes) << c.planes;
  }
}

TEST_F(WriteFileTest, BitmapModeWritesEightBitSamples) {
  ASSERT_EQ(Start(ModeBitmap, 2, 5, 1, 1, false), ResultOk);
  EXPECT_EQ(host.params().rowStride, 5);
  EXPECT_EQ(host.params().sampleStride, 0);
  const std::vector<uint8_t> file = Finish();
  EXPECT_EQ(file[3], 1);
  EXPECT_EQ(file[19], 0xFF);
}

TEST_F(WriteFileTest, AnyNonzeroCompressionWordMeansRunLength) {
  std::vector<uint8_t> record(40, 0);
  std::memcpy(record.data(), "SG64", 4);
  record[38] = 0x12;
  record[39] = 0x34;
  host.SetStateBytes(record);
  ASSERT_TRUE(host.OpenWrite(path));
  const auto image = MakeImage(ModeGray, 3, 3, 1, [](int, int r, int c) { return r * 3 + c; });
  ASSERT_EQ(host.WriteImage(image), ResultOk);
  host.CloseFile();
  const std::vector<uint8_t> file = ReadBytes(path);
  EXPECT_EQ(file[2], 1);
  EXPECT_TRUE(writetest::FileHoldsImage(ParseSgi(file), image));
  EXPECT_EQ(host.StateBytes()[38], 0x12);  // the setting itself is kept
}

TEST_F(WriteFileTest, ZeroColumnsIsRefusedBeforeAnythingIsWritten) {
  EXPECT_EQ(Start(ModeGray, 4, 0, 8, 1, true), ResultBadParameters);
  EXPECT_EQ(host.heap.allocateCalls, 0);
  EXPECT_EQ(Finish().size(), 0u);
  EXPECT_EQ(host.heap.liveHandles, 0);
}

TEST_F(WriteFileTest, ZeroPlanesRunLengthKeepsHeaderAndReleasesPlaneBuffer) {
  EXPECT_EQ(Start(ModeGray, 2, 2, 8, 0, true), ResultBadParameters);
  EXPECT_EQ(host.heap.liveHandles, 0);
  EXPECT_EQ(StatePointer(host, kPlaneBuffer), nullptr);
  EXPECT_EQ(Finish().size(), 512u);
}

TEST_F(WriteFileTest, TableEntriesFollowPlaneOrderForSeveralPlanes) {
  for (int planes : {2, 3, 4}) {
    const auto image = MakeImage(writetest::ModeFor(planes, false), 7, 13, planes,
                                 [](int p, int r, int c) { return (p * 31 + r * (c / 3)) % 5; });
    const auto written = writetest::WriteFile(&host, path, image, true);
    ASSERT_EQ(written.code, ResultOk);
    const auto parsed = ParseSgi(written.file);
    ASSERT_TRUE(writetest::FileHoldsImage(parsed, image));
    const size_t n = static_cast<size_t>(planes) * 7;
    const uint32_t base = static_cast<uint32_t>(512 + 8 * n);
    uint32_t expected = base;
    for (size_t k = 0; k < n; ++k) {
      // Rows lie back to back in table order, plane 0 bottom row first.
      ASSERT_EQ(parsed.starts[k], expected) << "entry " << k;
      expected += parsed.lengths[k];
    }
    const uint64_t total = std::accumulate(parsed.lengths.begin(), parsed.lengths.end(), 0ull);
    EXPECT_EQ(written.file.size(), base + total);
    // Every plane is packed into the block's start and written: the block
    // stays at one plane's room whatever the planes pack to.
    EXPECT_EQ(host.heap.allocateSizes[3], 2u * 7 * 13 + 8);
    EXPECT_TRUE(host.heap.resizeSizes.empty());
  }
}

// The packed-data block is asked for once, at one plane's room, for one plane
// and for many; the planes of a file that packs to more than that room all
// pass through it.
TEST_F(WriteFileTest, PackedBlockStaysAtOnePlanesRoom) {
  for (int planes : {1, 4}) {
    SCOPED_TRACE(testing::Message() << planes << " planes");
    // Rows of changing samples pack to literals: more than half the room.
    const auto image = MakeImage(writetest::ModeFor(planes, false), 5, 9, planes,
                                 [](int p, int r, int c) { return (p + r + c * 7) % 256; });
    const auto written = writetest::WriteFile(&host, path, image, true);
    ASSERT_EQ(written.code, ResultOk);
    ASSERT_TRUE(writetest::FileHoldsImage(ParseSgi(written.file), image));
    // Four planes' packed data passes one plane's room.
    if (planes > 1) {
      EXPECT_GT(written.file.size(), 512 + 40u * planes + 2u * 5 * 9);
    }
    ASSERT_EQ(host.heap.allocateSizes.size(), 4u + static_cast<size_t>(planes));
    EXPECT_EQ(host.heap.allocateSizes[3], 2u * 5 * 9 + 8);
    EXPECT_TRUE(host.heap.resizeSizes.empty());
  }
}

TEST_F(WriteFileTest, FinishReleasesFourBlocksAfterRunLengthAndOneAfterVerbatim) {
  for (bool runLength : {true, false}) {
    ASSERT_EQ(Start(ModeGray, 2, 2, 8, 1, runLength), ResultOk);
    ASSERT_EQ(host.Call(SelectorWriteContinue), ResultOk);
    const int before = host.heap.releaseCalls;  // the scratch row
    Finish();
    EXPECT_EQ(host.heap.releaseCalls - before, runLength ? 4 : 1);
    EXPECT_EQ(host.heap.liveHandles, 0);
    for (size_t field : {kPlaneBuffer, kStartTable, kLengthTable, kPackedData}) {
      EXPECT_EQ(StatePointer(host, field), nullptr);
    }
  }
}

// A plane one sample wide packs three units per row: the reserve makes room
// for them, and the bytes stay those of the packer.
TEST_F(WriteFileTest, OneSampleWidePlanesFitTheirReserve) {
  for (bool wide : {false, true}) {
    for (int planes : {1, 2, 3}) {
      for (int rows : {1, 2, 5, 64}) {
        SCOPED_TRACE(testing::Message()
                     << (wide ? 16 : 8) << "-bit, " << planes << " planes, " << rows << " rows");
        const auto image = MakeImage(writetest::ModeFor(planes, wide), rows, 1, planes,
                                     [](int p, int r, int) { return (p * 50 + r * 3) % 250 + 1; });
        const auto written = writetest::WriteFile(&host, path, image, true);
        ASSERT_EQ(written.code, ResultOk);
        const size_t unit = wide ? 2 : 1;
        EXPECT_EQ(host.heap.allocateSizes[3], 3 * rows * unit + 8);
        const auto parsed = ParseSgi(written.file);
        ASSERT_TRUE(writetest::FileHoldsImage(parsed, image));
        for (uint32_t length : parsed.lengths) EXPECT_EQ(length, 3 * unit);
        EXPECT_EQ(written.file.size(), 512 + 8u * planes * rows + 3 * unit * planes * rows);
        EXPECT_EQ(host.heap.liveHandles, 0);
      }
    }
  }
}

TEST_F(WriteFileTest, ContinueAfterTheLastPlaneTouchesNothing) {
  for (bool runLength : {true, false}) {
    ASSERT_EQ(Start(ModeGray, 3, 4, 8, 2, runLength), ResultOk);
    ASSERT_EQ(host.Call(SelectorWriteContinue), ResultOk);
    ASSERT_EQ(host.Call(SelectorWriteContinue), ResultOk);
    ASSERT_EQ(host.params().data, nullptr);
    const std::vector<uint8_t> stateBefore = host.StateBytes();
    const int allocations = host.heap.allocateCalls;
    const size_t progress = host.progress.size();
    EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
    EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
    EXPECT_EQ(host.StateBytes(), stateBefore);
    EXPECT_EQ(host.heap.allocateCalls, allocations);
    EXPECT_EQ(host.progress.size(), progress);
    const std::vector<uint8_t> file = Finish();
    EXPECT_TRUE(ParseSgi(file).ok) << ParseSgi(file).error;
    EXPECT_EQ(host.heap.liveHandles, 0);
  }
}

TEST_F(WriteFileTest, ContinueWithoutAStartedWriteIsRefused) {
  host.SetCompression(true);
  ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
  EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
  host.ClearState();
  EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
  EXPECT_EQ(host.heap.allocateCalls, 0);
}

// Images whose blocks cannot be had in 32 bits, 16-bit planes past 2^29 - 1
// samples, run-length files that pass 2 GiB even packed to their least,
// verbatim files of 2 GiB and more, negative counts and 16-bit depth over
// 8-bit rows are refused before any block or byte.
TEST_F(WriteFileTest, RefusesImagesItCannotHoldBeforeAnyBlockOrByte) {
  struct Case {
    const char* name;
    int16_t mode;
    int rows, cols, depth, planes;
    bool runLength;
  } cases[] = {
      {"16-bit run-length plane past 2^29 - 1 samples", ModeGray16, 32767, 16385, 16, 1, true},
      {"tables past 2^31 bytes", ModeGray, 32767, 2, 8, 32767, true},
      // 512 + 8n bytes of header and tables and 3 bytes per row at least:
      // 2^31 + 510 bytes for these 195225786 rows.
      {"run-length file past 2 GiB at its least", ModeGray, 32767, 1, 8, 5958, true},
      {"negative rows", ModeGray, -1, 4, 8, 1, false},
      {"negative columns", ModeRGB, 4, -3, 8, 3, true},
      {"negative planes", ModeGray, 4, 4, 8, -2, true},
      {"largest negative rows", ModeGray16, -32768, -32768, 16, 1, false},
      {"16-bit depth over 8-bit rows", ModeGray, 4, 4, 16, 1, true},
      {"negative planes verbatim", ModeGray, 4, 4, 8, -2, false},
      // Four bytes a sample for 536870910 samples: a reserve of 2^31 - 8
      // bytes, one past what sizeOf can report with the header word.
      {"16-bit run-length reserve one byte past the limit", ModeGray16, 32766, 16385, 16, 1, true},
      // 2187000512 bytes; the reader refuses every file of 2^31 bytes and more.
      {"verbatim 27000 x 27000 RGB", ModeRGB, 27000, 27000, 8, 3, false},
      // 512 + 32752 x 2 x 32784: exactly 2^31 bytes.
      {"verbatim file of exactly 2 GiB", ModeRGB16, 2, 16392, 16, 32752, false},
  };
  // A start that got past its limits is not given gigabytes.
  host.faults.failAllocateAt = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Start(c.mode, c.rows, c.cols, c.depth, c.planes, c.runLength), ResultBadParameters);
    EXPECT_EQ(host.heap.allocateCalls, 0);
    EXPECT_EQ(host.params().data, nullptr);
    EXPECT_EQ(Finish().size(), 0u);
    EXPECT_EQ(host.heap.liveHandles, 0);
  }
  host.faults.failAllocateAt = 0;
}

// Verbatim files just under 2 GiB still get their plane buffer asked for
// (the host refuses it, so nothing large is allocated or written).
TEST_F(WriteFileTest, VerbatimFilesBelowTwoGiBAskForTheirPlaneBuffer) {
  struct Case {
    const char* name;
    int16_t mode;
    int rows, cols, depth, planes;
  } cases[] = {
      // 512 + 32752 x 2 x 32782 = 2^31 - 131008 bytes.
      {"16-bit, one column short of 2 GiB", ModeRGB16, 2, 16391, 16, 32752},
      // 512 + 2 x 32767 x 32767 = 2147353090 bytes.
      {"two 8-bit planes of 32767 x 32767", ModeRGB, 32767, 32767, 8, 2},
  };
  host.faults.failAllocateAt = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Start(c.mode, c.rows, c.cols, c.depth, c.planes, false), ResultOutOfMemory);
    const uint32_t bytes = static_cast<uint32_t>(c.rows) * c.cols * (c.depth / 8);
    EXPECT_EQ(host.heap.allocateSizes, (std::vector<uint32_t>{bytes + 8}));
    EXPECT_EQ(Finish().size(), 0u);
    EXPECT_EQ(host.heap.liveHandles, 0);
  }
  host.faults.failAllocateAt = 0;
}

// The header's bpc follows the mode and the packing the depth: only the
// pairings whose file the module reads back are written.
TEST_F(WriteFileTest, ModeAndDepthPairings) {
  struct Case {
    int16_t mode;
    int depth;
    int16_t code;
    int fileDepth;  // as the reader describes the file
  } cases[] = {
      {ModeGray, 8, ResultOk, 8},
      {ModeRGB, 8, ResultOk, 8},
      {ModeBitmap, 1, ResultOk, 8},
      {ModeGray, 1, ResultOk, 8},
      {ModeGray16, 16, ResultOk, 16},
      {ModeRGB16, 16, ResultOk, 16},
      {ModeGray, 16, ResultBadParameters, 0},
      {ModeRGB, 24, ResultBadParameters, 0},
      {ModeRGB, 32, ResultBadParameters, 0},
      {ModeGray16, 8, ResultBadParameters, 0},
      {ModeRGB16, 8, ResultBadParameters, 0},
      {ModeGray16, 1, ResultBadParameters, 0},
      {ModeRGB16, 32, ResultBadParameters, 0},
  };
  for (const Case& c : cases) {
    for (bool runLength : {true, false}) {
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", depth " << c.depth << ", "
                                      << (runLength ? "run-length" : "verbatim"));
      host.SetCompression(runLength);
      ASSERT_TRUE(host.OpenWrite(path));
      host.ResetCounters();
      const int planes = c.mode == ModeRGB || c.mode == ModeRGB16 ? 3 : 1;
      const int16_t code =
          host.Write(c.mode, 3, 5, static_cast<int16_t>(c.depth), static_cast<int16_t>(planes),
                     [](int plane, uint8_t* data, const FormatParams& p) {
                       const size_t bytes = static_cast<size_t>(p.imageRows) * p.rowStride;
                       for (size_t i = 0; i < bytes; ++i) {
                         data[i] = static_cast<uint8_t>((i * 7 + plane) % 100);
                       }
                     });
      host.CloseFile();
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(host.heap.liveHandles, 0);
      if (c.code != ResultOk) {
        EXPECT_EQ(host.heap.allocateCalls, 0);
        EXPECT_EQ(ReadBytes(path).size(), 0u);
        continue;
      }
      refhost::Host reader(testsupport::LoadedModule());
      ASSERT_TRUE(reader.OpenRead(path));
      refhost::Image back;
      EXPECT_EQ(reader.ReadImage(&back), ResultOk);
      EXPECT_EQ(back.depth, c.fileDepth);
      EXPECT_EQ(back.planes, planes);
      EXPECT_EQ(back.planeData.size(), static_cast<size_t>(planes));
    }
  }
}

// Only the whole compression word counts: a nonzero high byte alone asks
// for run-length too.
TEST_F(WriteFileTest, CompressionWordIsReadWhole) {
  const struct {
    uint8_t high, low, storage;
  } cases[] = {{0x00, 0x00, 0}, {0x01, 0x00, 1}, {0x00, 0x01, 1}, {0x80, 0x00, 1}};
  const auto image = MakeImage(ModeGray, 2, 3, 1, [](int, int r, int c) { return r + c; });
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.high} << " " << int{c.low});
    std::vector<uint8_t> record(40, 0);
    std::memcpy(record.data(), "SG64", 4);
    record[38] = c.high;
    record[39] = c.low;
    host.SetStateBytes(record);
    ASSERT_TRUE(host.OpenWrite(path));
    ASSERT_EQ(host.WriteImage(image), ResultOk);
    host.CloseFile();
    const std::vector<uint8_t> file = ReadBytes(path);
    ASSERT_GT(file.size(), 2u);
    EXPECT_EQ(file[2], c.storage);
    EXPECT_TRUE(writetest::FileHoldsImage(ParseSgi(file), image));
  }
}

// The host's fields changed between WriteStart and WriteContinue: the
// blocks were made for the old ones, so the continue is refused before it
// touches a block, the file or a callback, and the finish releases each
// block once.
TEST_F(WriteFileTest, ContinueAfterTheGeometryChangedIsRefused) {
  struct Change {
    const char* name;
    int planes;  // of the image started
    void (*apply)(FormatParams*);
  } changes[] = {
      {"one row more", 2, [](FormatParams* p) { ++p->imageRows; }},
      {"one byte more a row", 2, [](FormatParams* p) { ++p->rowStride; }},
      {"one sample more a row", 2, [](FormatParams* p) { p->rowStride += p->depth / 8; }},
      {"one plane more", 2, [](FormatParams* p) { ++p->planes; }},
      {"50 planes under a one-plane header", 1, [](FormatParams* p) { p->planes = 50; }},
      {"one column more", 2, [](FormatParams* p) { ++p->imageCols; }},
      {"another depth", 2, [](FormatParams* p) { p->depth = p->depth == 16 ? 8 : 1; }},
  };
  for (const Change& change : changes) {
    for (bool wide : {false, true}) {
      for (bool runLength : {true, false}) {
        SCOPED_TRACE(testing::Message() << change.name << ", " << (wide ? 16 : 8) << "-bit, "
                                        << (runLength ? "run-length" : "verbatim"));
        const int16_t mode = writetest::ModeFor(change.planes, wide);
        ASSERT_EQ(Start(mode, 3, 4, wide ? 16 : 8, change.planes, runLength), ResultOk);
        const int live = host.heap.liveHandles;
        std::memset(host.params().data, 0x11, static_cast<size_t>(3) * host.params().rowStride);
        const std::vector<uint8_t> state = host.StateBytes();
        change.apply(&host.params());
        EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
        EXPECT_EQ(host.heap.allocateCalls, live);
        EXPECT_EQ(host.heap.releaseCalls, 0);
        EXPECT_TRUE(host.progress.empty());
        EXPECT_EQ(host.StateBytes(), state);
        EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
        EXPECT_EQ(host.heap.releaseCalls, live);
        EXPECT_EQ(host.heap.liveHandles, 0);
        EXPECT_EQ(Finish().size(), 512u);
      }
    }
  }
}

// A start that failed at any of its allocations leaves no write for a
// continue to take: refused, nothing obtained or written.
TEST_F(WriteFileTest, ContinueAfterAFailedStartIsRefused) {
  for (bool runLength : {true, false}) {
    for (int n = 1; n <= (runLength ? 4 : 1); ++n) {
      SCOPED_TRACE(testing::Message()
                   << (runLength ? "run-length" : "verbatim") << ", allocation " << n);
      host.faults.failAllocateAt = n;
      ASSERT_EQ(Start(ModeGray16, 3, 4, 16, 2, runLength), ResultOutOfMemory);
      host.faults.failAllocateAt = 0;
      const int allocations = host.heap.allocateCalls;
      EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
      EXPECT_EQ(host.heap.allocateCalls, allocations);
      EXPECT_TRUE(host.progress.empty());
      EXPECT_EQ(Finish().size(), n == 1 ? 0u : 512u);
      EXPECT_EQ(host.heap.liveHandles, 0);
    }
  }
}

// The largest image of the property list still gets its blocks asked for.
TEST_F(WriteFileTest, LargestAnnouncedImageAsksForExactSizes) {
  host.faults.failAllocateAt = 2;  // the plane buffer is had, the start table is not
  EXPECT_EQ(Start(ModeGray, 30000, 30000, 8, 1, true), ResultOutOfMemory);
  EXPECT_EQ(host.heap.allocateSizes, (std::vector<uint32_t>{900000000u + 8, 4 * 30000 + 8}));
  EXPECT_EQ(host.heap.liveHandles, 0);
  EXPECT_EQ(Finish().size(), 512u);
}

// Run-length images at the edges of what can be had still get their blocks
// asked for: the host refuses the first (or second) here, so no gigabytes
// are allocated, and the sizes asked for show the write got past its limits.
TEST_F(WriteFileTest, RunLengthEdgesAskForTheirBlocks) {
  struct Case {
    const char* name;
    int16_t mode;
    int rows, cols, depth, planes;
    int failAt;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {"16-bit gray 30000 x 17895, inside the announced size",
       ModeGray16,
       30000,
       17895,
       16,
       1,
       1,
       {30000u * 17895u * 2u + 8u}},
      {"16-bit plane of 536854528 samples, reserve 2^31 - 65536",
       ModeGray16,
       32767,
       16384,
       16,
       1,
       1,
       {32767u * 16384u * 2u + 8u}},
      {"16-bit reserve and file past 2^31 at the worst case",
       ModeGray16,
       16384,
       32766,
       16,
       1,
       1,
       {16384u * 32766u * 2u + 8u}},
      {"8-bit 32767 x 32767, reserve 2^31 - 131070",
       ModeGray,
       32767,
       32767,
       8,
       1,
       1,
       {32767u * 32767u + 8u}},
      // 2^31 - 359927 bytes at the least: the tables are asked for.
      {"run-length file just under 2 GiB at its least",
       ModeGray,
       32767,
       1,
       8,
       5957,
       2,
       {32767u + 8u, 4u * 32767u * 5957u + 8u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.faults.failAllocateAt = c.failAt;
    EXPECT_EQ(Start(c.mode, c.rows, c.cols, c.depth, c.planes, true), ResultOutOfMemory);
    EXPECT_EQ(host.heap.allocateSizes, c.sizes);
    EXPECT_EQ(host.heap.liveHandles, 0);
    EXPECT_EQ(Finish().size(), c.failAt == 1 ? 0u : 512u);
  }
}

TEST_F(WriteFileTest, FinishAfterStateFailureTouchesNoRecord) {
  host.ClearState();
  ASSERT_TRUE(host.OpenWrite(path));
  host.faults.failStateAllocAt = 1;
  host.ResetCounters();
  EXPECT_EQ(host.Write(ModeGray, 2, 2, 8, 1, nullptr), ResultOutOfMemory);
  EXPECT_FALSE(host.HasState());
  EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
  EXPECT_EQ(host.heap.allocateCalls, 0);

  // A handle whose cell leads to no block.
  void* emptyCell = nullptr;
  host.params().stateHandle = &emptyCell;
  EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
  EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
  host.params().stateHandle = nullptr;
  EXPECT_EQ(host.heap.liveHandles, 0);
}

}  // namespace
