// sgitool: checks, describes, decodes and encodes SGI images by driving the
// SGI module through the image library, the way every program does.
// This file parses the command line and hands it to the command's file.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "include/sgiimage.h"
#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/HugePages.h"
#include "tools/sgitool/MemoryLimit.h"
#include "tools/sgitool/Messages.h"
#include "tools/sgitool/OptionTable.h"
#include "tools/sgitool/Sequence.h"
#include "tools/sgitool/commands/Batch.h"
#include "tools/sgitool/commands/Command.h"
#include "tools/sgitool/formats/Formats.h"

#ifndef SGITOOL_VERSION
#define SGITOOL_VERSION "0"
#endif

namespace {

using sgitool::ExitOk;
using sgitool::ExitUsage;
using sgitool::Fail;
using sgitool::Options;

// The command word among the arguments, for --help given before it.
std::string CommandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return argv[i];
  }
  return "";
}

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
// usage error), -1 when the command should run. Every option is looked up
// in the option table, which says whether it takes an argument and which
// commands take it.
int ParseArguments(int argc, char** argv, Options* options) {
  bool onlyFiles = false;
  std::vector<std::string> given;  // the options, as spelt, for the commands' check
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      if (options->command.empty()) {
        options->command = arg;
      } else {
        options->files.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    if (arg == "--version") {
      std::printf("sgitool %s\n", SGITOOL_VERSION);
      return ExitOk;
    }
    // --name VALUE, --name=VALUE, and -jN / -oDIR for the short ones.
    std::string name = arg, value;
    bool hasValue = false;
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      hasValue = true;
    } else if (arg[1] != '-' && arg.size() > 2) {
      const sgitool::OptionEntry* shortOne = sgitool::FindOption(arg.substr(0, 2), 0);
      if (shortOne != nullptr && shortOne->argument != nullptr) {
        name = arg.substr(0, 2);
        value = arg.substr(2);
        hasValue = true;
      }
    }
    const sgitool::OptionEntry* entry = sgitool::FindOption(name, 0);
    if (entry == nullptr) return Fail("unknown option " + arg + " (see sgitool --help)", ExitUsage);
    if (entry->argument == nullptr && hasValue)
      return Fail(name + " takes no value (see sgitool --help)", ExitUsage);
    if (entry->argument != nullptr && !hasValue && i + 1 < argc) {
      value = argv[++i];
      hasValue = true;
    }
    given.push_back(name);
    const auto missing = [&](const char* what) {
      return Fail(name + " needs " + what + " (see sgitool --help)", ExitUsage);
    };
    const bool nonEmpty = hasValue && !value.empty();
    if (name == "-h" || name == "--help") {
      std::fputs(
          sgitool::HelpText(options->command.empty() ? CommandWord(argc, argv) : options->command)
              .c_str(),
          stdout);
      return ExitOk;
    } else if (name == "-q" || name == "--quiet") {
      options->quiet = true;
    } else if (name == "--rle" || name == "--verbatim") {
      const int wanted = name == "--rle" ? 1 : 0;
      if (options->runLength >= 0 && options->runLength != wanted) {
        return Fail("--rle and --verbatim cannot be combined", ExitUsage);
      }
      options->runLength = wanted;
    } else if (name == "--module") {
      if (!nonEmpty) return missing("a PATH");
      options->modulePath = value;
    } else if (name == "-o" || name == "--output-dir") {
      if (!nonEmpty) return missing("a DIR");
      options->outDir = value;
    } else if (name == "--from" || name == "--to") {
      if (!nonEmpty) return missing("a FORMAT");
      (name == "--from" ? options->from : options->to) = value;
    } else if (name == "-j" || name == "--jobs") {
      if (!nonEmpty || !ParseCount(value, 1, 4096, &options->jobs)) {
        return missing("a count from 1 to 4096");
      }
    } else if (name == "--max-memory") {
      if (!nonEmpty || !sgitool::ParseMemorySize(value, &options->maxMemory)) {
        return missing("a SIZE such as 512M or 4G");
      }
    } else if (name == "--channels") {
      if (!nonEmpty ||
          (value != "gray" && value != "gray-alpha" && value != "rgb" && value != "rgba")) {
        return missing("gray, gray-alpha, rgb or rgba");
      }
      options->channels = value;
    } else if (name == "--depth") {
      if (!nonEmpty || (value != "8" && value != "16")) return missing("8 or 16");
      options->depth = std::atoi(value.c_str());
    } else if (name == "--quality") {
      if (!nonEmpty || !ParseCount(value, 1, 100, &options->quality)) {
        return missing("a quality from 1 to 100");
      }
    } else if (name == "--subsampling") {
      sgitool::JpegSubsampling subsampling;
      if (!nonEmpty || !sgitool::JpegSubsamplingNamed(value, &subsampling)) {
        return missing("444, 422 or 420");
      }
      options->subsampling = value;
    } else if (name == "--compression") {
      sgitool::TiffCompression compression;
      if (!nonEmpty || !sgitool::TiffCompressionNamed(value, &compression)) {
        return missing("deflate, lzw or none");
      }
      options->compression = value;
    } else if (name == "--compression-level") {
      if (!nonEmpty || !ParseCount(value, 0, 9, &options->compressionLevel)) {
        return missing("a level from 0 to 9");
      }
    } else if (name == "--drop-alpha") {
      options->dropAlpha = true;
    } else if (name == "--sync") {
      options->sync = true;
    } else if (name == "-n" || name == "--no-clobber") {
      options->noClobber = true;
    } else if (name == "--imagename") {
      // The empty name is a name.
      if (!hasValue) return missing("a TEXT");
      options->imagename = value;
      if (options->imagename.size() > 79 || options->imagename.find('\0') != std::string::npos) {
        return Fail("--imagename takes at most 79 bytes (the SGI header's name field)", ExitUsage);
      }
      options->hasImagename = true;
    } else if (name == "--name") {
      if (!nonEmpty) return missing("a PATTERN such as %s.sgi or shot.%04d.sgi");
      options->nameFormat = value;
    } else if (name == "--frames") {
      if (!nonEmpty) return missing("FIRST-LAST");
      options->frameRange = value;
    } else if (name == "--deep") {
      options->deep = true;
    } else if (name == "--json") {
      options->json = true;
    } else {
      // An entry of the table that nothing here reads.
      return Fail("option " + name + " is not handled", ExitUsage);
    }
  }
  // Options that belong to some commands only, as the table says.
  const unsigned command = sgitool::CommandBit(options->command);
  if (command != 0) {
    for (const std::string& name : given) {
      if (sgitool::FindOption(name, command) == nullptr)
        return Fail(name + " applies to " + sgitool::CommandsTaking(name) + " only", ExitUsage);
    }
  }
  return -1;
}

int Run(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed >= 0) return parsed;
  if (options.command.empty()) {
    std::fputs(sgitool::HelpText("").c_str(), stderr);
    return ExitUsage;
  }
  if (options.command == "decode" || options.command == "encode") {
    std::string error;
    if (!sgitool::ResolveSequences(&options, &error)) return Fail(error, ExitUsage);
  }
  if (options.jobs == 0) options.jobs = sgitool::ProcessorsAvailable();
  sgitool::InstallCancelHandlers();
  if (options.command == "check") return sgitool::RunCheck(options);
  if (options.command == "info") return sgitool::RunInfo(options);
  if (options.command == "decode") return sgitool::RunDecode(options);
  if (options.command == "encode") return sgitool::RunEncode(options);
  return Fail("unknown command " + options.command + " (see sgitool --help)", ExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  sgitool::PreferHugePages(argv);
  // --max-memory (or its default) bounds each job as a whole, the module's
  // blocks among them, before anything is decoded; the library's own limit,
  // which counts less, would only refuse what the budget allows.
  sgi_set_memory_limit(SGI_NO_MEMORY_LIMIT);
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory for this image");
  }
}
