// A run-length plane decoded in pieces on the pool, at every cut the pool may
// be given, against the same plane decoded on the calling thread: the same
// code, the same rows decoded (a failure leaves the rows before it and the
// failing row as far as it got, the rows after it as they were). Small
// planes are never cut by the module itself, so the pieces are asked for
// here, with flaws at the rows where the pieces meet. The same again with
// the rows read from a real file into windows, from windows just large
// enough for one row's reach (read anew for nearly every row) to the block
// the module itself would obtain, plane after plane through one read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/Operations.h"
#include "Sgi/host/Phases.h"
#include "Sgi/read/RlePlane.h"
#include "Sgi/read/RleWindows.h"
#include "Sgi/write/PackRow.h"
#include "host/RefHost.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadedModules.h"

namespace {

enum class Flaw { None, OffsetBelow, OffsetPast, EndsEarly, Truncated };

struct Plane {
  std::vector<uint8_t> packed;   // every plane's rows, file order
  std::vector<uint32_t> starts;  // host order, file offsets
  uint32_t packedStart = 0;
  uint32_t fileLength = 0;
};

// Where the rows' packets lie: each plane after the one before, bottom row
// first, as writers lay them out; every plane's bottom row, then every
// plane's next row (ImageMagick's); or in order but far apart, each row
// after a gap of filler just longer than a window joins across.
enum class Placement { Planes, Interleaved, FarApart };

const char* PlacementName(Placement placement) {
  switch (placement) {
    case Placement::Planes:
      return "planes in order";
    case Placement::Interleaved:
      return "rows interleaved across planes";
    case Placement::FarApart:
      return "rows far apart";
  }
  return "?";
}

// planes planes of rows rows of cols samples, photo-like, packed by the
// module's packer and placed as placement says; the row of plane flawPlane
// shown at output row flawRow carries the flaw.
Plane Build(uint32_t rows, uint32_t cols, uint16_t planes, bool wide, Flaw flaw, int flawPlane,
            uint32_t flawRow, uint32_t seed, Placement placement = Placement::Planes) {
  std::mt19937 random(seed);
  Plane out;
  out.packedStart = 512 + 8 * rows * planes;
  const uint32_t unit = wide ? 2 : 1;
  std::vector<uint8_t> row(static_cast<size_t>(cols) * unit);
  std::vector<uint8_t> packedRow((2 * static_cast<size_t>(cols) + 3) * unit);
  out.starts.resize(static_cast<size_t>(rows) * planes);
  std::vector<std::vector<uint8_t>> packed(out.starts.size());
  for (uint16_t p = 0; p < planes; ++p) {
    for (uint32_t y = 0; y < rows; ++y) {
      for (uint32_t c = 0; c < cols; ++c) {
        const uint32_t v = random() % 4 == 0 ? random() : (c / 5 + y / 3);
        if (wide) {
          const uint16_t w = static_cast<uint16_t>(v % 65536);
          std::memcpy(&row[2 * c], &w, 2);
        } else {
          row[c] = static_cast<uint8_t>(v);
        }
      }
      uint32_t length = wide ? PackRow16At(row.data(), static_cast<int32_t>(cols), packedRow.data())
                             : PackRow8(row.data(), static_cast<int32_t>(cols), packedRow.data());
      if (wide) {
        for (uint32_t i = 0; i + 1 < length; i += 2) std::swap(packedRow[i], packedRow[i + 1]);
      }
      const bool flawed = p == flawPlane && y == SgiFileRow(rows, flawRow);
      if (flawed && flaw == Flaw::EndsEarly) length = unit;  // a terminator alone
      if (flawed && flaw == Flaw::EndsEarly) std::memset(packedRow.data(), 0, unit);
      packed[SgiTableIndex(p, rows, y)].assign(packedRow.begin(), packedRow.begin() + length);
    }
  }
  std::vector<uint64_t> order;
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint16_t p = 0; p < planes; ++p) order.push_back(SgiTableIndex(p, rows, y));
  }
  if (placement != Placement::Interleaved) std::sort(order.begin(), order.end());
  const size_t gap = ReadCallPriceBytes + 1;
  for (const uint64_t index : order) {
    if (placement == Placement::FarApart && !out.packed.empty()) {
      for (size_t i = 0; i < gap; ++i) out.packed.push_back(static_cast<uint8_t>(random()));
    }
    const uint32_t start = out.packedStart + static_cast<uint32_t>(out.packed.size());
    out.starts[index] = start;
    out.packed.insert(out.packed.end(), packed[index].begin(), packed[index].end());
  }
  const uint64_t flawIndex =
      SgiTableIndex(static_cast<uint64_t>(flawPlane), rows, SgiFileRow(rows, flawRow));
  if (flaw == Flaw::OffsetBelow) out.starts[flawIndex] = out.packedStart - 1;
  if (flaw == Flaw::OffsetPast) out.starts[flawIndex] = 0x7FFFFFF0u;
  if (flaw == Flaw::Truncated) {
    // The data ends inside this row, the last placed: its packets pass the
    // end.
    EXPECT_EQ(flawIndex, order.back());
    out.packed.resize(out.packed.size() - packed[flawIndex].size() / 2);
  }
  out.fileLength = out.packedStart + static_cast<uint32_t>(out.packed.size());
  return out;
}

