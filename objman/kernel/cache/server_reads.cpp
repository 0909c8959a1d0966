// Reads and locks through the server agent. Every read raises the buffer's
// IO count before the cache mutex is released and lowers it once the mutex
// is held again, so that lookups report OBJECT_BEING_READ meanwhile; what
// happened to the buffer during the call (it died, another process read a
// newer image, the server gave back this process's own uncommitted image)
// is sorted out afterwards, and the load option tells the get operations
// whether to repeat.
#include <cstring>

#include "cache/object_cache_mgr.h"
#include "kos_assert.h"
#include "process_agent.h"


namespace {

constexpr uint8_t ByteAfterOid = DskBuffer::HeaderSize; // image byte 43

// Records a granted lock in a clean buffer, as the lock read does.
void recordObtainedLock(CacheBuffer* buffer, ProcessAgent* pa, uint8_t obtained) {
    if (!buffer->isDirtyBuffer()) {
        if (obtained == EXCLUSIVE_LOCK || buffer->getDskBuffer()->volatilityMode() != 1)
            buffer->setStatus(pa, obtained);
    } else {
        KOS_ASSERT_AT(buffer->isCurrentExclusive(pa) || !pa->isLocal(),
                      "pBuffer->isCurrentExclusive(pProcessAgt)|| !pProcessAgt->isLocalProcessAgent()",
                      __FILE__);
    }
}

} // namespace

// ---- single reads ----------------------------------------------------------------------------

