#include "Sgi/host/Phases.h"

// Writing is not built yet: refuse rather than pretend.
void WriteStart(FormatParams*, int16_t* result) { *result = ResultBadParameters; }
void WriteContinue(FormatParams*, int16_t* result) { *result = ResultBadParameters; }
void WriteFinish(FormatParams*, int16_t* result) { *result = ResultOk; }