struct Decoded {
  int16_t code = 0;
  std::vector<uint8_t> buffer;
};

Decoded Decode(Plane& plane, uint32_t rows, uint32_t cols, uint16_t planes, bool wide,
               int16_t which, SplitPlan plan) {
  const uint32_t rowStride = cols * (wide ? 2 : 1);
  Decoded out;
  out.buffer.assign(static_cast<size_t>(rows) * rowStride, 0xC3);
  Operation read{};
  read.startTable = plane.starts.data();
  read.packedData = plane.packed.data();
  read.packedSize = static_cast<uint32_t>(plane.packed.size());
  read.planeBuffer = out.buffer.data();
  read.rowStride = static_cast<int32_t>(rowStride);
  read.packedStart = plane.packedStart;
  read.fileLength = plane.fileLength;
  read.imageRows = static_cast<int16_t>(rows);
  read.imageCols = static_cast<int16_t>(cols);
  read.depth = wide ? 16 : 8;
  read.planes = static_cast<int16_t>(planes);
  out.code = DecodeRlePlaneCut(read, which, plan);
  return out;
}

// The file the planes lie in: anything for the header and tables (the
// windows read only the packed data), then the packed data.
std::string WriteFile(const testsupport::TempDir& dir, const Plane& plane, size_t cut = 0) {
  std::vector<uint8_t> bytes(plane.packedStart, 0x5A);
  bytes.insert(bytes.end(), plane.packed.begin(), plane.packed.end() - static_cast<long>(cut));
  const std::string path = dir.File("planes.sgi");
  EXPECT_TRUE(testsupport::WriteBytes(path, bytes));
  return path;
}

// One read's windows, kept from plane to plane as the module keeps them.
struct WindowedRead {
  Operation read{};
  std::vector<uint8_t> windows;
};

WindowedRead WindowsFor(Plane& plane, uint32_t rows, uint32_t cols, uint16_t planes, bool wide,
                        uint32_t windowBytes) {
  WindowedRead w;
  w.windows.assign(windowBytes, 0xA5);
  Operation& read = w.read;
  read.startTable = plane.starts.data();
  read.packedData = w.windows.data();
  read.windowBytes = windowBytes;
  read.packedSize = plane.fileLength - plane.packedStart;
  read.packedStart = plane.packedStart;
  read.fileLength = plane.fileLength;
  read.imageRows = static_cast<int16_t>(rows);
  read.imageCols = static_cast<int16_t>(cols);
  read.rowStride = static_cast<int32_t>(cols * (wide ? 2 : 1));
  read.depth = wide ? 16 : 8;
  read.planes = static_cast<int16_t>(planes);
  return w;
}

