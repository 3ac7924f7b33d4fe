/*
 * Declares the entry point, which takes a selector and answers through result.
 */
#pragma once

#include "Sgi/host/Export.h"
#include "Sgi/host/HostView.h"

extern "C" SGI_EXPORT void FilterMain(int16_t selector, FormatParams* params, intptr_t data,
                                      int16_t* result);
