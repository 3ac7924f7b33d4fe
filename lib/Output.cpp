// Output files. The new file is made in the target's folder, unnamed
// (O_TMPFILE) where the file system allows it, so that a process killed
// mid-write leaves nothing behind; it gets a name only when it is complete:
// the target's own when there is no file there yet (or when the caller asks
// never to replace one), else a hidden name that is renamed over the target
// at once. Where unnamed files are not to be had, the file has a hidden
// name from the start, listed for sgi_output_discard_all.
//
// A target that exists and is no regular file (a device, a FIFO) is written
// where it is, never replaced: opened for writing as it stands; when it
// cannot seek (a FIFO, a terminal), the bytes go to an unnamed spool file
// first and are copied out to it at the commit, so that a writer may seek.
#include "lib/Output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "include/sgiimage.h"

struct sgi_output {
  std::string target;  // the file the links lead to
  std::string folder;  // the target's folder ("." for none)
  std::string base;    // the target's name in it
  int fd = -1;
  int folderFd = -1;  // O_PATH descriptor of the folder
  bool unnamed = false;
  std::string hidden;  // the hidden name in the folder, while there is one
  int slot = -1;       // where the hidden name is listed
  unsigned flags = 0;
  int node = -1;         // a target that is no regular file, open for writing
  bool spooled = false;  // fd is a spool file, copied out to node at the commit
};

namespace sgiimage {

namespace {

// The hidden names of the outputs in progress, full paths, for a signal
// handler to remove. A slot holds a heap copy while listed; the handler only
// reads the pointers and calls unlink.
constexpr int Slots = 256;
std::atomic<char*> listed[Slots];

int List(const std::string& path) {
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy == nullptr) return -1;
  std::memcpy(copy, path.c_str(), path.size() + 1);
  for (int i = 0; i < Slots; ++i) {
    char* empty = nullptr;
    if (listed[i].compare_exchange_strong(empty, copy)) return i;
  }
  std::free(copy);
  return -1;
}

void Unlist(int slot) {
  if (slot < 0) return;
  std::free(listed[slot].exchange(nullptr));
}

// A descriptor of the library's own, moved to 3 or above (closing the old
// one); -1 with errno set when it cannot be.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int why = errno;
  ::close(fd);
  errno = why;
  return moved;
}

// The file a path finally names: each symbolic link along the chain followed
// (a relative one from its own folder). A dangling link resolves to the
// file it names; a loop, or a chain of more than 40 links, is ELOOP.
Outcome FollowLinks(const std::string& path, std::string* resolved) {
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat entry;
    if (::lstat(current.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) {
      *resolved = current;
      return Outcome{};
    }
    std::vector<char> link(static_cast<size_t>(entry.st_size > 0 ? entry.st_size : 255) + 2);
    const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<size_t>(length) >= link.size()) {
      return SystemFailure(SGI_ERR_OPEN, length < 0 ? errno : ENAMETOOLONG,
                           "cannot follow the link " + current);
    }
    const std::string next(link.data(), static_cast<size_t>(length));
    const size_t slash = current.find_last_of('/');
    if (next.empty() || next[0] == '/' || slash == std::string::npos) {
      current = next;
    } else {
      current = current.substr(0, slash + 1) + next;
    }
  }
  return SystemFailure(SGI_ERR_OPEN, ELOOP, "cannot follow the link " + path);
}

std::string RandomSuffix() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::string suffix(6, 'x');
  for (char& c : suffix) c = letters[generator() % (sizeof(letters) - 1)];
  return suffix;
}

std::string HiddenPattern(const sgi_output& out) {
  return "." + out.base + ".sgiimage-";
}

std::string InFolder(const sgi_output& out, const std::string& name) {
  return out.folder == "." ? name : (out.folder == "/" ? "/" : out.folder + "/") + name;
}