int ObjectCacheMgr::lockAndRead(CacheBuffer* buffer, ProcessAgent* pa, const LockRequest& lock,
                                CacheMutexGuard& guard, int& loadOption) {
    DskBuffer* image = buffer->getDskBuffer();
    DskBuffer* work = pa->ensureWorkBuffer(image->length, false);
    if (!work) {
        loadOption = LoadFailed;
        return KOM_ERR_NO_MEMORY;
    }
    KOS_ASSERT(!buffer->isDeadBuffer());
    uint8_t obtained = ServerAgent::NoLockReported;
    int result = 0;
    if (loadOption < RetrySharedLockWithoutRead || !oidsEqual(work->oid, image->oid)) {
        LockRequest request = lock;
        if (loadOption == RetryAfterLocked) request.timeout = 0;
        uint32_t previousEdition = 0;
        if (buffer->isDirtyBuffer() && buffer->pOwner != pa) {
            // Another process's uncommitted copy: the request asks for an
            // empty image. Only the copy's identifier, file and length are
            // read: its owner changes the rest without this mutex, also
            // while the image is with the server agent at commit.
            const DskObjectId& key = image->oid;
            std::memset(work, 0, DskBuffer::HeaderSize);
            work->file = image->file;
            work->length = image->length;
            work->oid = DskObjectId{key.classId, key.instId, key.parClassId, key.subLevel,
                                    key.subId, 0};
        } else if (buffer->isStub()) {
            const uint32_t ownLength = work->length;
            std::memcpy(work, image, DskBuffer::HeaderSize);
            work->length = ownLength;
            previousEdition = image->oid.edition;
        } else {
            std::memcpy(work, image, DskBuffer::HeaderSize);
            if (isPersistent() && (image->cacheBits & DskBuffer::RefreshImageBit) &&
                !buffer->isCurrentlyLocked() && image->oid.edition != 0) {
                work->flag = DskBuffer::EMPTY;
                work->oid.edition = 0;
            }
            previousEdition = image->oid.edition;
        }
        work->cacheBits = uint16_t(work->cacheBits & ~DskBuffer::SupersededBit);
        ++buffer->ioCount;
        countReadStart(pa);
        guard.release();

        work->bytes()[ByteAfterOid] = ServerAgent::NoImageMarker;
        result = pa->lockFromServerAgent(this, work, request, obtained);
        result = checkLockResult(result, buffer, work, pa);

        guard.acquire();
        if (result == KOM_ERR_OBJECT_LOCKED) pa->lastLockErrorOid = image->oid;
        if (result == KOM_ERR_DB_NOT_CURRENT) {
            KOS_ASSERT(!buffer->isDirtyBuffer());
            retireBuffer(buffer, pa);
        }
        if (buffer->isDeadBuffer()) {
            ++deadReads;
            buffer->decrementIOCount(pa);
            if (buffer->nailCount) --buffer->nailCount;
            if (result == KOM_ERR_OBJECT_LOCKED) {
                loadOption = RetryAfterLocked;
                return result;
            }
            if (result == KOM_ERR_DB_NOT_CURRENT) {
                loadOption = RetryAndReread;
                return 0;
            }
            if (result != 0) {
                loadOption = RetryAndReread;
                return result;
            }
            if (work->bytes()[ByteAfterOid] == ServerAgent::NoImageMarker && !work->isCopy()) {
                loadOption = RetryAndReread;
                return 0;
            }
            KOS_ASSERT_AT(obtained >= CURRENT_SHARED && obtained <= CURRENT_EXCLUSIVE,
                          "obtainedLockType >= CURRENT_SHARED && obtainedLockType <= "
                          "CURRENT_EXCLUSIVE",
                          __FILE__);
            loadOption = RetrySharedLockWithoutRead + (obtained - CURRENT_SHARED);
            return 0;
        }
        countReadStop(pa, buffer);
        if (result != KOM_ERR_OBJECT_LOCKED) buffer->decrementIOCount(pa);
        if (result == KOM_ERR_DB_EDITION_INVALID)
            fatalEditionInvalid(true, pa, buffer, lock.type, previousEdition);
        if (result != 0) {
            loadOption = LoadFailed;
            return result;
        }
        loadOption = LoadComplete;
        if (work->isDeleted()) {
            std::memcpy(image, work, DskBuffer::HeaderSize);
            buffer->pOwner = pa;
            if (int rc = beginBufferUpdate(pa, buffer)) {
                loadOption = LoadFailed;
                return rc;
            }
            return KOM_ERR_OBJECT_DELETED;
        }
    } else {
        KOS_ASSERT_AT(loadOption >= RetrySharedLockWithoutRead,
                      "loadOpt >= RetrySharedLockWithoutRead", __FILE__);
        obtained = uint8_t(CURRENT_SHARED + (loadOption - RetrySharedLockWithoutRead));
        loadOption = LoadComplete;
    }
    if (mergeProcessImage(*image, *work) && image->isModified()) {
        buffer->pOwner = pa;
        if (int rc = beginBufferUpdate(pa, buffer)) return rc;
    }
    KOS_ASSERT(!image->isEmpty());
    recordObtainedLock(buffer, pa, obtained);
    return result;
}

