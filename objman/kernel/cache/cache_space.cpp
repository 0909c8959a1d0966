// Making space and resizing buffers. makeSpace walks the LRU from its least
// recently used end: buffers of no process or of the requester are swapped,
// nailed ones passed over (once round), and another process's private
// buffers lend their space against the overdraft. A resize keeps every
// pointer into the cache valid: a buffer only the caller holds is
// reallocated (and relinked when it moved), one that others hold is copied
// and the old one retired.
//
// The heap calls of a resize run with the cache mutex held: other threads
// read and change a buffer's fields under that mutex, so its bytes are not
// copied outside it.
#include <cstring>

#include "cache/object_cache_mgr.h"
#include "kos_assert.h"
#include "process_agent.h"


int ObjectCacheMgr::makeSpace(uint32_t size, ProcessAgent* pa) {
    if (pa && pa->overdraftBuffersSize) {
        CacheBuffer* next = nullptr;
        if (int rc = payOverdraft(pa, next, false)) return rc;
        if (availBuffersSize >= size) return 0;
    }
    if (size >= maxBuffersSize) return KOM_ERR_CACHE_FULL;
    CacheBuffer* firstNailed = nullptr;
    for (CacheBuffer* p = pLRUBottom; p;) {
        CacheBuffer* prior = p->pLRUPrior;
        if (p == firstNailed) return KOM_ERR_CACHE_FULL;
        if (p->isNailed()) {
            if (!firstNailed) firstNailed = p;
            touchShared(p, pa);
        } else if (!p->isPrivateBuffer() || p->pOwner == pa) {
            bool keep = false;
            bool swapped = false;
            CacheBuffer* buffer = p;
            if (int rc = swapBuffer(buffer, pa, false, keep, swapped)) return rc;
            if (keep)
                touchShared(buffer, pa);
            else
                KOS_ASSERT_AT(swapped, "wasSwapped", __FILE__);
        } else {
            KOS_ASSERT_AT(p->pOwner != nullptr, "pToSwap->pOwner", __FILE__);
            if (!p->isOverdrawn()) {
                KOS_ASSERT_AT(size > availBuffersSize, "size > availBuffersSize", __FILE__);
                const uint32_t charge = p->getSize();
                if (overdraftBuffersSize + charge <= maxOverdraftBuffersSize) {
                    returnSpace(charge, false);
                    overdraftBuffersSize += charge;
                    p->pOwner->overdraftBuffersSize += charge;
                    p->setFlag(CacheBuffer::Overdrawn);
                    p->pOwner->addOverdrawnBuffer(p);
                }
            }
        }
        if (availBuffersSize >= size) return 0;
        p = prior;
    }
    return KOM_ERR_CACHE_FULL;
}

namespace {

// A lent buffer's debt follows a change of its charge.
void moveOverdraft(ObjectCacheMgr& cache, CacheBuffer* buffer, int64_t change) {
    if (!buffer->isOverdrawn() || !buffer->pOwner || change == 0) return;
    cache.overdraftBuffersSize = uint32_t(int64_t(cache.overdraftBuffersSize) + change);
    buffer->pOwner->overdraftBuffersSize =
        uint32_t(int64_t(buffer->pOwner->overdraftBuffersSize) + change);
}

} // namespace

int ObjectCacheMgr::resizeBuffer(CacheBuffer*& buffer, uint32_t newSize, ProcessAgent* pa,
                                 bool& replaced) {
    replaced = false;
    if (buffer->isCollBlockBuffer())
        return resizeCollBlock(static_cast<CollBlockBuffer*>(buffer), newSize, pa);
    CacheMutexGuard guard(_mutex);
    lockCounters();
    ++resizedBuffers;
    unlockCounters();
    int rc = 0;
    if (buffer->nailCount < 2) {
        rc = resizeInPlace(buffer, newSize, pa, guard);
    } else {
        bool died = false;
        rc = resizeByCopy(buffer, newSize, pa, guard, true, died);
        if (rc == 0) replaced = true;
    }
    if (rc) return rc;
    buffer->setLength(newSize);
    return 0;
}

