#include "lib/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sgiimage {

namespace {

// The process's file-creation mask, read without changing it; 022 when the
// system does not say.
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

// A descriptor of the library's own, moved to 3 or above (closing the old
// one); -1 with errno set when it cannot be.
int MoveAboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int why = errno;
  ::close(fd);
  errno = why;
  return moved;
}

}  // namespace

std::string FileRef::Name() const {
  return path != nullptr ? std::string(path) : "descriptor " + std::to_string(fd);
}

Descriptor::~Descriptor() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Outcome Descriptor::Use(int fd) {
  if (fd < 0) return Failure(SGI_ERR_ARGUMENT, "descriptor " + std::to_string(fd) + " is not open");
  struct stat status;
  if (fstat(fd, &status) != 0) {
    return SystemFailure(SGI_ERR_OPEN, errno, "cannot use descriptor " + std::to_string(fd));
  }
  if (fd > 2) {
    fd_ = fd;
    return Outcome{};
  }
  fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0) {
    return SystemFailure(SGI_ERR_OPEN, errno, "cannot use descriptor " + std::to_string(fd));
  }
  owned_ = true;
  return Outcome{};
}

Outcome Descriptor::OpenForReading(const FileRef& file) {
  if (file.path == nullptr) {
    const Outcome outcome = Use(file.fd);
    // Read from the first byte, whatever the caller's position; a descriptor
    // that cannot seek is left to the module, which reports what it cannot do.
    if (outcome.ok()) (void)::lseek(fd_, 0, SEEK_SET);
    return outcome;
  }
  const int fd = MoveAboveStandardStreams(::open(file.path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, std::string("cannot open ") + file.path);
  fd_ = fd;
  owned_ = true;
  return Outcome{};
}

Outcome Descriptor::UseForWriting(int fd) {
  Outcome outcome = Use(fd);
  if (!outcome.ok()) return outcome;
  // Written from the first byte, whatever the caller's position.
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    return SystemFailure(SGI_ERR_IO, errno,
                         "cannot write to descriptor " + std::to_string(fd) + ": it cannot seek");
  }
  return Outcome{};
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Outcome PendingFile::Create(const std::string& path) {
  path_ = path;
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return Failure(SGI_ERR_OPEN, "cannot create " + path + ": it names a folder");
  std::string pattern = folder + "." + name + ".sgiimage-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot create a file beside " + path);
  temporary_.assign(buffer.data());
  // The mode a plain create would give, or the existing file's.
  struct stat existing;
  const mode_t mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                          ? (existing.st_mode & 07777)
                          : (0666 & ~CreationMask());
  (void)::fchmod(fd, mode);
  fd_ = MoveAboveStandardStreams(fd);
  if (fd_ < 0) return SystemFailure(SGI_ERR_OPEN, errno, "cannot create a file beside " + path);
  return Outcome{};
}

Outcome PendingFile::Commit() {
  if (::close(fd_) != 0) {
    fd_ = -1;
    return SystemFailure(SGI_ERR_IO, errno, "cannot write " + path_);
  }
  fd_ = -1;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return SystemFailure(SGI_ERR_OPEN, errno, "cannot put the new file in place of " + path_);
  }
  temporary_.clear();
  return Outcome{};
}

}  // namespace sgiimage
