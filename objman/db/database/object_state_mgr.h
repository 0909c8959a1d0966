// The object state manager: what uncommitted transactions did to objects
// whose changed records left the page cache. When the cache must write (or
// otherwise let go) a record changed by an unfinished transaction, it saves
// the object's state here: identifier with edition, the kind of change
// (created, updated, deleted, recreated), the changing transaction (by its
// serial, never its address) and the journal position of the before image.
// A reader of another transaction then gets the committed image from the
// journal; the transaction's end removes every state it saved.
//
// States live in the object-state index in a private temporary index file
// (file number 13) with its own page cache of 131072 bytes and its own user
// "ObjectStateMgr", which has no transaction: nothing here is journalled.
//
// Spill lists: update lists (34-byte entries, 481 a page) and audit-record
// lists (12-byte entries, 1365 a page), each a store of one temporary file
// ("osm!oulstore[%d]", "osm!arlstore[%d]" by pool index, in the manager's
// directory) and one 16384-byte page in memory (u32 count, then entries).
// A list that never fills its page stays in memory; each full page goes to
// the file. Stores are made once and reused; a handle is the store.
//
// Concurrency: the pools are guarded by the store mutex; a store belongs to
// the one holder of its handle. The index has its tree mutex; the state
// count is atomic. The page cache calls in under its own mutex: lock order
// shared cache mutex, tree mutex, private cache mutex; the transaction
// serials' mutex is a leaf, never held while calling the manager.
//
// Nothing survives the process: every file is temporary.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "atomic_counter.h"
#include "cache/cache_mgr.h"
#include "containers.h"
#include "dsk_types.h"
#include "index/object_state_index.h"
#include "kelp_string.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "synch.h"

class KOSRandomFile;

namespace zev {

class Database;
class DbUser;
class IndexedFile;
class Transaction;
class TransactionSerials;

class KOS_EXPORT ObjectStateMgr {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    struct Store;
    using Handle = Store*;

    static constexpr uint32_t PageSize = 16384;
    static constexpr uint32_t UpdateEntrySize = 34;
    static constexpr uint32_t UpdateEntriesPerPage = 481;
    static constexpr uint32_t UpdateEntryKeyAt = 12; // identifier with edition
    static constexpr uint32_t AuditEntrySize = 12;
    static constexpr uint32_t AuditEntriesPerPage = 1365;
    static constexpr uint64_t CacheSize = 131072;
    static constexpr uint64_t FileGrowth = 4096;
    static constexpr const char* DatabaseIndexName = "zev_state_index";
    static constexpr const char* ReplicationIndexName = "rps_state_index";

    // serials: the register that maps the transactions' serials back (the
    // database's); null stores serial 0 for a transaction-less state and
    // gives no transaction back. Neither is owned.
    explicit ObjectStateMgr(Database* database, TransactionSerials* serials = nullptr);
    virtual ~ObjectStateMgr();
    ObjectStateMgr(const ObjectStateMgr&) = delete;
    ObjectStateMgr& operator=(const ObjectStateMgr&) = delete;

    // ---- Life cycle
    // Creates the user, the private cache and the index file (temporary,
    // created anew) in the directory. 3018 without memory, file errors.
    int open(const char* directory, const char* fileName);
    // Closes the index file (deleting it) and every store of both pools,
    // releases the cache; the first error. Handles are invalid afterwards.
    int close();
    // Empties the index (file and cached blocks); the state count is 0.
    // Lists held by handles are left as they are.
    int reset();
    bool isOpen() const { return _file != nullptr; }

