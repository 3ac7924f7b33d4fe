// The worker pool: one module-wide record under one lock, workers that wait
// for a batch, and one claim word from which every thread of a batch takes
// the next task index.
//
// A batch opens under the lock: its task, context and count are copied into
// the record and the generation moves on. A worker joins an open batch it
// has not yet worked on by copying it under the lock. The claim word holds
// the batch's generation beside the next index, and an index is taken only
// while the word still carries the generation the thread joined, so a worker
// that wakes late takes nothing of a later batch, and the caller waits for
// the tasks to be done, not for every worker to have woken. The batch closes
// under the lock once every task has returned.
//
// Workers and the caller spin a little before they sleep, so the planes of
// one image, batch after batch, do not each pay for waking the pool.
//
// Every field here is constant-initialised: the module has no static
// constructors, and nothing runs at load.
#include <atomic>
#include <cstdint>

#include "Sgi/cores/WorkerPool.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#endif

namespace {

struct Pool {
  int32_t plannedThreads;  // threads of a batch, the caller included; 0: not sized yet
  int32_t liveWorkers;     // workers started and not yet left
  bool open;               // a batch is running
  bool stopping;           // workers are told to leave
  uint32_t generation;     // moves on with every batch opened
  int32_t toWake;          // sleeping workers the open batch still wants woken
  PoolTask task;
  void* context;
  int32_t count;
  std::atomic<uint64_t> claim;      // generation << 32 | the next unclaimed index
  std::atomic<int32_t> done;        // tasks of the open batch that have returned
  std::atomic<uint32_t> announced;  // the open batch's generation, for spinning workers
  std::atomic<bool> stopFlag;       // stopping, for spinning workers
};

constinit Pool pool{};

// Pauses of a spin before sleeping: some tens of microseconds.
constexpr int32_t PoolSpins = 2000;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The next index of batch `generation`, or -1 when it has none left or is
// not the open one any more.
int64_t Claim(uint32_t generation, int32_t count) {
  uint64_t word = pool.claim.load(std::memory_order_relaxed);
  for (;;) {
    if (static_cast<uint32_t>(word >> 32) != generation ||
        static_cast<uint32_t>(word) >= static_cast<uint32_t>(count)) {
      return -1;
    }
    if (pool.claim.compare_exchange_weak(word, word + 1, std::memory_order_relaxed)) {
      return static_cast<uint32_t>(word);
    }
  }
}

#if defined(_WIN32)

// A worker that has had no batch for this long leaves, and with it its
// reference to the module.
constexpr DWORD PoolIdleMilliseconds = 1000;

constinit SRWLOCK poolLock = SRWLOCK_INIT;
constinit CONDITION_VARIABLE workReady = CONDITION_VARIABLE_INIT;
constinit CONDITION_VARIABLE workDone = CONDITION_VARIABLE_INIT;

void Lock() {
  AcquireSRWLockExclusive(&poolLock);
}
void Unlock() {
  ReleaseSRWLockExclusive(&poolLock);
}
void WaitForDone() {
  SleepConditionVariableSRW(&workDone, &poolLock, INFINITE, 0);
}
// False when the worker has waited its idle time out.
bool WaitForWork() {
  return SleepConditionVariableSRW(&workReady, &poolLock, PoolIdleMilliseconds, 0) != 0 ||
         GetLastError() != ERROR_TIMEOUT;
}
void WakeWorkers() {
  WakeAllConditionVariable(&workReady);
}
void WakeOneWorker() {
  WakeConditionVariable(&workReady);
}
void WakeWaiters() {
  WakeAllConditionVariable(&workDone);
}

#else

constinit pthread_mutex_t poolLock = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t workReady = PTHREAD_COND_INITIALIZER;
constinit pthread_cond_t workDone = PTHREAD_COND_INITIALIZER;
constinit pthread_t workerThreads[PoolThreadLimit] = {};
constinit int32_t joinableThreads = 0;  // started and not yet joined
constinit bool forkHandlersSet = false;

void Lock() {
  pthread_mutex_lock(&poolLock);
}
void Unlock() {
  pthread_mutex_unlock(&poolLock);
}
void WaitForDone() {
  pthread_cond_wait(&workDone, &poolLock);
}
bool WaitForWork() {
  pthread_cond_wait(&workReady, &poolLock);
  return true;
}
void WakeWorkers() {
  pthread_cond_broadcast(&workReady);
}
void WakeOneWorker() {
  pthread_cond_signal(&workReady);
}
void WakeWaiters() {
  pthread_cond_broadcast(&workDone);
}

#endif

int32_t SizeFromEnvironment() {
#if defined(_WIN32)
  char text[32];
  const DWORD length = GetEnvironmentVariableA("SGI_THREADS", text, sizeof(text));
  // Not set, or too long to be a count the pool can use.
  const char* limit = length == 0 ? nullptr : length < sizeof(text) ? text : "";
  return PoolSize(UsableProcessors(), limit);
#else
  return PoolSize(UsableProcessors(), getenv("SGI_THREADS"));
#endif
}

// Runs indices of the batch until none is left; answers whether this thread
// finished its last task.
bool WorkOn(uint32_t generation, PoolTask task, void* context, int32_t count) {
  bool finishedLast = false;
  for (int64_t i = Claim(generation, count); i >= 0; i = Claim(generation, count)) {
    task(context, static_cast<int32_t>(i));
    finishedLast = pool.done.fetch_add(1, std::memory_order_acq_rel) + 1 == count;
  }
  return finishedLast;
}

// A worker's life: wait for a batch it has not worked on, take indices until
// none is left, and leave when told to (or, on Windows, when idle too long).
void WorkerLoop() {
  uint32_t seen = 0;
  Lock();
  for (;;) {
    bool idle = false;
    while (!pool.stopping && !(pool.open && pool.generation != seen)) {
      if (!WaitForWork() && !pool.stopping && !(pool.open && pool.generation != seen)) {
        idle = true;
        break;
      }
    }
    if (idle || pool.stopping) break;
    seen = pool.generation;
    if (pool.toWake > 0) {
      --pool.toWake;
      WakeOneWorker();
    }
    const PoolTask task = pool.task;
    void* const context = pool.context;
    const int32_t count = pool.count;
    Unlock();
    if (WorkOn(seen, task, context, count)) {
      // The caller may be asleep waiting for this one.
      Lock();
      WakeWaiters();
      Unlock();
    }
    for (int32_t spin = 0;
         spin < PoolSpins && pool.announced.load(std::memory_order_acquire) == seen &&
         !pool.stopFlag.load(std::memory_order_acquire);
         ++spin) {
      CpuRelax();
    }
    Lock();
  }
  --pool.liveWorkers;
  WakeWaiters();
  Unlock();
}

#if defined(_WIN32)

DWORD WINAPI WorkerMain(void* module) {
  WorkerLoop();
  // The module stays mapped until this call has left its code.
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

// Handles of the workers started and not yet waited for; a worker that left
// when idle keeps its handle here until the next start or stop closes it.
constinit HANDLE workerHandles[PoolThreadLimit] = {};
constinit int32_t heldHandles = 0;

// With the lock held: closes the handles of workers that have exited.
void CloseExitedHandles() {
  int32_t kept = 0;
  for (int32_t i = 0; i < heldHandles; ++i) {
    if (WaitForSingleObject(workerHandles[i], 0) == WAIT_OBJECT_0) {
      CloseHandle(workerHandles[i]);
    } else {
      workerHandles[kept++] = workerHandles[i];
    }
  }
  heldHandles = kept;
}

// With the lock held. The worker holds a reference to the module of its own,
// taken before it exists.
bool StartOneWorker() {
  CloseExitedHandles();
  if (heldHandles >= PoolThreadLimit) return false;
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&WorkerMain), &self)) {
    return false;
  }
  HANDLE thread = CreateThread(nullptr, 0, WorkerMain, self, 0, nullptr);
  if (thread == nullptr) {
    FreeLibrary(self);
    return false;
  }
  workerHandles[heldHandles++] = thread;
  ++pool.liveWorkers;
  return true;
}

