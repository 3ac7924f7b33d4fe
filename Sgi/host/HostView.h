// The host as the module sees it: the parameter block, handles, the handle
// suite, image modes, selectors and result codes. The reference host includes
// this same header, so both sides agree on every field and routine.
#pragma once

#include <cstdint>

extern "C" {

// A handle is the address of a host-owned cell that holds a block's address.
typedef void** HostHandle;

// The host's handle routines. Position 1 is not used by the module; entries
// after the fifth, if a host has any, are not used either.
struct HandleSuite {
  void* unused;                                         // 1
  HostHandle (*allocate)(uint32_t size);                // 2: null when there is no memory
  void (*release)(HostHandle handle);                   // 3
  int32_t (*sizeOf)(HostHandle handle);                 // 4: the latest requested size
  int16_t (*resize)(HostHandle handle, uint32_t size);  // 5: 0 on success
};

struct ImageArea {
  int16_t top;
  int16_t left;
  int16_t bottom;  // one past the last row
  int16_t right;   // one past the last column
};

// The host's parameter block: the fields the module uses, in the order they
// lie. The host* fields stand for the host's own fields that lie between
// them; the module never touches those.
struct FormatParams {
  int32_t (*testAbort)(void);  // nonzero low 8 bits: the user cancelled
  void (*reportProgress)(int32_t done, int32_t total);
  int32_t hostReserved0;
  int32_t memoryBudget;
  int32_t estimateLow;
  int32_t estimateHigh;
  void* fileHandle;  // the operation's open file, a Windows file handle
  int16_t imageMode;
  int16_t imageRows;
  int16_t imageCols;
  int16_t depth;
  int16_t planes;
  int16_t hostReserved1;
  void* data;
  ImageArea area;
  int16_t firstPlane;
  int16_t lastPlane;
  int16_t sampleStride;
  int32_t rowStride;
  HostHandle stateHandle;
  HostHandle (*allocStateHandle)(int32_t size);
  void (*freeStateHandle)(HostHandle handle);
  HandleSuite* memorySuite;
  int32_t hostReserved2;
  int32_t sampleMaximum;
};

}  // extern "C"

// Image modes, the values of imageMode.
constexpr int16_t ModeBitmap = 0;
constexpr int16_t ModeGray = 1;
constexpr int16_t ModeRGB = 3;
constexpr int16_t ModeGray16 = 10;
constexpr int16_t ModeRGB16 = 11;

// Selectors, the first argument of FilterMain.
constexpr int16_t SelectorNone = 0;
constexpr int16_t SelectorReadPrepare = 1;
constexpr int16_t SelectorReadStart = 2;
constexpr int16_t SelectorReadContinue = 3;
constexpr int16_t SelectorReadFinish = 4;
constexpr int16_t SelectorOptionsPrepare = 5;
constexpr int16_t SelectorOptionsStart = 6;
constexpr int16_t SelectorOptionsContinue = 7;
constexpr int16_t SelectorOptionsFinish = 8;
constexpr int16_t SelectorEstimatePrepare = 9;
constexpr int16_t SelectorEstimateStart = 10;
constexpr int16_t SelectorEstimateContinue = 11;
constexpr int16_t SelectorEstimateFinish = 12;
constexpr int16_t SelectorWritePrepare = 13;
constexpr int16_t SelectorWriteStart = 14;
constexpr int16_t SelectorWriteContinue = 15;
constexpr int16_t SelectorWriteFinish = 16;
constexpr int16_t SelectorFilterFile = 17;
constexpr int16_t SelectorLast = 25;

// Result codes, written to the host's signed 16-bit result word.
constexpr int16_t ResultOk = 0;
constexpr int16_t ResultIoFailure = -36;
constexpr int16_t ResultEndOfFile = -39;
constexpr int16_t ResultOutOfMemory = -108;
constexpr int16_t ResultCancelled = -128;
constexpr int16_t ResultBadParameters = -30500;
constexpr int16_t ResultCannotRead = -30501;

// Host extensions. The host application knows the selectors 0 to 25 alone
// and passes 0 as FilterMain's third argument. A host that knows this module
// may ask it for more with SelectorHostExtension, far outside that range,
// whose third argument is the address of one of the records below: each
// begins with its four-character kind (first character most significant)
// and its own size in bytes, which must be at least the record's size here.
// The module reads or fills the record only during that call; any other
// record, a null address or a size too small gives ResultBadParameters.
constexpr int16_t SelectorHostExtension = 0x5358;  // "SX"

constexpr uint32_t FourCharCode(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8 | static_cast<uint8_t>(d);
}
constexpr uint32_t ExtensionAsks = FourCharCode('S', 'G', 'X', 'a');
constexpr uint32_t ExtensionRepairs = FourCharCode('S', 'G', 'X', 'r');

// What a host asks of its next read or write: sent after the prepare phase
// and before the start, with the same parameter block. The start takes it
// for that one operation; a prepare phase forgets an ask its parameter block
// left unused, so a host that never asks never meets one.
constexpr uint32_t AskStoredSamples = 1u;  // writes: 16-bit samples stored as they are
constexpr uint32_t AskRepairs = 2u;        // reads: note the rows the decoder repaired
struct HostAsks {
  uint32_t kind;  // ExtensionAsks
  uint32_t size;  // sizeof(HostAsks)
  uint32_t asks;  // Ask* bits; others refused
  // With AskStoredSamples: the largest sample of a 16-bit write, 1 to 65535
  // (0: 65535), which the header stores as pixmax.
  uint32_t sampleMaximum;
};

// What a read that asked AskRepairs has found so far: asked for after any
// continue phase and before the finish, with the read's parameter block.
// The first repair is that of the lowest plane, and in it of the topmost
// row (rows counted from the top, as the planes are handed over).
constexpr uint32_t RepairNone = 0;
constexpr uint32_t RepairPacketPastRow = 1;  // a packet runs past the row's width
constexpr uint32_t RepairRowShort = 2;       // the packets end before the row's width
constexpr uint32_t RepairPastLength = 3;     // the packets take bytes past the length entry
constexpr uint32_t RepairOutsideFile = 4;    // the length entry reaches past the file's end
struct HostRepairs {
  uint32_t kind;         // ExtensionRepairs
  uint32_t size;         // sizeof(HostRepairs)
  uint32_t rows;         // rows repaired
  int32_t firstPlane;    // -1: none
  int32_t firstRow;      // -1: none
  uint32_t firstRepair;  // Repair*
};

// The entry point's signature, as a host finds it by name.
extern "C" typedef void (*FilterMainProc)(int16_t selector, FormatParams* params, intptr_t data,
                                          int16_t* result);
