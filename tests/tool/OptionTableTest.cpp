// sgitool's option table against what the user meets: the real binary's
// help lists each command's entries, the parser takes every spelling of an
// entry for its commands and refuses it for the others, and the bash
// completion offers each command exactly the table's options and, after an
// option, exactly the words it takes.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"
#include "tools/sgitool/OptionTable.h"

namespace {

using sgitool::OptionEntry;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunResult;
using tooltest::RunTool;

// Each name serves both as the first argument of a run and as the input to CommandBit, whose
// result is tested against an entry's commands mask. A command left out of this list is checked by
// none of the tests below.
const char* const CommandNames[] = {"check", "info", "decode", "encode"};

// Any single character of separators ends a part, and empty parts are dropped, so the comma and
// space in "-a, --all" act as one break and give "-a" and "--all".
std::vector<std::string> Split(const std::string& text, const std::string& separators) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : text) {
    if (separators.find(c) != std::string::npos) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last part has no separator after it, so the loop leaves it in hand.
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::vector<std::string> Spellings(const OptionEntry& entry) {
  return Split(entry.names, ", ");
}

// The words an argument takes ("8|16", "sgi"), empty for a placeholder
// such as N or DIR.
std::vector<std::string> Choices(const OptionEntry& entry) {
  // An option without a value has a null argument, which a std::string must not be built from.
  const std::string argument = entry.argument != nullptr ? entry.argument : "";
  // An upper-case first letter marks a placeholder. The cast matters because isupper is undefined
  // for a negative char.
  if (argument.empty() || std::isupper(static_cast<unsigned char>(argument[0]))) return {};
  return Split(argument, "|");
}

// A value the option takes, for a run that must get past the parser.
std::string SampleValue(const OptionEntry& entry, const std::string& folder) {
  // The entry must have an argument: Choices accepts a null one, but the string built from it
  // further down does not, so the caller tests for null first.
  const std::vector<std::string> choices = Choices(entry);
  if (!choices.empty()) return choices.front();
  const std::string argument = entry.argument;
  if (argument == "N") return "2";
  if (argument == "SIZE") return "1G";
  if (argument == "DIR") return folder;
  return "x";
}

// The table has no count; an entry with null names ends it. The pointers returned point into the
// table itself, in its order.
std::vector<const OptionEntry*> EntriesOf(unsigned command) {
  std::vector<const OptionEntry*> entries;
  for (const OptionEntry* e = sgitool::OptionTable(); e->names != nullptr; ++e) {
    if ((e->commands & command) != 0) entries.push_back(e);
  }
  return entries;
}

TEST(ToolOptionTable, EachCommandsHelpListsEveryOptionItTakes) {
  for (const char* command : CommandNames) {
    SCOPED_TRACE(command);
    const RunResult help = RunTool({command, "--help"});
    ASSERT_EQ(help.exitCode, 0);
    const unsigned bit = sgitool::CommandBit(command);
    for (const OptionEntry* e : EntriesOf(bit)) {
      // The newline and two spaces tie the match to the start of a help line, so a mention of the
      // option in running text does not count.
      std::string lead = std::string("\n  ") + e->names;
      if (e->argument != nullptr) lead += std::string(" ") + e->argument;
      EXPECT_NE(help.out.find(lead), std::string::npos) << lead << "\n" << help.out;
    }
    // No option of another command only.
    for (const OptionEntry* e = sgitool::OptionTable(); e->names != nullptr; ++e) {
      if ((e->commands & bit) != 0) continue;
      for (const std::string& spelling : Spellings(*e)) {
        // A spelling can have several entries, for example with a different argument for each
        // command. One that this command takes through another entry is not foreign to it.
        if (sgitool::FindOption(spelling, bit) != nullptr) continue;
        // The spaces on both sides keep a short spelling from matching inside a longer one, as
        // "--sub" would in "--subsampling".
        EXPECT_EQ(help.out.find("  " + spelling + " "), std::string::npos) << spelling;
      }
    }
  }
}

TEST(ToolOptionTable, EverySpellingIsTakenByItsCommandsAndRefusedByTheOthers) {
  TempDir dir;
  for (const char* command : CommandNames) {
    const unsigned bit = sgitool::CommandBit(command);
    for (const OptionEntry* e = sgitool::OptionTable(); e->names != nullptr; ++e) {
      for (const std::string& spelling : Spellings(*e)) {
        // These ask for help instead of work on a file, so the refusals looked for below do not
        // fit them.
        if (spelling == "-h" || spelling == "--help") continue;
        SCOPED_TRACE(std::string(command) + " " + spelling);
        // The entry for this command, where its argument differs by command.
        const OptionEntry* own = sgitool::FindOption(spelling, bit);
        std::vector<std::string> args = {command, spelling};
        // When the command does not take the option, the value comes from the entry of a command
        // that does. The command is then the only thing wrong with the option.
        if ((own != nullptr ? own : e)->argument != nullptr)
          args.push_back(SampleValue(own != nullptr ? *own : *e, dir.path()));
        // The input does not exist, so no image is needed: a run that gets past the parser has
        // nothing to convert.
        args.push_back(dir.File("missing.sgi"));
        // These two are given an output after the input; check and info get the input alone.
        if (std::strcmp(command, "decode") == 0 || std::strcmp(command, "encode") == 0)
          args.push_back(dir.File("out.sgi"));
        const RunResult r = RunTool(args);
        if (own != nullptr) {
          // The exit code says nothing here, since the missing input may fail the run anyway. Only
          // the parser's own refusals count, so their wordings must be kept in step with the
          // tool's.
          for (const std::string& refusal :
               {std::string("unknown option"), spelling + " applies to", spelling + " needs",
                spelling + " takes no value", std::string("not handled")})
            EXPECT_EQ(r.err.find(refusal), std::string::npos) << r.err;
        } else {
          // A refusal must also name the commands that do take the option, as in "--compression
          // applies to decode only".
          EXPECT_EQ(r.exitCode, 2);
          EXPECT_NE(
              r.err.find(spelling + " applies to " + sgitool::CommandsTaking(spelling) + " only"),
              std::string::npos)
              << r.err;
        }
      }
    }
  }
}

// What the completion offers after COMMAND (and PREVIOUS) for TYPED, in
// the folder `where`; the script and its answer go into `dir`.
std::set<std::string> Offered(const TempDir& dir, const std::string& where,
                              const std::string& command, const std::string& typed,
                              const std::string& previous = "") {
  // The quotes keep an empty typed word as an element of COMP_WORDS; without them bash would drop
  // it.
  std::string words =
      "sgitool " + command + (previous.empty() ? "" : " " + previous) + " '" + typed + "'";
  // COMP_CWORD counts from 0: sgitool is 0 and the command 1, so the typed word is 2, or 3 after a
  // previous option.
  const int current = previous.empty() ? 2 : 3;
  const std::string script =
      "cd " + where + "\nsource " + SGI_SOURCE_DIR + "/tools/sgitool/sgitool.bash\nCOMP_WORDS=(" +
      words + ")\nCOMP_CWORD=" + std::to_string(current) +
      "\n_sgitool\nprintf '%s\\n' \"${COMPREPLY[@]}\" > " + dir.File("offered") + "\n";
  EXPECT_TRUE(
      WriteBytes(dir.File("complete.sh"), std::vector<uint8_t>(script.begin(), script.end())));
  EXPECT_EQ(std::system(("/bin/bash " + dir.File("complete.sh")).c_str()), 0);
  const std::vector<uint8_t> bytes = ReadBytes(dir.File("offered"));
  // With nothing offered, printf still writes one empty line. Split drops it, so the result is an
  // empty set.
  const std::vector<std::string> lines = Split(std::string(bytes.begin(), bytes.end()), "\n");
  return std::set<std::string>(lines.begin(), lines.end());
}

TEST(ToolOptionTable, CompletionOffersTheTablesWords) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  TempDir dir;
  TempDir cwd;  // a folder with one file and one folder in it
  ASSERT_TRUE(WriteBytes(cwd.File("a-file"), {1}));
  ASSERT_EQ(mkdir(cwd.File("a-folder").c_str(), 0755), 0);
  for (const char* command : CommandNames) {
    SCOPED_TRACE(command);
    const unsigned bit = sgitool::CommandBit(command);
    std::set<std::string> expected;
    for (const OptionEntry* e : EntriesOf(bit)) {
      for (const std::string& spelling : Spellings(*e)) expected.insert(spelling);
    }
    // Every option spelling starts with a dash, so the whole list is due, and the comparison fails
    // on a missing word as well as on an extra one.
    EXPECT_EQ(Offered(dir, dir.path(), command, "-"), expected);
    for (const OptionEntry* e : EntriesOf(bit)) {
      if (e->argument == nullptr) continue;
      for (const std::string& spelling : Spellings(*e)) {
        SCOPED_TRACE(spelling);
        const std::vector<std::string> choices = Choices(*e);
        const std::string argument = e->argument;
        // A placeholder such as N has no choices, so the set stays empty and the completion must
        // offer nothing.
        std::set<std::string> words(choices.begin(), choices.end());
        if (argument == "DIR") words = {"a-folder"};
        if (argument == "PATH") words = {"a-file", "a-folder"};
        // The completion runs in cwd while the script and its answer are written to dir, so these
        // two files cannot turn up among the names offered.
        EXPECT_EQ(Offered(dir, cwd.path(), command, "", spelling), words);
      }
    }
  }
}

}  // namespace

#endif
