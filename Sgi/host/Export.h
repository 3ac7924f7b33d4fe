#pragma once

// FilterMain is exported with C linkage. The Windows build exports it through
// the module-definition file; elsewhere it is the one visible symbol.
#if defined(_WIN32)
#define SGI_EXPORT
#else
#define SGI_EXPORT __attribute__((visibility("default")))
#endif
