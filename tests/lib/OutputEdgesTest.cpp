// Output files at the edges: existing files replaced as cp replaces them
// (other hard links, long names), hidden files of writers that were killed
// (a file system without unnamed files, made by a seccomp filter in a
// child), FIFOs whose reader never comes or never reads, sockets, and
// links to nothing.
#if defined(SGIIMAGE_AVAILABLE)

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/lib/NoUnnamedFiles.h"
#include "tests/support/TestSupport.h"

namespace {

using libtest::Buffer;
using libtest::Planes;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

const std::vector<uint8_t> Old = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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

// Runs body in a child process that sees no unnamed files; answers the
// child's exit status (body's answer), or -1 when the filter cannot be set,
// or 100 + the signal that ended it.
int WithoutUnnamedFiles(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!testsupport::RefuseUnnamedFiles()) _exit(99);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -2;
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  return code == 99 ? -1 : code;
}

bool FilterWorks() {
  return WithoutUnnamedFiles([] { return 0; }) == 0;
}

// An existing file with another hard link is not split: its one inode gets
// the new image, the other name with it; a file with one link is replaced
// by the rename as before. With and without unnamed files.
TEST(OutputEdges, AHardLinkedFileGetsTheNewImageInItsOneInode) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
    if (!unnamed && !FilterWorks()) GTEST_SKIP() << "no seccomp filter here";
    testsupport::TempDir dir;
    const Small small(dir);
    const std::string path = dir.File("out.sgi"), other = dir.File("other.sgi");
    ASSERT_TRUE(WriteBytes(path, Old));
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const auto write = [&] {
      sgi_error error{};
      const sgi_status status =
          sgi_write(nullptr, path.c_str(), &small.description, SGI_STORAGE_RLE, nullptr, &error);
      if (status != SGI_OK) ADD_FAILURE() << error.message;
      return status == SGI_OK ? 0 : 1;
    };
    ASSERT_EQ(unnamed ? write() : WithoutUnnamedFiles(write), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(ReadBytes(path), small.bytes);
    EXPECT_EQ(ReadBytes(other), small.bytes);
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"other.sgi", "out.sgi"}));

    // A write that fails leaves both names with the old bytes.
    ASSERT_TRUE(WriteBytes(path, Old));
    sgi_callbacks stop{};
    stop.cancel = [](void*) { return 1; };
    EXPECT_EQ(sgi_write(nullptr, path.c_str(), &small.description, SGI_STORAGE_RLE, &stop, nullptr),
              SGI_ERR_CANCELLED);
    EXPECT_EQ(ReadBytes(other), Old);
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"other.sgi", "out.sgi"}));
  }
}

// Existing outputs whose names are 239 to 255 bytes long are replaced: the
// hidden name the replacement passes through stays within the limit.
TEST(OutputEdges, NamesUpToTheLimitAreReplaced) {
  const bool filter = FilterWorks();
  for (const size_t length : {size_t{239}, size_t{247}, size_t{255}}) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (unnamed ? ", unnamed files" : ", no unnamed files"));
      if (!unnamed && !filter) continue;
      testsupport::TempDir dir;
      const Small small(dir);
      // A name of several-byte characters, so that a cut could fall inside one.
      std::string name;
      while (name.size() + 2 <= length - 4) name += "\xc3\xa9";
      while (name.size() < length - 4) name += "x";
      name += ".sgi";
      ASSERT_EQ(name.size(), length);
      const std::string path = dir.File(name);
      ASSERT_TRUE(WriteBytes(path, Old));
      const auto write = [&] {
        sgi_error error{};
        const sgi_status status =
            sgi_write(nullptr, path.c_str(), &small.description, SGI_STORAGE_RLE, nullptr, &error);
        if (status != SGI_OK) ADD_FAILURE() << error.message;
        return status == SGI_OK ? 0 : 1;
      };
      EXPECT_EQ(unnamed ? write() : WithoutUnnamedFiles(write), 0);
      EXPECT_EQ(ReadBytes(path), small.bytes);
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{name});
    }
  }
}

