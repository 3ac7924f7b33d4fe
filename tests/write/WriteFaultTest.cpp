// Faults during a write, through the reference host: every allocation
// failing in turn, a resize that would fail (a run-length write asks for
// none), the file-size limit cutting the file at the header or at a plane,
// and a cancel. A run-length write that fails or is cancelled before its
// last plane keeps the planes that went out, after the header and the
// tables' room; the module cuts nothing. After WriteFinish no block may be
// left.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <vector>

#include "tests/write/WriteTestSupport.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/ThreadedModules.h"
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
  // A run-length write of planes planes of rows x cols samples prepared on
  // the open file, its calls to come from the test.
  void Prepare(int16_t mode, int16_t depth, int16_t rows, int16_t cols, int16_t planes) {
    host.SetCompression(true);
    ASSERT_TRUE(host.OpenWrite(path));
    FormatParams& p = host.params();
    p.imageMode = mode;
    p.imageRows = rows;
    p.imageCols = cols;
    p.depth = depth;
    p.planes = planes;
    ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
  }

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
  ASSERT_EQ(Write(Sample3(false), true), ResultOk);
  const std::vector<uint8_t> whole = ReadBytes(path);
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
      // The header goes out after the plane buffer; then every plane as it
      // comes, run-length planes packed (their tables after the last).
      const int firstScratch = runLength ? 5 : 2;
      const int planesDone = n > firstScratch ? n - firstScratch : 0;
      if (n == 1) {
        EXPECT_TRUE(file.empty());
      } else if (runLength) {
        EXPECT_EQ(file, writetest::StoppedAfterPlanes(whole, planesDone));
      } else {
        EXPECT_EQ(file.size(), 512 + static_cast<size_t>(planesDone) * 30);
      }
      EXPECT_EQ(host.progress.size(), static_cast<size_t>(n > firstScratch ? n - firstScratch : 0));
      for (size_t field : {writetest::kPlaneBuffer, writetest::kStartTable, writetest::kLengthTable,
                           writetest::kPackedData}) {
        EXPECT_EQ(writetest::StatePointer(host, field), nullptr);
      }
    }
  }
  host.faults.failAllocateAt = 0;
}

// A run-length write never resizes a block: each plane is packed into the
// packed-data block's start and written, so a host whose every resize would
// fail writes the whole file.
TEST_F(WriteFaultTest, ResizeFailingAtEachPlaneIsNeverMet) {
  for (bool wide : {false, true}) {
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(testing::Message() << (wide ? 16 : 8) << "-bit, resize " << n);
      host.ResetCounters();
      host.faults.failResizeAt = n;
      host.faults.resizeCode = -4321;
      const auto image = Sample3(wide);
      EXPECT_EQ(Write(image, true), ResultOk);
      EXPECT_EQ(host.heap.resizeCalls, 0);
      EXPECT_EQ(host.progress.size(), 3u);
      EXPECT_EQ(host.heap.liveHandles, 0);
      EXPECT_TRUE(writetest::FileHoldsImage(writetest::ParseSgi(ReadBytes(path)), image));
    }
  }
  host.faults.failResizeAt = 0;
}

// A suite over the reference host's whose sizeOf answers one byte less for
// one block, as if the host had shrunk it.
HostHandle shrunkHandle = nullptr;
int32_t ShrinkingSizeOf(HostHandle handle) {
  const int32_t size = refhost::Host::SizeOf(handle);
  return handle == shrunkHandle ? size - 1 : size;
}
HandleSuite shrinkingSuite = {nullptr, refhost::Host::Allocate, refhost::Host::Release,
                              ShrinkingSizeOf, refhost::Host::Resize};

