// The cache buffers: the three kinds' storage, their lock status, chains
// and counters.
#include "cache/cache_buffer.h"

#include <cstring>
#include <new>

#include "cache/object_cache_mgr.h"
#include "kernel_log.h"
#include "kos_assert.h"
#include "node_agent.h"
#include "oid_formatter.h"
#include "process_agent.h"


const uint32_t ObjectBuffer::FixedSize = uint32_t(sizeof(ObjectBuffer)) + DskBuffer::OidOffset;
const uint32_t CollHeaderBuffer::FixedSize =
    uint32_t(sizeof(CollHeaderBuffer)) + DskBuffer::OidOffset;
const uint32_t CollBlockBuffer::FixedSize = uint32_t(sizeof(CollBlockBuffer)) +
                                            uint32_t(sizeof(CollBlockBuffer::DataHead)) +
                                            DskBuffer::OidOffset;

namespace {

template <class Kind> Kind* moveBuffer(CacheBuffer* buffer, uint32_t size) {
    void* moved = buffer->pCacheMgr->heap()->realloc(buffer, size, false);
    return static_cast<Kind*>(moved);
}

} // namespace

CacheBuffer::~CacheBuffer() = default;

void CacheBuffer::initialiseBase(const DskObjectId& oid, uint32_t length) {
    pHashPrior = pHashNext = pLRUPrior = pLRUNext = pProcPrior = pProcNext = nullptr;
    pOwner = nullptr;
    status = CURRENT;
    flags = 0;
    nailCount = 1;
    ioCount = 0;
    ioSlot = 0;
    lastReadStop = 0;
    getDskBuffer()->initialise(oid, length);
}

CacheBuffer* CacheBuffer::copyBytes(uint32_t size, uint32_t bytes) {
    auto* copy = static_cast<CacheBuffer*>(pCacheMgr->heap()->alloc(size, false));
    if (!copy) return nullptr;
    std::memcpy(static_cast<void*>(copy), static_cast<const void*>(this), bytes < size ? bytes : size);
    copy->nailCount = 1;
    copy->ioCount = 0;
    copy->ioSlot = 0;
    return copy;
}

uint8_t CacheBuffer::getBufferType(ClassID classId) const {
    return classNumberOf(classId) == 0 ? 4 : OBJECT_BUFFER;
}

bool CacheBuffer::isLockedBy(const ProcessAgent* pa) const {
    if (status == CURRENT_EXCLUSIVE && pOwner) return pOwner == pa;
    return status != CURRENT && status != OBSOLETE;
}

bool CacheBuffer::isReservedBy(const ProcessAgent* pa) const {
    return status == CURRENT_RESERVED && pOwner && pOwner == pa;
}

bool CacheBuffer::isCurrentlyLocked() const {
    return status == CURRENT_SHARED || status == CURRENT_RESERVED || status == CURRENT_EXCLUSIVE ||
           isPrivateBuffer();
}

void CacheBuffer::markToBeDeleted() {
    status = TO_BE_DELETED;
    pCacheMgr->addToDeleteChain(this);
}

void CacheBuffer::retire() {
    KOS_ASSERT(status != TO_BE_DELETED);
    KOS_ASSERT(!pLRUPrior && !pLRUNext && !pHashPrior && !pHashNext);
    unlinkFromProcess();
    setFlag(Dead);
    status = TO_BE_DELETED;
    pCacheMgr->addToDeleteChain(this);
}

bool CacheBuffer::matchesObjectAndParent(const DskObjectId& oid) const {
    const DskObjectId& own = getOid();
    return own.classId == oid.classId && own.instId == oid.instId &&
           own.parClassId == oid.parClassId;
}

bool CacheBuffer::matchesShortOid(const ShortDskObjectId& oid) const {
    const DskObjectId& own = getOid();
    return own.classId == oid.classId && own.instId == oid.instId;
}

bool CacheBuffer::matchesOidKey(const DskObjectId& oid) const {
    return oidsEqual(getOid(), oid);
}

uint32_t CacheBuffer::hashIndex(uint32_t tableSize) const {
    const DskObjectId& oid = getOid();
    return (uint32_t(oid.classId) + uint32_t(oid.instId)) % tableSize;
}

