// The file services on real files and real faults of the system.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <numeric>

#include "Sgi/format/ByteOrder.h"
#include "Sgi/host/FileServices.h"
#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/WinFile.h"
#endif

namespace {

using refhost::Host;
using testsupport::TempDir;

// Drives the file services against real files and checks both the result code and the value handed
// back through the pointer. The portable tests open files through Host; the POSIX ones wrap a raw
// descriptor with HandleFromDescriptor, which lets them use pipes, devices, closed descriptors and
// sparse files. Counting supplies most of the test data: each byte is its own index modulo 256, so
// byte 256 is 0 again, and a byte read from the wrong place usually shows by its value.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

TEST(FileServices, ShortReadAtTheEndKeepsWhatCame) {
  TempDir dir;
  const std::string path = dir.File("short.bin");
  ASSERT_TRUE(testsupport::WriteBytes(path, Counting(300)));
  Host host(nullptr);
  ASSERT_TRUE(host.OpenRead(path));

  std::vector<uint8_t> buffer(512, 0xEE);
  uint32_t count = 512;
  // The count goes in as the bytes wanted and comes back as the bytes delivered: 512 asked, 300 in
  // the file.
  EXPECT_EQ(ReadExact(host.file(), &count, buffer.data()), ResultEndOfFile);
  EXPECT_EQ(count, 300u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 300, Counting(300).begin()));
  // The filler past byte 299 must survive: a short read leaves the rest of the buffer alone.
  EXPECT_EQ(buffer[300], 0xEE);

  // The position now stands at the end of the file, so this read delivers nothing and the count
  // drops to 0.
  count = 4;
  EXPECT_EQ(ReadExact(host.file(), &count, buffer.data()), ResultEndOfFile);
  EXPECT_EQ(count, 0u);
}

TEST(FileServices, ReadOnAFileOpenedForWritingFails) {
  TempDir dir;
  Host host(nullptr);
  ASSERT_TRUE(host.OpenWrite(dir.File("w.bin")));
  uint8_t buffer[8];
  uint32_t count = 8;
  // Unlike a short read, a refused read leaves the count as asked, so the count alone does not
  // tell how much arrived; the result code is needed too.
  EXPECT_EQ(ReadExact(host.file(), &count, buffer), ResultIoFailure);
  EXPECT_EQ(count, 8u) << "the count is unchanged";
}

// Positional reads, as the pool's pieces make them: from anywhere in the
// file whatever the position, short at the end, nothing at or past it, and
// a refusal on a file opened for writing.
TEST(FileServices, ReadsAtAPosition) {
  TempDir dir;
  const std::string path = dir.File("at.bin");
  ASSERT_TRUE(testsupport::WriteBytes(path, Counting(300)));
  Host host(nullptr);
  ASSERT_TRUE(host.OpenRead(path));
  struct Case {
    uint32_t position;
    uint32_t asked;
    int16_t code;
    uint32_t got;
  };
  const Case cases[] = {
      {0, 300, ResultOk, 300},         {100, 50, ResultOk, 50},      {299, 1, ResultOk, 1},
      {250, 100, ResultEndOfFile, 50}, {300, 4, ResultEndOfFile, 0}, {5000, 4, ResultEndOfFile, 0},
  };
  for (const Case& c : cases) {
    // Puts the position somewhere unrelated first. A read that followed it would deliver 7, 8, 9
    // and so on instead of the bytes at c.position.
    ASSERT_EQ(SeekFile(host.file(), SeekFromStart, 7), ResultOk);
    // The extra byte is a guard: with all of c.asked delivered, buffer[c.got] is still inside the
    // vector and must keep its filler.
    std::vector<uint8_t> buffer(c.asked + 1, 0xEE);
    uint32_t count = c.asked;
    EXPECT_EQ(ReadExactAt(host.file(), c.position, &count, buffer.data()), c.code) << c.position;
    EXPECT_EQ(count, c.got) << c.position;
    for (uint32_t k = 0; k < c.got; ++k) {
      // The cast wraps the expected value as Counting does: position 250 with k = 6 is byte 256,
      // which holds 0.
      ASSERT_EQ(buffer[k], static_cast<uint8_t>(c.position + k)) << c.position << " + " << k;
    }
    EXPECT_EQ(buffer[c.got], 0xEE) << c.position;
  }

  Host writer(nullptr);
  ASSERT_TRUE(writer.OpenWrite(dir.File("w.bin")));
  uint8_t buffer[8];
  uint32_t count = 8;
  EXPECT_EQ(ReadExactAt(writer.file(), 0, &count, buffer), ResultIoFailure);
  EXPECT_EQ(count, 8u) << "the count is unchanged";
}

