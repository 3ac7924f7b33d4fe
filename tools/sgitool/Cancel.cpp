#include "tools/sgitool/Cancel.h"

#include <csignal>
#include <cstring>

#include <unistd.h>

namespace sgitool {

namespace {

volatile std::sig_atomic_t cancelSignal = 0;
// Written outside the handler only while both signals are blocked.
char temporaryPath[4096];
volatile std::sig_atomic_t haveTemporaryPath = 0;

extern "C" void OnCancelSignal(int signal) {
  if (cancelSignal != 0) {
    // A second request: the process is not answering, so leave now, but not
    // before the partial output is gone.
    if (haveTemporaryPath) unlink(temporaryPath);
    static const char message[] = "sgitool: cancelled\n";
    const ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
    (void)ignored;
    _exit(130);
  }
  cancelSignal = signal;
}

sigset_t CancelSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void InstallCancelHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnCancelSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool CancelRequested() {
  return cancelSignal != 0;
}
int CancelSignal() {
  return cancelSignal;
}
void SetCancelRequested(bool requested) {
  cancelSignal = requested ? SIGINT : 0;
}

void RegisterTemporaryPath(const char* path) {
  const sigset_t set = CancelSignals();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &set, &previous);
  if (path == nullptr || std::strlen(path) >= sizeof(temporaryPath)) {
    haveTemporaryPath = 0;
  } else {
    std::strcpy(temporaryPath, path);
    haveTemporaryPath = 1;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace sgitool
