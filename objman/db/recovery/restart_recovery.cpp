// Restart recovery and the runtime abort of one transaction: the redo pass
// (forward from the recovery start point, rebuilding the live
// transactions), the reopening of the journal writer at the recovered end,
// the undo pass (backwards along the live transactions' undo chains, one
// compensation per undone change and an abort record at each begin), the
// forward rebuild of the transaction table for roll-forward, and the journal
// access the passes share.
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

// The database's open after an unclean stop: update rights, the journal
// directories and the auditor's writer object, then the restart from the
// control file's recorded start point. On success the recovered journal is
// closed at its end (the journal start reopens it) and recorded as the
// current journal, and transaction ids go on above every id met.
// Whether the file's header on disk is marked as written since its last
// clean close; false when it cannot be read.
static bool headerMarkedDirty(const char* path) {
    KOSBasicFile file;
    if (file.open(path, KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessNormal,
                  KOSFile::OpenQuiet) != 0)
        return false;
    FileHeader header;
    const int rc = file.read(header.bytes, 0, FileHeader::Size);
    file.close();
    return rc == 0 && header.checkFraming() == 0 && (header.flags() & FileHeader::FlagDirty);
}

// After a successful restart every data file is consistent: the redo
// brought back the files its records touch, and a file no record touched
// holds only changes written before the recovery start point. A file whose
// header still says it was not closed cleanly (left by a crash, e.g. after
// a checkpoint's flush and before its headers were committed) is opened
// here, while recovery runs, so that the clean header below covers it too.
// Files in a reorganisation state are left to their own open.
static void openDirtyDataFiles(Database& db) {
    ControlFile* control = db.getControlFile();
    if (!control) return;
    const uint16_t highest = control->getHighestSlot();
    for (uint32_t n = FirstDataFileNumber; n <= highest; ++n) {
        if (db.isDbFileOpen(n)) continue;
        ControlRecord record;
        if (control->getControlRecord(uint16_t(n), record) != 0) continue;
        if (record.flag() != ControlFlagAssigned || record.fileStatus() > FileStatusInUse)
            continue;
        KelpTextString directory;
        bool inDatabaseDirectory = true;
        if (db.getDbFilePath(directory, n, record.directory(), false, inDatabaseDirectory) != 0)
            continue;
        KelpTextString path(directory);
        path += record.name();
        path += dbFileExtension(uint16_t(n));
        if (!headerMarkedDirty(path.c_string())) continue;
        if (int rc = db.openDbFileByNumber(n); rc != 0)
            db.getLog().logMessage("Restart recovery: file [%d] %s not opened (%d)", int(n),
                                   path.c_string(), rc);
    }
}

// The recovered state on disk and every open data file's header clean, so
// that the files open after the recovery (also after a roll-forward).
static int cleanRecoveredDataFiles(Database& db) {
    openDirtyDataFiles(db);
    if (CacheMgr* cache = db.getCacheMgr())
        if (int rc = cache->flushAll(); rc != 0) return rc;
    return db.resetDirtyFiles();
}

int RecoveryMgr::RestartServices::restartRecovery(Database&, bool onlineBackup) {
    return _manager.recoverAtOpen(onlineBackup, nullptr);
}

int RecoveryMgr::_prepareAtOpen(ControlHeader& header) {
    Database& db = _database;
    ControlFile* control = db.getControlFile();
    Auditor* auditor = _auditor;
    if (!control || !auditor) return 3023;
    int rc = 0;
    if (!control->hasUpdateMark()) {
        rc = control->openForUpdate();
        if (rc == 3028) rc = 1049;
        if (rc != 0) return rc;
    }
    rc = db.setupJournalDirectories(false);
    if (rc != 0) return rc;
    header = control->getHeader();
    const KomLSN current = header.lsn(ControlHeader::OffCurrentJournal);
    if (!auditor->getWriteJournal())
        rc = auditor->initialise(current.number, Auditor::settingsFrom(db.getConfig()));
    return rc;
}

// Records torn by a power cut are made whole before the redo reads them;
// the passes' own flushes are protected the same way.
int RecoveryMgr::_restoreTornWrites() {
    int rc = _database.restoreDoubleWrites();
    if (rc == 0) rc = _database.startDoubleWrite();
    return rc;
}

int RecoveryMgr::_finishAtOpen(const ControlHeader& header, int rc, bool nextJournal) {
    Database& db = _database;
    Auditor* auditor = _auditor;
    if (rc == 0) rc = cleanRecoveredDataFiles(db);
    if (rc == 0) {
        if (_highestTranId > db.getTransactionIdCounter())
            db.setTransactionIdCounter(_highestTranId);
        WriteJournal* writer = auditor->getWriteJournal();
        if (writer && writer->isOpen() && nextJournal) {
            rc = auditor->closeJournalAfterRecovery(this, _highestTranId);
        } else if (writer && writer->isOpen()) {
            const uint32_t number = auditor->getCurrentJournalNumber();
            const uint64_t createTime = writer->getCreateTime();
            rc = writer->close();
            if (rc == 0)
                rc = db.getControlFile()->setCurrentJournal(
                    KomLSN(number, FirstRecordOffset), createTime,
                    header.u64(ControlHeader::OffTwoWords));
        }
    }
    auditor->closeJournal(true);
    _releaseRecoveryJournals();
    return rc;
}

int RecoveryMgr::recoverAtOpen(bool onlineBackup, ProgressDialog* progress) {
    Database& db = _database;
    if (onlineBackup) {
        db.getLog().logMessage(
            "*** ERROR *** backup recovery is not available: database not opened");
        return 3023;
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
    _releaseRecoveryJournals();
    if (rc != 0) return rc;
    rc = _restoreTornWrites();
    if (rc != 0) return rc;
    // Buffers changed by the passes are recoverable from the start point.
    if (CacheMgr* cache = db.getCacheMgr()) cache->setStampPosition(start);

    rc = restartRecovery(progress, start, startCreateTime, lastJournal, 0);
    if (rc != 0) return rc;
    return _finishAtOpen(header, 0, true);
}

// ---------------------------------------------------------------------------
// Journal access

int RecoveryMgr::_checkJournalsPresent(uint32_t first, uint32_t last) {
    int rc = 0;
    const char* directory = _database.getJournalDirectory();
    for (uint32_t number = first;; ++number) {
        KelpTextString plain = journalFileName(number);
        KelpTextString compressed = journalFileName(number, true);
        if (!fileExists(inDirectory(directory, plain.c_string()).c_string()) &&
            !fileExists(inDirectory(directory, compressed.c_string()).c_string())) {
            _database.getLog().logMessage("Required transaction journal missing: %s or %s",
                                          plain.c_string(), compressed.c_string());
            rc = 3125;
        }
        if (number >= last) break;
    }
    return rc;
}

void RecoveryMgr::_insertJournal(ReadJournal* journal, uint32_t number, bool front) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    ListedJournal entry;
    entry.number = number;
    entry.journal = journal;
    uint32_t at = front ? 0 : _journals.size();
    // Kept in ascending order whatever the caller's position.
    if (!front) {
        while (at > 0 && _journals[at - 1].number > number)
            --at;
    } else {
        while (at < _journals.size() && _journals[at].number < number)
            ++at;
    }
    _journals.insertAt(entry, at + 1);
}

