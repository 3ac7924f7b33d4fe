// sgitool with pipes: "-" as input and output, FIFOs and process
// substitution as inputs (all spooled, since the readers seek), inputs
// known by their content whatever their names say, and the standard output
// failing the way a full device or a closed reader makes it fail.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunResult;
using tooltest::RunTool;
using tooltest::Samples;

const Samples Image = tooltest::Pattern(37, 23, 3, 255, 5);

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The samples of an SGI file, through sgitool's own decode to a named PAM.
Samples DecodedSamples(const TempDir& dir, const std::string& sgi) {
  const RunResult r = RunTool({"decode", "-q", sgi, dir.File("check.pam")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Samples s;
  EXPECT_TRUE(tooltest::ParsePnm(ReadBytes(dir.File("check.pam")), &s));
  return s;
}

// Each way of handing sgitool an input that is not a regular file; the SGI
// file made from it must hold the image.
struct InputWay {
  const char* name;
  // Runs `encode IN dir/out.sgi` with the PAM bytes arriving this way,
  // starting from `setup`.
  RunResult (*run)(const TempDir& dir, const std::vector<uint8_t>& bytes, tooltest::RunSetup setup);
  size_t filesOfItsOwn;  // what the way itself leaves in the folder
};

const InputWay InputWays[] = {
    {"standard input from a pipe",
     [](const TempDir& dir, const std::vector<uint8_t>& bytes, tooltest::RunSetup setup) {
       tooltest::PipeFeed feed = tooltest::FeedPipe(bytes);
       setup.stdinFd = feed.readEnd;
       const RunResult r = tooltest::RunToolWith({"encode", "-", dir.File("out.sgi")}, setup);
       close(feed.readEnd);
       feed.writer.join();
       return r;
     },
     0},
    {"standard input from a regular file",
     [](const TempDir& dir, const std::vector<uint8_t>& bytes, tooltest::RunSetup setup) {
       WriteBytes(dir.File("in.bin"), bytes);
       setup.stdinFd = open(dir.File("in.bin").c_str(), O_RDONLY | O_CLOEXEC);
       const RunResult r = tooltest::RunToolWith({"encode", "-", dir.File("out.sgi")}, setup);
       close(setup.stdinFd);
       return r;
     },
     1},
    {"a FIFO by name",
     [](const TempDir& dir, const std::vector<uint8_t>& bytes, tooltest::RunSetup setup) {
       const std::string fifo = dir.File("in.fifo");
       mkfifo(fifo.c_str(), 0600);
       std::thread writer([&] {
         const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
         if (fd < 0) return;
         size_t done = 0;
         while (done < bytes.size()) {
           const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
           if (n <= 0) break;
           done += static_cast<size_t>(n);
         }
         close(fd);
       });
       const RunResult r = tooltest::RunToolWith({"encode", fifo, dir.File("out.sgi")}, setup);
       writer.join();
       return r;
     },
     1},
    {"a process substitution (/dev/fd/N of a pipe)",
     [](const TempDir& dir, const std::vector<uint8_t>& bytes, tooltest::RunSetup setup) {
       tooltest::PipeFeed feed = tooltest::FeedPipe(bytes);
       setup.descriptors.push_back({feed.readEnd, 5});
       const RunResult r =
           tooltest::RunToolWith({"encode", "/dev/fd/5", dir.File("out.sgi")}, setup);
       close(feed.readEnd);
       feed.writer.join();
       return r;
     },
     0},
};

TEST(ToolPipes, EveryKindOfUnseekableInputIsSpooledAndEncoded) {
  const std::vector<uint8_t> pam = tooltest::PnmBytes(Image, true);
  for (const InputWay& way : InputWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    // The spool goes where TMPDIR says: here, so that a left-over shows.
    tooltest::RunSetup setup;
    setup.environment.push_back("TMPDIR=" + dir.path());
    const RunResult r = way.run(dir, pam, setup);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 1 + way.filesOfItsOwn);  // out.sgi
    const Samples back = DecodedSamples(dir, dir.File("out.sgi"));
    EXPECT_EQ(back.values, Image.values);
  }
}

TEST(ToolPipes, DecodeToStandardOutputStreamsTheWholeImage) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.pam"), tooltest::PnmBytes(Image, true)));
  ASSERT_EQ(RunTool({"encode", "-q", dir.File("in.pam"), dir.File("a.sgi")}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{{"decode", dir.File("a.sgi"), "-", "--to", "pam"}},
                        Case{{"decode", "--to=ppm", dir.File("a.sgi"), "-"}}}) {
    const RunResult r = RunTool(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Samples s;
    ASSERT_TRUE(tooltest::ParsePnm(std::vector<uint8_t>(r.out.begin(), r.out.end()), &s));
    EXPECT_EQ(s.values, Image.values);
  }
  // Redirected into an empty file (written in place), and appended to a
  // file that holds something already (streamed after it).
  const std::vector<uint8_t> lead = Bytes("lead bytes\n");
  struct Redirect {
    const char* name;
    int flags;
    std::vector<uint8_t> before;
  };
  for (const Redirect& redirect : {Redirect{"out.pam", O_WRONLY | O_CREAT | O_TRUNC, {}},
                                   Redirect{"log.pam", O_WRONLY | O_CREAT | O_APPEND, lead}}) {
    SCOPED_TRACE(redirect.name);
    const std::string path = dir.File(redirect.name);
    ASSERT_TRUE(WriteBytes(path, redirect.before));
    tooltest::RunSetup setup;
    setup.stdoutFd = open(path.c_str(), redirect.flags | O_CLOEXEC, 0644);
    const RunResult r =
        tooltest::RunToolWith({"decode", dir.File("a.sgi"), "-", "--to", "pam"}, setup);
    close(setup.stdoutFd);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<uint8_t> bytes = ReadBytes(path);
    ASSERT_GE(bytes.size(), redirect.before.size());
    EXPECT_TRUE(std::equal(redirect.before.begin(), redirect.before.end(), bytes.begin()));
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(redirect.before.size()));
    Samples s;
    ASSERT_TRUE(tooltest::ParsePnm(bytes, &s));
    EXPECT_EQ(s.values, Image.values);
    unlink(path.c_str());
  }

  // The SGI file itself through the standard output, and read back from
  // the standard input.
  const RunResult sgi = RunTool({"encode", dir.File("in.pam"), "-"});
  ASSERT_EQ(sgi.exitCode, 0) << sgi.err;
  EXPECT_EQ(Bytes(sgi.out), ReadBytes(dir.File("a.sgi")));
  tooltest::PipeFeed feed = tooltest::FeedPipe(Bytes(sgi.out));
  tooltest::RunSetup setup;
  setup.stdinFd = feed.readEnd;
  const RunResult info = tooltest::RunToolWith({"info", "-"}, setup);
  close(feed.readEnd);
  feed.writer.join();
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("file: standard input\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("xsize: 37\n"), std::string::npos) << info.out;
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 2u);
}