int ObjectCacheMgr::readObject(CacheBuffer* buffer, ProcessAgent* pa, CacheMutexGuard& guard,
                               int& loadOption) {
    DskBuffer* image = buffer->getDskBuffer();
    DskBuffer* work = pa->ensureWorkBuffer(image->length, false);
    if (!work) {
        loadOption = LoadFailed;
        return KOM_ERR_NO_MEMORY;
    }
    KOS_ASSERT(!buffer->isDeadBuffer());
    bool askHeld =
        loadOption == LoadCheckOverflow && !buffer->isObsoleteStatus() && !buffer->isEmpty();
    std::memcpy(work, image, DskBuffer::HeaderSize);
    work->cacheBits = uint16_t(work->cacheBits & ~DskBuffer::SupersededBit);
    const uint32_t previousEdition = image->oid.edition;
    ++buffer->ioCount;
    countReadStart(pa);
    guard.release();

    work->bytes()[ByteAfterOid] = ServerAgent::NoImageMarker;
    uint8_t held = ServerAgent::NoLockReported;
    int result = 0;
    if (loadOption == LoadCheckOverflow && askHeld) {
        result = pa->refreshFromServerAgent(this, work, held);
        if (result == 0 && held == EXCLUSIVE_LOCK) askHeld = false;
    } else {
        result = pa->fetchFromServerAgent(this, work);
        askHeld = false;
    }
    result = checkReadResult(result, buffer, work, pa);

    guard.acquire();
    KOS_ASSERT(result != KOM_ERR_OBJECT_LOCKED);
    if (result == KOM_ERR_DB_NOT_CURRENT) {
        KOS_ASSERT(!buffer->isDirtyBuffer());
        retireBuffer(buffer, pa);
        result = 0;
    }
    if (buffer->isDeadBuffer() || (buffer->isPrivateBuffer() && buffer->pOwner != pa)) {
        ++deadReads;
        buffer->decrementIOCount(pa);
        if (buffer->nailCount) --buffer->nailCount;
        loadOption = RetryAndReread;
        return result;
    }
    countReadStop(pa, buffer);
    buffer->decrementIOCount(pa);
    if (result == KOM_ERR_DB_EDITION_INVALID)
        fatalEditionInvalid(false, pa, buffer, -1, previousEdition);
    if (result != 0) {
        loadOption = LoadFailed;
        return result;
    }
    loadOption = LoadComplete;
    if (!askHeld) {
        if (work->isDeleted()) {
            std::memcpy(image, work, DskBuffer::HeaderSize);
            buffer->pOwner = pa;
            if (int rc = beginBufferUpdate(pa, buffer)) {
                loadOption = LoadFailed;
                return rc;
            }
            return KOM_ERR_OBJECT_DELETED;
        }
        if (mergeProcessImage(*image, *work) && image->isModified()) {
            buffer->pOwner = pa;
            return beginBufferUpdate(pa, buffer);
        }
    }
    if (held == ServerAgent::NoLockReported || held == 0) {
        if (buffer->isObsoleteStatus()) buffer->release(pa);
    } else {
        buffer->setStatus(pa, held);
    }
    return 0;
}

int ObjectCacheMgr::readExclusive(CacheBuffer* buffer, ProcessAgent* pa, CacheMutexGuard& guard,
                                  int& loadOption) {
    KOS_ASSERT_AT(buffer->getIOCount() == 0, "pBuffer->getIOCount() == 0", __FILE__);
    DskBuffer* image = buffer->getDskBuffer();
    DskBuffer* work = pa->ensureWorkBuffer(image->length, false);
    if (!work) {
        loadOption = LoadFailed;
        return KOM_ERR_NO_MEMORY;
    }
    ++buffer->ioCount;
    const uint16_t slotIndex = processIOSlot(pa);
    buffer->ioSlot = slotIndex;
    IOSlot* slot = ioSlotAt(slotIndex);
    countReadStart(pa);
    image->cacheBits = uint16_t(image->cacheBits & ~DskBuffer::SupersededBit);
    // The read goes into the work image and is copied into the buffer's own
    // image under the cache mutex: lookups read the image's key and state
    // under that mutex. Waiters are held off by the IO slot all the same.
    std::memcpy(work, image, DskBuffer::HeaderSize);
    guard.release();
    slot->mutex.acquire();

    int result = pa->fetchFromServerAgent(this, work);
    result = checkReadResult(result, buffer, work, pa);

    guard.acquire();
    if (result == 0 && !buffer->isDeadBuffer()) {
        const uint32_t room = image->length;
        std::memcpy(image, work, DskBuffer::OidOffset + (work->length < room ? work->length : room));
        image->length = room;
    } else if (result == KOM_ERR_DB_EDITION_OUT_OF_DATE || result == KOM_ERR_DB_SIZE_MISMATCH) {
        image->flag = DskBuffer::EMPTY;
        image->oid.edition = 0;
    }
    buffer->ioSlot = 0;
    countReadStop(pa, buffer);
    if (result != KOM_ERR_OBJECT_LOCKED) buffer->decrementIOCount(pa);
    slot->mutex.relinquish();

    if (result != 0) {
        loadOption = LoadFailed;
        return result;
    }
    if (buffer->isDeadBuffer()) {
        loadOption = RetryAndReread;
        return 0;
    }
    loadOption = LoadComplete;
    if (image->isDeleted()) {
        buffer->pOwner = pa;
        if (int rc = beginBufferUpdate(pa, buffer)) {
            loadOption = LoadFailed;
            return rc;
        }
        return KOM_ERR_OBJECT_DELETED;
    }
    if (image->isModified()) {
        buffer->pOwner = pa;
        return beginBufferUpdate(pa, buffer);
    }
    if (buffer->isObsoleteStatus()) buffer->release(pa);
    return 0;
}

