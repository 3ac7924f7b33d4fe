// The worker pool on its own: every task of a batch runs exactly once, on as
// many threads as the pool announces, sized by the processors and
// SGI_THREADS, with nested and concurrent batches, a worker that cannot be
// started, and a fork.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Sgi/cores/WorkerPool.h"
#include "tests/support/TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SGI_UNDER_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define SGI_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SGI_UNDER_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SGI_UNDER_ASAN 1
#endif

namespace {

uint64_t ThisThread() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<uint64_t>(pthread_self());
#endif
}

void SetLimit(const char* value) {
  testsupport::SetThreadsVariable(value);
}

// What each task saw: how often it ran, on which thread, and whether that
// thread could take signals.
struct Record {
  explicit Record(int32_t count) : hits(static_cast<size_t>(count)), thread(hits.size()) {}
  std::vector<std::atomic<int32_t>> hits;
  std::vector<std::atomic<uint64_t>> thread;
  std::atomic<int32_t> signalsOpenOnWorker{0};
  uint64_t caller = ThisThread();

  static void Task(void* context, int32_t index) {
    auto* r = static_cast<Record*>(context);
    r->hits[static_cast<size_t>(index)].fetch_add(1);
    r->thread[static_cast<size_t>(index)] = ThisThread();
#if !defined(_WIN32)
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (ThisThread() != r->caller && !sigismember(&mask, SIGINT)) r->signalsOpenOnWorker++;
#endif
  }
  void ExpectEachOnce() const {
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "task " << i;
  }
  std::set<uint64_t> Threads() const {
    std::set<uint64_t> t;
    for (const auto& id : thread) t.insert(id.load());
    return t;
  }
};

// A batch of n tasks that each wait until all n have started: it completes
// only when n threads run it at once. The wait is bounded so that a pool
// with fewer threads fails the test instead of hanging it.
struct Rendezvous {
  int32_t expected = 0;
  std::atomic<int32_t> arrived{0};
  std::atomic<int32_t> metAll{0};
  std::set<uint64_t> threads;
  std::atomic<bool> busy{false};

  static void Task(void* context, int32_t) {
    auto* r = static_cast<Rendezvous*>(context);
    r->arrived.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r->arrived.load() < r->expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (r->arrived.load() >= r->expected) r->metAll.fetch_add(1);
    while (r->busy.exchange(true)) {
    }
    r->threads.insert(ThisThread());
    r->busy = false;
  }
};

class WorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StopWorkers();
    SetLimit(nullptr);
  }
  void TearDown() override {
    StopWorkers();
    SetLimit(nullptr);
  }
};

TEST(PoolSizing, ProcessorsCappedByTheVariable) {
  struct Case {
    int32_t processors;
    const char* limit;
    int32_t threads;
  } cases[] = {
      {8, nullptr, 8},
      {8, "1", 1},
      {8, "4", 4},
      {8, "8", 8},
      {8, "16", 8},  // a cap, never more than the processors
      {1, nullptr, 1},
      {1, "4", 1},
      {0, nullptr, 1},
      {-3, nullptr, 1},
      {200, nullptr, PoolThreadLimit},
      {200, "100", PoolThreadLimit},
      {200, "63", 63},
      {8, "007", 7},
      {8, "99999999999999999999999", 8},
      {200, "99999999999999999999999", PoolThreadLimit},
      // Ignored: not a whole number from 1 up.
      {8, "", 8},
      {8, "0", 8},
      {8, "00", 8},
      {8, "-2", 8},
      {8, "+2", 8},
      {8, " 2", 8},
      {8, "2 ", 8},
      {8, "2x", 8},
      {8, "two", 8},
      {8, "1.5", 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PoolSize(c.processors, c.limit), c.threads)
        << c.processors << " processors, SGI_THREADS " << (c.limit ? c.limit : "(unset)");
  }
}

