// Numbered sequences of files: names with a frame number written as %d,
// %0Nd (printf's form) or a run of N '#' (N digits, zero-padded), resolved
// into the files of a batch before it runs, and the output name of each of
// them, with the same frame number as its input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sgitool {

struct Options;

// A name's frame number pattern: the text before and after it, and the
// digits it pads to (0: as many as the number takes).
struct FramePattern {
  std::string before, after;
  int width = 0;
  bool Matches(const std::string& name, int64_t* frame) const;
  std::string Name(int64_t frame) const;
};

// Finds the pattern in a name's last component; false when it holds none.
// A second pattern in the name is an error (*error set).
bool ParseFramePattern(const std::string& path, FramePattern* pattern, std::string* error);

// "FIRST-LAST" or one frame, both 0 or more and FIRST <= LAST.
bool ParseFrameRange(const std::string& text, int64_t* first, int64_t* last);

// Turns the command line's inputs into the files of the run, for decode
// and encode: each input that names no existing file but holds a frame
// pattern becomes its frames (those of --frames, else the files there are,
// in frame order), and an output pattern in place of the output name
// ("encode shot.%04d.png sgi/shot.%04d.sgi") becomes -o with --name.
// options->frames receives each file's frame number (-1 for none). False
// with the usage error in *error.
bool ResolveSequences(Options* options, std::string* error);

// The output of the batch's input `index`: in -o DIR, named by --name (%s
// the input's name without folder and extension, a frame pattern its frame
// number) or else the input's name with `extension`.
std::string BatchOutput(const Options& options, size_t index, const std::string& extension);

}  // namespace sgitool
