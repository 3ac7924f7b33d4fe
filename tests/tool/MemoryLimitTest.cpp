// --max-memory through the real binary: the spellings it takes and refuses,
// the edge (a job that needs exactly the limit runs, one byte less refuses
// it), what a job is counted to need (a run-length file's own bytes
// included), each job's peak within the limit, and the limit one budget for
// the whole of a batch, whose jobs run while their needs fit together.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

extern char** environ;

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunResult;
using tooltest::RunTool;

TEST(ToolMemoryLimit, SpellingsOfASize) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.File("in.pgm"),
                         tooltest::PnmBytes(tooltest::Pattern(4, 4, 1, 255, 1), false)));
  struct Case {
    const char* size;
    bool taken;
  };
  const Case cases[] = {
      {"100000000", true}, {"512M", true}, {"4G", true},         {"1.5GiB", true},
      {"1.5gib", true},    {"64k", true},  {"2MB", true},        {"1T", true},
      {"700B", true},      {"0", false},   {"0M", false},        {"0.1", false},
      {"-1", false},       {"M", false},   {"1X", false},        {"1.5.5G", false},
      {"0x10M", false},    {"1e3", false}, {"inf", false},       {"1 G", false},
      {"", false},         {"4GG", false}, {"99999999T", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const RunResult r =
        RunTool({"encode", "-q", "--max-memory", c.size, dir.File("in.pgm"), dir.File("out.sgi")});
    if (c.taken) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exitCode, 2) << r.err;
      EXPECT_NE(r.err.find("--max-memory needs a SIZE"), std::string::npos) << r.err;
    }
  }
  // --max-memory=SIZE is the same option.
  EXPECT_EQ(
      RunTool({"encode", "-q", "--max-memory=1.5GiB", dir.File("in.pgm"), dir.File("out.sgi")})
          .exitCode,
      0);
}