TEST_F(WorkerPoolTest, EveryTaskRunsOnceOnAnyNumberOfThreads) {
  for (int32_t threads : {1, 2, 3, 8, 33, PoolThreadLimit}) {
    const int32_t live = StartWorkers(threads);
    EXPECT_EQ(live, threads - 1);
    for (int32_t count : {0, 1, 2, 3, 7, 64, 1000, 100003}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " tasks");
      Record r(count);
      RunTasks(Record::Task, &r, count);
      r.ExpectEachOnce();
      EXPECT_EQ(r.signalsOpenOnWorker.load(), 0);
      if (count > 0) {
        EXPECT_LE(r.Threads().size(), static_cast<size_t>(threads));
      }
    }
    StopWorkers();
    EXPECT_EQ(LiveWorkers(), 0);
  }
}

TEST_F(WorkerPoolTest, BatchRunsOnAsManyThreadsAsAnnounced) {
  for (int32_t threads : {2, 4, 9}) {
    StartWorkers(threads);
    // Twice: workers that finished one batch take part in the next.
    for (int round = 0; round < 2; ++round) {
      Rendezvous r;
      r.expected = threads;
      RunTasks(Rendezvous::Task, &r, threads);
      EXPECT_EQ(r.metAll.load(), threads) << threads << " threads, round " << round;
      EXPECT_EQ(r.threads.size(), static_cast<size_t>(threads));
      EXPECT_EQ(r.threads.count(ThisThread()), 1u);  // the caller works too
    }
    StopWorkers();
  }
}

// A batch handed to the workers alone runs while the caller is elsewhere:
// its tasks meet only when every worker runs one at once, so every sleeping
// worker is woken (one by the caller, each by another); the caller then
// takes what is left, and each task has run once when AwaitTasks returns.
// On a pool of one thread StartTasks runs the batch before it returns.
TEST_F(WorkerPoolTest, BatchStartedForTheWorkersRunsWhileTheCallerIsAway) {
  for (int32_t threads : {3, 5, 9}) {
    StartWorkers(threads);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(testing::Message() << threads << " threads, round " << round);
      // Long enough for every worker to stop spinning and sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Rendezvous r;
      r.expected = threads - 1;
      PoolBatch batch;
      StartTasks(&batch, Rendezvous::Task, &r, threads - 1, threads);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (r.metAll.load() < threads - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_EQ(r.metAll.load(), threads - 1) << "the workers did not all run the batch";
      AwaitTasks(&batch);
      EXPECT_EQ(r.threads.count(ThisThread()), 0u);
      Record each(1000);
      StartTasks(&batch, Record::Task, &each, 1000, threads);
      AwaitTasks(&batch);
      each.ExpectEachOnce();
    }
    StopWorkers();
  }
  SetLimit("1");
  Record alone(100);
  PoolBatch batch;
  StartTasks(&batch, Record::Task, &alone, 100);
  alone.ExpectEachOnce();
  EXPECT_EQ(alone.Threads(), std::set<uint64_t>{ThisThread()});
  AwaitTasks(&batch);
  EXPECT_EQ(LiveWorkers(), 0);
}

