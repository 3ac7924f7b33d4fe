// The property list inside the Linux module: the same bytes as the Windows
// module's "KTVQ" resource, in a named ELF section that a host reads from
// the file. The module's own code never reads them.
#if !defined(_WIN32)

#include "Sgi/resources/PropertyListSection.h"

// A sanitizer's padding around the array would land in the section and
// change what a host reads, so the array is left out of that.
#if defined(__clang__)
#define SGI_NO_GLOBAL_PADDING __attribute__((no_sanitize("address")))
#else
#define SGI_NO_GLOBAL_PADDING
#endif

namespace {

[[gnu::section(SGI_PROPERTY_SECTION),
  gnu::used]] SGI_NO_GLOBAL_PADDING const unsigned char kPropertyList[] = {
#include "PropertyListBytes.inc"
};

static_assert(sizeof(kPropertyList) == 462, "the property list is 462 bytes");

}  // namespace

#endif
