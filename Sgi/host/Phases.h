// The phase handlers behind FilterMain's routing table. Each takes the call's
// parameter block and the host's result word and reports only through it.
#pragma once

#include "Sgi/host/HostView.h"

void PrepareHandler(FormatParams* params, int16_t* result);
void EmptyHandler(FormatParams* params, int16_t* result);
void FilterFile(FormatParams* params, int16_t* result);

void OptionsStart(FormatParams* params, int16_t* result);
void EstimateStart(FormatParams* params, int16_t* result);

void ReadStart(FormatParams* params, int16_t* result);
void ReadContinue(FormatParams* params, int16_t* result);
void ReadFinish(FormatParams* params, int16_t* result);

void WriteStart(FormatParams* params, int16_t* result);
void WriteContinue(FormatParams* params, int16_t* result);
void WriteFinish(FormatParams* params, int16_t* result);
