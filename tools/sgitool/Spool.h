// Unnamed temporary files: where a pipe's bytes wait for a reader that needs
// to seek, and where an image for the standard output is made before it is
// streamed out. Such a file has no name (O_TMPFILE where the file system
// has it, otherwise one removed at once), so nothing is left behind, however
// the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sgitool {

// A new unnamed file, read-write, in $TMPDIR or /tmp, on a descriptor of 3
// or above. -1, with the reason in words, when none can be made.
int OpenUnnamedTemporary(std::string* error);

// Copies everything from `from` (at its position, to its end) to `to`, in
// large pieces. False, with the system's words, when either side fails;
// `failedOnWrite` tells which.
bool CopyAll(int from, int to, std::string* error, bool* failedOnWrite = nullptr);

// The same, up to `most` bytes in all; `copied` receives how many (also
// when it fails). A source that goes on is left where the copy stopped.
bool CopyUpTo(int from, int to, uint64_t most, uint64_t* copied, std::string* error,
              bool* failedOnWrite = nullptr);

// Copies everything from the regular file `from` (at its position) to
// `to`. A FIFO or pipe is written through a non-blocking descriptor of its
// own, so that the wait for room ends as soon as `stop` answers true (asked
// on every signal and at least every 100 ms). False, with the words
// ("cancelled" when stopped), when it cannot.
bool StreamOut(int from, int to, const std::function<bool()>& stop, std::string* error);

// Moves a descriptor to 3 or above (so that it never travels as a null
// handle), closing the original. -1 when that fails.
int AboveStandardStreams(int fd);

}  // namespace sgitool
