// Operations the host interleaves, abandons or follows with phases of other
// operations, through the loaded module: two documents, each with its own
// parameter block and state handle (two reference hosts). Each read or write
// keeps to its own blocks: where both can complete, their pixels and bytes
// are those of the same operation run alone; where one cannot, it gets a
// refusal code and the other is unharmed; and no handle is left at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Sgi/host/Operations.h"
#include "host/RefHost.h"
#include "platform/WinFile.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using refhost::Host;
using refhost::Image;
using testsupport::ReadBytes;

// A small image whose planes differ from each other and from row to row.
Image MakeImage(int16_t mode, int16_t rows, int16_t cols, int16_t planes, int seed) {
  Image image;
  image.mode = mode;
  image.rows = rows;
  image.cols = cols;
  image.planes = planes;
  const int bytes = refhost::BytesPerSample(mode);
  image.depth = static_cast<int16_t>(8 * bytes);
  image.rowStride = cols * bytes;
  for (int p = 0; p < planes; ++p) {
    Bytes plane(static_cast<size_t>(rows) * image.rowStride);
    for (size_t i = 0; i < plane.size(); ++i) {
      // Runs and literals both: every fourth column repeats its row's value.
      const size_t col = i % image.rowStride;
      plane[i] = static_cast<uint8_t>(col % 4 == 0 ? seed + p : seed * 7 + p * 3 + i / 5);
    }
    if (bytes == 2) {
      // 16-bit host samples run from 0 to 32768.
      for (size_t i = 1; i < plane.size(); i += 2) plane[i] &= 0x7F;
    }
    image.planeData.push_back(plane);
  }
  return image;
}

// One document: a host of its own (parameter block, state handle, file).
struct Document {
  Host host{testsupport::LoadedModule()};
  std::string path;
  int16_t Call(int16_t selector) { return host.Call(selector); }
  int live() const { return host.heap.liveHandles; }
};

class OperationSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    a.path = dir.File("a.sgi");
    b.path = dir.File("b.sgi");
  }
  void TearDown() override {
    EXPECT_EQ(a.live(), 0) << "document A kept a block";
    EXPECT_EQ(b.live(), 0) << "document B kept a block";
  }

  // The file a write of image gives when it runs alone.
  Bytes WrittenAlone(const Image& image, bool runLength) {
    Document alone;
    alone.path = dir.File("alone.sgi");
    alone.host.SetCompression(runLength);
    EXPECT_TRUE(alone.host.OpenWrite(alone.path));
    EXPECT_EQ(alone.host.WriteImage(image), ResultOk);
    alone.host.CloseFile();
    EXPECT_EQ(alone.live(), 0);
    return ReadBytes(alone.path);
  }

  // Writes image into doc's file alone, for a read to follow.
  void Store(Document* doc, const Image& image, bool runLength) {
    doc->host.SetCompression(runLength);
    ASSERT_TRUE(doc->host.OpenWrite(doc->path));
    ASSERT_EQ(doc->host.WriteImage(image), ResultOk);
    doc->host.CloseFile();
    ASSERT_TRUE(doc->host.OpenRead(doc->path));
  }

  // Sets up a write of image in doc, up to its prepare phase.
  static void PrepareWrite(Document* doc, const Image& image, bool runLength) {
    doc->host.SetCompression(runLength);
    EXPECT_TRUE(doc->host.OpenWrite(doc->path));
    FormatParams& p = doc->host.params();
    p.imageMode = image.mode;
    p.imageRows = image.rows;
    p.imageCols = image.cols;
    p.depth = image.depth;
    p.planes = image.planes;
    EXPECT_EQ(doc->Call(SelectorWritePrepare), ResultOk);
  }
  static int16_t StartWrite(Document* doc, const Image& image, bool runLength) {
    PrepareWrite(doc, image, runLength);
    return doc->Call(SelectorWriteStart);
  }

  // Hands the plane the module asks for and continues the write.
  static int16_t ContinueWrite(Document* doc, const Image& image) {
    FormatParams& p = doc->host.params();
    const Bytes& plane = image.planeData.at(static_cast<size_t>(p.firstPlane));
    std::memcpy(p.data, plane.data(), plane.size());
    return doc->Call(SelectorWriteContinue);
  }

  // One read continue; the plane handed over is appended to planes.
  static int16_t ContinueRead(Document* doc, std::vector<Bytes>* planes) {
    const int16_t code = doc->Call(SelectorReadContinue);
    const FormatParams& p = doc->host.params();
    if (code == ResultOk && p.data != nullptr) {
      const auto* data = static_cast<const uint8_t*>(p.data);
      planes->emplace_back(data, data + static_cast<size_t>(p.imageRows) * p.rowStride);
    }
    return code;
  }

  testsupport::TempDir dir;
  Document a, b;
};

