#include "lib/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sgiimage {

namespace {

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
  // Every write of a descriptor open for appending lands at its end: the
  // header would not be at the first byte.
  const int mode = fcntl(fd_, F_GETFL);
  if (mode >= 0 && (mode & O_APPEND) != 0) {
    return Failure(SGI_ERR_DESCRIPTOR, "cannot write to descriptor " + std::to_string(fd) +
                                           ": it is open for appending (O_APPEND), so the "
                                           "header cannot be put at its first byte");
  }
  // Written from the first byte, whatever the caller's position.
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    return SystemFailure(SGI_ERR_IO, errno,
                         "cannot write to descriptor " + std::to_string(fd) + ": it cannot seek");
  }
  return Outcome{};
}

}  // namespace sgiimage
