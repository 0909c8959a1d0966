// The message log of the database engine: a KomLog with a format buffer of
// its own, an optional chained log, and a per-thread log that a thread
// installs while it runs a utility operation or a worker job, so that the
// messages of that operation also land in the operation's own log file.
//
// Message families: log level (logMessage, logLocal), info level
// (infoMessage, infoLocal), failures ("%s %s failed due to error: %s (%d)")
// and object errors ("*** %s%s error: %s(%d) @(%d)"). The echoing calls
// (logMessage, infoMessage and the failure forms) write the formatted text
// to this log, then unchanged to the calling thread's log and to the chained
// log. A message that does not fit the format buffer (8192 bytes) is replaced
// by a failure text naming its format, never cut silently.
//
// Any thread may write to any log. Each log's mutex covers only its format
// buffer; the echoes take the other logs' own mutexes, never while this one
// is held. A thread's slot is read and written only by that thread: a log
// installed with setThreadLog must be cleared (clearThreadLog) before it is
// destroyed.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "dsk_types.h"
#include "kelp_string.h"
#include "kom_log.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class KOS_EXPORT DbMsgLog : public KomLog {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    static constexpr uint32_t DefaultBufferSize = 8192;

    // A log without a module name.
    DbMsgLog();
    // A log of the module writing to the process log file.
    explicit DbMsgLog(const char* name);
    // A log of the module writing to its own file (fullHeader as KomLog's).
    DbMsgLog(const char* name, const char* fileName, bool fullHeader);
    ~DbMsgLog() override;

    // Allocates the process-wide thread slot once (the database does this
    // when it is constructed, before any thread log is installed).
    static void allocateTLSForLog();
    // Makes this log the calling thread's log. True when the slot held a log
    // before and the new one was stored; false otherwise (also when the slot
    // was empty: the log is installed all the same).
    bool setThreadLog();
    static void clearThreadLog();
    // The calling thread's log; DbLog (after an info line saying so) when the
    // thread has none. Never null.
    static DbMsgLog* getThreadLog();

    // Replaces the format buffer by a page-aligned one of this size; without
    // memory the log has no buffer and formats unbuffered.
    void setBufferSize(uint32_t size);
    uint32_t getBufferSize() const { return _bufferSize; }

    // The log that receives a copy of every echoed message; null for none.
    void setChainedLog(DbMsgLog* log) { _chainedLog = log; }
    DbMsgLog* getChainedLog() const { return _chainedLog; }

    // Formats into text (replacing its contents) in the log's buffer; calls
    // must not overlap (the log's own calls hold its mutex around it). A
    // message longer than the buffer (or a format that fails) gives the
    // failure text, which is also written to this log at once.
    void format(const char* fmt, va_list args, KelpTextString& text);
    void formatUnbuffered(const char* fmt, va_list args, KelpTextString& text);

    // To this log only; the KomLog write's result.
    int logLocal(const char* fmt, ...) KOM_PRINTF(2, 3);
    int infoLocal(const char* fmt, ...) KOM_PRINTF(2, 3);
    // To this log, the thread's log and the chained log.
    int logMessage(const char* fmt, ...) KOM_PRINTF(2, 3);
    int infoMessage(const char* fmt, ...) KOM_PRINTF(2, 3);
    int logMessageArgs(const char* fmt, va_list args);
    int infoMessageArgs(const char* fmt, va_list args);

    // "%s %s failed due to error: %s (%d)" with the error's message text.
    int logFailureLocal(const char* operation, const char* object, int error);
    int logFailure(const char* operation, const char* object, int error);
    // The same followed by " %s(%d)" with the source name and line.
    int logFailureAt(const char* operation, const char* object, int error, const char* source,
                     int line);
    // "*** %s%s error: %s(%d) @(%d)"; nothing for errors 4 and 3115.
    int logObjectError(const char* prefix, const DskObjectId& oid, int error, int line);

private:
    void construct();
    // Formats under the mutex into text.
    void formatLocked(const char* fmt, va_list args, KelpTextString& text);
    // Writes text to the thread's log and to the chained log.
    void echo(const KelpTextString& text, bool infoLevel);

    ThreadMutex__ _mutex{"DbMsgLogLock"};
    char* _buffer = nullptr;
    uint32_t _bufferSize = 0;
    DbMsgLog* _chainedLog = nullptr;
};

// The engine's static logs, made when the library loads and kept until the
// process ends (threads may still log while it exits).
// The engine log, module "ZEV": every engine message that names no other log.
KOS_EXPORT extern DbMsgLog& ZevLog;
// Module "db": getThreadLog's fallback and the log of thread-slot failures.
KOS_EXPORT extern DbMsgLog& DbLog;
// The synchronised database service's two logs, module "SDS".
KOS_EXPORT extern DbMsgLog& SdsLog;
KOS_EXPORT extern DbMsgLog& SdsWorkLog;

} // namespace zev