TEST(ToolPipes, InputsAreKnownByContentNotByName) {
  TempDir dir;
  // A PNG named .pgm, a PAM named .png, an SGI file named .jpg.
  ASSERT_TRUE(tooltest::WritePng(dir.File("png.pgm"), Image, 2 /* RGB */, 8));
  ASSERT_TRUE(WriteBytes(dir.File("pam.png"), tooltest::PnmBytes(Image, true)));
  for (const char* name : {"png.pgm", "pam.png"}) {
    SCOPED_TRACE(name);
    const RunResult r = RunTool({"encode", "-q", dir.File(name), dir.File("x.sgi")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(DecodedSamples(dir, dir.File("x.sgi")).values, Image.values);
  }
  ASSERT_EQ(rename(dir.File("x.sgi").c_str(), dir.File("sgi.jpg").c_str()), 0);
  const RunResult r = RunTool({"decode", "-q", dir.File("sgi.jpg"), dir.File("back.ppm")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Samples back;
  ASSERT_TRUE(tooltest::ParsePnm(ReadBytes(dir.File("back.ppm")), &back));
  EXPECT_EQ(back.values, Image.values);
  // An SGI input to encode changes only the storage.
  const RunResult again =
      RunTool({"encode", "-q", "--verbatim", dir.File("sgi.jpg"), dir.File("v.sgi")});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(ReadBytes(dir.File("v.sgi"))[2], 0);
  EXPECT_EQ(DecodedSamples(dir, dir.File("v.sgi")).values, Image.values);
}

// The standard output on a full device, and a reader that goes away: a
// clear failure (or the pipe's own signal), and no spooled file anywhere.
TEST(ToolPipes, StandardOutputThatFailsEndsCleanly) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.pam"), tooltest::PnmBytes(Image, true)));
  ASSERT_EQ(RunTool({"encode", "-q", dir.File("in.pam"), dir.File("a.sgi")}).exitCode, 0);

  tooltest::RunSetup full;
  full.stdoutFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full.stdoutFd, 0);
  full.environment.push_back("TMPDIR=" + dir.path());
  const RunResult r =
      tooltest::RunToolWith({"decode", dir.File("a.sgi"), "-", "--to", "pam"}, full);
  close(full.stdoutFd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
  EXPECT_EQ(r.err, "sgitool: cannot write the standard output: No space left on device\n");

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);  // nobody reads
  tooltest::RunSetup closed;
  closed.stdoutFd = ends[1];
  closed.environment.push_back("TMPDIR=" + dir.path());
  const RunResult gone =
      tooltest::RunToolWith({"decode", dir.File("a.sgi"), "-", "--to", "pam"}, closed);
  close(ends[1]);
  EXPECT_TRUE(gone.signal == SIGPIPE || gone.exitCode == 1) << gone.err;
  EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), 2u);  // in.pam, a.sgi
}

