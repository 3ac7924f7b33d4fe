#include "tools/sgitool/commands/Common.h"

#include "Sgi/host/HostView.h"
#include "tools/sgitool/MemoryLimit.h"
#include "tools/sgitool/Messages.h"

namespace sgitool {

uint64_t MemoryLimitOf(const Options& options) {
  return options.maxMemory != 0 ? options.maxMemory : DefaultMemoryLimit();
}

std::string NotSgiText(const InputFile& input, int16_t code) {
  const FileKind kind = input.kind();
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
  if (code == ResultEndOfFile) return what + ": " + ReadFailureText(code, 0);
  return what + " (result code " + std::to_string(code) + ")";
}

bool AcceptSgiInput(SgiModule& module, const InputFile& input, SgiUse use, uint64_t limit,
                    SgiHeaderFields* header, std::string* message) {
  const int16_t test = module.Test(input.descriptor());
  if (test != ResultOk) {
    *message = NotSgiText(input, test);
    return false;
  }
  // A header cut short: the module's read says so in its own words.
  if (!ReadSgiHeader(input.descriptor(), header)) return true;
  uint32_t rows = 0, planes = 0;
  if (!ClaimedExtent(*header, &rows, &planes)) return true;
  const sgi_module_properties& list = module.properties();
  if (header->xsize > list.max_columns || int64_t{rows} > list.max_rows) {
    *message = "cannot read " + input.name() + ": the image is " + std::to_string(header->xsize) +
               " x " + std::to_string(rows) + " pixels, larger than the module takes (at most " +
               std::to_string(list.max_columns) + " x " + std::to_string(list.max_rows) + ")";
    return false;
  }
  const uint64_t bytes = header->bpc == 2 ? 2 : 1;
  const bool runLength = header->storage == 1;
  const uint64_t fileSize = static_cast<uint64_t>(input.size());
  uint64_t needs = ModuleReadNeeds(header->xsize, rows, planes, bytes, runLength, fileSize);
  if (use == SgiUse::Decode)
    needs = DecodeNeeds(header->xsize, rows, planes, bytes, runLength, fileSize);
  if (needs > limit) {
    *message = "cannot read " + input.name() + ": " +
               TooLargeText(header->xsize, rows, planes, needs, limit);
    return false;
  }
  return true;
}

std::string ReadFailureOf(const InputFile& input, const ModuleOutcome& outcome) {
  SgiHeaderFields header;
  if (outcome.code == ResultCannotRead && ReadSgiHeader(input.descriptor(), &header) &&
      RowsRunPastTheEnd(input.descriptor(), header, input.size())) {
    return "truncated: the file ends inside its data (result code " + std::to_string(outcome.code) +
           ")";
  }
  return ReadFailureText(outcome.code, outcome.errnoAfter);
}

std::string ReadOutcomeText(const InputFile& input, const ModuleOutcome& outcome) {
  if (outcome.code != ResultOk)
    return "cannot read " + input.name() + ": " + ReadFailureOf(input, outcome);
  return "cannot decode " + input.name() + ": " + outcome.refusal;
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
