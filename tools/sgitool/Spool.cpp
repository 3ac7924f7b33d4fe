/*
 * Moves bytes from one descriptor to another and makes nameless temporary files that can hold
 * them. Both copy loops start with the kernel's own calls and, when those do not apply to the
 * descriptors, change over to read and write through a buffer for the rest of the copy. CopyUpTo
 * runs to its limit or the end of the input; StreamOut has no limit but asks `stop` as it goes.
 */
#include "tools/sgitool/Spool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sgitool {

namespace {

constexpr size_t CopyPiece = size_t{1} << 20;

std::string TemporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string("/tmp");
}

// The kernel's own copies: splice from a pipe, sendfile from a file.
// Answers the bytes moved, 0 at the end, -1 with errno when the call does
// not apply (EINVAL, ENOSYS) or fails.
ssize_t KernelCopy(int from, int to, bool fromPipe, size_t most) {
  // The null offsets make both calls use and advance the file positions, so read and write can
  // carry on where they stopped.
  if (fromPipe) return splice(from, nullptr, to, nullptr, most, SPLICE_F_MOVE);
  return sendfile(to, from, nullptr, most);
}

}  // namespace

int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // A process started with stdin closed gets 0 from its next open; moving that to 3 or more keeps
  // the file from standing in for a standard stream. A failed move gives -1, with the old
  // descriptor closed.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

int OpenUnnamedTemporary(std::string* error) {
  const std::string folder = TemporaryFolder();
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return AboveStandardStreams(fd);
#endif
  std::string pattern = folder + "/.sgitool-spool-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot make a temporary file in " + folder + ": " + std::strerror(errno);
    return -1;
  }
  // Without a name the file lasts until its last descriptor is closed, also when the process ends
  // early.
  unlink(name.data());
  return AboveStandardStreams(fd);
}

bool CopyAll(int from, int to, std::string* error, bool* failedOnWrite) {
  uint64_t copied = 0;
  return CopyUpTo(from, to, UINT64_MAX, &copied, error, failedOnWrite);
}

bool CopyUpTo(int from, int to, uint64_t most, uint64_t* copied, std::string* error,
              bool* failedOnWrite) {
  struct stat info;
  const bool fromPipe = fstat(from, &info) == 0 && S_ISFIFO(info.st_mode);
  bool kernel = true;
  std::vector<uint8_t> buffer;
  const auto piece = [&]() {
    // Counting goes on from what the caller put in *copied, so it has to be set first: with 3 MiB
    // as `most` and 2.5 MiB copied, the piece is 0.5 MiB.
    const uint64_t left = most - *copied;
    return static_cast<size_t>(left < CopyPiece ? left : CopyPiece);
  };
  for (;;) {
    if (*copied >= most) return true;
    if (kernel) {
      const ssize_t moved = KernelCopy(from, to, fromPipe, piece());
      if (moved > 0) {
        *copied += static_cast<uint64_t>(moved);
        continue;
      }
      if (moved == 0) return true;
      if (errno == EINTR || errno == EAGAIN) continue;
      // These four lead to the plain copy instead of an error; EBADF is among them, so that the
      // read or write shows which side failed.
      if (errno != EINVAL && errno != ENOSYS && errno != EBADF && errno != ESPIPE) {
        // The write side is the one that fails in practice (a full device,
        // a closed pipe); a read failure says so on the next plain read.
        if (failedOnWrite) *failedOnWrite = true;
        *error = std::strerror(errno);
        return false;
      }
      kernel = false;
      buffer.resize(CopyPiece);
    }
    const ssize_t got = read(from, buffer.data(), piece());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (failedOnWrite) *failedOnWrite = false;
      *error = std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      const ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got) - done);
      if (put < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so it is reported as a full device.
      if (put <= 0) {
        if (failedOnWrite) *failedOnWrite = true;
        *error = std::strerror(put < 0 ? errno : ENOSPC);
        return false;
      }
      done += static_cast<size_t>(put);
    }
    *copied += static_cast<uint64_t>(got);
  }
}

namespace {

// A descriptor of a FIFO or pipe's own (opened anew through /proc, so that
// O_NONBLOCK does not reach the other holders of `to`), or -1 for any other
// kind of file or when it cannot be had.
int NonBlockingWriter(int to) {
  struct stat info;
  if (fstat(to, &info) != 0 || !S_ISFIFO(info.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(to);
  return AboveStandardStreams(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

bool StreamOut(int from, int to, const std::function<bool()>& stop, std::string* error) {
  const int own = NonBlockingWriter(to);
  // When `to` is no pipe or cannot be reopened, the output goes to `to` itself and may block.
  // Closed ends only the descriptor opened here; `to` stays the caller's.
  const int out = own >= 0 ? own : to;
  struct Closed {
    int fd;
    ~Closed() {
      if (fd >= 0) close(fd);
    }
  } closed{own};
  bool kernel = true;
  std::vector<uint8_t> buffer;
  size_t pending = 0, at = 0;  // bytes of buffer not yet written
  const auto stopped = [&] {
    *error = "cancelled";
    return false;
  };
  for (;;) {
    ssize_t moved = 0;
    if (kernel) {
      moved = sendfile(out, from, nullptr, CopyPiece);
      if (moved == 0) return true;
      if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
        kernel = false;
        buffer.resize(CopyPiece);
        continue;
      }
    } else {
      // Reads again only once the buffer is written out: after 65536 of 1048576 bytes, `at` is
      // 65536 and the 983040 pending go first.
      if (pending == 0) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
          if (stop()) return stopped();
          continue;
        }
        if (got < 0) {
          *error = std::strerror(errno);
          return false;
        }
        if (got == 0) return true;
        pending = static_cast<size_t>(got);
        at = 0;
      }
      moved = write(out, buffer.data() + at, pending);
      if (moved > 0) {
        at += static_cast<size_t>(moved);
        pending -= static_cast<size_t>(moved);
      }
    }
    if (moved > 0) {
      if (stop()) return stopped();
      continue;
    }
    if (moved < 0 && errno == EINTR) {
      if (stop()) return stopped();
      continue;
    }
    if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full pipe is waited on for at most 100 ms at a time, so `stop` is asked even when the
      // reader takes nothing; a signal that breaks the wait leads to it too.
      struct pollfd room = {out, POLLOUT, 0};
      const int ready = poll(&room, 1, 100);
      if (ready < 0 && errno != EINTR) {
        *error = std::strerror(errno);
        return false;
      }
      if (ready <= 0 && stop()) return stopped();
      continue;
    }
    *error = std::strerror(moved < 0 ? errno : ENOSPC);
    return false;
  }
}

}  // namespace sgitool
