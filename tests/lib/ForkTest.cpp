// fork while another thread reads: each child reads and writes at once and
// exits, none waits for a lock that the reading thread held at the fork,
// also while the library's own threads copy the reading thread's planes.
#if defined(SGIIMAGE_AVAILABLE)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/LibTestSupport.h"
#include "tests/support/TestSupport.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SGI_UNDER_TSAN 1
#endif
#endif

namespace {

using libtest::Buffer;
using libtest::Planes;

// What a child does: read the parent's file, write it anew, read that back,
// in the layout the parent reads.
int ChildWork(const std::string& input, const std::string& output, const Planes& image,
              int layout) {
#if defined(SGI_UNDER_TSAN)
  // The thread sanitizer cannot follow a child of a threaded process that
  // starts threads of its own: the child's module and copies work on its
  // own thread.
  setenv("SGI_THREADS", "1", 1);
  sgi_set_copy_threads(1);
#endif
  std::vector<uint8_t> memory(static_cast<size_t>(image.columns) * image.rows * image.planes);
  const sgi_pixels target{memory.data(), memory.size(), layout, 0, 0};
  if (sgi_read(nullptr, input.c_str(), &target, nullptr, nullptr, nullptr) != SGI_OK) return 10;
  sgi_image copy{image.columns, image.rows, image.planes, 8, 0, target};
  if (sgi_write(nullptr, output.c_str(), &copy, SGI_STORAGE_RLE, nullptr, nullptr) != SGI_OK)
    return 11;
  std::vector<uint8_t> back(memory.size());
  const sgi_pixels again{back.data(), back.size(), layout, 0, 0};
  if (sgi_read(nullptr, output.c_str(), &again, nullptr, nullptr, nullptr) != SGI_OK) return 12;
  return back == memory ? 0 : 13;
}

// Waits for a process until the deadline; false, with the process killed,
// when it has not exited by then.
bool WaitFor(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  pid_t done = 0;
  while ((done = waitpid(pid, status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done != 0) return true;
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

// The parent: one thread reads in a loop while this one forks children at
// different points of its operations. Its exit status: 0 when every child
// exited 0, else the number of children that did not.
int ForkWhileReading(const std::string& input, const testsupport::TempDir& dir, const Planes& image,
                     size_t bytes, int layout) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    std::vector<uint8_t> memory(bytes);
    const sgi_pixels target{memory.data(), memory.size(), layout, 0, 0};
    while (!stop.load()) {
      if (sgi_read(nullptr, input.c_str(), &target, nullptr, nullptr, nullptr) == SGI_OK) ++reads;
    }
  });
  while (reads.load() < 2) std::this_thread::yield();
  constexpr int Children = 12;
  std::vector<pid_t> children;
  for (int i = 0; i < Children; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(700 * i));
    const pid_t child = fork();
    if (child == 0)
      _exit(ChildWork(input, dir.File("out" + std::to_string(i) + ".sgi"), image, layout));
    if (child > 0) children.push_back(child);
  }
  int failed = Children - static_cast<int>(children.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const pid_t child : children) {
    int status = 0;
    if (!WaitFor(child, deadline, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
  }
  stop = true;
  reader.join();
  return failed;
}

// The parent runs in a process of its own, so that a fork that never
// returns fails the test instead of hanging it. A minute is far more than
// the children need; one still running then waits for a lock it will never
// get.
void ExpectChildrenReadAndWrite(int columns, int rows, int layout) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(columns, rows, 3, 8, 23);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  const std::string input = dir.File("in.sgi");
  ASSERT_EQ(sgi_write(nullptr, input.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
            SGI_OK);
#if defined(SGI_UNDER_TSAN)
  // The thread sanitizer lets no child of a threaded process start threads:
  // this process forks the children itself.
  EXPECT_EQ(ForkWhileReading(input, dir, image, source.bytes.size(), layout), 0);
  return;
#endif
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) _exit(ForkWhileReading(input, dir, image, source.bytes.size(), layout));
  int status = 0;
  ASSERT_TRUE(
      WaitFor(parent, std::chrono::steady_clock::now() + std::chrono::seconds(120), &status))
      << "the forking process hung in fork";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "children that hung or failed";
}

TEST(Fork, ChildrenForkedWhileAnotherThreadReadsReadAndWrite) {
  ExpectChildrenReadAndWrite(700, 500, SGI_PLANAR);
}

// Interleaved reads of 13 MiB: the library's own threads copy each plane
// while the children are forked.
TEST(Fork, ChildrenForkedWhileTheLibrarysThreadsCopyReadAndWrite) {
  ExpectChildrenReadAndWrite(2400, 1900, SGI_INTERLEAVED);
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