TEST(ToolPipes, StandardStreamsWithoutAFormatAreUsageErrors) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"decode", "a.sgi", "-"},
                                               {"decode", "a.sgi", "-", "--to", "bmp"},
                                               {"encode", "-", "-", "--to", "png"},
                                               {"decode", "--from", "png", "-", "a.png"},
                                               {"encode", "--from", "bmp", "-", "a.sgi"}}) {
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
  }
}

// With the standard input and output closed, the files sgitool opens land
// on descriptors 0 and 1 unless it moves them; the module takes a handle
// of 0 for none, so every file must travel on 3 or above.
TEST(ToolPipes, ClosedStandardStreamsCarryNoFile) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.pam"), tooltest::PnmBytes(Image, true)));
  tooltest::RunSetup closed;
  closed.closed = {0, 1};
  const std::vector<std::vector<std::string>> runs = {
      {"encode", "-q", dir.File("in.pam"), dir.File("a.sgi")},
      {"encode", "-q", "--verbatim", dir.File("a.sgi"), dir.File("b.sgi")},
      {"decode", "-q", dir.File("b.sgi"), dir.File("c.pam")},
      {"check", "-q", "--deep", dir.File("a.sgi")},
      {"info", dir.File("a.sgi")},
  };
  for (const std::vector<std::string>& args : runs) {
    const RunResult r = tooltest::RunToolWith(args, closed);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << args[0];
  }
  Samples back;
  ASSERT_TRUE(tooltest::ParsePnm(ReadBytes(dir.File("c.pam")), &back));
  EXPECT_EQ(back.values, Image.values);
}

// Image data for a terminal is refused before anything is read or
// written, with the hint to redirect.
TEST(ToolPipes, ImageDataIsNotWrittenToATerminal) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.pam"), tooltest::PnmBytes(Image, true)));
  ASSERT_EQ(RunTool({"encode", "-q", dir.File("in.pam"), dir.File("a.sgi")}).exitCode, 0);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  tooltest::RunSetup setup;
  setup.stdoutFd = terminal;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"decode", dir.File("a.sgi"), "-", "--to", "png"},
        {"encode", dir.File("in.pam"), "-"},
        {"decode", dir.File("a.sgi"), "-", "--to", "pam"}}) {
    const RunResult r = tooltest::RunToolWith(args, setup);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("the standard output is a terminal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("redirect it"), std::string::npos) << r.err;
    char buffer[64];
    EXPECT_LE(read(master, buffer, sizeof(buffer)), 0) << "bytes reached the terminal";
  }
  close(terminal);
  close(master);
}

