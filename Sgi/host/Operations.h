// The reads and writes in progress, each with a note of what it obtained.
//
// A host may keep several documents open, hand back a stored state record
// whose pointer bytes come from an earlier run, or call phases out of order
// after an error. So the record in the host's handle is never the authority
// on which blocks exist: each operation keeps its own note here, found by the
// parameter block its phases come with (every phase of one operation comes
// with the same block). Its start fills the note, its finish or a failure
// path releases exactly what the note names, and clears it. The record's
// pointer fields mirror the note so the host sees its blocks, and a continue
// phase goes on only while they still do.
//
// Lifetime. A host's parameter block and handle suite are valid only during
// the calls that pass them, and a host may skip the finish after a failed
// phase. So an operation's blocks are released, resized or measured only
// inside a call of that operation (its start, continue or finish, or a new
// start with the same parameter block while it is still going), through the
// handle suite that call passes. Everywhere else a note is forgotten, never released: when every
// slot is taken, a new operation takes the slot of one that has ended
// (failed, cancelled, or set data to null after its last plane), the least
// recently called first, else of the least recently called of all. A forgotten
// operation's blocks stay the host's; its later continue finds no note and
// is refused with ResultBadParameters before it touches anything, and its
// finish releases nothing. A finish releases a note's blocks only through
// the suite they came from, so a new host whose block lies at a dropped
// host's address, and whose first call there is a finish, receives none;
// a prepare forgets a note that has ended (a new operation begins).
//
// Threads. The table has no lock: the host calls one phase at a time, of
// whichever document, and waits for it to return (workers of the pool never
// look at the table). Builds with SGI_PHASE_CHECKS (debug builds and the
// sanitizer builds) check that and stop the process when two phase calls
// overlap.
//
// The note is plain data: it holds everything the decoding or packing of a
// plane works on, so it can be handed to code that does a plane's rows in
// parts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Sgi/host/HostView.h"
#include "Sgi/host/SgiState.h"

#if !defined(NDEBUG) && !defined(SGI_PHASE_CHECKS)
#define SGI_PHASE_CHECKS 1
#endif

constexpr uint8_t OperationNone = 0;
constexpr uint8_t OperationRead = 1;
constexpr uint8_t OperationWrite = 2;

// Operations the module keeps notes for at once, reads and writes alike. The
// notes hold no image data, so the table is the module's own; a start never
// finds it full (see Lifetime above).
constexpr int OperationSlots = 16;

struct Operation {
  uint8_t kind;  // OperationNone for a free slot
  // Set once a continue phase failed, was cancelled or set data to null (a
  // write with its last plane, a read in the call after its last): nothing
  // of the operation is needed after that but its finish, which a host may
  // skip after a failure. Its slot is the first
  // to go to another operation.
  bool ended;
  // Set once a read has handed over its last plane: what is left of it (the
  // call that sets data to null, its finish) needs no worker.
  bool planesDone;
  uint32_t lastCall;           // when a phase of it was last called; the least goes first
  const FormatParams* params;  // the parameter block of its phases; compared, never followed
  // The handle suite of the call in progress, taken from its parameter
  // block by the FindOperation or BeginOperation of that call; meaningless
  // between calls.
  const HandleSuite* suite;
  // The handle suite the blocks came from: that of the start, or of a
  // prepare with the same parameter block while the operation was going
  // (its host, still there, naming its suite anew). Compared, never
  // followed: a finish that comes with another suite is not this host's.
  const HandleSuite* ownerSuite;

  // The blocks, as the record's fields of the same names mirror them.
  void* planeBuffer;
  void* startTable;
  void* lengthTable;  // writing only
  void* packedData;

  // The geometry the blocks were sized for; a continue phase whose host
  // fields differ is refused.
  int16_t imageRows;
  int16_t imageCols;
  int16_t planes;
  int16_t depth;
  int32_t rowStride;

  // Reading a run-length file: the packed data, [packedStart, fileLength) of
  // the file, either loaded whole into packedData or, where every plane's rows
  // lie in ascending order, read plane by plane into windows that packedData
  // holds (see Sgi/read/RleWindows.h).
  uint32_t packedSize;   // bytes of packed data: fileLength - packedStart
  uint32_t packedStart;  // B: the file position of the packed data's first byte
  uint32_t fileLength;   // the file's length at ReadStart
  uint32_t windowBytes;  // 0: packedData holds the packed data; else the windows' block size
  // The file bytes [windowStart, windowEnd) the first window holds, kept from
  // one plane to the next; windowEnd 0 while it holds none.
  uint32_t windowStart;
  uint32_t windowEnd;

