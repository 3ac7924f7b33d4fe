/*
 * Decodes the raw bytes of a property list into a PropertyList. The 10-byte header holds the
 * record count at offset 6; each record is a 16-byte head, with vendor code, key and data length,
 * followed by its data. ParsePropertyList walks the records with one running offset and checks
 * bounds before it reads. Unknown keys are skipped, but a broken record or a missing entry name
 * fails the whole parse.
 */
#include "host/PropertyList.h"

#include <cstring>

namespace refhost {

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A four-character code is stored as a little-endian number whose first
// character is the most significant byte: its bytes read reversed.
std::string Code(const uint8_t* p) {
  // The stored bytes "WR7K" give "K7RW".
  return std::string{static_cast<char>(p[3]), static_cast<char>(p[2]), static_cast<char>(p[1]),
                     static_cast<char>(p[0])};
}

std::vector<std::string> Extensions(const uint8_t* p, uint32_t length) {
  std::vector<std::string> out;
  // A tail of fewer than four bytes is ignored. "RGB " becomes "RGB", and a code of blanks alone
  // is dropped.
  for (uint32_t i = 0; i + 4 <= length; i += 4) {
    std::string ext(reinterpret_cast<const char*>(p + i), 4);
    while (!ext.empty() && (ext.back() == ' ' || ext.back() == '\0')) ext.pop_back();
    if (!ext.empty()) out.push_back(ext);
  }
  return out;
}

}  // namespace

bool ParsePropertyList(const std::vector<uint8_t>& bytes, PropertyList* list, std::string* error) {
  *list = PropertyList{};
  if (bytes.size() < 10) {
    *error = "property list shorter than its 10-byte header";
    return false;
  }
  const uint32_t count = Le32(bytes.data() + 6);
  size_t at = 10;
  bool haveEntry = false;
  for (uint32_t i = 0; i < count; ++i) {
    // Cannot wrap: at starts at 10 after the size check and advances only over records that were
    // found to fit.
    if (bytes.size() - at < 16) {
      *error = "property list ends inside record " + std::to_string(i + 1);
      return false;
    }
    const uint8_t* head = bytes.data() + at;
    const uint32_t length = Le32(head + 12);
    if (length % 4 != 0 || bytes.size() - at - 16 < length) {
      *error = "property record " + std::to_string(i + 1) + " has a bad length";
      return false;
    }
    if (Code(head) != "K7RW") {
      *error = "property record " + std::to_string(i + 1) + " has a foreign vendor code";
      return false;
    }
    const std::string key = Code(head + 4);
    const uint8_t* data = head + 16;
    if (key == "8664") {
      const void* nul = std::memchr(data, 0, length);
      if (nul == nullptr || nul == data) {
        *error = "entry point name in property \"8664\" is empty or unterminated";
        return false;
      }
      list->entryName.assign(reinterpret_cast<const char*>(data),
                             static_cast<const uint8_t*>(nul) - data);
      haveEntry = true;
    } else if (key == "mode" && length >= 2) {
      // High byte first, unlike the lengths: 80 00 (hex) gives 0x8000, the bit HandlesMode(0)
      // tests.
      list->modes = static_cast<uint16_t>((data[0] << 8) | data[1]);
    } else if (key == "RdEx") {
      list->readExtensions = Extensions(data, length);
    } else if (key == "WrEx") {
      list->writeExtensions = Extensions(data, length);
    } else if (key == "mxsz" && length >= 4) {
      // Low byte first: 30 75 (hex) gives 30000.
      list->maxWidth = data[0] | (data[1] << 8);
      list->maxHeight = data[2] | (data[3] << 8);
    } else if (key == "name" && length >= 1) {
      // The first byte counts the characters after it. A count of 5 with "v=SGI" yields "SGI";
      // without '=' the whole text is kept.
      const size_t chars = data[0];
      if (chars + 1 > length) {
        *error = "name text longer than its record";
        return false;
      }
      std::string text(reinterpret_cast<const char*>(data + 1), chars);
      const size_t eq = text.find('=');
      list->name = eq == std::string::npos ? text : text.substr(eq + 1);
    }
    at += 16 + length;
  }
  if (!haveEntry) {
    *error = "property list names no x86-64 entry point (\"8664\")";
    return false;
  }
  // Set last, so a list left partly filled by a failure still reads as not present.
  list->present = true;
  return true;
}

}  // namespace refhost
