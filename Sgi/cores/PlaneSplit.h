// Cutting one plane's rows (or one block's bytes) into pieces for the worker
// pool, only where the pool wins. Its costs, measured on the development
// machine (15 cores of a shared virtual machine, load 3 to 12), with
// bench/PoolBench.cpp and sgi_bench's thread matrix (bench/README.md):
// - a batch on workers already running: 0.3 us at 2 threads, 0.6 at 4, 2 at
//   8, 5 at 15 (pool/batch), so a piece of some tens of microseconds loses
//   nothing to it;
// - the workers themselves: they start on an operation's first batch and
//   are retired when it ends (see WorkerPool.h). Starting one, having it
//   join a batch and retiring it costs 60 to 110 us at 2 threads and 45 to
//   100 us a thread at 4 to 15 (pool/cold; whole reads and writes of 64 x
//   64 images made to cut every plane: 62 to 108 us at 2 threads, 43 to 75
//   us a thread at 15);
// - and what no estimate sees: the threads wake, claim and finish pieces
//   late when the machine is busy, and a cut 16-bit plane's packed pieces
//   are moved together again. Whole reads and writes made to cut at 2
//   threads (run-length and verbatim, 8 and 16 bits, 1 to 4 planes, 512 to
//   2048 pixels a side) lost up to 0.4x of one thread's speed where the
//   estimates below came to less than about 2 ms (1448 x 1448 gray photos
//   read and flat graphics written at 0.8x with 1.3 ms), and gained from
//   about 2.5 ms on (1448 x 1448 RGBA photos read 1.5 to 2x with 4.6 ms).
// So work W, estimated from bytes, runs on n threads in about W / n +
// (n - 1) * SplitThreadCost, where W is what the threads started now will
// share: this plane's and the operation's later planes' of the same kind
// (workers stay until the operation ends). Work below SplitLeastCutWork
// stays on the calling thread (work followed by other work that reaches it
// may be cut: the threads will serve that too); above it, a thread is
// added only while it gains at least twice what it costs (W / (n (n + 1))
// >= 2 * SplitThreadCost), and every piece carries at least
// SplitPieceLeastWork.
// Everything stays on the calling thread when the pool has one thread
// (SGI_THREADS=1).
#pragma once

#include <cstdint>

// What one thread does to a plane or block, for estimating its time.
enum class SplitKind : uint8_t {
  Decode8,   // 8-bit run-length rows decoded
  Decode16,  // 16-bit run-length rows decoded
  Pack8,     // 8-bit rows packed
  Pack16,    // 16-bit rows scaled and packed
  Copy,      // rows exchanged or bytes swapped, in memory already touched
  FileRead,  // file bytes read into a block
};

// Nanoseconds of one thread's work per 1024 bytes, measured with the bench's
// kernel rows on the development machine (sgi_bench --size=1024, one thread,
// medians of 3; planes of 1 to 2 MiB, which stay in the caches as a cut
// plane's pieces do):
// - 8-bit decoding (kernel/DecodeRow8): 1.74 ms for the RGB photo (3.4 MiB
//   packed to 3 MiB), 0.20 ms for flat graphics (0.1 MiB packed), 0.53 ms
//   for the gray photo: 0.46 ns a packed byte plus 0.05 an output byte;
// - 16-bit decoding (kernel/DecodeRow16), mostly long literals: 0.36 to
//   0.48 ms for 6.1 MiB packed to 6 MiB: 0.036 ns a packed byte plus 0.021
//   an output byte, the shares the 8-bit rows show;
// - 8-bit packing (kernel/PackRow8): 2.4 ms for the RGB photo (3 MiB, nearly
//   all literals), 0.42 ms for flat graphics: 0.14 ns a byte plus 0.64 a
//   byte of literals, which the packer estimates from a few rows before it
//   packs;
// - 16-bit scaling and packing (kernel/PackRow16 plus kernel/ScaleSamples16):
//   1.2 ms for 6 MiB of photo: 0.12 ns a byte plus 0.07 a byte of literals.
//   A cut plane's pieces are moved together after they are packed, on one
//   thread for the most part, at about 0.075 ns a packed byte (2-thread
//   writes of 1024 x 1024 16-bit photos gained nothing); 16-bit rows pack
//   to about their own size, so that takes back about half of what a cut
//   shares out, and the estimate counts the half it keeps;
// - row exchanges, the reader's reversal and byte swaps
//   (kernel/ReverseExchangeRows*, kernel/ReverseRowsModule,
//   kernel/SwapBytes16): 0.011 to 0.04 ns a byte in the caches, more from
//   memory, where more threads gain little: 0.03;
// - positional reads from the page cache (read() of the files,
//   read/<image>/<storage>/read()): 0.055 to 0.07 ns a byte.
// The least bytes of a piece follow: SplitPieceLeastWork is about 42 KiB
// packed of 8-bit decoding, 340 KiB of 16-bit, 25 KiB of an 8-bit photo
// packed, 210 KiB of 16-bit, 670 KiB of a copy and 330 KiB of a file read,
// in the caches.
constexpr uint64_t SplitDecode8PackedCost = 470;
constexpr uint64_t SplitDecode8OutputCost = 50;
constexpr uint64_t SplitDecode16PackedCost = 37;
constexpr uint64_t SplitDecode16OutputCost = 22;
constexpr uint64_t SplitPack8LiteralCost = 660;
constexpr uint64_t SplitPack8InputCost = 140;
constexpr uint64_t SplitPack16LiteralCost = 35;
constexpr uint64_t SplitPack16InputCost = 60;
constexpr uint64_t SplitCopyCost = 30;
constexpr uint64_t SplitFileReadCost = 60;

