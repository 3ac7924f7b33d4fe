// sgitool: checks, describes, decodes and encodes SGI images by driving the
// SGI module through the image library, the way every program does.
// This file parses the command line and hands it to the command's file.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "include/sgiimage.h"
#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/HugePages.h"
#include "tools/sgitool/MemoryLimit.h"
#include "tools/sgitool/Messages.h"
#include "tools/sgitool/commands/Batch.h"
#include "tools/sgitool/commands/Command.h"

#ifndef SGITOOL_VERSION
// Has to be a string literal, as --version prints it with %s.
#define SGITOOL_VERSION "0"
#endif

namespace {

using sgitool::ExitOk;
using sgitool::ExitUsage;
using sgitool::Fail;
using sgitool::Options;

// Goes to the standard output when help is asked for and to the standard error when the command is
// missing.
const char* const UsageText =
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
    "options:\n"
    "  --rle | --verbatim          encode run-length (the default) or without compression\n"
    "  --imagename TEXT            encode: the name the SGI header stores, at most 79 bytes\n"
    "                              (default: an SGI input's own name, else the module's)\n"
    "  --from FORMAT, --to FORMAT  png, pgm, ppm, pam, tiff, jpeg, sgi: where no name tells\n"
    "                              (sgi: decode's --from, encode's --to; decode writes no SGI)\n"
    "  -o, --output-dir DIR        one output per input in DIR, with the input's base name\n"
    "  -j, --jobs N                conversions at once in a batch (default: the processors)\n"
    "  --channels gray|gray-alpha|rgb|rgba   change the planes (alpha kept unless --drop-alpha);\n"
    "                              colour to gray is the luma (299 R + 587 G + 114 B) / 1000\n"
    "  --drop-alpha                drop an alpha plane (kept otherwise, even by --channels)\n"
    "  --depth 8|16                change the bits per sample\n"
    "  --quality N                 JPEG output's quality, 1 to 100 (no other format has one)\n"
    "  --max-memory SIZE           refuse jobs that need more (default: half the memory, at most "
    "4G,\n"
    "                              shared by the jobs of a batch)\n"
    "  -n, --no-clobber            never replace an existing output: that job fails\n"
    "  --sync                      make every output durable (fsync) before it is put in place\n"
    "  --deep                      check: read every plane and packet\n"
    "  --json                      info: one JSON object per file\n"
    "  --module PATH               the SGI module to load (default: the one installed with "
    "sgitool)\n"
    "  -q, --quiet                 no progress, no note and no report on success\n"
    "  -h, --help                  this text\n"
    "  --version                   the version of sgitool\n";

// One command's own help: what it does and the options it takes.
const char* CommandHelp(const std::string& command) {
  if (command == "check") {
    return "usage: sgitool check [--deep] [-q] FILE...\n"
           "Exit 0 when every FILE is an SGI image by the module's test of its first bytes,\n"
           "1 when any is not (or, with --deep, when any plane or packet does not read or\n"
           "a run-length row had to be repaired),\n"
           "2 when any cannot be checked.\n"
           "  --deep          read every plane and every packet strictly\n"
           "  --max-memory SIZE   refuse a deep check that needs more memory\n"
           "  --module PATH   the SGI module to load\n"
           "  -q, --quiet     no line per file; the exit status only\n";
  }
  if (command == "info") {
    return "usage: sgitool info [--json] FILE...\n"
           "Each FILE's SGI header as the file holds it, as far as it holds one, then the\n"
           "image as the module describes it, or the reason the module refuses it.\n"
           "  --json          one JSON object per file and line, with the same keys\n"
           "  --module PATH   the SGI module to load\n";
  }
  if (command == "decode") {
    return "usage: sgitool decode [options] IN.sgi OUT\n"
           "       sgitool decode [options] IN.sgi... -o DIR --to FORMAT\n"
           "An SGI image to PNG, PGM, PPM, PAM, TIFF or JPEG, by OUT's extension or --to.\n"
           "  --to FORMAT               png, pgm, ppm, pam, tiff or jpeg\n"
           "  --from sgi                the input's format (it is SGI)\n"
           "  -o, --output-dir DIR      one output per input in DIR\n"
           "  -j, --jobs N              conversions at once in a batch\n"
           "  --channels gray|gray-alpha|rgb|rgba, --drop-alpha, --depth 8|16\n"
           "                            change the planes or the bits per sample; colour to\n"
           "                            gray is the luma (299 R + 587 G + 114 B) / 1000\n"
           "  --quality N               JPEG output's quality, 1 to 100\n"
           "  --max-memory SIZE         refuse jobs that need more memory\n"
           "  -n, --no-clobber          never replace an existing output\n"
           "  --sync                    make every output durable before it is put in place\n"
           "  --module PATH             the SGI module to load\n"
           "  -q, --quiet               no progress and no report on success\n";
  }
  if (command == "encode") {
    return "usage: sgitool encode [options] IN OUT.sgi\n"
           "       sgitool encode [options] IN... -o DIR\n"
           "Any image sgitool reads (SGI, PNG, PNM, PAM, TIFF, JPEG, known by its content)\n"
           "to an SGI file.\n"
           "  --rle | --verbatim        run-length (the default) or without compression\n"
           "  --imagename TEXT          the name the header stores, at most 79 bytes (default:\n"
           "                            an SGI input's own name, else none)\n"
           "  --from FORMAT             the input's format where its content does not tell\n"
           "  --to sgi                  the output's format where its name does not tell\n"
           "  -o, --output-dir DIR      one output per input in DIR\n"
           "  -j, --jobs N              conversions at once in a batch\n"
           "  --channels gray|gray-alpha|rgb|rgba, --drop-alpha, --depth 8|16\n"
           "                            change the planes or the bits per sample; colour to\n"
           "                            gray is the luma (299 R + 587 G + 114 B) / 1000\n"
           "  --max-memory SIZE         refuse jobs that need more memory\n"
           "  -n, --no-clobber          never replace an existing output\n"
           "  --sync                    make every output durable before it is put in place\n"
           "  --module PATH             the SGI module to load\n"
           "  -q, --quiet               no progress, no 16-bit note, no report on success\n";
  }
  // Null for an empty or unknown command; the caller then prints the general usage text.
  return nullptr;
}

// The command word among the arguments, for --help given before it.
std::string CommandWord(int argc, char** argv) {
  // The first argument without a leading dash, so "sgitool --help decode" finds decode although
  // parsing has not reached it yet.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return argv[i];
  }
  return "";
}

