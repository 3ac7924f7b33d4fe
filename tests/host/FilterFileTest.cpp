// The file test on real files, through the loaded module.
#include <gtest/gtest.h>

#include "Sgi/host/FileServices.h"
#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

namespace {

// Writes small files byte by byte, has the module judge them, and compares both its result and
// where the file position ends up. Every table row gets a new host: the bytes are written, the
// file is opened and moved to startAt, and only then is FilterFile called. Positions count from
// the start of the file, so a start at 2 plus two bytes read gives 4. The second test hands over a
// file opened for writing.
struct FilterCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int32_t startAt;  // where the host leaves the file
  int16_t expected;
  uint32_t positionAfter;
};

TEST(FilterFile, JudgesTheTwoBytesWhereTheFileStands) {
  const FilterCase cases[] = {
      {"magic", {0x01, 0xDA, 0x00, 0x00}, 0, ResultOk, 2},
      {"magic alone", {0x01, 0xDA}, 0, ResultOk, 2},
      {"reversed magic", {0xDA, 0x01, 0x00}, 0, ResultCannotRead, 2},
      {"other bytes", {'P', '6', '\n'}, 0, ResultCannotRead, 2},
      {"one byte", {0x01}, 0, ResultEndOfFile, 1},
      {"empty", {}, 0, ResultEndOfFile, 0},
      {"handed over at 2", {0xDA, 0x01, 0x01, 0xDA}, 2, ResultOk, 4},
      {"handed over at 2, magic before", {0x01, 0xDA, 0xDA, 0x01}, 2, ResultCannotRead, 4},
  };
  testsupport::TempDir dir;
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("f.bin");
    ASSERT_TRUE(testsupport::WriteBytes(path, c.bytes));
    refhost::Host host(testsupport::LoadedModule());
    // The seek has to come after the open and before the check, which judges from the current
    // position.
    ASSERT_TRUE(host.OpenRead(path));
    ASSERT_EQ(SeekFile(host.file(), SeekFromStart, c.startAt), ResultOk);
    EXPECT_EQ(host.FilterFile(), c.expected);
    uint32_t position = 0;
    EXPECT_EQ(FilePosition(host.file(), &position), ResultOk);
    EXPECT_EQ(position, c.positionAfter) << "the position is not moved back";
    EXPECT_EQ(host.heap.allocateCalls + host.heap.stateAllocCalls, 0);
  }
}

TEST(FilterFile, RefusedReadIsAnIoFailure) {
  testsupport::TempDir dir;
  refhost::Host host(testsupport::LoadedModule());
  ASSERT_TRUE(host.OpenWrite(dir.File("w.bin")));
  EXPECT_EQ(host.FilterFile(), ResultIoFailure);
}

}  // namespace
