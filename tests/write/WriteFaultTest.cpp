// Faults during a write, through the reference host: every allocation
// failing in turn, resize failing after each plane, the file-size limit
// cutting the file at the header, a plane and each table, and a cancel.
// After WriteFinish no block may be left.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/write/WriteTestSupport.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using testsupport::ReadBytes;
using writetest::MakeImage;

// 3 planes of 5 rows of 6 samples: packed rows of varied length.
refhost::Image Sample3(bool wide) {
  return MakeImage(wide ? ModeRGB16 : ModeRGB, 5, 6, 3,
                   [](int p, int r, int c) { return (p + r * c / 2) % 4 * 1000 % 256; });
}

class WriteFaultTest : public ::testing::Test {
 protected:
  int16_t Write(const refhost::Image& image, bool runLength) {
    host.SetCompression(runLength);
    EXPECT_TRUE(host.OpenWrite(path));
    const int16_t code = host.WriteImage(image);
    host.CloseFile();
    return code;
  }

  testsupport::TempDir dir;
  refhost::Host host{testsupport::LoadedModule()};
  std::string path = dir.File("out.sgi");
};

// Allocations in order: plane buffer; for run-length the start table, the
// length table and the packed data; then one scratch row per plane.
TEST_F(WriteFaultTest, EachAllocationFailingInTurn) {
  for (bool runLength : {true, false}) {
    const int allocations = runLength ? 7 : 4;
    for (int n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(testing::Message()
                   << (runLength ? "run-length" : "verbatim") << ", allocation " << n);
      host.ResetCounters();
      host.faults.failAllocateAt = n;
      EXPECT_EQ(Write(Sample3(false), runLength), ResultOutOfMemory);
      EXPECT_EQ(host.heap.liveHandles, 0);
      const std::vector<uint8_t> file = ReadBytes(path);
      // The header goes out after the plane buffer; run-length data only
      // after the last plane; verbatim planes as they come.
      size_t want = n == 1 ? 0 : 512;
      const int firstScratch = runLength ? 5 : 2;
      if (!runLength && n > firstScratch) want += static_cast<size_t>(n - firstScratch) * 30;
      EXPECT_EQ(file.size(), want);
      EXPECT_EQ(host.progress.size(), static_cast<size_t>(n > firstScratch ? n - firstScratch : 0));
      for (size_t field : {writetest::kPlaneBuffer, writetest::kStartTable, writetest::kLengthTable,
                           writetest::kPackedData}) {
        EXPECT_EQ(writetest::StatePointer(host, field), nullptr);
      }
    }
  }
  host.faults.failAllocateAt = 0;
}

// Resizes: growth after planes 0 and 1, the cut after plane 2.
TEST_F(WriteFaultTest, ResizeFailingAtEachPlane) {
  for (bool wide : {false, true}) {
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(testing::Message() << (wide ? 16 : 8) << "-bit, resize " << n);
      host.ResetCounters();
      host.faults.failResizeAt = n;
      host.faults.resizeCode = -4321;
      EXPECT_EQ(Write(Sample3(wide), true), -4321);
      EXPECT_EQ(host.failedSelector(), SelectorWriteContinue);
      EXPECT_EQ(host.progress.size(), static_cast<size_t>(n - 1));
      EXPECT_EQ(host.heap.liveHandles, 0);
      EXPECT_EQ(ReadBytes(path).size(), 512u);
      EXPECT_EQ(writetest::StateNextPlane(host), n);
    }
  }
  host.faults.failResizeAt = 0;
}

// After a failed growth the block lacks a plane's room: a host that goes on
// anyway is refused before anything is packed.
TEST_F(WriteFaultTest, ContinueAfterFailedGrowthIsRefused) {
  host.SetCompression(true);
  ASSERT_TRUE(host.OpenWrite(path));
  FormatParams& p = host.params();
  p.imageMode = ModeGray;
  p.imageRows = 4;
  p.imageCols = 9;
  p.depth = 8;
  p.planes = 3;
  ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
  host.ResetCounters();
  host.faults.failResizeAt = 1;
  host.faults.resizeCode = -4321;
  ASSERT_EQ(host.Call(SelectorWriteStart), ResultOk);
  std::memset(p.data, 0x5A, 36);  // packs to 4 rows of 3 bytes
  EXPECT_EQ(host.Call(SelectorWriteContinue), -4321);
  const int allocations = host.heap.allocateCalls;
  const std::vector<uint8_t> state = host.StateBytes();
  EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
  EXPECT_EQ(host.heap.allocateCalls, allocations);
  EXPECT_EQ(host.StateBytes(), state);
  EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
  host.CloseFile();
  EXPECT_EQ(ReadBytes(path).size(), 512u);
  EXPECT_EQ(host.heap.liveHandles, 0);
  host.faults.failResizeAt = 0;
}

