// The object and sub-object indexes of a database file: the key lists their
// range reads fill and the block accessors file checking uses. The typed
// operations themselves are members of IndexedFile (objIndex*, subObjIndex*;
// object_index.cpp), each on one of the file's trees:
//   object index      kind 16, "Obj BTree",  root slot 1, entries of 22 bytes
//   sub-object index  kind 17, "SObj BTree", root slot 2, entries of 26 bytes
// An entry maps a key (ShortDskObjectId; OidKey) to the u64 offset of its
// record in the same file.
//
// Address check: an offset handed to put/replace or found by get/remove is
// valid when it lies past the 119-byte file header (> 118) and not beyond
// the end-of-file mark; otherwise the operation logs its "Error in ... BTree"
// line to the database's log and answers 3078 (put and replace store
// nothing; a remove has already removed the entry).
#pragma once

#include <cstdint>

#include "dsk_types.h"
#include "index/btree.h"
#include "kos_export.h"

namespace zev {

constexpr uint32_t MAX_SHORTOID_LIST_SIZE = 86;
constexpr uint32_t MAX_OID_KEY_LIST_SIZE = 51;

#pragma pack(push, 1)
// Keys of a range read: a u16 count, then the keys in order. Keys only,
// never record offsets.
struct ShortOidList {
    uint16_t entries;
    ShortDskObjectId keys[MAX_SHORTOID_LIST_SIZE];
};
struct OidKeyList {
    uint16_t entries;
    OidKey keys[MAX_OID_KEY_LIST_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(ShortOidList) == 2 + 6 * MAX_SHORTOID_LIST_SIZE);
static_assert(sizeof(OidKeyList) == 2 + 10 * MAX_OID_KEY_LIST_SIZE);

// Block accessors over a pinned index block of the kind named (16 or 17).
KOS_EXPORT int16_t objIndexBlockEntries(const uint8_t* block);
KOS_EXPORT int16_t subObjIndexBlockEntries(const uint8_t* block);
// The key and record offset of entry `position` (below the block's entries);
// the offset is also the result.
KOS_EXPORT uint64_t objIndexBlockEntryAt(const uint8_t* block, uint32_t position,
                                         ShortDskObjectId& oid, uint64_t& offset);
KOS_EXPORT uint64_t subObjIndexBlockEntryAt(const uint8_t* block, uint32_t position, OidKey& key,
                                            uint64_t& offset);
// The block's key-order check (checkIndexBlockKeys): entries out of order.
KOS_EXPORT uint32_t objIndexBlockCheck(const uint8_t* block);
KOS_EXPORT uint32_t subObjIndexBlockCheck(const uint8_t* block);
// The block's dump (dumpIndexBlock) to the calling thread's log.
KOS_EXPORT void objIndexBlockDump(const uint8_t* block);

} // namespace zev
