// A read the disk fails part way, worded alike at every SGI_THREADS: an ext4
// file system on a loop device of its own (root only; skipped where no
// device can be mounted) holds a verbatim image in many small extents, and
// one block of its extent tree, covering part of the first plane, is
// damaged, so reads of those bytes fail with the system's input/output
// error and every other read succeeds. Whichever thread of the module's
// pool meets the failure, sgitool says the same line.
#if defined(SGITOOL_AVAILABLE) && defined(__linux__)

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::TempDir;

// Exit status of the child when the device cannot be made here.
constexpr int NoDevice = 77;

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A verbatim RGB file of side x side photo-like samples, large enough that
// the module reads its planes in pieces on its pool.
std::vector<uint8_t> LargeVerbatim(uint32_t side) {
  tooltest::Samples image = tooltest::Pattern(side, side, 3, 255, 9);
  return tooltest::VerbatimSgi(image, 1, 255, 3);
}

// The physical block of the index entry whose leaf covers the logical
// blocks around `within`, from debugfs's extent listing; 0 for none.
uint64_t LeafCovering(const std::string& listing, uint64_t within) {
  std::istringstream lines(listing);
  std::string line;
  int depth = -1;
  while (std::getline(lines, line)) {
    int level = 0, levels = 0;
    unsigned long long first = 0, last = 0, physical = 0;
    if (std::sscanf(line.c_str(), " %d/ %d %*d/ %*d %llu - %llu %llu", &level, &levels, &first,
                    &last, &physical) != 5)
      continue;
    if (depth < 0) depth = levels;
    if (level == depth - 1 && first <= within && within <= last) return physical;
  }
  return 0;
}

// In a mount namespace of its own: the damaged device, then sgitool's words
// for a decode at each count, several times, into results ("count<TAB>
// line" a run).
int DamagedDeviceRuns(const std::string& dir, const std::string& results) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return NoDevice;
  const std::vector<uint8_t> file = LargeVerbatim(4096);
  const std::string image = dir + "/ext4.img", folder = dir + "/device";
  const uint64_t blocks = file.size() / 4096 + 1;
  if (!Run("mkdir -p " + folder) ||
      !Run("truncate -s " + std::to_string(3 * file.size() + (8 << 20)) + " " + image) ||
      !Run("mkfs.ext4 -q -F -b 4096 " + image) || !Run("mount -o loop " + image + " " + folder))
    return NoDevice;
  // Free space in single blocks, so the file takes many small extents and
  // its extent tree leaves of its own.
  bool made = Run("mkdir " + folder + "/fill");
  for (uint64_t i = 0; made && i < 2 * blocks + 256; ++i) {
    std::ofstream(folder + "/fill/" + std::to_string(i)) << std::string(4096, '\0');
  }
  made = made && Run("sync");
  for (uint64_t i = 0; made && i < 2 * blocks + 256; i += 2) {
    std::remove((folder + "/fill/" + std::to_string(i)).c_str());
  }
  made = made && Run("sync") && testsupport::WriteBytes(folder + "/f.sgi", file) && Run("sync");
  Run("umount " + folder);
  if (!made) return NoDevice;
  // A leaf in the middle of the first plane: bytes before and after it read.
  const uint64_t leaf =
      LeafCovering(Output("debugfs -R 'ex /f.sgi' " + image + " 2>/dev/null"), blocks / 6);
  if (leaf == 0) return NoDevice;
  const int fd = open(image.c_str(), O_WRONLY);
  const uint8_t damage[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (fd < 0 || pwrite(fd, damage, 4, static_cast<off_t>(leaf * 4096 + 40)) != 4) return NoDevice;
  close(fd);
  if (!Run("mount -o loop,ro " + image + " " + folder)) return NoDevice;
  std::ofstream out(results);
  for (const char* threads : {"1", "2", "4", "8", ""}) {
    for (int run = 0; run < 10; ++run) {
      tooltest::RunSetup setup;
      if (*threads != '\0') setup.environment.push_back(std::string("SGI_THREADS=") + threads);
      const tooltest::RunResult r =
          tooltest::RunToolWith({"decode", "-q", folder + "/f.sgi", dir + "/out.pam"}, setup);
      std::string line = r.err.substr(0, r.err.find('\n'));
      out << (*threads != '\0' ? threads : "all") << '\t' << r.exitCode << ' ' << line << '\n';
    }
  }
  out.close();
  Run("umount " + folder);
  return 0;
}

TEST(ReadError, ADiskFailingPartWayIsWordedAlikeAtEveryThreadCount) {
  TempDir dir;
  const std::string results = dir.File("results.txt");
  const pid_t child = fork();
  if (child == 0) _exit(DamagedDeviceRuns(dir.path(), results));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == NoDevice) GTEST_SKIP() << "no ext4 device can be mounted here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(results);
  std::string line;
  std::map<std::string, int> seen;
  while (std::getline(in, line)) {
    const std::string words = line.substr(line.find('\t') + 1);
    EXPECT_NE(words.find("Input/output error"), std::string::npos) << line;
    EXPECT_EQ(words.rfind("1 ", 0), 0u) << line;
    ++seen[words];
  }
  EXPECT_EQ(seen.size(), 1u) << "the failure is worded " << seen.size() << " ways";
}

}  // namespace

#endif
