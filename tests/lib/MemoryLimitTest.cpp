// The memory limit of reads and writes: a file or image that would take
// more than the limit is refused from its header (or its size) before any
// of that memory is obtained, in a process whose address space could not
// hold it anyway; per call, per process and by default.
#if defined(SGIIMAGE_AVAILABLE)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SGI_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SGI_UNDER_SANITIZER 1
#endif

namespace {

using testsupport::HeaderFields;
using testsupport::MakeHeader;
using testsupport::PutBe32;

constexpr size_t MiB = size_t{1} << 20;

// A small run-length file that claims a large image: every row of every
// plane points at one packet that ends the row at once.
std::vector<uint8_t> Claim(uint16_t columns, uint16_t rows, uint16_t planes, uint8_t bpc) {
  HeaderFields f;
  f.storage = 1;
  f.bpc = bpc;
  f.dimension = 3;
  f.xsize = columns;
  f.ysize = rows;
  f.zsize = planes;
  std::vector<uint8_t> bytes = MakeHeader(f);
  const uint32_t entries = uint32_t{rows} * planes;
  const uint32_t data = 512 + 8 * entries;
  for (uint32_t i = 0; i < entries; ++i) PutBe32(&bytes, data);
  for (uint32_t i = 0; i < entries; ++i) PutBe32(&bytes, bpc);
  bytes.resize(bytes.size() + bpc, 0);
  return bytes;
}

int Choose(void* user, const sgi_info*, sgi_pixels*) {
  ++*static_cast<int*>(user);
  return 1;
}
int Visit(void*, const sgi_info*, int, const void*, size_t) {
  return 0;
}
int Fill(void* user, int, void*, size_t) {
  ++*static_cast<int*>(user);
  return 1;
}

enum class Call { ReadWith, ReadPlanes, Describe, WritePlanes, WriteCheck };

struct LimitCase {
  const char* name;
  Call call;
  uint16_t columns, rows, planes;
  uint8_t bpc;
  const char* words;  // the refusal's words after "cannot read P: " / "cannot write: "
};

// The two files of the finding (241 KB claiming 30000 x 30000, 961 KB
// claiming 30000 x 30000 x 4 planes of 16 bits) and a write of that size.
const LimitCase LimitCases[] = {
    {"241 KB, 30000 x 30000 gray", Call::ReadWith, 30000, 30000, 1, 1,
     "too large: 30000 x 30000 x 1 needs 1.7 GiB, the limit is 64 MiB"},
    {"961 KB, 30000 x 30000 x 4 at 16 bits", Call::ReadWith, 30000, 30000, 4, 2,
     "too large: 30000 x 30000 x 4 needs 8.4 GiB, the limit is 64 MiB"},
    {"visited planes: the module's share alone", Call::ReadPlanes, 30000, 30000, 4, 2,
     "too large: 30000 x 30000 x 4 needs 1.7 GiB, the limit is 64 MiB"},
    {"a description: the module's start phase", Call::Describe, 30000, 30000, 1, 1,
     "too large: 30000 x 30000 x 1 needs 858.5 MiB, the limit is 64 MiB"},
    {"a run-length write", Call::WritePlanes, 30000, 30000, 3, 1,
     "too large: 30000 x 30000 x 3 needs 2.5 GiB, the limit is 64 MiB"},
    {"the check before a write", Call::WriteCheck, 30000, 30000, 3, 1,
     "too large: 30000 x 30000 x 3 needs 2.5 GiB, the limit is 64 MiB"},
};

// Runs one case; the status, the message and how often the caller was
// asked for memory or samples.
sgi_status RunCase(const LimitCase& c, const std::string& path, const std::string& output,
                   size_t maxMemory, std::string* message, int* asked) {
  sgi_error error{};
  sgi_status status = SGI_OK;
  sgi_read_options read{};
  read.max_memory = maxMemory;
  sgi_write_options write{};
  write.storage = SGI_STORAGE_RLE;
  write.max_memory = maxMemory;
  sgi_image image{};
  image.columns = c.columns;
  image.rows = c.rows;
  image.planes = c.planes;
  image.depth = 8 * c.bpc;
  sgi_info info{};
  switch (c.call) {
    case Call::ReadWith:
      status =
          sgi_read_with_ex(nullptr, path.c_str(), Choose, asked, nullptr, &read, nullptr, &error);
      break;
    case Call::ReadPlanes:
      status = sgi_read_planes_ex(nullptr, path.c_str(), Visit, nullptr, nullptr, &read, nullptr,
                                  &error);
      break;
    case Call::Describe:
      status = sgi_describe(nullptr, path.c_str(), &info, &error);
      break;
    case Call::WritePlanes:
      status = sgi_write_planes_ex(nullptr, output.c_str(), &image, Fill, asked, &write, nullptr,
                                   &error);
      break;
    case Call::WriteCheck:
      status = sgi_write_check(nullptr, &image, &write, &error);
      break;
  }
  *message = error.message;
  return status;
}

// In a child whose address space is 512 MiB above what it uses already, so
// that a read or write which did obtain the memory would fail for want of
// it instead: each case is refused with its words, nothing was asked of
// the caller, and the peak resident size stays small.
TEST(MemoryLimit, LargeClaimsAreRefusedBeforeAnyMemoryIsTaken) {
  for (const LimitCase& c : LimitCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.File("claim.sgi");
    ASSERT_TRUE(testsupport::WriteBytes(path, Claim(c.columns, c.rows, c.planes, c.bpc)));
    const std::string output = dir.File("out.sgi");
    const bool reads = c.call != Call::WritePlanes && c.call != Call::WriteCheck;
    const std::string expected =
        (reads ? "cannot read " + path + ": " : std::string("cannot write: ")) + c.words;

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      // What the child holds at the fork: the address space, and the pages
      // resident, which its peak counts from (the tests before this one
      // may have left much of the parent resident, as a sanitizer's
      // quarantine of freed blocks does).
      std::FILE* status = std::fopen("/proc/self/statm", "r");
      unsigned long pages = 0, resident = 0;
      if (status == nullptr || std::fscanf(status, "%lu %lu", &pages, &resident) != 2) _exit(90);
      std::fclose(status);
      const long residentKiB = static_cast<long>(resident * (sysconf(_SC_PAGESIZE) / 1024));
#if !defined(SGI_UNDER_SANITIZER)
      const rlim_t room =
          static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 512 * MiB;
      const struct rlimit limit = {room, room};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(91);
#endif
      // By the process's limit, and by the call's own.
      sgi_set_memory_limit(64 * MiB);
      std::string message;
      int asked = 0;
      const sgi_status byProcess = RunCase(c, path, output, 0, &message, &asked);
      std::string second;
      sgi_set_memory_limit(SGI_NO_MEMORY_LIMIT);
      const sgi_status byCall = c.call == Call::Describe
                                    ? byProcess
                                    : RunCase(c, path, output, 64 * MiB, &second, &asked);
      if (c.call == Call::Describe) second = message;
      struct rusage usage {};
      getrusage(RUSAGE_SELF, &usage);
      const std::string report =
          std::to_string(byProcess) + "\n" + std::to_string(byCall) + "\n" + std::to_string(asked) +
          "\n" + std::to_string(usage.ru_maxrss - residentKiB) + "\n" + message + "\n" + second;
      (void)!write(pipeFds[1], report.data(), report.size());
      _exit(0);
    }
    close(pipeFds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
      report.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = report.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(report.substr(at, end - at));
    lines.push_back(report.substr(at));
    ASSERT_EQ(lines.size(), 6u) << report;
    EXPECT_EQ(lines[0], std::to_string(SGI_ERR_TOO_LARGE));
    EXPECT_EQ(lines[1], std::to_string(SGI_ERR_TOO_LARGE));
    EXPECT_EQ(lines[2], "0") << "the caller was asked for memory or samples";
    EXPECT_LT(std::stol(lines[3]), 200L * 1024) << "peak resident KiB above the fork's";
    EXPECT_EQ(lines[4], expected);
    EXPECT_EQ(lines[5], expected);
    EXPECT_FALSE(testsupport::FileExists(output));
  }
}

// The limit's values: the default is half the machine's memory, at most
// 4 GiB; 0 brings it back; a call's own limit wins over the process's in
// both directions; no limit takes what the file needs.
TEST(MemoryLimit, ByDefaultPerProcessAndPerCall) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const size_t half = static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 2;
  const size_t fourGiB = size_t{4} << 30;
  EXPECT_EQ(sgi_default_memory_limit(), half < fourGiB ? half : fourGiB);
  EXPECT_EQ(sgi_memory_limit(), sgi_default_memory_limit());