// Takes plain decimal digits only, so a sign, a space or a unit is refused. At most nine digits
// keep atoi within an int: 999999999 still fits in 32 bits. The value is stored only when it lies
// in low..high, both included.
bool ParseCount(const std::string& text, int low, int high, int* value) {
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const int v = std::atoi(text.c_str());
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// Answers an exit status when parsing ends the run (help, version, a
// usage error), -1 when the command should run.
int ParseArguments(int argc, char** argv, Options* options) {
  bool onlyFiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is a word, not an option, because it names the standard input or output. The
    // first word becomes the command and the later ones files, wherever options stand between
    // them: "-q check a.sgi" gives the command check and one file.
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      if (options->command.empty()) {
        options->command = arg;
      } else {
        options->files.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      // From here on a leading dash no longer makes an option, so a file called "-x.sgi" can be
      // named after "--".
      onlyFiles = true;
      continue;
    }
    // --name VALUE, --name=VALUE, and -jN / -oDIR for the short ones.
    std::string name = arg, value;
    // Tells "--to=", which has an empty value of its own, from "--to", whose value is the next
    // argument.
    bool inlineValue = false;
    // Only the first equals sign splits, so "--imagename=a=b" keeps "a=b" as its value.
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      inlineValue = true;
    } else if ((arg.rfind("-j", 0) == 0 || arg.rfind("-o", 0) == 0) && arg.size() > 2 &&
               arg[1] != '-') {
      // "-j8" becomes the name -j with the value 8, and "-oout" the name -o with the value out.
      name = arg.substr(0, 2);
      value = arg.substr(2);
      inlineValue = true;
    }
    // Fills value from the same argument or from the next one, and in the second case moves i on
    // so that the loop does not read the value again as a word. It therefore has to run once per
    // option, and before value is looked at: the conditions below put it first and rely on || to
    // stop when it fails. An empty value counts as none.
    const auto needValue = [&](const char* what) -> bool {
      if (inlineValue) return !value.empty();
      if (i + 1 >= argc) return false;
      value = argv[++i];
      (void)what;
      return !value.empty();
    };
    // Names the option without its inline value: "--jobs=0" is answered with "--jobs needs a count
    // from 1 to 4096". The result is the exit status, so returning it ends the parsing.
    const auto missing = [&](const char* what) {
      return Fail(name + " needs " + what + " (see sgitool --help)", ExitUsage);
    };
    // Answers as soon as it is reached, so arguments after it are not checked, while an error
    // before it is reported instead. A command word already read is preferred to a search of the
    // whole line.
    if (name == "-h" || name == "--help") {
      const char* help =
          CommandHelp(options->command.empty() ? CommandWord(argc, argv) : options->command);
      std::fputs(help != nullptr ? help : UsageText, stdout);
      return ExitOk;
    } else if (name == "--version") {
      std::printf("sgitool %s\n", SGITOOL_VERSION);
      return ExitOk;
    } else if (name == "-q" || name == "--quiet") {
      options->quiet = true;
    } else if (name == "--rle" || name == "--verbatim") {
      // runLength is negative while neither option was given, 1 for run-length and 0 for verbatim.
      // Giving the same option twice is accepted; only the opposite one is an error.
      const int wanted = name == "--rle" ? 1 : 0;
      if (options->runLength >= 0 && options->runLength != wanted) {
        return Fail("--rle and --verbatim cannot be combined", ExitUsage);
      }
      options->runLength = wanted;
    } else if (name == "--module") {
      if (!needValue("a PATH")) return missing("a PATH");
      options->modulePath = value;
    } else if (name == "-o" || name == "--output-dir") {
      if (!needValue("a DIR")) return missing("a DIR");
      options->outDir = value;
    } else if (name == "--from" || name == "--to") {
      // Both names are kept as text here, without a check that such a format exists.
      if (!needValue("a FORMAT")) return missing("a FORMAT");
      (name == "--from" ? options->from : options->to) = value;
    } else if (name == "-j" || name == "--jobs") {
      // The lowest count is 1, which leaves 0 free to mean that no count was given;
      // CheckCombinations and Run both depend on that.
      if (!needValue("N") || !ParseCount(value, 1, 4096, &options->jobs)) {
        return missing("a count from 1 to 4096");
      }
    } else if (name == "--max-memory") {
      if (!needValue("SIZE") || !sgitool::ParseMemorySize(value, &options->maxMemory)) {
        return missing("a SIZE such as 512M or 4G");
      }
    } else if (name == "--channels") {
      if (!needValue("a layout") ||
          (value != "gray" && value != "gray-alpha" && value != "rgb" && value != "rgba")) {
        return missing("gray, gray-alpha, rgb or rgba");
      }
      options->channels = value;
    } else if (name == "--depth") {
      // Compared as text, so "08" or "16 " is refused and atoi sees nothing but 8 or 16.
      if (!needValue("8 or 16") || (value != "8" && value != "16")) return missing("8 or 16");
      options->depth = std::atoi(value.c_str());
    } else if (name == "--quality") {
      // As with the jobs, 0 stays free for "not given", which CheckCombinations tests.
      if (!needValue("N") || !ParseCount(value, 1, 100, &options->quality)) {
        return missing("a quality from 1 to 100");
      }
    } else if (name == "--drop-alpha") {
      options->dropAlpha = true;
    } else if (name == "--sync") {
      options->sync = true;
    } else if (name == "-n" || name == "--no-clobber") {
      options->noClobber = true;
    } else if (name == "--imagename") {
      // Does not go through needValue, because an empty name is a valid one here: "--imagename="
      // is accepted, and so is an empty next argument.
      if (inlineValue) {
        options->imagename = value;
      } else if (i + 1 < argc) {
        options->imagename = argv[++i];
      } else {
        return missing("a TEXT");
      }
      // The length is counted in bytes, not characters, so a name in UTF-8 with accents reaches
      // the limit sooner. The header's field has 80 bytes, the last one for the closing zero.
      if (options->imagename.size() > 79 || options->imagename.find('\0') != std::string::npos) {
        return Fail("--imagename takes at most 79 bytes (the SGI header's name field)", ExitUsage);
      }
      // The text alone cannot show whether the option was given, since it may be empty.
      options->hasImagename = true;
    } else if (name == "--deep") {
      options->deep = true;
    } else if (name == "--json") {
      options->json = true;
    } else {
      // Short options cannot be joined: "-qn" matches no name above and ends here. The message
      // shows the argument as typed, its inline value included.
      return Fail("unknown option " + arg + " (see sgitool --help)", ExitUsage);
    }
  }
  // Every other way out answers an exit status, which Run tells from this by its sign.
  return -1;
}

