// One cached record of the page cache: the descriptor DbBuffer followed, in
// the same heap block, by the record's byte image (both 5-byte tags
// included). The cache hands out the image's address and finds the
// descriptor again by stepping back over its fixed size (fromImage).
//
// Latches: a thread that reads or writes the image holds the I/O count at 1
// while it does so; every thread that waits for that I/O adds one and waits
// on a BufferLatch attached to the buffer only while someone waits. Latches
// come from one process-wide pool shared by every cache manager; a latch is
// never destroyed while the process runs.
//
// Concurrency: every field is changed under the owning CacheMgr's mutex,
// except that pins are also released without it (the counts are atomic,
// with release/acquire ordering, so an unpinned image may be freed by
// another thread). The pool has its own lock, always taken after a cache
// mutex, never before one.
//
// Stored references: the updating transaction is kept as its serial (the
// transaction id, 0 for none), never as a pointer; the cache resolves it
// through its own table of transaction write lists.
#pragma once

#include <atomic>
#include <cstdint>

#include "event.h"
#include "files/db_record.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"

namespace zev {

// Object states of a cached record.
enum ObjectState : uint8_t {
    OS_None = 0,
    OS_CommittedPrior = 1,
    OS_Committed = 2,
    OS_Created = 3,
    OS_Updated = 4,
    OS_Deleted = 5,
    OS_Recreated = 6,
};
// "committed(prior edition)", "committed", "created", "updated", "deleted",
// "recreated"; "none" for 0, "invalid" for others.
KOS_EXPORT const char* objectStateName(uint8_t state);

// A pooled latch: a manual-reset barrier and its in-use mark.
struct KOS_EXPORT BufferLatch {
    KOS_HEAP_OPERATORS(zev::heap())
    BarrierEvent event;
    bool inUse = false;
};

// Takes a latch from the process-wide pool: the last free entry in pool
// order, else a new one appended. Never fails (no memory ends the process).
KOS_EXPORT BufferLatch* allocateBufferLatch();
// Closes the latch and gives it back to the pool.
KOS_EXPORT void freeBufferLatch(BufferLatch* latch);
// Pool inspection, for tests and dumps.
KOS_EXPORT uint32_t bufferLatchPoolSize();
KOS_EXPORT BufferLatch* bufferLatchPoolEntry(uint32_t index);
KOS_EXPORT bool bufferLatchInUse(uint32_t index);

// A pin or I/O count. Changes are acquire-release so that the thread that
// sees a count drop to 0 also sees what the releasing thread did before.
class BufferCounter {
public:
    BufferCounter() = default;
    BufferCounter(const BufferCounter&) = delete;
    BufferCounter& operator=(const BufferCounter&) = delete;
    int getValue() const { return _value.load(std::memory_order_acquire); }
    operator int() const { return getValue(); }
    void set(int value) { _value.store(value, std::memory_order_release); }
    int operator++() { return _value.fetch_add(1, std::memory_order_acq_rel) + 1; }
    int operator--() { return _value.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    std::atomic<int32_t> _value{0};
};

class KOS_EXPORT DbBuffer {
public:
    enum Flags : uint8_t {
        FlagInuse = 0x01,
        FlagModified = 0x02,
        FlagDead = 0x04,
        FlagOverflowed = 0x08,
        FlagFromDisk = 0x10,
        // Taken for a change that has not marked it modified yet.
        FlagChangeTaken = 0x20,
    };
    // Bytes a buffer costs against the cache limit beyond its image.
    static constexpr uint32_t AccountingOverhead = 80;

    // Constructs the counters and calls initialise. Placed by the cache into
    // a zero-filled block of headerSize() + length bytes.
    DbBuffer(const DbRecordAddress& address, uint8_t type, uint32_t length);
    // Refuses a modified buffer and one held by an uncommitted writer that
    // has not overflowed. The cache unlinks it first.
    virtual ~DbBuffer();
    DbBuffer(const DbBuffer&) = delete;
    DbBuffer& operator=(const DbBuffer&) = delete;

    // Every field as for a new record; both tags written into the image.
    void initialise(const DbRecordAddress& address, uint8_t type, uint32_t length);

