// What sgitool tells its user: one line per failure on stderr, starting
// "sgitool: ", written in one piece so that lines of parallel jobs never mix;
// reports on stdout likewise. Module result codes in the library's words,
// with the code after them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sgitool {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitCancelled = 130;

// Prints "sgitool: MESSAGE" on stderr and answers status.
int Fail(const std::string& message, int status = ExitFailed);
// Prints one line on stdout (the newline is added).
void Say(const std::string& line);

// A batch on a terminal shows one line per file: while a job runs, its
// messages are held (its report only where stdout is held too), and the
// batch prints them when the job ends, the last in the line that counts
// the file. A held message is its text without "sgitool: ".
struct HeldMessage {
  std::string text;
  bool report = false;  // a Say line; otherwise a Fail line (a failure or a note)
};
void HoldMessages(bool failures, bool reports);
std::vector<HeldMessage> TakeHeldMessages();

// "the file ends too early (result code -39)".
std::string CodeText(int16_t code);
// Any words with the module's code after them: "WORDS (result code -39)".
std::string WithCode(const std::string& words, int16_t code);
// The words of a text WithCode made, without the code, which goes to
// *code; a text without one is answered as it is, *code 0.
std::string WithoutCode(const std::string& text, int* code);

}  // namespace sgitool
