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

// The entry point's signature, as a host finds it by name.
extern "C" typedef void (*FilterMainProc)(int16_t selector, FormatParams* params, intptr_t data,
                                          int16_t* result);
