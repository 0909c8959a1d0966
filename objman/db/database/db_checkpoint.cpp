// Checkpoints, the journal switch and the cache flush of the database
// worker; the transaction-information record a checkpoint ends with.
#include "database/db_checkpoint.h"

#include <algorithm>
#include <new>
#include <vector>

#include "base/crash_points.h"
#include "cache/cache_mgr.h"
#include "database/database.h"
#include "db_errors.h"
#include "files/control_file.h"
#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "journal/write_journal.h"
#include "kos_assert.h"
#include "kos_services.h"
#include "recovery/recovery_mgr.h"

namespace zev {

namespace {

uint64_t packLSN(const KomLSN& lsn) { return (uint64_t(lsn.number) << 32) | lsn.offset; }
KomLSN unpackLSN(uint64_t packed) { return KomLSN(uint32_t(packed >> 32), uint32_t(packed)); }
constexpr KomLSN NoPosition = KomLSN::greatest(); // (-1,-1)

// The create time of a journal: known for the current one only until a
// recovery manager lists the older ones (0 otherwise).
uint64_t journalCreateTime(Auditor* auditor, uint32_t number) {
    if (!auditor || number == 0 || number != auditor->getCurrentJournalNumber()) return 0;
    WriteJournal* writer = auditor->getWriteJournal();
    return writer && writer->isOpen() ? writer->getCreateTime() : 0;
}

} // namespace

KomLSN DbCheckpoints::lastCheckpointLSN() const {
    return unpackLSN(_checkpointLSN.load());
}
KomLSN DbCheckpoints::lastMinRecoveryLSN() const {
    return unpackLSN(_minRecoveryLSN.load());
}

void DbCheckpoints::setPositions(const KomLSN& lsn) {
    _checkpointLSN.store(packLSN(lsn));
    _minRecoveryLSN.store(packLSN(lsn));
}

// ---------------------------------------------------------------------------
// Checkpoints

void DbCheckpoints::checkpoint() {
    KosLockGuard<ThreadMutex__> hold(_checkpointLock);
    // No switch meanwhile: the checkpoint's records share one journal, and
    // the writer's header is read here.
    KosLockGuard<ThreadMutex__> noSwitch(_journalSwitchLock);
    Auditor* auditor = _database.getAuditor();
    CacheMgr* cache = _database.getCacheMgr();
    ControlFile* control = _database.getControlFile();
    DbMsgLog& dbLog = _database.getLog();
    const uint32_t started = kosGetTickCount();
    DbJournalService* service = _database.getJournalService();
    const bool engineJournal = service && service == auditor;
    const bool audited =
        engineJournal ? _database.isAuditorOn() : service && service->hasJournalWriter();

    KomLSN checkpointLSN;
    if (audited && engineJournal) {
        uint64_t timestamp = 0;
        auditor->auditControl(0, CTL_CP_BEGIN, KomLSN(), 0, false, timestamp, &checkpointLSN);
        auditor->checkJournalSwitch();
    } else if (audited) {
        service->checkpointBegin();
    }

    KomLSN cacheLSN = NoPosition;
    KomLSN heldLSN;
    if (cache) {
        int error = cache->checkpointFlush(cacheLSN, heldLSN);
        if (error != 0) _database.fatalError("checkpoint flush", error, __LINE__);
    }
    crashPoint(crashpoint::CheckpointFlushed); // crash tests
    if (int error = _database.commitDbFileHeaders(); error != 0)
        _database.fatalError("checkpoint file header update", error, __LINE__);
    const uint32_t headersDone = kosGetTickCount();
    if (int error = _database.commitDbFiles(); error != 0)
        _database.fatalError("checkpoint commit files", error, __LINE__);
    if (dbLog.getLogMask() != 0)
        dbLog.trace("commit files elapsed time=%llu",
                    static_cast<unsigned long long>(kosGetTickCount() - headersDone));

    KomLSN minRecoveryLSN = checkpointLSN;
    KomLSN farthestBack;
    if (audited && engineJournal) {
        auditTranInfo(true);
        if (cacheLSN != NoPosition && cacheLSN > checkpointLSN) minRecoveryLSN = cacheLSN;
        if (!heldLSN.isNull() && heldLSN < minRecoveryLSN) minRecoveryLSN = heldLSN;
        KOS_ASSERT_MSG("minRecoveryLSN != ZeroLSN", !minRecoveryLSN.isNull());
        _checkpointLSN.store(packLSN(checkpointLSN));
        _minRecoveryLSN.store(packLSN(minRecoveryLSN));
        _database.updateFarthestBackLSN(minRecoveryLSN);
        farthestBack = _database.getFarthestBackLSN();
        if (control && _database.hasUpdateRights()) {
            ControlCheckpointInfo info;
            info.checkpoint = checkpointLSN;
            info.restartRecovery = minRecoveryLSN;
            info.restartJournalCreateTime = journalCreateTime(auditor, minRecoveryLSN.number);
            info.farthestBack = farthestBack;
            info.farthestBackCreateTime = journalCreateTime(auditor, farthestBack.number);
            info.highestTransaction = _database.getTransactionIdCounter();
            if (int error = control->saveCheckpointInfo(info); error != 0)
                _database.fatalError("checkpoint save LSNs", error, __LINE__);
        }
        // The published end: users write on without the checkpoint's locks.
        if (WriteJournal* writer = auditor->getWriteJournal())
            auditor->updateControlJournalInfo(writer->getLogicalEnd());
    } else if (audited) {
        service->checkpointEnd();
    }

    const uint64_t elapsed = kosGetTickCount() - started;
    _database.getStatistics().countCheckpoint(elapsed);
    _count.fetch_add(1, std::memory_order_acq_rel);
    if (dbLog.getLogMask() != 0)
        dbLog.trace("<<Check Point>> LSN=(%lu,%lu), minRecoveryLSN=(%lu,%lu), "
                    "farthestBackLSN=(%lu,%lu), elapsed time=%llu",
                    (unsigned long)checkpointLSN.number, (unsigned long)checkpointLSN.offset,
                    (unsigned long)minRecoveryLSN.number, (unsigned long)minRecoveryLSN.offset,
                    (unsigned long)farthestBack.number, (unsigned long)farthestBack.offset,
                    static_cast<unsigned long long>(elapsed));
}

void DbCheckpoints::checkpointAt(uint32_t journalNumber, uint32_t offset, uint64_t journalTime,
                                 uint64_t tranId, const KomLSN& farthestBack, uint64_t twoWords) {
    KosLockGuard<ThreadMutex__> hold(_checkpointLock);
    KosLockGuard<ThreadMutex__> noSwitch(_journalSwitchLock);
    CacheMgr* cache = _database.getCacheMgr();
    ControlFile* control = _database.getControlFile();
    DbMsgLog& dbLog = _database.getLog();
    const uint32_t started = kosGetTickCount();
    if (cache) {
        if (int error = cache->flushAll(); error != 0)
            _database.fatalError("checkpoint flush", error, __LINE__);
    }
    _database.resetDirtyFiles();

    const KomLSN checkpointLSN(journalNumber, offset);
    _checkpointLSN.store(packLSN(checkpointLSN));
    RecoveryMgr* recovery = _database.getRecoveryMgr();
    const uint64_t journalUpdateTime = recovery ? recovery->getJournalUpdateTime(journalNumber) : 0;
    KomLSN minRecoveryLSN = lastMinRecoveryLSN();
    KomLSN farthest;
    const bool farthestGiven = !farthestBack.isNull() && farthestBack != NoPosition;
    if (farthestGiven) {
        farthest = farthestBack;
        minRecoveryLSN = farthestBack;
        _minRecoveryLSN.store(packLSN(minRecoveryLSN));
        _database.updateFarthestBackLSN(farthest);
    }
    const uint64_t highest = std::max(tranId, _database.getTransactionIdCounter());

    if (control && _database.hasUpdateRights()) {
        int error = control->updateHeader([&](ControlHeader& h) {
            h.setLsn(ControlHeader::OffLastCheckpoint, checkpointLSN);
            h.setU64(ControlHeader::OffCheckpointJournalUpdateTime, journalUpdateTime);
            if (farthestGiven) {
                h.setLsn(ControlHeader::OffFarthestBack, farthest);
                h.setU64(ControlHeader::OffFarthestBackCreateTime,
                         journalCreateTime(_database.getAuditor(), farthest.number));
                h.setLsn(ControlHeader::OffRestartRecovery, minRecoveryLSN);
            }
            h.setU64(ControlHeader::OffHighestTransaction, highest);
            h.setU64(ControlHeader::OffTwoWords, twoWords);
        });
        if (error != 0) _database.fatalError("checkpoint save LSNs", error, __LINE__);
        error = control->saveJournalInfo(checkpointLSN, journalTime);
        if (error != 0) _database.fatalError("checkpoint save journal info", error, __LINE__);
    }

    const uint64_t elapsed = kosGetTickCount() - started;
    _database.getStatistics().countCheckpoint(elapsed);
    _count.fetch_add(1, std::memory_order_acq_rel);
    dbLog.logMessage("<<Check Point>> LSN=(%lu,%lu), minRecoveryLSN=(%lu,%lu), "
                     "farthestBackLSN=(%lu,%lu), elapsed time=%llums",
                     (unsigned long)checkpointLSN.number, (unsigned long)checkpointLSN.offset,
                     (unsigned long)minRecoveryLSN.number, (unsigned long)minRecoveryLSN.offset,
                     (unsigned long)farthest.number, (unsigned long)farthest.offset,
                     static_cast<unsigned long long>(elapsed));
    if (SdsLog.getLogMask() != 0)
        SdsLog.trace("<<Check Point>> elapsed time=%llums", static_cast<unsigned long long>(elapsed));
}

void DbCheckpoints::auditTranInfo(bool checkpointEnd) {
    Auditor* auditor = _database.getAuditor();
    if (!auditor) return;
    std::vector<TranInfoEntry> entries;
    KomLSN lastByte;
    {
        // The list and the record agree with the records written before it.
        Auditor::ChainHold hold(auditor, true);
        uint32_t count = _database.listLiveTransactions(nullptr, 0);
        for (;;) {
            try {
                entries.resize(count);
            } catch (const std::bad_alloc&) {
                _database.fatalError("auditTranInfo", DB_ERR_NO_MEMORY, __LINE__);
            }
            uint32_t got = _database.listLiveTransactions(entries.data(), count);
            if (got <= count) {
                count = got;
                break;
            }
            count = got;
        }
        lastByte = auditor->writeTranInfo(checkpointEnd, count, count ? entries.data() : nullptr);
    }
    auditor->syncThroughByte(lastByte);
}

// ---------------------------------------------------------------------------
// The journal switch

int DbCheckpoints::switchJournal(uint32_t reason, uint32_t journalNumber) {
    _journalSwitchLock.acquire();
    Auditor* auditor = _database.getAuditor();
    ControlFile* control = _database.getControlFile();
    DbMsgLog& dbLog = _database.getLog();
    const DbConfig& config = _database.getConfig();
    DbJournalService* service = _database.getJournalService();
    if (!service) {
        _journalSwitchLock.relinquish();
        return 0;
    }
    const uint32_t finished = service->currentJournalNumber();
    // Another request has switched this journal already.
    if (journalNumber != 0 && journalNumber != finished) {
        _journalSwitchLock.relinquish();
        return 0;
    }
    if (reason == SwitchInterval && service->currentJournalSize() <= config.journalMinSize) {
        _journalSwitchLock.relinquish();
        return 0;
    }
    // Update rights are those of the control file once the database has one.
    if (_database.isReadOnly() || (control && !_database.hasUpdateRights())) {
        dbLog.logMessage("%s journal switch skipped: Database is read-only",
                         journalSwitchReasonText(reason));
        _journalSwitchLock.relinquish();
        return 0;
    }
    int error = service->switchJournal(reason != SwitchSize);
    if (error != 0) _database.fatalError("audit switch", error, __LINE__);
    crashPoint(crashpoint::SwitchControl); // crash tests
    if (service == auditor && control) {
        WriteJournal* writer = auditor->getWriteJournal();
        ControlHeader header = control->getHeader();
        error = writer ? control->setCurrentJournal(writer->getCurrentAddress(),
                                                    writer->getCreateTime(),
                                                    header.u64(ControlHeader::OffTwoWords))
                       : DB_ERR_END_OF_FILE;
        if (error != 0) _database.fatalError("audit switch control file update", error, __LINE__);
    }
    dbLog.logMessage("%s switched to journal: %s", journalSwitchReasonText(reason),
                     service->currentJournalName());
    if (!_database.isInRecovery()) {
        if (KomLSN minRecovery = lastMinRecoveryLSN(); !minRecovery.isNull())
            _database.updateFarthestBackLSN(minRecovery);
        uint64_t tranId = _database.getTransactionIdCounter();
        bool idle = tranId == _tranIdAtLastSwitch;
        if ((reason == SwitchInterval && idle) || !config.archivalRecoveryEnabled)
            _jobs.put(DbWorkerJob::make(DbJobCheckpoint, ThreadPriorityNormal));
        _tranIdAtLastSwitch = tranId;
    }
    _journalSwitchLock.relinquish();
    if (_switchHook) _switchHook(finished);
    return 0;
}

void DbCheckpoints::flushCache() {
    CacheMgr* cache = _database.getCacheMgr();
    DbMsgLog& dbLog = _database.getLog();
    if (!cache) return;
    const uint32_t started = kosGetTickCount();
    if (int error = cache->flushAll(); error != 0)
        _database.fatalError("flush all buffers", error, __LINE__);
    if (dbLog.getLogMask() != 0)
        dbLog.trace("<<Flush Cache>> elapsed time=%llu",
                    static_cast<unsigned long long>(kosGetTickCount() - started));
}

} // namespace zev
