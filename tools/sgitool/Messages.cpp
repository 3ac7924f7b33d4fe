/*
 * Output goes straight to the descriptors with write, one assembled string per message. Fail and
 * Say either print at once or, while HoldMessages has switched holding on for their kind, append
 * to one shared list that TakeHeldMessages empties. WithCode and WithoutCode are a pair: one
 * appends a result code to words, the other takes it off again.
 */
#include "tools/sgitool/Messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "include/sgiimage.h"
#include "tools/sgitool/Progress.h"

namespace sgitool {

namespace {

// Short writes continue from where they stopped and an interrupted write is repeated; after any
// other error the rest of the text is dropped without notice to the caller.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

// The messages a batch's job holds (one process, the job's thread).
bool holdFailures = false, holdReports = false;
std::vector<HeldMessage> held;

}  // namespace

void HoldMessages(bool failures, bool reports) {
  holdFailures = failures;
  holdReports = reports;
}

std::vector<HeldMessage> TakeHeldMessages() {
  std::vector<HeldMessage> taken;
  // The swap leaves the shared list empty, so no message is handed out twice; the two hold flags
  // stay as they are.
  taken.swap(held);
  return taken;
}

std::string WithCode(const std::string& words, int16_t code) {
  return words + " (result code " + std::to_string(code) + ")";
}

std::string WithoutCode(const std::string& text, int* code) {
  *code = 0;
  const std::string lead = " (result code ";
  // The last occurrence counts, so words that quote a code themselves keep it. "too short (result
  // code -39)" gives "too short" and -39.
  const size_t at = text.rfind(lead);
  if (at == std::string::npos || text.back() != ')') return text;
  const std::string number = text.substr(at + lead.size(), text.size() - at - lead.size() - 1);
  // Seven characters at most keep the value well inside int for atoi.
  if (number.empty() || number.size() > 7) return text;
  for (size_t i = 0; i < number.size(); ++i) {
    if (!(number[i] >= '0' && number[i] <= '9') && !(i == 0 && number[i] == '-')) return text;
  }
  *code = std::atoi(number.c_str());
  return text.substr(0, at);
}

int Fail(const std::string& message, int status) {
  if (holdFailures) {
    held.push_back({message, false});
    return status;
  }
  // A message takes a line of its own, never the end of a progress bar's.
  ClearProgressLine();
  WriteAll(STDERR_FILENO, "sgitool: " + message + "\n");
  return status;
}

void Say(const std::string& line) {
  if (holdReports) {
    held.push_back({line, true});
    return;
  }
  if (isatty(STDOUT_FILENO)) ClearProgressLine();
  WriteAll(STDOUT_FILENO, line + "\n");
}

std::string CodeText(int16_t code) {
  return WithCode(sgi_module_result_text(code), code);
}

}  // namespace sgitool
