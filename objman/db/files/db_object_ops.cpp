// Record-level object operations of a DbFile: create, update and delete of
// objects, collection headers, collection blocks and large objects, each
// change journalled through the auditor before its record is released.
#include <cstring>

#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "cache/cache_mgr.h"
#include "cache/db_buffer.h"
#include "db_errors.h"
#include "files/db_file.h"
#include "journal/auditor.h"
#include "journal/delta_image.h"
#include "journal/journal_records.h"
#include "journal/transaction_table.h"
#include "komdb_heap.h"
#include "kos_assert.h"
#include "kos_services.h"
#include "oid_formatter.h"

namespace zev {

namespace {

constexpr uint32_t EditionWrap = 0x7FFFFFFF;
constexpr uint8_t FlagsCreate = AUDIT_REDO | AUDIT_UNDO;
constexpr uint8_t FlagsReplace = AUDIT_REDO | AUDIT_UNDO | AUDIT_REPLACE;

ShortDskObjectId shortOf(const DskObjectId& oid) {
    return ShortDskObjectId{oid.classId, oid.instId};
}

OidKey keyOf(const DskObjectId& oid) {
    return OidKey{oid.classId, oid.instId, oid.parClassId, oid.subLevel, oid.subId};
}

DskObjectId oidOf(const OidKey& key, uint32_t edition) {
    return DskObjectId{key.classId, key.instId, key.parClassId, key.subLevel, key.subId, edition};
}

uint8_t code(DbRecordType type) {
    return uint8_t(type);
}

void refuseBlob(DbRecordType objectType) {
    if (objectType == DbRecordType::Blob)
        kosAssertFail("Precondition contract violated", "objectType != Blob", KELP_MODULE, __FILE__,
                      __LINE__);
}

// A heap block freed on scope exit.
class HeapBlock {
public:
    explicit HeapBlock(uint32_t size) : _p(static_cast<uint8_t*>(heap().alloc(size, false))) {}
    ~HeapBlock() {
        if (_p) heap().free(_p);
    }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    uint8_t* get() const { return _p; }

private:
    uint8_t* _p;
};

// The public forms: object-space lock while a reorganisation target is
// attached, "DB_File" for reading, the do step, then the same operation on
// the target.
template <class Do, class Dual> int runPublic(DbFile& file, Do doStep, Dual dual) {
    DbFile* target = file.getReorgTarget();
    ThreadMutex__& space = file.getObjectSpaceMutex();
    if (target) space.acquire();
    GroupLock2__& lock = file.getWriterLock();
    lock.acquireReadLock();
    bool readLocked = true;
    int rc = doStep(readLocked);
    if (rc == 0 && target) rc = dual(*target);
    if (readLocked) lock.relinquishReadLock();
    if (target) space.relinquish();
    return rc;
}

// Fills a new Blob (blob) or segment record after its tag: the next link, the
// head (the Blob's image size, the image's flags and identifier, which lead
// the image), then the chunk, zero-padded to room.
void fillLobRecord(uint8_t* record, bool blob, uint64_t next, uint32_t size, const uint8_t* image,
                   const uint8_t* chunkData, uint32_t chunk, uint32_t room) {
    le::putU64(record + recoff::BlobNextSegment, next);
    uint32_t at;
    if (blob) {
        le::putU32(record + recoff::BlobImageSize, size);
        std::memcpy(record + recoff::BlobFlags, image, 2);
        std::memcpy(record + recoff::BlobOid, image + 2, DskObjectIdLength);
        at = recoff::BlobData;
    } else {
        std::memcpy(record + recoff::SegmentOid, image + 2, DskObjectIdLength);
        at = recoff::SegmentData;
    }
    std::memcpy(record + at, chunkData, chunk);
    std::memset(record + at + chunk, 0, room - chunk);
}

} // namespace

// ---- Copy steps

int copyNewImage(DbMsgLog&, uint8_t* record, const ObjectImage& image) {
    std::memcpy(record + objsize::Tag, image.bytes, image.length);
    return 0;
}

int checkAndCopyUpdateImage(DbMsgLog& log, uint8_t* record, const ObjectImage& image) {
    const uint8_t type = recordType(record);
    const uint8_t* stored = record + getRecordOidOffset(type);
    uint8_t requested[OidKeyLength];
    le::putOidKey(requested, keyOf(*image.oid));
    if (std::memcmp(stored, requested, OidKeyLength) != 0) {
        OidFormatter want, found;
        DskObjectId foundOid = getRecordObjectId(record);
        log.logMessage("OID mismatch, requested oid=%s, found oid=%s", want.formatOid(*image.oid),
                       found.formatOid(foundOid));
        return DB_ERR_RECORD_OID_MISMATCH;
    }
    const uint32_t e = le::getU32(record + getRecordEditionOffset(type));
    const uint32_t n = image.oid->edition;
    if (e > n && e - n < EditionWrap) {
        OidFormatter f;
        log.logMessage("Client Node edition out of date for object: %s, server edition=%d, "
                       "client edition=%d",
                       f.formatOid(*image.oid), int(e), int(n));
        return DB_ERR_EDITION_OUT_OF_DATE;
    }
    if (e > 1 && e == n) {
        OidFormatter f;
        log.logMessage("*** Invalid update ***");
        log.logMessage("Attempt to update object: %s without incrementing edition=%d ",
                       f.formatOid(*image.oid), int(e));
        return DB_ERR_EDITION_OUT_OF_DATE;
    }
    std::memcpy(record + objsize::Tag, image.bytes, image.length);
    return 0;
}

// ---- State

bool DbFile::isJournalled(DbUser* user) const {
    return user && user->getFlag(DbUser::Audit) && getAuditor() != nullptr;
}

void DbFile::deltaBufferFailure(int step) {
    if (_context) _context->fatalError("DbFile::_auditUpdateBefore", DB_ERR_NO_MEMORY, step);
    kosAssertFail("Assertion failed", "delta image buffer", KELP_MODULE, __FILE__, step);
}

bool DbFile::isWriter() const {
    uint32_t writer = getWriteLockThreadId();
    return writer != 0 && writer == kosGetCurrentThreadId();
}

int DbFile::indexGet(DbUser* user, const DskObjectId& oid, DbRecordType type,
                     DbRecordAddress& address) {
    if (type == DbRecordType::Object) return objIndexGet(user, shortOf(oid), address);
    return subObjIndexGet(user, keyOf(oid), address);
}

// ---- Record steps

int DbFile::_allocateRecord(DbUser* user, DbRecordType type, DbRecordAddress& address,
                            uint32_t length, uint8_t*& record, bool& fromEnd) {
    record = nullptr;
    int end = 0;
    int rc = getSpace(user, address, length, end);
    if (rc) return rc;
    fromEnd = end != 0;
    CacheMgr* cache = getCacheMgr();
    void* image = nullptr;
    rc = fromEnd ? cache->allocateRecord(code(type), address, length, image)
                 : cache->createRecord(code(type), address, length, image);
    if (rc) {
        if (fromEnd && isJournalled(user)) {
            // Undo gives the end-of-file space back.
            uint8_t data[AllocateDataLength] = {};
            data[0] = 1;
            getAuditor()->auditUpdate({.tran = user->getTransaction(),
                                       .subtype = UPD_ALLOCATE,
                                       .kind = code(type),
                                       .fileNumber = _fileNumber,
                                       .fileAddress = address.offset,
                                       .data1 = data,
                                       .length1 = AllocateDataLength,
                                       .flags = AUDIT_UNDO},
                                      nullptr);
        }
        return rc;
    }
    if (isJournalled(user) || (user && isJournalledWithoutUser())) {
        rc = cache->markRecordUpdated(user->getTransaction(), image, OS_Created, KomLSN());
        if (rc) {
            cache->unpinRecord(image);
            return rc;
        }
    }
    record = static_cast<uint8_t*>(image);
    return 0;
}

int DbFile::_commitNewRecord(DbUser* user, const DbRecordAddress& address, uint8_t* record,
                             bool fromEnd, bool replacing, const KomLSN& position) {
    setRecordChecksum(record);
    CacheMgr* cache = getCacheMgr();
    if (!isJournalled(user)) {
        cache->unpinModified(record);
        return 0;
    }
    const uint32_t length = recordLength(record);
    const uint8_t option = fromEnd ? 1 : 0;
    KomLSN lsn;
    getAuditor()->auditUpdate({.tran = user->getTransaction(),
                               .subtype = UPD_CREATE,
                               .kind = recordType(record),
                               .fileNumber = _fileNumber,
                               .fileAddress = address.offset,
                               .data1 = &option,
                               .length1 = 1,
                               .data2 = record,
                               .length2 = length,
                               .priorLength = length,
                               .flags = replacing ? FlagsReplace : FlagsCreate},
                              &lsn);
    cache->unpinModifiedWithState(record, replacing ? OS_Recreated : OS_Created,
                                  replacing ? position : lsn);
    return 0;
}

int DbFile::_getRecordForUpdate(DbUser* user, DbRecordType type, const DskObjectId& oid,
                                const DbRecordAddress& address, uint8_t*& record, uint32_t length,
                                const uint8_t* newHeader, uint32_t newHeaderLength,
                                const uint8_t* newData, uint32_t newDataLength) {
    (void)oid;
    record = nullptr;
    CacheMgr* cache = getCacheMgr();
    void* image = nullptr;
    int rc = cache->getRecordForUpdate(code(type), address, length, image);
    if (rc) return rc;
    uint8_t* r = static_cast<uint8_t*>(image);
    KomLSN position;
    bool mark = false;
    if (isJournalled(user)) {
        position = _auditUpdateBefore(user, type, address, r, newHeader, newHeaderLength, newData,
                                      newDataLength);
        mark = true;
    } else if (user && isJournalledWithoutUser()) {
        position = user->getTransaction()->getLastLSN();
        mark = true;
    }
    if (mark) {
        rc = cache->markRecordUpdated(user->getTransaction(), r, OS_Updated, position);
        if (rc) {
            cache->unpinRecord(r);
            return rc;
        }
    }
    record = r;
    return 0;
}

void DbFile::_commitUpdatedRecord(DbUser* user, const DbRecordAddress& address, uint8_t* record) {
    setRecordChecksum(record);
    Auditor* auditor = getAuditor();
    if (isJournalled(user) && !auditor->isDeltaLogging()) {
        const uint32_t length = recordLength(record);
        auditor->auditUpdate({.tran = user->getTransaction(),
                              .subtype = UPD_AFTER,
                              .kind = recordType(record),
                              .fileNumber = _fileNumber,
                              .fileAddress = address.offset,
                              .data1 = record,
                              .length1 = length,
                              .priorLength = length,
                              .flags = AUDIT_REDO},
                             nullptr);
    }
    getCacheMgr()->unpinModified(record);
}

int DbFile::_deleteRecord(DbUser* user, DbRecordType type, const DbRecordAddress& address,
                          uint32_t length, bool replacing, KomLSN& position) {
    CacheMgr* cache = getCacheMgr();
    void* image = nullptr;
    int rc = cache->getRecordForUpdate(code(type), address, length, image);
    if (rc) return rc;
    uint8_t* r = static_cast<uint8_t*>(image);
    const uint32_t d = recordLength(r);
    const bool journalled = isJournalled(user);
    int first = 0;
    if (journalled) {
        getAuditor()->auditUpdate({.tran = user->getTransaction(),
                                   .subtype = UPD_DELETE,
                                   .kind = code(type),
                                   .fileNumber = _fileNumber,
                                   .fileAddress = address.offset,
                                   .data1 = r + getRecordOid(r),
                                   .length1 = OidKeyLength,
                                   .data2 = r,
                                   .length2 = d,
                                   .priorLength = d,
                                   .flags = replacing ? FlagsReplace : FlagsCreate},
                                  &position);
        first = cache->markRecordUpdated(user->getTransaction(), r, OS_Deleted, position);
        if (first == 0 && !user->getFlag(DbUser::CommitStarted)) first = cache->saveRecordState(r);
    } else if (user && isJournalledWithoutUser()) {
        position = user->getTransaction()->getLastLSN();
        first = cache->markRecordUpdated(user->getTransaction(), r, OS_Deleted, position);
        if (first == 0) first = cache->saveRecordState(r);
    }
    if (isDeletedTagging()) {
        r[0] = uint8_t(r[0] | DeletedFormBits);
        setRecordChecksum(r);
    } else {
        const uint8_t avail = code(DbRecordType::AvailObjectSpace);
        r[0] = avail;
        setRecordTag(r + d - RecordTagSize, avail, d);
    }
    // Released before the space can be handed to anyone else.
    cache->unpinModified(r);
    if (journalled) {
        user->getPendingFree().add(PendingFree{address, d});
    } else {
        rc = returnSpace(user, address, d);
        if (first == 0) first = rc;
    }
    return first;
}

KomLSN DbFile::_auditUpdateBefore(DbUser* user, DbRecordType type, const DbRecordAddress& address,
                                  const uint8_t* record, const uint8_t* newHeader,
                                  uint32_t newHeaderLength, const uint8_t* newData,
                                  uint32_t newDataLength) {
    Auditor* auditor = getAuditor();
    Transaction* tran = user->getTransaction();
    const uint32_t length = recordLength(record);
    KomLSN lsn;
    if (!auditor->isDeltaLogging()) {
        auditor->auditUpdate({.tran = tran,
                              .subtype = UPD_BEFORE,
                              .kind = code(type),
                              .fileNumber = _fileNumber,
                              .fileAddress = address.offset,
                              .data1 = record,
                              .length1 = length,
                              .priorLength = length,
                              .flags = AUDIT_UNDO},
                             &lsn);
        return lsn;
    }
    const bool cbDelta = type == DbRecordType::CollectionBlock &&
                         (!_context || _context->isCollBlockDeltaAuditing());
    if (cbDelta) {
        KOS_ASSERT_AT(newHeaderLength == 0, "newHdrLength == 0", __FILE__);
        const uint32_t size = CbDeltaPrefixLength + length + newDataLength + deltaOverhead();
        HeapBlock buffer(size);
        if (!buffer.get()) deltaBufferFailure(1198);
        uint8_t* p = buffer.get();
        DeltaHeader header;
        buildDelta(p + CbDeltaPrefixLength, size - CbDeltaPrefixLength, header, record, length,
                   newData, newDataLength);
        header.encode(p);
        std::memcpy(p + DeltaHeader::StoredSize, record + recoff::CollBlockOid, DskObjectIdLength);
        std::memcpy(p + CbDeltaPrefixCollectionOffset, record + recoff::CollBlockOwnerKey,
                    OidKeyLength);
        auditor->auditUpdate({.tran = tran,
                              .subtype = UPD_CB_DELTA,
                              .kind = code(type),
                              .fileNumber = _fileNumber,
                              .fileAddress = address.offset,
                              .data1 = p,
                              .length1 = CbDeltaPrefixLength + header.length,
                              .priorLength = length,
                              .flags = FlagsCreate},
                             &lsn);
        return lsn;
    }
    // The after image keeps the record's length: bytes beyond the new data
    // (the unused room of a large-object record) stay as they are.
    const uint32_t dataLength = length - RecordOverhead;
    const uint32_t newLength = newHeaderLength + newDataLength;
    const uint32_t tail = newLength < dataLength ? dataLength - newLength : 0;
    const uint32_t bodyLength = newDataLength + tail;
    const uint32_t size = DeltaPrefixLength + length + newHeaderLength + bodyLength + 24;
    HeapBlock buffer(size);
    HeapBlock padded(tail ? bodyLength : 1);
    if (!buffer.get() || !padded.get()) deltaBufferFailure(1198);
    uint8_t* p = buffer.get();
    const uint8_t* body = newData;
    if (tail) {
        if (newDataLength) std::memcpy(padded.get(), newData, newDataLength);
        std::memcpy(padded.get() + newDataLength, record + RecordTagSize + newLength, tail);
        body = padded.get();
    }
    DeltaHeader header;
    buildBiDelta(p + DeltaPrefixLength, size - DeltaPrefixLength, header, record, length, newHeader,
                 newHeaderLength, body, bodyLength);
    header.encode(p);
    std::memcpy(p + DeltaPrefixOidOffset, record + getRecordOid(record), DskObjectIdLength);
    auditor->auditUpdate({.tran = tran,
                          .subtype = UPD_BI_DELTA,
                          .kind = code(type),
                          .fileNumber = _fileNumber,
                          .fileAddress = address.offset,
                          .data1 = p,
                          .length1 = DeltaPrefixLength + header.length,
                          .priorLength = length,
                          .flags = FlagsCreate},
                         &lsn);
    return lsn;
}

KomLSN DbFile::_auditBlobNextSegmentUpdate(DbUser* user, const DbRecordAddress& address,
                                           const uint8_t* record, uint64_t newNext) {
    // A full delta of the 8-byte link alone: the link is the first data
    // word of the record, so the record's head read as an 18-byte image
    // (tag, link, tag) is the before image, and the entries' offsets are
    // the record's own.
    constexpr uint32_t LinkLength = 8;
    constexpr uint32_t LinkImageLength = LinkLength + RecordOverhead;
    static_assert(recoff::BlobNextSegment == RecordTagSize);
    constexpr uint32_t DeltaRoom = LinkImageLength + LinkLength + 18; // full-delta room
    uint8_t data[DeltaPrefixLength + DeltaRoom];
    uint8_t link[LinkLength];
    le::putU64(link, newNext);
    DeltaHeader header;
    buildDelta(data + DeltaPrefixLength, DeltaRoom, header, record, LinkImageLength, link,
               LinkLength);
    header.encode(data);
    std::memcpy(data + DeltaPrefixOidOffset, record + getRecordOid(record), DskObjectIdLength);
    KomLSN lsn;
    getAuditor()->auditUpdate({.tran = user->getTransaction(),
                               .subtype = UPD_DELTA,
                               .kind = recordType(record),
                               .fileNumber = _fileNumber,
                               .fileAddress = address.offset,
                               .data1 = data,
                               .length1 = DeltaPrefixLength + header.length,
                               .priorLength = recordLength(record),
                               .flags = FlagsCreate},
                              &lsn);
    return lsn;
}

// ---- Objects, collection headers and collection blocks

int DbFile::doCreateObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                           uint32_t imageLength, ObjectCopyStep copy, const ObjectImage& image) {
    refuseBlob(objectType);
    DbRecordAddress address;
    uint8_t* record = nullptr;
    bool fromEnd = false;
    int rc =
        _allocateRecord(user, objectType, address, imageLength + RecordOverhead, record, fromEnd);
    if (rc) {
        log().logObjectError("DbFile::doCreateObject ", oid, rc, 219);
        return rc;
    }
    rc = copy(log(), record, image);
    if (rc) {
        getCacheMgr()->unpinRecord(record);
        log().logObjectError("DbFile::doCreateObject ", oid, rc, 235);
        return rc;
    }
    _commitNewRecord(user, address, record, fromEnd, false, KomLSN());
    rc = objectType == DbRecordType::Object ? objIndexPut(user, shortOf(oid), address)
                                            : subObjIndexPut(user, keyOf(oid), address);
    if (rc) {
        // Not reachable: the record goes again (an identifier already
        // present keeps its own record).
        KomLSN position;
        _deleteRecord(user, objectType, address, 0, false, position);
        log().logObjectError("DbFile::doCreateObject ", oid, rc, 235);
    }
    return rc;
}

