// The built Windows module read as a file: its export table, its imports,
// its version record and its manifest, through a PE reader of our own.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "host/RefHost.h"
#include "tests/resources/PeFile.h"
#include "tests/support/TestSupport.h"

namespace {

using peread::PeFile;
using peread::VersionNode;

// Checks the built module's headers, exports, imports and resources against fixed expectations.
// The file is parsed once for the whole suite into a shared PeFile that the tests only read.
// StringTable, Translation and FixedField pick values out of the tree that ParseVersionRecord
// builds from a version resource.
class ModuleFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pe_ = new PeFile();
    std::string error;
    // The outcome is kept rather than asserted here, so that SetUp can report the parser's message
    // in each test.
    ok_ = peread::ReadPeFile(testsupport::ReadBytes(refhost::DefaultModulePath()), pe_, &error);
    error_ = error;
  }
  static void TearDownTestSuite() {
    delete pe_;
    pe_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies may use pe_ without
  // asking whether parsing succeeded.
  void SetUp() override { ASSERT_TRUE(ok_) << error_; }

  // Owned by the suite: valid from SetUpTestSuite until TearDownTestSuite deletes it.
  static PeFile* pe_;
  static bool ok_;
  static std::string error_;
};

PeFile* ModuleFileTest::pe_ = nullptr;
bool ModuleFileTest::ok_ = false;
std::string ModuleFileTest::error_;

TEST_F(ModuleFileTest, IsX8664Library) {
  EXPECT_EQ(pe_->machine, 0x8664);
  EXPECT_NE(pe_->characteristics & 0x2000, 0);  // a DLL
}

TEST_F(ModuleFileTest, ExportsSixNamesInOrderFromOrdinalOne) {
  EXPECT_EQ(pe_->ordinalBase, 1u);
  EXPECT_EQ(pe_->functionCount, 6u);
  const std::vector<std::string> names = {
      "??0RQSession@@IEAA@XZ", "??0RQSession@@QEAA@AEBV0@@Z",
      "??1RQSession@@UEAA@XZ", "??4RQSession@@QEAAAEAV0@AEBV0@@Z",
      "??_7RQSession@@6B@",    "FilterMain"};
  // Must be fatal, because the loop indexes both lists by the same i.
  ASSERT_EQ(pe_->exports.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(pe_->exports[i].name, names[i]);
    EXPECT_EQ(pe_->exports[i].ordinal, i + 1) << names[i];
    EXPECT_NE(pe_->exports[i].rva, 0u) << names[i];
  }
}

TEST_F(ModuleFileTest, HasNoThreadStorageDirectory) {
  // Static thread storage or its callbacks would make the loader run code of
  // the module on every thread start and end, and refuse to switch the
  // per-thread notifications off.
  ASSERT_GT(pe_->directories.size(), 9u);
  // Entry 9 of the data directories is the one for thread-local storage.
  EXPECT_EQ(pe_->directories[9].rva, 0u);
  EXPECT_EQ(pe_->directories[9].size, 0u);
  // The directories the module does need are still there.
  for (int used : {0, 1, 2, 5}) EXPECT_NE(pe_->directories[used].size, 0u) << used;
}

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST_F(ModuleFileTest, ImportsOnlySystemLibrariesAndU) {
  // No runtime of the compiler (libstdc++, libgcc, winpthread): they are
  // linked in.
  bool hasU = false;
  for (const std::string& name : pe_->imports) {
    // DLL names are matched without regard to case, so the import table may spell them either way.
    const std::string n = Lower(name);
    if (n == "u.dll") {
      hasU = true;
      continue;
    }
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    const bool system = n == "kernel32.dll" || n == "msvcrt.dll" || n == "ntdll.dll" ||
                        n == "ucrtbase.dll" || n.rfind("api-ms-win-", 0) == 0;
    EXPECT_TRUE(system) << name;
  }
  EXPECT_TRUE(hasU);
}

// The result points into root, so root must outlive it; null means that a level is missing.
const VersionNode* StringTable(const VersionNode& root, const std::string& key) {
  const VersionNode* info = root.Child("StringFileInfo");
  return info ? info->Child(key) : nullptr;
}

