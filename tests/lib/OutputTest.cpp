// Output files by path: the file and its bytes afterwards, the links and
// the permission bits, the folder with nothing else in it, and a writer
// killed half-way.
#if defined(SGIIMAGE_AVAILABLE)

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using libtest::Buffer;
using libtest::Planes;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

bool IsLink(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// One small image and the bytes any write of it makes.
struct Small {
  Planes image = libtest::MakePlanes(21, 9, 3, 8, 17);
  Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  sgi_image description = libtest::ImageOf(image, source);
  std::vector<uint8_t> bytes;

  explicit Small(const testsupport::TempDir& dir) {
    const std::string path = dir.File("reference.sgi");
    EXPECT_EQ(sgi_write(nullptr, path.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
              SGI_OK);
    bytes = ReadBytes(path);
    std::filesystem::remove(path);
  }
};

const std::vector<uint8_t> Old = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

// The replaced file's permission bits stay; a new file gets those of a
// plain create under the process's mask.
TEST(Outputs, PermissionBitsOfAReplacedFileAreKept) {
  testsupport::TempDir dir;
  const Small small(dir);
  const std::string path = dir.File("out.sgi");
  for (const mode_t mode : {0640, 0755, 0600, 0444}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(WriteBytes(path, Old));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    sgi_error error{};
    ASSERT_EQ(
        sgi_write(nullptr, path.c_str(), &small.description, SGI_STORAGE_RLE, nullptr, &error),
        SGI_OK)
        << error.message;
    EXPECT_EQ(ModeOf(path), mode);
    EXPECT_EQ(ReadBytes(path), small.bytes);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out.sgi"});
    ::chmod(path.c_str(), 0644);
  }
  // The bits the file has when it is replaced, also when they changed while
  // the new file was written.
  ASSERT_TRUE(WriteBytes(path, Old));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct Change {
    const std::string* path;
    const Small* small;
  } change{&path, &small};
  const sgi_plane_source changeBits = [](void* user, int plane, void* data, size_t rowStride) {
    const auto* c = static_cast<const Change*>(user);
    if (plane == 0) ::chmod(c->path->c_str(), 0604);
    const Buffer& b = c->small->source;
    for (int y = 0; y < c->small->image.rows; ++y) {
      std::memcpy(static_cast<uint8_t*>(data) + static_cast<size_t>(y) * rowStride,
                  b.bytes.data() + static_cast<size_t>(plane) * b.planeStride + y * b.rowStride,
                  static_cast<size_t>(c->small->image.columns));
    }
    return 0;
  };
  ASSERT_EQ(sgi_write_planes(nullptr, path.c_str(), &small.description, changeBits, &change,
                             SGI_STORAGE_RLE, nullptr, nullptr),
            SGI_OK);
  EXPECT_EQ(ModeOf(path), 0604u);
  EXPECT_EQ(ReadBytes(path), small.bytes);
  for (const mode_t mask : {022, 077, 002}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove(path);
    const mode_t before = ::umask(mask);
    const sgi_status status =
        sgi_write(nullptr, path.c_str(), &small.description, SGI_STORAGE_RLE, nullptr, nullptr);
    ::umask(before);
    ASSERT_EQ(status, SGI_OK);
    EXPECT_EQ(ModeOf(path), 0666 & ~mask);
  }
}

// A symbolic link on the way is followed to the file it names: that file is
// replaced (or made, for a dangling link) and the link stays a link.
TEST(Outputs, LinksAreFollowedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const testsupport::TempDir&)> make;  // out.sgi and what it leads to
    const char* target;                                     // the file written, in the folder
    sgi_status status;
    int systemError;
  };
  const Case cases[] = {
      {"a link to a file",
       [](const testsupport::TempDir& dir) {
         WriteBytes(dir.File("real.sgi"), Old);
         ::symlink("real.sgi", dir.File("out.sgi").c_str());
       },
       "real.sgi", SGI_OK, 0},
      {"a chain of links, one absolute, one relative from its own folder",
       [](const testsupport::TempDir& dir) {
         std::filesystem::create_directory(dir.File("sub"));
         WriteBytes(dir.File("sub/real.sgi"), Old);
         ::symlink("real.sgi", dir.File("sub/link.sgi").c_str());
         ::symlink(dir.File("sub/link.sgi").c_str(), dir.File("out.sgi").c_str());
       },
       "sub/real.sgi", SGI_OK, 0},
      {"a dangling link",
       [](const testsupport::TempDir& dir) { ::symlink("new.sgi", dir.File("out.sgi").c_str()); },
       "new.sgi", SGI_OK, 0},
      {"a loop",
       [](const testsupport::TempDir& dir) {
         ::symlink("b.sgi", dir.File("out.sgi").c_str());
         ::symlink("out.sgi", dir.File("b.sgi").c_str());
       },
       nullptr, SGI_ERR_OPEN, ELOOP},
      {"a link to a folder",
       [](const testsupport::TempDir& dir) {
         std::filesystem::create_directory(dir.File("folder"));
         ::symlink("folder", dir.File("out.sgi").c_str());
       },
       nullptr, SGI_ERR_OPEN, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const Small small(dir);
    c.make(dir);
    const std::vector<std::string> before = Entries(dir.path());
    const std::string out = dir.File("out.sgi");
    sgi_error error{};
    EXPECT_EQ(sgi_write(nullptr, out.c_str(), &small.description, SGI_STORAGE_RLE, nullptr, &error),
              c.status)
        << error.message;
    EXPECT_TRUE(IsLink(out));
    if (c.status == SGI_OK) {
      EXPECT_EQ(ReadBytes(dir.File(c.target)), small.bytes);
      EXPECT_FALSE(IsLink(dir.File(c.target)));
      // The output's own account of where it went.
      sgi_output* output = nullptr;
      ASSERT_EQ(sgi_output_open(out.c_str(), 0, &output, &error), SGI_OK);
      EXPECT_EQ(std::filesystem::weakly_canonical(sgi_output_target(output)),
                std::filesystem::weakly_canonical(dir.File(c.target)));
      sgi_output_discard(output);
    } else {
      EXPECT_EQ(error.system_error, c.systemError);
    }
    std::vector<std::string> after = Entries(dir.path());
    const auto made = std::find(after.begin(), after.end(), std::string("new.sgi"));
    if (c.status == SGI_OK && made != after.end()) after.erase(made);
    EXPECT_EQ(after, before) << "something was left in the folder";
    if (std::filesystem::exists(dir.File("sub"))) {
      EXPECT_EQ(Entries(dir.File("sub")), (std::vector<std::string>{"link.sgi", "real.sgi"}));
    }
  }
}

// Any bytes, through the output itself: put in place by the commit, gone
// on a discard, never over an existing file when asked not to.
TEST(Outputs, TheOutputCommitsDiscardsAndRefusesToClobber) {
  testsupport::TempDir dir;
  const std::string path = dir.File("any.bin");
  const std::vector<uint8_t> fresh = {'n', 'e', 'w'};
  const auto writeAll = [](sgi_output* output, const std::vector<uint8_t>& bytes) {
    return ::write(sgi_output_fd(output), bytes.data(), bytes.size()) ==
           static_cast<ssize_t>(bytes.size());
  };
  struct Case {
    const char* name;
    bool existing;
    unsigned flags;
    bool commit;
    sgi_status status;
    bool replaced;
  };
  const Case cases[] = {
      {"commit over a file", true, 0, true, SGI_OK, true},
      {"commit of a new file", false, 0, true, SGI_OK, true},
      {"commit, durable", true, SGI_WRITE_SYNC, true, SGI_OK, true},
      {"discard", true, 0, false, SGI_OK, false},
      {"no clobber, new file", false, SGI_WRITE_NO_CLOBBER, true, SGI_OK, true},
      {"no clobber over a file", true, SGI_WRITE_NO_CLOBBER, true, SGI_ERR_OPEN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.existing) {
      ASSERT_TRUE(WriteBytes(path, Old));
    }
    sgi_output* output = nullptr;
    sgi_error error{};
    const sgi_status opened = sgi_output_open(path.c_str(), c.flags, &output, &error);
    if (opened != SGI_OK) {
      EXPECT_EQ(opened, c.status);
      EXPECT_EQ(error.system_error, EEXIST);
      EXPECT_EQ(output, nullptr);
    } else {
      EXPECT_GT(sgi_output_fd(output), 2);
      EXPECT_EQ(fcntl(sgi_output_fd(output), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      ASSERT_TRUE(writeAll(output, fresh));
      if (c.commit) {
        EXPECT_EQ(sgi_output_commit(output, &error), c.status) << error.message;
      } else {
        sgi_output_discard(output);
      }
    }
    if (c.replaced) {
      EXPECT_EQ(ReadBytes(path), fresh);
    } else if (c.existing) {
      EXPECT_EQ(ReadBytes(path), Old);
    } else {
      EXPECT_FALSE(testsupport::FileExists(path));
    }
    const std::vector<std::string> left = Entries(dir.path());
    EXPECT_EQ(left, testsupport::FileExists(path) ? std::vector<std::string>{"any.bin"}
                                                  : std::vector<std::string>{});
  }
  // A target made while a no-clobber output was open is not replaced.
  std::filesystem::remove(path);
  sgi_output* output = nullptr;
  ASSERT_EQ(sgi_output_open(path.c_str(), SGI_WRITE_NO_CLOBBER, &output, nullptr), SGI_OK);
  ASSERT_TRUE(writeAll(output, fresh));
  ASSERT_TRUE(WriteBytes(path, Old));
  sgi_error error{};
  EXPECT_EQ(sgi_output_commit(output, &error), SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, EEXIST);
  EXPECT_EQ(ReadBytes(path), Old);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"any.bin"});

  // What an output does not take: unknown flags, a folder, a socket (never
  // replaced by a plain file), a folder that is not there.
  EXPECT_EQ(sgi_output_open(path.c_str(), 64, &output, &error), SGI_ERR_ARGUMENT);
  EXPECT_EQ(sgi_output_open(dir.path().c_str(), 0, &output, &error), SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, EISDIR);
  const std::string socket = dir.File("socket");
  ASSERT_EQ(::mknod(socket.c_str(), S_IFSOCK | 0600, 0), 0);
  EXPECT_EQ(sgi_output_open(socket.c_str(), 0, &output, &error), SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, ENXIO);
  struct stat status {};
  ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(sgi_output_open(dir.File("none/x.bin").c_str(), 0, &output, &error), SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, ENOENT);
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"any.bin", "socket"}));
}