// A host whose packed-data block came to be smaller after a plane leaves it
// without a plane's room, in units of one byte (8-bit) or two (16-bit): the
// next continue is refused before it packs or allocates, and plane 0's
// packed bytes stay in the file after the header and the tables' room.
TEST_F(WriteFaultTest, ContinueWithTheBlockShrunkIsRefusedAtEitherDepth) {
  HandleSuite* const own = host.params().memorySuite;
  host.params().memorySuite = &shrinkingSuite;
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "16-bit" : "8-bit");
    Prepare(wide ? ModeGray16 : ModeGray, wide ? 16 : 8, 4, 9, 3);
    FormatParams& p = host.params();
    host.ResetCounters();
    ASSERT_EQ(host.Call(SelectorWriteStart), ResultOk);
    // Rows of one value: 4 rows of 3 units, 12 or 24 bytes out of a
    // reserve of 72 or 144.
    std::memset(p.data, 0x21, static_cast<size_t>(4) * p.rowStride);
    EXPECT_EQ(host.Call(SelectorWriteContinue), ResultOk);
    auto* const packed =
        static_cast<uint8_t*>(writetest::StatePointer(host, writetest::kPackedData));
    std::memcpy(&shrunkHandle, packed - 8, sizeof(shrunkHandle));
    const int allocations = host.heap.allocateCalls;
    EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
    EXPECT_EQ(host.heap.allocateCalls, allocations);
    EXPECT_EQ(host.progress.size(), 1u);
    shrunkHandle = nullptr;
    EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
    host.CloseFile();
    // 12 table entries of 8 bytes, then plane 0's 4 rows of 3 units.
    EXPECT_EQ(ReadBytes(path).size(), 512u + 96 + (wide ? 24 : 12));
    EXPECT_EQ(host.heap.liveHandles, 0);
  }
  host.params().memorySuite = own;
}

