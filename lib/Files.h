// The files of the operations: a path the library opens, or a descriptor the
// caller keeps.
#pragma once

#include <string>

#include "lib/Outcome.h"

namespace sgiimage {

// A file as the caller named it.
struct FileRef {
  const char* path = nullptr;  // null: fd
  int fd = -1;

  std::string Name() const;
};

// A descriptor for one operation, closed at the end when it is the library's.
// A caller's descriptor 0, 1 or 2 is duplicated above them first, since a
// descriptor travels to the module as its file handle and 0 would be null.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  Outcome OpenForReading(const FileRef& file);
  Outcome UseForWriting(int fd);
  int fd() const { return fd_; }

 private:
  Outcome Use(int fd);
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace sgiimage
