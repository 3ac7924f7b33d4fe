// Arbitrary bytes as an image the host hands the module: the module writes
// it into a file, reads the file back, and the planes must be what the host
// delivered (8-bit) or their scaled values (16-bit). Some inputs make one of
// the host's allocations fail instead; then only the cleanup is checked.
// After each input no handle may be left.
//
//   byte 0  bits 0-1 planes - 1, bit 2 16-bit, bit 3 verbatim, bits 4-6 the
//           run length each later byte stands for, minus 1, bit 7 fault
//   byte 1  rows - 1 (1..32)
//   byte 2  columns - 1 (1..256)
//   byte 3  which allocation fails, when bit 7 of byte 0 is set; else its
//           low four bits all set make the image 128 times as tall (up to
//           4096 rows) and of one plane, large enough to be packed across
//           the worker pool (1 input in 16: they are slow)
//   rest    the samples, cycled; for 16 bits two bytes a sample
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Sgi/host/FilterMain.h"
#include "host/RefHost.h"
#include "platform/WinFile.h"

namespace {

int MemoryFile() {
  static int fd = memfd_create("sgi-write-fuzz", 0);
  return fd;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "WriteRoundTripFuzz: %s\n", what);
  std::abort();
}

uint16_t Scaled(uint16_t v) {
  return static_cast<uint16_t>((v * 65535u + 16384u) >> 15);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;

  const bool wide = (data[0] & 4) != 0;
  const bool runLength = (data[0] & 8) == 0;
  const size_t runOf = static_cast<size_t>((data[0] >> 4) & 7) + 1;
  const bool fault = (data[0] & 0x80) != 0;
  const bool tall = !fault && (data[3] & 0x0F) == 0x0F;
  const int planes = tall ? 1 : (data[0] & 3) + 1;
  const int rows = (data[1] % 32 + 1) * (tall ? 128 : 1);
  const int cols = data[2] + 1;
  const uint8_t* samples = data + 4;
  const size_t sampleBytes = size - 4;

  refhost::Image image;
  image.mode = wide ? (planes >= 3 ? ModeRGB16 : ModeGray16) : (planes >= 3 ? ModeRGB : ModeGray);
  image.rows = static_cast<int16_t>(rows);
  image.cols = static_cast<int16_t>(cols);
  image.depth = wide ? 16 : 8;
  image.planes = static_cast<int16_t>(planes);
  image.rowStride = cols * (wide ? 2 : 1);
  image.planeData.resize(planes);
  const size_t unit = wide ? 2 : 1;
  size_t k = 0;
  for (auto& plane : image.planeData) {
    plane.resize(static_cast<size_t>(rows) * image.rowStride);
    for (size_t at = 0; at < plane.size(); at += unit, ++k) {
      if (sampleBytes < unit) {
        std::memset(plane.data() + at, 0, unit);
        continue;
      }
      const size_t from = (k / runOf) % (sampleBytes / unit) * unit;
      std::memcpy(plane.data() + at, samples + from, unit);
    }
  }

  const int fd = MemoryFile();
  Check(fd >= 0, "no memory file");
  Check(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0, "cannot reset the memory file");

  refhost::Host host(&FilterMain);
  host.UseFile(HandleFromDescriptor(fd));
  host.SetCompression(runLength);
  if (fault) host.faults.failAllocateAt = data[3] % 8 + 1;
  const int16_t written = host.WriteImage(image);
  Check(host.heap.liveHandles == 0, "a write left a block behind");
  if (fault) {
    Check(written == ResultOk || written == ResultOutOfMemory,
          "an allocation failure reported otherwise");
    return 0;
  }
  Check(written == ResultOk, "a write of a valid image failed");

  Check(lseek(fd, 0, SEEK_SET) == 0, "cannot rewind the memory file");
  refhost::Host reader(&FilterMain);
  reader.UseFile(HandleFromDescriptor(fd));
  refhost::Image back;
  const int16_t read = reader.ReadImage(&back);
  Check(reader.heap.liveHandles == 0, "a read left a block behind");
  Check(read == ResultOk, "the module cannot read what it wrote");
  Check(
      back.rows == rows && back.cols == cols && back.planes == planes && back.depth == image.depth,
      "the read describes another image");
  Check(back.planeData.size() == static_cast<size_t>(planes),
        "the read handed over too few planes");
  for (int p = 0; p < planes; ++p) {
    const auto& sent = image.planeData[p];
    const auto& got = back.planeData[p];
    Check(got.size() == sent.size(), "a plane of another size");
    for (size_t at = 0; at < sent.size(); at += unit) {
      if (wide) {
        uint16_t a, b;
        std::memcpy(&a, sent.data() + at, 2);
        std::memcpy(&b, got.data() + at, 2);
        Check(b == Scaled(a), "a 16-bit sample changed");
      } else {
        Check(got[at] == sent[at], "an 8-bit sample changed");
      }
    }
  }
  return 0;
}
