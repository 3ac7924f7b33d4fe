#include "host/PropertyList.h"

namespace refhost {

bool ReadPropertyListBytes(const std::string&, std::vector<uint8_t>*, std::string* error) {
  *error = "module carries no property list";
  return false;
}

}  // namespace refhost