TEST(FileServices, SeeksLengthAndPosition) {
  TempDir dir;
  const std::string path = dir.File("seek.bin");
  ASSERT_TRUE(testsupport::WriteBytes(path, Counting(200)));
  Host host(nullptr);
  ASSERT_TRUE(host.OpenRead(path));
  void* file = host.file();

  uint32_t value = 1;
  EXPECT_EQ(SeekFile(file, SeekFromEnd, 0), ResultOk);
  EXPECT_EQ(FilePosition(file, &value), ResultOk);
  EXPECT_EQ(value, 200u);
  EXPECT_EQ(FileLength(file, &value), ResultOk);
  EXPECT_EQ(value, 200u);

  EXPECT_EQ(SeekFile(file, SeekFromStart, 100), ResultOk);
  // An unknown origin reports bad parameters and yet moves: 100 + 10 = 110, as the position below
  // confirms.
  EXPECT_EQ(SeekFile(file, 7, 10), ResultBadParameters) << "moves from the current position";
  EXPECT_EQ(FilePosition(file, &value), ResultOk);
  EXPECT_EQ(value, 110u);
  EXPECT_EQ(SeekFile(file, SeekFromCurrent, -10), ResultOk);
  EXPECT_EQ(FilePosition(file, &value), ResultOk);
  EXPECT_EQ(value, 100u);

  // A seek before the start is refused, and the handle stays usable: the next seek and read still
  // work.
  EXPECT_EQ(SeekFile(file, SeekFromStart, -1), ResultIoFailure);
  uint8_t byte = 0;
  uint32_t count = 1;
  EXPECT_EQ(SeekFile(file, SeekFromStart, 5), ResultOk);
  EXPECT_EQ(ReadExact(file, &count, &byte), ResultOk);
  EXPECT_EQ(byte, 5);
}

// The file's length set at the position: a cut, an extension with zeros and
// the length it has, the position left where it was; refused on a file
// opened for reading.
TEST(FileServices, EndsTheFileAtThePosition) {
  TempDir dir;
  const std::string path = dir.File("end.bin");
  Host host(nullptr);
  ASSERT_TRUE(host.OpenWrite(path));
  void* file = host.file();
  const std::vector<uint8_t> bytes = Counting(300);
  uint32_t count = 300;
  ASSERT_EQ(WriteExact(file, &count, bytes.data()), ResultOk);
  struct Case {
    uint32_t at;
    size_t length;
  };
  // The order matters, as each case starts from the length the one before left. The 300 bytes grow
  // to 512, stay at 512, are cut to 120 and then to nothing.
  for (const Case& c : {Case{512, 512}, Case{512, 512}, Case{120, 120}, Case{0, 0}}) {
    SCOPED_TRACE(c.at);
    ASSERT_EQ(SeekFile(file, SeekFromStart, static_cast<int32_t>(c.at)), ResultOk);
    EXPECT_EQ(EndFileHere(file), ResultOk);
    uint32_t value = 0;
    EXPECT_EQ(FilePosition(file, &value), ResultOk);
    EXPECT_EQ(value, c.at);
    EXPECT_EQ(FileLength(file, &value), ResultOk);
    EXPECT_EQ(value, c.length);
    // After the cut the file must hold the first 120 bytes written, not merely have the right
    // length.
    if (c.at == 120) {
      const std::vector<uint8_t> kept = testsupport::ReadBytes(path);
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin()));
    }
  }
  // The last case emptied the file, so all 600 bytes come from the extension and must be zero.
  ASSERT_EQ(SeekFile(file, SeekFromStart, 600), ResultOk);
  ASSERT_EQ(EndFileHere(file), ResultOk);
  host.CloseFile();
  EXPECT_EQ(testsupport::ReadBytes(path), std::vector<uint8_t>(600, 0)) << "zeros to the end";

  ASSERT_TRUE(host.OpenRead(path));
  // Position 10 differs from the length, so a call that did cut the file would show in the size
  // checked below.
  ASSERT_EQ(SeekFile(host.file(), SeekFromStart, 10), ResultOk);
  EXPECT_EQ(EndFileHere(host.file()), ResultIoFailure);
  host.CloseFile();
  EXPECT_EQ(testsupport::ReadBytes(path).size(), 600u);
}

