// The user's output file, written safely: everything goes to a fresh
// temporary file beside the target (created exclusively), which replaces the
// target by rename only once it is complete. Until then an existing target
// stays as it was; a failure or a cancel removes the temporary file. The
// data reaches the disk (fsync) before the rename when it replaces a file
// that existed, so a crash cannot leave that file empty, or when asked; a new
// file is renamed into place without it. The target "-" is the standard
// output: the image is made in an unnamed temporary file and streamed out,
// or, when the output is redirected into an empty regular file, written
// there directly.
#pragma once

#include <string>

namespace sgitool {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file in the target's folder. A target that is a
  // symbolic link is followed to the file it names (which need not exist
  // yet): that file is replaced and the link kept. False, with the reason
  // in words, when the folder does not take it.
  bool Create(const std::string& target, std::string* error);
  // Flush to disk before the rename (and the folder after it) even for a
  // new file.
  void SetSync(bool sync) { sync_ = sync; }
  int descriptor() const { return fd_; }
  const std::string& temporaryPath() const { return temporary_; }

  // Gives the file the target's permissions (or the usual ones for a new
  // file), flushes it to disk where that protects something, and renames it
  // into place; for the standard output, streams it out.
  bool Commit(std::string* error);
  // Closes and removes the temporary file, if there is one.
  void Discard();

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool toStandardOutput_ = false;
  bool direct_ = false;  // the standard output itself, an empty regular file
  bool sync_ = false;
};

// True when both paths name one existing file (the same device and inode).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace sgitool
