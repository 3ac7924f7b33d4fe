/*
 * Builds the Outcome values that carry a failure through the library and turns them into the plain
 * record and texts that C callers see. Failure sets the status and message, and the more specific
 * builders call it and then add the system's error number, the module's result code or both.
 * Report comes last: it copies an Outcome into the caller's sgi_error and hands back the bare
 * status. The text functions at the end return string literals, so callers never free them.
 */
#include "lib/Outcome.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "Sgi/host/HostView.h"
#include "host/RefHost.h"

namespace sgiimage {

namespace {

std::string WithCode(const std::string& words, int16_t moduleResult) {
  return words + " (result code " + std::to_string(moduleResult) + ")";
}

}  // namespace

// The two numeric codes keep their default of 0, meaning none; a builder that has one sets it on
// the returned Outcome.
Outcome Failure(sgi_status status, std::string message) {
  Outcome outcome;
  outcome.status = status;
  outcome.message = std::move(message);
  return outcome;
}

// The error number comes in as an argument, so the message and systemError agree even if errno
// changes meanwhile.
Outcome SystemFailure(sgi_status status, int systemError, std::string message) {
  Outcome outcome = Failure(status, std::move(message) + ": " + std::strerror(systemError));
  outcome.systemError = systemError;
  return outcome;
}

const char* ResultWords(int16_t moduleResult) {
  return refhost::ResultText(moduleResult);
}

// Call this only with a failing code and before anything else can change errno. ResultOk would map
// to SGI_OK and give an Outcome that passes ok() despite its message.
Outcome ModuleFailure(int16_t moduleResult, const std::string& what) {
  // The read or write the module found failing left its errno behind.
  const int systemError = moduleResult == ResultIoFailure ? errno : 0;
  // An I/O failure that left errno at 0 falls back to the module's own words, since strerror(0)
  // would describe no error.
  const std::string words =
      systemError != 0 ? std::string(std::strerror(systemError)) : ResultWords(moduleResult);
  Outcome outcome =
      Failure(StatusFromModule(moduleResult), WithCode(what + ": " + words, moduleResult));
  outcome.moduleResult = moduleResult;
  outcome.systemError = systemError;
  return outcome;
}

Outcome ReadFault(const Outcome& words, const std::string& name, int16_t moduleResult) {
  std::string message = words.status == SGI_ERR_NOT_SGI
                            ? words.message
                            : "cannot read " + name + ": " + words.message;
  if (moduleResult != ResultOk) message = WithCode(message, moduleResult);
  // The status is the one given in words, not one derived from moduleResult, so the header check's
  // finer verdict survives.
  Outcome outcome = Failure(words.status, std::move(message));
  outcome.moduleResult = moduleResult;
  outcome.systemError = words.systemError;
  return outcome;
}

sgi_status StatusFromModule(int16_t moduleResult) {
  switch (moduleResult) {
    case ResultOk:
      return SGI_OK;
    case ResultIoFailure:
      return SGI_ERR_IO;
    case ResultEndOfFile:
      return SGI_ERR_TRUNCATED;
    case ResultOutOfMemory:
      return SGI_ERR_NO_MEMORY;
    case ResultCancelled:
      return SGI_ERR_CANCELLED;
    case ResultBadParameters:
      return SGI_ERR_REFUSED;
    case ResultCannotRead:
      return SGI_ERR_CORRUPT;
    // A code without a status of its own still reaches the caller as a number, because
    // ModuleFailure stores it in moduleResult.
    default:
      return SGI_ERR_MODULE;
  }
}

// A null error only skips the copy. Success is written as well, so a reused record does not keep
// an earlier failure's codes or message.
sgi_status Report(const Outcome& outcome, sgi_error* error) {
  if (error != nullptr) {
    error->status = outcome.status;
    error->module_result = outcome.moduleResult;
    error->system_error = outcome.systemError;
    const std::string& text =
        outcome.message.empty() ? std::string(sgi_status_text(outcome.status)) : outcome.message;
    // One byte is kept for the terminator: in an array of 256 bytes, a text of 300 would be cut to
    // 255.
    const size_t n =
        text.size() < sizeof(error->message) - 1 ? text.size() : sizeof(error->message) - 1;
    std::memcpy(error->message, text.data(), n);
    error->message[n] = '\0';
  }
  return outcome.status;
}

}  // namespace sgiimage

extern "C" {

// Takes an int, not the enum, so a number outside the list is answered with the closing fallback.
const char* sgi_status_text(int status) {
  switch (status) {
    case SGI_OK:
      return "success";
    case SGI_ERR_ARGUMENT:
      return "invalid argument";
    case SGI_ERR_BUFFER_SIZE:
      return "the memory given is too small for the image";
    case SGI_ERR_OPEN:
      return "the file cannot be opened";
    case SGI_ERR_MODULE_LOAD:
      return "the SGI module cannot be loaded";
    case SGI_ERR_NOT_SGI:
      return "the file is not an SGI image";
    case SGI_ERR_CORRUPT:
      return "damaged: a packet or offset lies outside the file or its row";
    case SGI_ERR_TRUNCATED:
      return "truncated: the file ends too early";
    case SGI_ERR_IO:
      return "the system refused to read or write the file";
    case SGI_ERR_NO_MEMORY:
      return "not enough memory";
    case SGI_ERR_CANCELLED:
      return "cancelled";
    case SGI_ERR_REFUSED:
      return "the module refused the image's parameters";
    case SGI_ERR_UNSUPPORTED:
      return "an image the module does not take";
    case SGI_ERR_MODULE:
      return "the module failed";
    case SGI_ERR_TOO_LARGE:
      return "too large: the file or image is larger than the module takes";
    case SGI_ERR_BAD_HEADER:
      return "the header holds a value the format does not allow";
    case SGI_ERR_DESCRIPTOR:
      return "the descriptor is open for appending: a write cannot put the header at its first "
             "byte";
    case SGI_ERR_CALLBACK:
      return "a callback threw an exception";
    case SGI_ERR_SAMPLE_RANGE:
      return "a 16-bit sample lies above the image's sample maximum";
  }
  return "unknown status";
}

const char* sgi_repair_text(int repair) {
  switch (repair) {
    case SGI_REPAIR_NONE:
      return "no repair";
    case SGI_REPAIR_PACKET_PAST_ROW:
      return "a packet runs past the row's width";
    case SGI_REPAIR_ROW_SHORT:
      return "the row's packets end before its width";
    case SGI_REPAIR_PAST_LENGTH:
      return "the row's packets take bytes past its length entry";
    case SGI_REPAIR_OUTSIDE_FILE:
      return "the row's length entry reaches past the end of the file";
  }
  return "unknown repair";
}

const char* sgi_module_result_text(int module_result) {
  // Checked before the cast, which would wrap a larger value onto another code: 65536 would become
  // 0 and get that code's words.
  if (module_result < INT16_MIN || module_result > INT16_MAX) return "unknown failure";
  return sgiimage::ResultWords(static_cast<int16_t>(module_result));
}

}  // extern "C"
