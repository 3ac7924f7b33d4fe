/*
 * Moves image bytes between descriptors and a raster's planes on behalf of the format readers and
 * writers. Going in, InputFile hands out bytes from one buffer, CheckLayout accepts or refuses the
 * described image, and SplitRow or TakePlaneRow sorts interleaved samples into channels. Going
 * out, JoinRow interleaves them again, FullScale stretches them where the maxval calls for it, and
 * OutputStream gathers bytes until a Flush. The row functions choose sample size, byte order and
 * plane count once per row, then run a loop compiled for that case. Both stream classes keep their
 * first failure and do no further I/O after it.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "tools/sgitool/MemoryLimit.h"
#include "tools/sgitool/formats/Format.h"

namespace sgitool {

namespace {

// Both the size of the buffer and the request size from which Read passes the buffer by.
constexpr size_t InputPiece = 1 << 20;
constexpr size_t OutputPiece = 1 << 20;

}  // namespace

// ---- input ----

InputFile::InputFile(int fd) : fd_(fd) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  // On a pipe lseek fails and the start counts as 0; pread fails there as well, so the first read
  // reports it.
  start_ = at < 0 ? 0 : static_cast<int64_t>(at);
  struct stat info;
  // The length stays -1 for anything but a regular file, and also when the descriptor already
  // stands beyond the file's end.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= start_) {
    length_ = static_cast<int64_t>(info.st_size) - start_;
  }
}

// Discards the buffer and reads the next piece at the current position. False means the end or a
// failure alike; only failure() tells them apart. pread leaves the descriptor's own offset where
// it was.
bool InputFile::Refill() {
  // next_ must be added before it is zeroed: with bufferAt_ 0 and next_ 1048576 the new piece
  // starts at 1048576, and Position() answers the same before and after.
  bufferAt_ += static_cast<int64_t>(next_);
  next_ = filled_ = 0;
  if (!failure_.empty()) return false;
  if (buffer_.empty()) buffer_.resize(InputPiece);
  for (;;) {
    const ssize_t got = pread(fd_, buffer_.data(), buffer_.size(), start_ + bufferAt_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure_ = std::strerror(errno);
      return false;
    }
    filled_ = static_cast<size_t>(got);
    return got > 0;
  }
}

// Drains what is buffered first, then either refills or, for a big remainder, reads directly.
// Asking for 3 MiB with 100 bytes buffered copies those 100 and sends the rest past the buffer.
size_t InputFile::Read(void* out, size_t n) {
  auto* to = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    if (next_ < filled_) {
      const size_t take = n - done < filled_ - next_ ? n - done : filled_ - next_;
      std::memcpy(to + done, buffer_.data() + next_, take);
      next_ += take;
      done += take;
      continue;
    }
    if (n - done >= InputPiece) {  // large reads go straight to the caller
      // The buffer is used up at this point. Emptying it and moving bufferAt_ keeps Position()
      // right, and lets a later Refill go on where the direct reads stopped.
      bufferAt_ += static_cast<int64_t>(next_);
      next_ = filled_ = 0;
      if (!failure_.empty()) break;
      const ssize_t got = pread(fd_, to + done, n - done, start_ + bufferAt_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure_ = std::strerror(errno);
        break;
      }
      if (got == 0) break;
      bufferAt_ += got;
      done += static_cast<size_t>(got);
      continue;
    }
    if (!Refill()) break;
  }
  return done;
}

const uint8_t* InputFile::Peek(size_t* size) {
  // The result of Refill is not needed: on the end or a failure next_ and filled_ are both 0, so
  // the size comes out 0. The pointer holds only until the buffer is next refilled.
  if (next_ >= filled_) Refill();
  *size = filled_ - next_;
  return buffer_.data() + next_;
}

bool InputFile::Seek(int64_t position) {
  if (position < 0) return false;
  // A target inside the buffer, its end included, costs no system call. With bufferAt_ 1000 and
  // filled_ 500, positions 1000 to 1500 only move next_.
  if (position >= bufferAt_ && position <= bufferAt_ + static_cast<int64_t>(filled_)) {
    next_ = static_cast<size_t>(position - bufferAt_);
    return true;
  }
  // Nothing is read or checked against the length here; a position past the end shows up as an
  // empty read later.
  bufferAt_ = position;
  next_ = filled_ = 0;
  return true;
}

// *failure is written only on an error, so a caller that passes it in empty can tell a short file
// from a failed read.
size_t ReadAt(int fd, int64_t position, void* out, size_t n, std::string* failure) {
  auto* to = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, to + done, n - done, position + static_cast<int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *failure = std::strerror(errno);
      break;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// ---- output ----

bool WriteAll(int fd, const void* data, size_t n, std::string* failure) {
  const auto* from = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t put = write(fd, from, n);
    if (put < 0 && errno == EINTR) continue;
    // A write that takes 0 bytes sets no errno and would repeat forever, so it counts as a failure
    // with words of its own.
    if (put <= 0) {
      *failure = put < 0 ? std::strerror(errno) : "the file takes no more data";
      return false;
    }
    from += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool WriteAllAt(int fd, int64_t position, const void* data, size_t n, std::string* failure) {
  const auto* from = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // The position advances together with the data pointer after a short write. The descriptor's
    // shared offset plays no part, so several threads can fill separate ranges of one file.
    const ssize_t put = pwrite(fd, from, n, position);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      *failure = put < 0 ? std::strerror(errno) : "the file takes no more data";
      return false;
    }
    from += put;
    position += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

OutputStream::OutputStream(int fd) : fd_(fd) {}

bool OutputStream::WriteOut(const uint8_t* data, size_t n) {
  if (!failure_.empty()) return false;
  return WriteAll(fd_, data, n, &failure_);
}

// Nothing is written out on destruction, so the last Write must be followed by a Flush whose
// result is checked.
bool OutputStream::Write(const void* data, size_t n) {
  if (!failure_.empty()) return false;
  const auto* from = static_cast<const uint8_t*>(data);
  if (buffer_.empty()) buffer_.resize(OutputPiece);
  // With 1000000 bytes waiting, 100000 more would pass 1048576, so the waiting bytes go out first
  // and the new ones start the buffer afresh.
  if (used_ + n > buffer_.size()) {
    if (!Flush()) return false;
    // Direct output comes only after the Flush, which keeps the bytes in the order they were
    // given.
    if (n >= buffer_.size()) return WriteOut(from, n);
  }
  std::memcpy(buffer_.data() + used_, from, n);
  used_ += n;
  return true;
}

bool OutputStream::Flush() {
  const size_t n = used_;
  // Cleared before the write, so bytes of a failed flush are not sent a second time. An empty
  // flush still reports an earlier failure.
  used_ = 0;
  return n == 0 ? failure_.empty() : WriteOut(buffer_.data(), n);
}

// ---- threads ----

namespace {
// 0 stands for no cap. Atomic, as one thread may set it while another asks for the count.
std::atomic<size_t> workerCap{0};
}  // namespace

size_t WorkerCount() {
  cpu_set_t set;
  size_t count = 1;
  // Counts the processors in this thread's affinity mask, not those of the machine; if the call
  // fails, the count stays 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<size_t>(CPU_COUNT(&set));
  const size_t cap = workerCap.load();
  // The cap can only lower the count: of 8 processors, a cap of 3 gives 3 and a cap of 16 gives 8.
  if (cap >= 1 && cap < count) count = cap;
  return count < 1 ? 1 : count;
}

void LimitWorkers(size_t most) {
  workerCap.store(most);
}

bool ParallelFor(size_t count, const std::function<void(size_t)>& job) {
  std::atomic<bool> failed{false};
  // No exception may leave a thread: a job that throws marks the run failed.
  auto guarded = [&job, &failed](size_t i) {
    try {
      job(i);
    } catch (...) {
      failed = true;
    }
  };
  std::vector<std::thread> threads;
  try {
    // With the room reserved, emplace_back below never has to move the vector. The test for 0
    // keeps count - 1 from wrapping round.
    threads.reserve(count > 0 ? count - 1 : 0);
  } catch (...) {
    failed = true;
  }
  // The threads are told apart from the module's by their name, which a
  // thread takes from the one that starts it: the calling thread carries it
  // while it starts them, so that none is ever seen under another.
  char callerName[16] = {};
  // The buffer's 16 bytes are the longest thread name Linux allows, terminator included. The name
  // is borrowed only if the old one could be read, as it has to be put back.
  const bool named = count > 1 &&
                     pthread_getname_np(pthread_self(), callerName, sizeof(callerName)) == 0 &&
                     pthread_setname_np(pthread_self(), WorkerThreadName) == 0;
  for (size_t i = 1; i < count && !failed; ++i) {
    try {
      threads.emplace_back(guarded, i);
    } catch (...) {
      guarded(i);  // no thread to be had: the work still gets done, here
    }
  }
  // Restored before job 0, which therefore runs under the caller's own name.
  if (named) pthread_setname_np(pthread_self(), callerName);
  if (count > 0) guarded(0);
  // The threads hold references to job and failed, so all must be joined before this function
  // returns.
  for (std::thread& thread : threads) thread.join();
  return !failed;
}

// ---- rows ----

namespace {

// Copies the bytes instead of casting the pointer, since a 16-bit sample in a file row may lie at
// an odd address.
template <typename Sample, bool Swap>
inline Sample Load(const uint8_t* p) {
  Sample v;
  std::memcpy(&v, p, sizeof(Sample));
  // For 0x1234 the parts are 0x12 and 0x123400; the cast keeps the low 16 bits, 0x3412.
  if constexpr (Swap) v = static_cast<Sample>((v >> 8) | (v << 8));
  return v;
}

template <typename Sample, bool Swap>
inline void Store(uint8_t* p, Sample v) {
  if constexpr (Swap) v = static_cast<Sample>((v >> 8) | (v << 8));
  std::memcpy(p, &v, sizeof(Sample));
}

// Planes known at compile time for the usual counts (0: from the raster).
template <typename Sample, bool Swap, uint32_t Planes>
void Split(const uint8_t* row, uint32_t y, Raster* raster) {
  const uint32_t planes = Planes ? Planes : raster->planes;
  const uint32_t width = raster->width;
  // Widened before multiplying, so that the offset into a large plane does not wrap at 32 bits.
  // The plane must hold row y already, which SplitRow sees to.
  const size_t at = size_t{y} * width * sizeof(Sample);
  if (planes == 1) {
    uint8_t* out = raster->plane[0].data() + at;
    if constexpr (!Swap) {
      std::memcpy(out, row, size_t{width} * sizeof(Sample));
    } else {
      for (uint32_t x = 0; x < width; ++x) {
        Store<Sample, false>(out + x * sizeof(Sample),
                             Load<Sample, true>(row + x * sizeof(Sample)));
      }
    }
    return;
  }
  // One pass over the row per channel. For 8-bit RGB, channel 1 reads offsets 1, 4, 7 and writes
  // them side by side at x 0, 1, 2.
  for (uint32_t c = 0; c < planes; ++c) {
    uint8_t* out = raster->plane[c].data() + at;
    const uint8_t* in = row + c * sizeof(Sample);
    for (uint32_t x = 0; x < width; ++x, in += planes * sizeof(Sample)) {
      Store<Sample, false>(out + x * sizeof(Sample), Load<Sample, Swap>(in));
    }
  }
}

// The reverse of Split: each channel is read in sequence and written with a stride of one pixel.
// Swapping happens on the store, since planes hold host order.
template <typename Sample, bool Swap, uint32_t Planes>
void Join(const Raster& raster, uint32_t y, uint8_t* row) {
  const uint32_t planes = Planes ? Planes : raster.planes;
  const uint32_t width = raster.width;
  if (planes == 1 && !Swap) {
    std::memcpy(row, raster.Row(0, y), size_t{width} * sizeof(Sample));
    return;
  }
  for (uint32_t c = 0; c < planes; ++c) {
    const uint8_t* in = raster.Row(c, y);
    uint8_t* out = row + c * sizeof(Sample);
    for (uint32_t x = 0; x < width; ++x, out += planes * sizeof(Sample)) {
      Store<Sample, Swap>(out, Load<Sample, false>(in + x * sizeof(Sample)));
    }
  }
}

// Turns the run-time plane count into a template argument, so the usual strides are constants in
// the inner loop; 0 makes Split read the count from the raster.
template <typename Sample, bool Swap>
void SplitAny(const uint8_t* row, uint32_t y, Raster* raster) {
  switch (raster->planes) {
    case 1:
      return Split<Sample, Swap, 1>(row, y, raster);
    case 2:
      return Split<Sample, Swap, 2>(row, y, raster);
    case 3:
      return Split<Sample, Swap, 3>(row, y, raster);
    case 4:
      return Split<Sample, Swap, 4>(row, y, raster);
    default:
      return Split<Sample, Swap, 0>(row, y, raster);
  }
}

template <typename Sample, bool Swap>
void JoinAny(const Raster& raster, uint32_t y, uint8_t* row) {
  switch (raster.planes) {
    case 1:
      return Join<Sample, Swap, 1>(raster, y, row);
    case 2:
      return Join<Sample, Swap, 2>(raster, y, row);
    case 3:
      return Join<Sample, Swap, 3>(raster, y, row);
    case 4:
      return Join<Sample, Swap, 4>(raster, y, row);
    default:
      return Join<Sample, Swap, 0>(raster, y, row);
  }
}

// Planes known at compile time for the usual counts (0: given).
template <typename Sample, bool Swap, uint32_t Planes>
uint32_t Take(const uint8_t* row, uint32_t width, uint32_t planesGiven, uint32_t p, uint8_t* out) {
  const uint32_t planes = Planes ? Planes : planesGiven;
  const uint8_t* in = row + size_t{p} * sizeof(Sample);
  // Compared after any swap, so the maximum is a host-order value; a row of width 0 answers 0.
  Sample largest = 0;
  for (uint32_t x = 0; x < width; ++x, in += planes * sizeof(Sample)) {
    const Sample v = Load<Sample, Swap>(in);
    largest = v > largest ? v : largest;
    Store<Sample, false>(out + size_t{x} * sizeof(Sample), v);
  }
  return largest;
}

template <typename Sample, bool Swap>
uint32_t TakeAny(const uint8_t* row, uint32_t width, uint32_t planes, uint32_t p, uint8_t* out) {
  switch (planes) {
    case 1:
      return Take<Sample, Swap, 1>(row, width, planes, p, out);
    case 2:
      return Take<Sample, Swap, 2>(row, width, planes, p, out);
    case 3:
      return Take<Sample, Swap, 3>(row, width, planes, p, out);
    case 4:
      return Take<Sample, Swap, 4>(row, width, planes, p, out);
    default:
      return Take<Sample, Swap, 0>(row, width, planes, p, out);
  }
}

}  // namespace

uint32_t TakePlaneRow(const uint8_t* row, uint32_t width, uint32_t planes, uint32_t p, int bits,
                      SampleOrder order, uint8_t* out) {
  if (bits != 16) return TakeAny<uint8_t, false>(row, width, planes, p, out);
  // Big-endian is handled as a byte swap, which presumes a little-endian host. 8-bit samples have
  // no order, so the argument is ignored for them.
  if (order == SampleOrder::BigEndian) return TakeAny<uint16_t, true>(row, width, planes, p, out);
  return TakeAny<uint16_t, false>(row, width, planes, p, out);
}

void GrowPlane(Raster* raster, uint32_t p, uint32_t rows) {
  const size_t bytes = size_t{rows} * raster->width * raster->BytesPerSample();
  // Only ever grows, so rows already stored survive. Within the capacity ReadImage reserves,
  // resizing does not move the plane's memory.
  if (raster->plane[p].size() < bytes) raster->plane[p].resize(bytes);
}

void SplitRow(const uint8_t* row, uint32_t y, SampleOrder order, Raster* raster) {
  // Growing comes first because Split writes through raw pointers without checking sizes.
  for (uint32_t p = 0; p < raster->planes; ++p) GrowPlane(raster, p, y + 1);
  if (raster->bits != 16) return SplitAny<uint8_t, false>(row, y, raster);
  if (order == SampleOrder::BigEndian) return SplitAny<uint16_t, true>(row, y, raster);
  SplitAny<uint16_t, false>(row, y, raster);
}

void JoinRow(const Raster& raster, uint32_t y, SampleOrder order, uint8_t* row) {
  if (raster.bits != 16) return JoinAny<uint8_t, false>(raster, y, row);
  if (order == SampleOrder::BigEndian) return JoinAny<uint16_t, true>(raster, y, row);
  JoinAny<uint16_t, false>(raster, y, row);
}

void SwapSamples16(uint8_t* row, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t low = row[2 * i];
    row[2 * i] = row[2 * i + 1];
    row[2 * i + 1] = low;
  }
}

// Builds a lookup table with an entry for every value a sample can take, so Apply needs no range
// check. At full scale the table stays empty, which is what needed() tests.
FullScale::FullScale(const Raster& raster) : bits_(raster.bits) {
  const uint32_t full = raster.bits == 16 ? 65535 : 255;
  // A maxval of 0 would divide by zero; taken as 1, it leaves 0 at 0 and sends all other values to
  // full scale.
  const uint32_t m = raster.maxval == 0 ? 1 : raster.maxval;
  if (m == full) return;
  table_.resize(size_t{full} + 1);
  for (uint32_t v = 0; v <= full; ++v) {
    // Adding m / 2 rounds to nearest: with maxval 100 in 8 bits, 50 gives (12750 + 50) / 100 =
    // 128. Samples above the maxval are held at full scale.
    table_[v] = static_cast<uint16_t>(v >= m ? full : (uint64_t{v} * full + m / 2) / m);
  }
}

// Values index the table directly, so rows bound for a big-endian file must be scaled before their
// bytes are swapped.
void FullScale::Apply(uint8_t* row, size_t samples) const {
  if (table_.empty()) return;
  if (bits_ != 16) {
    for (size_t i = 0; i < samples; ++i) row[i] = static_cast<uint8_t>(table_[row[i]]);
    return;
  }
  for (size_t i = 0; i < samples; ++i) {
    uint16_t v;
    std::memcpy(&v, row + 2 * i, 2);
    v = table_[v];
    std::memcpy(row + 2 * i, &v, 2);
  }
}

// The tests run from cheap to costly, and the callbacks in limits see only a layout whose size,
// planes and depth have passed.
bool CheckLayout(const ImageLayout& layout, const ReadLimits& limits, std::string* error) {
  if (layout.width == 0 || layout.height == 0) {
    *error = "the image is empty (" + PixelsText(layout.width, layout.height) + ")";
    return false;
  }
  if (layout.width > static_cast<uint64_t>(limits.maxWidth) ||
      layout.height > static_cast<uint64_t>(limits.maxHeight)) {
    *error = "the image is " + PixelsText(layout.width, layout.height) +
             ", larger than the module takes (at most " + std::to_string(limits.maxWidth) + " x " +
             std::to_string(limits.maxHeight) + ")";
    return false;
  }
  if (layout.planes == 0 || layout.planes > limits.maxPlanes) {
    *error = "the image has " + std::to_string(layout.planes) + " planes; 1 to " +
             std::to_string(limits.maxPlanes) + " are possible";
    return false;
  }
  if (layout.bits != 8 && layout.bits != 16) {
    *error = "the image has " + std::to_string(layout.bits) + "-bit samples; 8 and 16 are possible";
    return false;
  }
  // Width times height fits 64 bits; the planes and sample bytes may not.
  uint64_t bytes = 0;
  // For 4000 x 3000 with 3 planes of 16 bits this is 12000000 * 6 = 72000000 bytes, before the
  // reader's own share is added.
  bool wraps =
      __builtin_mul_overflow(uint64_t{layout.width} * layout.height,
                             uint64_t{layout.planes} * (layout.bits == 16 ? 2 : 1), &bytes);
  if (!wraps) wraps = __builtin_add_overflow(bytes, layout.readerBytes, &bytes);
  // A total too large for 64 bits becomes the largest value instead of a small wrapped one that
  // could slip under the limit.
  if (wraps) bytes = UINT64_MAX;
  // The job's own estimate replaces the plain sum. It is given readerBytes, as that share is not
  // added again afterwards.
  if (limits.jobNeeds && !wraps)
    bytes = limits.jobNeeds(layout.width, layout.height, layout.planes, layout.bits,
                            layout.readerBytes);
  // A maxBytes of 0 means no memory limit.
  if (limits.maxBytes != 0 && bytes > limits.maxBytes) {
    *error = TooLargeText(layout.width, layout.height, layout.planes, bytes, limits.maxBytes);
    return false;
  }
  // The caller's own test has the last word and supplies its own reason; without one the layout is
  // accepted.
  return !limits.acceptLayout ||
         limits.acceptLayout(layout.width, layout.height, layout.planes, layout.bits, error);
}

std::string PixelsText(uint64_t width, uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

}  // namespace sgitool