    // The descriptor's size in the block, a multiple of 16 so that the
    // image is aligned.
    static constexpr uint32_t headerSize() {
        return uint32_t((sizeof(DbBuffer) + 15) & ~size_t(15));
    }
    uint8_t* image() { return reinterpret_cast<uint8_t*>(this) + headerSize(); }
    const uint8_t* image() const { return reinterpret_cast<const uint8_t*>(this) + headerSize(); }
    static DbBuffer* fromImage(void* image) {
        return reinterpret_cast<DbBuffer*>(static_cast<uint8_t*>(image) - headerSize());
    }

    // ---- Latch protocol (cache mutex held)
    // Gives the buffer a latch when it has none and counts a waiter.
    void attachLatch();
    // Waits on the attached latch without a time limit ("_pLatch != 0").
    void waitForLatch();
    // A waiter leaves; the last one closes the latch and returns it.
    void detachLatch();
    // The I/O holder is done; opens the latch when threads wait.
    void unlatch();
    // Takes the I/O latch on an unlatched buffer (count 0 to 1).
    void latch();

    // ---- State
    uint8_t getFlags() const { return _flags; }
    bool isInuse() const { return (_flags & FlagInuse) != 0; }
    bool isModified() const { return (_flags & FlagModified) != 0; }
    bool isDead() const { return (_flags & FlagDead) != 0; }
    bool hasOverflowed() const { return (_flags & FlagOverflowed) != 0; }
    bool isFromDisk() const { return (_flags & FlagFromDisk) != 0; }
    bool isChangeTaken() const { return (_flags & FlagChangeTaken) != 0; }
    void setFlag(uint8_t flag) { _flags = uint8_t(_flags | flag); }
    void clearFlag(uint8_t flag) { _flags = uint8_t(_flags & ~flag); }
    bool isPinned() const { return _pinCount.getValue() > 0; }
    bool isLatched() const { return _ioCount.getValue() > 0; }
    int getPinCount() const { return _pinCount.getValue(); }
    int getIoCount() const { return _ioCount.getValue(); }
    void pin() { ++_pinCount; }
    // Pin count less one ("_pinCount > 0").
    void unpin();

    uint8_t getObjectState() const { return _objectState; }
    void setObjectState(uint8_t state) { _objectState = state; }
    uint8_t getBufferType() const { return _bufferType; }
    void setBufferType(uint8_t type) { _bufferType = type; }
    uint8_t getImageType() const { return image()[0]; }
    const DbRecordAddress& getAddress() const { return _address; }
    uint32_t getLength() const { return _length; }
    BufferLatch* getLatch() const { return _pLatch; }
    // The updating transaction's serial, 0 for none.
    uint64_t getUpdater() const { return _writerId; }
    DbBuffer* getWriteNext() const { return _pWriteNext; }
    DbBuffer* getWritePrior() const { return _pWritePrior; }
    KomLSN getLastUpdateLSN() const { return _lastUpdateLSN; }
    void setLastUpdateLSN(const KomLSN& lsn) { _lastUpdateLSN = lsn; }
    KomLSN getRecoveryLSN() const { return _recoveryLSN; }
    void setRecoveryLSN(const KomLSN& lsn) { _recoveryLSN = lsn; }
    // The position the journal must cover before the image is written: the
    // block LSN of an index block or available index space when its offset
    // is not 0 (journal number at image offset 7, offset at 23), else the
    // last update position.
    KomLSN getAuditLSN() const;
    // Object-space buffers: types below 16, 192 and the deleted forms.
    bool isObjBuffer() const;

private:
    friend class CacheMgr;

    uint8_t _flags = 0;
    uint8_t _objectState = 0;
    uint8_t _bufferType = 0;
    BufferCounter _pinCount;
    BufferCounter _ioCount;
    DbRecordAddress _address;
    DbBuffer* _pHashNext = nullptr;
    DbBuffer* _pHashPrior = nullptr;
    DbBuffer* _pLRUPrior = nullptr; // towards the top (newer)
    DbBuffer* _pLRUNext = nullptr;  // towards the bottom (older)
    uint64_t _writerId = 0;
    BufferLatch* _pLatch = nullptr;
    DbBuffer* _pWriteNext = nullptr;
    DbBuffer* _pWritePrior = nullptr;
    KomLSN _lastUpdateLSN;
    KomLSN _recoveryLSN;
    uint32_t _length = 0;
    bool _indexHeap = false; // the heap the block came from
};

} // namespace zev
