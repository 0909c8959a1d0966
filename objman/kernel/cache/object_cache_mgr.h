// ObjectCacheMgr: the abstract base of the kernel's object caches. It owns
// what every cache shares: the heap every buffer comes from, the hash from
// identifier to buffer, the LRU chain, the byte budget (maxBuffersSize,
// availBuffersSize) with its overdraft, the delete chain, the IO slots and
// the counters; and the operations that are the same in every cache:
// lookups, buffer allocation, the get operations, the reads and locks
// through the process's server agent, making space and resizing, writing
// buffers and ending the server-agent transaction. The persistent cache
// (PersistentCacheMgr) adds the transaction lists.
//
// Locking. The cache mutex serialises every buffer, chain and accounting
// change; the delete chain has a mutex of its own (taken inside the cache
// mutex, never around it). An IO slot's mutex is held by a process while it
// reads a block or blob into the buffer's own image; a waiter takes it only
// after releasing the cache mutex. No server-agent call is made with the
// cache mutex held, except the early write of swapBuffer, which runs inside
// makeSpace's LRU walk. Operations that are entered with the mutex held take
// a CacheMutexGuard and may release and retake it; the guard is held again
// on return. The get operations, the create operations and the operations
// documented "takes the mutex" must be called without it.
#pragma once

#include <cstdint>
#include <vector>

#include "cache/cache_buffer.h"
#include "cache/cache_types.h"
#include "dsk_param.h"
#include "kos_export.h"
#include "server_agent.h"
#include "synch.h"
#include "xheap.h"

class ClassAgent;
class Event;
class NodeAgent;
class ProcessAgent;
class ServerAgent;

// The cache mutex held for a scope, released and retaken by the
// operations it is handed to.
class CacheMutexGuard {
public:
    explicit CacheMutexGuard(ThreadMutex__& mutex) : _mutex(mutex) { acquire(); }
    ~CacheMutexGuard() { release(); }
    CacheMutexGuard(const CacheMutexGuard&) = delete;
    CacheMutexGuard& operator=(const CacheMutexGuard&) = delete;
    void acquire() {
        if (!_held) {
            _mutex.acquire();
            _held = true;
        }
    }
    void release() {
        if (_held) {
            _held = false;
            _mutex.relinquish();
        }
    }
    bool isHeld() const { return _held; }

private:
    ThreadMutex__& _mutex;
    bool _held = false;
};

// One IO slot: a process holds its mutex while it reads into a buffer's own
// image; others wait on it. Freed by its last user once its process is gone.
struct IOSlot {
    static constexpr uint8_t Released = 9;
    uint8_t state = 0;
    ThreadMutex__ mutex{"BAC:BufferLock"};
    uint32_t useCount = 0;
};

// What allocateBuffer is asked for.
struct AllocationRequest {
    DskObjectId oid{};
    uint32_t dataSize = 0; // the image length (identifier and data)
    int type = OBJECT_BUFFER;
    int reason = LoadAfterMiss;
    bool skipRecheck = false;
};

class KOS_EXPORT ObjectCacheMgr {
public:
    // The smallest number of hash buckets, and the cap of a cache that is
    // not persistent.
    static constexpr uint32_t MinHashBuckets = 1000;
    static constexpr uint32_t MaxTransientHashBuckets = 20000;

    ObjectCacheMgr(const char* mutexName, const char* deleteChainMutexName, NodeAgent* node,
                   uint32_t sizeLimit);
    virtual ~ObjectCacheMgr();
    ObjectCacheMgr(const ObjectCacheMgr&) = delete;
    ObjectCacheMgr& operator=(const ObjectCacheMgr&) = delete;

    // The heap, the hash table, the budget; 1018 when the heap cannot be
    // made.
    int initialise(uint32_t deletionSizeThreshold, uint32_t deletionCountThreshold,
                   uint32_t cyclesForIdle);

    // ==== kinds ==========================================================================
    virtual bool isPersistent() const { return false; }
    // Whether a shared buffer loses its owner when its lock is released.
    virtual bool sharedBuffersUnowned() const { return true; }
    virtual void lockCounters() { _counterLock.acquire(); }
    virtual void unlockCounters() { _counterLock.relinquish(); }

