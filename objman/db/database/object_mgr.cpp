// The object manager of the database files (ObjectMgr) and the database's
// read-access switch.
#include "database/object_mgr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/db_names.h"
#include "cache/cache_mgr.h"
#include "database/database.h"
#include "db_errors.h"
#include "dsk_object_id.h"
#include "files/db_file.h"
#include "files/db_record.h"
#include "journal/journal_records.h"
#include "journal/transaction_table.h"
#include "kos_assert.h"
#include "kos_date.h"
#include "oid_formatter.h"

namespace zev {

namespace {

constexpr uint32_t PriorEditionState = 1; // object states of the page cache
constexpr uint32_t CommittedState = 2;
constexpr uint32_t CreatedState = 3;
constexpr uint32_t UpdatedState = 4;
constexpr uint32_t DeletedState = 5;
constexpr uint32_t RecreatedState = 6;

constexpr uint32_t EditionWrapWindow = 0x7FFFFFFF;
constexpr uint16_t FlagsWordOffset = 27;    // flags word of every image
constexpr uint16_t HighestClassId = 0xBFFF; // the greatest ClassID in key order

// Where a record type's image lies in the buffer.
struct ImageSpec {
    uint32_t start;  // buffer byte of the image's first byte
    uint32_t length; // image length for the buffer's length L
    uint32_t head;   // image head with identifier and edition
};

ImageSpec imageSpecOf(DbRecordType type, uint32_t L) {
    switch (type) {
    case DbRecordType::Object:
        return {9, L + 20, 34};
    case DbRecordType::Blob:
        return {27, L + 2, 16};
    case DbRecordType::CollectionHeader:
        return {23, L + 6, 20};
    case DbRecordType::CollectionBlock:
        return {27, L + 2, 16};
    default:
        break;
    }
    KOS_ASSERT_MSG("Assertion failed", false);
    return {0, 0, 0};
}

// Files that stay readable while read access is disabled.
bool readableWhileDisabled(uint16_t file) {
    return file == 12 || (file >= 21 && file <= 39) || file == 41;
}

ShortDskObjectId shortOf(const DskObjectId& oid) {
    return ShortDskObjectId{oid.classId, oid.instId};
}

DskObjectId oidOf(const OidKey& key) {
    return DskObjectId{key.classId, key.instId, key.parClassId, key.subLevel, key.subId, 0};
}

OidKey keyOf(const ShortDskObjectId& oid) {
    return OidKey{oid.classId, oid.instId, 0, 0, 0};
}

bool sameKey(const OidKey& a, const OidKey& b) {
    return oidKeysEqual(a, b);
}

// An incarnation timestamp (seconds since 1970, UTC) as local date and time.
void formatIncarnation(uint32_t seconds, char* text, size_t size) {
    int64_t local = int64_t(seconds) - int64_t(kosGetCurrentUTCBias()) * 60;
    if (local < 0) local = 0;
    const uint32_t julian1970 = 2440588;
    int day = 0, month = 0, year = 0;
    julianToGregorian(uint32_t(julian1970 + local / 86400), day, month, year);
    int64_t rest = local % 86400;
    std::snprintf(text, size, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, int(rest / 3600),
                  int(rest / 60 % 60), int(rest % 60));
}

// The first key of the class number after a class identifier's: numbers
// below 0x4000 plain, higher ones in the 0x8xxx form. False past the last.
bool nextClassKey(ClassID classId, OidKey& key) {
    uint32_t number = uint32_t(classNumberOf(classId)) + 1;
    ClassID next = 0;
    if (number < 0x4000)
        next = ClassID(number);
    else if (number <= 0x4FFF)
        next = ClassID(0x8000 | ((number - 0x4000) & 0x0FFF));
    else
        return false;
    key = OidKey{next, 0, 0, 0, 0};
    return true;
}

class ReadLock {
public:
    explicit ReadLock(GroupLock2__& lock) : _lock(lock) { _lock.acquireReadLock(); }
    ~ReadLock() { _lock.relinquishReadLock(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    GroupLock2__& _lock;
};

} // namespace

ObjectMgr::ObjectMgr(Database* database) : _database(database) {}

// ---- common checks ---------------------------------------------------------------------------

int ObjectMgr::checkTransient(const DskObjectId& oid, int position) {
    if (_acceptTransientOids || !isTransientOid(oid)) return 0;
    OidFormatter formatter;
    _database->getLog().logMessage("Error - illegal transient OID: %s received @%d",
                                   formatter.formatOid(oid), position);
    return DB_ERR_INVALID_TRANSIENT_OID;
}

int ObjectMgr::admitUpdate(DbUser* user, DskBuffer* buffer, const UpdateOperation& op,
                           DbFile*& file) {
    file = nullptr;
    const DskObjectId oid = buffer->oid;
    if (int rc = checkTransient(oid, op.transientPosition)) return rc;
    DbMsgLog& log = _database->getLog();
    int rc = 0;
    if (!user->getFlag(DbUser::AdmittedForUpdate)) {
        rc = _database->checkUpdateAllowed(user);
        if (rc) {
            log.logObjectError(op.name, oid, rc, op.positions[0]);
            return rc;
        }
    }
    rc = _database->getOpenDbFile(buffer->file, file);
    if (rc) {
        log.logObjectError(op.name, oid, rc, op.positions[1]);
        return rc;
    }
    rc = file->checkUpdateAllowed(user->hasReorgMark(), user->isInTransaction());
    if (rc) log.logObjectError(op.name, oid, rc, op.positions[2]);
    return rc;
}

int ObjectMgr::resolveFile(uint16_t fileNumber, DbFile*& file) {
    file = nullptr;
    if (fileNumber == 0) return 0;
    return _database->getOpenDbFile(fileNumber, file);
}

// ---- create, update, delete ----------------------------------------------------------------

int ObjectMgr::createObject(DbUser* user, DskBuffer* buffer) {
    static constexpr UpdateOperation Operation{
        "ObjectMgr::createObject", PosCreateObject, {402, 408, 413}};
    const DskObjectId oid = buffer->oid;
    DbFile* file = nullptr;
    if (int rc = admitUpdate(user, buffer, Operation, file)) return rc;
    DbMsgLog& log = _database->getLog();
    OidFormatter formatter;
    if (oid.edition == 0) {
        log.logMessage("New object: %s contains an invalid zero edition", formatter.formatOid(oid));
        return DB_ERR_EDITION_INVALID;
    }
    const uint32_t L = buffer->length;
    if (L == 0) return 0;
    if (log.isBitSet(16))
        log.trace("+ %s %lu", formatter.formatOid(oid), static_cast<unsigned long>(L));
    const DbRecordType type = recordTypeOfOid(oid);
    const ImageSpec spec = imageSpecOf(type, L);
    int rc = type == DbRecordType::Blob
                 ? file->createLob(user, oid, spec.length, buffer->bytes() + spec.start)
                 : file->createObject(user, oid, type, spec.length, buffer->bytes() + spec.start);
    if (rc == 0) _database->getStatistics().objectCreates.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

int ObjectMgr::updateObject(DbUser* user, DskBuffer* buffer) {
    static constexpr UpdateOperation Operation{
        "ObjectMgr::updateObject", PosUpdateObject, {535, 543, 547}};
    const DskObjectId oid = buffer->oid;
    DbFile* file = nullptr;
    if (int rc = admitUpdate(user, buffer, Operation, file)) return rc;
    if (oid.edition == 0) {
        OidFormatter formatter;
        _database->getLog().logMessage("Updated object: %s contains an invalid zero edition",
                                       formatter.formatOid(oid));
        return DB_ERR_EDITION_INVALID;
    }
    const DbRecordType type = recordTypeOfOid(oid);
    const ImageSpec spec = imageSpecOf(type, buffer->length);
    const uint8_t* image = buffer->bytes() + spec.start;
    int rc = 0;
    switch (type) {
    case DbRecordType::Blob:
        rc = file->updateLob(user, oidKeyOf(oid), spec.length, image);
        break;
    case DbRecordType::CollectionBlock:
        rc = file->updateCollBlock(user, oid, spec.length, image);
        break;
    default:
        rc = file->updateObject(user, oid, type, spec.length, image);
        break;
    }
    if (rc == 0) _database->getStatistics().objectUpdates.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

int ObjectMgr::deleteObject(DbUser* user, DskBuffer* buffer) {
    static constexpr UpdateOperation Operation{
        "ObjectMgr::deleteObject", PosDeleteObject, {476, 482, 486}};
    const DskObjectId oid = buffer->oid;
    DbFile* file = nullptr;
    if (int rc = admitUpdate(user, buffer, Operation, file)) return rc;
    const uint32_t L = buffer->length;
    DbMsgLog& log = _database->getLog();
    if (log.isBitSet(16)) {
        OidFormatter formatter;
        log.trace("- %s %lu", formatter.formatOid(oid), static_cast<unsigned long>(L));
    }
    const DbRecordType type = recordTypeOfOid(oid);
    uint32_t length = 0; // any length
    if (L != 0 && (type == DbRecordType::Object || type == DbRecordType::CollectionHeader))
        length = imageSpecOf(type, L).length;
    int rc = file->deleteObject(user, oid, type, length);
    if (rc == 0) _database->getStatistics().objectDeletes.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

// ---- reads -----------------------------------------------------------------------------------

int ObjectMgr::readImage(DbUser* user, DbFile* file, DskBuffer* buffer, DbRecordType type,
                         uint8_t* image, uint32_t fixedSize, uint32_t capacity, uint8_t& state,
                         uint32_t& storedSize, bool& indexed, int& failPosition, int lookupPosition,
                         int readPosition) {
    const DskObjectId oid = buffer->oid;
    state = 0;
    storedSize = 0;
    indexed = false;
    failPosition = 0;
    CacheMgr* cache = file->getCacheMgr() ? file->getCacheMgr() : getCacheMgr();
    if (!cache) {
        failPosition = readPosition;
        return DB_ERR_FILE_NOT_OPEN;
    }
    auto lookup = [&](DbRecordAddress& address) {
        return type == DbRecordType::Object ? file->objIndexGet(user, shortOf(oid), address)
                                            : file->subObjIndexGet(user, oidKeyOf(oid), address);
    };

    ReadLock lock(file->getWriterLock());
    DbRecordAddress address{file->fileNumber(), 0};
    int rc = lookup(address);
    const bool readOnly = file->isReadOnly();
    if (rc == 4 && readOnly) return 4;
    if (rc != 0 && rc != 4) {
        failPosition = lookupPosition;
        return rc;
    }
    indexed = rc == 0;
    // An identifier missing from the index of a file being updated may
    // still have a committed image (deleted by an uncommitted transaction).
    if (readOnly) {
        rc =
            cache->readObject(user, uint8_t(type), address, fixedSize, image, capacity, storedSize);
        state = uint8_t(CommittedState);
    } else {
        CacheMgr::CommittedRead read;
        read.user = user;
        read.oid = oid;
        read.type = uint8_t(type);
        read.key = address;
        read.lengthHint = fixedSize;
        read.buffer = image;
        read.size = capacity;
        read.notCached = !indexed;
        rc = cache->getCommittedObject(read, state, storedSize);
    }
    if (rc == 0 || rc == 4 || rc == DB_ERR_RECORD_LENGTH_MISMATCH) return rc;
    // A failed read of an identifier that has meanwhile left the index.
    if (indexed) {
        DbRecordAddress again{file->fileNumber(), 0};
        if (lookup(again) == 4) return 4;
    }
    failPosition = readPosition;
    return rc;
}

int ObjectMgr::getObject(DbUser* user, DskBuffer* buffer) {
    static constexpr const char* Name = "ObjectMgr::getObject";
    const DskObjectId oid = buffer->oid;
    if (int rc = checkTransient(oid, PosGetObject)) return rc;
    DbMsgLog& log = _database->getLog();
    DbFile* file = nullptr;
    int rc = _database->getOpenDbFile(buffer->file, file);
    if (rc) return rc;
    if (isReadAccessDisabled() && !readableWhileDisabled(buffer->file)) {
        log.logObjectError(Name, oid, DB_ERR_READ_DISABLED, 85);
        return DB_ERR_READ_DISABLED;
    }
    const DbRecordType type = recordTypeOfOid(oid);
    const uint32_t L = buffer->length;
    const ImageSpec spec = imageSpecOf(type, L);
    OidFormatter formatter;
    if (type == DbRecordType::Blob && oid.edition == 0) {
        log.logMessage("Zero edition invalid in getObject request for oid=%s",
                       formatter.formatOid(oid));
        return DB_ERR_EDITION_INVALID;
    }
    // Object and collection header: the schema size. A blob's or collection
    // block's record is read whatever its size and checked below.
    const bool sized = type == DbRecordType::Object || type == DbRecordType::CollectionHeader;
    const uint32_t fixedSize = sized ? spec.length : 0;
    const uint32_t clientEdition = oid.edition;
    const uint32_t clientIncarnation = buffer->versionInfo.version2;

    uint8_t state = 0;
    uint32_t stored = 0;
    bool indexed = false;
    int failPosition = 0;
    rc = readImage(user, file, buffer, type, buffer->bytes() + spec.start, fixedSize, spec.length,
                   state, stored, indexed, failPosition, 145, 180);
    if (sized && (rc == DB_ERR_RECORD_LENGTH_MISMATCH || (rc == 0 && stored != spec.length))) {
        if (rc == DB_ERR_RECORD_LENGTH_MISMATCH)
            log.logMessage("Schema / Database object size mismatch: oid=%s",
                           formatter.formatOid(oid));
        else
            log.logMessage("Schema / Database object size mismatch: oid=%s, schema size=%u, "
                           "database size=%u",
                           formatter.formatOid(oid), spec.length, stored);
        return DB_ERR_SIZE_MISMATCH;
    }
    if (rc) {
        if (failPosition) log.logObjectError(Name, oid, rc, failPosition);
        return rc;
    }

    // The buffer's state from the record's state for this user.
    switch (state) {
    case PriorEditionState:
        buffer->cacheBits = uint16_t(buffer->cacheBits | DskBuffer::PriorEditionBit);
        break;
    case CreatedState:
    case RecreatedState:
        buffer->flag = DskBuffer::CREATED;
        break;
    case UpdatedState:
    case DeletedState:
        buffer->flag = DskBuffer::UPDATED;
        break;
    default:
        buffer->flag = DskBuffer::IN_USE;
        break;
    }

    const uint32_t dbEdition = buffer->oid.edition;
    if (dbEdition < clientEdition) {
        log.logMessage("Client Node edition invalid for oid=%s, database edition=%d, client "
                       "edition=%d, state=%s",
                       formatter.formatOid(buffer->oid), int(dbEdition), int(clientEdition),
                       objectStateName(uint32_t(state)));
        return _database->getDatabaseRole() == DB_Secondary ? DB_ERR_NOT_CURRENT
                                                            : DB_ERR_EDITION_INVALID;
    }
    if (type == DbRecordType::Object && dbEdition == clientEdition &&
        buffer->versionInfo.version2 != clientIncarnation) {
        char database[32];
        char client[32];
        formatIncarnation(buffer->versionInfo.version2, database, sizeof database);
        formatIncarnation(clientIncarnation, client, sizeof client);
        log.logMessage("Client Node object incarnation invalid for oid=%s, database object "
                       "timestamp=%s, client object timestamp=%s, state=%s",
                       formatter.formatOid(buffer->oid), database, client,
                       objectStateName(uint32_t(state)));
        return DB_ERR_NOT_CURRENT;
    }
    if (type == DbRecordType::Blob) {
        if (dbEdition > clientEdition && dbEdition - clientEdition < EditionWrapWindow)
            return DB_ERR_EDITION_OUT_OF_DATE;
        if (stored != spec.length) {
            log.logMessage("Parent / Blob object size mismatch: oid=%s, parent expects size=%u, "
                           "actual size=%u",
                           formatter.formatOid(buffer->oid), spec.length, stored);
            return DB_ERR_SIZE_MISMATCH;
        }
    }
    if (type == DbRecordType::CollectionBlock) {
        // The stored block's length; a block larger than the buffer was cut
        // by the copy: the caller retries with that length.
        buffer->length = stored >= 2 ? stored - 2 : 0;
        if (stored > spec.length) return DB_ERR_BUFFER_TOO_SMALL;
    }
    const uint8_t volatility = file->getHeader().volatility();
    if (volatility != 0) {
        uint8_t* word = buffer->bytes() + FlagsWordOffset;
        uint16_t flags = uint16_t(word[0] | (word[1] << 8));
        flags = uint16_t((flags & 0xF3FF) | ((volatility - 1) << 8));
        std::memcpy(word, &flags, sizeof flags);
    }
    _database->getStatistics().objectGets.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int ObjectMgr::getEdition(DbUser* user, DskBuffer* buffer) {
    static constexpr const char* Name = "ObjectMgr::getEdition";
    const DskObjectId oid = buffer->oid;
    if (int rc = checkTransient(oid, PosGetEdition)) return rc;
    DbFile* file = nullptr;
    int rc = _database->getOpenDbFile(buffer->file, file);
    if (rc) return rc;
    const DbRecordType type = recordTypeOfOid(oid);
    const ImageSpec spec = imageSpecOf(type, buffer->length);
    uint8_t state = 0;
    uint32_t stored = 0;
    bool indexed = false;
    int failPosition = 0;
    rc = readImage(user, file, buffer, type, buffer->bytes() + spec.start, 0, spec.head, state,
                   stored, indexed, failPosition, 348, 371);
    if (rc) {
        if (failPosition) _database->getLog().logObjectError(Name, oid, rc, failPosition);
        return rc;
    }
    if (type == DbRecordType::Blob || type == DbRecordType::CollectionBlock)
        buffer->length = stored >= 2 ? stored - 2 : 0;
    _database->getStatistics().objectGets.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int ObjectMgr::getOid(DbUser* user, DskBuffer* buffer) {
    const ClassID classId = buffer->oid.classId;
    uint32_t highest = 0;
    if (buffer->file != 0) {
        DbFile* file = nullptr;
        if (int rc = resolveFile(buffer->file, file)) return rc;
        ShortDskObjectId found{};
        int rc = file->objIndexGetAtOrBefore(user, ShortDskObjectId{classId, 0xFFFFFFFF}, found);
        if (rc != 0 && rc != 4) return rc;
        if (rc == 0 && found.classId == classId) highest = found.instId;
        OidKey key{};
        rc = file->subObjIndexGetAtOrBefore(user, OidKey{classId, 0xFFFFFFFF, HighestClassId, 0, 0},
                                            key);
        if (rc != 0 && rc != 4) return rc;
        if (rc == 0 && key.classId == classId && key.instId > highest) highest = key.instId;
    }
    buffer->oid.instId = highest;
    return 0;
}

// ---- counts and lists --------------------------------------------------------------------

int ObjectMgr::getInstanceCount(DbUser* user, uint16_t fileNumber, ClassID classId,
                                uint32_t& count) {
    count = 0;
    DbFile* file = nullptr;
    if (int rc = resolveFile(fileNumber, file)) return rc;
    if (!file) return 0;
    ShortDskObjectId from{classId, 0};
    for (;;) {
        ShortOidList list;
        uint8_t more = 0;
        // A failing page ends the count with what was counted.
        if (file->objIndexGetList(user, from, list, MAX_SHORTOID_LIST_SIZE, more) != 0) break;
        bool otherClass = false;
        for (uint32_t i = 0; i < list.entries; ++i) {
            const ShortDskObjectId key = list.keys[i];
            if (key.classId != classId) {
                otherClass = true;
                break;
            }
            ++count;
            from.instId = key.instId;
        }
        if (otherClass || !more || list.entries == 0 || from.instId == 0xFFFFFFFF) break;
        ++from.instId;
    }
    return 0;
}

int ObjectMgr::countInstances(DbUser* user, uint16_t fileNumber, ClassID classId, uint32_t& count) {
    count = 0;
    DbFile* file = nullptr;
    int rc = resolveFile(fileNumber, file);
    if (rc == DB_ERR_FILE_NOT_MAPPED) return 0;
    if (rc || !file) return rc;
    return file->objIndexCountClass(user, classId, count);
}

int ObjectMgr::getFirstInstance(DbUser* user, uint16_t fileNumber, ClassID classId,
                                ShortDskObjectId& first) {
    first = ShortDskObjectId{0, 0};
    ShortOidList list;
    list.entries = 1;
    uint8_t more = 0;
    int rc = getOidList(user, fileNumber, ShortDskObjectId{classId, 0}, list, more);
    if (rc == DB_ERR_FILE_NOT_MAPPED) return 0;
    if (rc) return rc;
    if (list.entries > 0) first = list.keys[0];
    return 0;
}

int ObjectMgr::getLastInstance(DbUser* user, uint16_t fileNumber, ClassID classId,
                               ShortDskObjectId& last) {
    last = ShortDskObjectId{0, 0};
    DbFile* file = nullptr;
    if (int rc = resolveFile(fileNumber, file)) return rc;
    if (!file) return 0;
    ShortDskObjectId found{};
    int rc = file->objIndexGetAtOrBefore(user, ShortDskObjectId{classId, 0xFFFFFFFF}, found);
    if (rc == 4) return 0;
    if (rc) return rc;
    if (found.classId == classId) last = found;
    return 0;
}

int ObjectMgr::getOidList(DbUser* user, uint16_t fileNumber, const ShortDskObjectId& start,
                          ShortOidList& list, uint8_t& more) {
    const uint32_t wanted = std::min<uint32_t>(list.entries, MAX_SHORTOID_LIST_SIZE);
    list.entries = 0;
    more = 0;
    DbFile* file = nullptr;
    if (int rc = resolveFile(fileNumber, file)) return rc;
    if (!file || wanted == 0) return 0;
    int rc = file->objIndexGetList(user, start, list, wanted, more);
    if (rc == 4) {
        list.entries = 0;
        more = 0;
        return 0;
    }
    if (rc) return rc;
    for (uint32_t i = 0; i < list.entries; ++i) {
        if (list.keys[i].classId != start.classId) {
            list.entries = uint16_t(i);
            more = 0;
            break;
        }
    }
    return 0;
}

namespace {

// The identifier listings: object keys from an object start key, then
// sub-object keys. classOnly keeps to the start key's class.
int listIdentifiers(DbUser* user, DbFile* file, const OidKey& start, OidKeyList& result,
                    uint8_t& more, uint32_t wanted, bool classOnly) {
    if (start.parClassId == 0) {
        ShortOidList objects;
        uint8_t objectsMore = 0;
        int rc =
            file->objIndexGetList(user, ShortDskObjectId{start.classId, start.instId}, objects,
                                  std::min<uint32_t>(wanted, MAX_SHORTOID_LIST_SIZE), objectsMore);
        if (rc != 0 && rc != 4) return rc;
        if (rc == 4) objects.entries = 0;
        for (uint32_t i = 0; i < objects.entries && result.entries < MAX_OID_KEY_LIST_SIZE; ++i) {
            const ShortDskObjectId key = objects.keys[i];
            if (classOnly && key.classId != start.classId) {
                objectsMore = 0;
                break;
            }
            result.keys[result.entries++] = keyOf(key);
        }
        more = objectsMore;
        // The sub-object index may hold more.
        if (!objectsMore && result.entries == wanted) more = 1;
    }
    if (result.entries >= wanted) return 0;

    OidKey from{};
    if (start.parClassId != 0)
        from = start;
    else if (classOnly)
        from = OidKey{start.classId, 0, 0, 0, 0};
    OidKeyList subs;
    uint8_t subsMore = 0;
    const uint32_t remaining = std::min<uint32_t>(wanted - result.entries, MAX_OID_KEY_LIST_SIZE);
    int rc = file->subObjIndexGetList(user, from, subs, remaining, subsMore);
    if (rc == 4) {
        more = 0;
        return 0;
    }
    if (rc) return rc;
    for (uint32_t i = 0; i < subs.entries && result.entries < MAX_OID_KEY_LIST_SIZE; ++i) {
        const OidKey key = subs.keys[i];
        if (classOnly && key.classId != start.classId) {
            subsMore = 0;
            break;
        }
        result.keys[result.entries++] = key;
    }
    more = subsMore;
    return 0;
}

} // namespace

int ObjectMgr::getClassInstancesFrom(DbUser* user, uint16_t fileNumber, const OidKey& start,
                                     OidKeyList& result, uint8_t& more) {
    const uint32_t wanted = std::min<uint32_t>(result.entries, MAX_OID_KEY_LIST_SIZE);
    result.entries = 0;
    more = 0;
    DbFile* file = nullptr;
    if (int rc = resolveFile(fileNumber, file)) return rc;
    if (!file || wanted == 0) return 0;
    return listIdentifiers(user, file, start, result, more, wanted, true);
}

int ObjectMgr::getObjectsFrom(DbUser* user, uint16_t fileNumber, const OidKey& start,
                              OidKeyList& result, uint8_t& more) {
    const uint32_t wanted = std::min<uint32_t>(result.entries, MAX_OID_KEY_LIST_SIZE);
    result.entries = 0;
    more = 0;
    DbFile* file = nullptr;
    if (int rc = resolveFile(fileNumber, file)) return rc;
    if (!file || wanted == 0) return 0;
    return listIdentifiers(user, file, start, result, more, wanted, false);
}

// ---- bulk deletes and orphan scans ----------------------------------------------------------

int ObjectMgr::deleteKey(DbUser* user, uint16_t fileNumber, const OidKey& key) {
    DskBuffer buffer;
    std::memset(&buffer, 0, sizeof buffer);
    buffer.file = fileNumber;
    buffer.oid = oidOf(key);
    return deleteObject(user, &buffer);
}

int ObjectMgr::findBlockOwner(DbUser* user, DbFile* file, const OidKey& block, OidKey& owner) {
    owner = OidKey{};
    DbRecordAddress address{file->fileNumber(), 0};
    int rc = file->subObjIndexGet(user, block, address);
    if (rc == 4) return 0; // gone meanwhile: not an orphan
    if (rc) return rc;
    CacheMgr* cache = file->getCacheMgr() ? file->getCacheMgr() : getCacheMgr();
    if (!cache) return DB_ERR_FILE_NOT_OPEN;
    uint8_t header[40] = {};
    rc = cache->readRecordHeader(uint8_t(DbRecordType::CollectionBlock), address, header);
    if (rc) return rc;
    owner = le::getOidKey(header + recoff::CollBlockOwnerKey);
    DbRecordAddress ownerAddress{file->fileNumber(), 0};
    return owner.parClassId != 0
               ? file->subObjIndexGet(user, owner, ownerAddress)
               : file->objIndexGet(user, ShortDskObjectId{owner.classId, owner.instId},
                                   ownerAddress);
}

namespace {

bool isCollectionBlockKey(const OidKey& key) {
    return recordTypeOfOid(oidOf(key)) == DbRecordType::CollectionBlock && key.subId == 0;
}

// Pages of the sub-object index: each page starts at the last key seen and
// skips it, so no key successor has to be computed.
template <class Visit> int scanSubObjects(DbUser* user, DbFile* file, OidKey from, Visit&& visit) {
    bool skipFrom = false;
    for (;;) {
        OidKeyList page;
        uint8_t more = 0;
        int rc = file->subObjIndexGetList(user, from, page, MAX_OID_KEY_LIST_SIZE, more);
        if (rc == 4) return 0;
        if (rc) return rc;
        bool progressed = false;
        for (uint32_t i = 0; i < page.entries; ++i) {
            const OidKey key = page.keys[i];
            if (skipFrom && sameKey(key, from)) continue;
            progressed = true;
            bool stop = false;
            if (int r = visit(key, stop)) return r;
            if (stop) return 0;
            from = key;
        }
        if (!more || !progressed) return 0;
        skipFrom = true;
    }
}

} // namespace

int ObjectMgr::deleteClassInstances(DbUser* user, uint16_t fileNumber, ClassID classId) {
    DbFile* file = nullptr;
    if (int rc = resolveFile(fileNumber, file)) return rc;
    if (!file) return 0;
    uint32_t deleted = 0;
    ShortDskObjectId from{classId, 0};
    for (;;) {
        ShortOidList page;
        uint8_t more = 0;
        int rc = file->objIndexGetList(user, from, page, MAX_SHORTOID_LIST_SIZE, more);
        if (rc == 4) break;
        if (rc) return rc;
        bool otherClass = false;
        for (uint32_t i = 0; i < page.entries; ++i) {
            const ShortDskObjectId key = page.keys[i];
            if (key.classId != classId) {
                otherClass = true;
                break;
            }
            if (int r = deleteKey(user, fileNumber, keyOf(key))) return r;
            ++deleted;
            from.instId = key.instId;
        }
        if (otherClass || !more || page.entries == 0 || from.instId == 0xFFFFFFFF) break;
        ++from.instId;
    }
    if (deleted == 0) return 0;
    return scanSubObjects(user, file, OidKey{}, [&](const OidKey& key, bool&) {
        return key.parClassId == classId ? deleteKey(user, fileNumber, key) : 0;
    });
}

int ObjectMgr::deleteOrphanLobs(DbUser* user, uint16_t fileNumber) {
    DbFile* file = nullptr;
    if (int rc = resolveFile(fileNumber, file)) return rc;
    if (!file) return 0;
    DbMsgLog& log = _database->getLog();
    int firstLookupError = 0;
    int rc = scanSubObjects(user, file, OidKey{}, [&](const OidKey& key, bool& stop) {
        if (key.classId != 0) { // large objects sort first
            stop = true;
            return 0;
        }
        DbRecordAddress parent{file->fileNumber(), 0};
        int r = file->objIndexGet(user, ShortDskObjectId{key.parClassId, key.instId}, parent);
        if (r == 0) return 0;
        if (r != 4) {
            // Never delete a record whose owner could not be looked up.
            if (!firstLookupError) firstLookupError = r;
            return 0;
        }
        if ((r = deleteKey(user, fileNumber, key)) != 0) return r;
        OidFormatter formatter;
        log.logMessage(">>> deleted orphan LOB: %s ", formatter.formatOid(key));
        return 0;
    });
    return rc ? rc : firstLookupError;
}

int ObjectMgr::deleteOrphanCollBlocks(DbUser* user, uint16_t fileNumber) {
    DbFile* file = nullptr;
    if (int rc = resolveFile(fileNumber, file)) return rc;
    if (!file) return 0;
    DbMsgLog& log = _database->getLog();
    int firstLookupError = 0;
    int rc = scanSubObjects(user, file, OidKey{}, [&](const OidKey& key, bool&) {
        if (!isCollectionBlockKey(key)) return 0;
        OidKey owner{};
        int r = findBlockOwner(user, file, key, owner);
        if (r == 0) return 0;
        if (r != 4) {
            if (!firstLookupError) firstLookupError = r;
            return 0;
        }
        OidFormatter blockText;
        OidFormatter ownerText;
        r = deleteKey(user, fileNumber, key);
        if (r == 0)
            log.logMessage(">>> deleted orphan collection block: %s , owner: %s not found",
                           blockText.formatOid(key), ownerText.formatOid(owner));
        else
            log.logMessage(">>> error %d - deleting orphan collection block: %s ", r,
                           blockText.formatOid(key));
        return 0;
    });
    return rc ? rc : firstLookupError;
}

int ObjectMgr::findOrphanCollections(DbUser* user, uint16_t fileNumber, const OidKey& start,
                                     OidKeyList& result, uint8_t& more) {
    result.entries = 0;
    more = 0;
    DbFile* file = nullptr;
    if (int rc = resolveFile(fileNumber, file)) return rc;
    if (!file) return 0;
    DbMsgLog& log = _database->getLog();
    OidKey from = start;
    bool restart = true;
    while (restart) {
        restart = false;
        OidKey skipTo{};
        int rc = scanSubObjects(user, file, from, [&](const OidKey& key, bool& stop) {
            bool orphan = false;
            if (key.subLevel != 0 || key.subId != 0) {
                DbRecordAddress parent{file->fileNumber(), 0};
                int r =
                    file->objIndexGet(user, ShortDskObjectId{key.parClassId, key.instId}, parent);
                if (r != 0 && r != 4) return r;
                if (r == 4 && start.classId != 0) {
                    ShortOidList any;
                    uint8_t anyMore = 0;
                    r = file->objIndexGetList(user, ShortDskObjectId{key.parClassId, 0}, any, 1,
                                              anyMore);
                    if (r != 0 && r != 4) return r;
                    if (r == 4 || any.entries == 0 || any.keys[0].classId != key.parClassId) {
                        OidFormatter collection;
                        OidFormatter parentText;
                        log.logMessage(
                            ">>> Warning collection: %s, parent: %s not found",
                            collection.formatOid(key),
                            parentText.formatOid(ShortDskObjectId{key.parClassId, key.instId}));
                        log.logMessage(">>> Zero instances of parent class: %d found in file: "
                                       "%s[%d]",
                                       int(classNumberOf(key.parClassId)), file->name(),
                                       int(fileNumber));
                        stop = true;
                        restart = nextClassKey(key.classId, skipTo);
                        return 0;
                    }
                    orphan = true;
                } else {
                    orphan = r == 4;
                }
            } else if (isCollectionBlockKey(key)) {
                OidKey owner{};
                int r = findBlockOwner(user, file, key, owner);
                if (r != 0 && r != 4) return r;
                orphan = r == 4;
            }
            if (orphan) {
                result.keys[result.entries++] = key;
                if (result.entries > 50) {
                    more = 1;
                    stop = true;
                }
            }
            return 0;
        });
        if (rc) return rc;
        if (more) return 0;
        from = skipTo;
    }
    return 0;
}

} // namespace zev
