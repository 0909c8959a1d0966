// The get-buffer operations: look the object up, allocate a buffer on a
// miss, decide whether the buffer found is used unchanged, must be read
// again, locked at the server or locked in the cache only, and read or lock
// through the server agent. A read that finds its buffer dead starts again
// from the lookup.
#include <cstring>

#include "cache/object_cache_mgr.h"
#include "kos_assert.h"
#include "process_agent.h"


namespace {

// What a stub's re-read takes from it, put back when the re-read fails: a
// stub keeps a filled image (lookups require it).
struct StubState {
    uint8_t flag = 0;
    uint32_t edition = 0;
    void save(CacheBuffer* b) {
        flag = b->getDskBuffer()->flag;
        edition = b->getEdition();
    }
    void restore(CacheBuffer* b) const {
        b->setFlag(CacheBuffer::Stub);
        b->getDskBuffer()->flag = flag;
        b->setEdition(edition);
    }
};

DskObjectId mainObjectOf(const DskObjectId& oid) {
    return DskObjectId{oid.classId, oid.instId, NullClassId, 0, 0, 0};
}

LockRequest plainLock(uint8_t type) {
    LockRequest lock;
    lock.type = type;
    lock.duration = 0;
    lock.timeout = 0;
    lock.options = 1;
    return lock;
}

} // namespace

