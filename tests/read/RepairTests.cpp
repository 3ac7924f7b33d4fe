// Strict reads: a host that asks for repairs (AskRepairs) gets the planes a
// plain read gets, and the module's note of every run-length row it had to
// repair to hand them over. Each hostile file is made here by a small
// generator that says what is wrong with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/read/ReadHelpers.h"

namespace {

using readtest::Bytes;
using testsupport::HeaderFields;

// Packed rows of one sample width, terminator included.
Bytes Literal8(const Bytes& samples, bool terminator = true) {
  Bytes row;
  row.push_back(static_cast<uint8_t>(0x80 | samples.size()));
  for (const uint8_t v : samples) row.push_back(v);
  if (terminator) row.push_back(0);
  return row;
}

Bytes Ramp(uint32_t n, uint8_t from) {
  Bytes samples;
  for (uint32_t i = 0; i < n; ++i) samples.push_back(static_cast<uint8_t>(from + i));
  return samples;
}

// A run-length file: rows[k] packed for table entry k unless entryRow maps
// entry k to another row's bytes; lengths default to each row's bytes.
struct Layout {
  uint16_t columns = 0;
  uint16_t rows = 0;
  uint16_t planes = 0;
  uint8_t bpc = 1;
  std::vector<Bytes> packed;     // one per table entry, plane-major, bottom row first
  std::vector<size_t> entryRow;  // empty: entry k is row k
  std::vector<std::pair<size_t, uint32_t>> lengths;  // entry, its length entry
};

Layout Of(uint16_t columns, uint16_t rows, uint16_t planes, uint8_t bpc,
          std::vector<Bytes> packed) {
  Layout layout;
  layout.columns = columns;
  layout.rows = rows;
  layout.planes = planes;
  layout.bpc = bpc;
  layout.packed = std::move(packed);
  return layout;
}

Bytes Build(const Layout& layout) {
  HeaderFields fields;
  fields.storage = 1;
  fields.bpc = layout.bpc;
  fields.dimension = 3;
  fields.xsize = layout.columns;
  fields.ysize = layout.rows;
  fields.zsize = layout.planes;
  fields.pixmax = layout.bpc == 2 ? 65535 : 255;
  Bytes file = testsupport::MakeHeader(fields);
  const size_t entries = size_t{layout.rows} * layout.planes;
  const uint32_t base = 512 + 8 * static_cast<uint32_t>(entries);
  std::vector<uint32_t> at;
  Bytes data;
  for (const Bytes& row : layout.packed) {
    at.push_back(base + static_cast<uint32_t>(data.size()));
    data.insert(data.end(), row.begin(), row.end());
  }
  std::vector<uint32_t> lengths;
  for (size_t k = 0; k < entries; ++k) {
    const size_t row = layout.entryRow.empty() ? k : layout.entryRow[k];
    testsupport::PutBe32(&file, at[row]);
    lengths.push_back(static_cast<uint32_t>(layout.packed[row].size()));
  }
  for (const auto& [entry, length] : layout.lengths) lengths[entry] = length;
  for (const uint32_t length : lengths) testsupport::PutBe32(&file, length);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

struct Found {
  uint32_t rows;
  int32_t firstPlane;
  int32_t firstRow;
  uint32_t firstRepair;
};

struct Case {
  const char* what;
  Layout layout;
  Found found;
};

// Four rows of 50 samples in two planes, whole.
std::vector<Bytes> WholeRows(bool terminator = true) {
  std::vector<Bytes> rows;
  for (int k = 0; k < 8; ++k)
    rows.push_back(Literal8(Ramp(50, static_cast<uint8_t>(k)), terminator));
  return rows;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"whole rows with terminators", Of(50, 4, 2, 1, WholeRows()), {0, -1, -1, 0}});
  cases.push_back({"whole rows without terminators (as ffmpeg writes them)",
                   Of(50, 4, 2, 1, WholeRows(false)),
                   {0, -1, -1, 0}});
  {
    Layout l = Of(50, 4, 2, 1, WholeRows());
    for (size_t k = 0; k < 8; ++k) l.lengths.push_back({k, 51});  // the terminator left out
    cases.push_back({"length entries without the terminator", l, {0, -1, -1, 0}});
  }
  {
    Layout l = Of(50, 4, 2, 1, WholeRows());
    l.packed[1] = Bytes{127, 7, 0};  // file row 1 of plane 0: row 2 from the top
    cases.push_back({"a run of 127 in a 50-wide row", l, {1, 0, 2, RepairPacketPastRow}});
  }
  {
    Layout l = Of(50, 4, 2, 1, WholeRows());
    l.packed[6] = Literal8(Ramp(60, 0));  // plane 1, file row 2: row 1 from the top
    l.packed[4] = Literal8(Ramp(20, 0));  // plane 1, file row 0: row 3, after it
    cases.push_back({"a literal past the row, then a short row, in plane 1",
                     l,
                     {2, 1, 1, RepairPacketPastRow}});
  }
  {
    Layout l = Of(50, 4, 2, 1, WholeRows());
    l.packed.push_back(Bytes{0, 0});  // row 8: an empty row (and one byte more)
    l.entryRow = {8, 8, 8, 8, 4, 5, 6, 7};
    cases.push_back({"rows of plane 0 all pointing at an empty row", l, {4, 0, 0, RepairRowShort}});
  }
  {
    Layout l = Of(50, 4, 2, 1, WholeRows());
    l.lengths.push_back({3, 0x7fffff});  // plane 0, file row 3: the top row
    cases.push_back({"a length entry of 0x7fffff", l, {1, 0, 0, RepairOutsideFile}});
  }
  {
    Layout l = Of(50, 4, 2, 1, WholeRows());
    l.lengths.push_back({5, 40});
    cases.push_back({"packets past their length entry", l, {1, 1, 2, RepairPastLength}});
  }
  {
    // 16-bit: counts and samples are words.
    Layout l = Of(3, 2, 1, 2, {});
    l.packed.push_back(readtest::Words({0x83, 1, 2, 3, 0}));
    l.packed.push_back(readtest::Words({0x05, 9, 0}));  // a run of 5 in a 3-wide row
    cases.push_back({"16-bit: a run past the row", l, {1, 0, 0, RepairPacketPastRow}});
  }
  {
    Layout l = Of(3, 2, 1, 2, {});
    l.packed.push_back(readtest::Words({0x02, 7, 0}));  // two of three samples
    l.packed.push_back(readtest::Words({0x83, 1, 2, 3}));
    cases.push_back({"16-bit: a short row", l, {1, 0, 1, RepairRowShort}});
  }
  return cases;
}