// A message longer than sgi_error holds keeps its reason whole: the cut
// falls inside the long folder name.
TEST(OutputEdges, ALongMessageKeepsItsReason) {
  testsupport::TempDir dir;
  const Small small(dir);
  const std::string missing = dir.File(std::string(200, 'd') + "/" + std::string(200, 'e'));
  sgi_error error{};
  EXPECT_EQ(sgi_write(nullptr, (missing + "/out.sgi").c_str(), &small.description, SGI_STORAGE_RLE,
                      nullptr, &error),
            SGI_ERR_OPEN);
  const std::string message = error.message;
  EXPECT_LT(message.size(), sizeof(error.message));
  EXPECT_EQ(message.rfind("cannot ", 0), 0u) << message;
  const std::string reason = std::string(": ") + std::strerror(ENOENT);
  ASSERT_GE(message.size(), reason.size());
  EXPECT_EQ(message.substr(message.size() - reason.size()), reason) << message;
  EXPECT_NE(message.find("..."), std::string::npos) << message;
}

// ---- hidden files of writers that are gone ----

struct Blocking {
  int ready;
};

int BlockForever(void* user, int, void*, size_t) {
  const char byte = 1;
  (void)!::write(static_cast<Blocking*>(user)->ready, &byte, 1);
  for (;;) ::pause();
}