int ObjectCacheMgr::getLoop(const GetRequest& rq, CacheBuffer*& buffer, ProcessAgent* pa) {
    buffer = nullptr;
    int loadOption = LoadNormal;
    bool overflowCheck = isPersistent() ? pa->persistentStubReleased != 0
                                        : pa->sharedTransientStubReleased != 0;
    CacheMutexGuard guard(_mutex);
    for (;;) {
        CacheBuffer* b = nullptr;
        int result = hashLookup(rq.oid, b, pa, rq.locking);
        bool wasStub = false;
        bool justAllocated = false;
        StubState stub;
        int reason = LoadAfterMiss;
        enum { Usable, Read, Again } next = Read;
        for (bool classify = true; classify;) {
            classify = false;
            switch (result) {
            case BUFFER_FOUND:
                next = Usable;
                break;
            case OBJECT_BEING_READ:
                next = (b->isEmpty() || b->isObsoleteStatus()) ? Read : Usable;
                break;
            case OBSOLETE_FOUND:
                if (!rq.locking) KOS_ASSERT(!b->isCurrentlyLocked());
                next = Read;
                break;
            case CACHE_DIRTY_READ:
                overflowCheck = false;
                if (rq.locking) {
                    next = Read;
                    break;
                }
                if (b->nailCount) --b->nailCount;
                b = nullptr;
                reason = LoadAfterDirtyRead;
                result = NOT_IN_CACHE;
                classify = true;
                break;
            case NOT_IN_CACHE: {
                AllocationRequest request;
                request.oid = rq.oid;
                request.dataSize = rq.dataSize;
                request.type = rq.type;
                request.reason = reason;
                bool lookupInstead = false;
                int rc = allocateBuffer(request, b, pa, guard, lookupInstead);
                if (lookupInstead) {
                    result = rc;
                    classify = true;
                    break;
                }
                if (rc) return rc;
                justAllocated = true;
                if (rq.type == COLL_HEADER_BUFFER) {
                    static_cast<CollHeaderBuffer*>(b)->collectionContext = rq.context;
                    if (rq.locking && rq.refresh)
                        b->getDskBuffer()->cacheBits |= DskBuffer::RefreshImageBit;
                }
                const bool lockingApplies =
                    !(pa->noLocks || (pa->bypassUserClasses && rq.userClass));
                if (!rq.locking || lockingApplies) {
                    next = Read;
                    break;
                }
                rc = readObject(b, pa, guard, loadOption);
                if (loadOption < RetryAndReread) {
                    if (rc == 0) {
                        b->setStatus(pa, EXCLUSIVE_LOCK);
                        buffer = b;
                        return 0;
                    }
                    if (rc == KOM_ERR_OBJECT_NOT_FOUND) {
                        guard.release();
                        unnailAndDeleteIfFree(b, pa);
                        return rc;
                    }
                    buffer = b;
                    return rc;
                }
                next = Again;
                break;
            }
            case STUB_FOUND: {
                KOS_ASSERT(b->isPrivateBuffer() && b->pOwner == pa);
                bool replaced = false;
                stub.save(b);
                if (int rc = resizeBuffer(b, rq.dataSize, pa, replaced)) {
                    if (b->nailCount) --b->nailCount;
                    return rc;
                }
                b->clearFlag(CacheBuffer::Stub);
                b->getDskBuffer()->flag = DskBuffer::EMPTY;
                b->setEdition(0);
                overflowCheck = false;
                wasStub = true;
                next = Read;
                break;
            }
            default:
                return result;
            }
        }
        if (next == Again) continue;

        if (next == Usable) {
            if (!rq.locking) {
                if (overflowCheck && !b->isCurrentlyLocked() &&
                    (!isPersistent() ||
                     (b->getDskBuffer()->cacheBits & DskBuffer::SupersededBit))) {
                    next = Read;
                } else {
                    buffer = b;
                    return 0;
                }
            } else {
                if (pa->noLocks || (pa->bypassUserClasses && rq.userClass)) {
                    b->setStatus(pa, EXCLUSIVE_LOCK);
                    buffer = b;
                    return 0;
                }
                if (rq.lock.duration != 1 && b->isCurrentlyLocked()) {
                    const uint8_t status = b->getStatus();
                    if (status == CURRENT_SHARED) {
                        overflowCheck = false;
                    } else if ((status == CURRENT_RESERVED || status == CURRENT_EXCLUSIVE) &&
                               b->pOwner == pa && rq.lock.type <= status) {
                        if (rq.lock.type == status) {
                            buffer = b;
                            return 0;
                        }
                        const bool inTransaction =
                            isPersistent() ? (pa->transactionState || pa->loadState ||
                                              pa->lockState || pa->remoteTransactionState)
                                           : pa->transientTransactionState != 0;
                        if (inTransaction) {
                            buffer = b;
                            return 0;
                        }
                        overflowCheck = false;
                    } else if (status == CURRENT_RESERVED || status == CURRENT_EXCLUSIVE) {
                        overflowCheck = false;
                    } else {
                        KOS_ASSERT_AT(status < CURRENT_SHARED && status > CURRENT_EXCLUSIVE,
                                      "(*ppBuffer)->getStatus() < CURRENT_SHARED && "
                                      "(*ppBuffer)->getStatus() > CURRENT_EXCLUSIVE",
                                      __FILE__);
                    }
                }
            }
        }

        // Read.
        if (!rq.locking && rq.type == COLL_HEADER_BUFFER && b->isCopy()) {
            static_cast<CollHeaderBuffer*>(b)->collectionContext = rq.context;
            buffer = b;
            return 0;
        }
        if (rq.locking && loadOption < RetrySharedLockWithoutRead && b->isStub()) {
            if (DskBuffer* work = pa->ensureWorkBuffer(rq.dataSize, false))
                work->length = rq.dataSize;
        }
        if (overflowCheck && loadOption < RetryAfterLocked) loadOption = LoadCheckOverflow;
        int rc = rq.locking ? lockAndRead(b, pa, rq.lock, guard, loadOption)
                            : readObject(b, pa, guard, loadOption);
        if (rc == KOM_ERR_OBJECT_NOT_FOUND && justAllocated) {
            if (!b->isDeadBuffer()) {
                guard.release();
                unnailAndDeleteIfFree(b, pa);
                guard.acquire();
            } else {
                KOS_ASSERT_AT(loadOption >= RetryAndReread, "loadOpt >= RetryAndReread", __FILE__);
            }
            b = nullptr;
        } else if (wasStub && rc != 0 && rc != KOM_ERR_OBJECT_DELETED) {
            KOS_ASSERT_AT(rc != KOM_ERR_OBJECT_LOCKED, "ioResult != OBJECT_LOCKED", __FILE__);
            if (!b->isDeadBuffer()) stub.restore(b);
        }
        if (loadOption < RetryAndReread) {
            buffer = b;
            return rc;
        }
    }
}

