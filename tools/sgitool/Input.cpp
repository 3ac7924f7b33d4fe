/*
 * Gives the readers a seekable descriptor for whatever input was named. Open uses a regular file
 * directly and otherwise has Spool copy the input into an unnamed temporary file; it then reads
 * the first bytes, takes the kind from them and puts the position back at the start. Spool copies
 * the head first, because what it finds there decides how much more is worth copying. The
 * accessors describe an input only after Open has succeeded.
 */
#include "tools/sgitool/Input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/sgitool/MemoryLimit.h"
#include "tools/sgitool/SgiModule.h"
#include "tools/sgitool/Spool.h"
#include "tools/sgitool/formats/Formats.h"

namespace sgitool {

namespace {

// An SGI header's bytes, and more than any other format's first bytes
// sgitool looks at to tell the kind.
constexpr uint64_t SpoolHead = 512;

}  // namespace

// The standard input's own descriptor is never held here: Open keeps a duplicate of it or a
// temporary file, so this leaves descriptor 0 open.
InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

bool InputFile::Open(const std::string& path, std::string* error, const SpoolLimits& limits) {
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
    // The duplicate is numbered 3 or higher and can be closed on its own, but it shares its file
    // position with descriptor 0.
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
    std::string why;
    const bool copied = Spool(source, limits, &why);
    if (!standardInput) close(source);
    // Spool's reason already names the input, so it is passed on without a further prefix.
    if (!copied) {
      *error = why;
      return false;
    }
    // The position after the last write is the number of bytes copied, so nothing in Spool but the
    // copying may move it.
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    size_ = end < 0 ? 0 : static_cast<int64_t>(end);
    spooled_ = true;
  }
  // Only the branch for seekable inputs can arrive here without a descriptor; the spooling branch
  // has returned by then.
  if (fd_ < 0) {
    *error = "cannot open " + name_ + ": " + std::strerror(errno);
    return false;
  }
  // A failed read is not an error here: it leaves a head length of 0, and the kind is judged from
  // no bytes.
  const ssize_t got = pread(fd_, head_, sizeof(head_), 0);
  headLength_ = got > 0 ? static_cast<size_t>(got) : 0;
  kind_ = KindFromContent(head_, headLength_);
  return Rewind() || (*error = "cannot read " + name_ + ": " + std::strerror(errno), false);
}

bool InputFile::Spool(int source, const SpoolLimits& limits, std::string* error) {
  const auto copy = [&](uint64_t most, uint64_t* copied) {
    bool failedOnWrite = false;
    std::string why;
    if (CopyUpTo(source, fd_, most, copied, &why, &failedOnWrite)) return true;
    *error = failedOnWrite ? "cannot spool " + name_ + " into a temporary file: " + why
                           : "cannot read " + name_ + ": " + why;
    return false;
  };
  // The header first: the kind, and for an SGI file the size it implies.
  const uint64_t first = std::min<uint64_t>(SpoolHead, limits.most);
  uint64_t have = 0;
  if (!copy(first, &have)) return false;
  // Fewer bytes than asked for means the input has ended, so there is nothing more to copy.
  if (have < first || limits.headOnly) return true;
  uint8_t head[sizeof(head_)] = {};
  const ssize_t got = pread(fd_, head, sizeof(head), 0);
  const FileKind kind = KindFromContent(head, got > 0 ? static_cast<size_t>(got) : 0);
  // Counts as success although the copy is partial: the caller learns from kind() that this is no
  // SGI image.
  if (limits.sgiOnly && kind != FileKind::Sgi) return true;
  uint64_t wanted = UINT64_MAX;
  if (kind == FileKind::Sgi) {
    // The module reaches no byte past its 32-bit positions, nor past the
    // planes of a verbatim file.
    wanted = SGI_MAX_FILE_BYTES;
    const SgiHeader header = ReadSgiHeader(fd_);
    const sgi_header& h = header.fields;
    // Only storage 0 has a size that follows from the header; with any other storage, or fields
    // out of range, the general bound stays.
    if (header.whole() && h.storage == 0 && h.columns > 0 && h.rows > 0 && h.planes > 0 &&
        (h.bpc == 1 || h.bpc == 2)) {
      // 640 by 480 with 3 planes of 1 byte gives 512 + 921600 = 922112 bytes. The first factor is
      // 64-bit, so the whole product is worked out in 64 bits.
      wanted = std::min<uint64_t>(wanted, SpoolHead + uint64_t{static_cast<uint32_t>(h.columns)} *
                                                          static_cast<uint32_t>(h.rows) *
                                                          static_cast<uint32_t>(h.planes) *
                                                          static_cast<uint32_t>(h.bpc));
    }
  }
  // One byte past the limit tells that the input goes on past it.
  const bool capped = wanted > limits.most;
  // The + 1 cannot overflow, as capped means limits.most is below wanted. With a limit of 1000 up
  // to 1001 bytes are copied: an input of exactly 1000 passes, a longer one is refused.
  const uint64_t most = capped ? limits.most + 1 : wanted;
  uint64_t more = 0;
  if (!copy(most - have, &more)) return false;
  if (capped && have + more > limits.most) {
    *error = "cannot read " + name_ + ": it goes on past the memory limit of " +
             MemoryText(limits.most) +
             " (see --max-memory), as far as sgitool keeps of an input it cannot read in place";
    return false;
  }
  return true;
}

bool InputFile::Rewind() {
  return lseek(fd_, 0, SEEK_SET) == 0;
}

}  // namespace sgitool