    // ---- States (identifier always with its edition)
    // Inserts {state, transaction's serial, before image} and appends
    // {state, identifier} to the handle's update list; a state already saved
    // under the key stays and gives 0 (no list entry).
    int saveUpdateState(Handle handle, const DskObjectId& oid, Transaction* transaction,
                        uint32_t state, const KomLSN& beforeImage);
    // The same with the serial itself.
    int saveUpdateStateBySerial(Handle handle, const DskObjectId& oid, uint32_t serial,
                                uint32_t state, const KomLSN& beforeImage);
    // A state without transaction or position (netting): 3016 when the key
    // exists.
    int saveUpdateState(const DskObjectId& oid, uint32_t state);
    // The exact key's state; 4 when absent.
    int findFirst(const DskObjectId& oid, uint32_t& state);
    // The key's state becomes state (transaction and position zero); 4.
    int update(const DskObjectId& oid, uint32_t state);
    // The first state of the object at edition 1 or higher: its transaction
    // (null when its serial is not registered), state and position; 4 when
    // the object has none.
    int findSavedState(const DskObjectId& oid, Transaction*& transaction, uint32_t& state,
                       KomLSN& beforeImage);
    int findSavedStateBySerial(const DskObjectId& oid, uint32_t& serial, uint32_t& state,
                               KomLSN& beforeImage);
    // Removes every state listed in the handle's update list, then releases
    // the handle. A missing state logs "OSM entry: %s not found" and gives
    // 3127, the others still go. A store read or write error is returned
    // at once and the handle kept.
    int removeUpdateStates(Handle handle);

    // ---- Update lists
    int allocateHandle(Handle& handle);
    int appendUpdate(Handle handle, const uint8_t* entry);
    int rewindUpdateList(Handle handle);
    // The next page (u32 count, then entries): the one in memory first,
    // then the file's; more false after the last.
    int nextUpdateList(Handle handle, uint8_t*& page, bool& more);
    // Writes the page back after entries were changed in place.
    int saveUpdateList(Handle handle);
    int releaseHandle(Handle handle);

    // ---- Audit-record lists
    int allocateAuditListHandle(Handle& handle);
    int appendAuditRecord(Handle handle, const uint8_t* entry);
    int rewindAuditList(Handle handle);
    int nextAuditList(Handle handle, uint8_t*& page, bool& more);
    int releaseAuditListHandle(Handle handle);

    // ---- State
    uint32_t getStateCount() const { return uint32_t(_stateCount.getValue()); }
    const char* getDirectory() const { return _directory.c_string(); }
    // Stores made so far in each pool.
    uint32_t getUpdateStoreCount();
    uint32_t getAuditStoreCount();
    // A store's file path and bytes written to it (tests and reports).
    static const char* storeFileName(Handle handle);
    static uint64_t storeEndOffset(Handle handle);

private:
    DbMsgLog& log();
    int allocateStore(std::vector<Store*>& pool, const char* nameFormat, uint32_t entrySize,
                      uint32_t perPage, Handle& handle);
    int removeState(const DskObjectId& oid);

    std::mutex _storeMutex; // the two pools
    Database* _database;
    TransactionSerials* _serials;
    CacheMgr* _cache = nullptr;
    DbUser* _user = nullptr;
    IndexedFile* _file = nullptr;
    ObjectStateIndex _index;
    AtomicCounter _stateCount;
    KelpTextString _directory;
    std::vector<Store*> _updateStores;
    std::vector<Store*> _auditStores;
};

constexpr ObjectStateMgr::Handle OSM_InvalidHandle = nullptr;

// The manager as the page cache's state store: transactions by 64-bit id
// on the cache's side, by serial in the index. An id the database did not
// register gets a serial of its own until its states are removed.
class KOS_EXPORT ObjectStateCacheBinding : public ObjectStateStore {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    ObjectStateCacheBinding(ObjectStateMgr& manager, TransactionSerials& serials)
        : _manager(manager), _serials(serials) {}
    int allocateHandle(uint64_t transactionId, uint64_t& handle) override;
    int saveUpdateState(uint64_t handle, const DskObjectId& oid, uint64_t transactionId,
                        uint8_t state, const KomLSN& auditLSN) override;
    int findSavedState(const DskObjectId& oid, SavedObjectState& state) override;
    int removeUpdateStates(uint64_t handle) override;

private:
    ObjectStateMgr& _manager;
    TransactionSerials& _serials;
    std::mutex _bareLock;
    std::unordered_map<uint64_t, uint64_t> _bareIds; // handle -> id it registered
};

// Committed images for the page cache: the before image of a journal
// record, read by the database's recovery manager (3029 without one).
class KOS_EXPORT JournalImageSource : public CommittedImageSource {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    explicit JournalImageSource(Database& database) : _database(database) {}
    int getAuditedObjectImage(const KomLSN& position, uint32_t length,
                              std::vector<uint8_t>& image) override;

private:
    Database& _database;
};

} // namespace zev
