// The reads and writes in progress, each with a note of what it obtained.
//
// A host may keep several documents open, hand back a stored state record
// whose pointer bytes come from an earlier run, or call phases out of order
// after an error. So the record in the host's handle is never the authority
// on which blocks exist: each operation keeps its own note here, found by the
// parameter block its phases come with (every phase of one operation comes
// with the same block). Its start fills the note, its finish or a failure
// path releases exactly what the note names, through the handle suite the
// blocks came from, and clears it. The record's pointer fields mirror the
// note so the host sees its blocks, and a continue phase goes on only while
// they still do.
//
// The note is plain data: it holds everything the decoding or packing of a
// plane works on, so it can be handed to code that does a plane's rows in
// parts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Sgi/host/HostView.h"
#include "Sgi/host/SgiState.h"

constexpr uint8_t OperationNone = 0;
constexpr uint8_t OperationRead = 1;
constexpr uint8_t OperationWrite = 2;

// Operations in progress at once. The notes hold no image data, so the table
// is the module's own; a start that finds it full is refused with
// ResultOutOfMemory. One of them at most is a write: the host writes one
// file at a time, and a second write started meanwhile is refused.
constexpr int OperationSlots = 16;

struct Operation {
  uint8_t kind;  // OperationNone for a free slot
  // Set once a continue phase failed, was cancelled or handed over the
  // last plane: nothing of the operation is needed after that but its
  // finish, which a host may skip after a failure. Another operation that
  // needs the slot, or the one write, may then take its place.
  bool ended;
  const FormatParams* params;  // the parameter block of its phases
  const HandleSuite* suite;    // where its blocks came from and go back to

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

  // Reading a run-length file: the packed data as loaded.
  uint32_t packedSize;   // bytes in packedData
  uint32_t packedStart;  // B: the file position of packedData's first byte
  uint32_t fileLength;   // the length packedData was sized from

  // Writing run-length: offset within the packed data at which the next
  // packed row begins; 0 before the first plane, the size of all packed
  // data after the last. Negative once the write was ended at the file's
  // limit, so that no later call packs on.
  int32_t packedCursor;
};

// The operation of this kind whose phases come with params, or null.
Operation* FindOperation(const FormatParams* params, uint8_t kind);

// The write in progress, whatever its parameter block, or null.
Operation* WriteInProgress();

// A free slot taken for an operation of this kind with params, its blocks to
// come from the current parameter block's handle suite. When no slot is free
// an ended operation's blocks go back and its slot is taken; null when every
// slot holds an operation still going.
Operation* BeginOperation(const FormatParams* params, uint8_t kind);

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
// table, length table, packed data; a record field that names a released
// block is set to 0, any other is left alone. The slot is freed. state may be
// null; operation may be null (nothing happens).
void EndOperation(Operation* operation, SgiState* state);