int RecoveryMgr::_openJournal(uint32_t number, uint64_t createTime, uint64_t updateTime,
                              bool nextJournal) {
    (void)nextJournal; // the reader waits for an unwritten header in every case
    DbMsgLog& log = _database.getLog();
    KelpTextString name = journalFileName(number);
    if (ReadJournal* listed = _listedJournal(number)) {
        // A journal listed already (by the auditor) is taken as it is.
        int rc = _ensureOpen(listed);
        if (rc == 0 && !listed->isOpen()) rc = 3036;
        if (rc == 0) rc = listed->reloadHeader();
        if (rc != 0 && rc != 3097) return rc == 3036 ? 3125 : rc;
        if (!_headerNamesJournal(listed, number)) return 3014;
        KosLockGuard<ThreadMutex__> hold(_logLock);
        _currentJournal = listed;
        _currentJournalName = name;
        return 0;
    }
    ReadJournal* journal = nullptr;
    int rc = openReadJournal(_database, number, journal);
    if (rc == 3036) {
        log.logMessage("Transaction journal %s not found in %s", name.c_string(),
                       _database.getJournalDirectory());
        return 3125;
    }
    if (!journal) return rc;
    if (!_headerNamesJournal(journal, number)) {
        journal->close();
        delete journal;
        return 3014;
    }
    const char* which = nullptr;
    uint64_t expected = 0, found = 0;
    if (createTime != 0 && createTime != journal->getCreateTime()) {
        which = "creation";
        expected = createTime;
        found = journal->getCreateTime();
    } else if (updateTime != 0 && updateTime != journal->getUpdateTime()) {
        which = "update";
        expected = updateTime;
        found = journal->getUpdateTime();
    }
    if (which) {
        char a[40], b[40];
        const int bias = journal->getUTCBias();
        log.logMessage("Journal %s %s timestamp does not match control file:", name.c_string(),
                       which);
        log.logMessage("Expected timestamp from control file: %s",
                       formatLocal(toLocal(expected, bias), a, sizeof a));
        log.logMessage("Found timestamp in journal: %s",
                       formatLocal(toLocal(found, bias), b, sizeof b));
        journal->close();
        delete journal;
        return 3014;
    }
    _insertJournal(journal, number, false);
    KosLockGuard<ThreadMutex__> hold(_logLock);
    _currentJournal = journal;
    _currentJournalName = name;
    return rc;
}

// A journal whose header names another journal number is refused like a
// time mismatch: read as this journal it would hold no valid record, look
// empty, and be written over.
bool RecoveryMgr::_headerNamesJournal(ReadJournal* journal, uint32_t number) {
    const uint32_t named = journal->getHeader()->getJournalNumber();
    if (named == number) return true;
    DbMsgLog& log = _database.getLog();
    const KelpTextString name = journalFileName(number);
    log.logMessage("Journal %s header names journal %u, not %u:", name.c_string(), named, number);
    log.logMessage("Restore the correct verion of journal %s and restart the recovery process",
                   name.c_string());
    return false;
}

int RecoveryMgr::_loadPriorJournals(uint32_t number) {
    DbMsgLog& log = _database.getLog();
    for (;;) {
        ReadJournal* first = nullptr;
        {
            KosLockGuard<ThreadMutex__> hold(_logLock);
            if (_journals.size() > 0) first = _journals[0].journal;
        }
        if (!first) return 3125;
        if (first->getNumber() <= number) return 0;
        const uint32_t prior = first->getPrevNumber();
        if (prior == 0) {
            KelpTextString name = journalFileName(first->getNumber() - 1);
            log.logMessage("Required transaction journal missing: %s", name.c_string());
            return 3125;
        }
        ReadJournal* journal = nullptr;
        int rc = openReadJournal(_database, prior, journal);
        KelpTextString name = journalFileName(prior);
        if (rc == 3036) {
            log.logMessage("Transaction journal %s not found in %s", name.c_string(),
                           _database.getJournalDirectory());
            return 3125;
        }
        if (!journal) return rc;
        if (!_headerNamesJournal(journal, prior)) {
            journal->close();
            delete journal;
            return 3014;
        }
        if (journal->getCreateTime() != first->getPrevCreateTime()) {
            char a[40], b[40];
            KelpTextString later = journalFileName(first->getNumber());
            log.logMessage("Journal creation timestamp does not match previous journal timestamp");
            log.logMessage(
                "Expected timestamp %s (from: %s)",
                formatLocal(toLocal(first->getPrevCreateTime(), first->getUTCBias()), a, sizeof a),
                later.c_string());
            log.logMessage(
                "Found timestamp %s (in: %s)",
                formatLocal(toLocal(journal->getCreateTime(), journal->getUTCBias()), b, sizeof b),
                name.c_string());
            log.logMessage("Restore the correct verion of journal %s and restart the recovery "
                           "process",
                           name.c_string());
            journal->close();
            delete journal;
            return 3014;
        }
        _insertJournal(journal, prior, true);
    }
}

ReadJournal* RecoveryMgr::_listedJournal(uint32_t number) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    for (uint32_t i = 0; i < _journals.size(); ++i)
        if (_journals[i].number == number) return _journals[i].journal;
    return nullptr;
}