#else

void* WorkerMain(void*) {
  WorkerLoop();
  return nullptr;
}

// Fork: the child has none of the workers. The forking thread holds the
// lock across the fork, so the child's copy of the record is consistent; the
// child starts over with no workers and fresh condition variables, whose
// copies may count waiters that do not exist there.
void LockBeforeFork() {
  Lock();
}
void UnlockInParent() {
  Unlock();
}
void ForgetWorkersInChild() {
  pool.plannedThreads = 0;
  pool.liveWorkers = 0;
  pool.open = false;
  pool.stopping = false;
  joinableThreads = 0;
  pthread_cond_init(&workReady, nullptr);
  pthread_cond_init(&workDone, nullptr);
  Unlock();
}

// The fork handlers are set as the module loads, not when its first worker
// starts: a host that sets fork handlers of its own once the module is
// loaded then has them run before the pool's, whose handler takes the
// pool's lock (an operation of the host's that waits for the pool may hold
// what the host's handler waits for).
__attribute__((constructor)) void SetForkHandlersAtLoad() {
  if (pthread_atfork(LockBeforeFork, UnlockInParent, ForgetWorkersInChild) == 0) {
    forkHandlersSet = true;
  }
}

// With the lock held. The worker takes no signals: the host's handlers stay
// on the host's threads.
bool StartOneWorker() {
  if (joinableThreads >= PoolThreadLimit) return false;
  if (!forkHandlersSet) {
    if (pthread_atfork(LockBeforeFork, UnlockInParent, ForgetWorkersInChild) != 0) return false;
    forkHandlersSet = true;
  }
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int started = pthread_create(&workerThreads[joinableThreads], nullptr, WorkerMain, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started != 0) return false;
  ++joinableThreads;
  ++pool.liveWorkers;
  return true;
}