int DbFile::doUpdateObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                           uint32_t imageLength, ObjectCopyStep copy, const ObjectImage& image) {
    refuseBlob(objectType);
    DbRecordAddress address;
    int rc = indexGet(user, oid, objectType, address);
    if (rc) {
        log().logObjectError("DbFile::doUpdateObject ", oid, rc, 279);
        return rc;
    }
    uint8_t* record = nullptr;
    rc = _getRecordForUpdate(user, objectType, oid, address, record, imageLength + RecordOverhead,
                             nullptr, 0, static_cast<const uint8_t*>(image.bytes), image.length);
    if (rc == 0) {
        rc = copy(log(), record, image);
        if (rc)
            getCacheMgr()->unpinRecord(record);
        else
            _commitUpdatedRecord(user, address, record);
    }
    if (rc) log().logObjectError("DbFile::doUpdateObject ", oid, rc, 282);
    return rc;
}

int DbFile::doDeleteObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                           uint32_t imageLength) {
    DbRecordAddress address;
    int rc = objectType == DbRecordType::Object ? objIndexRemove(user, shortOf(oid), address)
                                                : subObjIndexRemove(user, keyOf(oid), address);
    if (rc == 4) return 0;
    if (rc) {
        log().logObjectError("DbFile::doDeleteObject ", oid, rc, 435);
        return rc;
    }
    address.fileNumber = _fileNumber;
    if (objectType == DbRecordType::Blob) {
        rc = _deleteLobChain(user, address);
    } else {
        KomLSN position;
        rc = _deleteRecord(user, objectType, address,
                           imageLength ? imageLength + RecordOverhead : 0, false, position);
    }
    if (rc) log().logObjectError("DbFile::doDeleteObject ", oid, rc, 444);
    return rc;
}