int RecoveryMgr::_readJournalFor(uint32_t number, ReadJournal*& journal) {
    journal = _listedJournal(number);
    // A journal listed for readers is opened by its first reader.
    if (journal) return _ensureOpen(journal);
    KosLockGuard<ThreadMutex__> hold(_logLock);
    for (uint32_t i = 0; i < _journals.size(); ++i) {
        if (_journals[i].number == number && _journals[i].journal) {
            journal = _journals[i].journal;
            return 0;
        }
    }
    ReadJournal* opened = nullptr;
    int rc = openReadJournal(_database, number, opened);
    if (!opened) return rc == 3036 ? 3125 : rc;
    ListedJournal entry;
    entry.number = number;
    entry.journal = opened;
    uint32_t at = _journals.size();
    while (at > 0 && _journals[at - 1].number > number)
        --at;
    _journals.insertAt(entry, at + 1);
    journal = opened;
    return 0;
}

// Closes and unlists every journal a restart opened (no close action: the
// database releases the journals it no longer needs as it runs).
void RecoveryMgr::_releaseRecoveryJournals() {
    Vector<ListedJournal> journals;
    {
        KosLockGuard<ThreadMutex__> hold(_logLock);
        for (uint32_t i = 0; i < _journals.size(); ++i)
            journals.add(_journals[i]);
        _journals.clear();
        _currentJournal = nullptr;
        _currentJournalName.clear();
    }
    for (uint32_t i = 0; i < journals.size(); ++i) {
        bool seen = false;
        for (uint32_t j = 0; j < i; ++j)
            seen = seen || journals[j].journal == journals[i].journal;
        if (!seen && journals[i].journal) {
            journals[i].journal->close();
            delete journals[i].journal;
        }
    }
}

// ---------------------------------------------------------------------------
// Progress

void RecoveryMgr::_showOperation(const char* text) {
    if (_progress) _progress->setOperation(text);
}

void RecoveryMgr::_showProgress(uint32_t percent) {
    if (_progress) _progress->setProgress(percent);
}

// Moves the bar by the whole percent of total done since the last move,
// once that share is above the threshold.
void RecoveryMgr::_moveProgress(uint64_t done, uint64_t total, uint32_t& shown,
                                uint32_t threshold) {
    if (!_progress || total == 0) return;
    uint32_t percent = uint32_t(std::min<uint64_t>(100, done * 100 / total));
    if (percent > shown && percent - shown >= threshold) {
        _progress->updateProgressBar(percent - shown);
        shown = percent;
    }
}

void RecoveryMgr::_noteFirstError() {
    if (_firstErrorTime == 0 && _currentJournal)
        _firstErrorTime = toLocal(_lastTimestamp, _currentJournal->getUTCBias());
}

// ---------------------------------------------------------------------------
// The redo pass

bool RecoveryMgr::_isEndOfAudit(const AuditRecord* record, uint32_t offset) {
    if (record->isTrailer()) {
        _database.getLog().infoMessage(">> scan terminated at trailer @ %d", int(offset));
        return true;
    }
    if (record->getSyncWord() == AUDIT_SYNC_WORD && _lastSerialNumber != 0 &&
        record->getSerialNumber() != _lastSerialNumber + 1) {
        _database.getLog().logMessage(">> scan terminated at serial number discontinuity @ %d",
                                      int(offset));
        return true;
    }
    return false;
}

int RecoveryMgr::_readForwardInPass(ReadJournal* journal, ReadBufferPool* pool,
                                    AuditRecord*& record, uint32_t offset, uint32_t validOffset,
                                    uint32_t physicalEnd, bool& ended) {
    DbMsgLog& log = _database.getLog();
    ended = false;
    int rc = journal->readForward(pool, record, offset);
    if (rc == 3130) {
        fatalAuditSequenceError(offset, __LINE__);
        saveCorruptJournal(_currentJournalNumber);
        return rc;
    }
    if (rc == 3060 || rc == 3065 || rc == 3135) {
        ended = true;
        _logicalEnd = offset;
        rc = rc == 3060 ? 0 : _checkSequenceException(offset, validOffset);
        if (rc == 0)
            log.infoMessage(">> scan terminated at header discontinuity @ %d", int(offset));
        return rc;
    }
    if (rc == JournalError::Corrupt) {
        // A damaged record with valid ones after it, in the last journal:
        // writes past the last sync reach the disk in any order at a power
        // cut, and every record after a damaged one was written after it,
        // so none of them was ever durable. They are zeroed, so that the
        // stream written from here on never runs into them.
        ended = true;
        rc = _checkSequenceException(offset, validOffset);
        if (rc == 0) rc = _fenceJournalTail(offset, physicalEnd);
        if (rc == 0) {
            _logicalEnd = offset;
            log.logMessage(">> scan terminated at damaged record @ %d: the records after it "
                           "were never made durable",
                           int(offset));
        } else if (rc != 3130) {
            rc = JournalError::Corrupt;
        }
    }
    return rc;
}

