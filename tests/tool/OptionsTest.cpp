// Options through the real binary: the image name an SGI file stores
// (kept from an SGI input, given by --imagename, the module's own text
// otherwise), each command's own help, and the bash completion offering
// each command only what it takes.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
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

// Counted from the start of the file: the field covers bytes 24 to 103, so a file must have at
// least 104 bytes to hold it.
constexpr size_t NameAt = 24;
constexpr size_t NameField = 80;

// The header's 80-byte name field.
std::vector<uint8_t> NameBytes(const std::string& sgi) {
  const std::vector<uint8_t> bytes = ReadBytes(sgi);
  // A missing or cut-off file gives an empty vector, which equals no Field result, so the
  // comparison fails instead of reading past the end.
  if (bytes.size() < NameAt + NameField) return {};
  return std::vector<uint8_t>(bytes.begin() + NameAt, bytes.begin() + NameAt + NameField);
}

// A name as the field holds it: its bytes, then zeros to the end.
std::vector<uint8_t> Field(const std::string& name) {
  // The name must be at most 80 bytes, as the copy does not check. Field("") is 80 zeros, which
  // stands for no name.
  std::vector<uint8_t> field(NameField, 0);
  std::copy(name.begin(), name.end(), field.begin());
  return field;
}

// Everything of a file but its name field.
std::vector<uint8_t> WithoutName(const std::string& sgi) {
  std::vector<uint8_t> bytes = ReadBytes(sgi);
  // A file too short for the field comes back as it is. Otherwise the length is kept and only the
  // 80 bytes are zeroed, so two files that differ just in their names compare equal.
  if (bytes.size() >= NameAt + NameField)
    std::fill(bytes.begin() + NameAt, bytes.begin() + NameAt + NameField, 0);
  return bytes;
}

TEST(ToolImageName, KeptFromAnSgiInputAndGivenByImagename) {
  TempDir dir;
  const tooltest::Samples image = tooltest::Pattern(9, 7, 3, 255, 4);
  ASSERT_TRUE(WriteBytes(dir.File("in.ppm"), tooltest::PnmBytes(image, false)));
  // Takes the arguments that follow "encode -q". Since -q is given, any text on stderr counts as a
  // failure, even when the exit code is 0.
  const auto encode = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"encode", "-q"});
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  };
  // No name given and no SGI input: none.
  encode({dir.File("in.ppm"), dir.File("plain.sgi")});
  EXPECT_EQ(NameBytes(dir.File("plain.sgi")), Field(""));

  encode({"--imagename", "pil_rgb8", dir.File("in.ppm"), dir.File("named.sgi")});
  EXPECT_EQ(NameBytes(dir.File("named.sgi")), Field("pil_rgb8"));
  // Only the name differs from the unnamed file.
  EXPECT_EQ(WithoutName(dir.File("named.sgi")), WithoutName(dir.File("plain.sgi")));

  struct Case {
    const char* name;
    std::vector<std::string> args;  // the input and options; the output is appended
    std::string stored;
  };
  // Each case reads in.ppm or named.sgi and writes out.sgi, so the inputs stay as they were and
  // the cases do not depend on their order. Both ways of giving a value are used, "--imagename
  // renamed" as two words and "--imagename=renamed" as one.
  const Case cases[] = {
      {"an SGI input re-encoded verbatim keeps its name",
       {"--verbatim", dir.File("named.sgi")},
       "pil_rgb8"},
      {"and run-length again", {"--rle", dir.File("named.sgi")}, "pil_rgb8"},
      {"with its planes changed", {"--channels", "gray", dir.File("named.sgi")}, "pil_rgb8"},
      {"--imagename replaces it", {"--imagename=renamed", dir.File("named.sgi")}, "renamed"},
      {"an empty --imagename stores none", {"--imagename", "", dir.File("named.sgi")}, ""},
      {"79 bytes, the most the field holds",
       {"--imagename", std::string(79, 'n'), dir.File("in.ppm")},
       std::string(79, 'n')},
      {"bytes that are not UTF-8",
       {"--imagename", "\xff\xfe ok", dir.File("in.ppm")},
       "\xff\xfe ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so its arguments are copied before the output is put last.
    std::vector<std::string> args = c.args;
    args.push_back(dir.File("out.sgi"));
    encode(args);
    EXPECT_EQ(NameBytes(dir.File("out.sgi")), Field(c.stored));
    // The stored name must also leave a file that the tool's own deep check accepts, which matters
    // most for the 79-byte and non-UTF-8 names.
    const RunResult check = RunTool({"check", "--deep", dir.File("out.sgi")});
    EXPECT_EQ(check.exitCode, 0) << check.out;
  }
  // info shows it; a batch keeps it too.
  const RunResult info = RunTool({"info", dir.File("named.sgi")});
  // The newlines on both sides make this the whole line, so a name with anything after it would
  // not match.
  EXPECT_NE(info.out.find("\nimagename: pil_rgb8\n"), std::string::npos) << info.out;
  // The batch names its output after the input, inside a folder the test has not made beforehand.
  const RunResult batch = RunTool({"encode", "-q", "-o", dir.File("batch"), dir.File("named.sgi")});
  EXPECT_EQ(batch.exitCode, 0) << batch.err;
  EXPECT_EQ(NameBytes(dir.File("batch/named.sgi")), Field("pil_rgb8"));
  // The named file's pixels are the image's.
  const RunResult back = RunTool({"decode", "-q", dir.File("named.sgi"), dir.File("back.ppm")});
  ASSERT_EQ(back.exitCode, 0) << back.err;
  tooltest::Samples decoded;
  ASSERT_TRUE(tooltest::ParsePnm(ReadBytes(dir.File("back.ppm")), &decoded));
  // The values have gone from in.ppm through named.sgi to back.ppm, so a loss in either direction
  // shows here.
  EXPECT_EQ(decoded.values, image.values);
}

