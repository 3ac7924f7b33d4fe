// What the commands share: loading the module, the memory limit, and the
// checks an SGI input passes before the module reads it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sgitool/Input.h"
#include "tools/sgitool/SgiModule.h"
#include "tools/sgitool/commands/Command.h"

namespace sgitool {

uint64_t MemoryLimitOf(const Options& options);

// "X is a PNG image, not an SGI image (result code -30501)", or for a
// file shorter than a header that may be one cut short "X: truncated: the
// file is empty (result code -39)", with the module's own code for the file.
std::string NotSgiText(const InputFile& input, int16_t code);
// For a file shorter than a header: "truncated: ..." when it is empty or
// the start of an SGI header, else empty (it is no SGI image at all).
std::string ShortFileReason(const InputFile& input);

// What the module's read will take besides the image itself.
enum class SgiUse { Describe, Verify, Decode };

// Checks an opened input before the module reads it: the module takes it
// for an SGI image, its header is whole, its size is within the module's
// largest image and what the job needs within the memory limit. False with
// the whole message (without "sgitool: ") when not.
bool AcceptSgiInput(SgiModule& module, const InputFile& input, SgiUse use, uint64_t limit,
                    SgiHeaderFields* header, std::string* message);

// The same checks, telling which one refused: the module's test (message
// as NotSgiText gives it), the file's own image beyond what the module takes,
// or the job beyond the memory limit (message the reason alone).
enum class SgiVerdict { Accepted, NotSgi, Unusable, OverLimit };
SgiVerdict CheckSgiInput(SgiModule& module, const InputFile& input, SgiUse use, uint64_t limit,
                         SgiHeaderFields* header, std::string* message);

// The module's read outcome as one message about the input; a file the
// module finds damaged because it was cut short is called truncated, one
// whose samples are neither 1 nor 2 bytes unsupported, and an image the
// module describes as empty is told with the header's extent.
std::string ReadOutcomeText(const InputFile& input, const ModuleOutcome& outcome);
// The same without the "cannot read NAME: " before it.
std::string ReadFailureOf(const InputFile& input, const ModuleOutcome& outcome);

// Whether a path names an existing file (through links), and what
// --no-clobber says of one.
bool Exists(const std::string& path);
std::string KeptText(const std::string& path);

// Refuses image data for a standard output that is a terminal, with the
// hint to redirect it; answers the usage exit status.
int RefuseTerminal();

// The extension a format word or kind gives an output name ("png").
std::string ExtensionFor(const std::string& word, FileKind kind);

}  // namespace sgitool
