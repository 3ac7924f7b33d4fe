// The plug-in property list, checked byte by byte against its layout: once
// on the bytes the build generated, once on the list a host finds in the
// built module (the "KTVQ" resource on Windows, the ELF section on Linux).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/PropertyList.h"
#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// The build's include holds comma-separated byte values, so sizeof counts the bytes of the list
// exactly. Both statics live until the program ends, so callers may keep the returned reference.
const Bytes& BuiltBytes() {
  static const unsigned char kList[] = {
#include "PropertyListBytes.inc"
  };
  static const Bytes bytes(kList, kList + sizeof(kList));
  return bytes;
}

// A function that returns a value cannot use ASSERT, so a failed read is recorded here and the
// bytes still go back to the caller. The fixture's size check then ends the test before anything
// indexes them.
Bytes ModuleBytes() {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(refhost::ReadPropertyListBytes(refhost::DefaultModulePath(), &bytes, &error))
      << error;
  return bytes;
}

// Reads four bytes, lowest first, with no bounds check: at + 3 must lie inside b. Each byte is
// widened to unsigned before the shift, since a byte promoted to int could be shifted into the
// sign bit.
uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A four-character code as it reads: the u32's most significant byte first.
std::string Code(const Bytes& b, size_t at) {
  return std::string{static_cast<char>(b[at + 3]), static_cast<char>(b[at + 2]),
                     static_cast<char>(b[at + 1]), static_cast<char>(b[at])};
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
// Gives a four-character code its stored order, the inverse of Code: "K7RF" is a little-endian
// u32, so its bytes lie in the file as F, R, 7, K. Plain character data goes through Text instead
// and keeps its order.
Bytes Reversed(const std::string& code) {
  return Bytes(code.rbegin(), code.rend());
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Record {
  // Counted from the start of the list to the record's 16-byte head; the data begins at offset +
  // 16.
  size_t offset;
  const char* key;
  Bytes data;  // exactly the record's data, padding included
};

// The 18 records, written out independently of the generator.
const std::vector<Record>& Expected() {
  // Each offset is the previous one plus 16 plus the data size. For "name", one length byte, 26
  // characters and one zero make 28, and 90 + 16 + 28 = 134, where "mode" starts. A change to one
  // record's size therefore moves every later offset, and the total of 462 as well.
  static const std::vector<Record> records = {
      {10, "kind", Reversed("K7RF")},
      {30, "vers", {0x00, 0x00, 0x01, 0x00}},
      {50, "prty", {0, 0, 0, 0}},
      {70, "host", Text("    ")},
      {90, "name", Join({{26}, Text("$$$/VX/Format/Name/SGI=SGI"), {0}})},
      {134, "mode", {0xD0, 0x30, 0x00, 0x00}},
      {154, "RdTy", Join({Reversed("SGI "), Reversed("    ")})},
      {178, "fmTC", Join({Reversed("SGI "), Reversed("K7RW")})},
      {202, "8664", Join({Text("FilterMain"), {0, 0}})},
      {230, "RdEx", Text("sgi bw  rgb ")},
      {258, "WrEx", Text("sgi ")},
      {278, "WrTy", Join({Reversed("SGI "), Reversed("K7RW")})},
      {302, "fftT", Join({Reversed("SGI "), Reversed("    ")})},
      {326, "fftE", Text("sgi bw  rgb ")},
      {354, "fmtf", {0x30, 0, 0, 0}},
      {374, "mxch", {1, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {422, "mxsz", {0x30, 0x75, 0x30, 0x75}},
      {442, "fmip", {0, 0, 0, 0}},
  };
  return records;
}

// Runs each fixture test twice, so a failure shows whether the generator or the embedding in the
// module went wrong.
enum class Source { Built, Module };

class PropertyListTest : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    bytes_ = GetParam() == Source::Built ? BuiltBytes() : ModuleBytes();
    // A fatal failure in SetUp skips the test body. The bodies index at fixed offsets without
    // checks of their own, and this exact size is what keeps those reads in range.
    ASSERT_EQ(bytes_.size(), 462u);
  }
  Bytes bytes_;
};

TEST_P(PropertyListTest, HeaderGivesVersionAndEighteenRecords) {
  EXPECT_EQ(bytes_[0] | (bytes_[1] << 8), 1);
  EXPECT_EQ(Le32(bytes_, 2), 0u);
  EXPECT_EQ(Le32(bytes_, 6), 18u);
}

TEST_P(PropertyListTest, WalkByLengthsReachesEachRecordAndEndsAt462) {
  size_t at = 10;
  for (const Record& r : Expected()) {
    ASSERT_EQ(at, r.offset) << r.key;
    // The 16-byte head must fit before its length field, at + 12, is read.
    ASSERT_LE(at + 16, bytes_.size());
    const uint32_t length = Le32(bytes_, at + 12);
    EXPECT_EQ(length % 4, 0u) << r.key;
    // Steps by the stored length, not the expected one: the first record gives 10 + 16 + 4 = 30. A
    // wrong length shows up as a mismatched offset on the next turn or, for the last record, in
    // the final check.
    at += 16 + length;
  }
  EXPECT_EQ(at, 462u);
}

TEST_P(PropertyListTest, EveryRecordHasVendorKeyIdentifierAndData) {
  for (const Record& r : Expected()) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(Code(bytes_, r.offset), "K7RW");
    EXPECT_EQ(Code(bytes_, r.offset + 4), r.key);
    EXPECT_EQ(Le32(bytes_, r.offset + 8), 0u);
    // Fatal, because comparing the data means nothing once the lengths differ. The slice below
    // takes its bounds from the expected table, so a bad stored length cannot push the iterators
    // past the end.
    ASSERT_EQ(Le32(bytes_, r.offset + 12), r.data.size());
    EXPECT_EQ(Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(r.offset + 16),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(r.offset + 16 + r.data.size())),
              r.data);
  }
}

