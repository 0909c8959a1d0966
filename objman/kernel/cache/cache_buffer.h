// A cache buffer: one object held in one of the kernel's object caches — its
// image (DskBuffer) and the bookkeeping the cache and the processes need:
// lock status and owner, nail and IO counts, flags, and its places in three
// doubly linked chains (hash bucket, LRU, the owning process's list).
//
// Three kinds: ObjectBuffer (an object or sub-object, image inline),
// CollHeaderBuffer (a collection's header object, image inline, anchoring
// the chain of its blocks) and CollBlockBuffer (one block, image in a data
// block of its own that points back at the buffer).
//
// Buffers are allocated from their cache's heap and constructed in place;
// a resize may move one (the heap copies its bytes), after which the cache
// relinks its neighbours. Buffers have no lock of their own: the owning
// cache's mutex protects status, owner, counts and chains. The operations
// that say so take that mutex themselves; every other one expects the
// caller to hold it (or to be the only user of a private buffer).
//
// A nailed buffer is never moved, swapped or freed; every buffer a cache
// operation hands out carries one nail that belongs to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/cache_types.h"
#include "dsk_buffer.h"
#include "kos_export.h"

class CollHeaderBuffer;
class KomLog;
class ObjectCacheMgr;
class ProcessAgent;

class KOS_EXPORT CacheBuffer {
public:
    // Flags.
    enum : uint8_t {
        Dirty = 0x01,         // belongs to the owning process's transaction
        Dead = 0x02,          // retired; no longer in the hash
        Overdrawn = 0x04,     // its space is lent to the cache's overdraft
        Private = 0x08,       // a process's own copy, visible to it only
        Stub = 0x10,          // only the identifier is left; the image went to the server
        RemovalNotice = 0x20, // its removal is announced when it is deleted
    };

    // ---- fields, in declaration order -----------------------------------------------
    uint8_t status = CURRENT;
    uint8_t flags = 0;
    uint16_t nailCount = 1;
    uint16_t ioCount = 0;
    // The IO slot index of the process reading the buffer (0: none).
    uint16_t ioSlot = 0;
    CacheBuffer* pHashPrior = nullptr;
    CacheBuffer* pHashNext = nullptr;
    CacheBuffer* pLRUPrior = nullptr; // towards pLRUTop
    CacheBuffer* pLRUNext = nullptr;  // towards pLRUBottom
    CacheBuffer* pProcPrior = nullptr;
    CacheBuffer* pProcNext = nullptr;
    ProcessAgent* pOwner = nullptr;
    ObjectCacheMgr* pCacheMgr;
    uint32_t lastReadStop = 0;
    uint64_t birth = 0;
    uint64_t ops = 0;

    explicit CacheBuffer(ObjectCacheMgr* cache) : pCacheMgr(cache) {}
    CacheBuffer(const CacheBuffer&) = delete;
    CacheBuffer& operator=(const CacheBuffer&) = delete;
    virtual ~CacheBuffer();

    // ---- the kinds' own operations ------------------------------------------------
    // Chains and owner null, status CURRENT, flags 0, one nail, no IO, then
    // the image (identifier, length). False when a block's data block
    // cannot be allocated.
    virtual bool initialise(uint32_t length, const DskObjectId& oid, ProcessAgent* pa) = 0;
    // The buffer reallocated to size bytes in the cache's heap (a block:
    // its data block); the buffer at its new place, or null.
    virtual CacheBuffer* resize(uint32_t size) = 0;
    // A copy of size bytes (as much of the buffer as fits) with one nail and
    // no IO, or null.
    virtual CacheBuffer* copy(uint32_t size) = 0;
    virtual DskBuffer* getDskBuffer() = 0;
    const DskBuffer* getDskBuffer() const { return const_cast<CacheBuffer*>(this)->getDskBuffer(); }
    // The size apart from the image's length-counted bytes.
    virtual uint32_t getFixedSize() const = 0;
    virtual bool isNailed() const { return nailCount != 0; }
    virtual bool hasClassIdentifier() const { return getDskBuffer()->oid.classId != NullClassId; }
    virtual uint8_t getBufferType(ClassID classId) const;
    virtual bool isCurrentShared() const { return status == CURRENT_SHARED; }
    virtual bool isLockedBy(const ProcessAgent* pa) const;
    virtual bool isReservedBy(const ProcessAgent* pa) const;
    virtual bool isCurrentlyLocked() const;
    virtual bool isObsolete() { return status == OBSOLETE; }
    virtual bool isCollBlockBuffer() const { return false; }
    virtual bool isCollHeaderBuffer() const { return false; }