// Each job, with what it needs counted by hand from its image and file:
// an exact limit runs it, one byte less refuses it with both numbers.
TEST(ToolMemoryLimit, AJobNeedingExactlyTheLimitRuns) {
  TempDir dir;
  const tooltest::Samples gray = tooltest::Pattern(4, 4, 1, 255, 3);
  const tooltest::Samples rgb = tooltest::Pattern(4, 4, 3, 255, 5);
  ASSERT_TRUE(WriteBytes(dir.File("gray.pgm"), tooltest::PnmBytes(gray, false)));
  ASSERT_TRUE(WriteBytes(dir.File("rgb.ppm"), tooltest::PnmBytes(rgb, false)));
  ASSERT_TRUE(tooltest::WritePng(dir.File("rgb.png"), rgb, 2 /* RGB */, 8));
  ASSERT_EQ(RunTool({"encode", "-q", dir.File("gray.pgm"), dir.File("rle.sgi")}).exitCode, 0);
  ASSERT_EQ(RunTool({"encode", "-q", "--verbatim", dir.File("gray.pgm"), dir.File("verbatim.sgi")})
                .exitCode,
            0);
  ASSERT_EQ(RunTool({"encode", "-q", dir.File("rgb.ppm"), dir.File("rgb.sgi")}).exitCode, 0);
  const uint64_t rleFile = ReadBytes(dir.File("rle.sgi")).size();
  const uint64_t rgbFile = ReadBytes(dir.File("rgb.sgi")).size();
  ASSERT_GT(rleFile, 512u);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // --max-memory goes in front
    const char* size;
    uint64_t needs;
  };
  const Case cases[] = {
      // A PNM input is read a plane at a time into the module's plane (16
      // bytes): no image of sgitool's.
      {"verbatim encode",
       {"encode", "--verbatim", dir.File("gray.pgm"), dir.File("o.sgi")},
       "4 x 4 x 1",
       16},
      // And the run-length tables (4 rows x 8) and one plane's room for
      // packed rows, two units a sample (4 x 8), reused for every plane.
      {"run-length encode",
       {"encode", dir.File("gray.pgm"), dir.File("o.sgi")},
       "4 x 4 x 1",
       16 + 32 + 32},
      // Three planes: their tables (3 x 4 x 8), the one room (4 x 8).
      {"RGB run-length encode",
       {"encode", dir.File("rgb.ppm"), dir.File("o.sgi")},
       "4 x 4 x 3",
       16 + 96 + 32},
      // A PNG is read whole: its image (48 bytes) stands beside the write.
      {"RGB PNG encode",
       {"encode", dir.File("rgb.png"), dir.File("o.sgi")},
       "4 x 4 x 3",
       48 + 16 + 96 + 32},
      // The module's plane; the only plane is written out from it, a row
      // at a time (4).
      {"verbatim decode", {"decode", dir.File("verbatim.sgi"), dir.File("o.pgm")}, "4 x 4 x 1", 20},
      // And the start table, the length table and the packed data past
      // them, which the module reads in one window no larger than it.
      {"run-length decode",
       {"decode", dir.File("rle.sgi"), dir.File("o.pgm")},
       "4 x 4 x 1",
       16 + 32 + (rleFile - 512 - 32) + 4},
      // Every plane but the last held by sgitool (2 x 16), the last written
      // out from the module's plane, a row of 12 at a time.
      {"RGB run-length decode",
       {"decode", dir.File("rgb.sgi"), dir.File("o.ppm")},
       "4 x 4 x 3",
       16 + 32 + 96 + (rgbFile - 512 - 96) + 12},
      // A change of channels needs the whole image (48) first, and makes
      // its new plane (16) beside the read's blocks, which stand.
      {"RGB run-length decode to gray",
       {"decode", "--channels", "gray", dir.File("rgb.sgi"), dir.File("o.pgm")},
       "4 x 4 x 3",
       48 + 16 + 96 + (rgbFile - 512 - 96) + 16 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.args[0], "-q", "--max-memory", std::to_string(c.needs)};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const RunResult exact = RunTool(args);
    EXPECT_EQ(exact.exitCode, 0) << exact.err;
    args[3] = std::to_string(c.needs - 1);
    const RunResult under = RunTool(args);
    EXPECT_EQ(under.exitCode, 1);
    EXPECT_NE(
        under.err.find(std::string("too large: ") + c.size + " needs " + std::to_string(c.needs) +
                       " B, the limit is " + std::to_string(c.needs - 1) + " B"),
        std::string::npos)
        << under.err;
  }
}

// sgitool's default limit: half the memory, at most 4 GiB.
uint64_t DefaultLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t half = uint64_t{4} << 30;
  if (pages > 0 && pageSize > 0) half = uint64_t(pages) * uint64_t(pageSize) / 2;
  return std::min(half, uint64_t{4} << 30);
}

// A PNG whose header claims width x height RGB and whose data then stops:
// read alone it is truncated, but a job that may not hold the image is
// refused from the header first.
std::vector<uint8_t> PngClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> b;
  const auto be32 = [&b](uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const int v : {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})
    b.push_back(static_cast<uint8_t>(v));
  be32(13);
  const size_t type = b.size();
  for (const char c : {'I', 'H', 'D', 'R'}) b.push_back(static_cast<uint8_t>(c));
  be32(width);
  be32(height);
  for (const uint8_t v : {8, 2, 0, 0, 0}) b.push_back(v);  // 8-bit RGB
  be32(static_cast<uint32_t>(crc32(0, b.data() + type, 4 + 13)));
  // The image data begins (empty), so a reader gets past the header.
  be32(0);
  for (const char c : {'I', 'D', 'A', 'T'}) b.push_back(static_cast<uint8_t>(c));
  be32(static_cast<uint32_t>(crc32(0, b.data() + b.size() - 4, 4)));
  return b;
}