int RecoveryMgr::_fenceJournalTail(uint32_t offset, uint64_t end) {
    const KelpTextString path =
        inDirectory(_database.getJournalDirectory(), _currentJournalName.c_string());
    // Nothing is destroyed: the bytes go to a side file first.
    int rc = _saveTornTail(path.c_string(), offset, end);
    if (rc != 0 || end <= offset) return rc;
    KOSRandomFile file;
    rc = file.open(path.c_string(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                   KOSFile::AccessNormal, KOSFile::OpenQuiet);
    if (rc != 0) return BaseFile::mapIOError(rc);
    std::vector<uint8_t> zeros(65536, 0);
    for (uint64_t at = offset; rc == 0 && at < end; at += zeros.size())
        rc = file.write(zeros.data(), at, unsigned(std::min<uint64_t>(zeros.size(), end - at)));
    if (rc == 0) rc = file.commit();
    file.close();
    return rc == 0 ? 0 : BaseFile::mapIOError(rc);
}

int RecoveryMgr::_checkSequenceException(uint32_t offset, uint32_t lastValidOffset) {
    ReadJournal* journal = _currentJournal;
    if (!journal || !(journal->getFileFlags() & JournalFile::Switched)) return 0;
    const uint32_t next = journal->getNextNumber();
    KelpTextString nextName = journalFileName(next);
    if (!fileExists(inDirectory(_database.getJournalDirectory(), nextName.c_string()).c_string()))
        return 0;
    DbMsgLog& log = _database.getLog();
    ReadJournal* following = nullptr;
    int rc = openReadJournal(_database, next, following);
    if (!following) {
        char text[KomMessageTextSize];
        komGetMessageText(rc, text, sizeof text);
        log.logMessage("Error - %s (%d) opening journal %s", text, rc, nextName.c_string());
        return 0;
    }
    const uint64_t created = following->getCreateTime();
    following->close();
    delete following;
    if (created != journal->getNextCreateTime()) return 0;
    char when[40];
    fatalAuditError(3130, offset, __LINE__);
    log.logMessage("Last valid record processed: offset= %d, timestamp= %s", int(lastValidOffset),
                   formatLocal(toLocal(_lastTimestamp, journal->getUTCBias()), when, sizeof when));
    log.logMessage("Journal %s exists but cannot be processed due to error in journal %s",
                   nextName.c_string(), _currentJournalName.c_string());
    log.logMessage("Recovery abandoned due to sequence exception in journal %s",
                   _currentJournalName.c_string());
    log.logMessage("Restore journal %s from backup and retry recovery",
                   _currentJournalName.c_string());
    return 3130;
}

int RecoveryMgr::_redoUpdateRecord(const AuditRecord* record) {
    const uint64_t tranId = record->getTranId();
    KOS_ASSERT_MSG("pAuditRec->tranId != 0", tranId != 0);
    const KomLSN thisLSN = record->getThisLSN();
    Transaction* tran =
        _transactions.findOrAllocateTransaction(tranId, thisLSN, record->getPriorLSN());
    if (tranId > _highestTranId) _highestTranId = tranId;
    if (record->getFlags() & AUDIT_REDO) {
        tran->setLastLSN(thisLSN);
        int rc = _redo(record);
        if (rc != 0) return rc;
    }
    if (record->getType() == LOG_COMPENSATION)
        tran->setUndoNextLSN(record->getUndoLSN());
    else if (record->getFlags() & AUDIT_UNDO)
        tran->setUndoNextLSN(thisLSN);
    return 0;
}

int RecoveryMgr::_redoControlRecord(const AuditRecord* record) {
    const uint8_t subtype = record->getSubtype();
    KOS_ASSERT_MSG("invalid control record subtype", subtype >= '1' && subtype <= '8');
    const uint64_t tranId = record->getTranId();
    const KomLSN thisLSN = record->getThisLSN();
    switch (subtype) {
    case CTL_TRAN_BEGIN: {
        Transaction* tran = _transactions.findTransaction(tranId);
        if (!tran)
            tran =
                _transactions.allocateTransaction(tranId, thisLSN, thisLSN, record->getPriorLSN());
        const int bias = _currentJournal ? _currentJournal->getUTCBias() : 0;
        tran->setStartTime(toLocal(record->getTimestamp(), bias));
        if (tranId > _highestTranId) _highestTranId = tranId;
        break;
    }
    case CTL_TRAN_COMMIT: {
        ++_committedCount;
        _commitSeen = true;
        _lastCommitTimestamp = record->getTimestamp();
        Transaction* tran = _transactions.findTransaction(tranId);
        if (tran && tran->getFileList().size() > 0) {
            const KomLSN next = record->getNextLSN();
            ReadJournal* listed = _listedJournal(next.number);
            _database.checkpointAt(next.number, next.offset, listed ? listed->getCreateTime() : 0,
                                   _highestTranId, _farthestBackOfTable(),
                                   record->getSerialNumber());
            // The control-record statuses of the transaction's files become
            // current with the database's file administration.
            tran->getFileList().clear();
        }
        _transactions.removeTransaction(tranId);
        _endedTransactions.insert(tranId);
        break;
    }
    case CTL_TRAN_ABORT:
        ++_previouslyAborted;
        _transactions.removeTransaction(tranId);
        _endedTransactions.insert(tranId);
        break;
    case CTL_AUDIT_SWITCH:
        _auditSwitchSeen = true;
        _database.getLog().logMessage("encountered audit switch @ %lu",
                                      (unsigned long)thisLSN.offset);
        break;
    default:
        break;
    }
    return 0;
}

// A transaction-information record lists the transactions live when it was
// built. One that ended before the record reached the journal (its end
// record is met earlier in this pass) is not live again.
void RecoveryMgr::_tranInfoStep(const AuditRecord* record) {
    _lastTranInfoLSN = record->getThisLSN();
    const uint8_t* bytes = record->bytes();
    const uint32_t length = record->getLength();
    if (length < TranInfoHeaderLength) return;
    uint32_t count = le::getU32(bytes + TranInfoOffset::Count);
    const uint32_t room = (length - TranInfoHeaderLength) / TranInfoEntryLength;
    if (count > room) count = room;
    for (uint32_t i = 0; i < count; ++i) {
        TranInfoEntry entry =
            TranInfoEntry::decode(bytes + TranInfoOffset::Entries + i * TranInfoEntryLength);
        if (entry.tranId == 0) continue;
        if (entry.tranId > _highestTranId) _highestTranId = entry.tranId;
        if (Transaction* tran = _transactions.findTransaction(entry.tranId)) {
            tran->setFirstLSN(entry.firstLSN);
        } else if (!entry.firstLSN.isNull() && !_endedTransactions.count(entry.tranId)) {
            _transactions.allocateTransaction(entry.tranId, entry.firstLSN, entry.lastLSN,
                                              entry.undoNextLSN);
        }
    }
}

int RecoveryMgr::_redoMiscRecord(const AuditRecord* record) {
    DbMsgLog& log = _database.getLog();
    const uint8_t subtype = record->getSubtype();
    const unsigned long offset = record->getThisLSN().offset;
    switch (subtype) {
    case MISC_NO_AUDIT_DISCONTINUITY:
        log.logMessage("encountered database state (NO_AUDIT) discontinuity @ %lu", offset);
        log.logMessage(">>> The database ran without auditing from (%lu,%lu): its changes after "
                       "that point are not in the journal, so it cannot be recovered past it",
                       (unsigned long)record->getThisLSN().number, offset);
        return 3073;
    case MISC_REORG_DISCONTINUITY:
        log.logMessage("encountered database state (REORG) discontinuity @ %lu", offset);
        return 3073;
    case MISC_SET_VOLATILITY: {
        // Through the database, as a replay (no journalling, no checks).
        if (record->getLength() < SetVolatilityOffset::Name) return 3065;
        const uint32_t number = le::getU32(record->bytes() + SetVolatilityOffset::FileNumber);
        const uint32_t volatility = le::getU32(record->bytes() + SetVolatilityOffset::Volatility);
        if (volatility > 0xFF) return 3065;
        return _database.setDbFileVolatility(number, volatility, true);
    }
    case MISC_EMBEDDED_FILE_CHUNK:
    case MISC_EMBEDDED_FILE_MD5:
        return _redoEmbeddedFile(record);
    default:
        log.logMessage("encountered unknown miscellaneous record @ %lu, subtype = 0x%02X", offset,
                       unsigned(subtype));
        return 3073;
    }
}

// An embedded file's chunks, replayed into "<target>.compressed". The
// target's directory comes from the record: "<logroot>" (the journal root)
// or a directory relative to the database's; absolute directories, ".."
// and names holding a separator are refused (3045). Chunks must follow one
// another: a chunk at 0 starts the file anew, every other one must begin
// where the previous ended (3065), so a replay repeated from any point
// writes the same file.
int RecoveryMgr::_redoEmbeddedFile(const AuditRecord* record) {
    DbMsgLog& log = _database.getLog();
    const bool chunk = record->getSubtype() == MISC_EMBEDDED_FILE_CHUNK;
    KelpTextString target;
    const uint8_t* after = nullptr;
    if (int rc = embeddedFileOf(_database, record, chunk, 0, target, after); rc != 0) return rc;
    KelpTextString compressed = target;
    compressed += ".compressed";

    if (!chunk) {
        if (std::strcmp(_embeddedPath.c_string(), compressed.c_string()) != 0) {
            // The digest of a file whose chunks began before the redo start:
            // the file was recreated before the stop.
            _embeddedPath.clear();
            _embeddedOffset = 0;
            return 0;
        }
        log.logMessage("Recreated %s (%" PRIu64 " bytes, expanded by the database)",
                       compressed.c_string(), _embeddedOffset);
        _embeddedPath.clear();
        _embeddedOffset = 0;
        return 0;
    }

    const uint8_t* bytes = record->bytes();
    const uint64_t address = le::getU64(bytes + EmbeddedChunkOffset::ChunkAddress);
    const uint32_t length = le::getU32(bytes + EmbeddedChunkOffset::ChunkLength);
    const uint8_t* data = after;
    if (length > uint64_t(bytes + record->getLength() - data)) return 3065;
    if (address != 0) {
        if (_embeddedPath.isEmpty()) return 0; // begun before the redo start
        if (std::strcmp(_embeddedPath.c_string(), compressed.c_string()) != 0 ||
            address != _embeddedOffset) {
            log.logMessage("*** embedded file %s chunk @ %" PRIu64 " out of sequence, expected @ "
                           "%" PRIu64,
                           compressed.c_string(), address, _embeddedOffset);
            return 3065;
        }
    }
    KOSRandomFile file;
    unsigned flags = KOSFile::OpenAlways;
    if (address == 0) flags |= KOSFile::OpenCreate | KOSFile::OpenReplace;
    int rc = file.open(compressed.c_string(), KOSFile::ModeReadWrite, KOSFile::ShareExclusive,
                       KOSFile::AccessNormal, flags);
    if (rc != 0) {
        log.logFailure("opening output file", compressed.c_string(), rc);
        return BaseFile::mapIOError(rc);
    }
    rc = file.write(data, address, length);
    if (rc != 0) {
        log.logFailure("writing file", compressed.c_string(), rc);
        log.logMessage("*** File %s write parameters: offset=%" PRIu64 ", length=%d",
                       compressed.c_string(), address, int(length));
    }
    int closed = file.close();
    if (rc == 0 && closed != 0) {
        log.logFailure("closing output file", compressed.c_string(), closed);
        rc = closed;
    }
    if (rc != 0) return BaseFile::mapIOError(rc);
    _embeddedPath = compressed;
    _embeddedOffset = address + length;
    return 0;
}

int RecoveryMgr::_redoRecord(const AuditRecord* record, uint32_t) {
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
        return 3065;
    }
}