Decoded DecodeWindowed(WindowedRead* w, void* file, int16_t which, SplitPlan plan) {
  Decoded out;
  out.buffer.assign(static_cast<size_t>(w->read.imageRows) * w->read.rowStride, 0xC3);
  w->read.planeBuffer = out.buffer.data();
  out.code = DecodeWindowedPlaneCut(&w->read, file, which, plan);
  return out;
}

// Window blocks from the least a row's reach needs (one lane) to the one the
// module obtains.
std::vector<uint32_t> WindowSizes(const Plane& plane, uint32_t rows, uint32_t cols, bool wide) {
  const uint32_t packed = plane.fileLength - plane.packedStart;
  const uint32_t reach = static_cast<uint32_t>(RowReach(cols, wide ? 2 : 1));
  const uint32_t least = reach < packed ? reach : packed;
  std::vector<uint32_t> sizes = {least, 2 * least + 128, 5 * least + 320};
  sizes.push_back(static_cast<uint32_t>(WindowBlockBytes(packed, rows * cols * (wide ? 2u : 1u))));
  return sizes;
}

// One pixel, a few, and planes of some rows, narrow and wide.
struct Shape {
  uint32_t rows, cols;
  uint16_t planes;
  bool wide;
};
constexpr Shape kShapes[] = {{2, 1, 1, false},
                             {7, 3, 2, true},
                             {64, 130, 2, false},
                             {61, 300, 1, true},
                             {200, 17, 3, false}};
constexpr Flaw kFlaws[] = {Flaw::None, Flaw::OffsetBelow, Flaw::OffsetPast, Flaw::EndsEarly,
                           Flaw::Truncated};

TEST(DecodeCut, EveryCutDecodesAndFailsAsOneThreadDoes) {
  uint32_t seed = 1;
  for (const Shape& shape : kShapes) {
    const int32_t rows = static_cast<int32_t>(shape.rows);
    const SplitPlan plans[] = {{2, 2}, {3, 2}, {rows / 2, 4}, {rows, 4}, {rows + 3, 8}};
    for (const Flaw flaw : kFlaws) {
      const uint32_t r = shape.rows;
      for (const uint32_t flawRow : {0u, r / 2 - (r > 2 ? 1 : 0), r / 2, r / 3, r - 1}) {
        // The last plane: a truncated row must be the last of the data.
        const int flawPlane = shape.planes - 1;
        if (flaw == Flaw::Truncated && flawRow != 0) continue;
        Plane plane = Build(shape.rows, shape.cols, shape.planes, shape.wide, flaw, flawPlane,
                            flawRow, seed++);
        for (int16_t which = 0; which < static_cast<int16_t>(shape.planes); ++which) {
          const Decoded alone =
              Decode(plane, shape.rows, shape.cols, shape.planes, shape.wide, which, {1, 1});
          if (flaw == Flaw::None || which != flawPlane) {
            EXPECT_EQ(alone.code, ResultOk);
          } else if (flaw == Flaw::OffsetBelow || flaw == Flaw::OffsetPast) {
            EXPECT_EQ(alone.code, ResultCannotRead);
          }
          for (const SplitPlan plan : plans) {
            SCOPED_TRACE(testing::Message()
                         << shape.rows << " rows of " << shape.cols << (shape.wide ? " 16" : " 8")
                         << "-bit samples, flaw " << static_cast<int>(flaw) << " at row " << flawRow
                         << ", plane " << which << ", " << plan.pieces << " pieces on "
                         << plan.threads << " threads");
            const Decoded cut =
                Decode(plane, shape.rows, shape.cols, shape.planes, shape.wide, which, plan);
            ASSERT_EQ(cut.code, alone.code);
            ASSERT_EQ(cut.buffer, alone.buffer);
          }
        }
      }
    }
  }
}

