// Load and unload of the Windows module. The runtime's own start-up and
// shutdown run around this; the module adds nothing but switching off the
// per-thread notifications it has no use for. No allocation, no file.
#include "platform/WinFile.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
