// Roll-forward and backup recovery: the journals read forward from a start
// point with every change repeated, stopping at the end of the journals, at
// the end of a given journal or at a given local time; embedded files
// recreated; the transactions still open at the stop backed out. Also the
// database's recovery driver for a roll-forward requested at the open.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/crash_points.h"
#include "base/db_names.h"
#include "cache/cache_mgr.h"
#include "compression.h"
#include "database/database.h"
#include "database/reorg_mgr.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/base_file.h"
#include "files/control_file.h"
#include "journal/auditor.h"
#include "journal/read_journal.h"
#include "journal/write_journal.h"
#include "kos_assert.h"
#include "kos_date.h"
#include "kos_direct_file.h"
#include "kos_file.h"
#include "message_text.h"
#include "recovery/recovery_mgr.h"
#include "recovery/recovery_passes.h"
#include "recovery/recovery_support.h"

namespace zev {

using namespace recovery;

namespace {

constexpr uint32_t FirstRecordOffset = JournalFile::getHeaderSize();
constexpr uint32_t ExpandChunk = 65536;

const char* messageText(int error, char* text, unsigned size) {
    komGetMessageText(error, text, size);
    return text;
}

// The expansion's input (the compressed file in chunks) and output.
struct ExpandFiles {
    KOSBasicFile* in = nullptr;
    DirectBuffer* buffer = nullptr;
    uint64_t inOffset = 0;
    uint64_t inLength = 0;
    int readError = 0;
    KOSRandomFile* out = nullptr;
    uint64_t outOffset = 0;
    int writeError = 0;
};

unsigned readCompressed(DirectBuffer** buffer, void* context, bool* end) {
    auto* files = static_cast<ExpandFiles*>(context);
    if (*end) return 0;
    const uint64_t left = files->inLength - files->inOffset;
    const unsigned length = unsigned(left < ExpandChunk ? left : ExpandChunk);
    if (length == 0) {
        *buffer = nullptr;
        *end = true;
        return 0;
    }
    unsigned got = 0;
    int rc = files->in->read(files->buffer->getData(), files->inOffset, length, got);
    if (rc != 0 || got != length) {
        files->readError = rc != 0 ? BaseFile::mapIOError(rc) : DB_ERR_END_OF_FILE;
        *buffer = nullptr;
        *end = true;
        return 0;
    }
    files->inOffset += length;
    *buffer = files->buffer;
    if (files->inOffset >= files->inLength) *end = true;
    return length;
}

unsigned writeExpanded(char* data, unsigned* length, void* context) {
    auto* files = static_cast<ExpandFiles*>(context);
    int rc = files->out->write(data, files->outOffset, *length);
    if (rc != 0) {
        if (files->writeError == 0) files->writeError = BaseFile::mapIOError(rc);
        return unsigned(rc);
    }
    files->outOffset += *length;
    return 0;
}

// Expands the compressed file into target (replaced) and gives the MD5 of
// the result. A failed expansion leaves no target behind.
int expandEmbeddedFile(const KelpTextString& compressed, const KelpTextString& target,
                       unsigned char digest[16]) {
    KOSBasicFile in;
    int rc = in.open(compressed.c_string(), KOSFile::ModeRead, KOSFile::ShareAll,
                     KOSFile::AccessSequential, KOSFile::OpenQuiet);
    if (rc != 0) return BaseFile::mapIOError(rc);
    KOSRandomFile out;
    rc = out.open(target.c_string(), KOSFile::ModeReadWrite, KOSFile::ShareExclusive,
                  KOSFile::AccessNormal, KOSFile::OpenCreate | KOSFile::OpenReplace);
    if (rc != 0) {
        in.close();
        return BaseFile::mapIOError(rc);
    }
    DirectBuffer* buffer = nullptr;
    try {
        buffer = new DirectBuffer;
    } catch (const std::bad_alloc&) {
        buffer = nullptr;
    }
    rc = buffer ? buffer->changeSize(ExpandChunk) : DB_ERR_NO_MEMORY;
    if (rc == 0) {
        ExpandFiles files;
        files.in = &in;
        files.buffer = buffer;
        files.inLength = in.getFileLength();
        files.out = &out;
        const int expanded = cmpExpandBinary(&readCompressed, &writeExpanded, &files);
        rc = files.readError ? files.readError : files.writeError ? files.writeError : expanded;
    }
    delete buffer;
    in.close();
    const int closed = out.close();
    if (rc == 0 && closed != 0) rc = BaseFile::mapIOError(closed);
    if (rc == 0) rc = kosMD5File(target.c_string(), digest);
    if (rc != 0) kosFileDelete(target.c_string());
    return rc;
}

// A journal opened for reading only (not listed), in the current directory.
int openScanJournal(Database& db, uint32_t number, ReadJournal*& out) {
    const int rc = openReadJournal(db, number, out);
    if (rc == DB_ERR_JOURNAL_NOT_CURRENT) return 0; // a converted header
    return rc == DB_ERR_FILE_NOT_FOUND ? DB_ERR_JOURNAL_MISSING : rc;
}

void closeScanJournal(ReadJournal*& journal, ReadBufferPool*& pool) {
    if (!journal) return;
    if (pool) {
        journal->detachReadPool(pool);
        ReadBufferPool::deallocate(pool);
        pool = nullptr;
    }
    journal->close();
    delete journal;
    journal = nullptr;
}

void hexDigest(const uint8_t* digest, char* out) {
    for (int i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", unsigned(digest[i]));
}

} // namespace

// ---------------------------------------------------------------------------
// The pass object

RollForwardPass::RollForwardPass(RecoveryMgr& manager, const RollForwardRequest& criteria,
                                 RecoveryMgr::ProgressDialog* progress)
    : JournalPass(manager, progress), _criteria(criteria), _callback(criteria.callback),
      _endJournal(criteria.toJournal ? criteria.endJournal : 0),
      _undoSuppressed(criteria.undoSuppressed) {}

RollForwardPass::~RollForwardPass() {
    if (_pool) ReadBufferPool::deallocate(_pool);
    delete _user;
}

// ---------------------------------------------------------------------------
// Progress

void RollForwardPass::_setProgressText(char* field, const char* text) {
    std::snprintf(field, sizeof _progressInfo.operation, "%s", text ? text : "");
}

bool RollForwardPass::_askProgress() {
    return !_callback || _callback(&_progressInfo);
}

// ---------------------------------------------------------------------------
// Start checks

// The record at offset of journal, read with a pool of its own (given back
// to the caller, who frees it).
int RollForwardPass::_readRecordAt(ReadJournal* journal, uint32_t offset, AuditRecord*& record,
                                   ReadBufferPool*& pool) {
    record = nullptr;
    int rc = journal->allocateReadPool(pool);
    if (rc == 0) rc = journal->attachReadPool(pool);
    if (rc == 0) rc = journal->readForward(pool, record, offset);
    if (rc == 0 && record->isTrailer()) rc = DB_ERR_END_OF_FILE;
    return rc;
}

int RollForwardPass::_checkStopTime(ReadJournal* journal, uint32_t offset) {
    DbMsgLog& log = _database.getLog();
    char text[KomMessageTextSize];
    const KelpTextString name = journalFileName(journal->getNumber());
    ReadBufferPool* pool = nullptr;
    AuditRecord* record = nullptr;
    int rc = _readRecordAt(journal, offset, record, pool);
    uint64_t first = 0;
    if (rc == 0) first = toLocal(record->getTimestamp(), journal->getUTCBias());
    if (pool) {
        journal->detachReadPool(pool);
        ReadBufferPool::deallocate(pool);
    }
    if (rc != 0) {
        log.logMessage("Error - %s (%d) @ journal offset %d, file: %s",
                       messageText(rc, text, sizeof text), rc, int(offset), name.c_string());
        return rc;
    }
    if (_stopTime < first) {
        char stop[40], starts[40];
        log.logMessage("Error - %s (%d) @ journal offset %d, line: %d",
                       messageText(DB_ERR_BEFORE_JOURNAL_START, text, sizeof text), 3110,
                       int(offset), __LINE__);
        log.logMessage("Journal: %s", name.c_string());
        log.logMessage("Roll Forward date-time: %s, Audit trail starts @ %s",
                       formatLocal(_stopTime, stop, sizeof stop, true),
                       formatLocal(first, starts, sizeof starts, true));
        return DB_ERR_BEFORE_JOURNAL_START;
    }
    return 0;
}

// The stop time as local time (0 without one); false when it is not a time.
bool RollForwardPass::_takeStopTime() {
    uint64_t stopLocal = 0;
    if (_criteria.toDateTime && kosKelpToKosTime(_criteria.stopTime, stopLocal) != 0)
        return false;
    _stopTime = _criteria.toDateTime ? stopLocal : 0;
    return true;
}

// After a failed roll-forward the writer the pass opened is closed.
void RollForwardPass::_closeWriterAfterFailure() {
    if (!_auditor) return;
    WriteJournal* writer = _auditor->getWriteJournal();
    if (writer && writer->isOpen()) writer->close();
}

// A copy of a closed database starts at its close record.
int RollForwardPass::_checkCloseRecord(uint32_t offset) {
    ReadBufferPool* pool = nullptr;
    AuditRecord* record = nullptr;
    int rc = _readRecordAt(_mgr.getCurrentJournal(), offset, record, pool);
    const bool closeRecord =
        rc == 0 && record->getType() == LOG_CONTROL && record->getSubtype() == CTL_DB_CLOSE;
    if (rc != 0) {
        char text[KomMessageTextSize];
        _database.getLog().logMessage("Error - %s (%d) @ journal offset %d, file: %s",
                                      messageText(rc, text, sizeof text), rc, int(offset),
                                      _mgr.getCurrentJournalName().c_string());
    }
    if (pool) {
        _mgr.getCurrentJournal()->detachReadPool(pool);
        ReadBufferPool::deallocate(pool);
    }
    return closeRecord ? 0
                       : _mgr.auditVersionError(DB_ERR_JOURNAL_NOT_CURRENT, offset, __LINE__,
                                                "Unable to locate required database close record");
}

int RollForwardPass::rollForwardRecovery(const Start& start) {
    if (!_takeStopTime()) return DB_ERR_BEFORE_JOURNAL_START;
    _currentJournalNumber = start.journal;
    int rc = _openJournal(start.journal, start.createTime, 0, false);
    if (rc == DB_ERR_JOURNAL_NOT_CURRENT) rc = 0;
    if (rc == 0 && start.checkCloseRecord && start.offset > FirstRecordOffset)
        rc = _checkCloseRecord(start.offset);
    else if (rc == 0 && _criteria.toDateTime)
        rc = _checkStopTime(_mgr.getCurrentJournal(), std::max(start.offset, FirstRecordOffset));
    if (rc == 0) rc = _rollForward(start.offset, false);
    if (rc != 0) _closeWriterAfterFailure();
    return rc;
}

// A backup's checkpoint holds a checkpoint-begin record (a secondary's: any
// record).
int RollForwardPass::_checkBackupCheckpoint(const Start& start) {
    ReadJournal* checkpoint = _mgr.getCurrentJournal();
    ReadJournal* opened = nullptr;
    int rc = 0;
    if (start.checkpointJournal != start.journal) {
        rc = openScanJournal(_database, start.checkpointJournal, opened);
        checkpoint = opened;
    }
    ReadBufferPool* pool = nullptr;
    AuditRecord* record = nullptr;
    if (rc == 0) rc = _readRecordAt(checkpoint, start.checkpointOffset, record, pool);
    if (rc != 0) {
        char text[KomMessageTextSize];
        _database.getLog().logMessage("Error - %s (%d) @ journal offset %d, file: %s",
                                      messageText(rc, text, sizeof text), rc,
                                      int(start.checkpointOffset),
                                      journalFileName(start.checkpointJournal).c_string());
    }
    const bool found = rc == 0 && (start.secondary || (record->getType() == LOG_CONTROL &&
                                                       record->getSubtype() == CTL_CP_BEGIN));
    if (opened) {
        closeScanJournal(opened, pool);
    } else if (pool) {
        checkpoint->detachReadPool(pool);
        ReadBufferPool::deallocate(pool);
    }
    return found ? 0
                 : _mgr.auditVersionError(DB_ERR_JOURNAL_NOT_CURRENT, start.checkpointOffset,
                                          __LINE__,
                                          "Unable to locate required backup checkpoint record");
}

int RollForwardPass::backupRecovery(const Start& start) {
    DbMsgLog& log = _database.getLog();
    if (!_takeStopTime()) return DB_ERR_BEFORE_JOURNAL_START;
    int rc = _checkJournalsPresent(start.journal, std::max(start.journal, start.checkpointJournal));
    _currentJournalNumber = start.journal;
    if (rc == 0) rc = _openJournal(start.journal, start.createTime, 0, false);
    if (rc == DB_ERR_JOURNAL_NOT_CURRENT) rc = 0;
    if (rc == 0 && _criteria.toDateTime)
        rc = _checkStopTime(_mgr.getCurrentJournal(), std::max(start.offset, FirstRecordOffset));
    if (rc == 0) rc = _checkBackupCheckpoint(start);
    if (rc == 0) {
        log.logMessage("Processing audit records from journal %d, offset %d", int(start.journal),
                       int(start.offset));
        rc = _rollForward(start.offset, start.restartTime);
    }
    if (rc == 0) {
        if (!start.secondary)
            log.logMessage("Backup Recovery Complete");
        else if (_undoSuppressed)
            log.logMessage("Secondary Backup Recovery (no Undo) Complete");
        else
            log.logMessage("Secondary Backup Recovery (Undo) Complete");
    } else {
        _closeWriterAfterFailure();
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Locating a missing journal

int RollForwardPass::_locateJournal(uint32_t number, uint64_t createTime) {
    _progressInfo = RecoveryProgressInfo{};
    _progressInfo.locating = 1;
    _setProgressText(_progressInfo.operation, "Locating");
    _setProgressText(_progressInfo.journal, journalFileName(number).c_string());
    for (;;) {
        _progressInfo.answer = 0;
        if (!_callback(&_progressInfo)) return DB_ERR_STOPPED_BY_USER;
        const uint32_t answer = _progressInfo.answer;
        if (answer == 0) return DB_ERR_STOPPED_BY_USER;
        if (answer != 1) return int(answer);
        _currentJournalNumber = number;
        int rc = _openJournal(number, createTime, 0, true);
        if (rc == DB_ERR_JOURNAL_MISSING) continue;
        return rc == DB_ERR_JOURNAL_NOT_CURRENT ? 0 : rc;
    }
}

// ---------------------------------------------------------------------------
// Embedded files

int RollForwardPass::_recreateEmbeddedFile(const AuditRecord* record) {
    const uint8_t subtype = record->getSubtype();
    KOS_ASSERT_MSG("invalid embedded file record subtype",
                   subtype == MISC_EMBEDDED_FILE_CHUNK || subtype == MISC_EMBEDDED_FILE_MD5);
    // Chunks: written to "<target>.compressed" in sequence (the restart's
    // replay, which also makes the directory and checks the path).
    if (subtype == MISC_EMBEDDED_FILE_CHUNK) return _redoEmbeddedFile(record);

    DbMsgLog& log = _database.getLog();
    KelpTextString target;
    const uint8_t* recorded = nullptr; // the digest
    if (int rc = embeddedFileOf(_database, record, false, 16, target, recorded); rc != 0)
        return rc;
    KelpTextString compressed = target;
    compressed += ".compressed";
    const bool replayed = std::strcmp(_embeddedPath.c_string(), compressed.c_string()) == 0;
    _embeddedPath.clear();
    _embeddedOffset = 0;
    if (!replayed) {
        // Its chunks lie before the start point: the file was recreated then.
        log.logMessage("Embedded file %s: chunks not in the journals rolled forward, not "
                       "recreated",
                       target.c_string());
        return 0;
    }
    unsigned char digest[16] = {};
    int rc = expandEmbeddedFile(compressed, target, digest);
    if (rc != 0) {
        log.logFailure("decompressing file", compressed.c_string(), rc);
        return rc;
    }
    char found[33], expected[33];
    hexDigest(digest, found);
    hexDigest(recorded, expected);
    log.logMessage("Recreated %s, MD5=%s", target.c_string(), found);
    if (std::memcmp(digest, recorded, 16) != 0) {
        log.logMessage("Checksum error in recreated file %s, original MD5=%s, file MD5=%s",
                       target.c_string(), expected, found);
        return DB_ERR_HEADER_CHECKSUM;
    }
    kosFileDelete(compressed.c_string());
    return 0;
}

// ---------------------------------------------------------------------------
// Reorganisations

namespace {

void trackerEvent(ReorgTrackerState* tracker, uint32_t kind, uint32_t journal, uint32_t offset) {
    if (!tracker) return;
    tracker->eventKind = kind;
    tracker->eventJournal = journal;
    tracker->eventOffset = offset;
    tracker->eventPending = 1;
    tracker->eventPositionValid = 1;
}

} // namespace

int RollForwardPass::_redoAddMaps(DbUser* user, const AuditRecord* record) {
    const uint8_t* bytes = record->bytes();
    const uint32_t length = record->getLength();
    if (length < AddMapsHeaderLength) return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint32_t fileNumber = le::getU32(bytes + AddMapsOffset::FileNumber);
    const uint32_t classCount = le::getU32(bytes + AddMapsOffset::ClassCount);
    if (classCount == 0)
        _database.getLog().logMessage("***ERROR: [RecoveryMgr::_redoAddMaps] file %d class "
                                      "entries=0",
                                      int(fileNumber));
    KOS_ASSERT_MSG("pAddMaps->classCount != 0", classCount != 0);
    ReorgMgr* manager = _database.getReorgMgr();
    if (!manager) return DB_ERR_NO_DATABASE;
    uint64_t at = AddMapsOffset::Entries;
    for (uint32_t i = 0; i < classCount; ++i) {
        if (at + 20 > length) return DB_ERR_INVALID_JOURNAL_RECORD;
        const uint8_t* sections[5];
        uint32_t lengths[5];
        uint64_t next = at + 20;
        for (int k = 0; k < 5; ++k) {
            lengths[k] = le::getU32(bytes + at + 4 * k);
            sections[k] = bytes + next;
            next += lengths[k];
        }
        if (next > length) return DB_ERR_INVALID_JOURNAL_RECORD;
        if (int rc = manager->addMaps(user, sections, lengths); rc != 0) return rc;
        at = next;
    }
    return 0;
}

// A reorganisation region's scan: the record that decides it, or the end of
// the journal it reached.
struct RollForwardPass::ReorgScan {
    DbUser* user = nullptr;
    ReorgTrackerState* tracker = nullptr;
    KomLSN startLSN;
    uint64_t lastSerial = 0;
    bool first = true;
    bool replay = false;   // an installFiles record: the region is replayed
    bool endMet = false;   // an endReorg record
    bool decided = false;  // the region ends here
    bool switched = false; // the journal switched to the next
};

// Scans the journal from offset: offset ends where the scan stopped.
int RollForwardPass::_scanReorgJournal(ReorgScan& scan, ReadJournal* journal, ReadBufferPool* pool,
                                       uint32_t& offset) {
    DbMsgLog& log = _database.getLog();
    const uint32_t physicalEnd = journal->getFileSize();
    const uint64_t stopUtc = _stopTime ? toUtc(_stopTime, journal->getUTCBias()) : 0;
    int rc = 0;
    while (offset < physicalEnd) {
        AuditRecord* record = nullptr;
        rc = journal->readForward(pool, record, offset);
        if (rc == DB_ERR_NO_RECORD_AT_OFFSET) {
            _mgr.fatalAuditSequenceError(offset, __LINE__, &scan.startLSN);
            return rc;
        }
        if (rc == DB_ERR_END_OF_FILE || rc == DB_ERR_INVALID_JOURNAL_RECORD ||
            rc == DB_ERR_PARTIAL_RECORD) {
            log.logMessage(">> scan terminated at header discontinuity @ %d", int(offset));
            log.logMessage("discontinuity terminates reorg @ %d", int(offset));
            scan.decided = true;
            return scan.tracker ? DB_ERR_SDS : 0;
        }
        if (rc != 0) return rc;
        const bool serialGap = record->getSyncWord() == AUDIT_SYNC_WORD && !scan.first &&
                               record->getSerialNumber() != scan.lastSerial + 1;
        if (record->isTrailer() || serialGap) {
            log.logMessage(">> scan terminated at EOF discontinuity @ %d", int(offset));
            log.logMessage("discontinuity terminates reorg @ %d", int(offset));
            scan.decided = true;
            return scan.tracker ? DB_ERR_SDS : 0;
        }
        if (_stopTime && record->getTimestamp() > stopUtc) {
            log.logMessage(">> scan terminated due to Date/Time criteria met @ %d", int(offset));
            log.logMessage("roll forward termination at Date/Time terminates reorg @ %d",
                           int(offset));
            scan.decided = true;
            return 0;
        }
        scan.first = false;
        scan.lastSerial = record->getSerialNumber();
        if (record->getType() == LOG_CONTROL && record->getSubtype() == CTL_AUDIT_SWITCH) {
            scan.switched = true;
            return 0;
        }
        if (record->getType() == LOG_REORG) {
            rc = _scanReorgRecord(scan, record);
            if (rc != 0 || scan.decided) return rc;
        }
        offset = record->getNextLSN().offset;
    }
    return rc;
}

// A reorganisation record met by the scan: add-maps applied, an
// installFiles or endReorg record decides the region.
int RollForwardPass::_scanReorgRecord(ReorgScan& scan, const AuditRecord* record) {
    DbMsgLog& log = _database.getLog();
    const KomLSN at = record->getThisLSN();
    const uint8_t subtype = record->getSubtype();
    if (subtype == REORG_ADD_MAPS) return _redoAddMaps(scan.user, record);
    if (subtype == REORG_INSTALL_FILES) {
        log.logMessage("Install files @ (%d,%d) permits reorg.  See reorg.log for "
                       "reorg related messages",
                       int(at.number), int(at.offset));
        scan.replay = true;
        scan.decided = true;
    } else if (subtype == REORG_END_REORG) {
        const bool abort = record->bytes()[ReorgRecordLength] != 0;
        log.logMessage("End Reorg with%s abort @ (%d,%d) terminates reorg", abort ? "" : "out",
                       int(at.number), int(at.offset));
        if (!abort) {
            log.logMessage("*** Error - End Reorg with abort expected in this "
                           "context");
            log.logMessage("End Reorg abort forced to true");
        }
        scan.endMet = true;
        scan.decided = true;
    }
    return 0;
}

// Opens the next journal of the region (created at nextCreate, 0: any),
// asking the callback to locate it while it is missing.
int RollForwardPass::_openReorgScanJournal(uint32_t next, uint64_t nextCreate,
                                           ReadJournal*& journal, ReadBufferPool*& pool) {
    DbMsgLog& log = _database.getLog();
    int rc = 0;
    for (;;) {
        rc = openScanJournal(_database, next, journal);
        if (rc == 0 && nextCreate != 0 && journal->getCreateTime() != nextCreate) {
            closeScanJournal(journal, pool);
            rc = DB_ERR_JOURNAL_TIMESTAMP_MISMATCH;
        }
        if (rc == 0) break;
        if (rc == DB_ERR_JOURNAL_MISSING) {
            log.logMessage("Required transaction journal missing: %s",
                           journalFileName(next).c_string());
        } else {
            char message[KomMessageTextSize];
            log.logMessage("Error - %s (%d) opening journal %s",
                           messageText(rc, message, sizeof message), rc,
                           journalFileName(next).c_string());
        }
        if (!_callback) break;
        _progressInfo = RecoveryProgressInfo{};
        _progressInfo.locating = 1;
        _progressInfo.reorgScan = 1;
        _setProgressText(_progressInfo.operation, "Locating");
        _setProgressText(_progressInfo.journal, journalFileName(next).c_string());
        if (!_callback(&_progressInfo) || _progressInfo.answer == 0) {
            rc = DB_ERR_STOPPED_BY_USER;
            break;
        }
    }
    _progressInfo = RecoveryProgressInfo{};
    _setProgressText(_progressInfo.operation, "Processing journal(s)...");
    return rc;
}

int RollForwardPass::_establishReorgRegion(DbUser* user, const AuditRecord* start,
                                           ReorgTrackerState* tracker, bool& replay, bool& endMet) {
    DbMsgLog& log = _database.getLog();
    ReorgScan scan;
    scan.user = user;
    scan.tracker = tracker;
    scan.startLSN = start->getThisLSN();
    scan.lastSerial = start->getSerialNumber();
    char text[200];
    std::snprintf(text, sizeof text, "Establish reorg region - forward scan from (%d,%d) ...",
                  int(scan.startLSN.number), int(scan.startLSN.offset));
    log.logMessage("%s", text);
    _showOperation(text);
    uint32_t number = scan.startLSN.number;
    uint32_t offset = scan.startLSN.offset;
    ReadJournal* journal = nullptr;
    ReadBufferPool* pool = nullptr;
    int rc = openScanJournal(_database, number, journal);
    while (rc == 0) {
        std::snprintf(text, sizeof text, "Scanning journal %s", journalFileName(number).c_string());
        log.logMessage("%s", text);
        _showOperation(text);
        if (!pool) rc = journal->allocateReadPool(pool);
        if (rc == 0) rc = journal->attachReadPool(pool);
        if (rc != 0) break;
        scan.switched = false;
        rc = _scanReorgJournal(scan, journal, pool, offset);
        if (rc != 0 || scan.decided) break;
        if (!scan.switched) {
            log.logMessage(">> scan terminated at header discontinuity @ %d", int(offset));
            log.logMessage("discontinuity terminates reorg @ %d", int(offset));
            break;
        }
        if (_endJournal != 0 && number == _endJournal) {
            log.logMessage(">> scan terminated due to End Journal criteria met @ %d", int(offset));
            log.logMessage("roll forward termination at End Journal terminates reorg @ %d",
                           int(offset));
            break;
        }
        // The next journal of the region.
        const bool linked = journal->getNextNumber() != 0;
        const uint32_t next =
            linked ? journal->getNextNumber() : Auditor::nextJournalNumber(number);
        const uint64_t nextCreate = linked ? journal->getNextCreateTime() : 0;
        closeScanJournal(journal, pool);
        rc = _openReorgScanJournal(next, nextCreate, journal, pool);
        if (rc != 0) break;
        number = next;
        offset = FirstRecordOffset;
    }
    closeScanJournal(journal, pool);
    replay = scan.replay;
    endMet = scan.endMet;
    return rc;
}

int RollForwardPass::redoReorg(DbUser* user, const AuditRecord* record,
                               ReorgTrackerState* tracker) {
    DbMsgLog& log = _database.getLog();
    const uint8_t subtype = record->getSubtype();
    const KomLSN lsn = record->getThisLSN();
    const uint8_t* bytes = record->bytes();
    if (!_replayedReorg && !_reorgSkipped && subtype != REORG_START_REORG &&
        subtype != REORG_END_REORG && subtype != REORG_START && subtype != REORG_END &&
        subtype != REORG_INSTALL_FILES && subtype != REORG_RPS_MAPPING_CHECK) {
        log.logFailure("_REDO_ProcessReorg", "No Database Reorg Manager:", DB_ERR_NO_DATABASE);
        return DB_ERR_NO_DATABASE;
    }
    // A checkpoint at this record (the replay's progress survives a crash).
    auto checkpointHere = [&]() {
        ReadJournal* listed = _mgr.listedJournal(_currentJournalNumber);
        _database.checkpointAt(_currentJournalNumber, lsn.offset,
                               listed ? listed->getCreateTime() : 0, _highestTranId,
                               _farthestBackOfTable(), record->getSerialNumber());
    };
    int rc = 0;
    switch (subtype) {
    case REORG_END_REORG: {
        const bool abort = record->getLength() > ReorgRecordLength && bytes[ReorgRecordLength];
        log.logMessage("<<Replay EndReorg>>: abort=%s, LSN=(%d,%d)", abort ? "true" : "false",
                       int(lsn.number), int(lsn.offset));
        if (_replayedReorg) {
            if (abort) rc = _replayedReorg->validateFiles(user);
            if (rc == 0) rc = _database.endReorg();
            _replayedReorg = nullptr;
        } else if (_database.getControlFile() &&
                   _database.getControlFile()->getHeader().u8(ControlHeader::OffReorgStatus)) {
            rc = abort ? _database.windUpReorg() : _database.endReorg();
        }
        _reorgSkipped = false;
        _reorgFlags[0] = _reorgFlags[1] = 0;
        if (rc != 0) return rc;
        if (tracker) {
            tracker->reorgActive = 0;
            trackerEvent(tracker, 1, _currentJournalNumber, lsn.offset);
        } else {
            checkpointHere();
        }
        return 0;
    }
    case REORG_START_REORG: {
        if (_replayedReorg) {
            rc = _database.endReorg();
            _replayedReorg = nullptr;
            if (rc != 0) return rc;
        }
        _reorgSkipped = false;
        _reorgFlags[0] = _reorgFlags[1] = 0;
        if (record->getLength() < StartReorgHeaderLength) return DB_ERR_INVALID_JOURNAL_RECORD;
        const bool resume = _database.getControlFile() &&
                            _database.getControlFile()->getHeader().u8(
                                ControlHeader::OffReorgStatus) != 0;
        const bool asynchronous = bytes[StartReorgOffset::Restart] != 0;
        rc = _database.startReorg(asynchronous, resume, true);
        if (rc != 0) return rc;
        _replayedReorg = _database.getReorgMgr();
        _reorgFlags[0] = bytes[StartReorgOffset::Reorganise];
        _reorgFlags[1] = bytes[StartReorgOffset::Restart];
        uint32_t count = le::getU32(bytes + StartReorgOffset::FileCount);
        const uint32_t room =
            (record->getLength() - StartReorgHeaderLength) / ReorgFileEntry::Length;
        if (count > room) return DB_ERR_INVALID_JOURNAL_RECORD;
        for (uint32_t i = 0; i < count; ++i) {
            rc = _replayedReorg->addFile(ReorgFileEntry::decode(
                bytes + StartReorgOffset::Entries + i * ReorgFileEntry::Length));
            if (rc != 0) return rc;
        }
        if (tracker) {
            tracker->reorgActive = 1;
            tracker->filesToSynchronise = count;
            trackerEvent(tracker, 2, _currentJournalNumber, lsn.offset);
        }
        bool replay = false, endMet = false;
        rc = _establishReorgRegion(user, record, tracker, replay, endMet);
        if (rc != 0) return rc;
        if (!replay) {
            _reorgSkipped = true;
            if (!endMet) {
                rc = _database.endReorg();
                _replayedReorg = nullptr;
                _reorgFlags[0] = _reorgFlags[1] = 0;
                if (tracker) {
                    tracker->reorgActive = 0;
                    trackerEvent(tracker, 1, _currentJournalNumber, lsn.offset);
                }
            }
            return rc;
        }
        if (tracker)
            trackerEvent(tracker, 3, _currentJournalNumber, lsn.offset);
        else
            checkpointHere();
        return 0;
    }
    case REORG_REORG_FILES:
        if (_reorgSkipped || !_replayedReorg) return 0;
        if (tracker) trackerEvent(tracker, 4, _currentJournalNumber, lsn.offset);
        if (_reorgFlags[1]) {
            log.logMessage("Initiating asynchronous reorg");
            return _replayedReorg->startAsynchronousReorg();
        }
        log.logMessage("Performing synchronous reorg");
        return _replayedReorg->processFiles();
    case REORG_SYNC_FILE_OLD:
    case REORG_SYNC_FILE: {
        if (_reorgSkipped || !_replayedReorg) return 0;
        const bool current = subtype == REORG_SYNC_FILE;
        if (record->getLength() < (current ? SyncFileRecordLength : SyncFileOldRecordLength))
            return DB_ERR_INVALID_JOURNAL_RECORD;
        const uint32_t fileNumber = le::getU32(bytes + ReorgRecordLength);
        const uint32_t value1 = current ? le::getU32(bytes + ReorgRecordLength + 4) : 0;
        const uint32_t value2 = current ? le::getU32(bytes + ReorgRecordLength + 8) : 0;
        rc = _replayedReorg->synchroniseFile(fileNumber, value1, value2, lsn, tracker != nullptr);
        if (rc == 0 && tracker && tracker->filesToSynchronise > 0 &&
            --tracker->filesToSynchronise == 0) {
            log.logMessage("Waiting for asynchronous file reorgs to complete");
            rc = _replayedReorg->waitForAsynchronousReorgs();
        }
        return rc;
    }
    case REORG_INSTALL_FILES:
        if (_reorgSkipped) return 0;
        if (_replayedReorg) {
            if (_reorgFlags[1] && !tracker) {
                log.logMessage("Waiting for asynchronous reorg to complete");
                rc = _replayedReorg->waitForAsynchronousReorgs();
                if (rc != 0) return rc;
            }
            log.logMessage("Instantiating files");
            rc = _replayedReorg->instantiateFiles(user, lsn);
            if (rc != 0) return rc;
            if (tracker)
                trackerEvent(tracker, 5, _currentJournalNumber, lsn.offset);
            else
                checkpointHere();
            return 0;
        }
        log.logMessage("Reorg restarting after file instantiation");
        if (tracker) trackerEvent(tracker, 5, _currentJournalNumber, lsn.offset);
        return 0;
    default: // 'Q' (applied by the region scan), 'V', 'W', 'X'
        return 0;
    }
}

// ---------------------------------------------------------------------------
// The pass

int RollForwardPass::_rollForwardRecord(const AuditRecord* record) {
    switch (record->getType()) {
    case LOG_UPDATE:
    case LOG_COMPENSATION:
        return _redoUpdateRecord(record);
    case LOG_CONTROL: {
        const uint8_t subtype = record->getSubtype();
        int rc = _redoControlRecord(record);
        if (subtype == CTL_TRAN_COMMIT)
            _lastCommitBias = _mgr.getCurrentJournal() ? _mgr.getCurrentJournal()->getUTCBias() : 0;
        else
            _databaseClose = subtype == CTL_DB_CLOSE;
        return rc;
    }
    case LOG_MISC:
        if (record->getSubtype() == MISC_EMBEDDED_FILE_CHUNK ||
            record->getSubtype() == MISC_EMBEDDED_FILE_MD5)
            return _recreateEmbeddedFile(record);
        return _redoMiscRecord(record);
    case LOG_REORG:
        return redoReorg(_user, record, nullptr);
    case LOG_EVENT:
    case LOG_SDS:
    case LOG_CUSTOM:
        return 0;
    case LOG_TRANINFO:
        _tranInfoSeen = true;
        _tranInfoStep(record);
        return 0;
    default:
        KOS_ASSERT_MSG("invalid audit record type", false);
        return DB_ERR_INVALID_JOURNAL_RECORD;
    }
}

void RollForwardPass::_backOffSwitch() {
    _auditSwitchSeen = false;
    if (_databaseClose || _switchOffset == 0) return;
    _validOffset = _validBeforeSwitch;
    _logicalEnd = _switchOffset;
    _lastTimestamp = _previousTimestamp;
    if (_lastSerialNumber > 0) --_lastSerialNumber;
    _endOfRedo = KomLSN(_currentJournalNumber, _logicalEnd);
}

void RollForwardPass::_stayInJournal(uint32_t from) {
    _currentJournalNumber = from;
    _mgr.setCurrentJournal(_mgr.listedJournal(from), from);
}

// The callback's percent of the journal read; false when it cancels.
bool RollForwardPass::_showJournalPercent(uint32_t spanStart, uint32_t physicalEnd,
                                          uint32_t& lastPercent) {
    if (!_callback) return true;
    const uint32_t percent =
        uint32_t(uint64_t(_offset - spanStart) * 100 / (physicalEnd - spanStart));
    if (percent == lastPercent) return true;
    lastPercent = percent;
    std::snprintf(_progressInfo.progress, sizeof _progressInfo.progress, "%lu%%",
                  (unsigned long)percent);
    return _callback(&_progressInfo);
}

// The records of the journal from _offset to the end of its stream, a
// stop criterion or a switch record.
int RollForwardPass::_rollRecords(ReadJournal* journal, uint32_t physicalEnd) {
    DbMsgLog& log = _database.getLog();
    const uint64_t stopUtc = _stopTime ? toUtc(_stopTime, journal->getUTCBias()) : 0;
    const uint32_t spanStart = _offset;
    uint32_t lastPercent = ~0u;
    uint32_t shown = 0;
    _logicalEnd = _offset;
    while (_offset < physicalEnd) {
        if (!_showJournalPercent(spanStart, physicalEnd, lastPercent))
            return DB_ERR_STOPPED_BY_USER;
        AuditRecord* record = nullptr;
        bool ended = false;
        int rc = _readForwardInPass(journal, _pool, record, _offset, _validOffset, physicalEnd,
                                    ended);
        if (ended || rc != 0) return rc;
        if (_isEndOfAudit(record, _offset)) return _endOfStream(journal, record);
        if (_stopTime && record->getTimestamp() > stopUtc) {
            log.logMessage(">> scan terminated due to Date/Time criteria met @ %d", int(_offset));
            _logicalEnd = _offset;
            _stoppedByCriteria = true;
            _finished = true;
            return 0;
        }
        ++_recordsProcessed;
        _previousTimestamp = _lastTimestamp;
        _lastSerialNumber = record->getSerialNumber();
        _lastTimestamp = record->getTimestamp();
        crashPoint(crashpoint::Recovery); // crash tests
        rc = _rollForwardRecord(record);
        if (rc != 0) return rc;
        if (_auditSwitchSeen) {
            _validBeforeSwitch = _validOffset;
            _switchOffset = _offset;
            _logicalEnd = record->getNextLSN().offset;
            return 0;
        }
        _validOffset = _offset;
        _offset = record->getNextLSN().offset;
        _logicalEnd = _offset;
        _moveProgress(_offset - spanStart, physicalEnd - spanStart, shown, 6);
    }
    return 0;
}

// The stream of the journal ends at _offset (a trailer or a serial number
// gap). After a close, and after a restart recovery's close, the next
// journal goes on.
int RollForwardPass::_endOfStream(ReadJournal* journal, const AuditRecord* record) {
    _logicalEnd = _offset;
    uint32_t successor = 0;
    uint64_t successorCreate = 0;
    if (_databaseClose) {
        _auditSwitchSeen = true;
    } else if (record->isTrailer() &&
               _successorAfterRecovery(journal, successor, successorCreate)) {
        _database.getLog().logMessage("journal %s was closed after a restart recovery: continued "
                                      "in %s",
                                      _mgr.getCurrentJournalName().c_string(),
                                      journalFileName(successor).c_string());
        _auditSwitchSeen = true;
    }
    if (record->isTrailer()) return 0;
    const int rc = _checkSequenceException(_offset, _validOffset);
    if (rc == 0 && !_databaseClose) _finished = true;
    return rc;
}

// One journal of the pass: refused when it is a discontinuity journal, else
// its records rolled forward.
int RollForwardPass::_rollJournal(ReadJournal* journal) {
    DbMsgLog& log = _database.getLog();
    if (journal->getFileFlags() & JournalFile::Discontinuity) {
        log.logMessage("<<DISALLOWED>> Attempt to roll forward through Discontinuity journal");
        log.logMessage("<<DISALLOWED>> An earlier, complete version of %s existed",
                       _mgr.getCurrentJournalName().c_string());
        return DB_ERR_JOURNAL_NOT_CURRENT;
    }
    _setProgressText(_progressInfo.journal, _mgr.getCurrentJournalName().c_string());
    if (!_askProgress()) return DB_ERR_STOPPED_BY_USER;
    _auditSwitchSeen = false;
    _databaseClose = false;
    _switchOffset = 0;
    char text[200];
    std::snprintf(text, sizeof text, "Processing journal %s",
                  _mgr.getCurrentJournalName().c_string());
    log.logMessage("%s", text);
    _showOperation(text);
    const uint32_t physicalEnd = journal->getFileSize();
    log.logMessage("journal physical end of file = %d", int(physicalEnd));
    int rc = journal->attachReadPool(_pool);
    if (rc != 0) return rc;
    ++_journalsProcessed;
    rc = _rollRecords(journal, physicalEnd);
    journal->detachReadPool(_pool);
    return rc;
}

// The normal end of a journal: goOn when the pass reads on in the journal
// it switched to.
int RollForwardPass::_endOfJournal(bool& goOn) {
    DbMsgLog& log = _database.getLog();
    goOn = false;
    if (_callback) {
        _setProgressText(_progressInfo.progress, "100%");
        if (!_callback(&_progressInfo)) return DB_ERR_STOPPED_BY_USER;
    }
    _showProgress(100);
    if (_databaseClose) log.logMessage("database close encountered at end of file");
    const bool atEndJournal = _endJournal != 0 && _currentJournalNumber == _endJournal;
    if (atEndJournal && _auditSwitchSeen) _backOffSwitch();
    log.logMessage("journal actual end of file = %d", int(_logicalEnd));
    _endOfRedo = KomLSN(_currentJournalNumber, _logicalEnd);
    goOn = _auditSwitchSeen && !atEndJournal;
    return 0;
}

// On in the journal this one switched to: goOn when it is open and current.
int RollForwardPass::_nextJournal(ReadJournal* journal, bool& goOn) {
    goOn = false;
    const NextJournal next = _switchTarget(journal);
    const uint32_t from = _currentJournalNumber;
    _currentJournalNumber = next.number;
    int rc = _openJournal(next.number, next.createTime, 0, true);
    if (rc == DB_ERR_JOURNAL_NOT_CURRENT) rc = 0;
    if (rc == DB_ERR_JOURNAL_MISSING) return _nextJournalMissing(next, from, goOn);
    goOn = rc == 0;
    return rc;
}

// The journal a switch goes to is missing: after a database close the pass
// ends at the close; without an end journal the callback may locate it
// (or stop here, the switch pending); at the end of the last journal
// present the switch record is backed out unless undo is suppressed.
int RollForwardPass::_nextJournalMissing(const NextJournal& next, uint32_t from, bool& goOn) {
    if (_databaseClose) {
        _stayInJournal(from);
        return 0;
    }
    if (_criteria.toJournal && _criteria.endJournal == 0) {
        _stayInJournal(from);
        if (!_undoSuppressed) _backOffSwitch();
        return 0;
    }
    int rc = DB_ERR_JOURNAL_MISSING;
    if (!_callback) {
        _database.getLog().logMessage("Required transaction journal missing: %s",
                                      journalFileName(next.number).c_string());
    } else {
        rc = _locateJournal(next.number, next.createTime);
        _progressInfo = RecoveryProgressInfo{};
        _setProgressText(_progressInfo.operation, "Processing journal(s)...");
    }
    if (rc == 2) {
        // Stop here: the switch stays pending.
        _stayInJournal(from);
        return 0;
    }
    goOn = rc == 0;
    return rc;
}

int RollForwardPass::_rollForward(uint32_t startOffset, bool restartTime) {
    _transactions.clear();
    _mgr.setFatalJournalError(false);
    _setProgressText(_progressInfo.operation, "Processing journal(s)...");
    _showOperation("Processing journal(s)...");
    if (!_askProgress()) return DB_ERR_STOPPED_BY_USER;
    if (!_mgr.getCurrentJournal()) return DB_ERR_JOURNAL_MISSING;
    int rc = _database.createDbUser("Recovery", 0, true, _user);
    if (rc != 0) return rc;
    rc = _mgr.getCurrentJournal()->allocateReadPool(_pool);
    if (rc != 0) {
        delete _user;
        _user = nullptr;
        return rc;
    }
    _offset = std::max(startOffset, FirstRecordOffset);
    _recoveryStartLSN = KomLSN(_currentJournalNumber, _offset);

    for (;;) {
        ReadJournal* journal = _mgr.getCurrentJournal();
        rc = _rollJournal(journal);
        if (rc != 0) break;
        _endOfRedo = KomLSN(_currentJournalNumber, _logicalEnd);
        if (_stoppedByCriteria || _finished) break;
        bool goOn = false;
        rc = _endOfJournal(goOn);
        if (rc != 0 || !goOn) break;
        rc = _nextJournal(journal, goOn);
        if (rc != 0 || !goOn) break;
        _pool->reset();
        _offset = FirstRecordOffset;
        _validOffset = 0;
    }
    return _finishPass(rc, restartTime);
}

// ---------------------------------------------------------------------------
// The end of the pass

// The writer reopened at the recovered end.
int RollForwardPass::_reopenWriter() {
    if (!_auditor) return DB_ERR_FILE_NOT_OPEN;
    WriteJournal* writer = _auditor->getWriteJournal();
    int rc = 0;
    if (!writer || !writer->isOpen())
        rc = _auditor->openJournal(_currentJournalNumber, false, true);
    if (rc == 0)
        rc = _auditor->setJournalEnd(_lastSerialNumber, _lastTimestamp, _logicalEnd, _validOffset);
    if (rc == 0) _auditor->setEnabled(true);
    return rc;
}

// Without a transaction-information record in the pass, the live
// transactions are rebuilt from the control file's farthest-back position
// when it lies in an earlier journal.
int RollForwardPass::_rebuildTransactionTable() {
    const KomLSN farthest =
        _database.getControlFile()->getHeader().lsn(ControlHeader::OffFarthestBack);
    if (farthest.isNull() || farthest == KomLSN::greatest() ||
        farthest.number == _currentJournalNumber)
        return 0;
    _setProgressText(_progressInfo.operation, "Reconstructing transaction table...");
    _progressInfo.progress[0] = '\0';
    if (!_askProgress()) return DB_ERR_STOPPED_BY_USER;
    _transactions.clear();
    return _reconstructTransactionTable(farthest);
}

// The transactions open at the stop backed out by the user "Recovery".
int RollForwardPass::_undoAtStop() {
    DbMsgLog& log = _database.getLog();
    if (_stoppedByCriteria) log.logMessage("journal actual end of file = %d", int(_logicalEnd));
    log.logMessage("performing undo to back out non committed transactions");
    _setProgressText(_progressInfo.operation, "Performing undo recovery...");
    _progressInfo.progress[0] = '\0';
    _showOperation("Performing undo recovery...");
    if (!_askProgress()) return DB_ERR_STOPPED_BY_USER;
    DbUser* undoer = nullptr;
    int rc = _database.createDbUser("Recovery", 0, true, undoer);
    if (rc == 0) {
        undoer->setFlag(DbUser::Undoing, true);
        undoer->setFlag(DbUser::Audit, true);
        rc = _undoPass(undoer);
        delete undoer;
    }
    return rc;
}

void RollForwardPass::_reportPass() {
    DbMsgLog& log = _database.getLog();
    const uint64_t live = _transactions.size();
    if (_recordsProcessed > 0) {
        char when[40];
        ReadJournal* current = _mgr.getCurrentJournal();
        const int bias = current ? current->getUTCBias() : 0;
        if (_commitSeen)
            log.logMessage("Timestamp of last commit record: %s",
                           formatLocal(toLocal(_lastCommitTimestamp, _lastCommitBias), when,
                                       sizeof when, true));
        log.logMessage("Timestamp of last journal record: %s",
                       formatLocal(toLocal(_lastTimestamp, bias), when, sizeof when, true));
    }
    log.logMessage("%lu\trecovery journals processed", (unsigned long)_journalsProcessed);
    log.logMessage("%lu\tjournal records processed", (unsigned long)_recordsProcessed);
    log.logMessage("%lu\tcommitted transactions recovered", (unsigned long)_committedCount);
    if (!_undoSuppressed)
        log.logMessage("%lu\tuncommitted transactions backed out", (unsigned long)_backedOut);
    else
        log.logMessage("%lu\tuncommitted transactions not backed out (undo disabled)",
                       (unsigned long)live);
    _unresolvedTransactions = live > 0;
}

// After a pass with undo: a stop criterion switches to a new journal
// (later journals hold a history this database no longer has); a switch
// left pending goes on in the next journal number.
int RollForwardPass::_continueAuditing(bool switchPending, bool restartTime) {
    int rc = 0;
    if (WriteJournal* writer = _auditor->getWriteJournal()) rc = writer->flush();
    if (rc == 0 && !switchPending && (_criteria.toDateTime || _criteria.toJournal))
        return _database.switchJournal(SwitchForced, 0);
    if (rc != 0 || !switchPending || restartTime) return rc;
    _continuedInNewJournal = true;
    rc = _auditor->switchJournal(false, false, 0);
    if (rc != 0 || !_database.getControlFile()) return rc;
    const uint32_t number = _auditor->getCurrentJournalNumber();
    WriteJournal* writer = _auditor->getWriteJournal();
    ControlFile* control = _database.getControlFile();
    KomLSN start = _farthestBackOfTable();
    if (start == KomLSN::greatest()) start = KomLSN(number, FirstRecordOffset);
    ControlCheckpointInfo info;
    info.checkpoint = KomLSN(number, FirstRecordOffset);
    info.restartRecovery = start;
    info.restartJournalCreateTime = writer ? writer->getCreateTime() : 0;
    info.farthestBack = start;
    info.farthestBackCreateTime = info.restartJournalCreateTime;
    info.highestTransaction = std::max(_highestTranId, _database.getTransactionIdCounter());
    return control->saveCheckpointInfo(info);
}

// Without undo the open transactions stay; a checkpoint at the last
// transaction-information record makes the database's restart point.
void RollForwardPass::_checkpointWithoutUndo() {
    if (!_lastTranInfoLSN.isNull()) {
        ReadJournal* listed = _mgr.listedJournal(_lastTranInfoLSN.number);
        _database.checkpointAt(_lastTranInfoLSN.number, _lastTranInfoLSN.offset,
                               listed ? listed->getCreateTime() : 0, _highestTranId,
                               _farthestBackOfTable(), _lastSerialNumber);
    }
    _transactions.clear();
}

int RollForwardPass::_finishPass(int rc, bool restartTime) {
    const bool switchPending = rc == 0 && _auditSwitchSeen;
    ControlFile* control = _database.getControlFile();
    if (rc == 0 && control && control->getHeader().u8(ControlHeader::OffReorgStatus) != 0)
        rc = DB_ERR_CONTROL_RECORD_REPAIRED;
    ReadBufferPool::deallocate(_pool);
    _pool = nullptr;
    ReadJournal* current = _mgr.getCurrentJournal();
    if (rc == 0 && current && _auditor && current->getFileSize() < current->getEndOfFile())
        _auditor->setTruncatedEof(_logicalEnd);
    if (rc == 0 && !_undoSuppressed) rc = _reopenWriter();
    if (rc == 0 && !switchPending && !_tranInfoSeen && control) rc = _rebuildTransactionTable();
    if (rc == 0 && !switchPending && _transactions.size() > 0 && !_undoSuppressed)
        rc = _undoAtStop();
    else if (rc == 0 && !_undoSuppressed)
        _backedOut = 0;
    if (rc == 0) _reportPass();
    if (rc == 0 && !_undoSuppressed)
        rc = _continueAuditing(switchPending, restartTime);
    else if (rc == 0)
        _checkpointWithoutUndo();
    if (rc != 0) _noteFirstError();
    delete _user;
    _user = nullptr;
    return rc;
}

// ---------------------------------------------------------------------------
// The recovery driver's roll-forward at the open

int RecoveryMgr::rollForwardAtOpen(const RollForwardRequest& request) {
    RollForwardPass pass(*this, request, nullptr);
    const int rc = pass.atOpen();
    _lastOutcome = pass.outcome();
    return rc;
}

int RollForwardPass::atOpen() {
    ControlHeader header;
    int rc = _prepareAtOpen(header);
    if (rc == 0) rc = _restoreTornWrites();
    if (rc != 0) return rc;
    const KomLSN current = header.lsn(ControlHeader::OffCurrentJournal);
    const bool openCopy = header.u32(ControlHeader::OffOpenFlag) == 1;
    KomLSN start = header.lsn(ControlHeader::OffRestartRecovery);
    _transactions.clear();
    Start from;
    if (openCopy && !start.isNull()) {
        // A copy taken while the database ran: from its last checkpoint.
        const KomLSN checkpoint = header.lsn(ControlHeader::OffLastCheckpoint);
        if (CacheMgr* cache = _database.getCacheMgr()) cache->setStampPosition(start);
        from.journal = start.number;
        from.offset = start.offset;
        from.createTime = header.u64(ControlHeader::OffRestartJournalCreateTime);
        from.checkpointJournal = checkpoint.isNull() ? start.number : checkpoint.number;
        from.checkpointOffset = checkpoint.isNull() ? start.offset : checkpoint.offset;
        rc = backupRecovery(from);
    } else {
        // A copy of a closed database: from its close record.
        start = current.isNull() ? KomLSN(1, FirstRecordOffset) : current;
        if (CacheMgr* cache = _database.getCacheMgr()) cache->setStampPosition(start);
        from.journal = start.number;
        from.offset = start.offset;
        from.createTime = header.u64(ControlHeader::OffCurrentJournalCreateTime);
        from.checkCloseRecord = !openCopy && !current.isNull();
        rc = rollForwardRecovery(from);
    }
    return _finishAtOpen(header, rc, false);
}

int Database::rollForwardAtOpen() {
    const RollForwardRequest& request = *_rollForwardRequest;
    RecoveryMgr* recovery = getRecoveryMgr();
    if (!recovery) {
        _log.logMessage("*** ERROR *** roll-forward recovery is not available: database not "
                        "opened");
        return DB_ERR_FILE_NEEDS_RECOVERY;
    }
    const uint32_t started = kosGetTickCount();
    const ControlHeader header = _controlFile->getHeader();
    const bool openCopy = header.u32(ControlHeader::OffOpenFlag) == 1;
    _log.logMessage("Initiating %s recovery", openCopy ? "backup" : "roll forward");
    if (request.toDateTime) {
        uint64_t local = 0;
        char when[40];
        kosKelpToKosTime(request.stopTime, local);
        _log.logMessage("Roll Forward to date-time: %s", formatLocal(local, when, sizeof when, true));
    }
    if (request.toJournal)
        _log.logMessage("Roll Forward to journal: %s",
                        request.endJournal ? journalFileName(request.endJournal).c_string()
                                           : "(last)");
    if (request.undoSuppressed) {
        // Transactions left open would be seen by the users of the opened
        // database: only a synchronised secondary's replay goes on from there.
        _log.logMessage("Recovery UNDO suppressed");
        _log.logMessage("*** ERROR *** a roll-forward without undo leaves transactions open: "
                        "database not opened");
        return DB_ERR_FILE_NEEDS_RECOVERY;
    }
    setInRecovery(true);
    int rc = recovery->rollForwardAtOpen(request);
    setInRecovery(false);
    if (rc != 0) return rc;
    if (_auditor)
        queueJob(DbWorkerJob::make(DbJobCloseActions, ThreadPriorityNormal, 0,
                                   _auditor->getCurrentJournalNumber()));
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f s", double(kosGetTickCount() - started) / 1000);
    _log.logMessage("Database recovery complete - %s", elapsed);
    return 0;
}

} // namespace zev
