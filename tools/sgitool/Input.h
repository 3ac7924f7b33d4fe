// An input file as the readers need it: regular and seekable. A path to a
// regular file is opened as it is; the standard input ("-"), a FIFO, a
// process substitution or a device is first spooled into an unnamed
// temporary file. Its kind comes from its first bytes, never its name.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sgitool/ImageFile.h"

namespace sgitool {

// How far an input that cannot be read in place is copied into its
// temporary file: its first bytes always (the header of any format sgitool
// reads lies in them for SGI, PNG and PNM; the quick test needs no more),
// then, for an SGI file, at most the size its header implies, and never
// more than `most` bytes (the memory limit): an input that goes on past
// that is refused before more of it is read.
struct SpoolLimits {
  uint64_t most = UINT64_MAX;
  bool headOnly = false;  // the first bytes alone (check's quick test)
  bool sgiOnly = false;   // of a file that is no SGI image, the first bytes alone
};

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` ("-" for the standard input). False, with the reason in
  // the system's words, when it cannot be opened or spooled, or when it
  // would be spooled past limits.most.
  bool Open(const std::string& path, std::string* error, const SpoolLimits& limits = {});

  int descriptor() const { return fd_; }
  // The path, or "standard input".
  const std::string& name() const { return name_; }
  int64_t size() const { return size_; }
  // What the first bytes show, and those bytes.
  FileKind kind() const { return kind_; }
  const uint8_t* head() const { return head_; }
  size_t headLength() const { return headLength_; }
  bool spooled() const { return spooled_; }
  // Bytes copied into the temporary file (0 for a file read in place).
  uint64_t spooledBytes() const { return spooled_ ? static_cast<uint64_t>(size_) : 0; }
  // Puts the position back at the start for the next reader.
  bool Rewind();

 private:
  // Copies `source` into the temporary file as far as `limits` let it.
  bool Spool(int source, const SpoolLimits& limits, std::string* error);

  int fd_ = -1;
  std::string name_;
  int64_t size_ = 0;
  FileKind kind_ = FileKind::Unknown;
  uint8_t head_[64] = {};
  size_t headLength_ = 0;
  bool spooled_ = false;
};

}  // namespace sgitool