// Rows placed as writers place them, interleaved across the planes, and far
// apart: every window size and cut decodes and fails as the loaded data
// does.
TEST(DecodeCut, WindowsFromTheFileDecodeAndFailAsTheLoadedDataDoes) {
  testsupport::TempDir dir;
  uint32_t seed = 1;
  for (const Placement placement :
       {Placement::Planes, Placement::Interleaved, Placement::FarApart}) {
    for (const Shape& shape : kShapes) {
      const int32_t rows = static_cast<int32_t>(shape.rows);
      const SplitPlan plans[] = {{1, 1}, {2, 2}, {3, 2}, {rows / 2, 4}, {rows, 4}, {rows + 3, 8}};
      for (const Flaw flaw : kFlaws) {
        const uint32_t r = shape.rows;
        for (const uint32_t flawRow : {0u, r / 2, r - 1}) {
          const int flawPlane = shape.planes - 1;
          if (flaw == Flaw::Truncated && flawRow != 0) continue;
          Plane plane = Build(shape.rows, shape.cols, shape.planes, shape.wide, flaw, flawPlane,
                              flawRow, seed++, placement);
          std::vector<Decoded> alone;
          for (int16_t which = 0; which < static_cast<int16_t>(shape.planes); ++which) {
            alone.push_back(
                Decode(plane, shape.rows, shape.cols, shape.planes, shape.wide, which, {1, 1}));
          }
          refhost::Host host(nullptr);
          ASSERT_TRUE(host.OpenRead(WriteFile(dir, plane)));
          for (const uint32_t windowBytes :
               WindowSizes(plane, shape.rows, shape.cols, shape.wide)) {
            for (const SplitPlan plan : plans) {
              WindowedRead w =
                  WindowsFor(plane, shape.rows, shape.cols, shape.planes, shape.wide, windowBytes);
              for (int16_t which = 0; which < static_cast<int16_t>(shape.planes); ++which) {
                SCOPED_TRACE(testing::Message()
                             << PlacementName(placement) << ", " << shape.rows << " rows of "
                             << shape.cols << (shape.wide ? " 16" : " 8") << "-bit samples, flaw "
                             << static_cast<int>(flaw) << " at row " << flawRow << ", plane "
                             << which << ", " << plan.pieces << " pieces on " << plan.threads
                             << " threads, windows of " << windowBytes << " bytes");
                ASSERT_EQ(SeekFile(host.file(), SeekFromStart, 77), ResultOk);
                const Decoded windowed = DecodeWindowed(&w, host.file(), which, plan);
                ASSERT_EQ(windowed.code, alone[static_cast<size_t>(which)].code);
                ASSERT_EQ(windowed.buffer, alone[static_cast<size_t>(which)].buffer);
                ASSERT_EQ(testsupport::FilePositionOf(host.file()), 77u);
              }
            }
          }
        }
      }
    }
  }
}

// One read whose planes are cut for more threads from plane to plane (as
// the pool grows while a read goes on): the first window kept from a plane
// decoded on one thread, in all of the block, is cut to the smaller window
// that lane 0 has when more lanes share the block, and every plane decodes
// as the loaded data does.
TEST(DecodeCut, WindowsKeptWhileTheThreadsGrowDecodeAsTheLoadedDataDoes) {
  testsupport::TempDir dir;
  uint32_t seed = 70;
  const Shape shapes[] = {{64, 130, 4, false}, {200, 17, 4, false}, {61, 300, 4, true}};
  for (const Placement placement : {Placement::Planes, Placement::Interleaved}) {
    for (const Shape& shape : shapes) {
      const int32_t rows = static_cast<int32_t>(shape.rows);
      Plane plane = Build(shape.rows, shape.cols, shape.planes, shape.wide, Flaw::None, 0, 0,
                          seed++, placement);
      refhost::Host host(nullptr);
      ASSERT_TRUE(host.OpenRead(WriteFile(dir, plane)));
      const SplitPlan growing[] = {{1, 1}, {2, 2}, {rows / 2, 4}, {rows, 8}};
      for (const uint32_t windowBytes : WindowSizes(plane, shape.rows, shape.cols, shape.wide)) {
        WindowedRead w =
            WindowsFor(plane, shape.rows, shape.cols, shape.planes, shape.wide, windowBytes);
        for (int16_t which = 0; which < static_cast<int16_t>(shape.planes); ++which) {
          SCOPED_TRACE(testing::Message() << PlacementName(placement) << ", " << shape.rows
                                          << " rows of " << shape.cols << ", plane " << which
                                          << ", windows of " << windowBytes << " bytes");
          const Decoded alone =
              Decode(plane, shape.rows, shape.cols, shape.planes, shape.wide, which, {1, 1});
          const Decoded windowed =
              DecodeWindowed(&w, host.file(), which, growing[static_cast<size_t>(which)]);
          ASSERT_EQ(windowed.code, alone.code);
          ASSERT_EQ(windowed.buffer, alone.buffer);
        }
      }
    }
  }
}

