// Signals. Ctrl-C and SIGTERM ask to cancel: the handler only sets a flag
// that the module's cancel question and sgitool's own loops read, and a
// second one ends the process at once. Every other signal that ends a
// process by default (SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, ...) ends it at
// once as well. Whichever way it ends, the library's outputs still open are
// discarded first (sgi_output_discard_all), so no hidden file stays. Signals ignored when sgitool
// starts stay ignored.
#pragma once

namespace sgitool {

void InstallCancelHandlers();
bool CancelRequested();
// The signal that asked to cancel, or 0.
int CancelSignal();
// For tests of sgitool's own code: sets or clears the flag.
void SetCancelRequested(bool requested);

}  // namespace sgitool
