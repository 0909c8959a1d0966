// Buffer allocation for missing and new objects: the charge is taken before
// the mutex is given up, the buffer is built outside it, and a recheck
// finds another process's insertion of the same object meanwhile (the later
// loader discards its buffer and uses the first).
#include "cache/object_cache_mgr.h"
#include "kernel_log.h"
#include "kos_assert.h"
#include "node_agent.h"
#include "oid_formatter.h"
#include "process_agent.h"
#include "schema_agent.h"


namespace {

// The bytes a buffer of the type costs the cache; 0 for a type that does
// not exist.
uint32_t chargeOf(int type, uint32_t dataSize) {
    switch (type) {
    case OBJECT_BUFFER:
        return dataSize + ObjectBuffer::FixedSize;
    case COLL_HEADER_BUFFER:
        return dataSize + CollHeaderBuffer::FixedSize;
    case COLL_BLOCK_BUFFER:
        return dataSize + CollBlockBuffer::FixedSize;
    default:
        return 0;
    }
}

// The owner of a sub-object: the same instance under the parent's class
// identifier, no sub-object parts, no edition.
DskObjectId ownerOf(const DskObjectId& oid) {
    return DskObjectId{oid.parClassId, oid.instId, NullClassId, 0, 0, 0};
}

} // namespace

int ObjectCacheMgr::allocateBuffer(const AllocationRequest& request, CacheBuffer*& buffer,
                                   ProcessAgent* pa, CacheMutexGuard& guard, bool& lookupInstead) {
    buffer = nullptr;
    if (!request.skipRecheck) lookupInstead = false;
    const DskObjectId& oid = request.oid;
    const uint32_t charge = chargeOf(request.type, request.dataSize);
    if (charge == 0) {
        OidFormatter formatter;
        kernelLog().log("getBuffer invalid type: bufferType=%d, oid=%s", request.type,
                        formatter.formatOid(oid));
        return KOM_ERR_BAD_BUFFER_TYPE;
    }
    if (availBuffersSize < charge) {
        if (int rc = makeSpace(charge, pa)) return rc;
    }
    takeSpace(charge, false);

    const bool needsOwner = request.type == COLL_HEADER_BUFFER && oid.subId != 0 &&
                            !pa->skipOwnerReads;
    CacheBuffer* fresh = nullptr;
    CacheBuffer* owner = nullptr;
    ClassAgent* parentAgent = nullptr;
    for (;;) {
        uint64_t createdMark = 0;
        uint32_t releaseMark = 0;
        if (!request.skipRecheck) {
            createdMark = createdBuffers;
            releaseMark = subObjectReleaseMark;
        }
        guard.release();

        bool ownerBitsOnly = false;
        uint16_t ownerBits = 0;
        owner = nullptr;
        if (needsOwner) {
            const DskObjectId ownerOid = ownerOf(oid);
            SchemaAgent* schema = pa->getSchemaAgent();
            parentAgent = schema ? schema->findClassAgent(classNumberOf(oid.parClassId)) : nullptr;
            KOS_ASSERT_AT(parentAgent != nullptr, "pParentClassAgent", __FILE__);
            int rc = 0;
            bool probed = false;
            if (isPersistent() && pa->lockState) {
                CacheBuffer* found = nullptr;
                rc = probeBuffer(ownerOid, found, pa, true);
                if (rc == 0 && found && found->isCurrentlyLocked()) {
                    owner = found;
                    probed = true;
                } else {
                    if (found) unnailBuffer(found, pa);
                    rc = pa->getOwnerCacheBits(ownerOid, ownerBits);
                    ownerBitsOnly = rc == 0;
                    probed = true;
                }
            }
            if (!probed) rc = parentAgent->readInstanceBuffer(ownerOid, owner, pa, this);
            if (rc) {
                KOS_ASSERT_AT(rc != KOM_ERR_OBJECT_LOCKED, "result != OBJECT_LOCKED", __FILE__);
                pa->lastOwnerError = rc;
                guard.acquire();
                returnSpace(charge, false);
                if (owner) --owner->nailCount;
                return KOM_ERR_OWNER_NOT_READ;
            }
        }

        fresh = newBufferOfType(charge, request.type);
        if (fresh && !fresh->initialise(request.dataSize, oid, pa)) {
            fresh->~CacheBuffer();
            _heap->free(fresh);
            fresh = nullptr;
        }
        guard.acquire();
        if (!fresh) {
            returnSpace(charge, false);
            OidFormatter formatter;
            kernelLog().log("getBuffer allocBuffer fail: size=%u, bufferType=%d, oid=%s", charge,
                            request.type, formatter.formatOid(oid));
            if (owner && owner->nailCount) --owner->nailCount;
            return KOM_ERR_NO_MEMORY;
        }

        if (!request.skipRecheck &&
            (createdBuffers != createdMark || request.reason == LoadAfterDirtyRead ||
             (subObjectReleaseMark != releaseMark && oid.classId == NullClassId))) {
            CacheBuffer* found = nullptr;
            int result = hashLookup(oid, found, pa, false);
            if (result == CACHE_DIRTY_READ) {
                --found->nailCount;
            } else if (result != NOT_IN_CACHE) {
                returnSpace(charge, false);
                if (fresh->nailCount) --fresh->nailCount;
                fresh->markToBeDeleted();
                if (owner && owner->nailCount) --owner->nailCount;
                lookupInstead = true;
                buffer = found;
                return result;
            }
        }
        if (!needsOwner) break;
        if (ownerBitsOnly) {
            DskBuffer* image = fresh->getDskBuffer();
            image->repInfo = uint16_t((image->repInfo & ~DskBuffer::VolatilityMask) |
                                      ((ownerBits << 8) & DskBuffer::VolatilityMask));
            image->makeImageSharedTransient();
            break;
        }
        if (owner->isDeadBuffer() || owner->isObsoleteStatus() ||
            (owner->isPrivateBuffer() && owner->pOwner != pa)) {
            if (fresh->nailCount) --fresh->nailCount;
            fresh->markToBeDeleted();
            if (owner->nailCount) --owner->nailCount;
            continue;
        }
        applyOwnerRules(fresh, owner, parentAgent, pa);
        break;
    }
    if (owner && owner->nailCount) --owner->nailCount;
    ++_bufferCount;
    buffer = fresh;
    addToHashAndLRU(fresh);
    fresh->birth = _node ? _node->nextCacheClock() : 0;
    fresh->ops = 1;
    lockCounters();
    ++createdBuffers;
    unlockCounters();
    ++pa->cacheOperations;
    return 0;
}

