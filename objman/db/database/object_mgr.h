// The object manager of the database files: the database's entry for object
// requests. It takes the caller's object buffer (DskBuffer), checks the
// identifier, resolves the file by number, chooses the record type by the
// identifier and the part of the buffer that forms the record image, and
// calls the file's object operations. Reads enforce the edition rules
// between the client's copy and the database, the size rules between schema
// and record, and the database's read-access switch.
//
// Image of each record type inside the buffer (L: the buffer's length):
//   Object            from byte 9,  L + 20 bytes
//   Blob              from byte 27, L + 2
//   CollectionHeader  from byte 23, L + 6
//   CollectionBlock   from byte 27, L + 2
// The caller's buffer holds 29 + L bytes; a read never writes past them.
//
// Every operation returns 0 or an error number (4: not found). A file
// number of 0 makes every list, count and delete operation succeed with an
// empty result.
//
// Ownership: one ObjectMgr belongs to the open Database, which outlives it.
// Requests of many users run at once; the object is not locked itself (the
// read-access switch is atomic; the counts go to the database's statistics
// block, whose counters are atomic).
#pragma once

#include <atomic>
#include <cstdint>

#include "dsk_buffer.h"
#include "dsk_types.h"
#include "index/object_index.h"
#include "kos_export.h"

namespace zev {

class CacheMgr;
class Database;
class DbFile;
class DbUser;
enum class DbRecordType : uint8_t;

class KOS_EXPORT ObjectMgr {
public:
    // Log positions of the transient-identifier refusal.
    enum Position : int {
        PosGetObject = 72,
        PosGetEdition = 304,
        PosCreateObject = 396,
        PosDeleteObject = 470,
        PosUpdateObject = 529,
    };

    explicit ObjectMgr(Database* database);
    ObjectMgr(const ObjectMgr&) = delete;
    ObjectMgr& operator=(const ObjectMgr&) = delete;

    // Does nothing; 0.
    int initialize() { return 0; }
    // The database's page cache, set when the database opens.
    void setCacheMgr(CacheMgr* cache) { _cacheMgr.store(cache, std::memory_order_release); }
    CacheMgr* getCacheMgr() const { return _cacheMgr.load(std::memory_order_acquire); }

    // The transient database stores transient identifiers: with this set,
    // they are no longer refused (3100).
    void setTransientOidsAccepted(bool on) { _acceptTransientOids = on; }
    bool areTransientOidsAccepted() const { return _acceptTransientOids; }

    // ---- Single objects
    // The committed image visible to the user, with the edition and size
    // checks. A collection block larger than the buffer gives 3115 with the
    // length needed in the buffer's length (nothing claimed as read).
    int getObject(DbUser* user, DskBuffer* buffer);
    // The record's head and identifier only.
    int getEdition(DbUser* user, DskBuffer* buffer);
    int createObject(DbUser* user, DskBuffer* buffer);
    int updateObject(DbUser* user, DskBuffer* buffer);
    int deleteObject(DbUser* user, DskBuffer* buffer);
    // The highest instance number of the buffer's class in the file into
    // the buffer's instance number (0 when none or for file 0).
    int getOid(DbUser* user, DskBuffer* buffer);

    // ---- Counts and lists
    int getInstanceCount(DbUser* user, uint16_t fileNumber, ClassID classId, uint32_t& count);
    // The object index's own count of the class; an undefined file counts 0.
    int countInstances(DbUser* user, uint16_t fileNumber, ClassID classId, uint32_t& count);
    // Lowest and highest object-index key of the class; zero when none.
    int getFirstInstance(DbUser* user, uint16_t fileNumber, ClassID classId,
                         ShortDskObjectId& first);
    int getLastInstance(DbUser* user, uint16_t fileNumber, ClassID classId,
                        ShortDskObjectId& last);
    // Up to list.entries (on entry: the number wanted, at most 86) keys
    // from start, cut at the first key of another class.
    int getOidList(DbUser* user, uint16_t fileNumber, const ShortDskObjectId& start,
                   ShortOidList& list, uint8_t& more);
    // Identifier keys from the start key: object keys, then sub-object
    // keys; result.entries on entry is the number wanted (at most 51).
    // getClassInstancesFrom keeps to the start key's class.
    int getClassInstancesFrom(DbUser* user, uint16_t fileNumber, const OidKey& start,
                              OidKeyList& result, uint8_t& more);
    int getObjectsFrom(DbUser* user, uint16_t fileNumber, const OidKey& start,
                       OidKeyList& result, uint8_t& more);

    // ---- Bulk deletes and orphan scans
    int deleteClassInstances(DbUser* user, uint16_t fileNumber, ClassID classId);
    int deleteOrphanLobs(DbUser* user, uint16_t fileNumber);
    int deleteOrphanCollBlocks(DbUser* user, uint16_t fileNumber);
    int findOrphanCollections(DbUser* user, uint16_t fileNumber, const OidKey& start,
                              OidKeyList& result, uint8_t& more);

    // ---- Read access (switched by the database)
    // While disabled only files 12, 21 to 39 and 41 may be read (3123).
    bool isReadAccessDisabled() const { return _readAccessDisabled.load(); }
    // True when the switch changed.
    bool setReadAccessDisabled(bool on) { return _readAccessDisabled.exchange(on) != on; }

private:
    // Transient refusal (3100, logged with the position), 0 otherwise.
    int checkTransient(const DskObjectId& oid, int position);
    // What create, update and delete log their admission failures with.
    struct UpdateOperation {
        const char* name;
        int transientPosition;
        int positions[3]; // database check, file resolution, file check
    };
    // The update admission of create, update and delete: the transient
    // refusal, the database's check, the file resolved, the file's check;
    // failures logged with the operation's name and positions.
    int admitUpdate(DbUser* user, DskBuffer* buffer, const UpdateOperation& operation,
                    DbFile*& file);
    // The file of a listing (nullptr and 0 for file 0).
    int resolveFile(uint16_t fileNumber, DbFile*& file);
    // The read of getObject and getEdition under the file's read lock.
    int readImage(DbUser* user, DbFile* file, DskBuffer* buffer, DbRecordType type,
                  uint8_t* image, uint32_t fixedSize, uint32_t capacity, uint8_t& state,
                  uint32_t& storedSize, bool& indexed, int& failPosition, int lookupPosition,
                  int readPosition);
    // Deletes one key through deleteObject with a zero buffer.
    int deleteKey(DbUser* user, uint16_t fileNumber, const OidKey& key);
    // Whether the owner of a collection block exists (0: yes, 4: no, else
    // the lookup's error).
    int findBlockOwner(DbUser* user, DbFile* file, const OidKey& block, OidKey& owner);

    Database* _database;
    std::atomic<CacheMgr*> _cacheMgr{nullptr};
    std::atomic<bool> _readAccessDisabled{false};
    bool _acceptTransientOids = false;
};

} // namespace zev
