// The small types the object caches share: what a lookup found, what a read
// learnt, the lock status of a buffer and the buffer kinds.
#pragma once

#include <cstdint>

#include "kom_errors.h"

// What a hash lookup found. The values that return a buffer nail it for the
// caller; 4 and 1072 (KOM_ERR_OBJECT_DELETED) return none.
enum HashResult : int {
    BUFFER_FOUND = 0,
    OBJECT_BEING_READ = 11, // some process is reading the image now
    OBSOLETE_FOUND = 12,    // the image must be read again before use
    CACHE_DIRTY_READ = 13,  // only another process's private, uncommitted copy
    NOT_IN_CACHE = 14,
    STUB_FOUND = 15,        // the calling process's own stub
    HASH_OBJECT_NOT_FOUND = KOM_ERR_OBJECT_NOT_FOUND, // another process's uncommitted creation
};

// In and out of every read through the server agent: the caller sets it
// before a read, the read sets it on return. From RetryAndReread up the
// get operations repeat from the lookup.
enum LoadOption : int {
    LoadComplete = 0,
    LoadFailed = 1,
    LoadNormal = 2,
    LoadCheckOverflow = 3, // the process may have an uncommitted image at the server
    RetryAndReread = 4,    // the buffer died during the read
    RetryAfterLocked = 5,  // it died during a lock request that met 1027: timeout 0 next
    RetrySharedLockWithoutRead = 6, // it died after the lock was granted: no second request
    RetryReservedLockWithoutRead = 7,
    RetryExclusiveLockWithoutRead = 8,
};

// The lock status of a buffer; 1 to 3 equal the lock types.
enum BufferStatus : uint8_t {
    CURRENT = 0,
    CURRENT_SHARED = 1,
    CURRENT_RESERVED = 2,
    CURRENT_EXCLUSIVE = 3,
    OBSOLETE = 4,
    TO_BE_DELETED = 9,
};

// Buffer kinds (the allocation's type argument).
enum BufferType : int {
    OBJECT_BUFFER = 1,
    COLL_HEADER_BUFFER = 2,
    COLL_BLOCK_BUFFER = 3,
};

// Why a buffer is allocated.
enum AllocationReason : int {
    LoadAfterMiss = 0,
    NewObject = 1,
    LoadAfterDirtyRead = 2, // the hash is looked up again after the allocation
};

// The image length of a collection block that has not been read yet.
constexpr uint32_t UnreadBlockLength = 25;
// The most entries one group batch sends to the server agent.
constexpr unsigned GroupBatchEntries = 86;
