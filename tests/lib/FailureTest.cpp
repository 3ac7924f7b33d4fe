// Failures of the image library: each one a status, the module's own result
// code where the module reported it, words that say what failed, and
// nothing written outside the caller's memory or left on disk.
#if defined(SGIIMAGE_AVAILABLE)

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using libtest::Buffer;
using libtest::Planes;

// A small valid file written through the library.
std::vector<uint8_t> ValidFile(const testsupport::TempDir& dir, int storage, int planes = 3) {
  // The tests below count on these sizes: 23 x 11 one-byte samples are 253 bytes a plane, 759 for
  // the default three planes.
  const Planes image = libtest::MakePlanes(23, 11, planes, 8, 5);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  const std::string path = dir.File("valid.sgi");
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function that returns
  // void. The file stays in the folder as valid.sgi, and one test below reads it there by that
  // name.
  EXPECT_EQ(sgi_write(nullptr, path.c_str(), &description, storage, nullptr, nullptr), SGI_OK);
  return testsupport::ReadBytes(path);
}

// Overwrites four bytes in place, highest byte first, as SGI files store their numbers: 3 becomes
// 0, 0, 0, 3. The vector is not grown, so at + 4 must not exceed its size.
void PutBe32At(std::vector<uint8_t>* bytes, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*bytes)[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// Bare names, hidden files included, so that a leftover temporary file shows up. The iterator
// promises no order: sort the result before comparing more than one name.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// One damaged file and what reading it must report. The maker gets the test's folder because most
// damage starts from a file that ValidFile writes there. A module result of 0 stands for a failure
// that carries no code from the module.
struct BadFile {
  const char* name;
  std::function<std::vector<uint8_t>(const testsupport::TempDir&)> make;
  sgi_status status;
  int moduleResult;
  const char* words;  // in the message
  bool describes;     // the description succeeds: the fault lies in the planes
};

// Each case is written to disk, read and then described. The read must always fail; the
// description succeeds only where the header is sound and the damage lies behind it.
TEST(Failures, DamagedAndForeignFilesFailWithTheirCodeAndWords) {
  const BadFile cases[] = {
      {"empty file", [](const testsupport::TempDir&) { return std::vector<uint8_t>(); },
       SGI_ERR_TRUNCATED, -39, "truncated: the file is empty", false},
      {"PNG signature",
       [](const testsupport::TempDir&) {
         return std::vector<uint8_t>{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13};
       },
       SGI_ERR_NOT_SGI, -30501, "is not an SGI image", false},
      {"verbatim file cut inside its planes",
       [](const testsupport::TempDir& dir) {
         std::vector<uint8_t> bytes = ValidFile(dir, SGI_STORAGE_VERBATIM);
         // Leaves the 512-byte header whole and 100 of the first plane's 253 bytes, so the header
         // can still be described while the planes cannot be read.
         bytes.resize(512 + 100);
         return bytes;
       },
       SGI_ERR_TRUNCATED, -39, "truncated: the file ends inside its data", true},
      {"run-length start offset past the end",
       [](const testsupport::TempDir& dir) {
         std::vector<uint8_t> bytes = ValidFile(dir, SGI_STORAGE_RLE);
         // The table of row starts follows the 512-byte header with four bytes an entry, so this
         // is entry 5, at byte 532: row 5 of the first plane. Its new value points 1000 bytes past
         // the end of the file.
         PutBe32At(&bytes, 512 + 4 * 5, static_cast<uint32_t>(bytes.size() + 1000));
         return bytes;
       },
       SGI_ERR_CORRUPT, -30501, "damaged: a packet or offset lies outside the file or its row",
       true},
      {"colour map file",
       [](const testsupport::TempDir& dir) {
         std::vector<uint8_t> bytes = ValidFile(dir, SGI_STORAGE_VERBATIM);
         // Bytes 104 to 107 of the header hold the colormap field. The 3 put there is the number
         // the expected words repeat.
         PutBe32At(&bytes, 104, 3);
         return bytes;
       },
       SGI_ERR_BAD_HEADER, -30501, "unsupported colormap: colormap 3", false},
      {"wider than the module takes",
       [](const testsupport::TempDir&) {
         testsupport::HeaderFields h;
         h.xsize = 30001;
         h.ysize = 2;
         return testsupport::MakeHeader(h);
       },
       SGI_ERR_TOO_LARGE, 0,
       "too large: the image is 30001 x 2 pixels, larger than the module takes", false},
  };
  testsupport::TempDir dir;
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("bad.sgi");
    ASSERT_TRUE(testsupport::WriteBytes(path, c.make(dir)));
    // Exactly the 759 bytes that the 23 x 11 x 3 files need, so the cut file and the bad offset
    // get as far as their planes instead of failing with SGI_ERR_BUFFER_SIZE.
    std::vector<uint8_t> memory(23 * 11 * 3, libtest::Fill);
    const sgi_pixels target{memory.data(), memory.size(), SGI_INTERLEAVED, 0, 0};
    sgi_error error{};
    EXPECT_EQ(sgi_read(nullptr, path.c_str(), &target, nullptr, nullptr, &error), c.status)
        << libtest::Describe(error);
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.module_result, c.moduleResult);
    EXPECT_NE(std::string(error.message).find(c.words), std::string::npos) << error.message;
    EXPECT_NE(std::string(error.message).find(path), std::string::npos) << error.message;
    sgi_info info{};
    // Reuses the error record, so the checks of the read's error have to stay above this call.
    EXPECT_EQ(sgi_describe(nullptr, path.c_str(), &info, &error), c.describes ? SGI_OK : c.status);
    // Past the quick test, the header's fields are described even when the
    // module refuses the image.
    if (c.status != SGI_ERR_NOT_SGI && c.status != SGI_ERR_TRUNCATED) {
      // 474 is 0x01DA, the number an SGI file begins with. The condition leaves out both truncated
      // cases: the empty file has no fields to describe, and the cut file shares its status.
      EXPECT_EQ(info.magic, 474);
      EXPECT_GT(info.xsize, 0);
    }
  }
}