    // ---- life -------------------------------------------------------------------------
    // Status TO_BE_DELETED; hands the buffer to its cache's delete chain.
    void markToBeDeleted();
    // Out of the process list, dead, TO_BE_DELETED, onto the delete chain.
    // The buffer must be in neither the LRU nor the hash.
    virtual void retire();

    // ---- identity -------------------------------------------------------------------
    bool matchesObjectAndParent(const DskObjectId& oid) const;
    bool matchesShortOid(const ShortDskObjectId& oid) const;
    bool matchesOidKey(const DskObjectId& oid) const;
    const DskObjectId& getOid() const { return getDskBuffer()->oid; }
    DskObjectId* getDskObjectIdAddr() { return &getDskBuffer()->oid; }
    uint32_t getEdition() const { return getDskBuffer()->oid.edition; }
    void setEdition(uint32_t edition) { getDskBuffer()->oid.edition = edition; }
    uint16_t getClassNumber() const { return classNumberOf(getDskBuffer()->oid.classId); }
    uint32_t getLength() const { return getDskBuffer()->length; }
    void setLength(uint32_t length) { getDskBuffer()->length = length; }
    uint32_t getSize() const { return getFixedSize() + getLength(); }
    uint32_t hashIndex(uint32_t tableSize) const;

    // ---- image and buffer tests -------------------------------------------------------
    bool isReplica() const { return getDskBuffer()->isReplica(); }
    // Seen by every process: persistent or shared transient.
    bool isShared() const { return isPersistentOrSharedTransientOid(getDskBuffer()->oid); }
    bool isPersistent() const { return !isTransientOid(getDskBuffer()->oid); }
    bool isTransient() const { return isTransientOid(getDskBuffer()->oid); }
    bool isInUse() const { return getDskBuffer()->isInUse(); }
    bool isCreated() const { return getDskBuffer()->isCreated(); }
    bool isUpdated() const { return getDskBuffer()->isUpdated(); }
    bool isDeleted() const { return getDskBuffer()->isDeleted(); }
    bool isEmpty() const { return getDskBuffer()->isEmpty(); }
    bool isModified() const { return getDskBuffer()->isModified(); }
    bool isCopy() const { return getDskBuffer()->isCopy(); }
    bool hasBeenWritten() const { return getDskBuffer()->hasBeenWritten(); }
    bool prepareOverflowWrite() { return getDskBuffer()->prepareOverflowWrite(); }
    bool prepareOverflowWrite(bool force) { return getDskBuffer()->prepareOverflowWrite(force); }
    void markRewritten() { getDskBuffer()->markRewritten(); }
    void markCreated() { getDskBuffer()->markCreated(); }
    void markUpdated() { getDskBuffer()->markUpdated(); }
    void markInUse() { getDskBuffer()->markInUse(); }

    bool isDirtyBuffer() const { return (flags & Dirty) != 0; }
    bool isDeadBuffer() const { return (flags & Dead) != 0; }
    bool isOverdrawn() const { return (flags & Overdrawn) != 0; }
    bool isPrivateBuffer() const { return (flags & Private) != 0; }
    bool isStub() const { return (flags & Stub) != 0; }
    void setFlag(uint8_t flag) { flags = uint8_t(flags | flag); }
    void clearFlag(uint8_t flag) { flags = uint8_t(flags & ~flag); }