int DbFile::doResizeCollBlock(DbUser* user, const DskObjectId& oid, const DbRecordAddress& address,
                              uint32_t imageLength, const void* image) {
    const bool target = isReorgTargetMode();
    const OidKey key = keyOf(oid);
    int rc = 0;
    if (target) {
        DbRecordAddress removed;
        rc = subObjIndexRemove(user, key, removed);
        if (rc) {
            log().logObjectError("DbFile::doResizeCollBlock ", oid, rc, 312);
            return rc;
        }
    }
    KomLSN position;
    rc = _deleteRecord(user, DbRecordType::CollectionBlock, address, 0, true, position);
    if (rc) {
        log().logObjectError("DbFile::doResizeCollBlock ", oid, rc, 320);
        return rc;
    }
    DbRecordAddress moved;
    uint8_t* record = nullptr;
    bool fromEnd = false;
    rc = _allocateRecord(user, DbRecordType::CollectionBlock, moved, imageLength + RecordOverhead,
                         record, fromEnd);
    if (rc) {
        log().logObjectError("DbFile::doResizeCollBlock ", oid, rc, 324);
        return rc;
    }
    std::memcpy(record + RecordTagSize, image, imageLength);
    _commitNewRecord(user, moved, record, fromEnd, true, position);
    rc = target ? subObjIndexPut(user, key, moved) : subObjIndexReplace(user, key, moved);
    if (rc) log().logObjectError("DbFile::doResizeCollBlock ", oid, rc, 350);
    return rc;
}

