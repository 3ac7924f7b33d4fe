// One large block's bytes read from the host's file in pieces that the
// worker pool reads at once, each with a positional call of its own, so
// the copy and the first touch of the block's pages do not sit on one core.
// Blocks too small to cut (see Sgi/cores/PlaneSplit.h), and every block
// when the pool has one thread, take the single call of ReadExact.
#pragma once

#include <cstdint>

// The file's position must be position already: a block that is not cut
// takes the one call at the file's position, as before.

// As ReadExact of count bytes at position: the same result,
// *count the bytes read up to the first piece that came short, and the
// file's position just past them (unknown after ResultIoFailure). The first
// piece in file order that fails decides the result. planes: the blocks of
// this size the operation has left to read, this one included, and later:
// the estimated nanoseconds of the other work after them, for sizing the
// threads they will all share (see PlaneSplit.h).
int16_t ReadPieces(void* file, uint32_t position, uint32_t* count, void* buffer,
                   uint64_t planes = 1, uint64_t later = 0);

// The system's code for the calling thread's last failed file call (errno;
// on Windows, the thread's last error), and setting it. A read that failed
// on a worker hands its code to the host's thread with these, so the host
// finds the code the failure that decided the result left, whichever
// thread met it, as after a read on its own thread.
uint32_t FileErrorHere();
void SetFileErrorHere(uint32_t code);
