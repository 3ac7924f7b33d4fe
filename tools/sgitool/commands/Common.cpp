#include "tools/sgitool/commands/Common.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Sgi/host/HostView.h"
#include "tools/sgitool/MemoryLimit.h"
#include "tools/sgitool/Messages.h"

namespace sgitool {

uint64_t MemoryLimitOf(const Options& options) {
  if (options.maxMemory != 0) return options.maxMemory;
  return DefaultMemoryLimit() / (options.jobsAtOnce > 0 ? options.jobsAtOnce : 1);
}

namespace {

// Whether the file's bytes are the start of an SGI header cut short: its
// first bytes are the magic number as far as they go.
bool StartsLikeAHeader(const InputFile& input) {
  uint8_t first[2] = {};
  const ssize_t got = pread(input.descriptor(), first, sizeof(first), 0);
  if (got <= 0) return false;
  if (first[0] != 0x01) return false;
  return got == 1 || first[1] == 0xDA;
}

}  // namespace

std::string ShortFileReason(const InputFile& input) {
  if (input.size() == 0) return "truncated: the file is empty";
  if (input.size() < 512 && StartsLikeAHeader(input))
    return "truncated: the file ends inside its header";
  return "";
}

std::string NotSgiText(const InputFile& input, int16_t code) {
  const FileKind kind = input.kind();
  if (code == ResultEndOfFile && (kind == FileKind::Unknown || kind == FileKind::Sgi)) {
    const std::string reason = ShortFileReason(input);
    if (!reason.empty()) return WithCode(input.name() + ": " + reason, code);
  }
  std::string what = input.name() + " is ";
  if (kind != FileKind::Unknown && kind != FileKind::Sgi) {
    const std::string name = KindName(kind);
    what +=
        std::string(name[0] == 'A' || name[0] == 'E' || name[0] == 'I' || name[0] == 'O' ? "an "
                                                                                         : "a ") +
        name + " image, not an SGI image";
  } else {
    what += "not an SGI image";
  }
  return WithCode(what, code);
}

SgiVerdict CheckSgiInput(SgiModule& module, const InputFile& input, SgiUse use, uint64_t limit,
                         SgiHeaderFields* header, std::string* message) {
  const int16_t test = module.Test(input.descriptor());
  if (test != ResultOk) {
    *message = NotSgiText(input, test);
    return SgiVerdict::NotSgi;
  }
  // A header cut short: the module's read says so in its own words.
  if (!ReadSgiHeader(input.descriptor(), header)) return SgiVerdict::Accepted;
  uint32_t rows = 0, planes = 0;
  if (!ClaimedExtent(*header, &rows, &planes)) return SgiVerdict::Accepted;
  const sgi_module_properties& list = module.properties();
  if (header->xsize > list.max_columns || int64_t{rows} > list.max_rows) {
    *message = "the image is " + std::to_string(header->xsize) + " x " + std::to_string(rows) +
               " pixels, larger than the module takes (at most " +
               std::to_string(list.max_columns) + " x " + std::to_string(list.max_rows) + ")";
    return SgiVerdict::Unusable;
  }
  const uint64_t bytes = header->bpc == 2 ? 2 : 1;
  const bool runLength = header->storage == 1;
  const uint64_t fileSize = static_cast<uint64_t>(input.size());
  uint64_t needs = ModuleReadNeeds(header->xsize, rows, planes, bytes, runLength, fileSize);
  if (use == SgiUse::Decode)
    needs = DecodeNeeds(header->xsize, rows, planes, bytes, runLength, fileSize);
  if (needs > limit) {
    *message = TooLargeText(header->xsize, rows, planes, needs, limit);
    return SgiVerdict::OverLimit;
  }
  return SgiVerdict::Accepted;
}

bool AcceptSgiInput(SgiModule& module, const InputFile& input, SgiUse use, uint64_t limit,
                    SgiHeaderFields* header, std::string* message) {
  const SgiVerdict verdict = CheckSgiInput(module, input, use, limit, header, message);
  if (verdict == SgiVerdict::Accepted) return true;
  if (verdict != SgiVerdict::NotSgi) *message = "cannot read " + input.name() + ": " + *message;
  return false;
}

std::string ReadFailureOf(const InputFile& input, const ModuleOutcome& outcome) {
  SgiHeaderFields header;
  const bool whole = ReadSgiHeader(input.descriptor(), &header);
  if (outcome.code == ResultOk) {
    // The module read the file but described an image no program can take:
    // say what of the header made it so.
    uint32_t rows = 0, planes = 0;
    if (whole && ClaimedExtent(header, &rows, &planes) &&
        (header.xsize == 0 || rows == 0 || planes == 0)) {
      return outcome.refusal + ": the header gives " + std::to_string(header.xsize) + " x " +
             std::to_string(rows) + " pixels and " + std::to_string(planes) +
             (planes == 1 ? " plane" : " planes");
    }
    return outcome.refusal;
  }
  if (outcome.code == ResultCannotRead && whole && header.bpc != 1 && header.bpc != 2) {
    return WithCode("unsupported sample size: bpc " + std::to_string(header.bpc) +
                        " (SGI samples are 1 or 2 bytes)",
                    outcome.code);
  }
  if (outcome.code == ResultCannotRead && whole &&
      RowsRunPastTheEnd(input.descriptor(), header, input.size())) {
    return WithCode("truncated: the file ends inside its data", outcome.code);
  }
  return ReadFailureText(outcome.code, outcome.errnoAfter);
}

std::string ReadOutcomeText(const InputFile& input, const ModuleOutcome& outcome) {
  return "cannot read " + input.name() + ": " + ReadFailureOf(input, outcome);
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string KeptText(const std::string& path) {
  return "cannot write " + path + ": it exists, and --no-clobber keeps it";
}

int RefuseTerminal() {
  return Fail(
      "the standard output is a terminal, which cannot take image data; redirect it (> FILE or "
      "| PROGRAM) or name an output file",
      ExitUsage);
}

std::string ExtensionFor(const std::string& word, FileKind kind) {
  if (!word.empty()) {
    std::string lower = word;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  std::string name = KindName(kind);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace sgitool
