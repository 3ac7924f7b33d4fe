// The property list inside the Linux module: the same bytes as the Windows
// module's "KTVQ" resource, in a named ELF section that a host reads from
// the file. The module's own code never reads them.
#if !defined(_WIN32)

#include "Sgi/resources/PropertyListSection.h"

namespace {

[[gnu::section(SGI_PROPERTY_SECTION), gnu::used]] const unsigned char kPropertyList[] = {
#include "PropertyListBytes.inc"
};

static_assert(sizeof(kPropertyList) == 462, "the property list is 462 bytes");

}  // namespace

#endif
