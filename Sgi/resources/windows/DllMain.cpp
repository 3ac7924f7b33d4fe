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
// storage; code that pulled that support in again would fail the link on
// this second definition.
extern "C" const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;

// The same guard for the POSIX threads library, whose thread object carries
// a thread callback under this name: without a TLS directory that callback
// would never run, so the library must not be linked in at all (the worker
// pool uses the system's thread calls). Using it fails the link here.
extern "C" const PIMAGE_TLS_CALLBACK __xl_f = nullptr;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
