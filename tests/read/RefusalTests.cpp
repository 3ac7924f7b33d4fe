// Every way a read is refused: the code, the phase, what the host's fields
// and the heap show afterwards. After each, the finish phase leaves no block.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Sgi/host/SgiState.h"
#include "tests/read/ReadHelpers.h"

namespace {

using readtest::Bytes;
using readtest::ReadRecord;
using readtest::Rle;
using readtest::Verbatim;
using readtest::Words;
using testsupport::HeaderFields;

// Header fields not named here keep the defaults HeaderFields gives them. The last three arguments
// are columns, rows and planes in that order, so a 3 x 1 gray image ends in 3, 1, 1.
HeaderFields Fields(uint8_t storage, uint8_t bpc, uint16_t dimension, uint16_t xsize,
                    uint16_t ysize, uint16_t zsize) {
  HeaderFields f;
  f.storage = storage;
  f.bpc = bpc;
  f.dimension = dimension;
  f.xsize = xsize;
  f.ysize = ysize;
  f.zsize = zsize;
  return f;
}

// Apart from the colormap this is a valid 1 x 1 gray verbatim image, so a refusal can only come
// from the colormap value.
HeaderFields WithColormap(uint32_t colormap) {
  HeaderFields f = Fields(0, 1, 2, 1, 1, 1);
  f.colormap = colormap;
  return f;
}

// The file is taken by value, so shortening it leaves a shared source such as kFourRows whole for
// the next case. A size beyond the file's length would pad it with zeros instead of cutting it.
Bytes Cut(Bytes file, size_t size) {
  file.resize(size);
  return file;
}

// What the host sees after the refusal.
enum class Seen { Unchanged, Described };

// One row of the table. The file is a function rather than bytes, so it is built when its test
// runs. The selector names the phase that must fail, and it also decides whether the test looks
// for blocks left over after start.
struct RefusalCase {
  const char* name;
  std::function<Bytes()> file;
  int16_t code;
  int16_t selector;
  Seen fields;
  // Each size is the block's own plus 8: a plane of 3 bytes is listed as 11, one 4-byte table
  // entry as 12. A request the host turns down is still listed, while a block of size 0 never
  // reaches the host and is not.
  std::vector<uint32_t> allocations;  // every size the host was asked for
  std::function<void(refhost::Host&)> setup = nullptr;
};

// A 3 x 2 gray run-length file whose one row of three samples is given.
Bytes OneRow8(const Bytes& row, std::vector<int64_t> starts = {}) {
  // The plane wants exactly three samples. In a packet byte the low seven bits are the count and
  // the high bit marks a literal, so {3, 7, 0} is a run of three 7s and the closing zero. A given
  // start replaces the row's true table entry.
  return Rle(Fields(1, 1, 2, 3, 1, 1), {row}, starts);
}
Bytes OneRow16(const Bytes& row) {
  // Three samples of two bytes make a plane of 6 bytes, hence the 14 that opens the allocation
  // lists of the 16-bit cases.
  return Rle(Fields(1, 2, 2, 3, 1, 1), {row});
}

// Four one-sample rows give a start table at bytes 512 to 527 and a length table at 528 to 543.
// The cuts at 522, 528 and 542 therefore fall inside the first table, between the two, and inside
// the second.
const Bytes kFourRows = Rle(Fields(1, 1, 2, 1, 4, 1), {{1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 4, 0}});

// The cases follow the course of a read: header, state record, blocks, tables, then the planes. A
// run-length start asks for the plane buffer, the start table and the packed data in that order,
// so the length of an allocation list tells how far the read came before it was refused.
const RefusalCase kRefusals[] = {
    // The header: nothing changes, nothing is obtained.
    {"EmptyFile", [] { return Bytes{}; }, ResultEndOfFile, SelectorReadStart, Seen::Unchanged, {}},
    {"FileOf300Bytes",
     [] { return Cut(Verbatim(Fields(0, 1, 2, 1, 1, 1), {1}), 300); },
     ResultEndOfFile,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"MagicStoredLittleEndian",
     [] {
       // The SGI magic number is 0x01DA; here its two bytes are exchanged, as a little-endian
       // writer would store them. The rest of the header is valid.
       HeaderFields f = Fields(0, 1, 2, 1, 1, 1);
       f.magic = 0xDA01;
       return Verbatim(f, {1});
     },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Colormap1",
     [] { return Verbatim(WithColormap(1), {1}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Colormap2",
     [] { return Verbatim(WithColormap(2), {1}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Colormap3",
     [] { return Verbatim(WithColormap(3), {1}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Xsize32768",
     [] { return Verbatim(Fields(0, 1, 2, 32768, 1, 1), {}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    // 32768 rows would wrap to -32768 in the host's signed field.
    {"Ysize32768",
     [] { return Verbatim(Fields(0, 1, 2, 1, 32768, 1), {}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Zsize32768",
     [] { return Verbatim(Fields(0, 1, 3, 1, 1, 32768), {}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Ysize40000",
     [] { return Verbatim(Fields(0, 1, 2, 1, 40000, 1), {}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Zsize65535",
     [] { return Verbatim(Fields(0, 1, 3, 1, 1, 65535), {}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"BpcWithBit7",
     [] { return Verbatim(Fields(0, 0x81, 2, 2, 2, 1), Bytes(8)); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"BpcMinusOne",
     [] { return Verbatim(Fields(0, 0xFF, 2, 2, 2, 1), Bytes(8)); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Bpc3",
     [] { return Verbatim(Fields(0, 3, 2, 2, 2, 1), Bytes(12)); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Dimension0",
     [] { return Verbatim(Fields(0, 1, 0, 1, 1, 1), {1}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Dimension4",
     [] { return Verbatim(Fields(0, 1, 4, 1, 1, 1), {1}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"Dimension65535",
     [] { return Verbatim(Fields(0, 1, 65535, 1, 1, 1), {1}); },
     ResultCannotRead,
     SelectorReadStart,
     Seen::Unchanged,
     {}},
    {"StateHandleCannotBeHad",
     [] { return Verbatim(Fields(0, 1, 2, 1, 1, 1), {1}); },
     ResultOutOfMemory,
     SelectorReadStart,
     Seen::Described,
     {},
     [](refhost::Host& host) {
       // With no state record at hand, start has to ask the host for one, and that first request
       // is made to fail. The header has been accepted by then, so the host's fields are filled
       // in, but no block has been asked for yet.
       host.ClearState();
       host.faults.failStateAllocAt = 1;
     }},
    // Blocks of size 0: AllocBlock refuses them without asking the host.
    {"XsizeZero",
     [] { return Verbatim(Fields(0, 1, 2, 0, 1, 1), {}); },
     ResultBadParameters,
     SelectorReadStart,
     Seen::Described,
     {}},
    {"BpcZero",
     [] { return Verbatim(Fields(0, 0, 2, 2, 2, 1), {}); },
     ResultBadParameters,
     SelectorReadStart,
     Seen::Described,
     {}},
    {"YsizeZeroInDimension2",
     [] { return Verbatim(Fields(0, 1, 2, 2, 0, 1), {}); },
     ResultBadParameters,
     SelectorReadStart,
     Seen::Described,
     {}},
    {"RleZsizeZeroReleasesPlaneBuffer",
     [] { return Rle(Fields(1, 1, 3, 2, 2, 0), {}, {}, Bytes(4)); },
     ResultBadParameters,
     SelectorReadStart,
     Seen::Described,
     {12}},
    {"RleWithNoPackedData",
     [] { return Rle(Fields(1, 1, 2, 1, 1, 1), {{}}); },
     ResultBadParameters,
     SelectorReadStart,
     Seen::Described,
     {9, 12}},
    // Run-length files that end inside their tables: nothing for them.
    {"RleEndsInsideStartTable",
     [] { return Cut(kFourRows, 512 + 10); },
     ResultEndOfFile,
     SelectorReadStart,
     Seen::Described,
     {12}},
    {"RleEndsAtStartOfLengthTable",
     [] { return Cut(kFourRows, 512 + 16); },
     ResultEndOfFile,
     SelectorReadStart,
     Seen::Described,
     {12}},
    {"RleEndsInsideLengthTable",
     [] { return Cut(kFourRows, 512 + 30); },
     ResultEndOfFile,
     SelectorReadStart,
     Seen::Described,
     {12}},
    {"TinyRleFileClaimingHugeTables",
     [] { return Verbatim(Fields(1, 1, 3, 1, 32767, 32767), Bytes(64)); },
     ResultEndOfFile,
     SelectorReadStart,
     Seen::Described,
     {32775}},
    // The host has no memory.
    {"PlaneBufferCannotBeHad",
     [] {
       // The file is well formed, so only the failed request can stop the read. The first request
       // is the plane buffer: 3 bytes plus 8.
       return OneRow8({3, 7, 0});
     },
     ResultOutOfMemory,
     SelectorReadStart,
     Seen::Described,
     {11},
     [](refhost::Host& host) { host.faults.failAllocateAt = 1; }},
    {"StartTableCannotBeHad",
     [] {
       // The second request is the start table, one 4-byte entry plus 8. The plane buffer is
       // already held at this point and has to be given back before start returns.
       return OneRow8({3, 7, 0});
     },
     ResultOutOfMemory,
     SelectorReadStart,
     Seen::Described,
     {11, 12},
     [](refhost::Host& host) { host.faults.failAllocateAt = 2; }},
    {"PackedDataCannotBeHad",
     [] {
       // The third request is the packed data, 3 bytes plus 8. Both earlier blocks have to be
       // given back.
       return OneRow8({3, 7, 0});
     },
     ResultOutOfMemory,
     SelectorReadStart,
     Seen::Described,
     {11, 12, 11},
     [](refhost::Host& host) { host.faults.failAllocateAt = 3; }},
    {"ScratchRowCannotBeHad",
     [] {
       // The scratch row, 2 bytes plus 8, is asked for in the continue phase and not in start, so
       // this failure shows up one phase later than the others.
       return Verbatim(Fields(0, 1, 2, 2, 2, 1), {1, 2, 3, 4});
     },
     ResultOutOfMemory,
     SelectorReadContinue,
     Seen::Described,
     {12, 10},
     [](refhost::Host& host) { host.faults.failAllocateAt = 2; }},
    // Verbatim data cut short.
    {"VerbatimPlaneCutShort",
     [] {
       // Three of the plane's four bytes are there. The read fails before the scratch row is asked
       // for, so the plane buffer's 12 is the whole list.
       return Verbatim(Fields(0, 1, 2, 2, 2, 1), {1, 2, 3});
     },
     ResultEndOfFile,
     SelectorReadContinue,
     Seen::Described,
     {12}},
    {"VerbatimSecondPlaneMissing",
     [] {
       // The first plane's two bytes are present and it is read; the second plane then meets the
       // end of the file. The list shows the plane buffer and the scratch row, 2 + 8 each, with
       // nothing further asked for on the second plane.
       return Verbatim(Fields(0, 1, 3, 2, 1, 2), {1, 2});
     },
     ResultEndOfFile,
     SelectorReadContinue,
     Seen::Described,
     {10, 10}},
    // Row offsets.
    {"OffsetOneBelowData",
     [] {
       // One row means two 4-byte table entries after the 512-byte header, so packed data begins
       // at 520 and this entry points at 519, inside the length table. Start accepts the file; the
       // entry is judged when its row is decoded.
       return OneRow8({3, 7, 0}, {-1});
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {11, 12, 11}},
    {"OffsetAtFilesLastByte",
     [] {
       // The entry is 522, the last byte of a 523-byte file. The byte there is 0, which as a
       // packet would merely end the row early, so it is the entry itself that is refused: one
       // remaining byte is not enough for a row.
       return OneRow8({3, 7, 0}, {2});
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {11, 12, 11}},
    {"OffsetAtFileLength",
     [] {
       // The entry is 523, equal to the file's length, so not a single byte lies behind it.
       return OneRow8({3, 7, 0}, {3});
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {11, 12, 11}},
    {"OffsetNearTop",
     [] {
       // Taking off 520, where the packed data begins, makes the stored entry exactly 0xFFFFFFF0.
       // So close to the top of 32 bits, adding even 16 to it would wrap to zero and make it look
       // like a small offset. The ll suffix keeps the sum in 64 bits.
       return OneRow8({3, 7, 0}, {0xFFFFFFF0ll - 520});
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {11, 12, 11}},
    // Packets that would reach past the data.
    {"LiteralPastEnd",
     [] {
       // A literal of three samples with two bytes behind it. Three is just what the row wants, so
       // the missing byte is the sole reason to refuse.
       return OneRow8({0x83, 1, 2});
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {11, 12, 11}},
    {"RunSamplePastEnd",
     [] {
       // One literal sample, then a run of two whose value would lie just past the data.
       return OneRow8({0x81, 5, 0x02});
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {11, 12, 11}},
    {"CountPastEnd",
     [] {
       // Two literals of one sample each leave the row one sample short, and the next count would
       // be read at byte 4 of 4.
       return OneRow8({0x81, 5, 0x81, 6});
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {11, 12, 12}},
    {"Count16StraddlesEnd",
     [] {
       // A run of one sample, then a single byte where a two-byte count belongs. The odd length
       // shows in the list: 5 + 8 = 13.
       Bytes row = Words({0x0001, 5});
       row.push_back(0x00);
       return OneRow16(row);
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {14, 12, 13}},
    {"RunSample16StraddlesEnd",
     [] {
       // A run of one, then a run of two whose 16-bit value has just its first byte in the file; 7
       // packed bytes give 15.
       Bytes row = Words({0x0001, 5, 0x0002});
       row.push_back(0x00);
       return OneRow16(row);
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {14, 12, 15}},
    {"Literal16PastEnd",
     [] {
       // The count is in samples, so this literal of three needs 6 bytes and finds 4.
       return OneRow16(Words({0x0083, 1, 2}));
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {14, 12, 14}},
    {"Literal16ShortByOneByte",
     [] {
       // The literal of two needs 4 bytes and finds 3. A bound that rounded the remaining bytes up
       // to whole samples would let this one through.
       Bytes row = Words({0x0082, 1});
       row.push_back(0x00);
       return OneRow16(row);
     },
     ResultCannotRead,
     SelectorReadContinue,
     Seen::Described,
     {14, 12, 13}},
};

class RefusesRead : public ::testing::TestWithParam<RefusalCase> {};

// Each case gets its own directory and host, so a fault set for one cannot reach the next. The
// checks go from the result code through the host's fields and the heap after start to the heap
// after finish.
TEST_P(RefusesRead, WithItsCodeAndLeavesNoBlock) {
  const RefusalCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string path = dir.File("image.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, c.file()));
  refhost::Host host(testsupport::LoadedModule());
  // This has to come before ReadFile, which makes all the calls into the module; a fault set later
  // would have no effect.
  if (c.setup) c.setup(host);
  const ReadRecord r = readtest::ReadFile(host, path);

  EXPECT_EQ(r.code, c.code) << refhost::ResultText(r.code);
  EXPECT_EQ(r.failedSelector, c.selector);
  if (c.fields == Seen::Unchanged) {
    EXPECT_TRUE(readtest::FieldsMarked(r.after)) << "a refused header changed a host field";
    // A refused header must not get as far as asking for a state record.
    EXPECT_EQ(host.heap.stateAllocCalls, 0);
  } else {
    EXPECT_FALSE(readtest::FieldsMarked(r.after));
  }
  // A failure in the continue phase may leave start's blocks held until finish, so the check for
  // none left applies to failed starts alone.
  if (c.selector == SelectorReadStart) {
    EXPECT_EQ(r.liveAfterStart, 0) << "a failed start kept a block";
    // No record field names a released block.
    for (size_t field : {offsetof(SgiState, planeBuffer), offsetof(SgiState, startTable),
                         offsetof(SgiState, lengthTable), offsetof(SgiState, packedData)}) {
      // The record is looked at only if start had reason to fill it. After a refused header its
      // bytes are not start's, and when no state handle could be had there are no bytes to read a
      // pointer from.
      if (c.fields == Seen::Described && !r.stateAfterStart.empty()) {
        EXPECT_EQ(readtest::StatePointer(r.stateAfterStart, field), 0u);
      }
    }
  }
  // Compares order as well as sizes, so moving a request or adding one in the module changes the
  // expected lists.
  EXPECT_EQ(r.allocateSizes, c.allocations);
  EXPECT_EQ(r.finishCode, ResultOk);
  EXPECT_EQ(r.liveAfterFinish, 0);
  EXPECT_EQ(host.heap.liveHandles, 0);
}

// GoogleTest builds the test names from these strings, so a new case needs a unique name of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RefusesRead, ::testing::ValuesIn(kRefusals),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- the finish phase and records it did not fill ----

std::vector<uint8_t> StaleRecord() {
  // Beyond its first four bytes the record is filled with 0x41, so its pointer fields read as
  // 0x4141414141414141. They are not null and name no block; following one would be a wild access.
  // The copy of 4 leaves out the string's closing zero.
  std::vector<uint8_t> record(40, 0x41);
  std::memcpy(record.data(), "SG64", 4);
  return record;
}

// Shared by the tests that call the phases one at a time. host_ is declared after dir_ and so is
// destroyed first, before the directory that holds its file.
class ReadFinish : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.File("image.sgi"); }
  // ASSERT_TRUE returns from Write alone: after a failed write the calling test is marked as
  // failed but carries on.
  void Write(const Bytes& file) { ASSERT_TRUE(testsupport::WriteBytes(path_, file)); }
  testsupport::TempDir dir_;
  std::string path_;
  refhost::Host host_{testsupport::LoadedModule()};
};

// Finish runs even after a start that refused the header and never wrote the record. It must
// neither release through the stale pointers nor clear them, hence the byte-for-byte comparison at
// the end.
TEST_F(ReadFinish, AfterRefusedHeaderLeavesStaleRecordAlone) {
  Write(Verbatim(WithColormap(1), {1}));
  host_.SetStateBytes(StaleRecord());
  const ReadRecord r = readtest::ReadFile(host_, path_);
  EXPECT_EQ(r.code, ResultCannotRead);
  EXPECT_EQ(r.releaseCalls, 0);
  EXPECT_EQ(host_.StateBytes(), StaleRecord());
}

// Finish gets no start before it here, and the state handle itself is null.
TEST_F(ReadFinish, WithNoStateHandleTouchesNothing) {
  host_.ClearState();
  ASSERT_EQ(host_.Call(SelectorReadPrepare), ResultOk);
  EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(host_.heap.releaseCalls, 0);
}

// A handle is a pointer to a pointer. Here the handle is not null but the cell it leads to is, so
// finish has to test both levels.
TEST_F(ReadFinish, WithHandleLeadingToNoBlockTouchesNothing) {
  void* cell = nullptr;
  host_.ClearState();
  ASSERT_EQ(host_.Call(SelectorReadPrepare), ResultOk);
  host_.params().stateHandle = &cell;
  EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
  // cell lives on this test's stack, so the host must not be left holding its address.
  host_.params().stateHandle = nullptr;
  EXPECT_EQ(host_.heap.releaseCalls, 0);
}

TEST_F(ReadFinish, AfterHostHandsBackStoredRecordReleasesOnlyThisReadsBlocks) {
  Write(OneRow8({3, 7, 0}));
  // A first read leaves record bytes that name its blocks, since released.
  const ReadRecord first = readtest::ReadFile(host_, path_);
  ASSERT_EQ(first.code, ResultOk);
  // These bytes carry the addresses of the first read's three blocks, all released by the time
  // ReadFile returned.
  const Bytes stored = first.stateAfterStart;

  ASSERT_TRUE(host_.OpenRead(path_));
  // Clears the counts of the first read, so that the three releases expected below belong to the
  // second.
  host_.ResetCounters();
  ASSERT_EQ(host_.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(host_.Call(SelectorReadStart), ResultOk);
  // The plane buffer, the start table and the packed data.
  EXPECT_EQ(host_.heap.liveHandles, 3);
  host_.SetStateBytes(stored);
  // The continue phase will not follow a record that names other blocks.
  EXPECT_EQ(host_.Call(SelectorReadContinue), ResultBadParameters);
  EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
  // The record named the first read's blocks when finish ran, so the three releases cannot have
  // been found by following it.
  EXPECT_EQ(host_.heap.releaseCalls, 3);
  EXPECT_EQ(host_.heap.liveHandles, 0);
}

TEST_F(ReadFinish, ContinueWithoutRecordIsRefused) {
  Write(OneRow8({3, 7, 0}));
  ASSERT_TRUE(host_.OpenRead(path_));
  ASSERT_EQ(host_.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(host_.Call(SelectorReadStart), ResultOk);
  // Kept so that the host gets its own record back at the end, after the test has swapped in an
  // empty cell and then null.
  const HostHandle kept = host_.params().stateHandle;
  void* cell = nullptr;
  host_.params().stateHandle = &cell;
  EXPECT_EQ(host_.Call(SelectorReadContinue), ResultBadParameters);
  host_.params().stateHandle = nullptr;
  EXPECT_EQ(host_.Call(SelectorReadContinue), ResultBadParameters);
  // The handle is still null here, yet finish releases everything: the blocks are found without
  // the record.
  EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(host_.heap.liveHandles, 0);
  host_.params().stateHandle = kept;
}

TEST_F(ReadFinish, ContinueAfterHostChangedTheGeometryIsRefused) {
  Write(Verbatim(Fields(0, 1, 2, 2, 2, 1), {1, 2, 3, 4}));
  ASSERT_TRUE(host_.OpenRead(path_));
  ASSERT_EQ(host_.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(host_.Call(SelectorReadStart), ResultOk);
  // At 2 bytes a row, 100 rows would take 200 bytes where the buffer has 4.
  host_.params().imageRows = 100;  // the plane buffer holds 2 rows
  EXPECT_EQ(host_.Call(SelectorReadContinue), ResultBadParameters);
  EXPECT_TRUE(host_.progress.empty());
  EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(host_.heap.liveHandles, 0);
}

// Every field the blocks were sized by, changed between start and continue:
// refused before the file or a block is touched, for either storage.
TEST_F(ReadFinish, ContinueAfterAnyGeometryChangeIsRefused) {
  // The lambdas capture nothing, which is what lets them convert to plain function pointers. A new
  // field that the blocks are sized by needs an entry here.
  struct Change {
    const char* name;
    void (*apply)(FormatParams*);
  } changes[] = {
      {"rows", [](FormatParams* p) { ++p->imageRows; }},
      {"columns", [](FormatParams* p) { ++p->imageCols; }},
      {"planes", [](FormatParams* p) { ++p->planes; }},
      {"depth", [](FormatParams* p) { p->depth = 16; }},
      {"row stride", [](FormatParams* p) { p->rowStride += 2; }},
  };
  for (bool rle : {false, true}) {
    // Both files hold two planes of 2 x 2 samples, so the same changes apply to either storage.
    Write(rle ? Rle(Fields(1, 1, 3, 2, 2, 2), {{2, 1, 0}, {2, 2, 0}, {2, 3, 0}, {2, 4, 0}})
              : Verbatim(Fields(0, 1, 3, 2, 2, 2), {1, 2, 3, 4, 5, 6, 7, 8}));
    for (const Change& change : changes) {
      SCOPED_TRACE(testing::Message() << change.name << (rle ? ", run-length" : ", verbatim"));
      // A full new read for each change: start fills the host's fields from the file again, so one
      // change does not carry over into the next.
      ASSERT_TRUE(host_.OpenRead(path_));
      ASSERT_EQ(host_.Call(SelectorReadPrepare), ResultOk);
      host_.ResetCounters();
      ASSERT_EQ(host_.Call(SelectorReadStart), ResultOk);
      // Taken after start because the two storages differ: verbatim asks for a plane buffer alone,
      // run-length for three blocks. Continue must add nothing to either count.
      const int allocations = host_.heap.allocateCalls;
      change.apply(&host_.params());
      EXPECT_EQ(host_.Call(SelectorReadContinue), ResultBadParameters);
      EXPECT_EQ(host_.heap.allocateCalls, allocations);
      EXPECT_TRUE(host_.progress.empty());
      EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
      EXPECT_EQ(host_.heap.liveHandles, 0);
    }
  }
}

// The first finish sets the record's pointers to null as it releases, which leaves the second
// nothing to release: 3 calls in all, not 6.
TEST_F(ReadFinish, CalledTwiceReleasesOnce) {
  Write(OneRow8({3, 7, 0}));
  ASSERT_TRUE(host_.OpenRead(path_));
  ASSERT_EQ(host_.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(host_.Call(SelectorReadStart), ResultOk);
  EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(host_.heap.releaseCalls, 3);
  EXPECT_EQ(host_.heap.liveHandles, 0);
  const Bytes state = host_.StateBytes();
  EXPECT_EQ(readtest::StatePointer(state, offsetof(SgiState, planeBuffer)), 0u);
  EXPECT_EQ(readtest::StatePointer(state, offsetof(SgiState, startTable)), 0u);
  EXPECT_EQ(readtest::StatePointer(state, offsetof(SgiState, packedData)), 0u);
}

// ---- a file that changes during the read ----

// The host opens its file without sharing it for writing on Windows.
#if !defined(_WIN32)
class FileChangesDuringRead : public ReadFinish {
 protected:
  // The file has two planes of one row each. The first is read undisturbed, then the change is
  // made, and the code returned is that of the second plane's continue. EXPECT is used throughout
  // because ASSERT cannot be used in a function that returns a value.
  int16_t ContinueAfter(const std::function<void()>& change) {
    Write(Rle(Fields(1, 1, 3, 3, 1, 2), {{3, 7, 0}, {3, 8, 0}}));
    EXPECT_TRUE(host_.OpenRead(path_));
    EXPECT_EQ(host_.Call(SelectorReadPrepare), ResultOk);
    EXPECT_EQ(host_.Call(SelectorReadStart), ResultOk);
    EXPECT_EQ(host_.Call(SelectorReadContinue), ResultOk);
    change();
    const int16_t code = host_.Call(SelectorReadContinue);
    EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
    EXPECT_EQ(host_.heap.liveHandles, 0);
    return code;
  }
};

// The three bytes are added behind the packed data, so both rows and their entries stay as they
// were; the file's new length, 537 instead of 534, is what differs. The length is passed to write
// because the string contains a zero byte.
TEST_F(FileChangesDuringRead, GrownRleFileIsRefused) {
  EXPECT_EQ(ContinueAfter([&] {
              std::ofstream out(path_, std::ios::binary | std::ios::app);
              out.write("\x03\x09\x00", 3);
            }),
            ResultCannotRead);
}

// Taking off two bytes leaves just the count of the second plane's row. The same file is truncated
// and rewritten rather than replaced, so the host's open file sees the change.
TEST_F(FileChangesDuringRead, ShrunkRleFileIsRefused) {
  EXPECT_EQ(ContinueAfter([&] {
              Bytes file = testsupport::ReadBytes(path_);
              file.resize(file.size() - 2);
              std::ofstream out(path_, std::ios::binary | std::ios::trunc);
              out.write(reinterpret_cast<const char*>(file.data()),
                        static_cast<std::streamsize>(file.size()));
            }),
            ResultCannotRead);
}

#endif

// ---- positions beyond a 32-bit seek ----

TEST_F(ReadFinish, VerbatimPlaneBeyondSignedSeekIsRefused) {
  // 2 rows of 32770 bytes: plane 32766 would begin at 2147484152, past what
  // a signed 32-bit seek reaches.
  Write(Verbatim(Fields(0, 2, 3, 16385, 2, 32767), Bytes(64)));
  ASSERT_TRUE(host_.OpenRead(path_));
  ASSERT_EQ(host_.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(host_.Call(SelectorReadStart), ResultOk);
  // The host's stored record says plane 32766 comes next.
  const int16_t next = 32766;
  // Writing the plane number straight into the record reaches the far plane without reading the
  // 32766 before it. The offset comes from SgiState, so the test follows the field if the layout
  // changes.
  std::memcpy(static_cast<uint8_t*>(*host_.params().stateHandle) + offsetof(SgiState, nextPlane),
              &next, sizeof(next));
  EXPECT_EQ(host_.Call(SelectorReadContinue), ResultEndOfFile);
  // Shows that the module took up the planted plane number, so the refusal belongs to plane 32766
  // and not to plane 0.
  EXPECT_EQ(host_.params().firstPlane, 32766);
  EXPECT_EQ(host_.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(host_.heap.liveHandles, 0);
}

}  // namespace
