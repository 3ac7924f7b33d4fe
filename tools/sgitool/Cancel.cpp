#include "tools/sgitool/Cancel.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <sys/prctl.h>
#include <unistd.h>

#include "include/sgiimage.h"

namespace sgitool {

namespace {

volatile std::sig_atomic_t cancelSignal = 0;

// A batch's worker processes, while the process that started them waits
// for them: every signal that reaches it is passed on to them. The first
// signal that ends a process (other than a cancel) is kept here, to end
// the process by once the workers have gone.
constexpr int MostWorkers = 4096;
pid_t workers[MostWorkers];
volatile std::sig_atomic_t workerCount = 0;
volatile std::sig_atomic_t endingSignal = 0;

// Sent by the batch's process to its workers: cancel, as Ctrl-C does, but
// without counting as a second request when the worker got the user's
// signal too (a terminal sends Ctrl-C to the whole group).
int CancelForwardSignal() {
  return SIGRTMAX - 1;
}
// What a worker receives when the process that started it ends, however it
// ends: the worker ends at once.
int ParentGoneSignal() {
  return SIGRTMAX;
}

// A worker's current job's status, set to 0 (written) when its output is
// in place.
std::atomic<int32_t>* writtenSlot = nullptr;

void Forward(int signal) {
  const int count = workerCount;
  for (int i = 0; i < count; ++i) kill(workers[i], signal);
}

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
  if (workerCount > 0) {
    // The batch's process: the workers cancel, and a second request makes
    // them end at once; this process waits for them either way.
    Forward(cancelSignal == 0 ? CancelForwardSignal() : signal);
    if (cancelSignal == 0) cancelSignal = signal;
    return;
  }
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
  if (workerCount > 0) {
    Forward(signal);
    if (endingSignal == 0) endingSignal = signal;
    return;
  }
  EndBy(signal);
}

extern "C" void OnCancelForwarded(int) {
  if (cancelSignal == 0) cancelSignal = SIGTERM;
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

void BlockEndingSignals(sigset_t* previous) {
  sigset_t set;
  sigemptyset(&set);
  AddHandled(&set);
  sigprocmask(SIG_BLOCK, &set, previous);
}

void RestoreSignals(const sigset_t& previous) {
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void AddWorker(pid_t pid) {
  if (workerCount >= MostWorkers) return;
  workers[workerCount] = pid;
  workerCount = workerCount + 1;
}

void RemoveWorker(pid_t pid) {
  sigset_t previous;
  BlockEndingSignals(&previous);
  const int count = workerCount;
  for (int i = 0; i < count; ++i) {
    if (workers[i] != pid) continue;
    workers[i] = workers[count - 1];
    workerCount = count - 1;
    break;
  }
  RestoreSignals(previous);
}

int EndingSignal() {
  return endingSignal;
}

int WorkersEnded() {
  sigset_t previous;
  BlockEndingSignals(&previous);
  workerCount = 0;
  const int signal = endingSignal;
  RestoreSignals(previous);
  return signal;
}

bool BecomeWorker(pid_t parent) {
  workerCount = 0;
  endingSignal = 0;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  AddHandled(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = OnCancelForwarded;
  sigaction(CancelForwardSignal(), &action, nullptr);
  action.sa_handler = OnEndingSignal;
  sigaction(ParentGoneSignal(), &action, nullptr);
  if (prctl(PR_SET_PDEATHSIG, ParentGoneSignal()) != 0) return false;
  // The parent may have gone before the line above.
  return getppid() == parent;
}

void SetWrittenSlot(std::atomic<int32_t>* slot) {
  writtenSlot = slot;
}

void NoteOutputWritten() {
  if (writtenSlot != nullptr) writtenSlot->store(0);
}

[[noreturn]] void EndBySignal(int signal) {
  EndBy(signal);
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
