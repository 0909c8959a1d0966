// The free-space index of a database file: its key, the free extents of
// object space, and the key list its range read fills. The typed operations
// are members of IndexedFile (freeSpaceIndex*; free_space_index.cpp) on the
// file's "FS BTree" (kind 19, root slot 0, entries of 20 bytes: the 12-byte
// key and the child link, no data).
//
// Keys order by length, then offset, both unsigned, so the first key not
// below (L, 0) is the lowest-offset extent of the smallest length >= L.
// Text form "[length,offset]".
//
// Extent check (put, remove, and get after a lookup): offset >= 119 and
// offset + length <= the file's end of file, in 64 bits; otherwise the
// database's log gets "Error in Free Space BTree atGet, ..." and the answer
// is 3078 with the tree untouched.
#pragma once

#include <cstdint>

#include "index/btree.h"
#include "kos_export.h"

namespace zev {

constexpr uint32_t MAX_FS_KEYS = 43;

#pragma pack(push, 1)
// A free extent: its whole length (both tags included) and file offset.
struct FreeSpaceKey {
    uint32_t length;
    uint64_t offset;
};
// Keys of a range read: a u32 count, then the keys in order.
struct FreeSpaceKeyList {
    uint32_t entries;
    FreeSpaceKey keys[MAX_FS_KEYS];
};
#pragma pack(pop)
static_assert(sizeof(FreeSpaceKey) == 12);
static_assert(sizeof(FreeSpaceKeyList) == 4 + 12 * MAX_FS_KEYS);

// The key's text form "[length,offset]", NUL-terminated, cut to outSize.
KOS_EXPORT void formatFreeSpaceKey(const FreeSpaceKey& key, char* out, uint32_t outSize);

} // namespace zev