std::string OwnStartTime() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string rest = text.substr(text.rfind(')') + 2);
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < rest.size()) {
    const size_t space = rest.find(' ', at);
    fields.push_back(rest.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return fields.size() > 19 ? fields[19] : std::string();  // the 22nd field
}

// A writer killed by SIGKILL where no unnamed files are to be had leaves
// its hidden file; the next output made in that folder removes it, and
// another boot's, but nothing else: not a live process's, not a link, not
// another user's file, not a name of another pattern.
TEST(OutputEdges, AKilledWritersHiddenFileIsRemovedByTheNextOutput) {
  if (!FilterWorks()) GTEST_SKIP() << "no seccomp filter here";
  testsupport::TempDir dir;
  const Small small(dir);
  const std::string path = dir.File("victim.sgi");
  ASSERT_TRUE(WriteBytes(path, Old));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    if (!testsupport::RefuseUnnamedFiles()) _exit(99);
    Blocking blocking{ends[1]};
    sgi_write_planes(nullptr, path.c_str(), &small.description, BlockForever, &blocking,
                     SGI_STORAGE_RLE, nullptr, nullptr);
    _exit(2);
  }
  ::close(ends[1]);
  char byte = 0;
  ASSERT_EQ(::read(ends[0], &byte, 1), 1) << "the child never reached its first plane";
  ::close(ends[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::vector<std::string> left = Entries(dir.path());
  ASSERT_EQ(left.size(), 2u) << "the killed writer's hidden file";
  const std::string leftover = left[0] == "victim.sgi" ? left[1] : left[0];
  EXPECT_EQ(leftover.rfind(".victim.sgi.sgiimage-" + std::to_string(child) + "-", 0), 0u)
      << leftover;
  EXPECT_EQ(ReadBytes(path), Old);

  // The killed writer's boot, and the mark of its machine and namespace.
  ASSERT_GT(leftover.size(), 24u);
  const std::string boot = leftover.substr(leftover.size() - 24, 8);
  const std::string host = leftover.substr(leftover.size() - 15, 8);
  const std::string otherBoot = boot == "00000000" ? "11111111" : "00000000";
  const std::string otherHost = host == "00000000" ? "11111111" : "00000000";
  const std::string place = boot + "-" + host;
  const std::string dead = ".dead.sgi.sgiimage-" + std::to_string(child) + "-1-" + place + "-";
  const std::string kept[] = {
      // This process, alive.
      ".mine.sgi.sgiimage-" + std::to_string(::getpid()) + "-" + OwnStartTime() + "-" + place +
          "-AbCdE1",
      // A link with a gone writer's name, and another user's file.
      dead + "Link01",
      dead + "Other1",
      // Another machine's or namespace's, which cannot be judged here.
      ".far.sgi.sgiimage-" + std::to_string(child) + "-1-" + otherBoot + "-" + otherHost +
          "-AbCdE1",
      // Names of other patterns.
      dead + "Short",
      ".sgiimage-" + std::to_string(child) + "-1-" + place + "-AbCdE1",
      "x.sgi.sgiimage-" + std::to_string(child) + "-1-" + place + "-AbCdE1",
      ".y.sgi.sgiimage-" + std::to_string(child) + "-1-" + boot + "-AbCdE1",
  };
  const std::string removed[] = {
      // This machine's, of an earlier boot.
      ".old.sgi.sgiimage-1-1-" + otherBoot + "-" + host + "-AbCdE1",
      // A gone writer's, and one whose pid now names another process.
      dead + "Gone01",
      ".reused.sgi.sgiimage-" + std::to_string(::getpid()) + "-1-" + place + "-AbCdE1",
  };
  for (const std::string& name : kept) {
    if (name == dead + "Link01") {
      ASSERT_TRUE(WriteBytes(dir.File("linked"), Old));
      ASSERT_EQ(::symlink("linked", dir.File(name).c_str()), 0);
    } else {
      ASSERT_TRUE(WriteBytes(dir.File(name), Old));
    }
  }
  ASSERT_EQ(::chown(dir.File(dead + "Other1").c_str(), 65534, 65534), 0);
  for (const std::string& name : removed) ASSERT_TRUE(WriteBytes(dir.File(name), Old));

  const std::string next = dir.File("next.sgi");
  EXPECT_EQ(WithoutUnnamedFiles([&] {
              return sgi_write(nullptr, next.c_str(), &small.description, SGI_STORAGE_RLE, nullptr,
                               nullptr) == SGI_OK
                         ? 0
                         : 1;
            }),
            0);
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  for (const char* name : {"linked", "next.sgi", "victim.sgi"}) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(dir.path()), expected);
  EXPECT_EQ(ReadBytes(dir.File("linked")), Old);
  EXPECT_EQ(ReadBytes(next), small.bytes);
}

// Without unnamed files, a discard, a failed write and a commit all leave
// the folder holding what it held, and nothing hidden.
TEST(OutputEdges, ADiscardWithoutUnnamedFilesLeavesNothing) {
  if (!FilterWorks()) GTEST_SKIP() << "no seccomp filter here";
  testsupport::TempDir dir;
  const Small small(dir);
  const std::string path = dir.File("out.sgi");
  ASSERT_TRUE(WriteBytes(path, Old));
  EXPECT_EQ(WithoutUnnamedFiles([&] {
              sgi_output* output = nullptr;
              if (sgi_output_open(path.c_str(), 0, &output, nullptr) != SGI_OK) return 1;
              if (::write(sgi_output_fd(output), "new", 3) != 3) return 2;
              // The hidden file is there until the discard.
              if (Entries(dir.path()).size() != 2) return 3;
              sgi_output_discard(output);
              if (Entries(dir.path()).size() != 1) return 4;
              sgi_callbacks stop{};
              stop.cancel = [](void*) { return 1; };
              if (sgi_write(nullptr, path.c_str(), &small.description, SGI_STORAGE_RLE, &stop,
                            nullptr) != SGI_ERR_CANCELLED) {
                return 5;
              }
              return 0;
            }),
            0);
  EXPECT_EQ(ReadBytes(path), Old);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out.sgi"});
}

// ---- FIFOs, sockets, links to nothing ----

// A FIFO that never gets a reader: the wait ends when the cancel question
// says so, and, without one, on a signal the process handles, even with a
// handler that asks for the interrupted call to be restarted. The commit's
// copy into a FIFO whose reader never reads ends the same way.
TEST(OutputEdges, TheWaitsOfAFifoEndOnCancelAndOnASignal) {
  testsupport::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  static std::atomic<bool> cancel{false};
  sgi_callbacks callbacks{};
  callbacks.cancel = [](void*) { return cancel.load() ? 1 : 0; };
  const auto cancelSoon = [] {
    cancel = false;
    return std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel = true;
    });
  };
  {
    std::thread canceller = cancelSoon();
    sgi_output* output = nullptr;
    sgi_error error{};
    EXPECT_EQ(sgi_output_open_ex(fifo.c_str(), 0, &callbacks, &output, &error), SGI_ERR_CANCELLED)
        << error.message;
    EXPECT_EQ(output, nullptr);
    canceller.join();
  }
  // A reader that opens and never reads: the commit's copy waits for room.
  const std::vector<uint8_t> lots(4 << 20, 7);
  {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    sgi_output* output = nullptr;
    sgi_error error{};
    ASSERT_EQ(sgi_output_open_ex(fifo.c_str(), 0, &callbacks, &output, &error), SGI_OK)
        << error.message;
    ASSERT_EQ(::write(sgi_output_fd(output), lots.data(), lots.size()),
              static_cast<ssize_t>(lots.size()));
    std::thread canceller = cancelSoon();
    EXPECT_EQ(sgi_output_commit(output, &error), SGI_ERR_CANCELLED) << error.message;
    canceller.join();
    ::close(reader);
  }
  // No cancel question: a signal (in a child, whose handler restarts calls).
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a reader that never reads" : "no reader");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct sigaction action {};
      action.sa_handler = [](int) {};
      action.sa_flags = SA_RESTART;
      sigaction(SIGUSR1, &action, nullptr);
      const int held = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      sgi_output* output = nullptr;
      sgi_error error{};
      sgi_status status = sgi_output_open(fifo.c_str(), 0, &output, &error);
      if (reader) {
        if (status != SGI_OK) _exit(3);
        if (::write(sgi_output_fd(output), lots.data(), lots.size()) !=
            static_cast<ssize_t>(lots.size())) {
          _exit(4);
        }
        status = sgi_output_commit(output, &error);
      }
      if (held >= 0) ::close(held);
      _exit(status == SGI_ERR_CANCELLED && error.system_error == EINTR ? 0 : 5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(child, SIGUSR1), 0);
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the signal did not end the wait";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  struct stat after {};
  ASSERT_EQ(::lstat(fifo.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
}

// SGI_WRITE_SYNC to targets that cannot be synced (a FIFO, the null
// device) is no failure: the bytes arrive.
TEST(OutputEdges, SyncToAFifoOrTheNullDeviceSucceeds) {
  testsupport::TempDir dir;
  const Small small(dir);
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer, sizeof(buffer))) > 0)
      received.insert(received.end(), buffer, buffer + n);
    if (fd >= 0) ::close(fd);
  });
  sgi_write_options options{};
  options.storage = SGI_STORAGE_RLE;
  options.flags = SGI_WRITE_SYNC;
  sgi_error error{};
  EXPECT_EQ(sgi_write_ex(nullptr, fifo.c_str(), &small.description, &options, nullptr, &error),
            SGI_OK)
      << error.message;
  reader.join();
  EXPECT_EQ(received, small.bytes);
  EXPECT_EQ(sgi_write_ex(nullptr, "/dev/null", &small.description, &options, nullptr, &error),
            SGI_OK)
      << error.message;
}

