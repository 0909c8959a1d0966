// The end of a restart's redo range, judged before the restart writes
// anything: where the journals' record stream ends, and whether anything on
// disk shows that the stream had been durable beyond that end. A damaged
// record is the torn end of a crash only when nothing durable can lie
// behind it; otherwise the journal was damaged after the fact and the
// restart stops (3113 with the restore advice) with every file as it was.
// Also: the side file that keeps the bytes of a torn tail before they are
// cleared, and the step from a journal closed after a restart recovery to
// the journal begun after it.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cache/double_write.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/base_file.h"
#include "files/control_file.h"
#include "journal/auditor.h"
#include "journal/journal_file.h"
#include "journal/read_journal.h"
#include "kos_file.h"
#include "recovery/recovery_mgr.h"
#include "recovery/recovery_passes.h"
#include "recovery/recovery_support.h"

namespace zev {

using namespace recovery;

namespace {

constexpr uint32_t FirstRecordOffset = JournalFile::getHeaderSize();
constexpr uint32_t ScanChunk = 1u << 20;

const char* endName(int how) {
    switch (how) {
    case 0:
        return "end of the records";
    case DB_ERR_HEADER_CHECKSUM:
        return "damaged record, valid records after it";
    case DB_ERR_PARTIAL_RECORD:
        return "damaged record";
    case DB_ERR_INVALID_JOURNAL_RECORD:
        return "record with a broken frame";
    default:
        return "serial number discontinuity";
    }
}

// The greatest durable-through offset among the durable marks of journal
// (number, created) in the sectors of the file that end after `from`; 0
// when there is none.
uint32_t durableMarkAfter(const char* path, uint32_t number, uint64_t created, uint64_t from) {
    KOSBasicFile file;
    if (file.open(path, KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessNormal,
                  KOSFile::OpenQuiet) != 0)
        return 0;
    const uint64_t length = file.getFileLength();
    std::vector<uint8_t> chunk(ScanChunk);
    uint32_t best = 0;
    for (uint64_t at = from / DurableMarkGrain * DurableMarkGrain; at < length;) {
        unsigned want = unsigned(std::min<uint64_t>(chunk.size(), length - at));
        want -= want % DurableMarkGrain;
        unsigned got = 0;
        if (want == 0 || file.read(chunk.data(), at, want, got) != 0) break;
        got -= got % DurableMarkGrain;
        if (got == 0) break;
        for (unsigned end = DurableMarkGrain; end <= got; end += DurableMarkGrain)
            best = std::max(
                best, readDurableMark(chunk.data() + end - DurableMarkLength, number, created));
        at += got;
    }
    file.close();
    return best;
}

// The offset of the first trailer after `offset` that names the record at
// `offset` as the last one (so that record ended there), or 0.
uint32_t trailerNaming(const char* path, uint32_t offset) {
    KOSBasicFile file;
    if (file.open(path, KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessNormal,
                  KOSFile::OpenQuiet) != 0)
        return 0;
    const uint64_t length = file.getFileLength();
    const uint64_t limit = std::min<uint64_t>(length, uint64_t(offset) + MaxAuditRecordLength +
                                                          MaxAuditRecordFill + 16);
    std::vector<uint8_t> chunk(ScanChunk);
    uint32_t found = 0;
    for (uint64_t at = uint64_t(offset) + 1; found == 0 && at + AuditTrailerLength <= limit;) {
        unsigned got = 0;
        const unsigned want = unsigned(std::min<uint64_t>(chunk.size(), limit - at));
        if (file.read(chunk.data(), at, want, got) != 0 || got < AuditTrailerLength) break;
        for (unsigned i = 0; i + AuditTrailerLength <= got; ++i)
            if (isTrailer(chunk.data() + i) &&
                le::getU32(chunk.data() + i + TrailerOffset::LastRecord) == offset) {
                found = uint32_t(at + i);
                break;
            }
        at += got - (AuditTrailerLength - 1); // a trailer may straddle the chunk's end
    }
    file.close();
    return found;
}

// The header of journal `number` in the current journal directory, when
// the file holds a whole one (its checksum right).
bool readJournalHeader(Database& db, uint32_t number, LogHeaderRecord& header) {
    const KelpTextString path =
        inDirectory(db.getJournalDirectory(), journalFileName(number).c_string());
    KOSBasicFile file;
    if (file.open(path.c_string(), KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessNormal,
                  KOSFile::OpenQuiet) != 0)
        return false;
    unsigned got = 0;
    const bool read = file.read(header.bytes, 0, LogHeaderRecord::Size, got) == 0 &&
                      got == LogHeaderRecord::Size;
    file.close();
    return read && header.hasLevel(LogHeaderRecord::CurrentLevel) && header.checksumMatches();
}

} // namespace

// ---------------------------------------------------------------------------
// The walk

int RestartPass::_findRedoEnd(const KomLSN& startLSN, uint64_t createTime, uint32_t lastJournal,
                              RedoEnd& end) {
    DbMsgLog& log = _database.getLog();
    end = RedoEnd{};
    _firstErrorTime = 0;
    _lastTimestamp = 0;
    _mgr.setFatalJournalError(false);
    int rc = _checkJournalsPresent(startLSN.number, lastJournal);
    if (rc != 0) return rc;
    _currentJournalNumber = startLSN.number;
    const bool startIsLast = startLSN.number == lastJournal;
    rc = _openJournal(startLSN.number, startIsLast ? 0 : createTime, 0, false);
    if (rc != 0 && rc != DB_ERR_JOURNAL_NOT_CURRENT) return rc;
    ReadBufferPool* pool = nullptr;
    rc = _mgr.getCurrentJournal()->allocateReadPool(pool);
    if (rc != 0) return rc;
    uint32_t offset = std::max(startLSN.offset, FirstRecordOffset);
    uint64_t lastSerial = 0;
    for (;;) {
        ReadJournal* journal = _mgr.getCurrentJournal();
        rc = journal->attachReadPool(pool);
        if (rc != 0) break;
        const uint32_t physicalEnd = journal->getFileSize();
        if (physicalEnd < journal->getEndOfFile()) {
            // As the redo pass decides, without its repairs: only a half-made
            // following journal (removed by the pass) lets it read on.
            bool readOn = false;
            if (_currentJournalNumber == lastJournal &&
                (journal->getFileFlags() & JournalFile::Switched)) {
                LogHeaderRecord following;
                readOn = !readJournalHeader(_database, journal->getNextNumber(), following) ||
                         following.getPrevNumber() == 0 ||
                         !(following.getFlags() & JournalFile::Crash);
            }
            if (!readOn) {
                log.logMessage("*** journal %s file size is less than expected",
                               _mgr.getCurrentJournalName().c_string());
                rc =
                    _mgr.auditVersionError(DB_ERR_JOURNAL_NOT_CURRENT, physicalEnd, __LINE__,
                                           "Physical end of file is less than Logical end of file");
                break;
            }
        }
        end = RedoEnd{};
        end.position = KomLSN(_currentJournalNumber, offset);
        bool switched = false;
        uint32_t validOffset = 0;
        while (offset < physicalEnd) {
            AuditRecord* record = nullptr;
            rc = journal->readForward(pool, record, offset);
            if (rc == DB_ERR_NO_RECORD_AT_OFFSET) {
                _mgr.fatalAuditSequenceError(offset, __LINE__);
                _mgr.saveCorruptJournal(_currentJournalNumber);
                break;
            }
            if (rc == DB_ERR_END_OF_FILE) {
                rc = 0;
                break;
            }
            if (rc == DB_ERR_INVALID_JOURNAL_RECORD || rc == DB_ERR_PARTIAL_RECORD ||
                rc == DB_ERR_HEADER_CHECKSUM) {
                end.how = rc;
                rc = _checkSequenceException(offset, validOffset);
                break;
            }
            if (rc != 0) break;
            if (record->isTrailer()) {
                end.trailer = true;
                break;
            }
            if (lastSerial != 0 && record->getSerialNumber() != lastSerial + 1) {
                end.how = -1;
                break;
            }
            lastSerial = record->getSerialNumber();
            _lastTimestamp = record->getTimestamp();
            validOffset = offset;
            offset = record->getNextLSN().offset;
            if (record->getType() == LOG_CONTROL && record->getSubtype() == CTL_AUDIT_SWITCH) {
                switched = true;
                break;
            }
        }
        end.position = KomLSN(_currentJournalNumber, offset);
        if (rc != 0) break;
        uint32_t next = 0;
        uint64_t nextCreate = 0;
        if (switched) {
            const bool linked = journal->getNextNumber() != 0;
            next = linked ? journal->getNextNumber()
                          : Auditor::nextJournalNumber(_currentJournalNumber);
            nextCreate = linked ? journal->getNextCreateTime() : 0;
        } else if (!end.trailer || !_successorAfterRecovery(journal, next, nextCreate)) {
            break;
        }
        journal->detachReadPool(pool);
        const uint32_t from = _currentJournalNumber;
        _currentJournalNumber = next;
        rc = _openJournal(next, nextCreate, 0, true);
        if (rc == DB_ERR_JOURNAL_NOT_CURRENT) rc = 0;
        if (rc != 0) {
            // Stopped inside the switch: the pass makes the journal.
            if (switched && next > lastJournal) rc = 0;
            _currentJournalNumber = from;
            _mgr.setCurrentJournal(_mgr.listedJournal(from), from);
            break;
        }
        pool->reset();
        offset = FirstRecordOffset;
    }
    if (_mgr.getCurrentJournal()) _mgr.getCurrentJournal()->detachReadPool(pool);
    ReadBufferPool::deallocate(pool);
    if (rc == 0 && _mgr.getCurrentJournal()) {
        end.createTime = _mgr.getCurrentJournal()->getCreateTime();
        DirectBuffer* buffer = nullptr;
        if (_mgr.getCurrentJournal()->allocatePhysicalBuffer(buffer) == 0) {
            uint32_t found = 0;
            if (_mgr.getCurrentJournal()->findNextValidRecord(buffer, end.position.offset,
                                                              lastSerial, found) == 0)
                end.nextRecord = found;
            _mgr.getCurrentJournal()->deallocatePhysicalBuffer(buffer);
        }
        // The last record: a trailer a sync put behind it tells its end.
        if (end.nextRecord == 0 && end.how != 0 && !end.trailer) {
            const KelpTextString path = inDirectory(_database.getJournalDirectory(),
                                                    _mgr.getCurrentJournalName().c_string());
            end.nextRecord = trailerNaming(path.c_string(), end.position.offset);
        }
    }
    return rc;
}

// ---------------------------------------------------------------------------
// The evidence

bool RestartPass::_durableBeyond(const RedoEnd& end, Durable kind, const KomLSN& durable,
                                 uint64_t createTime, const char* source) {
    if (durable.isNull()) return false;
    const uint32_t number = end.position.number;
    const uint32_t at = end.position.offset;
    if (durable.number == number) {
        if (createTime != 0 && createTime != end.createTime) return false; // another history
        switch (kind) {
        case Durable::RecordAt:
            if (durable.offset < at) return false;
            break;
        case Durable::RecordsBefore:
            if (durable.offset <= at) return false;
            break;
        case Durable::BytesBefore:
            if (end.nextRecord == 0 || durable.offset < end.nextRecord) return false;
            break;
        }
    } else if (durable.number < number) {
        return false;
    } else {
        // A later journal: evidence only when it is there as recorded.
        LogHeaderRecord header;
        if (!readJournalHeader(_database, durable.number, header)) return false;
        if (createTime != 0 && header.getCreateTime() != createTime) return false;
    }
    DbMsgLog& log = _database.getLog();
    log.logMessage("*** journal %s ends @ %d (%s), but %s shows it durable through (%d,%d)",
                   journalFileName(number).c_string(), int(end.position.offset), endName(end.how),
                   source, int(durable.number), int(durable.offset));
    return true;
}

int RestartPass::_checkRedoEnd(const RedoEnd& end, const ControlHeader& header) {
    // Positions below which every record had been durable. A checkpoint's
    // record is made durable before the control file names it; the restart
    // point is such a record, or the first position of a journal closed
    // after a restart; a recovered journal's recorded end closed it.
    const KomLSN restart = header.lsn(ControlHeader::OffRestartRecovery);
    const KomLSN checkpoint = header.lsn(ControlHeader::OffLastCheckpoint);
    const KomLSN checkpointCopy = header.lsn(ControlHeader::OffOfflineBackupRecovery);
    const uint64_t restartTime = header.u64(ControlHeader::OffRestartJournalCreateTime);
    uint64_t checkpointTime = 0;
    if (checkpoint == checkpointCopy)
        checkpointTime = header.u64(ControlHeader::OffOfflineBackupTime);
    else if (checkpoint.number == restart.number)
        checkpointTime = restartTime;
    // The first position of a journal is a record only when it holds one.
    bool durable = restart.offset > FirstRecordOffset &&
                   _durableBeyond(end, Durable::RecordAt, restart, restartTime,
                                  "the control file's restart point");
    if (!durable && (checkpointTime != 0 || checkpoint.number == end.position.number))
        durable = _durableBeyond(end, Durable::RecordAt, checkpoint, checkpointTime,
                                 "the control file's last checkpoint");
    if (!durable)
        durable = _durableBeyond(end, Durable::RecordsBefore,
                                 header.lsn(ControlHeader::OffRecoveredJournalEnd),
                                 header.u64(ControlHeader::OffRecoveredJournalCreateTime),
                                 "the control file's recovered journal end");
    if (!durable) {
        // The marks the writer left past the end: a later write knew more.
        const KelpTextString path =
            inDirectory(_database.getJournalDirectory(),
                        journalFileName(end.position.number).c_string());
        const uint32_t through = durableMarkAfter(path.c_string(), end.position.number,
                                                  end.createTime, end.position.offset);
        if (through != 0)
            durable = _durableBeyond(end, Durable::BytesBefore,
                                     KomLSN(end.position.number, through), end.createTime,
                                     "a durable mark of a later journal write");
    }
    if (!durable) {
        // The torn-write batches: written once their pages' records were.
        KomLSN batches;
        if (DoubleWrite::durablePositionIn(_database.getPath(), batches) == 0)
            durable = _durableBeyond(end, Durable::BytesBefore, batches, 0,
                                     "a page batch in the double-write file");
    }
    if (!durable) return 0;
    _mgr.fatalAuditError(DB_ERR_HEADER_CHECKSUM, end.position.offset, __LINE__, &end.position);
    _database.getLog().logMessage("*** the journal was damaged after its records were made "
                                  "durable: restart recovery changes nothing");
    return DB_ERR_HEADER_CHECKSUM;
}

// ---------------------------------------------------------------------------
// The torn tail kept before it is cleared

int JournalPass::_saveTornTail(const char* path, uint32_t offset, uint64_t& end) {
    DbMsgLog& log = _database.getLog();
    KOSBasicFile journal;
    int rc = journal.open(path, KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessNormal,
                          KOSFile::OpenQuiet);
    if (rc != 0) return BaseFile::mapIOError(rc);
    end = std::min<uint64_t>(end, journal.getFileLength());
    // Only as far as bytes were written: a preallocated journal is zeros.
    std::vector<uint8_t> chunk(ScanChunk);
    uint64_t written = offset;
    for (uint64_t at = offset; rc == 0 && at < end;) {
        unsigned got = 0;
        rc = journal.read(chunk.data(), at, unsigned(std::min<uint64_t>(chunk.size(), end - at)),
                          got);
        if (rc != 0 || got == 0) break;
        for (unsigned i = got; i > 0; --i)
            if (chunk[i - 1] != 0) {
                written = at + i;
                break;
            }
        at += got;
    }
    end = written;
    if (rc == 0 && end > offset) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tail.%u", offset);
        KelpTextString side(path);
        side += suffix;
        KOSBasicFile copy;
        rc = copy.open(side.c_string(), KOSFile::ModeReadWrite, KOSFile::ShareExclusive,
                       KOSFile::AccessNormal,
                       KOSFile::OpenAlways | KOSFile::OpenCreate | KOSFile::OpenReplace);
        for (uint64_t at = offset; rc == 0 && at < end;) {
            const unsigned want = unsigned(std::min<uint64_t>(chunk.size(), end - at));
            unsigned got = 0;
            rc = journal.read(chunk.data(), at, want, got);
            if (rc == 0 && got == 0) rc = DB_ERR_END_OF_FILE;
            if (rc == 0) rc = copy.write(chunk.data(), at - offset, got);
            at += got;
        }
        if (rc == 0) rc = copy.commit();
        if (copy.isOpen()) copy.close();
        if (rc == 0) rc = JournalFile::syncDirectoryOf(side.c_string());
        if (rc == 0)
            log.logMessage("Torn journal tail of %s from offset %u (%" PRIu64
                           " bytes) saved in %s before it is cleared",
                           path, offset, end - offset, side.c_string());
        else
            log.logFailure("Saving the torn journal tail in", side.c_string(), rc);
    }
    journal.close();
    return rc == 0 ? 0 : BaseFile::mapIOError(rc);
}

// ---------------------------------------------------------------------------
// A journal closed after a restart recovery

bool JournalPass::_successorAfterRecovery(ReadJournal* journal, uint32_t& next,
                                          uint64_t& nextCreate) {
    if (journal->getFileFlags() & (JournalFile::Switched | JournalFile::Crash)) return false;
    next = journal->getNextNumber();
    nextCreate = journal->getNextCreateTime();
    if (next == 0 || next != Auditor::nextJournalNumber(journal->getNumber()) || nextCreate == 0)
        return false;
    LogHeaderRecord header;
    if (!readJournalHeader(_database, next, header)) return false;
    return header.getCreateTime() == nextCreate && header.getPrevNumber() == journal->getNumber() &&
           header.getPrevCreateTime() == journal->getCreateTime();
}

} // namespace zev
