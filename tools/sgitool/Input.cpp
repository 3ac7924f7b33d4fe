#include "tools/sgitool/Input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/sgitool/Spool.h"
#include "tools/sgitool/formats/Formats.h"

namespace sgitool {

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

bool InputFile::Open(const std::string& path, std::string* error) {
  const bool standardInput = path == "-";
  name_ = standardInput ? std::string("standard input") : path;
  int source = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    *error = "cannot open " + name_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  if (fstat(source, &info) != 0) {
    *error = "cannot open " + name_ + ": " + std::strerror(errno);
    if (!standardInput) close(source);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *error = "cannot open " + name_ + ": it is a folder";
    if (!standardInput) close(source);
    return false;
  }
  // A regular file the readers can seek in; the standard input only when it
  // is one and sits at its start.
  const bool seekable =
      S_ISREG(info.st_mode) && (!standardInput || lseek(source, 0, SEEK_CUR) == 0);
  if (seekable) {
    fd_ = standardInput ? AboveStandardStreams(fcntl(source, F_DUPFD_CLOEXEC, 3))
                        : AboveStandardStreams(source);
    size_ = static_cast<int64_t>(info.st_size);
  } else {
    fd_ = OpenUnnamedTemporary(error);
    if (fd_ < 0) {
      if (!standardInput) close(source);
      *error = "cannot read " + name_ + ": " + *error;
      return false;
    }
    bool failedOnWrite = false;
    std::string why;
    const bool copied = CopyAll(source, fd_, &why, &failedOnWrite);
    if (!standardInput) close(source);
    if (!copied) {
      *error = failedOnWrite ? "cannot spool " + name_ + " into a temporary file: " + why
                             : "cannot read " + name_ + ": " + why;
      return false;
    }
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    size_ = end < 0 ? 0 : static_cast<int64_t>(end);
    spooled_ = true;
  }
  if (fd_ < 0) {
    *error = "cannot open " + name_ + ": " + std::strerror(errno);
    return false;
  }
  const ssize_t got = pread(fd_, head_, sizeof(head_), 0);
  headLength_ = got > 0 ? static_cast<size_t>(got) : 0;
  kind_ = KindFromContent(head_, headLength_);
  return Rewind() || (*error = "cannot read " + name_ + ": " + std::strerror(errno), false);
}

bool InputFile::Rewind() {
  return lseek(fd_, 0, SEEK_SET) == 0;
}

}  // namespace sgitool