  // Writing run-length: offset within the packed data at which the next
  // packed row begins; 0 before the first plane, the size of all packed
  // data after the last. Negative once the write was ended at the file's
  // limit, so that no later call packs on.
  int32_t packedCursor;
  // Writing run-length, each plane's packed data put in the file as it is
  // packed. setAsideRoom: the file held the header alone before the first
  // plane (made or emptied for this write), so room is asked for each band
  // up to its end just before it is written, until a band's request is not
  // taken to the file system; roomSetAside: room was asked
  // for, and what a write that fails part way leaves past the file's end is
  // given back.
  bool setAsideRoom;
  bool roomSetAside;

  // What the host asked of this operation through its extension
  // (Sgi/host/HostExtension.h): Ask* bits, and with AskStoredSamples the
  // pixmax a 16-bit write stores.
  uint32_t asks;
  uint32_t storedMaximum;
  // Reading with AskRepairs: the rows repaired so far and the first of them
  // (lowest plane, then topmost row); the length table is then loaded into
  // lengthTable, in host order.
  uint32_t repairedRows;
  int16_t firstRepairPlane;
  int16_t firstRepairRow;
  uint32_t firstRepair;
};

// The operation of this kind whose phases come with params, or null. Meant
// for a phase called with params: the note is marked as just called and its
// suite set to params' handle suite.
Operation* FindOperation(const FormatParams* params, uint8_t kind);

// A slot for a new operation of this kind with params, its blocks to come
// from params' handle suite. A free slot if there is one; else the slot of
// the least recently called ended operation, else of the least recently
// called operation, whose note is forgotten. Never null for a parameter
// block.
Operation* BeginOperation(const FormatParams* params, uint8_t kind);

// Before a start with params: an operation of this kind with the same
// parameter block is abandoned. While it is still going, this is its own
// host (a parameter block stays valid until the finish returns), and its
// blocks go back now through this call's suite. One that has ended may
// belong to a host that dropped its parameter block after a failure, whose
// address a new host's block now has: it is forgotten, its blocks left to
// its host.
void AbandonOperation(const FormatParams* params, uint8_t kind, SgiState* state);

// A prepare phase with params: an operation still going with that
// parameter block takes the prepare's suite as its own (its host is there:
// a parameter block stays valid until the finish returns). One that has
// ended is forgotten: a new operation begins, and a host that skipped the
// finish after a failure may have dropped the block, whose address a new
// host's block now has.
void NotePrepare(const FormatParams* params);

// A finish phase with params: the operation of this kind is ended and its
// blocks released only when the finish comes with the suite they came from
// (see ownerSuite); a finish with another suite, or without an operation,
// forgets what note there is and costs nothing else.
void FinishOperation(const FormatParams* params, uint8_t kind, SgiState* state);

// True while some operation has started and not yet ended, handed over its
// last plane, been finished or been forgotten: what keeps the worker pool
// running.
bool AnyOperationGoing();

// Marks the operation ended when the continue phase that holds it returns
// a failure or has set data to null.
class EndedWhenDone {
 public:
  EndedWhenDone(Operation* operation, const FormatParams* params, const int16_t* result)
      : operation_(operation), params_(params), result_(result) {}
  ~EndedWhenDone() {
    if (*result_ != ResultOk || params_->data == nullptr) operation_->ended = true;
  }
  EndedWhenDone(const EndedWhenDone&) = delete;
  EndedWhenDone& operator=(const EndedWhenDone&) = delete;

 private:
  Operation* operation_;
  const FormatParams* params_;
  const int16_t* result_;
};

// A new block of size bytes for the operation, noted in *noted (one of the
// operation's block fields) and mirrored into the record's field at
// fieldOffset. The code of AllocBlock.
int16_t ObtainBlock(Operation* operation, void** noted, SgiState* state, size_t fieldOffset,
                    uint64_t size);

// True while the record's pointer fields name exactly the operation's blocks.
bool RecordMirrors(const Operation* operation, const SgiState* state);

// Releases every block the operation noted, in the order plane buffer, start
// table, length table, packed data, through the suite of the call in
// progress; a record field that names a released block is set to 0, any
// other is left alone. The slot is freed. Only within a call of this
// operation (see Lifetime above). state may be null; operation may be null
// (nothing happens).
void EndOperation(Operation* operation, SgiState* state);

// One phase call, from FilterMain's entry to its return. With
// SGI_PHASE_CHECKS, a call that begins while another has not returned stops
// the process; otherwise nothing.
class PhaseCall {
 public:
  PhaseCall();
  ~PhaseCall();
  PhaseCall(const PhaseCall&) = delete;
  PhaseCall& operator=(const PhaseCall&) = delete;
};
