// The journal auditor: record building, chains, checkpoint accounting,
// journal switches and the fatal end.
#include "journal/auditor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/crash_points.h"
#include "base/db_names.h"
#include "date_text.h"
#include "db_errors.h"
#include "file_services.h"
#include "journal/read_journal.h"
#include "journal/transaction_table.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_date.h"
#include "kos_file.h"
#include "message_text.h"
#include "recovery/recovery_mgr.h"

#define KELP_MODULE "komdb"

namespace zev {

// ---------------------------------------------------------------------------
// The database side (defaults record nothing)

AuditorDatabaseSide::~AuditorDatabaseSide() = default;
int AuditorDatabaseSide::saveCurrentJournalInfo(uint32_t, uint32_t, uint64_t, uint64_t) {
    return 0;
}
int AuditorDatabaseSide::saveJournalInfo(uint32_t, uint32_t, uint64_t) {
    return 0;
}
int AuditorDatabaseSide::clearJournalTimestamp() {
    return 0;
}
int AuditorDatabaseSide::saveRestartInfo(const RestartInfo&) {
    return 0;
}
void AuditorDatabaseSide::setCloseLSN(const KomLSN&) {}
void AuditorDatabaseSide::listJournal(uint32_t) {}
uint32_t AuditorDatabaseSide::liveTransactions(TranInfoEntry*, uint32_t) {
    return 0;
}

namespace {

// What the fill routine copies: a prefix holding the record's header and
// fixed body (all but the writer's fields), then the writer's two data
// areas. The writer's fields are remembered for callers that need the
// whole record afterwards.
struct FillContext {
    Auditor* auditor;
    bool inRecovery;
    const uint8_t* prefix;
    uint32_t prefixLength;
    AuditWriterFields fields;
    std::atomic<uint32_t>* bytesSinceCheckpoint;
};

void copyPieces(uint8_t* out, uint32_t from, uint32_t count, const FillContext& c,
                const void* data1, uint32_t length1, const void* data2, uint32_t length2) {
    const struct {
        const uint8_t* data;
        uint32_t length;
    } pieces[3] = {{c.prefix, c.prefixLength},
                   {static_cast<const uint8_t*>(data1), length1},
                   {static_cast<const uint8_t*>(data2), length2}};
    uint32_t base = 0;
    uint32_t end = from + count;
    for (const auto& piece : pieces) {
        uint32_t pieceEnd = base + piece.length;
        uint32_t lo = std::max(base, from);
        uint32_t hi = std::min(pieceEnd, end);
        if (lo < hi) std::memcpy(out + (lo - from), piece.data + (lo - base), hi - lo);
        base = pieceEnd;
    }
}

void stampHeader(const JournalRecordPart& part, FillContext& c, uint32_t recordLength) {
    if (part.thisLSN->offset > Auditor::MaxJournalOffset && !c.inRecovery)
        c.auditor->fatalAuditError("write", DB_ERR_JOURNAL_OFFSET_TOO_LARGE, part.thisLSN->offset,
                                   __LINE__);
    c.bytesSinceCheckpoint->fetch_add(recordLength, std::memory_order_relaxed);
    c.fields.timestamp = part.timestamp;
    c.fields.serialNumber = part.serialNumber;
    c.fields.thisLSN = *part.thisLSN;
    c.fields.nextLSN = *part.nextLSN;
    setWriterFields(part.position, c.fields);
}

void fillData(const JournalRecordPart& part, const JournalDataRecord& record,
              JournalFillProgress& progress) {
    FillContext& c = *static_cast<FillContext*>(record.context);
    copyPieces(part.position, progress.first, part.available, c, record.data1, record.length1,
               record.data2, record.length2);
    if (part.first) stampHeader(part, c, record.length);
    progress.first += part.available;
}

void fillControl(const JournalRecordPart& part, uint32_t recordLength, void* context) {
    FillContext& c = *static_cast<FillContext*>(context);
    // A control record is never split: 136 bytes stay free behind every record.
    KOS_ASSERT(part.first && part.available == recordLength);
    copyPieces(part.position, 0, part.available, c, nullptr, 0, nullptr, 0);
    stampHeader(part, c, recordLength);
}

// Update-record prefix: the 85-byte header and fixed body.
void buildUpdatePrefix(uint8_t* out, uint8_t type, const UpdateFields& fields, uint32_t dataLength,
                       const KomLSN& prior, const KomLSN& undo, uint64_t tranId, uint8_t flags) {
    buildUpdateRecord(out, type, fields, nullptr, 0, nullptr, 0);
    AuditRecord* r = AuditRecord::at(out);
    r->setLength(UpdateHeaderLength + dataLength);
    r->setPriorLSN(prior);
    r->setUndoLSN(undo);
    r->setTranId(tranId);
    r->setFlags(flags);
}

// A record built whole by a journal_records builder, on the heap when large.
class BuiltRecord {
public:
    template <class Build> explicit BuiltRecord(Build&& build) {
        _length = build(nullptr);
        _bytes = _length <= sizeof(_local) ? _local : new uint8_t[_length];
        std::memset(_bytes, 0, _length);
        build(_bytes);
    }
    ~BuiltRecord() {
        if (_bytes != _local) delete[] _bytes;
    }
    BuiltRecord(const BuiltRecord&) = delete;
    BuiltRecord& operator=(const BuiltRecord&) = delete;
    uint8_t* bytes() { return _bytes; }
    uint32_t length() const { return _length; }

private:
    uint8_t _local[512];
    uint8_t* _bytes;
    uint32_t _length;
};

} // namespace

// ---------------------------------------------------------------------------
// Construction and settings

Auditor::Auditor(EngineContext* context) : _pDatabase(context) {}

Auditor::~Auditor() {
    if (_pDatabase) _pDatabase->forgetJournalService(this);
    delete _pWriteJournal;
}

AuditorSettings Auditor::settingsFrom(const DbConfig& config) {
    AuditorSettings s;
    s.journalMaxSize = config.journalMaxSize;
    s.journalMinSize = config.journalMinSize;
    s.switchPriority = uint32_t(config.journalSwitchPriority);
    s.groupCommitTime = config.groupCommitTime;
    s.writeBuffersLimit = config.journalWriteBuffersLimit;
    s.writeBuffers = config.journalWriteBuffers;
    s.writeBlockSize = config.journalWriteBlockSize;
    s.statistics = config.journalIOStats;
    s.syncWaits = config.journalSyncStats;
    s.suppressWriteThrough = config.suppressWriteThrough;
    return s;
}

int Auditor::initialise(uint32_t journalNumber, const AuditorSettings& settings) {
    if (!_pWriteJournal) {
        try {
            _pWriteJournal = new WriteJournal(_pDatabase);
        } catch (const std::bad_alloc&) {
            return DB_ERR_NO_MEMORY;
        }
    }
    _journalMaxSize = settings.journalMaxSize;
    _journalMinSize = settings.journalMinSize;
    _switchPriority = settings.switchPriority;
    _groupCommitTime = settings.groupCommitTime;
    _writeBuffersLimit = settings.writeBuffersLimit;
    _writeBuffers = settings.writeBuffers;
    _writeBlockSize = settings.writeBlockSize;
    _statistics = settings.statistics;
    _syncWaits = settings.syncWaits;
    _suppressWriteThrough = settings.suppressWriteThrough;
    _currentJournalNumber.store(journalNumber ? journalNumber : 1);
    _nameJournal(_currentJournalNumber.load());
    if (_suppressWriteThrough)
        _pDatabase->getLog().logMessage(
            "<<WARNING>> WriteJournal: FILE_FLAG_WRITE_THROUGH is suppressed");
    _deltaLogging = getIniBooleanParam("PersistentDb", "EnableDeltaLogging", true);
    _pDatabase->getLog().logMessage("Delta logging %s", _deltaLogging ? "enabled" : "disabled");
    return 0;
}

void Auditor::_nameJournal(uint32_t number) {
    char name[64];
    formatJournalFileName(number, name, false);
    _journalFileName = name;
}

void Auditor::_configureWriter(WriteJournal* writer, bool create) {
    writer->setNumber(_currentJournalNumber.load());
    writer->setStatistics(_statistics);
    writer->setSyncWaits(_syncWaits);
    writer->setBuffers(_writeBuffers);
    writer->setBlockSize(_writeBlockSize);
    writer->setBuffersLimit(_writeBuffersLimit);
    writer->setGroupCommitTime(_groupCommitTime);
    writer->setDiagnostics(_pDatabase->isDiagnosticFileIO());
    writer->setSuppressFFWriteThrough(_suppressWriteThrough);
    if (create) writer->setInitialSize(_journalMaxSize);
}

KelpTextString Auditor::_journalPath(const char* fileName) const {
    KelpTextString path(_pDatabase->getJournalDirectory());
    kosNormaliseDirectory(path);
    path += fileName;
    return path;
}

// ---------------------------------------------------------------------------
// Journal files

int Auditor::openJournal(uint32_t number, bool create, bool existing) {
    if (!_pWriteJournal) return DB_ERR_NO_MEMORY;
    if (_pWriteJournal->isOpen()) return DB_ERR_JOURNAL_ALREADY_OPEN;
    char name[64];
    formatJournalFileName(number, name, false);
    uint32_t saved = _currentJournalNumber.exchange(number);
    _configureWriter(_pWriteJournal, create);
    unsigned mode = 0;
    if (create) mode |= WriteJournal::OpenCreate;
    if (!(create && existing)) mode |= WriteJournal::OpenReplace;
    int rc = _pWriteJournal->open(_pDatabase->getJournalDirectory(), name, mode);
    if (rc != 0) {
        _pDatabase->getLog().logFailure("Open", name, rc);
        if (_pWriteJournal->isOpen()) _pWriteJournal->close();
        _currentJournalNumber.store(saved);
        return rc;
    }
    _journalFileName = name;
    return 0;
}

int Auditor::createJournal(uint32_t number, uint64_t createTime) {
    WriteJournal* writer;
    try {
        writer = new WriteJournal(_pDatabase);
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    char name[64];
    formatJournalFileName(number, name, false);
    uint32_t saved = _currentJournalNumber.exchange(number);
    _configureWriter(writer, true);
    int rc = writer->open(_pDatabase->getJournalDirectory(), name,
                          WriteJournal::OpenCreate | WriteJournal::OpenReplace);
    if (rc == 0) {
        writer->setTimestamps(createTime);
        writer->setFileFlag(JournalFile::Discontinuity);
        rc = writer->flushHeader();
    }
    if (rc != 0) {
        delete writer;
        _currentJournalNumber.store(saved);
        return rc;
    }
    if (_side) _side->listJournal(number);
    delete _pWriteJournal;
    _pWriteJournal = writer;
    _journalFileName = name;
    return 0;
}

int Auditor::restoreLoggingVars(uint64_t serialNumber) {
    WriteJournal* writer = _pWriteJournal;
    if (!writer || !writer->isOpen()) return DB_ERR_END_OF_FILE;
    uint32_t end = writer->getEndOfFile();
    uint64_t serial = serialNumber;
    uint64_t timestamp = 0;
    if (end > JournalFile::getHeaderSize() + AuditTrailerLength) {
        DirectBuffer* buffer = nullptr;
        int rc = writer->allocatePhysicalBuffer(buffer);
        if (rc != 0) return rc;
        AuditRecord* record = nullptr;
        rc = writer->readRandom(buffer, record, end);
        if (rc == 0 && record->isTrailer() && record->getTrailerLastRecord() != 0) {
            rc = writer->readRandom(buffer, record, record->getTrailerLastRecord());
            if (rc == 0 && record->isRecord()) {
                timestamp = record->getTimestamp();
                serial = record->getSerialNumber();
            } else if (rc == 0) {
                rc = DB_ERR_INVALID_JOURNAL_RECORD;
            }
        } else if (rc == 0 && record->isRecord() && record->getThisLSN().offset == end) {
            timestamp = record->getTimestamp();
            serial = record->getSerialNumber() - 1;
        } else if (rc == 0 || rc == DB_ERR_NO_RECORD_AT_OFFSET) {
            rc = DB_ERR_INVALID_JOURNAL_RECORD;
        }
        writer->deallocatePhysicalBuffer(buffer);
        if (rc != 0) return rc;
    }
    KOS_ASSERT_AT(serial != 0, "audSeq != 0", "auditor");
    writer->setLoggingVars(serial, timestamp);
    setEnabled(true);
    return 0;
}

int Auditor::setJournalEnd(uint64_t serialNumber, uint64_t timestamp, uint32_t endOfJournal,
                           uint32_t lastRecordOffset) {
    if (!_pWriteJournal) return DB_ERR_END_OF_FILE;
    _pWriteJournal->setLoggingVars(serialNumber, timestamp);
    return _pWriteJournal->setEndOfFile(endOfJournal, lastRecordOffset);
}

void Auditor::setTruncatedEof(uint32_t offset) {
    if (_pWriteJournal) _pWriteJournal->setTruncatedEof(offset);
}

int Auditor::closeJournal(bool abandon) {
    int rc = 0;
    if (!abandon && _pWriteJournal && _pWriteJournal->isOpen()) {
        KomLSN closeLSN = _auditDbClose();
        rc = updateControlJournalInfo(closeLSN.offset);
        int closed = _pWriteJournal->close();
        if (rc == 0) rc = closed;
        if (rc != 0) return rc;
    }
    delete _pWriteJournal;
    _pWriteJournal = nullptr;
    _bytesSinceCheckpoint.store(0);
    _checkpointRequested.store(false);
    _switchQueued.store(false);
    setEnabled(false);
    return rc;
}

int Auditor::closeJournalAfterRecovery(RecoveryMgr* recovery, uint64_t tranId) {
    WriteJournal* writer = _pWriteJournal;
    if (!writer || !writer->isOpen()) return DB_ERR_END_OF_FILE;
    AuditorDatabaseSide::RestartInfo info;
    const uint32_t number = _currentJournalNumber.load();
    const uint32_t next = nextJournalNumber(number);
    info.firstLSN = KomLSN(number, JournalFile::getHeaderSize());
    info.endLSN = writer->getCurrentAddress();
    info.createTime = writer->getCreateTime();
    info.updateTime = writer->getUpdateTime();
    info.serialNumber = writer->getAuditSerialNumber();
    info.nextCreateTime = kosGetSystemTime();
    info.tranId = tranId;
    // The header names the journal that follows, as a switch would, so
    // that a restart and the tools go on there: no switch record follows.
    writer->setNextNumber(next);
    writer->setNextCreateTime(info.nextCreateTime);
    int rc = writer->close();
    if (rc != 0) return rc;
    info.restartLSN = info.firstLSN;
    info.restartCreateTime = info.createTime;
    if (recovery && recovery->getTransactions().size() > 0) {
        info.liveTransactions = true;
        info.restartLSN = recovery->getTransactions().getFarthestBackLSN();
        ReadJournal* journal = recovery->findJournalByNumber(info.restartLSN.number);
        info.restartCreateTime = info.restartLSN.number == number ? info.createTime
                                 : journal                        ? journal->getCreateTime()
                                                                  : 0;
    }
    _currentJournalNumber.store(next);
    _nameJournal(next);
    info.nextFirstLSN = KomLSN(next, JournalFile::getHeaderSize());
    return _side ? _side->saveRestartInfo(info) : 0;
}

int Auditor::beginJournalAfterRecovery(uint32_t number, uint64_t createTime, uint32_t prevNumber,
                                       uint64_t prevCreateTime, uint64_t serialNumber) {
    if (!_pWriteJournal) return DB_ERR_NO_MEMORY;
    if (_pWriteJournal->isOpen()) return DB_ERR_JOURNAL_ALREADY_OPEN;
    _pWriteJournal->setDescriptionTs(_pDatabase->getDescriptionTimestamp());
    int rc = openJournal(number, true, false);
    if (rc != 0) return rc;
    _pWriteJournal->setTimestamps(createTime);
    _pWriteJournal->setPrevNumber(prevNumber);
    _pWriteJournal->setPrevCreateTime(prevCreateTime);
    rc = _pWriteJournal->flushHeader();
    if (rc == 0) rc = restoreLoggingVars(serialNumber ? serialNumber : 1);
    if (rc != 0) {
        _pWriteJournal->close();
        return rc;
    }
    if (_side) _side->listJournal(number);
    return 0;
}

int Auditor::updateJournalTimestamp() {
    if (!_pWriteJournal) return 0;
    if (_side && _side->clearJournalTimestamp() != 0) return DB_ERR_CONTROL_FILE_IO;
    int rc = _pWriteJournal->updateTimestamp();
    if (rc != 0) return rc;
    return updateControlJournalInfo(_pWriteJournal->getEndOfFile());
}

int Auditor::updateControlJournalInfo(uint32_t offset) {
    if (!_side || !_pWriteJournal) return 0;
    return _side->saveCurrentJournalInfo(_currentJournalNumber.load(), offset,
                                         _pWriteJournal->getUpdateTime(),
                                         _pWriteJournal->getAuditSerialNumber()) == 0
               ? 0
               : DB_ERR_CONTROL_FILE_IO;
}

int Auditor::createSpareJournal(int) {
    WriteJournal spare(_pDatabase);
    spare.setInitialiseOnOpen(true);
    spare.setInitialSize(_journalMaxSize);
    spare.setDiagnostics(_pDatabase->isDiagnosticFileIO());
    spare.setBuffers(2);
    spare.setBlockSize(_writeBlockSize);
    KelpTextString path = _journalPath(SpareJournalFileName);
    bool exists = kosFileAccess(path.c_string(), 0, false) == 0;
    unsigned mode = WriteJournal::OpenReplace;
    if (!exists) mode |= WriteJournal::OpenCreate;
    int rc = spare.open(_pDatabase->getJournalDirectory(), SpareJournalFileName, mode);
    if (rc == 0) rc = spare.close();
    if (rc != 0) {
        _pDatabase->getLog().logFailure("Open", SpareJournalFileName, rc);
        _pDatabase->getLog().logMessage("db6n title = %s", path.c_string());
        if (spare.isOpen()) spare.close();
    }
    return rc;
}

int Auditor::switchJournal(bool logAuditSwitch, bool truncate, uint64_t createTime) {
    uint64_t now = kosGetSystemTime();
    if (logAuditSwitch)
        KOS_ASSERT_MSG("Precondition contract violated",
                       _pWriteJournal != nullptr && _pWriteJournal->isOpen());
    WriteJournal* writer;
    try {
        writer = new WriteJournal(_pDatabase);
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    uint32_t oldNumber = _currentJournalNumber.load();
    uint32_t number = Auditor::nextJournalNumber(oldNumber);
    char name[64];
    formatJournalFileName(number, name, false);
    KelpTextString newPath = _journalPath(name);
    KelpTextString sparePath = _journalPath(SpareJournalFileName);

    unsigned mode = WriteJournal::OpenCreate | WriteJournal::OpenReplace;
    if (kosFileAccess(sparePath.c_string(), 0, false) == 0) {
        if (kosFileAccess(newPath.c_string(), 0, false) == 0)
            JournalFile::deleteJournalFile(newPath.c_string());
        int rc = JournalFile::renameJournalFile(sparePath.c_string(), newPath.c_string());
        if (rc == 0) {
            writer->setPristine();
            mode = WriteJournal::OpenReplace; // the preformatted file, kept as it is
        } else {
            _pDatabase->getLog().logFailure("Rename", SpareJournalFileName, rc);
            _pDatabase->getLog().logMessage("db6n title = %s, journal title = %s",
                                            sparePath.c_string(), newPath.c_string());
        }
    }

    if (logAuditSwitch) {
        writer->setPrototype();
        writer->setInitialSize(_journalMaxSize);
        writer->setNumber(number);
        writer->setBlockSize(_writeBlockSize);
        writer->setDiagnostics(_pDatabase->isDiagnosticFileIO());
        writer->setSuppressFFWriteThrough(_suppressWriteThrough);
        writer->setDescriptionTs(_pDatabase->getDescriptionTimestamp());
        int rc = writer->open(_pDatabase->getJournalDirectory(), name, mode);
        if (rc != 0) {
            delete writer;
            return rc;
        }
        if (_side) _side->listJournal(number);
        crashPoint(crashpoint::JournalSwitch); // crash tests
        uint8_t prefix[ControlRecordLength];
        buildControlRecord(prefix, CTL_AUDIT_SWITCH, 0);
        FillContext c{this, _pDatabase->isInRecovery(), prefix, ControlRecordLength,
                      {},   &_bytesSinceCheckpoint};
        KomLSN lsn;
        rc = _pWriteJournal->writeAndSwitch(fillControl, &c, ControlRecordLength, nullptr, &lsn,
                                            writer, truncate);
        if (rc != 0) fatalAuditError("writeAndSwitch", rc, lsn.offset, __LINE__);
        _currentJournalNumber.store(number);
        _journalFileName = name;
        delete writer; // the prototype; its file went to the current writer
        _writeTranInfoFromDatabase();
    } else {
        uint64_t serial = 0, stamp = 0;
        if (_pWriteJournal && _pWriteJournal->isOpen()) {
            serial = _pWriteJournal->getAuditSerialNumber();
            stamp = _pWriteJournal->getAuditTimeStamp();
            int rc = _pWriteJournal->close();
            if (rc != 0) {
                delete writer;
                return rc;
            }
        }
        _currentJournalNumber.store(number);
        _configureWriter(writer, true);
        writer->setLoggingVars(serial, stamp);
        writer->setDescriptionTs(_pDatabase->getDescriptionTimestamp());
        int rc = writer->open(_pDatabase->getJournalDirectory(), name, mode);
        if (rc == 0 && createTime != 0) {
            writer->setTimestamps(createTime);
            rc = writer->flushHeader();
        }
        if (rc != 0) {
            delete writer;
            return rc;
        }
        if (_side) _side->listJournal(number);
        delete _pWriteJournal;
        _pWriteJournal = writer;
        _journalFileName = name;
    }
    DbWorkerJob job = DbWorkerJob::make(DbJobCreateSpareJournal, 4);
    job.time = now;
    _pDatabase->queueJob(job);
    _switchQueued.store(false);
    return 0;
}

void Auditor::checkJournalSwitch() {
    if (_switchQueued.load() || !_pWriteJournal) return;
    // Not while recovery writes: its journal is closed at the end and
    // reopened by the journal start, which a queued switch would race.
    if (_pDatabase->isInRecovery()) return;
    if (_pWriteJournal->getLogicalEnd() <= _journalMaxSize) return;
    KosLockGuard<ThreadMutex__> hold(_lock);
    if (_switchQueued.load() || _pWriteJournal->getLogicalEnd() <= _journalMaxSize) return;
    _switchQueued.store(true);
    uint32_t priority = _switchPriority ? _switchPriority : uint32_t(ThreadPriorityNormal);
    _pDatabase->queueJob(
        DbWorkerJob::make(DbJobSwitchJournal, priority, _currentJournalNumber.load(), SwitchSize));
}

// ---------------------------------------------------------------------------
// DbJournalService

bool Auditor::hasJournalWriter() {
    // Users ask while a switch replaces the writer's file.
    return _pWriteJournal && _pWriteJournal->isWriterOpen();
}

uint64_t Auditor::currentJournalSize() {
    return _pWriteJournal ? _pWriteJournal->getLogicalEnd() : 0;
}

int Auditor::switchJournal(bool truncate) {
    return switchJournal(true, truncate, 0);
}

void Auditor::checkpointBegin() {
    uint64_t timestamp;
    _auditControl(0, CTL_CP_BEGIN, KomLSN(), 0, false, timestamp);
    checkJournalSwitch();
}

void Auditor::checkpointEnd() {
    _writeTranInfo(true);
    if (_pWriteJournal) updateControlJournalInfo(_pWriteJournal->getEndOfFile());
}

// ---------------------------------------------------------------------------
// Durability

void Auditor::_sync(const KomLSN& lastByte, bool critical, int line) {
    if (!isEnabled() || !_pWriteJournal) return;
    int rc = _pWriteJournal->sync(&lastByte, critical);
    if (rc != 0) fatalAuditError("sync", rc, lastByte.offset, line);
}

void Auditor::syncThrough(const KomLSN& lsn, uint32_t dataLength) {
    KomLSN last(lsn.number, lsn.offset + auditRecordExtent(UpdateHeaderLength + dataLength) - 1);
    syncThroughByte(last);
}

void Auditor::syncThroughByte(const KomLSN& lastByte) {
    if (!isEnabled() || !_pWriteJournal) return;
    if (lastByte <= _pWriteJournal->getLastCommittedAddress()) return;
    // The page cache asks through the record at its position as if it held
    // the whole buffer; an index record is shorter, so that point can lie
    // past what has been written. Everything written is then enough.
    KomLSN target = lastByte;
    KomLSN current = _pWriteJournal->getCurrentAddress();
    if (target.number == current.number && target.offset >= current.offset) {
        if (current.offset <= JournalFile::getHeaderSize()) return;
        target = KomLSN(current.number, current.offset - 1);
        if (target <= _pWriteJournal->getLastCommittedAddress()) return;
    }
    _sync(target, true, __LINE__);
}

void Auditor::syncAll() {
    if (!isEnabled() || !_pWriteJournal) return;
    KomLSN current = _pWriteJournal->getCurrentAddress();
    if (current.offset <= JournalFile::getHeaderSize()) return;
    _sync(KomLSN(current.number, current.offset - 1), true, __LINE__);
}

void Auditor::flushJournalTrailer() {
    if (!isEnabled() || !_pWriteJournal) return;
    int rc = _pWriteJournal->flushTrailer();
    if (rc != 0)
        fatalAuditError("flushJournalTrailer", rc, _pWriteJournal->getEndOfFile(), __LINE__);
}

KomLSN Auditor::getDurableLSN() const {
    return _pWriteJournal ? _pWriteJournal->getLastCommittedAddress() : KomLSN();
}

KomLSN Auditor::getCurrentAddress() const {
    return _pWriteJournal ? _pWriteJournal->getCurrentAddress() : KomLSN();
}

// ---------------------------------------------------------------------------
// Checkpoints

void Auditor::isCheckpointDue(bool& due) const {
    due = !_checkpointRequested.load() && _journalMaxSize / 3 < _bytesSinceCheckpoint.load();
}

bool Auditor::requestCheckpoint() {
    KosLockGuard<ThreadMutex__> hold(_lock);
    bool due;
    isCheckpointDue(due);
    if (due) _checkpointRequested.store(true);
    return due;
}

// ---------------------------------------------------------------------------
// Writing records

KomLSN Auditor::_writeRecord(const uint8_t* prefix, uint32_t prefixLength, const Piece& piece1,
                             const Piece& piece2, uint64_t& timestamp, bool sync, bool critical,
                             int line) {
    if (!_pWriteJournal) fatalAuditError("write", DB_ERR_END_OF_FILE, 0, line);
    uint32_t length = AuditRecord::at(prefix)->getLength();
    KOS_ASSERT(length == prefixLength + piece1.length + piece2.length);
    FillContext c{this, _pDatabase->isInRecovery(), prefix, prefixLength,
                  {},   &_bytesSinceCheckpoint};
    KomLSN lsn;
    JournalDataRecord record;
    record.formatter = fillData;
    record.length = length;
    record.context = &c;
    record.data1 = piece1.data;
    record.length1 = piece1.length;
    record.data2 = piece2.data;
    record.length2 = piece2.length;
    int rc = _pWriteJournal->write(record, timestamp, &lsn);
    if (rc != 0) fatalAuditError("write", rc, lsn.offset, line);
    if (sync) _sync(KomLSN(lsn.number, lsn.offset + auditRecordExtent(length) - 1), critical, line);
    return lsn;
}

Auditor::ChainHold::ChainHold(Auditor* auditor, bool exclusive)
    : _auditor(auditor), _exclusive(exclusive) {
    if (!_auditor) return;
    if (_exclusive)
        _auditor->_chainLock.acquireWriteLock();
    else
        _auditor->_chainLock.acquireReadLock();
}

Auditor::ChainHold::~ChainHold() {
    if (!_auditor) return;
    if (_exclusive)
        _auditor->_chainLock.relinquishWriteLock();
    else
        _auditor->_chainLock.relinquishReadLock();
}

void Auditor::_updateChain(Transaction* tran, const KomLSN& lsn, uint8_t flags) {
    if (!tran) return;
    tran->setLastLSN(lsn);
    if (flags & AUDIT_UNDO) tran->setUndoNextLSN(lsn);
}

void Auditor::auditUpdate(const UpdateAudit& update, KomLSN* lsn) {
    Transaction* tran = update.tran;
    UpdateFields fields;
    fields.subtype = update.subtype;
    fields.kind = update.kind;
    fields.fileNumber = update.fileNumber;
    fields.fileAddress = update.fileAddress;
    fields.priorLength = update.priorLength;
    const uint32_t dataLength = update.length1 + update.length2;
    uint8_t prefix[UpdateHeaderLength];
    buildUpdatePrefix(prefix, LOG_UPDATE, fields, dataLength, tran ? tran->getLastLSN() : KomLSN(),
                      update.undoLSN, tran ? tran->getId() : 0, update.flags);
    uint64_t timestamp;
    KomLSN at;
    {
        ChainHold hold(this, false);
        at = _writeRecord(prefix, UpdateHeaderLength, {update.data1, update.length1},
                          {update.data2, update.length2}, timestamp, false, true, __LINE__);
        _updateChain(tran, at, update.flags);
    }
    if (update.sync)
        _sync(KomLSN(at.number, at.offset + auditRecordExtent(UpdateHeaderLength + dataLength) - 1),
              true, __LINE__);
    if (lsn) *lsn = at;
    checkJournalSwitch();
}

void Auditor::auditCompensation(Transaction* tran, const AuditRecord* undone, uint8_t subtype,
                                const void* data, uint32_t length, const KomLSN& priorLSN,
                                CompensationCallback callback, void* context, KomLSN* lsn) {
    UpdateFields fields = undone->getUpdateFields();
    fields.subtype = subtype;
    KomLSN undo = undone->getUndoLSN().isNull() ? undone->getPriorLSN() : undone->getUndoLSN();
    uint8_t prefix[UpdateHeaderLength];
    buildUpdatePrefix(prefix, LOG_COMPENSATION, fields, length, priorLSN, undo, undone->getTranId(),
                      AUDIT_REDO);
    FillContext c{this, _pDatabase->isInRecovery(), prefix, UpdateHeaderLength,
                  {},   &_bytesSinceCheckpoint};
    uint64_t timestamp;
    KomLSN at;
    uint32_t total = UpdateHeaderLength + length;
    if (!_pWriteJournal) fatalAuditError("write", DB_ERR_END_OF_FILE, 0, __LINE__);
    {
        ChainHold hold(this, false);
        JournalDataRecord record;
        record.formatter = fillData;
        record.length = total;
        record.context = &c;
        record.data1 = data;
        record.length1 = length;
        int rc = _pWriteJournal->write(record, timestamp, &at);
        if (rc != 0) fatalAuditError("write", rc, at.offset, __LINE__);
        if (tran) tran->setLastLSN(at);
    }
    if (callback) {
        // The complete record as written, in one contiguous image.
        uint8_t* image = new uint8_t[total];
        copyPieces(image, 0, total, c, data, length, nullptr, 0);
        setWriterFields(image, c.fields);
        callback(AuditRecord::at(image), context);
        delete[] image;
    }
    if (lsn) *lsn = at;
    checkJournalSwitch();
}

void Auditor::auditIndexUpdate(Transaction* tran, uint32_t kind, uint16_t fileNumber,
                               uint64_t blockAddress, const void* data, uint32_t length, bool sync,
                               KomLSN* lsn) {
    auditUpdate({.tran = tran,
                 .subtype = UPD_INDEX_BLOCK_CHANGE,
                 .kind = kind,
                 .fileNumber = fileNumber,
                 .fileAddress = blockAddress,
                 .data1 = data,
                 .length1 = length,
                 .flags = AUDIT_REDO | AUDIT_UNDO,
                 .sync = sync},
                lsn);
}

void Auditor::auditIndexUpdateWithImage(Transaction* tran, uint32_t kind, uint16_t fileNumber,
                                        uint64_t blockAddress, const void* data, uint32_t length,
                                        const void* image, uint32_t imageLength, bool sync,
                                        KomLSN* lsn) {
    auditUpdate({.tran = tran,
                 .subtype = UPD_INDEX_BLOCK_CHANGE,
                 .kind = kind,
                 .fileNumber = fileNumber,
                 .fileAddress = blockAddress,
                 .data1 = data,
                 .length1 = length,
                 .data2 = image,
                 .length2 = imageLength,
                 .flags = AUDIT_REDO | AUDIT_UNDO,
                 .sync = sync},
                lsn);
}

void Auditor::auditIndexKeyOp(Transaction* tran, uint32_t kind, uint16_t fileNumber,
                              uint64_t blockAddress, const void* data, uint32_t length,
                              const KomLSN& chainedLSN, bool request, bool sync, KomLSN* lsn) {
    uint8_t flags = AUDIT_UNDO | (request ? AUDIT_INDEX_REQUEST : 0);
    auditUpdate({.tran = tran,
                 .subtype = UPD_INDEX_KEY_OP,
                 .kind = kind,
                 .fileNumber = fileNumber,
                 .fileAddress = blockAddress,
                 .data1 = data,
                 .length1 = length,
                 .undoLSN = chainedLSN,
                 .flags = flags,
                 .sync = sync},
                lsn);
}

void Auditor::auditIndexCompensation(Transaction* tran, const AuditRecord* undone, const void* data,
                                     uint32_t length, KomLSN* lsn) {
    auditCompensation(tran, undone, UPD_INDEX_BLOCK_CHANGE, data, length, KomLSN(), nullptr,
                      nullptr, lsn);
}

namespace {
// The length of texts stored one after another with their NULs.
void joinTexts(std::initializer_list<const char*> texts, uint32_t& length) {
    length = 0;
    for (const char* t : texts)
        length += uint32_t(std::strlen(t ? t : "")) + 1;
}
void packTexts(uint8_t* out, std::initializer_list<const char*> texts) {
    for (const char* t : texts) {
        size_t n = std::strlen(t ? t : "") + 1;
        std::memcpy(out, t ? t : "", n);
        out += n;
    }
}

// A file or control-file change: one block of data, redone and undone,
// made durable before the caller goes on.
void auditFileChange(Auditor& auditor, Transaction* tran, uint8_t subtype, uint16_t fileNumber,
                     const void* data, uint32_t length) {
    auditor.auditUpdate({.tran = tran,
                         .subtype = subtype,
                         .kind = AUDIT_KIND_FILE,
                         .fileNumber = fileNumber,
                         .data1 = data,
                         .length1 = length,
                         .flags = AUDIT_REDO | AUDIT_UNDO,
                         .sync = true},
                        nullptr);
}

// A file change whose data is texts stored one after another.
void auditFileTexts(Auditor& auditor, Transaction* tran, uint8_t subtype, uint16_t fileNumber,
                    std::initializer_list<const char*> texts) {
    uint32_t length;
    joinTexts(texts, length);
    std::vector<uint8_t> data(length);
    packTexts(data.data(), texts);
    auditFileChange(auditor, tran, subtype, fileNumber, data.data(), length);
}

// A file change from one 32-bit value to another.
void auditFileValues(Auditor& auditor, Transaction* tran, uint8_t subtype, uint16_t fileNumber,
                     uint32_t oldValue, uint32_t newValue) {
    uint8_t data[8];
    le::putU32(data, oldValue);
    le::putU32(data + 4, newValue);
    auditFileChange(auditor, tran, subtype, fileNumber, data, sizeof data);
}
} // namespace

void Auditor::auditFileCreate(Transaction* tran, uint16_t fileNumber, const char* directory,
                              const char* fileName) {
    auditFileTexts(*this, tran, UPD_FILE_CREATE, fileNumber, {directory, fileName});
}

void Auditor::auditFileDelete(Transaction* tran, uint16_t fileNumber, const char* directory,
                              const char* fileName) {
    auditFileTexts(*this, tran, UPD_FILE_DELETE, fileNumber, {directory, fileName});
}

void Auditor::auditFileRename(Transaction* tran, uint16_t fileNumber, const char* oldDirectory,
                              const char* oldName, const char* newDirectory, const char* newName) {
    auditFileTexts(*this, tran, UPD_FILE_RENAME, fileNumber,
                   {oldDirectory, oldName, newDirectory, newName});
}

void Auditor::auditFileStatusChange(Transaction* tran, uint16_t fileNumber, uint32_t oldValue,
                                    uint32_t newValue) {
    auditFileValues(*this, tran, UPD_FILE_STATUS, fileNumber, oldValue, newValue);
}

void Auditor::auditFileStateChange(Transaction* tran, uint16_t fileNumber, uint32_t oldValue,
                                   uint32_t newValue) {
    auditFileValues(*this, tran, UPD_FILE_STATE, fileNumber, oldValue, newValue);
}

void Auditor::auditUpgradeVersion(Transaction* tran, uint32_t oldValue, uint32_t newValue) {
    auditFileValues(*this, tran, UPD_CF_UPGRADE_VERSION, 1, oldValue, newValue);
}

void Auditor::auditDescriptionTimestamp(Transaction* tran, uint64_t oldValue, uint64_t newValue) {
    uint8_t data[16];
    le::putU64(data, oldValue);
    le::putU64(data + 8, newValue);
    auditFileChange(*this, tran, UPD_CF_DESCRIPTION_TS, 1, data, sizeof data);
}

void Auditor::auditControl(uint64_t tranId, uint8_t subtype, const KomLSN& priorLSN,
                           uint32_t userNumber, bool sync, uint64_t& timestamp, KomLSN* lsn) {
    KomLSN at = _auditControl(tranId, subtype, priorLSN, userNumber, sync, timestamp);
    if (lsn) *lsn = at;
    if (subtype != CTL_DB_CLOSE) checkJournalSwitch();
}

void Auditor::syncControl(const KomLSN& at, uint8_t subtype) {
    if (subtype == CTL_TRAN_COMMIT) crashPoint(crashpoint::CommitBeforeSync); // crash tests
    _sync(KomLSN(at.number, at.offset + auditRecordExtent(ControlRecordLength) - 1),
          subtype != CTL_TRAN_COMMIT, __LINE__);
}

KomLSN Auditor::_auditControl(uint64_t tranId, uint8_t subtype, const KomLSN& priorLSN,
                              uint32_t userNumber, bool sync, uint64_t& timestamp) {
    uint8_t prefix[ControlRecordLength];
    buildControlRecord(prefix, subtype, userNumber);
    AuditRecord::at(prefix)->setPriorLSN(priorLSN);
    AuditRecord::at(prefix)->setTranId(tranId);
    FillContext c{this, _pDatabase->isInRecovery(), prefix, ControlRecordLength,
                  {},   &_bytesSinceCheckpoint};
    SDSBlockControl block;
    block.valid = true;
    block.maxTranId = tranId;
    if (!_pWriteJournal) fatalAuditError("write", DB_ERR_END_OF_FILE, 0, __LINE__);
    KomLSN at;
    const JournalControlRecord record{fillControl, ControlRecordLength, &c, &block, false, false};
    int rc = _pWriteJournal->write(record, timestamp, &at);
    if (rc != 0) fatalAuditError("write", rc, at.offset, __LINE__);
    // A commit joins the group commit; every other synced control record is
    // critical. Either way it is durable before this returns.
    if (sync)
        _sync(KomLSN(at.number, at.offset + auditRecordExtent(ControlRecordLength) - 1),
              subtype != CTL_TRAN_COMMIT, __LINE__);
    return at;
}

KomLSN Auditor::_auditDbClose() {
    uint64_t timestamp = 0;
    KomLSN at = _auditControl(0, CTL_DB_CLOSE, KomLSN(), 0, true, timestamp);
    if (_side) _side->setCloseLSN(at);
    _pWriteJournal->setNextNumber(Auditor::nextJournalNumber(_currentJournalNumber.load()));
    _pWriteJournal->setNextCreateTime(timestamp);
    if (_side)
        _side->saveJournalInfo(_currentJournalNumber.load(), at.offset,
                               _pWriteJournal->getCreateTime());
    return at;
}

void Auditor::auditDbClose() {
    _auditDbClose();
}

void Auditor::auditTranInfo(bool checkpointEnd, uint32_t count, const TranInfoEntry* entries) {
    _sync(writeTranInfo(checkpointEnd, count, entries), true, __LINE__);
}

KomLSN Auditor::writeTranInfo(bool checkpointEnd, uint32_t count, const TranInfoEntry* entries) {
    BuiltRecord r(
        [&](uint8_t* out) { return buildTranInfoRecord(out, checkpointEnd, count, entries); });
    uint64_t timestamp;
    KomLSN at = _writeRecord(r.bytes(), r.length(), {nullptr, 0}, {nullptr, 0}, timestamp, false,
                             true, __LINE__);
    if (checkpointEnd) {
        _bytesSinceCheckpoint.store(0);
        _checkpointRequested.store(false);
        checkJournalSwitch();
    }
    return KomLSN(at.number, at.offset + auditRecordExtent(r.length()) - 1);
}

void Auditor::_writeTranInfoFromDatabase() {
    _writeTranInfo(false);
}

void Auditor::_writeTranInfo(bool checkpointEnd) {
    std::optional<ChainHold> hold(std::in_place, this, true);
    uint32_t count = _side ? _side->liveTransactions(nullptr, 0) : 0;
    for (;;) {
        std::unique_ptr<TranInfoEntry[]> entries(count ? new TranInfoEntry[count] : nullptr);
        uint32_t got = _side && count ? _side->liveTransactions(entries.get(), count) : 0;
        if (got <= count) {
            KomLSN lastByte = writeTranInfo(checkpointEnd, got, entries.get());
            entries.reset();
            hold.reset();
            _sync(lastByte, true, __LINE__);
            return;
        }
        count = got;
    }
}

void Auditor::auditDiscontinuity(uint8_t subtype) {
    BuiltRecord r([&](uint8_t* out) { return buildDiscontinuityRecord(out, subtype); });
    uint64_t timestamp;
    KomLSN at = _writeRecord(r.bytes(), r.length(), {nullptr, 0}, {nullptr, 0}, timestamp, true,
                             true, __LINE__);
    int rc = _pWriteJournal->flushHeader();
    if (rc != 0) fatalAuditError("header write", rc, at.offset, __LINE__);
    uint64_t local = timestamp - uint64_t(int64_t(_pWriteJournal->getUTCBias()) * 600000000LL);
    DskTimeStamp stamp;
    kosKosToKelpTime(local, &stamp);
    char text[DateTextSize];
    formatTimeStamp(stamp, text);
    DbMsgLog& log = _pDatabase->getLog();
    log.logMessage("%s Discontinuity at (%d,%d) [timestamp=%s]",
                   subtype == MISC_NO_AUDIT_DISCONTINUITY ? "NO_AUDIT" : "REORG", int(at.number),
                   int(at.offset), text);
    log.logMessage("Roll forward through (%d,%d) is not possible", int(at.number), int(at.offset));
}

void Auditor::auditSetVolatility(uint32_t volatility, uint16_t fileNumber, const char* fileName) {
    BuiltRecord r([&](uint8_t* out) {
        return buildSetVolatilityRecord(out, volatility, fileNumber, fileName);
    });
    uint64_t timestamp;
    _writeRecord(r.bytes(), r.length(), {nullptr, 0}, {nullptr, 0}, timestamp, true, true,
                 __LINE__);
    checkJournalSwitch();
}

void Auditor::auditEmbeddedFile(KOSRandomFile* file, const char* fileName, const char* directory,
                                const uint8_t* digest, uint8_t* buffer, uint32_t size) {
    uint32_t nameLength = uint32_t(std::strlen(fileName ? fileName : ""));
    uint32_t dirLength = uint32_t(std::strlen(directory ? directory : ""));
    KOS_PRECONDITION(size > nameLength + dirLength + 2);
    packTexts(buffer, {fileName, directory});
    uint8_t* chunk = buffer + nameLength + dirLength + 2;
    uint32_t room = size - (nameLength + dirLength + 2);
    uint64_t offset = 0;
    for (;;) {
        unsigned got = room;
        int rc = file->read(chunk, offset, &got);
        if (rc != 0 && rc != KOS_FE_EOF) {
            char text[KomMessageTextSize];
            komGetMessageText(rc, text, sizeof text);
            KelpTextString where(directory ? directory : "");
            where += fileName ? fileName : "";
            _pDatabase->getLog().logMessage(
                "*** FATAL *** audit error - %s (%d) embedding %s @ offset %llu, line: %d", text,
                rc, where.c_string(), static_cast<unsigned long long>(offset), __LINE__);
            terminateProcess(true);
        }
        if (got > 0) {
            BuiltRecord r([&](uint8_t* out) {
                return buildEmbeddedFileChunkRecord(out, fileName, directory, offset, chunk, got);
            });
            uint64_t timestamp;
            _writeRecord(r.bytes(), r.length(), {nullptr, 0}, {nullptr, 0}, timestamp, false, false,
                         __LINE__);
            checkJournalSwitch();
            offset += got;
        }
        if (rc == KOS_FE_EOF || got == 0) break;
    }
    BuiltRecord r(
        [&](uint8_t* out) { return buildEmbeddedFileMD5Record(out, fileName, directory, digest); });
    uint64_t timestamp;
    _writeRecord(r.bytes(), r.length(), {nullptr, 0}, {nullptr, 0}, timestamp, false, false,
                 __LINE__);
    checkJournalSwitch();
}

namespace {
void storeLSN(KomLSN* out, const KomLSN& lsn) {
    if (out) *out = lsn;
}
} // namespace

// A record built whole, written, optionally synced; checkJournalSwitch after.
#define AUDIT_BUILT(build, sync, lsnOut)                                                           \
    do {                                                                                           \
        BuiltRecord r([&](uint8_t* out) { return build; });                                        \
        uint64_t timestamp;                                                                        \
        KomLSN at = _writeRecord(r.bytes(), r.length(), {nullptr, 0}, {nullptr, 0}, timestamp,     \
                                 sync, true, __LINE__);                                            \
        storeLSN(lsnOut, at);                                                                      \
        checkJournalSwitch();                                                                      \
    } while (0)

void Auditor::auditStartReorg(bool reorganise, bool restart, bool updating, uint32_t fileCount,
                              const ReorgFileEntry* entries) {
    AUDIT_BUILT(buildStartReorgRecord(out, reorganise, restart, updating, fileCount, entries), true,
                nullptr);
}

void Auditor::auditAddMaps(uint32_t fileNumber, uint32_t classCount, const void* list,
                           uint32_t listLength) {
    AUDIT_BUILT(buildAddMapsRecord(out, fileNumber, classCount, list, listLength), false, nullptr);
}

void Auditor::auditReorgFiles() {
    AUDIT_BUILT(buildReorgRecord(out, REORG_REORG_FILES), true, nullptr);
}

void Auditor::auditInstallFiles(KomLSN* lsn) {
    AUDIT_BUILT(buildReorgRecord(out, REORG_INSTALL_FILES), true, lsn);
}

void Auditor::auditSyncFile(uint32_t fileNumber, uint64_t logicalEof, KomLSN* lsn) {
    AUDIT_BUILT(buildSyncFileRecord(out, fileNumber, logicalEof), true, lsn);
}

void Auditor::auditEndReorg(bool abort) {
    KomLSN at;
    AUDIT_BUILT(buildReorgFlagRecord(out, REORG_END_REORG, abort), true, &at);
    _pDatabase->getLog().logMessage("<<Audited EndReorg>>: abort=%s, LSN=(%d,%d)",
                                    abort ? "true" : "false", int(at.number), int(at.offset));
}

void Auditor::auditReorgTransition(uint8_t subtype, bool managed) {
    AUDIT_BUILT(buildReorgFlagRecord(out, subtype, managed), true, nullptr);
}

void Auditor::auditUserSign(uint32_t userNumber, const char* userName, bool signOn) {
    AUDIT_BUILT(buildUserSignRecord(out, signOn, userNumber, userName), false, nullptr);
}

void Auditor::auditCauseEvent(uint64_t tranId, const DskObjectId& target, uint32_t eventType,
                              const void* data, uint32_t length) {
    BuiltRecord r(
        [&](uint8_t* out) { return buildCauseEventRecord(out, target, eventType, data, length); });
    AuditRecord::at(r.bytes())->setTranId(tranId);
    uint64_t timestamp;
    _writeRecord(r.bytes(), r.length(), {nullptr, 0}, {nullptr, 0}, timestamp, false, false,
                 __LINE__);
    checkJournalSwitch();
}

void Auditor::auditChangeUser(uint32_t userNumber, const char* userName, uint32_t changerNumber,
                              const char* changerName) {
    AUDIT_BUILT(buildChangeUserRecord(out, userNumber, userName, changerNumber, changerName), false,
                nullptr);
}

void Auditor::auditChangePrimary(uint8_t takeoverKind, const char* primaryName) {
    BuiltRecord r(
        [&](uint8_t* out) { return buildChangePrimaryRecord(out, takeoverKind, primaryName); });
    FillContext c{this, _pDatabase->isInRecovery(), r.bytes(), r.length(),
                  {},   &_bytesSinceCheckpoint};
    SDSBlockControl block;
    block.valid = true;
    block.maxTranId = 0;
    uint64_t timestamp;
    KomLSN at;
    if (!_pWriteJournal) fatalAuditError("write", DB_ERR_END_OF_FILE, 0, __LINE__);
    const JournalControlRecord record{fillControl, r.length(), &c, &block, false, true};
    int rc = _pWriteJournal->write(record, timestamp, &at);
    if (rc != 0) fatalAuditError("write", rc, at.offset, __LINE__);
    _sync(KomLSN(at.number, at.offset + auditRecordExtent(r.length()) - 1), true, __LINE__);
    checkJournalSwitch();
}

void Auditor::auditStopTracking(uint32_t subrole, uint32_t reason, KomLSN* lsn) {
    AUDIT_BUILT(buildStopTrackingRecord(out, subrole, reason), true, lsn);
}

void Auditor::auditRpsAction(uint64_t tranId, uint32_t action) {
    BuiltRecord r([&](uint8_t* out) { return buildRpsActionRecord(out, action); });
    AuditRecord::at(r.bytes())->setTranId(tranId);
    uint64_t timestamp;
    _writeRecord(r.bytes(), r.length(), {nullptr, 0}, {nullptr, 0}, timestamp, false, false,
                 __LINE__);
    checkJournalSwitch();
}

void Auditor::auditCustomData(uint8_t subtype, const char* firstName, const char* secondName,
                              const void* parameter, uint32_t length) {
    BuiltRecord r([&](uint8_t* out) {
        return buildCustomDataRecord(out, subtype, firstName, secondName, parameter, length);
    });
    uint64_t timestamp;
    _writeRecord(r.bytes(), r.length(), {nullptr, 0}, {nullptr, 0}, timestamp, false, false,
                 __LINE__);
}

void Auditor::auditCallbackPayload(uint8_t subtype, uint32_t id, const char* payload) {
    AUDIT_BUILT(buildCallbackPayloadRecord(out, subtype, id, payload), false, nullptr);
}

#undef AUDIT_BUILT

// ---------------------------------------------------------------------------
// The fatal end

void Auditor::fatalAuditError(const char* operation, int error, uint32_t offset, int line) {
    char text[KomMessageTextSize];
    komGetMessageText(error, text, sizeof text);
    DbMsgLog& log = _pDatabase->getLog();
    log.logMessage("*** FATAL *** audit %s error - %s (%d) @ journal offset %d, line: %d",
                   operation, text, error, int(offset), line);
    log.logMessage("*** Current journal: %s", _journalFileName.c_string());
    terminateProcess(true);
}

} // namespace zev
