// Output files by path: a new file in the target's folder, put in place of
// the target in one step once it is complete, and nothing left behind when
// it is not.
#pragma once

#include <string>

#include "lib/Outcome.h"

struct sgi_output;

namespace sgiimage {

// Opens an output for path (flags SGI_WRITE_*); *out is the caller's to
// commit or discard.
Outcome OpenOutput(const char* path, unsigned flags, sgi_output** out);
// Puts the file in place and frees out, whatever happens.
Outcome CommitOutput(sgi_output* out);
void DiscardOutput(sgi_output* out);
int OutputDescriptor(const sgi_output* out);
const std::string& OutputTarget(const sgi_output* out);

// The process's file-creation mask, read without changing it.
mode_t CreationMask();

}  // namespace sgiimage