TEST(Failures, FilesThatCannotBeOpenedGiveTheSystemsReason) {
  testsupport::TempDir dir;
  sgi_error error{};
  sgi_info info{};
  const std::string missing = dir.File("missing.sgi");
  EXPECT_EQ(sgi_describe(nullptr, missing.c_str(), &info, &error), SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, ENOENT);
  EXPECT_EQ(error.module_result, 0);
  EXPECT_NE(std::string(error.message).find(std::strerror(ENOENT)), std::string::npos);
  // Starts at neither 0 nor 1, so the 0 checked below proves that the failing call set it.
  int isSgi = 7;
  EXPECT_EQ(sgi_is_sgi(nullptr, missing.c_str(), &isSgi, &error), SGI_ERR_OPEN);
  EXPECT_EQ(isSgi, 0);
  // 1000 is a valid number for a descriptor but is not open here, so the system answers EBADF. A
  // negative number is refused as an argument instead.
  EXPECT_EQ(sgi_describe_fd(nullptr, 1000, &info, &error), SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, EBADF);
  EXPECT_EQ(sgi_describe_fd(nullptr, -1, &info, &error), SGI_ERR_ARGUMENT);
  // A folder opens, but the module cannot read it.
  EXPECT_EQ(sgi_describe(nullptr, dir.path().c_str(), &info, &error), SGI_ERR_IO);
  EXPECT_EQ(error.module_result, -36);
}

