// What an operation came to, before it is handed to the caller's sgi_error.
#pragma once

#include <cstdint>
#include <string>

#include "include/sgiimage.h"

namespace sgiimage {

struct Outcome {
  sgi_status status = SGI_OK;
  int moduleResult = 0;
  int systemError = 0;
  std::string message;

  bool ok() const { return status == SGI_OK; }
};

Outcome Failure(sgi_status status, std::string message);
Outcome SystemFailure(sgi_status status, int systemError, std::string message);
// A failure the module reported; what is the operation that failed ("cannot
// read x.sgi"). The message: what, the code's words (the system's own for a
// failed read or write), " (result code N)".
Outcome ModuleFailure(int16_t moduleResult, const std::string& what);

// A fault of a file the library read, told in words (status and words as
// the header check gives them): "cannot read NAME: WORDS", or the words
// alone for a file that is not an SGI image (they name it); then
// " (result code N)" when the module reported it.
Outcome ReadFault(const Outcome& words, const std::string& name, int16_t moduleResult);

// The words of a module result code: the library's one table.
const char* ResultWords(int16_t moduleResult);

// The status a module result stands for (ResultCannotRead: a damaged image).
sgi_status StatusFromModule(int16_t moduleResult);

// A message of at most `most` bytes: one that is longer loses the middle
// of its first part (where the names are), marked "...", never its reason.
std::string FittedMessage(const std::string& text, size_t most);

// Copies the outcome into the caller's record, when there is one, and
// returns its status.
sgi_status Report(const Outcome& outcome, sgi_error* error);

}  // namespace sgiimage
