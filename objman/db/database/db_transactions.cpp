// Transactions: begin, the physical (journalled) part, start commit,
// commit and abort with their control records, the asynchronous abort of a
// user signing off inside a transaction, the active-transaction count that
// quiet points wait on, and the farthest-back LSN.
#include "database/db_transactions.h"

#include <cinttypes>
#include <new>

#include "base/crash_points.h"
#include "cache/cache_mgr.h"
#include "database/database.h"
#include "db_errors.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "kos_assert.h"
#include "kos_date.h"
#include "recovery/recovery_mgr.h"
#include "thread_manager.h"

namespace zev {

namespace {

// The transaction trace: bit 4 of the trace mask of the log "ZEV".
constexpr uint32_t TransactionTrace = 0x10;

// What an "AbortWorker" thread is handed.
struct AbortJob {
    KOS_HEAP_OPERATORS(zev::heap())
    DbTransactions* transactions;
    DbUser* user;
    bool freeUser;
};

} // namespace

// ---------------------------------------------------------------------------
// Begin

int DbTransactions::begin(DbUser* user, bool unaudited, uint64_t& id) {
    KosLockGuard<ThreadMutex__> hold(_tranLock);
    if (unaudited) {
        user->setTranMark(DbUser::Unaudited, true);
    } else {
        if (_database.getAccessMode() == DbModeArchive) return DB_ERR_ARCHIVE_MODE;
        if (_database.areUpdatesLockedByReorg() && !user->hasReorgMark()) {
            _database.getLog().logMessage(
                "TRANSACTION REJECTED: updates not allowed during this reorg");
            return DB_ERR_REORG_NO_UPDATES;
        }
        if (_database.isRoleChangePending()) return DB_ERR_ROLE_CHANGE_IN_PROGRESS;
    }
    if (_database.getAccessUsage() == DbUsageNoAudit) return 0;
    if (user->getAccessUsage() == DbUsageReadOnly) return DB_ERR_READ_ONLY_UPDATE;
    if (user->isInTransaction()) return DB_ERR_TRANSACTION_STARTED;
    // 64 bits: past 2^32 - 1 the count carries into the high word.
    uint64_t next = _nextId.fetch_add(1, std::memory_order_acq_rel) + 1;
    user->setTranMark(DbUser::InTransaction, true);
    Transaction* tran = user->getTransaction();
    tran->set(next, KomLSN(), KomLSN());
    tran->setUser(user);
    if (int rc = _database.assignTransactionSerial(tran)) { // object states name it by serial
        user->clearTransactionState();
        return rc;
    }
    id = next;
    _database.getLog().traceItem(TransactionTrace, "[%d] <%s> begin kernel transaction %" PRIu64,
                                 int(user->getIndex()), user->getName(), next);
    return 0;
}

int DbTransactions::beginPhysical(DbUser* user) {
    if (!user->isInTransaction()) return DB_ERR_UPDATE_OUTSIDE_TRANSACTION;
    if (user->isPhysical()) return DB_ERR_TRANSACTION_STARTED;
    KOS_ASSERT_MSG("zEvUser->getLastTransLSN() == ZeroLSN", user->getLastTransLSN().isNull());
    KOS_ASSERT_MSG("zEvUser->getUndoNextLSN() == ZeroLSN", user->getUndoNextLSN().isNull());
    Transaction* tran = user->getTransaction();
    user->setTranMark(DbUser::Physical, true);
    _database.getLog().traceItem(TransactionTrace, "[%d] <%s> begin physical transaction %" PRIu64,
                                 int(user->getIndex()), user->getName(), tran->getId());
    {
        // A quiet point holds "TranStart": new physical parts wait here.
        KosLockGuard<ThreadMutex__> startHold(_tranStartLock);
        KosLockGuard<ThreadMutex__> hold(_tranLock);
        try {
            _physical.add(user);
        } catch (const std::bad_alloc&) {
            user->setTranMark(DbUser::Physical, false);
            return DB_ERR_NO_MEMORY;
        }
        ++_active;
    }
    // Still counted: the abort removes it.
    if (_database.isRoleChangePending()) return DB_ERR_ROLE_CHANGE_IN_PROGRESS;
    if (_database.isAuditorOn()) {
        uint64_t timestamp = 0;
        KomLSN lsn;
        {
            Auditor* auditor = _database.getAuditor();
            Auditor::ChainHold chains(auditor, false);
            auditor->auditControl(tran->getId(), CTL_TRAN_BEGIN, KomLSN(), user->getIndex(), false,
                                  timestamp, &lsn);
            tran->setFirstLSN(lsn);
            tran->setLastLSN(lsn);
        }
        uint64_t local = timestamp;
        kosUTCToLocalTime(timestamp, local);
        tran->setStartTime(local);
        user->setFlag(DbUser::Audit, true);
    }
    return 0;
}

int DbTransactions::checkUpdateAllowed(DbUser* user) {
    if (!_database.isAuditorOn() || _database.getAccessUsage() == DbUsageNoAudit) return 0;
    if (!user->isInTransaction()) return DB_ERR_UPDATE_OUTSIDE_TRANSACTION;
    if (!user->isPhysical() && !user->hasTranMark(DbUser::Unaudited) &&
        user->getAccessUsage() != DbUsageNoAudit)
        return beginPhysical(user);
    return 0;
}

// ---------------------------------------------------------------------------
// Commit

int DbTransactions::startCommit(DbUser* user) {
    if (_database.getAccessUsage() == DbUsageNoAudit) return 0;
    if (!user->isInTransaction()) return DB_ERR_UPDATE_OUTSIDE_TRANSACTION;
    user->setFlag(DbUser::CommitStarted, true);
    Transaction* tran = user->getTransaction();
    if (!_database.isAuditorOn() || !user->isPhysical() ||
        (tran->getWriteFirst() == nullptr && !tran->hasOverflowed()))
        return 0;
    if (_database.getLog().getLogMask() != 0)
        _database.getLog().trace("[%d] <%s> start commit %" PRIu64, int(user->getIndex()),
                                 user->getName(), tran->getId());
    uint64_t timestamp = 0;
    KomLSN lsn;
    Auditor* auditor = _database.getAuditor();
    Auditor::ChainHold chains(auditor, false);
    auditor->auditControl(tran->getId(), CTL_TRAN_BEGIN_COMMIT, tran->getLastLSN(),
                          user->getIndex(), false, timestamp, &lsn);
    tran->setLastLSN(lsn);
    return 0;
}

void DbTransactions::removePhysical(DbUser* user) {
    for (uint32_t i = 0; i < _physical.size(); ++i) {
        if (_physical[i] == user) {
            _physical.removeAt(i + 1);
            return;
        }
    }
}

void DbTransactions::endRecords(DbUser* user, uint8_t subtype, bool& checkpointDue,
                                bool& recompute) {
    Transaction* tran = user->getTransaction();
    Auditor* auditor = _database.getAuditor();
    uint64_t timestamp = 0;
    KomLSN lsn;
    {
        // The record and the transaction leaving the live list are one step
        // for a checkpoint's list of live transactions.
        Auditor::ChainHold chains(auditor, false);
        auditor->auditControl(tran->getId(), subtype, tran->getLastLSN(), user->getIndex(), false,
                              timestamp, &lsn);
        KosLockGuard<ThreadMutex__> hold(_tranLock);
        removePhysical(user);
        recompute = tran->getFirstLSN() == _farthestBackLSN && _farthestBackLSN.number < lsn.number;
        tran->setLastLSN(lsn);
    }
    // Synced outside the hold: a commit joins the group commit.
    auditor->syncControl(lsn, subtype);
    if (subtype == CTL_TRAN_COMMIT && user->hasTranMark(DbUser::EndsReorg)) {
        auditor->auditEndReorg(false);
        if (ControlFile* control = _database.getControlFile()) control->saveDbReorgStatus(0);
        // The reorganisation manager is told here once it exists.
    }
    auditor->isCheckpointDue(checkpointDue);
}

int DbTransactions::commit(DbUser* user) {
    if (_database.getAccessUsage() == DbUsageNoAudit) return 0;
    if (!user->isInTransaction()) return DB_ERR_NOT_IN_TRANSACTION;
    if (!user->isPhysical()) {
        _database.releaseTransactionSerial(user->getTransaction());
        user->clearTransactionState();
        return 0;
    }
    Transaction* tran = user->getTransaction();
    _database.getLog().traceItem(TransactionTrace, "[%d] <%s> commit transaction %" PRIu64,
                                 int(user->getIndex()), user->getName(), tran->getId());
    if (CacheMgr* cache = _database.getCacheMgr()) cache->clearTransactionList(tran);
    if (user->getPendingFree().size() > 0) {
        int result = applyFileChanges(user);
        if (result != 0) return result;
    }
    const bool audited = _database.isAuditorOn();
    {
        KosLockGuard<ThreadMutex__> hold(_tranLock);
        _database.getStatistics().transactionsCommitted.fetch_add(1);
        if (!audited) removePhysical(user);
    }
    bool checkpointDue = false;
    bool recompute = false;
    if (audited) {
        crashPoint(crashpoint::CommitBeforeRecord); // crash tests
        endRecords(user, CTL_TRAN_COMMIT, checkpointDue, recompute);
        if (user->getCheckpointRequests() > 0) {
            _database.checkpoint();
            checkpointDue = false;
        }
    }
    // The pending control-record flags of the transaction's files
    // (commitControlRecStatus) become current here once the file
    // administration that sets them exists.
    _database.releaseTransactionSerial(user->getTransaction());
    user->clearTransactionState();
    --_active;
    _database.afterTransactionEnd(checkpointDue, recompute);
    return 0;
}

// ---------------------------------------------------------------------------
// Abort

int DbTransactions::abort(DbUser* user) {
    if (_database.getAccessUsage() == DbUsageNoAudit && _database.getAccessMode() != DbModeReorg) {
        _database.getLog().logMessage(
            "*** FATAL *** [%d] <%s> transaction abort not possible because DB is "
            "not audited",
            int(user->getIndex()), user->getName());
        _database.getLog().logMessage("*** RIP *** database dead - restore from backup");
        terminateProcess(false);
    }
    if (!user->isInTransaction()) return 0;
    if (!user->isPhysical()) {
        _database.releaseTransactionSerial(user->getTransaction());
        user->clearTransactionState();
        return 0;
    }
    Transaction* tran = user->getTransaction();
    _database.getLog().logMessage("[%d] <%s> aborting %stransaction %" PRIu64 "...",
                                  int(user->getIndex()), user->getName(),
                                  tran->hasOverflowed() ? "overflowed " : "", tran->getId());
    user->setTranMark(DbUser::Aborting, true);
    if (_undo) {
        int result = _undo->undoTransaction(user);
        if (result != 0) _database.fatalError("transaction abort", result, __LINE__);
    }
    if (CacheMgr* cache = _database.getCacheMgr()) cache->clearTransactionList(tran);
    const bool audited = _database.isAuditorOn();
    {
        KosLockGuard<ThreadMutex__> hold(_tranLock);
        _database.getStatistics().transactionsAborted.fetch_add(1);
        if (!audited) removePhysical(user);
    }
    bool checkpointDue = false;
    bool recompute = false;
    if (audited) endRecords(user, CTL_TRAN_ABORT, checkpointDue, recompute);
    --_active;
    _database.getLog().logMessage("[%d] <%s> transaction %" PRIu64 " abort complete",
                                  int(user->getIndex()), user->getName(), tran->getId());
    _database.releaseTransactionSerial(user->getTransaction());
    user->clearTransactionState();
    _database.afterTransactionEnd(checkpointDue, recompute);
    return 0;
}

uint32_t DbTransactions::abortWorkerMain(void* argument) {
    AbortJob* job = static_cast<AbortJob*>(argument);
    DbTransactions* transactions = job->transactions;
    DbMsgLog& dbLog = transactions->_database.getLog();
    dbLog.infoMessage("BOT <Abort Worker>");
    transactions->abort(job->user);
    if (job->freeUser) {
        job->user->endActiveOperation();
        delete job->user;
    }
    delete job;
    dbLog.infoMessage("EOT <Abort Worker>");
    // Last: the close may go on once the count is down.
    --transactions->_abortWorkers;
    return 0;
}

int DbTransactions::abortAsync(DbUser* user, bool freeUser) {
    AbortJob* job = nullptr;
    try {
        job = new AbortJob{this, user, freeUser};
    } catch (const std::bad_alloc&) {
        _database.fatalError("async abort", DB_ERR_NO_MEMORY, __LINE__);
    }
    ++_abortWorkers;
    KosLockGuard<ThreadMutex__> hold(_abortThreadsLock);
    // Workers that have ended are joined here, so the list stays short.
    for (uint32_t i = _abortThreads.size(); i > 0; --i) {
        if (_abortThreads[i - 1]->waitForEndThread(0)) _abortThreads.removeAt(i);
    }
    Thread* thread = ThreadManager::createThread("AbortWorker", abortWorkerMain, job, true, false,
                                                 ThreadPriorityNormal, ThreadStack128K);
    if (!thread) _database.fatalError("async abort", DB_ERR_NO_MEMORY, __LINE__);
    try {
        _abortThreads.add(thread);
    } catch (const std::bad_alloc&) {
        _database.fatalError("async abort", DB_ERR_NO_MEMORY, __LINE__);
    }
    return 0;
}

void DbTransactions::waitForAbortWorkers() {
    int reported = 0;
    for (;;) {
        Thread* thread = nullptr;
        {
            KosLockGuard<ThreadMutex__> hold(_abortThreadsLock);
            uint32_t count = _abortThreads.size();
            if (count == 0) break;
            thread = _abortThreads[count - 1];
            _abortThreads.removeAt(count);
        }
        int running = _abortWorkers.getValue();
        if (running > 0 && running != reported) {
            _database.getLog().logMessage(
                "Database::finaliseDb waiting for %d async abort worker(s) to terminate", running);
            reported = running;
        }
        // An abort runs as long as its undo takes.
        while (!thread->waitForEndThread(60000)) {
        }
    }
}

// ---------------------------------------------------------------------------
// The farthest-back LSN; the lists of live transactions

void DbTransactions::updateFarthestBackLSN(const KomLSN& lsn) {
    KosLockGuard<ThreadMutex__> hold(_tranLock);
    KomLSN result = lsn;
    for (uint32_t i = 0; i < _physical.size(); ++i) {
        KomLSN first = _physical[i]->getTransaction()->getFirstLSN();
        if (!first.isNull() && first < result) result = first;
    }
    if (CacheMgr* cache = _database.getCacheMgr()) {
        KomLSN reading;
        cache->minAuditReadPosition(reading);
        if (reading != KomLSN::greatest() && reading < result) result = reading;
    }
    if (!_reorgLSN.isNull() && _reorgLSN < result) result = _reorgLSN;
    if (!(result > _farthestBackLSN)) return;
    uint32_t previousJournal = _farthestBackLSN.number;
    _farthestBackLSN = result;
    // The journals before it are no longer needed (no relational data store
    // is attached in this engine).
    if (result.number != previousJournal &&
        (!_database.isInBackupState() || _database.getConfig().archivalRecoveryEnabled) &&
        !_database.isInRecovery() && !_database.isRoleChangePending())
        _database.queueJob(DbWorkerJob::make(DbJobReleaseJournals, ThreadPriorityNormal,
                                             result.number, result.offset));
}

KomLSN DbTransactions::farthestBackLSN() {
    KosLockGuard<ThreadMutex__> hold(_tranLock);
    return _farthestBackLSN;
}

void DbTransactions::setReorgLSN(const KomLSN& lsn) {
    KosLockGuard<ThreadMutex__> hold(_tranLock);
    _reorgLSN = lsn;
}

uint32_t DbTransactions::listPhysical(TranInfoEntry* entries, uint32_t capacity) {
    KosLockGuard<ThreadMutex__> hold(_tranLock);
    uint32_t count = _physical.size();
    for (uint32_t i = 0; i < count && i < capacity && entries; ++i) {
        DbUser* user = _physical[i];
        Transaction* tran = user->getTransaction();
        TranInfoEntry& entry = entries[i];
        entry.tranId = tran->getId();
        entry.firstLSN = tran->getFirstLSN();
        entry.lastLSN = tran->getLastLSN();
        entry.undoNextLSN = tran->getUndoNextLSN();
        entry.userNumber = user->getIndex();
    }
    return count;
}

uint32_t DbTransactions::listLive(TranInfoEntry* entries, uint32_t capacity) {
    RecoveryMgr* recovery = _database.isInRecovery() ? _database.getRecoveryMgr() : nullptr;
    if (!recovery) return listPhysical(entries, capacity);
    uint32_t count = 0;
    TranInfoEntry* table = nullptr;
    if (int rc = recovery->getTransactionList(count, table); rc != 0)
        _database.fatalError("auditTranInfo", rc, __LINE__);
    for (uint32_t i = 0; i < count && i < capacity && entries; ++i)
        entries[i] = table[i];
    if (table) heap().free(table);
    return count;
}

// ---- Freed space returned at commit

int DbTransactions::applyFileChanges(DbUser* user) {
    auto& pending = user->getPendingFree();
    if (pending.size() == 0) return 0;
    _returningFreedSpace.store(true, std::memory_order_release);
    int rc = 0;
    uint32_t done = 0;
    for (; done < pending.size(); ++done) {
        const PendingFree entry = pending[done];
        DbFile* file = nullptr;
        rc = _database.getOpenDbFile(entry.address.fileNumber, file);
        if (rc == 0) rc = file->returnSpace(user, entry.address, entry.length);
        if (rc != 0) break;
    }
    _returningFreedSpace.store(false, std::memory_order_release);
    // Returned entries leave the list; on an error the rest stay for the
    // caller to see.
    if (done == pending.size())
        pending.clear();
    else
        for (uint32_t i = 0; i < done; ++i) pending.removeFirst();
    return rc;
}

} // namespace zev