int RecoveryMgr::_redoPass(const KomLSN& startLSN, uint64_t createTime, uint32_t lastJournal,
                           uint64_t updateTime, uint32_t& lastValidOffset) {
    DbMsgLog& log = _database.getLog();
    lastValidOffset = 0;
    int rc = _checkJournalsPresent(startLSN.number, lastJournal);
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

    const bool startIsLast = startLSN.number == lastJournal;
    rc = _openJournal(startLSN.number, startIsLast ? 0 : createTime, startIsLast ? updateTime : 0,
                      false);
    if (rc != 0 && rc != 3097) return rc;
    ReadBufferPool* pool = nullptr;
    rc = _currentJournal->allocateReadPool(pool);
    if (rc != 0) return rc;
    uint32_t offset = startLSN.offset < FirstRecordOffset ? FirstRecordOffset : startLSN.offset;

    for (;;) {
        ReadJournal* journal = _currentJournal;
        rc = journal->attachReadPool(pool);
        if (rc != 0) break;
        _auditSwitchSeen = false;
        std::snprintf(text, sizeof text, "Processing journal %s", _currentJournalName.c_string());
        log.logMessage("%s", text);
        _showOperation(text);
        const uint32_t physicalEnd = journal->getFileSize();
        log.logMessage("journal physical end of file = %d", int(physicalEnd));
        const uint32_t headerEnd = journal->getEndOfFile();
        if (physicalEnd < headerEnd) {
            const bool switched = (journal->getFileFlags() & JournalFile::Switched) != 0;
            if (_currentJournalNumber == lastJournal && switched) {
                const uint32_t next = journal->getNextNumber();
                KelpTextString nextName = journalFileName(next);
                KelpTextString nextPath =
                    inDirectory(_database.getJournalDirectory(), nextName.c_string());
                if (fileExists(nextPath.c_string())) {
                    ReadJournal* following = nullptr;
                    openReadJournal(_database, next, following);
                    bool valid = following && following->getPrevNumber() != 0 &&
                                 (following->getFileFlags() & JournalFile::Crash) != 0;
                    if (following) {
                        following->close();
                        delete following;
                    }
                    if (valid) {
                        log.logMessage("*** journal %s is present with a valid header",
                                       nextName.c_string());
                        log.logMessage("*** journal %s has been switched from but its file size "
                                       "is less than expected",
                                       _currentJournalName.c_string());
                        rc = auditVersionError(3097, physicalEnd, __LINE__,
                                               "Physical end of file is less than Logical end "
                                               "of file");
                        break;
                    }
                    log.logMessage("*** incomplete switch to journal %s detected",
                                   nextName.c_string());
                    JournalFile::deleteJournalFile(nextPath.c_string());
                    log.logMessage("*** journal %s removed", nextName.c_string());
                    if (_auditor) _auditor->setTruncatedEof(physicalEnd);
                }
            } else {
                log.logMessage("*** journal %s file size is less than expected",
                               _currentJournalName.c_string());
                rc = auditVersionError(3097, physicalEnd, __LINE__,
                                       "Physical end of file is less than Logical end of file");
                break;
            }
        }

        // The journal's records.
        const uint32_t spanStart = offset;
        uint32_t shown = 0;
        uint32_t validOffset = 0;
        bool atTrailer = false;
        _logicalEnd = offset;
        for (;;) {
            if (offset >= physicalEnd) {
                _logicalEnd = offset;
                break;
            }
            AuditRecord* record = nullptr;
            bool ended = false;
            rc = _readForwardInPass(journal, pool, record, offset, validOffset, physicalEnd, ended);
            if (ended || rc != 0) break;
            if (_isEndOfAudit(record, offset)) {
                atTrailer = record->isTrailer();
                _logicalEnd = offset;
                rc = _checkSequenceException(offset, validOffset);
                break;
            }
            ++_recordsProcessed;
            _lastSerialNumber = record->getSerialNumber();
            _lastTimestamp = record->getTimestamp();
            rc = _redoRecord(record, offset);
            if (rc != 0) break;
            validOffset = offset;
            offset = record->getNextLSN().offset;
            _moveProgress(offset - spanStart, physicalEnd - spanStart, shown, 6);
            if (_auditSwitchSeen) {
                _logicalEnd = offset;
                break;
            }
        }
        if (rc != 0) break;
        _showProgress(100);
        log.logMessage("journal actual end of file = %d", int(_logicalEnd));
        _endOfRedo = KomLSN(_currentJournalNumber, _logicalEnd);
        if (validOffset != 0 || !_auditSwitchSeen) lastValidOffset = validOffset;
        // A journal closed after an earlier restart goes on in the journal
        // begun after it, as after a switch.
        uint32_t successor = 0;
        uint64_t successorCreate = 0;
        const bool continues = !_auditSwitchSeen && atTrailer &&
                               _successorAfterRecovery(journal, successor, successorCreate);
        if (!_auditSwitchSeen && !continues) {
            if (_recordsProcessed > 0) {
                char when[40];
                const int bias = journal->getUTCBias();
                if (_commitSeen)
                    log.logMessage(
                        "Timestamp of last commit record: %s",
                        formatLocal(toLocal(_lastCommitTimestamp, bias), when, sizeof when));
                log.logMessage("Timestamp of last journal record: %s",
                               formatLocal(toLocal(_lastTimestamp, bias), when, sizeof when));
            }
            break;
        }

        // On in the journal this one switched to.
        journal->detachReadPool(pool);
        // A cut between the switch record and the header's link leaves the
        // link out: the switch goes to the following number (any create
        // time).
        const bool linked = continues || journal->getNextNumber() != 0;
        const uint32_t next = continues ? successor
                              : linked  ? journal->getNextNumber()
                                        : Auditor::nextJournalNumber(_currentJournalNumber);
        const uint64_t nextCreate = continues ? successorCreate
                                    : linked  ? journal->getNextCreateTime()
                                              : 0;
        if (continues)
            log.logMessage("journal %s was closed after a restart recovery: continued in %s",
                           _currentJournalName.c_string(), journalFileName(next).c_string());
        _currentJournalNumber = next;
        rc = _openJournal(next, nextCreate, next == lastJournal ? updateTime : 0, true);
        if (rc == 3097) rc = 0;
        if (rc != 0) {
            if (next <= lastJournal || !_auditor) break;
            // The stop came inside the switch: the journal is made now.
            log.logMessage("Initialising transaction journal");
            rc = _auditor->switchJournal(false, false, nextCreate);
            if (rc == 0) rc = _openJournal(next, 0, 0, true);
            if (rc != 0) {
                fatalAuditError(rc, 0, __LINE__);
                break;
            }
        }
        pool->reset();
        offset = FirstRecordOffset;
        lastValidOffset = 0;
    }
    if (rc != 0) _noteFirstError();
    if (_currentJournal) _currentJournal->detachReadPool(pool);
    ReadBufferPool::deallocate(pool);
    return rc;
}