// Options that belong to some commands only.
int CheckCombinations(const Options& o) {
  // Needs the whole command line parsed, since options may stand before the command. An unknown
  // command is not refused here, but an option that does not apply to it is reported before Run
  // gets to name the command.
  const bool converts = o.command == "decode" || o.command == "encode";
  // Tests for >= 0 and not for a true value, because --verbatim is stored as 0 and must be caught
  // as well.
  if (o.runLength >= 0 && o.command != "encode") {
    return Fail("--rle and --verbatim apply to encode only", ExitUsage);
  }
  if (o.deep && o.command != "check") return Fail("--deep applies to check only", ExitUsage);
  if (o.json && o.command != "info") return Fail("--json applies to info only", ExitUsage);
  // Each field is compared with its "not given" value: empty text, 0 or false. A new option for
  // conversions only has to be added to this list, or check and info would accept it silently.
  if (!converts && (!o.outDir.empty() || !o.from.empty() || !o.to.empty() || o.jobs != 0 ||
                    !o.channels.empty() || o.depth != 0 || o.dropAlpha || o.quality != 0 ||
                    o.sync || o.noClobber)) {
    return Fail("that option applies to decode and encode only", ExitUsage);
  }
  // encode got past the test above, so it is refused separately here.
  if (o.quality != 0 && o.command != "decode")
    return Fail("--quality applies to decode only", ExitUsage);
  if (o.hasImagename && o.command != "encode")
    return Fail("--imagename applies to encode only", ExitUsage);
  return -1;
}