// Prepare A, start A, prepare B, start B, then continues in turn and the
// finishes in start order: every plane as stored, each read's blocks
// released by its own finish.
TEST_F(OperationSequence, TwoReadsInterleavedEachGetTheirOwnPlanes) {
  const Image imageA = MakeImage(ModeRGB, 5, 7, 3, 11);
  const Image imageB = MakeImage(ModeGray16, 4, 9, 1, 40);
  for (bool runLength : {true, false}) {
    SCOPED_TRACE(runLength ? "run-length" : "verbatim");
    Store(&a, imageA, runLength);
    Store(&b, imageB, !runLength);
    ASSERT_EQ(a.Call(SelectorReadPrepare), ResultOk);
    ASSERT_EQ(a.Call(SelectorReadStart), ResultOk);
    ASSERT_EQ(b.Call(SelectorReadPrepare), ResultOk);
    ASSERT_EQ(b.Call(SelectorReadStart), ResultOk);
    std::vector<Bytes> planesA, planesB;
    for (int turn = 0; turn < 4; ++turn) {
      ASSERT_EQ(ContinueRead(&a, &planesA), ResultOk) << "turn " << turn;
      ASSERT_EQ(ContinueRead(&b, &planesB), ResultOk) << "turn " << turn;
    }
    EXPECT_EQ(a.host.params().data, nullptr);
    EXPECT_EQ(b.host.params().data, nullptr);
    EXPECT_EQ(planesA, imageA.planeData);
    // 16-bit samples come back scaled to 0..65535: compare with a lone read.
    Image aloneB;
    Document lone;
    ASSERT_TRUE(lone.host.OpenRead(b.path));
    ASSERT_EQ(lone.host.ReadImage(&aloneB), ResultOk);
    EXPECT_EQ(planesB, aloneB.planeData);

    EXPECT_EQ(a.Call(SelectorReadFinish), ResultOk);
    EXPECT_EQ(a.live(), 0) << "A's finish left A's blocks";
    EXPECT_GT(b.live(), 0) << "A's finish released B's blocks";
    EXPECT_EQ(b.Call(SelectorReadFinish), ResultOk);
    EXPECT_EQ(b.live(), 0);
  }
}

// The handles of a second handle suite, over the reference host's routines.
std::vector<HostHandle> ownHandles;
int foreignReleases = 0;
HostHandle OwnAllocate(uint32_t size) {
  const HostHandle handle = Host::Allocate(size);
  if (handle != nullptr) ownHandles.push_back(handle);
  return handle;
}
void OwnRelease(HostHandle handle) {
  bool own = false;
  for (HostHandle& h : ownHandles) {
    if (h == handle) {
      own = true;
      h = nullptr;
    }
  }
  if (!own) ++foreignReleases;
  Host::Release(handle);
}
HandleSuite ownSuite = {nullptr, OwnAllocate, OwnRelease, Host::SizeOf, Host::Resize};

