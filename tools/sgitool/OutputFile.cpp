#include "tools/sgitool/OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/Spool.h"

namespace sgitool {

namespace {

// The file a path finally names: each symbolic link along the chain
// followed (a relative one from its own folder), so that the output goes
// where the link points and the link stays. A dangling link resolves to
// the file it names. False, with the reason, for a loop.
bool FollowLinks(const std::string& path, std::string* resolved, std::string* error) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat entry;
    if (lstat(current.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) {
      *resolved = current;
      return true;
    }
    std::vector<char> link(static_cast<size_t>(entry.st_size > 0 ? entry.st_size : 255) + 2);
    const ssize_t length = readlink(current.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<size_t>(length) >= link.size()) {
      *error = std::string("cannot follow the link ") + current + ": " +
               std::strerror(length < 0 ? errno : ENAMETOOLONG);
      return false;
    }
    const std::string next(link.data(), static_cast<size_t>(length));
    const size_t slash = current.find_last_of('/');
    if (next.empty() || next[0] == '/' || slash == std::string::npos) {
      current = next;
    } else {
      current = current.substr(0, slash + 1) + next;
    }
  }
  *error = std::string("cannot follow the link ") + path + ": " + std::strerror(ELOOP);
  return false;
}

}  // namespace

bool OutputFile::Create(const std::string& named, std::string* error) {
  Discard();
  if (named == "-") {
    target_ = named;
    toStandardOutput_ = true;
    // A standard output redirected into an empty regular file is written in
    // place: the shell has already replaced whatever was there.
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && out.st_size == 0 &&
        lseek(STDOUT_FILENO, 0, SEEK_CUR) == 0 && (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) == 0) {
      fd_ = AboveStandardStreams(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
      direct_ = fd_ >= 0;
      if (direct_) return true;
    }
    fd_ = OpenUnnamedTemporary(error);
    return fd_ >= 0;
  }
  toStandardOutput_ = false;
  std::string target;
  if (!FollowLinks(named, &target, error)) return false;
  const size_t slash = target.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) {
    *error = "the output path names a folder, not a file";
    return false;
  }
  struct stat existing;
  if (stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    *error = "the output path is a folder";
    return false;
  }
  // Hidden, and named after the target so that a left-over file is
  // recognisable; mkostemp opens it with O_CREAT | O_EXCL.
  std::string pattern = folder + "/." + base + ".sgitool-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a file in the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  // Descriptor 0 would travel to the module as a null file handle; keep the
  // file above the standard streams even when those were closed.
  int kept = fd;
  if (fd < 3) {
    kept = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (kept < 0) {
      *error =
          std::string("cannot create a file in the folder ") + folder + ": " + std::strerror(errno);
      unlink(name.data());
      return false;
    }
  }
  fd_ = kept;
  target_ = target;
  temporary_ = name.data();
  RegisterTemporaryPath(temporary_.c_str());
  return true;
}

bool OutputFile::Commit(std::string* error) {
  if (fd_ < 0) {
    *error = "no output in progress";
    return false;
  }
  if (toStandardOutput_ && direct_) {
    const int fd = fd_;
    fd_ = -1;
    direct_ = false;
    if (close(fd) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    return true;
  }
  if (toStandardOutput_) {
    bool failedOnWrite = false;
    std::string why;
    const bool streamed =
        lseek(fd_, 0, SEEK_SET) == 0 && CopyAll(fd_, STDOUT_FILENO, &why, &failedOnWrite);
    Discard();
    if (!streamed) {
      *error = why.empty() ? std::string(std::strerror(errno)) : why;
      return false;
    }
    return true;
  }
  mode_t mode;
  struct stat existing;
  const bool replacing = stat(target_.c_str(), &existing) == 0;
  if (replacing) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd_, mode) != 0 || ((replacing || sync_) && fsync(fd_) != 0)) {
    *error = std::string("cannot complete the output file: ") + std::strerror(errno);
    Discard();
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) {
    *error = std::string("cannot complete the output file: ") + std::strerror(errno);
    unlink(temporary_.c_str());
    RegisterTemporaryPath(nullptr);
    temporary_.clear();
    return false;
  }
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    *error = std::string("cannot put the output file in place: ") + std::strerror(errno);
    unlink(temporary_.c_str());
    RegisterTemporaryPath(nullptr);
    temporary_.clear();
    return false;
  }
  RegisterTemporaryPath(nullptr);
  temporary_.clear();
  if (sync_) {
    // The rename itself reaches the disk with the folder's entry.
    const size_t slash = target_.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : target_.substr(0, slash == 0 ? 1 : slash);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  return true;
}

void OutputFile::Discard() {
  direct_ = false;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    RegisterTemporaryPath(nullptr);
    temporary_.clear();
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  // stat follows links on both sides: an output that is a link to the
  // input is the input.
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace sgitool
