// Existing outputs replaced as cp replaces them, by the real sgitool run as
// real users (setpriv): a file the user may not write is refused and
// untouched whatever the folder allows; a replaced file keeps its owner,
// group and permission bits; one with other hard links, or whose owner the
// user cannot give a new file, or in a folder the user may not write, gets
// the new image in its own inode once the image is complete; the user's
// own file in the user's folder is renamed over as before.
#if defined(SGITOOL_AVAILABLE)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

extern char** environ;

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

constexpr uid_t Root = 0;
constexpr uid_t Nobody = 65534;  // and its group, nogroup

const std::vector<uint8_t> Earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

struct UserRun {
  int exitCode = -1;
  std::string err;
};

// sgitool run as user (through setpriv, with that user's group and no
// others), stderr captured.
UserRun RunAs(uid_t user, const std::vector<std::string>& args, const TempDir& capture) {
  std::vector<std::string> words;
  if (user != Root) {
    words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
             "--regid=" + std::to_string(user), "--clear-groups"};
  }
  words.push_back(SGITOOL_PATH);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string errPath = capture.File("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0666);
  UserRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(errPath, std::ios::binary);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

enum class Outcome {
  Refused,  // "Permission denied", the file as it was
  InPlace,  // the new image in the file's own inode
  Renamed,  // a new inode in its place
};

struct Case {
  const char* name;
  uid_t user;       // who runs sgitool
  uid_t fileOwner;  // and group
  mode_t fileMode;
  uid_t folderOwner;  // the output's folder, mode 0755
  bool hardLinked;    // the file has a second name in the folder
  Outcome outcome;
};

const Case Cases[] = {
    {"the user's own read-only file", Nobody, Nobody, 0444, Nobody, false, Outcome::Refused},
    {"root's file in the user's folder", Nobody, Root, 0644, Nobody, false, Outcome::Refused},
    {"root's writable file in the user's folder", Nobody, Root, 0666, Nobody, false,
     Outcome::InPlace},
    {"the user's file in root's folder", Nobody, Nobody, 0640, Root, false, Outcome::InPlace},
    {"the user's file with two names", Nobody, Nobody, 0640, Nobody, true, Outcome::InPlace},
    {"the user's own file", Nobody, Nobody, 0604, Nobody, false, Outcome::Renamed},
    {"nobody's file replaced by root", Root, Nobody, 0640, Root, false, Outcome::Renamed},
    {"a file with two names replaced by root", Root, Root, 0600, Root, true, Outcome::InPlace},
};

TEST(ToolReplace, AnExistingFileIsReplacedAsCpReplacesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "real users need root to set up";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const tooltest::Samples image = tooltest::Pattern(40, 30, 3, 255, 5);
  const std::string input = top.File("in.pam");
  ASSERT_TRUE(WriteBytes(input, tooltest::PnmBytes(image, true)));
  ASSERT_EQ(chmod(input.c_str(), 0644), 0);
  ASSERT_EQ(tooltest::RunTool({"encode", "-q", input, top.File("reference.sgi")}).exitCode, 0);
  const std::vector<uint8_t> expected = ReadBytes(top.File("reference.sgi"));

  for (const Case& c : Cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = top.File(std::string("f") + std::to_string(&c - Cases));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    const std::string out = folder + "/out.sgi", other = folder + "/other.sgi";
    ASSERT_TRUE(WriteBytes(out, Earlier));
    ASSERT_EQ(chown(out.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(chmod(out.c_str(), c.fileMode), 0);
    if (c.hardLinked) {
      ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    const std::vector<std::string> names = tooltest::ListFolder(folder);

    // A job that fails part way (the input cut short) changes nothing.
    const std::string cut = top.File("cut.pam");
    std::vector<uint8_t> cutBytes = tooltest::PnmBytes(image, true);
    cutBytes.resize(cutBytes.size() / 2);
    ASSERT_TRUE(WriteBytes(cut, cutBytes));
    ASSERT_EQ(chmod(cut.c_str(), 0644), 0);
    EXPECT_NE(RunAs(c.user, {"encode", "-q", cut, out}, top).exitCode, 0);
    EXPECT_EQ(ReadBytes(out), Earlier);

    const UserRun run = RunAs(c.user, {"encode", "-q", input, out}, top);
    struct stat after {};
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(tooltest::ListFolder(folder), names);
    switch (c.outcome) {
      case Outcome::Refused:
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
        EXPECT_EQ(ReadBytes(out), Earlier);
        EXPECT_EQ(after.st_ino, before.st_ino);
        break;
      case Outcome::InPlace:
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadBytes(out), expected);
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (c.hardLinked) {
          EXPECT_EQ(ReadBytes(other), expected);
        }
        break;
      case Outcome::Renamed:
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadBytes(out), expected);
        EXPECT_NE(after.st_ino, before.st_ino);
        break;
    }
  }
}

}  // namespace

#endif  // SGITOOL_AVAILABLE