// Gives the unnamed file a hidden name in the folder, listed.
Outcome NameHidden(sgi_output* out) {
  const std::string proc = "/proc/self/fd/" + std::to_string(out->fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = HiddenPattern(*out) + RandomSuffix();
    // Listed first, so that no moment passes with the name on disk and not
    // in the list.
    out->slot = List(InFolder(*out, name));
    int linked = ::linkat(AT_FDCWD, proc.c_str(), out->folderFd, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno != EEXIST) {
      linked = ::linkat(out->fd, "", out->folderFd, name.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) {
      out->hidden = name;
      return Outcome{};
    }
    const int why = errno;
    Unlist(out->slot);
    out->slot = -1;
    if (why != EEXIST) {
      return SystemFailure(SGI_ERR_OPEN, why, "cannot put the new file in place of " + out->target);
    }
  }
  return SystemFailure(SGI_ERR_OPEN, EEXIST, "cannot put the new file in place of " + out->target);
}

// Links the unnamed file to the target's own name; EEXIST when one is there.
int LinkAsTarget(const sgi_output& out) {
  const std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
  if (::linkat(AT_FDCWD, proc.c_str(), out.folderFd, out.base.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno == EEXIST) return -1;
  return ::linkat(out.fd, "", out.folderFd, out.base.c_str(), AT_EMPTY_PATH);
}

void RemoveHidden(sgi_output* out) {
  if (!out->hidden.empty()) {
    (void)::unlinkat(out->folderFd, out->hidden.c_str(), 0);
    out->hidden.clear();
  }
  Unlist(out->slot);
  out->slot = -1;
}

void Free(sgi_output* out) {
  if (out->fd >= 0) ::close(out->fd);
  if (out->node >= 0 && out->node != out->fd) ::close(out->node);
  RemoveHidden(out);
  if (out->folderFd >= 0) ::close(out->folderFd);
  delete out;
}

// Makes the new file: unnamed where the folder's file system has them, else
// under a hidden name.
Outcome CreateFile(sgi_output* out) {
  const int fd = ::openat(out->folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    out->fd = AboveStandardStreams(fd);
    out->unnamed = true;
    if (out->fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot create " + out->target);
    return Outcome{};
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return SystemFailure(
        SGI_ERR_OPEN, errno,
        "cannot create a file in the folder " + out->folder + " for " + out->target);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = HiddenPattern(*out) + RandomSuffix();
    out->slot = List(InFolder(*out, name));
    const int made =
        ::openat(out->folderFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (made >= 0) {
      out->hidden = name;
      out->fd = AboveStandardStreams(made);
      if (out->fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot create " + out->target);
      // The mode a plain create would give; the commit sets the final one.
      (void)::fchmod(out->fd, 0666 & ~CreationMask());
      return Outcome{};
    }
    const int why = errno;
    Unlist(out->slot);
    out->slot = -1;
    if (why != EEXIST) {
      return SystemFailure(
          SGI_ERR_OPEN, why,
          "cannot create a file in the folder " + out->folder + " for " + out->target);
    }
  }
  return SystemFailure(SGI_ERR_OPEN, EEXIST, "cannot create a file beside " + out->target);
}

// An unnamed spool file for a target that cannot seek: in the system's
// folder for temporary files.
Outcome CreateSpool(sgi_output* out) {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
  int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string pattern = std::string(folder) + "/.sgiimage-spool-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) (void)::unlink(pattern.c_str());
  }
  if (fd < 0) {
    return SystemFailure(
        SGI_ERR_OPEN, errno,
        "cannot make a spool file in " + std::string(folder) + " for " + out->target);
  }
  out->fd = AboveStandardStreams(fd);
  if (out->fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + out->target);
  out->spooled = true;
  return Outcome{};
}

// Opens a target that is no regular file for writing where it is, as a
// plain copy would (a FIFO waits here for its reader). One that can seek is
// written directly; one that cannot is spooled.
Outcome OpenNode(sgi_output* out, const struct stat& existing, const std::string& path) {
  if (S_ISSOCK(existing.st_mode)) {
    return SystemFailure(SGI_ERR_OPEN, ENXIO,
                         "cannot write " + path + ": it is a socket, which cannot be opened");
  }
  int fd = -1;
  do {
    fd = ::open(out->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + path);
  out->node = AboveStandardStreams(fd);
  if (out->node < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + path);
  if (::lseek(out->node, 0, SEEK_CUR) >= 0) {
    out->fd = out->node;
    return Outcome{};
  }
  return CreateSpool(out);
}

// Writes all of count bytes to fd; false with errno set when it cannot.
bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the spool file from its first byte to the node. A reader that has
// gone is told as EPIPE, without the signal that would end the process.
Outcome CopyOut(const sgi_output& out) {
  sigset_t pipe, before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  std::vector<char> buffer(1 << 16);
  Outcome outcome;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(out.fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = SystemFailure(SGI_ERR_IO, errno, "cannot write " + out.target);
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out.node, buffer.data(), static_cast<size_t>(n))) {
      const int why = errno;
      if (why == EPIPE && !alreadyPending) {
        const struct timespec none = {0, 0};
        (void)sigtimedwait(&pipe, nullptr, &none);
      }
      outcome = SystemFailure(SGI_ERR_IO, why, "cannot write " + out.target);
      break;
    }
    at += n;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return outcome;
}

// The commit of a target written where it is: the spool copied out, the
// bytes to the disk when asked, the node closed.
Outcome CommitNode(sgi_output* out) {
  Outcome outcome;
  if (out->spooled) outcome = CopyOut(*out);
  if (outcome.ok() && (out->flags & SGI_WRITE_SYNC) != 0 && ::fsync(out->node) != 0 &&
      errno != EINVAL && errno != EROFS) {
    outcome = SystemFailure(SGI_ERR_IO, errno, "cannot write " + out->target);
  }
  const int node = out->node;
  if (out->fd == node) out->fd = -1;
  out->node = -1;
  if (::close(node) != 0 && errno != EINTR && outcome.ok()) {
    outcome = SystemFailure(SGI_ERR_IO, errno, "cannot write " + out->target);
  }
  return outcome;
}

}  // namespace

mode_t CreationMask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (status == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

Outcome OpenOutput(const char* path, unsigned flags, sgi_output** result) {
  if (result == nullptr) return Failure(SGI_ERR_ARGUMENT, "no place for the output");
  *result = nullptr;
  if (path == nullptr || path[0] == '\0') return Failure(SGI_ERR_ARGUMENT, "the path is empty");
  if ((flags & ~unsigned{SGI_WRITE_SYNC | SGI_WRITE_NO_CLOBBER}) != 0) {
    return Failure(SGI_ERR_ARGUMENT, "unknown output flags " + std::to_string(flags));
  }
  auto* out = new sgi_output;
  out->flags = flags;
  Outcome outcome = FollowLinks(path, &out->target);
  const std::string& target = out->target;
  const size_t slash = target.find_last_of('/');
  out->folder =
      slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash);
  out->base = slash == std::string::npos ? target : target.substr(slash + 1);
  struct stat existing;
  if (outcome.ok() && (out->base.empty() || out->base == "." || out->base == "..")) {
    outcome = SystemFailure(SGI_ERR_OPEN, EISDIR, "cannot write " + std::string(path));
  }
  bool node = false;  // a device, FIFO or socket: written where it is, never replaced
  if (outcome.ok() && ::stat(target.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) {
      outcome = SystemFailure(SGI_ERR_OPEN, EISDIR, "cannot write " + std::string(path));
    } else {
      node = !S_ISREG(existing.st_mode);
    }
  }
  if (outcome.ok() && (flags & SGI_WRITE_NO_CLOBBER) != 0 &&
      ::lstat(target.c_str(), &existing) == 0) {
    outcome = SystemFailure(SGI_ERR_OPEN, EEXIST, "cannot write " + std::string(path));
  }
  if (outcome.ok() && node) {
    outcome = OpenNode(out, existing, path);
    if (!outcome.ok()) {
      Free(out);
      return outcome;
    }
    *result = out;
    return Outcome{};
  }
  if (outcome.ok()) {
    out->folderFd = ::open(out->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out->folderFd < 0) {
      outcome = SystemFailure(SGI_ERR_OPEN, errno, "cannot open the folder " + out->folder);
    } else {
      out->folderFd = AboveStandardStreams(out->folderFd);
    }
  }
  if (outcome.ok()) outcome = CreateFile(out);
  if (!outcome.ok()) {
    Free(out);
    return outcome;
  }
  *result = out;
  return Outcome{};
}

Outcome CommitOutput(sgi_output* out) {
  if (out == nullptr) return Failure(SGI_ERR_ARGUMENT, "no output");
  // Freed on every way out.
  struct Held {
    sgi_output* out;
    ~Held() { Free(out); }
  } held{out};
  if (out->node >= 0) return CommitNode(out);
  const std::string& target = out->target;
  // The replaced file's permission bits, or those of a plain create.
  struct stat existing;
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  const mode_t mode = replacing ? (existing.st_mode & 07777) : (0666 & ~CreationMask());
  if (::fchmod(out->fd, mode) != 0) {
    return SystemFailure(SGI_ERR_IO, errno, "cannot complete " + target);
  }
  const bool sync = (out->flags & SGI_WRITE_SYNC) != 0;
  if (sync && ::fsync(out->fd) != 0) {
    return SystemFailure(SGI_ERR_IO, errno, "cannot write " + target);
  }
  const bool noClobber = (out->flags & SGI_WRITE_NO_CLOBBER) != 0;
  bool placed = false;  // the file has the target's name already
  if (out->unnamed) {
    // A new target takes the file's first name directly; an existing one is
    // replaced through a hidden name.
    if (noClobber || !replacing) {
      if (LinkAsTarget(*out) == 0) {
        placed = true;
      } else if (noClobber || errno != EEXIST) {
        return SystemFailure(SGI_ERR_OPEN, errno, "cannot put the new file in place of " + target);
      }
    }
    if (!placed) {
      const Outcome named = NameHidden(out);
      if (!named.ok()) return named;
    }
  }
  const int fd = out->fd;
  out->fd = -1;
  if (::close(fd) != 0) {
    const int why = errno;
    if (placed) (void)::unlinkat(out->folderFd, out->base.c_str(), 0);
    return SystemFailure(SGI_ERR_IO, why, "cannot write " + target);
  }
  if (!placed) {
    int moved = 0;
    if (noClobber) {
      moved = ::linkat(out->folderFd, out->hidden.c_str(), out->folderFd, out->base.c_str(), 0);
    } else {
      moved = ::renameat(out->folderFd, out->hidden.c_str(), out->folderFd, out->base.c_str());
      if (moved == 0) out->hidden.clear();
    }
    if (moved != 0) {
      return SystemFailure(SGI_ERR_OPEN, errno, "cannot put the new file in place of " + target);
    }
  }
  RemoveHidden(out);
  if (sync) {
    // The new entry reaches the disk with the folder.
    const int folder = ::open(out->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      (void)::fsync(folder);
      ::close(folder);
    }
  }
  return Outcome{};
}

void DiscardOutput(sgi_output* out) {
  if (out != nullptr) Free(out);
}

int OutputDescriptor(const sgi_output* out) {
  return out != nullptr ? out->fd : -1;
}

const std::string& OutputTarget(const sgi_output* out) {
  static const std::string none;
  return out != nullptr ? out->target : none;
}

}  // namespace sgiimage

using namespace sgiimage;

extern "C" {

sgi_status sgi_output_open(const char* path, unsigned flags, sgi_output** out, sgi_error* error) {
  try {
    return Report(OpenOutput(path, flags, out), error);
  } catch (const std::bad_alloc&) {
    return Report(Failure(SGI_ERR_NO_MEMORY, "not enough memory"), error);
  }
}

int sgi_output_fd(const sgi_output* out) {
  return OutputDescriptor(out);
}

const char* sgi_output_target(const sgi_output* out) {
  return OutputTarget(out).c_str();
}

sgi_status sgi_output_commit(sgi_output* out, sgi_error* error) {
  try {
    return Report(CommitOutput(out), error);
  } catch (const std::bad_alloc&) {
    return Report(Failure(SGI_ERR_NO_MEMORY, "not enough memory"), error);
  }
}

void sgi_output_discard(sgi_output* out) {
  DiscardOutput(out);
}

void sgi_output_discard_all(void) {
  for (auto& slot : listed) {
    const char* path = slot.load();
    if (path != nullptr) (void)::unlink(path);
  }
}

}  // extern "C"