bool ObjectCacheMgr::mergeProcessImage(DskBuffer& cacheImage, DskBuffer& processImage) {
    if (!oidsEqual(cacheImage.oid, processImage.oid)) return false;
    KOS_ASSERT(!processImage.isEmpty());
    if (isNewerEdition(processImage.oid.edition, cacheImage.oid.edition)) {
        // A newer edition means the server filled the image. Byte 43 is not
        // checked for the marker here: it is the first data byte, and data
        // may hold any value.
        const uint32_t room = cacheImage.length;
        std::memcpy(&cacheImage, &processImage, DskBuffer::OidOffset + room);
        if (cacheImage.length > room) cacheImage.length = room;
        return true;
    }
    if (processImage.oid.edition == cacheImage.oid.edition &&
        (cacheImage.cacheBits & DskBuffer::SupersededBit) &&
        !(processImage.cacheBits & DskBuffer::SupersededBit))
        cacheImage.cacheBits = uint16_t(cacheImage.cacheBits & ~DskBuffer::SupersededBit);
    if (cacheImage.isEmpty() && processImage.isCopy()) {
        processImage.bytes()[ByteAfterOid] = 0;
        std::memcpy(&cacheImage, &processImage, DskBuffer::HeaderSize);
        return true;
    }
    return false;
}

int ObjectCacheMgr::refreshFromImage(CollBlockBuffer* block, const DskBuffer& image,
                                     ProcessAgent* pa) {
    if (!isNewerEdition(image.oid.edition, block->getEdition())) return 0;
    if (image.length != block->getLength()) {
        if (int rc = resizeCollBlock(block, image.length, pa)) return rc;
    }
    block->copyImage(image);
    return 0;
}

// ---- groups -----------------------------------------------------------------------------

struct ObjectCacheMgr::GroupEntry {
    uint8_t justAllocated = 0;
    uint8_t wasStub = 0;
    int listIndex = 0;
    int loadOption = LoadNormal;
    uint32_t previousEdition = 0;
};

namespace {

// The list's entries sit unaligned in the packed cell: read and written by
// value, never through a reference.
DskBuffer* listEntry(const DskParam& list, unsigned index) {
    return list.body.list.buffer[index];
}
void setListEntry(DskParam& list, unsigned index, DskBuffer* image) {
    list.body.list.buffer[index] = image;
}
uint16_t& listCount(DskParam& list) {
    return list.body.list.entries;
}

} // namespace