// The caller's memory: every description that does not fit is refused
// before anything is written to it.
TEST(Failures, ReadTargetsThatDoNotFitAreRefusedUntouched) {
  testsupport::TempDir dir;
  // Called for the file it leaves in the folder; the bytes it returns are not needed.
  ValidFile(dir, SGI_STORAGE_RLE);  // 23 x 11, 3 planes
  const std::string path = dir.File("valid.sgi");
  const size_t tight = 23 * 11 * 3;
  struct Case {
    const char* name;
    // The size declared to the library, not the size of the allocation, which is 64 bytes larger.
    // A stride of 0 in the fields below asks for tight packing.
    size_t bytes;
    bool nullData;
    int layout;
    size_t rowStride, planeStride;
    sgi_status status;
  };
  // The last row needs no padding: rows 73 bytes apart need 10 * 73 + 69 = 799 bytes, and the case
  // offers 798. In the wrapping case the third plane would start at 2 * (SIZE_MAX / 2) = SIZE_MAX
  // - 1, so adding its 253 bytes overflows size_t. The cases with 10 * tight bytes have room to
  // spare, which leaves the stride as the only fault.
  const Case cases[] = {
      {"one byte short", tight - 1, false, SGI_INTERLEAVED, 0, 0, SGI_ERR_BUFFER_SIZE},
      {"padded rows, last row short", 23 * 3 * 11 + 10 * 4 - 1, false, SGI_INTERLEAVED, 23 * 3 + 4,
       0, SGI_ERR_BUFFER_SIZE},
      {"row stride below a row", 10 * tight, false, SGI_INTERLEAVED, 23 * 3 - 1, 0,
       SGI_ERR_ARGUMENT},
      {"planar row stride below a row", 10 * tight, false, SGI_PLANAR, 22, 0, SGI_ERR_ARGUMENT},
      {"plane stride below a row", 10 * tight, false, SGI_PLANAR, 0, 22, SGI_ERR_ARGUMENT},
      {"planar, last plane short", tight - 1, false, SGI_PLANAR, 0, 0, SGI_ERR_BUFFER_SIZE},
      {"unknown layout", tight, false, 2, 0, 0, SGI_ERR_ARGUMENT},
      {"null memory", tight, true, SGI_INTERLEAVED, 0, 0, SGI_ERR_ARGUMENT},
      {"stride that wraps", tight, false, SGI_PLANAR, 0, SIZE_MAX / 2, SGI_ERR_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 64 bytes past the declared size catch a write beyond the end as well as one inside it.
    // The null case allocates too, though its pointer is not passed on.
    std::vector<uint8_t> memory(c.bytes + 64, libtest::Fill);
    const sgi_pixels target{c.nullData ? nullptr : memory.data(), c.bytes, c.layout, c.rowStride,
                            c.planeStride};
    sgi_info info{};
    sgi_error error{};
    EXPECT_EQ(sgi_read(nullptr, path.c_str(), &target, &info, nullptr, &error), c.status)
        << error.message;
    EXPECT_EQ(error.module_result, 0);
    // The description arrives all the same, so the caller can size its memory.
    EXPECT_EQ(info.columns, 23);
    EXPECT_EQ(info.rows, 11);
    EXPECT_EQ(info.planes, 3);
    // ASSERT stops at the first changed byte instead of reporting every one of them.
    for (const uint8_t b : memory) ASSERT_EQ(b, libtest::Fill);
  }
  sgi_error error{};
  EXPECT_EQ(sgi_read(nullptr, path.c_str(), nullptr, nullptr, nullptr, &error), SGI_ERR_ARGUMENT);
  EXPECT_EQ(sgi_read(nullptr, nullptr, nullptr, nullptr, nullptr, &error), SGI_ERR_ARGUMENT);
}

TEST(Failures, ImagesTheWriterCannotTakeAreRefusedAndNothingIsCreated) {
  testsupport::TempDir dir;
  // Larger than the biggest size a case declares, 40000 bytes, so each declared size is really
  // there.
  std::vector<uint8_t> memory(64 * 1024, 0);
  struct Case {
    const char* name;
    int columns, rows, planes, depth, storage;
    size_t bytes;
    sgi_status status;
  };
  // The oversized cases declare enough bytes for their samples, so the refusal comes from the
  // dimension and not from the memory. 40000 and 32768 lie above 32767, the largest signed 16-bit
  // number; 30001 lies below it and is refused by the module's own limit. The last case needs 16 *
  // 16 * 3 * 2 = 1536 bytes and offers 1535.
  const Case cases[] = {
      {"depth 12", 4, 4, 1, 12, SGI_STORAGE_RLE, 64, SGI_ERR_ARGUMENT},
      {"no columns", 0, 4, 1, 8, SGI_STORAGE_RLE, 64, SGI_ERR_ARGUMENT},
      {"no planes", 4, 4, 0, 8, SGI_STORAGE_RLE, 64, SGI_ERR_ARGUMENT},
      {"rows past 16 bits", 1, 40000, 1, 8, SGI_STORAGE_RLE, 40000, SGI_ERR_TOO_LARGE},
      {"32768 columns", 32768, 1, 1, 8, SGI_STORAGE_VERBATIM, 32768, SGI_ERR_TOO_LARGE},
      {"32768 planes", 1, 1, 32768, 8, SGI_STORAGE_VERBATIM, 32768, SGI_ERR_TOO_LARGE},
      {"unknown storage", 4, 4, 1, 8, 2, 64, SGI_ERR_ARGUMENT},
      {"wider than the module takes", 30001, 1, 1, 8, SGI_STORAGE_RLE, 30001, SGI_ERR_TOO_LARGE},
      {"memory one byte short", 16, 16, 3, 16, SGI_STORAGE_RLE, 16 * 16 * 3 * 2 - 1,
       SGI_ERR_BUFFER_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sgi_image image{c.columns, c.rows, c.planes,
                    c.depth,   0,      sgi_pixels{memory.data(), c.bytes, SGI_INTERLEAVED, 0, 0}};
    const std::string path = dir.File("out.sgi");
    sgi_error error{};
    EXPECT_EQ(sgi_write(nullptr, path.c_str(), &image, c.storage, nullptr, &error), c.status)
        << error.message;
    // Nothing else is put in this folder, so it must be empty after each case: no out.sgi and no
    // temporary file either.
    EXPECT_TRUE(FolderEntries(dir.path()).empty());
  }
}

// A write that fails for any reason leaves the file that was there before
// as it was, and no hidden file beside it.
TEST(Failures, AFailedWriteByPathKeepsTheExistingFile) {
  testsupport::TempDir dir;
  const std::string path = dir.File("kept.sgi");
  const std::vector<uint8_t> before = {'o', 'l', 'd'};
  const Planes image = libtest::MakePlanes(300, 200, 3, 8, 11);
  const Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);

  // Cancelled half-way.
  ASSERT_TRUE(testsupport::WriteBytes(path, before));
  // Counts the library's questions: the first gets 0 and the write goes on, the second gets 1 and
  // cancels it. The lambda captures nothing, so that it converts to a plain function pointer, and
  // the count travels through the user pointer.
  int asked = 0;
  sgi_callbacks cancel{nullptr, [](void* user) { return ++*static_cast<int*>(user) >= 2 ? 1 : 0; },
                       &asked};
  sgi_error error{};
  EXPECT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, &cancel, &error),
            SGI_ERR_CANCELLED);
  EXPECT_EQ(error.module_result, -128);
  EXPECT_EQ(testsupport::ReadBytes(path), before);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"kept.sgi"});

  // The file-size limit, a real fault of the system, in a child process so
  // the limit stays there.
  for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // By default SIGXFSZ ends the process at the limit. Ignored, it lets the write itself fail,
      // which is the failure the library has to report.
      signal(SIGXFSZ, SIG_IGN);
      // Both storages pass 4096 bytes whatever the samples are: verbatim needs 180000 bytes for
      // them, and the run-length tables alone take 200 * 3 * 8 = 4800.
      const rlimit limit{4096, 4096};
      setrlimit(RLIMIT_FSIZE, &limit);
      sgi_error e{};
      const sgi_status s = sgi_write(nullptr, path.c_str(), &description, storage, nullptr, &e);
      // _exit leaves without running the destructor of dir, which the parent still uses, and
      // without flushing output buffers copied by the fork. A wrong outcome exits with 10 plus the
      // status, so that the parent's failure shows which status came back.
      _exit(s == SGI_ERR_IO && e.module_result == -36 ? 0 : 10 + static_cast<int>(s));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only for a child that exited by itself, so a child killed by a
    // signal has to stop the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "storage " << storage;
    EXPECT_EQ(testsupport::ReadBytes(path), before);
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"kept.sgi"});
  }

  // A folder where the file should go: the new file cannot take its place.
  const std::string folder = dir.File("folder.sgi");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  EXPECT_EQ(sgi_write(nullptr, folder.c_str(), &description, SGI_STORAGE_RLE, nullptr, &error),
            SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, EISDIR);
  // kept.sgi and the folder itself; a third entry would be a leftover of the failed write.
  EXPECT_EQ(FolderEntries(dir.path()).size(), 2u);

  const std::string nowhere = dir.File("no/such/folder.sgi");
  EXPECT_EQ(sgi_write(nullptr, nowhere.c_str(), &description, SGI_STORAGE_RLE, nullptr, &error),
            SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, ENOENT);
}

