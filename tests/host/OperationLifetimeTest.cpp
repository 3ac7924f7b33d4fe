// What the module keeps of an operation and for how long, through the loaded
// module: a host that throws away its parameter block and handle suite after
// a failed read is never called through them again; a finish clears only the
// record fields that name its own blocks; a continue goes on only while each
// of the record's four pointer fields names its block; and, in builds that
// check it, two phase calls at once stop the process.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sgi/host/FilterMain.h"
#include "Sgi/host/Operations.h"
#include "Sgi/host/SgiState.h"
#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using refhost::Host;
using refhost::Image;

Image GrayImage(int16_t rows, int16_t cols, int seed) {
  Image image;
  image.mode = ModeGray;
  image.rows = rows;
  image.cols = cols;
  image.planes = 1;
  image.depth = 8;
  image.rowStride = cols;
  Bytes plane(static_cast<size_t>(rows) * cols);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(seed + i / 3);
  image.planeData.push_back(plane);
  return image;
}

void StoreImage(const std::string& path, const Image& image, bool runLength) {
  Host host(testsupport::LoadedModule());
  host.SetCompression(runLength);
  ASSERT_TRUE(host.OpenWrite(path));
  ASSERT_EQ(host.WriteImage(image), ResultOk);
  host.CloseFile();
}

// A parameter block and handle suite in pages of their own, which the host
// makes inaccessible once it is done with them: any later use by the module
// faults. The pages are never given back, so no later block can land there.
struct Discarded {
  FormatParams params;
  HandleSuite suite;
};

