/*
 * Settles whether an SGI input may be read and words what is said when it may not, or when the
 * read fails. CheckSgiInput asks the module first, then looks at the header, then weighs the job's
 * memory against the limit; AcceptSgiInput turns that verdict into a yes or a finished message.
 * NotSgiText serves both the early refusal and a later read that ends in SGI_ERR_NOT_SGI, so the
 * two sound alike.
 */
#include "tools/sgitool/commands/Common.h"

#include <sys/stat.h>
#include <unistd.h>

#include "tools/sgitool/MemoryLimit.h"
#include "tools/sgitool/Messages.h"

namespace sgitool {

uint64_t MemoryLimitOf(const Options& options) {
  if (options.maxMemory != 0) return options.maxMemory;
  return DefaultMemoryLimit();
}

std::string NotSgiText(const InputFile& input, int16_t code) {
  const FileKind kind = input.kind();
  // Only these kinds are checked for a header cut short; a file recognised as another format is
  // named by that format instead.
  if (kind == FileKind::Unknown || kind == FileKind::Sgi) {
    // An empty file, or the start of a header cut short.
    const SgiHeader header = ReadSgiHeader(input.descriptor());
    if (header.status == SGI_ERR_TRUNCATED)
      return WithCode(input.name() + ": " + header.words, code);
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
                         SgiHeader* header, std::string* message, const JobNeeds& jobNeeds) {
  const int16_t test = module.Test(input.descriptor());
  if (test != SGI_RESULT_OK) {
    *message = NotSgiText(input, test);
    return SgiVerdict::NotSgi;
  }
  *header = ReadSgiHeader(input.descriptor());
  // A file the module's 32-bit positions cannot reach, or an image larger
  // than it takes, is refused before anything is read.
  if (header->status == SGI_ERR_TOO_LARGE) {
    *message = header->words;
    return SgiVerdict::Unusable;
  }
  // A header cut short or with a field the format does not allow: the
  // module's read says so in the library's words.
  const sgi_header& h = header->fields;
  // Accepted here skips jobNeeds and the limit and does not vouch for the fields, so callers test
  // them again before use. Past this point the counts are at least 1, which keeps the casts and
  // planes - 1 from wrapping.
  if (!header->whole() || h.columns < 1 || h.rows < 1 || h.planes < 1 || h.file_size < 0)
    return SgiVerdict::Accepted;
  const auto columns = static_cast<uint32_t>(h.columns), rows = static_cast<uint32_t>(h.rows),
             planes = static_cast<uint32_t>(h.planes);
  uint64_t needs = sgi_read_needs_fd(input.descriptor(), &h, use == SgiUse::Decode);
  // The planes kept beside the read: 100 x 50 with 3 planes of 2 bytes adds 100 * 50 * 2 * 2 =
  // 20000 bytes, and a single plane adds nothing.
  if (use == SgiUse::DecodeAllButLast) {
    // Below 30000 x 30000 x 2 x 32767: within 64 bits.
    needs += uint64_t{columns} * rows * (h.bpc == 2 ? 2 : 1) * (planes - 1);
  }
  // The callback's answer replaces the sum, so it has to include the read's needs it is handed.
  if (jobNeeds) needs = jobNeeds(columns, rows, planes, h.bpc == 2 ? 16 : 8, needs);
  if (needs > limit) {
    *message = TooLargeText(columns, rows, planes, needs, limit);
    return SgiVerdict::OverLimit;
  }
  return SgiVerdict::Accepted;
}

bool AcceptSgiInput(SgiModule& module, const InputFile& input, SgiUse use, uint64_t limit,
                    SgiHeader* header, std::string* message, const JobNeeds& jobNeeds) {
  const SgiVerdict verdict = CheckSgiInput(module, input, use, limit, header, message, jobNeeds);
  if (verdict == SgiVerdict::Accepted) return true;
  // A NotSgi message already opens with the input's name, so the prefix would repeat it.
  if (verdict != SgiVerdict::NotSgi) *message = "cannot read " + input.name() + ": " + *message;
  return false;
}

std::string ReadFailureOf(const InputFile& input, const ModuleOutcome& outcome) {
  if (outcome.status == SGI_ERR_NOT_SGI) return NotSgiText(input, outcome.code);
  if (!outcome.words.empty()) return outcome.words;
  return CodeText(outcome.code);
}

std::string ReadOutcomeText(const InputFile& input, const ModuleOutcome& outcome) {
  return "cannot read " + input.name() + ": " + ReadFailureOf(input, outcome);
}

bool Exists(const std::string& path) {
  struct stat info;
  // A link whose target is gone counts as absent, since stat follows links.
  return stat(path.c_str(), &info) == 0;
}

int RefuseTerminal() {
  return Fail(
      "the standard output is a terminal, which cannot take image data; redirect it (> FILE or "
      "| PROGRAM) or name an output file",
      ExitUsage);
}

std::string ExtensionFor(const std::string& word, FileKind kind) {
  // The user's own word wins over the kind's name, so JPG yields jpg.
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