// ---------------------------------------------------------------------------
// Rebuilding the transaction table (roll-forward)

int RecoveryMgr::_reconstructTransactionTable(const KomLSN& startLSN) {
    DbMsgLog& log = _database.getLog();
    char text[160];
    std::snprintf(text, sizeof text,
                  "Reconstructing transaction table - forward scan from (%d,%d) ...",
                  int(startLSN.number), int(startLSN.offset));
    log.logMessage("%s", text);
    _showOperation(text);
    if (startLSN.number < _recoveryStartLSN.number) {
        _checkJournalsPresent(startLSN.number, _recoveryStartLSN.number);
        int rc = _loadPriorJournals(startLSN.number);
        if (rc != 0) return rc;
    }
    _recoveryStartLSN = startLSN;
    _endedTransactions.clear();

    ReadBufferPool* pool = nullptr;
    ReadJournal* journal = nullptr;
    KomLSN lsn = startLSN;
    int rc = 0;
    uint32_t shown = 0;
    while (lsn < _endOfRedo) {
        if (!journal || journal->getNumber() != lsn.number) {
            if (journal) journal->detachReadPool(pool);
            rc = _readJournalFor(lsn.number, journal);
            if (rc == 0 && !pool) rc = journal->allocateReadPool(pool);
            if (rc == 0) rc = journal->attachReadPool(pool);
            if (rc != 0) {
                journal = nullptr;
                break;
            }
            pool->reset();
            shown = 0;
            std::snprintf(text, sizeof text, "Reconstructing transaction table - scanning %s",
                          journalFileName(lsn.number).c_string());
            _showOperation(text);
        }
        AuditRecord* record = nullptr;
        rc = journal->readForward(pool, record, lsn.offset);
        if (rc != 0) break;
        if (record->isTrailer()) break;
        KomLSN next = record->getNextLSN();
        const uint64_t tranId = record->getTranId();
        switch (record->getType()) {
        case LOG_CONTROL:
            switch (record->getSubtype()) {
            case CTL_TRAN_BEGIN: {
                Transaction* tran = _transactions.findTransaction(tranId);
                if (!tran)
                    tran = _transactions.allocateTransaction(
                        tranId, record->getThisLSN(), record->getThisLSN(), record->getPriorLSN());
                tran->setStartTime(toLocal(record->getTimestamp(), journal->getUTCBias()));
                if (tranId > _highestTranId) _highestTranId = tranId;
                break;
            }
            case CTL_TRAN_COMMIT:
            case CTL_TRAN_ABORT:
                _transactions.removeTransaction(tranId);
                break;
            case CTL_AUDIT_SWITCH:
                next = KomLSN(journal->getNextNumber(), FirstRecordOffset);
                break;
            default:
                break;
            }
            break;
        case LOG_UPDATE:
        case LOG_COMPENSATION: {
            KOS_ASSERT_MSG("pAuditRec->tranId != 0", tranId != 0);
            Transaction* tran = _transactions.findOrAllocateTransaction(
                tranId, record->getThisLSN(), record->getPriorLSN());
            if (record->getFlags() & AUDIT_REDO) tran->setLastLSN(record->getThisLSN());
            if (record->getType() == LOG_COMPENSATION)
                tran->setUndoNextLSN(record->getUndoLSN());
            else if (record->getFlags() & AUDIT_UNDO)
                tran->setUndoNextLSN(record->getThisLSN());
            break;
        }
        default:
            break;
        }
        if (next.number == lsn.number) _moveProgress(next.offset, journal->getFileSize(), shown, 6);
        lsn = next;
    }
    if (journal) journal->detachReadPool(pool);
    ReadBufferPool::deallocate(pool);
    _showProgress(100);
    return rc;
}

