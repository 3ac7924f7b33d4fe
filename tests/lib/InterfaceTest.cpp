// The image library's main paths: description, the quick test, reading
// through a callback's memory, descriptors, callbacks, threads, the module
// it loads and what it exports.
#if defined(SGIIMAGE_AVAILABLE)

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using libtest::Buffer;
using libtest::Planes;

// 16-bit samples run from 0 to 32768, which the header stores as pixmax.
std::string WriteImage(const testsupport::TempDir& dir, const std::string& name,
                       const Planes& image, int storage) {
  // The description built from this buffer carries a pointer into its bytes, so the buffer has to
  // live until the write returns.
  const Buffer source = libtest::BufferOf(image, SGI_INTERLEAVED, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source, image.depth == 16 ? 32768 : 0);
  const std::string path = dir.File(name);
  sgi_error error{};
  // An EXPECT is used because the ASSERT macros need a function returning void; after a failed
  // write the path is still returned and the test goes on.
  EXPECT_EQ(sgi_write(nullptr, path.c_str(), &description, storage, nullptr, &error), SGI_OK)
      << error.message;
  return path;
}

TEST(Interface, DescribesTheHeaderAndTheModulesView) {
  testsupport::TempDir dir;
  struct Case {
    int columns, rows, planes, depth, storage;
    int mode;
  };
  // The 9 x 1 case has two planes, so its expected dimension is 3 despite the single row, and its
  // expected mode is the RGB one.
  const Case cases[] = {{7, 5, 1, 8, SGI_STORAGE_RLE, SGI_MODE_GRAY},
                        {7, 5, 3, 8, SGI_STORAGE_VERBATIM, SGI_MODE_RGB},
                        {9, 1, 2, 16, SGI_STORAGE_RLE, SGI_MODE_RGB16},
                        {9, 4, 1, 16, SGI_STORAGE_VERBATIM, SGI_MODE_GRAY16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.planes) + " planes, " + std::to_string(c.depth) + " bits");
    const Planes image =
        libtest::MakePlanes(c.columns, c.rows, c.planes, c.depth, 1, c.depth == 16 ? 32768 : 0);
    const std::string path = WriteImage(dir, "d.sgi", image, c.storage);
    sgi_info info;
    // Every byte starts as 0x5A, so a field the call leaves unset cannot pass for a real answer,
    // notably the colormap expected to be 0.
    std::memset(&info, 0x5A, sizeof(info));
    sgi_error error{};
    ASSERT_EQ(sgi_describe(nullptr, path.c_str(), &info, &error), SGI_OK) << error.message;
    // The magic is the bytes 0x01 0xDA read with the high byte first: 1 * 256 + 218 = 474.
    EXPECT_EQ(info.magic, 474);
    EXPECT_EQ(info.storage, c.storage);
    EXPECT_EQ(info.bpc, c.depth / 8);
    EXPECT_EQ(info.dimension, c.planes == 1 ? (c.rows == 1 ? 1 : 2) : 3);
    EXPECT_EQ(info.xsize, c.columns);
    EXPECT_EQ(info.ysize, c.rows);
    EXPECT_EQ(info.zsize, c.planes);
    EXPECT_EQ(info.pixmax, c.depth == 16 ? 32768u : 255u);
    EXPECT_EQ(info.colormap, 0u);
    EXPECT_EQ(info.imagename[sizeof(info.imagename) - 1] == '\0' ||
                  std::strlen(info.imagename) < sizeof(info.imagename),
              true);
    EXPECT_EQ(info.file_size, static_cast<int64_t>(testsupport::ReadBytes(path).size()));
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.columns, c.columns);
    EXPECT_EQ(info.rows, c.rows);
    EXPECT_EQ(info.depth, c.depth);
    EXPECT_EQ(info.planes, c.planes);
    // The stride covers one plane's row, so the plane count does not enter: 9 columns of 16 bits
    // give 9 * 16 / 8 = 18 bytes, and 7 columns of 8 bits give 7 even with three planes.
    EXPECT_EQ(info.row_stride, c.columns * c.depth / 8);
    if (c.depth == 16) {
      EXPECT_EQ(info.sample_maximum, 32768);
    }
  }
}

