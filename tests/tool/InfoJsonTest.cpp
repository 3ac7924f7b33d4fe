// info --json through the real binary, read by Python's strict JSON parser:
// one object for every FILE named (also one that is no SGI image, cannot
// be opened, or is refused), each key with the type it always has; the
// planes past an image's colours named; and an image name that is UTF-8
// shown as it is, in text and JSON alike.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunResult;
using tooltest::RunTool;

// Runs python3 on a script with one argument; its stdout.
std::string Python(const TempDir& dir, const std::string& script, const std::string& arg) {
  EXPECT_TRUE(
      WriteBytes(dir.File("script.py"), std::vector<uint8_t>(script.begin(), script.end())));
  const std::string command = "/usr/bin/python3 '" + dir.File("script.py") + "' '" + arg + "' > '" +
                              dir.File("python.out") + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
  const std::vector<uint8_t> out = ReadBytes(dir.File("python.out"));
  return std::string(out.begin(), out.end());
}

// An SGI file of zeros: header, then verbatim planes.
std::vector<uint8_t> SgiFile(uint16_t planes, uint8_t bpc, const std::string& name = "",
                             uint16_t dimension = 3) {
  testsupport::HeaderFields f;
  f.dimension = dimension;
  f.bpc = bpc;
  f.xsize = 2;
  f.ysize = 2;
  f.zsize = planes;
  f.pixmax = bpc == 2 ? 65535 : 255;
  std::vector<uint8_t> bytes = testsupport::MakeHeader(f);
  std::copy(name.begin(), name.end(), bytes.begin() + 24);
  bytes.resize(512 + size_t{4} * planes * bpc, 0);
  return bytes;
}

// Every object's keys with the JSON type of each, one line per object:
// "file:str file_size:int ...".
const char* const KeysAndTypes =
    "import json, sys\n"
    "names = {str: 'str', int: 'int'}\n"
    "for line in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
    "    d = json.loads(line)\n"
    "    print(' '.join(k + ':' + names.get(type(v), type(v).__name__) for k, v in d.items()))\n";

const std::string HeaderKeys =
    "magic:int storage:int storage_name:str bpc:int dimension:int xsize:int ysize:int "
    "zsize:int pixmin:int pixmax:int colormap:int imagename:str";
const std::string ImageKeys =
    "mode:int mode_name:str columns:int rows:int depth:int planes:int "
    "row_stride:int";

TEST(ToolInfoJson, OneObjectForEveryFileNamedWithKeysOfOneType) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("rgb.sgi"), SgiFile(3, 1)));
  ASSERT_TRUE(WriteBytes(dir.File("deep.sgi"), SgiFile(4, 2)));
  ASSERT_TRUE(
      WriteBytes(dir.File("a.pgm"), tooltest::PnmBytes(tooltest::Pattern(2, 2, 1, 255, 1), false)));
  std::vector<uint8_t> cut = SgiFile(3, 1);
  cut.resize(100);
  ASSERT_TRUE(WriteBytes(dir.File("cut.sgi"), cut));
  // A header the module refuses: 32768 planes.
  testsupport::HeaderFields many;
  many.zsize = 32768;
  ASSERT_TRUE(WriteBytes(dir.File("many.sgi"), testsupport::MakeHeader(many)));
  struct Case {
    std::string file;
    std::string keys;
  };
  const Case cases[] = {
      {"rgb.sgi", "file:str file_size:int " + HeaderKeys + " " + ImageKeys},
      {"deep.sgi",
       "file:str file_size:int " + HeaderKeys + " " + ImageKeys + " sample_maximum:int"},
      {"a.pgm", "file:str file_size:int error:str code:int"},
      {"missing.sgi", "file:str error:str"},
      {"cut.sgi", "file:str file_size:int header_bytes:int " + HeaderKeys + " error:str code:int"},
      {"many.sgi", "file:str file_size:int " + HeaderKeys + " error:str"},
      {"rgb.sgi", "file:str file_size:int " + HeaderKeys + " " + ImageKeys},
  };
  std::vector<std::string> args = {"info", "--json"};
  std::string expected;
  for (const Case& c : cases) {
    args.push_back(dir.File(c.file));
    expected += c.keys + "\n";
  }
  const RunResult json = RunTool(args);
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(tooltest::LineCount(json.out), 7) << json.out;
  EXPECT_EQ(tooltest::LineCount(json.err), 4) << json.err;
  ASSERT_TRUE(
      WriteBytes(dir.File("info.json"), std::vector<uint8_t>(json.out.begin(), json.out.end())));
  EXPECT_EQ(Python(dir, KeysAndTypes, dir.File("info.json")), expected) << json.out;

  // The values: each file in its own object, in the order named, words
  // beside the numbers they name.
  const std::string values =
      Python(dir,
             "import json, sys, os\n"
             "for line in open(sys.argv[1]):\n"
             "    d = json.loads(line)\n"
             "    print(os.path.basename(d['file']), d.get('storage'), d.get('storage_name'),\n"
             "          d.get('mode'), d.get('mode_name'), d.get('code'),\n"
             "          (d.get('error') or 'None').split(':')[0])\n",
             dir.File("info.json"));
  EXPECT_EQ(values,
            "rgb.sgi 0 verbatim 3 RGB None None\n"
            "deep.sgi 0 verbatim 11 RGB16 + alpha None None\n"
            "a.pgm None None None None -30501 a PGM image, not an SGI image\n"
            "missing.sgi None None None None None No such file or directory\n"
            "cut.sgi 0 verbatim None None -39 truncated\n"
            "many.sgi 0 verbatim None None None too large\n"
            "rgb.sgi 0 verbatim 3 RGB None None\n");
}

