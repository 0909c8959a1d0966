// ObjectCacheMgr's own bookkeeping: construction and the budget, the hash
// and LRU chains, touches, repaying an overdraft, buffers leaving the cache,
// public copies, the delete chain and the IO slots.
#include <cstring>
#include <new>

#include "cache/object_cache_mgr.h"
#include "event.h"
#include "kernel_log.h"
#include "kos_assert.h"
#include "node_agent.h"
#include "oid_formatter.h"
#include "process_agent.h"


ObjectCacheMgr::ObjectCacheMgr(const char* mutexName, const char* deleteChainMutexName,
                               NodeAgent* node, uint32_t sizeLimit)
    : maxBuffersSize(sizeLimit), availBuffersSize(sizeLimit), _mutex(mutexName),
      _deleteChainMutex(deleteChainMutexName), _node(node) {
    _hash.reserve(512);
    _ioSlots.reserve(20);
}

ObjectCacheMgr::~ObjectCacheMgr() {
    if (!inhibitBufferRemoval) removeAllBuffers();
    for (IOSlot* slot : _ioSlots) delete slot;
    // The heap goes with every block still in it.
    if (_heap) kosDeleteHeap(_heap);
}

int ObjectCacheMgr::initialise(uint32_t deletionSizeThreshold, uint32_t deletionCountThreshold,
                               uint32_t cyclesForIdle) {
    // The budget (availBuffersSize) bounds the live buffers. The heap is not
    // capped at it: it counts its own block overhead and the buffers
    // waiting on the delete chain, which a cap of the same size would make
    // refuse what the budget allows.
    _heap = kosCreateHeap(0, 0, "cac", 0);
    if (!_heap) return KOM_ERR_CACHE_FULL;
    availBuffersSize = maxBuffersSize;
    _bufferCount = 0;
    pLRUTop = pLRUBottom = nullptr;
    _deleteChain = nullptr;
    _deleteChainBytes = _deleteChainCount = 0;
    _deletionSizeThreshold = deletionSizeThreshold;
    _deletionCountThreshold = deletionCountThreshold;
    _deletionSignalled = false;
    _cyclesForIdle = cyclesForIdle;
    uint32_t buckets = (maxBuffersSize / 1000000) * 1000;
    if (!isPersistent() && buckets > MaxTransientHashBuckets) buckets = MaxTransientHashBuckets;
    if (buckets < MinHashBuckets) buckets = MinHashBuckets;
    _hashTableSize = buckets;
    _hash.assign(buckets, nullptr);
    maxOverdraftBuffersSize = maxBuffersSize / 2;
    overdraftBuffersSize = 0;
    return 0;
}

// ---- buffers of a type --------------------------------------------------------------------

CacheBuffer* ObjectCacheMgr::newBufferOfType(uint32_t size, int type) {
    switch (type) {
    case OBJECT_BUFFER: {
        void* block = _heap->alloc(size, true);
        return block ? new (block) ObjectBuffer(this) : nullptr;
    }
    case COLL_HEADER_BUFFER: {
        void* block = _heap->alloc(size, true);
        return block ? new (block) CollHeaderBuffer(this) : nullptr;
    }
    case COLL_BLOCK_BUFFER: {
        void* block = _heap->alloc(sizeof(CollBlockBuffer), true);
        return block ? new (block) CollBlockBuffer(this) : nullptr;
    }
    default:
        return nullptr;
    }
}

CacheBuffer* ObjectCacheMgr::getCacheBuffer(DskBuffer* image) {
    auto* bytes = reinterpret_cast<uint8_t*>(image);
    if (image->cacheBits & DskBuffer::CollHeaderImageBit)
        return reinterpret_cast<CollHeaderBuffer*>(bytes - sizeof(CollHeaderBuffer));
    if (image->isCollBlockImage())
        return reinterpret_cast<CollBlockBuffer::DataHead*>(bytes -
                                                            sizeof(CollBlockBuffer::DataHead))
            ->owner;
    return reinterpret_cast<ObjectBuffer*>(bytes - sizeof(ObjectBuffer));
}

void ObjectCacheMgr::unnailAndDeleteIfFree(CacheBuffer* buffer, ProcessAgent* pa) {
    {
        CacheMutexGuard guard(_mutex);
        if (buffer->nailCount != 0) --buffer->nailCount;
        if (buffer->isNailed()) return;
    }
    deleteBuffer(buffer, pa, false);
}