// Reads a FIFO to its end on a thread of its own, from before the writer
// opens it.
class FifoReader {
 public:
  explicit FifoReader(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
          bytes_.insert(bytes_.end(), buffer, buffer + n);
        ::close(fd);
      }
      done_ = true;
    });
  }
  // What the reader received, once the writer has finished: a writer that
  // never opened the FIFO is stood in for, so the reader ends either way.
  std::vector<uint8_t> Finish() {
    for (int tries = 0; !done_ && tries < 60000; ++tries) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    return bytes_;
  }
  ~FifoReader() {
    if (thread_.joinable()) Finish();
  }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct NodeCase {
  const char* name;
  bool fifo;     // else a character device with /dev/null's numbers
  bool viaLink;  // the output's path is a symbolic link to the node
  int storage;
};

const NodeCase NodeCases[] = {
    {"device, run-length", false, false, SGI_STORAGE_RLE},
    {"device, verbatim", false, false, SGI_STORAGE_VERBATIM},
    {"link to a device", false, true, SGI_STORAGE_RLE},
    {"FIFO, run-length", true, false, SGI_STORAGE_RLE},
    {"FIFO, verbatim", true, false, SGI_STORAGE_VERBATIM},
    {"link to a FIFO", true, true, SGI_STORAGE_RLE},
};

