// The persistent cache's transaction lists: joining and leaving, swapping a
// buffer out during a transaction (the early write and the stub), sending
// the images at the end of the server-agent transaction, and releasing or
// discarding the buffers afterwards.
#include "cache/persistent_cache_mgr.h"

#include "kernel_log.h"
#include "kos_assert.h"
#include "process_agent.h"


PersistentCacheMgr::PersistentCacheMgr(NodeAgent* node, uint32_t sizeLimit)
    : ObjectCacheMgr("PersistentCache", "PersistentDeleteChain", node, sizeLimit) {
    cacheType = 1;
}

PersistentCacheMgr::~PersistentCacheMgr() = default;

// ---- the transaction list ------------------------------------------------------------------

int PersistentCacheMgr::addToTransaction(CacheBuffer* buffer, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    buffer->setFlag(CacheBuffer::Private);
    if (!buffer->linkToProcess(pa, pa->getPersistentBaseBuffer())) return 0;
    KOS_ASSERT_AT(buffer->pOwner == pa, "pBuffer->pOwner == pProcessAgt", __FILE__);
    pa->setPersistentBaseBuffer(buffer);
    if (!pa->getPersistentTailBuffer()) pa->setPersistentTailBuffer(buffer);
    buffer->setFlag(CacheBuffer::Dirty);
    return 0;
}

int PersistentCacheMgr::removeFromTransaction(CacheBuffer* buffer, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    if (buffer->isOverdrawn()) {
        KOS_ASSERT(buffer->pOwner != nullptr);
        buffer->pOwner->removeOverdrawnBuffer(buffer);
        buffer->clearFlag(CacheBuffer::Overdrawn);
    }
    KOS_ASSERT(pa != nullptr);
    if (pa->getPersistentBaseBuffer() == buffer) pa->setPersistentBaseBuffer(buffer->pProcNext);
    if (pa->getPersistentTailBuffer() == buffer) pa->setPersistentTailBuffer(buffer->pProcPrior);
    buffer->unlinkFromProcess();
    buffer->clearFlag(CacheBuffer::Dirty);
    buffer->clearFlag(CacheBuffer::Private);
    return 0;
}

ProcessAgent* PersistentCacheMgr::replaceBaseBuffer(ProcessAgent* pa, CacheBuffer* from,
                                                    CacheBuffer* to) {
    if (pa->getPersistentBaseBuffer() == from) pa->setPersistentBaseBuffer(to);
    return pa;
}

ProcessAgent* PersistentCacheMgr::replaceTailBuffer(ProcessAgent* pa, CacheBuffer* from,
                                                    CacheBuffer* to) {
    if (pa->getPersistentTailBuffer() == from) pa->setPersistentTailBuffer(to);
    return pa;
}

int PersistentCacheMgr::addToTransactionWaiting(ProcessAgent* pa, CacheBuffer* buffer) {
    CacheMutexGuard guard(_mutex);
    KOS_ASSERT_AT(pa->status == ProcessAgent::WAITING, "status == WAITING", __FILE__);
    KOS_ASSERT(buffer->isPersistent());
    return addToTransaction(buffer, pa);
}

int PersistentCacheMgr::beginBufferUpdate(ProcessAgent* pa, CacheBuffer* buffer) {
    KOS_ASSERT_AT(pa->status == ProcessAgent::WAITING, "pProcessAgt->status == WAITING", __FILE__);
    KOS_ASSERT_AT(buffer->isPersistent(), "pBuffer->isPersistent()", __FILE__);
    if (pa->transactionState || pa->noAudit) {
        // The image state too changes under the mutex: other processes'
        // lookups and reads test it there.
        CacheMutexGuard guard(_mutex);
        if (buffer->getDskBuffer()->oid.classId != NullClassId) buffer->setStatus(pa, EXCLUSIVE_LOCK);
        addToTransaction(buffer, pa);
        buffer->markInUse();
        return 0;
    }
    KOS_ASSERT_AT(pa->remoteTransactionState, "pProcessAgt->remoteTransactionState", __FILE__);
    retireBuffer(buffer, pa);
    return KOM_ERR_REMOTE_ONLY_UPDATE;
}

bool PersistentCacheMgr::hasTransactionBufferOfClass(ProcessAgent* pa, uint16_t classNo) {
    for (CacheBuffer* p = pa->getPersistentBaseBuffer(); p; p = p->pProcNext)
        if (p->getClassNumber() == classNo) return true;
    return false;
}

// ---- transaction notices --------------------------------------------------------------------

int PersistentCacheMgr::countTransactionNotice(ProcessAgent* pa, uint32_t& counter) {
    CacheMutexGuard guard(_mutex);
    ++counter;
    pa->persistentOverflow = 0;
    pa->persistentStubReleased = 0;
    return 0;
}