// ---- hash and LRU --------------------------------------------------------------------------

void ObjectCacheMgr::addToHashAndLRU(CacheBuffer* b) {
    KOS_ASSERT_AT(b->isShared(), "pBuffer->isShared()", __FILE__);
    b->pLRUPrior = nullptr;
    b->pLRUNext = pLRUTop;
    if (pLRUTop) pLRUTop->pLRUPrior = b;
    pLRUTop = b;
    if (!pLRUBottom) pLRUBottom = b;

    const uint32_t index = b->hashIndex(_hashTableSize);
    CacheBuffer* member = _hash[index];
    const DskObjectId& oid = b->getOid();
    if (!member) {
        _hash[index] = b;
        b->pHashPrior = b->pHashNext = nullptr;
        return;
    }
    for (;;) {
        KOS_ASSERT_AT(!member->isDeadBuffer(), "!pNextBuffer->isDeadBuffer()", __FILE__);
        const DskObjectId& other = member->getOid();
        if (oid.instId > other.instId) {
            b->pHashNext = member;
            b->pHashPrior = member->pHashPrior;
            if (member->pHashPrior)
                member->pHashPrior->pHashNext = b;
            else
                _hash[index] = b;
            member->pHashPrior = b;
            return;
        }
        const bool sameInstance = !member->isEmpty() && other.instId == oid.instId;
        if (!member->pHashNext) {
            if (sameInstance && !member->isPrivateBuffer())
                KOS_ASSERT_AT(!oidsEqual(oid, other),
                              "!(pNewDskBuffer->oid == pNextDskBuffer->oid)", __FILE__);
            member->pHashNext = b;
            b->pHashPrior = member;
            b->pHashNext = nullptr;
            return;
        }
        if (sameInstance && oidsEqual(oid, other)) {
            KOS_ASSERT_AT(member->isPrivateBuffer(), "!(pNewDskBuffer->oid == pNextDskBuffer->oid)",
                          __FILE__);
            b->pHashPrior = member;
            b->pHashNext = member->pHashNext;
            member->pHashNext->pHashPrior = b;
            member->pHashNext = b;
            return;
        }
        member = member->pHashNext;
    }
}

void ObjectCacheMgr::removeFromHash(CacheBuffer* b) {
    if (!b->pHashPrior) {
        const uint32_t index = b->hashIndex(_hashTableSize);
        if (_hash[index] == b) _hash[index] = b->pHashNext;
    }
    b->unlinkFromHash();
}

void ObjectCacheMgr::removeFromHashAndLRU(CacheBuffer* p) {
    KOS_ASSERT_AT(p->isShared(), "p->isShared()", __FILE__);
    if (p->isDeadBuffer())
        KOS_ASSERT_AT(p->pHashPrior == nullptr && p->pHashNext == nullptr,
                      "p->pHashPrior == 0 && p->pHashNext == 0", __FILE__);
    else
        removeFromHash(p);
    if (!p->pLRUNext) {
        KOS_ASSERT_AT(pLRUBottom == p, "pLRUBottom == p", __FILE__);
        pLRUBottom = p->pLRUPrior;
    }
    if (!p->pLRUPrior) {
        KOS_ASSERT_AT(pLRUTop == p, "pLRUTop == p", __FILE__);
        pLRUTop = p->pLRUNext;
    }
    p->unlinkFromLRU();
}

void ObjectCacheMgr::touchShared(CacheBuffer* b, ProcessAgent* pa) {
    KOS_ASSERT_AT(b->isShared(), "p->isShared()", __FILE__);
    ++b->ops;
    if (_node) _node->advanceCacheClock();
    if (pa) ++pa->cacheOperations;
    lockCounters();
    ++hits;
    const bool atTop = b == pLRUTop;
    if (atTop) ++topOfLRUHits;
    unlockCounters();
    if (atTop) return;
    if (b == pLRUBottom) pLRUBottom = b->pLRUPrior;
    b->unlinkFromLRU();
    b->pLRUNext = pLRUTop;
    if (pLRUTop) pLRUTop->pLRUPrior = b;
    pLRUTop = b;
    if (!pLRUBottom) pLRUBottom = b;
}

