// Helpers for sgitool's end-to-end tests: the built program run as a
// subprocess (no shell), optionally with stderr on a pseudo-terminal, and
// image files written and read independently of sgitool's own code.
#pragma once

#if defined(SGITOOL_AVAILABLE)

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tooltest {

struct RunResult {
  int exitCode = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs sgitool with these arguments, stdout and stderr captured.
RunResult RunTool(const std::vector<std::string>& args);
// Runs a program (args[0], a path; no shell) the same way: a peer's tool.
RunResult RunProgram(const std::vector<std::string>& args);

// Where a run's standard streams and extra descriptors come from. A
// descriptor of -1 keeps the default: stdin /dev/null, stdout captured.
struct RunSetup {
  int stdinFd = -1;
  int stdoutFd = -1;
  std::vector<std::pair<int, int>> descriptors;  // {ours, the child's number}
  std::vector<std::string> environment;          // extra NAME=VALUE entries
  std::vector<int> closed;                       // the child's descriptors left closed (0, 1)
};
RunResult RunToolWith(const std::vector<std::string>& args, const RunSetup& setup);

// Writes bytes into a new pipe from a thread of its own; answers the read
// end (the caller closes it) and the thread to join.
struct PipeFeed {
  int readEnd = -1;
  std::thread writer;
};
PipeFeed FeedPipe(std::vector<uint8_t> bytes);

// Runs sgitool with stderr on a pseudo-terminal. `onErr` sees each piece of
// stderr as it arrives, with the child's pid, until the child ends. With
// ownGroup the child leads a process group of its own (kill(-pid, ...)
// reaches it and its workers, as Ctrl-C on a terminal does).
RunResult RunToolOnTerminal(const std::vector<std::string>& args,
                            const std::function<void(const std::string& soFar, pid_t pid)>& onErr,
                            bool ownGroup = false);

// The number of lines of a text; a final line without a newline counts.
int LineCount(const std::string& text);

// Every file name in a folder.
std::vector<std::string> ListFolder(const std::string& folder);

// An image as the tests see it: interleaved samples, row by row.
struct Samples {
  uint32_t width = 0, height = 0, channels = 0;
  uint32_t maxval = 255;
  std::vector<uint32_t> values;  // width * height * channels
  uint32_t At(uint32_t x, uint32_t y, uint32_t c) const {
    return values[(size_t{y} * width + x) * channels + c];
  }
};

// A pattern with runs, ramps and noise, every sample within maxval.
Samples Pattern(uint32_t width, uint32_t height, uint32_t channels, uint32_t maxval, uint32_t seed);

// Binary PNM bytes: P5 (1 channel) or P6 (3) when `pam` is false, else P7.
std::vector<uint8_t> PnmBytes(const Samples& image, bool pam);
// Parses a binary PGM, PPM or PAM (just enough for tests). False when malformed.
bool ParsePnm(const std::vector<uint8_t>& bytes, Samples* image);

// Writes a PNG with libpng: color type and bit depth as PNG knows them; for
// a palette image `values` are indices and `palette` holds RGB triples,
// `alpha` the tRNS entries. Samples are given unpacked (one value each).
bool WritePng(const std::string& path, const Samples& image, int colorType, int bitDepth,
              const std::vector<uint8_t>& palette = {}, const std::vector<uint8_t>& alpha = {},
              bool interlace = false);
// Reads a PNG written by sgitool (8 or 16 bits, gray to RGBA) as it stands.
bool ReadPng(const std::string& path, Samples* image, int* bitDepth);

// A whole SGI file: header fields, then verbatim planes (bottom row first).
// `planes` holds the host-order rows top first, plane by plane.
std::vector<uint8_t> VerbatimSgi(const Samples& image, int bpc, uint32_t pixmax,
                                 uint16_t dimension);

}  // namespace tooltest

#endif
