// Load and unload of the Windows module. The runtime's own start-up and
// shutdown run around this; the module adds nothing but switching off the
// per-thread notifications it has no use for. No allocation, no file.
#include "platform/WinFile.h"

// The runtime's DLL start-up calls its thread-storage callback through this
// pointer, when it is not null. Defining it here, null, keeps the runtime's
// thread-storage support out of the link, and with it the image's TLS
// directory and its two callbacks: the loader then accepts
// DisableThreadLibraryCalls, and a thread starting or ending in the process
// runs no code of the module. Nothing in the module uses thread-local
// storage; a piece of the runtime that did would bring that support back and
// fail the link on this second definition.
extern "C" const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