// The host's file write, per 1024 bytes written: write() of the 4096 x 4096
// RGB photo's 53.6 MiB run-length file into tmpfs and ext4's page cache ran
// at 2.3 to 2.9 GB/s (the bench's write() rows). A run-length write packs a
// band on the workers while the calling thread writes the band before it;
// this tells how many workers keep up with the write.
constexpr uint64_t SplitFileWriteCost = 400;

// Those costs hold while a plane stays in the caches. Beyond
// SplitCachedBytes of a plane or block, the memory-bound kinds cost this
// much more per 1024 bytes: whole verbatim reads of one thread ran at 9.4
// GB/s with 1 MiB planes and 3.1 with 16 MiB (the thread matrix, kept host),
// about 0.23 ns a byte more, most of it the file read; 16-bit run-length
// reads of 32 MiB planes ran at 2.2 GB/s, where the kernel decodes 13. More
// threads win there: 4096 x 4096 verbatim reads ran 1.4 to 3 times as fast
// on 2 to 6 threads. With 8 MiB planes (2048 x 2048, 16 bits) they still
// lost, 0.89 to 0.94x on 2 to 5 threads.
constexpr uint64_t SplitCachedBytes = 8ull << 20;
constexpr uint64_t SplitFileReadMemoryCost = 150;
constexpr uint64_t SplitCopyMemoryCost = 60;
constexpr uint64_t SplitDecode16MemoryCost = 60;

// Nanoseconds one more thread costs an operation (started, joining, retired):
// the middle of the measured 45 to 110 us. Dearer, the largest images lost
// threads they gain from (4096 x 4096 RGB reads ran on 10 threads, not 15,
// at 120 us).
constexpr uint64_t SplitThreadCost = 80'000;

// A thread is added while it gains this many times what it costs.
constexpr uint64_t SplitThreadGain = 2;

// The least work the threads of an operation share before any is started:
// where two threads were measured to win on a busy machine, above the
// estimates at which they still lost.
constexpr uint64_t SplitLeastCutWork = 2'500'000;

// The least work of a piece: some tens of batch costs at 15 threads.
constexpr uint64_t SplitPieceLeastWork = 20'000;

// Pieces per thread: rows differ in cost, and the pool hands out pieces one
// at a time, so a few per thread keep every thread busy to the end.
constexpr int32_t SplitPiecesPerThread = 4;

// The estimated nanoseconds of a plane or block of bytes bytes (output or
// input, as the kind has it) and, for decoding, packedBytes packed bytes;
// for packing, packedBytes is the bytes expected in literals.
uint64_t SplitWork(SplitKind kind, uint64_t bytes, uint64_t packedBytes);

// How work is cut: into pieces tasks run on at most threads threads, the
// calling thread included. pieces 1: on the calling thread alone.
struct SplitPlan {
  int32_t pieces;
  int32_t threads;
};

// The plan for units units (rows, row pairs, bytes) of work nanoseconds
// together on a pool of poolThreads threads, the first of planes planes of
// about the same work left in the operation, followed by later nanoseconds
// of other work: nothing cut when neither the planes' work nor the later
// work reaches SplitLeastCutWork; else at most one piece a unit, none below
// SplitPieceLeastWork, threads as the costs above make best for all that
// work together. aliveThreads (the calling thread included) are running
// already, started for an earlier plane of the operation: their cost is
// paid, so the work is cut for at least that many (pieces allowing)
// whatever its size. Without them the last plane of a large image, whose
// work alone stays below the least, would run on one thread after its
// planes before it ran on many (a 4096 x 4096 RGB verbatim read took 1.8
// times as long).
SplitPlan PlanSplitOn(int32_t poolThreads, uint64_t units, uint64_t work, uint64_t planes = 1,
                      uint64_t later = 0, int32_t aliveThreads = 1);

// The same on the module's pool (PoolThreadCount), with its live workers.
SplitPlan PlanSplit(uint64_t units, uint64_t work, uint64_t planes = 1, uint64_t later = 0);

// The first unit of piece piece of pieces over units units; piece = pieces
// gives units.
inline uint64_t SplitStart(uint64_t units, int32_t pieces, int32_t piece) {
  return units * static_cast<uint64_t>(piece) / static_cast<uint64_t>(pieces);
}