// The default limit is the batch's one budget: a job that the whole limit
// allows runs among N others (it waits for room), and one beyond the whole
// limit is refused among them as it is alone.
TEST(ToolMemoryLimit, TheDefaultLimitIsTheWholeBatchsBudget) {
  TempDir dir;
  // 6000 x 6000 RGB needs about 241 MiB to encode: within any default
  // limit of at least 256 MiB. 30000 x 30000 RGB needs more than 4 GiB.
  const uint64_t limit = DefaultLimit();
  if (limit < (uint64_t{256} << 20)) GTEST_SKIP() << "a default limit below 256 MiB";
  const int jobs = static_cast<int>(std::min<uint64_t>(4096, limit / (uint64_t{200} << 20) + 1));
  ASSERT_TRUE(WriteBytes(dir.File("claim.png"), PngClaiming(6000, 6000)));
  ASSERT_TRUE(WriteBytes(dir.File("huge.png"), PngClaiming(30000, 30000)));
  const RunResult alone = RunTool({"encode", "-q", dir.File("claim.png"), dir.File("alone.sgi")});
  EXPECT_EQ(alone.exitCode, 1);
  EXPECT_NE(alone.err.find("truncated"), std::string::npos) << alone.err;
  EXPECT_EQ(alone.err.find("too large"), std::string::npos) << alone.err;

  for (const char* given : {"", "--max-memory"}) {
    SCOPED_TRACE(given);
    std::vector<std::string> args = {"encode", "-q",           "-j", std::to_string(jobs),
                                     "-o",     dir.File("out")};
    if (given[0] != '\0') args.insert(args.begin() + 1, {given, std::to_string(limit)});
    const tooltest::Samples small = tooltest::Pattern(3, 3, 1, 255, 1);
    for (int i = 1; i < jobs; ++i) {
      const std::string name = dir.File("small" + std::to_string(i) + ".pgm");
      ASSERT_TRUE(WriteBytes(name, tooltest::PnmBytes(small, false)));
      args.push_back(name);
    }
    args.push_back(dir.File("claim.png"));
    args.push_back(dir.File("huge.png"));
    const RunResult batch = RunTool(args);
    EXPECT_EQ(batch.exitCode, 1);
    EXPECT_EQ(batch.err.find("claim.png: too large"), std::string::npos) << batch.err;
    EXPECT_NE(batch.err.find("(truncated)"), std::string::npos) << batch.err;
    EXPECT_NE(batch.err.find("huge.png: too large: 30000 x 30000 x 3"), std::string::npos)
        << batch.err;
    EXPECT_NE(batch.err.find("encoded " + std::to_string(jobs - 1) + " of " +
                             std::to_string(jobs + 1) + " files; 2 failed"),
              std::string::npos)
        << batch.err;
  }
}

// The resident memory of a process and its children, as /proc shows it.
uint64_t TreeResident(pid_t pid) {
  const long page = sysconf(_SC_PAGESIZE);
  const auto resident = [page](pid_t p) -> uint64_t {
    std::ifstream statm("/proc/" + std::to_string(p) + "/statm");
    uint64_t size = 0, pages = 0;
    if (!(statm >> size >> pages)) return 0;
    return pages * static_cast<uint64_t>(page);
  };
  uint64_t sum = resident(pid);
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; list >> child;) sum += resident(child);
  return sum;
}

