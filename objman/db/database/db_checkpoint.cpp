// Checkpoints, the journal switch and the cache flush of the database
// worker; the transaction-information record a checkpoint ends with.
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

void DbStatistics::reset() {
    startTime = 0;
    transactionsCommitted = 0;
    transactionsAborted = 0;
    objectGets = 0;
    objectCreates = 0;
    objectUpdates = 0;
    objectDeletes = 0;
    checkpoints = 0;
    checkpointTotalTime = 0;
    checkpointMaxTime = 0;
}

void DbStatistics::countCheckpoint(uint64_t elapsed) {
    checkpoints.fetch_add(1);
    checkpointTotalTime.fetch_add(elapsed);
    uint64_t longest = checkpointMaxTime.load();
    while (elapsed > longest && !checkpointMaxTime.compare_exchange_weak(longest, elapsed)) {
    }
}

DbRestartRecovery::~DbRestartRecovery() = default;

KomLSN Database::getCheckpointLSN() const { return unpackLSN(_checkpointLSN.load()); }
KomLSN Database::getMinRecoveryLSN() const { return unpackLSN(_minRecoveryLSN.load()); }

bool Database::isAuditorOn() const {
    return _auditor && _auditor->isEnabled() && _auditor->hasJournalWriter();
}

void Database::getCurrentJournalAddress(KomLSN& lsn) {
    if (!_auditor) {
        lsn = KomLSN(_journalService ? _journalService->currentJournalNumber() : 0,
                     JournalFile::getHeaderSize());
        return;
    }
    lsn = _auditor->getCurrentAddress();
    if (lsn.isNull()) lsn = KomLSN(_auditor->getCurrentJournalNumber(), JournalFile::getHeaderSize());
}

// ---------------------------------------------------------------------------
// Checkpoints

void Database::checkpoint() {
    KosLockGuard<ThreadMutex__> hold(_checkpointLock);
    // No switch meanwhile: the checkpoint's records share one journal, and
    // the writer's header is read here.
    KosLockGuard<ThreadMutex__> noSwitch(_journalSwitchLock);
    const uint32_t started = kosGetTickCount();
    DbJournalService* service = _journalService;
    const bool engineJournal = service && service == _auditor;
    const bool audited = engineJournal ? isAuditorOn() : service && service->hasJournalWriter();

    KomLSN checkpointLSN;
    if (audited && engineJournal) {
        uint64_t timestamp = 0;
        _auditor->auditControl(0, CTL_CP_BEGIN, KomLSN(), 0, false, timestamp, &checkpointLSN);
        _auditor->checkJournalSwitch();
    } else if (audited) {
        service->checkpointBegin();
    }

    KomLSN cacheLSN = NoPosition;
    KomLSN heldLSN;
    if (_cacheMgr) {
        int error = _cacheMgr->checkpointFlush(cacheLSN, heldLSN);
        if (error != 0) fatalError("checkpoint flush", error, __LINE__);
    }
    crashPoint(crashpoint::CheckpointFlushed); // crash tests
    if (int error = commitDbFileHeaders(); error != 0)
        fatalError("checkpoint file header update", error, __LINE__);
    const uint32_t headersDone = kosGetTickCount();
    if (int error = commitDbFiles(); error != 0)
        fatalError("checkpoint commit files", error, __LINE__);
    if (_log.getLogMask() != 0)
        _log.trace("commit files elapsed time=%llu",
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
        updateFarthestBackLSN(minRecoveryLSN);
        farthestBack = getFarthestBackLSN();
        if (_controlFile && hasUpdateRights()) {
            ControlCheckpointInfo info;
            info.checkpoint = checkpointLSN;
            info.restartRecovery = minRecoveryLSN;
            info.restartJournalCreateTime = journalCreateTime(_auditor, minRecoveryLSN.number);
            info.farthestBack = farthestBack;
            info.farthestBackCreateTime = journalCreateTime(_auditor, farthestBack.number);
            info.highestTransaction = _nextTransactionId.load(std::memory_order_acquire);
            if (int error = _controlFile->saveCheckpointInfo(info); error != 0)
                fatalError("checkpoint save LSNs", error, __LINE__);
        }
        // The published end: users write on without the checkpoint's locks.
        if (WriteJournal* writer = _auditor->getWriteJournal())
            _auditor->updateControlJournalInfo(writer->getLogicalEnd());
    } else if (audited) {
        service->checkpointEnd();
    }

    const uint64_t elapsed = kosGetTickCount() - started;
    _statistics.countCheckpoint(elapsed);
    _checkpointCount.fetch_add(1, std::memory_order_acq_rel);
    if (_log.getLogMask() != 0)
        _log.trace("<<Check Point>> LSN=(%lu,%lu), minRecoveryLSN=(%lu,%lu), "
                   "farthestBackLSN=(%lu,%lu), elapsed time=%llu",
                   (unsigned long)checkpointLSN.number, (unsigned long)checkpointLSN.offset,
                   (unsigned long)minRecoveryLSN.number, (unsigned long)minRecoveryLSN.offset,
                   (unsigned long)farthestBack.number, (unsigned long)farthestBack.offset,
                   static_cast<unsigned long long>(elapsed));
}