int PersistentCacheMgr::noteTransactionBegin(ProcessAgent* pa) {
    return countTransactionNotice(pa, transactionsBegun);
}

int PersistentCacheMgr::noteTransactionCommit(ProcessAgent* pa) {
    return countTransactionNotice(pa, transactionsCommitted);
}

int PersistentCacheMgr::noteTransactionAbort(ProcessAgent* pa) {
    return countTransactionNotice(pa, transactionsAborted);
}

// ---- swapping during the transaction ------------------------------------------------------

int PersistentCacheMgr::writeEarly(CacheBuffer* buffer, ProcessAgent* pa) {
    ++writeStartCount;
    pa->cacheWriteStartCount = writeStartCount;
    if (int rc = putBufferForProcess(buffer, pa)) return rc;
    pa->persistentOverflow = 1;
    ++writeStopCount;
    pa->cacheWriteStopCount = writeStopCount;
    ++dirtySwappedBuffers;
    if (CacheBuffer* publicCopy = findPublicCopy(buffer, pa))
        publicCopy->getDskBuffer()->cacheBits |= DskBuffer::SupersededBit;
    return 0;
}

int PersistentCacheMgr::swapBuffer(CacheBuffer*& buffer, ProcessAgent* requester, bool force,
                                   bool& keep, bool& swapped) {
    CacheBuffer* p = buffer;
    if (!p->isPrivateBuffer()) {
        KOS_ASSERT(!p->isDirtyBuffer());
        if (!p->isDeadBuffer()) KOS_ASSERT(!p->pProcNext && !p->pProcPrior);
        ++cleanSwappedBuffers;
        swapped = true;
        keep = false;
        if (p->getDskBuffer()->volatilityMode() == 2 && p->status != CURRENT_EXCLUSIVE)
            p->setFlag(CacheBuffer::RemovalNotice);
        return deleteBuffer(p, requester, true);
    }
    ProcessAgent* owner = p->pOwner;
    KOS_ASSERT(owner != nullptr && p->isDirtyBuffer());
    if (owner != requester) {
        keep = swapped = false;
        return 0;
    }
    if (force) {
        swapped = true;
        keep = false;
        return discardTransactionBuffer(p, owner);
    }
    KOS_ASSERT_AT(owner->transactionState || owner->noAudit ||
                      (owner->remoteTransactionState && !p->isModified()),
                  "pProcessAgent->transactionState || pProcessAgent->noAudit || "
                  "pProcessAgent->remoteTransactionState && !p->isModified()",
                  __FILE__);
    if (p->isStub()) {
        owner->persistentStubReleased = 1;
        swapped = true;
        keep = false;
        return discardTransactionBuffer(p, owner);
    }
    if (p->isModified()) {
        // Written with the cache mutex held: this runs inside makeSpace's
        // LRU walk, whose next buffer another thread could otherwise delete.
        if (int rc = writeEarly(p, owner)) return rc;
    } else {
        ++cleanSwappedBuffers;
    }
    p->setFlag(CacheBuffer::Stub);
    if (p->isCollBlockBuffer()) static_cast<CollBlockBuffer*>(p)->unlinkFromHeader();
    bool replaced = false;
    if (int rc = resizeBuffer(p, DskBuffer::OidSize, owner, replaced)) return rc;
    buffer = p;
    swapped = false;
    keep = true;
    return 0;
}

int PersistentCacheMgr::releaseModifiedBuffer(CacheBuffer* buffer, ProcessAgent* pa,
                                              CacheMutexGuard& guard) {
    if (buffer->pOwner != pa) return 0;
    if (buffer->isModified() && !buffer->isStub()) {
        ++writeStartCount;
        pa->cacheWriteStartCount = writeStartCount;
        guard.release();
        int rc = putBufferForProcess(buffer, pa);
        guard.acquire();
        if (rc) return rc;
        pa->persistentOverflow = 1;
        ++writeStopCount;
        pa->cacheWriteStopCount = writeStopCount;
        ++dirtySwappedBuffers;
        if (CacheBuffer* publicCopy = findPublicCopy(buffer, pa))
            publicCopy->getDskBuffer()->cacheBits |= DskBuffer::SupersededBit;
    } else {
        ++cleanSwappedBuffers;
    }
    pa->persistentStubReleased = 1;
    return discardTransactionBuffer(buffer, pa);
}

// ---- the end of the transaction ----------------------------------------------------------

