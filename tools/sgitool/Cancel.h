// Ctrl-C and SIGTERM as a request to cancel: the handler only sets a flag
// that the module's cancel question and sgitool's own loops read. The output
// file in progress is registered so that a second signal can remove it on
// the way out.
#pragma once

namespace sgitool {

void InstallCancelHandlers();
bool CancelRequested();
// The signal that asked to cancel, or 0.
int CancelSignal();
// For tests of sgitool's own code: sets or clears the flag.
void SetCancelRequested(bool requested);

// The temporary file a second signal removes before it ends the process;
// null clears it. The text is copied.
void RegisterTemporaryPath(const char* path);

}  // namespace sgitool