void ObjectCacheMgr::moveToLRUBottom(CacheBuffer* p) {
    KOS_ASSERT_AT(p->isShared(), "p->isShared()", __FILE__);
    if (p == pLRUBottom) return;
    if (p == pLRUTop) pLRUTop = p->pLRUNext;
    p->unlinkFromLRU();
    p->pLRUPrior = pLRUBottom;
    if (pLRUBottom) pLRUBottom->pLRUNext = p;
    pLRUBottom = p;
    if (!pLRUTop) pLRUTop = p;
}

void ObjectCacheMgr::repointChainEnds(CacheBuffer* from, CacheBuffer* to) {
    if (!to->pHashPrior) {
        const uint32_t index = to->hashIndex(_hashTableSize);
        if (_hash[index] == from) _hash[index] = to;
    }
    if (pLRUTop == from) pLRUTop = to;
    if (pLRUBottom == from) pLRUBottom = to;
}

// ---- space ----------------------------------------------------------------------------------

void ObjectCacheMgr::takeSpace(uint32_t size, bool) {
    KOS_ASSERT(availBuffersSize >= size);
    availBuffersSize -= size;
}

void ObjectCacheMgr::returnSpace(uint32_t size, bool) {
    availBuffersSize += size;
}

void ObjectCacheMgr::takeBufferSpace(CacheBuffer* buffer, uint32_t size, ProcessAgent* pa) {
    if (!isPersistent() && buffer->isPrivateBuffer())
        allocateShared(size, pa);
    else
        takeSpace(size, false);
}

void ObjectCacheMgr::returnBufferSpace(CacheBuffer* buffer, uint32_t size, ProcessAgent* pa) {
    if (!isPersistent() && buffer->isPrivateBuffer())
        deallocateShared(size, pa);
    else
        returnSpace(size, false);
}

int ObjectCacheMgr::payOverdraft(ProcessAgent* pa, CacheBuffer*& next, bool force) {
    next = nullptr;
    pa->clearOverdrawnBuffers();
    uint32_t debt = pa->overdraftBuffersSize;
    auto settle = [&] {
        takeSpace(debt, false);
        overdraftBuffersSize -= debt < overdraftBuffersSize ? debt : overdraftBuffersSize;
        pa->overdraftBuffersSize = 0;
    };
    if (availBuffersSize >= debt) {
        settle();
        next = pLRUBottom;
        return 0;
    }
    CacheBuffer* firstNailed = nullptr;
    CacheBuffer* p = pLRUBottom;
    while (p) {
        CacheBuffer* prior = p->pLRUPrior;
        if (p == firstNailed) break;
        if (p->isNailed()) {
            if (!firstNailed) firstNailed = p;
            touchShared(p, pa);
        } else if (p->isPrivateBuffer() && p->pOwner != pa) {
            // another process's private buffer: skipped
        } else {
            bool keep = false;
            bool swapped = false;
            CacheBuffer* buffer = p;
            if (int rc = swapBuffer(buffer, pa, force, keep, swapped)) return rc;
            if (keep)
                touchShared(buffer, pa);
            else
                KOS_ASSERT(swapped);
            if (availBuffersSize >= debt) {
                settle();
                next = prior;
                return 0;
            }
        }
        p = prior;
        if (!p) break;
    }
    if (availBuffersSize >= debt) {
        settle();
        return 0;
    }
    debt -= availBuffersSize;
    pa->overdraftBuffersSize = debt;
    overdraftBuffersSize -= availBuffersSize < overdraftBuffersSize ? availBuffersSize
                                                                    : overdraftBuffersSize;
    availBuffersSize = 0;
    return KOM_ERR_CACHE_FULL;
}

// ---- buffers leaving the cache ----------------------------------------------------------

int ObjectCacheMgr::deleteBuffer(CacheBuffer* buffer, ProcessAgent* pa, bool) {
    CacheMutexGuard guard(_mutex);
    if (buffer->ioCount != 0 && pa)
        KOS_ASSERT_AT(pa->isLocking(buffer), "pProcessAgt->isLocking(p)", __FILE__);
    removeFromHashAndLRU(buffer);
    returnSpace(buffer->getSize(), false);
    buffer->retire();
    if (_bufferCount != 0) --_bufferCount;
    return 0;
}

void ObjectCacheMgr::retireBuffer(CacheBuffer* buffer, ProcessAgent*) {
    CacheMutexGuard guard(_mutex);
    removeFromHash(buffer);
    buffer->reset();
    buffer->clearFlag(CacheBuffer::Private);
    buffer->setFlag(CacheBuffer::Dead);
    moveToLRUBottom(buffer);
    ++retiredCount;
}