int ObjectCacheMgr::resizeCollBlock(CollBlockBuffer* block, uint32_t newSize, ProcessAgent* pa) {
    KOS_ASSERT_AT(block->isCollBlockBuffer(), "pBuffer->isCollBlockBuffer()", __FILE__);
    CacheMutexGuard guard(_mutex);
    lockCounters();
    ++resizedBuffers;
    unlockCounters();
    if (int rc = resizeBlockData(block, newSize, pa)) return rc;
    block->setLength(newSize);
    return 0;
}

int ObjectCacheMgr::resizeInPlace(CacheBuffer*& buffer, uint32_t newSize, ProcessAgent* pa,
                                  CacheMutexGuard&) {
    const uint32_t fixed = buffer->getFixedSize();
    const uint64_t oldCharge = uint64_t(fixed) + buffer->getLength();
    const uint64_t newCharge = uint64_t(fixed) + newSize;
    if (newCharge >= maxBuffersSize) return KOM_ERR_CACHE_FULL;
    uint32_t taken = 0;
    if (newCharge > oldCharge) {
        const uint32_t diff = uint32_t(newCharge - oldCharge);
        if (availBuffersSize < diff) {
            if (int rc = makeSpace(diff, pa)) return rc;
        }
        takeBufferSpace(buffer, diff, pa);
        taken = diff;
    }
    CacheBuffer* old = buffer;
    CacheBuffer* moved = old->resize(uint32_t(newCharge));
    if (!moved) {
        if (taken) returnBufferSpace(old, taken, pa);
        return KOM_ERR_CACHE_FULL;
    }
    if (newCharge < oldCharge) returnBufferSpace(moved, uint32_t(oldCharge - newCharge), pa);
    if (moved == old) {
        moveOverdraft(*this, moved, int64_t(newCharge) - int64_t(oldCharge));
        return 0;
    }
    repointChainEnds(old, moved);
    if (moved->isDirtyBuffer() && moved->pOwner == pa) {
        replaceBaseBuffer(pa, old, moved);
        replaceTailBuffer(pa, old, moved);
    }
    if (moved->isOverdrawn() && moved->pOwner) {
        moveOverdraft(*this, moved, int64_t(newCharge) - int64_t(oldCharge));
        moved->pOwner->replaceOverdrawnBuffer(old, moved);
    }
    moved->relinkNeighbours();
    if (moved->isCollHeaderBuffer()) {
        auto* header = static_cast<CollHeaderBuffer*>(moved);
        for (CacheBuffer* p = header->pFirstCollBlockBuffer; p;
             p = static_cast<CollBlockBuffer*>(p)->pNextCollBlockBuffer)
            static_cast<CollBlockBuffer*>(p)->pHeaderBuffer = header;
    }
    buffer = moved;
    return 0;
}

int ObjectCacheMgr::resizeBlockData(CollBlockBuffer* block, uint32_t newSize, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    const uint64_t newCharge = uint64_t(CollBlockBuffer::FixedSize) + newSize;
    if (newCharge >= maxBuffersSize) return KOM_ERR_CACHE_FULL;
    const uint64_t oldCharge = block->getSize();
    uint32_t taken = 0;
    if (newCharge > oldCharge) {
        const uint32_t diff = uint32_t(newCharge - oldCharge);
        if (availBuffersSize < diff) {
            if (int rc = makeSpace(diff, pa)) return rc;
        }
        takeBufferSpace(block, diff, pa);
        taken = diff;
    }
    const uint32_t dataSize = CollBlockBuffer::dataBlockSize(newSize);
    auto* data = static_cast<CollBlockBuffer::DataHead*>(_heap->alloc(dataSize, true));
    if (!data) {
        if (taken) returnBufferSpace(block, taken, pa);
        return KOM_ERR_CACHE_FULL;
    }
    const uint32_t have = CollBlockBuffer::dataBlockSize(block->getLength());
    std::memcpy(data, block->pData, have < dataSize ? have : dataSize);
    CollBlockBuffer::DataHead* old = block->pData;
    block->pData = data;
    data->owner = block;
    if (newCharge < oldCharge) returnBufferSpace(block, uint32_t(oldCharge - newCharge), pa);
    moveOverdraft(*this, block, int64_t(newCharge) - int64_t(oldCharge));
    _heap->free(old);
    return 0;
}