// Reads a FIFO from a thread of its own until its writer has closed it, or,
// when no writer ever came, until told that none will.
struct FifoReader {
  std::vector<uint8_t> bytes;
  std::atomic<bool> stop{false};
  std::thread thread;
};
void StartReading(FifoReader* reader, const std::string& path) {
  reader->thread = std::thread([reader, path] {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t buffer[1 << 16];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n > 0) {
        reader->bytes.insert(reader->bytes.end(), buffer, buffer + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing now: the writer has closed it, or has not come yet.
      if ((n == 0 && !reader->bytes.empty()) || reader->stop.load()) break;
      usleep(1000);
    }
    close(fd);
  });
}

// An output that exists and is no regular file (a FIFO, a device, or a
// link to one) is written into, never replaced: the FIFO's reader gets the
// whole image, and the node stays what it was.
TEST(ToolPipes, OutputsThatAreNoRegularFilesAreWrittenIntoNotReplaced) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.sgi"), tooltest::VerbatimSgi(Image, 1, 255, 3)));
  ASSERT_TRUE(WriteBytes(dir.File("in.pam"), tooltest::PnmBytes(Image, true)));
  struct Case {
    const char* name;
    std::vector<std::string> args;  // OUT is the node
    const char* node;
    const char* link;  // the output is a link to the node when set
  };
  const Case cases[] = {
      {"decode into a FIFO", {"decode", "-q", "--to", "png", "IN.sgi", "OUT"}, "out.fifo", ""},
      {"encode into a FIFO", {"encode", "-q", "IN.pam", "OUT"}, "out.sgi", ""},
      {"decode through a link to a FIFO",
       {"decode", "-q", "--to", "png", "IN.sgi", "OUT"},
       "target.fifo",
       "link.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = dir.File(c.node);
    ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
    std::string out = node;
    if (c.link[0] != '\0') {
      out = dir.File(c.link);
      ASSERT_EQ(symlink(node.c_str(), out.c_str()), 0);
    }
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "OUT") a = out;
      if (a.rfind("IN.", 0) == 0) a = dir.File("in." + a.substr(3));
    }
    FifoReader reader;
    StartReading(&reader, node);
    const RunResult r = RunTool(args);
    reader.stop = true;
    reader.thread.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat info;
    ASSERT_EQ(lstat(node.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_TRUE(WriteBytes(dir.File("got"), reader.bytes));
    if (std::string(c.args[0]) == "decode") {
      Samples s;
      int depth = 0;
      ASSERT_TRUE(tooltest::ReadPng(dir.File("got"), &s, &depth));
      EXPECT_EQ(s.values, Image.values);
    } else {
      EXPECT_EQ(DecodedSamples(dir, dir.File("got")).values, Image.values);
    }
    unlink(dir.File("got").c_str());
    unlink(out.c_str());
    if (out != node) unlink(node.c_str());
  }
  // A character device like the one that discards everything, where this
  // process may make one.
  const std::string device = dir.File("null");
  if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  const RunResult r = RunTool({"decode", "-q", "--to", "png", dir.File("in.sgi"), device});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  struct stat info;
  ASSERT_EQ(stat(device.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_EQ(info.st_rdev, makedev(1, 3));
}

// Writes `head` and then zeros into a new pipe from a thread of its own,
// until `most` bytes in all or until the reader has gone, counting what the
// pipe took.
struct EndlessFeed {
  int readEnd = -1;
  std::thread writer;
  std::atomic<uint64_t> written{0};
};

void StartFeed(EndlessFeed* feed, std::vector<uint8_t> head, uint64_t most) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  feed->readEnd = ends[0];
  const int writeEnd = ends[1];
  feed->writer = std::thread([feed, writeEnd, head = std::move(head), most] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::vector<uint8_t> piece(head);
    piece.resize(std::max<size_t>(piece.size(), 1 << 16), 0);
    size_t from = 0, length = piece.size();
    while (feed->written.load() < most) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(length - from, most - feed->written.load()));
      const ssize_t n = write(writeEnd, piece.data() + from, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      feed->written += static_cast<uint64_t>(n);
      from += static_cast<size_t>(n);
      if (from == length) {
        std::fill(piece.begin(), piece.end(), 0);
        from = 0;
      }
    }
    close(writeEnd);
  });
}

std::vector<uint8_t> SgiHeaderOf(int storage, int columns, int rows) {
  testsupport::HeaderFields f;
  f.storage = static_cast<uint8_t>(storage);
  f.xsize = static_cast<uint16_t>(columns);
  f.ysize = static_cast<uint16_t>(rows);
  return testsupport::MakeHeader(f);
}

