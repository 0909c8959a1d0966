// What the storage classes (database files, page cache, indexes, journal
// files, writer and auditor) need of the engine that owns them: its message
// log, its file diagnostics, its fatal end, whether recovery runs, where its
// journals are, the description time stamp its journal headers carry, its
// worker's job queue, and two flags of the commit and object paths.
//
// The database implements it and hands itself, as this context, to the
// parts it makes; the parts never see the database object. A part made on
// its own (a tool, a test) gets null and then logs to the engine log
// (ZevLog), with no diagnostics and no recovery running.
#pragma once

#include <cstdint>

#include "base/db_job_queue.h"
#include "base/db_msg_log.h"
#include "kos_diag_file.h"
#include "kos_export.h"

namespace zev {

class DbJournalService;

class KOS_EXPORT EngineContext {
public:
    // The engine's message log (module "ZEV").
    virtual DbMsgLog& getLog() = 0;
    // Logs "*** FATAL *** database %s error - %s (%d), line: %d" and ends
    // the process with a process dump.
    [[noreturn]] virtual void fatalError(const char* operation, int error, int line) = 0;
    // Restart recovery or a roll-forward is running (read on any thread).
    virtual bool isInRecovery() const = 0;

    // File diagnostics: files opened while set report their operations.
    virtual bool isDiagnosticFileIO() const = 0;
    virtual KOSDiagFile::Callback getDiagFileCallback() const = 0;
    virtual KOSDiagDirectFile::Callback getDiagDirectFileCallback() const = 0;

    // The journal directories, normalised with a final "/" (empty until set).
    virtual const char* getJournalDirectory() const = 0;
    virtual const char* getArchiveJournalDirectory() const = 0;
    // The time stamp of the database description, written into journal
    // headers.
    virtual uint64_t getDescriptionTimestamp() const = 0;

    // Puts a job on the engine worker's queue ("DBWorker"); 0 or the error.
    virtual int queueJob(const DbWorkerJob& job) = 0;
    // The journal's owner unregisters itself as the engine's journal service
    // before it goes (nothing happens when another one is registered).
    virtual void forgetJournalService(DbJournalService* service) = 0;

    // Freed space is being handed back at a commit: no reuse meanwhile.
    virtual bool isReturningFreedSpace() const = 0;
    // Collection blocks are journalled as collection-block deltas.
    virtual bool isCollBlockDeltaAuditing() const = 0;

protected:
    ~EngineContext() = default;
};

// Ends the process at once (no exit processing), after a process dump when
// dump is set; logs "*** Terminating process now ....... " first.
[[noreturn]] KOS_EXPORT void terminateProcess(bool dump);

// The context's log, or the engine log (ZevLog) for a part without one.
inline DbMsgLog& contextLog(EngineContext* context) {
    return context ? context->getLog() : ZevLog;
}

} // namespace zev