int ObjectCacheMgr::readObjectBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                     uint32_t dataSize, ProcessAgent* pa) {
    if (isPersistent() && pa->lockState && oid.classId != NullClassId) {
        LockRequest lock;
        lock.type = SHARED_LOCK;
        return getBuffer(oid, buffer, dataSize, lock, pa);
    }
    GetRequest rq;
    rq.oid = mainObjectOf(oid);
    rq.dataSize = dataSize;
    rq.type = OBJECT_BUFFER;
    return getLoop(rq, buffer, pa);
}

int ObjectCacheMgr::readCollHeaderBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                         uint32_t dataSize, void* context, ProcessAgent* pa) {
    if (isPersistent() && pa->lockState && oid.classId != NullClassId) {
        LockRequest lock;
        lock.type = SHARED_LOCK;
        return getCollHeaderBuffer(oid, buffer, dataSize, context, false, lock, pa);
    }
    GetRequest rq;
    rq.oid = oid;
    rq.oid.edition = 0;
    rq.dataSize = dataSize;
    rq.type = COLL_HEADER_BUFFER;
    rq.context = context;
    return getLoop(rq, buffer, pa);
}

int ObjectCacheMgr::getBuffer(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t dataSize,
                              const LockRequest& lock, ProcessAgent* pa) {
    GetRequest rq;
    rq.oid = mainObjectOf(oid);
    rq.dataSize = dataSize;
    rq.type = OBJECT_BUFFER;
    rq.locking = true;
    rq.userClass = classNumberOf(oid.classId) >= FirstUserClassNumber;
    rq.lock = lock;
    return getLoop(rq, buffer, pa);
}

int ObjectCacheMgr::getCollHeaderBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                        uint32_t dataSize, void* context, bool refresh,
                                        const LockRequest& lock, ProcessAgent* pa) {
    GetRequest rq;
    rq.oid = oid;
    rq.oid.edition = 0;
    rq.dataSize = dataSize;
    rq.type = COLL_HEADER_BUFFER;
    rq.locking = true;
    rq.refresh = refresh;
    rq.context = context;
    rq.userClass = isUserClassOid(oid);
    rq.lock = lock;
    return getLoop(rq, buffer, pa);
}

int ObjectCacheMgr::getCollBlockBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                       uint32_t dataSize, const LockRequest&, ProcessAgent* pa) {
    return readCollBlockBuffer(oid, buffer, dataSize, pa);
}

int ObjectCacheMgr::getCollBlockBufferShared(const DskObjectId& oid, CacheBuffer*& buffer,
                                             uint32_t dataSize, ProcessAgent* pa) {
    return readCollBlockBuffer(oid, buffer, dataSize, pa);
}

int ObjectCacheMgr::getCollBlockBufferExclusive(const DskObjectId& oid, CacheBuffer*& buffer,
                                                uint32_t dataSize, ProcessAgent* pa) {
    return readCollBlockBuffer(oid, buffer, dataSize, pa);
}

int ObjectCacheMgr::getBufferShared(const DskObjectId& oid, CacheBuffer*& buffer,
                                    uint32_t dataSize, ProcessAgent* pa) {
    return getBuffer(oid, buffer, dataSize, plainLock(SHARED_LOCK), pa);
}

int ObjectCacheMgr::getBufferExclusive(const DskObjectId& oid, CacheBuffer*& buffer,
                                       uint32_t dataSize, ProcessAgent* pa) {
    return getBuffer(oid, buffer, dataSize, plainLock(EXCLUSIVE_LOCK), pa);
}