// Unload of the module (dlclose) and process exit.
__attribute__((destructor)) void StopWorkersAtUnload() {
  StopWorkers();
}

#endif

// With the lock held: starts workers until `workers` are alive, stopping at
// the first that cannot be started.
void TopUpWorkers(int32_t workers) {
  while (pool.liveWorkers < workers && StartOneWorker()) {
  }
}

void RunHere(PoolTask task, void* context, int32_t count) {
  for (int32_t i = 0; i < count; ++i) task(context, i);
}

}  // namespace

int32_t PoolThreadCount() {
  Lock();
  if (pool.plannedThreads == 0) pool.plannedThreads = SizeFromEnvironment();
  const int32_t threads = pool.plannedThreads;
  Unlock();
  return threads;
}

namespace {

// Opens the batch for the workers and starts those the pool lacks; false
// (nothing opened) when it is to run on the calling thread alone: a pool of
// one thread, a batch inside a task, or one beside another thread's batch.
bool OpenBatch(PoolTask task, void* context, int32_t count, int32_t threads,
               uint32_t* generationOut) {
  Lock();
  if (pool.open || pool.stopping) {
    Unlock();
    return false;
  }
  if (pool.plannedThreads == 0) pool.plannedThreads = SizeFromEnvironment();
  const int32_t wanted = (threads < pool.plannedThreads ? threads : pool.plannedThreads) - 1;
  if (wanted <= 0) {
    Unlock();
    return false;
  }
  pool.task = task;
  pool.context = context;
  pool.count = count;
  const uint32_t generation = ++pool.generation;
  pool.claim.store(static_cast<uint64_t>(generation) << 32, std::memory_order_relaxed);
  pool.done.store(0, std::memory_order_relaxed);
  pool.open = true;
  pool.announced.store(generation, std::memory_order_release);
  // One sleeping worker is woken here and each worker that joins wakes the
  // next, until as many as the batch wants are up: a wake costs the waking
  // thread some microseconds (tens in a virtual machine), which the caller
  // then pays once. Spinning workers join by themselves.
  pool.toWake = wanted - 1;
  WakeOneWorker();
  Unlock();

  // Workers the pool lacks (at its first batch, or the first after it was
  // retired) are started now, one at a time, while those already running
  // work on the batch: each joins it as it starts.
  for (bool started = true; started;) {
    Lock();
    started = !pool.stopping && pool.liveWorkers < wanted && StartOneWorker();
    Unlock();
  }
  *generationOut = generation;
  return true;
}

// The calling thread takes what is left of the open batch, then waits for
// the tasks others took, and closes it.
void JoinBatch(uint32_t generation, PoolTask task, void* context, int32_t count) {
  WorkOn(generation, task, context, count);
  for (int32_t spin = 0; spin < PoolSpins && pool.done.load(std::memory_order_acquire) < count;
       ++spin) {
    CpuRelax();
  }
  Lock();
  while (pool.done.load(std::memory_order_acquire) < count) WaitForDone();
  pool.open = false;
  Unlock();
}

}  // namespace

