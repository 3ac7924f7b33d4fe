// A host whose blocks lie at odd addresses. The host promises a block of the
// size asked for and no alignment, and the module's blocks begin 8 bytes
// into the host's, so every table, plane and packed-data block here starts
// one byte past a multiple of eight. Whole writes through such a host must
// give the same files as through the reference host, byte for byte; under
// the sanitizers a typed access to a misaligned sample or table entry, or a
// byte past a block, stops the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/write/WriteTestSupport.h"

namespace {

using writetest::MakeImage;

// A handle is the address of a record whose first member is the cell that
// holds the block's address; the block lies one byte into a heap block of
// exactly size + 1 bytes, so a byte past it is outside the heap block too.
struct OddBlock {
  void* cell;
  uint8_t* raw;
  uint32_t size;
};

int liveOddBlocks = 0;
// Every call of the suite, in order: 'a' allocate, 'r' release, 's' sizeOf,
// 'z' resize.
std::string oddCalls;

OddBlock* RecordOf(HostHandle handle) {
  return reinterpret_cast<OddBlock*>(handle);
}

HostHandle OddAllocate(uint32_t size) {
  oddCalls += 'a';
  auto* raw = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + 1));
  if (raw == nullptr) return nullptr;
  auto* record = new OddBlock{raw + 1, raw, size};
  ++liveOddBlocks;
  return &record->cell;
}

void OddRelease(HostHandle handle) {
  oddCalls += 'r';
  if (handle == nullptr) return;
  OddBlock* record = RecordOf(handle);
  std::free(record->raw);
  delete record;
  --liveOddBlocks;
}

// Exactly the size last asked for.
int32_t OddSizeOf(HostHandle handle) {
  oddCalls += 's';
  return static_cast<int32_t>(RecordOf(handle)->size);
}

// Keeps the contents up to the smaller size, moves the block, and leaves the
// cell valid.
int16_t OddResize(HostHandle handle, uint32_t size) {
  oddCalls += 'z';
  OddBlock* record = RecordOf(handle);
  auto* raw = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + 1));
  if (raw == nullptr) return ResultOutOfMemory;
  std::memcpy(raw + 1, record->cell, size < record->size ? size : record->size);
  std::free(record->raw);
  record->raw = raw;
  record->cell = raw + 1;
  record->size = size;
  return ResultOk;
}

HandleSuite oddSuite = {nullptr, OddAllocate, OddRelease, OddSizeOf, OddResize};

struct OddCase {
  bool wide;
  int planes;
  int rows, cols;
};

class MisalignedHostTest : public ::testing::TestWithParam<OddCase> {};

// Photo-like rows with runs, pairs and noise, so that every packet kind and
// the vector paths' block edges and tails are met.
uint16_t Sample(bool wide, int p, int r, int c) {
  const uint32_t noise = ((static_cast<uint32_t>(p) * 7919u + static_cast<uint32_t>(r) * 104729u +
                           static_cast<uint32_t>(c) * 15485863u) >>
                          3) %
                         13;
  const uint32_t smooth = static_cast<uint32_t>((c / 5) * 3 + r + p * 11);
  const uint32_t v = (c % 40 < 12) ? smooth / 4 : smooth + noise;
  return static_cast<uint16_t>(wide ? (v * 97) % 32769 : v % 256);
}

TEST_P(MisalignedHostTest, WritesTheSameFilesAsTheReferenceHost) {
  const OddCase c = GetParam();
  const auto image = MakeImage(writetest::ModeFor(c.planes, c.wide), c.rows, c.cols, c.planes,
                               [&](int p, int r, int col) { return Sample(c.wide, p, r, col); });
  testsupport::TempDir dir;
  for (bool runLength : {false, true}) {
    SCOPED_TRACE(runLength ? "run-length" : "verbatim");
    refhost::Host normal{testsupport::LoadedModule()};
    const auto expected = writetest::WriteFile(&normal, dir.File("normal.sgi"), image, runLength);
    ASSERT_EQ(expected.code, ResultOk);
    ASSERT_TRUE(writetest::FileHoldsImage(writetest::ParseSgi(expected.file), image));

    refhost::Host odd{testsupport::LoadedModule()};
    odd.params().memorySuite = &oddSuite;
    const auto written = writetest::WriteFile(&odd, dir.File("odd.sgi"), image, runLength);
    ASSERT_EQ(written.code, ResultOk);
    EXPECT_EQ(written.file, expected.file);
    EXPECT_EQ(liveOddBlocks, 0);
  }
}

// The writer's calls to the host's handle suite, in order, for a write of
// three planes: the blocks of WriteStart; per plane the packed block's size
// and the scratch row obtained and released (the block is never resized:
// every plane is packed into its start and written); then WriteFinish's
// releases.
TEST(MisalignedHost, HandleCallsPerPlaneAreFixed) {
  const auto image = MakeImage(ModeRGB, 5, 70, 3, [](int p, int r, int c) {
    return static_cast<uint16_t>(Sample(false, p, r, c));
  });
  testsupport::TempDir dir;
  struct Expected {
    bool runLength;
    const char* calls;
  } cases[] = {
      {true,
       "aaaa"
       "sar"
       "sar"
       "sar"
       "rrrr"},
      {false,
       "a"
       "ar"
       "ar"
       "ar"
       "r"},
  };
  for (const Expected& e : cases) {
    refhost::Host odd{testsupport::LoadedModule()};
    odd.params().memorySuite = &oddSuite;
    oddCalls.clear();
    const auto written = writetest::WriteFile(&odd, dir.File("calls.sgi"), image, e.runLength);
    ASSERT_EQ(written.code, ResultOk);
    EXPECT_EQ(oddCalls, e.calls) << (e.runLength ? "run-length" : "verbatim");
    EXPECT_EQ(liveOddBlocks, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, MisalignedHostTest,
                         ::testing::Values(OddCase{false, 1, 1, 1}, OddCase{true, 1, 1, 1},
                                           OddCase{false, 3, 9, 301}, OddCase{true, 3, 9, 301},
                                           OddCase{false, 1, 6, 64}, OddCase{true, 2, 7, 33},
                                           OddCase{false, 4, 5, 1000}, OddCase{true, 3, 4, 517}),
                         [](const ::testing::TestParamInfo<OddCase>& param) {
                           const OddCase& c = param.param;
                           return std::to_string(c.wide ? 16 : 8) + "bit_" +
                                  std::to_string(c.planes) + "planes_" + std::to_string(c.rows) +
                                  "x" + std::to_string(c.cols);
                         });

}  // namespace
