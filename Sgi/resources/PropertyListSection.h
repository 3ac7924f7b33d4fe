// Where the Linux module carries its property list: a named ELF section
// holding the same 462 bytes as the Windows module's resource of type
// "KTVQ", name 16000, language 1033.
#pragma once

#define SGI_PROPERTY_SECTION ".ktvq"
