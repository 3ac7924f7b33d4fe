// The Windows calls the module makes on the host's file and at load.
// On Windows they are the system's own; elsewhere this layer provides them
// over POSIX descriptors, with the behaviour the file services rely on.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else

typedef void* HANDLE;
typedef void* HMODULE;
typedef void* HINSTANCE;
typedef int BOOL;
typedef uint32_t DWORD;
typedef int32_t LONG;

// A positional request: the 64-bit file position a read or write starts at,
// in two halves. The first two fields are the system's own and unused here.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// Synchronous read at the current position. Fewer bytes than asked only at
// the end of the file; the position moves by the count read. With a
// positional request the read starts at its position and the file's
// position does not move (where the system's own call leaves it after the
// bytes read): several threads may read one file at once.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* countRead, LPOVERLAPPED overlapped);

// Synchronous write at the current position. A write the system stops part
// way (a full device, a file-size limit) succeeds with the count written;
// only a write that writes nothing fails.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* countWritten,
               LPOVERLAPPED overlapped);

// Moves the position by a signed 32-bit distance and returns the new
// position, or INVALID_SET_FILE_POINTER when the move fails or its result
// would not fit 32 bits. With a high-part pointer the distance is 64-bit
// and the high half of the result is stored there.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);

// The file's length, or INVALID_FILE_SIZE when it cannot be taken. Without a
// high-part pointer a length that does not fit 32 bits is a failure, never a
// wrapped number.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);

// Sets the file's length to its current position, cutting the file or
// extending it with zeros (ftruncate); the position does not move. FALSE
// where the descriptor cannot be sized (a pipe, a terminal, a device, one
// not open for writing) or the system refuses the length.
BOOL SetEndOfFile(HANDLE file);

// Nothing to switch off on this platform.
BOOL DisableThreadLibraryCalls(HMODULE module);

// Not a Windows call: asks the file system to set aside room for the file's
// first bytes bytes without changing its length (fallocate, keeping the
// size), where that was measured to make the writes that follow faster. On
// ext4 an extending write allocates as it goes, and a file written after
// being cut to nothing is pushed to the disk when it is closed; into room
// set aside, the same write ran 1.3 to 2.5 times as fast. On tmpfs room set
// aside is memory cleared ahead of the write that then fills it, 1.6 to 2
// times as slow, and it is not asked there or on any file system not
// measured. Room past the file's end stays the file's until the file is cut
// (SetEndOfFile at any length, its own included, gives it back) or removed.
// TRUE once the file system was asked, whatever it answered: a request the
// device could not meet whole may keep the part it got. FALSE when it was
// not asked.
BOOL SetAsideFileRoom(HANDLE file, uint64_t bytes);

// How a POSIX descriptor travels as a file handle, and back.
inline HANDLE HandleFromDescriptor(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}
inline int DescriptorFromHandle(HANDLE file) {
  return static_cast<int>(reinterpret_cast<intptr_t>(file));
}

#endif
