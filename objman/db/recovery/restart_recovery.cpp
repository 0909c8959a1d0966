// Restart recovery and the runtime abort of one transaction: the redo pass
// (forward from the recovery start point, rebuilding the live
// transactions), the reopening of the journal writer at the recovered end,
// the undo pass (backwards along the live transactions' undo chains, one
// compensation per undone change and an abort record at each begin).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/crash_points.h"
#include "base/db_names.h"
#include "cache/cache_mgr.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "files/indexed_file.h"
#include "journal/auditor.h"
#include "journal/read_journal.h"
#include "journal/write_journal.h"
#include "kos_assert.h"
#include "kos_file.h"
#include "kos_services.h"
#include "message_text.h"
#include "recovery/recovery_mgr.h"
#include "recovery/recovery_passes.h"
#include "recovery/recovery_support.h"

namespace zev {

using namespace recovery;

namespace {

constexpr uint32_t FirstRecordOffset = JournalFile::getHeaderSize();

// The LSN an undo walk moves to after a record: the undo LSN of a
// compensation; of any other record its undo LSN when set, else its prior.
KomLSN undoNextOf(const AuditRecord* record) {
    if (record->getType() == LOG_COMPENSATION) return record->getUndoLSN();
    KomLSN undo = record->getUndoLSN();
    return undo.isNull() ? record->getPriorLSN() : undo;
}

} // namespace

RecoveryMgr::ProgressDialog::~ProgressDialog() = default;

// ---------------------------------------------------------------------------
// The database's services

void RecoveryMgr::registerRestartServices() {
    _database.setRestartRecovery(&_restartServices);
    _database.setTransactionUndo(&_restartServices);
}

RecoveryMgr::RestartServices::~RestartServices() {
    Database& db = _manager.getDatabase();
    if (db.getRestartRecovery() == this) db.setRestartRecovery(nullptr);
    if (db.getTransactionUndo() == this) db.setTransactionUndo(nullptr);
}

int RecoveryMgr::RestartServices::undoTransaction(DbUser* user) {
    return _manager.abortTransaction(user);
}

int RecoveryMgr::RestartServices::restartRecovery(Database&, bool onlineBackup) {
    return _manager.recoverAtOpen(onlineBackup, nullptr);
}

// ---------------------------------------------------------------------------
// The restart at the open

int RecoveryMgr::recoverAtOpen(bool onlineBackup, ProgressDialog* progress) {
    RestartPass pass(*this, progress);
    const int rc = pass.recoverAtOpen(onlineBackup);
    _lastOutcome = pass.outcome();
    return rc;
}

// The database's open after an unclean stop: update rights, the journal
// directories and the auditor's writer object, then the restart from the
// control file's recorded start point. On success the recovered journal is
// closed at its end (the journal start reopens it) and recorded as the
// current journal, and transaction ids go on above every id met.
int RestartPass::recoverAtOpen(bool onlineBackup) {
    Database& db = _database;
    if (onlineBackup) {
        db.getLog().logMessage(
            "*** ERROR *** backup recovery is not available: database not opened");
        return DB_ERR_FILE_NEEDS_RECOVERY;
    }
    ControlHeader header;
    int rc = _prepareAtOpen(header);
    if (rc != 0) return rc;
    const KomLSN current = header.lsn(ControlHeader::OffCurrentJournal);
    KomLSN start = header.lsn(ControlHeader::OffRestartRecovery);
    uint64_t startCreateTime = header.u64(ControlHeader::OffRestartJournalCreateTime);
    if (start.isNull()) {
        start = KomLSN(current.number ? current.number : 1, FirstRecordOffset);
        startCreateTime = 0;
    }
    // The journal named after a restart's close, not begun yet: the
    // journals end with the recovered one.
    uint32_t lastJournal = current.number;
    const KomLSN recovered = header.lsn(ControlHeader::OffRecoveredJournalEnd);
    if (!recovered.isNull() && current.offset == FirstRecordOffset &&
        Auditor::nextJournalNumber(recovered.number) == current.number &&
        !fileExists(inDirectory(db.getJournalDirectory(),
                                journalFileName(current.number).c_string())
                        .c_string()))
        lastJournal = recovered.number;

    // Where the journals end, and whether that end may be taken as the
    // crash's, is settled before anything is written.
    RedoEnd end;
    rc = _findRedoEnd(start, startCreateTime, lastJournal, end);
    if (rc == 0) rc = _checkRedoEnd(end, header);
    if (rc != 0) rc = _restartResult(rc);
    _mgr.releaseAllJournals();
    if (rc != 0) return rc;
    rc = _restoreTornWrites();
    if (rc != 0) return rc;
    // Buffers changed by the passes are recoverable from the start point.
    if (CacheMgr* cache = db.getCacheMgr()) cache->setStampPosition(start);

    rc = _restart(RedoRange{start, startCreateTime, lastJournal, 0});
    if (rc != 0) return rc;
    return _finishAtOpen(header, 0, true);
}

// ---------------------------------------------------------------------------
// The redo pass

int RestartPass::_redoRecord(const AuditRecord* record, uint32_t) {
    crashPoint(crashpoint::Recovery); // crash tests
    switch (record->getType()) {
    case LOG_UPDATE:
    case LOG_COMPENSATION:
        return _redoUpdateRecord(record);
    case LOG_CONTROL:
        return _redoControlRecord(record);
    case LOG_MISC:
        return _redoMiscRecord(record);
    case LOG_REORG:
    case LOG_EVENT:
    case LOG_SDS:
    case LOG_CUSTOM:
        return 0;
    case LOG_TRANINFO:
        _tranInfoStep(record);
        return 0;
    default:
        KOS_ASSERT_MSG("invalid audit record type", false);
        return DB_ERR_INVALID_JOURNAL_RECORD;
    }
}

int RestartPass::_redoPass(const RedoRange& range, uint32_t& lastValidOffset) {
    DbMsgLog& log = _database.getLog();
    const KomLSN& startLSN = range.start;
    lastValidOffset = 0;
    int rc = _checkJournalsPresent(startLSN.number, range.lastJournal);
    if (rc != 0) return rc;
    char text[160];
    std::snprintf(text, sizeof text, "Commencing Redo Pass - forward scan from (%d,%d) ...",
                  int(startLSN.number), int(startLSN.offset));
    log.logMessage("%s", text);
    _showOperation(text);
    _showProgress(0);
    _lastSerialNumber = 0;
    _recordsProcessed = 0;
    _recoveryStartLSN = startLSN;
    _currentJournalNumber = startLSN.number;

    const bool startIsLast = startLSN.number == range.lastJournal;
    rc = _openJournal(startLSN.number, startIsLast ? 0 : range.createTime,
                      startIsLast ? range.lastUpdateTime : 0, false);
    if (rc != 0 && rc != DB_ERR_JOURNAL_NOT_CURRENT) return rc;
    rc = _mgr.getCurrentJournal()->allocateReadPool(_pool);
    if (rc != 0) return rc;
    uint32_t offset = startLSN.offset < FirstRecordOffset ? FirstRecordOffset : startLSN.offset;

    for (;;) {
        ReadJournal* journal = _mgr.getCurrentJournal();
        rc = journal->attachReadPool(_pool);
        if (rc != 0) break;
        _auditSwitchSeen = false;
        std::snprintf(text, sizeof text, "Processing journal %s",
                      _mgr.getCurrentJournalName().c_string());
        log.logMessage("%s", text);
        _showOperation(text);
        const uint32_t physicalEnd = journal->getFileSize();
        log.logMessage("journal physical end of file = %d", int(physicalEnd));
        rc = _checkShortJournal(journal, physicalEnd, range.lastJournal);
        if (rc != 0) break;

        uint32_t validOffset = 0;
        bool atTrailer = false;
        rc = _redoJournal(journal, offset, physicalEnd, validOffset, atTrailer);
        if (rc != 0) break;
        _showProgress(100);
        log.logMessage("journal actual end of file = %d", int(_logicalEnd));
        _endOfRedo = KomLSN(_currentJournalNumber, _logicalEnd);
        if (validOffset != 0 || !_auditSwitchSeen) lastValidOffset = validOffset;
        // A journal closed after an earlier restart goes on in the journal
        // begun after it, as after a switch.
        NextJournal next;
        const bool continues = !_auditSwitchSeen && atTrailer &&
                               _successorAfterRecovery(journal, next.number, next.createTime);
        if (!_auditSwitchSeen && !continues) {
            _logLastTimestamps(journal);
            break;
        }

        // On in the journal this one switched to.
        journal->detachReadPool(_pool);
        if (!continues) next = _switchTarget(journal);
        else
            log.logMessage("journal %s was closed after a restart recovery: continued in %s",
                           _mgr.getCurrentJournalName().c_string(),
                           journalFileName(next.number).c_string());
        rc = _openNextRedoJournal(next, range);
        if (rc != 0) break;
        _pool->reset();
        offset = FirstRecordOffset;
        lastValidOffset = 0;
    }
    if (rc != 0) _noteFirstError();
    if (_mgr.getCurrentJournal()) _mgr.getCurrentJournal()->detachReadPool(_pool);
    ReadBufferPool::deallocate(_pool);
    _pool = nullptr;
    return rc;
}

// A journal shorter than its header says is read as it is only when it is
// the last and its switch to the next journal was never completed (the
// half-made next journal is removed); else the pass ends with 3097.
int RestartPass::_checkShortJournal(ReadJournal* journal, uint32_t physicalEnd,
                                    uint32_t lastJournal) {
    if (physicalEnd >= journal->getEndOfFile()) return 0;
    DbMsgLog& log = _database.getLog();
    const bool switched = (journal->getFileFlags() & JournalFile::Switched) != 0;
    if (_currentJournalNumber != lastJournal || !switched) {
        log.logMessage("*** journal %s file size is less than expected",
                       _mgr.getCurrentJournalName().c_string());
        return _mgr.auditVersionError(DB_ERR_JOURNAL_NOT_CURRENT, physicalEnd, __LINE__,
                                      "Physical end of file is less than Logical end of file");
    }
    const uint32_t next = journal->getNextNumber();
    KelpTextString nextName = journalFileName(next);
    KelpTextString nextPath = inDirectory(_database.getJournalDirectory(), nextName.c_string());
    if (!fileExists(nextPath.c_string())) return 0;
    ReadJournal* following = nullptr;
    openReadJournal(_database, next, following);
    bool valid = following && following->getPrevNumber() != 0 &&
                 (following->getFileFlags() & JournalFile::Crash) != 0;
    if (following) {
        following->close();
        delete following;
    }
    if (valid) {
        log.logMessage("*** journal %s is present with a valid header", nextName.c_string());
        log.logMessage("*** journal %s has been switched from but its file size "
                       "is less than expected",
                       _mgr.getCurrentJournalName().c_string());
        return _mgr.auditVersionError(DB_ERR_JOURNAL_NOT_CURRENT, physicalEnd, __LINE__,
                                      "Physical end of file is less than Logical end "
                                      "of file");
    }
    log.logMessage("*** incomplete switch to journal %s detected", nextName.c_string());
    JournalFile::deleteJournalFile(nextPath.c_string());
    log.logMessage("*** journal %s removed", nextName.c_string());
    if (_auditor) _auditor->setTruncatedEof(physicalEnd);
    return 0;
}

int RestartPass::_redoJournal(ReadJournal* journal, uint32_t offset, uint32_t physicalEnd,
                              uint32_t& validOffset, bool& atTrailer) {
    const uint32_t spanStart = offset;
    uint32_t shown = 0;
    _logicalEnd = offset;
    for (;;) {
        if (offset >= physicalEnd) {
            _logicalEnd = offset;
            return 0;
        }
        AuditRecord* record = nullptr;
        bool ended = false;
        int rc = _readForwardInPass(journal, _pool, record, offset, validOffset, physicalEnd,
                                    ended);
        if (ended || rc != 0) return rc;
        if (_isEndOfAudit(record, offset)) {
            atTrailer = record->isTrailer();
            _logicalEnd = offset;
            return _checkSequenceException(offset, validOffset);
        }
        ++_recordsProcessed;
        _lastSerialNumber = record->getSerialNumber();
        _lastTimestamp = record->getTimestamp();
        rc = _redoRecord(record, offset);
        if (rc != 0) return rc;
        validOffset = offset;
        offset = record->getNextLSN().offset;
        _moveProgress(offset - spanStart, physicalEnd - spanStart, shown, 6);
        if (_auditSwitchSeen) {
            _logicalEnd = offset;
            return 0;
        }
    }
}

void RestartPass::_logLastTimestamps(ReadJournal* journal) {
    if (_recordsProcessed == 0) return;
    DbMsgLog& log = _database.getLog();
    char when[40];
    const int bias = journal->getUTCBias();
    if (_commitSeen)
        log.logMessage("Timestamp of last commit record: %s",
                       formatLocal(toLocal(_lastCommitTimestamp, bias), when, sizeof when));
    log.logMessage("Timestamp of last journal record: %s",
                   formatLocal(toLocal(_lastTimestamp, bias), when, sizeof when));
}

int RestartPass::_openNextRedoJournal(const NextJournal& next, const RedoRange& range) {
    _currentJournalNumber = next.number;
    int rc = _openJournal(next.number, next.createTime,
                          next.number == range.lastJournal ? range.lastUpdateTime : 0, true);
    if (rc == DB_ERR_JOURNAL_NOT_CURRENT) rc = 0;
    if (rc == 0 || next.number <= range.lastJournal || !_auditor) return rc;
    // The stop came inside the switch: the journal is made now.
    _database.getLog().logMessage("Initialising transaction journal");
    rc = _auditor->switchJournal(false, false, next.createTime);
    if (rc == 0) rc = _openJournal(next.number, 0, 0, true);
    if (rc != 0) _mgr.fatalAuditError(rc, 0, __LINE__);
    return rc;
}

// ---------------------------------------------------------------------------
// Restart recovery

int RestartPass::_restart(const RedoRange& range) {
    DbMsgLog& log = _database.getLog();
    // The walk to the end of the redo range read these; the live
    // transactions are the manager's and start empty.
    _firstErrorTime = 0;
    _lastTimestamp = 0;
    _transactions.clear();
    _mgr.setFatalJournalError(false);

    uint32_t lastValidOffset = 0;
    int rc = _redoPass(range, lastValidOffset);
    if (rc == 0 && !_auditor) rc = DB_ERR_FILE_NOT_OPEN;
    if (rc == 0) {
        WriteJournal* writer = _auditor->getWriteJournal();
        if (!writer || !writer->isOpen())
            rc = _auditor->openJournal(_endOfRedo.number, false, true);
    }
    if (rc == 0)
        rc = _auditor->setJournalEnd(_lastSerialNumber, _lastTimestamp, _logicalEnd,
                                     lastValidOffset);
    if (rc == 0) {
        _auditor->setEnabled(true);
        DbUser* user = nullptr;
        rc = _database.createDbUser("Recovery", 0, true, user);
        if (rc == 0) {
            user->setFlag(DbUser::Undoing, true);
            user->setFlag(DbUser::Audit, true);
            rc = _undoPass(user);
            if (rc == 0) {
                log.logMessage("%lu\tjournal records processed", (unsigned long)_recordsProcessed);
                log.logMessage("%lu\tuncommitted transactions backed out",
                               (unsigned long)_backedOut);
                log.logMessage("%lu\tcommitted transactions recovered",
                               (unsigned long)_committedCount);
                log.logMessage("%lu\tpreviously aborted transactions scanned",
                               (unsigned long)_previouslyAborted);
                if (WriteJournal* writer = _auditor->getWriteJournal()) rc = writer->flush();
            }
            delete user;
        }
    }
    return _restartResult(rc);
}

int RestartPass::_restartResult(int rc) {
    DbMsgLog& log = _database.getLog();
    switch (rc) {
    case 0:
    case DB_ERR_JOURNAL_TIMESTAMP_MISMATCH:
    case DB_ERR_JOURNAL_NOT_CURRENT:
    case DB_ERR_JOURNAL_MISSING:
        return rc;
    default:
        break;
    }
    _noteFirstError();
    char text[KomMessageTextSize];
    komGetMessageText(rc, text, sizeof text);
    log.logMessage("*** Restart recovery failed - %s (%d)", text, rc);
    log.logMessage(">>> Restore database from a checked backup AND");
    if (_mgr.hasFatalJournalError()) {
        char when[40];
        log.logMessage(
            ">>> a) Restore journals from backup and perform a roll-forward recovery OR");
        log.logMessage(">>> b) Perform a roll-forward recovery stopping prior to error @ <%s>",
                       formatLocal(_firstErrorTime, when, sizeof when));
    } else {
        log.logMessage(">>> Perform a roll-forward recovery");
    }
    return DB_ERR_RECOVERY_FAILED;
}

// ---------------------------------------------------------------------------
// The runtime abort of one transaction

int RecoveryMgr::abortTransaction(DbUser* user) { return TransactionAbort(*this, user).run(); }

TransactionAbort::TransactionAbort(RecoveryMgr& manager, DbUser* user)
    : _mgr(manager), _user(user), _tran(user->getTransaction()) {}

TransactionAbort::~TransactionAbort() {
    if (_journal && _pool) _journal->detachReadPool(_pool);
    ReadBufferPool::deallocate(_pool);
}

int TransactionAbort::_moveToJournal(const KomLSN& lsn) {
    if (_journal) _journal->detachReadPool(_pool);
    _journal = nullptr;
    ReadJournal* next = nullptr;
    int rc = _mgr.readJournalFor(lsn.number, next);
    if (rc == 0 && !_pool) rc = next->allocateReadPool(_pool);
    if (rc == 0) {
        _pool->reset();
        rc = next->attachReadPool(_pool);
    }
    if (rc != 0) {
        _mgr.fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
        return rc;
    }
    _journal = next;
    return 0;
}

int TransactionAbort::_undoRecord(const AuditRecord* record, KomLSN& next) {
    int rc = 0;
    switch (record->getType()) {
    case LOG_UPDATE:
        if (record->getFlags() & AUDIT_UNDO)
            rc = _mgr._undo(_user, record, _tran->getLastLSN(), true);
        next = undoNextOf(record);
        break;
    case LOG_COMPENSATION:
        next = record->getUndoLSN();
        break;
    case LOG_CONTROL:
        if (record->getSubtype() == CTL_TRAN_BEGIN)
            next = KomLSN();
        else if (record->getSubtype() == CTL_TRAN_BEGIN_COMMIT)
            next = undoNextOf(record);
        else
            next = record->getPriorLSN(); // not in an undo chain; never revisited
        break;
    default:
        KOS_ASSERT_MSG("invalid audit record type in undo chain", false);
        break;
    }
    return rc;
}

int TransactionAbort::run() {
    DbMsgLog& log = _mgr.getDatabase().getLog();
    KomLSN lsn = _tran->getUndoNextLSN();
    if (lsn.isNull()) return 0;
    log.infoMessage(">> commencing abort transaction");
    if (Auditor* auditor = _mgr.getAuditor()) auditor->syncAll();
    int rc = 0;
    while (!lsn.isNull()) {
        if (!_journal || _journal->getNumber() != lsn.number) {
            rc = _moveToJournal(lsn);
            if (rc != 0) break;
        }
        AuditRecord* record = nullptr;
        rc = _journal->readReverse(_pool, record, lsn.offset);
        if (rc != 0) {
            if (rc == DB_ERR_NO_RECORD_AT_OFFSET) {
                _mgr.fatalAuditSequenceError(lsn.offset, __LINE__, &lsn);
                _mgr.saveCorruptJournal(lsn.number);
            } else {
                _mgr.fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
            }
            break;
        }
        KOS_ASSERT_MSG("pAuditRec->tranId != 0", record->isRecord() && record->getTranId() != 0);
        KomLSN next;
        rc = _undoRecord(record, next);
        if (rc != 0) break;
        KOS_ASSERT_MSG("abort moves backwards", next.isNull() || next < lsn);
        _tran->setUndoNextLSN(next);
        ++_processed;
        lsn = next;
    }
    if (rc == 0)
        log.infoMessage(">> abort transaction complete, %d audit records processed",
                        int(_processed));
    return rc;
}

} // namespace zev