TEST(ToolInfo, NamesThePlanesPastTheColours) {
  TempDir dir;
  struct Case {
    uint16_t planes;
    uint8_t bpc;
    uint16_t dimension;
    const char* mode;
  };
  // The module's mode is RGB for any 3-dimensional file.
  for (const Case& c :
       {Case{1, 1, 2, "1 (gray)"}, Case{1, 2, 3, "11 (gray16)"}, Case{2, 1, 3, "3 (gray + alpha)"},
        Case{3, 2, 3, "11 (RGB16)"}, Case{4, 1, 3, "3 (RGB + alpha)"},
        Case{5, 1, 3, "3 (RGB + 2 extra planes)"}, Case{6, 2, 3, "11 (RGB16 + 3 extra planes)"}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(WriteBytes(dir.File("a.sgi"), SgiFile(c.planes, c.bpc, "", c.dimension)));
    const RunResult text = RunTool({"info", dir.File("a.sgi")});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find(std::string("\nmode: ") + c.mode + "\n"), std::string::npos)
        << text.out;
  }
}

// A name that is UTF-8 shows as it is; control characters, bytes that are
// not UTF-8 and the backslash are escaped (\xNN in text; in JSON the
// control characters as \u00NN and other bytes as \udcNN).
TEST(ToolInfo, ShowsUtf8NamesAsTheyAre) {
  TempDir dir;
  struct Case {
    std::string name, text, json;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"tab\tbell\x07", "tab\\x09bell\\x07", "\"tab\\u0009bell\\u0007\""},
      {"c1\xc2\x85", "c1\\xc2\\x85", "\"c1\\u0085\""},
      {"latin1 caf\xe9", "latin1 caf\\xe9", "\"latin1 caf\\udce9\""},
      {"cut\xe6\x97", "cut\\xe6\\x97", "\"cut\\udce6\\udc97\""},
      {"back\\slash", "back\\x5cslash", "\"back\\\\slash\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteBytes(dir.File("n.sgi"), SgiFile(1, 1, c.name)));
    const RunResult text = RunTool({"info", dir.File("n.sgi")});
    EXPECT_NE(text.out.find("\nimagename: " + c.text + "\n"), std::string::npos) << text.out;
    const RunResult json = RunTool({"info", "--json", dir.File("n.sgi")});
    EXPECT_NE(json.out.find("\"imagename\": " + c.json + ","), std::string::npos) << json.out;
  }
}

}  // namespace

#endif