  testsupport::TempDir dir;
  const libtest::Planes image = libtest::MakePlanes(64, 32, 3, 8, 9);
  const libtest::Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  const std::string path = dir.File("small.sgi");
  ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
            SGI_OK);
  std::vector<uint8_t> memory(source.bytes.size());
  const sgi_pixels target{memory.data(), memory.size(), SGI_INTERLEAVED, 0, 0};
  const auto readWith = [&](size_t perCall) {
    sgi_read_options options{};
    options.max_memory = perCall;
    return sgi_read_ex(nullptr, path.c_str(), &target, nullptr, &options, nullptr, nullptr);
  };
  EXPECT_EQ(readWith(0), SGI_OK);
  EXPECT_EQ(readWith(1000), SGI_ERR_TOO_LARGE);
  sgi_set_memory_limit(1000);
  EXPECT_EQ(sgi_memory_limit(), 1000u);
  EXPECT_EQ(readWith(0), SGI_ERR_TOO_LARGE);
  EXPECT_EQ(sgi_read(nullptr, path.c_str(), &target, nullptr, nullptr, nullptr), SGI_ERR_TOO_LARGE);
  EXPECT_EQ(sgi_write(nullptr, dir.File("w.sgi").c_str(), &description, SGI_STORAGE_RLE, nullptr,
                      nullptr),
            SGI_ERR_TOO_LARGE);
  EXPECT_EQ(readWith(SGI_NO_MEMORY_LIMIT), SGI_OK);
  EXPECT_EQ(readWith(1 << 20), SGI_OK);
  sgi_set_memory_limit(0);
  EXPECT_EQ(sgi_memory_limit(), sgi_default_memory_limit());
  EXPECT_EQ(readWith(0), SGI_OK);
}