TEST(Interface, HeaderNameIsHandedOverUpToItsFirstZero) {
  testsupport::TempDir dir;
  testsupport::HeaderFields h;
  h.xsize = 2;
  std::vector<uint8_t> bytes = testsupport::MakeHeader(h);
  const std::string name(79, 'q');  // no zero within its 80 bytes but the last
  // Only the 79 letters are copied, to byte 24 of the header, without a terminator; the 80th byte
  // stays as MakeHeader left it. Reading all 79 back shows that the name is not cut short.
  std::memcpy(bytes.data() + 24, name.data(), name.size());
  bytes.insert(bytes.end(), {1, 2});
  const std::string path = dir.File("named.sgi");
  ASSERT_TRUE(testsupport::WriteBytes(path, bytes));
  sgi_info info{};
  ASSERT_EQ(sgi_describe(nullptr, path.c_str(), &info, nullptr), SGI_OK);
  EXPECT_EQ(std::string(info.imagename), name);
  EXPECT_EQ(info.dimension, 3);
}

TEST(Interface, QuickTestAnswersForEveryKindOfFile) {
  testsupport::TempDir dir;
  const std::string sgi =
      WriteImage(dir, "a.sgi", libtest::MakePlanes(3, 3, 1, 8, 2), SGI_STORAGE_RLE);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int isSgi;
  };
  const Case cases[] = {{"an SGI file", testsupport::ReadBytes(sgi), 1},
                        {"its two magic bytes alone", {0x01, 0xDA}, 1},
                        {"one byte", {0x01}, 0},
                        {"empty", {}, 0},
                        {"the magic swapped", {0xDA, 0x01, 0, 1}, 0},
                        {"text", {'h', 'e', 'l', 'l', 'o'}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("q.bin");
    ASSERT_TRUE(testsupport::WriteBytes(path, c.bytes));
    // The answer starts at neither 0 nor 1, so a call that returns SGI_OK without setting it fails
    // the comparison. A file that is not SGI is still a successful call: the no is in the answer,
    // not in the status.
    int answer = -1;
    sgi_error error{};
    ASSERT_EQ(sgi_is_sgi(nullptr, path.c_str(), &answer, &error), SGI_OK) << error.message;
    EXPECT_EQ(answer, c.isSgi);
    // A no carries the module's reason: too short for the test, or not SGI.
    EXPECT_EQ(error.module_result, c.isSgi == 1 ? 0 : c.bytes.size() < 2 ? -39 : -30501);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Without this reset the answer of the call by path could pass for the descriptor call's own.
    answer = -1;
    ASSERT_EQ(sgi_is_sgi_fd(nullptr, fd, &answer, &error), SGI_OK);
    EXPECT_EQ(answer, c.isSgi);
    close(fd);
  }
}

// What ChooseMemory is told and what it records. A nonzero answer makes it refuse, and shortBy
// takes that many bytes off the size it offers. The memory belongs to this struct, which must
// therefore outlive the read that fills it.
struct Chosen {
  int calls = 0;
  sgi_info seen{};
  std::vector<uint8_t> memory;
  int answer = 0;
  size_t shortBy = 0;
};

// Offers planar memory with both strides 0, meaning no padding, once the library has described the
// image. The description is copied so that the test can look at it after the call. A nonzero
// return comes before any allocation and is expected to end the read with SGI_ERR_NO_MEMORY.
int ChooseMemory(void* user, const sgi_info* info, sgi_pixels* target) {
  auto* chosen = static_cast<Chosen*>(user);
  ++chosen->calls;
  chosen->seen = *info;
  if (chosen->answer != 0) return chosen->answer;
  // For 31 x 17 with 4 planes of 16 bits the full size is 31 * 17 * 4 * 2 = 4216 bytes, and 4215
  // with shortBy at 1. The target has to be filled in after this assign, because assign may move
  // the storage.
  chosen->memory.assign(
      sgi_image_bytes(info->columns, info->rows, info->planes, info->depth) - chosen->shortBy,
      libtest::Fill);
  *target = sgi_pixels{chosen->memory.data(), chosen->memory.size(), SGI_PLANAR, 0, 0};
  return 0;
}

