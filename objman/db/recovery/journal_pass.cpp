// The steps restart recovery and roll-forward share: the recovery's open
// and finish, the journals a pass reads (opened, checked and listed), the
// forward read with its end rules, the redo of records into the live
// transactions, the rebuild of the transaction table, and the undo pass.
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

JournalPass::JournalPass(RecoveryMgr& manager, RecoveryMgr::ProgressDialog* progress)
    : _mgr(manager), _database(manager.getDatabase()), _auditor(manager.getAuditor()),
      _transactions(manager.getTransactions()), _progress(progress) {}

PassOutcome JournalPass::outcome() const {
    PassOutcome outcome;
    outcome.highestTranId = _highestTranId;
    outcome.endOfRedo = _endOfRedo;
    outcome.recordsProcessed = _recordsProcessed;
    outcome.committed = _committedCount;
    outcome.backedOut = _backedOut;
    outcome.previouslyAborted = _previouslyAborted;
    outcome.unresolvedTransactions = _unresolvedTransactions;
    outcome.continuedInNewJournal = _continuedInNewJournal;
    outcome.journalsProcessed = _journalsProcessed;
    return outcome;
}

// ---------------------------------------------------------------------------
// The open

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

int JournalPass::_prepareAtOpen(ControlHeader& header) {
    Database& db = _database;
    ControlFile* control = db.getControlFile();
    Auditor* auditor = _auditor;
    if (!control || !auditor) return DB_ERR_FILE_NEEDS_RECOVERY;
    int rc = 0;
    if (!control->hasUpdateMark()) {
        rc = control->openForUpdate();
        if (rc == DB_ERR_SHARING_VIOLATION) rc = DB_ERR_DATABASE_IN_USE;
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
int JournalPass::_restoreTornWrites() {
    int rc = _database.restoreDoubleWrites();
    if (rc == 0) rc = _database.startDoubleWrite();
    return rc;
}

int JournalPass::_finishAtOpen(const ControlHeader& header, int rc, bool nextJournal) {
    Database& db = _database;
    Auditor* auditor = _auditor;
    if (rc == 0) rc = cleanRecoveredDataFiles(db);
    if (rc == 0) {
        if (_highestTranId > db.getTransactionIdCounter())
            db.setTransactionIdCounter(_highestTranId);
        WriteJournal* writer = auditor->getWriteJournal();
        if (writer && writer->isOpen() && nextJournal) {
            rc = auditor->closeJournalAfterRecovery(&_mgr, _highestTranId);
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
    _mgr.releaseAllJournals();
    return rc;
}

// ---------------------------------------------------------------------------
// Journal access

int JournalPass::_checkJournalsPresent(uint32_t first, uint32_t last) {
    int rc = 0;
    const char* directory = _database.getJournalDirectory();
    for (uint32_t number = first;; ++number) {
        KelpTextString plain = journalFileName(number);
        KelpTextString compressed = journalFileName(number, true);
        if (!fileExists(inDirectory(directory, plain.c_string()).c_string()) &&
            !fileExists(inDirectory(directory, compressed.c_string()).c_string())) {
            _database.getLog().logMessage("Required transaction journal missing: %s or %s",
                                          plain.c_string(), compressed.c_string());
            rc = DB_ERR_JOURNAL_MISSING;
        }
        if (number >= last) break;
    }
    return rc;
}

int JournalPass::_openJournal(uint32_t number, uint64_t createTime, uint64_t updateTime,
                              bool nextJournal) {
    (void)nextJournal; // the reader waits for an unwritten header in every case
    DbMsgLog& log = _database.getLog();
    KelpTextString name = journalFileName(number);
    if (ReadJournal* listed = _mgr.listedJournal(number)) {
        // A journal listed already (by the auditor) is taken as it is.
        int rc = _mgr.ensureOpen(listed);
        if (rc == 0 && !listed->isOpen()) rc = DB_ERR_FILE_NOT_FOUND;
        if (rc == 0) rc = listed->reloadHeader();
        if (rc != 0 && rc != DB_ERR_JOURNAL_NOT_CURRENT)
            return rc == DB_ERR_FILE_NOT_FOUND ? DB_ERR_JOURNAL_MISSING : rc;
        if (!_headerNamesJournal(listed, number)) return DB_ERR_JOURNAL_TIMESTAMP_MISMATCH;
        _mgr.setCurrentJournal(listed, number);
        return 0;
    }
    ReadJournal* journal = nullptr;
    int rc = openReadJournal(_database, number, journal);
    if (rc == DB_ERR_FILE_NOT_FOUND) {
        log.logMessage("Transaction journal %s not found in %s", name.c_string(),
                       _database.getJournalDirectory());
        return DB_ERR_JOURNAL_MISSING;
    }
    if (!journal) return rc;
    if (!_headerNamesJournal(journal, number)) {
        journal->close();
        delete journal;
        return DB_ERR_JOURNAL_TIMESTAMP_MISMATCH;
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
        return DB_ERR_JOURNAL_TIMESTAMP_MISMATCH;
    }
    _mgr.insertJournal(journal, number, false);
    _mgr.setCurrentJournal(journal, number);
    return rc;
}

// A journal whose header names another journal number is refused like a
// time mismatch: read as this journal it would hold no valid record, look
// empty, and be written over.
bool JournalPass::_headerNamesJournal(ReadJournal* journal, uint32_t number) {
    const uint32_t named = journal->getHeader()->getJournalNumber();
    if (named == number) return true;
    DbMsgLog& log = _database.getLog();
    const KelpTextString name = journalFileName(number);
    log.logMessage("Journal %s header names journal %u, not %u:", name.c_string(), named, number);
    log.logMessage("Restore the correct verion of journal %s and restart the recovery process",
                   name.c_string());
    return false;
}

int JournalPass::_loadPriorJournals(uint32_t number) {
    DbMsgLog& log = _database.getLog();
    for (;;) {
        ReadJournal* first = _mgr.firstListedJournal();
        if (!first) return DB_ERR_JOURNAL_MISSING;
        if (first->getNumber() <= number) return 0;
        const uint32_t prior = first->getPrevNumber();
        if (prior == 0) {
            KelpTextString name = journalFileName(first->getNumber() - 1);
            log.logMessage("Required transaction journal missing: %s", name.c_string());
            return DB_ERR_JOURNAL_MISSING;
        }
        ReadJournal* journal = nullptr;
        int rc = openReadJournal(_database, prior, journal);
        KelpTextString name = journalFileName(prior);
        if (rc == DB_ERR_FILE_NOT_FOUND) {
            log.logMessage("Transaction journal %s not found in %s", name.c_string(),
                           _database.getJournalDirectory());
            return DB_ERR_JOURNAL_MISSING;
        }
        if (!journal) return rc;
        if (!_headerNamesJournal(journal, prior)) {
            journal->close();
            delete journal;
            return DB_ERR_JOURNAL_TIMESTAMP_MISMATCH;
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
            return DB_ERR_JOURNAL_TIMESTAMP_MISMATCH;
        }
        _mgr.insertJournal(journal, prior, true);
    }
}

// The pool moves to the journal of number (listed, or opened and listed).
JournalPass::NextJournal JournalPass::_switchTarget(ReadJournal* journal) const {
    // A cut between the switch record and the header's link leaves the
    // link out: the switch goes to the following number (any create time).
    NextJournal next;
    if (journal->getNextNumber() != 0) {
        next.number = journal->getNextNumber();
        next.createTime = journal->getNextCreateTime();
    } else {
        next.number = Auditor::nextJournalNumber(_currentJournalNumber);
    }
    return next;
}

int JournalPass::_switchReadJournal(ReadBufferPool* pool, uint32_t number) {
    ReadJournal* journal = nullptr;
    int rc = _mgr.readJournalFor(number, journal);
    if (rc != 0) return rc;
    if (pool->getFile() && pool->getFile() != journal) pool->getFile()->detachReadPool(pool);
    if (pool->getFile() != journal) {
        pool->reset();
        rc = journal->attachReadPool(pool);
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Progress

void JournalPass::_showOperation(const char* text) {
    if (_progress) _progress->setOperation(text);
}

void JournalPass::_showProgress(uint32_t percent) {
    if (_progress) _progress->setProgress(percent);
}

// Moves the bar by the whole percent of total done since the last move,
// once that share is above the threshold.
void JournalPass::_moveProgress(uint64_t done, uint64_t total, uint32_t& shown,
                                uint32_t threshold) {
    if (!_progress || total == 0) return;
    uint32_t percent = uint32_t(std::min<uint64_t>(100, done * 100 / total));
    if (percent > shown && percent - shown >= threshold) {
        _progress->updateProgressBar(percent - shown);
        shown = percent;
    }
}

void JournalPass::_noteFirstError() {
    if (_firstErrorTime == 0 && _mgr.getCurrentJournal())
        _firstErrorTime = toLocal(_lastTimestamp, _mgr.getCurrentJournal()->getUTCBias());
}

// ---------------------------------------------------------------------------
// Reading forward

bool JournalPass::_isEndOfAudit(const AuditRecord* record, uint32_t offset) {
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

int JournalPass::_readForwardInPass(ReadJournal* journal, ReadBufferPool* pool,
                                    AuditRecord*& record, uint32_t offset, uint32_t validOffset,
                                    uint32_t physicalEnd, bool& ended) {
    DbMsgLog& log = _database.getLog();
    ended = false;
    int rc = journal->readForward(pool, record, offset);
    if (rc == DB_ERR_NO_RECORD_AT_OFFSET) {
        _mgr.fatalAuditSequenceError(offset, __LINE__);
        _mgr.saveCorruptJournal(_currentJournalNumber);
        return rc;
    }
    if (rc == DB_ERR_END_OF_FILE || rc == DB_ERR_INVALID_JOURNAL_RECORD ||
        rc == DB_ERR_PARTIAL_RECORD) {
        ended = true;
        _logicalEnd = offset;
        rc = rc == DB_ERR_END_OF_FILE ? 0 : _checkSequenceException(offset, validOffset);
        if (rc == 0)
            log.infoMessage(">> scan terminated at header discontinuity @ %d", int(offset));
        return rc;
    }
    if (rc == DB_ERR_HEADER_CHECKSUM) {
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
        } else if (rc != DB_ERR_NO_RECORD_AT_OFFSET) {
            rc = DB_ERR_HEADER_CHECKSUM;
        }
    }
    return rc;
}

int JournalPass::_fenceJournalTail(uint32_t offset, uint64_t end) {
    const KelpTextString path =
        inDirectory(_database.getJournalDirectory(), _mgr.getCurrentJournalName().c_string());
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

int JournalPass::_checkSequenceException(uint32_t offset, uint32_t lastValidOffset) {
    ReadJournal* journal = _mgr.getCurrentJournal();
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
    _mgr.fatalAuditError(DB_ERR_NO_RECORD_AT_OFFSET, offset, __LINE__);
    log.logMessage("Last valid record processed: offset= %d, timestamp= %s", int(lastValidOffset),
                   formatLocal(toLocal(_lastTimestamp, journal->getUTCBias()), when, sizeof when));
    log.logMessage("Journal %s exists but cannot be processed due to error in journal %s",
                   nextName.c_string(), _mgr.getCurrentJournalName().c_string());
    log.logMessage("Recovery abandoned due to sequence exception in journal %s",
                   _mgr.getCurrentJournalName().c_string());
    log.logMessage("Restore journal %s from backup and retry recovery",
                   _mgr.getCurrentJournalName().c_string());
    return DB_ERR_NO_RECORD_AT_OFFSET;
}

// ---------------------------------------------------------------------------
// Redo of records

int JournalPass::_redoUpdateRecord(const AuditRecord* record) {
    const uint64_t tranId = record->getTranId();
    KOS_ASSERT_MSG("pAuditRec->tranId != 0", tranId != 0);
    const KomLSN thisLSN = record->getThisLSN();
    Transaction* tran =
        _transactions.findOrAllocateTransaction(tranId, thisLSN, record->getPriorLSN());
    if (tranId > _highestTranId) _highestTranId = tranId;
    if (record->getFlags() & AUDIT_REDO) {
        tran->setLastLSN(thisLSN);
        int rc = _mgr._redo(record);
        if (rc != 0) return rc;
    }
    if (record->getType() == LOG_COMPENSATION)
        tran->setUndoNextLSN(record->getUndoLSN());
    else if (record->getFlags() & AUDIT_UNDO)
        tran->setUndoNextLSN(thisLSN);
    return 0;
}

int JournalPass::_redoControlRecord(const AuditRecord* record) {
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
        const int bias = _mgr.getCurrentJournal() ? _mgr.getCurrentJournal()->getUTCBias() : 0;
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
            ReadJournal* listed = _mgr.listedJournal(next.number);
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
void JournalPass::_tranInfoStep(const AuditRecord* record) {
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

int JournalPass::_redoMiscRecord(const AuditRecord* record) {
    DbMsgLog& log = _database.getLog();
    const uint8_t subtype = record->getSubtype();
    const unsigned long offset = record->getThisLSN().offset;
    switch (subtype) {
    case MISC_NO_AUDIT_DISCONTINUITY:
        log.logMessage("encountered database state (NO_AUDIT) discontinuity @ %lu", offset);
        log.logMessage(">>> The database ran without auditing from (%lu,%lu): its changes after "
                       "that point are not in the journal, so it cannot be recovered past it",
                       (unsigned long)record->getThisLSN().number, offset);
        return DB_ERR_JOURNAL_DISCONTINUITY;
    case MISC_REORG_DISCONTINUITY:
        log.logMessage("encountered database state (REORG) discontinuity @ %lu", offset);
        return DB_ERR_JOURNAL_DISCONTINUITY;
    case MISC_SET_VOLATILITY: {
        // Through the database, as a replay (no journalling, no checks).
        if (record->getLength() < SetVolatilityOffset::Name) return DB_ERR_INVALID_JOURNAL_RECORD;
        const uint32_t number = le::getU32(record->bytes() + SetVolatilityOffset::FileNumber);
        const uint32_t volatility = le::getU32(record->bytes() + SetVolatilityOffset::Volatility);
        if (volatility > 0xFF) return DB_ERR_INVALID_JOURNAL_RECORD;
        return _database.setDbFileVolatility(number, volatility, true);
    }
    case MISC_EMBEDDED_FILE_CHUNK:
    case MISC_EMBEDDED_FILE_MD5:
        return _redoEmbeddedFile(record);
    default:
        log.logMessage("encountered unknown miscellaneous record @ %lu, subtype = 0x%02X", offset,
                       unsigned(subtype));
        return DB_ERR_JOURNAL_DISCONTINUITY;
    }
}

// An embedded file's chunks, replayed into "<target>.compressed". The
// target's directory comes from the record: "<logroot>" (the journal root)
// or a directory relative to the database's; absolute directories, ".."
// and names holding a separator are refused (3045). Chunks must follow one
// another: a chunk at 0 starts the file anew, every other one must begin
// where the previous ended (3065), so a replay repeated from any point
// writes the same file.
int JournalPass::_redoEmbeddedFile(const AuditRecord* record) {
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
    if (length > uint64_t(bytes + record->getLength() - data)) return DB_ERR_INVALID_JOURNAL_RECORD;
    if (address != 0) {
        if (_embeddedPath.isEmpty()) return 0; // begun before the redo start
        if (std::strcmp(_embeddedPath.c_string(), compressed.c_string()) != 0 ||
            address != _embeddedOffset) {
            log.logMessage("*** embedded file %s chunk @ %" PRIu64 " out of sequence, expected @ "
                           "%" PRIu64,
                           compressed.c_string(), address, _embeddedOffset);
            return DB_ERR_INVALID_JOURNAL_RECORD;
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

// ---------------------------------------------------------------------------
// Rebuilding the transaction table (roll-forward)

int JournalPass::_reconstructTransactionTable(const KomLSN& startLSN) {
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
            rc = _mgr.readJournalFor(lsn.number, journal);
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
KomLSN JournalPass::_farthestBackOfTable() const {
    KomLSN least = KomLSN::greatest();
    for (uint32_t i = 0; i < _transactions.size(); ++i) {
        KomLSN first = _transactions.at(i)->getFirstLSN();
        if (!first.isNull() && first < least) least = first;
    }
    return least;
}

KomLSN JournalPass::_nextUndoLSN() const {
    return _transactions.getMaxUndoNextLSN();
}

int JournalPass::_undoPass(DbUser* user) {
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
            ReadJournal* listed = _mgr.listedJournal(n);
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
            rc = _mgr.readJournalFor(lsn.number, journal);
            if (rc == 0 && !pool) rc = journal->allocateReadPool(pool);
            if (rc == 0) rc = _switchReadJournal(pool, lsn.number);
            if (rc != 0) {
                _mgr.fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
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
        if (rc == DB_ERR_NO_RECORD_AT_OFFSET) {
            _mgr.fatalAuditSequenceError(lsn.offset, __LINE__, &lsn);
            _mgr.saveCorruptJournal(lsn.number);
            break;
        }
        if (rc != 0) {
            _mgr.fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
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
                rc = _mgr._undo(user, record, tran->getLastLSN(), false);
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

} // namespace zev
