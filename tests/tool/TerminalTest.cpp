// sgitool on a real pseudo-terminal that is both its standard output and
// its standard error, as in an interactive shell: a note has a line of its
// own (never the end of the progress bar's line), and a batch shows one
// line per file, its failures' reasons among them.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteBytes;

struct TerminalRun {
  int exitCode = -1;
  std::string shown;  // everything written to the terminal
};

// Runs sgitool with stdout and stderr on one new pseudo-terminal.
TerminalRun RunOnTerminal(const std::vector<std::string>& args) {
  TerminalRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  const std::string slave = ptsname(master);
  std::vector<std::string> words = {SGITOOL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    close(master);
    execv(argv[0], argv.data());
    _exit(127);
  }
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof(buffer));
      if (n > 0) {
        run.shown.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: the child closed its side
    }
    if (ready < 0 && errno != EINTR) break;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  close(master);
  return run;
}

// The lines as the terminal shows them: each ended by a newline (the
// terminal's "\r\n"), what a carriage return went back over replaced by
// what followed it, escape sequences dropped.
std::vector<std::string> ShownLines(const std::string& shown) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c == '\r') {
      // "\r\n" ends the line; a lone "\r" starts it again.
      if (i + 1 < shown.size() && shown[i + 1] == '\n') continue;
      line.clear();
    } else if (c == '\x1b') {
      while (i + 1 < shown.size() && !std::isalpha(static_cast<unsigned char>(shown[i + 1]))) ++i;
      ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// An image large enough that the bar is drawn while it is read: a PAM (read
// plane by plane into the module) and a PNG (read whole).
TEST(ToolTerminal, ANoteHasALineOfItsOwn) {
  // A gray+alpha input makes a 2-plane SGI file, of which encode says which
  // readers refuse it, while the bar is drawn.
  TempDir dir;
  const tooltest::Samples grayAlpha = tooltest::Pattern(600, 400, 2, 65535, 3);
  ASSERT_TRUE(WriteBytes(dir.File("ga.pam"), tooltest::PnmBytes(grayAlpha, true)));
  ASSERT_TRUE(tooltest::WritePng(dir.File("ga.png"), grayAlpha, PNG_COLOR_TYPE_GRAY_ALPHA, 16));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"encode", dir.File("ga.pam"), dir.File("out.sgi")},
        {"encode", dir.File("ga.png"), dir.File("out2.sgi")},
        {"encode", "--verbatim", dir.File("ga.png"), dir.File("out3.sgi")}}) {
    SCOPED_TRACE(args[args.size() - 2]);
    const TerminalRun run = RunOnTerminal(args);
    ASSERT_EQ(run.exitCode, 0) << run.shown;
    ASSERT_NE(run.shown.find("encoding ["), std::string::npos) << "no bar drawn: " << run.shown;
    int notes = 0;
    for (const std::string& line : ShownLines(run.shown)) {
      if (line.find("note:") == std::string::npos) continue;
      ++notes;
      EXPECT_EQ(line.rfind("sgitool: note: ", 0), 0u) << line;
    }
    EXPECT_EQ(notes, 1) << run.shown;
  }
}

TEST(ToolTerminal, ABatchShowsOneLinePerFile) {
  TempDir dir;
  const std::string a = dir.File("a.pgm"), b = dir.File("b.pgm"), bad = dir.File("bad.pgm");
  ASSERT_TRUE(WriteBytes(a, tooltest::PnmBytes(tooltest::Pattern(9, 9, 1, 255, 1), false)));
  ASSERT_TRUE(WriteBytes(b, tooltest::PnmBytes(tooltest::Pattern(9, 9, 3, 255, 2), false)));
  ASSERT_TRUE(WriteBytes(bad, {'P', '5', ' ', '9'}));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> lines;  // what each line holds, in any order
  };
  const Case cases[] = {
      {{"encode", "-j", "1", "-o", dir.File("o1"), a, b},
       0,
       {"] " + a + ": 9 x 9, 1 plane", "] " + b + ": 9 x 9, 3 planes", "encoded 2 of 2 files"}},
      {{"encode", "-j", "2", "-o", dir.File("o2"), a, bad, b},
       1,
       {"] " + a + ": 9 x 9", "] " + bad + " FAILED: ", "] " + b + ": 9 x 9",
        "encoded 2 of 3 files; 1 failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const TerminalRun run = RunOnTerminal(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.shown;
    const std::vector<std::string> lines = ShownLines(run.shown);
    ASSERT_EQ(lines.size(), c.lines.size()) << run.shown;
    for (const std::string& want : c.lines) {
      int found = 0;
      for (const std::string& line : lines) found += line.find(want) != std::string::npos ? 1 : 0;
      EXPECT_EQ(found, 1) << want << "\n" << run.shown;
    }
    for (const std::string& line : lines) {
      // The count leads each file's line.
      if (line.find(" files") == std::string::npos) {
        EXPECT_EQ(line[0], '[') << line;
      }
    }
  }
}

}  // namespace

#endif
