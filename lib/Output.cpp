// Output files. The new file is made in the target's folder, unnamed
// (O_TMPFILE) where the file system allows it, so that a process killed
// mid-write leaves nothing behind; it gets a name only when it is complete:
// the target's own when there is no file there yet (or when the caller asks
// never to replace one), else a hidden name that is renamed over the target
// at once. Where unnamed files are not to be had, the file has a hidden
// name from the start, listed for sgi_output_discard_all; the name tells
// which process made it (its pid, start time and boot), so that a later
// output in the folder removes those whose process has gone.
//
// An existing file is replaced as cp replaces it: refused when the user may
// not write it, and written in place, from the complete new file, where a
// rename would lose something (its other hard links, its owner or group)
// or cannot be made (a folder the user may not write). Otherwise the rename
// puts the new file in place in one step.
//
// A target that exists and is no regular file (a device, a FIFO) is written
// where it is, never replaced: opened for writing as it stands; when it
// cannot seek (a FIFO, a terminal), the bytes go to an unnamed spool file
// first and are copied out to it at the commit, so that a writer may seek.
// The wait for a FIFO's reader and the copy into it stop on a signal the
// process handles, or when the caller's cancel question says so.
#include "lib/Output.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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
  bool elsewhere =
      false;  // fd is an unnamed file outside the folder, written in place at the commit
  sgi_callbacks callbacks{};  // the cancel question, asked while a FIFO waits
};

