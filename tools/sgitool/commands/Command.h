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
  std::string compression;    // TIFF output: deflate, lzw or none; empty: deflate
  int compressionLevel = -1;  // PNG output: 0..9; -1: the writer's default
  std::string subsampling;    // JPEG output: 444, 422 or 420; empty: by the quality
  bool hasImagename = false;  // --imagename given (an SGI input's own name otherwise)
  std::string imagename;
  // Batches: each output's name in outDir (%s, a frame pattern), and each
  // file's frame number (-1 for none) once sequences are resolved.
  std::string nameFormat;
  std::string frameRange;  // --frames FIRST-LAST, empty for the files there are
  std::vector<int64_t> frames;
};

int RunCheck(const Options& options);
int RunInfo(const Options& options);
int RunDecode(const Options& options);
int RunEncode(const Options& options);

}  // namespace sgitool