TEST(ToolUsage, EachCommandHasItsOwnHelp) {
  // Both lists hold plain pieces of text to search for. The underscore is there because "not" is a
  // C++ keyword.
  struct Case {
    const char* command;
    std::vector<std::string> takes;
    std::vector<std::string> not_;
  };
  // A piece in the second list must not occur anywhere in the help, not even in running text or as
  // the start of a longer option: "--to" would also match "--tool".
  const Case cases[] = {
      {"check", {"--deep"}, {"--json", "--rle", "--quality", "--imagename"}},
      {"info", {"--json"}, {"--deep", "--rle", "--quality", "--to"}},
      {"decode",
       {"--to FORMAT", "--quality", "--no-clobber", "--sync", "luma"},
       {"--rle", "--imagename"}},
      {"encode",
       {"--rle", "--imagename", "--no-clobber", "--sync", "luma", "16-bit note"},
       {"--quality", "--deep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Help can be asked for in three ways, with the command before or after --help or with -h, and
    // each must give that command's page.
    for (const std::vector<std::string>& args : {std::vector<std::string>{c.command, "--help"},
                                                 {"--help", c.command},
                                                 {c.command, "-h"}}) {
      const RunResult r = RunTool(args);
      EXPECT_EQ(r.exitCode, 0);
      // Searching backwards from position 0 can only match at the very start, so the usage line
      // must come first.
      EXPECT_EQ(r.out.rfind(std::string("usage: sgitool ") + c.command, 0), 0u) << r.out;
      for (const std::string& word : c.takes)
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
      for (const std::string& word : c.not_) EXPECT_EQ(r.out.find(word), std::string::npos) << word;
    }
  }
}

// What the completion offers after COMMAND for the word being typed.
std::vector<std::string> Offered(const TempDir& dir, const std::string& command,
                                 const std::string& typed, const std::string& previous = "") {
  // The typed word is not quoted here. When it is empty, COMP_WORDS has no element for it, and the
  // script finds an unset one at COMP_CWORD, which bash expands to nothing.
  std::string words = "sgitool " + command + (previous.empty() ? "" : " " + previous) + " " + typed;
  const int current = previous.empty() ? 2 : 3;
  const std::string script =
      std::string("source ") + SGI_SOURCE_DIR + "/tools/sgitool/sgitool.bash\nCOMP_WORDS=(" +
      words + ")\nCOMP_CWORD=" + std::to_string(current) +
      "\n_sgitool\nprintf '%s\\n' \"${COMPREPLY[@]}\" > " + dir.File("offered") + "\n";
  EXPECT_TRUE(
      WriteBytes(dir.File("complete.sh"), std::vector<uint8_t>(script.begin(), script.end())));
  EXPECT_EQ(std::system(("/bin/bash " + dir.File("complete.sh")).c_str()), 0);
  const std::vector<uint8_t> bytes = ReadBytes(dir.File("offered"));
  std::vector<std::string> lines;
  std::string line;
  // Empty lines are dropped, so no offers give an empty list. Order and repeats are kept, which
  // the comparison of encode's formats relies on. Text after the last newline would be lost, but
  // printf ends each word with one.
  for (const uint8_t b : bytes) {
    if (b == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(b);
    }
  }
  return lines;
}

// Compares whole words, so an offered "--compression-level" does not count as "--compression".
bool Has(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(ToolCompletion, EachCommandIsOfferedOnlyWhatItTakes) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  TempDir dir;
  struct Case {
    const char* command;
    std::vector<std::string> offered, notOffered;
  };
  // These lists are samples: an option in neither of them is not checked here.
  const Case cases[] = {
      {"check", {"--deep", "--quiet", "--module"}, {"--json", "--rle", "--to", "--jobs", "--sync"}},
      {"info", {"--json", "--module"}, {"--deep", "--rle", "--output-dir", "--quality"}},
      {"decode",
       {"--to", "--quality", "--jobs", "--no-clobber", "--sync", "--channels"},
       {"--rle", "--verbatim", "--deep", "--json", "--imagename"}},
      {"encode",
       {"--rle", "--verbatim", "--imagename", "--no-clobber", "--jobs"},
       {"--quality", "--deep", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Typing two dashes asks for the long spellings, the only ones the cases list.
    const std::vector<std::string> offered = Offered(dir, c.command, "--");
    for (const std::string& w : c.offered) EXPECT_TRUE(Has(offered, w)) << w;
    for (const std::string& w : c.notOffered) EXPECT_FALSE(Has(offered, w)) << w;
  }
  // Formats: decode writes no SGI, encode writes nothing else.
  EXPECT_FALSE(Has(Offered(dir, "decode", "", "--to"), "sgi"));
  EXPECT_TRUE(Has(Offered(dir, "decode", "", "--to"), "png"));
  // The whole list is compared, so a further format, or the same two in another order, fails.
  EXPECT_EQ(Offered(dir, "encode", "", "--to"), (std::vector<std::string>{"sgi", "rgb"}));
}

}  // namespace

#endif