int PersistentCacheMgr::sendTransactionBuffers(ServerAgent* agent, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    if (pa->overdraftBuffersSize > 0) {
        CacheBuffer* next = nullptr;
        if (int rc = payOverdraft(pa, next, false)) {
            kernelLog().log("PCM sendTransactionBuffers, error paying overdraft, error code=%d",
                            rc);
            return rc;
        }
    }
    ++writeStartCount;
    pa->cacheWriteStartCount = writeStartCount;
    // The states are settled under the mutex: other processes' lookups
    // read them there.
    for (CacheBuffer* p = pa->getPersistentTailBuffer(); p; p = p->pProcPrior) {
        ++p->nailCount;
        DskBuffer* image = p->getDskBuffer();
        if (!p->isStub() && image->flag == DskBuffer::REWRITTEN)
            image->flag = image->oid.edition == 1 ? DskBuffer::CREATED : DskBuffer::UPDATED;
    }
    guard.release();

    // Oldest first: the order in which the buffers joined the transaction.
    // Only the process's own thread changes its list, and every buffer on
    // it is nailed, so the walk needs no mutex.
    int result = 0;
    for (CacheBuffer* p = pa->getPersistentTailBuffer(); p; p = p->pProcPrior) {
        if (p->isStub()) continue;
        DskBuffer* image = p->getDskBuffer();
        if (image->isModified()) {
            result = putBufferTo(agent, p, pa);
            if (result) break;
        }
    }

    guard.acquire();
    for (CacheBuffer* p = pa->getPersistentTailBuffer(); p; p = p->pProcPrior)
        if (p->nailCount) --p->nailCount;
    ++writeStopCount;
    pa->cacheWriteStopCount = writeStopCount;
    return result;
}

int PersistentCacheMgr::swapTransactionBuffers(ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    if (pa->overdraftBuffersSize) {
        CacheBuffer* next = nullptr;
        if (int rc = payOverdraft(pa, next, true))
            kernelLog().log("PCM swapTransactionBuffers, error paying overdraft, error code=%d",
                            rc);
    }
    int first = 0;
    for (CacheBuffer* p = pa->getPersistentBaseBuffer(); p;) {
        CacheBuffer* next = p->pProcNext;
        int rc = discardTransactionBuffer(p, pa);
        if (rc && !first) first = rc;
        p = next;
    }
    KOS_ASSERT_AT(pa->getPersistentBaseBuffer() == nullptr,
                  "pProcessAgt->getPersistentBaseBuffer() == 0", __FILE__);
    KOS_ASSERT_AT(pa->getPersistentTailBuffer() == nullptr,
                  "pProcessAgt->getPersistentTailBuffer() == 0", __FILE__);
    return first;
}

int PersistentCacheMgr::releaseTransactionBuffers(ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    if (pa->overdraftBuffersSize) {
        CacheBuffer* next = nullptr;
        if (int rc = payOverdraft(pa, next, true))
            kernelLog().log("CM releaseTransactionBuffers, error paying overdraft, error code=%d",
                            rc);
    }
    for (CacheBuffer* p = pa->getPersistentBaseBuffer(); p;) {
        KOS_ASSERT_AT(p->isPrivateBuffer(), "pThisBuffer->isPrivateBuffer()", __FILE__);
        DskBuffer* image = p->getDskBuffer();
        bool remove = false;
        // The owner of a released image that is not a plain object's goes;
        // a released sub-object's image moves the release mark.
        auto releaseOwned = [&] {
            if (!image->isPlainObject()) p->pOwner = nullptr;
            if (image->oid.classId == NullClassId) subObjectReleaseMark = transactionsCommitted;
        };
        if (p->isStub() || image->isEmpty()) {
            remove = true;
        } else if (image->isUpdated() && image->oid.edition != 1) {
            image->flag = DskBuffer::IN_USE;
            releaseOwned();
        } else if (image->isUpdated() || image->isCreated()) {
            image->flag = DskBuffer::IN_USE;
            p->unlock(pa);
        } else if (image->isDeleted()) {
            image->flag = DskBuffer::EMPTY;
            image->oid.edition = 0;
            remove = true;
        } else if (image->oid.edition == 1) {
            p->unlock(pa);
        } else {
            releaseOwned();
        }
        if (int rc = removePublicCopy(p, pa)) return rc;
        CacheBuffer* next = p->pProcNext;
        removeFromTransaction(p, pa);
        if (remove) {
            if (int rc = discardBuffer(p, pa)) return rc;
        }
        p = next;
    }
    KOS_ASSERT_AT(pa->getPersistentBaseBuffer() == nullptr,
                  "pProcessAgt->getPersistentBaseBuffer() == 0", __FILE__);
    KOS_ASSERT_AT(pa->getPersistentTailBuffer() == nullptr,
                  "pProcessAgt->getPersistentTailBuffer() == 0", __FILE__);
    return 0;
}