// ---------------------------------------------------------------------------
// The undo pass

// The farthest-back first LSN of the live transactions that know one.
KomLSN RecoveryMgr::_farthestBackOfTable() const {
    KomLSN least = KomLSN::greatest();
    for (uint32_t i = 0; i < _transactions.size(); ++i) {
        KomLSN first = _transactions.at(i)->getFirstLSN();
        if (!first.isNull() && first < least) least = first;
    }
    return least;
}

KomLSN RecoveryMgr::_nextUndoLSN() const {
    return _transactions.getMaxUndoNextLSN();
}

// The pool moves to the journal of number (listed, or opened and listed).
int RecoveryMgr::_switchReadJournal(ReadBufferPool* pool, uint32_t number) {
    ReadJournal* journal = nullptr;
    int rc = _readJournalFor(number, journal);
    if (rc != 0) return rc;
    if (pool->getFile() && pool->getFile() != journal) pool->getFile()->detachReadPool(pool);
    if (pool->getFile() != journal) {
        pool->reset();
        rc = journal->attachReadPool(pool);
    }
    return rc;
}

int RecoveryMgr::_undoPass(DbUser* user) {
    DbMsgLog& log = _database.getLog();
    _backedOut = _transactions.size();
    if (_transactions.size() == 0) {
        log.logMessage("No transactions to undo");
        return 0;
    }
    KomLSN lsn = _nextUndoLSN();
    KomLSN farthest = _farthestBackOfTable();
    if (farthest == KomLSN::greatest()) farthest = _recoveryStartLSN;
    log.logMessage("Commencing Undo Pass - reverse pass from (%d,%d) to (%d,%d) ...",
                   int(lsn.number), int(lsn.offset), int(farthest.number), int(farthest.offset));
    if (farthest.number < _recoveryStartLSN.number) {
        _checkJournalsPresent(farthest.number, _recoveryStartLSN.number);
        int rc = _loadPriorJournals(farthest.number);
        if (rc != 0) return rc;
        _recoveryStartLSN = farthest;
    }
    // The work: the bytes from the start point to the first LSN to undo.
    uint64_t total = 0;
    if (lsn.number == _recoveryStartLSN.number) {
        total = lsn.offset > _recoveryStartLSN.offset ? lsn.offset - _recoveryStartLSN.offset : 0;
    } else {
        for (uint32_t n = _recoveryStartLSN.number; n <= lsn.number; ++n) {
            ReadJournal* listed = _listedJournal(n);
            uint64_t size = listed ? listed->getFileSize() : 0;
            if (n == _recoveryStartLSN.number)
                total += size > _recoveryStartLSN.offset ? size - _recoveryStartLSN.offset : 0;
            else if (n == lsn.number)
                total += lsn.offset;
            else
                total += size;
        }
    }
    uint64_t done = 0;
    uint32_t shown = 0;
    KomLSN previous = lsn;

    ReadBufferPool* pool = nullptr;
    uint32_t journalNumber = 0;
    int rc = 0;
    char text[200];
    auto showUndoing = [&]() {
        const uint32_t left = _transactions.size();
        std::snprintf(text, sizeof text, "Undo Pass - undoing %d uncommitted transaction%s...  %s",
                      int(left), left >= 2 ? "s" : "", journalFileName(journalNumber).c_string());
        log.logMessage("%s", text);
        _showOperation(text);
    };
    while (!lsn.isNull()) {
        if (lsn.number != journalNumber) {
            ReadJournal* journal = nullptr;
            rc = _readJournalFor(lsn.number, journal);
            if (rc == 0 && !pool) rc = journal->allocateReadPool(pool);
            if (rc == 0) rc = _switchReadJournal(pool, lsn.number);
            if (rc != 0) {
                fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
                break;
            }
            journalNumber = lsn.number;
            showUndoing();
            for (uint32_t i = 0; i < _transactions.size(); ++i) {
                Transaction* t = _transactions.at(i);
                char when[40];
                log.logMessage("transaction %" PRIu64 " started %s, LSN=(%d,%d)", t->getId(),
                               t->getStartTime() ? formatLocal(t->getStartTime(), when, sizeof when)
                                                 : "(unknown)",
                               int(t->getFirstLSN().number), int(t->getFirstLSN().offset));
            }
        }
        ReadJournal* journal = pool->getFile();
        AuditRecord* record = nullptr;
        rc = journal->readReverse(pool, record, lsn.offset);
        if (rc == 3130) {
            fatalAuditSequenceError(lsn.offset, __LINE__, &lsn);
            saveCorruptJournal(lsn.number);
            break;
        }
        if (rc != 0) {
            fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
            break;
        }
        const uint64_t tranId = record->getTranId();
        Transaction* tran = _transactions.findTransaction(tranId);
        crashPoint(crashpoint::Recovery); // crash tests
        switch (record->getType()) {
        case LOG_UPDATE:
            KOS_ASSERT_MSG("pTran != 0", tran != nullptr);
            if (record->getFlags() & AUDIT_UNDO) {
                Transaction* own = user->getTransaction();
                own->set(tranId, tran->getLastLSN(), tran->getUndoNextLSN());
                rc = _undo(user, record, tran->getLastLSN(), false);
                if (rc != 0) break;
                tran->setLastLSN(own->getLastLSN());
            }
            tran->setUndoNextLSN(undoNextOf(record));
            break;
        case LOG_CONTROL:
            switch (record->getSubtype()) {
            case CTL_TRAN_BEGIN: {
                uint64_t timestamp = 0;
                _transactions.removeTransaction(tranId);
                if (_auditor)
                    _auditor->auditControl(tranId, CTL_TRAN_ABORT, record->getThisLSN(),
                                           record->getUserNumber(), false, timestamp, nullptr);
                break;
            }
            case CTL_TRAN_BEGIN_COMMIT:
                if (tran) tran->setUndoNextLSN(undoNextOf(record));
                break;
            case CTL_CP_BEGIN:
                break;
            default:
                KOS_ASSERT_MSG("invalid control record in undo chain", false);
                break;
            }
            if (_transactions.size() > 0) {
                showUndoing();
            } else {
                _showOperation("Undo Pass - final processing...");
            }
            break;
        case LOG_COMPENSATION:
            KOS_ASSERT_MSG("pTran != 0", tran != nullptr);
            tran->setUndoNextLSN(record->getUndoLSN());
            break;
        default:
            KOS_ASSERT_MSG("invalid audit record type in undo chain", false);
            break;
        }
        if (rc != 0) break;
        lsn = _nextUndoLSN();
        if (!lsn.isNull() && lsn.number == previous.number && lsn.offset < previous.offset)
            done += previous.offset - lsn.offset;
        previous = lsn;
        _moveProgress(done, total, shown, 6);
    }
    if (pool) {
        if (pool->getFile()) pool->getFile()->detachReadPool(pool);
        ReadBufferPool::deallocate(pool);
    }
    _showProgress(100);
    return rc;
}

