// Decodes one run-length plane of a read from its loaded packed data into
// the plane buffer, top row first.
#pragma once

#include <cstdint>

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/Operations.h"
#include "Sgi/read/WindowChoice.h"

// ResultOk, or ResultCannotRead for the first row in output order whose
// table entry points outside the packed data or whose packets pass its end.
// The rows before that row are decoded, the row itself as far as the
// decoder got, the rows after it are left as they were.
//
// Large planes are decoded across the worker pool with the same outcome:
// the rows that could fail (a refused entry, or one starting so near the end
// of the data that its packets might pass it) are taken first, in order, on
// the calling thread; then every other row before the first failure is
// decoded by the pool, each row by one task, into its own place.
int16_t DecodeRlePlane(const Operation& read, int16_t plane);

// The same cut as plan says, whatever the plane's size (for the tests).
int16_t DecodeRlePlaneCut(const Operation& read, int16_t plane, SplitPlan plan);

// The plane's share of a read's packed data, for estimating its work.
uint64_t PlanePackedBytes(const Operation& read);

// One row's packets at in, tested against end, into budget samples at out.
int16_t DecodeRowOf(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget,
                    uint32_t unitBytes);
