// What the command line asks for, and the commands that carry it out. Main
// parses and dispatches; each command lives in a file of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sgitool {

struct Options {
  std::string command;
  std::vector<std::string> files;
  std::string modulePath;  // empty: the module beside sgitool
  std::string outDir;      // -o: one output per input, in this folder
  std::string from, to;    // format words, for "-" and batches
  bool quiet = false;
  bool sync = false;       // outputs durable (fsync) before they are renamed into place
  bool noClobber = false;  // -n: an existing output is kept, and that is no failure
  bool deep = false;       // check: a full read
  bool json = false;       // info: JSON objects
  bool dropAlpha = false;
  int runLength = -1;         // -1: not given (run-length), 0 verbatim, 1 run-length
  int jobs = 0;               // 0: the processors available
  uint64_t maxMemory = 0;     // 0: the default limit; a batch's jobs share it
  std::string channels;       // empty: keep
  int depth = 0;              // 0: keep
  int quality = 0;            // 0: the writer's default
  bool hasImagename = false;  // --imagename given (an SGI input's own name otherwise)
  std::string imagename;
};

int RunCheck(const Options& options);
int RunInfo(const Options& options);
int RunDecode(const Options& options);
int RunEncode(const Options& options);

}  // namespace sgitool