void ObjectCacheMgr::applyOwnerRules(CacheBuffer* buffer, CacheBuffer* owner,
                                     ClassAgent* parentAgent, ProcessAgent* pa) {
    DskBuffer* image = buffer->getDskBuffer();
    const DskBuffer* ownerImage = owner->getDskBuffer();
    const bool bitSet = parentAgent->getSubObjBit(image->oid, *ownerImage);
    if (isPersistent()) {
        const uint16_t parentClass = classNumberOf(image->oid.parClassId);
        if (parentClass > 1279 && !pa->bypassUserClasses && !bitSet && owner->isLockedBy(pa))
            static_cast<CollHeaderBuffer*>(buffer)->markCopy();
        image->repInfo = uint16_t((image->repInfo & ~DskBuffer::VolatilityMask) |
                                  (ownerImage->repInfo & DskBuffer::VolatilityMask));
        image->makeImageSharedTransient();
        return;
    }
    if (!bitSet && !owner->isReplica()) {
        static_cast<CollHeaderBuffer*>(buffer)->markCopy();
        if ((!buffer->isShared() || !sharedBuffersUnowned()) && !buffer->pOwner)
            buffer->pOwner = pa;
    }
    if (owner->isShared() && sharedBuffersUnowned()) {
        image->makeImageSharedTransient();
        return;
    }
    if (!owner->isShared()) {
        makeOidTransient(image->oid);
        image->repInfo |= DskBuffer::TransientBit;
    }
    buffer->pOwner = pa;
}

// ---- creating the buffers of new objects ------------------------------------------------

int ObjectCacheMgr::createObjectBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                       uint32_t dataSize, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    AllocationRequest request;
    request.oid = DskObjectId{oid.classId, oid.instId, NullClassId, 0, 0, oid.edition};
    request.dataSize = dataSize;
    request.type = OBJECT_BUFFER;
    request.reason = NewObject;
    request.skipRecheck = true;
    bool lookupInstead = false;
    return allocateBuffer(request, buffer, pa, guard, lookupInstead);
}

int ObjectCacheMgr::createCollHeaderBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                           uint32_t dataSize, void* context, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    AllocationRequest request;
    request.oid = oid;
    request.dataSize = dataSize;
    request.type = COLL_HEADER_BUFFER;
    request.reason = NewObject;
    request.skipRecheck = true;
    bool lookupInstead = false;
    int rc = allocateBuffer(request, buffer, pa, guard, lookupInstead);
    if (rc == 0) static_cast<CollHeaderBuffer*>(buffer)->collectionContext = context;
    return rc;
}

int ObjectCacheMgr::createCollBlockBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                          uint32_t dataSize, const DskObjectId* headerOid,
                                          ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    AllocationRequest request;
    request.oid = DskObjectId{oid.classId, oid.instId, oid.parClassId, 0, 0, oid.edition};
    request.dataSize = dataSize;
    request.type = COLL_BLOCK_BUFFER;
    request.reason = NewObject;
    request.skipRecheck = true;
    bool lookupInstead = false;
    if (int rc = allocateBuffer(request, buffer, pa, guard, lookupInstead)) return rc;
    if (!headerOid) return 0;
    CacheBuffer* header = nullptr;
    if (int rc = findBuffer(*headerOid, header, pa)) return rc;
    if (!header) return KOM_ERR_NO_COLL_HEADER;
    auto* block = static_cast<CollBlockBuffer*>(buffer);
    block->getDskBuffer()->data()[0] = 0;
    block->setBinaryHeaderOid(oidKeyOf(header->getOid()));
    block->setHeaderBuffer(static_cast<CollHeaderBuffer*>(header));
    KOS_ASSERT_AT(header->isShared(), "pHeaderBuffer->isShared()", __FILE__);
    block->getDskBuffer()->makeImageSharedTransient();
    return 0;
}

int ObjectCacheMgr::createOwnedBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                      uint32_t dataSize, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    AllocationRequest request;
    request.oid = oid;
    request.dataSize = dataSize;
    request.type = OBJECT_BUFFER;
    request.reason = NewObject;
    request.skipRecheck = true;
    bool lookupInstead = false;
    int rc = allocateBuffer(request, buffer, pa, guard, lookupInstead);
    if (rc == 0) buffer->pOwner = pa;
    return rc;
}