Discarded* NewDiscardable() {
#if defined(_WIN32)
  void* at = VirtualAlloc(nullptr, sizeof(Discarded), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  void* at =
      mmap(nullptr, sizeof(Discarded), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) at = nullptr;
#endif
  return static_cast<Discarded*>(at);
}

void Discard(Discarded* pages) {
#if defined(_WIN32)
  DWORD before = 0;
  ASSERT_TRUE(VirtualProtect(pages, sizeof(Discarded), PAGE_NOACCESS, &before));
#else
  ASSERT_EQ(mprotect(pages, sizeof(Discarded), PROT_NONE), 0);
#endif
}

// What a host does with an operation's leftovers when it drops a document:
// the blocks the record names and the state handle go back to the host.
void DropDocument(Host* host, FormatParams* params) {
  host->MakeActive();
  SgiState* state = params->stateHandle ? static_cast<SgiState*>(*params->stateHandle) : nullptr;
  if (state != nullptr) {
    for (const size_t offset : {offsetof(SgiState, planeBuffer), offsetof(SgiState, startTable),
                                offsetof(SgiState, lengthTable), offsetof(SgiState, packedData)}) {
      void* block = nullptr;
      std::memcpy(&block, reinterpret_cast<uint8_t*>(state) + offset, sizeof(block));
      if (block == nullptr) continue;
      HostHandle handle = nullptr;
      std::memcpy(&handle, static_cast<uint8_t*>(block) - 8, sizeof(handle));
      Host::Release(handle);
    }
  }
  Host::FreeState(params->stateHandle);
  params->stateHandle = nullptr;
}

// Reads that each fail in their continue (the file grew since the start:
// its tables no longer describe it), each host then throwing its parameter
// block and suite away without a finish. As many reads again as the module
// keeps notes for, and more: the next read succeeds, and no call touched a
// discarded page (it would fault).
TEST(OperationLifetime, HostsThatDiscardTheirBlockAfterAFailedReadAreNotCalledAgain) {
  testsupport::TempDir dir;
  const Image image = GrayImage(4, 9, 20);
  const std::string good = dir.File("good.sgi");
  StoreImage(good, image, true);
  for (const int count : {OperationSlots, 20}) {
    SCOPED_TRACE(count);
    const std::string growing = dir.File("growing-" + std::to_string(count) + ".sgi");
    StoreImage(growing, image, true);
    for (int i = 0; i < count; ++i) {
      Host host(testsupport::LoadedModule());
      ASSERT_TRUE(host.OpenRead(growing));
      Discarded* const pages = NewDiscardable();
      ASSERT_NE(pages, nullptr);
      pages->suite = *host.params().memorySuite;
      pages->params = host.params();
      pages->params.memorySuite = &pages->suite;
      FormatParams* const params = &pages->params;
      ASSERT_EQ(host.CallWith(SelectorReadPrepare, params), ResultOk);
      ASSERT_EQ(host.CallWith(SelectorReadStart, params), ResultOk) << "read " << i;
      { std::ofstream(growing, std::ios::binary | std::ios::app).put('\0'); }
      ASSERT_EQ(host.CallWith(SelectorReadContinue, params), ResultCannotRead) << "read " << i;
      DropDocument(&host, params);
      EXPECT_EQ(host.heap.liveHandles, 0);
      Discard(pages);
    }
    Host host(testsupport::LoadedModule());
    ASSERT_TRUE(host.OpenRead(good));
    Image read;
    ASSERT_EQ(host.ReadImage(&read), ResultOk);
    EXPECT_EQ(read.planeData, image.planeData);
    EXPECT_EQ(host.heap.liveHandles, 0);
  }
}

// A handle suite over the reference host's that knows the handles it gave
// out, and refuses (and counts) the release of any other.
std::vector<HostHandle> givenOut;
int foreignReleases = 0;
HostHandle CountedAllocate(uint32_t size) {
  const HostHandle handle = Host::Allocate(size);
  if (handle != nullptr) givenOut.push_back(handle);
  return handle;
}
void CountedRelease(HostHandle handle) {
  for (HostHandle& h : givenOut) {
    if (h == handle) {
      h = nullptr;
      Host::Release(handle);
      return;
    }
  }
  ++foreignReleases;
}

// One parameter block in one place, used by one host after another: each
// read fails in its continue and its host drops the document (giving back
// its blocks itself) without a finish; the next host's block lies at the
// same address, with a suite of its own. No start releases the dropped
// read's blocks through the new suite, and each new read succeeds.
TEST(OperationLifetime, NewHostAtADroppedHostsAddressKeepsItsOwnSuite) {
  testsupport::TempDir dir;
  const Image image = GrayImage(4, 9, 20);
  const std::string growing = dir.File("growing.sgi");
  const std::string good = dir.File("good.sgi");
  StoreImage(good, image, true);
  foreignReleases = 0;
  auto place = std::make_unique<Discarded>();
  for (int i = 0; i < 2 * OperationSlots; ++i) {
    SCOPED_TRACE(i);
    StoreImage(growing, image, true);
    Host host(testsupport::LoadedModule());
    ASSERT_TRUE(host.OpenRead(i % 2 == 0 ? growing : good));
    givenOut.clear();
    place->suite =
        HandleSuite{nullptr, CountedAllocate, CountedRelease, Host::SizeOf, Host::Resize};
    place->params = host.params();
    place->params.memorySuite = &place->suite;
    FormatParams* const params = &place->params;
    ASSERT_EQ(host.CallWith(SelectorReadPrepare, params), ResultOk);
    ASSERT_EQ(host.CallWith(SelectorReadStart, params), ResultOk);
    EXPECT_EQ(foreignReleases, 0) << "a dropped read's blocks went to a new host's suite";
    if (i % 2 == 0) {
      { std::ofstream(growing, std::ios::binary | std::ios::app).put('\0'); }
      ASSERT_EQ(host.CallWith(SelectorReadContinue, params), ResultCannotRead);
      DropDocument(&host, params);
      EXPECT_EQ(host.heap.liveHandles, 0);
      continue;
    }
    ASSERT_EQ(host.CallWith(SelectorReadContinue, params), ResultOk);
    EXPECT_EQ(std::memcmp(params->data, image.planeData[0].data(), image.planeData[0].size()), 0);
    ASSERT_EQ(host.CallWith(SelectorReadContinue, params), ResultOk);
    EXPECT_EQ(params->data, nullptr);
    EXPECT_EQ(host.CallWith(SelectorReadFinish, params), ResultOk);
    EXPECT_EQ(host.heap.liveHandles, 0);
    Host::FreeState(params->stateHandle);
  }
  EXPECT_EQ(foreignReleases, 0);
}

// A host's read or write fails in its continue (the file grew since the
// start; the user cancelled) and the host drops the document without a
// finish, giving back its blocks itself. A new host's parameter block then
// lies at the same address, with a suite of its own elsewhere, and its first
// call there is a finish, or a prepare and a finish: none of the dropped
// operation's blocks reaches the new suite. The dropped host's own finish,
// had it come, releases all of them.
TEST(OperationLifetime, FinishOfANewHostAtADroppedHostsAddressReleasesNothing) {
  testsupport::TempDir dir;
  const Image image = GrayImage(4, 9, 20);
  struct Case {
    const char* name;
    bool write;
    bool sameHost;  // the dropped host's own finish, as a control
    bool prepareFirst;
  };
  const Case cases[] = {
      {"read, finish first", false, false, false},
      {"read, prepare then finish", false, false, true},
      {"write, finish first", true, false, false},
      {"write, prepare then finish", true, false, true},
      {"read, its own host's finish", false, true, false},
      {"write, its own host's finish", true, true, false},
  };
  auto place = std::make_unique<Discarded>();
  auto ownSuite = std::make_unique<HandleSuite>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("file.sgi");
    StoreImage(path, GrayImage(4, 9, 20), true);
    foreignReleases = 0;
    givenOut.clear();
    Host dropped(testsupport::LoadedModule());
    place->suite =
        HandleSuite{nullptr, CountedAllocate, CountedRelease, Host::SizeOf, Host::Resize};
    if (c.write) {
      dropped.SetCompression(true);
      ASSERT_TRUE(dropped.OpenWrite(path));
    } else {
      ASSERT_TRUE(dropped.OpenRead(path));
    }
    place->params = dropped.params();
    place->params.memorySuite = &place->suite;
    // The record (a run-length one for the write) goes with the block.
    dropped.params().stateHandle = nullptr;
    FormatParams* const params = &place->params;
    if (c.write) {
      params->imageMode = ModeGray;
      params->imageRows = image.rows;
      params->imageCols = image.cols;
      params->depth = 8;
      params->planes = 2;
      ASSERT_EQ(dropped.CallWith(SelectorWritePrepare, params), ResultOk);
      ASSERT_EQ(dropped.CallWith(SelectorWriteStart, params), ResultOk);
      std::memcpy(params->data, image.planeData[0].data(), image.planeData[0].size());
      dropped.faults.abortAfterPlane = 1;
      ASSERT_EQ(dropped.CallWith(SelectorWriteContinue, params), ResultCancelled);
    } else {
      ASSERT_EQ(dropped.CallWith(SelectorReadPrepare, params), ResultOk);
      ASSERT_EQ(dropped.CallWith(SelectorReadStart, params), ResultOk);
      { std::ofstream(path, std::ios::binary | std::ios::app).put('\0'); }
      ASSERT_EQ(dropped.CallWith(SelectorReadContinue, params), ResultCannotRead);
    }
    const int16_t finish = c.write ? SelectorWriteFinish : SelectorReadFinish;
    if (c.sameHost) {
      EXPECT_EQ(dropped.CallWith(finish, params), ResultOk);
      EXPECT_EQ(dropped.heap.liveHandles, 0) << "the host's own finish left blocks";
      EXPECT_EQ(foreignReleases, 0);
      Host::FreeState(params->stateHandle);
      continue;
    }
    DropDocument(&dropped, params);
    ASSERT_EQ(dropped.heap.liveHandles, 0);

    givenOut.clear();
    Host fresh(testsupport::LoadedModule());
    ASSERT_TRUE(fresh.OpenRead(path));
    *ownSuite = HandleSuite{nullptr, CountedAllocate, CountedRelease, Host::SizeOf, Host::Resize};
    place->params = fresh.params();
    place->params.memorySuite = ownSuite.get();
    if (c.prepareFirst) {
      const int16_t prepare = c.write ? SelectorWritePrepare : SelectorReadPrepare;
      ASSERT_EQ(fresh.CallWith(prepare, params), ResultOk);
    }
    EXPECT_EQ(fresh.CallWith(finish, params), ResultOk);
    EXPECT_EQ(foreignReleases, 0) << "the dropped host's blocks went to the new host's suite";
    EXPECT_EQ(fresh.heap.releaseCalls, 0);
    // The new host's own read at that address goes as any other.
    StoreImage(path, image, true);
    ASSERT_TRUE(fresh.OpenRead(path));
    place->params.fileHandle = fresh.params().fileHandle;
    ASSERT_EQ(fresh.CallWith(SelectorReadPrepare, params), ResultOk);
    ASSERT_EQ(fresh.CallWith(SelectorReadStart, params), ResultOk);
    ASSERT_EQ(fresh.CallWith(SelectorReadContinue, params), ResultOk);
    EXPECT_EQ(std::memcmp(params->data, image.planeData[0].data(), image.planeData[0].size()), 0);
    ASSERT_EQ(fresh.CallWith(SelectorReadContinue, params), ResultOk);
    EXPECT_EQ(fresh.CallWith(SelectorReadFinish, params), ResultOk);
    EXPECT_EQ(foreignReleases, 0);
    EXPECT_EQ(fresh.heap.liveHandles, 0);
    Host::FreeState(params->stateHandle);
  }
}

