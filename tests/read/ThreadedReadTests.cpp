// Reads through the worker pool against the single-threaded read: for images
// around the size at which a plane is cut into pieces, and for malformed
// rows placed at the first, middle and last rows of the pieces, every thread
// count must hand over the same planes byte for byte, end with the same
// codes, leave the file where the single-threaded read leaves it, and make
// the same calls to the host, all on the host's thread. Run-length files are
// laid out both ways: rows in ascending order, as writers make them (read in
// windows), and out of order (the packed data loaded whole); the same rows
// in either layout read alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/host/Phases.h"
#include "Sgi/read/RleWindows.h"
#include "Sgi/read/RowOrder.h"
#include "tests/read/PhotoFiles.h"
#include "tests/read/ReadHelpers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadedModules.h"

namespace {

using readtest::Bytes;
using readtest::Fault;
using readtest::FaultName;
using readtest::Layout;
using readtest::LayoutName;
using readtest::RleFile;
using readtest::VerbatimFile;

// Everything a host sees of one read.
struct Seen {
  std::vector<int16_t> codes;       // every phase's result, in order
  std::vector<uint32_t> positions;  // the file's position after each phase
  std::vector<Bytes> planes;
  std::vector<std::pair<int16_t, int16_t>> planeRanges;
  std::vector<std::pair<int32_t, int32_t>> progress;
  std::vector<uint32_t> allocateSizes;
  std::vector<uint32_t> resizeSizes;
  int sizeOfCalls = 0;
  int releaseCalls = 0;
  int liveAfterFinish = 0;
  int testAbortCalls = 0;
  bool operator==(const Seen&) const = default;
};

Seen ReadThrough(int threads, const std::string& path, int abortAfterPlane = 0) {
  refhost::Host host(testsupport::ThreadsFor(threads));
  testsupport::WatchCallbacks(&host);
  host.faults.abortAfterPlane = abortAfterPlane;
  host.ResetCounters();
  Seen seen;
  EXPECT_TRUE(host.OpenRead(path));
  auto call = [&](int16_t selector) {
    const int16_t code = host.Call(selector);
    seen.codes.push_back(code);
    seen.positions.push_back(testsupport::FilePositionOf(host.file()));
    return code;
  };
  call(SelectorReadPrepare);
  if (call(SelectorReadStart) == ResultOk) {
    for (int guard = 0; guard < 1000; ++guard) {
      const int16_t code = call(SelectorReadContinue);
      const FormatParams& p = host.params();
      if (p.data == nullptr) break;
      const auto* data = static_cast<const uint8_t*>(p.data);
      seen.planes.emplace_back(data, data + static_cast<size_t>(p.imageRows) * p.rowStride);
      seen.planeRanges.emplace_back(p.firstPlane, p.lastPlane);
      if (code != ResultOk) break;
    }
  }
  call(SelectorReadFinish);
  seen.progress = host.progress;
  seen.allocateSizes = host.heap.allocateSizes;
  seen.resizeSizes = host.heap.resizeSizes;
  seen.sizeOfCalls = host.heap.sizeOfCalls;
  seen.releaseCalls = host.heap.releaseCalls;
  seen.liveAfterFinish = host.heap.liveHandles;
  seen.testAbortCalls = host.testAbortCalls;
  host.CloseFile();
  return seen;
}

// Reads path at every thread count and compares each with one thread; what
// the single-threaded read saw.
Seen ExpectSameAtEveryThreadCount(const std::string& path, const std::string& what,
                                  int abortAfterPlane = 0) {
  testsupport::WatchHostThread();
  const Seen single = ReadThrough(1, path, abortAfterPlane);
  for (const int threads : testsupport::ThreadCounts) {
    if (threads == 1) continue;
    const Seen pooled = ReadThrough(threads, path, abortAfterPlane);
    EXPECT_EQ(pooled.codes, single.codes) << what << ", " << testsupport::ThreadsLabel(threads);
    EXPECT_EQ(pooled.positions, single.positions)
        << what << ", " << testsupport::ThreadsLabel(threads);
    EXPECT_EQ(pooled.planes.size(), single.planes.size()) << what;
    if (pooled.planes.size() != single.planes.size()) continue;
    for (size_t p = 0; p < single.planes.size(); ++p) {
      // One flag rather than a dump of a megabyte.
      EXPECT_TRUE(pooled.planes[p] == single.planes[p])
          << what << ", plane " << p << ", " << testsupport::ThreadsLabel(threads);
    }
    EXPECT_TRUE(pooled == single) << what << ", " << testsupport::ThreadsLabel(threads);
  }
  EXPECT_EQ(testsupport::CallsOffHostThread(), 0) << what;
  EXPECT_EQ(single.liveAfterFinish, 0) << what;
  return single;
}

// Two layouts of the same rows: the same codes, planes and positions.
void ExpectSameRead(const Seen& a, const Seen& b, const std::string& what) {
  EXPECT_EQ(a.codes, b.codes) << what;
  EXPECT_EQ(a.positions, b.positions) << what;
  EXPECT_EQ(a.planes.size(), b.planes.size()) << what;
  EXPECT_TRUE(a.planes == b.planes) << what;
  EXPECT_EQ(a.progress, b.progress) << what;
}

// The block the read asks for after its start table: the windows for a file
// whose rows ascend (no larger than the packed data, often much smaller),
// the whole packed data otherwise.
void ExpectPackedBlock(const Seen& seen, Layout layout, uint64_t fileBytes, uint64_t planeBytes,
                       uint32_t planes, uint32_t rows, const std::string& what) {
  ASSERT_GE(seen.allocateSizes.size(), 3u) << what;
  const uint64_t packed = fileBytes - 512 - 8 * uint64_t{rows} * planes;
  const uint64_t block = readtest::LayoutReadInWindows(layout, planes, rows)
                             ? WindowBlockBytes(packed, planeBytes)
                             : packed;
  EXPECT_EQ(seen.allocateSizes[2], block + 8) << what;
}

struct Shape {
  const char* name;
  uint16_t cols;
  uint16_t rows;
  uint16_t planes;
  bool wide;
  // Cut at two threads: 1 the run-length file, 2 the verbatim one.
  uint8_t cut = 0;
};

// Planes around the sizes at which the pool once cut them (8-bit run-length
// planes at 256 KiB, 16-bit ones at 1 MiB, verbatim planes at 2 MiB), narrow
// and wide, 8 and 16 bits, odd row counts (a middle row), one row and one
// column; and planes large enough for the pool's work estimate (cut: an
// 8-bit photo-like plane decoded, a 16-bit one, a verbatim plane read in
// pieces, and one whose rows are exchanged on the pool), which the test
// checks are cut at two threads.
const Shape shapes[] = {
    {"8-bit just below the cut", 511, 512, 1, false},
    {"8-bit at the cut", 512, 512, 1, false},
    {"8-bit just above the cut", 513, 513, 2, false},
    {"8-bit RGB, tall and narrow", 37, 15000, 3, false},
    {"8-bit wide rows", 8191, 129, 1, false},
    {"16-bit just below the cut", 511, 1024, 1, true},
    {"16-bit at the cut", 512, 1024, 1, true},
    {"16-bit RGB, odd rows", 1001, 1111, 3, true},
    {"8-bit, verbatim cut", 2048, 1024, 2, false},
    {"16-bit, verbatim cut, odd rows", 1024, 1025, 1, true},
    {"one row", 32767, 1, 2, false},
    {"one column", 1, 32767, 1, true},
    {"8-bit photo, cut by its work", 2048, 2048, 2, false, 1},
    {"16-bit, cut by its work", 4096, 2048, 2, true, 3},
    {"16-bit, one plane cut by its work", 4096, 4096, 1, true, 3},
};

// True when the module cuts the file's first plane at two threads: run-length
// planes by their decoding, verbatim ones by their read, each with the
// image's planes to share the threads, as the module plans its first plane.
bool CutAtTwoThreads(const Shape& shape, bool rle, uint64_t fileBytes) {
  const uint64_t rows = shape.rows;
  const uint64_t planeBytes = rows * shape.cols * (shape.wide ? 2u : 1u);
  if (!rle)
    return PlanSplitOn(2, planeBytes, SplitWork(SplitKind::FileRead, planeBytes, 0), shape.planes)
               .pieces > 1;
  const uint64_t packed = fileBytes - 512 - 8 * rows * shape.planes;
  return PlanSplitOn(2, rows,
                     SplitWork(shape.wide ? SplitKind::Decode16 : SplitKind::Decode8, planeBytes,
                               packed / shape.planes),
                     shape.planes)
             .pieces > 1;
}

TEST(ThreadedReadTest, WellFormedFilesAreReadAlikeAtEveryThreadCount) {
  testsupport::TempDir dir;
  uint32_t seed = 1;
  for (const Shape& shape : shapes) {
    const std::string path = dir.File("image.sgi");
    const Bytes verbatim = VerbatimFile(shape.cols, shape.rows, shape.planes, shape.wide, 0, seed);
    if ((shape.cut & 2) != 0) {
      EXPECT_TRUE(CutAtTwoThreads(shape, false, verbatim.size())) << shape.name << ", verbatim";
    }
    ASSERT_TRUE(testsupport::WriteBytes(path, verbatim));
    ExpectSameAtEveryThreadCount(path, std::string(shape.name) + ", verbatim");

    Seen ascending;
    for (const Layout layout : readtest::kLayouts) {
      const Bytes file =
          RleFile(shape.cols, shape.rows, shape.planes, shape.wide, {}, seed, layout);
      const std::string what = std::string(shape.name) + ", run-length, " + LayoutName(layout);
      // Rows sharing bytes halve the packed data, and its work.
      if ((shape.cut & 1) != 0 && layout != Layout::SharedRows) {
        EXPECT_TRUE(CutAtTwoThreads(shape, true, file.size())) << what;
      }
      ASSERT_TRUE(testsupport::WriteBytes(path, file));
      const Seen seen = ExpectSameAtEveryThreadCount(path, what);
      EXPECT_EQ(seen.codes.back(), ResultOk) << what;
      ExpectPackedBlock(seen, layout, file.size(),
                        uint64_t{shape.rows} * shape.cols * (shape.wide ? 2u : 1u), shape.planes,
                        shape.rows, what);
      if (layout == Layout::Ascending) ascending = seen;
      if (layout != Layout::SharedRows)
        ExpectSameRead(seen, ascending, what + " against ascending");
    }
    ++seed;
  }
}

// Every flaw at the first and last rows of the plane, at the rows on both
// sides of the first cut between pieces, and halfway, in the first plane and
// the last; and pairs of flaws, where the first in row order must decide.
TEST(ThreadedReadTest, MalformedRowsFailAlikeWherePiecesMeet) {
  testsupport::TempDir dir;
  const std::string path = dir.File("flawed.sgi");
  struct Image {
    uint16_t cols, rows, planes;
    bool wide;
  };
  // 1 MiB planes are cut into 32 pieces at most, 256 KiB ones into 8. In
  // the narrow one a row's last literal, checked whole, reaches further
  // than two units a sample of its budget.
  const Image images[] = {
      {1024, 1024, 2, false}, {512, 256, 1, true}, {512, 512, 3, false}, {10, 26500, 1, false}};
  const Fault faults[] = {Fault::EndsEarly, Fault::OffsetBelow, Fault::OffsetPast, Fault::PastEnd};
  uint32_t seed = 100;
  for (const Image& image : images) {
    const int r = image.rows;
    const int rows[] = {0, 1, r / 16 - 1, r / 16, r / 8 - 1, r / 8, r / 8 + 1, r / 2, r - 2, r - 1};
    for (const Fault fault : faults) {
      std::vector<int> flawedPlanes = {0};
      if (image.planes > 1) flawedPlanes.push_back(image.planes - 1);
      for (const int plane : flawedPlanes) {
        for (const int row : rows) {
          const std::string what = std::string(FaultName(fault)) + " at plane " +
                                   std::to_string(plane) + " row " + std::to_string(row) + " of " +
                                   std::to_string(r);
          // Rows in ascending order and reversed: the same rows, read in
          // windows and loaded whole.
          Seen ascending;
          for (const Layout layout : {Layout::Ascending, Layout::RowsReversed}) {
            ASSERT_TRUE(testsupport::WriteBytes(
                path, RleFile(image.cols, image.rows, image.planes, image.wide,
                              {{fault, plane, row}}, seed, layout)));
            const Seen seen = ExpectSameAtEveryThreadCount(path, what + ", " + LayoutName(layout));
            // The flaw is one: the read fails there, or reads on past a row
            // that ends early.
            const bool fails = fault != Fault::EndsEarly;
            EXPECT_EQ(std::count(seen.codes.begin(), seen.codes.end(), ResultCannotRead),
                      fails ? 1 : 0)
                << what;
            if (layout == Layout::Ascending) {
              ascending = seen;
            } else {
              ExpectSameRead(seen, ascending, what + ", both layouts");
            }
          }
          ++seed;
        }
      }
    }
    // Two flaws: a refused entry late and a literal past the end early, and
    // the other way round.
    for (const auto& [first, second] : {std::pair{Fault::PastEnd, Fault::OffsetBelow},
                                        std::pair{Fault::OffsetPast, Fault::PastEnd},
                                        std::pair{Fault::EndsEarly, Fault::PastEnd}}) {
      const std::string what = std::string(FaultName(first)) + " then " + FaultName(second);
      Seen ascending;
      for (const Layout layout : {Layout::Ascending, Layout::Shuffled}) {
        ASSERT_TRUE(testsupport::WriteBytes(
            path, RleFile(image.cols, image.rows, image.planes, image.wide,
                          {{first, 0, r / 8 + 1}, {second, 0, r / 2}}, seed, layout)));
        const Seen seen = ExpectSameAtEveryThreadCount(path, what + ", " + LayoutName(layout));
        if (layout == Layout::Ascending) {
          ascending = seen;
        } else {
          ExpectSameRead(seen, ascending, what + ", both layouts");
        }
      }
      ++seed;
    }
  }
}

TEST(ThreadedReadTest, VerbatimFileEndingEarlyFailsAlike) {
  testsupport::TempDir dir;
  const std::string path = dir.File("short.sgi");
  // Cut inside the first plane, inside the last, and by one byte.
  for (const size_t cut : {size_t{5000000}, size_t{1000000}, size_t{1}}) {
    ASSERT_TRUE(testsupport::WriteBytes(path, VerbatimFile(2048, 2100, 2, false, cut, 7)));
    const auto codes = ExpectSameAtEveryThreadCount(path, "cut by " + std::to_string(cut)).codes;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), ResultEndOfFile), 1) << cut;
  }
}