TEST(Interface, ReadsIntoMemoryTheCallbackChoosesOnceDescribed) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(31, 17, 4, 16, 3, 32768);
  const std::string path = WriteImage(dir, "w.sgi", image, SGI_STORAGE_RLE);
  Chosen chosen;
  sgi_info info{};
  sgi_error error{};
  ASSERT_EQ(sgi_read_with(nullptr, path.c_str(), ChooseMemory, &chosen, &info, nullptr, &error),
            SGI_OK)
      << error.message;
  EXPECT_EQ(chosen.calls, 1);
  EXPECT_EQ(chosen.seen.planes, 4);
  EXPECT_EQ(chosen.seen.depth, 16);
  // This has to stop the test on a mismatch, since the loop below copies from the memory by
  // offsets computed from the image's sample count.
  ASSERT_EQ(chosen.memory.size(), 31u * 17 * 4 * 2);
  // Tight planar memory has the same order as Planes::samples, so sample i is at byte 2 * i. It is
  // copied out in the machine's own byte order.
  for (size_t i = 0; i < image.samples.size(); ++i) {
    uint16_t v;
    std::memcpy(&v, chosen.memory.data() + 2 * i, 2);
    ASSERT_EQ(v, image.samples[i]) << i;
  }

  Chosen refusing;
  refusing.answer = 1;
  EXPECT_EQ(sgi_read_with(nullptr, path.c_str(), ChooseMemory, &refusing, nullptr, nullptr, &error),
            SGI_ERR_NO_MEMORY);
  Chosen tooSmall;
  tooSmall.shortBy = 1;
  EXPECT_EQ(sgi_read_with(nullptr, path.c_str(), ChooseMemory, &tooSmall, nullptr, nullptr, &error),
            SGI_ERR_BUFFER_SIZE);
  // The size is expected to be refused before anything is written, so every byte still holds the
  // value ChooseMemory filled in.
  for (const uint8_t b : tooSmall.memory) ASSERT_EQ(b, libtest::Fill);
  EXPECT_EQ(sgi_read_with(nullptr, path.c_str(), nullptr, nullptr, nullptr, nullptr, &error),
            SGI_ERR_ARGUMENT);
}

// What Visit collects: the plane numbers in order of arrival and a copy of each plane's samples. A
// stopAfter of 0 lets the read run to its end.
struct Visits {
  std::vector<int> planes;
  std::vector<std::vector<uint16_t>> samples;
  int stopAfter = 0;
};

// Copies one plane into a tight vector, top row first, widening 8-bit samples so that both depths
// compare alike. Rows are found through rowStride, so bytes between rows are skipped.
int Visit(void* user, const sgi_info* info, int plane, const void* data, size_t rowStride) {
  auto* visits = static_cast<Visits*>(user);
  visits->planes.push_back(plane);
  std::vector<uint16_t> samples;
  for (int y = 0; y < info->rows; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(data) + static_cast<size_t>(y) * rowStride;
    for (int x = 0; x < info->columns; ++x) {
      uint16_t v = row[x];
      // At 16 bits this replaces the single byte taken above, since the sample then starts at byte
      // 2 * x.
      if (info->depth == 16) std::memcpy(&v, row + 2 * x, 2);
      samples.push_back(v);
    }
  }
  visits->samples.push_back(samples);
  // A nonzero return asks the library to stop. With stopAfter at 2 the first plane gives 1 >= 2,
  // false, and the second gives 2 >= 2, true, so two planes are recorded.
  return visits->stopAfter != 0 && static_cast<int>(visits->planes.size()) >= visits->stopAfter;
}