TEST_F(WorkerPoolTest, VariableSizesThePoolWhenItStarts) {
  const int32_t processors = UsableProcessors();
  struct Case {
    const char* limit;
    int32_t threads;
  } cases[] = {
      {"1", 1},
      {"2", processors < 2 ? processors : 2},
      {nullptr, PoolSize(processors, nullptr)},
      {"many", PoolSize(processors, nullptr)},
      {"0", PoolSize(processors, nullptr)},
      {"-1", PoolSize(processors, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "(unset)");
    StopWorkers();
    SetLimit(c.limit);
    EXPECT_EQ(PoolThreadCount(), c.threads);
    EXPECT_EQ(LiveWorkers(), 0);  // announcing starts nothing
    Record r(4096);
    RunTasks(Record::Task, &r, 4096);
    r.ExpectEachOnce();
    EXPECT_EQ(LiveWorkers(), c.threads - 1);
    if (c.threads == 1) {
      // No thread at all: the caller runs every task, in order.
      EXPECT_EQ(r.Threads(), std::set<uint64_t>{ThisThread()});
    }
    // The variable is read when the pool starts, not on every batch.
    SetLimit("1");
    EXPECT_EQ(PoolThreadCount(), c.threads);
  }
}

// A batch asked to run on fewer threads starts only that many workers, and
// later batches asking for more start the rest; workers already alive join
// any batch.
TEST_F(WorkerPoolTest, BatchStartsOnlyTheWorkersItAsksFor) {
  const int32_t threads = PoolSize(UsableProcessors(), nullptr);
  if (threads < 3) GTEST_SKIP() << "needs three usable processors";
  struct Case {
    int32_t asked;
    int32_t alive;  // workers afterwards
  } cases[] = {{1, 0},          {2, 1}, {2, 1}, {3, 2}, {2, 2}, {PoolThreadLimit, threads - 1},
               {1, threads - 1}};
  EXPECT_EQ(PoolThreadCount(), threads);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.asked << " threads asked");
    Record r(1000);
    RunTasks(Record::Task, &r, 1000, c.asked);
    r.ExpectEachOnce();
    EXPECT_EQ(LiveWorkers(), c.alive);
    if (c.alive == 0) {
      EXPECT_EQ(r.Threads(), std::set<uint64_t>{ThisThread()});
    }
    EXPECT_LE(r.Threads().size(), static_cast<size_t>(c.alive + 1));
  }
  // Retired workers keep the pool's size; the next batch starts only what it
  // asks for.
  RetireWorkers();
  EXPECT_EQ(LiveWorkers(), 0);
  Record r(1000);
  RunTasks(Record::Task, &r, 1000, 2);
  r.ExpectEachOnce();
  EXPECT_EQ(LiveWorkers(), 1);
}

TEST_F(WorkerPoolTest, SingleThreadRunsTasksInIndexOrder) {
  SetLimit("1");
  struct Order {
    std::vector<int32_t> seen;
    static void Task(void* context, int32_t index) {
      static_cast<Order*>(context)->seen.push_back(index);
    }
  } order;
  RunTasks(Order::Task, &order, 50);
  ASSERT_EQ(order.seen.size(), 50u);
  for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(order.seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(LiveWorkers(), 0);
}

struct Nested {
  std::deque<Record> inner;
  std::vector<std::atomic<uint64_t>> outerThread;
  static void Task(void* context, int32_t index) {
    auto* n = static_cast<Nested*>(context);
    n->outerThread[static_cast<size_t>(index)] = ThisThread();
    Record& r = n->inner[static_cast<size_t>(index)];
    r.caller = ThisThread();
    RunTasks(Record::Task, &r, static_cast<int32_t>(r.hits.size()));
  }
};

TEST_F(WorkerPoolTest, BatchInsideATaskRunsOnThatTasksThread) {
  StartWorkers(4);
  Nested n;
  for (int i = 0; i < 16; ++i) n.inner.emplace_back(100 + i);
  n.outerThread = std::vector<std::atomic<uint64_t>>(16);
  RunTasks(Nested::Task, &n, 16);
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    n.inner[i].ExpectEachOnce();
    EXPECT_EQ(n.inner[i].Threads(), std::set<uint64_t>{n.outerThread[i].load()});
  }
}

TEST_F(WorkerPoolTest, BatchesFromTwoThreadsAtOnceBothComplete) {
  StartWorkers(4);
  std::deque<Record> records;
  for (int i = 0; i < 8; ++i) records.emplace_back(20000);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&records, i] {
      for (int k = i; k < 8; k += 2) {
        records[static_cast<size_t>(k)].caller = ThisThread();
        RunTasks(Record::Task, &records[static_cast<size_t>(k)], 20000);
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t k = 0; k < records.size(); ++k) {
    SCOPED_TRACE(k);
    records[k].ExpectEachOnce();
  }
}