// ---- lock status --------------------------------------------------------------------------

void CacheBuffer::setStatus(ProcessAgent* pa, uint8_t type) {
    switch (type) {
    case EXCLUSIVE_LOCK:
        pOwner = pa;
        status = CURRENT_EXCLUSIVE;
        break;
    case RESERVED_LOCK:
        pOwner = pa;
        status = CURRENT_RESERVED;
        break;
    case SHARED_LOCK:
        if (status == CURRENT || status == OBSOLETE) {
            status = CURRENT_SHARED;
        } else if ((status == CURRENT_RESERVED || status == CURRENT_EXCLUSIVE) && pOwner == pa) {
            if (isShared() && pCacheMgr->sharedBuffersUnowned()) pOwner = nullptr;
            status = CURRENT_SHARED;
        } else if (status == CURRENT_EXCLUSIVE && pOwner != pa) {
            pOwner = nullptr;
            status = CURRENT_SHARED;
        }
        break;
    default:
        break;
    }
}

void CacheBuffer::lockExclusive(ProcessAgent* pa) {
    CacheMutexGuard guard(pCacheMgr->mutex());
    setStatus(pa, EXCLUSIVE_LOCK);
}

void CacheBuffer::unlock(ProcessAgent* pa) {
    KOS_ASSERT_AT(!pOwner || pOwner == pa, "pOwner == pProcessAgt", __FILE__);
    if (isShared() && pCacheMgr->sharedBuffersUnowned()) pOwner = nullptr;
    status = CURRENT;
}

void CacheBuffer::setLockStatus(ProcessAgent* pa, uint8_t newLockType) {
    CacheMutexGuard guard(pCacheMgr->mutex());
    if (pa)
        KOS_ASSERT_AT(!pOwner || pOwner == pa, "pOwner == pLockingProcessAgt", __FILE__);
    else
        KOS_ASSERT(newLockType < RESERVED_LOCK);
    if (newLockType < RESERVED_LOCK && isShared() && pCacheMgr->sharedBuffersUnowned())
        pOwner = nullptr;
    if (pa && newLockType >= RESERVED_LOCK) pOwner = pa;
    status = newLockType;
}

void CacheBuffer::makeObsolete(ProcessAgent* pa) {
    if (ioCount != 0 && (status == CURRENT || status == OBSOLETE))
        pCacheMgr->retireBuffer(this, pa);
    else if (status == CURRENT)
        status = OBSOLETE;
}

void CacheBuffer::release(ProcessAgent* pa) {
    if (pOwner && pOwner != pa) return;
    unlock(pa);
}

bool CacheBuffer::isCurrentExclusive(const ProcessAgent* pa) const {
    return status == CURRENT_EXCLUSIVE && pOwner && pOwner == pa;
}

bool CacheBuffer::isLockedByOther(const ProcessAgent* pa) const {
    return status == CURRENT_EXCLUSIVE && pOwner && pOwner != pa;
}

bool CacheBuffer::hasLock(uint8_t type, const ProcessAgent* pa) {
    CacheMutexGuard guard(pCacheMgr->mutex());
    KOS_ASSERT(type != 0);
    KOS_ASSERT(status <= OBSOLETE);
    switch (status) {
    case CURRENT_SHARED:
        return type == SHARED_LOCK;
    case CURRENT_RESERVED:
        return type == SHARED_LOCK || pOwner == pa;
    case CURRENT_EXCLUSIVE:
        return pOwner == pa;
    default:
        return false;
    }
}

// ---- chains -------------------------------------------------------------------------------

void CacheBuffer::unlinkFromHash() {
    if (pHashPrior) pHashPrior->pHashNext = pHashNext;
    if (pHashNext) pHashNext->pHashPrior = pHashPrior;
    pHashPrior = pHashNext = nullptr;
}

void CacheBuffer::unlinkFromLRU() {
    if (pLRUPrior) pLRUPrior->pLRUNext = pLRUNext;
    if (pLRUNext) pLRUNext->pLRUPrior = pLRUPrior;
    pLRUPrior = pLRUNext = nullptr;
}

