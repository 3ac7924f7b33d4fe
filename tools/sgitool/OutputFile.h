// The user's output file, written safely: everything goes to a fresh
// temporary file beside the target (created exclusively), which replaces the
// target by rename only once it is complete. Until then an existing target
// stays as it was; a failure or a cancel removes the temporary file.
#pragma once

#include <string>

namespace sgitool {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file in the target's folder. False, with the
  // reason in words, when the folder does not take it.
  bool Create(const std::string& target, std::string* error);
  int descriptor() const { return fd_; }
  const std::string& temporaryPath() const { return temporary_; }

  // Flushes the data to disk, gives the file the target's permissions (or
  // the usual ones for a new file) and renames it into place.
  bool Commit(std::string* error);
  // Closes and removes the temporary file, if there is one.
  void Discard();

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
};

// True when both paths name one existing file (the same device and inode).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace sgitool