// Sends one batch (buffers, their entry records and the images in batch)
// and sorts out the answer. On return the batch's count is the number of
// its entries processed; the entries from there on carry no nail of this
// operation any more (except a locked one, returned in locked).
int ObjectCacheMgr::readGroup(std::vector<CacheBuffer*>& buffers, DskParam& batch,
                              CacheBuffer*& locked, GroupEntry* entries, ProcessAgent* pa,
                              bool locking, const LockRequest& lock, CacheMutexGuard& guard) {
    const unsigned all = listCount(batch);
    unsigned first = 0; // the first entry of the part still to send
    unsigned total = 0;
    DskParam part;
    part.header = batch.header;
    for (;;) {
        const unsigned submitted = all - first;
        listCount(part) = uint16_t(submitted);
        for (unsigned i = 0; i < submitted; ++i) {
            CacheBuffer* b = buffers[first + i];
            DskBuffer* sent = listEntry(batch, first + i);
            setListEntry(part, i, sent);
            std::memcpy(sent, b->getDskBuffer(), DskBuffer::HeaderSize);
            entries[first + i].previousEdition = b->getEdition();
            if (locking && b->isDirtyBuffer() && b->pOwner != pa) {
                sent->flag = DskBuffer::EMPTY;
                sent->oid.edition = 0;
                entries[first + i].previousEdition = 0;
            }
            ++b->ioCount;
        }
        uint8_t obtained[GroupBatchEntries];
        std::memset(obtained, ServerAgent::NoLockReported, sizeof obtained);
        countReadStart(pa);
        guard.release();
        int result = locking ? pa->lockGroupFromServerAgent(this, &part, lock, obtained)
                             : pa->fetchGroupFromServerAgent(this, &part);
        guard.acquire();
        countReadStop(pa, nullptr);

        unsigned processed = listCount(part);
        if (processed > submitted) processed = submitted;
        bool cut = false;
        for (unsigned i = 0; i < processed; ++i) {
            CacheBuffer* b = buffers[first + i];
            DskBuffer* sent = listEntry(part, i);
            if (b->isDeadBuffer() || (!locking && b->isPrivateBuffer() && b->pOwner != pa)) {
                processed = i;
                result = 0;
                cut = true;
                break;
            }
            b->decrementIOCount(pa);
            int rc = 0;
            DskBuffer* image = b->getDskBuffer();
            if (sent->isDeleted()) {
                std::memcpy(image, sent, DskBuffer::HeaderSize);
                b->pOwner = pa;
                rc = beginBufferUpdate(pa, b);
            } else if (mergeProcessImage(*image, *sent) && image->isModified() && isPersistent()) {
                b->pOwner = pa;
                rc = beginBufferUpdate(pa, b);
            }
            if (rc) {
                // The entries after this one count as unprocessed.
                if (b->nailCount) --b->nailCount;
                ++total;
                for (unsigned j = i + 1; j < submitted; ++j) {
                    CacheBuffer* later = buffers[first + j];
                    later->decrementIOCount(pa);
                    if (later->nailCount) --later->nailCount;
                    if (entries[first + j].justAllocated) {
                        guard.release();
                        unnailAndDeleteIfFree(later, pa);
                        guard.acquire();
                    }
                }
                for (unsigned j = 0; j < i; ++j)
                    if (buffers[first + j]->nailCount) --buffers[first + j]->nailCount;
                total += i;
                listCount(batch) = uint16_t(total);
                return rc;
            }
            if (!locking) {
                if (b->isObsoleteStatus()) b->release(pa);
            } else {
                recordObtainedLock(b, pa, obtained[i]);
            }
        }
        if (result != 0)
            KOS_ASSERT_AT(processed < submitted,
                          "pReadDskBufferList->body.list.entries < submittedEntries", __FILE__);
        if (processed < submitted) {
            for (unsigned j = processed; j < submitted; ++j)
                if (!(j == processed && result == KOM_ERR_OBJECT_LOCKED))
                    buffers[first + j]->decrementIOCount(pa);
        }
        for (unsigned i = 0; i < processed; ++i)
            if (buffers[first + i]->nailCount) --buffers[first + i]->nailCount;
        total += processed;

        if (processed == submitted && result == 0) {
            listCount(batch) = uint16_t(total);
            return 0;
        }
        if (cut || result != 0) {
            // From the cut, or after the failing entry: nails off, new
            // buffers discarded.
            const unsigned from = cut ? processed : processed + 1;
            for (unsigned j = from; j < submitted; ++j) {
                CacheBuffer* b = buffers[first + j];
                if (b->nailCount) --b->nailCount;
                if (entries[first + j].justAllocated) {
                    guard.release();
                    unnailAndDeleteIfFree(b, pa);
                    guard.acquire();
                }
            }
            if (cut) {
                listCount(batch) = uint16_t(total);
                return 0;
            }
            CacheBuffer* failing = buffers[first + processed];
            switch (result) {
            case KOM_ERR_OBJECT_NOT_FOUND:
                if (failing->nailCount) --failing->nailCount;
                if (entries[first + processed].justAllocated) {
                    guard.release();
                    unnailAndDeleteIfFree(failing, pa);
                    guard.acquire();
                }
                break;
            case KOM_ERR_OBJECT_LOCKED:
                locked = failing;
                pa->lastLockErrorOid = failing->getOid();
                break;
            case KOM_ERR_DB_NOT_CURRENT:
                KOS_ASSERT(!failing->isDirtyBuffer());
                retireBuffer(failing, pa);
                if (failing->nailCount) --failing->nailCount;
                break;
            default:
                if (failing->nailCount) --failing->nailCount;
                break;
            }
            listCount(batch) = uint16_t(total);
            return result;
        }
        // The server processed a prefix only: the rest goes in another call.
        first += processed;
    }
}

