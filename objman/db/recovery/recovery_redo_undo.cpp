// Redo and undo of update records: one journalled change of a database file
// (object records, index blocks, free-space chain heads, file creation,
// deletion and renaming, control-file values) repeated or backed out, every
// undo journalled as a compensation record.
//
// Object records carry no LSN of their own: redo repeats history in journal
// order (an after image or delta only lands on a buffer that still holds
// the record's kind and identifier). Index blocks and the free-space chain
// heads follow their LSN rules in the index and free-space code.
#include <cstring>
#include <vector>

#include "cache/cache_mgr.h"
#include "cache/db_buffer.h"
#include "database/database.h"
#include "db_errors.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "index/free_space_mgr.h"
#include "index/index_audit.h"
#include "intl_text.h"
#include "journal/auditor.h"
#include "journal/delta_image.h"
#include "journal/journal_records.h"
#include "kos_assert.h"
#include "recovery/recovery_mgr.h"

namespace zev {

namespace {

constexpr uint8_t AvailType = uint8_t(DbRecordType::AvailObjectSpace);
constexpr uint8_t FileStatusDeleted = 255;

bool checksumsOn() { return !BaseFile::settings().disableChecksums; }

// A fresh trailer for an image changed in place: the checksum, or the
// closing tag while checksums are disabled.
void refreshTrailer(uint8_t* record) {
    if (checksumsOn())
        setRecordChecksum(record);
    else
        setClosingTag(record);
}

// The record as free space: type 192 at both ends, the end tag carrying the
// record's length; the body is kept.
void makeFreeSpace(uint8_t* record, uint32_t length) {
    record[0] = AvailType;
    setRecordTag(record + length - RecordTagSize, AvailType, length);
}

uint32_t bufferLength(void* image) { return DbBuffer::fromImage(image)->getLength(); }

// The 10-byte identifier keys of two object-bearing images of one kind.
bool sameOidKey(const uint8_t* buffer, const uint8_t* key) {
    return std::memcmp(buffer + getRecordOid(buffer), key, OidKeyLength) == 0;
}

// A buffer handed out with a checksum error (3114) skipped the recovery
// stamp that a change needs: give it the cache's position.
void stampUncheckedBuffer(CacheMgr& cache, void* image) {
    KomLSN stamp = cache.getStampPosition();
    KosLockGuard<ThreadMutex__> lock(cache.getCacheMutex());
    DbBuffer* buffer = DbBuffer::fromImage(image);
    if (!buffer->isModified() && buffer->getRecoveryLSN().offset == 0)
        buffer->setRecoveryLSN(stamp);
}

// Rebuilds a buffer handed out with a checksum error from image; without
// one (null) the buffer is released and false returned.
bool restoreDamaged(CacheMgr& cache, void* buffer, const uint8_t* image, uint32_t length) {
    if (!image) {
        cache.unpinRecord(buffer);
        return false;
    }
    std::memcpy(buffer, image, length);
    stampUncheckedBuffer(cache, buffer);
    return true;
}

// The image of a create (after the option byte), after and before record,
// checked against the record's prior length and its own tag.
const uint8_t* recordImage(const AuditRecord* record, uint32_t offset, uint32_t& length) {
    length = record->getPriorLength();
    const uint32_t available = record->getUpdateDataLength();
    if (length < RecordOverhead || available < offset || available - offset < length)
        return nullptr;
    const uint8_t* image = record->getUpdateData() + offset;
    return recordLength(image) == length ? image : nullptr;
}

// count NUL-terminated texts at the start of the record's data.
bool splitTexts(const AuditRecord* record, const char** texts, int count) {
    const char* p = reinterpret_cast<const char*>(record->getUpdateData());
    const char* end = p + record->getUpdateDataLength();
    for (int i = 0; i < count; ++i) {
        const void* nul = std::memchr(p, 0, size_t(end - p));
        if (!nul) return false;
        texts[i] = p;
        p = static_cast<const char*>(nul) + 1;
    }
    return true;
}

// Old and new u32 values (subtypes 36, 37, 44).
bool valuePair32(const AuditRecord* record, uint32_t& oldValue, uint32_t& newValue) {
    if (record->getUpdateDataLength() < 8) return false;
    oldValue = le::getU32(record->getUpdateData());
    newValue = le::getU32(record->getUpdateData() + 4);
    return true;
}

bool valuePair64(const AuditRecord* record, uint64_t& oldValue, uint64_t& newValue) {
    if (record->getUpdateDataLength() < 16) return false;
    oldValue = le::getU64(record->getUpdateData());
    newValue = le::getU64(record->getUpdateData() + 8);
    return true;
}

bool fileSpaceOp(const AuditRecord* record, FileIndexOp& op) {
    if (record->getUpdateDataLength() < FileIndexOp::Size) return false;
    op = FileIndexOp::decode(record->getUpdateData());
    return op.operation == FileIndexOp::SetFirstAvail || op.operation == FileIndexOp::SetLastAvail;
}

// The delta of a delta subtype: header, identifier key, entries.
struct DeltaParts {
    DeltaHeader header;
    const uint8_t* oidKey = nullptr;
    const uint8_t* body = nullptr; // after the prefix
    bool cbDelta = false;
    bool biDelta = false;
};

bool deltaParts(const AuditRecord* record, DeltaParts& parts) {
    const uint8_t subtype = record->getSubtype();
    parts.cbDelta = subtype == UPD_CB_DELTA || subtype == UPD_CBR_DELTA;
    parts.biDelta = subtype == UPD_BI_DELTA || subtype == UPD_BIR_DELTA;
    const uint32_t prefix = parts.cbDelta ? CbDeltaPrefixLength : DeltaPrefixLength;
    const uint32_t available = record->getUpdateDataLength();
    if (available < prefix) return false;
    const uint8_t* data = record->getUpdateData();
    parts.header = DeltaHeader::decode(data);
    if (parts.header.length > available - prefix) return false;
    parts.oidKey = data + DeltaPrefixOidOffset;
    parts.body = data + prefix;
    return true;
}

// Applies the delta to a copy of the record, so that a delta that does not
// fit leaves the buffer as it was. redo: forward.
int applyDeltaParts(uint8_t* record, uint32_t length, const DeltaParts& parts, bool redo) {
    std::vector<uint8_t> work(record, record + length);
    int rc = parts.biDelta
                 ? applyBiDelta(work.data(), length, redo, parts.header, parts.body)
                 : applyDelta(work.data(), length, redo, parts.header, parts.body,
                              parts.header.length);
    if (rc != 0) return rc;
    std::memcpy(record, work.data(), length);
    refreshTrailer(record);
    return 0;
}

// The stored before image of a before-image delta when it fits the buffer.
const uint8_t* biDeltaBeforeImage(const DeltaParts& parts, uint32_t length) {
    if (!parts.biDelta || parts.header.beforeLength != length || parts.header.length < length)
        return nullptr;
    return recordLength(parts.body) == length ? parts.body : nullptr;
}

const char* fileName(DbFile* file) { return file ? file->name() : nullptr; }

// Ends a redo that changed buffer: records the change for tran (if any) at
// mark and releases the buffer modified at lsn.
int markAndRelease(CacheMgr& cache, Transaction* tran, void* buffer, uint8_t state,
                   const KomLSN& mark, const KomLSN& lsn) {
    if (tran) {
        int rc = cache.markRecordUpdated(tran, buffer, state, mark);
        if (rc != 0) {
            cache.unpinModifiedAtLSN(buffer, lsn);
            return rc;
        }
    }
    cache.unpinModifiedAtLSN(buffer, lsn);
    return 0;
}

// ---- object-record redo ----------------------------------------------------------------

int redoCreate(RecoveryMgr& mgr, DbFile& file, Transaction* tran, const AuditRecord* record) {
    CacheMgr* cache = file.getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    uint32_t length = 0;
    const uint8_t* image = recordImage(record, CreateImageOffset, length);
    if (!image) return DB_ERR_INVALID_JOURNAL_RECORD;
    if (checksumsOn()) {
        int rc = mgr.checkJournalImage("Redo Object Create", image, length);
        if (rc != 0) return rc;
    }
    const DbRecordAddress address{record->getFileNumber(), record->getFileAddress()};
    const uint8_t option = record->getUpdateData()[0];
    if (option != 0 && address.offset + length > file.getEndOfFile())
        file.advanceEndOfFile(address.offset + length);
    void* buffer = nullptr;
    int rc = cache->createRecord(uint8_t(record->getUpdateKind()), address, length, buffer);
    if (rc != 0) return rc;
    const bool replacing = (record->getFlags() & AUDIT_REPLACE) != 0;
    const KomLSN stamp = replacing ? record->getPriorLSN() : record->getThisLSN();
    std::memcpy(buffer, image, length);
    return markAndRelease(*cache, tran, buffer, replacing ? OS_Recreated : OS_Created, stamp,
                          stamp);
}

int redoUpdate(RecoveryMgr& mgr, DbFile& file, Transaction* tran, const AuditRecord* record) {
    CacheMgr* cache = file.getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    uint32_t length = 0;
    const uint8_t* image = recordImage(record, 0, length);
    if (!image) return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint8_t kind = uint8_t(record->getUpdateKind());
    const DbRecordAddress address{record->getFileNumber(), record->getFileAddress()};
    void* buffer = nullptr;
    int rc = cache->getRecordUnchecked(kind, address, 0, buffer);
    if (rc == DB_ERR_RECORD_CHECKSUM) {
        mgr.getDatabase().getLog().logMessage(
            "Restoring inconsistent record image from transaction journal");
        stampUncheckedBuffer(*cache, buffer);
        rc = 0;
    }
    if (rc != 0) return rc;
    uint8_t* r = static_cast<uint8_t*>(buffer);
    // The place may have been reused since: then the record is left alone.
    if (r[0] != kind || bufferLength(buffer) != length || !sameOidKey(r, image + getRecordOid(image))) {
        cache->unpinRecord(buffer);
        return 0;
    }
    if (checksumsOn()) {
        rc = mgr.checkJournalImage("Redo Object Update", image, length);
        if (rc != 0) {
            cache->unpinRecord(buffer);
            return rc;
        }
    }
    std::memcpy(r, image, length);
    return markAndRelease(*cache, tran, buffer, OS_Updated, record->getPriorLSN(),
                          record->getThisLSN());
}

int redoDelta(DbFile& file, Transaction* tran, const AuditRecord* record) {
    CacheMgr* cache = file.getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    DeltaParts parts;
    if (!deltaParts(record, parts)) return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint8_t subtype = record->getSubtype();
    const bool forward = subtype == UPD_DELTA || subtype == UPD_BI_DELTA || subtype == UPD_CB_DELTA;
    const uint8_t kind = uint8_t(record->getUpdateKind());
    const DbRecordAddress address{record->getFileNumber(), record->getFileAddress()};
    void* buffer = nullptr;
    int rc = cache->getRecordUnchecked(kind, address, 0, buffer);
    const uint32_t length = buffer ? bufferLength(buffer) : 0;
    if (rc == DB_ERR_RECORD_CHECKSUM) {
        // A damaged record is rebuilt only from a stored before image.
        if (!restoreDamaged(*cache, buffer, biDeltaBeforeImage(parts, length), length)) return rc;
        rc = 0;
    }
    if (rc != 0) return rc;
    uint8_t* r = static_cast<uint8_t*>(buffer);
    if (r[0] != kind || !sameOidKey(r, parts.oidKey)) {
        cache->unpinRecord(buffer);
        return 0;
    }
    rc = applyDeltaParts(r, length, parts, forward);
    if (rc != 0) {
        cache->unpinRecord(buffer);
        return rc;
    }
    return markAndRelease(*cache, tran, buffer, OS_Updated, record->getThisLSN(),
                          record->getThisLSN());
}

int redoDelete(DbFile& file, Transaction* tran, const AuditRecord* record) {
    CacheMgr* cache = file.getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    if (record->getUpdateDataLength() < OidKeyLength) return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint8_t kind = uint8_t(record->getUpdateKind());
    const uint32_t priorLength = record->getPriorLength();
    const DbRecordAddress address{record->getFileNumber(), record->getFileAddress()};
    void* buffer = nullptr;
    int rc = cache->getRecordUnchecked(kind, address, priorLength, buffer);
    if (rc == DB_ERR_BEYOND_END && priorLength >= RecordOverhead) {
        // Space allocated past the recorded end and never written.
        rc = cache->createRecord(AvailType, address, priorLength, buffer);
    } else if (rc == DB_ERR_RECORD_CHECKSUM) {
        // The record becomes free space: its damaged body does not matter.
        stampUncheckedBuffer(*cache, buffer);
        rc = 0;
    }
    if (rc != 0) return rc;
    uint8_t* r = static_cast<uint8_t*>(buffer);
    const uint32_t length = bufferLength(buffer);
    if (tran) {
        // The deletion bookkeeping needs the live record: kind and key.
        r[0] = kind;
        std::memcpy(r + getRecordOid(r), record->getUpdateData(), OidKeyLength);
        rc = cache->markRecordUpdated(tran, buffer, OS_Deleted, record->getThisLSN());
        if (rc == 0) rc = cache->saveRecordState(buffer);
        if (rc != 0) {
            cache->unpinModifiedAtLSN(buffer, record->getThisLSN());
            return rc;
        }
    }
    makeFreeSpace(r, length);
    cache->unpinModifiedAtLSN(buffer, record->getThisLSN());
    return 0;
}

int redoUndelete(DbFile& file, const AuditRecord* record) {
    CacheMgr* cache = file.getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    const uint8_t kind = uint8_t(record->getUpdateKind());
    const DbRecordAddress address{record->getFileNumber(), record->getFileAddress()};
    void* buffer = nullptr;
    int rc = cache->getRecordUnchecked(kind, address, 0, buffer);
    if (rc == DB_ERR_RECORD_CHECKSUM) {
        // A damaged record is restored from the image the record carries.
        uint32_t length = 0;
        const uint8_t* image = recordImage(record, OidKeyLength, length);
        if (length != bufferLength(buffer)) image = nullptr;
        if (!restoreDamaged(*cache, buffer, image, length)) return rc;
        rc = 0;
    }
    if (rc != 0) return rc;
    uint8_t* r = static_cast<uint8_t*>(buffer);
    r[0] = kind;
    refreshTrailer(r);
    cache->unpinModifiedAtLSN(buffer, record->getThisLSN());
    return 0;
}

// ---- file-level redo ---------------------------------------------------------------------

int redoFileLevel(RecoveryMgr& mgr, const AuditRecord* record) {
    Database& db = mgr.getDatabase();
    ControlFile* control = db.getControlFile();
    const uint16_t n = record->getFileNumber();
    switch (record->getSubtype()) {
    case UPD_FILE_CREATE: {
        const char* texts[2];
        if (!splitTexts(record, texts, 2)) return DB_ERR_INVALID_JOURNAL_RECORD;
        return db.addDbFile(nullptr, n, texts[1], texts[0]);
    }
    case UPD_FILE_DELETE: {
        if (!control) return DB_ERR_CONTROL_FILE_IO;
        int rc = control->setFileStatus(n, FileStatusDeleted);
        if (rc != 0) return rc;
        if (Transaction* tran = mgr.getTransactions().findTransaction(record->getTranId())) {
            tran->setFileChangeKind(Transaction::DeletesFiles);
            tran->getFileList().add(n);
        }
        return 0;
    }
    case UPD_FILE_RENAME: {
        const char* texts[4];
        if (!splitTexts(record, texts, 4)) return DB_ERR_INVALID_JOURNAL_RECORD;
        return db.renameDbFile(n, texts[2], texts[3]);
    }
    case UPD_FILE_STATUS: {
        uint32_t oldValue, newValue;
        if (!valuePair32(record, oldValue, newValue)) return DB_ERR_INVALID_JOURNAL_RECORD;
        if (!control) return DB_ERR_CONTROL_FILE_IO;
        if (Transaction* tran = mgr.getTransactions().findTransaction(record->getTranId())) {
            tran->setFileChangeKind(Transaction::ChangesFileStatus);
            tran->getFileList().add(n);
        }
        return control->setFileStatus(n, uint8_t(newValue));
    }
    case UPD_CF_UPGRADE_VERSION: {
        uint32_t oldValue, newValue;
        if (!valuePair32(record, oldValue, newValue)) return DB_ERR_INVALID_JOURNAL_RECORD;
        return control ? control->setControlValue(newValue) : DB_ERR_CONTROL_FILE_IO;
    }
    case UPD_CF_DESCRIPTION_TS: {
        uint64_t oldValue, newValue;
        if (!valuePair64(record, oldValue, newValue)) return DB_ERR_INVALID_JOURNAL_RECORD;
        if (!control) return DB_ERR_CONTROL_FILE_IO;
        int rc = control->saveControlTimestamp(newValue);
        if (rc == 0) db.setDescriptionTimestamp(newValue);
        return rc;
    }
    case UPD_FILE_STATE: {
        // The state is the control record's flag byte, for redo and undo.
        uint32_t oldValue, newValue;
        if (!valuePair32(record, oldValue, newValue)) return DB_ERR_INVALID_JOURNAL_RECORD;
        return control ? control->setFlag(n, uint8_t(newValue)) : DB_ERR_CONTROL_FILE_IO;
    }
    default:
        break;
    }
    KOS_ASSERT_AT(false, "invalid update subtype for redo", __FILE__);
    return DB_ERR_INVALID_JOURNAL_RECORD;
}

// ---- undo -----------------------------------------------------------------------------------

// What an undo step needs: the journal, the user's transaction and the
// position the compensation is chained to.
struct UndoStep {
    RecoveryMgr& mgr;
    Auditor& auditor;
    DbUser* user;
    const AuditRecord* record;
    KomLSN chain;