// Parses, checks the combinations, fills in the default number of jobs and then runs one command,
// whose status becomes the exit status of the process. Nothing is opened or loaded here before the
// command line has been accepted.
int Run(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, &options);
  // Help and the version end the run as well as errors do, so this tests for any status and not
  // only for a failure.
  if (parsed >= 0) return parsed;
  if (options.command.empty()) {
    // A missing command is an error, so the text keeps off the standard output, where a pipe might
    // take it for data.
    std::fputs(UsageText, stderr);
    return ExitUsage;
  }
  const int combined = CheckCombinations(options);
  if (combined >= 0) return combined;
  // Must come after CheckCombinations: with the count filled in earlier, check and info would be
  // refused as if -j had been given.
  if (options.jobs == 0) options.jobs = sgitool::ProcessorsAvailable();
  // Installed before any command starts, so a cancel is noticed from the command's first step on,
  // and only after the command line has passed its checks.
  sgitool::InstallCancelHandlers();
  if (options.command == "check") return sgitool::RunCheck(options);
  if (options.command == "info") return sgitool::RunInfo(options);
  if (options.command == "decode") return sgitool::RunDecode(options);
  if (options.command == "encode") return sgitool::RunEncode(options);
  // Reached only by a word that is none of the four commands; a missing one was dealt with above.
  return Fail("unknown command " + options.command + " (see sgitool --help)", ExitUsage);
}

}  // namespace

// Turns a failed allocation that reaches it into a message and an exit status, where the exception
// would otherwise end the process through std::terminate. Other exceptions are not caught here.
int main(int argc, char** argv) {
  // Comes first because a restart replaces the whole process and loses whatever was set up before
  // it. The new process runs main from the top, finds the setting in its environment and goes on,
  // so there is no second restart.
  sgitool::PreferHugePages(argv);
  // --max-memory (or its default) bounds each job as a whole, the module's
  // blocks among them, before anything is decoded; the library's own limit,
  // which counts less, would only refuse what the budget allows.
  sgi_set_memory_limit(SGI_NO_MEMORY_LIMIT);
  // Covers the parsing as well as the command, since both build strings and lists that allocate.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory for this image");
  }
}
