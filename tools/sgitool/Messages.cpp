/*
 * Builds each message as one string, prefix and newline included, and passes it to write directly,
 * past any stdio buffer.
 */
#include "tools/sgitool/Messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "include/sgiimage.h"

namespace sgitool {

namespace {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    // A signal that came before any byte was taken is no failure; the same remainder is tried
    // again.
    if (put < 0 && errno == EINTR) continue;
    // Other errors end the output silently.
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

}  // namespace

std::string WithCode(const std::string& words, int16_t code) {
  return words + " (result code " + std::to_string(code) + ")";
}

int Fail(const std::string& message, int status) {
  WriteAll(STDERR_FILENO, "sgitool: " + message + "\n");
  return status;
}

void Say(const std::string& line) {
  WriteAll(STDOUT_FILENO, line + "\n");
}

std::string CodeText(int16_t code) {
  return WithCode(sgi_module_result_text(code), code);
}

}  // namespace sgitool