// A read through the reference host's own sequence, which asks after its
// prepare phase and takes the answer before its finish.
struct Outcome {
  int16_t code = ResultOk;
  std::vector<Bytes> planes;
  int liveAfterFinish = 0;
  HostRepairs repairs{};
};

Outcome ReadAsking(const std::string& path, uint32_t asks) {
  refhost::Host host(testsupport::LoadedModule());
  host.asks = asks;
  Outcome outcome;
  if (!host.OpenRead(path)) return outcome;
  outcome.code = host.Read([&](int, const uint8_t* data, const FormatParams& p) {
    outcome.planes.emplace_back(data, data + static_cast<size_t>(p.imageRows) * p.rowStride);
    return true;
  });
  outcome.liveAfterFinish = host.heap.liveHandles;
  outcome.repairs = host.repairs;
  return outcome;
}

TEST(Repairs, AStrictReadNotesEveryRepairedRowAndHandsOverWhatAPlainReadDoes) {
  testsupport::TempDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("file.sgi");
    ASSERT_TRUE(testsupport::WriteBytes(path, Build(c.layout)));
    const Outcome plain = ReadAsking(path, 0);
    const Outcome strict = ReadAsking(path, AskRepairs);
    ASSERT_EQ(plain.code, ResultOk);
    ASSERT_EQ(strict.code, ResultOk);
    EXPECT_EQ(strict.planes, plain.planes);
    EXPECT_EQ(strict.liveAfterFinish, 0);
    const HostRepairs& repairs = strict.repairs;
    EXPECT_EQ(repairs.kind, ExtensionRepairs);
    EXPECT_EQ(repairs.rows, c.found.rows);
    EXPECT_EQ(repairs.firstPlane, c.found.firstPlane);
    EXPECT_EQ(repairs.firstRow, c.found.firstRow);
    EXPECT_EQ(repairs.firstRepair, c.found.firstRepair);
  }
}

// A read that did not ask has nothing to tell, and says so; nor has a host
// with no read, or one whose record is not the module's.
TEST(Repairs, OnlyAReadThatAskedIsAnswered) {
  testsupport::TempDir dir;
  Layout l = Of(50, 4, 2, 1, WholeRows());
  l.packed[1] = Bytes{127, 7, 0};
  const std::string path = dir.File("file.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, Build(l)));
  refhost::Host host(testsupport::LoadedModule());
  ASSERT_TRUE(host.OpenRead(path));
  HostRepairs answer{};
  EXPECT_EQ(host.QueryRepairs(&answer), ResultBadParameters);  // no read at all
  int16_t queried = ResultOk;
  const int16_t code = host.Read([&](int, const uint8_t*, const FormatParams&) {
    queried = host.QueryRepairs(&answer);
    return true;
  });
  EXPECT_EQ(code, ResultOk);
  EXPECT_EQ(queried, ResultBadParameters);

  host.asks = AskRepairs;
  std::vector<uint32_t> seen;  // what the module has noted after each plane
  ASSERT_EQ(host.Read([&](int, const uint8_t*, const FormatParams&) {
    HostRepairs now{};
    EXPECT_EQ(host.QueryRepairs(&now), ResultOk);
    seen.push_back(now.rows);
    return true;
  }),
            ResultOk);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 1}));
  HostRepairs tooSmall{ExtensionRepairs, sizeof(HostRepairs) - 4, 0, 0, 0, 0};
  EXPECT_EQ(host.CallExtension(&tooSmall), ResultBadParameters);
}

}  // namespace