// ---- Large objects

int DbFile::_createLobSegments(DbUser* user, uint32_t size, const uint8_t* image,
                               DbRecordAddress& blobAddress) {
    if (size < objsize::LobImageHead) return DB_ERR_SIZE_MISMATCH;
    const uint8_t* data = image + objsize::LobImageHead;
    uint32_t n = size - objsize::LobImageHead;
    uint64_t next = 0;
    for (;;) {
        uint32_t chunk = n % objsize::MaxLobChunk;
        if (chunk == 0 && n != 0) chunk = objsize::MaxLobChunk;
        const uint32_t room = lobRoomFor(chunk);
        n -= chunk;
        const bool blob = n == 0;
        const DbRecordType type = blob ? DbRecordType::Blob : DbRecordType::BlobSegment;
        DbRecordAddress address;
        uint8_t* record = nullptr;
        bool fromEnd = false;
        int rc = _allocateRecord(user, type, address,
                                 room + (blob ? objsize::BlobOverhead : objsize::SegmentOverhead),
                                 record, fromEnd);
        if (rc) {
            // The segments written so far are nobody's: free them again.
            if (next) _deleteLobChainFrom(user, next, false);
            return rc;
        }
        fillLobRecord(record, blob, next, size, image, data + n, chunk, room);
        _commitNewRecord(user, address, record, fromEnd, false, KomLSN());
        next = address.offset;
        if (blob) {
            blobAddress = address;
            return 0;
        }
    }
}

