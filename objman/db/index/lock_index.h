// The lock index: the two trees of a lock file over the same 40-byte lock
// records (kind 20, entries of 36 bytes, never journalled):
//   LkO  "LkO BTree", root slot 1: key (locked object, owning process)
//   LkP  "LkP BTree", root slot 2: key (owning process, locked object)
// Entry (little-endian): OidKey first key part (10), OidKey second key part
// (10), u64 record offset in the lock file, u64 child. Keys order by the
// first part, then the second, each in OidKey order; a key is unique in its
// tree. Slot 0 of the lock file's root table is its free-space index.
//
// The trees are never journalled (the lock file is temporary and takes no
// part in recovery): their blocks keep the null LSN.
#pragma once

#include <cstdint>

#include "dsk_types.h"
#include "index/btree.h"
#include "kos_export.h"

namespace zev {

constexpr uint32_t MAX_RECOFFSET_ENTRIES = 64;

constexpr const char* LockObjectTreeName = "LkO BTree";
constexpr const char* LockProcessTreeName = "LkP BTree";
constexpr uint32_t LockObjectTreeSlot = 1;
constexpr uint32_t LockProcessTreeSlot = 2;
// The lock file attaches its trees with this load factor.
constexpr uint32_t LockIndexLoadFactor = 66;

#pragma pack(push, 1)
// Record offsets of a lock listing: a u32 count, then the offsets in key
// order.
struct RecOffsetList {
    uint32_t entries;
    uint64_t offsets[MAX_RECOFFSET_ENTRIES];
};
// Which fields of the first key part a listing keeps equal to the start
// key's: a non-zero field is compared, a zero field is not.
struct LockMatchMask {
    uint16_t classId;
    uint32_t instId;
    uint16_t parClassId;
    uint8_t subLevel;
    uint8_t subId;
};
#pragma pack(pop)
static_assert(sizeof(RecOffsetList) == 4 + 8 * MAX_RECOFFSET_ENTRIES);
static_assert(sizeof(LockMatchMask) == 10);

// Lock index (20): two OidKeys, u64 record offset, child.
struct KOS_EXPORT LockIndexEntry {
    static constexpr uint8_t Kind = 20;
    static constexpr uint32_t Size = 36;
    static constexpr uint32_t KeySize = 20;
    static constexpr uint32_t SecondKeyOffset = 10;
    static constexpr uint32_t DataOffset = 20;
    static int keyCompare(const uint8_t* a, const uint8_t* b);
    // The two OidKeys one after the other.
    static void formatKey(const uint8_t* entry, char* out, uint32_t outSize);
    static const IndexEntryKind& descriptor();
    // Child 0.
    static void make(uint8_t* out, const OidKey& first, const OidKey& second, uint64_t offset);
};

// One lock tree (LkO or LkP). The typed operations build the key from the
// OidKey part of each identifier, so the edition is never part of a key; an
// address they return has only its offset set (the caller sets the file).
class KOS_EXPORT LockIndexTree : public BTree<LockIndexEntry> {
public:
    LockIndexTree(const char* mutexName, uint32_t rootSlot) : BTree(mutexName, rootSlot) {}

    // Binds the tree without a journal (hides the journalled attach): no
    // block or key operation of a lock tree is ever journalled.
    void attach(BTreeStorage* storage, uint32_t blockSize, uint32_t loadFactor) {
        BTreeBase::attach(storage, nullptr, blockSize, loadFactor);
    }

    // Appends to list the record offsets of the entries from the start
    // entry's key on (the key itself when present, else the next greater),
    // while their first key part matches the start's in the fields mask
    // selects. more becomes 1 when `wanted` offsets are listed and a further
    // matching entry exists. 4: empty tree.
    int getList(DbUser* user, const uint8_t* startEntry, const LockMatchMask& mask,
                RecOffsetList& list, uint32_t wanted, uint8_t& more);

    // 0 with the record offset, or 4.
    int lockGet(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                DbRecordAddress& address);
    // 0, or 3016 when the key exists (nothing changed).
    int lockPut(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                const DbRecordAddress& address);
    // 0 with the removed entry's record offset, or 4.
    int lockRemove(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                   DbRecordAddress& address);
    // Empties list, then lists from (first, second); with match set the
    // listing stays within first's key part. max <= MAX_RECOFFSET_ENTRIES.
    int lockGetList(DbUser* user, const DskObjectId& first, const DskObjectId& second, bool match,
                    RecOffsetList& list, uint32_t max, uint8_t& more);
};

} // namespace zev
