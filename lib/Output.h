// Output files by path: a new file in the target's folder, put in place of
// the target once it is complete (in one step, or written over the file as
// cp does where a rename would lose its links or owner), and nothing left
// behind when it is not.
#pragma once

#include <string>

#include "lib/Outcome.h"

struct sgi_output;

namespace sgiimage {

// Opens an output for path (flags SGI_WRITE_*); *out is the caller's to
// commit or discard. The callbacks' cancel question, when there is one, is
// asked while a FIFO waits for its reader or for room, and stops the wait;
// without it a signal the process handles stops it.
Outcome OpenOutput(const char* path, unsigned flags, const sgi_callbacks* callbacks,
                   sgi_output** out);
inline Outcome OpenOutput(const char* path, unsigned flags, sgi_output** out) {
  return OpenOutput(path, flags, nullptr, out);
}
// Puts the file in place and frees out, whatever happens.
Outcome CommitOutput(sgi_output* out);
void DiscardOutput(sgi_output* out);
int OutputDescriptor(const sgi_output* out);
const std::string& OutputTarget(const sgi_output* out);

// The process's file-creation mask, read without changing it.
mode_t CreationMask();

}  // namespace sgiimage
