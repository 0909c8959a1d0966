#include "base/engine_context.h"

#include "kos_config.h"
#include "kos_process.h"
#include "kos_services.h"

namespace zev {

void terminateProcess(bool dump) {
    // [FaultHandling] SuppressProcessDump turns process dumps off here too.
    if (dump && !getIniFileBooleanParam(getIniFileName(), "FaultHandling", "SuppressProcessDump",
                                        false, false))
        kosProcessDump(ProcessDumpFullMemory);
    ZevLog.logMessage("*** Terminating process now ....... ");
    kosKillProcess();
}

} // namespace zev
