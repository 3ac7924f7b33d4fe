#include "Sgi/host/Phases.h"

// Reading is not built yet: refuse rather than pretend.
void ReadStart(FormatParams*, int16_t* result) { *result = ResultBadParameters; }
void ReadContinue(FormatParams*, int16_t* result) { *result = ResultBadParameters; }
void ReadFinish(FormatParams*, int16_t* result) { *result = ResultOk; }