// A host that stops after plane 1 of 3 without a failure, or goes on after
// a failure or a cancel: the planes that went out stay as they went (the
// tables are never written), and a continue after the write ended is
// refused before it packs, since its plane would go after one that may be
// in the file only in part.
TEST_F(WriteFaultTest, WriteStoppedBeforeItsLastPlaneKeepsWhatWentOut) {
  enum class Stop { Finish, Failure, Cancel };
  for (const Stop stop : {Stop::Finish, Stop::Failure, Stop::Cancel}) {
    SCOPED_TRACE(static_cast<int>(stop));
    Prepare(ModeRGB, 8, 5, 6, 3);
    FormatParams& p = host.params();
    host.ResetCounters();
    // Plane buffer, tables, packed data, plane 0's scratch row, plane 1's.
    if (stop == Stop::Failure) host.faults.failAllocateAt = 6;
    if (stop == Stop::Cancel) host.faults.abortAfterPlane = 2;
    ASSERT_EQ(host.Call(SelectorWriteStart), ResultOk);
    std::memset(p.data, 0x33, 30);
    EXPECT_EQ(host.Call(SelectorWriteContinue), ResultOk);
    std::memset(p.data, 0x44, 30);
    EXPECT_EQ(host.Call(SelectorWriteContinue), stop == Stop::Finish    ? ResultOk
                                                : stop == Stop::Failure ? ResultOutOfMemory
                                                                        : ResultCancelled);
    host.faults.failAllocateAt = 0;
    host.faults.abortAfterPlane = 0;
    if (stop != Stop::Finish) {
      const int allocations = host.heap.allocateCalls;
      EXPECT_EQ(host.Call(SelectorWriteContinue), ResultBadParameters);
      EXPECT_EQ(host.heap.allocateCalls, allocations);
    }
    EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
    host.CloseFile();
    // 15 table entries of 8 bytes; each plane's 5 rows of one value take a
    // run and a terminator, 3 bytes a row.
    const size_t planesDone = stop == Stop::Failure ? 1 : 2;
    const std::vector<uint8_t> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 512 + 120 + 15 * planesDone);
    EXPECT_TRUE(std::all_of(file.begin() + 512, file.begin() + 632,
                            [](uint8_t byte) { return byte == 0; }));
    EXPECT_EQ(host.heap.liveHandles, 0);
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
  std::memset(p.data, 0, 30);
  EXPECT_EQ(host.Call(SelectorWriteContinue), ResultCancelled);
  EXPECT_EQ(writetest::StateNextPlane(host), 1);
  EXPECT_EQ(p.data, planeBuffer);
  EXPECT_EQ(p.firstPlane, 1);
  EXPECT_EQ(host.testAbortCalls, 1);
  EXPECT_EQ(host.Call(SelectorWriteFinish), ResultOk);
  host.CloseFile();
  // Plane 0 stays: 5 rows of zeros, 3 bytes each, after the tables' room.
  EXPECT_EQ(ReadBytes(path).size(), 512u + 120 + 15);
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

// The write runs in a child, so that a file-size limit (with SIGXFSZ
// ignored, so the system writes short or refuses) or a device it mounts in
// a mount namespace of its own goes with it. The child reports the result
// code, the live handles, the failed phase, the planes reported, and the
// file as it was left, bytes and blocks, through a pipe.
struct ChildWrite {
  bool ran = false;
  int16_t code = 0;
  int liveHandles = -1;
  int16_t failedSelector = 0;
  int progress = -1;
  int64_t blocks = -1;  // 512-byte blocks the file holds
  std::vector<uint8_t> file;
};

// What the child does before it opens the file: false when it cannot.
using ChildSetup = std::function<bool()>;

bool ReadAll(int fd, void* into, size_t bytes) {
  auto* at = static_cast<uint8_t*>(into);
  while (bytes > 0) {
    const ssize_t got = read(fd, at, bytes);
    if (got <= 0) return false;
    at += got;
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* from, size_t bytes) {
  const auto* at = static_cast<const uint8_t*>(from);
  while (bytes > 0) {
    const ssize_t put = write(fd, at, bytes);
    if (put <= 0) return false;
    at += put;
    bytes -= static_cast<size_t>(put);
  }
  return true;
}

ChildWrite WriteInChild(const std::string& path, const refhost::Image& image, bool runLength,
                        int threads, const ChildSetup& setup, rlim_t limit) {
  const refhost::Module& module = testsupport::ThreadsFor(threads);  // loaded before the fork
  int fds[2];
  ChildWrite out;
  if (pipe(fds) != 0) return out;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);
    int64_t report[7] = {0, 0x7777, -1, 0, -1, -1, 0};
    if (!setup || setup()) {
      refhost::Host host(testsupport::ThreadsFor(threads));
      (void)module;
      host.SetCompression(runLength);
      if (host.OpenWrite(path)) {
        if (limit != RLIM_INFINITY) {
          struct rlimit rl = {limit, limit};
          setrlimit(RLIMIT_FSIZE, &rl);
        }
        report[0] = 1;
        report[1] = host.WriteImage(image);
        report[2] = host.heap.liveHandles;
        report[3] = host.failedSelector();
        report[4] = static_cast<int64_t>(host.progress.size());
        host.CloseFile();
        struct stat info;
        if (stat(path.c_str(), &info) == 0) report[5] = info.st_blocks;
      }
    }
    const std::vector<uint8_t> file = report[0] != 0 ? ReadBytes(path) : std::vector<uint8_t>{};
    report[6] = static_cast<int64_t>(file.size());
    if (!WriteAll(fds[1], report, sizeof(report)) || !WriteAll(fds[1], file.data(), file.size())) {
      _exit(2);
    }
    _exit(0);
  }
  close(fds[1]);
  int64_t report[7] = {};
  if (ReadAll(fds[0], report, sizeof(report))) {
    out.ran = report[0] != 0;
    out.code = static_cast<int16_t>(report[1]);
    out.liveHandles = static_cast<int>(report[2]);
    out.failedSelector = static_cast<int16_t>(report[3]);
    out.progress = static_cast<int>(report[4]);
    out.blocks = report[5];
    out.file.resize(static_cast<size_t>(report[6]));
    if (!ReadAll(fds[0], out.file.data(), out.file.size())) out.file.clear();
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}

// 3 planes of 1024 x 1030 samples that pack to about their own size, so that
// each plane is cut across the pool and the file is some 3 MB.
refhost::Image Noisy3() {
  return MakeImage(ModeRGB, 1024, 1030, 3, [](int p, int r, int c) {
    const uint32_t h = (static_cast<uint32_t>(p) * 7919u + static_cast<uint32_t>(r) * 104729u +
                        static_cast<uint32_t>(c) * 1299709u) *
                       2654435761u;
    return static_cast<uint16_t>(h >> 24);
  });
}

// A write stopped by the limit keeps every byte that went out: a run-length
// write's planes up to the limit after the header and the tables' room
// (the tables are written after the last plane, so a limit inside them
// stops the first plane, whose bytes lie past it); a verbatim write every
// byte up to the limit. At one thread and at all.
TEST_F(WriteFaultTest, FileSizeLimitCutsTheWriteWhereItFalls) {
  for (const bool big : {false, true}) {
    const refhost::Image image = big ? Noisy3() : Sample3(true);
    const size_t n = static_cast<size_t>(image.rows) * 3, tables = 4 * n;
    // The run-length layout of this image, from an unlimited write.
    ASSERT_EQ(Write(image, true), ResultOk);
    const std::vector<uint8_t> full = ReadBytes(path);
    const std::vector<size_t> ends = writetest::PlaneEnds(full);
    ASSERT_EQ(ends.size(), 3u);
    ASSERT_EQ(ends[2], full.size());
    const size_t planeBytes = static_cast<size_t>(image.rows) * image.rowStride;

    struct Case {
      const char* name;
      bool runLength;
      size_t limit;
      int16_t failedSelector;
      int planesDone;
      size_t kept;  // the file's length after the failure
    } cases[] = {
        {"inside the header", true, 100, SelectorWriteStart, 0, 100},
        {"inside verbatim plane 1", false, 512 + planeBytes + 7, SelectorWriteContinue, 1,
         512 + planeBytes + 7},
        {"at the end of verbatim plane 0", false, 512 + planeBytes, SelectorWriteContinue, 1,
         512 + planeBytes},
        {"inside the start table", true, 512 + tables / 2, SelectorWriteContinue, 0, 512},
        {"inside the length table", true, 512 + tables + 6, SelectorWriteContinue, 0, 512},
        {"inside plane 0's packed data", true, 512 + 2 * tables + 5, SelectorWriteContinue, 0,
         512 + 2 * tables + 5},
        {"at the end of plane 0's packed data", true, ends[0], SelectorWriteContinue, 1, ends[0]},
        {"inside plane 2's packed data", true, ends[2] - 1, SelectorWriteContinue, 2, ends[2] - 1},
        {"at the end of the file", true, ends[2], 0, 3, ends[2]},
    };
    struct statfs system;
    const bool onExt4 = statfs(dir.File("").c_str(), &system) == 0 && system.f_type == 0xEF53;
    for (const int threads : {1, 0}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (big ? "3 MB, " : "small, ") << c.name << ", "
                                        << testsupport::ThreadsLabel(threads));
        const ChildWrite w = WriteInChild(path, image, c.runLength, threads, nullptr, c.limit);
        ASSERT_TRUE(w.ran);
        EXPECT_EQ(w.code, c.failedSelector == 0 ? ResultOk : ResultIoFailure);
        EXPECT_EQ(w.failedSelector, c.failedSelector);
        EXPECT_EQ(w.liveHandles, 0);
        EXPECT_EQ(w.progress, c.planesDone);
        ASSERT_EQ(w.file.size(), c.kept);
        // On ext4 room is set aside for each band before it goes out; a
        // band the limit cut leaves none of it past the file's end.
        if (onExt4) {
          EXPECT_LE(w.blocks * 512, static_cast<int64_t>((w.file.size() + 4095) / 4096 * 4096))
              << w.blocks << " blocks for " << w.file.size() << " bytes";
        }
        if (c.runLength && c.failedSelector == SelectorWriteContinue) {
          EXPECT_TRUE(w.file == writetest::StoppedFile(full, c.kept));
        } else if (c.runLength) {
          EXPECT_TRUE(std::equal(w.file.begin(), w.file.end(), full.begin()));
        }
      }
    }
  }
}

