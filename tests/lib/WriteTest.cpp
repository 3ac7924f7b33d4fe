// Writes: what is refused before anything is written or asked for, what a
// descriptor gets, the image name in the header, and a module that asks for
// fewer planes than the image has.
#if defined(SGIIMAGE_AVAILABLE)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using libtest::Buffer;
using libtest::Planes;

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Counts the planes asked for, and stops the write at the first.
int CountAndStop(void* user, int, void*, size_t) {
  ++*static_cast<int*>(user);
  return 1;
}

// Images too large for the module, or whose file would reach 2 GiB, are
// refused from their size: nothing is created and no plane is asked for.
// One plane less than 2 GiB gets as far as the first plane. A run-length
// file's length is known only once it is packed, so the size of a verbatim
// file refuses nothing there: the module takes such an image as far as its
// first plane, or refuses it itself when its blocks could not hold a plane.
TEST(Writes, ImagesTooLargeAreRefusedBeforeAnythingIsWrittenOrAsked) {
  struct Case {
    const char* name;
    int columns, rows, planes, depth;
    sgi_status status;
    const char* words;
    sgi_status runLength;  // what a run-length write of a size refused verbatim gives
  };
  const Case cases[] = {
      {"32768 x 1", 32768, 1, 1, 8, SGI_ERR_TOO_LARGE,
       "cannot write: too large: the image is 32768 x 1 pixels, larger than the module takes (at "
       "most 30000 x 30000)",
       SGI_ERR_TOO_LARGE},
      {"1 x 30001", 1, 30001, 1, 8, SGI_ERR_TOO_LARGE,
       "cannot write: too large: the image is 1 x 30001 pixels, larger than the module takes (at "
       "most 30000 x 30000)",
       SGI_ERR_TOO_LARGE},
      {"32768 planes", 1, 1, 32768, 8, SGI_ERR_TOO_LARGE,
       "cannot write: too large: the image has 32768 planes, more than the module takes (at most "
       "32767)",
       SGI_ERR_TOO_LARGE},
      {"30000 x 30000 x 3, 8 bits", 30000, 30000, 3, 8, SGI_ERR_TOO_LARGE,
       "cannot write: too large: 30000 x 30000 x 3 samples of 8 bits take 2700000512 bytes, and "
       "the module writes files below 2 GiB (2147483648 bytes): its file positions are 32-bit",
       SGI_ERR_CANCELLED},
      // 512 + 512 * 267 * 15709 is 2^31 exactly.
      {"a file of 2 GiB exactly", 512, 267, 15709, 8, SGI_ERR_TOO_LARGE,
       "cannot write: too large: 512 x 267 x 15709 samples of 8 bits take 2147483648 bytes, and "
       "the module writes files below 2 GiB (2147483648 bytes): its file positions are 32-bit",
       SGI_ERR_CANCELLED},
      {"16 bits, 2 planes of 30000 x 30000", 30000, 30000, 2, 16, SGI_ERR_TOO_LARGE,
       "cannot write: too large: 30000 x 30000 x 2 samples of 16 bits take 3600000512 bytes, and "
       "the module writes files below 2 GiB (2147483648 bytes): its file positions are 32-bit",
       SGI_ERR_REFUSED},
      {"one plane less", 512, 267, 15708, 8, SGI_ERR_CANCELLED, nullptr, SGI_ERR_CANCELLED},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
      SCOPED_TRACE(std::string(c.name) + (storage == SGI_STORAGE_RLE ? ", run-length" : ""));
      const bool refused =
          c.words != nullptr && (storage == SGI_STORAGE_VERBATIM || c.runLength == c.status);
      const sgi_status expected = storage == SGI_STORAGE_VERBATIM ? c.status : c.runLength;
      const sgi_image image{c.columns, c.rows, c.planes, c.depth, 0, sgi_pixels{}};
      const std::string path = dir.File("big.sgi");
      int asked = 0;
      sgi_error error{};
      EXPECT_EQ(sgi_write_planes(nullptr, path.c_str(), &image, CountAndStop, &asked, storage,
                                 nullptr, &error),
                expected)
          << error.message;
      if (refused) {
        EXPECT_EQ(std::string(error.message), c.words);
        EXPECT_EQ(asked, 0);
      } else {
        EXPECT_EQ(asked, expected == SGI_ERR_CANCELLED ? 1 : 0);
      }
      // The same answer before any sample is made.
      sgi_write_options options{};
      options.storage = storage;
      sgi_error checked{};
      EXPECT_EQ(sgi_write_check(nullptr, &image, &options, &checked), refused ? c.status : SGI_OK);
      if (refused) {
        EXPECT_EQ(std::string(checked.message), c.words);
      }
      EXPECT_TRUE(FolderEntries(dir.path()).empty());
      // To a descriptor: not a byte written.
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      if (refused) {
        std::vector<uint8_t> small(1);
        const sgi_image fromMemory{
            c.columns, c.rows, c.planes,
            c.depth,   0,      sgi_pixels{small.data(), small.size(), SGI_INTERLEAVED, 0, 0}};
        EXPECT_EQ(sgi_write_fd(nullptr, fd, &fromMemory, storage, nullptr, &error), c.status);
        EXPECT_EQ(std::string(error.message), c.words);
        struct stat status;
        ASSERT_EQ(fstat(fd, &status), 0);
        EXPECT_EQ(status.st_size, 0);
      }
      close(fd);
      std::filesystem::remove(path);
    }
  }
}

