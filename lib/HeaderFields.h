// The header's fields as the file holds them, for a description. The module
// reads and checks the header itself; these are only reported.
#pragma once

#include <cstdint>

#include "include/sgiimage.h"

namespace sgiimage {

// Fills the header fields of info from the file's first 512 bytes, read at
// offset 0 without moving the descriptor; false when the file is shorter or
// cannot be read. file_size is set either way (-1 when unknown).
bool ReadHeaderFields(int fd, sgi_info* info);

}  // namespace sgiimage
