// Cutting one plane's rows (or one block's bytes) into pieces for the worker
// pool, only where the pool wins. Its costs, measured on the development
// machine (15 cores of a shared virtual machine, load 3 to 5):
// - a batch on workers already running: 0.2 us at 2 threads, 1 to 3 us at
//   15, so a piece of some tens of microseconds loses nothing to it;
// - the workers themselves: they start on an operation's first batch and
//   are retired when it ends (see WorkerPool.h), and starting one, having
//   it join a batch and retiring it costs 30 to 70 us at 2 threads and 90
//   to 150 us a thread at 8 and 15 (the starts run one after the other on
//   the calling thread; other threads' spinning slows them).
// So work W, estimated from bytes, runs on n threads in about W / n +
// (n - 1) * SplitThreadCost, where W is what the threads started now will
// share: this plane's and the operation's later planes' of the same kind
// (workers stay until the operation ends). A thread is added only while it
// gains at least twice what it costs (W / (n (n + 1)) >= 2 * SplitThreadCost),
// so work of less than 4 * SplitThreadCost stays on the calling thread, work
// of 4 to 12 times that runs on two threads in at most 0.75 of its time on
// one, and so on; everything stays on the calling thread when the pool has
// one thread (SGI_THREADS=1).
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
// kernel rows on the development machine (1024 x 1024 images, one thread):
// 8-bit decoding runs at 0.9 GB/s of photo-like pixels from 1.1 bytes packed
// per pixel, 1.5 GB/s for gray photo-like rows, 11 GB/s for flat graphics
// from 0.03 packed bytes a pixel: about 0.7 ns a packed byte plus 0.1 an
// output byte. 16-bit decoding is mostly long literals, 12.8 GB/s: 0.05 ns a
// packed byte plus 0.03 an output byte. Packing 8-bit rows runs at 1.2 GB/s
// (photo) to 5 GB/s (flat): 0.2 ns a byte plus 0.65 a byte of literals,
// which the packer estimates from a few rows before it packs; 16-bit rows,
// scaled and packed, 7 GB/s (photo): 0.1 ns plus 0.05. Row exchanges and
// byte swaps run at 45-70 GB/s in cache, less from memory: 0.03 ns.
// Positional reads from the page cache: 0.15 ns.
constexpr uint64_t SplitDecode8PackedCost = 700;
constexpr uint64_t SplitDecode8OutputCost = 100;
constexpr uint64_t SplitDecode16PackedCost = 50;
constexpr uint64_t SplitDecode16OutputCost = 30;
constexpr uint64_t SplitPack8LiteralCost = 650;
constexpr uint64_t SplitPack8InputCost = 200;
constexpr uint64_t SplitPack16LiteralCost = 50;
constexpr uint64_t SplitPack16InputCost = 100;
constexpr uint64_t SplitCopyCost = 30;
constexpr uint64_t SplitFileReadCost = 150;

// Nanoseconds one more thread costs an operation (started, joining, retired):
// the middle of the measured 30 to 150 us, nearer the busy end.
constexpr uint64_t SplitThreadCost = 120'000;

// The least work of a piece: some tens of batch costs.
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
// of other work: at most one piece a unit, none below SplitPieceLeastWork,
// threads as the costs above make best for all that work together.
SplitPlan PlanSplitOn(int32_t poolThreads, uint64_t units, uint64_t work, uint64_t planes = 1,
                      uint64_t later = 0);

// The same on the module's pool (PoolThreadCount).
SplitPlan PlanSplit(uint64_t units, uint64_t work, uint64_t planes = 1, uint64_t later = 0);

// The first unit of piece piece of pieces over units units; piece = pieces
// gives units.
inline uint64_t SplitStart(uint64_t units, int32_t pieces, int32_t piece) {
  return units * static_cast<uint64_t>(piece) / static_cast<uint64_t>(pieces);
}