void Database::checkpointAt(uint32_t journalNumber, uint32_t offset, uint64_t journalTime,
                            uint64_t tranId, const KomLSN& farthestBack, uint64_t twoWords) {
    KosLockGuard<ThreadMutex__> hold(_checkpointLock);
    KosLockGuard<ThreadMutex__> noSwitch(_journalSwitchLock);
    const uint32_t started = kosGetTickCount();
    if (_cacheMgr) {
        if (int error = _cacheMgr->flushAll(); error != 0)
            fatalError("checkpoint flush", error, __LINE__);
    }
    resetDirtyFiles();

    const KomLSN checkpointLSN(journalNumber, offset);
    _checkpointLSN.store(packLSN(checkpointLSN));
    RecoveryMgr* recovery = getRecoveryMgr();
    const uint64_t journalUpdateTime = recovery ? recovery->getJournalUpdateTime(journalNumber) : 0;
    KomLSN minRecoveryLSN = getMinRecoveryLSN();
    KomLSN farthest;
    const bool farthestGiven = !farthestBack.isNull() && farthestBack != NoPosition;
    if (farthestGiven) {
        farthest = farthestBack;
        minRecoveryLSN = farthestBack;
        _minRecoveryLSN.store(packLSN(minRecoveryLSN));
        updateFarthestBackLSN(farthest);
    }
    const uint64_t highest =
        std::max(tranId, _nextTransactionId.load(std::memory_order_acquire));

    if (_controlFile && hasUpdateRights()) {
        int error = _controlFile->updateHeader([&](ControlHeader& h) {
            h.setLsn(ControlHeader::OffLastCheckpoint, checkpointLSN);
            h.setU64(ControlHeader::OffCheckpointJournalUpdateTime, journalUpdateTime);
            if (farthestGiven) {
                h.setLsn(ControlHeader::OffFarthestBack, farthest);
                h.setU64(ControlHeader::OffFarthestBackCreateTime,
                         journalCreateTime(_auditor, farthest.number));
                h.setLsn(ControlHeader::OffRestartRecovery, minRecoveryLSN);
            }
            h.setU64(ControlHeader::OffHighestTransaction, highest);
            h.setU64(ControlHeader::OffTwoWords, twoWords);
        });
        if (error != 0) fatalError("checkpoint save LSNs", error, __LINE__);
        error = _controlFile->saveJournalInfo(checkpointLSN, journalTime);
        if (error != 0) fatalError("checkpoint save journal info", error, __LINE__);
    }

    const uint64_t elapsed = kosGetTickCount() - started;
    _statistics.countCheckpoint(elapsed);
    _checkpointCount.fetch_add(1, std::memory_order_acq_rel);
    _log.logMessage("<<Check Point>> LSN=(%lu,%lu), minRecoveryLSN=(%lu,%lu), "
                    "farthestBackLSN=(%lu,%lu), elapsed time=%llums",
                    (unsigned long)checkpointLSN.number, (unsigned long)checkpointLSN.offset,
                    (unsigned long)minRecoveryLSN.number, (unsigned long)minRecoveryLSN.offset,
                    (unsigned long)farthest.number, (unsigned long)farthest.offset,
                    static_cast<unsigned long long>(elapsed));
    if (SdsLog.getLogMask() != 0)
        SdsLog.trace("<<Check Point>> elapsed time=%llums", static_cast<unsigned long long>(elapsed));
}