void CacheBuffer::unlinkFromProcess() {
    if (pProcPrior) pProcPrior->pProcNext = pProcNext;
    if (pProcNext) pProcNext->pProcPrior = pProcPrior;
    pProcPrior = pProcNext = nullptr;
}

bool CacheBuffer::linkToProcess(ProcessAgent*, CacheBuffer* procBase) {
    if (pProcNext || pProcPrior || procBase == this) return false;
    if (procBase) {
        KOS_ASSERT_AT(procBase->pProcNext != this, "pProcBase->pProcNext != this", __FILE__);
        KOS_ASSERT_AT(procBase->pProcPrior == nullptr, "pProcBase->pProcPrior == NULL", __FILE__);
        procBase->pProcPrior = this;
    }
    pProcNext = procBase;
    pProcPrior = nullptr;
    return true;
}

bool CacheBuffer::inProcessList(const CacheBuffer* base) const {
    for (const CacheBuffer* p = base; p; p = p->pProcNext)
        if (p == this) return true;
    return false;
}

void CacheBuffer::relinkNeighbours() {
    if (pHashPrior) pHashPrior->pHashNext = this;
    if (pHashNext) pHashNext->pHashPrior = this;
    if (pLRUPrior) pLRUPrior->pLRUNext = this;
    if (pLRUNext) pLRUNext->pLRUPrior = this;
    if (pProcPrior) pProcPrior->pProcNext = this;
    if (pProcNext) pProcNext->pProcPrior = this;
}

bool CacheBuffer::isValid() const {
    return (!pHashPrior || pHashPrior->pHashNext == this) &&
           (!pHashNext || pHashNext->pHashPrior == this) &&
           (!pLRUPrior || pLRUPrior->pLRUNext == this) &&
           (!pLRUNext || pLRUNext->pLRUPrior == this) &&
           (!pProcPrior || pProcPrior->pProcNext == this) &&
           (!pProcNext || pProcNext->pProcPrior == this);
}

void CacheBuffer::reset() {
    pCacheMgr->resetBuffer(this);
    status = CURRENT;
    if (isShared() && pCacheMgr->sharedBuffersUnowned()) pOwner = nullptr;
}

// A block is always shared; its image is not looked at outside the mutex,
// since a refresh may move it to a new data block meanwhile.
void CacheBuffer::nail(ProcessAgent* pa) {
    if (isCollBlockBuffer() || isShared())
        pCacheMgr->nailBuffer(this, pa);
    else
        ++nailCount;
}

void CacheBuffer::unnail(ProcessAgent* pa) {
    if (isCollBlockBuffer() || isShared())
        pCacheMgr->unnailBuffer(this, pa);
    else if (nailCount != 0)
        --nailCount;
}

namespace {

void ioCountFault(CacheBuffer* buffer, ProcessAgent* pa, const char* format) {
    KomLog& log = kernelLog();
    log.log(format, buffer, int(buffer->ioCount), pa);
    if (NodeAgent* node = buffer->pCacheMgr->nodeAgent()) node->writeNodeDump(log);
    kosAssertFail("Assertion failed", "ioCount > 0", KELP_MODULE, __FILE__, __LINE__);
}

} // namespace

void CacheBuffer::decrementIOCount(ProcessAgent* pa) {
    if (ioCount == 0) {
        if (isDeadBuffer()) return;
        ioCountFault(this, pa, "decrementIOCount Buffer=0x%p, ioCount=%d, pProcess=0x%p");
    }
    --ioCount;
}

void CacheBuffer::decrementIOCountForProcess(ProcessAgent* pa) {
    CacheMutexGuard guard(pCacheMgr->mutex());
    if (ioCount == 0) {
        if (isDeadBuffer()) return;
        ioCountFault(this, pa, "decrementIOCountForProcess Buffer=0x%p, ioCount=%d, pProcess=0x%p");
    }
    --ioCount;
}

void CacheBuffer::resetAfterWrite() {
    if (status == CURRENT_EXCLUSIVE) status = CURRENT;
    getDskBuffer()->resetStateAfterWrite();
}