TEST_F(WorkerPoolTest, StopAndStartAgainManyTimes) {
  for (int round = 0; round < 50; ++round) {
    StartWorkers(3);
    Record r(300);
    RunTasks(Record::Task, &r, 300);
    r.ExpectEachOnce();
    StopWorkers();
    ASSERT_EQ(LiveWorkers(), 0) << round;
  }
}

#if !defined(_WIN32)

TEST_F(WorkerPoolTest, SizeFollowsTheProcessAffinity) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "one processor only";
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  const int32_t usable = UsableProcessors();
  const int32_t threads = PoolThreadCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(usable, 2);
  EXPECT_EQ(threads, 2);
}

// Runs body in a child process and answers its exit status (-1: it did not
// exit normally).
template <typename Body>
int InChild(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(WorkerPoolTest, WorkersThatCannotStartLeaveTheBatchToTheCaller) {
#if defined(SGI_UNDER_TSAN) || defined(SGI_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's runtime needs address space of its own";
#endif
  // In a child whose address space has no room for another thread's stack,
  // every thread start fails; the batch still runs, on the calling thread.
  const int status = InChild([] {
    std::deque<Record> records;
    for (int i = 0; i < 3; ++i) records.emplace_back(5000);
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) return 10;
    fclose(statm);
    const rlim_t room =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 10);
    const struct rlimit limit = {room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
    // Stacks the C library kept from earlier threads can still be reused:
    // take them all with threads of the test's own, parked on a pipe.
    int park[2];
    if (pipe(park) != 0) return 16;
    std::vector<pthread_t> parked(1000);
    size_t taken = 0;
    auto wait = [](void* fd) -> void* {
      char c;
      return read(*static_cast<int*>(fd), &c, 1) < 0 ? nullptr : fd;
    };
    while (taken < parked.size() && pthread_create(&parked[taken], nullptr, wait, &park[0]) == 0) {
      ++taken;
    }
    if (taken == parked.size()) return 17;
    if (StartWorkers(8) != 0) return 12;
    for (Record& r : records) {
      r.caller = ThisThread();
      RunTasks(Record::Task, &r, 5000);
      for (const auto& h : r.hits) {
        if (h.load() != 1) return 13;
      }
      if (r.Threads() != std::set<uint64_t>{ThisThread()}) return 14;
    }
    const int result = LiveWorkers() == 0 ? 0 : 15;
    for (size_t i = 0; i < taken; ++i) {
      if (write(park[1], "x", 1) != 1) return 18;
    }
    for (size_t i = 0; i < taken; ++i) pthread_join(parked[i], nullptr);
    return result;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(WorkerPoolTest, ChildOfAForkStartsItsOwnWorkersAndExits) {
#if defined(SGI_UNDER_TSAN)
  GTEST_SKIP() << "the thread sanitizer does not follow threads started after a fork";
#endif
  StartWorkers(4);
  ASSERT_EQ(LiveWorkers(), 3);
  // exit(), not _exit(): the child's exit stops its pool, which must not wait
  // for the parent's workers.
  const int status = InChild([] {
    if (LiveWorkers() != 0) exit(20);
    Rendezvous r;
    r.expected = 3;
    StartWorkers(3);
    RunTasks(Rendezvous::Task, &r, 3);
    exit(r.metAll.load() == 3 ? 0 : 21);
    return 22;
  });
  EXPECT_EQ(status, 0);
  // The parent's pool is untouched.
  EXPECT_EQ(LiveWorkers(), 3);
  Record r(1000);
  RunTasks(Record::Task, &r, 1000);
  r.ExpectEachOnce();
}

#endif  // !_WIN32

}  // namespace