    // ---- locks (status and owner) -------------------------------------------------
    uint8_t getStatus() const { return status; }
    uint16_t getIOCount() const { return ioCount; }
    // Records a lock of the type for the process (caller holds the mutex).
    void setStatus(ProcessAgent* pa, uint8_t type);
    // Under the cache mutex: CURRENT_EXCLUSIVE for the process.
    void lockExclusive(ProcessAgent* pa);
    // No other process may own it; a shared buffer of a cache whose shared
    // buffers go unowned loses its owner; status CURRENT.
    void unlock(ProcessAgent* pa);
    // Under the cache mutex (see the .cpp).
    void setLockStatus(ProcessAgent* pa, uint8_t newLockType);
    // Retired when IO is in progress on a current or obsolete buffer, else a
    // current buffer becomes obsolete.
    void makeObsolete(ProcessAgent* pa);
    // Nothing when another process owns it, else unlock.
    void release(ProcessAgent* pa);
    bool isCurrentExclusive(const ProcessAgent* pa) const;
    bool isExclusive() const { return status == CURRENT_EXCLUSIVE; }
    bool isObsoleteStatus() const { return status == OBSOLETE; }
    bool isOwnedBy(const ProcessAgent* pa) const { return pOwner == pa; }
    bool isLockedByOther(const ProcessAgent* pa) const;
    // Under the cache mutex: whether the buffer holds the lock type for the
    // process.
    bool hasLock(uint8_t type, const ProcessAgent* pa);

    // ---- chains and counters (caller holds the cache mutex) ----------------------
    void unlinkFromHash();
    void unlinkFromLRU();
    void unlinkFromProcess();
    // In front of procBase; false (nothing changed) when already in a list
    // or when it is procBase itself.
    bool linkToProcess(ProcessAgent* pa, CacheBuffer* procBase);
    bool inProcessList(const CacheBuffer* base) const;
    // After a move: the neighbours in all three chains point at this
    // address.
    void relinkNeighbours();
    bool isValid() const;
    // Through the cache: image EMPTY, status CURRENT, unowned when shared.
    void reset();
    // A shared buffer or a block through the cache (under its mutex), else
    // directly.
    void nail(ProcessAgent* pa);
    void unnail(ProcessAgent* pa);
    // ioCount - 1; at 0 on a live buffer: logged, node dump, fatal.
    void decrementIOCount(ProcessAgent* pa);
    // The same under the cache mutex.
    void decrementIOCountForProcess(ProcessAgent* pa);
    // After the image was written: exclusive becomes CURRENT, the image
    // takes resetStateAfterWrite.
    void resetAfterWrite();

    // Buffer line, then "oid=..., fileNo=..." through the log.
    void dump(KomLog& log, ProcessAgent* pa);

protected:
    // Constructs the image of a new buffer.
    void initialiseBase(const DskObjectId& oid, uint32_t length);
    // Copies size bytes of this buffer into a new block of the cache heap;
    // the copy gets one nail and no IO.
    CacheBuffer* copyBytes(uint32_t size, uint32_t bytes);
};

class KOS_EXPORT ObjectBuffer : public CacheBuffer {
public:
    explicit ObjectBuffer(ObjectCacheMgr* cache) : CacheBuffer(cache) {}
    bool initialise(uint32_t length, const DskObjectId& oid, ProcessAgent* pa) override;
    CacheBuffer* resize(uint32_t size) override;
    CacheBuffer* copy(uint32_t size) override;
    DskBuffer* getDskBuffer() override {
        return reinterpret_cast<DskBuffer*>(reinterpret_cast<uint8_t*>(this) + sizeof(ObjectBuffer));
    }
    uint32_t getFixedSize() const override { return FixedSize; }
    static const uint32_t FixedSize;
};

class KOS_EXPORT CollHeaderBuffer : public CacheBuffer {
public:
    CacheBuffer* pFirstCollBlockBuffer = nullptr;
    CacheBuffer* pLastCollBlockBuffer = nullptr;
    // The collection class agent's context; the cache only stores it.
    void* collectionContext = nullptr;

    explicit CollHeaderBuffer(ObjectCacheMgr* cache) : CacheBuffer(cache) {}
    bool initialise(uint32_t length, const DskObjectId& oid, ProcessAgent* pa) override;
    CacheBuffer* resize(uint32_t size) override;
    CacheBuffer* copy(uint32_t size) override;
    DskBuffer* getDskBuffer() override {
        return reinterpret_cast<DskBuffer*>(reinterpret_cast<uint8_t*>(this) +
                                            sizeof(CollHeaderBuffer));
    }
    uint32_t getFixedSize() const override { return FixedSize; }
    bool isNailed() const override { return nailCount != 0 || pFirstCollBlockBuffer != nullptr; }
    bool hasClassIdentifier() const override { return true; }
    uint8_t getBufferType(ClassID) const override { return COLL_HEADER_BUFFER; }
    bool isCollHeaderBuffer() const override { return true; }
    void retire() override;

