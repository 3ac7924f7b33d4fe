// Exact reads and writes, seeks, length and position on the host's file.
// Each service makes one call to the system.
#pragma once

#include <cstdint>

// Modes of SeekFile.
constexpr int16_t SeekFromStart = 1;
constexpr int16_t SeekFromEnd = 2;
constexpr int16_t SeekFromCurrent = 3;

// Files of 2 GiB and more are refused: positions travel as signed 32-bit
// distances, so no larger length or position is handed on.
constexpr uint32_t FileLargestLength = 0x7FFFFFFFu;

// Reads *count bytes. ResultEndOfFile when fewer come (*count = bytes read,
// in the buffer); ResultIoFailure when the system refuses (*count unchanged).
int16_t ReadExact(void* file, uint32_t* count, void* buffer);

// Writes *count bytes. ResultIoFailure when the system refuses (*count
// unchanged) or writes fewer (*count = bytes written).
int16_t WriteExact(void* file, uint32_t* count, const void* buffer);

// ReadExact at a given position, for pieces of one block that several
// threads read at once. The file's position is left undefined (the caller
// seeks afterwards); every other result is as ReadExact's.
int16_t ReadExactAt(void* file, uint32_t position, uint32_t* count, void* buffer);

// Moves the position. A mode other than 1, 2 or 3 moves from the current
// position and reports ResultBadParameters.
int16_t SeekFile(void* file, int16_t mode, int32_t distance);

// The file's length; 0 and ResultIoFailure when it cannot be taken or is
// above FileLargestLength.
int16_t FileLength(void* file, uint32_t* length);

// The current position; 0 and ResultIoFailure when it cannot be taken or is
// above FileLargestLength.
int16_t FilePosition(void* file, uint32_t* position);

// Sets the file's length to the current position: cuts what lies after it,
// or extends the file with zeros. ResultIoFailure where the file cannot be
// sized (a pipe, a device, a file-size limit); the position does not move.
int16_t EndFileHere(void* file);

// Asks the system to set aside room for the file's first bytes bytes
// without changing its length, only where that makes the writes that
// follow faster (see SetAsideFileRoom in platform/WinFile.h); true when the
// system was asked (it may have set aside all, part or none of it). Room
// past the end stays the file's until EndFileHere at any position gives it
// back. Windows: nothing, not measured there.
bool ReserveFileRoom(void* file, uint32_t bytes);
