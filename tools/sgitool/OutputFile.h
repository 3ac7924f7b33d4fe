// The user's output file, through the image library's one way of writing
// a file (sgi_output): a new file in the target's folder, unnamed until it
// is complete where the file system allows (else under a hidden name that
// every signal handler removes), put in place of the target only by the
// commit. Until then an existing target stays as it was; a failure or a
// cancel leaves nothing behind. Symbolic links are followed to their
// target and kept, the replaced file's permission bits kept. The data
// reaches the disk (fsync) only with --sync, as with cp. The target "-" is
// the standard output: the image is made in an unnamed temporary file and
// streamed out, or, when the output is redirected into an empty regular
// file, written there directly (and cut back to empty when the job
// fails). A target that exists and is no regular file (a device, a FIFO)
// is written where it is, never replaced (the library spools what a FIFO
// cannot seek and streams it in at the commit).
#pragma once

#include <string>

#include "include/sgiimage.h"

namespace sgitool {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Durable before the commit returns (--sync); an existing target refused
  // (--no-clobber). Set before Create.
  void SetSync(bool sync) { sync_ = sync; }
  void SetNoClobber(bool noClobber) { noClobber_ = noClobber; }

  // Makes the new file for the target. False, with the reason in words,
  // when the folder does not take it, the target is a folder, or (with
  // --no-clobber) exists.
  bool Create(const std::string& target, std::string* error);
  int descriptor() const;

  // Puts the file in place of the target; for the standard output, streams
  // it out.
  bool Commit(std::string* error);
  // Removes the new file, if there is one.
  void Discard();

 private:
  sgi_output* output_ = nullptr;
  int fd_ = -1;  // the standard output's file
  bool toStandardOutput_ = false;
  bool direct_ = false;  // the standard output itself, an empty regular file
  bool sync_ = false;
  bool noClobber_ = false;
};

// True when both paths name one existing file (the same device and inode),
// through symbolic links.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace sgitool