// An input that cannot be read in place is read only as far as its format
// needs: the quick check its first bytes, info, decode and encode at most
// the size an SGI header implies, and never past the memory limit (past
// which the input is refused). Each feed goes on far longer than the tool
// should read; the pipe takes at most its own capacity beyond what the
// tool read.
TEST(ToolPipes, AnEndlessInputIsReadOnlyAsFarAsItsFormatNeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the input is "-"
    std::vector<uint8_t> head;
    int exitCode;
    const char* says;     // in stdout or stderr
    uint64_t mostRead;    // the most the tool may read
    const char* written;  // an output that must exist afterwards, or ""
  };
  const uint64_t limit = 1 << 20;
  const std::string rleGoesOn = "goes on past the memory limit of 1 MiB";
  const std::vector<uint8_t> pgm = Bytes("P5\n100 100\n255\n");
  const Case cases[] = {
      {"check of zeros", {"check", "-"}, {}, 1, "not an SGI image", 512, ""},
      {"check of a header", {"check", "-"}, SgiHeaderOf(1, 4, 4), 0, "SGI image", 512, ""},
      {"info of a verbatim header",
       {"info", "-"},
       SgiHeaderOf(0, 4, 4),
       0,
       "file_size: 528",
       512 + 16,
       ""},
      {"info of a run-length header",
       {"info", "--max-memory", "1M", "-"},
       SgiHeaderOf(1, 4, 4),
       1,
       rleGoesOn.c_str(),
       limit + 1,
       ""},
      {"check --deep",
       {"check", "--deep", "--max-memory", "1M", "-"},
       SgiHeaderOf(1, 4, 4),
       2,
       rleGoesOn.c_str(),
       limit + 1,
       ""},
      {"decode of a run-length header",
       {"decode", "--max-memory", "1M", "-", "OUT/x.png"},
       SgiHeaderOf(1, 4, 4),
       1,
       rleGoesOn.c_str(),
       limit + 1,
       ""},
      {"decode of a verbatim header",
       {"decode", "-q", "-", "OUT/x.png"},
       SgiHeaderOf(0, 3, 2),
       0,
       "",
       512 + 6,
       "OUT/x.png"},
      {"encode of a PGM",
       {"encode", "--max-memory", "1M", "-", "OUT/x.sgi"},
       pgm,
       1,
       rleGoesOn.c_str(),
       limit + 1,
       ""},
      {"decode of zeros", {"decode", "-", "OUT/x.png"}, {}, 1, "not an SGI image", 512, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.rfind("OUT/", 0) == 0) a = dir.File(a.substr(4));
    }
    EndlessFeed feed;
    StartFeed(&feed, c.head, uint64_t{64} << 20);
    tooltest::RunSetup setup;
    setup.stdinFd = feed.readEnd;
    const RunResult r = tooltest::RunToolWith(args, setup);
    const int capacity = fcntl(feed.readEnd, F_GETPIPE_SZ);
    close(feed.readEnd);
    feed.writer.join();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    ASSERT_GT(capacity, 0);
    EXPECT_LE(feed.written.load(), c.mostRead + static_cast<uint64_t>(capacity));
    if (c.written[0] != '\0') {
      EXPECT_TRUE(testsupport::FileExists(dir.File(std::string(c.written).substr(4))));
    }
    EXPECT_EQ(tooltest::ListFolder(dir.path()).size(), c.written[0] != '\0' ? 1u : 0u);
  }
}

// The quick check of a device that never ends looks at its first bytes
// alone. A file size limit stops a tool that would copy it whole.
TEST(ToolPipes, CheckOfAnEndlessDeviceReadsItsFirstBytes) {
  rlimit previous;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit lowered = previous;
  lowered.rlim_cur = 64 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  const RunResult r = RunTool({"check", "/dev/zero"});
  const RunResult info = RunTool({"info", "/dev/zero"});
  setrlimit(RLIMIT_FSIZE, &previous);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "/dev/zero: not an SGI image\n");
  EXPECT_EQ(info.exitCode, 1) << info.err;
  EXPECT_NE(info.err.find("/dev/zero is not an SGI image"), std::string::npos) << info.err;
}

}  // namespace

#endif
