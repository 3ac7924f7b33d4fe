// Signals. Ctrl-C and SIGTERM ask to cancel: the handler only sets a flag
// that the module's cancel question and sgitool's own loops read, and a
// second one ends the process at once. Every other signal that ends a
// process by default (SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, ...) ends it at
// once as well. Whichever way it ends, the library's outputs still open are
// discarded first (sgi_output_discard_all), so no hidden file stays. Signals ignored when sgitool
// starts stay ignored.
//
// A batch's process passes every such signal on to its worker processes
// and waits for them: a cancel makes them cancel (a second one end at
// once), any other signal ends them at once. A worker ends at once as well
// when the process that started it ends, however it ends.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

namespace sgitool {

void InstallCancelHandlers();
bool CancelRequested();
// The signal that asked to cancel, or 0.
int CancelSignal();
// Around the start of a batch's workers: signals wait until each worker is
// known, and are then passed on to all of them.
void BlockEndingSignals(sigset_t* previous);
void RestoreSignals(const sigset_t& previous);
// A worker started (in the batch's process).
void AddWorker(pid_t pid);
// A worker that has ended, taken off the list with the ending signals held
// back, before it is reaped: no signal reaches its PID once another process
// may have it.
void RemoveWorker(pid_t pid);
// The signal other than a cancel that asked the batch's process to end
// while it waits for its workers, or 0.
int EndingSignal();
// Every worker has ended: signals are this process's own again. Answers
// the signal that asked to end the process meanwhile (not a cancel), or 0.
int WorkersEnded();
// In a new worker, before its signals are unblocked: it cancels when the
// batch's process passes a cancel on, and ends when that process ends.
// False when that process has already gone.
bool BecomeWorker(pid_t parent);
// Where the job under way records that its output is in place (null: no
// batch), and the record made, with the ending signals blocked, as the
// output is put in place.
void SetWrittenSlot(std::atomic<int32_t>* slot);
void NoteOutputWritten();
// Ends the process by this signal, its outputs discarded first.
[[noreturn]] void EndBySignal(int signal);
// For tests of sgitool's own code: sets or clears the flag.
void SetCancelRequested(bool requested);

}  // namespace sgitool
