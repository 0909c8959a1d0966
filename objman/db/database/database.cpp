#include "database/database.h"

#include <cstring>
#include <new>

#include "date_text.h"
#include "db_errors.h"
#include "file_services.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_date.h"
#include "kos_process.h"
#include "kos_services.h"
#include "message_text.h"
#include "recovery/recovery_mgr.h"
#include "thread_manager.h"
#include "timer_boxes.h"

namespace zev {

namespace {

void noRoleChange(uint32_t) {}

} // namespace

const char* journalSwitchReasonText(uint32_t reason) {
    switch (reason) {
    case SwitchInterval:
        return "[interval]";
    case SwitchSize:
        return "[size]";
    case SwitchForced:
        return "[forced]";
    case SwitchUserForced:
        return "[user forced]";
    default:
        return "[unknown]";
    }
}


Database::Database() : _roleChangeCallback(noRoleChange) {
    DbMsgLog::allocateTLSForLog();
}

Database::~Database() {
    stopWorker();
    destroyEngine();
    _jobQueue.detach();
    if (_boxManager) {
        // Giving the box back frees every memo still allocated on it.
        _boxManager->boxDeallocate(_box);
        _stopMemo = nullptr;
        _boxManager->~BoxManager();
        heap().free(_boxManager);
        _boxManager = nullptr;
    }
}

void Database::setJournalDirectories(const char* current, const char* archive) {
    _journalDirectory = current ? current : "";
    kosNormaliseDirectory(_journalDirectory);
    _archiveJournalDirectory = archive ? archive : "";
    kosNormaliseDirectory(_archiveJournalDirectory);
}

void Database::setDiagFileIOCallbacks(KOSDiagFile::Callback basic,
                                      KOSDiagDirectFile::Callback direct) {
    _diagFileCallback = basic;
    _diagDirectCallback = direct;
    _diagnosticFileIO = true;
}

void Database::setRoleChangeCallback(RoleChangeCallback callback) {
    _roleChangeCallback = callback ? callback : noRoleChange;
}

void Database::useWorkerTestClock(uint64_t start) {
    _workerTestClock = true;
    _workerTestClockStart = start;
}

// ---------------------------------------------------------------------------
// The job queue and the worker

int Database::initialiseJobQueue() {
    if (_boxManager) return 0;
    void* storage = heap().alloc(sizeof(BoxManager), false);
    if (!storage) return DB_ERR_NO_MEMORY;
    BoxManager* manager = new (storage) BoxManager;
    if (_workerTestClock) manager->useTestClock(_workerTestClockStart);
    int result = manager->initialise(false);
    Box* box = nullptr;
    if (result == 0) result = manager->boxAllocate(box, false);
    if (result == 0) result = _jobQueue.attach(box, DbWorkerJobQueued, 0);
    Memo* stopMemo = nullptr;
    if (result == 0) result = box->memoAllocate(stopMemo, DbWorkerStop, 15, false);
    if (result != 0) {
        _jobQueue.detach();
        manager->boxDeallocate(box);
        manager->~BoxManager();
        heap().free(storage);
        return result;
    }
    _boxManager = manager;
    _box = box;
    _stopMemo = stopMemo;
    return 0;
}

int Database::queueJob(const DbWorkerJob& job) {
    int result = _jobQueue.put(job);
    if (result != 0) {
        _log.logFailure("Database::queueJob", "BoxQueue::put", result);
        return result;
    }
    if (!isWorkerRunning())
        _log.logMessage("<<WARNING>> queueing job.type %d before DB Worker thread initiated",
                        int(job.type));
    return 0;
}

int Database::startWorker() {
    KOS_PRECONDITION(_box != nullptr);
    if (isWorkerRunning()) return 0;
    Thread* worker = ThreadManager::createThread("DBWorker", workerMain, this, true, false,
                                                 ThreadPriorityHigh, ThreadStackDefault);
    if (!worker) return DB_ERR_NO_MEMORY;
    _worker.store(worker, std::memory_order_release);
    return 0;
}

void Database::stopWorker() {
    Thread* worker = _worker.load(std::memory_order_acquire);
    if (!worker) return;
    _stopMemo->updateDispatch(DbWorkerStop, 15, false);
    // A job of the worker itself stopping it: the loop ends after this pass.
    if (ThreadManager::currentThread() == worker) return;
    // The running job may still use the database: wait as long as it takes.
    while (!worker->waitForEndThread(_stopWaitSlice))
        _log.logMessage("Waiting for journal writer thread to terminate...");
    _worker.store(nullptr, std::memory_order_release);
}

uint32_t Database::workerMain(void* database) {
    static_cast<Database*>(database)->workerLoop();
    return 0;
}

void Database::workerLoop() {
    _log.infoMessage("BOT <Database Worker>");
    Thread* self = ThreadManager::currentThread();
    uint32_t current = ThreadPriorityHigh;
    auto setPriority = [&](uint32_t priority) {
        if (self) self->setThreadPriority(static_cast<ThreadPriority>(priority));
        current = priority;
    };

    Memo* interval = nullptr;
    const uint32_t intervalMilliseconds = _config.journalSwitchInterval * 60000;
    if (_config.journalSwitchInterval != 0) {
        if (_box->memoAllocate(interval, DbWorkerIntervalTimer, 0, false) != 0 || !interval)
            fatalError("Worker memo allocate", DB_ERR_NO_RESOURCES, __LINE__);
        interval->schedule(intervalMilliseconds);
    }

    bool stop = false;
    while (!stop) {
        uint32_t signature = 0;
        uint32_t count = 0;
        _box->receive(-1, signature, count);
        switch (signature) {
        case 0: // woken without a memo
            break;
        case DbWorkerJobQueued: {
            DbWorkerJob job;
            if (!_jobQueue.get(job)) break;
            if (job.priority != current) setPriority(job.priority);
            runJob(job);
            break;
        }
        case DbWorkerStop:
            stop = true;
            break;
        case DbWorkerIntervalTimer:
            if (_journalService && _journalService->hasJournalWriter() && !isUtilityOpen() &&
                !isInRecovery())
                switchJournal(SwitchInterval, 0);
            interval->schedule(intervalMilliseconds);
            break;
        default:
            _log.logMessage("DBWorker: received unknown signature %d", int(signature));
            break;
        }
        if (current != ThreadPriorityHigh) setPriority(ThreadPriorityHigh);
    }

    if (interval) _box->memoDeallocate(interval);
    _log.infoMessage("EOT <Database Worker>");
}

void Database::runJob(const DbWorkerJob& job) {
    switch (job.type) {
    case DbJobCheckpoint:
        checkpoint();
        break;
    case DbJobSwitchJournal:
        switchJournal(job.detailValue(), job.argument);
        break;
    case DbJobCreateSpareJournal: {
        // A switch renames the spare: never while it is being written.
        KosLockGuard<ThreadMutex__> hold(_checkpoints.journalSwitchLock());
        if (_journalService) _journalService->createSpareJournal();
        break;
    }
    case DbJobReleaseJournals:
        releaseJournalsBefore(job.argument, job.detailValue());
        break;
    case DbJobCloseActions:
        applyJournalCloseAction(job.detailValue());
        break;
    case DbJobChangeToPrimary:
        changeToPrimary(job.argument);
        break;
    case DbJobChangeToSecondary: {
        char nextPrimary[DbWorkerJob::TextMax + 1];
        std::memcpy(nextPrimary, job.detail, DbWorkerJob::TextMax);
        nextPrimary[DbWorkerJob::TextMax] = '\0';
        changeToSecondary(nextPrimary, job.argument);
        break;
    }
    case DbJobRoleChanged:
        _log.infoMessage("informing kernel of role change");
        _roleChangeCallback(job.argument);
        break;
    case DbJobFlushCache:
        flushCache();
        break;
    default: {
        uint64_t local = job.time;
        kosUTCToLocalTime(job.time, local);
        DskTimeStamp stamp;
        kosKosToKelpTime(local, &stamp);
        char text[DateTextSize];
        formatTimeStamp(stamp, text);
        _log.logMessage("DBWorker: dequeued unknown job.type %d, timestamp %s", int(job.type),
                        text);
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// Jobs

// switchJournal, checkpoint and flushCache: db_checkpoint.cpp.

// Recovery manager: journal releases with their close actions.
void Database::releaseJournalsBefore(uint32_t journalNumber, uint32_t) {
    if (RecoveryMgr* recovery = getRecoveryMgr())
        recovery->releaseJournalsBefore(journalNumber, getDatabaseRole() == DB_Secondary);
}

void Database::applyJournalCloseAction(uint32_t journalNumber) {
    if (RecoveryMgr* recovery = getRecoveryMgr()) recovery->applyJournalCloseAction(journalNumber);
}

void Database::changeToPrimary(uint32_t) {
    // The role changes come with the synchronised database service.
}

void Database::changeToSecondary(const char*, uint32_t) {
    // The role changes come with the synchronised database service.
}

// ---------------------------------------------------------------------------
// Fatal ends

void Database::fatalError(const char* operation, int error, int line) {
    char text[KomMessageTextSize];
    komGetMessageText(error, text, sizeof text);
    _log.logMessage("*** FATAL *** database %s error - %s (%d), line: %d", operation, text, error,
                    line);
    terminateProcess(true);
}

// ---------------------------------------------------------------------------
// Object operations' switch

void Database::setCollBlockDeltaAuditing(bool on) {
    bool was = _collBlockDeltaAuditing.exchange(on, std::memory_order_acq_rel);
    if (was && !on) _log.logMessage("<<Coll Block Delta auditing disabled>>");
}

// ---------------------------------------------------------------------------
// The object manager's read-access switch

int Database::disableReadAccess() {
    if (_objectMgr.setReadAccessDisabled(true))
        _log.logMessage("Database read access - disabled");
    else
        _log.logMessage("Read access already disabled");
    return 0;
}

int Database::enableReadAccess() {
    if (_objectMgr.setReadAccessDisabled(false))
        _log.logMessage("Database read access - enabled");
    else
        _log.logMessage("Read access already enabled");
    return 0;
}

} // namespace zev
