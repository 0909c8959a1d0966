// The status callback of long file and journal operations (journal tools,
// file diagnostics): the operation reports what it is working on and asks
// whether to go on. A return of 0 asks the operation to stop; it then
// returns 3051. The callback is optional (null: no reports).
#pragma once

namespace zev {

enum DbStatusField : int {
    DbStatusName = 0,     // the file or journal being processed
    DbStatusPhase = 1,    // a phase title
    DbStatusProgress = 2, // a progress text
};

using DbStatusCallback = int (*)(DbStatusField field, const char* text);

} // namespace zev
