// Object lookup: the one hash walk every access to a cached object starts
// with, the lookup-only operations built on it, nails, and the wait for a
// process that is reading a buffer's own image.
#include "cache/object_cache_mgr.h"
#include "kos_assert.h"
#include "node_agent.h"
#include "process_agent.h"


int ObjectCacheMgr::hashLookup(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa,
                               bool stopAtOtherPrivate) {
    buffer = nullptr;
    const uint32_t index = (uint32_t(oid.classId) + uint32_t(oid.instId)) % _hashTableSize;
    CacheBuffer* otherPrivate = nullptr;
    for (CacheBuffer* p = _hash[index]; p; p = p->pHashNext) {
        const DskObjectId& found = p->getOid();
        if (found.instId < oid.instId) break;
        if (!oidsEqual(found, oid)) continue;
        if (p->isPrivateBuffer() && p->pOwner != pa) {
            if (!otherPrivate) otherPrivate = p;
            if (stopAtOtherPrivate) break;
            continue;
        }
        if (p->isStub()) {
            KOS_ASSERT_AT(p->isPrivateBuffer() && p->isDirtyBuffer() && !p->isEmpty(),
                          "p->isPrivateBuffer() && p->isDirtyBuffer() && !p->isEmpty()", __FILE__);
            if (p->isDeleted()) return KOM_ERR_OBJECT_DELETED;
            ++p->nailCount;
            buffer = p;
            return STUB_FOUND;
        }
        if (p->ioCount > 0) {
            KOS_ASSERT_AT(!p->isDirtyBuffer() || p->pOwner == pa,
                          "!p->isDirtyBuffer() || p->pOwner == pProcessAgt", __FILE__);
            if (p->isDeleted()) return KOM_ERR_OBJECT_DELETED;
            touchShared(p, pa);
            ++p->nailCount;
            buffer = p;
            return OBJECT_BEING_READ;
        }
        if (p->isEmpty()) continue;
        if (p->isObsolete()) {
            touchShared(p, pa);
            ++p->nailCount;
            buffer = p;
            return OBSOLETE_FOUND;
        }
        if (p->isDeleted()) return KOM_ERR_OBJECT_DELETED;
        touchShared(p, pa);
        ++p->nailCount;
        buffer = p;
        return BUFFER_FOUND;
    }
    if (!otherPrivate) {
        lockCounters();
        ++misses;
        unlockCounters();
        if (_node) _node->advanceCacheClock();
        if (pa) ++pa->cacheOperations;
        return NOT_IN_CACHE;
    }
    if (!otherPrivate->isCreated() ||
        (otherPrivate->isCollHeaderBuffer() && oid.parClassId != NullClassId)) {
        touchShared(otherPrivate, pa);
        ++otherPrivate->nailCount;
        buffer = otherPrivate;
        return CACHE_DIRTY_READ;
    }
    return KOM_ERR_OBJECT_NOT_FOUND;
}

int ObjectCacheMgr::findBuffer(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa) {
    int result = hashLookup(oid, buffer, pa, false);
    switch (result) {
    case BUFFER_FOUND:
    case OBJECT_BEING_READ:
    case OBSOLETE_FOUND:
    case STUB_FOUND:
        if (buffer->nailCount) --buffer->nailCount;
        return 0;
    case NOT_IN_CACHE:
        buffer = nullptr;
        return 0;
    case CACHE_DIRTY_READ:
        if (buffer->nailCount) --buffer->nailCount;
        buffer = nullptr;
        return 0;
    default:
        buffer = nullptr;
        return result;
    }
}

int ObjectCacheMgr::peekBuffer(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    int result = hashLookup(oid, buffer, pa, false);
    if (buffer && buffer->nailCount) --buffer->nailCount;
    return result;
}

int ObjectCacheMgr::probeBuffer(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa,
                                bool keepNail) {
    CacheMutexGuard guard(_mutex);
    int result = hashLookup(oid, buffer, pa, false);
    switch (result) {
    case BUFFER_FOUND:
    case STUB_FOUND:
        if (!keepNail && buffer->nailCount) --buffer->nailCount;
        return 0;
    case OBJECT_BEING_READ:
    case OBSOLETE_FOUND:
    case CACHE_DIRTY_READ:
        if (buffer->nailCount) --buffer->nailCount;
        buffer = nullptr;
        return 0;
    case NOT_IN_CACHE:
        return 0;
    default:
        return result;
    }
}

int ObjectCacheMgr::getCachedEdition(const DskObjectId& oid, uint32_t& edition, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    CacheBuffer* buffer = nullptr;
    int result = hashLookup(oid, buffer, pa, true);
    edition = 0;
    switch (result) {
    case BUFFER_FOUND:
        if (buffer->isCurrentlyLocked()) edition = buffer->getEdition();
        --buffer->nailCount;
        return 0;
    case STUB_FOUND:
        edition = buffer->getEdition();
        --buffer->nailCount;
        return 0;
    case OBJECT_BEING_READ:
    case OBSOLETE_FOUND:
    case CACHE_DIRTY_READ:
        --buffer->nailCount;
        return 0;
    case NOT_IN_CACHE:
        return 0;
    default:
        return result;
    }
}

int ObjectCacheMgr::adjustBy65(uint32_t value, uint32_t& out, ProcessAgent*) {
    CacheMutexGuard guard(_mutex);
    out = value - 65;
    return 0;
}

void ObjectCacheMgr::nailBuffer(CacheBuffer* buffer, ProcessAgent*) {
    CacheMutexGuard guard(_mutex);
    ++buffer->nailCount;
}

void ObjectCacheMgr::unnailBuffer(CacheBuffer* buffer, ProcessAgent*) {
    CacheMutexGuard guard(_mutex);
    if (buffer->nailCount) --buffer->nailCount;
}

void ObjectCacheMgr::waitForReader(CacheBuffer* buffer, ProcessAgent*, CacheMutexGuard& guard) {
    if (buffer->nailCount) --buffer->nailCount;
    const uint16_t index = buffer->ioSlot;
    IOSlot* slot = ioSlotAt(index);
    if (!slot) return;
    ++slot->useCount;
    guard.release();
    // The reader holds its slot's mutex for the whole of its read.
    slot->mutex.acquire();
    slot->mutex.relinquish();
    guard.acquire();
    releaseIOSlot(index);
}