TEST_P(PropertyListTest, NameRecordLengthIsCharactersPlusOneRoundedUp) {
  const size_t name = 90;
  ASSERT_EQ(Code(bytes_, name + 4), "name");
  // The text is a counted string: this byte holds the number of characters, without the closing
  // zero. With 26 characters the record length is (26 + 1 + 3) / 4 * 4 = 28.
  const uint32_t chars = bytes_[name + 16];
  EXPECT_EQ(Le32(bytes_, name + 12), (chars + 1 + 3) / 4 * 4);
  const std::string text(reinterpret_cast<const char*>(bytes_.data() + name + 17), chars);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.substr(text.find('=') + 1), "SGI");
}

TEST_P(PropertyListTest, HostReadsEntryModesExtensionsAndLimits) {
  refhost::PropertyList list;
  std::string error;
  ASSERT_TRUE(refhost::ParsePropertyList(bytes_, &list, &error)) << error;
  EXPECT_EQ(list.entryName, "FilterMain");
  // The first stored byte is the high one, and mode n is bit 15 - n. 0xD0 sets modes 0, 1 and 3;
  // 0x30 sets 10 and 11. The loop covers all 16, so an extra mode fails as surely as a missing
  // one.
  EXPECT_EQ(list.modes, 0xD030);
  for (int mode = 0; mode < 16; ++mode) {
    const bool handled = mode == 0 || mode == 1 || mode == 3 || mode == 10 || mode == 11;
    EXPECT_EQ(list.HandlesMode(mode), handled) << mode;
  }
  // Extensions are stored in four-byte cells padded with spaces, and the parser must drop the
  // padding: "bw  " becomes "bw".
  EXPECT_EQ(list.readExtensions, (std::vector<std::string>{"sgi", "bw", "rgb"}));
  EXPECT_EQ(list.writeExtensions, (std::vector<std::string>{"sgi"}));
  EXPECT_EQ(list.maxWidth, 30000);
  EXPECT_EQ(list.maxHeight, 30000);
  EXPECT_EQ(list.name, "SGI");
}

TEST_P(PropertyListTest, EntryNameIsAnExportOfTheModule) {
  const size_t entry = 202;
  ASSERT_EQ(Code(bytes_, entry + 4), "8664");
  // Reads up to the first zero, which the record's padding supplies: "FilterMain" takes 10 of its
  // 12 bytes.
  const std::string name(reinterpret_cast<const char*>(bytes_.data() + entry + 16));
  const std::string path = refhost::DefaultModulePath();
#if defined(_WIN32)
  // The altered search path makes the loader look for the module's own dependencies in the
  // module's directory rather than the test program's.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(module, name.c_str())), nullptr) << name;
  FreeLibrary(module);
#else
  // RTLD_NOW resolves every function reference at load, so an unresolved one fails here and not at
  // a later call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_NE(dlsym(module, name.c_str()), nullptr) << name;
  dlclose(module);
#endif
}

INSTANTIATE_TEST_SUITE_P(Sources, PropertyListTest,
                         ::testing::Values(Source::Built, Source::Module),
                         [](const ::testing::TestParamInfo<Source>& param) {
                           return std::string(param.param == Source::Built ? "BuiltBytes"
                                                                           : "InModule");
                         });

