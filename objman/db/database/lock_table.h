// The lock table of an open database: the object manager's lock records in a
// temporary indexed file, "#locks#" in the database directory (file number
// 11), with the two lock trees LkO (by object) and LkP (by owning process).
//
// Lock record (KomDbLock, 40 bytes, stored verbatim at its record offset):
//   0  OidKey of the locked object (10)
//   10 OidKey of the owning process (10)
//   20 the rest of the object manager's lock description (20, never read)
// Listing (KomDbLockList): u16 count, then up to 12 lock records. The caller
// sets the count to its capacity; the listing overwrites it with the number
// returned.
//
// The lock file lives only while its database is open: it is made anew at
// open (an existing "#locks#" is replaced) and removed by the file layer
// when it closes. Nothing of it is journalled: its trees have no journal,
// its private page cache has none, and the records are read and written
// directly in the file. The persistent database never creates locks (1068),
// so its table holds only what a test or a tool put there through the lock
// file itself.
//
// Concurrency: no lock of its own. Each tree operation holds that tree's
// mutex; record reads and writes run outside them. A delete removes from
// LkP, then from LkO, so a listing in between may still see the lock in LkO.
#pragma once

#include <cstdint>
#include <optional>

#include "dsk_types.h"
#include "files/indexed_file.h"
#include "index/lock_index.h"
#include "kos_export.h"

namespace zev {

class CacheMgr;
class Database;
class DbUser;

#pragma pack(push, 1)
struct KomDbLock {
    OidKey object;
    OidKey process;
    uint8_t description[20];
};
// At most KomDbLockListCapacity records come back from one listing.
constexpr uint16_t KomDbLockListCapacity = 12;
struct KomDbLockList {
    uint16_t count; // in: capacity; out: records returned
    KomDbLock locks[KomDbLockListCapacity];
};
#pragma pack(pop)
static_assert(sizeof(KomDbLock) == 40);
static_assert(sizeof(KomDbLockList) == 2 + 40 * KomDbLockListCapacity);

// The lock file: an IndexedFile whose slots 1 and 2 hold LkO and LkP, bound
// to a private page cache, never journalled.
class KOS_EXPORT LockFile : public IndexedFile {
public:
    static constexpr uint16_t FileNumber = 11;
    static constexpr const char* FileName = "#locks#";
    static constexpr uint64_t CacheSize = 0x20000;
    static constexpr uint64_t Extent = 4096;
    static constexpr uint64_t InitialSize = 4096;

    explicit LockFile(Database* database);
    // Closes the OS file (which removes it) after the cache is released.
    ~LockFile() override;

    // The private page cache (3018 without memory).
    int createCacheMgr(uint64_t size);
    // Header of a fresh file (sized to the initial size), free-space tree,
    // then LkO and LkP at the header's block size and loadFactor.
    int initialise(uint64_t extent, uint64_t initialSize, uint32_t loadFactor, bool spaceReuse);
    // Detaches the file from its private cache and frees the cache.
    void releaseCache();
    // Whether the file is open and its trees are attached.
    bool isReady() const { return _ready; }

    // The trees, keyed (object, process) and (process, object); addresses
    // come back with file number 11.
    int objectLockGet(DbUser* user, const DskObjectId& object, const DskObjectId& process,
                      DbRecordAddress& address);
    int objectLockPut(DbUser* user, const DskObjectId& object, const DskObjectId& process,
                      const DbRecordAddress& address);
    int objectLockRemove(DbUser* user, const DskObjectId& object, const DskObjectId& process,
                         DbRecordAddress& address);
    int processLockPut(DbUser* user, const DskObjectId& process, const DskObjectId& object,
                       const DbRecordAddress& address);
    int processLockRemove(DbUser* user, const DskObjectId& process, const DskObjectId& object,
                          DbRecordAddress& address);
    LockIndexTree& objectLocks() { return _lko; }
    LockIndexTree& processLocks() { return _lkp; }

private:
    CacheMgr* _privateCache = nullptr; // owned
    std::optional<FileBTreeStorage> _lockStorage;
    LockIndexTree _lko{LockObjectTreeName, LockObjectTreeSlot};
    LockIndexTree _lkp{LockProcessTreeName, LockProcessTreeSlot};
    bool _ready = false;
};

// One per Database. Every operation but open takes the calling user
// (admitted by the database agent) and returns 0 or an error number. A table
// that is not open (not asked for at open, or its open failed) touches
// neither file nor trees: it answers as an empty table (createLock 1068,
// deleteLock and updateLock 4, listings count 0 with more 0).
class KOS_EXPORT LockTable {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    explicit LockTable(Database* database);
    virtual ~LockTable();
    LockTable(const LockTable&) = delete;
    LockTable& operator=(const LockTable&) = delete;

    // Makes "#locks#" anew in directory (temporary, removed when closed),
    // its private cache and trees. On failure the file is closed again and
    // the table stays closed; the error is returned.
    int open(const char* directory);
    // Releases the cache and closes (removes) the file.
    int close();
    bool isOpen() const { return _file.isReady(); }

    // Always 1068: the persistent database does not create locks.
    int createLock(DbUser* user, const KomDbLock& lock);
    // Removes the LkP entry, then the LkO entry, then frees the record. 4
    // when the lock is not in the table; an error after the LkP removal
    // leaves the lock in LkO only.
    int deleteLock(DbUser* user, const KomDbLock& lock);
    // Overwrites the 40 bytes of the stored lock of the same (object,
    // process); 4 when there is none. No index entry changes.
    int updateLock(DbUser* user, const KomDbLock& lock);
    // Listings from the start key on, at most min(list.count, 12) records;
    // more becomes 1 when further matching locks exist. The edition of an
    // identifier is ignored. An empty table gives count 0, more 0, result 0.
    int getObjectLocks(DbUser* user, const DskObjectId& object, const DskObjectId& process,
                       KomDbLockList& list, uint8_t& more);
    int getProcessLocks(DbUser* user, const DskObjectId& process, const DskObjectId& object,
                        KomDbLockList& list, uint8_t& more);
    int getAllLocks(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                    KomDbLockList& list, uint8_t& more);

    Database* getDatabase() const { return _database; }
    LockFile& getLockFile() { return _file; }

private:
    int list(DbUser* user, LockIndexTree& tree, const DskObjectId& first,
             const DskObjectId& second, bool match, KomDbLockList& list, uint8_t& more);

    Database* _database;
    LockFile _file;
};

} // namespace zev
