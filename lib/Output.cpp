#include "lib/Output.h"

#include "include/sgiimage.h"

namespace sgiimage {

Outcome OpenOutput(const char* path, unsigned, sgi_output** out) {
  if (out != nullptr) *out = nullptr;
  return Failure(SGI_ERR_UNSUPPORTED, std::string("cannot create ") + (path ? path : "(null)"));
}

Outcome CommitOutput(sgi_output*) {
  return Failure(SGI_ERR_UNSUPPORTED, "no output");
}

int OutputDescriptor(const sgi_output*) {
  return -1;
}

}  // namespace sgiimage

using namespace sgiimage;

extern "C" {

sgi_status sgi_output_open(const char* path, unsigned flags, sgi_output** out, sgi_error* error) {
  return Report(OpenOutput(path, flags, out), error);
}

int sgi_output_fd(const sgi_output* out) {
  return OutputDescriptor(out);
}

const char* sgi_output_target(const sgi_output*) {
  return "";
}

sgi_status sgi_output_commit(sgi_output* out, sgi_error* error) {
  return Report(CommitOutput(out), error);
}

void sgi_output_discard(sgi_output*) {}

void sgi_output_discard_all(void) {}

}  // extern "C"