TEST(FileServices, SwapsByteOrder) {
  EXPECT_EQ(Swap16(0x01DA), 0xDA01);
  EXPECT_EQ(Swap32(0x00000200u), 0x00020000u);
  EXPECT_EQ(Swap32(0x11223344u), 0x44332211u);
}

#if !defined(_WIN32)

// Runs body with the file-size limit lowered and SIGXFSZ ignored, then puts
// both back.
template <typename Body>
void WithFileSizeLimit(rlim_t limit, Body body) {
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again afterwards. SIGXFSZ would by default end the process; ignored, it lets the write fail
  // with an error instead. An ASSERT in here returns from this helper only, not from the test that
  // called it.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = saved;
  lowered.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  body();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
}

TEST(FileServicesPosix, ShortWriteUnderAFileSizeLimitReportsTheCountWritten) {
  TempDir dir;
  const std::string path = dir.File("limited.bin");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> bytes = Counting(1000);
  WithFileSizeLimit(600, [&] {
    uint32_t count = 1000;
    // The first 600 bytes fit under the limit and the remaining 400 are refused, so the call fails
    // but reports what reached the file.
    EXPECT_EQ(WriteExact(HandleFromDescriptor(fd), &count, bytes.data()), ResultIoFailure);
    EXPECT_EQ(count, 600u);
    // The file already stands at the limit, so not one byte of this write is taken.
    count = 10;
    EXPECT_EQ(WriteExact(HandleFromDescriptor(fd), &count, bytes.data()), ResultIoFailure);
    EXPECT_EQ(count, 10u) << "nothing written: the system refused, the count is unchanged";
  });
  ::close(fd);
  EXPECT_EQ(testsupport::ReadBytes(path).size(), 600u);
}

TEST(FileServicesPosix, WriteToAFullDeviceFails) {
  const int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "/dev/full is not available";
  uint8_t bytes[64] = {};
  uint32_t count = sizeof(bytes);
  // Every write to /dev/full fails for lack of space, so the count stays at the 64 asked.
  EXPECT_EQ(WriteExact(HandleFromDescriptor(fd), &count, bytes), ResultIoFailure);
  EXPECT_EQ(count, 64u);
  ::close(fd);
}

TEST(FileServicesPosix, PipesCannotSeekOrTellTheirPosition) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A value other than 0 shows that a failed FilePosition clears its output.
  uint32_t position = 99;
  EXPECT_EQ(SeekFile(HandleFromDescriptor(fds[0]), SeekFromStart, 0), ResultIoFailure);
  EXPECT_EQ(SeekFile(HandleFromDescriptor(fds[0]), SeekFromEnd, 0), ResultIoFailure);
  EXPECT_EQ(FilePosition(HandleFromDescriptor(fds[0]), &position), ResultIoFailure);
  EXPECT_EQ(position, 0u);

  // A pipe's reads come in pieces; ReadExact still gets all that was sent.
  const std::vector<uint8_t> bytes = Counting(100);
  // Both writes fit in the pipe's buffer and return without a reader. The write end is closed
  // before the read, so a reader wanting more would meet the end of the data instead of blocking.
  ASSERT_EQ(::write(fds[1], bytes.data(), 40), 40);
  ASSERT_EQ(::write(fds[1], bytes.data() + 40, 60), 60);
  ::close(fds[1]);
  std::vector<uint8_t> got(100);
  uint32_t count = 100;
  EXPECT_EQ(ReadExact(HandleFromDescriptor(fds[0]), &count, got.data()), ResultOk);
  EXPECT_EQ(got, bytes);
  ::close(fds[0]);
}

TEST(FileServicesPosix, ClosedDescriptorFailsEveryService) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The handle keeps the number of the closed descriptor. Nothing may be opened between the close
  // and the calls below, or the system could give that number to a new file.
  void* file = HandleFromDescriptor(fd);
  uint32_t value = 5;
  uint8_t byte;
  uint32_t count = 1;
  EXPECT_EQ(ReadExact(file, &count, &byte), ResultIoFailure);
  EXPECT_EQ(WriteExact(file, &count, &byte), ResultIoFailure);
  EXPECT_EQ(FileLength(file, &value), ResultIoFailure);
  EXPECT_EQ(value, 0u);
}