int DbFile::_deleteLobChainFrom(DbUser* user, uint64_t offset, bool firstIsBlob) {
    bool blob = firstIsBlob;
    while (offset != 0) {
        const DbRecordType type = blob ? DbRecordType::Blob : DbRecordType::BlobSegment;
        const DbRecordAddress address{_fileNumber, offset};
        uint8_t header[40];
        int rc = getCacheMgr()->readRecordHeader(code(type), address, header);
        if (rc) return rc;
        if (recordType(header) != code(type)) return DB_ERR_RECORD_TYPE_MISMATCH;
        const uint64_t next = le::getU64(header + recoff::BlobNextSegment);
        KomLSN position;
        rc = _deleteRecord(user, type, address, 0, false, position);
        if (rc) return rc;
        offset = next;
        blob = false;
    }
    return 0;
}

int DbFile::_deleteLobChain(DbUser* user, const DbRecordAddress& blobAddress) {
    return _deleteLobChainFrom(user, blobAddress.offset, true);
}

int DbFile::doCreateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image) {
    const uint8_t* bytes = static_cast<const uint8_t*>(image);
    const DskObjectId oid =
        oidOf(key, size >= objsize::LobImageHead ? le::getU32(bytes + 2 + OidKeyLength) : 0);
    DbRecordAddress address;
    int rc = _createLobSegments(user, size, bytes, address);
    if (rc) {
        log().logObjectError("DbFile::doCreateLob ", oid, rc, 247);
        return rc;
    }
    rc = subObjIndexPut(user, key, address);
    if (rc) {
        _deleteLobChain(user, address);
        log().logObjectError("DbFile::doCreateLob ", oid, rc, 259);
    }
    return rc;
}