void* FieldOf(const Bytes& record, size_t offset) {
  void* value = nullptr;
  std::memcpy(&value, record.data() + offset, sizeof(value));
  return value;
}

void SetField(Bytes* record, size_t offset, void* value) {
  std::memcpy(record->data() + offset, &value, sizeof(value));
}

constexpr size_t kFields[] = {offsetof(SgiState, planeBuffer), offsetof(SgiState, startTable),
                              offsetof(SgiState, lengthTable), offsetof(SgiState, packedData)};

const char* FieldName(size_t offset) {
  switch (offset) {
    case offsetof(SgiState, planeBuffer):
      return "planeBuffer";
    case offsetof(SgiState, startTable):
      return "startTable";
    case offsetof(SgiState, lengthTable):
      return "lengthTable";
    default:
      return "packedData";
  }
}

// A run-length read (three blocks) or write (four) in progress up to its
// first continue; the record as it stands.
struct Started {
  Host host{testsupport::LoadedModule()};
  Image image = GrayImage(5, 7, 3);
  bool write = false;
  int blocks = 0;

  void Start(const std::string& path, bool asWrite) {
    write = asWrite;
    host.SetCompression(true);
    FormatParams& p = host.params();
    if (write) {
      image.planes = 2;
      image.planeData.push_back(image.planeData[0]);
      ASSERT_TRUE(host.OpenWrite(path));
      p.imageMode = ModeGray;
      p.imageRows = image.rows;
      p.imageCols = image.cols;
      p.depth = 8;
      p.planes = image.planes;
      ASSERT_EQ(host.Call(SelectorWritePrepare), ResultOk);
      ASSERT_EQ(host.Call(SelectorWriteStart), ResultOk);
      std::memcpy(p.data, image.planeData[0].data(), image.planeData[0].size());
      blocks = 4;
    } else {
      StoreImage(path, image, true);
      ASSERT_TRUE(host.OpenRead(path));
      ASSERT_EQ(host.Call(SelectorReadPrepare), ResultOk);
      ASSERT_EQ(host.Call(SelectorReadStart), ResultOk);
      blocks = 3;
    }
    ASSERT_EQ(host.heap.liveHandles, blocks);
  }
  int16_t Continue() { return host.Call(write ? SelectorWriteContinue : SelectorReadContinue); }
  int16_t Finish() { return host.Call(write ? SelectorWriteFinish : SelectorReadFinish); }
};