TEST(Interface, VisitorSeesEachPlaneWhereTheModuleLeftIt) {
  testsupport::TempDir dir;
  for (const int depth : {8, 16}) {
    SCOPED_TRACE(std::to_string(depth) + " bits");
    const Planes image = libtest::MakePlanes(19, 7, 4, depth, 21, depth == 16 ? 32768 : 0);
    const std::string path = WriteImage(dir, "v.sgi", image, SGI_STORAGE_RLE);
    Visits visits;
    sgi_info info{};
    sgi_error error{};
    ASSERT_EQ(sgi_read_planes(nullptr, path.c_str(), Visit, &visits, &info, nullptr, &error),
              SGI_OK)
        << error.message;
    EXPECT_EQ(visits.planes, (std::vector<int>{0, 1, 2, 3}));
    for (int p = 0; p < 4; ++p) {
      for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 19; ++x) {
          const uint16_t want = image.At(p, y, x);
          ASSERT_EQ(visits.samples[p][static_cast<size_t>(y * 19 + x)], want);
        }
      }
    }
    Visits stopping;
    stopping.stopAfter = 2;
    EXPECT_EQ(sgi_read_planes(nullptr, path.c_str(), Visit, &stopping, nullptr, nullptr, &error),
              SGI_ERR_CANCELLED);
    // The plane at which the visitor stopped is counted, and none may be delivered after it.
    EXPECT_EQ(stopping.planes.size(), 2u);
    EXPECT_EQ(sgi_read_planes(nullptr, path.c_str(), nullptr, nullptr, nullptr, nullptr, &error),
              SGI_ERR_ARGUMENT);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Visits byDescriptor;
    EXPECT_EQ(sgi_read_planes_fd(nullptr, fd, Visit, &byDescriptor, nullptr, nullptr, &error),
              SGI_OK);
    close(fd);
    // Reading through a descriptor must deliver the same samples in the same plane order as
    // reading by path.
    EXPECT_EQ(byDescriptor.samples, visits.samples);
  }
}

// Descriptors: read from the first byte whatever the position, written from
// the first byte, and descriptor 0 works like any other.
TEST(Interface, DescriptorsAreReadAndWrittenFromTheirFirstByte) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(20, 10, 3, 8, 4);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  const std::string path = dir.File("fd.sgi");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The junk leaves the position at 4. A write that started there would put the header behind
  // these four bytes, and the read below would not find it at the start.
  ASSERT_EQ(write(fd, "junk", 4), 4);
  sgi_error error{};
  ASSERT_EQ(sgi_write_fd(nullptr, fd, &description, SGI_STORAGE_RLE, nullptr, &error), SGI_OK)
      << error.message;
  // The position is moved into the middle of the file, so a read that began at the current
  // position would miss the header.
  ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
  Buffer target = libtest::MakeBuffer(image, SGI_PLANAR, 0, 0);
  ASSERT_EQ(sgi_read_fd(nullptr, fd, &target.pixels, nullptr, nullptr, &error), SGI_OK)
      << error.message;
  EXPECT_EQ(libtest::PlanesOf(target, 20, 10, 3, 8).samples, image.samples);

  // The same file as the standard input.
  const int saved = dup(0);  // -1 when the standard input is closed
  ASSERT_EQ(dup2(fd, 0), 0);
  Buffer again = libtest::MakeBuffer(image, SGI_INTERLEAVED, 0, 0);
  // The status is kept and checked only after descriptor 0 is put back: a failing ASSERT returns
  // from the test at once and would leave the later tests with this file as their standard input.
  const sgi_status status = sgi_read_fd(nullptr, 0, &again.pixels, nullptr, nullptr, &error);
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  } else {
    // Nothing was open on descriptor 0 before, so closing it restores that state.
    close(0);
  }
  ASSERT_EQ(status, SGI_OK) << error.message;
  EXPECT_EQ(libtest::PlanesOf(again, 20, 10, 3, 8).samples, image.samples);
  close(fd);
}