int ObjectCacheMgr::getCollHeaderBufferShared(const DskObjectId& oid, CacheBuffer*& buffer,
                                              uint32_t dataSize, void* context, bool refresh,
                                              ProcessAgent* pa) {
    return getCollHeaderBuffer(oid, buffer, dataSize, context, refresh, plainLock(SHARED_LOCK),
                               pa);
}

int ObjectCacheMgr::getCollHeaderBufferExclusive(const DskObjectId& oid, CacheBuffer*& buffer,
                                                 uint32_t dataSize, void* context, bool refresh,
                                                 ProcessAgent* pa) {
    return getCollHeaderBuffer(oid, buffer, dataSize, context, refresh,
                               plainLock(EXCLUSIVE_LOCK), pa);
}

// ---- collection blocks ----------------------------------------------------------------------

int ObjectCacheMgr::readCollBlockBuffer(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t,
                                        ProcessAgent* pa) {
    buffer = nullptr;
    const DskObjectId blockOid{oid.classId, oid.instId, oid.parClassId, 0, 0, 0};
    CacheMutexGuard guard(_mutex);
    bool wasStub = false;
    StubState stub;
    CollHeaderBuffer* header = nullptr;
    for (;;) {
        CacheBuffer* b = nullptr;
        bool justAllocated = false;
        int result = hashLookup(blockOid, b, pa, true);
        for (bool classify = true; classify;) {
            classify = false;
            switch (result) {
            case OBJECT_BEING_READ:
                waitForReader(b, pa, guard);
                result = hashLookup(blockOid, b, pa, true);
                classify = true;
                break;
            case OBSOLETE_FOUND:
                header = static_cast<CollBlockBuffer*>(b)->getHeaderBuffer();
                break;
            case CACHE_DIRTY_READ:
                KOS_ASSERT_AT(result != CACHE_DIRTY_READ, "hashResult != CACHE_DIRTY_READ",
                              __FILE__);
                break;
            case NOT_IN_CACHE: {
                AllocationRequest request;
                request.oid = blockOid;
                request.dataSize = UnreadBlockLength;
                request.type = COLL_BLOCK_BUFFER;
                bool lookupInstead = false;
                int rc = allocateBuffer(request, b, pa, guard, lookupInstead);
                if (lookupInstead) {
                    result = rc;
                    classify = true;
                    break;
                }
                if (rc) return rc;
                justAllocated = true;
                break;
            }
            case STUB_FOUND:
                KOS_ASSERT(b->isPrivateBuffer() && b->pOwner == pa);
                stub.save(b);
                b->getDskBuffer()->flag = DskBuffer::EMPTY;
                b->setEdition(0);
                b->clearFlag(CacheBuffer::Stub);
                wasStub = true;
                KOS_ASSERT_AT(static_cast<CollBlockBuffer*>(b)->getHeaderBuffer() == nullptr,
                              "((CollBlockBuffer *) *ppBuffer)->getHeaderBuffer() == 0", __FILE__);
                break;
            case BUFFER_FOUND:
                break;
            default:
                return result;
            }
        }
        auto* block = static_cast<CollBlockBuffer*>(b);
        DskBuffer* image = block->getDskBuffer();
        if (image->flag < DskBuffer::UPDATED) {
            DskBuffer* work = pa->ensureWorkBuffer(image->length, false);
            if (!work) {
                if (block->nailCount) --block->nailCount;
                return KOM_ERR_NO_MEMORY;
            }
            std::memcpy(work, image, DskBuffer::HeaderSize);
            ++block->ioCount;
            const uint16_t slotIndex = processIOSlot(pa);
            block->ioSlot = slotIndex;
            IOSlot* slot = ioSlotAt(slotIndex);
            guard.release();
            slot->mutex.acquire();
            work->length = pa->workBufferCapacity();
            int rc = pa->fetchFromServerAgent(this, work);
            rc = checkBlockReadResult(rc, block, work, pa);
            if (rc == KOM_ERR_DB_BUFFER_TOO_SMALL) {
                const uint32_t needed = work->length;
                work = pa->ensureWorkBuffer(needed, true);
                if (work) {
                    work->length = pa->workBufferCapacity();
                    rc = pa->fetchFromServerAgent(this, work);
                    rc = checkBlockReadResult(rc, block, work, pa);
                } else {
                    rc = KOM_ERR_NO_MEMORY;
                }
            }
            guard.acquire();
            // The refresh copies into the block's own image under the cache
            // mutex (lookups read its key and state under it), still before
            // the IO slot is given up.
            int refreshed = 0;
            if (rc == 0) refreshed = refreshFromImage(block, *work, pa);
            block->ioSlot = 0;
            block->decrementIOCount(pa);
            slot->mutex.relinquish();
            switch (rc) {
            case KOM_ERR_DB_EDITION_INVALID:
                KOS_ASSERT_AT(!(wasStub && rc == KOM_ERR_DB_EDITION_INVALID),
                              "!(wasStub && ioResult == DB_EDITION_INVALID)", __FILE__);
                if (block->nailCount) --block->nailCount;
                return rc;
            case 0:
                if (refreshed) {
                    if (block->nailCount) --block->nailCount;
                    return refreshed;
                }
                if (work->isModified() || work->isReplica()) {
                    block->pOwner = pa;
                    if (int err = beginBufferUpdate(pa, block)) {
                        if (block->nailCount) --block->nailCount;
                        return err;
                    }
                }
                break;
            case KOM_ERR_OBJECT_NOT_FOUND:
                if (justAllocated) {
                    guard.release();
                    unnailAndDeleteIfFree(block, pa);
                    return rc;
                }
                KOS_ASSERT_AT(!(wasStub && rc == KOM_ERR_OBJECT_NOT_FOUND),
                              "!(wasStub && ioResult == OBJECT_NOT_FOUND)", __FILE__);
                if (block->nailCount) --block->nailCount;
                return rc;
            case KOM_ERR_DB_NOT_CURRENT:
                if (block->nailCount) --block->nailCount;
                retireBuffer(block, pa);
                header = nullptr;
                continue;
            default:
                if (wasStub && rc != KOM_ERR_OBJECT_DELETED) stub.restore(block);
                if (block->nailCount) --block->nailCount;
                return rc;
            }
        }
        if (!header) {
            const OidKey key = block->binaryHeaderOid();
            const DskObjectId headerOid{key.classId, key.instId, key.parClassId, key.subLevel,
                                        key.subId, 0};
            CacheBuffer* found = nullptr;
            if (int rc = findBuffer(headerOid, found, pa)) {
                if (block->nailCount) --block->nailCount;
                return rc;
            }
            if (!found && !pa->skipOwnerReads) {
                buffer = block;
                return KOM_ERR_NO_COLL_HEADER;
            }
            header = static_cast<CollHeaderBuffer*>(found);
        }
        if (header) block->setHeaderBuffer(header);
        if (block->isObsoleteStatus()) block->release(pa);
        buffer = block;
        return 0;
    }
}

