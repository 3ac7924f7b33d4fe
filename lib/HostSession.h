// A reference host set up for one of the library's operations, and what the
// module's property list allows.
#pragma once

#include <cstdint>
#include <string>

#include "host/RefHost.h"
#include "include/sgiimage.h"
#include "lib/CallGuard.h"
#include "lib/Outcome.h"

namespace sgiimage {

constexpr int LargestCount = INT16_MAX;  // the module's sizes and counts are signed 16-bit

// A host for one operation on the file fd, with the caller's callbacks (and
// the fault record their guards fill; without one the callbacks are not
// used).
void Prepare(refhost::Host* host, int fd, const sgi_callbacks* callbacks,
             CallbackFault* fault = nullptr);

// The module's quick test: *isSgi, and the module's answer in moduleResult.
Outcome QuickTest(refhost::Host* host, const std::string& name, bool* isSgi);

// The largest image the module announces, or the counts' limit when it
// announces none.
void LargestImage(const refhost::Module& module, int* columns, int* rows);

// Whether an image of this size is within what the module announces.
Outcome CheckLimits(const refhost::Module& module, int64_t columns, int64_t rows,
                    const std::string& what);

}  // namespace sgiimage