void ObjectCacheMgr::resetBuffer(CacheBuffer* buffer) {
    CacheMutexGuard guard(_mutex);
    DskBuffer* image = buffer->getDskBuffer();
    image->flag = DskBuffer::EMPTY;
    image->oid.edition = 0;
    KOS_ASSERT_AT(buffer->pProcNext == nullptr && buffer->pProcPrior == nullptr,
                  "pBuffer->pProcNext == 0 && pBuffer->pProcPrior == 0", __FILE__);
    if (buffer->isCollBlockBuffer()) static_cast<CollBlockBuffer*>(buffer)->unlinkFromHeader();
    buffer->clearFlag(CacheBuffer::Stub | CacheBuffer::Dirty);
}

void ObjectCacheMgr::releaseProcessBuffers(ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    if (pa->beganTransaction) {
        for (CacheBuffer* p = pLRUTop; p; p = p->pLRUNext)
            if (p->pOwner == pa) p->release(pa);
    }
    if (pa->overdraftBuffersSize) {
        uint32_t pay =
            pa->overdraftBuffersSize < availBuffersSize ? pa->overdraftBuffersSize : availBuffersSize;
        takeSpace(pay, false);
        overdraftBuffersSize -= pay < overdraftBuffersSize ? pay : overdraftBuffersSize;
        pa->overdraftBuffersSize -= pay;
    }
}

int ObjectCacheMgr::removeAllBuffers() {
    CacheMutexGuard guard(_mutex);
    // Blocks leave their headers first, so that every header can retire.
    for (CacheBuffer* p = pLRUTop; p; p = p->pLRUNext)
        if (p->isCollBlockBuffer()) static_cast<CollBlockBuffer*>(p)->unlinkFromHeader();
    while (CacheBuffer* p = pLRUTop) {
        removeFromHashAndLRU(p);
        returnSpace(p->getSize(), false);
        p->unlinkFromProcess();
        p->retire();
        if (_bufferCount) --_bufferCount;
    }
    return 0;
}

// ---- public copies --------------------------------------------------------------------------

CacheBuffer* ObjectCacheMgr::findPublicCopy(CacheBuffer* buffer, ProcessAgent*) {
    const DskObjectId& oid = buffer->getOid();
    for (CacheBuffer* p = buffer->pHashNext; p; p = p->pHashNext) {
        KOS_ASSERT_AT(!p->isDeadBuffer(), "!pNextBuffer->isDeadBuffer()", __FILE__);
        if (p->getOid().instId < oid.instId) return nullptr;
        if (p->isEmpty() && p->ioCount == 0) continue;
        if (oidsEqual(p->getOid(), oid)) return p;
    }
    return nullptr;
}

int ObjectCacheMgr::removePublicCopy(CacheBuffer* buffer, ProcessAgent* pa) {
    CacheBuffer* copy = findPublicCopy(buffer, pa);
    return copy ? discardBuffer(copy, pa) : 0;
}

// ---- the delete chain -----------------------------------------------------------------------

void ObjectCacheMgr::addToDeleteChain(CacheBuffer* buffer) {
    Event* signal = nullptr;
    {
        KosLockGuard<ThreadMutex__> hold(_deleteChainMutex);
        buffer->pProcNext = _deleteChain;
        buffer->pProcPrior = nullptr;
        _deleteChain = buffer;
        _deleteChainBytes += buffer->getSize();
        ++_deleteChainCount;
        if (!_deletionSignalled && _deletionEvent &&
            (_deleteChainBytes > _deletionSizeThreshold ||
             _deleteChainCount > _deletionCountThreshold)) {
            _deletionSignalled = true;
            signal = _deletionEvent;
        }
    }
    if (signal) signal->cause();
}

CacheBuffer* ObjectCacheMgr::takeDeleteChain() {
    KosLockGuard<ThreadMutex__> hold(_deleteChainMutex);
    CacheBuffer* chain = _deleteChain;
    _deleteChain = nullptr;
    _deleteChainBytes = 0;
    _deleteChainCount = 0;
    return chain;
}

void ObjectCacheMgr::suppressDeletionSignal() {
    KosLockGuard<ThreadMutex__> hold(_deleteChainMutex);
    _deletionSignalled = true;
}

