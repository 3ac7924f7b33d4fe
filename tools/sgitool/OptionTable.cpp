/*
 * One static table drives both option lookup and help, so an option's spelling, its commands and
 * its help text are kept in a single place. Lookups walk the entries in order up to the one whose
 * names are nullptr and compare whole spellings; command bits narrow the walk to one command.
 * HelpText walks the same entries, lays each out in two columns and puts them under a usage text.
 * A second table gives the commands their names, bits and usage, and also turns bits back into
 * words.
 */
#include "tools/sgitool/OptionTable.h"

#include <cstddef>
#include <cstring>

namespace sgitool {

namespace {

// The order here is the order of the help, and the first match wins in FindOption. Entries that
// share a spelling, such as the two for --from and the two for --to, must have no command bit in
// common, or the later one is not found for that command. The last entry, with nullptr names, ends
// every walk and must stay last.
const OptionEntry Entries[] = {
    {"--deep", nullptr, CommandCheck, "read every plane and every packet strictly"},
    {"--json", nullptr, CommandInfo, "one JSON object per file and line, with the same keys"},
    {"--rle", nullptr, CommandEncode, "run-length (the default)"},
    {"--verbatim", nullptr, CommandEncode, "without compression"},
    {"--imagename", "TEXT", CommandEncode,
     "the name the header stores, at most 79 bytes (default:\nan SGI input's own name, else "
     "none)"},
    {"--from", "sgi", CommandDecode, "the input's format (it is SGI)"},
    {"--from", "png|pgm|ppm|pnm|pam|tiff|jpeg|sgi", CommandEncode,
     "the input's format where its content does not tell"},
    {"--to", "png|pgm|ppm|pnm|pam|tiff|jpeg", CommandDecode,
     "the output's format where its name does not tell\n(decode writes no SGI)"},
    {"--to", "sgi|rgb", CommandEncode, "the output's format where its name does not tell"},
    {"-o, --output-dir", "DIR", CommandConvert,
     "one output per input in DIR, with the input's base name"},
    {"-j, --jobs", "N", CommandConvert, "conversions at once in a batch (default: the processors)"},
    {"--name", "PATTERN", CommandConvert,
     "each output's name in DIR: %s the input's name without\nits extension, %04d or #### its "
     "frame "
     "number"},
    {"--frames", "FIRST-LAST", CommandConvert,
     "the frames of a numbered input (shot.%04d.png,\nshot.####.png); default: the files there "
     "are"},
    {"--channels", "gray|gray-alpha|rgb|rgba", CommandConvert,
     "change the planes (alpha kept unless --drop-alpha);\ncolour to gray is the luma (299 R + "
     "587 G + 114 B) / 1000"},
    {"--drop-alpha", nullptr, CommandConvert,
     "drop an alpha plane (kept otherwise, even by --channels)"},
    {"--depth", "8|16", CommandConvert, "change the bits per sample"},
    {"--quality", "N", CommandDecode, "JPEG output's quality, 1 to 100 (default 90)"},
    {"--subsampling", "444|422|420", CommandDecode,
     "JPEG output's colour against its brightness: every\npixel, every other column, every other "
     "column and\nrow (default: 444 at quality 90 and above, else 420)"},
    {"--compression", "deflate|lzw|none", CommandDecode,
     "TIFF output's compression (default: deflate; deflate\nand lzw with the horizontal "
     "predictor)"},
    {"--compression-level", "N", CommandDecode,
     "PNG output's zlib level, 0 (stored) to 9 (smallest);\ndefault 6, as libpng's"},
    {"--max-memory", "SIZE", CommandAll,
     "refuse jobs that need more (default: half the memory, at\nmost 4G, shared by the jobs of a "
     "batch)"},
    {"-n, --no-clobber", nullptr, CommandConvert,
     "never replace an existing output: that job fails"},
    {"--sync", nullptr, CommandConvert,
     "make every output durable (fsync) before it is put in place"},
    {"--module", "PATH", CommandAll,
     "the SGI module to load (default: the one installed with\nsgitool)"},
    {"-q, --quiet", nullptr, CommandAll,
     "no progress, no note and no report on success (check: the\nexit status only)"},
    {"-h, --help", nullptr, CommandAll, "this text"},
    {nullptr, nullptr, 0, nullptr},
};

// The array of these has no end marker, unlike the options: it is walked by its size, so a nullptr
// row would be compared as a name.
struct CommandHelp {
  const char* name;
  unsigned bit;
  const char* usage;  // the usage lines and what the command does
};

// This order decides how CommandsOf lists commands. Each usage ends with a newline because
// HelpText appends the first option directly after it.
const CommandHelp Commands[] = {
    {"check", CommandCheck,
     "usage: sgitool check [--deep] [-q] FILE...\n"
     "Exit 0 when every FILE is an SGI image by the module's test of its first bytes,\n"
     "1 when any is not (or, with --deep, when any plane or packet does not read or\n"
     "a run-length row had to be repaired),\n"
     "2 when any cannot be checked.\n"},
    {"info", CommandInfo,
     "usage: sgitool info [--json] FILE...\n"
     "Each FILE's SGI header as the file holds it, as far as it holds one, then the\n"
     "image as the module describes it, or the reason the module refuses it.\n"},
    {"decode", CommandDecode,
     "usage: sgitool decode [options] IN.sgi OUT\n"
     "       sgitool decode [options] IN.sgi... -o DIR --to FORMAT\n"
     "An SGI image to PNG, PGM, PPM, PNM, PAM, TIFF or JPEG, by OUT's extension or\n"
     "--to; a .pnm is a PGM or a PPM by the planes.\n"},
    {"encode", CommandEncode,
     "usage: sgitool encode [options] IN OUT.sgi\n"
     "       sgitool encode [options] IN... -o DIR\n"
     "Any image sgitool reads (SGI, PNG, PNM, PAM, TIFF, JPEG, known by its content)\n"
     "to an SGI file; a 16-bit note says how many samples will not come back exactly.\n"},
};

// The closing line is the heading of the option list, which HelpText appends from the table.
const char* const Overview =
    "usage: sgitool COMMAND [options] FILE...\n"
    "\n"
    "commands (sgitool COMMAND --help for each):\n"
    "  check [--deep] FILE...      exit 0 when every FILE is an SGI image, 1 when not (2: cannot "
    "check)\n"
    "  info [--json] FILE...       the header and the image as the module describes it\n"
    "  decode IN.sgi OUT           OUT's format by its extension, or --to FORMAT\n"
    "  decode IN.sgi... -o DIR --to FORMAT\n"
    "  encode IN OUT.sgi           IN of any format sgitool reads, known by its content\n"
    "  encode IN... -o DIR\n"
    "  FILE, IN or OUT may be - for the standard input or output\n"
    "\n"
    "options (each for every command, or for those named before its text):\n";

// Width of the left column in characters, including the two leading blanks and at least one blank
// before the help.
constexpr size_t HelpColumn = 28;

// "  NAMES ARG" padded to the help's column, then the help, its further
// lines under the first; `before` leads its first line.
void AppendEntry(std::string* out, const OptionEntry& entry, const std::string& before) {
  std::string lead = std::string("  ") + entry.names;
  if (entry.argument != nullptr) lead += std::string(" ") + entry.argument;
  // A lead of up to 27 characters shares its line with the help. "  --depth 8|16" has 14 and is
  // padded to 28; "  --compression deflate|lzw|none" has 32, so it takes a line of its own and the
  // help starts on the next.
  if (lead.size() + 1 > HelpColumn) {
    *out += lead + "\n";
    lead.clear();
  }
  // After the clear above, this makes a lead of blanks only, which puts the help in its column on
  // the second line.
  lead.resize(HelpColumn, ' ');
  const char* help = entry.help;
  bool first = true;
  while (true) {
    // Each '\n' in the help starts a new output line; the piece after the last one has no end and
    // finishes the loop.
    const char* end = std::strchr(help, '\n');
    const std::string line = end != nullptr ? std::string(help, end) : std::string(help);
    *out += (first ? lead + before : std::string(HelpColumn, ' ')) + line + "\n";
    first = false;
    if (end == nullptr) break;
    help = end + 1;
  }
}

}  // namespace

const OptionEntry* OptionTable() {
  return Entries;
}

// Only the exact name matches. HelpText relies on the 0 to choose the general help.
unsigned CommandBit(const std::string& command) {
  for (const CommandHelp& c : Commands) {
    if (command == c.name) return c.bit;
  }
  return 0;
}

bool OptionSpells(const OptionEntry& entry, const std::string& name) {
  // names is a list such as "-j, --jobs".
  const char* at = entry.names;
  while (*at != '\0') {
    const char* end = std::strchr(at, ',');
    const size_t length = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
    // Equal length is required first, so a prefix does not count: "--job" does not spell "--jobs".
    if (name.size() == length && name.compare(0, length, at, length) == 0) return true;
    if (end == nullptr) break;
    // For "-j, --jobs" the first pass compares "-j"; the step over the comma and the blanks then
    // brings "--jobs" up for the second.
    at = end + 1;
    while (*at == ' ') ++at;
  }
  return false;
}

const OptionEntry* FindOption(const std::string& name, unsigned command) {
  for (const OptionEntry* e = Entries; e->names != nullptr; ++e) {
    // One shared bit is enough. "--to" with CommandEncode passes over decode's entry and gives the
    // one taking "sgi|rgb"; with 0 it gives decode's, which stands first.
    if ((command == 0 || (e->commands & command) != 0) && OptionSpells(*e, name)) return e;
  }
  return nullptr;
}

std::string CommandsOf(unsigned bits) {
  std::string words;
  size_t count = 0, total = 0;
  // The total must be known before the words are joined, since the last name is led by " and " and
  // the ones between by a comma: all four bits give "check, info, decode and encode". No bits give
  // an empty string.
  for (const CommandHelp& c : Commands) total += (bits & c.bit) != 0 ? 1 : 0;
  for (const CommandHelp& c : Commands) {
    if ((bits & c.bit) == 0) continue;
    ++count;
    if (count > 1) words += count == total ? " and " : ", ";
    words += c.name;
  }
  return words;
}

std::string CommandsTaking(const std::string& name) {
  unsigned bits = 0;
  for (const OptionEntry* e = Entries; e->names != nullptr; ++e) {
    // The bits of all entries with this spelling are joined, so "--to" gives "decode and encode"
    // though each of its entries names one command. An unknown option gives an empty string.
    if (OptionSpells(*e, name)) bits |= e->commands;
  }
  return CommandsOf(bits);
}

std::string HelpText(const std::string& command) {
  const unsigned bit = CommandBit(command);
  std::string out;
  if (bit == 0) {
    out = Overview;
    for (const OptionEntry* e = Entries; e->names != nullptr; ++e) {
      std::string commands;
      // Options that not every command takes are led by their commands, as in "info: one JSON
      // object"; those for all commands get no lead.
      if (e->commands != CommandAll) commands = CommandsOf(e->commands) + ": ";
      AppendEntry(&out, *e, commands);
    }
    // This entry is made here and is not in the table, so FindOption does not know "--version".
    AppendEntry(&out, OptionEntry{"--version", nullptr, 0, "the version of sgitool"}, "");
    return out;
  }
  for (const CommandHelp& c : Commands) {
    if (c.bit == bit) out = c.usage;
  }
  for (const OptionEntry* e = Entries; e->names != nullptr; ++e) {
    // No command names are put before the help here, since each listed option applies to the
    // command asked for.
    if ((e->commands & bit) != 0) AppendEntry(&out, *e, "");
  }
  return out;
}

}  // namespace sgitool