int ObjectCacheMgr::resizeByCopy(CacheBuffer*& buffer, uint32_t newSize, ProcessAgent* pa,
                                 CacheMutexGuard&, bool isSafe, bool& died) {
    if (!isSafe) died = false;
    CacheBuffer* old = buffer;
    const uint64_t newCharge = uint64_t(old->getFixedSize()) + newSize;
    if (newCharge >= maxBuffersSize) return KOM_ERR_CACHE_FULL;
    if (availBuffersSize < newCharge) {
        if (int rc = makeSpace(uint32_t(newCharge), pa)) return rc;
    }
    takeBufferSpace(old, uint32_t(newCharge), pa);
    CacheBuffer* copy = old->copy(uint32_t(newCharge));
    if (!copy) {
        returnBufferSpace(old, uint32_t(newCharge), pa);
        return KOM_ERR_CACHE_FULL;
    }
    if (old->isDeadBuffer()) {
        KOS_ASSERT_AT(!isSafe, "!(*ppOld)->isDeadBuffer()", __FILE__);
        copy->pHashPrior = copy->pHashNext = copy->pLRUPrior = copy->pLRUNext = nullptr;
        copy->pProcPrior = copy->pProcNext = nullptr;
        copy->markToBeDeleted();
        returnBufferSpace(old, uint32_t(newCharge), pa);
        died = true;
        return 0;
    }
    ++_bufferCount;
    // The copy takes the old buffer's places in all three chains.
    copy->pHashPrior = old->pHashPrior;
    copy->pHashNext = old->pHashNext;
    copy->pLRUPrior = old->pLRUPrior;
    copy->pLRUNext = old->pLRUNext;
    copy->pProcPrior = old->pProcPrior;
    copy->pProcNext = old->pProcNext;
    repointChainEnds(old, copy);
    if (copy->isDirtyBuffer() && copy->pOwner == pa) {
        replaceBaseBuffer(pa, old, copy);
        replaceTailBuffer(pa, old, copy);
    }
    if (copy->isOverdrawn() && copy->pOwner) {
        moveOverdraft(*this, copy, int64_t(newCharge) - int64_t(old->getSize()));
        copy->pOwner->replaceOverdrawnBuffer(old, copy);
        old->clearFlag(CacheBuffer::Overdrawn);
    }
    copy->relinkNeighbours();
    if (copy->isCollBlockBuffer()) {
        auto* oldBlock = static_cast<CollBlockBuffer*>(old);
        auto* newBlock = static_cast<CollBlockBuffer*>(copy);
        CollHeaderBuffer* header = oldBlock->pHeaderBuffer;
        oldBlock->unlinkFromHeader();
        newBlock->pHeaderBuffer = nullptr;
        newBlock->pNextCollBlockBuffer = newBlock->pPrevCollBlockBuffer = nullptr;
        if (header) newBlock->setHeaderBuffer(header);
    }
    if (!isPersistent() && old->isPrivateBuffer())
        releaseSharedTransient(old->getSize(), pa);
    if (copy->isCollHeaderBuffer())
        static_cast<CollHeaderBuffer*>(old)->handBlocksTo(static_cast<CollHeaderBuffer*>(copy));
    // The old buffer lives on, dead, for the holders that still point at it.
    old->pHashPrior = old->pHashNext = old->pProcPrior = old->pProcNext = nullptr;
    old->pLRUPrior = nullptr;
    old->pLRUNext = pLRUTop;
    if (pLRUTop) pLRUTop->pLRUPrior = old;
    pLRUTop = old;
    if (!pLRUBottom) pLRUBottom = old;
    old->pOwner = nullptr;
    old->clearFlag(CacheBuffer::Dirty);
    if (old->nailCount) --old->nailCount;
    retireBuffer(old, pa);
    buffer = copy;
    return 0;
}