void CacheBuffer::dump(KomLog& log, ProcessAgent*) {
    log.log("buffer=0x%p, status=%d, nailCount=%d, ioCount=%d, pOwner=0x%p, lastReadStop=%u, "
            "flags=0x%x, birth=%llu, ops=%llu",
            static_cast<void*>(this), int(status), int(nailCount), int(ioCount),
            static_cast<void*>(pOwner), unsigned(lastReadStop), unsigned(flags),
            static_cast<unsigned long long>(birth), static_cast<unsigned long long>(ops));
    const DskBuffer* image = getDskBuffer();
    if (!image) return;
    OidFormatter formatter;
    const DskObjectId oid = image->oid;
    log.log("oid=%s, fileNo=%d, cacheBits=0x%x, flag=%d, repInfo=%d", formatter.formatOid(oid),
            int(image->file), unsigned(image->cacheBits), int(image->flag), int(image->repInfo));
}

// ---- the kinds ----------------------------------------------------------------------------

bool ObjectBuffer::initialise(uint32_t length, const DskObjectId& oid, ProcessAgent*) {
    initialiseBase(oid, length);
    return true;
}

CacheBuffer* ObjectBuffer::resize(uint32_t size) {
    return moveBuffer<ObjectBuffer>(this, size);
}

CacheBuffer* ObjectBuffer::copy(uint32_t size) {
    return copyBytes(size, getSize());
}

bool CollHeaderBuffer::initialise(uint32_t length, const DskObjectId& oid, ProcessAgent*) {
    pFirstCollBlockBuffer = pLastCollBlockBuffer = nullptr;
    collectionContext = nullptr;
    initialiseBase(oid, length);
    getDskBuffer()->cacheBits |= DskBuffer::CollHeaderImageBit;
    return true;
}

CacheBuffer* CollHeaderBuffer::resize(uint32_t size) {
    return moveBuffer<CollHeaderBuffer>(this, size);
}

CacheBuffer* CollHeaderBuffer::copy(uint32_t size) {
    return copyBytes(size, getSize());
}

void CollHeaderBuffer::retire() {
    KOS_ASSERT_AT(pFirstCollBlockBuffer == nullptr && pLastCollBlockBuffer == nullptr,
                  "pFirstCollBlockBuffer == 0 && pLastCollBlockBuffer == 0", __FILE__);
    CacheBuffer::retire();
}

void CollHeaderBuffer::handBlocksTo(CollHeaderBuffer* newHeader) {
    for (CacheBuffer* p = newHeader->pFirstCollBlockBuffer; p;
         p = static_cast<CollBlockBuffer*>(p)->pNextCollBlockBuffer)
        static_cast<CollBlockBuffer*>(p)->pHeaderBuffer = newHeader;
    pFirstCollBlockBuffer = pLastCollBlockBuffer = nullptr;
}

CollBlockBuffer::~CollBlockBuffer() {
    if (pData) pCacheMgr->heap()->free(pData);
    pData = nullptr;
}

bool CollBlockBuffer::initialise(uint32_t length, const DskObjectId& oid, ProcessAgent*) {
    pHeaderBuffer = nullptr;
    pNextCollBlockBuffer = pPrevCollBlockBuffer = nullptr;
    headerEdition = 0;
    pData = static_cast<DataHead*>(pCacheMgr->heap()->alloc(dataBlockSize(length), true));
    if (!pData) return false;
    pData->owner = this;
    initialiseBase(oid, length);
    return true;
}

CacheBuffer* CollBlockBuffer::resize(uint32_t size) {
    const uint32_t dataSize = size - uint32_t(sizeof(CollBlockBuffer));
    void* moved = pCacheMgr->heap()->realloc(pData, dataSize, false);
    if (!moved) return nullptr;
    pData = static_cast<DataHead*>(moved);
    pData->owner = this;
    return this;
}

