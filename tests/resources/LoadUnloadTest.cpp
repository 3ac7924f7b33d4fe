// Loading the module and unloading it again, without a call of FilterMain:
// nothing is allocated through the host and no file is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "host/RefHost.h"
#include "platform/WinFile.h"
#include "tests/support/TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

namespace fs = std::filesystem;

// Copies the module and its U library into a temporary directory, then loads and unloads the copy
// while a host is active with a file open. Counters, file position and directory listing taken
// around that step must show no change. Sibling locates the U library beside the built module, and
// StillLoaded asks the system's loader whether the copy is still in the process.
std::string Sibling(const std::string& name) {
  const std::string module = refhost::DefaultModulePath();
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, leaving the bare name.
  return module.substr(0, module.find_last_of("\\/") + 1) + name;
}

// Entries are name:size, so added, removed or resized files show up; a change that keeps the size
// does not, which is why the image's bytes are compared separately.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string() + ":" +
                 std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
  }
  return names;
}

bool StillLoaded(const std::string& path) {
#if defined(_WIN32)
  return GetModuleHandleA(path.c_str()) != nullptr;
#else
  // RTLD_NOLOAD loads nothing, but a handle it returns counts as one more reference. Without the
  // dlclose the check itself would keep the module loaded.
  void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (again) dlclose(again);
  return again != nullptr;
#endif
}

TEST(LoadUnload, AllocatesNothingAndTouchesNoFile) {
  // A private copy, so this process really loads and unloads it.
  testsupport::TempDir dir;
#if defined(_WIN32)
  const std::string module = dir.File("SGI.dll");
  const char* const utility = "U.dll";
#else
  const std::string module = dir.File("libSGI.so");
  const char* const utility = "libU.so";
#endif
  ASSERT_TRUE(
      testsupport::WriteBytes(module, testsupport::ReadBytes(refhost::DefaultModulePath())));
  ASSERT_TRUE(testsupport::WriteBytes(dir.File(utility), testsupport::ReadBytes(Sibling(utility))));
  const std::string image = dir.File("image.sgi");
  const std::vector<uint8_t> content = testsupport::MakeHeader({});
  ASSERT_TRUE(testsupport::WriteBytes(image, content));

  // A host with a file open, at a position of its choosing.
  refhost::Host host(static_cast<FilterMainProc>(nullptr));
  ASSERT_TRUE(host.OpenRead(image));
  // Neither the start nor the end, so a rewind or a read by the module would show.
  ASSERT_EQ(SetFilePointer(static_cast<HANDLE>(host.file()), 7, nullptr, FILE_BEGIN), 7u);
  host.MakeActive();
  // Comes after the setup, so the counts below cover only loading and unloading.
  host.ResetCounters();
  const auto before = Listing(dir.path());

  {
    // Leaving this block destroys loaded, which has to unload the module before the next check.
    std::string error;
    auto loaded = refhost::Module::Load(module, &error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_NE(loaded->entry(), nullptr);
    EXPECT_TRUE(StillLoaded(module));
  }
  EXPECT_FALSE(StillLoaded(module));

  EXPECT_EQ(host.heap.allocateCalls, 0);
  EXPECT_EQ(host.heap.stateAllocCalls, 0);
  EXPECT_EQ(host.heap.liveHandles, 0);
  EXPECT_EQ(host.testAbortCalls, 0);
  EXPECT_TRUE(host.progress.empty());
  EXPECT_EQ(SetFilePointer(static_cast<HANDLE>(host.file()), 0, nullptr, FILE_CURRENT), 7u);
  host.CloseFile();
  EXPECT_EQ(Listing(dir.path()), before);
  EXPECT_EQ(testsupport::ReadBytes(image), content);
}

}  // namespace