TEST(Failures, DescriptorsThatCannotTakeTheWrite) {
  const Planes image = libtest::MakePlanes(64, 64, 1, 8, 13);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  sgi_error error{};
  // A full device.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(sgi_write_fd(nullptr, full, &description, SGI_STORAGE_VERBATIM, nullptr, &error),
            SGI_ERR_IO);
  EXPECT_EQ(error.module_result, -36);
  // The system's reason for the failing write comes along, in words too.
  EXPECT_EQ(error.system_error, ENOSPC);
  EXPECT_NE(std::string(error.message).find(std::strerror(ENOSPC)), std::string::npos)
      << error.message;
  close(full);
  // A pipe, which cannot seek back to write the tables.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(sgi_write_fd(nullptr, ends[1], &description, SGI_STORAGE_RLE, nullptr, &error),
            SGI_ERR_IO);
  EXPECT_NE(std::string(error.message).find("cannot seek"), std::string::npos) << error.message;
  // Nor can a pipe be read from its first byte again: an SGI file's first
  // bytes, and the module's seek back to the header fails.
  const std::vector<uint8_t> header = testsupport::MakeHeader(testsupport::HeaderFields{});
  ASSERT_EQ(write(ends[1], header.data(), header.size()), static_cast<ssize_t>(header.size()));
  // Closed before the read, so that reading beyond the header finds the end of the data instead of
  // waiting for more.
  close(ends[1]);
  sgi_info info{};
  EXPECT_EQ(sgi_describe_fd(nullptr, ends[0], &info, &error), SGI_ERR_IO) << error.message;
  EXPECT_EQ(error.module_result, -36);
  close(ends[0]);
}

