// Every option sgitool takes, in one table: the parser accepts an option for
// the commands its entry names, each command's --help lists its entries, and
// the bash completion (sgitool.bash) offers the same words, which the tool's
// tests check against this table.
#pragma once

#include <string>

namespace sgitool {

// The commands, as bits of an entry's `commands`.
enum : unsigned {
  CommandCheck = 1u << 0,
  CommandInfo = 1u << 1,
  CommandDecode = 1u << 2,
  CommandEncode = 1u << 3,
  CommandAll = CommandCheck | CommandInfo | CommandDecode | CommandEncode,
  CommandConvert = CommandDecode | CommandEncode,
};

// One option. An option whose argument or help differs by command has one
// entry for each.
struct OptionEntry {
  const char* names;     // every spelling, short one first: "-j, --jobs"
  const char* argument;  // nullptr for a flag; "N", "DIR", or the words it takes: "8|16"
  unsigned commands;     // which commands take it
  const char* help;      // one line, or lines joined by '\n' for the help's column
};

// The table, ending with an entry whose names are nullptr.
const OptionEntry* OptionTable();

// The command's bit, 0 for a word that is no command.
unsigned CommandBit(const std::string& command);

// The entry that spells `name` ("--jobs", "-j") for a command bit, or for
// any command when `command` is 0; nullptr when none.
const OptionEntry* FindOption(const std::string& name, unsigned command);

// Whether an entry spells `name`.
bool OptionSpells(const OptionEntry& entry, const std::string& name);

// Command bits in words ("decode and encode"), and the commands that take
// `name` in those words.
std::string CommandsOf(unsigned bits);
std::string CommandsTaking(const std::string& name);

// The help of one command ("usage: sgitool check ..."), or the overview of
// every command when `command` is no command.
std::string HelpText(const std::string& command);

}  // namespace sgitool