    // ==== lookups (Object lookup) =========================================================
    // The caller holds the mutex. Nails the buffer it returns.
    int hashLookup(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa,
                   bool stopAtOtherPrivate);
    // The caller holds the mutex; the buffer without a nail, or none.
    int findBuffer(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa);
    // These take the mutex.
    virtual int peekBuffer(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa);
    virtual int probeBuffer(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa,
                            bool keepNail);
    virtual int getCachedEdition(const DskObjectId& oid, uint32_t& edition, ProcessAgent* pa);
    virtual int adjustBy65(uint32_t value, uint32_t& out, ProcessAgent* pa);
    void nailBuffer(CacheBuffer* buffer, ProcessAgent* pa);
    void unnailBuffer(CacheBuffer* buffer, ProcessAgent* pa);
    // Waits for the process reading a buffer (the lookup said
    // OBJECT_BEING_READ): drops the lookup's nail, releases the mutex,
    // passes through the reader's IO slot mutex and retakes the mutex.
    void waitForReader(CacheBuffer* buffer, ProcessAgent* pa, CacheMutexGuard& guard);

    // ==== allocation (Buffer allocation for missing and new objects) ==================
    // The caller holds the mutex through guard; released while the owner is
    // read and the buffer is built. With lookupInstead set on return, the
    // result is a new lookup's and buffer that lookup's buffer.
    int allocateBuffer(const AllocationRequest& request, CacheBuffer*& buffer, ProcessAgent* pa,
                       CacheMutexGuard& guard, bool& lookupInstead);
    // These take the mutex.
    virtual int createObjectBuffer(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t dataSize,
                                   ProcessAgent* pa);
    virtual int createCollHeaderBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                       uint32_t dataSize, void* context, ProcessAgent* pa);
    virtual int createCollBlockBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                      uint32_t dataSize, const DskObjectId* headerOid,
                                      ProcessAgent* pa);
    virtual int createOwnedBuffer(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t dataSize,
                                  ProcessAgent* pa);
    // A zero-filled buffer of the type constructed for this cache (a block:
    // its fixed part only), or null.
    CacheBuffer* newBufferOfType(uint32_t size, int type);
    // The buffer of an image that lives in this cache.
    static CacheBuffer* getCacheBuffer(DskBuffer* image);
    void unnailAndDeleteIfFree(CacheBuffer* buffer, ProcessAgent* pa);

    // ==== get operations ==================================================================
    // Each takes the mutex; the buffer returned carries one nail for the
    // caller.
    virtual int readCollBlockBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                    uint32_t dataSize, ProcessAgent* pa);
    virtual int readObjectBuffer(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t dataSize,
                                 ProcessAgent* pa);
    virtual int readCollHeaderBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                     uint32_t dataSize, void* context, ProcessAgent* pa);
    virtual int getCollBlockBuffer(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t dataSize,
                                   const LockRequest& lock, ProcessAgent* pa);
    virtual int getBuffer(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t dataSize,
                          const LockRequest& lock, ProcessAgent* pa);
    virtual int getCollHeaderBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                    uint32_t dataSize, void* context, bool refresh,
                                    const LockRequest& lock, ProcessAgent* pa);
    virtual int getCollBlockBufferShared(const DskObjectId& oid, CacheBuffer*& buffer,
                                         uint32_t dataSize, ProcessAgent* pa);
    virtual int getCollBlockBufferExclusive(const DskObjectId& oid, CacheBuffer*& buffer,
                                            uint32_t dataSize, ProcessAgent* pa);
    virtual int getBufferShared(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t dataSize,
                                ProcessAgent* pa);
    virtual int getBufferExclusive(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t dataSize,
                                   ProcessAgent* pa);
    virtual int getCollHeaderBufferShared(const DskObjectId& oid, CacheBuffer*& buffer,
                                          uint32_t dataSize, void* context, bool refresh,
                                          ProcessAgent* pa);
    virtual int getCollHeaderBufferExclusive(const DskObjectId& oid, CacheBuffer*& buffer,
                                             uint32_t dataSize, void* context, bool refresh,
                                             ProcessAgent* pa);
    // A blob at exactly the edition its owner's reference names.
    virtual int getBlobBuffer(const DskObjectId& oid, CacheBuffer*& buffer, uint32_t edition,
                              uint32_t dataSize, DskBuffer* ownerImage, ProcessAgent* pa);
    // Marks a blob deleted so that the deletion goes with the owner's
    // transaction.
    virtual int deleteBlobBuffer(const DskObjectId& oid, DskBuffer* ownerImage, ProcessAgent* pa);
    virtual int emptyGetHook(uint32_t, uint32_t, uint32_t) { return 0; }

    // ==== reads and locks through the server agent ========================================
    // Entered and left with the mutex held through guard.
    int lockAndRead(CacheBuffer* buffer, ProcessAgent* pa, const LockRequest& lock,
                    CacheMutexGuard& guard, int& loadOption);
    int readObject(CacheBuffer* buffer, ProcessAgent* pa, CacheMutexGuard& guard, int& loadOption);
    int readExclusive(CacheBuffer* buffer, ProcessAgent* pa, CacheMutexGuard& guard,
                      int& loadOption);
    // Takes a newer process image (or a valid copy over an empty one) into
    // the cache image; true when the cache image changed.
    static bool mergeProcessImage(DskBuffer& cacheImage, DskBuffer& processImage);
    int refreshFromImage(CollBlockBuffer* block, const DskBuffer& image, ProcessAgent* pa);
    // The group operations of a process's list (format 38; each entry an
    // image giving the identifier and the wanted length). On return the
    // list's count is the number of objects handled; 1027 comes with the
    // locked buffer (nailed, IO count raised).
    int readBufferGroup(DskParam* list, CacheBuffer*& locked, bool forceRead, ProcessAgent* pa);
    int lockBufferGroup(DskParam* list, CacheBuffer*& locked, const LockRequest& lock,
                        ProcessAgent* pa);

    // ==== space ===========================================================================
    // The caller holds the mutex.
    virtual int makeSpace(uint32_t size, ProcessAgent* pa);
    virtual int payOverdraft(ProcessAgent* pa, CacheBuffer*& next, bool force);
    virtual void takeSpace(uint32_t size, bool accounted);
    virtual void returnSpace(uint32_t size, bool accounted);
    // Takes the mutex; replaced tells that the buffer is a new copy.
    int resizeBuffer(CacheBuffer*& buffer, uint32_t newSize, ProcessAgent* pa, bool& replaced);
    int resizeCollBlock(CollBlockBuffer* block, uint32_t newSize, ProcessAgent* pa);
    virtual int resizeInPlace(CacheBuffer*& buffer, uint32_t newSize, ProcessAgent* pa,
                              CacheMutexGuard& guard);
    virtual int resizeBlockData(CollBlockBuffer* block, uint32_t newSize, ProcessAgent* pa);
    virtual int resizeByCopy(CacheBuffer*& buffer, uint32_t newSize, ProcessAgent* pa,
                             CacheMutexGuard& guard, bool isSafe, bool& died);
    // The per-process charges of the transient caches; nothing here.
    virtual void allocateShared(uint32_t, ProcessAgent*) {}
    virtual void deallocateShared(uint32_t, ProcessAgent*) {}
    virtual void releaseSharedTransient(uint32_t, ProcessAgent*) {}

    // ==== transactions (the persistent and transient caches) ============================
    virtual int addToTransaction(CacheBuffer* buffer, ProcessAgent* pa) = 0;
    virtual int removeFromTransaction(CacheBuffer* buffer, ProcessAgent* pa) = 0;
    virtual int checkReadResult(int result, CacheBuffer* buffer, DskBuffer* image,
                                ProcessAgent* pa) = 0;
    virtual int checkBlockReadResult(int result, CacheBuffer* buffer, DskBuffer* image,
                                     ProcessAgent* pa) = 0;
    virtual int checkLockResult(int result, CacheBuffer* buffer, DskBuffer* image,
                                ProcessAgent* pa) = 0;
    // Frees one buffer's space for the requester (the caller holds the
    // mutex): keep (stays, moves on in the LRU) or swapped.
    virtual int swapBuffer(CacheBuffer*& buffer, ProcessAgent* requester, bool force, bool& keep,
                           bool& swapped) = 0;
    virtual ProcessAgent* replaceBaseBuffer(ProcessAgent* pa, CacheBuffer* from,
                                            CacheBuffer* to) = 0;
    virtual ProcessAgent* replaceTailBuffer(ProcessAgent* pa, CacheBuffer* from,
                                            CacheBuffer* to) = 0;
    virtual int sendTransactionBuffers(ServerAgent* agent, ProcessAgent* pa) = 0;
    virtual int releaseTransactionBuffers(ProcessAgent* pa) = 0;
    virtual int swapTransactionBuffers(ProcessAgent* pa) = 0;
    virtual int addToTransactionWaiting(ProcessAgent* pa, CacheBuffer* buffer) = 0;
    virtual int beginBufferUpdate(ProcessAgent* pa, CacheBuffer* buffer) = 0;
    virtual int releaseModifiedBuffer(CacheBuffer* buffer, ProcessAgent* pa,
                                      CacheMutexGuard& guard) = 0;
    virtual int noteTransactionBegin(ProcessAgent* pa) = 0;
    virtual int noteTransactionCommit(ProcessAgent* pa) = 0;
    virtual int noteTransactionAbort(ProcessAgent* pa) = 0;
    // Prepares a transient image for its first write; nothing here.
    virtual void assignSharedTransientFile(DskBuffer*, ProcessAgent*) {}
    virtual int removeFromOverflow(DskBuffer*, ProcessAgent*) { return 0; }

    // ==== writing buffers and ending the server-agent transaction =========================
    // The commit protocol with the server agent (takes no mutex itself).
    virtual int endServerAgentTransaction(ProcessAgent* pa, ServerAgent* agent,
                                          ServerAgent* remote, uint8_t type);
    // One buffer's image to the process's server agent for this cache.
    virtual int putBuffer(CacheBuffer* buffer, ProcessAgent* pa);
    int putBufferForProcess(CacheBuffer* buffer, ProcessAgent* pa);
    int putBufferTo(ServerAgent* agent, CacheBuffer* buffer, ProcessAgent* pa);
    int putBufferCounted(ServerAgent* agent, CacheBuffer* buffer, ProcessAgent* pa,
                         CacheMutexGuard& guard);
    // Out of the process's transaction; deleted, or retired when nailed.
    virtual int discardTransactionBuffer(CacheBuffer* buffer, ProcessAgent* pa);
    virtual int discardTransactionBufferLocked(CacheBuffer* buffer, ProcessAgent* pa);
    // A buffer in no process list: deleted, or retired when nailed.
    virtual int discardBuffer(CacheBuffer* buffer, ProcessAgent* pa);
    // One nail less; a dead buffer no longer nailed is deleted.
    void dropBuffer(CacheBuffer* buffer);

    // ==== hash and LRU (the caller holds the mutex) ======================================
    void addToHashAndLRU(CacheBuffer* buffer);
    void removeFromHash(CacheBuffer* buffer);
    void removeFromHashAndLRU(CacheBuffer* buffer);
    // A use of a shared buffer: counted, moved to the LRU top.
    void touchShared(CacheBuffer* buffer, ProcessAgent* pa);
    void moveToLRUBottom(CacheBuffer* buffer);
    // Re-points the bucket head and the LRU ends from one address to
    // another (after a move or a copy).
    void repointChainEnds(CacheBuffer* from, CacheBuffer* to);
    CacheBuffer* bucketHead(uint32_t index) const { return _hash[index]; }

    // ==== buffers leaving the cache ======================================================
    // Takes the mutex: out of hash and LRU, space back, onto the delete
    // chain.
    virtual int deleteBuffer(CacheBuffer* buffer, ProcessAgent* pa, bool swapped);
    // Takes the mutex: out of the hash, reset, dead at the LRU bottom until
    // its nails are gone.
    virtual void retireBuffer(CacheBuffer* buffer, ProcessAgent* pa);
    // Takes the mutex: image EMPTY, edition 0, a block off its header.
    virtual void resetBuffer(CacheBuffer* buffer);
    // Takes the mutex: the process's owned buffers released once it began
    // a transaction; what it owes repaid as far as space allows.
    virtual void releaseProcessBuffers(ProcessAgent* pa);
    // Every buffer out of hash and LRU and retired (the destructor).
    int removeAllBuffers();
    // The older copy of the buffer's object behind it in the hash chain.
    CacheBuffer* findPublicCopy(CacheBuffer* buffer, ProcessAgent* pa);
    int removePublicCopy(CacheBuffer* buffer, ProcessAgent* pa);

    // ==== the delete chain ================================================================
    void addToDeleteChain(CacheBuffer* buffer);
    // The whole chain (linked through pProcNext); the chain is empty after.
    CacheBuffer* takeDeleteChain();
    void suppressDeletionSignal();
    void allowDeletionSignal();
    // The event caused when the chain passes a threshold.
    void setDeletionEvent(Event* event);
    // Frees every buffer of the chain: the cache agent's sweep of this
    // cache without the removal notices (which need the node's
    // notifications). Answers the number freed.
    uint32_t freeDeleteChain();
    // Destroys one buffer taken from the delete chain.
    void freeBuffer(CacheBuffer* buffer);
    uint32_t deleteChainCount();

    // ==== IO slots =======================================================================
    // The first free index from 1 (the caller holds the mutex).
    uint16_t allocateIOSlot();
    // Takes the mutex: a slot with users only gets state 9.
    void freeIOSlot(uint16_t index);
    // One use less; the last user of a released slot frees it.
    void releaseIOSlot(uint16_t index);
    IOSlot* ioSlotAt(uint16_t index) const;
    // The process's slot in this cache, taken on first use (caller holds
    // the mutex).
    uint16_t processIOSlot(ProcessAgent* pa);

    // ==== accessors ======================================================================
    ThreadMutex__& mutex() { return _mutex; }
    XHeap* heap() const { return _heap; }
    NodeAgent* nodeAgent() const { return _node; }
    uint32_t hashTableSize() const { return _hashTableSize; }
    uint32_t getBufferCount() const { return _bufferCount; }
    bool inhibitBufferRemoval = false;

    // ==== budget and counters (read under the mutex) =====================================
    uint32_t maxBuffersSize;
    uint32_t availBuffersSize;
    uint32_t maxOverdraftBuffersSize = 0;
    uint32_t overdraftBuffersSize = 0;
    CacheBuffer* pLRUBottom = nullptr;
    CacheBuffer* pLRUTop = nullptr;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t topOfLRUHits = 0;
    uint64_t createdBuffers = 0;
    uint64_t cleanSwappedBuffers = 0;
    uint64_t dirtySwappedBuffers = 0;
    uint64_t resizedBuffers = 0;
    uint32_t readStartCount = 0;
    uint32_t readStopCount = 0;
    uint32_t writeStartCount = 0;
    uint32_t writeStopCount = 0;
    uint32_t deadReads = 0;
    uint32_t cacheType = 0;
    uint32_t transactionsBegun = 0;
    uint32_t transactionsAborted = 0;
    uint32_t transactionsCommitted = 0;
    uint32_t retiredCount = 0;
    // Changes whenever a released image belongs to a sub-object.
    uint32_t subObjectReleaseMark = 0;