// Outputs that cannot be sized: a pipe and the null device refuse, and
// nothing is set aside for them.
TEST(FileServicesPosix, PipesAndDevicesCannotBeSized) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  for (const int fd : {fds[1], null}) {
    EXPECT_EQ(EndFileHere(HandleFromDescriptor(fd)), ResultIoFailure) << fd;
    EXPECT_FALSE(ReserveFileRoom(HandleFromDescriptor(fd), 1 << 20)) << fd;
  }
  ::close(null);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Room set aside on ext4 leaves the length alone and holds blocks past the
// end until the file is ended at its own length; tmpfs gets none. Each
// folder is tried where it is ext4 or tmpfs (the system's temporary folder
// here, /dev/shm).
TEST(FileServicesPosix, RoomSetAsideKeepsTheLengthAndGoesBack) {
  // The struct keyword is needed because statfs is also the name of the function.
  struct statfs tmp;
  TempDir dir;
  ASSERT_EQ(::statfs(dir.path().c_str(), &tmp), 0);
  struct Folder {
    std::string path;
    bool setsAside;
  };
  std::vector<Folder> folders;
  if (tmp.f_type == EXT4_SUPER_MAGIC) folders.push_back({dir.path(), true});
  struct statfs shm;
  if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC &&
      ::access("/dev/shm", W_OK) == 0) {
    folders.push_back({"/dev/shm", false});
  }
  if (folders.empty()) GTEST_SKIP() << "neither an ext4 folder nor /dev/shm here";
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.path);
    // The process id keeps test processes running at the same time apart, as /dev/shm is shared by
    // all of them.
    const std::string path = f.path + "/room-" + std::to_string(::getpid()) + ".bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> bytes = Counting(512);
    uint32_t count = 512;
    ASSERT_EQ(WriteExact(HandleFromDescriptor(fd), &count, bytes.data()), ResultOk);
    EXPECT_EQ(ReserveFileRoom(HandleFromDescriptor(fd), 8 << 20), f.setsAside);
    struct stat info;
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_size, 512);
    if (f.setsAside) {
      // st_blocks counts units of 512 bytes whatever the block size of the file system, so 8 MiB
      // is at least 16384 units.
      EXPECT_GE(static_cast<int64_t>(info.st_blocks) * 512, 8 << 20);
    }
    // The position is still 512 after the write, so ending the file here keeps its length and
    // gives back the blocks past it.
    EXPECT_EQ(EndFileHere(HandleFromDescriptor(fd)), ResultOk);
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_size, 512);
    // The bound leaves slack for how the file system rounds its allocation, while staying far
    // below the 8 MiB set aside.
    EXPECT_LE(static_cast<int64_t>(info.st_blocks) * 512, 64 * 1024);
    ::close(fd);
    EXPECT_EQ(testsupport::ReadBytes(path), bytes);
    ::unlink(path.c_str());
  }
}

// Positions travel as signed 32-bit distances: 2 GiB and beyond is refused,
// and a 4 GiB file never passes for a small one.
TEST(FileServicesPosix, RefusesFilesOfTwoGibibytesAndMore) {
  TempDir dir;
  struct Case {
    off_t size;
    int16_t length;
  };
  // 0x7FFFFFFF is the largest signed 32-bit value and the last length accepted. The third size,
  // cut to 32 bits, would pass for a file of 10 bytes.
  for (const Case& c : {Case{0x7FFFFFFF, ResultOk}, Case{0x80000000LL, ResultIoFailure},
                        Case{0x100000000LL + 10, ResultIoFailure}}) {
    const std::string path = dir.File("sparse.bin");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate stores no data, so sizes past 4 GiB need hardly any disk space.
    if (::ftruncate(fd, c.size) != 0) {
      ::close(fd);
      GTEST_SKIP() << "cannot make a sparse file here";
    }
    uint32_t value = 1;
    EXPECT_EQ(FileLength(HandleFromDescriptor(fd), &value), c.length) << c.size;
    // Seeking is less strict than reporting: at exactly 2 GiB the move to the end succeeds, though
    // the length is refused. Past 4 GiB the seek fails as well.
    EXPECT_EQ(SeekFile(HandleFromDescriptor(fd), SeekFromEnd, 0),
              c.size < 0xFFFFFFFFLL ? ResultOk : ResultIoFailure);
    if (c.size < 0xFFFFFFFFLL) {
      // After the seek the position equals the file's size, so it is accepted or refused just as
      // the length was.
      EXPECT_EQ(FilePosition(HandleFromDescriptor(fd), &value), c.length) << c.size;
    }
    ::close(fd);
  }
}

#endif

}  // namespace