// ---- blobs ----------------------------------------------------------------------------------

int ObjectCacheMgr::getBlobBuffer(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t edition,
                                  uint32_t dataSize, DskBuffer* ownerImage, ProcessAgent* pa) {
    buffer = nullptr;
    CacheMutexGuard guard(_mutex);
    bool overflowCheck = isPersistent() ? pa->persistentStubReleased != 0
                                        : pa->sharedTransientStubReleased != 0;
    CacheBuffer* ownerBuffer = ownerImage ? getCacheBuffer(ownerImage) : nullptr;
    auto ownerGone = [&] {
        return ownerImage &&
               (ownerImage->isEmpty() ||
                (ownerBuffer->isPrivateBuffer() && ownerBuffer->pOwner != pa));
    };
    bool wasStub = false;
    StubState stub;
    for (;;) {
        if (ownerImage) {
            if (ownerGone()) return KOM_ERR_DB_EDITION_OUT_OF_DATE;
            if (!ownerBuffer->isPrivateBuffer()) overflowCheck = false;
        }
        CacheBuffer* b = nullptr;
        bool justAllocated = false;
        int reason = LoadAfterMiss;
        int result = hashLookup(oid, b, pa, false);
        bool read = false;
        for (bool classify = true; classify;) {
            classify = false;
            switch (result) {
            case BUFFER_FOUND:
                KOS_ASSERT_AT(!(b->isPrivateBuffer() && ownerBuffer &&
                                !ownerBuffer->isPrivateBuffer()),
                              "!((*ppBuffer)->isPrivateBuffer() && pOwnerBuffer && "
                              "!pOwnerBuffer->isPrivateBuffer())",
                              __FILE__);
                if (b->getEdition() == edition) {
                    buffer = b;
                    return 0;
                }
                KOS_ASSERT_AT(!b->isPrivateBuffer(), "!(*ppBuffer)->isPrivateBuffer()", __FILE__);
                if (!isNewerEdition(edition, b->getEdition())) {
                    KOS_ASSERT_AT(!ownerBuffer || !ownerBuffer->isPrivateBuffer(),
                                  "!pOwnerBuffer || !pOwnerBuffer->isPrivateBuffer()", __FILE__);
                    if (b->nailCount) --b->nailCount;
                    return KOM_ERR_DB_EDITION_OUT_OF_DATE;
                }
                if (b->getLength() == dataSize) {
                    read = true;
                    break;
                }
                if (b->nailCount) --b->nailCount;
                if (int rc = discardBuffer(b, pa)) return rc;
                result = NOT_IN_CACHE;
                classify = true;
                break;
            case CACHE_DIRTY_READ:
                KOS_ASSERT(!ownerBuffer || !ownerBuffer->isPrivateBuffer());
                if (b->nailCount) --b->nailCount;
                reason = LoadAfterDirtyRead;
                overflowCheck = false;
                result = NOT_IN_CACHE;
                classify = true;
                break;
            case NOT_IN_CACHE: {
                AllocationRequest request;
                request.oid = oid;
                request.oid.edition = 0;
                request.dataSize = dataSize;
                request.type = OBJECT_BUFFER;
                request.reason = reason;
                bool lookupInstead = false;
                int rc = allocateBuffer(request, b, pa, guard, lookupInstead);
                if (lookupInstead) {
                    if (!ownerGone()) {
                        result = rc;
                        classify = true;
                        break;
                    }
                    if (b && b->nailCount) --b->nailCount;
                    return KOM_ERR_DB_EDITION_OUT_OF_DATE;
                }
                if (rc) return rc;
                justAllocated = true;
                if (ownerGone()) {
                    guard.release();
                    unnailAndDeleteIfFree(b, pa);
                    return KOM_ERR_DB_EDITION_OUT_OF_DATE;
                }
                read = true;
                break;
            }
            case OBJECT_BEING_READ:
                waitForReader(b, pa, guard);
                break;
            case STUB_FOUND: {
                KOS_ASSERT(b->isPrivateBuffer() && b->pOwner == pa);
                KOS_ASSERT_AT(!ownerBuffer || ownerBuffer->isPrivateBuffer(),
                              "!pOwnerBuffer || pOwnerBuffer->isPrivateBuffer()", __FILE__);
                bool replaced = false;
                stub.save(b);
                if (int rc = resizeBuffer(b, dataSize, pa, replaced)) {
                    if (b->nailCount) --b->nailCount;
                    return rc;
                }
                b->clearFlag(CacheBuffer::Stub);
                b->getDskBuffer()->flag = DskBuffer::EMPTY;
                b->setEdition(0);
                wasStub = true;
                overflowCheck = false;
                read = true;
                break;
            }
            default:
                if (b && b->nailCount) --b->nailCount;
                return result;
            }
        }
        if (!read) continue; // waited for a reader

        b->setEdition(edition);
        int loadOption = overflowCheck ? LoadCheckOverflow : LoadNormal;
        int rc = readExclusive(b, pa, guard, loadOption);
        if (rc == KOM_ERR_DB_NOT_CURRENT) {
            if (b->nailCount) --b->nailCount;
            retireBuffer(b, pa);
            continue;
        }
        if (rc == 0 && b->isDeadBuffer()) {
            if (b->nailCount) --b->nailCount;
            continue;
        }
        bool discarded = false;
        if (justAllocated && rc == KOM_ERR_OBJECT_NOT_FOUND) {
            guard.release();
            unnailAndDeleteIfFree(b, pa);
            guard.acquire();
            discarded = true;
        } else if (justAllocated && !isPersistent() && !sharedBuffersUnowned()) {
            b->pOwner = pa;
        }
        if (rc) {
            if (!discarded && b->nailCount) --b->nailCount;
            if ((rc == KOM_ERR_DB_EDITION_INVALID || rc == KOM_ERR_DB_SIZE_MISMATCH) && ownerImage &&
                ownerImage->isEmpty())
                rc = KOM_ERR_DB_EDITION_OUT_OF_DATE;
            if (rc == KOM_ERR_DB_EDITION_INVALID) rc = KOM_ERR_OBJECT_IS_DIRTY;
            if (wasStub && rc != KOM_ERR_OBJECT_DELETED && !discarded && !b->isDeadBuffer())
                stub.restore(b);
            return rc;
        }
        buffer = b;
        return 0;
    }
}

