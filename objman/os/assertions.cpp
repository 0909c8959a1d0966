// Failed assertions: logged to the process log, reported as the
// FaultHandling ShowMessageBox setting asks, with the breakpoint taken by the
// fault handler (process dump, crash log marked "Assertion Failed"), then the
// process ends with exit code -1 (255).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "intl_text.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_fault_handler.h"
#include "kos_services.h"

namespace {

enum class Reaction { Interactive, FatalBox, BreakpointOnly };

Reaction reaction() {
    // Read once per process; the key is added to the ini file when missing.
    static const Reaction value = [] {
        char text[64];
        getIniFileStringParam(getIniFileName(), "FaultHandling", "ShowMessageBox", "true", true,
                              text, sizeof text);
        if (intlStricmpFixed(text, "QuietlyDisguised") == 0) return Reaction::Interactive;
        if (std::strcmp(text, "true") == 0) return Reaction::FatalBox;
        return Reaction::BreakpointOnly;
    }();
    return value;
}

bool debuggerAttached() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            attached = std::strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(status);
    return attached;
}

// The breakpoint exception. Where the fault handler takes it, it writes the
// process dump and the crash log and comes back here; otherwise only a
// debugger can take it, and without one the process goes straight on to its
// end.
void breakpoint() {
    KSysExceptionHandler& handler = KSysExceptionHandler::instance();
    bool crashLogWritten = false;
    if (handler.assertionBreakpoint(crashLogWritten)) {
        if (crashLogWritten)
            komLog("---> *Assertion Failed* - refer to exception log: %s",
                   handler.getCrashLogPath());
        return;
    }
    if (debuggerAttached()) std::raise(SIGTRAP);
}

} // namespace

KOS_EXTERN_C void kosAssertFail(const char* message, const char* expression, const char* module,
                                const char* sourceFile, int line) {
    if (!message) message = "";
    if (!expression) expression = "";
    if (!sourceFile) sourceFile = "";
    bool withModule = module && *module;
    if (withModule)
        komLog("%s: (%.200s) in %s, File %s, Line %d", message, expression, module, sourceFile,
               line);
    else
        komLog("%s: (%.200s) File %s, Line %d", message, expression, sourceFile, line);

    constexpr uint32_t BoxFlags = KOS_MB_ICONSTOP | KOS_MB_SERVICE_NOTIFICATION | KOS_MB_LOCAL;
    switch (reaction()) {
    case Reaction::Interactive:
        for (;;) {
            int answer =
                withModule
                    ? kosMessageBoxEx(KOS_MB_ABORTRETRYIGNORE | BoxFlags, message,
                                      "(%.200s)\n\nModule %s, File %s, Line %d\n\nAbort - to "
                                      "terminate program\nRetry - to cause a breakpoint "
                                      "exception\nIgnore - to attempt to continue",
                                      expression, module, sourceFile, line)
                    : kosMessageBoxEx(KOS_MB_ABORTRETRYIGNORE | BoxFlags, message,
                                      "(%.200s)\n\nFile %s, Line %d\n\nAbort - to terminate "
                                      "program\nRetry - to cause a breakpoint exception\nIgnore "
                                      "- to attempt to continue",
                                      expression, sourceFile, line);
            if (answer == KOS_IDRETRY) {
                breakpoint();
                continue;
            }
            // Callers rely on an assertion not returning: going on past a
            // broken invariant is never safe, so Ignore ends the process too.
            komLog(answer == KOS_IDIGNORE ? "Assertion ignored" : "Assertion aborted");
            break;
        }
        break;
    case Reaction::FatalBox: {
        char logName[1024];
        komLogFileName(logName, sizeof logName);
        KelpTextString program = kosGetProgramPath();
        kosMessageBoxEx(KOS_MB_OK | BoxFlags, "KELP Runtime Error",
                        "A fatal software exception has occurred in %s\n\nRefer to log: "
                        "%s\n\nAbnormal program termination",
                        program.c_string(), logName);
        breakpoint();
        break;
    }
    case Reaction::BreakpointOnly:
        breakpoint();
        break;
    }
    kosProcessLog().commitLog();
    kosKillProcess();
}
