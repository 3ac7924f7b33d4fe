// The library's copy team on its own: compiled into this test from its
// source (the library exports only its C interface), its two C functions
// under names of their own so that the built library's stay the ones the
// other tests call. A team that started more threads for an earlier copy
// runs a later, smaller one on just the threads it asks for: every piece
// once, no worker index at or above the copy's thread count, never more
// pieces at once than threads, and the copy done when Run returns.
#if defined(SGIIMAGE_AVAILABLE) && !defined(_WIN32)

#define sgi_set_copy_threads copyteamtest_set_copy_threads
#define sgi_copy_threads copyteamtest_copy_threads
#include "lib/CopyThreads.cpp"
#undef sgi_set_copy_threads
#undef sgi_copy_threads

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Seen {
  explicit Seen(int32_t pieces) : runs(static_cast<size_t>(pieces)) {}
  std::vector<std::atomic<int>> runs;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> highestWorker{-1};
};

TEST(CopyTeam, LaterCopiesOnFewerThreadsThanStartedRunOnThoseAlone) {
  sgiimage::CopyTeam team(6);
  const int counts[] = {6, 2, 1, 4, 6, 3, 2};
  for (const int threads : counts) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    constexpr int32_t pieces = 96;
    Seen seen(pieces);
    auto task = [&seen](int32_t piece, int32_t worker) {
      const int now = seen.inside.fetch_add(1) + 1;
      int most = seen.most.load();
      while (now > most && !seen.most.compare_exchange_weak(most, now)) {
      }
      int highest = seen.highestWorker.load();
      while (worker > highest && !seen.highestWorker.compare_exchange_weak(highest, worker)) {
      }
      // Long enough for every thread of the team to reach a piece.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      seen.runs[static_cast<size_t>(piece)].fetch_add(1);
      seen.inside.fetch_sub(1);
    };
    team.Run(pieces, threads, task);
    // Nothing of the copy runs after Run has returned.
    EXPECT_EQ(seen.inside.load(), 0);
    for (int32_t piece = 0; piece < pieces; ++piece) {
      ASSERT_EQ(seen.runs[static_cast<size_t>(piece)].load(), 1) << "piece " << piece;
    }
    EXPECT_LT(seen.highestWorker.load(), threads);
    EXPECT_LE(seen.most.load(), threads);
  }
}

}  // namespace

#endif
