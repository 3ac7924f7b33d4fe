/*
 * Turns a PE32+ file held in memory into lists of directories, exports, imports and resources, and
 * a version resource into a tree of nodes. ReadPeFile takes the headers and the section table
 * first, because the later tables are given by RVAs that only the sections can turn into file
 * offsets. The first damaged structure ends the parse with a message. ParseVersionRecord is a
 * separate step, run on the bytes of one resource.
 */
#include "tests/resources/PeFile.h"

#include <functional>

namespace peread {

namespace {

// Little-endian reads over a vector it only refers to, so the vector must outlive it. The readers
// check no bounds: callers have to establish the range first, through Has or an equivalent check.
class Bytes {
 public:
  explicit Bytes(const std::vector<uint8_t>& b) : b_(b) {}
  // Subtracting instead of adding at + n keeps huge values from wrapping. With 100 bytes, 20 at
  // offset 90 fail because only 10 are left.
  bool Has(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(b_[at] | (b_[at + 1] << 8)); }
  uint32_t U32(uint64_t at) const {
    return static_cast<uint32_t>(U16(at)) | (static_cast<uint32_t>(U16(at + 2)) << 16);
  }
  const uint8_t* At(uint64_t at) const { return b_.data() + at; }
  size_t size() const { return b_.size(); }

 private:
  const std::vector<uint8_t>& b_;
};

struct Section {
  uint32_t va, virtualSize, rawSize, rawOffset;
};

}  // namespace

// Type and name are spelled as label writes them, #16 for a number and the plain text for a
// string. The pointer refers into resources and lasts only while that vector is unchanged.
const Resource* PeFile::Find(const std::string& type, const std::string& name,
                             uint16_t language) const {
  for (const Resource& r : resources) {
    if (r.type == type && r.name == name && r.language == language) return &r;
  }
  return nullptr;
}

// On failure pe keeps whatever was read before the damage, so callers must go by the result.
bool ReadPeFile(const std::vector<uint8_t>& file, PeFile* pe, std::string* error) {
  *pe = PeFile{};
  const Bytes f(file);
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  // 0x5A4D is the letters MZ; the last field of this 64-byte header, at 0x3C, holds the offset of
  // the PE signature.
  if (!f.Has(0, 64) || f.U16(0) != 0x5A4D) return fail("no DOS header");
  const uint32_t peAt = f.U32(0x3C);
  // 24 bytes are the 4-byte signature and the 20-byte file header after it.
  if (!f.Has(peAt, 24) || f.U32(peAt) != 0x00004550) return fail("no PE signature");
  pe->machine = f.U16(peAt + 4);
  const uint16_t sectionCount = f.U16(peAt + 6);
  const uint16_t optionalSize = f.U16(peAt + 20);
  pe->characteristics = f.U16(peAt + 22);
  const uint64_t opt = peAt + 24;
  // In PE32+ the data directories start 112 bytes into the optional header, so a shorter one
  // cannot be read.
  if (optionalSize < 112 || !f.Has(opt, optionalSize) || f.U16(opt) != 0x20B) {
    return fail("not a PE32+ optional header");
  }
  const uint32_t directoryCount = f.U32(opt + 108);
  // The count comes from the file, so it is also held to 16 and to what the header has room for: a
  // 240-byte header fits exactly 16, as 112 + 8 * 16 = 240.
  for (uint32_t i = 0; i < directoryCount && i < 16 && 112 + 8 * (i + 1) <= optionalSize; ++i) {
    pe->directories.push_back({f.U32(opt + 112 + 8 * i), f.U32(opt + 116 + 8 * i)});
  }
  // A directory the header does not list reads as zeros, which the code below takes as absent.
  auto directory = [&](uint32_t i, uint32_t* rva, uint32_t* size) {
    const bool present = i < pe->directories.size();
    *rva = present ? pe->directories[i].rva : 0;
    *size = present ? pe->directories[i].size : 0;
  };
  std::vector<Section> sections;
  const uint64_t table = opt + optionalSize;
  if (!f.Has(table, 40ull * sectionCount)) return fail("section table outside the file");
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t s = table + 40ull * i;
    sections.push_back({f.U32(s + 12), f.U32(s + 8), f.U32(s + 16), f.U32(s + 20)});
  }
  // File offset of n bytes at an RVA, or false when they are not all in the file.
  auto offsetOf = [&](uint32_t rva, uint64_t n, uint64_t* at) {
    for (const Section& s : sections) {
      // The size in the file counts here: memory past it is filled with zeros at load time and has
      // no file offset.
      const uint32_t span = s.rawSize;
      // The range must lie within one section. With va 0x1000, raw offset 0x400 and raw size
      // 0x200, RVA 0x1010 maps to 0x410 and allows up to 0x1F0 bytes.
      if (rva >= s.va && rva - s.va < span && n <= span - (rva - s.va)) {
        *at = static_cast<uint64_t>(s.rawOffset) + (rva - s.va);
        return f.Has(*at, n);
      }
    }
    return false;
  };
  auto stringAt = [&](uint32_t rva, std::string* out) {
    uint64_t at = 0;
    if (!offsetOf(rva, 1, &at)) return false;
    out->clear();
    while (at < f.size() && file[at] != 0) out->push_back(static_cast<char>(file[at++]));
    // False when the file ends before a terminating zero.
    return at < f.size();
  };