// A small device of its own, mounted in the child's mount namespace: a
// tmpfs, or an ext4 file system on a loop device (where the write sets room
// aside first, which the device cannot give whole). As root only.
class FullDeviceTest : public WriteFaultTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small device needs root";
  }

  static bool Run(const std::vector<std::string>& words) {
    const pid_t child = fork();
    if (child == 0) {
      std::vector<char*> argv;
      for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  // In the child: a mount namespace of its own, so the device goes with it.
  static bool OwnMounts() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }

  std::string folder = dir.File("device");
};

TEST_F(FullDeviceTest, FullDeviceKeepsWhatWentOutAndNoRoomPastIt) {
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string image = dir.File("ext4.img");
  const bool ext4 = Run({"truncate", "-s", "4M", image}) && Run({"mkfs.ext4", "-q", "-F", image});
  const refhost::Image planes = Noisy3();
  ASSERT_EQ(Write(planes, true), ResultOk);
  const std::vector<uint8_t> full = ReadBytes(path);
  const std::vector<size_t> ends = writetest::PlaneEnds(full);
  const std::string target = folder + "/out.sgi";
  struct Device {
    const char* name;
    ChildSetup mount;
    int planesDone;
  };
  const Device devices[] = {
      // 2 MiB: plane 1's data passes its end.
      {"tmpfs of 2 MiB",
       [&] { return OwnMounts() && mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m") == 0; },
       1},
      // Some 2.5 MB free: plane 2's data passes the end.
      {"ext4 of 4 MiB",
       [&] {
         return ext4 && OwnMounts() && Run({"mount", "-o", "loop", image, folder});
       },
       2},
  };
  ASSERT_GT(ends[1], size_t{2} << 20);
  int unmounted = 0;
  for (const Device& d : devices) {
    for (const int threads : {1, 0}) {
      SCOPED_TRACE(testing::Message() << d.name << ", " << testsupport::ThreadsLabel(threads));
      const ChildWrite w = WriteInChild(target, planes, true, threads, d.mount, RLIM_INFINITY);
      if (!w.ran) {
        // Root without the right to mount (a container), or no loop
        // devices: the fault cannot be made here.
        std::cout << "[ SKIPPED  ] " << d.name << ": could not mount the device\n";
        ++unmounted;
        continue;
      }
      EXPECT_EQ(w.code, ResultIoFailure);
      EXPECT_EQ(w.failedSelector, SelectorWriteContinue);
      EXPECT_EQ(w.liveHandles, 0);
      EXPECT_EQ(w.progress, d.planesDone);
      // The planes done and what fit of the next stay as they went out.
      ASSERT_GE(w.file.size(), ends[static_cast<size_t>(d.planesDone) - 1]);
      EXPECT_TRUE(w.file == writetest::StoppedFile(full, w.file.size()));
      // No room set aside is left past the file's end.
      EXPECT_LE(w.blocks * 512, static_cast<int64_t>((w.file.size() + 4095) / 4096 * 4096));
    }
  }
  if (unmounted == 4) GTEST_SKIP() << "no device could be mounted here";
}

// On ext4 (the system's own folder for temporary files here, or a device of
// its own as root) room is set aside for each band before it is written:
// the whole file comes out as ever, and no room is left past its end.
TEST_F(WriteFaultTest, RoomSetAsideIsGivenBack) {
  const refhost::Image planes = Noisy3();
  for (const int threads : {1, 0}) {
    SCOPED_TRACE(testsupport::ThreadsLabel(threads));
    refhost::Host pooled(testsupport::ThreadsFor(threads));
    const writetest::WriteResult w = writetest::WriteFile(&pooled, path, planes, true);
    ASSERT_EQ(w.code, ResultOk);
    EXPECT_TRUE(writetest::FileHoldsImage(writetest::ParseSgi(w.file), planes));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<size_t>(info.st_size), w.file.size());
    // Blocks of 4 KiB at most, and the odd one of the file system's own.
    EXPECT_LE(static_cast<uint64_t>(info.st_blocks) * 512,
              (w.file.size() + 4095) / 4096 * 4096 + 65536);
  }
}

#endif  // !_WIN32

}  // namespace
