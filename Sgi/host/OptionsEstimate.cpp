#include <cstdint>
#include <limits>

#include "Sgi/host/FileServices.h"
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
  // The fields are signed 32-bit: a larger figure is reported as the
  // largest that fits, and a count the host gave as negative as nothing.
  if (estimate > std::numeric_limits<int32_t>::max())
    estimate = std::numeric_limits<int32_t>::max();
  if (estimate < 0) estimate = 0;
  params->estimateLow = static_cast<int32_t>(estimate);
  params->estimateHigh = static_cast<int32_t>(estimate);
  *result = ResultOk;
}