// Document B's host has a handle suite of its own. Each operation's blocks,
// scratch rows included, come from and go back to the suite of the
// parameter block its read was prepared with, whichever was prepared last.
TEST_F(OperationSequence, EachReadUsesTheHandleSuiteItWasPreparedWith) {
  const Image image = MakeImage(ModeGray, 4, 6, 1, 30);
  Store(&a, image, false);
  Store(&b, image, true);
  ownHandles.clear();
  foreignReleases = 0;
  HandleSuite* const kept = b.host.params().memorySuite;
  b.host.params().memorySuite = &ownSuite;
  ASSERT_EQ(a.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(a.Call(SelectorReadStart), ResultOk);
  ASSERT_EQ(b.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(b.Call(SelectorReadStart), ResultOk);
  const size_t bBlocks = ownHandles.size();
  EXPECT_EQ(bBlocks, 3u);
  std::vector<Bytes> planesA, planesB;
  ASSERT_EQ(ContinueRead(&a, &planesA), ResultOk);  // a verbatim plane: a scratch row
  ASSERT_EQ(ContinueRead(&b, &planesB), ResultOk);
  EXPECT_EQ(ownHandles.size(), bBlocks) << "A's scratch row came from B's suite";
  EXPECT_EQ(a.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(foreignReleases, 0) << "A's blocks went back to B's suite";
  EXPECT_EQ(b.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(foreignReleases, 0);
  for (HostHandle h : ownHandles) EXPECT_EQ(h, nullptr) << "a block of B's suite was kept";
  EXPECT_EQ(planesA, image.planeData);
  EXPECT_EQ(planesB, image.planeData);
  b.host.params().memorySuite = kept;
}

// Two documents' writes in progress at once, their continues in turn: each
// file is byte for byte the lone write's, each write's blocks go back with
// its own finish.
TEST_F(OperationSequence, TwoWritesInterleavedEachMakeTheLoneWritesFile) {
  const Image imageA = MakeImage(ModeRGB16, 6, 5, 3, 3);
  const Image imageB = MakeImage(ModeGray, 3, 8, 2, 90);
  for (bool runLength : {true, false}) {
    SCOPED_TRACE(runLength ? "run-length" : "verbatim");
    const Bytes expectedA = WrittenAlone(imageA, runLength);
    const Bytes expectedB = WrittenAlone(imageB, runLength);

    ASSERT_EQ(StartWrite(&a, imageA, runLength), ResultOk);
    ASSERT_EQ(ContinueWrite(&a, imageA), ResultOk);
    ASSERT_EQ(StartWrite(&b, imageB, runLength), ResultOk);
    while (a.host.params().data != nullptr || b.host.params().data != nullptr) {
      if (b.host.params().data != nullptr) {
        ASSERT_EQ(ContinueWrite(&b, imageB), ResultOk);
      }
      if (a.host.params().data != nullptr) {
        ASSERT_EQ(ContinueWrite(&a, imageA), ResultOk);
      }
    }
    EXPECT_EQ(b.Call(SelectorWriteFinish), ResultOk);
    EXPECT_EQ(b.live(), 0);
    EXPECT_GT(a.live(), 0) << "B's finish released A's blocks";
    EXPECT_EQ(a.Call(SelectorWriteFinish), ResultOk);
    a.host.CloseFile();
    b.host.CloseFile();
    EXPECT_EQ(ReadBytes(a.path), expectedA);
    EXPECT_EQ(ReadBytes(b.path), expectedB);
  }
}

// Document B's write from start to finish while A's read is open: B's file is
// the lone write's, and A's read then goes on to its last plane and its
// finish releases its own three blocks.
TEST_F(OperationSequence, AWriteBesideAnotherDocumentsOpenRead) {
  const Image imageA = MakeImage(ModeRGB, 4, 7, 3, 12);
  const Image imageB = MakeImage(ModeGray, 5, 6, 1, 70);
  const Bytes expectedB = WrittenAlone(imageB, true);
  Store(&a, imageA, true);
  ASSERT_EQ(a.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(a.Call(SelectorReadStart), ResultOk);
  std::vector<Bytes> planes;
  ASSERT_EQ(ContinueRead(&a, &planes), ResultOk);

  b.host.SetCompression(true);
  ASSERT_TRUE(b.host.OpenWrite(b.path));
  ASSERT_EQ(b.host.WriteImage(imageB), ResultOk);
  b.host.CloseFile();
  EXPECT_EQ(ReadBytes(b.path), expectedB);
  EXPECT_EQ(a.live(), 3);

  a.host.ResetCounters();
  while (a.host.params().data != nullptr) ASSERT_EQ(ContinueRead(&a, &planes), ResultOk);
  EXPECT_EQ(planes, imageA.planeData);
  EXPECT_EQ(a.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(a.host.heap.releaseCalls, 3);
}

// A record stored from an earlier write names blocks released since; a
// write prepare and finish without a start release nothing and read none of
// them (the sanitizers see any use of freed memory).
TEST_F(OperationSequence, StaleRecordThenWriteFinishWithoutAStartReleasesNothing) {
  const Image image = MakeImage(ModeRGB, 4, 4, 3, 5);
  ASSERT_EQ(StartWrite(&a, image, true), ResultOk);
  const Bytes stale = a.host.StateBytes();
  while (a.host.params().data != nullptr) ASSERT_EQ(ContinueWrite(&a, image), ResultOk);
  ASSERT_EQ(a.Call(SelectorWriteFinish), ResultOk);
  a.host.CloseFile();

  for (const Bytes& record : {stale, Bytes(40, 0x41)}) {
    Bytes current = record;
    std::memcpy(current.data(), "SG64", 4);
    b.host.SetStateBytes(current);
    b.host.ResetCounters();
    ASSERT_EQ(b.Call(SelectorWritePrepare), ResultOk);
    EXPECT_EQ(b.Call(SelectorWriteFinish), ResultOk);
    EXPECT_EQ(b.Call(SelectorReadFinish), ResultOk);
    EXPECT_EQ(b.host.heap.releaseCalls, 0);
    EXPECT_EQ(b.host.StateBytes(), current);
  }
}

// A write finish in the middle of a read releases none of the read's
// blocks; the read goes on and its own finish releases them once.
TEST_F(OperationSequence, WriteFinishDuringAReadLeavesTheReadAlone) {
  const Image image = MakeImage(ModeRGB, 3, 6, 2, 8);
  Store(&a, image, true);
  ASSERT_EQ(a.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(a.Call(SelectorReadStart), ResultOk);
  a.host.ResetCounters();
  ASSERT_EQ(a.Call(SelectorWritePrepare), ResultOk);
  EXPECT_EQ(a.Call(SelectorWriteFinish), ResultOk);
  EXPECT_EQ(a.host.heap.releaseCalls, 0);
  ASSERT_EQ(a.Call(SelectorReadPrepare), ResultOk);
  std::vector<Bytes> planes;
  while (true) {
    ASSERT_EQ(ContinueRead(&a, &planes), ResultOk);
    if (a.host.params().data == nullptr) break;
  }
  EXPECT_EQ(planes, image.planeData);
  EXPECT_EQ(a.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(a.host.heap.releaseCalls, 3);
}

// An options start with the write's own parameter block prepares the record
// anew, so the write can no longer go on: its continue is refused and its
// finish still releases its four blocks; plane 0 stays in the file as it
// went out. Options of another document leave the write alone, and its
// file is the lone write's.
TEST_F(OperationSequence, OptionsDuringAWrite) {
  const Image image = MakeImage(ModeRGB, 5, 6, 3, 21);
  const Bytes expected = WrittenAlone(image, true);

  ASSERT_EQ(StartWrite(&a, image, true), ResultOk);
  ASSERT_EQ(ContinueWrite(&a, image), ResultOk);
  EXPECT_EQ(a.host.Options(), ResultOk);
  a.host.ResetCounters();
  EXPECT_EQ(ContinueWrite(&a, image), ResultBadParameters);
  EXPECT_EQ(a.host.heap.allocateCalls, 0);
  EXPECT_TRUE(a.host.progress.empty());
  EXPECT_EQ(a.Call(SelectorWriteFinish), ResultOk);
  EXPECT_EQ(a.host.heap.releaseCalls, 4);
  a.host.CloseFile();
  // The lone write's header, the tables' room (15 entries of 8 bytes, never
  // written) and plane 0's packed bytes, which begin the lone write's packed
  // data.
  const Bytes stopped = ReadBytes(a.path);
  ASSERT_GT(stopped.size(), 632u);
  EXPECT_TRUE(std::equal(stopped.begin(), stopped.begin() + 512, expected.begin()));
  EXPECT_TRUE(std::all_of(stopped.begin() + 512, stopped.begin() + 632,
                          [](uint8_t byte) { return byte == 0; }));
  EXPECT_TRUE(std::equal(stopped.begin() + 632, stopped.end(), expected.begin() + 632));

  ASSERT_EQ(StartWrite(&a, image, true), ResultOk);
  ASSERT_EQ(ContinueWrite(&a, image), ResultOk);
  EXPECT_EQ(b.host.Options(), ResultOk);
  while (a.host.params().data != nullptr) ASSERT_EQ(ContinueWrite(&a, image), ResultOk);
  EXPECT_EQ(a.Call(SelectorWriteFinish), ResultOk);
  a.host.CloseFile();
  EXPECT_EQ(ReadBytes(a.path), expected);
}

// A read or write started again with the same parameter block, without a
// finish, abandons the first: its blocks go back at the new start, and the
// new operation completes as if it were the only one.
TEST_F(OperationSequence, StartAgainWithoutAFinishReleasesTheAbandonedBlocks) {
  const Image first = MakeImage(ModeRGB, 4, 5, 3, 1);
  const Image second = MakeImage(ModeGray, 6, 3, 1, 60);
  Store(&a, first, true);
  Store(&b, second, true);
  ASSERT_EQ(a.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(a.Call(SelectorReadStart), ResultOk);
  ASSERT_EQ(a.live(), 3);
  std::vector<Bytes> planes;
  ASSERT_EQ(ContinueRead(&a, &planes), ResultOk);
  // The host opens another file in the same document and reads it.
  ASSERT_TRUE(a.host.OpenRead(b.path));
  ASSERT_EQ(a.Call(SelectorReadPrepare), ResultOk);
  ASSERT_EQ(a.Call(SelectorReadStart), ResultOk);
  EXPECT_EQ(a.live(), 3) << "the abandoned read's blocks were kept";
  planes.clear();
  while (true) {
    ASSERT_EQ(ContinueRead(&a, &planes), ResultOk);
    if (a.host.params().data == nullptr) break;
  }
  EXPECT_EQ(planes, second.planeData);
  EXPECT_EQ(a.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(a.live(), 0);

  const Bytes expected = WrittenAlone(second, true);
  ASSERT_EQ(StartWrite(&a, first, true), ResultOk);
  ASSERT_EQ(ContinueWrite(&a, first), ResultOk);
  ASSERT_EQ(StartWrite(&a, second, true), ResultOk);
  EXPECT_EQ(a.live(), 4) << "the abandoned write's blocks were kept";
  while (a.host.params().data != nullptr) ASSERT_EQ(ContinueWrite(&a, second), ResultOk);
  EXPECT_EQ(a.Call(SelectorWriteFinish), ResultOk);
  a.host.CloseFile();
  EXPECT_EQ(ReadBytes(a.path), expected);
}

// Blocks of an operation the module forgot are the host's: the test gives
// them back as a host would, through the record's pointer fields.
void GiveBackForgottenBlocks(Host* host) {
  const Bytes record = host->StateBytes();
  ASSERT_EQ(record.size(), 40u);
  host->MakeActive();
  for (const size_t offset : {size_t{4}, size_t{12}, size_t{20}, size_t{28}}) {
    void* block = nullptr;
    std::memcpy(&block, record.data() + offset, sizeof(block));
    if (block == nullptr) continue;
    HostHandle handle = nullptr;
    std::memcpy(&handle, static_cast<uint8_t*>(block) - 8, sizeof(handle));
    Host::Release(handle);
  }
}

// Forty documents start reads and finish none. Every start succeeds: a
// start that finds the table full forgets the least recently called read.
// A read after them runs to its end; the oldest read's continue is then
// refused before it touches anything (no host call, record and file
// position as they were), its finish releases nothing, and the most recent
// reads still go on to their last plane.
TEST_F(OperationSequence, ReadsBeyondTheTableForgetTheLeastRecentlyCalled) {
  const Image image = MakeImage(ModeGray, 2, 3, 1, 4);
  Store(&a, image, true);
  a.host.CloseFile();
  std::vector<std::unique_ptr<Document>> documents;
  for (int i = 0; i < 40; ++i) {
    documents.push_back(std::make_unique<Document>());
    Document& doc = *documents.back();
    ASSERT_TRUE(doc.host.OpenRead(a.path));
    ASSERT_EQ(doc.Call(SelectorReadPrepare), ResultOk);
    ASSERT_EQ(doc.Call(SelectorReadStart), ResultOk) << "read " << i;
    EXPECT_EQ(doc.live(), 3);
  }
  {
    Document late;
    ASSERT_TRUE(late.host.OpenRead(a.path));
    Image read;
    ASSERT_EQ(late.host.ReadImage(&read), ResultOk);
    EXPECT_EQ(read.planeData, image.planeData);
    EXPECT_EQ(late.live(), 0);
  }

  Document& oldest = *documents.front();
  oldest.host.ResetCounters();
  const Bytes record = oldest.host.StateBytes();
  const uint32_t position = SetFilePointer(oldest.host.file(), 0, nullptr, FILE_CURRENT);
  EXPECT_EQ(oldest.Call(SelectorReadContinue), ResultBadParameters);
  EXPECT_EQ(oldest.host.heap.allocateCalls + oldest.host.heap.releaseCalls +
                oldest.host.heap.sizeOfCalls + oldest.host.heap.resizeCalls,
            0);
  EXPECT_TRUE(oldest.host.progress.empty());
  EXPECT_EQ(oldest.host.StateBytes(), record);
  EXPECT_EQ(SetFilePointer(oldest.host.file(), 0, nullptr, FILE_CURRENT), position);
  EXPECT_EQ(oldest.Call(SelectorReadFinish), ResultOk);
  EXPECT_EQ(oldest.host.heap.releaseCalls, 0);
  EXPECT_EQ(oldest.live(), 3);

  // The late read took one place: the 15 reads started last still hold theirs.
  for (size_t i = documents.size() - (OperationSlots - 1); i < documents.size(); ++i) {
    SCOPED_TRACE(i);
    Document& doc = *documents[i];
    std::vector<Bytes> planes;
    ASSERT_EQ(ContinueRead(&doc, &planes), ResultOk);
    EXPECT_EQ(planes, image.planeData);
    EXPECT_EQ(doc.Call(SelectorReadFinish), ResultOk);
    EXPECT_EQ(doc.live(), 0);
  }
  for (auto& doc : documents) {
    if (doc->live() == 0) continue;
    EXPECT_EQ(doc->Call(SelectorReadContinue), ResultBadParameters);
    EXPECT_EQ(doc->Call(SelectorReadFinish), ResultOk);
    EXPECT_EQ(doc->live(), 3);
    GiveBackForgottenBlocks(&doc->host);
    EXPECT_EQ(doc->live(), 0);
  }
}

// Document A's write is abandoned after its first plane: no failure, no
// finish. Three other documents then write, each making the lone write's
// file; A's write is still there and goes on to make its own, and its
// finish releases its four blocks. A write that failed without a finish
// stands in no one's way either, and its late finish releases its blocks
// once.
TEST_F(OperationSequence, AnAbandonedWriteLeavesOtherDocumentsWritesAlone) {
  const Image imageA = MakeImage(ModeRGB, 6, 5, 3, 21);
  const Bytes aloneA = WrittenAlone(imageA, true);
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed" : "abandoned");
    ASSERT_EQ(StartWrite(&a, imageA, true), ResultOk);
    // Plane 0's scratch row cannot be had.
    a.host.faults.failAllocateAt = failed ? 1 : 0;
    a.host.ResetCounters();
    ASSERT_EQ(ContinueWrite(&a, imageA), failed ? ResultOutOfMemory : ResultOk);
    a.host.faults.failAllocateAt = 0;
    EXPECT_EQ(a.live(), 4);

    for (int other = 0; other < 3; ++other) {
      SCOPED_TRACE(other);
      const Image image =
          MakeImage(other == 1 ? ModeGray16 : ModeRGB, 4, 9, other == 1 ? 1 : 3, 33 + other);
      const Bytes alone = WrittenAlone(image, other != 2);
      Document doc;
      doc.path = dir.File("other.sgi");
      doc.host.SetCompression(other != 2);
      ASSERT_TRUE(doc.host.OpenWrite(doc.path));
      ASSERT_EQ(doc.host.WriteImage(image), ResultOk);
      doc.host.CloseFile();
      EXPECT_EQ(ReadBytes(doc.path), alone);
      EXPECT_EQ(doc.live(), 0);
    }
    EXPECT_EQ(a.live(), 4) << "another document's write released A's blocks";
    if (!failed) {
      while (a.host.params().data != nullptr) ASSERT_EQ(ContinueWrite(&a, imageA), ResultOk);
    } else {
      EXPECT_EQ(ContinueWrite(&a, imageA), ResultBadParameters);
    }
    a.host.ResetCounters();
    EXPECT_EQ(a.Call(SelectorWriteFinish), ResultOk);
    EXPECT_EQ(a.host.heap.releaseCalls, 4);
    EXPECT_EQ(a.Call(SelectorWriteFinish), ResultOk);
    EXPECT_EQ(a.host.heap.releaseCalls, 4);
    a.host.CloseFile();
    if (!failed) {
      EXPECT_EQ(ReadBytes(a.path), aloneA);
    }
  }
}

// Reads that handed over every plane, or were cancelled, and were never
// finished give their places in the module's table to new reads: every
// start succeeds, and no read's call releases another read's blocks. An
// ended read whose place was taken is forgotten (its finish releases
// nothing, its blocks are the host's); the others' finishes release their
// own.
TEST_F(OperationSequence, EndedReadsWithoutAFinishGiveWayToNewReads) {
  const Image image = MakeImage(ModeGray, 2, 3, 1, 4);
  Store(&a, image, true);
  a.host.CloseFile();
  std::vector<std::unique_ptr<Document>> documents;
  for (int i = 0; i < 3 * OperationSlots; ++i) {
    documents.push_back(std::make_unique<Document>());
    Document& doc = *documents.back();
    ASSERT_TRUE(doc.host.OpenRead(a.path));
    ASSERT_EQ(doc.Call(SelectorReadPrepare), ResultOk);
    ASSERT_EQ(doc.Call(SelectorReadStart), ResultOk) << "read " << i;
    // Every other read is cancelled at its one plane; the rest hand it
    // over and then set data to null.
    if (i % 2 == 1) doc.host.faults.abortAfterPlane = 1;
    std::vector<Bytes> planes;
    ASSERT_EQ(ContinueRead(&doc, &planes), i % 2 == 1 ? ResultCancelled : ResultOk);
    if (i % 2 == 0) {
      EXPECT_EQ(planes, image.planeData);
      ASSERT_EQ(doc.Call(SelectorReadContinue), ResultOk);
      EXPECT_EQ(doc.host.params().data, nullptr);
    }
    EXPECT_EQ(doc.live(), 3);
  }
  std::vector<bool> forgotten;
  for (auto& doc : documents) {
    EXPECT_EQ(doc->Call(SelectorReadFinish), ResultOk);
    forgotten.push_back(doc->live() != 0);
    if (doc->live() == 0) continue;
    EXPECT_EQ(doc->live(), 3);
    GiveBackForgottenBlocks(&doc->host);
  }
  // Ended reads other tests of this process left may have gone first.
  EXPECT_GE(std::count(forgotten.begin(), forgotten.end(), true), 2 * OperationSlots);
  EXPECT_TRUE(forgotten.front()) << "the least recently called read was kept";
  EXPECT_FALSE(forgotten.back()) << "the read called last was forgotten";
}

// The table full of operations still going but one, which has ended (a
// write whose last plane went out, a read whose planes were all handed
// over and whose next call set data to null) without its finish, and which
// was called last. The next start takes the ended one's place, not that of
// the least recently called operation still going: every read still going
// goes on to its end, and the ended operation's finish releases nothing.
TEST_F(OperationSequence, AStartBeyondTheTableForgetsAnEndedOperationBeforeOneGoing) {
  const Image image = MakeImage(ModeGray, 2, 3, 1, 4);
  Store(&a, image, true);
  a.host.CloseFile();
  for (const bool endedIsWrite : {true, false}) {
    SCOPED_TRACE(endedIsWrite ? "an ended write" : "an ended read");
    Document ended;
    ended.path = dir.File("ended.sgi");
    if (endedIsWrite) {
      ASSERT_EQ(StartWrite(&ended, image, true), ResultOk);
    } else {
      ASSERT_TRUE(ended.host.OpenRead(a.path));
      ASSERT_EQ(ended.Call(SelectorReadPrepare), ResultOk);
      ASSERT_EQ(ended.Call(SelectorReadStart), ResultOk);
    }
    std::vector<std::unique_ptr<Document>> going;
    for (int i = 1; i < OperationSlots; ++i) {
      going.push_back(std::make_unique<Document>());
      Document& doc = *going.back();
      ASSERT_TRUE(doc.host.OpenRead(a.path));
      ASSERT_EQ(doc.Call(SelectorReadPrepare), ResultOk);
      ASSERT_EQ(doc.Call(SelectorReadStart), ResultOk) << "read " << i;
    }
    if (endedIsWrite) {
      ASSERT_EQ(ContinueWrite(&ended, image), ResultOk);
    } else {
      std::vector<Bytes> planes;
      ASSERT_EQ(ContinueRead(&ended, &planes), ResultOk);
      ASSERT_EQ(ended.Call(SelectorReadContinue), ResultOk);
    }
    EXPECT_EQ(ended.host.params().data, nullptr);

    {
      Document late;
      ASSERT_TRUE(late.host.OpenRead(a.path));
      Image read;
      ASSERT_EQ(late.host.ReadImage(&read), ResultOk);
      EXPECT_EQ(read.planeData, image.planeData);
    }
    for (size_t i = 0; i < going.size(); ++i) {
      SCOPED_TRACE(i);
      Document& doc = *going[i];
      std::vector<Bytes> planes;
      ASSERT_EQ(ContinueRead(&doc, &planes), ResultOk) << "a read still going was forgotten";
      EXPECT_EQ(planes, image.planeData);
      EXPECT_EQ(doc.Call(SelectorReadFinish), ResultOk);
      EXPECT_EQ(doc.live(), 0);
    }
    const int held = ended.live();
    ended.host.ResetCounters();
    EXPECT_EQ(ended.Call(endedIsWrite ? SelectorWriteFinish : SelectorReadFinish), ResultOk);
    EXPECT_EQ(ended.host.heap.releaseCalls, 0) << "the ended operation was not the one forgotten";
    EXPECT_EQ(ended.live(), held);
    GiveBackForgottenBlocks(&ended.host);
    EXPECT_EQ(ended.live(), 0);
  }
}

}  // namespace
