// The module's own worker threads, for splitting one phase's rows across the
// processors. A batch is a count of independent tasks; the caller's thread
// works on the batch too and returns when every task has returned.
//
// The workers start on the first batch that needs them, inside a phase call,
// never at load. Their number is the count of processors the process may run
// on, capped by the environment variable SGI_THREADS (read when they start);
// SGI_THREADS=1 means no threads at all: every task runs on the calling
// thread, in index order. A worker that cannot be started is done without:
// its share falls to the others and to the calling thread.
//
// Workers never call the host: a task may touch only memory the phase has
// already obtained, and reports back through its context. Tasks must not
// fail by throwing; each records its own result where the caller looks.
//
// Lifetime. The workers live for the length of the operations that use them:
// FilterMain retires them (RetireWorkers) at the end of any phase call after
// which no read or write is going any more, so that once the last operation
// has ended and its phase has returned, no thread of the module runs and
// none holds a reference to it. Beyond that, Linux: the workers are joined
// when the module is unloaded or the process exits, and forgotten in the
// child of a fork. Windows: each worker holds a reference to the module and
// leaves through the system's free-library-and-exit call when retired, or by
// itself after a second without work (a host that abandoned an operation
// and unloaded the module), so the module stays mapped while a worker may
// still run its code and is unmapped, after the host's last FreeLibrary,
// once the last worker has left; at process exit the system has already
// ended them. Nothing of this runs in DllMain, and nothing waits for a
// worker under the loader lock.
#pragma once

#include <cstdint>

// One task of a batch: called once for each index from 0 to count - 1, on
// any of the pool's threads, in any order.
using PoolTask = void (*)(void* context, int32_t index);

// The most threads a batch runs on, the calling thread included.
constexpr int32_t PoolThreadLimit = 64;

// How many threads a batch will run on, the calling thread included: 1 when
// SGI_THREADS=1 or the process may use one processor. Starts nothing; meant
// for choosing how many pieces to cut the work into.
int32_t PoolThreadCount();

// Runs task(context, i) exactly once for every i in 0..count-1 and returns
// when all of them have returned. Only the caller's thread and the pool's
// workers run tasks. A count of 0 or less does nothing; a count of 1, a pool
// of one thread, a batch started from inside a task, or one started while
// another thread's batch is running, run on the calling thread alone.
// Workers are started for the batch only until threads threads (the caller
// included) are alive; workers already alive join it whatever their number.
void RunTasks(PoolTask task, void* context, int32_t count, int32_t threads = PoolThreadLimit);

// A batch the workers run while the calling thread does something else
// (the host's file write of what the batch before packed): StartTasks opens
// it and returns at once; AwaitTasks has the calling thread take whatever
// tasks are left and returns when all have returned. Between the two the
// calling thread may not start another batch of its own, and must call
// AwaitTasks before anything the tasks touch is used or released. Where
// RunTasks would run the batch on the calling thread alone (one task, a
// pool of one thread, inside a task, beside another thread's batch),
// StartTasks runs it there before it returns, and AwaitTasks does nothing.
struct PoolBatch {
  PoolTask task;
  void* context;
  int32_t count;
  uint32_t generation;
  bool open;  // on the workers: AwaitTasks has work to wait for
};
void StartTasks(PoolBatch* batch, PoolTask task, void* context, int32_t count,
                int32_t threads = PoolThreadLimit);
void AwaitTasks(PoolBatch* batch);

// Below: the pool's sizing and lifetime, for the module's unload path and the
// tests.

// Threads for a pool on this many usable processors under an SGI_THREADS
// value (null when the variable is not set): the processors, at least 1 and
// at most PoolThreadLimit, capped by the value when it is a whole decimal
// number from 1 up. Any other text (empty, 0, a sign, spaces, letters) is
// ignored.
int32_t PoolSize(int32_t processors, const char* limit);

// The processors this process may run on, at least 1.
int32_t UsableProcessors();

// Starts workers until threads - 1 are alive (threads counts the caller, at
// most PoolThreadLimit), without reading SGI_THREADS; later batches use
// them. Answers the workers alive afterwards.
int32_t StartWorkers(int32_t threads);

// Tells every worker to stop and waits until none is left running pool code.
// The next batch sizes and starts the pool afresh. Must not be called from a
// task.
void StopWorkers();

// Tells every worker to stop and waits until each has exited (on Windows,
// until its thread has ended and released its reference to the module),
// keeping the pool's size: the next batch starts as many again. Does nothing
// when no worker was started. Must not be called from a task.
void RetireWorkers();

// Workers alive now.
int32_t LiveWorkers();