// The state behind both callbacks: the reported (done, total) pairs, how often cancelling was
// asked about, and the question at which to say yes, where 0 means never.
struct Progress {
  std::vector<std::pair<int32_t, int32_t>> calls;
  int cancelAt = 0;
  int asked = 0;
};

TEST(Interface, ProgressAndCancelReachTheCaller) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(40, 30, 3, 8, 6);
  const std::string path = WriteImage(dir, "p.sgi", image, SGI_STORAGE_RLE);
  Progress progress;
  // Lambdas without captures convert to plain function pointers, so their state travels through
  // the user pointer, the last member here.
  const sgi_callbacks callbacks{[](void* user, int32_t done, int32_t total) {
                                  static_cast<Progress*>(user)->calls.emplace_back(done, total);
                                },
                                [](void* user) {
                                  auto* p = static_cast<Progress*>(user);
                                  // With cancelAt at 0 the first test ends the expression and
                                  // nothing is counted. With cancelAt at 2 the first question
                                  // gives 1 >= 2 and returns 0, the second gives 2 >= 2 and
                                  // returns 1.
                                  return p->cancelAt != 0 && ++p->asked >= p->cancelAt ? 1 : 0;
                                },
                                &progress};
  Buffer target = libtest::MakeBuffer(image, SGI_INTERLEAVED, 0, 0);
  ASSERT_EQ(sgi_read(nullptr, path.c_str(), &target.pixels, nullptr, &callbacks, nullptr), SGI_OK);
  ASSERT_FALSE(progress.calls.empty());
  // The last report must say that all is done, and the loop below checks that the done count never
  // falls; equal neighbours are allowed.
  EXPECT_EQ(progress.calls.back().first, progress.calls.back().second);
  for (size_t i = 1; i < progress.calls.size(); ++i)
    EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);

  // The object is reset in place because the callbacks hold its address.
  progress = Progress{};
  progress.cancelAt = 2;
  sgi_error error{};
  EXPECT_EQ(sgi_read(nullptr, path.c_str(), &target.pixels, nullptr, &callbacks, &error),
            SGI_ERR_CANCELLED);
  EXPECT_EQ(error.module_result, -128);
  EXPECT_NE(std::string(error.message).find("cancelled"), std::string::npos);
}

