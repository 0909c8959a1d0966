// The lock table and its lock file.
#include "database/lock_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cache/cache_mgr.h"
#include "database/database.h"
#include "db_errors.h"
#include "kos_assert.h"

namespace zev {

namespace {

DskObjectId idOf(const OidKey& key) {
    return DskObjectId{key.classId, key.instId, key.parClassId, key.subLevel, key.subId, 0};
}

} // namespace

// ---- LockFile -------------------------------------------------------------------------

LockFile::LockFile(Database* database) : IndexedFile(database, FileNumber) {}

LockFile::~LockFile() {
    releaseCache();
    // The file layer removes a temporary file when it closes it.
    BaseFile::close();
}

int LockFile::createCacheMgr(uint64_t size) {
    KOS_PRECONDITION(_privateCache == nullptr);
    CacheMgr* cache = nullptr;
    try {
        cache = new CacheMgr(getContext(), nullptr);
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    int rc = cache->initialise(this, size, 0);
    if (rc != 0) {
        delete cache;
        setCacheMgr(nullptr);
        return rc;
    }
    _privateCache = cache;
    return 0;
}

int LockFile::initialise(uint64_t extent, uint64_t initialSize, uint32_t loadFactor,
                         bool spaceReuse) {
    // A fresh file: create sizes it, formats its header and binds the
    // free-space tree to the private cache (without a journal).
    int rc = create(extent, initialSize, loadFactor, spaceReuse);
    if (rc != 0) return rc;
    _lockStorage.emplace(this, _privateCache);
    const uint32_t blockSize = getIndexBlockSize();
    _lko.attach(&*_lockStorage, blockSize, loadFactor);
    _lkp.attach(&*_lockStorage, blockSize, loadFactor);
    _ready = true;
    return 0;
}

void LockFile::releaseCache() {
    _ready = false;
    if (!_privateCache) return;
    // The trees' blocks need not reach the file: it is discarded with them.
    _privateCache->detachFile(FileNumber);
    delete _privateCache;
    _privateCache = nullptr;
    setCacheMgr(nullptr);
}

int LockFile::objectLockGet(DbUser* user, const DskObjectId& object, const DskObjectId& process,
                            DbRecordAddress& address) {
    address.fileNumber = FileNumber;
    return _lko.lockGet(user, object, process, address);
}

int LockFile::objectLockPut(DbUser* user, const DskObjectId& object, const DskObjectId& process,
                            const DbRecordAddress& address) {
    return _lko.lockPut(user, object, process, address);
}

int LockFile::objectLockRemove(DbUser* user, const DskObjectId& object,
                               const DskObjectId& process, DbRecordAddress& address) {
    address.fileNumber = FileNumber;
    return _lko.lockRemove(user, object, process, address);
}

int LockFile::processLockPut(DbUser* user, const DskObjectId& process, const DskObjectId& object,
                             const DbRecordAddress& address) {
    return _lkp.lockPut(user, process, object, address);
}

int LockFile::processLockRemove(DbUser* user, const DskObjectId& process,
                                const DskObjectId& object, DbRecordAddress& address) {
    address.fileNumber = FileNumber;
    return _lkp.lockRemove(user, process, object, address);
}

// ---- LockTable ------------------------------------------------------------------------

LockTable::LockTable(Database* database) : _database(database), _file(database) {}

LockTable::~LockTable() = default;

int LockTable::open(const char* directory) {
    KOS_PRECONDITION(!_file.isReady());
    // Read-write, others may only read; an existing file is replaced and the
    // file goes when it is closed.
    int rc = _file.open(directory, LockFile::FileName, BaseFile::AccessTemporary,
                        BaseFile::OpenNoPrompts);
    if (rc != 0) return rc;
    rc = _file.createCacheMgr(LockFile::CacheSize);
    if (rc == 0)
        rc = _file.initialise(LockFile::Extent, LockFile::InitialSize, LockIndexLoadFactor, true);
    if (rc != 0) close();
    return rc;
}

int LockTable::close() {
    _file.releaseCache();
    return _file.BaseFile::close();
}

int LockTable::createLock(DbUser*, const KomDbLock&) {
    return DB_ERR_NOT_SUPPORTED;
}

int LockTable::deleteLock(DbUser* user, const KomDbLock& lock) {
    if (!_file.isReady()) return 4;
    const DskObjectId object = idOf(lock.object);
    const DskObjectId process = idOf(lock.process);
    DbRecordAddress address{LockFile::FileNumber, 0};
    int rc = _file.processLockRemove(user, process, object, address);
    if (rc != 0) return rc;
    rc = _file.objectLockRemove(user, object, process, address);
    if (rc != 0) return rc;
    return _file.returnSpace(user, address, sizeof(KomDbLock));
}

int LockTable::updateLock(DbUser* user, const KomDbLock& lock) {
    if (!_file.isReady()) return 4;
    DbRecordAddress address{LockFile::FileNumber, 0};
    int rc = _file.objectLockGet(user, idOf(lock.object), idOf(lock.process), address);
    if (rc != 0) return rc;
    return _file.write(&lock, address.offset, sizeof(KomDbLock));
}

int LockTable::getObjectLocks(DbUser* user, const DskObjectId& object,
                              const DskObjectId& process, KomDbLockList& locks, uint8_t& more) {
    return list(user, _file.objectLocks(), object, process, true, locks, more);
}

int LockTable::getProcessLocks(DbUser* user, const DskObjectId& process,
                               const DskObjectId& object, KomDbLockList& locks, uint8_t& more) {
    return list(user, _file.processLocks(), process, object, true, locks, more);
}

int LockTable::getAllLocks(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                           KomDbLockList& locks, uint8_t& more) {
    return list(user, _file.objectLocks(), first, second, false, locks, more);
}

int LockTable::list(DbUser* user, LockIndexTree& tree, const DskObjectId& first,
                    const DskObjectId& second, bool match, KomDbLockList& locks, uint8_t& more) {
    // Never more than the caller says its list holds.
    const uint32_t wanted = std::min<uint32_t>(locks.count, KomDbLockListCapacity);
    locks.count = 0;
    more = 0;
    if (!_file.isReady()) return 0;
    RecOffsetList offsets;
    int rc = tree.lockGetList(user, first, second, match, offsets, wanted, more);
    if (rc == 4) {
        offsets.entries = 0;
        more = 0;
    } else if (rc != 0) {
        return rc;
    }
    KOS_ASSERT(offsets.entries <= wanted);
    locks.count = uint16_t(offsets.entries);
    for (uint32_t i = 0; i < offsets.entries; ++i) {
        rc = _file.read(&locks.locks[i], offsets.offsets[i], sizeof(KomDbLock));
        if (rc != 0) return rc;
    }
    return 0;
}

} // namespace zev