  uint32_t rva = 0, size = 0;
  directory(0, &rva, &size);
  if (rva != 0) {
    uint64_t e = 0;
    if (!offsetOf(rva, 40, &e)) return fail("export directory outside the file");
    pe->ordinalBase = f.U32(e + 16);
    pe->functionCount = f.U32(e + 20);
    const uint32_t nameCount = f.U32(e + 24);
    uint64_t functions = 0, names = 0, ordinals = 0;
    if (!offsetOf(f.U32(e + 28), 4ull * pe->functionCount, &functions) ||
        !offsetOf(f.U32(e + 32), 4ull * nameCount, &names) ||
        !offsetOf(f.U32(e + 36), 2ull * nameCount, &ordinals)) {
      return fail("export tables outside the file");
    }
    for (uint32_t i = 0; i < nameCount; ++i) {
      Export x;
      if (!stringAt(f.U32(names + 4ull * i), &x.name)) return fail("export name outside the file");
      // The name and ordinal tables run in parallel. The stored value is an index into the
      // functions, without the base: index 5 with base 1 is ordinal 6.
      const uint16_t index = f.U16(ordinals + 2ull * i);
      if (index >= pe->functionCount) return fail("export ordinal out of range");
      x.ordinal = pe->ordinalBase + index;
      x.rva = f.U32(functions + 4ull * index);
      pe->exports.push_back(x);
    }
  }

  directory(1, &rva, &size);
  if (rva != 0) {
    // The table carries no count; an entry with neither a name nor an address table ends it.
    // Should that entry be missing, offsetOf fails once the section runs out.
    for (uint32_t i = 0;; ++i) {
      uint64_t d = 0;
      if (!offsetOf(rva + 20 * i, 20, &d)) return fail("import table outside the file");
      const uint32_t nameRva = f.U32(d + 12);
      if (nameRva == 0 && f.U32(d + 16) == 0) break;
      std::string name;
      if (!stringAt(nameRva, &name)) return fail("import name outside the file");
      pe->imports.push_back(name);
    }
  }

  directory(2, &rva, &size);
  if (rva != 0) {
    uint64_t base = 0;
    if (!offsetOf(rva, size, &base)) return fail("resource section outside the file");
    const Bytes r(file);
    auto label = [&](uint32_t name, std::string* out) {
      if ((name & 0x80000000u) == 0) {
        out->assign(1, '#');
        out->append(std::to_string(name & 0xFFFFu));
        return true;
      }
      // With the top bit set, the rest is an offset from the start of the resources to a string
      // with a length in front and no closing zero.
      const uint64_t at = base + (name & 0x7FFFFFFFu);
      if (!r.Has(at, 2) || (name & 0x7FFFFFFFu) > size) return false;
      const uint16_t n = r.U16(at);
      if (!r.Has(at + 2, 2ull * n)) return false;
      out->clear();
      // Keeps the low byte of each UTF-16 unit, which is exact for ASCII names only.
      for (uint16_t i = 0; i < n; ++i) out->push_back(static_cast<char>(r.U16(at + 2 + 2 * i)));
      return true;
    };
    // Three levels: type, name, language; each entry of the last is a data entry.
    std::function<bool(uint32_t, int, Resource)> walk = [&](uint32_t dir, int level,
                                                            Resource so) -> bool {
      const uint64_t at = base + dir;
      // The limit on level also ends the recursion when a damaged directory points back at itself.
      if (level > 2 || dir > size || !r.Has(at, 16)) return false;
      // Entries with string names and entries with numbers are counted separately but stored in
      // one run.
      const uint32_t entries = static_cast<uint32_t>(r.U16(at + 12)) + r.U16(at + 14);
      if (!r.Has(at + 16, 8ull * entries)) return false;
      for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t name = r.U32(at + 16 + 8 * i);
        const uint32_t target = r.U32(at + 20 + 8 * i);
        // A fresh copy for each entry, so that labels pass down to its children but not on to its
        // siblings.
        Resource next = so;
        if (level == 2) {
          next.language = static_cast<uint16_t>(name);
        } else if (!label(name, level == 0 ? &next.type : &next.name)) {
          return false;
        }
        // The top bit marks a subdirectory, which may occur only above the language level; data
        // may occur only at that level.
        if (target & 0x80000000u) {
          if (level == 2 || !walk(target & 0x7FFFFFFFu, level + 1, next)) return false;
          continue;
        }
        if (level != 2 || !r.Has(base + target, 16)) return false;
        uint64_t data = 0;
        const uint32_t dataSize = r.U32(base + target + 4);
        // The data's address is an RVA, unlike the other offsets here, which count from base, so
        // it has to go through the sections.
        if (!offsetOf(r.U32(base + target), dataSize, &data)) return false;
        next.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(data),
                          file.begin() + static_cast<std::ptrdiff_t>(data + dataSize));
        pe->resources.push_back(next);
      }
      return true;
    };
    if (!walk(0, 0, Resource{})) return fail("damaged resource directory");
  }
  return true;
}