// The same where the planes are read in pieces on the pool (the test checks
// that two threads cut them): a piece that comes short is the end of the
// file, at every thread count, never a plane handed over whole.
TEST(ThreadedReadTest, VerbatimFileEndingEarlyInPiecesFailsWithEndOfFile) {
  testsupport::TempDir dir;
  const std::string path = dir.File("short.sgi");
  const Shape shape{"16-bit, verbatim planes read in pieces", 4096, 2048, 2, true};
  const size_t plane = size_t{4096} * 2048 * 2;
  // Cut inside the first plane's first piece and its last, inside the last
  // plane, and by one byte.
  for (const size_t cut : {plane + plane - 1000, plane + 1000, plane / 2, size_t{1}}) {
    const Bytes file = VerbatimFile(shape.cols, shape.rows, shape.planes, shape.wide, cut, 8);
    EXPECT_TRUE(CutAtTwoThreads(shape, false, file.size()));
    ASSERT_TRUE(testsupport::WriteBytes(path, file));
    for (const int threads : testsupport::ThreadCounts) {
      const Seen seen = ReadThrough(threads, path);
      EXPECT_EQ(std::count(seen.codes.begin(), seen.codes.end(), ResultEndOfFile), 1)
          << "cut by " << cut << ", " << testsupport::ThreadsLabel(threads);
    }
    ExpectSameAtEveryThreadCount(path, "cut by " + std::to_string(cut));
  }
}

