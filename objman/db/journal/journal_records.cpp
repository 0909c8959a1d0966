#include "journal/journal_records.h"

#include <cstring>

#include "compression.h"
#include "db_errors.h"

namespace zev {

namespace {

// Writes a record's fields in order, or only counts them when out is null.
class RecordWriter {
public:
    RecordWriter(uint8_t* out, uint8_t type, uint8_t subtype) : out_(out) {
        pos_ = AuditOffset::Subtype;
        if (out_) {
            std::memset(out_, 0, AuditHeaderLength);
            le::putU32(out_ + AuditOffset::Sync, AUDIT_SYNC_WORD);
            out_[AuditOffset::Type] = type;
        }
        u8(subtype);
    }
    void u8(uint8_t v) {
        if (out_) out_[pos_] = v;
        pos_ += 1;
    }
    void u16(uint16_t v) {
        if (out_) le::putU16(out_ + pos_, v);
        pos_ += 2;
    }
    void u32(uint32_t v) {
        if (out_) le::putU32(out_ + pos_, v);
        pos_ += 4;
    }
    void u64(uint64_t v) {
        if (out_) le::putU64(out_ + pos_, v);
        pos_ += 8;
    }
    void lsn(const KomLSN& v) {
        if (out_) le::putLSN(out_ + pos_, v);
        pos_ += 8;
    }
    void bytes(const void* p, uint32_t n) {
        if (out_ && n) {
            if (p)
                std::memcpy(out_ + pos_, p, n);
            else
                std::memset(out_ + pos_, 0, n);
        }
        pos_ += n;
    }
    void zeros(uint32_t n) { bytes(nullptr, n); }
    // The text and its NUL.
    void text(const char* t) {
        uint32_t n = textLength(t);
        bytes(t, n);
        u8(0);
    }
    // A fixed field: at most width - 1 characters, NUL-padded.
    void name(const char* t, uint32_t width) {
        uint32_t n = textLength(t);
        if (n > width - 1) n = width - 1;
        bytes(t, n);
        zeros(width - n);
    }
    uint32_t finish() {
        if (out_) le::putU32(out_ + AuditOffset::Length, pos_);
        return pos_;
    }
    static uint32_t textLength(const char* t) { return t ? uint32_t(std::strlen(t)) : 0; }

private:
    uint8_t* out_;
    uint32_t pos_;
};

} // namespace

bool isValidAuditRecordType(uint8_t type) {
    switch (type) {
    case LOG_UPDATE:
    case LOG_CONTROL:
    case LOG_MISC:
    case LOG_COMPENSATION:
    case LOG_REORG:
    case LOG_EVENT:
    case LOG_SDS:
    case LOG_TRANINFO:
    case LOG_CUSTOM:
        return true;
    default:
        return false;
    }
}

bool isValidUpdateSubtype(uint8_t subtype) {
    return (subtype >= 1 && subtype <= 12) || (subtype >= 17 && subtype <= 20) ||
           (subtype >= 32 && subtype <= 38) || subtype == 44;
}

// ---- entries -------------------------------------------------------------------

void TranInfoEntry::encode(uint8_t* p) const {
    le::putU64(p, tranId);
    le::putLSN(p + 8, firstLSN);
    le::putLSN(p + 16, lastLSN);
    le::putLSN(p + 24, undoNextLSN);
    le::putU32(p + 32, userNumber);
}

TranInfoEntry TranInfoEntry::decode(const uint8_t* p) {
    TranInfoEntry e;
    e.tranId = le::getU64(p);
    e.firstLSN = le::getLSN(p + 8);
    e.lastLSN = le::getLSN(p + 16);
    e.undoNextLSN = le::getLSN(p + 24);
    e.userNumber = le::getU32(p + 32);
    return e;
}

void ReorgFileEntry::encode(uint8_t* p) const {
    le::putU32(p, fileOp);
    le::putU32(p + 4, fileNumber);
    std::memcpy(p + 8, fileName, NameLength);
    le::putU32(p + 39, indexBlockSize);
    le::putU32(p + 43, indexLoadFactor);
    le::putU32(p + 47, classNumber);
    p[51] = spaceReuse;
    p[52] = removeVersionInfo;
}

ReorgFileEntry ReorgFileEntry::decode(const uint8_t* p) {
    ReorgFileEntry e;
    e.fileOp = le::getU32(p);
    e.fileNumber = le::getU32(p + 4);
    std::memcpy(e.fileName, p + 8, NameLength);
    e.indexBlockSize = le::getU32(p + 39);
    e.indexLoadFactor = le::getU32(p + 43);
    e.classNumber = le::getU32(p + 47);
    e.spaceReuse = p[51];
    e.removeVersionInfo = p[52];
    return e;
}

// ---- the record view ------------------------------------------------------------

UpdateFields AuditRecord::getUpdateFields() const {
    UpdateFields f;
    f.subtype = getSubtype();
    f.kind = getUpdateKind();
    f.fileNumber = getFileNumber();
    f.fileAddress = getFileAddress();
    f.priorLength = getPriorLength();
    return f;
}

uint32_t AuditRecord::getUpdateDataLength() const {
    uint32_t length = getLength();
    return length > UpdateHeaderLength ? length - UpdateHeaderLength : 0;
}

const uint8_t* AuditRecord::getImage() const {
    return getSubtype() == UPD_CREATE ? getUpdateData() + CreateImageOffset : getUpdateData();
}

void setWriterFields(uint8_t* record, const AuditWriterFields& fields) {
    le::putU64(record + AuditOffset::Timestamp, fields.timestamp);
    le::putU64(record + AuditOffset::Serial, fields.serialNumber);
    le::putLSN(record + AuditOffset::ThisLSN, fields.thisLSN);
    le::putLSN(record + AuditOffset::NextLSN, fields.nextLSN);
}

// ---- builders -------------------------------------------------------------------

uint32_t buildUpdateRecord(uint8_t* out, uint8_t type, const UpdateFields& fields,
                           const void* data1, uint32_t length1, const void* data2,
                           uint32_t length2) {
    RecordWriter w(out, type, fields.subtype);
    w.u32(fields.kind);
    w.u16(fields.fileNumber);
    w.u64(fields.fileAddress);
    w.u32(fields.priorLength);
    w.bytes(data1, length1);
    w.bytes(data2, length2);
    return w.finish();
}

uint32_t buildControlRecord(uint8_t* out, uint8_t subtype, uint32_t userNumber) {
    RecordWriter w(out, LOG_CONTROL, subtype);
    w.u32(userNumber);
    return w.finish();
}

uint32_t buildTranInfoRecord(uint8_t* out, bool checkpointEnd, uint32_t count,
                             const TranInfoEntry* entries) {
    RecordWriter w(out, LOG_TRANINFO, checkpointEnd ? 1 : 0);
    w.u32(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t entry[TranInfoEntryLength];
        entries[i].encode(entry);
        w.bytes(entry, TranInfoEntryLength);
    }
    return w.finish();
}

uint32_t buildDiscontinuityRecord(uint8_t* out, uint8_t subtype) {
    RecordWriter w(out, LOG_MISC, subtype);
    return w.finish();
}

uint32_t buildSetVolatilityRecord(uint8_t* out, uint32_t volatility, uint16_t fileNumber,
                                  const char* fileName) {
    RecordWriter w(out, LOG_MISC, MISC_SET_VOLATILITY);
    w.u32(volatility);
    w.u32(fileNumber);
    w.text(fileName);
    w.u8(0);
    return w.finish();
}

uint32_t buildEmbeddedFileChunkRecord(uint8_t* out, const char* fileName, const char* directory,
                                      uint64_t chunkAddress, const void* chunk,
                                      uint32_t chunkLength) {
    RecordWriter w(out, LOG_MISC, MISC_EMBEDDED_FILE_CHUNK);
    w.u32(RecordWriter::textLength(fileName));
    w.u32(RecordWriter::textLength(directory));
    w.u64(chunkAddress);
    w.u32(chunkLength);
    w.text(fileName);
    w.text(directory);
    w.bytes(chunk, chunkLength);
    return w.finish();
}

uint32_t buildEmbeddedFileMD5Record(uint8_t* out, const char* fileName, const char* directory,
                                    const uint8_t* digest) {
    RecordWriter w(out, LOG_MISC, MISC_EMBEDDED_FILE_MD5);
    w.u32(RecordWriter::textLength(fileName));
    w.u32(RecordWriter::textLength(directory));
    w.text(fileName);
    w.text(directory);
    w.bytes(digest, 16);
    return w.finish();
}

uint32_t buildStartReorgRecord(uint8_t* out, bool reorganise, bool restart, bool updating,
                               uint32_t fileCount, const ReorgFileEntry* entries) {
    RecordWriter w(out, LOG_REORG, REORG_START_REORG);
    w.u8(reorganise ? 1 : 0);
    w.u8(restart ? 1 : 0);
    w.u8(updating ? 1 : 0);
    w.u32(fileCount);
    for (uint32_t i = 0; i < fileCount; ++i) {
        uint8_t entry[ReorgFileEntry::Length];
        entries[i].encode(entry);
        w.bytes(entry, ReorgFileEntry::Length);
    }
    return w.finish();
}

uint32_t buildAddMapsRecord(uint8_t* out, uint32_t fileNumber, uint32_t classCount,
                            const void* list, uint32_t listLength) {
    RecordWriter w(out, LOG_REORG, REORG_ADD_MAPS);
    w.u32(fileNumber);
    w.u32(classCount);
    w.bytes(list, listLength);
    return w.finish();
}

uint32_t buildReorgRecord(uint8_t* out, uint8_t subtype) {
    RecordWriter w(out, LOG_REORG, subtype);
    return w.finish();
}

uint32_t buildReorgFlagRecord(uint8_t* out, uint8_t subtype, bool flag) {
    RecordWriter w(out, LOG_REORG, subtype);
    w.u8(flag ? 1 : 0);
    return w.finish();
}

uint32_t buildSyncFileRecord(uint8_t* out, uint32_t fileNumber, uint64_t logicalEof) {
    RecordWriter w(out, LOG_REORG, REORG_SYNC_FILE);
    w.u32(fileNumber);
    w.u64(logicalEof);
    return w.finish();
}

uint32_t buildSyncFileOldRecord(uint8_t* out, uint32_t fileNumber) {
    RecordWriter w(out, LOG_REORG, REORG_SYNC_FILE_OLD);
    w.u32(fileNumber);
    return w.finish();
}

uint32_t buildRpsMappingCheckRecord(uint8_t* out, const char* schemaInfo) {
    RecordWriter w(out, LOG_REORG, REORG_RPS_MAPPING_CHECK);
    w.text(schemaInfo);
    return w.finish();
}

uint32_t buildUserSignRecord(uint8_t* out, bool signOn, uint32_t userNumber,
                             const char* userName) {
    RecordWriter w(out, LOG_EVENT, EVENT_USER_SIGN);
    w.u8(signOn ? 1 : 0);
    w.u32(userNumber);
    w.name(userName, UserNameFieldLength);
    return w.finish();
}

uint32_t buildCauseEventRecord(uint8_t* out, const DskObjectId& target, uint32_t eventType,
                               const void* data, uint32_t dataLength) {
    RecordWriter w(out, LOG_EVENT, EVENT_CAUSE_EVENT);
    uint8_t oid[DskObjectIdLength];
    le::putDskObjectId(oid, target);
    w.bytes(oid, DskObjectIdLength);
    w.u32(eventType);
    w.u32(dataLength);
    w.bytes(data, dataLength);
    w.u8(0);
    return w.finish();
}

uint32_t buildChangeUserRecord(uint8_t* out, uint32_t userNumber, const char* userName,
                               uint32_t changerNumber, const char* changerName) {
    RecordWriter w(out, LOG_EVENT, EVENT_CHANGE_USER);
    w.u32(userNumber);
    w.name(userName, UserNameFieldLength);
    w.u32(changerNumber);
    w.name(changerName, UserNameFieldLength);
    return w.finish();
}

uint32_t buildChangePrimaryRecord(uint8_t* out, uint8_t takeoverKind, const char* primaryName) {
    RecordWriter w(out, LOG_SDS, SDS_CHANGE_PRIMARY);
    w.u8(takeoverKind);
    w.name(primaryName, UserNameFieldLength);
    return w.finish();
}

uint32_t buildStopTrackingRecord(uint8_t* out, uint32_t subrole, uint32_t reason) {
    RecordWriter w(out, LOG_SDS, SDS_STOP_TRACKING);
    w.u32(subrole);
    w.u32(reason);
    return w.finish();
}

uint32_t buildRpsActionRecord(uint8_t* out, uint32_t action) {
    RecordWriter w(out, LOG_SDS, SDS_RPS_ACTION);
    w.u32(action);
    return w.finish();
}

uint32_t buildCustomDataRecord(uint8_t* out, uint8_t subtype, const char* firstName,
                               const char* secondName, const void* parameter,
                               uint32_t parameterLength) {
    RecordWriter w(out, LOG_CUSTOM, subtype);
    w.u32(RecordWriter::textLength(firstName));
    w.u32(RecordWriter::textLength(secondName));
    w.u32(parameterLength);
    w.text(firstName);
    w.text(secondName);
    w.bytes(parameter, parameterLength);
    w.u8(0);
    return w.finish();
}

uint32_t buildCallbackPayloadRecord(uint8_t* out, uint8_t subtype, uint32_t id,
                                    const char* payload) {
    RecordWriter w(out, LOG_CUSTOM, subtype);
    w.u32(id);
    w.text(payload);
    return w.finish();
}

// ---- checksum and bounds ---------------------------------------------------------

uint32_t foldAuditChecksum(uint32_t running, const void* data, uint32_t length) {
    unsigned n = length;
    unsigned crc = running;
    return cmpCRC32(data, &n, &crc);
}

uint32_t computeAuditChecksum(const uint8_t* record) {
    uint32_t length = AuditRecord::at(record)->getLength();
    return finishAuditChecksum(foldAuditChecksum(AuditChecksumSeed, record, length));
}

void setAuditChecksum(uint8_t* record) {
    uint32_t length = AuditRecord::at(record)->getLength();
    le::putU32(record + length, computeAuditChecksum(record));
}

namespace {
constexpr uint8_t DurableMarkMagic[4] = {'J', 'D', 'M', 'K'};
uint32_t durableMarkChecksum(const uint8_t* p) {
    return finishAuditChecksum(
        foldAuditChecksum(AuditChecksumSeed, p, DurableMarkOffset::Checksum));
}
} // namespace

void putDurableMark(uint8_t* p, uint32_t journalNumber, uint64_t createTime,
                    uint32_t durableThrough) {
    std::memcpy(p + DurableMarkOffset::Magic, DurableMarkMagic, 4);
    le::putU32(p + DurableMarkOffset::Journal, journalNumber);
    le::putU64(p + DurableMarkOffset::CreateTime, createTime);
    le::putU32(p + DurableMarkOffset::Through, durableThrough);
    le::putU32(p + DurableMarkOffset::Checksum, durableMarkChecksum(p));
}

uint32_t readDurableMark(const uint8_t* p, uint32_t journalNumber, uint64_t createTime) {
    if (std::memcmp(p + DurableMarkOffset::Magic, DurableMarkMagic, 4) != 0) return 0;
    if (le::getU32(p + DurableMarkOffset::Journal) != journalNumber ||
        le::getU64(p + DurableMarkOffset::CreateTime) != createTime)
        return 0;
    if (le::getU32(p + DurableMarkOffset::Checksum) != durableMarkChecksum(p)) return 0;
    return le::getU32(p + DurableMarkOffset::Through);
}

bool checkAuditChecksum(const uint8_t* record) {
    uint32_t length = AuditRecord::at(record)->getLength();
    return le::getU32(record + length) == computeAuditChecksum(record);
}

int checkRecordFrame(const uint8_t* header, uint32_t offset, uint64_t fileLength,
                     uint32_t journalNumber, bool withChecksum, uint32_t& extent) {
    extent = 0;
    const AuditRecord* rec = AuditRecord::at(header);
    if (!rec->isRecord()) return DB_ERR_INVALID_JOURNAL_RECORD;
    uint32_t length = rec->getLength();
    if (length < MinAuditRecordLength || length > MaxAuditRecordLength)
        return DB_ERR_INVALID_JOURNAL_RECORD;
    KomLSN next = rec->getNextLSN();
    if (journalNumber != 0 && next.number != journalNumber) return DB_ERR_INVALID_JOURNAL_RECORD;
    if (next.offset <= offset) return DB_ERR_INVALID_JOURNAL_RECORD;
    uint64_t distance = uint64_t(next.offset) - offset;
    uint64_t least = uint64_t(length) + (withChecksum ? AuditChecksumLength : 0);
    if (distance < least || distance > least + MaxAuditRecordFill)
        return DB_ERR_INVALID_JOURNAL_RECORD;
    if (uint64_t(offset) + distance > fileLength) return DB_ERR_INVALID_JOURNAL_RECORD;
    extent = uint32_t(distance);
    return 0;
}

int verifyRecord(const uint8_t* record, uint32_t available, uint32_t offset,
                 uint32_t journalNumber, bool withChecksum) {
    if (available < AuditHeaderLength) return DB_ERR_INVALID_JOURNAL_RECORD;
    const AuditRecord* rec = AuditRecord::at(record);
    uint32_t extent = 0;
    // The fill after the checksum word need not be present: bound the frame
    // by what the record itself needs.
    uint32_t length = rec->getLength();
    uint64_t needed = uint64_t(length) + (withChecksum ? AuditChecksumLength : 0);
    if (needed > available) return DB_ERR_INVALID_JOURNAL_RECORD;
    int rc = checkRecordFrame(record, offset, ~uint64_t(0), journalNumber, withChecksum, extent);
    if (rc) return rc;
    KomLSN self = rec->getThisLSN();
    if (self.offset != offset || (journalNumber != 0 && self.number != journalNumber))
        return DB_ERR_INVALID_JOURNAL_RECORD;
    if (withChecksum && !checkAuditChecksum(record)) return DB_ERR_HEADER_CHECKSUM;
    return 0;
}

RecordSearch findValidRecord(const uint8_t* bytes, uint32_t available, uint32_t baseOffset,
                             uint64_t fileLength, uint32_t journalNumber, uint64_t afterSerial,
                             uint32_t& position) {
    for (uint32_t i = 0; i + 4 <= available; ++i) {
        if (bytes[i] != 0xAB || !isRecordStart(bytes + i)) continue;
        uint32_t offset = baseOffset + i;
        if (available - i < AuditHeaderLength) {
            position = offset;
            return RecordSearch::Incomplete;
        }
        const uint8_t* p = bytes + i;
        const AuditRecord* rec = AuditRecord::at(p);
        uint32_t extent = 0;
        if (checkRecordFrame(p, offset, fileLength, journalNumber, true, extent) != 0) continue;
        KomLSN self = rec->getThisLSN();
        if (self.offset != offset || (journalNumber != 0 && self.number != journalNumber))
            continue;
        if (rec->getSerialNumber() <= afterSerial) continue;
        if (uint64_t(rec->getLength()) + AuditChecksumLength > available - i) {
            position = offset;
            return RecordSearch::Incomplete;
        }
        if (checkAuditChecksum(p)) {
            position = offset;
            return RecordSearch::Found;
        }
    }
    return RecordSearch::None;
}

} // namespace zev
