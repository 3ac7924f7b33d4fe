// What the commands share: loading the module, the memory limit, and the
// checks an SGI input passes before the module reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/sgitool/Input.h"
#include "tools/sgitool/SgiModule.h"
#include "tools/sgitool/commands/Command.h"

namespace sgitool {

uint64_t MemoryLimitOf(const Options& options);

// "X is a PNG image, not an SGI image (result code -30501)", or for a
// file shorter than a header that may be one cut short "X: truncated: the
// file is empty (result code -39)" in the library's words, with the
// module's own code for the file.
std::string NotSgiText(const InputFile& input, int16_t code);

// What a read of the input holds: the module's blocks alone (Describe,
// Verify), and the whole image (Decode), or every plane of it but the last,
// which is used where the module decoded it (DecodeAllButLast).
enum class SgiUse { Describe, Verify, Decode, DecodeAllButLast };

// Checks an opened input before the module reads it: the module takes it
// for an SGI image, the library finds it within what the module can reach
// (a file below 2 GiB, an image within the largest the module takes) and
// what the job needs, from the header, within the memory limit. header
// receives the header as the library reads it. A fault of the header's
// fields is left to the read, which tells it. The verdict says which check
// refused: the module's test (message as NotSgiText gives it), the file
// beyond what the module can take, or the job beyond the memory limit
// (message the reason alone). jobNeeds, when given, is what the whole job
// takes for the header's image (columns, rows, planes, bits) and what the
// read alone needs.
enum class SgiVerdict { Accepted, NotSgi, Unusable, OverLimit };
using JobNeeds = std::function<uint64_t(uint32_t, uint32_t, uint32_t, int, uint64_t readNeeds)>;
SgiVerdict CheckSgiInput(SgiModule& module, const InputFile& input, SgiUse use, uint64_t limit,
                         SgiHeader* header, std::string* message, const JobNeeds& jobNeeds = {});

// The same checks; false with the whole message (without "sgitool: ",
// "cannot read NAME: " before the reason) when the input is refused.
bool AcceptSgiInput(SgiModule& module, const InputFile& input, SgiUse use, uint64_t limit,
                    SgiHeader* header, std::string* message, const JobNeeds& jobNeeds = {});

// The module's read outcome as one message about the input, in the
// library's words: "cannot read NAME: WORDS".
std::string ReadOutcomeText(const InputFile& input, const ModuleOutcome& outcome);
// The same without the "cannot read NAME: " before it.
std::string ReadFailureOf(const InputFile& input, const ModuleOutcome& outcome);

// Whether a path names an existing file (through links).
bool Exists(const std::string& path);

// Refuses image data for a standard output that is a terminal, with the
// hint to redirect it; answers the usage exit status.
int RefuseTerminal();

// The extension a format word or kind gives an output name ("png").
std::string ExtensionFor(const std::string& word, FileKind kind);

}  // namespace sgitool