const std::vector<uint8_t> OldBytes(100000, 0xEE);

sgi_image SmallImage(const Buffer& source, const Planes& image) {
  return libtest::ImageOf(image, source);
}

// A descriptor open for appending is refused before a byte is written; a
// longer file is cut to the length written, so the file holds what a write
// by path makes.
TEST(Writes, DescriptorsAreRefusedWhenAppendingAndCutToTheLengthWritten) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(37, 21, 3, 8, 9);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = SmallImage(source, image);
  for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
    SCOPED_TRACE(storage);
    const std::string reference = dir.File("reference.sgi");
    ASSERT_EQ(sgi_write(nullptr, reference.c_str(), &description, storage, nullptr, nullptr),
              SGI_OK);
    const std::vector<uint8_t> expected = testsupport::ReadBytes(reference);
    ASSERT_LT(expected.size(), OldBytes.size());

    const std::string path = dir.File("old.sgi");
    ASSERT_TRUE(testsupport::WriteBytes(path, OldBytes));
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sgi_error error{};
    EXPECT_EQ(sgi_write_fd(nullptr, fd, &description, storage, nullptr, &error),
              SGI_ERR_DESCRIPTOR);
    EXPECT_EQ(std::string(error.message),
              "cannot write to descriptor " + std::to_string(fd) +
                  ": it is open for appending (O_APPEND), so the header cannot be put at its "
                  "first byte");
    int asked = 0;
    EXPECT_EQ(sgi_write_planes_ex_fd(nullptr, fd, &description, CountAndStop, &asked, nullptr,
                                     nullptr, &error),
              SGI_ERR_DESCRIPTOR);
    EXPECT_EQ(asked, 0);
    close(fd);
    EXPECT_EQ(testsupport::ReadBytes(path), OldBytes);

    // A longer file, written over through the old call and the new.
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sgi_write_fd(nullptr, fd, &description, storage, nullptr, &error), SGI_OK)
        << error.message;
    EXPECT_EQ(testsupport::ReadBytes(path), expected);
    ASSERT_TRUE(testsupport::WriteBytes(path, OldBytes));
    sgi_write_options options{};
    options.storage = storage;
    EXPECT_EQ(sgi_write_ex_fd(nullptr, fd, &description, &options, nullptr, &error), SGI_OK);
    EXPECT_EQ(testsupport::ReadBytes(path), expected);
    close(fd);
  }
}

