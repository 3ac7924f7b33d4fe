// The install rules, run for real into a fresh prefix: sgitool in bin/, the
// module and U in lib/, the man page and the bash completion under share/;
// the installed tool finds its module with an empty environment (no
// LD_LIBRARY_PATH) and converts a file both ways.
#if defined(SGITOOL_AVAILABLE) && defined(SGI_CMAKE_COMMAND)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "include/sgiimage.h"
#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Runs a program with an empty environment, output to /dev/null; its exit
// status, or -1.
int RunBare(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) == 0) {
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ToolInstall, InstalledToolRunsFromItsPrefixAlone) {
  TempDir dir;
  const std::string prefix = dir.File("prefix");
  ASSERT_EQ(RunBare({SGI_CMAKE_COMMAND, "--install", SGI_BINARY_DIR, "--prefix", prefix}), 0);
  for (const char* file :
       {"bin/sgitool", "lib/libSGI.so", "lib/libU.so", "lib/libsgiimage.so.1",
        "share/man/man1/sgitool.1", "share/bash-completion/completions/sgitool"}) {
    EXPECT_TRUE(FileExists(prefix + "/" + file)) << file;
  }
  const std::vector<uint8_t> man = ReadBytes(prefix + "/share/man/man1/sgitool.1");
  EXPECT_EQ(std::string(man.begin(), man.begin() + 12), ".TH SGITOOL ");
  EXPECT_EQ(std::string(man.begin(), man.end()).find("@VERSION@"), std::string::npos);
  // The page's header carries the version sgitool prints.
  const tooltest::RunResult version = tooltest::RunTool({"--version"});
  ASSERT_EQ(version.exitCode, 0);
  const std::string printed = version.out.substr(0, version.out.find('\n'));
  ASSERT_GT(printed.size(), std::string("sgitool ").size());
  const std::string page(man.begin(), man.end());
  EXPECT_EQ(page.substr(0, page.find('\n')),
            ".TH SGITOOL 1 \"2026\" \"" + printed + "\" \"User Commands\"");

  const tooltest::Samples image = tooltest::Pattern(9, 7, 3, 255, 2);
  ASSERT_TRUE(WriteBytes(dir.File("in.ppm"), tooltest::PnmBytes(image, false)));
  const std::string tool = prefix + "/bin/sgitool";
  ASSERT_EQ(RunBare({tool, "encode", dir.File("in.ppm"), dir.File("a.rgb")}), 0);
  ASSERT_EQ(RunBare({tool, "decode", dir.File("a.rgb"), dir.File("back.ppm")}), 0);
  tooltest::Samples back;
  ASSERT_TRUE(tooltest::ParsePnm(ReadBytes(dir.File("back.ppm")), &back));
  EXPECT_EQ(back.values, image.values);

  // The module the installed tool uses is the prefix's own, found by the
  // installed library beside itself: without it the tool fails, rather than
  // reaching back into the build tree.
  const std::string module = prefix + "/lib/libSGI.so";
  ASSERT_EQ(std::rename(module.c_str(), (module + ".away").c_str()), 0);
  EXPECT_EQ(RunBare({tool, "check", dir.File("a.rgb")}), 2);
  ASSERT_EQ(std::rename((module + ".away").c_str(), module.c_str()), 0);
  EXPECT_EQ(RunBare({tool, "check", dir.File("a.rgb")}), 0);
}

std::string Text(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// The first group of pattern in text, or "(none)".
std::string Match(const std::string& text, const char* pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string("(none)");
}

// One version, set once in the top CMakeLists.txt, wherever a version is
// told: sgitool --version, the man page, sgi_version(), the header's
// numbers, the installed pkg-config file and the installed CMake package.
TEST(ToolInstall, OneVersionEverywhere) {
  const std::string project = Match(Text(std::string(SGI_SOURCE_DIR) + "/CMakeLists.txt"),
                                    R"re(project\(\s*\w+\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+))re");
  ASSERT_NE(project, "(none)re");
  TempDir dir;
  const std::string prefix = dir.File("prefix");
  ASSERT_EQ(RunBare({SGI_CMAKE_COMMAND, "--install", SGI_BINARY_DIR, "--prefix", prefix}), 0);
  const tooltest::RunResult tool = tooltest::RunTool({"--version"});
  ASSERT_EQ(tool.exitCode, 0);
  const std::string header = std::to_string(SGIIMAGE_VERSION_MAJOR) + "." +
                             std::to_string(SGIIMAGE_VERSION_MINOR) + "." +
                             std::to_string(SGIIMAGE_VERSION_PATCH);
  const struct {
    const char* where;
    std::string version;
  } told[] = {
      {"sgitool --version", Match(tool.out, R"re(^sgitool (\S+)\n$)re")},
      {"the man page", Match(Text(prefix + "/share/man/man1/sgitool.1"),
                             R"re(^\.TH SGITOOL 1 "[^"]*" "sgitool ([^"]+)")re")},
      {"sgi_version()", sgi_version()},
      {"sgiimage.h", header},
      {"sgiimage.pc",
       Match(Text(prefix + "/lib/pkgconfig/sgiimage.pc"), R"re((?:^|\n)Version:\s*(\S+))re")},
      {"the CMake package", Match(Text(prefix + "/lib/cmake/SgiImage/SgiImageConfigVersion.cmake"),
                                  R"re(set\(PACKAGE_VERSION "([^"]+)"\))re")},
  };
  for (const auto& t : told) EXPECT_EQ(t.version, project) << t.where;
}

}  // namespace

#endif
