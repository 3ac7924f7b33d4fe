#include "platform/WinFile.h"

#if !defined(_WIN32)

#include <cerrno>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

off_t PositionOf(const OVERLAPPED* at) {
  return static_cast<off_t>((static_cast<uint64_t>(at->OffsetHigh) << 32) | at->Offset);
}

}  // namespace

BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* countRead, LPOVERLAPPED at) {
  const int fd = DescriptorFromHandle(file);
  auto* out = static_cast<unsigned char*>(buffer);
  DWORD done = 0;
  // read() may stop short on a pipe or after a signal; keep going until the
  // count is met or the file ends, so a short count means the end.
  while (done < count) {
    const ssize_t got = at == nullptr
                            ? ::read(fd, out + done, count - done)
                            : ::pread(fd, out + done, count - done, PositionOf(at) + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (countRead) *countRead = done;
      return FALSE;
    }
    if (got == 0) break;
    done += static_cast<DWORD>(got);
  }
  if (countRead) *countRead = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* countWritten, LPOVERLAPPED) {
  const int fd = DescriptorFromHandle(file);
  const auto* in = static_cast<const unsigned char*>(buffer);
  DWORD done = 0;
  while (done < count) {
    const ssize_t put = ::write(fd, in + done, count - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (done == 0) {
        if (countWritten) *countWritten = 0;
        return FALSE;
      }
      break;  // stopped part way: report what reached the file
    }
    if (put == 0) break;
    done += static_cast<DWORD>(put);
  }
  if (countWritten) *countWritten = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
  int whence;
  switch (method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      return INVALID_SET_FILE_POINTER;
  }
  int64_t move = distance;
  if (distanceHigh) {
    move =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                             static_cast<uint32_t>(distance));
  }
  const int fd = DescriptorFromHandle(file);
  if (!distanceHigh) {
    // One system call in the usual case. From the beginning the target is
    // known before moving; otherwise move, and when the result does not fit
    // 32 bits fail. A move from the current position is then undone; after a
    // failed move from the end (a file of 4 GiB or more) the position is not
    // restored, since the one it had is no longer known.
    if (whence == SEEK_SET &&
        (move < 0 || move >= static_cast<int64_t>(INVALID_SET_FILE_POINTER))) {
      return INVALID_SET_FILE_POINTER;
    }
    const off_t now = ::lseek(fd, static_cast<off_t>(move), whence);
    if (now < 0) return INVALID_SET_FILE_POINTER;
    if (static_cast<uint64_t>(now) >= INVALID_SET_FILE_POINTER) {
      if (whence == SEEK_CUR) ::lseek(fd, static_cast<off_t>(now - move), SEEK_SET);
      return INVALID_SET_FILE_POINTER;
    }
    return static_cast<DWORD>(now);
  }
  const off_t now = ::lseek(fd, static_cast<off_t>(move), whence);
  if (now < 0) return INVALID_SET_FILE_POINTER;
  *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(now) >> 32);
  return static_cast<DWORD>(static_cast<uint64_t>(now) & 0xFFFFFFFFu);
}

DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  struct stat info;
  if (::fstat(DescriptorFromHandle(file), &info) != 0) return INVALID_FILE_SIZE;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (sizeHigh) {
    *sizeHigh = static_cast<DWORD>(size >> 32);
    return static_cast<DWORD>(size & 0xFFFFFFFFu);
  }
  if (size >= INVALID_FILE_SIZE) return INVALID_FILE_SIZE;
  return static_cast<DWORD>(size);
}

BOOL SetEndOfFile(HANDLE file) {
  const int fd = DescriptorFromHandle(file);
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return FALSE;
  while (::ftruncate(fd, here) != 0) {
    if (errno != EINTR) return FALSE;
  }
  return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE) {
  return TRUE;
}

BOOL SetAsideFileRoom(HANDLE file, uint64_t bytes) {
#if defined(__linux__)
  const int fd = DescriptorFromHandle(file);
  struct statfs system;
  if (::fstatfs(fd, &system) != 0 || system.f_type != EXT4_SUPER_MAGIC) return FALSE;
  if (bytes > static_cast<uint64_t>(INT64_MAX)) return FALSE;
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  return TRUE;
#else
  (void)file;
  (void)bytes;
  return FALSE;
#endif
}

#endif