TEST(Failures, ModulesThatCannotBeLoaded) {
  testsupport::TempDir dir;
  // Any address that is not null will do, since it is only compared and never followed: the
  // nullptr below then proves that the failed load cleared it.
  sgi_module* module = reinterpret_cast<sgi_module*>(&dir);
  sgi_error error{};
  const std::string missing = dir.File("libSGI.so");
  EXPECT_EQ(sgi_module_load(missing.c_str(), &module, &error), SGI_ERR_MODULE_LOAD);
  EXPECT_EQ(module, nullptr);
  EXPECT_NE(std::string(error.message).find(missing), std::string::npos) << error.message;
  // A shared library that is not a module: it carries no property list.
  EXPECT_EQ(sgi_module_load(SGIIMAGE_LIBRARY_PATH, &module, &error), SGI_ERR_MODULE_LOAD);
  EXPECT_NE(std::string(error.message).find("property list"), std::string::npos) << error.message;
  EXPECT_EQ(sgi_module_load(nullptr, nullptr, &error), SGI_ERR_ARGUMENT);
}

// Each kind of callback throwing (which callbacks must not do): the call
// fails with SGI_ERR_CALLBACK naming the callback, and the module's
// operation is finished each time, so that many such throws leave the
// module's memory free and a read afterwards succeeds.
enum class Thrower { Progress, Cancel, Target, Visitor, Source };

// Not derived from std::exception, so a handler for the standard exceptions alone would let it
// through.
struct Thrown {};

void ThrowingProgress(void*, int32_t, int32_t) {
  throw Thrown{};
}
int ThrowingCancel(void*) {
  throw Thrown{};
}
int ThrowingTarget(void*, const sgi_info*, sgi_pixels*) {
  throw Thrown{};
}
int ThrowingVisitor(void*, const sgi_info*, int, const void*, size_t) {
  throw Thrown{};
}
int ThrowingSource(void*, int, void*, size_t) {
  throw Thrown{};
}
// Returns 0 to go on and keeps nothing, for the read that must succeed after the throws.
int KeepPlane(void*, const sgi_info*, int, const void*, size_t) {
  return 0;
}
// The 40 is the row count of the image in the test below, and the two must change together. Each
// plane is filled whole, rowStride bytes for every row.
int FillPlane(void*, int, void* data, size_t rowStride) {
  std::memset(data, 9, rowStride * 40);
  return 0;
}