// A device or FIFO as a write's target is written where it is: the node
// stays (same inode, kind and numbers), nothing else appears beside it, and
// a FIFO's reader receives exactly the file a regular target would hold.
TEST(Outputs, DevicesAndFifosAreWrittenWhereTheyAre) {
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  for (const NodeCase& c : NodeCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const Small small(dir);
    std::vector<uint8_t> expected = small.bytes;
    if (c.storage == SGI_STORAGE_VERBATIM) {
      const std::string reference = dir.File("verbatim.sgi");
      ASSERT_EQ(
          sgi_write(nullptr, reference.c_str(), &small.description, c.storage, nullptr, nullptr),
          SGI_OK);
      expected = ReadBytes(reference);
      std::filesystem::remove(reference);
    }
    const std::string node = dir.File("node");
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, null.st_rdev), 0) << std::strerror(errno);
    }
    std::string path = node;
    if (c.viaLink) {
      path = dir.File("link");
      ASSERT_EQ(::symlink("node", path.c_str()), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(node.c_str(), &before), 0);
    const std::vector<std::string> entries = Entries(dir.path());

    std::unique_ptr<FifoReader> reader;
    if (c.fifo) reader = std::make_unique<FifoReader>(node);
    sgi_error error{};
    EXPECT_EQ(sgi_write(nullptr, path.c_str(), &small.description, c.storage, nullptr, &error),
              SGI_OK)
        << error.message;
    if (reader) {
      EXPECT_EQ(reader->Finish(), expected);
    }

    struct stat after {};
    ASSERT_EQ(::stat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    if (c.viaLink) {
      EXPECT_TRUE(IsLink(path));
    }
    EXPECT_EQ(Entries(dir.path()), entries);

    // The output itself: written bytes reach a FIFO's reader at the
    // commit; a discard writes none, and the node stays either way.
    for (const bool commit : {true, false}) {
      if (c.fifo) reader = std::make_unique<FifoReader>(node);
      sgi_output* output = nullptr;
      ASSERT_EQ(sgi_output_open(path.c_str(), 0, &output, &error), SGI_OK) << error.message;
      EXPECT_GT(sgi_output_fd(output), 2);
      EXPECT_EQ(std::string(sgi_output_target(output)), node);
      ASSERT_EQ(::write(sgi_output_fd(output), Old.data(), Old.size()),
                static_cast<ssize_t>(Old.size()));
      if (commit) {
        EXPECT_EQ(sgi_output_commit(output, &error), SGI_OK) << error.message;
      } else {
        sgi_output_discard(output);
      }
      if (reader) {
        EXPECT_EQ(reader->Finish(), commit ? Old : std::vector<uint8_t>());
      }
      ASSERT_EQ(::stat(node.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(Entries(dir.path()), entries);
    }
  }
}

// A FIFO whose reader has gone fails the commit with EPIPE, and the
// process gets no SIGPIPE from it.
TEST(Outputs, AFifoWhoseReaderLeftFailsTheCommit) {
  testsupport::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&fifo] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  sgi_output* output = nullptr;
  sgi_error error{};
  ASSERT_EQ(sgi_output_open(fifo.c_str(), 0, &output, &error), SGI_OK) << error.message;
  reader.join();
  ASSERT_EQ(::write(sgi_output_fd(output), Old.data(), Old.size()),
            static_cast<ssize_t>(Old.size()));
  EXPECT_EQ(sgi_output_commit(output, &error), SGI_ERR_IO);
  EXPECT_EQ(error.system_error, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  struct stat status {};
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

struct Blocking {
  int ready;  // written once the first plane is asked for
};

// Fills nothing: says it is ready, then waits to be killed.
int BlockForever(void* user, int, void*, size_t) {
  const char byte = 1;
  (void)!::write(static_cast<Blocking*>(user)->ready, &byte, 1);
  for (;;) ::pause();
}

bool UnnamedFilesIn(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void OnTerminate(int) {
  sgi_output_discard_all();
  _exit(3);
}

// A child writes over a file and is killed while the module waits for its
// first plane: the old file is intact and nothing else is in the folder.
// With SIGKILL nothing can clean up, so the new file must have no name yet;
// with SIGTERM the child's handler calls sgi_output_discard_all.
TEST(Outputs, AWriterKilledHalfWayLeavesNothingBehind) {
  testsupport::TempDir dir;
  const Small small(dir);
  const bool unnamed = UnnamedFilesIn(dir.path());
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // The thread sanitizer holds back a signal's handler in a child of a
  // threaded process that waits in pause(): SIGKILL only.
  const std::vector<int> signals = {SIGKILL};
#define SGI_SIGNALS_CHOSEN
#endif
#endif
#if !defined(SGI_SIGNALS_CHOSEN)
  const std::vector<int> signals = {SIGKILL, SIGTERM};
#endif
  for (const int signal : signals) {
    for (const int storage : {SGI_STORAGE_VERBATIM, SGI_STORAGE_RLE}) {
      SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") + ", storage " +
                   std::to_string(storage));
      if (signal == SIGKILL && !unnamed) {
        ADD_FAILURE() << "the folder " << dir.path() << " takes no unnamed files (O_TMPFILE)";
        continue;
      }
      const std::string path = dir.File("victim.sgi");
      ASSERT_TRUE(WriteBytes(path, Old));
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ends[0]);
        ::signal(SIGTERM, OnTerminate);
        Blocking blocking{ends[1]};
        sgi_write_planes(nullptr, path.c_str(), &small.description, BlockForever, &blocking,
                         storage, nullptr, nullptr);
        _exit(2);
      }
      ::close(ends[1]);
      char byte = 0;
      ASSERT_EQ(::read(ends[0], &byte, 1), 1) << "the child never reached its first plane";
      ::close(ends[0]);
      ASSERT_EQ(::kill(child, signal), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
      }
      EXPECT_EQ(ReadBytes(path), Old);
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"victim.sgi"});
    }
  }
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