    KomLSN compensate(uint8_t subtype, const void* data, uint32_t length) {
        KomLSN lsn;
        auditor.auditCompensation(user->getTransaction(), record, subtype, data, length, chain,
                                  nullptr, nullptr, &lsn);
        return lsn;
    }
    DbMsgLog& log() { return mgr.getDatabase().getLog(); }
};

// Undo of a create (and, with allocate, of an allocate record): the record
// becomes free space; space taken from the end of the file goes back to
// the file's free space once the compensation is written.
int undoCreate(UndoStep& step, DbFile& file, bool allocate) {
    CacheMgr* cache = file.getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    const AuditRecord* record = step.record;
    const uint8_t kind = uint8_t(record->getUpdateKind());
    const uint32_t length = record->getPriorLength();
    if (length < RecordOverhead || record->getUpdateDataLength() < 1)
        return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint8_t option = record->getUpdateData()[0];
    const DbRecordAddress address{record->getFileNumber(), record->getFileAddress()};
    void* buffer = nullptr;
    int rc = 0;
    uint8_t key[OidKeyLength] = {};
    if (allocate) {
        rc = cache->createRecord(kind, address, length, buffer);
        if (rc != 0) return rc;
    } else {
        uint32_t imageLength = 0;
        const uint8_t* image = recordImage(record, CreateImageOffset, imageLength);
        if (!image) return DB_ERR_INVALID_JOURNAL_RECORD;
        std::memcpy(key, image + getRecordOid(image), OidKeyLength);
        rc = cache->getRecordUnchecked(kind, address, length, buffer);
        if (rc == DB_ERR_RECORD_CHECKSUM) {
            step.log().logMessage("Checksum error tolerated since record is now deleted");
            stampUncheckedBuffer(*cache, buffer);
            rc = 0;
        }
        if (rc != 0) return rc;
    }
    makeFreeSpace(static_cast<uint8_t*>(buffer), bufferLength(buffer));
    KomLSN lsn = step.compensate(UPD_DELETE, key, OidKeyLength);
    cache->unpinModifiedAtLSN(buffer, lsn);
    if (option == 0) return 0;
    // After the compensation, so a reuse of the space is journalled after it.
    rc = file.returnSpace(step.user, address, length);
    if (rc == DB_ERR_ENTRY_EXISTS) {
        step.log().logMessage(allocate ? "UNDO[allocate object]: Free space update previously done"
                                       : "UNDO[create object]: Free space update previously done");
        rc = 0;
    }
    return rc;
}

int undoDelete(UndoStep& step, DbFile& file) {
    CacheMgr* cache = file.getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    const AuditRecord* record = step.record;
    if (record->getUpdateDataLength() < OidKeyLength) return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint8_t kind = uint8_t(record->getUpdateKind());
    const DbRecordAddress address{record->getFileNumber(), record->getFileAddress()};
    void* buffer = nullptr;
    int rc = cache->getRecordForUpdate(AvailType, address, record->getPriorLength(), buffer);
    if (rc != 0) return rc;
    uint8_t* r = static_cast<uint8_t*>(buffer);
    r[0] = kind;
    KOS_ASSERT_AT(sameOidKey(r, record->getUpdateData()),
                  "oid == pAuditRec->update.deleteObject.oid", __FILE__);
    refreshTrailer(r);
    KomLSN lsn = step.compensate(UPD_UNDELETE, record->getUpdateData(),
                                 record->getUpdateDataLength());
    cache->unpinModifiedAtLSN(buffer, lsn);
    return 0;
}

int undoBefore(UndoStep& step, DbFile& file) {
    CacheMgr* cache = file.getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    const AuditRecord* record = step.record;
    uint32_t length = 0;
    const uint8_t* image = recordImage(record, 0, length);
    if (!image) return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint8_t kind = uint8_t(record->getUpdateKind());
    const DbRecordAddress address{record->getFileNumber(), record->getFileAddress()};
    void* buffer = nullptr;
    int rc = cache->getRecordUnchecked(kind, address, length, buffer);
    const bool damaged = rc == DB_ERR_RECORD_CHECKSUM;
    if (damaged) {
        step.log().logMessage("Restoring record image from transaction journal");
        stampUncheckedBuffer(*cache, buffer);
        rc = 0;
    }
    if (rc != 0) return rc;
    uint8_t* r = static_cast<uint8_t*>(buffer);
    // A damaged record's identifier proves nothing; the image replaces it.
    KOS_ASSERT_AT(damaged || sameOidKey(r, image + getRecordOid(image)),
                  "oid == pAuditRec->update.image oid", __FILE__);
    if (checksumsOn()) {
        rc = step.mgr.checkJournalImage("Undo Object Update", image, length);
        if (rc != 0) {
            cache->unpinRecord(buffer);
            return rc;
        }
    }
    std::memcpy(r, image, length);
    KomLSN lsn = step.compensate(UPD_AFTER, image, length);
    cache->unpinModifiedAtLSN(buffer, lsn);
    return 0;
}

int undoDelta(UndoStep& step, DbFile& file) {
    CacheMgr* cache = file.getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    const AuditRecord* record = step.record;
    DeltaParts parts;
    if (!deltaParts(record, parts)) return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint8_t kind = uint8_t(record->getUpdateKind());
    const DbRecordAddress address{record->getFileNumber(), record->getFileAddress()};
    void* buffer = nullptr;
    int rc = cache->getRecordUnchecked(kind, address, 0, buffer);
    const uint32_t length = buffer ? bufferLength(buffer) : 0;
    // Backward, a before-image delta restores its stored image whole: a
    // damaged record is then no obstacle.
    const bool damaged = rc == DB_ERR_RECORD_CHECKSUM;
    if (damaged) {
        if (!biDeltaBeforeImage(parts, length)) {
            cache->unpinRecord(buffer);
            return rc;
        }
        stampUncheckedBuffer(*cache, buffer);
        rc = 0;
    }
    if (rc != 0) return rc;
    uint8_t* r = static_cast<uint8_t*>(buffer);
    KOS_ASSERT_AT(damaged || sameOidKey(r, parts.oidKey),
                  "oid == pAuditRec->update.delta.getOid()", __FILE__);
    rc = applyDeltaParts(r, length, parts, false);
    if (rc != 0) {
        cache->unpinRecord(buffer);
        return rc;
    }
    const uint8_t subtype = uint8_t(record->getSubtype() + 1); // 7/9/11 -> 8/10/12
    KomLSN lsn = step.compensate(subtype, record->getUpdateData(), record->getUpdateDataLength());
    cache->unpinModifiedAtLSN(buffer, lsn);
    return 0;
}

int undoFileLevel(UndoStep& step) {
    Database& db = step.mgr.getDatabase();
    ControlFile* control = db.getControlFile();
    const AuditRecord* record = step.record;
    const uint16_t n = record->getFileNumber();
    uint8_t swapped[16];
    switch (record->getSubtype()) {
    case UPD_FILE_CREATE: {
        const char* texts[2];
        if (!splitTexts(record, texts, 2)) return DB_ERR_INVALID_JOURNAL_RECORD;
        if (!control) return DB_ERR_CONTROL_FILE_IO;
        KelpTextString directory, path;
        int rc = db.resolveJournalledFile(n, texts[0], texts[1], directory, path);
        if (rc != 0) return rc;
        ControlRecord current;
        rc = control->getControlRecord(n, current);
        if (rc != 0) return rc;
        if (intlStricmpFixed(current.name(), texts[1]) == 0) {
            rc = control->setFlag(n, ControlFlagDeleted);
            if (rc == 0) rc = db.dropDbFile(n);
            if (rc != 0) return rc;
        } else {
            step.log().logMessage("UNDO[create file]: file [%d] is %s, not %s: left as it is",
                                  int(n), current.name(), texts[1]);
        }
        step.compensate(UPD_FILE_DELETE, record->getUpdateData(), record->getUpdateDataLength());
        return 0;
    }
    case UPD_FILE_DELETE:
        return 0;
    case UPD_FILE_RENAME: {
        const char* texts[4];
        if (!splitTexts(record, texts, 4)) return DB_ERR_INVALID_JOURNAL_RECORD;
        int rc = db.renameDbFile(n, texts[0], texts[1]);
        if (rc != 0) return rc;
        std::vector<uint8_t> data;
        for (int i : {2, 3, 0, 1})
            data.insert(data.end(), texts[i], texts[i] + std::strlen(texts[i]) + 1);
        step.compensate(UPD_FILE_RENAME, data.data(), uint32_t(data.size()));
        return 0;
    }
    case UPD_FILE_STATUS:
    case UPD_CF_UPGRADE_VERSION:
    case UPD_FILE_STATE: {
        uint32_t oldValue, newValue;
        if (!valuePair32(record, oldValue, newValue)) return DB_ERR_INVALID_JOURNAL_RECORD;
        if (!control) return DB_ERR_CONTROL_FILE_IO;
        int rc = record->getSubtype() == UPD_FILE_STATUS ? control->setFileStatus(n, uint8_t(oldValue))
                 : record->getSubtype() == UPD_FILE_STATE ? control->setFlag(n, uint8_t(oldValue))
                                                          : control->setControlValue(oldValue);
        if (rc != 0) return rc;
        le::putU32(swapped, newValue);
        le::putU32(swapped + 4, oldValue);
        step.compensate(record->getSubtype(), swapped, 8);
        return 0;
    }
    case UPD_CF_DESCRIPTION_TS: {
        uint64_t oldValue, newValue;
        if (!valuePair64(record, oldValue, newValue)) return DB_ERR_INVALID_JOURNAL_RECORD;
        if (!control) return DB_ERR_CONTROL_FILE_IO;
        int rc = control->saveControlTimestamp(oldValue);
        if (rc != 0) return rc;
        db.setDescriptionTimestamp(oldValue);
        le::putU64(swapped, newValue);
        le::putU64(swapped + 8, oldValue);
        step.compensate(UPD_CF_DESCRIPTION_TS, swapped, 16);
        return 0;
    }
    default:
        break;
    }
    KOS_ASSERT_AT(false, "invalid update subtype for undo", __FILE__);
    return DB_ERR_INVALID_JOURNAL_RECORD;
}

// Subtypes whose step starts with the record's database file.
bool redoNeedsFile(uint8_t subtype) {
    switch (subtype) {
    case UPD_CREATE: case UPD_DELETE: case UPD_AFTER: case UPD_UNDELETE:
    case UPD_DELTA: case UPD_R_DELTA: case UPD_BI_DELTA: case UPD_BIR_DELTA:
    case UPD_CB_DELTA: case UPD_CBR_DELTA:
    case UPD_INDEX_DELETE: case UPD_INDEX_BLOCK_CHANGE: case UPD_INDEX_UNDELETE:
    case UPD_FILE_SPACE_OP:
        return true;
    default:
        return false;
    }
}

bool undoNeedsFile(uint8_t subtype) {
    switch (subtype) {
    case UPD_CREATE: case UPD_DELETE: case UPD_BEFORE: case UPD_ALLOCATE:
    case UPD_DELTA: case UPD_BI_DELTA: case UPD_CB_DELTA:
    case UPD_INDEX_DELETE: case UPD_INDEX_KEY_OP: case UPD_INDEX_BLOCK_CHANGE:
    case UPD_FILE_SPACE_OP:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- redo ------------------------------------------------------------------------------------

int RecoveryMgr::_redo(const AuditRecord* record) {
    const uint16_t n = record->getFileNumber();
    if (n == SpecialFileNumber) return 0;
    const uint8_t subtype = record->getSubtype();
    DbFile* file = nullptr;
    int rc = 0;
    if (redoNeedsFile(subtype)) {
        rc = getDbFile(n, file);
        if (rc != 0) {
            recoveryError(true, rc, nullptr, record);
            return rc;
        }
    }
    const KomLSN lsn = record->getThisLSN();
    const DbRecordAddress address{n, record->getFileAddress()};
    const uint32_t kind = record->getUpdateKind();
    switch (subtype) {
    case UPD_CREATE:
        rc = redoCreate(*this, *file, nullptr, record);
        break;
    case UPD_DELETE:
        rc = redoDelete(*file, nullptr, record);
        break;
    case UPD_AFTER:
        rc = redoUpdate(*this, *file, nullptr, record);
        break;
    case UPD_UNDELETE:
        rc = redoUndelete(*file, record);
        break;
    case UPD_DELTA: case UPD_R_DELTA: case UPD_BI_DELTA: case UPD_BIR_DELTA:
    case UPD_CB_DELTA: case UPD_CBR_DELTA:
        rc = redoDelta(*file, nullptr, record);
        break;
    case UPD_INDEX_DELETE:
        if (record->getUpdateDataLength() < 8) {
            rc = DB_ERR_INVALID_JOURNAL_RECORD;
            break;
        }
        rc = file->redoDeleteIndexBlock(lsn, kind, address, le::getU64(record->getUpdateData()));
        break;
    case UPD_INDEX_BLOCK_CHANGE:
        rc = file->redoIndexBlockOp(lsn, kind, address, record->getUpdateData(),
                                    record->getUpdateDataLength());
        break;
    case UPD_INDEX_UNDELETE:
        rc = file->redoUndeleteIndexBlock(lsn, kind, address);
        break;
    case UPD_INDEX_KEY_OP:
        // Key operations are repeated through their block records; only
        // their compensation (which carries the redo flag) reaches here.
        KOS_ASSERT_AT(record->getType() == LOG_COMPENSATION,
                      "pAuditRec->type == LOG_COMPENSATION", __FILE__);
        return 0;
    case UPD_FILE_SPACE_OP: {
        FileIndexOp op;
        rc = fileSpaceOp(record, op) ? file->redoFileIndexOp(lsn, op)
                                     : DB_ERR_INVALID_JOURNAL_RECORD;
        break;
    }
    default:
        rc = redoFileLevel(*this, record);
        break;
    }
    if (rc != 0) recoveryError(true, rc, fileName(file), record);
    return rc;
}

int RecoveryMgr::_redoCreateObject(Transaction* tran, const AuditRecord* record) {
    DbFile* file = nullptr;
    int rc = getDbFile(record->getFileNumber(), file);
    return rc != 0 ? rc : redoCreate(*this, *file, tran, record);
}

int RecoveryMgr::_redoUpdateObject(Transaction* tran, const AuditRecord* record) {
    DbFile* file = nullptr;
    int rc = getDbFile(record->getFileNumber(), file);
    return rc != 0 ? rc : redoUpdate(*this, *file, tran, record);
}

int RecoveryMgr::_redoDeltaObject(Transaction* tran, const AuditRecord* record) {
    DbFile* file = nullptr;
    int rc = getDbFile(record->getFileNumber(), file);
    return rc != 0 ? rc : redoDelta(*file, tran, record);
}

int RecoveryMgr::_redoDeleteObject(Transaction* tran, const AuditRecord* record) {
    DbFile* file = nullptr;
    int rc = getDbFile(record->getFileNumber(), file);
    return rc != 0 ? rc : redoDelete(*file, tran, record);
}

// ---- undo ------------------------------------------------------------------------------------

int RecoveryMgr::_undo(DbUser* user, const AuditRecord* record, const KomLSN& lsn, bool callback) {
    // No reorganisation tracker follows undone changes in this build: the
    // callback request has nobody to reach.
    (void)callback;
    KOS_PRECONDITION(user != nullptr);
    const uint16_t n = record->getFileNumber();
    if (n == SpecialFileNumber) return 0;
    const uint8_t subtype = record->getSubtype();
    Auditor* auditor = _auditor ? _auditor : _database.getAuditor();
    if (!auditor) {
        _database.getLog().logMessage("*** UNDO not possible: the database has no journal");
        recoveryError(false, DB_ERR_FILE_NOT_OPEN, nullptr, record);
        return DB_ERR_FILE_NOT_OPEN;
    }
    DbFile* file = nullptr;
    int rc = 0;
    if (undoNeedsFile(subtype)) {
        rc = getDbFile(n, file);
        if (rc != 0) {
            recoveryError(false, rc, nullptr, record);
            return rc;
        }
    }
    UndoStep step{*this, *auditor, user, record, lsn};
    switch (subtype) {
    case UPD_CREATE:
        rc = undoCreate(step, *file, false);
        break;
    case UPD_ALLOCATE:
        rc = undoCreate(step, *file, true);
        break;
    case UPD_DELETE:
        rc = undoDelete(step, *file);
        break;
    case UPD_BEFORE:
        rc = undoBefore(step, *file);
        break;
    case UPD_DELTA: case UPD_BI_DELTA: case UPD_CB_DELTA:
        rc = undoDelta(step, *file);
        break;
    case UPD_INDEX_DELETE:
        rc = file->undoDeleteIndexBlock(user, record, lsn);
        break;
    case UPD_INDEX_KEY_OP:
        rc = file->undoIndexKeyOp(user, record, record->getUpdateData(),
                                  record->getUpdateDataLength(), lsn);
        break;
    case UPD_INDEX_BLOCK_CHANGE:
        rc = file->undoIndexBlockOp(user, record, record->getUpdateData(),
                                    record->getUpdateDataLength(), lsn);
        break;
    case UPD_FILE_SPACE_OP: {
        FileIndexOp op;
        rc = fileSpaceOp(record, op) ? file->undoFileIndexOp(user, record, op)
                                     : DB_ERR_INVALID_JOURNAL_RECORD;
        break;
    }
    default:
        rc = undoFileLevel(step);
        break;
    }
    if (rc != 0) recoveryError(false, rc, fileName(file), record);
    return rc;
}

} // namespace zev
