// Output files by path: a new file in the target's folder, put in place of
// the target by rename once it is complete.
#pragma once

#include <string>

#include "lib/Outcome.h"

struct sgi_output;

namespace sgiimage {

// Opens an output for path (flags SGI_WRITE_*); *out is the caller's to
// commit or discard.
Outcome OpenOutput(const char* path, unsigned flags, sgi_output** out);
// Puts the file in place and frees out.
Outcome CommitOutput(sgi_output* out);
int OutputDescriptor(const sgi_output* out);

}  // namespace sgiimage