// An odd number of 16-bit rows, the rows' exchange cut into pieces on the
// pool (checked): the middle row, which no pair moves, is put into host
// order where it lies, the same at every thread count.
TEST(ThreadedReadTest, MiddleRowOfACutOddPlaneIsSwappedAlike) {
  testsupport::TempDir dir;
  const std::string path = dir.File("odd.sgi");
  constexpr uint16_t kCols = 4096, kRows = 4095;
  const uint64_t planeBytes = uint64_t{kCols} * kRows * 2;
  // The plane's read starts the threads, and the exchange after it runs on
  // them.
  const SplitPlan read =
      PlanSplitOn(2, planeBytes, SplitWork(SplitKind::FileRead, planeBytes, 0), 1);
  EXPECT_GT(read.pieces, 1) << "the plane is not read in pieces at two threads";
  EXPECT_GT(PlanSplitOn(2, ReversePairs(kRows), SplitWork(SplitKind::Copy, planeBytes, 0), 1, 0,
                        read.threads)
                .pieces,
            1)
      << "the exchange of the rows is not cut at two threads";
  const Bytes file = VerbatimFile(kCols, kRows, 1, true, 0, 12);
  ASSERT_TRUE(testsupport::WriteBytes(path, file));
  const Seen single = ExpectSameAtEveryThreadCount(path, "4096 x 4095, 16-bit");
  ASSERT_EQ(single.planes.size(), 1u);
  // The middle row as the file holds it, each sample's bytes exchanged.
  const size_t middle = kRows / 2, rowBytes = size_t{kCols} * 2;
  const size_t at = 512 + (kRows - 1 - middle) * rowBytes;
  for (size_t i = 0; i < rowBytes; i += 2) {
    ASSERT_EQ(single.planes[0][middle * rowBytes + i], file[at + i + 1]) << i;
    ASSERT_EQ(single.planes[0][middle * rowBytes + i + 1], file[at + i]) << i;
  }
}