int ObjectCacheMgr::readBufferGroup(DskParam* list, CacheBuffer*& locked, bool forceRead,
                                    ProcessAgent* pa) {
    return groupOperation(list, locked, false, forceRead, LockRequest{}, pa);
}

int ObjectCacheMgr::lockBufferGroup(DskParam* list, CacheBuffer*& locked, const LockRequest& lock,
                                    ProcessAgent* pa) {
    return groupOperation(list, locked, true, false, lock, pa);
}

int ObjectCacheMgr::groupOperation(DskParam* list, CacheBuffer*& locked, bool locking,
                                   bool forceRead, const LockRequest& lock, ProcessAgent* pa) {
    locked = nullptr;
    const unsigned count = listCount(*list);
    unsigned position = 0;
    bool firstBatch = true;
    std::vector<CacheBuffer*> buffers;
    buffers.reserve(GroupBatchEntries);
    GroupEntry entries[GroupBatchEntries];
    DskParam batch;
    batch.header = list->header;
    CacheMutexGuard guard(_mutex);
    while (position < count) {
        buffers.clear();
        listCount(batch) = 0;
        bool stopped = false;
        int stopResult = 0;
        unsigned stopPosition = 0;
        unsigned i = position;
        for (; i < count && buffers.size() < GroupBatchEntries; ++i) {
            DskBuffer* wanted = listEntry(*list, i);
            const DskObjectId oid = wanted->oid;
            const uint32_t length = wanted->length;
            GroupEntry entry;
            entry.listIndex = int(i);
            bool overflow = pa->persistentStubReleased != 0;
            CacheBuffer* b = nullptr;
            int result = hashLookup(oid, b, pa, locking);
            bool retryClassify = true;
            bool send = false;
            while (retryClassify) {
                retryClassify = false;
                bool allocate = false;
                int reason = LoadAfterMiss;
                switch (result) {
                case BUFFER_FOUND:
                case OBJECT_BEING_READ:
                    if (result == OBJECT_BEING_READ && (b->isEmpty() || b->isObsoleteStatus())) {
                        send = true;
                        break;
                    }
                    if (!locking) {
                        send = !b->isCurrentlyLocked() &&
                               (forceRead || (pa->persistentStubReleased &&
                                              (b->getDskBuffer()->cacheBits &
                                               DskBuffer::SupersededBit)));
                    } else if (lock.duration == 1 || !b->isCurrentlyLocked() ||
                               b->status == CURRENT_SHARED) {
                        send = true;
                    } else if (b->status == CURRENT_RESERVED || b->status == CURRENT_EXCLUSIVE) {
                        if (b->pOwner != pa)
                            send = true;
                        else if (lock.type == b->status)
                            send = false;
                        else if (lock.type > b->status)
                            send = true;
                        else
                            send = !(pa->transactionState || pa->loadState || pa->lockState ||
                                     pa->remoteTransactionState);
                    } else {
                        KOS_ASSERT(0);
                    }
                    if (!send && b->nailCount) --b->nailCount;
                    break;
                case OBSOLETE_FOUND:
                    send = true;
                    break;
                case CACHE_DIRTY_READ:
                    if (locking) {
                        send = true;
                        break;
                    }
                    if (b->nailCount) --b->nailCount;
                    overflow = false;
                    allocate = true;
                    reason = LoadAfterDirtyRead;
                    break;
                case NOT_IN_CACHE:
                    allocate = true;
                    break;
                case STUB_FOUND: {
                    bool replaced = false;
                    guard.release();
                    int rc = resizeBuffer(b, length, pa, replaced);
                    guard.acquire();
                    if (rc) {
                        if (b->nailCount) --b->nailCount;
                        stopped = true;
                        stopResult = rc;
                        break;
                    }
                    b->clearFlag(CacheBuffer::Stub);
                    b->getDskBuffer()->flag = DskBuffer::EMPTY;
                    b->setEdition(0);
                    overflow = false;
                    entry.wasStub = 1;
                    send = true;
                    break;
                }
                default:
                    stopped = true;
                    stopResult = result;
                    break;
                }
                if (stopped) break;
                if (allocate) {
                    if (locking && firstBatch && i != 0 && buffers.empty()) {
                        // The objects before this one are handled first.
                        listCount(*list) = uint16_t(i);
                        return 0;
                    }
                    AllocationRequest request;
                    request.oid = oid;
                    request.oid.edition = 0;
                    request.dataSize = length;
                    request.type = OBJECT_BUFFER;
                    request.reason = reason;
                    bool lookupInstead = false;
                    result = allocateBuffer(request, b, pa, guard, lookupInstead);
                    if (lookupInstead) {
                        retryClassify = true;
                        continue;
                    }
                    if (result) {
                        stopped = true;
                        stopResult = result;
                        break;
                    }
                    entry.justAllocated = 1;
                    send = true;
                }
            }
            if (stopped) {
                stopPosition = i;
                break;
            }
            if (!send) continue;
            if (locking && firstBatch && i != 0 && buffers.empty()) {
                if (b->nailCount) --b->nailCount;
                if (entry.justAllocated) {
                    guard.release();
                    unnailAndDeleteIfFree(b, pa);
                    guard.acquire();
                }
                listCount(*list) = uint16_t(i);
                return 0;
            }
            entry.loadOption =
                pa->persistentStubReleased && overflow ? LoadCheckOverflow : LoadNormal;
            entries[buffers.size()] = entry;
            setListEntry(batch, unsigned(buffers.size()), wanted);
            buffers.push_back(b);
        }
        const unsigned sent = unsigned(buffers.size());
        listCount(batch) = uint16_t(sent);
        unsigned next = i;
        if (sent) {
            int rc = readGroup(buffers, batch, locked, entries, pa, locking, lock, guard);
            const unsigned processed = listCount(batch);
            if (rc) {
                listCount(*list) = uint16_t(processed < sent ? entries[processed].listIndex
                                                             : entries[sent - 1].listIndex + 1);
                return rc;
            }
            if (processed < sent) next = unsigned(entries[processed].listIndex);
        }
        firstBatch = false;
        if (stopped && next >= stopPosition) {
            listCount(*list) = uint16_t(stopPosition);
            return stopResult;
        }
        position = next;
        if (position >= count) break;
        guard.release();
        guard.acquire();
    }
    listCount(*list) = uint16_t(count);
    return 0;
}
