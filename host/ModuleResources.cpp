// Reads the property list's bytes from a built module file, the way a host
// finds them before it calls the module: on Windows the resource of type
// "KTVQ", name 16000, language 1033; elsewhere the named ELF section that
// carries the same bytes.
#include "host/PropertyList.h"

#include "Sgi/resources/PropertyListSection.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cstring>
#include <fstream>
#include <iterator>
#endif

namespace refhost {

#if defined(_WIN32)

// *bytes is emptied first and filled only on success; *error is written only on failure. Once the
// module is open, both outcomes run down to the single FreeLibrary at the end, so a new branch
// must not return early.
bool ReadPropertyListBytes(const std::string& modulePath, std::vector<uint8_t>* bytes,
                           std::string* error) {
  bytes->clear();
  // As data only: nothing of the module runs.
  HMODULE module = LoadLibraryExA(modulePath.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    *error = "cannot open module " + modulePath + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  bool found = false;
  // FindResourceExA takes the type before the name. The two language constants combine to (1 <<
  // 10) | 9 = 1033.
  HRSRC info = FindResourceExA(module, "KTVQ", MAKEINTRESOURCEA(16000),
                               MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (info == nullptr) {
    *error = "module " + modulePath + " carries no property list (resource \"KTVQ\" 16000)";
  } else {
    const DWORD size = SizeofResource(module, info);
    HGLOBAL loaded = LoadResource(module, info);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (data == nullptr) {
      *error = "cannot load the property list of module " + modulePath;
    } else {
      const auto* p = static_cast<const uint8_t*>(data);
      // The resource memory belongs to the mapped module, so the bytes must be copied before
      // FreeLibrary.
      bytes->assign(p, p + size);
      found = true;
    }
  }
  FreeLibrary(module);
  return found;
}

#else

namespace {

// ELF64, little-endian: the fields of the file header and the section
// headers that locate a section by name.
uint16_t Le16(const uint8_t* p) {
  // Put together byte by byte, so neither the alignment of p nor the machine's byte order matters:
  // bytes 40 00 (hex) give 64.
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// True when [offset, offset + size) lies inside a file of fileSize bytes.
bool Inside(uint64_t offset, uint64_t size, uint64_t fileSize) {
  // The subtraction runs only once offset <= fileSize holds, so it cannot wrap, while offset +
  // size could. In a 100-byte file, offset 90 with size 10 fits and size 11 does not.
  return offset <= fileSize && size <= fileSize - offset;
}

constexpr uint32_t kSectionNoBits = 8;  // SHT_NOBITS: no bytes in the file

}  // namespace

bool ReadPropertyListBytes(const std::string& modulePath, std::vector<uint8_t>* bytes,
                           std::string* error) {
  bytes->clear();
  std::ifstream in(modulePath, std::ios::binary);
  if (!in) {
    *error = "cannot open module " + modulePath;
    return false;
  }
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  const uint64_t size = file.size();
  // An ELF64 file header is 64 bytes long, so the minimum size covers the fixed offsets read
  // below. Byte 4 is the class (2 for 64-bit) and byte 5 the byte order (1 for little-endian).
  const uint8_t* f = file.data();
  if (size < 64 ||
      std::memcmp(f,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      f[4] != 2 || f[5] != 1) {
    *error = "module " + modulePath + " is not a 64-bit little-endian ELF file";
    return false;
  }
  // From the file header: the offset of the section headers, the size of one, their number, and
  // the index of the section that holds the names.
  const uint64_t sectionTable = Le64(f + 0x28);
  const uint16_t entrySize = Le16(f + 0x3A);
  const uint16_t count = Le16(f + 0x3C);
  const uint16_t namesIndex = Le16(f + 0x3E);
  // namesIndex >= count also rejects a table without sections. After this check header(i) stays
  // inside the file for i < count. It steps by entrySize, which may be larger than the 64 bytes
  // used here.
  if (entrySize < 64 || namesIndex >= count ||
      !Inside(sectionTable, static_cast<uint64_t>(entrySize) * count, size)) {
    *error = "module " + modulePath + " has a damaged section table";
    return false;
  }
  auto header = [&](uint16_t i) { return f + sectionTable + static_cast<uint64_t>(i) * entrySize; };
  const uint8_t* names = header(namesIndex);
  const uint64_t namesOffset = Le64(names + 0x18);
  const uint64_t namesSize = Le64(names + 0x20);
  if (!Inside(namesOffset, namesSize, size)) {
    *error = "module " + modulePath + " has a damaged section name table";
    return false;
  }
  const std::string wanted = SGI_PROPERTY_SECTION;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* h = header(i);
    const uint32_t nameAt = Le32(h);
    if (nameAt >= namesSize) continue;
    const char* name = reinterpret_cast<const char*>(f + namesOffset + nameAt);
    const size_t room = static_cast<size_t>(namesSize - nameAt);
    // strnlen stops at the end of the name table, so an unterminated last name is not read past
    // it. Comparing lengths first keeps a longer name that merely begins with the wanted one from
    // matching.
    if (strnlen(name, room) != wanted.size() ||
        wanted.compare(0, wanted.size(), name, wanted.size()) != 0) {
      continue;
    }
    const uint64_t offset = Le64(h + 0x18);
    const uint64_t length = Le64(h + 0x20);
    // A NOBITS section states a size but has no bytes in the file, so its offset and length must
    // not be used for a copy.
    if (Le32(h + 4) == kSectionNoBits || !Inside(offset, length, size)) {
      *error = "module " + modulePath + " has a damaged property list section";
      return false;
    }
    bytes->assign(f + offset, f + offset + length);
    return true;
  }
  *error = "module " + modulePath + " carries no property list (section " + wanted + ")";
  return false;
}

#endif

}  // namespace refhost
