// Signals. Ctrl-C and SIGTERM ask to cancel: the handler only sets a flag
// that the module's cancel question and sgitool's own loops read, and a
// second one ends the process at once. Every other signal that ends a
// process by default (SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, ...) ends it at
// once as well. Whichever way it ends, the temporary output file registered
// here is removed first. Signals ignored when sgitool starts stay ignored.
#pragma once

namespace sgitool {

void InstallCancelHandlers();
bool CancelRequested();
// The signal that asked to cancel, or 0.
int CancelSignal();
// For tests of sgitool's own code: sets or clears the flag.
void SetCancelRequested(bool requested);

// The temporary file a signal removes before it ends the process; null
// clears it. The text is copied.
void RegisterTemporaryPath(const char* path);

}  // namespace sgitool