// Refusals with their words: a socket cannot be opened; with no clobbering
// a link to nothing is there already, and nothing is made at its end.
TEST(OutputEdges, SocketsAndLinksToNothingAreRefused) {
  testsupport::TempDir dir;
  const std::string socketPath = dir.File("socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  sgi_output* output = nullptr;
  sgi_error error{};
  EXPECT_EQ(sgi_output_open(socketPath.c_str(), 0, &output, &error), SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, ENXIO);
  EXPECT_NE(std::string(error.message).find("it is a socket, which cannot be opened"),
            std::string::npos)
      << error.message;
  ::close(listener);

  const std::string link = dir.File("link.sgi");
  ASSERT_EQ(::symlink("nowhere.sgi", link.c_str()), 0);
  error = sgi_error{};
  EXPECT_EQ(sgi_output_open(link.c_str(), SGI_WRITE_NO_CLOBBER, &output, &error), SGI_ERR_OPEN);
  EXPECT_EQ(error.system_error, EEXIST);
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"link.sgi", "socket"}));
  // Without the flag the link leads to the file that is made.
  ASSERT_EQ(sgi_output_open(link.c_str(), 0, &output, &error), SGI_OK) << error.message;
  EXPECT_EQ(sgi_output_commit(output, &error), SGI_OK) << error.message;
  EXPECT_TRUE(testsupport::FileExists(dir.File("nowhere.sgi")));
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