// The name the header stores: the caller's, cut to 79 bytes, or the
// module's own text; only those 80 bytes differ from a write without one.
TEST(Writes, TheImageNameGoesIntoTheHeader) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(29, 13, 3, 16, 4, 32768);
  const Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source, 32768);
  const std::string longName(79, 'n');
  struct Case {
    const char* name;
    const char* imagename;
    std::string stored;
  };
  const Case cases[] = {
      {"a name", "pil_rgb8", "pil_rgb8"},
      {"79 bytes", longName.c_str(), longName},
      {"UTF-8", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"empty", "", ""},
      {"none", nullptr, ""},
  };
  for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
    const std::string plainPath = dir.File("plain.sgi");
    ASSERT_EQ(sgi_write(nullptr, plainPath.c_str(), &description, storage, nullptr, nullptr),
              SGI_OK);
    const std::vector<uint8_t> plain = testsupport::ReadBytes(plainPath);
    sgi_header plainHeader{};
    ASSERT_EQ(sgi_read_header(plainPath.c_str(), &plainHeader, nullptr), SGI_OK);
    // Unasked, the library's files carry no name.
    ASSERT_STREQ(plainHeader.imagename, "");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (storage == SGI_STORAGE_RLE ? ", run-length" : ""));
      sgi_write_options options{};
      options.storage = storage;
      options.imagename = c.imagename;
      const std::string path = dir.File("named.sgi");
      sgi_error error{};
      ASSERT_EQ(sgi_write_ex(nullptr, path.c_str(), &description, &options, nullptr, &error),
                SGI_OK)
          << error.message;
      const std::vector<uint8_t> bytes = testsupport::ReadBytes(path);
      ASSERT_EQ(bytes.size(), plain.size());
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i < 24 || i >= 104) {
          ASSERT_EQ(bytes[i], plain[i]) << "byte " << i;
        }
      }
      const std::string& stored = c.stored;
      for (size_t i = 24; i < 104; ++i) {
        const size_t at = i - 24;
        EXPECT_EQ(bytes[i], at < stored.size() ? static_cast<uint8_t>(stored[at]) : 0)
            << "byte " << i;
      }
      sgi_info info{};
      ASSERT_EQ(sgi_describe(nullptr, path.c_str(), &info, &error), SGI_OK);
      EXPECT_EQ(std::string(info.imagename), stored);

      // To a descriptor, over a longer file: the same bytes.
      ASSERT_TRUE(testsupport::WriteBytes(path, OldBytes));
      const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(sgi_write_ex_fd(nullptr, fd, &description, &options, nullptr, &error), SGI_OK);
      close(fd);
      EXPECT_EQ(testsupport::ReadBytes(path), bytes);
    }
  }
}

// A name the field cannot hold whole is refused, never cut (a cut could
// fall inside a character), and nothing is written.
TEST(Writes, ANameLongerThanTheFieldIsRefused) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(3, 2, 1, 8, 4);
  const Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  // 78 bytes, then a two-byte character: 80 bytes.
  const std::string name = std::string(78, 'a') + "\xc3\xa9";
  sgi_write_options options{};
  options.imagename = name.c_str();
  const std::string path = dir.File("long.sgi");
  sgi_error error{};
  EXPECT_EQ(sgi_write_ex(nullptr, path.c_str(), &description, &options, nullptr, &error),
            SGI_ERR_ARGUMENT);
  EXPECT_NE(std::string(error.message).find("80 bytes"), std::string::npos) << error.message;
  EXPECT_FALSE(testsupport::FileExists(path));
  EXPECT_EQ(sgi_write_check(nullptr, &description, &options, &error), SGI_ERR_ARGUMENT);
}

// A module that asks for plane 0 only, or hands over plane 0 only: the
// library says so, and a write by path leaves nothing behind.
TEST(Writes, AModuleThatStopsAfterOnePlaneIsReported) {
  sgi_module* shortModule = nullptr;
  sgi_error error{};
  ASSERT_EQ(sgi_module_load(SGI_SHORT_MODULE, &shortModule, &error), SGI_OK) << error.message;
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(16, 8, 3, 8, 2);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  const std::string path = dir.File("short.sgi");
  for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
    SCOPED_TRACE(storage);
    EXPECT_EQ(sgi_write(shortModule, path.c_str(), &description, storage, nullptr, &error),
              SGI_ERR_MODULE);
    EXPECT_EQ(std::string(error.message),
              "cannot write " + path + ": the module asked for 1 of 3 planes");
    EXPECT_TRUE(FolderEntries(dir.path()).empty());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sgi_write_fd(shortModule, fd, &description, storage, nullptr, &error),
              SGI_ERR_MODULE);
    close(fd);
    std::filesystem::remove(path);
  }
  // The read side: the real module wrote the file, the short one reads it.
  ASSERT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
            SGI_OK);
  std::vector<uint8_t> memory(16 * 8 * 3);
  const sgi_pixels target{memory.data(), memory.size(), SGI_PLANAR, 0, 0};
  EXPECT_EQ(sgi_read(shortModule, path.c_str(), &target, nullptr, nullptr, &error), SGI_ERR_MODULE);
  EXPECT_EQ(std::string(error.message),
            "cannot read " + path + ": the module handed over 1 of 3 planes");
  sgi_module_unload(shortModule);
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