TEST(PropertyListInModule, ModuleCarriesExactlyTheBuiltBytes) {
  EXPECT_EQ(ModuleBytes(), BuiltBytes());
}

// ---- the reference host refuses a module it cannot read the list of ----

std::string SiblingPath(const std::string& name) {
  // Accepts either separator. Without one, npos + 1 wraps to 0, the prefix is empty and the bare
  // name is returned.
  const std::string module = refhost::DefaultModulePath();
  return module.substr(0, module.find_last_of("\\/") + 1) + name;
}

#if defined(_WIN32)
const char* const kUtilityLibrary = "U.dll";
#else
const char* const kUtilityLibrary = "libU.so";
#endif

TEST(ModuleLoad, RefusesModuleWithoutPropertyList) {
  std::string error;
  EXPECT_EQ(refhost::Module::Load(SiblingPath(kUtilityLibrary), &error), nullptr);
  // Checking the message matters: a null result alone would also come from a missing or unloadable
  // library.
  EXPECT_NE(error.find("carries no property list"), std::string::npos) << error;
}

TEST(ModuleLoad, RefusesModuleWithMalformedPropertyList) {
  // A copy of the module whose list is damaged in place: the first record's
  // vendor code, then the record count.
  const Bytes original = testsupport::ReadBytes(refhost::DefaultModulePath());
  const Bytes& list = BuiltBytes();
  const auto found = std::search(original.begin(), original.end(), list.begin(), list.end());
  ASSERT_NE(found, original.end());
  // Turns offsets within the list into offsets within the module file, where the list must lie in
  // one unbroken run.
  const size_t at = static_cast<size_t>(found - original.begin());

  struct Damage {
    size_t offset;
    uint8_t value;
    const char* message;
  };
  // Each case changes one byte of a fresh copy. Offset 10 is the low byte of the first vendor
  // code; offset 6 raises the count from 18 to 19 though the bytes end after 18 records; offset
  // 102 turns the name's length from 28 into 255, which still fits in the list but is no multiple
  // of four.
  for (const Damage& d :
       {Damage{10, 'X', "foreign vendor code"}, Damage{6, 19, "ends inside record 19"},
        Damage{90 + 12, 0xFF, "bad length"}}) {
    testsupport::TempDir dir;
    Bytes damaged = original;
    damaged[at + d.offset] = d.value;
#if defined(_WIN32)
    const std::string copy = dir.File("SGI.dll");
    ASSERT_TRUE(
        testsupport::WriteBytes(dir.File("U.dll"), testsupport::ReadBytes(SiblingPath("U.dll"))));
#else
    const std::string copy = dir.File("libSGI.so");
#endif
    ASSERT_TRUE(testsupport::WriteBytes(copy, damaged));
    std::string error;
    EXPECT_EQ(refhost::Module::Load(copy, &error), nullptr) << d.message;
    EXPECT_NE(error.find("malformed property list"), std::string::npos) << error;
    EXPECT_NE(error.find(d.message), std::string::npos) << error;
  }
}

}  // namespace

namespace {

TEST(ModuleLoad, RefusesTruncatedModuleFile) {
  // Cut where the file's headers, its section or resource tables, or the
  // list itself would be: the reader stops with a message, never reads past
  // the end.
  const Bytes original = testsupport::ReadBytes(refhost::DefaultModulePath());
  // Keeps every fixed length below a real cut, and the iterator arithmetic inside the file.
  ASSERT_GT(original.size(), 4096u);
  // 63 and 64 fall on either side of a complete first header: the DOS header and the 64-bit ELF
  // header are both 64 bytes long.
  for (size_t length : {size_t{0}, size_t{4}, size_t{63}, size_t{64}, size_t{600},
                        original.size() / 2, original.size() - 1}) {
    testsupport::TempDir dir;
#if defined(_WIN32)
    const std::string copy = dir.File("SGI.dll");
#else
    const std::string copy = dir.File("libSGI.so");
#endif
    ASSERT_TRUE(testsupport::WriteBytes(
        copy, Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length))));
    Bytes bytes;
    std::string error;
    const bool read = refhost::ReadPropertyListBytes(copy, &bytes, &error);
    // A cut behind the list, such as the one that drops only the last byte, may leave it readable.
    // Success is then allowed, but only with exactly the right bytes.
    EXPECT_TRUE(!read || bytes == BuiltBytes()) << length;
    if (!read) {
      EXPECT_FALSE(error.empty()) << length;
      EXPECT_EQ(refhost::Module::Load(copy, &error), nullptr) << length;
    }
  }
}

}  // namespace
