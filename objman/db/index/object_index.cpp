// The typed operations of a file's object and sub-object indexes, and the
// binding of the file's three trees to its page cache and journal.
#include "index/object_index.h"

#include <cinttypes>
#include <cstring>

#include "base/db_msg_log.h"
#include "db_errors.h"
#include "files/indexed_file.h"
#include "index/index_diagnostics.h"
#include "journal/journal_records.h"
#include "kos_assert.h"
#include "oid_formatter.h"

namespace zev {

namespace {

constexpr uint32_t CountRunBlockBudget = 40;

ShortDskObjectId shortOidAt(const uint8_t* p) {
    ShortDskObjectId oid;
    oid.classId = le::getU16(p);
    oid.instId = le::getU32(p + 2);
    return oid;
}

// An offset past the file header and not beyond the end-of-file mark.
bool validRecordOffset(uint64_t offset, uint64_t endOfFile) {
    return offset > FileHeader::Size - 1 && offset <= endOfFile;
}

// The record address of an index entry must lie past the file header and not
// beyond the end of file; otherwise the entry is logged and refused (3078).
template <typename Key>
int checkRecordAddress(IndexedFile& file, DbMsgLog& log, const char* tree, const char* operation,
                       const Key& oid, uint64_t offset) {
    const uint64_t eof = file.getEndOfFile();
    if (validRecordOffset(offset, eof)) return 0;
    OidFormatter f;
    log.logMessage("Error in %s BTree %s, oid %s has address=%" PRIu64 " > eof=%" PRIu64
                   " in file: %s",
                   tree, operation, f.formatOid(oid), offset, eof, file.name());
    return DB_ERR_EXTENT_OUTSIDE_FILE;
}

void makeSubObject(uint8_t* e, const OidKey& key, uint64_t offset) {
    SubObjectIndexEntry::make(e, key.classId, key.instId, key.parClassId, key.subLevel, key.subId,
                              offset);
}

} // namespace

// ---- binding -----------------------------------------------------------------------

void IndexedFile::setIndexJournal(BTreeJournal* journal) {
    KosLockGuard<ThreadMutex__> guard(_indexAttachMutex);
    if (_indexJournal.load() == journal) return;
    _indexJournal.store(journal);
    // Rebind at the next use.
    _indexCache.store(nullptr);
}

int IndexedFile::attachIndexes() {
    KosLockGuard<ThreadMutex__> guard(_indexAttachMutex);
    return bindIndexes();
}

int IndexedFile::ensureIndexes() {
    CacheMgr* cache = _pCacheMgr;
    if (cache != nullptr && _indexCache.load() == cache) return 0;
    KosLockGuard<ThreadMutex__> guard(_indexAttachMutex);
    // Another user may have bound them meanwhile.
    if (cache != nullptr && _indexCache.load() == cache) return 0;
    return bindIndexes();
}

int IndexedFile::bindIndexes() {
    CacheMgr* cache = _pCacheMgr;
    // Typed index operations need the file bound to its page cache.
    if (cache == nullptr) return DB_ERR_FILE_NOT_OPEN;
    const uint32_t blockSize = getIndexBlockSize();
    const uint32_t loadFactor = _indexCompressionRatio;
    BTreeJournal* journal = _indexJournal.load();
    if (!_indexStorage || _indexStorageCache != cache) {
        _indexStorage.emplace(this, cache);
        _indexStorageCache = cache;
    }
    _freeSpaceTree.attach(&*_indexStorage, journal, blockSize, loadFactor);
    _objectTree.attach(&*_indexStorage, journal, blockSize, loadFactor);
    _subObjectTree.attach(&*_indexStorage, journal, blockSize, loadFactor);
    _indexCache.store(cache);
    return 0;
}

// ---- object index ----------------------------------------------------------------------

int IndexedFile::objIndexGet(DbUser* user, const ShortDskObjectId& oid, DbRecordAddress& address) {
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[ObjectIndexEntry::Size];
    ObjectIndexEntry::make(e, oid.classId, oid.instId, 0);
    int rc = _objectTree.atGet(user, e);
    if (rc != 0) return rc;
    address.fileNumber = _fileNumber;
    address.offset = le::getU64(e + ObjectIndexEntry::DataOffset);
    return checkRecordAddress(*this, log(), "object", "atGet", oid, address.offset);
}

int IndexedFile::objIndexPut(DbUser* user, const ShortDskObjectId& oid,
                             const DbRecordAddress& address) {
    if (int rc = ensureIndexes()) return rc;
    if (int rc = checkRecordAddress(*this, log(), "object", "atPut", oid, address.offset))
        return rc;
    uint8_t e[ObjectIndexEntry::Size];
    ObjectIndexEntry::make(e, oid.classId, oid.instId, address.offset);
    return _objectTree.atPut(user, e);
}

int IndexedFile::objIndexRemove(DbUser* user, const ShortDskObjectId& oid,
                                DbRecordAddress& address) {
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[ObjectIndexEntry::Size];
    ObjectIndexEntry::make(e, oid.classId, oid.instId, 0);
    int rc = _objectTree.removeKey(user, e);
    if (rc != 0) return rc;
    address.offset = le::getU64(e + ObjectIndexEntry::DataOffset);
    return checkRecordAddress(*this, log(), "object", "remove", oid, address.offset);
}

int IndexedFile::objIndexGetList(DbUser* user, const ShortDskObjectId& start, ShortOidList& list,
                                 uint32_t max, uint8_t& more) {
    KOS_PRECONDITION(max <= MAX_SHORTOID_LIST_SIZE);
    list.entries = 0;
    more = 0;
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[ObjectIndexEntry::Size];
    ObjectIndexEntry::make(e, start.classId, start.instId, 0);
    return _objectTree.getKeyList(user, e, max, list, more, shortOidAt);
}

int IndexedFile::objIndexGetAtOrBefore(DbUser* user, const ShortDskObjectId& oid,
                                       ShortDskObjectId& found) {
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[ObjectIndexEntry::Size];
    ObjectIndexEntry::make(e, oid.classId, oid.instId, 0);
    int rc = _objectTree.getAtOrBefore(user, e);
    if (rc == 0) found = shortOidAt(e);
    return rc;
}

int IndexedFile::objIndexCountClass(DbUser* user, uint16_t classId, uint32_t& count) {
    if (int rc = ensureIndexes()) return rc;
    uint8_t resume[ObjectIndexEntry::Size];
    ObjectIndexEntry::make(resume, classId, 0, 0);
    uint8_t more = 1;
    int rc = 0;
    // Rounds of at most 40 blocks each; the tree mutex is released between
    // rounds, and each round continues after the entry the last one ended on.
    while (rc == 0 && more == 1) {
        uint32_t round = 0;
        rc = _objectTree.countRun(user, resume, classId, CountRunBlockBudget, round, more);
        if (rc == 0) count += round;
    }
    return rc == 4 ? 0 : rc;
}

int IndexedFile::objIndexVerify(DbUser*, BTreeBase::ProgressCallback cb, uint32_t& keyCount,
                                uint32_t& errorCount) {
    if (int rc = ensureIndexes()) return rc;
    return _objectTree.verify(cb, keyCount, errorCount);
}

int IndexedFile::objIndexDump(DbUser*) {
    if (int rc = ensureIndexes()) return rc;
    return _objectTree.dump();
}

// ---- sub-object index --------------------------------------------------------------------

int IndexedFile::subObjIndexGet(DbUser* user, const OidKey& key, DbRecordAddress& address) {
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[SubObjectIndexEntry::Size];
    makeSubObject(e, key, 0);
    int rc = _subObjectTree.atGet(user, e);
    if (rc != 0) return rc;
    address.fileNumber = _fileNumber;
    address.offset = le::getU64(e + SubObjectIndexEntry::DataOffset);
    return checkRecordAddress(*this, log(), "sub object", "atGet", key, address.offset);
}

int IndexedFile::subObjIndexPut(DbUser* user, const OidKey& key, const DbRecordAddress& address) {
    if (int rc = ensureIndexes()) return rc;
    if (int rc = checkRecordAddress(*this, log(), "Sub Object", "atPut", key, address.offset))
        return rc;
    uint8_t e[SubObjectIndexEntry::Size];
    makeSubObject(e, key, address.offset);
    return _subObjectTree.atPut(user, e);
}

int IndexedFile::subObjIndexRemove(DbUser* user, const OidKey& key, DbRecordAddress& address) {
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[SubObjectIndexEntry::Size];
    makeSubObject(e, key, 0);
    int rc = _subObjectTree.removeKey(user, e);
    if (rc != 0) return rc;
    address.offset = le::getU64(e + SubObjectIndexEntry::DataOffset);
    return checkRecordAddress(*this, log(), "Sub Object", "removeKey", key, address.offset);
}

int IndexedFile::subObjIndexReplace(DbUser* user, const OidKey& key,
                                    const DbRecordAddress& address) {
    if (int rc = ensureIndexes()) return rc;
    if (int rc = checkRecordAddress(*this, log(), "Sub Object", "replace", key, address.offset))
        return rc;
    uint8_t e[SubObjectIndexEntry::Size];
    makeSubObject(e, key, address.offset);
    return _subObjectTree.replace(user, e);
}

int IndexedFile::subObjIndexGetList(DbUser* user, const OidKey& start, OidKeyList& list,
                                    uint32_t max, uint8_t& more) {
    KOS_PRECONDITION(max <= MAX_OID_KEY_LIST_SIZE);
    list.entries = 0;
    more = 0;
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[SubObjectIndexEntry::Size];
    makeSubObject(e, start, 0);
    return _subObjectTree.getKeyList(user, e, max, list, more,
                                     [](const uint8_t* p) { return le::getOidKey(p); });
}

int IndexedFile::subObjIndexGetAtOrBefore(DbUser* user, const OidKey& key, OidKey& found) {
    if (int rc = ensureIndexes()) return rc;
    uint8_t e[SubObjectIndexEntry::Size];
    makeSubObject(e, key, 0);
    int rc = _subObjectTree.getAtOrBefore(user, e);
    if (rc == 0) found = le::getOidKey(e);
    return rc;
}

int IndexedFile::subObjIndexVerify(DbUser*, BTreeBase::ProgressCallback cb, uint32_t& keyCount,
                                   uint32_t& errorCount) {
    if (int rc = ensureIndexes()) return rc;
    return _subObjectTree.verify(cb, keyCount, errorCount);
}

int IndexedFile::subObjIndexDump(DbUser*) {
    if (int rc = ensureIndexes()) return rc;
    return _subObjectTree.dump();
}

// ---- block accessors -----------------------------------------------------------------------

int16_t objIndexBlockEntries(const uint8_t* block) {
    return IndexBlock(const_cast<uint8_t*>(block)).entries();
}

int16_t subObjIndexBlockEntries(const uint8_t* block) {
    return IndexBlock(const_cast<uint8_t*>(block)).entries();
}

uint64_t objIndexBlockEntryAt(const uint8_t* block, uint32_t position, ShortDskObjectId& oid,
                              uint64_t& offset) {
    IndexBlock b(const_cast<uint8_t*>(block));
    KOS_PRECONDITION(int32_t(position) < b.entries());
    const uint8_t* e = b.entry(position, ObjectIndexEntry::Size);
    oid = shortOidAt(e);
    offset = le::getU64(e + ObjectIndexEntry::DataOffset);
    return offset;
}

uint64_t subObjIndexBlockEntryAt(const uint8_t* block, uint32_t position, OidKey& key,
                                 uint64_t& offset) {
    IndexBlock b(const_cast<uint8_t*>(block));
    KOS_PRECONDITION(int32_t(position) < b.entries());
    const uint8_t* e = b.entry(position, SubObjectIndexEntry::Size);
    key = le::getOidKey(e);
    offset = le::getU64(e + SubObjectIndexEntry::DataOffset);
    return offset;
}

uint32_t objIndexBlockCheck(const uint8_t* block) {
    return checkIndexBlockKeys(ObjectIndexEntry::Kind, block);
}

uint32_t subObjIndexBlockCheck(const uint8_t* block) {
    return checkIndexBlockKeys(SubObjectIndexEntry::Kind, block);
}

void objIndexBlockDump(const uint8_t* block) {
    dumpIndexBlock(ObjectIndexEntry::Kind, block, *DbMsgLog::getThreadLog());
}

} // namespace zev
