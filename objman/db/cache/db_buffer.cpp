// Cache buffer descriptors and the process-wide latch pool.
#include "cache/db_buffer.h"

#include <cstring>
#include <mutex>
#include <new>

#include "containers.h"
#include "kos_assert.h"

namespace zev {

namespace {

// The pool: latches are only appended, never destroyed while the process
// runs; at unload only the array's storage goes.
struct LatchPool {
    std::mutex lock;
    Array<BufferLatch, 40> latches;
};

LatchPool& latchPool() {
    static LatchPool* pool = new LatchPool; // lives for the process
    return *pool;
}

} // namespace

const char* objectStateName(uint8_t state) {
    switch (state) {
    case OS_None:
        return "none";
    case OS_CommittedPrior:
        return "committed(prior edition)";
    case OS_Committed:
        return "committed";
    case OS_Created:
        return "created";
    case OS_Updated:
        return "updated";
    case OS_Deleted:
        return "deleted";
    case OS_Recreated:
        return "recreated";
    default:
        return "invalid";
    }
}

BufferLatch* allocateBufferLatch() {
    LatchPool& pool = latchPool();
    std::lock_guard<std::mutex> guard(pool.lock);
    BufferLatch* candidate = nullptr;
    // The last free entry in pool order is taken, not the first.
    for (uint32_t i = 0; i < pool.latches.size(); ++i) {
        BufferLatch* latch = pool.latches.atGet(i);
        if (latch && !latch->inUse) candidate = latch;
    }
    if (!candidate) {
        candidate = new BufferLatch; // closed, not in use
        pool.latches.add(candidate);
    }
    candidate->inUse = true;
    return candidate;
}

void freeBufferLatch(BufferLatch* latch) {
    latch->event.reset();
    LatchPool& pool = latchPool();
    std::lock_guard<std::mutex> guard(pool.lock);
    latch->inUse = false;
}

uint32_t bufferLatchPoolSize() {
    LatchPool& pool = latchPool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.latches.size();
}

BufferLatch* bufferLatchPoolEntry(uint32_t index) {
    LatchPool& pool = latchPool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.latches.atGet(index);
}

bool bufferLatchInUse(uint32_t index) {
    LatchPool& pool = latchPool();
    std::lock_guard<std::mutex> guard(pool.lock);
    BufferLatch* latch = pool.latches.atGet(index);
    return latch && latch->inUse;
}

DbBuffer::DbBuffer(const DbRecordAddress& address, uint8_t type, uint32_t length) {
    initialise(address, type, length);
}

DbBuffer::~DbBuffer() {
    KOS_ASSERT_AT(!isModified(), "!isModified()", __FILE__);
    KOS_ASSERT_AT(_writerId == 0 || hasOverflowed(), "implication(_pWriter != 0, hasOverflowed())",
                  __FILE__);
}

void DbBuffer::initialise(const DbRecordAddress& address, uint8_t type, uint32_t length) {
    _pinCount.set(1);
    _ioCount.set(0);
    _flags = 0;
    _address = address;
    _pHashNext = _pHashPrior = _pLRUPrior = _pLRUNext = nullptr;
    _writerId = 0;
    _pLatch = nullptr;
    _pWriteNext = _pWritePrior = nullptr;
    _lastUpdateLSN = KomLSN::null();
    _recoveryLSN = KomLSN::null();
    _objectState = OS_None;
    _bufferType = type;
    _length = length;
    uint8_t* img = image();
    if (length >= RecordOverhead) {
        setRecordTag(img, type, length);
        setRecordTag(img + length - RecordTagSize, type, length);
    }
}

void DbBuffer::attachLatch() {
    if (!_pLatch) _pLatch = allocateBufferLatch();
    ++_ioCount;
}

void DbBuffer::waitForLatch() {
    KOS_ASSERT_AT(_pLatch != nullptr, "_pLatch != 0", __FILE__);
    _pLatch->event.wait(0xFFFFFFFFu);
}

void DbBuffer::detachLatch() {
    if (--_ioCount == 0) {
        BufferLatch* latch = _pLatch;
        _pLatch = nullptr;
        if (latch) freeBufferLatch(latch);
    }
}

void DbBuffer::unlatch() {
    if (--_ioCount != 0) {
        KOS_ASSERT_AT(_pLatch != nullptr, "_pLatch != 0", __FILE__);
        _pLatch->event.release();
    }
}

void DbBuffer::latch() {
    KOS_ASSERT_AT(!isLatched(), "!pBuffer->isLatched()", __FILE__);
    _ioCount.set(1);
}

void DbBuffer::unpin() {
    int left = --_pinCount;
    KOS_ASSERT_AT(left >= 0, "_pinCount > 0", __FILE__);
}

KomLSN DbBuffer::getAuditLSN() const {
    uint8_t type = _bufferType;
    if ((isIndexBlockType(type) || type == uint8_t(DbRecordType::AvailIndexSpace)) &&
        _length >= 27) {
        const uint8_t* img = image();
        uint32_t offset = le::getU32(img + 23);
        if (offset != 0) return KomLSN(le::getU32(img + 7), offset);
    }
    return _lastUpdateLSN;
}

bool DbBuffer::isObjBuffer() const {
    uint8_t type = _bufferType;
    return type < 16 || type == uint8_t(DbRecordType::AvailObjectSpace) || isDeletedForm(type);
}

static_assert(DbBuffer::headerSize() % 16 == 0);

} // namespace zev
