// An input file as the readers need it: regular and seekable. A path to a
// regular file is opened as it is; the standard input ("-"), a FIFO, a
// process substitution or a device is first spooled into an unnamed
// temporary file. Its kind comes from its first bytes, never its name.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sgitool/ImageFile.h"

namespace sgitool {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` ("-" for the standard input). False, with the reason in
  // the system's words, when it cannot be opened or spooled.
  bool Open(const std::string& path, std::string* error);

  int descriptor() const { return fd_; }
  // The path, or "standard input".
  const std::string& name() const { return name_; }
  int64_t size() const { return size_; }
  // What the first bytes show, and those bytes.
  FileKind kind() const { return kind_; }
  const uint8_t* head() const { return head_; }
  size_t headLength() const { return headLength_; }
  bool spooled() const { return spooled_; }
  // Puts the position back at the start for the next reader.
  bool Rewind();

 private:
  int fd_ = -1;
  std::string name_;
  int64_t size_ = 0;
  FileKind kind_ = FileKind::Unknown;
  uint8_t head_[64] = {};
  size_t headLength_ = 0;
  bool spooled_ = false;
};

}  // namespace sgitool
