// The plug-in property list as a host reads it: the entry point's name, the
// modes, the extensions and the largest image size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace refhost {

struct PropertyList {
  bool present = false;
  std::string entryName = "FilterMain";      // "8664"
  uint16_t modes = 0;                        // "mode": bit 15 is mode 0
  std::vector<std::string> readExtensions;   // "RdEx"
  std::vector<std::string> writeExtensions;  // "WrEx"
  int maxWidth = 0;                          // "mxsz"
  int maxHeight = 0;
  std::string name;  // "name", the text after '='

  bool HandlesMode(int mode) const {
    return mode >= 0 && mode < 16 && (modes & (0x8000u >> mode)) != 0;
  }
};

// Parses the list's bytes. False, with a message, when they are malformed.
bool ParsePropertyList(const std::vector<uint8_t>& bytes, PropertyList* list, std::string* error);

// Reads the list's bytes from a built module file: the "KTVQ" resource of a
// Windows module, or the named section of an ELF module. False, with a
// message, when the module carries none.
bool ReadPropertyListBytes(const std::string& modulePath, std::vector<uint8_t>* bytes,
                           std::string* error);

}  // namespace refhost