void RunTasks(PoolTask task, void* context, int32_t count, int32_t threads) {
  if (task == nullptr || count <= 0) return;
  if (count == 1) {
    task(context, 0);
    return;
  }
  uint32_t generation = 0;
  if (!OpenBatch(task, context, count, threads, &generation)) {
    RunHere(task, context, count);
    return;
  }
  JoinBatch(generation, task, context, count);
}

void StartTasks(PoolBatch* batch, PoolTask task, void* context, int32_t count, int32_t threads) {
  *batch = PoolBatch{};
  if (task == nullptr || count <= 0) return;
  if (count > 1 && OpenBatch(task, context, count, threads, &batch->generation)) {
    batch->task = task;
    batch->context = context;
    batch->count = count;
    batch->open = true;
    return;
  }
  RunHere(task, context, count);
}

void AwaitTasks(PoolBatch* batch) {
  if (!batch->open) return;
  JoinBatch(batch->generation, batch->task, batch->context, batch->count);
  batch->open = false;
}

int32_t StartWorkers(int32_t threads) {
  if (threads < 1) threads = 1;
  if (threads > PoolThreadLimit) threads = PoolThreadLimit;
  Lock();
  pool.plannedThreads = threads;
  if (!pool.stopping) TopUpWorkers(threads - 1);
  const int32_t live = pool.liveWorkers;
  Unlock();
  return live;
}

namespace {

// Tells every worker to stop and waits until each has exited: on Windows
// until its thread has ended, and with it the worker's reference to the
// module, so that the host's FreeLibrary after this unmaps the module.
void EndWorkers(bool keepSize) {
  Lock();
  if (pool.stopping) {
    Unlock();
    return;
  }
  pool.stopping = true;
  pool.stopFlag.store(true, std::memory_order_release);
  WakeWorkers();
#if defined(_WIN32)
  const int32_t held = heldHandles;
  Unlock();
  if (held > 0) WaitForMultipleObjects(static_cast<DWORD>(held), workerHandles, TRUE, INFINITE);
  Lock();
  for (int32_t i = 0; i < held; ++i) CloseHandle(workerHandles[i]);
  heldHandles = 0;
#else
  const int32_t joinable = joinableThreads;
  Unlock();
  for (int32_t i = 0; i < joinable; ++i) pthread_join(workerThreads[i], nullptr);
  Lock();
  joinableThreads = 0;
#endif
  pool.stopping = false;
  pool.stopFlag.store(false, std::memory_order_release);
  if (!keepSize) pool.plannedThreads = 0;
  Unlock();
}

}  // namespace

void StopWorkers() {
  EndWorkers(false);
}

void RetireWorkers() {
  Lock();
  const bool none = pool.liveWorkers == 0 && !pool.stopping &&
#if defined(_WIN32)
                    heldHandles == 0;
#else
                    joinableThreads == 0;
#endif
  Unlock();
  if (!none) EndWorkers(true);
}

int32_t LiveWorkers() {
  Lock();
  const int32_t live = pool.liveWorkers;
  Unlock();
  return live;
}
