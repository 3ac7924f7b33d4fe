// A plane packed in pieces on the pool, at every cut the pool may be given,
// against the same plane packed on the calling thread: the same packed bytes,
// the same table entries, the same cursor, and the host's samples left in
// the plane buffer. Small planes are never cut by the module itself, so the
// pieces are asked for here: one row a piece, two, uneven pieces, a 16-bit
// piece whose last row is left to the calling thread; and the plane packed
// in bands of rows, its 16-bit words turned big-endian as they are packed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/host/Operations.h"
#include "Sgi/write/PackPlane.h"
#include "Sgi/write/WriteKernels.h"
#include "Sgi/write/WritePlan.h"

namespace {

enum class Content { Photo, Flat, Noise, Pairs, Alternate };

uint16_t SampleOf(Content content, uint32_t hash, uint32_t row, uint32_t col, bool wide) {
  const uint32_t top = wide ? 32768 : 255;
  switch (content) {
    case Content::Photo:
      return static_cast<uint16_t>(hash % 4 == 0 ? hash % (top + 1)
                                                 : (col / 5 + row / 3) % (top + 1));
    case Content::Flat:
      return static_cast<uint16_t>(((col / 97 + row / 61) * 37) % (top + 1));
    case Content::Noise:
      return static_cast<uint16_t>(hash % (top + 1));
    case Content::Pairs:
      return static_cast<uint16_t>(((col + 1) / 2 + row) % (top + 1));
    case Content::Alternate:
      return static_cast<uint16_t>((col + row) % 2 + 5);
  }
  return 0;
}

struct Packed {
  std::vector<uint8_t> bytes;  // the packed rows, cursor bytes
  std::vector<uint8_t> starts;
  std::vector<uint8_t> lengths;
  std::vector<uint8_t> plane;  // the plane buffer afterwards
  uint64_t cursor = 0;
};

// Plane p of planes planes packed after `before` bytes of earlier planes:
// whole (bandRows 0), or in bands of bandRows rows, each packed into the
// room's start with its 16-bit words turned big-endian, and the bands'
// bytes put one after another.
Packed Pack(const std::vector<uint8_t>& plane, uint32_t rows, uint32_t cols, bool wide, int16_t p,
            int16_t planes, uint64_t before, SplitPlan plan, uint32_t bandRows = 0) {
  const uint32_t rowBytes = cols * (wide ? 2u : 1u);
  const size_t entries = static_cast<size_t>(rows) * static_cast<size_t>(planes);
  Packed out;
  out.plane = plane;
  out.starts.resize(4 * entries);
  out.lengths.resize(4 * entries, 0xEE);
  // Start entries hold the packed data's file offset until a row's cursor
  // is added.
  const uint32_t base = 512 + 8 * static_cast<uint32_t>(entries);
  for (size_t k = 0; k < entries; ++k) std::memcpy(&out.starts[4 * k], &base, 4);
  const uint64_t room = static_cast<uint64_t>(rows) * PackedRowUnits(cols) * (wide ? 2 : 1);
  std::vector<uint8_t> packed(room + 64, 0xA5);
  std::vector<uint8_t> scratch(rowBytes);
  Operation write{};
  write.startTable = out.starts.data();
  write.lengthTable = out.lengths.data();
  write.depth = wide ? 16 : 8;
  write.imageRows = static_cast<int16_t>(rows);
  write.imageCols = static_cast<int16_t>(cols);
  write.planes = planes;
  write.rowStride = static_cast<int32_t>(rowBytes);
  out.cursor = before;
  if (bandRows == 0) {
    PackPlaneCut(write, writekernel::Active(), out.plane.data(), rows, rowBytes, p, scratch.data(),
                 packed.data(), &out.cursor, plan);
    out.bytes.assign(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(out.cursor - before));
    return out;
  }
  for (uint32_t first = 0; first < rows; first += bandRows) {
    const uint32_t count = rows - first < bandRows ? rows - first : bandRows;
    const uint64_t bandStart = out.cursor;
    PackPlaneRows(write, writekernel::Active(), out.plane.data(), rows, rowBytes, p, first, count,
                  scratch.data(), packed.data(), &out.cursor, plan, true);
    out.bytes.insert(out.bytes.end(), packed.begin(),
                     packed.begin() + static_cast<ptrdiff_t>(out.cursor - bandStart));
  }
  return out;
}

// 16-bit words of packed bytes turned around.
std::vector<uint8_t> Swapped(std::vector<uint8_t> bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  return bytes;
}

TEST(PackPlaneCut, EveryCutPacksAsOneThreadDoes) {
  struct Shape {
    uint32_t rows, cols;
    bool wide;
  } shapes[] = {
      {1, 1, false},   {2, 1, true},     {3, 2, false},     {7, 2, true},    {64, 130, false},
      {64, 130, true}, {40, 4099, true}, {33, 1000, false}, {200, 31, true}, {5, 32767, true},
  };
  const Content contents[] = {Content::Photo, Content::Flat, Content::Noise, Content::Pairs,
                              Content::Alternate};
  std::mt19937 random(7);
  for (const Shape& shape : shapes) {
    for (const Content content : contents) {
      const uint32_t unit = shape.wide ? 2 : 1;
      std::vector<uint8_t> plane(static_cast<size_t>(shape.rows) * shape.cols * unit);
      for (uint32_t r = 0; r < shape.rows; ++r) {
        for (uint32_t c = 0; c < shape.cols; ++c) {
          const uint16_t v = SampleOf(content, random(), r, c, shape.wide);
          const size_t at = (static_cast<size_t>(r) * shape.cols + c) * unit;
          if (shape.wide) {
            std::memcpy(&plane[at], &v, 2);
          } else {
            plane[at] = static_cast<uint8_t>(v);
          }
        }
      }
      for (const int16_t p : {int16_t{0}, int16_t{2}}) {
        const uint64_t before = p == 0 ? 0 : 12345;
        const Packed alone = Pack(plane, shape.rows, shape.cols, shape.wide, p, 3, before, {1, 1});
        EXPECT_EQ(alone.plane, plane);
        const int32_t rows = static_cast<int32_t>(shape.rows);
        for (const SplitPlan plan : {SplitPlan{2, 2}, SplitPlan{3, 2}, SplitPlan{rows / 2, 4},
                                     SplitPlan{rows, 4}, SplitPlan{rows + 5, 8}}) {
          SCOPED_TRACE(testing::Message()
                       << shape.rows << " rows of " << shape.cols << (shape.wide ? " 16" : " 8")
                       << "-bit samples, content " << static_cast<int>(content) << ", plane " << p
                       << ", " << plan.pieces << " pieces on " << plan.threads << " threads");
          const Packed cut = Pack(plane, shape.rows, shape.cols, shape.wide, p, 3, before, plan);
          ASSERT_EQ(cut.cursor, alone.cursor);
          ASSERT_EQ(cut.bytes, alone.bytes);
          ASSERT_EQ(cut.starts, alone.starts);
          ASSERT_EQ(cut.lengths, alone.lengths);
          ASSERT_EQ(cut.plane, plane);
          // In bands, big-endian: the same rows, entries and cursor, in the
          // file's order.
          for (const uint32_t band : {1u, 2u, 3u, shape.rows / 2 + 1, shape.rows}) {
            SCOPED_TRACE(testing::Message() << "bands of " << band << " rows");
            const Packed banded =
                Pack(plane, shape.rows, shape.cols, shape.wide, p, 3, before, plan, band);
            ASSERT_EQ(banded.cursor, alone.cursor);
            ASSERT_EQ(banded.bytes, shape.wide ? Swapped(alone.bytes) : alone.bytes);
            ASSERT_EQ(banded.starts, alone.starts);
            ASSERT_EQ(banded.lengths, alone.lengths);
            ASSERT_EQ(banded.plane, plane);
          }
        }
      }
    }
  }
}

}  // namespace