// The room a plane needs counts its units' bytes: after a failed growth a
// 16-bit write lacks the room of two bytes a unit even where one byte a unit
// would still fit, and is refused before it packs.
TEST_F(WriteFaultTest, ContinueAfterFailedGrowthIsRefusedAtEitherDepth) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "16-bit" : "8-bit");
    host.SetCompression(true);
    ASSERT_TRUE(host.OpenWrite(path));
    FormatParams& p = host.params();
    p.imageMode = wide ? ModeGray16 : ModeGray;
    p.imageRows = 4;
    p.imageCols = 9;
    p.depth = wide ? 16 : 8;
    p.planes = 3;
    ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
    host.ResetCounters();
    host.faults.failResizeAt = 1;
    host.faults.resizeCode = -4321;
    ASSERT_EQ(host.Call(SelectorWriteStart), ResultOk);
    // Rows of one value: 4 rows of 3 units, 12 or 24 bytes out of a
    // reserve of 72 or 144; the next plane's worst case needs all of it.
    std::memset(p.data, 0x21, static_cast<size_t>(4) * p.rowStride);
    EXPECT_EQ(host.Call(SelectorWriteContinue), -4321);
    const int allocations = host.heap.allocateCalls;
    EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
    EXPECT_EQ(host.heap.allocateCalls, allocations);
    EXPECT_EQ(host.progress.size(), 0u);
    EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
    host.CloseFile();
    EXPECT_EQ(ReadBytes(path).size(), 512u);
    EXPECT_EQ(host.heap.liveHandles, 0);
    host.faults.failResizeAt = 0;
  }
}

// The handles a write obtained and gave back, in order, through a suite that
// records them over the reference host's.
std::vector<HostHandle> obtained;
std::vector<HostHandle> released;
HostHandle RecordingAllocate(uint32_t size) {
  const HostHandle handle = refhost::Host::Allocate(size);
  if (handle != nullptr) obtained.push_back(handle);
  return handle;
}
void RecordingRelease(HostHandle handle) {
  released.push_back(handle);
  refhost::Host::Release(handle);
}
HandleSuite recordingSuite = {nullptr, RecordingAllocate, RecordingRelease, refhost::Host::SizeOf,
                              refhost::Host::Resize};

// The blocks go back in the order plane buffer, start table, length table,
// packed data: from WriteFinish, and from a WriteStart that fails at its
// last block. A resize moves a block within its handle, so each block keeps
// its handle.
TEST_F(WriteFaultTest, BlocksAreReleasedInTheirOrder) {
  HandleSuite* const own = host.params().memorySuite;
  host.params().memorySuite = &recordingSuite;
  for (int failAt : {0, 4}) {
    SCOPED_TRACE(failAt == 0 ? "finish" : "start failing at the packed data");
    obtained.clear();
    released.clear();
    host.ResetCounters();
    host.faults.failAllocateAt = failAt;
    EXPECT_EQ(Write(Sample3(false), true), failAt == 0 ? ResultOk : ResultOutOfMemory);
    host.faults.failAllocateAt = 0;
    EXPECT_EQ(host.heap.liveHandles, 0);
    // Scratch rows come and go one per plane; the write's own blocks are
    // the first obtained and the last released.
    ASSERT_GE(obtained.size(), failAt == 0 ? 4u : 3u);
    const std::vector<HostHandle> blocks(obtained.begin(),
                                         obtained.begin() + (failAt == 0 ? 4 : 3));
    ASSERT_GE(released.size(), blocks.size());
    const std::vector<HostHandle> last(released.end() - static_cast<long>(blocks.size()),
                                       released.end());
    EXPECT_EQ(last, blocks);
  }
  host.params().memorySuite = own;
}

// A cancel after plane 0 of 3: the plane is taken, nothing more is asked.
TEST_F(WriteFaultTest, CancelAfterFirstOfThreePlanes) {
  host.SetCompression(true);
  ASSERT_TRUE(host.OpenWrite(path));
  FormatParams& p = host.params();
  p.imageMode = ModeRGB;
  p.imageRows = 5;
  p.imageCols = 6;
  p.depth = 8;
  p.planes = 3;
  ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
  host.ResetCounters();
  host.faults.abortAfterPlane = 1;
  ASSERT_EQ(host.Call(SelectorWriteStart), ResultOk);
  void* const planeBuffer = p.data;
  EXPECT_EQ(host.Call(SelectorWriteContinue), ResultCancelled);
  EXPECT_EQ(writetest::StateNextPlane(host), 1);
  EXPECT_EQ(p.data, planeBuffer);
  EXPECT_EQ(p.firstPlane, 1);
  EXPECT_EQ(host.testAbortCalls, 1);
  EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
  host.CloseFile();
  EXPECT_EQ(ReadBytes(path).size(), 512u);
  EXPECT_EQ(host.heap.liveHandles, 0);
  host.faults.abortAfterPlane = 0;
}

