// Run-length reads in windows through the module, loaded the way a host
// loads it: what the host sees of them against the read that loads the
// packed data whole (the same rows laid out out of order): the blocks asked
// for, the file's position after every phase, and a window read the system
// refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Sgi/host/FileServices.h"
#include "Sgi/host/Phases.h"
#include "tests/read/PhotoFiles.h"
#include "tests/read/ReadHelpers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadedModules.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include "platform/WinFile.h"
#endif

namespace {

using readtest::Bytes;
using readtest::Layout;
using readtest::LayoutName;
using readtest::RleFile;

constexpr uint16_t kCols = 2048;
constexpr uint16_t kRows = 1024;
constexpr uint16_t kPlanes = 3;
constexpr uint64_t kPlaneBytes = uint64_t{kCols} * kRows;

uint64_t PackedBytes(const Bytes& file) {
  return file.size() - 512 - 8 * uint64_t{kRows} * kPlanes;
}

// A host over the module at threads threads, its file open at path.
struct Reader {
  refhost::Host host;
  explicit Reader(int threads, const std::string& path) : host(testsupport::ThreadsFor(threads)) {
    host.ResetCounters();
    EXPECT_TRUE(host.OpenRead(path));
  }
  ~Reader() { host.CloseFile(); }
  uint32_t Position() { return testsupport::FilePositionOf(host.file()); }
  Bytes Plane() const {
    const FormatParams& p = host.params();
    const auto* data = static_cast<const uint8_t*>(p.data);
    return Bytes(data, data + static_cast<size_t>(p.imageRows) * p.rowStride);
  }
  // A whole read: its code, and every plane into *planes.
  int16_t ReadAll(std::vector<Bytes>* planes) {
    return host.Read([&](int, const uint8_t* data, const FormatParams& p) {
      planes->emplace_back(data, data + static_cast<size_t>(p.imageRows) * p.rowStride);
      return true;
    });
  }
};

// The largest block an RGB photo's read asks for: with rows ascending no
// more than its plane buffer, however many threads, where the read that
// loads the packed data asks for a block of all of it; both hand over the
// same planes.
TEST(WindowedRead, AsksForNoBlockOfThePackedDataSize) {
  testsupport::TempDir dir;
  const std::string path = dir.File("photo.sgi");
  std::vector<Bytes> loaded;
  for (const Layout layout : {Layout::RowsReversed, Layout::Ascending}) {
    const Bytes file = RleFile(kCols, kRows, kPlanes, false, {}, 41, layout);
    ASSERT_TRUE(testsupport::WriteBytes(path, file));
    for (const int threads : testsupport::ThreadCounts) {
      const std::string what =
          std::string(LayoutName(layout)) + ", " + testsupport::ThreadsLabel(threads);
      Reader reader(threads, path);
      std::vector<Bytes> planes;
      ASSERT_EQ(reader.ReadAll(&planes), ResultOk) << what;
      const std::vector<uint32_t>& sizes = reader.host.heap.allocateSizes;
      const uint32_t largest = *std::max_element(sizes.begin(), sizes.end());
      if (layout == Layout::Ascending) {
        EXPECT_LE(largest, kPlaneBytes + 8) << what;
        EXPECT_TRUE(planes == loaded) << what << ": planes differ from the loaded read's";
      } else {
        EXPECT_EQ(largest, PackedBytes(file) + 8) << what;
        EXPECT_GT(largest, 2 * kPlaneBytes) << what;
        if (loaded.empty()) loaded = planes;
      }
      EXPECT_EQ(reader.host.heap.liveHandles, 0) << what;
    }
  }
}

// After ReadStart the file stands at its end, where loading the packed data
// leaves it; a ReadContinue leaves it wherever it stood, also where the host
// moved it in between. Positional reads move it on some systems: the module
// puts it back.
TEST(WindowedRead, LeavesThePositionWhereTheLoadedReadLeavesIt) {
  testsupport::TempDir dir;
  const std::string path = dir.File("photo.sgi");
  std::vector<uint32_t> loaded;
  for (const Layout layout : {Layout::RowsReversed, Layout::Ascending}) {
    const Bytes file = RleFile(kCols, kRows, kPlanes, false, {}, 42, layout);
    ASSERT_TRUE(testsupport::WriteBytes(path, file));
    const uint32_t length = static_cast<uint32_t>(file.size());
    for (const int threads : {1, 0}) {
      const std::string what =
          std::string(LayoutName(layout)) + ", " + testsupport::ThreadsLabel(threads);
      Reader reader(threads, path);
      std::vector<uint32_t> positions;
      ASSERT_EQ(reader.host.Call(SelectorReadPrepare), ResultOk);
      positions.push_back(reader.Position());
      ASSERT_EQ(reader.host.Call(SelectorReadStart), ResultOk) << what;
      EXPECT_EQ(reader.Position(), length) << what;
      positions.push_back(reader.Position());
      // Where the host leaves the file before each ReadContinue: untouched,
      // then moved to the start, into the packed data, past the end.
      for (const uint32_t moved : {length, 0u, length / 2, length + 1000}) {
        if (moved != length) {
          ASSERT_EQ(SeekFile(reader.host.file(), SeekFromStart, static_cast<int32_t>(moved)),
                    ResultOk);
        }
        const int16_t code = reader.host.Call(SelectorReadContinue);
        ASSERT_EQ(code, ResultOk) << what;
        EXPECT_EQ(reader.Position(), moved) << what;
        positions.push_back(reader.Position());
        if (reader.host.params().data == nullptr) break;
      }
      EXPECT_EQ(reader.host.Call(SelectorReadFinish), ResultOk);
      positions.push_back(reader.Position());
      if (loaded.empty()) loaded = positions;
      EXPECT_EQ(positions, loaded) << what;
    }
  }
}

#if !defined(_WIN32)

// A window read the system refuses: after ReadStart the host hands the
// module the same file opened for writing only, which has the same length,
// so every read of it fails. The plane fails with ResultIoFailure at its top
// row and is handed over as zeros, at every thread count; the position
// stays where it was. The read that loaded its packed data at the start
// reads on.
TEST(WindowedReadPosix, WindowReadTheSystemRefusesFailsAlikeAtEveryThreadCount) {
  testsupport::TempDir dir;
  const std::string path = dir.File("photo.sgi");
  for (const Layout layout : {Layout::Ascending, Layout::RowsReversed}) {
    ASSERT_TRUE(
        testsupport::WriteBytes(path, RleFile(kCols, kRows, kPlanes, false, {}, 43, layout)));
    std::vector<Bytes> planes;
    {
      Reader whole(1, path);
      ASSERT_EQ(whole.ReadAll(&planes), ResultOk);
    }
    for (const int threads : testsupport::ThreadCounts) {
      const std::string what =
          std::string(LayoutName(layout)) + ", " + testsupport::ThreadsLabel(threads);
      Reader reader(threads, path);
      ASSERT_EQ(reader.host.Call(SelectorReadPrepare), ResultOk);
      ASSERT_EQ(reader.host.Call(SelectorReadStart), ResultOk) << what;
      const int writeOnly = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(writeOnly, 0);
      reader.host.UseFile(HandleFromDescriptor(writeOnly));
      ASSERT_EQ(::lseek(writeOnly, 1234, SEEK_SET), 1234);
      const int16_t code = reader.host.Call(SelectorReadContinue);
      EXPECT_EQ(::lseek(writeOnly, 0, SEEK_CUR), 1234) << what;
      if (layout == Layout::Ascending) {
        EXPECT_EQ(code, ResultIoFailure) << what;
        ASSERT_NE(reader.host.params().data, nullptr) << what;
        const Bytes plane = reader.Plane();
        EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [](uint8_t b) { return b == 0; }))
            << what << ": the plane is not all zeros";
      } else {
        EXPECT_EQ(code, ResultOk) << what;
        EXPECT_TRUE(reader.Plane() == planes[0]) << what << ": plane 0 differs";
      }
      EXPECT_EQ(reader.host.Call(SelectorReadFinish), ResultOk);
      EXPECT_EQ(reader.host.heap.liveHandles, 0) << what;
      reader.host.UseFile(nullptr);
      ::close(writeOnly);
    }
  }
}

#endif

}  // namespace