// A record handed back whose one field names something else (another value,
// or a value where the operation has no block): the finish releases exactly
// the operation's blocks, clears the fields that name them and leaves the
// changed field as the host put it.
TEST(OperationLifetime, FinishClearsOnlyTheFieldsThatNameItsBlocks) {
  testsupport::TempDir dir;
  for (const bool write : {false, true}) {
    for (const size_t field : kFields) {
      SCOPED_TRACE(std::string(write ? "write, " : "read, ") + FieldName(field));
      Started op;
      op.Start(dir.File("finish.sgi"), write);
      Bytes record = op.host.StateBytes();
      void* const other = reinterpret_cast<void*>(uintptr_t{0x5A5A5A5A0});
      SetField(&record, field, other);
      op.host.SetStateBytes(record);
      op.host.ResetCounters();
      EXPECT_EQ(op.Finish(), ResultOk);
      EXPECT_EQ(op.host.heap.releaseCalls, op.blocks);
      EXPECT_EQ(op.host.heap.liveHandles, 0);
      const Bytes after = op.host.StateBytes();
      for (const size_t f : kFields) {
        EXPECT_EQ(FieldOf(after, f), f == field ? other : nullptr) << FieldName(f);
      }
    }
  }
}

// Each of the record's four pointer fields changed alone, for a read and a
// write: the continue is refused before it touches anything (no host call,
// no progress, the file as it was); with the record put back it goes on.
TEST(OperationLifetime, ContinueChecksEachFieldOfTheRecord) {
  testsupport::TempDir dir;
  for (const bool write : {false, true}) {
    for (const size_t field : kFields) {
      SCOPED_TRACE(std::string(write ? "write, " : "read, ") + FieldName(field));
      const std::string path = dir.File("fields.sgi");
      Started op;
      op.Start(path, write);
      const Bytes record = op.host.StateBytes();
      Bytes changed = record;
      void* const named = FieldOf(record, field);
      SetField(&changed, field,
               named == nullptr ? reinterpret_cast<void*>(uintptr_t{0x5A5A5A5A0})
                                : static_cast<uint8_t*>(named) + 16);
      op.host.SetStateBytes(changed);
      op.host.ResetCounters();
      const Bytes fileBefore = testsupport::ReadBytes(path);
      EXPECT_EQ(op.Continue(), ResultBadParameters);
      EXPECT_EQ(op.host.heap.allocateCalls + op.host.heap.releaseCalls + op.host.heap.resizeCalls +
                    op.host.heap.sizeOfCalls,
                0);
      EXPECT_TRUE(op.host.progress.empty());
      EXPECT_EQ(testsupport::ReadBytes(path), fileBefore);
      EXPECT_EQ(op.host.StateBytes(), changed);

      op.host.SetStateBytes(record);
      EXPECT_EQ(op.Continue(), ResultOk);
      EXPECT_EQ(op.host.progress.size(), 1u);
      EXPECT_EQ(op.Finish(), ResultOk);
      EXPECT_EQ(op.host.heap.liveHandles, 0);
    }
  }
}

#if SGI_PHASE_CHECKS

// A host thread that calls a phase while another phase is still running
// (here from inside the read's cancel question) stops the process.
TEST(OperationLifetimeDeathTest, OverlappingPhaseCallsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  const std::string path = dir.File("overlap.sgi");
  {
    Host writer(&FilterMain);
    writer.SetCompression(false);
    ASSERT_TRUE(writer.OpenWrite(path));
    ASSERT_EQ(writer.WriteImage(GrayImage(2, 2, 1)), ResultOk);
  }
  EXPECT_DEATH(
      {
        Host host(&FilterMain);
        Host other(&FilterMain);
        ASSERT_TRUE(host.OpenRead(path));
        ASSERT_TRUE(other.OpenRead(path));
        host.abortQuery = [&other] {
          std::thread([&other] { other.Call(SelectorFilterFile); }).join();
          return false;
        };
        Image image;
        host.ReadImage(&image);
      },
      "a phase was called while another had not returned");
}

#endif

}  // namespace
