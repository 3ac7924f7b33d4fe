/*
 * Ends the file at its length before the write or just past header and tables, whichever is
 * larger.
 */
#include "Sgi/write/CutBack.h"

#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"

void CutBackToHeader(FormatParams* params, const Operation& write, uint32_t tablesWritten) {
  if (!write.lengthKnown) return;
  uint32_t keep = SgiHeaderSize + tablesWritten;
  if (write.lengthBefore > keep) keep = write.lengthBefore;
  // The cut falls at the file position, so a failed seek must skip it.
  if (SeekFile(params->fileHandle, SeekFromStart, static_cast<int32_t>(keep)) == ResultOk) {
    (void)EndFileHere(params->fileHandle);
  }
}