TEST(Failures, ThrowingCallbacksFinishTheModulesOperation) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(300, 40, 3, 8, 5);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  const std::string input = dir.File("in.sgi");
  ASSERT_EQ(sgi_write(nullptr, input.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
            SGI_OK);
  const std::string output = dir.File("out.sgi");
  // The same size and layout as the source, so that the last read can be compared with it byte for
  // byte.
  std::vector<uint8_t> memory(source.bytes.size());
  const sgi_pixels target{memory.data(), memory.size(), SGI_PLANAR, 0, 0};
  const struct {
    Thrower kind;
    const char* words;
  } cases[] = {{Thrower::Progress, "the progress callback threw an exception"},
               {Thrower::Cancel, "the cancel callback threw an exception"},
               {Thrower::Target, "the target callback threw an exception"},
               {Thrower::Visitor, "the plane visitor threw an exception"},
               {Thrower::Source, "the plane source threw an exception"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Repeated so that anything an unfinished operation held would add up: progress and cancel
    // throw in two calls a round, the others in one, 140 throwing calls in all.
    for (int i = 0; i < 20; ++i) {
      // Zeroed each round, so that at most the one callback under test is set.
      sgi_callbacks callbacks{};
      if (c.kind == Thrower::Progress) callbacks.progress = ThrowingProgress;
      if (c.kind == Thrower::Cancel) callbacks.cancel = ThrowingCancel;
      sgi_error error{};
      sgi_status status = SGI_OK;
      switch (c.kind) {
        case Thrower::Progress:
        case Thrower::Cancel:
          status = sgi_read(nullptr, input.c_str(), &target, nullptr, &callbacks, &error);
          ASSERT_EQ(status, SGI_ERR_CALLBACK) << error.message;
          // The read was checked just above because this call replaces both its status and its
          // error; the checks after the switch see the write's.
          status =
              sgi_write(nullptr, output.c_str(), &description, SGI_STORAGE_RLE, &callbacks, &error);
          break;
        case Thrower::Target:
          status = sgi_read_with(nullptr, input.c_str(), ThrowingTarget, nullptr, nullptr, nullptr,
                                 &error);
          break;
        case Thrower::Visitor:
          status = sgi_read_planes(nullptr, input.c_str(), ThrowingVisitor, nullptr, nullptr,
                                   nullptr, &error);
          break;
        case Thrower::Source:
          status = sgi_write_planes(nullptr, output.c_str(), &description, ThrowingSource, nullptr,
                                    SGI_STORAGE_RLE, nullptr, &error);
          break;
      }
      ASSERT_EQ(status, SGI_ERR_CALLBACK) << error.message;
      EXPECT_NE(std::string(error.message).find(c.words), std::string::npos) << error.message;
    }
  }
  // Nothing is held: reads and writes go on as before.
  sgi_error error{};
  EXPECT_EQ(sgi_read(nullptr, input.c_str(), &target, nullptr, nullptr, &error), SGI_OK)
      << error.message;
  // The throwing reads may have left part of an image in this memory, so equality shows that the
  // last read filled all of it.
  EXPECT_EQ(memory, source.bytes);
  EXPECT_EQ(sgi_read_planes(nullptr, input.c_str(), KeepPlane, nullptr, nullptr, nullptr, &error),
            SGI_OK)
      << error.message;
  EXPECT_EQ(sgi_write_planes(nullptr, output.c_str(), &description, FillPlane, nullptr,
                             SGI_STORAGE_RLE, nullptr, &error),
            SGI_OK)
      << error.message;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  // The directory's order is not fixed, and the comparison needs one. Of the two names, out.sgi
  // comes from the write that just succeeded.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"in.sgi", "out.sgi"}));
}

TEST(Failures, EveryStatusHasItsOwnWords) {
  std::vector<std::string> seen;
  // Relies on the statuses being consecutive with SGI_ERR_CALLBACK last; one added after it would
  // not be visited.
  for (int s = SGI_OK; s <= SGI_ERR_CALLBACK; ++s) {
    const std::string text = sgi_status_text(s);
    EXPECT_FALSE(text.empty());
    // Looked up before it is added, so that a text is compared with the earlier statuses' and not
    // with itself.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
    seen.push_back(text);
  }
  EXPECT_STREQ(sgi_status_text(99), "unknown status");
  EXPECT_STREQ(sgi_module_result_text(-39),
               "truncated: the file ends inside its header, tables or data");
  EXPECT_STREQ(sgi_module_result_text(-1000000), "unknown failure");
  // The message is cut to fit its record, never past it.
  testsupport::TempDir dir;
  // 244 characters, under the usual limit of 255 for a file name, yet with the folder's path too
  // long for the message to hold in full.
  const std::string longPath = dir.File(std::string(240, 'n') + ".sgi");
  sgi_error error{};
  // Leaves no zero byte in the record, so the length found below comes from the terminator the
  // library wrote: in the very last byte, after a message that was cut.
  std::memset(error.message, 'x', sizeof(error.message));
  sgi_info info{};
  EXPECT_EQ(sgi_describe(nullptr, longPath.c_str(), &info, &error), SGI_ERR_OPEN);
  EXPECT_EQ(std::strlen(error.message), sizeof(error.message) - 1);
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
