// Conversions of several inputs: one output per input in a folder, run by up
// to N worker processes (each with its own copy of the module, whose state
// is per process), a summary line, and exit status 1 when any input failed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sgitool {

struct Conversion {
  std::string in;
  std::string out;
};

// OUTDIR/BASE.EXT for an input path: its name without folder or extension.
std::string OutputInFolder(const std::string& in, const std::string& folder,
                           const std::string& extension);

// Makes the output folder of a batch when it does not exist (one level).
bool PrepareOutputFolder(const std::string& folder, std::string* error);

// Empty when no output of the batch is any of its inputs (through links,
// hard ones too); otherwise the first such pair in words.
std::string OutputOverInput(const std::vector<Conversion>& conversions);

// Empty when no two outputs of the batch with different names are one file
// (through links, hard ones too, whether the file exists yet or not);
// otherwise the first such pair in words.
std::string OutputOverOutput(const std::vector<Conversion>& conversions);

// Empty unless the standard output is a regular file that will be written
// (an output "-", or the report when not quiet) and is one of the inputs;
// then that input in words.
std::string StandardOutputOverInput(const std::vector<Conversion>& conversions, bool quiet);
// The same for a command that only prints what it finds of files (info,
// check): the words of an input that the standard output is, or "".
std::string StandardOutputOverFiles(const std::vector<std::string>& files, bool quiet);

// What a job answers when --no-clobber kept its existing output: no
// failure, counted apart.
constexpr int JobKept = -2;
// "kept 3 existing outputs".
std::string KeptLine(size_t kept);
// A single conversion's exit status from its job's: a kept output is a
// success, told by the kept line unless quiet.
int SingleJobStatus(int status, bool quiet);

// The processors this process may run on.
int ProcessorsAvailable();

// The worker processes a batch of `count` conversions runs with `jobs`.
size_t WorkersFor(int jobs, size_t count);

// Runs `one` for every conversion, `jobs` at a time, and answers the exit
// status. The jobs share one memory budget: each reserves what it needs
// (ReserveJobMemory) before it holds it, and waits until that fits beside
// what the jobs under way hold. `one` reports its own failures and answers
// an exit status (or JobKept). A summary line goes to stderr unless quiet,
// and the kept line when outputs were kept; on a terminal, one line per
// finished file as well. A worker that dies under way (killed, say) gives
// its share back, its job fails with the cause, and a new worker takes its
// place while conversions remain.
int RunConversions(const std::vector<Conversion>& conversions, int jobs, uint64_t budget,
                   bool quiet, const char* verb, const std::function<int(const Conversion&)>& one);

// Within a batch's job: waits until `needs` bytes fit in the batch's budget
// beside the other jobs', and holds them until the job ends. True at once
// outside a batch; false when the batch is cancelled meanwhile.
bool ReserveJobMemory(uint64_t needs);
void ReleaseJobMemory();

}  // namespace sgitool
