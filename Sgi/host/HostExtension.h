// The host extension (see HostView.h): what a host that knows this module
// asks of its next operation, kept per parameter block from the ask to that
// operation's start, and the repairs a read that asked has noted.
#pragma once

#include <cstdint>

#include "Sgi/host/HostView.h"

// SelectorHostExtension: record is FilterMain's third argument.
void HostExtension(FormatParams* params, intptr_t record, int16_t* result);

// The prepare phase: an ask params left unused is forgotten, so that a new
// host whose parameter block lies where an old one's did never meets it.
void ForgetHostAsks(const FormatParams* params);

// The start of an operation with params: the Ask* bits asked for it (0
// when none) and, with AskStoredSamples, the pixmax to store in
// *storedMaximum. The ask is used up.
uint32_t TakeHostAsks(const FormatParams* params, uint32_t* storedMaximum);
