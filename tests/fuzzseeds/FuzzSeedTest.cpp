// Every seed of every fuzz target through that target's own checks, with the
// worker pool at its default size: a crash, a leaked block or a failed check
// ends the test as it would end the fuzzer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

#if defined(SGI_FUZZ_SEEDS)
extern "C" int ReadFuzzInput(const uint8_t* data, size_t size);
extern "C" int WriteRoundTripFuzzInput(const uint8_t* data, size_t size);
#endif

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*input)(const uint8_t*, size_t);
};

TEST(FuzzSeedTest, EverySeedPassesItsTarget) {
#if defined(SGI_FUZZ_SEEDS)
  const Target targets[] = {{"ReadFuzz", ReadFuzzInput},
                            {"WriteRoundTripFuzz", WriteRoundTripFuzzInput}};
  for (const Target& target : targets) {
    const fs::path corpus = fs::path(SGI_SOURCE_DIR) / "fuzz" / "corpus" / target.name;
    size_t seeds = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      const std::vector<uint8_t> bytes = testsupport::ReadBytes(entry.path().string());
      EXPECT_EQ(target.input(bytes.data(), bytes.size()), 0);
      ++seeds;
    }
    EXPECT_GT(seeds, 5u) << target.name;
  }
#else
  GTEST_SKIP() << "the fuzz targets use a memory file: POSIX builds only";
#endif
}

}  // namespace
