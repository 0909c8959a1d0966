#include "files/db_record.h"

#include <cstdio>

#include "base/db_msg_log.h"
#include "db_errors.h"
#include "dsk_object_id.h"
#include "oid_formatter.h"

namespace zev {

void setClosingTag(void* record) {
    uint8_t* p = static_cast<uint8_t*>(record);
    uint32_t length = recordLength(p);
    p[length - 5] = p[0];
    le::putU32(p + length - 4, length);
}

bool recordImageMap(uint8_t type, RecordImageMap& map) {
    switch (liveFormOf(type)) {
    case uint8_t(DbRecordType::Object):
        map = {9, 5};
        return true;
    case uint8_t(DbRecordType::Blob):
        map = {27, 17};
        return true;
    case uint8_t(DbRecordType::CollectionHeader):
        map = {23, 5};
        return true;
    case uint8_t(DbRecordType::CollectionBlock):
        map = {27, 5};
        return true;
    default:
        return false;
    }
}

uint32_t computeImageChecksum(const void* image, uint32_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(image);
    uint32_t sum = ChecksumSeed;
    uint32_t words = n / 4;
    for (uint32_t i = 0; i < words; ++i) sum ^= le::getU32(p + 4 * i);
    for (uint32_t i = words * 4; i < n; ++i) sum ^= p[i];
    return sum;
}

void setRecordChecksum(void* record) {
    uint8_t* p = static_cast<uint8_t*>(record);
    uint32_t length = recordLength(p);
    uint32_t sum = computeImageChecksum(p, length - 5);
    p[length - 5] = ChecksumMarker;
    le::putU32(p + length - 4, sum);
}

namespace {

DskObjectId loadObjectId(const uint8_t* p);

// The identifier text of an object-space record, or "" for other types (and
// for records too short to hold one). Formatted as " <oid>" so that the
// lines read "... in Object image [2112.7:1]: ...".
const char* oidTextOf(const uint8_t* record, uint32_t length, OidFormatter& formatter,
                      char* out, size_t size) {
    out[0] = 0;
    uint8_t type = record[0];
    if (!isObjectSpaceType(type)) return out;
    uint32_t at = getRecordOidOffset(type);
    if (length < at + sizeof(DskObjectId)) return out;
    DskObjectId oid = loadObjectId(record + at);
    std::snprintf(out, size, " %s", formatter.formatOid(oid));
    return out;
}

} // namespace

int verifyImageChecksum(const void* record) {
    const uint8_t* p = static_cast<const uint8_t*>(record);
    uint32_t length = recordLength(p);
    OidFormatter formatter;
    char oidText[80];
    if (length >= RecordOverhead && p[length - 5] == ChecksumMarker) {
        uint32_t stored = le::getU32(p + length - 4);
        uint32_t computed = computeImageChecksum(p, length - 5);
        if (stored == computed) return 0;
        ZevLog.logMessage("*** Checksum error in %s image%s: stored crc=0x%08x, computed "
                          "crc=0x%08x ***",
                          recordTypeName(p[0]),
                          oidTextOf(p, length, formatter, oidText, sizeof oidText), stored,
                          computed);
        return DB_ERR_RECORD_CHECKSUM;
    }
    ZevLog.logMessage("*** Invalid or missing checksum in %s image%s ***", recordTypeName(p[0]),
                      oidTextOf(p, length, formatter, oidText, sizeof oidText));
    return DB_ERR_RECORD_CHECKSUM;
}

bool hasConsistentTrailer(const void* record) {
    const uint8_t* p = static_cast<const uint8_t*>(record);
    uint32_t length = recordLength(p);
    if (length < RecordOverhead) return false;
    uint8_t closing = p[length - 5];
    if (closing == ChecksumMarker) return true;
    bool typeMatches = closing == p[0] || (isDeletedForm(p[0]) && closing == liveFormOf(p[0]));
    return typeMatches && le::getU32(p + length - 4) == length;
}

uint32_t getRecordOidOffset(uint8_t type) {
    switch (type) {
    case 1:
    case 209:
        return recoff::ObjectOid;
    case 2:
    case 210:
        return recoff::BlobOid;
    case 4:
    case 212:
        return recoff::CollHeaderOid;
    case 5:
    case 213:
        return recoff::CollBlockOid;
    default:
        return recoff::OtherOid;
    }
}

uint32_t getRecordOid(const void* record) { return getRecordOidOffset(recordType(record)); }

uint32_t getRecordEditionOffset(uint8_t type) {
    switch (liveFormOf(type)) {
    case uint8_t(DbRecordType::Object):
        return recoff::ObjectEdition;
    case uint8_t(DbRecordType::CollectionHeader):
        return recoff::CollHeaderEdition;
    case uint8_t(DbRecordType::CollectionBlock):
        return recoff::CollBlockEdition;
    case uint8_t(DbRecordType::Blob):
        return recoff::BlobEdition;
    default:
        return recoff::OtherEdition;
    }
}

namespace {

// The 14 stored bytes of an identifier: u16 class, u32 instance, u16 parent
// class, u8 sub-level, u8 sub-id, u32 edition.
DskObjectId loadObjectId(const uint8_t* p) {
    DskObjectId oid;
    oid.classId = le::getU16(p);
    oid.instId = le::getU32(p + 2);
    oid.parClassId = le::getU16(p + 6);
    oid.subLevel = p[8];
    oid.subId = p[9];
    oid.edition = le::getU32(p + 10);
    return oid;
}

} // namespace

DskObjectId getRecordObjectId(const void* record) {
    return loadObjectId(static_cast<const uint8_t*>(record) + getRecordOid(record));
}

DbRecordType recordTypeOfOid(const DskObjectId& oid) {
    if (classNumberOf(oid.parClassId) == 0) return DbRecordType::Object;
    if (classNumberOf(oid.classId) == 0) return DbRecordType::Blob;
    return oid.subLevel != 0 ? DbRecordType::CollectionHeader : DbRecordType::CollectionBlock;
}

const char* recordTypeName(uint8_t type) {
    switch (type) {
    case 1:
        return "Object";
    case 2:
        return "Blob";
    case 3:
        return "Blob segment";
    case 4:
        return "Collection header";
    case 5:
        return "Collection block";
    case 16:
        return "Object index block";
    case 17:
        return "Subobject index block";
    case 18:
        return "Version index block";
    case 19:
        return "FreeSpace index block";
    case 20:
        return "Lock index block";
    case 21:
        return "ObjectState index block";
    case 192:
        return "Avail object space";
    case 193:
        return "Avail index space";
    case 209:
        return "Deleted Object";
    case 210:
        return "Deleted Blob";
    case 211:
        return "Deleted Blob segment";
    case 212:
        return "Deleted Collection header";
    case 213:
        return "Deleted Collection block";
    default: {
        // One buffer per thread: the text stays valid until this thread's
        // next invalid-type name.
        static thread_local char invalid[24];
        std::snprintf(invalid, sizeof invalid, "invalid type: 0x%02X", unsigned(type));
        return invalid;
    }
    }
}

} // namespace zev