void ObjectCacheMgr::allowDeletionSignal() {
    KosLockGuard<ThreadMutex__> hold(_deleteChainMutex);
    _deletionSignalled = false;
}

void ObjectCacheMgr::setDeletionEvent(Event* event) {
    CacheMutexGuard guard(_mutex);
    KosLockGuard<ThreadMutex__> hold(_deleteChainMutex);
    _deletionEvent = event;
}

uint32_t ObjectCacheMgr::deleteChainCount() {
    KosLockGuard<ThreadMutex__> hold(_deleteChainMutex);
    return _deleteChainCount;
}

void ObjectCacheMgr::freeBuffer(CacheBuffer* buffer) {
    // No stale pointer to the image may match an identifier again.
    DskBuffer* image = buffer->getDskBuffer();
    if (image) {
        image->oid.classId = NullClassId;
        image->oid.instId = 0;
    }
    buffer->~CacheBuffer();
    _heap->free(buffer);
}

uint32_t ObjectCacheMgr::freeDeleteChain() {
    suppressDeletionSignal();
    CacheBuffer* p = takeDeleteChain();
    uint32_t freed = 0;
    while (p) {
        CacheBuffer* next = p->pProcNext;
        freeBuffer(p);
        ++freed;
        p = next;
    }
    allowDeletionSignal();
    return freed;
}

// ---- IO slots ---------------------------------------------------------------------------------

uint16_t ObjectCacheMgr::allocateIOSlot() {
    if (_ioSlots.empty()) _ioSlots.push_back(nullptr); // index 0 is never used
    size_t index = 1;
    while (index < _ioSlots.size() && _ioSlots[index]) ++index;
    if (index == _ioSlots.size()) _ioSlots.push_back(nullptr);
    _ioSlots[index] = new IOSlot();
    return uint16_t(index);
}

void ObjectCacheMgr::freeIOSlot(uint16_t index) {
    CacheMutexGuard guard(_mutex);
    IOSlot* slot = ioSlotAt(index);
    if (!slot) return;
    if (slot->useCount != 0) {
        slot->state = IOSlot::Released;
        return;
    }
    delete slot;
    _ioSlots[index] = nullptr;
}

void ObjectCacheMgr::releaseIOSlot(uint16_t index) {
    IOSlot* slot = ioSlotAt(index);
    if (!slot) return;
    const uint32_t users = slot->useCount;
    if (users) --slot->useCount;
    if (users == 1 && slot->state == IOSlot::Released) {
        delete slot;
        _ioSlots[index] = nullptr;
    }
}

IOSlot* ObjectCacheMgr::ioSlotAt(uint16_t index) const {
    return index != 0 && index < _ioSlots.size() ? _ioSlots[index] : nullptr;
}

uint16_t ObjectCacheMgr::processIOSlot(ProcessAgent* pa) {
    uint16_t& slot = isPersistent() ? pa->persistentIOSlot : pa->transientIOSlot;
    if (slot == 0 || !ioSlotAt(slot)) slot = allocateIOSlot();
    return slot;
}

// ---- counters and the fatal edition ---------------------------------------------------------

void ObjectCacheMgr::countReadStart(ProcessAgent* pa) {
    ++readStartCount;
    pa->cacheReadStartCount = readStartCount;
}

void ObjectCacheMgr::countReadStop(ProcessAgent* pa, CacheBuffer* buffer) {
    ++readStopCount;
    pa->cacheReadStopCount = readStopCount;
    if (buffer) buffer->lastReadStop = readStopCount;
}

void ObjectCacheMgr::fatalEditionInvalid(bool locking, ProcessAgent* pa, CacheBuffer* buffer,
                                         int lockType, uint32_t previousEdition) {
    KomLog& log = kernelLog();
    if (locking)
        log.log("lock object DB_EDITION_INVALID, process agent=0x%p, pBuffer=0x%p, lockType=%d, "
                "previousEdition=%d",
                static_cast<void*>(pa), static_cast<void*>(buffer), lockType,
                int(previousEdition));
    else
        log.log("get object DB_EDITION_INVALID, process agent=0x%p, pBuffer=0x%p, "
                "previousEdition=%d",
                static_cast<void*>(pa), static_cast<void*>(buffer), int(previousEdition));
    if (_node) _node->writeNodeDump(log);
    kosAssertFail("Assertion failed", "result != DB_EDITION_INVALID", KELP_MODULE, __FILE__,
                  __LINE__);
}