// The most resident memory a process has held since it started its
// program (the kernel's high-water mark, VmHWM), or 0 when it has gone.
uint64_t HighWater(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Runs sgitool and answers its exit status, the most resident memory its
// whole process tree was seen to hold at once, and the process's own
// high-water mark, both looked at every millisecond (a look can miss the
// last of a peak, never make one up). (wait4's peak would not do: it keeps
// what the test process held when it started the program.)
struct Measured {
  int exitCode = -1;
  uint64_t treeSeen = 0;
  uint64_t selfPeak = 0;
  std::string err;
};
Measured RunMeasured(const std::vector<std::string>& args) {
  Measured m;
  TempDir capture;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, capture.File("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {SGITOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, SGITOOL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return m;
  for (;;) {
    m.treeSeen = std::max(m.treeSeen, TreeResident(pid));
    m.selfPeak = std::max(m.selfPeak, HighWater(pid));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    usleep(1000);
  }
  const std::vector<uint8_t> err = ReadBytes(capture.File("err"));
  m.err.assign(err.begin(), err.end());
  return m;
}

// Under AddressSanitizer the program's resident memory says little of what
// it holds (shadow memory, freed blocks kept in quarantine): the peaks are
// looked at in the other builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool PeaksTell = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool PeaksTell = false;
#else
constexpr bool PeaksTell = true;
#endif
#else
constexpr bool PeaksTell = true;
#endif

// Room for what does not grow with the image: the program, the module and
// the libraries, in each process.
constexpr uint64_t ProcessBase = uint64_t{16} << 20;

// A verbatim SGI file of zeros (gray unless planes says otherwise), sparse.
void SparseSgi(const std::string& path, int columns, int rows, int planes = 1) {
  testsupport::HeaderFields f;
  f.xsize = static_cast<uint16_t>(columns);
  f.ysize = static_cast<uint16_t>(rows);
  f.zsize = static_cast<uint16_t>(planes);
  ASSERT_TRUE(WriteBytes(path, testsupport::MakeHeader(f)));
  ASSERT_EQ(truncate(path.c_str(), 512 + off_t{columns} * rows * planes), 0);
}

// Each job under a limit: refused from its header when what it would hold
// (the image, its conversions, the other format's reader, the module's
// planes) exceeds the limit, and within the limit when it runs; the
// process's peak, from wait4, shows it.
TEST(ToolMemoryLimit, EachJobsPeakStaysWithinTheLimit) {
  TempDir dir;
  SparseSgi(dir.File("wide.sgi"), 15000, 15000);
  SparseSgi(dir.File("mid.sgi"), 7000, 7000);
  const tooltest::Samples gray = tooltest::Pattern(3000, 3000, 1, 255, 9);
  ASSERT_TRUE(tooltest::WritePng(dir.File("interlaced.png"), gray, 0 /* gray */, 8, {}, {}, true));
  // 3000 x 3000 RGB: to gray, the image (25.7 MiB) and its gray plane are
  // less than the image and the reader's copy of the whole interlaced
  // image (51.5 MiB).
  ASSERT_TRUE(tooltest::WritePng(dir.File("interlaced-rgb.png"),
                                 tooltest::Pattern(3000, 3000, 3, 255, 4), 2 /* RGB */, 8, {}, {},
                                 true));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint64_t limit;
    int exitCode;
  };
  const Case cases[] = {
      {"gray to RGBA 16-bit",
       {"decode", "--channels", "rgba", "--depth", "16", dir.File("wide.sgi"), dir.File("o.png")},
       uint64_t{512} << 20,
       1},
      {"a decode that fits", {"decode", dir.File("mid.sgi"), dir.File("o.pam")}, 100 << 20, 0},
      {"an interlaced PNG", {"encode", dir.File("interlaced.png"), dir.File("o.sgi")}, 20 << 20, 1},
      {"an interlaced PNG that fits",
       {"encode", dir.File("interlaced.png"), dir.File("o.sgi")},
       40 << 20,
       0},
      {"an interlaced RGB PNG to gray",
       {"encode", "--channels", "gray", dir.File("interlaced-rgb.png"), dir.File("o.sgi")},
       45 << 20,
       1},
      {"an interlaced PNG to RGBA 16-bit",
       {"encode", "--channels", "rgba", "--depth", "16", dir.File("interlaced.png"),
        dir.File("o.sgi")},
       100 << 20,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.args[0], "-q", "--max-memory", std::to_string(c.limit)};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const Measured m = RunMeasured(args);
    EXPECT_EQ(m.exitCode, c.exitCode) << m.err;
    if (c.exitCode != 0) {
      EXPECT_NE(m.err.find("too large"), std::string::npos) << m.err;
    }
    if (PeaksTell) {
      EXPECT_LE(m.selfPeak, c.limit + ProcessBase);
    }
  }
}

// Runs sgitool with one module thread (so that its threads' stacks do not
// count) under an address-space limit set in the child alone (the test
// process itself may hold more); its exit status and stderr.
RunResult RunWithinAddressSpace(const std::vector<std::string>& args, rlim_t bytes) {
  RunResult r;
  TempDir capture;
  const std::string errPath = capture.File("err");
  std::vector<std::string> all = {SGITOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"SGI_THREADS=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("SGI_THREADS=", 0) != 0) env.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe after a fork until the exec.
    const rlimit limit = {bytes, bytes};
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0 ||
        setrlimit(RLIMIT_AS, &limit) != 0)
      _exit(127);
    execve(SGITOOL_PATH, argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::vector<uint8_t> err = ReadBytes(errPath);
  r.err.assign(err.begin(), err.end());
  return r;
}

// A decode writes its output while the module's buffer holds the last
// plane, so it holds the image once: 8192 x 8192 RGB (192 MiB) decodes in
// an address space of the image and 40 MiB for the program, its libraries
// and the output's buffers, which a copy of the last plane beside the
// module's (64 MiB more) would not fit. Within the image alone, the
// module's plane and sgitool's first copy fit and the second does not:
// said in words, in one line, nothing written.
TEST(ToolMemoryLimit, ADecodeHoldsTheImageOnce) {
  if (!PeaksTell) GTEST_SKIP() << "the sanitizer reserves address space of its own";
  TempDir dir;
  SparseSgi(dir.File("big.sgi"), 8192, 8192, 3);
  const rlim_t image = rlim_t{8192} * 8192 * 3;
  const RunResult fits =
      RunWithinAddressSpace({"decode", "-q", "--to", "pam", dir.File("big.sgi"), "/dev/null"},
                            image + (rlim_t{40} << 20));
  EXPECT_EQ(fits.exitCode, 0) << fits.err;
  EXPECT_EQ(fits.err, "");
  const RunResult tight = RunWithinAddressSpace(
      {"decode", "-q", "--to", "pam", dir.File("big.sgi"), dir.File("out.pam")}, image);
  EXPECT_EQ(tight.exitCode, 1);
  EXPECT_EQ(tight.err, "sgitool: cannot read " + dir.File("big.sgi") +
                           ": not enough memory for the image's planes\n");
  EXPECT_FALSE(testsupport::FileExists(dir.File("out.pam")));
}

// A batch's jobs share one budget: with -j 4, four jobs of which only one
// fits at a time run one after another, and the whole process tree never
// holds more than the budget (and what each process holds anyway).
TEST(ToolMemoryLimit, ABatchsJobsRunWhileTheirNeedsFitTogether) {
  if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "no /proc";
  TempDir dir;
  std::vector<std::string> args = {"decode",        "-q",   "-j", "4", "--max-memory", "150M", "-o",
                                   dir.File("out"), "--to", "pam"};
  for (int i = 0; i < 4; ++i) {
    const std::string name = dir.File("in" + std::to_string(i) + ".sgi");
    // Needs 80.1 MiB each: two of its planes held while the module's
    // plane holds the third.
    SparseSgi(name, 5600, 5000, 3);
    args.push_back(name);
  }
  const Measured m = RunMeasured(args);
  EXPECT_EQ(m.exitCode, 0) << m.err;
  EXPECT_EQ(tooltest::ListFolder(dir.File("out")).size(), 4u);
  EXPECT_GT(m.treeSeen, uint64_t{0});
  if (PeaksTell) {
    EXPECT_LE(m.treeSeen, (uint64_t{150} << 20) + 5 * ProcessBase);
    EXPECT_LE(m.treeSeen, uint64_t{2} * (uint64_t{80} << 20)) << "two jobs ran at once";
  }
}

// What a job counts, in bytes, from its refusal at a limit of one byte
// ("needs 97.5 MiB"): rounded up to the words' last digit.
uint64_t CountOf(const std::vector<std::string>& job) {
  std::vector<std::string> args = {job[0], "--max-memory", "1"};
  args.insert(args.end(), job.begin() + 1, job.end());
  const RunResult r = RunTool(args);
  const size_t at = r.err.find(" needs ");
  if (at == std::string::npos) return 0;
  const double value = std::strtod(r.err.c_str() + at + 7, nullptr);
  const std::string unit = r.err.substr(r.err.find(' ', at + 7) + 1, 3);
  const double scale = unit == "GiB" ? double(1 << 30) : unit == "MiB" ? double(1 << 20) : 1024.0;
  return static_cast<uint64_t>((value + 0.1) * scale);
}

// Jobs of every shape a decode takes, to every output format: each admitted
// at what it counts peaks within that and what the process holds anyway.
// The output's writer is counted: a many-plane image's rows (width x
// planes samples each) and PNG's and TIFF's bands on every thread.
TEST(ToolMemoryLimit, ADecodesPeakStaysWithinItsCount) {
  if (!PeaksTell) GTEST_SKIP() << "resident memory says little under the sanitizer";
  TempDir dir;
  SparseSgi(dir.File("wide.sgi"), 2000, 1, 32767);
  SparseSgi(dir.File("tall.sgi"), 1, 2000, 32767);
  // Run-length files of noise, 8-bit RGBA and 16-bit RGB.
  std::mt19937 random(3);
  for (const int bpc : {1, 2}) {
    testsupport::HeaderFields f;
    f.bpc = static_cast<uint8_t>(bpc);
    f.xsize = 3000;
    f.ysize = 3000;
    f.zsize = bpc == 1 ? 4 : 3;
    f.pixmax = bpc == 1 ? 255 : 65535;
    std::vector<uint8_t> bytes = testsupport::MakeHeader(f);
    const size_t header = bytes.size();
    bytes.resize(header + size_t{3000} * 3000 * f.zsize * bpc);
    for (size_t i = header; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(random() >> 11);
    ASSERT_TRUE(WriteBytes(dir.File("v.sgi"), bytes));
    const std::string name = bpc == 1 ? "rgba8.sgi" : "rgb16.sgi";
    ASSERT_EQ(RunTool({"encode", "-q", dir.File("v.sgi"), dir.File(name)}).exitCode, 0);
  }
  struct Case {
    const char* input;
    const char* format;
    const char* channels = nullptr;  // a change of the planes, made beside the read's blocks
  };
  const Case cases[] = {
      {"wide.sgi", "pam"},
      {"wide.sgi", "tiff"},
      {"tall.sgi", "pam"},
      {"rgba8.sgi", "png"},
      {"rgba8.sgi", "pam"},
      {"rgba8.sgi", "tiff"},
      {"rgb16.sgi", "png"},
      {"rgb16.sgi", "tiff"},
      {"rgb16.sgi", "jpeg"},
      {"rgb16.sgi", "pam", "rgba"},
      {"rgba8.sgi", "pam", "gray-alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.format +
                 (c.channels != nullptr ? std::string(" as ") + c.channels : std::string()));
    std::vector<std::string> job = {"decode", dir.File(c.input), "-", "--to", c.format};
    if (std::string(c.format) == "jpeg") job.insert(job.begin() + 1, {"--depth", "8"});
    if (c.channels != nullptr) job.insert(job.begin() + 1, {"--channels", c.channels});
    const uint64_t count = CountOf(job);
    ASSERT_GT(count, uint64_t{0});
    std::vector<std::string> args = {"decode", "-q", "--max-memory", std::to_string(count)};
    args.insert(args.end(), job.begin() + 1, job.end());
    // The standard output to /dev/null: RunMeasured gives it that.
    const Measured m = RunMeasured(args);
    EXPECT_EQ(m.exitCode, 0) << m.err;
    EXPECT_LE(m.selfPeak, count + ProcessBase)
        << "peak " << (m.selfPeak >> 20) << " MiB, counted " << (count >> 20) << " MiB";
  }
}

}  // namespace

#endif