// Two and more threads at once, reading and writing different files: every
// one gets its own image.
TEST(Interface, ThreadsAtOnceEachGetTheirImage) {
  testsupport::TempDir dir;
  constexpr int Threads = 6;
  std::vector<Planes> images;
  std::vector<std::string> paths;
  for (int t = 0; t < Threads; ++t) {
    // Each thread's image has its own size and seed, so one thread's result cannot pass for
    // another's: thread 0 has 50 x 40 with 1 plane, thread 5 has 55 x 35 with 1 + 5 % 4 = 2
    // planes.
    images.push_back(libtest::MakePlanes(50 + t, 40 - t, 1 + t % 4, 8, 100 + t));
    std::string name = std::to_string(t);
    name += ".sgi";
    paths.push_back(
        WriteImage(dir, name, images.back(), t % 2 ? SGI_STORAGE_RLE : SGI_STORAGE_VERBATIM));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because both vectors are complete before the first thread starts and
    // live until the joins.
    threads.emplace_back([&, t] {
      const Planes& image = images[t];
      for (int round = 0; round < 20; ++round) {
        Buffer target = libtest::MakeBuffer(image, SGI_PLANAR, 0, 0);
        if (sgi_read(nullptr, paths[t].c_str(), &target.pixels, nullptr, nullptr, nullptr) !=
                SGI_OK ||
            libtest::PlanesOf(target, image.columns, image.rows, image.planes, 8).samples !=
                image.samples) {
          ++failures;
        }
        // Threads 0 and 3 also write, from the buffer they have just read, so reads and writes
        // overlap. Each has its own copy file, written anew in every round.
        if (t % 3 == 0) {
          const std::string copy = paths[t] + ".copy";
          const sgi_image description = libtest::ImageOf(image, target);
          if (sgi_write(nullptr, copy.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr) !=
              SGI_OK) {
            ++failures;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Interface, LoadsTheModuleBesideItselfOrTheOneNamed) {
  const std::string library = SGIIMAGE_LIBRARY_PATH;
  // Everything before the last slash is the library's folder, where the default module is
  // expected.
  const std::string folder = library.substr(0, library.find_last_of('/'));
  EXPECT_EQ(std::string(sgi_default_module_path()), folder + "/libSGI.so");
  sgi_module* module = nullptr;
  sgi_error error{};
  ASSERT_EQ(sgi_module_load(nullptr, &module, &error), SGI_OK) << error.message;
  EXPECT_STREQ(sgi_module_path(module), sgi_default_module_path());
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(5, 5, 3, 8, 8);
  const std::string path = WriteImage(dir, "m.sgi", image, SGI_STORAGE_RLE);
  sgi_info info{};
  EXPECT_EQ(sgi_describe(module, path.c_str(), &info, &error), SGI_OK);
  EXPECT_EQ(info.planes, 3);
  // The property list as the module announces it, for the default module
  // and a loaded one alike.
  for (sgi_module* which : {static_cast<sgi_module*>(nullptr), module}) {
    sgi_module_properties properties{};
    ASSERT_EQ(sgi_module_describe(which, &properties, &error), SGI_OK) << error.message;
    EXPECT_EQ(properties.max_columns, 30000);
    EXPECT_EQ(properties.max_rows, 30000);
    for (const int mode : {SGI_MODE_GRAY, SGI_MODE_RGB, SGI_MODE_GRAY16, SGI_MODE_RGB16}) {
      // The modes are a bit set in which mode m is bit 1 << m, so the list is tested one bit at a
      // time.
      EXPECT_NE(properties.modes & (1u << mode), 0u) << "mode " << mode;
    }
    EXPECT_EQ(properties.modes & (1u << 2), 0u);
  }
  EXPECT_EQ(sgi_module_describe(module, nullptr, &error), SGI_ERR_ARGUMENT);
  // The handle is given up only after the last call that uses it.
  sgi_module_unload(module);
  // The one version, set in the top CMakeLists.txt, is the library's and
  // its header's.
  EXPECT_STREQ(sgi_version(), SGI_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(SGIIMAGE_VERSION_MAJOR) + "." + std::to_string(SGIIMAGE_VERSION_MINOR) +
                "." + std::to_string(SGIIMAGE_VERSION_PATCH),
            SGI_PROJECT_VERSION);
}

// The shared library exports the interface's functions and nothing else.
TEST(Interface, ExportsOnlyTheInterface) {
  // The single quotes keep a path with spaces in one piece for the shell that popen starts.
  const std::string command =
      std::string("nm -D --defined-only '") + SGIIMAGE_LIBRARY_PATH + "' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  int functions = 0;
  std::vector<std::string> others;
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The symbol's name is the last field of a line of nm, so "0000 T sgi_read" gives "sgi_read";
    // a line without a space is taken whole.
    const char* last = std::strrchr(text.c_str(), ' ');
    const std::string name = last != nullptr ? std::string(last + 1) : text;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The names allowed in the other branch are version labels, which nm lists among the
    // symbols.
    if (name.rfind("sgi_", 0) == 0) {
      ++functions;
    } else if (name != "SGIIMAGE_1" && name != "SGIIMAGE_1.1" && name != "SGIIMAGE_1.2" &&
               name != "SGIIMAGE_1.3" && name != "SGIIMAGE_1.4") {
      others.push_back(text);
    }
  }
  // Without this check a failed nm would show up only as a wrong count of functions.
  ASSERT_EQ(pclose(pipe), 0) << "nm failed";
  // The count is exact, so adding or removing an exported function means changing it here too.
  EXPECT_EQ(functions, 61);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(others.empty()) << others.front();
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
