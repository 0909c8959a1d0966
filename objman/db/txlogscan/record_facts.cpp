#include "record_facts.h"

#include "db_errors.h"
#include "dsk_object_id.h"
#include "files/db_record.h"

namespace kji {

using namespace zev;

namespace {

bool changesStoredObject(uint8_t subtype) {
    switch (subtype) {
    case UPD_CREATE:
    case UPD_DELETE:
    case UPD_AFTER:
    case UPD_BEFORE:
    case UPD_UNDELETE:
    case UPD_DELTA:
    case UPD_R_DELTA:
    case UPD_BI_DELTA:
    case UPD_BIR_DELTA:
    case UPD_CB_DELTA:
    case UPD_CBR_DELTA:
        return true;
    default:
        return false;
    }
}

// A stored record image: its tag gives exactly the bytes present, its type
// holds an identifier, and the identifier and edition lie inside it.
bool isWholeImage(const uint8_t* image, uint32_t length) {
    if (length < RecordOverhead || recordLength(image) != length) return false;
    if (!isObjectSpaceType(recordType(image))) return false;
    return getRecordOid(image) + DskObjectIdLength <= length;
}

} // namespace

int operationOf(const AuditRecord* record) {
    const uint8_t type = record->getType();
    if (type != LOG_UPDATE && type != LOG_COMPENSATION) return OpNone;
    if (record->getLength() < UpdateHeaderLength || !changesStoredObject(record->getSubtype()))
        return OpNone;
    const uint32_t kind = record->getUpdateKind();
    if (kind > 0xFF) return OpNone;
    switch (DbRecordType(liveFormOf(uint8_t(kind)))) {
    case DbRecordType::Object:
        return OpObject;
    case DbRecordType::Blob:
    case DbRecordType::BlobSegment:
        return OpBlob;
    case DbRecordType::CollectionBlock:
        return OpCollectionBlock;
    case DbRecordType::CollectionHeader:
        return OpCollectionHeader;
    default:
        return OpNone;
    }
}

int readObjectChange(const AuditRecord* record, ObjectChange& change) {
    change = ObjectChange{};
    const UpdateFields fields = record->getUpdateFields();
    change.subtype = fields.subtype;
    change.kind = liveFormOf(uint8_t(fields.kind));
    change.fileNumber = fields.fileNumber;
    change.fileAddress = fields.fileAddress;
    const uint8_t* data = record->getUpdateData();
    const uint32_t length = record->getUpdateDataLength();
    switch (change.subtype) {
    case UPD_CREATE:
        if (length <= CreateImageOffset) return DB_ERR_HEADER_CHECKSUM;
        change.image = data + CreateImageOffset;
        change.imageLength = length - CreateImageOffset;
        break;
    case UPD_AFTER:
    case UPD_BEFORE:
        if (length == 0) return DB_ERR_HEADER_CHECKSUM;
        change.image = data;
        change.imageLength = length;
        break;
    case UPD_DELETE:
    case UPD_UNDELETE:
        if (length < OidKeyLength) return DB_ERR_HEADER_CHECKSUM;
        change.key = data;
        change.image = data + OidKeyLength;
        change.imageLength = length - OidKeyLength;
        if (change.imageLength == 0) change.image = nullptr; // a compensated create
        break;
    default: {
        const bool collectionBlock =
            change.subtype == UPD_CB_DELTA || change.subtype == UPD_CBR_DELTA;
        const uint32_t prefix = collectionBlock ? CbDeltaPrefixLength : DeltaPrefixLength;
        if (length < prefix) return DB_ERR_HEADER_CHECKSUM;
        change.delta = true;
        change.header = DeltaHeader::decode(data);
        if (change.header.length > length - prefix) return DB_ERR_HEADER_CHECKSUM;
        change.deltaOid = data + DeltaPrefixOidOffset;
        change.deltaBytes = data + prefix;
        change.fullDelta = change.subtype != UPD_BI_DELTA && change.subtype != UPD_BIR_DELTA;
        if (change.fullDelta) {
            change.entries = change.deltaBytes;
            change.entriesLength = change.header.length;
        } else {
            const uint32_t before = change.header.beforeLength;
            if (before > change.header.length) return DB_ERR_HEADER_CHECKSUM;
            if (!isWholeImage(change.deltaBytes, before)) return DB_ERR_HEADER_CHECKSUM;
            change.storedBefore = change.deltaBytes;
            change.storedBeforeLength = before;
            change.entries = change.deltaBytes + before;
            change.entriesLength = change.header.length - before;
        }
        return 0;
    }
    }
    if (change.image && !isWholeImage(change.image, change.imageLength))
        return DB_ERR_HEADER_CHECKSUM;
    return 0;
}

int readRecordFacts(const AuditRecord* record, RecordFacts& facts) {
    facts = RecordFacts{};
    facts.type = record->getType();
    facts.operation = operationOf(record);
    if (facts.operation == OpNone) {
        if (facts.type == LOG_EVENT && record->getSubtype() == EVENT_CAUSE_EVENT) {
            if (record->getLength() < CauseEventOffset::EventType) return DB_ERR_HEADER_CHECKSUM;
            facts.object = le::getDskObjectId(record->bytes() + CauseEventOffset::Target);
        }
        return 0;
    }
    ObjectChange change;
    if (int rc = readObjectChange(record, change)) return rc;
    if (change.delta) {
        facts.object = le::getDskObjectId(change.deltaOid);
    } else if (change.key) {
        const OidKey key = le::getOidKey(change.key);
        facts.object = DskObjectId{key.classId, key.instId, key.parClassId, key.subLevel,
                                   key.subId, 0};
        if (change.image) facts.object.edition = getRecordObjectId(change.image).edition;
    } else {
        facts.object = getRecordObjectId(change.image);
    }
    const bool subObject = facts.operation == OpBlob || facts.operation == OpCollectionBlock;
    facts.testedClass = classNumberOf(subObject ? facts.object.parClassId : facts.object.classId);
    if (facts.operation == OpCollectionBlock || facts.operation == OpCollectionHeader) {
        facts.ownerClass = classNumberOf(facts.object.parClassId);
        facts.collectionClass = classNumberOf(facts.object.classId);
    }
    return 0;
}

int imageEdition(const uint8_t* image, uint32_t length, uint32_t& edition) {
    edition = 0;
    if (!image || length == 0 || !isObjectSpaceType(recordType(image))) return 0;
    const uint32_t at = getRecordEditionOffset(recordType(image));
    if (at + 4 > length) return DB_ERR_HEADER_CHECKSUM;
    edition = le::getU32(image + at);
    return 0;
}

} // namespace kji
