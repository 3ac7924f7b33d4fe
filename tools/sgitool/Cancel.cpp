#include "tools/sgitool/Cancel.h"

#include <csignal>
#include <cstring>

#include <unistd.h>

#include "include/sgiimage.h"

namespace sgitool {

namespace {

volatile std::sig_atomic_t cancelSignal = 0;

// Signals whose default action ends the process. SIGINT and SIGTERM come
// first: they ask to cancel; the rest end the process at once.
const int EndingSignals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                             SIGUSR1,   SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL,
#ifdef SIGPWR
                             SIGPWR,
#endif
#ifdef SIGSTKFLT
                             SIGSTKFLT,
#endif
                             SIGXFSZ};

// The library's outputs still open: a hidden file removed (an unnamed one
// needs nothing). Async-signal-safe.
void RemoveTemporary() {
  sgi_output_discard_all();
}

// Ends the process by the signal itself, so the parent sees what ended it.
[[noreturn]] void EndBy(int signal) {
  RemoveTemporary();
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

extern "C" void OnCancelSignal(int signal) {
  if (cancelSignal != 0) {
    // A second request: the process is not answering, so leave now, but not
    // before the partial output is gone.
    RemoveTemporary();
    static const char message[] = "sgitool: cancelled\n";
    const ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
    (void)ignored;
    _exit(130);
  }
  cancelSignal = signal;
}

extern "C" void OnEndingSignal(int signal) {
  EndBy(signal);
}

void AddHandled(sigset_t* set) {
  for (int s : EndingSignals) sigaddset(set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(set, s);
}

void Install(int signal, void (*handler)(int)) {
  struct sigaction previous;
  if (sigaction(signal, nullptr, &previous) != 0) return;
  if (previous.sa_handler == SIG_IGN) return;  // nohup and friends: keep it ignored
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  AddHandled(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void InstallCancelHandlers() {
  for (int s : EndingSignals)
    Install(s, s == SIGINT || s == SIGTERM ? OnCancelSignal : OnEndingSignal);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) Install(s, OnEndingSignal);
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

}  // namespace sgitool