TEST_F(WriteFaultTest, CancelAfterTheLastPlaneComesWithACompleteFile) {
  host.faults.abortAfterPlane = 3;
  const auto image = Sample3(false);
  EXPECT_EQ(Write(image, true), ResultCancelled);
  EXPECT_TRUE(writetest::FileHoldsImage(writetest::ParseSgi(ReadBytes(path)), image));
  EXPECT_EQ(host.heap.liveHandles, 0);
  host.faults.abortAfterPlane = 0;
}

TEST_F(WriteFaultTest, OnlyTheLowByteOfTheAbortAnswerCounts) {
  host.faults.abortAfterPlane = 1;
  host.faults.abortAnswer = 0x100;
  EXPECT_EQ(Write(Sample3(false), true), ResultOk);
  EXPECT_EQ(host.progress, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}, {2, 3}, {3, 3}}));
  host.faults.abortAfterPlane = 0;
}

#if !defined(_WIN32)

// The write runs in a child with the file-size limit set and SIGXFSZ
// ignored, so the system writes short or refuses; the child reports the
// result code and the live handles through a pipe.
struct LimitedWrite {
  int16_t code = 0;
  int liveHandles = -1;
  int16_t failedSelector = 0;
  std::vector<uint8_t> file;
};

LimitedWrite WriteUnderLimit(const std::string& path, const refhost::Image& image, bool runLength,
                             rlim_t limit) {
  int fds[2];
  LimitedWrite out;
  if (pipe(fds) != 0) return out;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);
    refhost::Host host(testsupport::LoadedModule());
    host.SetCompression(runLength);
    int report[3] = {0x7777, -1, 0};
    if (host.OpenWrite(path)) {
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      report[0] = host.WriteImage(image);
      report[1] = host.heap.liveHandles;
      report[2] = host.failedSelector();
    }
    if (write(fds[1], report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  int report[3] = {0x7777, -1, 0};
  const ssize_t got = read(fds[0], report, sizeof(report));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof(report))) return out;
  out.code = static_cast<int16_t>(report[0]);
  out.liveHandles = report[1];
  out.failedSelector = static_cast<int16_t>(report[2]);
  out.file = ReadBytes(path);
  return out;
}

TEST_F(WriteFaultTest, FileSizeLimitCutsTheWriteWhereItFalls) {
  const auto image = Sample3(true);  // 16-bit: each plane 60 bytes
  // The run-length layout of this image, from an unlimited write.
  ASSERT_EQ(Write(image, true), ResultOk);
  const std::vector<uint8_t> full = ReadBytes(path);
  const size_t n = 15, tables = 4 * n;
  ASSERT_GT(full.size(), 512 + 2 * tables);

  struct Case {
    const char* name;
    bool runLength;
    rlim_t limit;
    int16_t failedSelector;
  } cases[] = {
      {"inside the header", true, 100, SelectorWriteStart},
      {"inside verbatim plane 1", false, 512 + 60 + 7, SelectorWriteContinue},
      {"at the end of verbatim plane 0", false, 512 + 60, SelectorWriteContinue},
      {"inside the start table", true, 512 + tables / 2, SelectorWriteContinue},
      {"at the start of the length table", true, 512 + tables, SelectorWriteContinue},
      {"inside the length table", true, 512 + tables + 6, SelectorWriteContinue},
      {"inside the packed data", true, 512 + 2 * tables + 5, SelectorWriteContinue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LimitedWrite w = WriteUnderLimit(path, image, c.runLength, c.limit);
    EXPECT_EQ(w.code, ResultIoFailure);
    EXPECT_EQ(w.failedSelector, c.failedSelector);
    EXPECT_EQ(w.liveHandles, 0);
    ASSERT_EQ(w.file.size(), c.limit);
    if (c.runLength && c.limit > 512) {
      // What was written is what a whole write puts there.
      EXPECT_TRUE(std::equal(w.file.begin(), w.file.end(), full.begin()));
    }
  }
}

#endif  // !_WIN32

}  // namespace
