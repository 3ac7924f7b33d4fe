// Arbitrary bytes as an SGI file: the file test, then the whole read
// sequence through the reference host, with the module linked in, plainly
// and strictly (asking for the repaired rows): both reads hand over the same
// planes with the same result, the strict one's repairs stay within the
// image's rows, and after each no handle may be left.
//
// The host refuses images whose plane buffer would exceed 64 MiB, by reading
// the header itself, so the fuzzer spends its time in the decoder rather
// than in the allocator. The module is not told: it sees only inputs within
// the cap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Sgi/host/FilterMain.h"
#include "host/RefHost.h"
#include "platform/WinFile.h"

namespace {

constexpr uint64_t LargestPlane = 64ull << 20;

uint32_t Be16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] << 8 | p[1]);
}

// The plane buffer the header asks for, as the host estimates it.
bool WithinCap(const uint8_t* data, size_t size) {
  if (size < 12) return true;
  const uint64_t bpc = data[3];
  const uint64_t xsize = Be16(data + 6);
  const uint64_t rows = Be16(data + 4) == 1 ? 1 : Be16(data + 8);
  return bpc * xsize * rows <= LargestPlane;
}

int MemoryFile() {
  static int fd = memfd_create("sgi-fuzz", 0);
  return fd;
}

// A record whose pointer bytes point nowhere: a read that fails before
// preparing it, or its finish, must not release or follow them.
std::vector<uint8_t> StaleRecord(uint8_t fill) {
  std::vector<uint8_t> record(40, fill);
  record[0] = 'S';
  record[1] = 'G';
  record[2] = '6';
  record[3] = '4';
  return record;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "ReadFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WithinCap(data, size)) return 0;
  const int fd = MemoryFile();
  Check(fd >= 0, "no memory file");
  Check(ftruncate(fd, 0) == 0, "cannot truncate the memory file");
  Check(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "cannot fill the memory file");
  Check(lseek(fd, 0, SEEK_SET) == 0, "cannot rewind the memory file");

  refhost::Host host(&FilterMain);
  host.UseFile(HandleFromDescriptor(fd));
  // Some inputs start from a stored record with stale pointer bytes.
  if (size > 0 && (data[size - 1] & 1)) host.SetStateBytes(StaleRecord(0xA5));

  host.FilterFile();
  Check(lseek(fd, 12345, SEEK_SET) == 12345, "cannot move the memory file");  // any position
  refhost::Image image;
  host.ReadImage(&image);
  Check(host.heap.liveHandles == 0, "a read left a block behind");
  // A second finish releases nothing twice.
  host.Call(SelectorReadFinish);
  Check(host.heap.liveHandles == 0, "a second finish left a block behind");
  host.ClearState();
  Check(host.heap.liveStateHandles == 0, "a state handle was left behind");

  refhost::Host strict(&FilterMain);
  strict.UseFile(HandleFromDescriptor(fd));
  strict.asks = AskRepairs;
  refhost::Image strictImage;
  const int16_t plainCode = host.failedSelector();
  strict.ReadImage(&strictImage);
  Check(strict.heap.liveHandles == 0, "a strict read left a block behind");
  Check(strict.failedSelector() == plainCode, "a strict read failed where a plain one did not");
  if (plainCode == 0)
    Check(strictImage.planeData == image.planeData, "a strict read's planes differ");
  const uint64_t rows = static_cast<uint64_t>(strictImage.rows < 0 ? 0 : strictImage.rows) *
                        static_cast<uint64_t>(strictImage.planes < 0 ? 0 : strictImage.planes);
  Check(strict.repairs.rows <= rows, "more rows repaired than the image has");
  Check(strict.repairs.rows == 0 ||
            (strict.repairs.firstPlane >= 0 && strict.repairs.firstPlane < strictImage.planes &&
             strict.repairs.firstRow >= 0 && strict.repairs.firstRow < strictImage.rows &&
             strict.repairs.firstRepair >= RepairPacketPastRow &&
             strict.repairs.firstRepair <= RepairOutsideFile),
        "the first repair lies outside the image");
  strict.ClearState();
  return 0;
}