CacheBuffer* CollBlockBuffer::copy(uint32_t size) {
    auto* block = static_cast<CollBlockBuffer*>(copyBytes(uint32_t(sizeof(CollBlockBuffer)),
                                                          uint32_t(sizeof(CollBlockBuffer))));
    if (!block) return nullptr;
    const uint32_t dataSize = size - uint32_t(sizeof(CollBlockBuffer));
    const uint32_t have = dataBlockSize(getLength());
    block->pData = static_cast<DataHead*>(pCacheMgr->heap()->alloc(dataSize, true));
    if (!block->pData) {
        block->pHashPrior = block->pHashNext = block->pLRUPrior = block->pLRUNext = nullptr;
        block->pProcPrior = block->pProcNext = nullptr;
        block->pHeaderBuffer = nullptr;
        block->pNextCollBlockBuffer = block->pPrevCollBlockBuffer = nullptr;
        block->markToBeDeleted();
        return nullptr;
    }
    std::memcpy(block->pData, pData, have < dataSize ? have : dataSize);
    block->pData->owner = block;
    return block;
}

void CollBlockBuffer::retire() {
    unlinkFromHeader();
    CacheBuffer::retire();
}

void CollBlockBuffer::copyImage(const DskBuffer& image) {
    std::memcpy(getDskBuffer(), &image, image.imageSize());
}

void CollBlockBuffer::setHeaderBuffer(CollHeaderBuffer* header) {
    if (header != pHeaderBuffer) {
        if (pHeaderBuffer)
            unlinkFromHeader();
        else
            KOS_ASSERT_AT(pPrevCollBlockBuffer == nullptr && pNextCollBlockBuffer == nullptr,
                          "pPrevCollBlockBuffer == 0 && pNextCollBlockBuffer == 0", __FILE__);
        if (header) {
            auto* first = static_cast<CollBlockBuffer*>(header->pFirstCollBlockBuffer);
            pNextCollBlockBuffer = first;
            pPrevCollBlockBuffer = nullptr;
            if (first) first->pPrevCollBlockBuffer = this;
            header->pFirstCollBlockBuffer = this;
            if (!header->pLastCollBlockBuffer) header->pLastCollBlockBuffer = this;
            pHeaderBuffer = header;
        }
    }
    headerEdition = header ? header->getEdition() : 0;
}

void CollBlockBuffer::unlinkFromHeader() {
    if (!pHeaderBuffer) {
        KOS_ASSERT_AT(pPrevCollBlockBuffer == nullptr && pNextCollBlockBuffer == nullptr,
                      "pPrevCollBlockBuffer == 0 && pNextCollBlockBuffer == 0", __FILE__);
        return;
    }
    if (pPrevCollBlockBuffer)
        pPrevCollBlockBuffer->pNextCollBlockBuffer = pNextCollBlockBuffer;
    else
        pHeaderBuffer->pFirstCollBlockBuffer = pNextCollBlockBuffer;
    if (pNextCollBlockBuffer)
        pNextCollBlockBuffer->pPrevCollBlockBuffer = pPrevCollBlockBuffer;
    else
        pHeaderBuffer->pLastCollBlockBuffer = pPrevCollBlockBuffer;
    pPrevCollBlockBuffer = pNextCollBlockBuffer = nullptr;
    pHeaderBuffer = nullptr;
}

bool CollBlockBuffer::isHeaderCurrent() {
    if (!pHeaderBuffer) return false;
    const OidKey key = binaryHeaderOid();
    KOS_ASSERT_AT(std::memcmp(pHeaderBuffer->getDskObjectIdAddr(), &key, sizeof(OidKey)) == 0,
                  "memcmp(pHeaderBuffer->getDskObjectIdAddr(), pTrailer->binaryHeaderOid, "
                  "sizeof(OidKey)) == 0",
                  __FILE__);
    if (pHeaderBuffer->isDeadBuffer() || pHeaderBuffer->isStub()) {
        unlinkFromHeader();
        return false;
    }
    const uint32_t edition = pHeaderBuffer->getEdition();
    if (edition != headerEdition) return false;
    if (edition == 0) {
        unlinkFromHeader();
        return false;
    }
    return true;
}

void CollBlockBuffer::setBinaryHeaderOid(const OidKey& key) {
    std::memcpy(getTrailer(), &key, sizeof key);
}

OidKey CollBlockBuffer::binaryHeaderOid() {
    OidKey key;
    std::memcpy(&key, getTrailer(), sizeof key);
    return key;
}