// A run-length file cut short: by a byte, mid-word, inside its last rows,
// and past the start of rows, whose entries then lie outside the file.
// Ascending files stay read in windows while every entry lies in the data;
// a row whose packets pass the new end fails where it would in the whole
// data.
TEST(ThreadedReadTest, RunLengthFileEndingEarlyFailsAlike) {
  testsupport::TempDir dir;
  const std::string path = dir.File("cut.sgi");
  struct Image {
    uint16_t cols, rows, planes;
    bool wide;
  };
  const Image images[] = {{1024, 1024, 2, false}, {700, 600, 3, true}, {10, 26500, 1, false}};
  uint32_t seed = 300;
  for (const Image& image : images) {
    for (const Layout layout :
         {Layout::Ascending, Layout::PlanesReversed, Layout::Interleaved, Layout::RowsReversed}) {
      const Bytes whole =
          RleFile(image.cols, image.rows, image.planes, image.wide, {}, seed, layout);
      const size_t row = whole.size() / (size_t{image.rows} * image.planes * 2);  // half a row
      for (const size_t cut : {size_t{1}, size_t{2}, size_t{3}, row, 3 * row, 40 * row}) {
        const std::string what = std::to_string(image.cols) + " x " + std::to_string(image.rows) +
                                 ", " + LayoutName(layout) + ", cut by " + std::to_string(cut);
        ASSERT_TRUE(testsupport::WriteBytes(path, Bytes(whole.begin(), whole.end() - cut)));
        const Seen seen = ExpectSameAtEveryThreadCount(path, what);
        // The last row's terminator is never read once its samples are met.
        const bool fails = cut > (image.wide ? 2u : 1u);
        EXPECT_EQ(std::count(seen.codes.begin(), seen.codes.end(), ResultCannotRead), fails ? 1 : 0)
            << what;
      }
      ++seed;
    }
  }
}

TEST(ThreadedReadTest, CancelAfterThePlaneIsAlike) {
  testsupport::TempDir dir;
  const std::string path = dir.File("cancel.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, RleFile(700, 600, 3, false, {}, 9)));
  const auto codes = ExpectSameAtEveryThreadCount(path, "cancelled after plane 1", 1).codes;
  EXPECT_EQ(std::count(codes.begin(), codes.end(), ResultCancelled), 1);
}

}  // namespace
