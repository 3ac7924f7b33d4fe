#include <cstdint>
#include <limits>

#include "Sgi/format/ByteOrder.h"
#include "Sgi/host/Phases.h"
#include "Sgi/host/SgiState.h"

void OptionsStart(FormatParams* params, int16_t* result) {
  *result = PrepareState(params);
}

void EstimateStart(FormatParams* params, int16_t* result) {
  // Without a record, estimate as a default record would: compression on.
  bool compressed = true;
  if (const SgiState* state = FetchState(params)) {
    compressed = Swap16(state->compression) != 0;
  }
  int64_t estimate = static_cast<int64_t>(params->imageRows) * params->imageCols * params->planes;
  if (compressed) estimate *= 2;
  // The product of the host's counts, negative ones included, as 32-bit
  // arithmetic gives it wherever that fits; a figure beyond the signed
  // 32-bit fields is reported as the nearest that fits.
  if (estimate > std::numeric_limits<int32_t>::max())
    estimate = std::numeric_limits<int32_t>::max();
  if (estimate < std::numeric_limits<int32_t>::min())
    estimate = std::numeric_limits<int32_t>::min();
  params->estimateLow = static_cast<int32_t>(estimate);
  params->estimateHigh = static_cast<int32_t>(estimate);
  *result = ResultOk;
}