int ObjectCacheMgr::deleteBlobBuffer(const DskObjectId& oid, DskBuffer* ownerImage,
                                     ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    CacheBuffer* b = nullptr;
    bool justAllocated = false;
    bool stubFound = false;
    int result = hashLookup(oid, b, pa, true);
    for (bool classify = true; classify;) {
        classify = false;
        switch (result) {
        case OBJECT_BEING_READ:
            waitForReader(b, pa, guard);
            result = hashLookup(oid, b, pa, true);
            classify = true;
            break;
        case BUFFER_FOUND:
            break;
        case OBSOLETE_FOUND:
            b->release(pa);
            break;
        case CACHE_DIRTY_READ:
            KOS_ASSERT_AT(result != CACHE_DIRTY_READ, "hashResult != CACHE_DIRTY_READ", __FILE__);
            break;
        case NOT_IN_CACHE: {
            AllocationRequest request;
            request.oid = oid;
            request.oid.edition = 0;
            request.dataSize = DskBuffer::OidSize;
            request.type = OBJECT_BUFFER;
            bool lookupInstead = false;
            int rc = allocateBuffer(request, b, pa, guard, lookupInstead);
            if (lookupInstead) {
                result = rc;
                classify = true;
                break;
            }
            if (rc) return rc;
            justAllocated = true;
            break;
        }
        case STUB_FOUND:
            b->clearFlag(CacheBuffer::Stub);
            stubFound = true;
            break;
        case KOM_ERR_OBJECT_DELETED:
            return 0;
        default:
            return result;
        }
    }
    DskBuffer* image = b->getDskBuffer();
    if (justAllocated) {
        image->cacheBits |= DskBuffer::WrittenBit;
        if (isPersistent() && ownerImage) image->file = ownerImage->file;
    }
    switch (image->flag) {
    case DskBuffer::EMPTY:
    case DskBuffer::IN_USE:
        b->pOwner = pa;
        if (int rc = addToTransactionWaiting(pa, b)) {
            if (b->nailCount) --b->nailCount;
            return rc;
        }
        image->flag = DskBuffer::DELETED;
        break;
    case DskBuffer::UPDATED:
        image->flag = DskBuffer::DELETED;
        break;
    case DskBuffer::CREATED:
        if (isPersistent() && (b->hasBeenWritten() || stubFound)) {
            image->flag = DskBuffer::DELETED;
            break;
        }
        if (b->nailCount) --b->nailCount;
        return discardTransactionBuffer(b, pa);
    case DskBuffer::DELETED:
        break;
    default:
        KOS_ASSERT(0);
    }
    if (b->nailCount) --b->nailCount;
    return 0;
}