// Looks at direct children only and returns the first match, or null.
const VersionNode* VersionNode::Child(const std::string& childKey) const {
  for (const VersionNode& c : children) {
    if (c.key == childKey) return &c;
  }
  return nullptr;
}

namespace {

// A node: u16 total length, u16 value length (characters for text, bytes
// otherwise), u16 type (1 text, 0 binary), the key in UTF-16 with its zero,
// padding to 4, the value, padding to 4, the children.
bool ParseNode(const Bytes& b, uint64_t at, uint64_t end, VersionNode* node, uint64_t* next) {
  if (!b.Has(at, 6) || at + 6 > end) return false;
  const uint16_t length = b.U16(at);
  const uint16_t valueLength = b.U16(at + 2);
  const uint16_t type = b.U16(at + 4);
  const uint64_t nodeEnd = at + length;
  // The length covers the node's header and all its children, and a node may not reach past its
  // parent's end.
  if (length < 6 || nodeEnd > end) return false;
  uint64_t p = at + 6;
  for (;;) {
    if (p + 2 > nodeEnd) return false;
    const uint16_t c = b.U16(p);
    p += 2;
    if (c == 0) break;
    node->key.push_back(static_cast<char>(c));
  }
  // Padding is counted from the start of the record. The root's key VS_VERSION_INFO ends at 6 + 32
  // = 38, so its value starts at 40.
  p = (p + 3) & ~uint64_t{3};
  node->isText = type == 1;
  // The text SGI with its zero has length 4, which is 8 bytes.
  const uint64_t valueBytes = node->isText ? 2ull * valueLength : valueLength;
  if (valueBytes > 0) {
    if (p + valueBytes > nodeEnd) return false;
    node->value.assign(b.At(p), b.At(p) + valueBytes);
    if (node->isText) {
      for (uint64_t i = 0; i + 1 < valueBytes; i += 2) {
        const uint16_t c = b.U16(p + i);
        // text stops at the first zero, while value keeps all the bytes.
        if (c == 0) break;
        node->text.push_back(static_cast<char>(c));
      }
    }
    p += valueBytes;
  }
  p = (p + 3) & ~uint64_t{3};
  // Fewer than 6 bytes cannot hold another header, so such a remainder is passed over as padding.
  // The rounding above may also put p past nodeEnd, which ends the loop.
  while (p + 6 <= nodeEnd) {
    VersionNode child;
    uint64_t after = 0;
    if (!ParseNode(b, p, nodeEnd, &child, &after)) return false;
    node->children.push_back(std::move(child));
    // after is the child's end, at least 6 bytes past p, so the loop always advances.
    p = (after + 3) & ~uint64_t{3};
  }
  *next = nodeEnd;
  return true;
}

}  // namespace

bool ParseVersionRecord(const std::vector<uint8_t>& bytes, VersionNode* root, std::string* error) {
  *root = VersionNode{};
  const Bytes b(bytes);
  uint64_t next = 0;
  // The root node must start at offset 0; bytes after its stated length are ignored.
  if (!ParseNode(b, 0, bytes.size(), root, &next)) {
    *error = "damaged version record";
    return false;
  }
  return true;
}

}  // namespace peread