void Database::auditTranInfo(bool checkpointEnd) {
    if (!_auditor) return;
    std::vector<TranInfoEntry> entries;
    KomLSN lastByte;
    {
        // The list and the record agree with the records written before it.
        Auditor::ChainHold hold(_auditor, true);
        uint32_t count = listLiveTransactions(nullptr, 0);
        for (;;) {
            try {
                entries.resize(count);
            } catch (const std::bad_alloc&) {
                fatalError("auditTranInfo", DB_ERR_NO_MEMORY, __LINE__);
            }
            uint32_t got = listLiveTransactions(entries.data(), count);
            if (got <= count) {
                count = got;
                break;
            }
            count = got;
        }
        lastByte = _auditor->writeTranInfo(checkpointEnd, count, count ? entries.data() : nullptr);
    }
    _auditor->syncThroughByte(lastByte);
}

// ---------------------------------------------------------------------------
// The journal switch

int Database::switchJournal(uint32_t reason, uint32_t journalNumber) {
    _journalSwitchLock.acquire();
    DbJournalService* service = _journalService;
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
    if (reason == SwitchInterval && service->currentJournalSize() <= _config.journalMinSize) {
        _journalSwitchLock.relinquish();
        return 0;
    }
    // Update rights are those of the control file once the database has one.
    if (_readOnly || (_controlFile && !hasUpdateRights())) {
        _log.logMessage("%s journal switch skipped: Database is read-only",
                        journalSwitchReasonText(reason));
        _journalSwitchLock.relinquish();
        return 0;
    }
    int error = service->switchJournal(reason != SwitchSize);
    if (error != 0) fatalError("audit switch", error, __LINE__);
    crashPoint(crashpoint::SwitchControl); // crash tests
    if (service == _auditor && _controlFile) {
        WriteJournal* writer = _auditor->getWriteJournal();
        ControlHeader header = _controlFile->getHeader();
        error = writer ? _controlFile->setCurrentJournal(writer->getCurrentAddress(),
                                                         writer->getCreateTime(),
                                                         header.u64(ControlHeader::OffTwoWords))
                       : DB_ERR_END_OF_FILE;
        if (error != 0) fatalError("audit switch control file update", error, __LINE__);
    }
    _log.logMessage("%s switched to journal: %s", journalSwitchReasonText(reason),
                    service->currentJournalName());
    if (!isInRecovery()) {
        if (KomLSN minRecovery = getMinRecoveryLSN(); !minRecovery.isNull())
            updateFarthestBackLSN(minRecovery);
        uint64_t tranId = _nextTransactionId.load(std::memory_order_acquire);
        bool idle = tranId == _tranIdAtLastSwitch;
        if ((reason == SwitchInterval && idle) || !_config.archivalRecoveryEnabled)
            _jobQueue.put(DbWorkerJob::make(DbJobCheckpoint, ThreadPriorityNormal));
        _tranIdAtLastSwitch = tranId;
    }
    _journalSwitchLock.relinquish();
    if (_journalSwitchHook) _journalSwitchHook(finished);
    return 0;
}

void Database::flushCache() {
    if (!_cacheMgr) return;
    const uint32_t started = kosGetTickCount();
    if (int error = _cacheMgr->flushAll(); error != 0)
        fatalError("flush all buffers", error, __LINE__);
    if (_log.getLogMask() != 0)
        _log.trace("<<Flush Cache>> elapsed time=%llu",
                   static_cast<unsigned long long>(kosGetTickCount() - started));
}

} // namespace zev
