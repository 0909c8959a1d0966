// Processes and process dumps. kosCreateProcess starts another program with
// posix_spawn and exactly the argument vector given (no command line is
// ever joined and re-split, no shell is involved). A process dump is an ELF
// core file: kosProcessDump writes one of the running process by forking a
// copy of it that aborts with core dumping enabled, inside a private folder
// of the dump directory, and renames the core to
// "<program>_<pid hex>_<YYYYmmdd_HHMMSS>.dmp". The copy holds all of the
// process's memory but only the calling thread's registers. After a crash
// the fault handler (kos_fault_handler.h) lets the kernel write the core.
//
// The register functions read a saved x86-64 processor context (the
// ucontext_t of a signal handler or getcontext) through the classic 32-bit
// register numbers and names; a number names the whole 64-bit register
// (9, "eax", gives rax).
#pragma once

#include <cstdint>
#include <signal.h>
#include <ucontext.h>

#include "kos_export.h"

// The kind of a process dump; it chooses the kernel's core dump filter
// (/proc/<pid>/coredump_filter) of the dumped copy.
enum ProcessDumpType : uint32_t {
    ProcessDumpStacks = 0,       // "Stacks and O/S handles": private anonymous memory
    ProcessDumpDataSegments = 1, // "Stacks, Data Segs and O/S handles": all anonymous memory
    ProcessDumpFullMemory = 2,   // "Process memory and O/S handles": also private file maps
};

// The information a fault hands to the dump writer: the signal's record
// and the interrupted context.
struct KosExceptionPointers {
    const siginfo_t* record;
    const ucontext_t* context;
};

KOS_EXTERN_C uint32_t kosGetProcessId();
// Does nothing; false.
KOS_EXTERN_C bool kosMakeDaemon(bool daemon);

// Starts argv[0] (searched in PATH when it holds no "/"; a relative path is
// taken from the caller's current directory) with argv (null-terminated)
// as its argument vector, in the working directory when it is not empty,
// in a process group of its own, with the caller's environment, signal
// dispositions reset and no descriptors but 0 to 2. The program text only
// names the start in messages; the show mode has no meaning here. With
// wait the call waits for the end: exitCode gets the exit status, or 128 +
// the signal number for a program ended by a signal. A program not waited
// for is reaped by a later call. False when the start failed: the failure
// is logged, exitCode and the last error are the OS error.
KOS_EXTERN_C bool kosCreateProcess(const char* workingDirectory, const char* program,
                                   const char* const* argv, bool wait, int& exitCode, int showMode);

// Whether this process can write a core: the hard core-size limit is not 0
// and the kernel's core pattern is set.
KOS_EXTERN_C bool kosIsProcessDumpAvailable();
// Writes a dump of the running process now, as the type says; the exception
// information, when given and readable, is only checked. Serialised by the
// process-dump lock. True when a core was written ([FaultHandling]
// ProcessDumpDirectory, default "ProcessDumps" beside the program's folder;
// where the kernel's core pattern is an absolute path or a program, the
// core goes there instead and is not renamed).
KOS_EXTERN_C bool kosWinProcessDump(ProcessDumpType type, const KosExceptionPointers* exception);
// kosWinProcessDump without exception information: the dump shows the
// caller's stack at the call.
KOS_EXTERN_C bool kosProcessDump(ProcessDumpType type);

// The register number of a name ("eax" 9, "ah" 117; exact case), or -1.
KOS_EXTERN_C int getContextRegisterNumber(const char* name);
// Registers 0-15; 20-25 (debug registers, not saved in a user context: 0);
// 42, the return address of the current frame (the word after the saved
// frame pointer, 0 when unreadable); 100 and 101 the low 16 bits of rdi and
// rsi; 0 for any other number.
KOS_EXPORT uint64_t getContextRegisterValue(const ucontext_t* context, int number);
// Below 100 getContextRegisterValue; 100-129 the part of the base register
// the number names (low words, low and high bytes, flag bits).
KOS_EXPORT uint64_t getContextRegisterField(const ucontext_t* context, int number);
