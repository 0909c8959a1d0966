// The object-state index: the states of objects that uncommitted
// transactions changed, kept by the object state manager in a private index
// file of its own (file number 13), never in a database file.
//
// Tree: kind 21 ("ObjectState index block"), mutex "OSM BTree" (then
// "OSM BTree_013"), root slot 1 of the private file's header, blocks of
// 16384 bytes, load factor 66: maxEntries() 389, split position 256.
// Never journalled: the tree is attached without a journal and new blocks
// carry the null LSN.
//
// Entry (42 bytes, little-endian):
//    0 OidKey (u16 classId, u32 instId, u16 parClassId, u8 subLevel, u8 subId)
//   10 u32 edition
//   14 u32 object state (1-6, and 7 for replication netting)
//   18 u32 serial number of the changing transaction (a value, never an
//      address: the transaction is found again by its serial)
//   22 u32 + u32 before image's journal position (KomLSN)
//   30 u32 0
//   34 u64 child
// Keys order as the sub-object index's OidKey, then edition unsigned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dsk_types.h"
#include "index/btree.h"
#include "kom_lsn.h"
#include "kos_export.h"

namespace zev {

class CacheMgr;
class IndexedFile;

struct KOS_EXPORT ObjectStateIndexEntry {
    static constexpr uint8_t Kind = 21;
    static constexpr uint32_t Size = 42;
    static constexpr uint32_t KeySize = 14;
    static constexpr uint32_t DataOffset = 14;
    static constexpr uint32_t DataSize = 20;
    static int keyCompare(const uint8_t* a, const uint8_t* b);
    // "<oid>/<edition>".
    static void formatKey(const uint8_t* entry, char* out, uint32_t outSize);
    // The tree's descriptor; its list size is key and state (34 bytes), so
    // that a range read copies whole entries under the tree mutex.
    static const IndexEntryKind& descriptor();
};

// The 20-byte state part of an entry.
struct ObjectStateData {
    uint32_t state = 0; // ObjectState values, 7 for replication netting
    uint32_t tranSerial = 0;
    KomLSN beforeImage;
};

constexpr uint32_t MAX_OBJECT_STATE_LIST = 100;

#pragma pack(push, 1)
// 14-byte key and 20-byte state as stored (little-endian).
struct ObjectStateKeyImage {
    uint8_t bytes[ObjectStateIndexEntry::KeySize];
};
struct ObjectStateDataImage {
    uint8_t bytes[ObjectStateIndexEntry::DataSize];
};
// A range read: count, keys, the matching states, the wanted count.
struct ObjectStateList {
    uint32_t entries;
    ObjectStateKeyImage keys[MAX_OBJECT_STATE_LIST];
    ObjectStateDataImage data[MAX_OBJECT_STATE_LIST];
    uint32_t wanted;
};
#pragma pack(pop)
static_assert(sizeof(ObjectStateKeyImage) == 14);
static_assert(sizeof(ObjectStateDataImage) == 20);
static_assert(offsetof(ObjectStateList, keys) == 4);
static_assert(offsetof(ObjectStateList, data) == 1404);
static_assert(offsetof(ObjectStateList, wanted) == 3404);
static_assert(sizeof(ObjectStateList) == 3408);

KOS_EXPORT void putObjectStateKey(uint8_t* p, const DskObjectId& oid);
KOS_EXPORT DskObjectId getObjectStateKey(const uint8_t* p);
KOS_EXPORT void putObjectStateData(uint8_t* p, const ObjectStateData& data);
KOS_EXPORT ObjectStateData getObjectStateData(const uint8_t* p);

// The index on the private file. The file (open, created with an index
// block size of 16384) and its page cache are not owned and outlive the
// index; attach binds the tree before any operation (3002 otherwise).
// Each operation takes the tree mutex for its whole length.
class KOS_EXPORT ObjectStateIndex {
public:
    static constexpr uint16_t FileNumber = 13;
    static constexpr uint32_t BlockSize = 16384;
    static constexpr uint32_t LoadFactor = 66;
    static constexpr uint32_t RootSlot = 1;

    ObjectStateIndex();
    ~ObjectStateIndex();
    ObjectStateIndex(const ObjectStateIndex&) = delete;
    ObjectStateIndex& operator=(const ObjectStateIndex&) = delete;

    // The file must carry file number 13 (3002 otherwise).
    int attach(IndexedFile* file, CacheMgr* cache);

    // 0 with the state, or 4.
    int atGet(DbUser* user, const DskObjectId& oid, ObjectStateData& data);
    // 0, or 3016 when the key exists (nothing changed).
    int atPut(DbUser* user, const DskObjectId& oid, const ObjectStateData& data);
    // The stored state becomes data; 0 or 4.
    int replace(DbUser* user, const DskObjectId& oid, const ObjectStateData& data);
    // 0 with the removed state, or 4.
    int removeKey(DbUser* user, const DskObjectId& oid, ObjectStateData* removed = nullptr);
    // Up to wanted (1..100, a precondition) entries whose key >= start, in
    // key order; list receives them and the wanted count. Empty index: 4
    // before the first entry ever, 0 with no entries once emptied in place.
    // more is 1 when entries remain after the last one listed.
    int getList(DbUser* user, const DskObjectId& start, uint32_t wanted, ObjectStateList& list,
                uint8_t& more);

    BTree<ObjectStateIndexEntry>& tree() { return _tree; }

private:
    int ready() const;

    BTree<ObjectStateIndexEntry> _tree;
    std::unique_ptr<BTreeStorage> _storage;
};

} // namespace zev
