// The process-wide fault handler. While komos is loaded it handles SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP on an alternate signal stack
// (the loading thread and every thread the thread manager starts get one).
// At the first fault it writes a crash log into [FaultHandling]
// CrashLogDirectory (default "CrashLogs" beside the program's folder),
// "<program>_<YYYYmmdd_HHMMSS>.log" (mode 0600; "_<pid hex>" is added when
// that name exists), announces it on standard error, lets the kernel write
// a core into ProcessDumpDirectory (unless SuppressProcessDump; the core's
// name and, for an absolute pattern or a collecting program, its place come
// from /proc/sys/kernel/core_pattern), and passes the signal on to the
// disposition that was installed before: a faulting instruction runs again
// under it, a signal that was sent is raised again. A stack overflow is
// passed on untouched; later faults of the process skip log and dump.
//
// The handler calls only async-signal-safe services: settings, names and
// the time zone are read beforehand (at load and whenever setIniFileName
// names an ini file), memory is read through the kernel, modules come from
// /proc/self/maps and symbols from the modules' ELF files, and the
// backtrace comes from the unwinder, prepared at load, whose look-up of
// unwind tables takes no lock. A fault inside a section of the log ends
// that section with a framed "... caused an exception" line. Source files
// and lines of the stack rows are added after the log is closed, by the
// program crashlines beside komos, which the handler starts and waits for
// (at most 30 seconds) before the signal goes on.
//
// The crash log keeps the fixed layout of its sections; the registers are
// the 64-bit ones and addresses are printed with all their digits.
#pragma once

#include <csignal>
#include <cstdint>
#include <ucontext.h>

#include "kos_export.h"

class KOS_EXPORT KSysExceptionHandler {
public:
    // The one handler of the process, made and installed at load.
    static KSysExceptionHandler& instance();

    KSysExceptionHandler();
    ~KSysExceptionHandler();

    // Installs the signal handlers, keeping the dispositions they replace.
    // Once per process; true when installed.
    bool install();
    // Puts back the dispositions that were there before; the handler is
    // then out of the way. kosTerminateProcess calls it before it exits.
    void finalize();
    // Reads [FaultHandling] from the current ini file; with update, the
    // directory and suppression keys that are missing are written back with
    // their defaults (ShowMessageBox never is) and the obsolete keys
    // SuppressVorelLog and AutoInvokeJustInTimeDebugger are removed.
    void readSettings(bool update);
    // Writes the crash log of a fault (the signal's record and the
    // interrupted context). From the filter, the ShowMessageBox value
    // "QuietlyDisguised" shows the fault box (on standard error, where
    // nobody can press a button: its default, OK, ends the process with
    // exit code 255). At most one crash log per process. Signal-safe.
    void handler(const siginfo_t* record, const ucontext_t* context, bool fromFilter);
    // The breakpoint of a failed assertion, raised on the calling thread
    // when this handler takes SIGTRAP: a process dump is written first
    // (unless SuppressProcessDump, or one was written before), then the
    // handler writes the crash log as for any fault (unless SuppressFaultLog;
    // at most one per process) and the signal comes back here instead of
    // being passed on: the caller ends the process. crashLogWritten tells
    // whether this call wrote the crash log (getCrashLogPath). False, with
    // nothing done, when the handler is not in place for SIGTRAP or the
    // calling thread is already inside the handler's work.
    bool assertionBreakpoint(bool& crashLogWritten);
    // Formats a line (at most 1023 characters) into the open crash log;
    // returns the number of characters written. Signal-safe.
    int write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Whether a program named by the kernel's core pattern collects cores
    // (the system's post-mortem dump writer).
    static bool isWatsonOrVorelDumpEnabled();

    // The full name of the last crash log written (empty before one).
    const char* getCrashLogPath() const { return crashLogPath_; }
    bool isHandled() const { return handled_; }
    // Gives the calling thread an alternate signal stack unless it has one
    // of at least the handler's size; releaseThread takes back ours.
    static void prepareThread();
    static void releaseThread();

private:
    // Module-list kind: 1, the process's own map (/proc/self/maps).
    uint32_t moduleListKind_ = 1;
    char programDirectory_[4096] = {};
    char crashLogDirectory_[4096] = {}; // ends in "/", or empty
    char programFileName_[256] = {};
    char crashLogPath_[4096] = {};
    volatile bool handled_ = false;
    bool symbolEngineReady_ = false;
    ucontext_t savedContext_ = {};
};
