#include "tools/sgitool/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/SgiModule.h"
#include "tools/sgitool/Spool.h"

namespace sgitool {

bool OutputFile::Create(const std::string& named, std::string* error) {
  Discard();
  toStandardOutput_ = named == "-";
  if (toStandardOutput_) {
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
  struct stat existing;
  if (stat(named.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    *error = "the output path is a folder";
    return false;
  }
  unsigned flags = 0;
  if (sync_) flags |= SGI_WRITE_SYNC;
  if (noClobber_) flags |= SGI_WRITE_NO_CLOBBER;
  sgi_error failure{};
  // A FIFO waits for its reader, and for room, until the user cancels.
  sgi_callbacks callbacks{};
  callbacks.cancel = [](void*) { return CancelRequested() ? 1 : 0; };
  if (sgi_output_open_ex(named.c_str(), flags, &callbacks, &output_, &failure) != SGI_OK) {
    output_ = nullptr;
    *error = noClobber_ && failure.system_error == EEXIST
                 ? std::string("it exists, and --no-clobber keeps it")
                 : LibraryWords(failure.message);
    return false;
  }
  return true;
}

int OutputFile::descriptor() const {
  return output_ != nullptr ? sgi_output_fd(output_) : fd_;
}

bool OutputFile::Commit(std::string* error) {
  if (output_ != nullptr) {
    sgi_output* out = output_;
    output_ = nullptr;
    sgi_error failure{};
    // A signal that ends the process waits until a file is in place and
    // counted as written, so that a batch tells what it wrote. The copy
    // into a FIFO or a device is no such step: it may last as long as its
    // reader takes, and answers every signal meanwhile.
    struct stat where;
    const bool node = stat(sgi_output_target(out), &where) == 0 && !S_ISREG(where.st_mode);
    sigset_t previous;
    if (!node) BlockEndingSignals(&previous);
    const bool committed = sgi_output_commit(out, &failure) == SGI_OK;
    if (committed) NoteOutputWritten();
    if (!node) RestoreSignals(previous);
    if (!committed) {
      *error = noClobber_ && failure.system_error == EEXIST
                   ? std::string("it exists, and --no-clobber keeps it")
                   : LibraryWords(failure.message);
      return false;
    }
    return true;
  }
  if (fd_ < 0) {
    *error = "no output in progress";
    return false;
  }
  if (direct_) {
    const int fd = fd_;
    fd_ = -1;
    direct_ = false;
    if (sync_ && fsync(fd) != 0) {
      *error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (close(fd) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    return true;
  }
  std::string why;
  const bool streamed = lseek(fd_, 0, SEEK_SET) == 0 &&
                        StreamOut(
                            fd_, STDOUT_FILENO, [] { return CancelRequested(); }, &why);
  Discard();
  if (!streamed) {
    *error = why.empty() ? std::string(std::strerror(errno)) : why;
    return false;
  }
  return true;
}

void OutputFile::Discard() {
  if (output_ != nullptr) {
    sgi_output_discard(output_);
    output_ = nullptr;
  }
  // The standard output's own file was empty when it was taken: a job
  // that does not finish leaves it so (when the cut fails too, there is
  // nothing more to be done).
  if (direct_ && fd_ >= 0) {
    const int cut = ftruncate(fd_, 0);
    (void)cut;
  }
  direct_ = false;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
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
