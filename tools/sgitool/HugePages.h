// The C heap in transparent huge pages where the system offers them: a
// decoded image then faults in a few hundred large pages instead of tens of
// thousands of small ones. The C library takes that setting only when the
// process starts, so sgitool starts itself once more with it.
#pragma once

namespace sgitool {

// Returns when the heap already has the setting, the system offers no
// transparent huge pages, or the restart fails; otherwise does not return.
void PreferHugePages(char** argv);

}  // namespace sgitool
