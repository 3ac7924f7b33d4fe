// The host extension, through the module loaded the way a host loads it: a
// host that asks for stored samples gets its 16-bit samples in the file as
// they are, with its range as pixmax; every other host, and every host's
// other operations, get the module's host range exactly as before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

namespace {

using refhost::Host;
using Bytes = std::vector<uint8_t>;

// A one-row 16-bit gray image of these host-order samples, written by host
// to a file of dir; the file's bytes.
Bytes Write16(Host& host, const testsupport::TempDir& dir, const std::vector<uint16_t>& samples,
              bool runLength) {
  const std::string path = dir.File("out.sgi");
  if (!host.OpenWrite(path)) return {};
  host.SetCompression(runLength);
  refhost::Image image;
  image.mode = ModeGray16;
  image.rows = 1;
  image.cols = static_cast<int16_t>(samples.size());
  image.depth = 16;
  image.planes = 1;
  image.planeData.emplace_back(samples.size() * 2);
  std::memcpy(image.planeData[0].data(), samples.data(), samples.size() * 2);
  EXPECT_EQ(host.WriteImage(image), ResultOk);
  host.CloseFile();
  return testsupport::ReadBytes(path);
}

// The samples of a one-row 16-bit file, as the file holds them (big-endian).
std::vector<uint16_t> FileSamples(const Bytes& file, size_t count) {
  std::vector<uint16_t> samples;
  const bool runLength = file[2] == 1;
  // Verbatim: after the header. Run-length here: one literal after the two
  // one-entry tables (its count word first).
  size_t at = runLength ? 512 + 8 + 2 : 512;
  for (size_t i = 0; i < count; ++i, at += 2)
    samples.push_back(static_cast<uint16_t>(file[at] << 8 | file[at + 1]));
  return samples;
}

uint32_t Pixmax(const Bytes& file) {
  return uint32_t{file[16]} << 24 | uint32_t{file[17]} << 16 | uint32_t{file[18]} << 8 | file[19];
}

TEST(HostExtension, StoredSamplesGoToTheFileAsTheyAreWithTheHostsRangeAsPixmax) {
  testsupport::TempDir dir;
  const std::vector<uint16_t> samples = {0, 1, 3, 32768, 32769, 65534};
  for (const bool runLength : {false, true}) {
    SCOPED_TRACE(runLength ? "run-length" : "verbatim");
    Host plain(testsupport::LoadedModule());
    const Bytes scaled = Write16(plain, dir, samples, runLength);
    // The host range's scaling, as every host that does not ask gets it.
    EXPECT_EQ(FileSamples(scaled, samples.size()),
              (std::vector<uint16_t>{0, 2, 6, 65535, 1, 65530}));
    EXPECT_EQ(Pixmax(scaled), 65535u);

    for (const uint32_t maximum : {0u, 65535u, 65534u}) {
      Host asking(testsupport::LoadedModule());
      asking.asks = AskStoredSamples;
      asking.storedMaximum = maximum;
      const Bytes stored = Write16(asking, dir, samples, runLength);
      EXPECT_EQ(FileSamples(stored, samples.size()), samples);
      EXPECT_EQ(Pixmax(stored), maximum == 0 ? 65535u : maximum);
      // Only the samples and pixmax differ.
      ASSERT_EQ(stored.size(), scaled.size());
      for (size_t i = 0; i < 512; ++i) {
        if (i < 16 || i >= 20) {
          ASSERT_EQ(stored[i], scaled[i]) << "byte " << i;
        }
      }
    }
  }
}

// An 8-bit write is the same whether or not the host asked.
TEST(HostExtension, EightBitWritesAreTheSameAsked) {
  testsupport::TempDir dir;
  std::vector<Bytes> files;
  for (const uint32_t asks : {0u, AskStoredSamples}) {
    Host host(testsupport::LoadedModule());
    host.asks = asks;
    host.storedMaximum = 1000;
    const std::string path = dir.File("eight.sgi");
    ASSERT_TRUE(host.OpenWrite(path));
    refhost::Image image;
    image.mode = ModeRGB;
    image.rows = 2;
    image.cols = 3;
    image.depth = 8;
    image.planes = 3;
    for (int p = 0; p < 3; ++p) image.planeData.push_back({1, 2, 3, 4, 5, static_cast<uint8_t>(p)});
    ASSERT_EQ(host.WriteImage(image), ResultOk);
    host.CloseFile();
    files.push_back(testsupport::ReadBytes(path));
  }
  EXPECT_EQ(files[0], files[1]);
}

// An ask holds for the next start of its own parameter block only: another
// block's write, the asking block's write after a new prepare, and its
// second write are all on the host range.
TEST(HostExtension, AnAskReachesOnlyTheNextStartOfItsOwnParameterBlock) {
  testsupport::TempDir dir;
  const std::vector<uint16_t> samples = {1, 3};
  const std::vector<uint16_t> scaled = {2, 6};
  Host asker(testsupport::LoadedModule());
  HostAsks ask{ExtensionAsks, sizeof(HostAsks), AskStoredSamples, 0};

  // Asked, and then another host's block writes.
  ASSERT_EQ(asker.Call(SelectorWritePrepare), ResultOk);
  ASSERT_EQ(asker.CallExtension(&ask), ResultOk);
  Host other(testsupport::LoadedModule());
  EXPECT_EQ(FileSamples(Write16(other, dir, samples, false), 2), scaled);

  // A prepare of the asking block forgets the ask it left unused, as it
  // would for a new host whose block came to the same address.
  EXPECT_EQ(FileSamples(Write16(asker, dir, samples, false), 2), scaled);

  // Asked between prepare and start: that write, and no later one.
  asker.asks = AskStoredSamples;
  EXPECT_EQ(FileSamples(Write16(asker, dir, samples, true), 2), samples);
  asker.asks = 0;
  EXPECT_EQ(FileSamples(Write16(asker, dir, samples, true), 2), scaled);
}

// Records the module does not know, or cannot take, are refused and
// change nothing; the selector with no record is refused as any other
// selector outside the host application's range.
TEST(HostExtension, RecordsItCannotTakeAreRefused) {
  Host host(testsupport::LoadedModule());
  ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
  EXPECT_EQ(host.Call(SelectorHostExtension), ResultBadParameters);  // data 0
  struct Case {
    const char* what;
    HostAsks ask;
  };
  const Case cases[] = {
      {"unknown kind", {FourCharCode('S', 'G', 'X', '?'), sizeof(HostAsks), AskStoredSamples, 0}},
      {"too small", {ExtensionAsks, sizeof(HostAsks) - 1, AskStoredSamples, 0}},
      {"unknown ask", {ExtensionAsks, sizeof(HostAsks), 4, 0}},
      {"maximum beyond 16 bits", {ExtensionAsks, sizeof(HostAsks), AskStoredSamples, 65536}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostAsks ask = c.ask;
    EXPECT_EQ(host.CallExtension(&ask), ResultBadParameters);
  }
  // A larger record of a later kind's size is taken.
  struct Larger {
    HostAsks ask;
    uint32_t more;
  } larger{{ExtensionAsks, sizeof(Larger), AskRepairs, 0}, 7};
  EXPECT_EQ(host.CallExtension(&larger), ResultOk);
}

}  // namespace