int DbFile::_updateLobSegments(DbUser* user, const OidKey& key, const DbRecordAddress& blobAddress,
                               uint32_t size, const uint8_t* image) {
    if (size < objsize::LobImageHead) return DB_ERR_SIZE_MISMATCH;
    const uint8_t* oidBytes = image + 2;
    const DskObjectId oid = le::getDskObjectId(oidBytes);
    const uint8_t* data = image + objsize::LobImageHead;
    const uint32_t n = size - objsize::LobImageHead;
    CacheMgr* cache = getCacheMgr();

    uint64_t old = blobAddress.offset; // the old chain's next record to reuse
    bool allocating = false;           // every further chunk goes into a new segment
    DbRecordAddress last;              // the record of the new chain written last
    uint32_t lastLength = 0;
    DbRecordType lastType = DbRecordType::Blob;
    uint32_t pos = 0;
    bool first = true;
    do {
        const uint32_t remaining = n - pos;
        const uint32_t chunk = remaining < objsize::MaxLobChunk ? remaining : objsize::MaxLobChunk;
        const uint32_t needed = lobRoomFor(remaining);
        const bool final = pos + chunk == n;
        const DbRecordType type = first ? DbRecordType::Blob : DbRecordType::BlobSegment;
        const uint32_t overhead = first ? objsize::BlobOverhead : objsize::SegmentOverhead;
        const uint32_t headLength = first ? objsize::BlobHead : objsize::SegmentHead;
        uint32_t available = 0;
        uint32_t oldLength = 0;
        uint64_t oldNext = 0;
        if (!allocating && old != 0) {
            uint8_t header[40];
            int rc = cache->readRecordHeader(code(type), DbRecordAddress{_fileNumber, old}, header);
            if (rc) return rc;
            if (recordType(header) != code(type)) return DB_ERR_RECORD_TYPE_MISMATCH;
            oldLength = recordLength(header);
            oldNext = le::getU64(header + recoff::BlobNextSegment);
            if (first && isDeletedTagging()) {
                const uint32_t stored = le::getU32(header + recoff::BlobImageSize);
                const uint32_t oldData =
                    stored >= objsize::LobImageHead ? stored - objsize::LobImageHead : 0;
                if (n < oldData) return DB_ERR_LOB_RECREATE;
            }
            available = oldLength >= overhead ? oldLength - overhead : 0;
        }
        uint8_t head[objsize::BlobHead];
        if (available >= needed) {
            // Rewrite the old record in place.
            le::putU64(head, final ? 0 : oldNext);
            if (first) {
                le::putU32(head + 8, size);
                std::memcpy(head + 12, image, 2);
                std::memcpy(head + 14, oidBytes, DskObjectIdLength);
            } else {
                std::memcpy(head + 8, oidBytes, DskObjectIdLength);
            }
            const DbRecordAddress address{_fileNumber, old};
            uint8_t* record = nullptr;
            int rc = _getRecordForUpdate(user, type, oid, address, record, oldLength, head,
                                         headLength, data + pos, chunk);
            if (rc) return rc;
            std::memcpy(record + RecordTagSize, head, headLength);
            std::memcpy(record + RecordTagSize + headLength, data + pos, chunk);
            _commitUpdatedRecord(user, address, record);
            last = address;
            lastLength = oldLength;
            lastType = type;
            old = oldNext;
        } else {
            if (first && !isWriter() && !isReorgTargetMode()) return DB_ERR_LOB_RETRY;
            allocating = true;
            DbRecordAddress address;
            uint8_t* record = nullptr;
            bool fromEnd = false;
            const uint32_t length = needed + overhead;
            int rc = _allocateRecord(user, type, address, length, record, fromEnd);
            if (rc) return rc;
            fillLobRecord(record, first, 0, size, image, data + pos, chunk, needed);
            if (first) {
                // A new Blob record replaces the old one.
                KomLSN position;
                rc = 0;
                if (old != 0) {
                    rc = _deleteRecord(user, DbRecordType::Blob, DbRecordAddress{_fileNumber, old},
                                       oldLength, true, position);
                    old = oldNext;
                }
                if (rc) {
                    cache->unpinRecord(record);
                    return rc;
                }
                _commitNewRecord(user, address, record, fromEnd, true, position);
                rc = subObjIndexReplace(user, key, address);
                if (rc) return rc;
            } else {
                _commitNewRecord(user, address, record, fromEnd, false, KomLSN());
                // Link it behind the previous record.
                void* previous = nullptr;
                rc = cache->getRecordForUpdate(code(lastType), last, lastLength, previous);
                if (rc) return rc;
                uint8_t* p = static_cast<uint8_t*>(previous);
                KomLSN lsn;
                const bool journalled = isJournalled(user);
                if (journalled) lsn = _auditBlobNextSegmentUpdate(user, last, p, address.offset);
                le::putU64(p + recoff::BlobNextSegment, address.offset);
                setRecordChecksum(p);
                (void)lsn;
                // The record's earlier change (its create or before state)
                // already holds what undo needs; the link is redone from
                // the delta.
                cache->unpinModified(p);
            }
            last = address;
            lastLength = length;
            lastType = type;
        }
        pos += chunk;
        first = false;
    } while (pos < n);
    // The old records not reused, to the end of the old chain.
    return _deleteLobChainFrom(user, old, false);
}