    CacheBuffer* getFirstCollBlockBuffer() const { return pFirstCollBlockBuffer; }
    // The image becomes a VALID_COPY (the collection is not at the server).
    void markCopy() { getDskBuffer()->flag = DskBuffer::VALID_COPY; }
    // Every block of newHeader's chain points at newHeader; this header
    // keeps no blocks.
    void handBlocksTo(CollHeaderBuffer* newHeader);
    static const uint32_t FixedSize;
};

class KOS_EXPORT CollBlockBuffer : public CacheBuffer {
public:
    // The head of the data block: a back pointer to the buffer, padded so
    // that the image starts on 16 bytes.
    struct DataHead {
        CollBlockBuffer* owner;
        uint64_t unused;
    };
    static_assert(sizeof(DataHead) == 16);

    CollHeaderBuffer* pHeaderBuffer = nullptr;
    CollBlockBuffer* pNextCollBlockBuffer = nullptr; // away from the header's first
    CollBlockBuffer* pPrevCollBlockBuffer = nullptr;
    DataHead* pData = nullptr;
    // The header's edition when the block was linked to it.
    uint32_t headerEdition = 0;

    explicit CollBlockBuffer(ObjectCacheMgr* cache) : CacheBuffer(cache) {}
    ~CollBlockBuffer() override;
    bool initialise(uint32_t length, const DskObjectId& oid, ProcessAgent* pa) override;
    CacheBuffer* resize(uint32_t size) override;
    CacheBuffer* copy(uint32_t size) override;
    DskBuffer* getDskBuffer() override { return reinterpret_cast<DskBuffer*>(pData + 1); }
    uint32_t getFixedSize() const override { return FixedSize; }
    bool hasClassIdentifier() const override { return false; }
    uint8_t getBufferType(ClassID) const override { return COLL_BLOCK_BUFFER; }
    bool isCurrentShared() const override { return true; }
    bool isLockedBy(const ProcessAgent*) const override { return true; }
    bool isReservedBy(const ProcessAgent*) const override { return true; }
    bool isCurrentlyLocked() const override { return true; }
    bool isObsolete() override { return status == OBSOLETE || !isHeaderCurrent(); }
    bool isCollBlockBuffer() const override { return true; }
    void retire() override;

    // Copies 29 + length bytes of the image into the block's own image
    // (the data block must have the room).
    void copyImage(const DskBuffer& image);
    CollHeaderBuffer* getHeaderBuffer() const { return pHeaderBuffer; }
    // Moves the block to the front of header's chain; headerEdition becomes
    // the header's edition (0 without one).
    void setHeaderBuffer(CollHeaderBuffer* header);
    void unlinkFromHeader();
    // Whether the header still holds the edition the block was read under;
    // a dead or stub header, or an edition of 0, detaches the block.
    bool isHeaderCurrent();
    // The header's identifier key in the block's data (image offset 44).
    uint8_t* getTrailer() { return getDskBuffer()->data() + 1; }
    void setBinaryHeaderOid(const OidKey& key);
    OidKey binaryHeaderOid();
    // Data block bytes for an image length.
    static uint32_t dataBlockSize(uint32_t length) {
        return uint32_t(sizeof(DataHead)) + DskBuffer::OidOffset + length;
    }
    static const uint32_t FixedSize;
};

// Holds a nailed buffer for a block's span: unnails it at the end.
class CacheBufferRef {
public:
    CacheBufferRef() = default;
    CacheBufferRef(CacheBuffer* buffer, ProcessAgent* pa) : _buffer(buffer), _pa(pa) {}
    ~CacheBufferRef() {
        if (_buffer) _buffer->unnail(_pa);
    }
    CacheBufferRef(const CacheBufferRef&) = delete;
    CacheBufferRef& operator=(const CacheBufferRef&) = delete;
    CacheBuffer* get() const { return _buffer; }
    CacheBuffer* release() {
        CacheBuffer* b = _buffer;
        _buffer = nullptr;
        return b;
    }

private:
    CacheBuffer* _buffer = nullptr;
    ProcessAgent* _pa = nullptr;
};
