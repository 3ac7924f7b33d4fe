// The module at a chosen number of threads, for tests that compare the pool's
// paths with the single-threaded one in one process.
//
// Each count gets a copy of the built module of its own, loaded the way a
// host loads it, so each has a worker pool of its own. A pool is sized from
// SGI_THREADS when it first runs a batch; ThreadsFor sets the variable for
// the copy the next operation goes to, so whichever operation sizes it sees
// its count.
#pragma once

#include <cstdint>

#include "host/RefHost.h"

namespace testsupport {

// Counts the tests compare: 1 (the single-threaded path), a few fixed ones,
// and 0 for "as many as the processors" (SGI_THREADS not set).
constexpr int ThreadCounts[] = {1, 2, 4, 0};

// The module copy for count threads (0: not capped), with SGI_THREADS set
// for it. Loaded once per count per process.
const refhost::Module& ThreadsFor(int count);

// A label for test messages: "1 thread", "4 threads", "all threads".
const char* ThreadsLabel(int count);

// A handle suite over the reference host's that fills every new block with
// a pattern (so bytes the module leaves alone compare equal across runs) and
// counts calls from any thread other than the one that last called
// WatchHostThread. Install it as params().memorySuite; use NoteHostThread in
// the host's abortQuery and onProgress too.
HandleSuite* WatchedSuite();
void WatchHostThread();
void NoteHostThread();
int CallsOffHostThread();
// The host's callbacks noting their thread.
void WatchCallbacks(refhost::Host* host);

// The file's position, as the module's own calls see it.
uint32_t FilePositionOf(void* file);

}  // namespace testsupport