int DbFile::_updateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image,
                       bool* readLocked, const char* operation, int lookupPosition,
                       int failPosition) {
    const uint8_t* bytes = static_cast<const uint8_t*>(image);
    const DskObjectId oid =
        oidOf(key, size >= objsize::LobImageHead ? le::getU32(bytes + 2 + OidKeyLength) : 0);
    DbRecordAddress address;
    int rc = subObjIndexGet(user, key, address);
    if (rc) {
        log().logObjectError(operation, oid, rc, lookupPosition);
        return rc;
    }
    rc = _updateLobSegments(user, key, address, size, bytes);
    if (readLocked && (rc == DB_ERR_LOB_RECREATE || rc == DB_ERR_LOB_RETRY)) {
        const int restructure = rc;
        if (*readLocked) {
            _writerLock.relinquishReadLock();
            *readLocked = false;
        }
        const bool take = !isWriter();
        if (take) acquireWriteLock();
        if (restructure == DB_ERR_LOB_RECREATE) {
            rc = doDeleteObject(user, oid, DbRecordType::Blob, 0);
            if (rc == 0) rc = doCreateLob(user, key, size, image);
        } else {
            rc = subObjIndexGet(user, key, address);
            if (rc == 0) rc = _updateLobSegments(user, key, address, size, bytes);
        }
        if (take) releaseWriteLock();
    }
    if (rc) log().logObjectError(operation, oid, rc, failPosition);
    return rc;
}