TEST(MemoryLimit, SizesInWords) {
  const struct {
    uint64_t bytes;
    const char* words;
  } cases[] = {{900, "900 B"},          {1024, "1 KiB"},       {14075000, "13.4 MiB"},
               {1610612736, "1.5 GiB"}, {4294967296, "4 GiB"}, {1048575, "1.0 MiB"},
               {UINT64_MAX, "16.0 EiB"}};
  for (const auto& c : cases) {
    char text[32];
    EXPECT_EQ(sgi_memory_text(c.bytes, text, sizeof(text)), std::strlen(c.words));
    EXPECT_STREQ(text, c.words);
  }
  char tiny[4];
  EXPECT_EQ(sgi_memory_text(4294967296, tiny, sizeof(tiny)), 5u);
  EXPECT_STREQ(tiny, "4 G");
}

// What a read takes, from a file's header: the plane buffer, a run-length
// file's tables and its bytes, and the image when it goes to the caller's
// memory; nothing for a header that describes no image.
TEST(MemoryLimit, ReadNeedsFromTheHeader) {
  testsupport::TempDir dir;
  const std::string path = dir.File("claim.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, Claim(1000, 600, 3, 2)));
  sgi_header header{};
  ASSERT_EQ(sgi_read_header(path.c_str(), &header, nullptr), SGI_OK);
  const uint64_t plane = 1000 * 600 * 2;
  const uint64_t tables = 600 * 3 * 8;
  const auto file = static_cast<uint64_t>(header.file_size);
  EXPECT_EQ(sgi_read_needs(&header, 0), plane + tables + file);
  EXPECT_EQ(sgi_read_needs(&header, 1), plane + tables + file + 3 * plane);
  header.storage = 0;
  EXPECT_EQ(sgi_read_needs(&header, 1), plane + 3 * plane);
  header.planes = 0;
  EXPECT_EQ(sgi_read_needs(&header, 1), 0u);
  EXPECT_EQ(sgi_read_needs(nullptr, 1), 0u);
}

// What a write takes besides the caller's image: the plane buffer, and for
// run-length its tables and one plane's room for packed rows (two units a
// sample, three for a row of one), reused for every plane, at most 2 GiB.
TEST(MemoryLimit, WriteNeedsFromTheImage) {
  const uint64_t plane = 1000 * 600 * 2;
  const uint64_t tables = 600 * 3 * 8;
  EXPECT_EQ(sgi_write_needs(1000, 600, 3, 2, 1), plane + tables + 2 * plane);
  EXPECT_EQ(sgi_write_needs(1000, 600, 3, 2, 0), plane);
  EXPECT_EQ(sgi_write_needs(1, 600, 3, 1, 1), 600 + tables + 600 * 3);
  const uint64_t big = uint64_t{30000} * 30000 * 2;
  // A room past 2 GiB, which the module refuses, counts as 2 GiB.
  EXPECT_EQ(sgi_write_needs(30000, 30000, 4, 2, 1),
            big + uint64_t{30000} * 4 * 8 + (uint64_t{1} << 31));
}

// A run-length file of planes x rows rows of `columns` samples, each row one
// literal packet (so the packed data is larger than a plane) and its
// terminator; `descending` lays each plane's rows out top row first, so
// their start entries fall from the bottom row up.
std::vector<uint8_t> LiteralRows(uint16_t columns, uint16_t rows, uint16_t planes,
                                 bool descending) {
  HeaderFields f;
  f.storage = 1;
  f.bpc = 1;
  f.dimension = 3;
  f.xsize = columns;
  f.ysize = rows;
  f.zsize = planes;
  std::vector<uint8_t> bytes = MakeHeader(f);
  const uint32_t entries = uint32_t{rows} * planes;
  const uint32_t data = 512 + 8 * entries;
  const uint32_t rowBytes = 1 + columns + 1;
  for (uint32_t p = 0; p < planes; ++p) {
    for (uint32_t y = 0; y < rows; ++y) {
      const uint32_t slot = descending ? p * rows + (rows - 1 - y) : p * rows + y;
      PutBe32(&bytes, data + slot * rowBytes);
    }
  }
  for (uint32_t i = 0; i < entries; ++i) PutBe32(&bytes, rowBytes);
  for (uint32_t i = 0; i < entries; ++i) {
    bytes.push_back(static_cast<uint8_t>(0x80 | columns));
    for (uint32_t x = 0; x < columns; ++x) bytes.push_back(static_cast<uint8_t>(i * 7 + x));
    bytes.push_back(0);
  }
  return bytes;
}

// What a read of a file takes, from the file: a run-length file whose rows
// ascend in every plane, in planes large enough that a window's read call
// costs little beside their bytes, is read in windows (no more than a
// plane, at least 256 KiB, no more than the packed data); rows out of order
// load the packed data whole; the header alone counts the whole. A read
// given exactly that runs, a byte less is refused, into memory and by
// planes alike; and a write given exactly what it counts runs, a byte less
// is refused.
TEST(MemoryLimit, AReadOrWriteGivenExactlyItsNeedsRunsAndAByteLessIsRefused) {
  testsupport::TempDir dir;
  struct File {
    const char* name;
    std::vector<uint8_t> bytes;
    bool descending;
    uint64_t packed;  // what the read holds of the packed data
  };
  constexpr uint16_t Columns = 100, Rows = 1000, Planes = 30;
  const uint64_t plane = uint64_t{Columns} * Rows;
  const uint64_t tables = uint64_t{Rows} * Planes * 8;
  const uint64_t packedData = uint64_t{Rows} * Planes * (Columns + 2);
  ASSERT_GT(packedData, uint64_t{256} << 10);
  const File files[] = {
      {"rows ascending: windows", LiteralRows(Columns, Rows, Planes, false), false,
       uint64_t{256} << 10},
      {"rows descending: the whole", LiteralRows(Columns, Rows, Planes, true), true, packedData},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.File("f.sgi");
    ASSERT_TRUE(testsupport::WriteBytes(path, f.bytes));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    sgi_header header{};
    ASSERT_EQ(sgi_read_header_fd(fd, &header, nullptr), SGI_OK);
    const off_t before = lseek(fd, 0, SEEK_CUR);
    EXPECT_EQ(sgi_read_needs_fd(fd, &header, 0), plane + tables + f.packed);
    EXPECT_EQ(sgi_read_needs_fd(fd, &header, 1), plane + tables + f.packed + Planes * plane);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), before);
    close(fd);
    // Without the file, the whole packed data (the file's bytes past the
    // tables, and the tables' own count of the file).
    EXPECT_EQ(sgi_read_needs(&header, 0), plane + tables + f.bytes.size());

    std::vector<uint8_t> memory(Planes * plane);
    const sgi_pixels target{memory.data(), memory.size(), SGI_PLANAR, 0, 0};
    const uint64_t needs = plane + tables + f.packed + Planes * plane;
    for (const uint64_t limit : {needs, needs - 1}) {
      sgi_read_options options{};
      options.max_memory = static_cast<size_t>(limit);
      sgi_error error{};
      EXPECT_EQ(sgi_read_ex(nullptr, path.c_str(), &target, nullptr, &options, nullptr, &error),
                limit == needs ? SGI_OK : SGI_ERR_TOO_LARGE)
          << limit << ": " << error.message;
      options.max_memory = static_cast<size_t>(limit - Planes * plane);
      EXPECT_EQ(sgi_read_planes_ex(nullptr, path.c_str(), Visit, nullptr, nullptr, &options,
                                   nullptr, &error),
                limit == needs ? SGI_OK : SGI_ERR_TOO_LARGE)
          << limit << ": " << error.message;
    }
    // Plane 0's top row, from where its layout put it.
    const uint32_t top = f.descending ? 0 : Rows - 1;
    EXPECT_EQ(memory[0], static_cast<uint8_t>(top * 7));
    EXPECT_EQ(memory[1], static_cast<uint8_t>(top * 7 + 1));
  }
  // A file whose length the system cannot tell (a pipe): the whole 2 GiB.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  sgi_header piped{};
  piped.storage = 1;
  piped.bpc = 1;
  piped.columns = Columns;
  piped.rows = Rows;
  piped.planes = Planes;
  piped.file_size = -1;
  EXPECT_EQ(sgi_read_needs_fd(fds[0], &piped, 0), plane + tables + 0x7FFFFFFFull);
  close(fds[0]);
  close(fds[1]);

  // Writes: run-length and verbatim, 8 and 16 bits, one column too.
  struct Shape {
    int columns, rows, planes, depth;
  };
  for (const Shape shape : {Shape{300, 200, 3, 8}, Shape{120, 90, 4, 16}, Shape{1, 50, 2, 8}}) {
    const libtest::Planes image =
        libtest::MakePlanes(shape.columns, shape.rows, shape.planes, shape.depth, 4);
    const libtest::Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
    const sgi_image description = libtest::ImageOf(image, source);
    for (const int storage : {SGI_STORAGE_RLE, SGI_STORAGE_VERBATIM}) {
      SCOPED_TRACE(std::to_string(shape.columns) + " x " + std::to_string(shape.rows) + " x " +
                   std::to_string(shape.planes) + ", " + std::to_string(shape.depth) +
                   "-bit, storage " + std::to_string(storage));
      const uint64_t needs =
          sgi_write_needs(static_cast<uint64_t>(shape.columns), static_cast<uint64_t>(shape.rows),
                          static_cast<uint64_t>(shape.planes),
                          static_cast<uint64_t>(shape.depth / 8), storage == SGI_STORAGE_RLE);
      for (const uint64_t limit : {needs, needs - 1}) {
        sgi_write_options options{};
        options.storage = storage;
        options.max_memory = static_cast<size_t>(limit);
        sgi_error error{};
        EXPECT_EQ(sgi_write_ex(nullptr, dir.File("w.sgi").c_str(), &description, &options, nullptr,
                               &error),
                  limit == needs ? SGI_OK : SGI_ERR_TOO_LARGE)
            << limit << ": " << error.message;
      }
    }
  }
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