// Reads little-endian words, in pairs of language and code page: the bytes 09 04 E4 04 give 0x0409
// and 1252. The result is empty when the node is absent.
std::vector<uint16_t> Translation(const VersionNode& root) {
  std::vector<uint16_t> out;
  const VersionNode* var = root.Child("VarFileInfo");
  const VersionNode* t = var ? var->Child("Translation") : nullptr;
  if (t == nullptr) return out;
  for (size_t i = 0; i + 1 < t->value.size(); i += 2) {
    out.push_back(static_cast<uint16_t>(t->value[i] | (t->value[i + 1] << 8)));
  }
  return out;
}

// Takes the value as little-endian 32-bit fields: index 8 is bytes 32 to 35. A value too short for
// the field gives 0xFFFFFFFF, which none of the expected values equals.
uint32_t FixedField(const VersionNode& root, int index) {
  const auto& v = root.value;
  const size_t at = static_cast<size_t>(index) * 4;
  if (v.size() < at + 4) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v[at]) | (static_cast<uint32_t>(v[at + 1]) << 8) |
         (static_cast<uint32_t>(v[at + 2]) << 16) | (static_cast<uint32_t>(v[at + 3]) << 24);
}

// language is that of the resource entry itself. table names the language and code page in hex:
// 040904E4 is 0x0409 with 0x04E4, or 1252, and 04B0 is 1200.
struct VersionCopy {
  uint16_t language;
  const char* table;
  uint16_t codePage;
  bool buildNumber;
};

TEST_F(ModuleFileTest, CarriesTwoVersionRecords) {
  for (const VersionCopy& c :
       {VersionCopy{0, "040904E4", 1252, false}, VersionCopy{1033, "040904B0", 1200, true}}) {
    SCOPED_TRACE(c.language);
    // #16 is the standard resource type for version information.
    const peread::Resource* r = pe_->Find("#16", "#1", c.language);
    ASSERT_NE(r, nullptr);
    VersionNode root;
    std::string error;
    ASSERT_TRUE(peread::ParseVersionRecord(r->bytes, &root, &error)) << error;
    EXPECT_EQ(root.key, "VS_VERSION_INFO");
    // The fixed part is 13 fields of 4 bytes.
    ASSERT_EQ(root.value.size(), 52u);
    EXPECT_EQ(FixedField(root, 0), 0xFEEF04BDu);  // fixed part's signature
    EXPECT_EQ(FixedField(root, 8), 4u);           // operating system: 32-bit Windows
    EXPECT_EQ(FixedField(root, 9), 2u);           // file type: dynamic library
    const VersionNode* table = StringTable(root, c.table);
    ASSERT_NE(table, nullptr);
    const VersionNode* internal = table->Child("InternalName");
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(internal->text, "SGI");
    EXPECT_EQ(table->Child("Build Number") != nullptr, c.buildNumber);
    EXPECT_EQ(Translation(root), (std::vector<uint16_t>{0x0409, c.codePage}));
  }
  int copies = 0;
  // Counts every version resource, so a third one in another language fails the test too.
  for (const peread::Resource& r : pe_->resources) copies += r.type == "#16" ? 1 : 0;
  EXPECT_EQ(copies, 2);
}

TEST_F(ModuleFileTest, ManifestRunsAsInvokerWithoutUiAccess) {
  // #24 is the manifest type, and #2 is the name a library's manifest goes by.
  const peread::Resource* r = pe_->Find("#24", "#2", 1033);
  ASSERT_NE(r, nullptr);
  const std::string text(r->bytes.begin(), r->bytes.end());
  EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos) << text;
  EXPECT_NE(text.find("uiAccess=\"false\""), std::string::npos) << text;
  int manifests = 0;
  for (const peread::Resource& m : pe_->resources) manifests += m.type == "#24" ? 1 : 0;
  EXPECT_EQ(manifests, 1);
}

TEST_F(ModuleFileTest, PropertyListIsTheOnlyCustomResource) {
  // This type is stored as a string, so it carries no # as numbered types do.
  const peread::Resource* r = pe_->Find("KTVQ", "#16000", 1033);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->bytes.size(), 462u);
  EXPECT_EQ(pe_->resources.size(), 4u);  // the list, two version records, the manifest
}

}  // namespace

#endif