// ---------------------------------------------------------------------------
// Restart recovery

int RecoveryMgr::restartRecovery(ProgressDialog* progress, const KomLSN& startLSN,
                                 uint64_t startCreateTime, uint32_t lastJournal,
                                 uint64_t lastUpdateTime) {
    DbMsgLog& log = _database.getLog();
    _progress = progress;
    _transactions.clear();
    _endedTransactions.clear();
    _firstErrorTime = 0;
    _committedCount = _backedOut = _previouslyAborted = 0;
    _lastCommitTimestamp = _lastTimestamp = 0;
    _commitSeen = false;
    _highestTranId = 0;
    _embeddedPath.clear();
    _embeddedOffset = 0;
    setFatalJournalError(false);

    uint32_t lastValidOffset = 0;
    int rc = _redoPass(startLSN, startCreateTime, lastJournal, lastUpdateTime, lastValidOffset);
    if (rc == 0 && !_auditor) rc = 3002;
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
    _progress = nullptr;
    return _restartResult(rc);
}

int RecoveryMgr::_restartResult(int rc) {
    DbMsgLog& log = _database.getLog();
    switch (rc) {
    case 0:
    case 3014:
    case 3097:
    case 3125:
        return rc;
    default:
        break;
    }
    _noteFirstError();
    char text[KomMessageTextSize];
    komGetMessageText(rc, text, sizeof text);
    log.logMessage("*** Restart recovery failed - %s (%d)", text, rc);
    log.logMessage(">>> Restore database from a checked backup AND");
    if (hasFatalJournalError()) {
        char when[40];
        log.logMessage(
            ">>> a) Restore journals from backup and perform a roll-forward recovery OR");
        log.logMessage(">>> b) Perform a roll-forward recovery stopping prior to error @ <%s>",
                       formatLocal(_firstErrorTime, when, sizeof when));
    } else {
        log.logMessage(">>> Perform a roll-forward recovery");
    }
    return 3113;
}

// ---------------------------------------------------------------------------
// The runtime abort of one transaction

int RecoveryMgr::abortTransaction(DbUser* user) {
    DbMsgLog& log = _database.getLog();
    Transaction* tran = user->getTransaction();
    KomLSN lsn = tran->getUndoNextLSN();
    if (lsn.isNull()) return 0;
    log.infoMessage(">> commencing abort transaction");
    if (_auditor) _auditor->syncAll();
    ReadBufferPool* pool = nullptr;
    ReadJournal* journal = nullptr;
    uint32_t processed = 0;
    int rc = 0;
    while (!lsn.isNull()) {
        if (!journal || journal->getNumber() != lsn.number) {
            if (journal) journal->detachReadPool(pool);
            journal = nullptr;
            ReadJournal* next = nullptr;
            rc = _readJournalFor(lsn.number, next);
            if (rc == 0 && !pool) rc = next->allocateReadPool(pool);
            if (rc == 0) {
                pool->reset();
                rc = next->attachReadPool(pool);
            }
            if (rc != 0) {
                fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
                break;
            }
            journal = next;
        }
        AuditRecord* record = nullptr;
        rc = journal->readReverse(pool, record, lsn.offset);
        if (rc != 0) {
            if (rc == 3130) {
                fatalAuditSequenceError(lsn.offset, __LINE__, &lsn);
                saveCorruptJournal(lsn.number);
            } else {
                fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
            }
            break;
        }
        KOS_ASSERT_MSG("pAuditRec->tranId != 0", record->isRecord() && record->getTranId() != 0);
        KomLSN next;
        switch (record->getType()) {
        case LOG_UPDATE:
            if (record->getFlags() & AUDIT_UNDO) rc = _undo(user, record, tran->getLastLSN(), true);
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
        if (rc != 0) break;
        KOS_ASSERT_MSG("abort moves backwards", next.isNull() || next < lsn);
        tran->setUndoNextLSN(next);
        ++processed;
        lsn = next;
    }
    if (journal && pool) journal->detachReadPool(pool);
    ReadBufferPool::deallocate(pool);
    if (rc == 0)
        log.infoMessage(">> abort transaction complete, %d audit records processed",
                        int(processed));
    return rc;
}

} // namespace zev
