// fork while another thread reads: each child reads and writes at once and
// exits, none waits for a lock that the reading thread held at the fork.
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

// What a child does: read the parent's file, write it anew, read that back.
int ChildWork(const std::string& input, const std::string& output, const Planes& image) {
#if defined(SGI_UNDER_TSAN)
  // The thread sanitizer cannot follow a child of a threaded process that
  // starts threads of its own: the child's module works on its own thread.
  setenv("SGI_THREADS", "1", 1);
#endif
  std::vector<uint8_t> memory(static_cast<size_t>(image.columns) * image.rows * image.planes);
  const sgi_pixels target{memory.data(), memory.size(), SGI_PLANAR, 0, 0};
  if (sgi_read(nullptr, input.c_str(), &target, nullptr, nullptr, nullptr) != SGI_OK) return 10;
  sgi_image copy{image.columns, image.rows, image.planes, 8, 0, target};
  if (sgi_write(nullptr, output.c_str(), &copy, SGI_STORAGE_RLE, nullptr, nullptr) != SGI_OK)
    return 11;
  std::vector<uint8_t> back(memory.size());
  const sgi_pixels again{back.data(), back.size(), SGI_PLANAR, 0, 0};
  if (sgi_read(nullptr, output.c_str(), &again, nullptr, nullptr, nullptr) != SGI_OK) return 12;
  return back == memory ? 0 : 13;
}

// The children are given a minute each, far more than they need; one that
// has not exited by then waits for a lock it will never get.
TEST(Fork, ChildrenForkedWhileAnotherThreadReadsReadAndWrite) {
  testsupport::TempDir dir;
  const Planes image = libtest::MakePlanes(700, 500, 3, 8, 23);
  const Buffer source = libtest::BufferOf(image, SGI_PLANAR, 0, 0);
  const sgi_image description = libtest::ImageOf(image, source);
  const std::string input = dir.File("in.sgi");
  ASSERT_EQ(sgi_write(nullptr, input.c_str(), &description, SGI_STORAGE_RLE, nullptr, nullptr),
            SGI_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    std::vector<uint8_t> memory(source.bytes.size());
    const sgi_pixels target{memory.data(), memory.size(), SGI_PLANAR, 0, 0};
    while (!stop.load()) {
      if (sgi_read(nullptr, input.c_str(), &target, nullptr, nullptr, nullptr) == SGI_OK) ++reads;
    }
  });
  while (reads.load() < 2) std::this_thread::yield();

  constexpr int Children = 12;
  std::vector<pid_t> children;
  for (int i = 0; i < Children; ++i) {
    // Forked at different points of the reader's operations.
    std::this_thread::sleep_for(std::chrono::microseconds(700 * i));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ChildWork(input, dir.File("out" + std::to_string(i) + ".sgi"), image));
    children.push_back(child);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int finished = 0;
  for (const pid_t child : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "child " << child << " hung";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status)) << "child " << child;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << child;
    ++finished;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(finished, Children);
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
