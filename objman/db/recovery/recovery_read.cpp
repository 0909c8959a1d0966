// Journal catalogue: audited records, object images and blob segments read
// back out of the listed journals.
#include "recovery/journal_catalogue.h"

#include "database/database.h"
#include "db_errors.h"
#include "files/db_record.h"
#include "journal/auditor.h"
#include "journal/delta_image.h"
#include "journal/read_journal.h"
#include "kos_services.h"

namespace zev {

namespace {

constexpr uint32_t BrokenRecordWaitMs = 10;

bool isBrokenRecord(int rc) {
    return rc == DB_ERR_INVALID_JOURNAL_RECORD || rc == DB_ERR_PARTIAL_RECORD;
}

bool isControl(const AuditRecord* record) { return record->getType() == LOG_CONTROL; }

bool isAuditSwitch(const AuditRecord* record) {
    return isControl(record) && record->getSubtype() == CTL_AUDIT_SWITCH;
}

// The before image an update record carries for an object or blob segment:
// a before-image record's image, a delete record's image after the object
// identifier, or the stored before image inside a before-image delta. The
// image must lie inside the record and its tag must give its length.
bool beforeImageOf(const AuditRecord* record, const uint8_t*& image, uint32_t& length) {
    image = nullptr;
    length = 0;
    if (record->getType() != LOG_UPDATE && record->getType() != LOG_COMPENSATION) return false;
    const uint32_t dataLength = record->getUpdateDataLength();
    const uint8_t* data = record->getUpdateData();
    switch (record->getSubtype()) {
    case UPD_BEFORE:
        image = data;
        length = dataLength;
        break;
    case UPD_DELETE:
        if (dataLength < OidKeyLength) return false;
        image = data + OidKeyLength;
        length = dataLength - OidKeyLength;
        break;
    case UPD_BI_DELTA: {
        if (dataLength < DeltaPrefixLength) return false;
        DeltaHeader header = DeltaHeader::decode(data);
        if (header.beforeLength > dataLength - DeltaPrefixLength) return false;
        image = data + DeltaPrefixLength;
        length = header.beforeLength;
        break;
    }
    default:
        return false;
    }
    // The stored image carries its own length in its leading tag.
    if (length < RecordOverhead || le::getU32(image + 1) != length) return false;
    return true;
}

} // namespace

int JournalCatalogue::getAuditedRecord(const KomLSN& lsn, uint32_t length, DirectBuffer* buffer,
                                  AuditRecord*& record) {
    record = nullptr;
    ReadJournal* journal = findJournal(lsn);
    int rc = journal ? ensureOpen(journal) : DB_ERR_NOT_IN_TRANSACTION;
    if (rc != 0) {
        _database.getLog().logMessage("*** RecoveryMgr::getAuditedRecord - read journal %d not "
                                      "avail ***",
                                      int(lsn.number));
        return DB_ERR_NOT_IN_TRANSACTION;
    }
    rc = journal->readRecord(buffer, record, lsn.offset, length);
    if (rc == 0 && record->isTrailer()) rc = DB_ERR_NO_RECORD_AT_OFFSET;
    if (rc != 0) {
        record = nullptr;
        fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
    }
    return rc;
}

int JournalCatalogue::getNextAuditRecord(KomLSN& lsn, uint64_t tranId, uint32_t length,
                                    DirectBuffer* buffer, AuditRecord*& record) {
    record = nullptr;
    for (;;) {
        if (_auditor) _auditor->syncThrough(lsn, length);
        ReadJournal* journal = findJournal(lsn);
        int rc = journal ? ensureOpen(journal) : openJournalIfNeeded(lsn.number);
        if (rc == 0 && !journal) journal = findJournal(lsn);
        if (rc != 0 || !journal) {
            _database.getLog().logMessage("*** RecoveryMgr::getNextAuditRecord - read journal %d "
                                          "not avail ***",
                                          int(lsn.number));
            return DB_ERR_NOT_IN_TRANSACTION;
        }
        AuditRecord* found = nullptr;
        rc = journal->readRecord(buffer, found, lsn.offset, length);
        if (rc != 0) {
            fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
            return rc;
        }
        if (found->isTrailer()) {
            _database.getLog().logMessage("*** next audit record for tran not found ***");
            return DB_ERR_NOT_IN_TRANSACTION;
        }
        if (isAuditSwitch(found)) {
            lsn = KomLSN(lsn.number + 1, JournalFile::getHeaderSize());
            _database.getLog().traceItem(1, "getNextAuditRecord encountered audit switch, next "
                                            "journal=%d",
                                         int(lsn.number));
            if (ReadJournal* next = findJournal(lsn))
                if (next->isOpen()) next->reloadHeader();
            continue;
        }
        if (found->getTranId() != tranId) {
            KomLSN next = found->getNextLSN();
            if (!(next > lsn)) {
                fatalAuditSequenceError(lsn.offset, __LINE__, &lsn);
                return DB_ERR_NOT_IN_TRANSACTION;
            }
            lsn = next;
            continue;
        }
        if (isControl(found)) {
            _database.getLog().logMessage("*** next audit record for tran not found ***");
            return DB_ERR_NOT_IN_TRANSACTION;
        }
        record = found;
        return 0;
    }
}

int JournalCatalogue::getAuditedObjectImage(KomLSN& lsn, uint64_t& tranId, uint32_t& imageLength,
                                       DirectBuffer* buffer, const uint8_t*& image) {
    image = nullptr;
    const uint32_t readLength = imageLength + ImageReadExtra;
    if (_auditor) _auditor->syncThrough(lsn, readLength);
    ReadJournal* journal = findJournal(lsn);
    int rc = journal ? ensureOpen(journal) : DB_ERR_NOT_IN_TRANSACTION;
    if (rc != 0) {
        _database.getLog().logMessage("*** RecoveryMgr::getAuditedObjectImage - read journal %d "
                                      "not avail ***",
                                      int(lsn.number));
        return DB_ERR_NOT_IN_TRANSACTION;
    }
    AuditRecord* record = nullptr;
    rc = journal->readRecord(buffer, record, lsn.offset, readLength);
    if (isBrokenRecord(rc)) {
        // The writer may not have put the record's end out yet.
        if (_auditor) _auditor->flushJournalTrailer();
        kosSleep(BrokenRecordWaitMs);
        rc = journal->readRecord(buffer, record, lsn.offset, readLength);
    }
    if (rc == 0 && record->isTrailer()) rc = DB_ERR_NO_RECORD_AT_OFFSET;
    if (rc != 0) {
        fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
        return rc;
    }
    const uint8_t* found = nullptr;
    uint32_t length = 0;
    if (!beforeImageOf(record, found, length) ||
        record->getUpdateKind() == uint32_t(DbRecordType::BlobSegment)) {
        wrongRecord(lsn.offset, __LINE__, record);
        return DB_ERR_NOT_IN_TRANSACTION;
    }
    image = found;
    imageLength = length;
    tranId = record->getTranId();
    lsn = record->getNextLSN();
    return 0;
}

int JournalCatalogue::getAuditedBlobSegment(KomLSN& lsn, uint64_t tranId, uint32_t& imageLength,
                                       DirectBuffer* buffer, const uint8_t*& image) {
    image = nullptr;
    const uint32_t readLength = imageLength + ImageReadExtra;
    for (;;) {
        if (_auditor) _auditor->syncThrough(lsn, readLength);
        ReadJournal* journal = findJournal(lsn);
        int rc = journal ? ensureOpen(journal) : openJournalIfNeeded(lsn.number);
        if (rc == 0 && !journal) journal = findJournal(lsn);
        if (rc != 0 || !journal) {
            _database.getLog().logMessage("*** RecoveryMgr::getAuditedBlobSegment - read journal "
                                          "%d not avail ***",
                                          int(lsn.number));
            return DB_ERR_NOT_IN_TRANSACTION;
        }
        AuditRecord* record = nullptr;
        rc = journal->readRecord(buffer, record, lsn.offset, readLength);
        // A record still being written: wait it out (bounded, then fatal).
        for (int wait = 0; isBrokenRecord(rc) && wait < 100; ++wait) {
            if (_auditor) _auditor->flushJournalTrailer();
            kosSleep(BrokenRecordWaitMs);
            rc = journal->readRecord(buffer, record, lsn.offset, readLength);
        }
        if (rc != 0) {
            fatalAuditError(rc, lsn.offset, __LINE__, &lsn);
            return rc;
        }
        if (record->isTrailer()) {
            _database.getLog().logMessage("*** Blob segment before image record not found ***");
            return DB_ERR_NOT_IN_TRANSACTION;
        }
        if (isAuditSwitch(record)) {
            lsn = KomLSN(lsn.number + 1, JournalFile::getHeaderSize());
            _database.getLog().traceItem(1, "getAuditedBlobSegment encountered audit switch, "
                                            "next journal=%d",
                                         int(lsn.number));
            if (ReadJournal* next = findJournal(lsn))
                if (next->isOpen()) next->reloadHeader();
            continue;
        }
        KomLSN next = record->getNextLSN();
        if (!(next > lsn)) {
            fatalAuditSequenceError(lsn.offset, __LINE__, &lsn);
            return DB_ERR_NOT_IN_TRANSACTION;
        }
        lsn = next;
        if (record->getTranId() != tranId) continue;
        if (isControl(record)) {
            _database.getLog().logMessage("*** Blob segment before image record not found ***");
            return DB_ERR_NOT_IN_TRANSACTION;
        }
        const uint8_t* found = nullptr;
        uint32_t length = 0;
        if ((record->getFlags() & AUDIT_UNDO) && beforeImageOf(record, found, length) &&
            record->getUpdateKind() == uint32_t(DbRecordType::BlobSegment)) {
            image = found;
            imageLength = length;
            return 0;
        }
    }
}

} // namespace zev
