// A small reader of 64-bit PE files: the export table, the imported DLLs,
// the resources and the version record. Every offset is checked against the
// file, so a damaged file gives an error, never a read outside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peread {

struct Export {
  std::string name;
  uint32_t ordinal = 0;  // biased by the ordinal base
  uint32_t rva = 0;
};

// A resource by type, name and language; a numeric type or name is written
// "#16", a named one by its text.
struct Resource {
  std::string type;
  std::string name;
  uint16_t language = 0;
  std::vector<uint8_t> bytes;
};

// One entry of the optional header's data directories (0 export, 1 import,
// 2 resource, ..., 9 thread storage).
struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct PeFile {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  std::vector<DataDirectory> directories;  // as many as the header declares, at most 16
  uint32_t ordinalBase = 0;
  uint32_t functionCount = 0;
  std::vector<Export> exports;       // in the order of the name table
  std::vector<std::string> imports;  // DLL names, in the order of the import table
  std::vector<Resource> resources;

  const Resource* Find(const std::string& type, const std::string& name, uint16_t language) const;
};

bool ReadPeFile(const std::vector<uint8_t>& file, PeFile* pe, std::string* error);

// One node of a version record: its key, its value (text decoded to ASCII
// when the node holds text, raw bytes otherwise), and its children.
struct VersionNode {
  std::string key;
  bool isText = false;
  std::string text;
  std::vector<uint8_t> value;
  std::vector<VersionNode> children;

  const VersionNode* Child(const std::string& childKey) const;
};

bool ParseVersionRecord(const std::vector<uint8_t>& bytes, VersionNode* root, std::string* error);

}  // namespace peread
