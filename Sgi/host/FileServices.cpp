/*
 * Turns the system's file calls into the host's result codes. ReadExact, WriteExact, SeekFile,
 * FilePosition and EndFileHere work at the file's own position, the one state they share, so their
 * order matters. ReadExactAt carries its offset with the call, which lets several threads read one
 * file at once.
 */
#include "Sgi/host/FileServices.h"

#include "Sgi/host/HostView.h"
#include "platform/WinFile.h"

int16_t ReadExact(void* file, uint32_t* count, void* buffer) {
  const uint32_t wanted = *count;
  DWORD got = 0;
  if (!ReadFile(static_cast<HANDLE>(file), buffer, wanted, &got, nullptr)) return ResultIoFailure;
  *count = got;
  return got == wanted ? ResultOk : ResultEndOfFile;
}

int16_t WriteExact(void* file, uint32_t* count, const void* buffer) {
  const uint32_t wanted = *count;
  DWORD put = 0;
  if (!WriteFile(static_cast<HANDLE>(file), buffer, wanted, &put, nullptr)) return ResultIoFailure;
  *count = put;
  // Too few bytes written is a failure, while too few bytes read counts as the end of the file.
  return put == wanted ? ResultOk : ResultIoFailure;
}

namespace {

OVERLAPPED At(uint32_t position) {
  // The zeroed rest leaves the offset's high half 0 and names no event.
  OVERLAPPED at{};
  at.Offset = position;
  return at;
}

}  // namespace

int16_t ReadExactAt(void* file, uint32_t position, uint32_t* count, void* buffer) {
  const uint32_t wanted = *count;
  DWORD got = 0;
  OVERLAPPED at = At(position);
  if (!ReadFile(static_cast<HANDLE>(file), buffer, wanted, &got, &at)) {
#if defined(_WIN32)
    // A positional read that starts at or past the end is refused rather
    // than answered with no bytes.
    if (GetLastError() == ERROR_HANDLE_EOF) {
      *count = 0;
      return ResultEndOfFile;
    }
#endif
    // *count still holds the bytes asked for, so callers must not take it as bytes read.
    return ResultIoFailure;
  }
  *count = got;
  return got == wanted ? ResultOk : ResultEndOfFile;
}

int16_t SeekFile(void* file, int16_t mode, int32_t distance) {
  DWORD method = FILE_CURRENT;
  int16_t code = ResultOk;
  switch (mode) {
    case SeekFromStart:
      method = FILE_BEGIN;
      break;
    case SeekFromEnd:
      method = FILE_END;
      break;
    case SeekFromCurrent:
      method = FILE_CURRENT;
      break;
    default:
      // Only noted here: the seek below still runs from the current position, and its failure
      // replaces this code.
      code = ResultBadParameters;
      break;
  }
  if (SetFilePointer(static_cast<HANDLE>(file), distance, nullptr, method) ==
      INVALID_SET_FILE_POINTER) {
    return ResultIoFailure;
  }
  return code;
}

int16_t FileLength(void* file, uint32_t* length) {
  // The high half is asked for only to tell a 4 GiB file from a small one;
  // the system's answer without it would wrap.
  DWORD high = 0;
  const DWORD size = GetFileSize(static_cast<HANDLE>(file), &high);
  // A file of 4 GiB and 10 bytes gives size 10 and high 1, so size alone would pass it as tiny.
  if (size == INVALID_FILE_SIZE || high != 0 || size > FileLargestLength) {
    *length = 0;
    return ResultIoFailure;
  }
  *length = size;
  return ResultOk;
}

int16_t FilePosition(void* file, uint32_t* position) {
  // A move by 0 leaves the position alone and returns it.
  const DWORD here = SetFilePointer(static_cast<HANDLE>(file), 0, nullptr, FILE_CURRENT);
  if (here == INVALID_SET_FILE_POINTER || here > FileLargestLength) {
    *position = 0;
    return ResultIoFailure;
  }
  *position = here;
  return ResultOk;
}

int16_t EndFileHere(void* file) {
  return SetEndOfFile(static_cast<HANDLE>(file)) ? ResultOk : ResultIoFailure;
}

bool ReserveFileRoom(void* file, uint32_t bytes) {
#if defined(_WIN32)
  (void)file;
  (void)bytes;
  return false;
#else
  return SetAsideFileRoom(static_cast<HANDLE>(file), bytes) != FALSE;
#endif
}