namespace sgiimage {

namespace {

// The longest name of one folder entry.
constexpr size_t NameLimit = 255;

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

// ---- hidden names and the process that made them ----
//
// A hidden name is ".NAME.sgiimage-PID-START-BOOT-HOST-XXXXXX": the writing
// process's pid and start time (clock ticks after boot, as /proc gives
// it), the first 8 hex digits of the boot's id, 8 hex digits that stand for
// the machine and the pid namespace the pid belongs to, then 6 random
// letters. NAME is the target's name, cut (at a character's first byte) so
// that the whole stays within the 255-byte limit. A name of this machine
// and namespace tells its process: of an earlier boot, or with no process
// of that pid and start time, the file is a leftover. One of another
// machine (a shared network folder) or namespace (a container) cannot be
// judged and stays. Where /proc does not tell these, the name is
// ".NAME.sgiimage-XXXXXX", which is never taken for a leftover.

const char HiddenMark[] = ".sgiimage-";
const char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const char HexDigits[] = "0123456789abcdef";

// The text of a small file, or "" when it cannot be read.
std::string SmallFile(const char* path, size_t most) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text(most, '\0');
  ssize_t length = 0;
  do {
    length = ::read(fd, text.data(), most);
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

// The start time of process pid ("self" for this one), or "" when /proc
// does not say; *gone is set when no such process exists.
std::string StartTime(const std::string& pid, bool* gone) {
  *gone = false;
  const std::string path = "/proc/" + pid + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *gone = errno == ENOENT || errno == ESRCH;
    return std::string();
  }
  char text[1024];
  ssize_t length = 0;
  do {
    length = ::read(fd, text, sizeof(text) - 1);
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  if (length <= 0) return std::string();
  text[length] = '\0';
  // The command's name, in parentheses, may hold anything; the fields
  // after its last ')' are plain. The start time is the 22nd field; the
  // 3rd is the first after the name.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return std::string();
  ++at;
  for (int field = 3; field < 22; ++field) {
    while (*at == ' ') ++at;
    while (*at != ' ' && *at != '\0') ++at;
    if (*at == '\0') return std::string();
  }
  while (*at == ' ') ++at;
  const char* end = at;
  while (*end >= '0' && *end <= '9') ++end;
  return std::string(at, end);
}

std::string Hex8(uint32_t value) {
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = HexDigits[value & 15];
  return text;
}

// "BOOT-HOST" of this process, or "" when unknown. Never destroyed: a
// thread may commit an output while the process exits.
std::string PlaceMark() {
  static const std::string* const mark = new std::string([] {
    const std::string boot = SmallFile("/proc/sys/kernel/random/boot_id", 8);
    if (boot.size() != 8 || boot.find_first_not_of(HexDigits) != std::string::npos) {
      return std::string();
    }
    std::string machine = SmallFile("/etc/machine-id", 64);
    if (machine.empty()) {
      char host[256] = {};
      if (::gethostname(host, sizeof(host) - 1) != 0) return std::string();
      machine = host;
    }
    char space[64] = {};
    const ssize_t length = ::readlink("/proc/self/ns/pid", space, sizeof(space) - 1);
    if (length <= 0) return std::string();
    // FNV-1a of the machine's id and the namespace's name.
    uint32_t hash = 2166136261u;
    for (const char c : machine + "/" + std::string(space, static_cast<size_t>(length))) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return boot + "-" + Hex8(hash);
  }());
  return *mark;
}

// "PID-START-BOOT-HOST-" of this process, or "" when /proc does not tell.
std::string ProcessMark() {
  bool gone = false;
  const std::string start = StartTime("self", &gone);
  const std::string place = PlaceMark();
  if (start.empty() || place.empty()) return std::string();
  return std::to_string(::getpid()) + "-" + start + "-" + place + "-";
}

std::string RandomSuffix() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::string suffix(6, 'x');
  for (char& c : suffix) c = Letters[generator() % (sizeof(Letters) - 1)];
  return suffix;
}

std::string HiddenName(const sgi_output& out) {
  const std::string tail = HiddenMark + ProcessMark() + RandomSuffix();
  size_t room = NameLimit - 1 - tail.size();
  if (out.base.size() > room) {
    // Cut before a character's first byte, not inside a character.
    while (room > 0 && (static_cast<unsigned char>(out.base[room]) & 0xC0) == 0x80) --room;
  } else {
    room = out.base.size();
  }
  std::string name(1, '.');
  name.append(out.base, 0, room);
  name.append(tail);
  return name;
}

// Whether text[from, to) is not empty and made of allowed bytes only.
bool AllOf(const std::string& text, size_t from, size_t to, const char* allowed) {
  if (from >= to || to > text.size()) return false;
  for (size_t i = from; i < to; ++i) {
    if (text[i] == '\0' || std::strchr(allowed, text[i]) == nullptr) return false;
  }
  return true;
}

// Whether name is a hidden name of this library whose process has gone. A
// name of another pattern, another machine or namespace, or one whose
// process may still run, is not.
bool IsLeftover(const std::string& name, const std::string& place) {
  static const char digits[] = "0123456789";
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t mark = name.rfind(HiddenMark);
  if (mark == std::string::npos || mark < 2) return false;
  // PID-START-BOOT-HOST-XXXXXX after the mark: the last 6 + 1 + 17 + 1
  // bytes are fixed in size.
  const size_t pid = mark + sizeof(HiddenMark) - 1;
  const size_t letters = name.size() - 6;
  const size_t boot = letters - 1 - 17;
  if (boot < pid + 4) return false;
  const size_t dash1 = name.find('-', pid);
  if (dash1 == std::string::npos || dash1 - pid > 10 || !AllOf(name, pid, dash1, digits)) {
    return false;
  }
  if (name[boot - 1] != '-' || !AllOf(name, dash1 + 1, boot - 1, digits) ||
      !AllOf(name, boot, boot + 8, HexDigits) || name[boot + 8] != '-' ||
      !AllOf(name, boot + 9, boot + 17, HexDigits) || name[letters - 1] != '-' ||
      !AllOf(name, letters, name.size(), Letters)) {
    return false;
  }
  // Another machine's or namespace's: nothing here can tell.
  if (name.compare(boot + 9, 8, place, 9, 8) != 0) return false;
  // An earlier boot's: its process has gone with that boot.
  if (name.compare(boot, 8, place, 0, 8) != 0) return true;
  bool gone = false;
  const std::string start = StartTime(name.substr(pid, dash1 - pid), &gone);
  if (gone) return true;
  // A process of that pid whose start time differs is another one; one
  // /proc does not describe may be the writer.
  return !start.empty() && start != name.substr(dash1 + 1, boot - 1 - (dash1 + 1));
}

// Removes the folder's hidden files of this library whose writing process
// has gone: only names of exactly that pattern, only regular files of this
// user, never through a link; a file removed or changed meanwhile is left
// to whoever did it.
void RemoveLeftovers(int folderFd) {
  const std::string place = PlaceMark();
  if (place.empty()) return;
  const int listing = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* folder = ::fdopendir(listing);
  if (folder == nullptr) {
    ::close(listing);
    return;
  }
  const uid_t user = ::geteuid();
  while (const struct dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.find(HiddenMark) == std::string::npos) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (!IsLeftover(name, place)) continue;
    struct stat status;
    if (::fstatat(::dirfd(folder), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != user) continue;
    (void)::unlinkat(::dirfd(folder), name.c_str(), 0);
  }
  ::closedir(folder);
}

std::string InFolder(const sgi_output& out, const std::string& name) {
  return out.folder == "." ? name : (out.folder == "/" ? "/" : out.folder + "/") + name;
}

// Gives the unnamed file a hidden name in the folder, listed.
Outcome NameHidden(sgi_output* out) {
  const std::string proc = "/proc/self/fd/" + std::to_string(out->fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = HiddenName(*out);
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

// An unnamed file in the system's folder for temporary files: the spool of
// a target that cannot seek, or the new file of one written in place.
Outcome CreateElsewhere(sgi_output* out) {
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
        "cannot make a temporary file in " + std::string(folder) + " for " + out->target);
  }
  out->fd = AboveStandardStreams(fd);
  if (out->fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + out->target);
  return Outcome{};
}

// Makes the new file: unnamed where the folder's file system has them, else
// under a hidden name. A folder the user may not write, holding a file the
// user may write, gets the new file elsewhere, to be written in place.
Outcome CreateFile(sgi_output* out, bool replacing) {
  const int fd = ::openat(out->folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    out->fd = AboveStandardStreams(fd);
    out->unnamed = true;
    if (out->fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot create " + out->target);
    return Outcome{};
  }
  if (replacing && errno == EACCES) {
    out->elsewhere = true;
    return CreateElsewhere(out);
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return SystemFailure(
        SGI_ERR_OPEN, errno,
        "cannot create a file in the folder " + out->folder + " for " + out->target);
  }
  // Named files from the start: those of writers that are gone go first.
  RemoveLeftovers(out->folderFd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = HiddenName(*out);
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
    if (replacing && why == EACCES) {
      out->elsewhere = true;
      return CreateElsewhere(out);
    }
    if (why != EEXIST) {
      return SystemFailure(
          SGI_ERR_OPEN, why,
          "cannot create a file in the folder " + out->folder + " for " + out->target);
    }
  }
  return SystemFailure(SGI_ERR_OPEN, EEXIST, "cannot create a file beside " + out->target);
}

// ---- FIFOs and other targets written where they are ----

// Whether to stop: the caller's cancel question when there is one, else
// whether a signal interrupted the wait.
bool Stop(const sgi_output& out, bool interrupted) {
  if (out.callbacks.cancel != nullptr) return out.callbacks.cancel(out.callbacks.user) != 0;
  return interrupted;
}

Outcome Stopped(const sgi_output& out, const std::string& what) {
  if (out.callbacks.cancel != nullptr) {
    return Failure(SGI_ERR_CANCELLED, "cancelled while " + what + " " + out.target);
  }
  return SystemFailure(SGI_ERR_CANCELLED, EINTR,
                       "stopped by a signal while " + what + " " + out.target);
}

// How long a wait lasts before the cancel question is asked again.
constexpr int AskEveryMilliseconds = 100;

// Opens a FIFO for writing once it has a reader. The wait is in short
// sleeps, so that a signal or the cancel question ends it (a blocking open
// is restarted after a handler that asks to restart); the descriptor stays
// non-blocking, the copy waits for room the same way.
Outcome OpenFifo(sgi_output* out, const std::string& path, int* opened) {
  long pause = 1000000;  // 1 ms, growing to the cancel question's period
  for (;;) {
    const int fd = ::open(out->target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      *opened = fd;
      return Outcome{};
    }
    if (errno == EINTR) {
      if (Stop(*out, true)) return Stopped(*out, "waiting for a reader of");
      continue;
    }
    if (errno != ENXIO) return SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + path);
    if (Stop(*out, false)) return Stopped(*out, "waiting for a reader of");
    const struct timespec wait = {0, pause};
    if (::nanosleep(&wait, nullptr) != 0 && errno == EINTR && Stop(*out, true)) {
      return Stopped(*out, "waiting for a reader of");
    }
    pause =
        pause * 2 > AskEveryMilliseconds * 1000000L ? AskEveryMilliseconds * 1000000L : pause * 2;
  }
}

// Opens a target that is no regular file for writing where it is, as a
// plain copy would (a FIFO once it has a reader). One that can seek is
// written directly; one that cannot is spooled.
Outcome OpenNode(sgi_output* out, const struct stat& existing, const std::string& path) {
  if (S_ISSOCK(existing.st_mode)) {
    return SystemFailure(SGI_ERR_OPEN, ENXIO,
                         "cannot write " + path + ": it is a socket, which cannot be opened");
  }
  int fd = -1;
  if (S_ISFIFO(existing.st_mode)) {
    const Outcome opened = OpenFifo(out, path, &fd);
    if (!opened.ok()) return opened;
  } else {
    do {
      fd = ::open(out->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + path);
  out->node = AboveStandardStreams(fd);
  if (out->node < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + path);
  if (::lseek(out->node, 0, SEEK_CUR) >= 0) {
    out->fd = out->node;
    return Outcome{};
  }
  out->spooled = true;
  return CreateElsewhere(out);
}

// Writes all of count bytes to the node, waiting for room when it has none
// (a non-blocking FIFO); a signal or the cancel question stops the wait.
// False with errno set, or with *stopped, when it cannot.
bool WriteAll(const sgi_output& out, const char* bytes, size_t count, bool* stopped) {
  while (count > 0) {
    const ssize_t n = ::write(out.node, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (Stop(out, true)) {
        *stopped = true;
        return false;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd room = {out.node, POLLOUT, 0};
      const int ready = ::poll(&room, 1, AskEveryMilliseconds);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0 && Stop(out, ready < 0)) {
        *stopped = true;
        return false;
      }
      continue;
    }
    if (n == 0) errno = EIO;
    return false;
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
    bool stopped = false;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n), &stopped)) {
      if (stopped) {
        outcome = Stopped(out, "writing");
        break;
      }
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

// ---- replacing a regular file ----

// Whether the user may write the existing file (as the kernel would judge
// an open for writing); errno set when not.
bool MayWrite(const std::string& target) {
  return ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
}

// Gives the new file the replaced one's owner and group; false when the
// user may not (the file is then written in place).
bool TakeOwnerAndGroup(int fd, const struct stat& replaced) {
  struct stat made;
  if (::fstat(fd, &made) != 0) return false;
  if (made.st_uid == replaced.st_uid && made.st_gid == replaced.st_gid) return true;
  return ::fchown(fd, replaced.st_uid, replaced.st_gid) == 0;
}

// Writes the complete new file over the target's own inode, as cp does:
// its links, owner, group and permission bits stay, its length becomes the
// new file's.
Outcome WriteInPlace(const sgi_output& out, int from) {
  const std::string& target = out.target;
  struct stat source;
  if (::fstat(from, &source) != 0)
    return SystemFailure(SGI_ERR_IO, errno, "cannot write " + target);
  int to = -1;
  do {
    to = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  } while (to < 0 && errno == EINTR);
  if (to < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + target);
  struct Closed {
    int fd;
    ~Closed() {
      if (fd >= 0) ::close(fd);
    }
  } closed{to};
  struct stat existing;
  if (::fstat(to, &existing) != 0 || !S_ISREG(existing.st_mode)) {
    return SystemFailure(SGI_ERR_OPEN, EEXIST,
                         "cannot write " + target + ": it is no longer a regular file");
  }
  std::vector<char> buffer;
  for (off_t at = 0; at < source.st_size;) {
    const size_t left = static_cast<size_t>(source.st_size - at);
    if (buffer.empty()) {
      off_t in = at, outAt = at;
      const ssize_t moved = ::copy_file_range(from, &in, to, &outAt, left, 0);
      if (moved > 0) {
        at += moved;
        continue;
      }
      if (moved == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF && errno != EPERM) {
        return SystemFailure(SGI_ERR_IO, errno, "cannot write " + target);
      }
      buffer.resize(1 << 20);
    }
    const ssize_t got =
        ::pread(from, buffer.data(), left < buffer.size() ? left : buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SystemFailure(SGI_ERR_IO, errno, "cannot write " + target);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::pwrite(to, buffer.data() + done, static_cast<size_t>(got - done), at + done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0)
        return SystemFailure(SGI_ERR_IO, put < 0 ? errno : EIO, "cannot write " + target);
      done += put;
    }
    at += got;
  }
  if (::ftruncate(to, source.st_size) != 0) {
    return SystemFailure(SGI_ERR_IO, errno, "cannot write " + target);
  }
  if ((out.flags & SGI_WRITE_SYNC) != 0 && ::fsync(to) != 0) {
    return SystemFailure(SGI_ERR_IO, errno, "cannot write " + target);
  }
  closed.fd = -1;
  if (::close(to) != 0 && errno != EINTR) {
    return SystemFailure(SGI_ERR_IO, errno, "cannot write " + target);
  }
  return Outcome{};
}

// The replaced file's name-independent state (other hard links, an owner
// or group the new file cannot take, a folder the user may not write) says
// whether a rename would lose it.
bool ReplaceInPlace(const sgi_output& out, const struct stat& replaced) {
  return out.elsewhere || replaced.st_nlink > 1 || !TakeOwnerAndGroup(out.fd, replaced);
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

Outcome OpenOutput(const char* path, unsigned flags, const sgi_callbacks* callbacks,
                   sgi_output** result) {
  if (result == nullptr) return Failure(SGI_ERR_ARGUMENT, "no place for the output");
  *result = nullptr;
  if (path == nullptr || path[0] == '\0') return Failure(SGI_ERR_ARGUMENT, "the path is empty");
  if ((flags & ~unsigned{SGI_WRITE_SYNC | SGI_WRITE_NO_CLOBBER}) != 0) {
    return Failure(SGI_ERR_ARGUMENT, "unknown output flags " + std::to_string(flags));
  }
  auto* out = new sgi_output;
  out->flags = flags;
  if (callbacks != nullptr) out->callbacks = *callbacks;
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
  bool node = false;       // a device, FIFO or socket: written where it is, never replaced
  bool replacing = false;  // a regular file is there
  if (outcome.ok() && ::stat(target.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) {
      outcome = SystemFailure(SGI_ERR_OPEN, EISDIR, "cannot write " + std::string(path));
    } else {
      node = !S_ISREG(existing.st_mode);
      replacing = !node;
    }
  }
  // With no clobbering, a link that leads nowhere is there all the same:
  // nothing is made at its end.
  if (outcome.ok() && (flags & SGI_WRITE_NO_CLOBBER) != 0 &&
      (::lstat(target.c_str(), &existing) == 0 || ::lstat(path, &existing) == 0)) {
    outcome = SystemFailure(SGI_ERR_OPEN, EEXIST, "cannot write " + std::string(path));
  }
  // A file the user may not write is not replaced, whatever the folder
  // allows.
  if (outcome.ok() && replacing && !MayWrite(target)) {
    outcome = SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + std::string(path));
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
  if (outcome.ok()) outcome = CreateFile(out, replacing);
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
  const bool noClobber = (out->flags & SGI_WRITE_NO_CLOBBER) != 0;
  struct stat existing;
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  if (replacing && !noClobber && S_ISREG(existing.st_mode)) {
    if (!MayWrite(target)) return SystemFailure(SGI_ERR_OPEN, errno, "cannot write " + target);
    if (ReplaceInPlace(*out, existing)) return WriteInPlace(*out, out->fd);
  } else if (out->elsewhere) {
    // The file the folder's owner let the user write has gone.
    return SystemFailure(SGI_ERR_OPEN, replacing ? EISDIR : ENOENT, "cannot write " + target);
  }
  // The replaced file's permission bits, or those of a plain create.
  const mode_t mode = replacing ? (existing.st_mode & 07777) : (0666 & ~CreationMask());
  if (::fchmod(out->fd, mode) != 0) {
    return SystemFailure(SGI_ERR_IO, errno, "cannot complete " + target);
  }
  const bool sync = (out->flags & SGI_WRITE_SYNC) != 0;
  if (sync && ::fsync(out->fd) != 0) {
    return SystemFailure(SGI_ERR_IO, errno, "cannot write " + target);
  }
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
    if (moved != 0 && !noClobber && replacing && (errno == EPERM || errno == EACCES)) {
      // A folder that lets the file be written but not replaced (one whose
      // sticky bit keeps other users' files): written in place, as cp does.
      const int from =
          ::openat(out->folderFd, out->hidden.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (from < 0) return SystemFailure(SGI_ERR_IO, errno, "cannot write " + target);
      const Outcome inPlace = WriteInPlace(*out, from);
      ::close(from);
      return inPlace;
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
    return Report(OpenOutput(path, flags, nullptr, out), error);
  } catch (const std::bad_alloc&) {
    return Report(Failure(SGI_ERR_NO_MEMORY, "not enough memory"), error);
  }
}

sgi_status sgi_output_open_ex(const char* path, unsigned flags, const sgi_callbacks* callbacks,
                              sgi_output** out, sgi_error* error) {
  try {
    return Report(OpenOutput(path, flags, callbacks, out), error);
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