protected:
    // The get loop of readObjectBuffer, readCollHeaderBuffer, getBuffer and
    // getCollHeaderBuffer.
    struct GetRequest {
        DskObjectId oid{};
        uint32_t dataSize = 0;
        int type = OBJECT_BUFFER;
        bool locking = false;
        bool refresh = false;
        bool userClass = false;
        void* context = nullptr;
        LockRequest lock;
    };
    int getLoop(const GetRequest& request, CacheBuffer*& buffer, ProcessAgent* pa);
    // After the owner's step of allocateBuffer: its rules for a new header.
    void applyOwnerRules(CacheBuffer* buffer, CacheBuffer* owner, ClassAgent* parentAgent,
                         ProcessAgent* pa);
    // The group batch of readBufferGroup and lockBufferGroup.
    struct GroupEntry;
    int groupOperation(DskParam* list, CacheBuffer*& locked, bool locking, bool forceRead,
                       const LockRequest& lock, ProcessAgent* pa);
    int readGroup(std::vector<CacheBuffer*>& buffers, DskParam& batch, CacheBuffer*& locked,
                  GroupEntry* entries, ProcessAgent* pa, bool locking, const LockRequest& lock,
                  CacheMutexGuard& guard);
    // Copies the counters to the process after a read or write.
    void countReadStart(ProcessAgent* pa);
    void countReadStop(ProcessAgent* pa, CacheBuffer* buffer);
    // The fatal end of a DB_EDITION_INVALID into a live buffer: logged,
    // node dump, assertion.
    [[noreturn]] void fatalEditionInvalid(bool locking, ProcessAgent* pa, CacheBuffer* buffer,
                                          int lockType, uint32_t previousEdition);

    // The charge and refund of a resize: the shared pool, or the private
    // buffer's process allocation in a transient cache.
    void takeBufferSpace(CacheBuffer* buffer, uint32_t size, ProcessAgent* pa);
    void returnBufferSpace(CacheBuffer* buffer, uint32_t size, ProcessAgent* pa);

    ThreadMutex__ _mutex;
    ThreadMutex__ _deleteChainMutex;
    SpinLock__ _counterLock;
    NodeAgent* _node;
    XHeap* _heap = nullptr;
    std::vector<CacheBuffer*> _hash;
    uint32_t _hashTableSize = 0;
    uint32_t _bufferCount = 0;
    std::vector<IOSlot*> _ioSlots;
    // The delete chain (its own mutex).
    CacheBuffer* _deleteChain = nullptr;
    uint32_t _deleteChainBytes = 0;
    uint32_t _deleteChainCount = 0;
    uint32_t _deletionSizeThreshold = 0;
    uint32_t _deletionCountThreshold = 0;
    bool _deletionSignalled = false;
    Event* _deletionEvent = nullptr;
    uint32_t _cyclesForIdle = 0;
};