// The file shorter than the read measured it (as when another program cuts
// it while a plane is read): a row whose bytes, from its start to its reach
// or the end, are not all there fails with the code of the short read. The
// first such row in output order decides; the rows above it are decoded, it
// and every row below it are zeros, at every cut and window size.
TEST(DecodeCut, RowsPastAShortenedFileFailAtTheFirstInOutputOrder) {
  const Shape shapes[] = {{64, 130, 2, false}, {61, 300, 1, true}, {200, 17, 3, false}};
  testsupport::TempDir dir;
  uint32_t seed = 50;
  for (const Shape& shape : shapes) {
    const int32_t rows = static_cast<int32_t>(shape.rows);
    const SplitPlan plans[] = {{1, 1}, {2, 2}, {rows / 2, 4}, {rows, 8}};
    Plane plane = Build(shape.rows, shape.cols, shape.planes, shape.wide, Flaw::None, 0, 0, seed++);
    const uint32_t unit = shape.wide ? 2 : 1;
    const uint32_t reach = static_cast<uint32_t>(RowReach(shape.cols, unit));
    const size_t packed = plane.packed.size();
    const size_t rowStride = size_t{shape.cols} * unit;
    for (const size_t cut : {size_t{1}, size_t{reach / 2}, packed / 3, packed - 10, packed}) {
      refhost::Host host(nullptr);
      ASSERT_TRUE(host.OpenRead(WriteFile(dir, plane, cut)));
      const uint64_t shortEnd = plane.fileLength - cut;
      for (int16_t which = 0; which < static_cast<int16_t>(shape.planes); ++which) {
        Decoded expected =
            Decode(plane, shape.rows, shape.cols, shape.planes, shape.wide, which, {1, 1});
        ASSERT_EQ(expected.code, ResultOk);
        for (uint32_t row = 0; row < shape.rows; ++row) {
          const uint32_t start = plane.starts[SgiTableIndex(
              static_cast<uint64_t>(which), shape.rows, SgiFileRow(shape.rows, row))];
          const uint64_t rowEnd = std::min<uint64_t>(uint64_t{start} + reach, plane.fileLength);
          if (rowEnd > shortEnd) {
            expected.code = ResultEndOfFile;
            std::fill(expected.buffer.begin() + static_cast<long>(row * rowStride),
                      expected.buffer.end(), 0);
            break;
          }
        }
        for (const uint32_t windowBytes : WindowSizes(plane, shape.rows, shape.cols, shape.wide)) {
          for (const SplitPlan plan : plans) {
            SCOPED_TRACE(testing::Message()
                         << shape.rows << " rows of " << shape.cols << ", cut by " << cut
                         << ", plane " << which << ", " << plan.pieces << " pieces on "
                         << plan.threads << " threads, windows of " << windowBytes << " bytes");
            WindowedRead w =
                WindowsFor(plane, shape.rows, shape.cols, shape.planes, shape.wide, windowBytes);
            const Decoded windowed = DecodeWindowed(&w, host.file(), which, plan);
            ASSERT_EQ(windowed.code, expected.code);
            ASSERT_EQ(windowed.buffer, expected.buffer);
          }
        }
      }
    }
  }
}

}  // namespace