int DbFile::_doUpdateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image,
                         bool& readLocked) {
    return _updateLob(user, key, size, image, &readLocked, "DbFile::_doUpdateLob ", 366, 393);
}

int DbFile::doUpdateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image) {
    return _updateLob(user, key, size, image, nullptr, "DbFile::doUpdateLob ", 406, 410);
}

// ---- Public forms

int DbFile::createObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                         uint32_t imageLength, const void* image) {
    const ObjectImage copy{imageLength, &oid, image};
    return runPublic(
        *this,
        [&](bool&) {
            return doCreateObject(user, oid, objectType, imageLength, copyNewImage, copy);
        },
        [&](DbFile& target) {
            return target.createObject(user, oid, objectType, imageLength, image);
        });
}

int DbFile::updateObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                         uint32_t imageLength, const void* image) {
    const ObjectImage copy{imageLength, &oid, image};
    return runPublic(
        *this,
        [&](bool&) {
            return doUpdateObject(user, oid, objectType, imageLength, checkAndCopyUpdateImage,
                                  copy);
        },
        [&](DbFile& target) {
            return target.updateObject(user, oid, objectType, imageLength, image);
        });
}

int DbFile::updateCollBlock(DbUser* user, const DskObjectId& oid, uint32_t imageLength,
                            const void* image) {
    const ObjectImage copy{imageLength, &oid, image};
    return runPublic(
        *this,
        [&](bool&) {
            DbRecordAddress address;
            int rc = subObjIndexGet(user, keyOf(oid), address);
            void* record = nullptr;
            if (rc == 0)
                rc = getCacheMgr()->getRecord(code(DbRecordType::CollectionBlock), address, 0,
                                              record);
            if (rc) {
                log().logObjectError("DbFile::updateCollBlock ", oid, rc, 110);
                return rc;
            }
            const uint32_t current = recordLength(record) - RecordOverhead;
            getCacheMgr()->unpinRecord(record);
            if (current == imageLength)
                return doUpdateObject(user, oid, DbRecordType::CollectionBlock, imageLength,
                                      checkAndCopyUpdateImage, copy);
            // The copy check of an in-place update, before anything moves.
            return doResizeCollBlock(user, oid, address, imageLength, image);
        },
        [&](DbFile& target) { return target.updateCollBlock(user, oid, imageLength, image); });
}

int DbFile::deleteObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                         uint32_t imageLength) {
    return runPublic(
        *this, [&](bool&) { return doDeleteObject(user, oid, objectType, imageLength); },
        [&](DbFile& target) { return target.deleteObject(user, oid, objectType, imageLength); });
}

int DbFile::createLob(DbUser* user, const DskObjectId& oid, uint32_t size, const void* image) {
    return runPublic(
        *this, [&](bool&) { return doCreateLob(user, keyOf(oid), size, image); },
        [&](DbFile& target) { return target.createLob(user, oid, size, image); });
}

int DbFile::updateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image) {
    return runPublic(
        *this, [&](bool& readLocked) { return _doUpdateLob(user, key, size, image, readLocked); },
        [&](DbFile& target) { return target.updateLob(user, key, size, image); });
}

// ---- Replay forms

int DbFile::createObjectIfAbsent(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                                 uint32_t imageLength, ObjectCopyStep copy,
                                 const ObjectImage& image) {
    refuseBlob(objectType);
    DbRecordAddress address;
    int rc = indexGet(user, oid, objectType, address);
    if (rc == 4) return doCreateObject(user, oid, objectType, imageLength, copy, image);
    return rc;
}

int DbFile::updateOrCreateObject(DbUser* user, const DskObjectId& oid, DbRecordType objectType,
                                 uint32_t imageLength, ObjectCopyStep copy,
                                 const ObjectImage& image) {
    refuseBlob(objectType);
    int rc = doUpdateObject(user, oid, objectType, imageLength, copy, image);
    if (rc == 4) rc = doCreateObject(user, oid, objectType, imageLength, copy, image);
    return rc;
}

int DbFile::createLobIfAbsent(DbUser* user, const OidKey& key, uint32_t size, const void* image) {
    DbRecordAddress address;
    int rc = subObjIndexGet(user, key, address);
    if (rc == 4) return doCreateLob(user, key, size, image);
    return rc;
}

int DbFile::updateOrCreateLob(DbUser* user, const OidKey& key, uint32_t size, const void* image) {
    bool readLocked = false;
    int rc = _doUpdateLob(user, key, size, image, readLocked);
    if (rc == 4) rc = doCreateLob(user, key, size, image);
    return rc;
}

} // namespace zev
