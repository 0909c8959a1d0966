// Buffers changed by unfinished transactions, the saving of their
// pre-change state, and the committed reads that let a reader see the last
// committed image of an object another transaction is changing.
//
// A buffer names its updater by transaction id; the cache keeps each
// transaction's write list (first, last, overflow mark, state handle) in its
// own table under the transaction-list mutex and mirrors list ends and the
// overflow mark into the Transaction whenever the caller hands one in.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "cache/cache_mgr.h"
#include "db_errors.h"
#include "files/indexed_file.h"
#include "journal/transaction_table.h"
#include "kos_assert.h"
#include "oid_formatter.h"

namespace zev {

namespace {

constexpr uint32_t BlobChunk = 16384;
constexpr uint32_t BlobHeadData = 17;    // prefix and first chunk start here
constexpr uint32_t BlobTotalLength = 13; // u32 total value length
constexpr uint32_t BlobNext = 5;         // u64 next segment offset
constexpr uint32_t SegmentDataAt = 27;

bool sameObject(const uint8_t* record, const DskObjectId& oid) {
    DskObjectId found = getRecordObjectId(record);
    return std::memcmp(&found, &oid, 10) == 0;
}

// The journal image of the calling thread.
thread_local std::vector<uint8_t> journalImage;

} // namespace

CacheMgr::TranWriteList& CacheMgr::tranList(uint64_t id) {
    return _tranLists[id];
}

bool CacheMgr::hasTransactionOverflowed(uint64_t transactionId) {
    ThreadMutexLock lock(_tranListMutex);
    auto it = _tranLists.find(transactionId);
    return it != _tranLists.end() && it->second.overflowed;
}

void CacheMgr::linkToTransaction(uint64_t id, DbBuffer* b, uint8_t state) {
    TranWriteList& list = tranList(id);
    b->_objectState = state;
    b->_writerId = id;
    b->_pWriteNext = nullptr;
    b->_pWritePrior = list.last;
    if (list.last)
        list.last->_pWriteNext = b;
    else
        list.first = b;
    list.last = b;
}

void CacheMgr::unlinkFromTransaction(DbBuffer* b) {
    auto it = _tranLists.find(b->_writerId);
    KOS_ASSERT_AT(it != _tranLists.end(), "pTrans == _pWriter", __FILE__);
    TranWriteList& list = it->second;
    if (b->_pWritePrior) {
        b->_pWritePrior->_pWriteNext = b->_pWriteNext;
    } else {
        KOS_ASSERT_AT(list.first == b, "pTrans->getWriteFirst() == this", __FILE__);
        list.first = b->_pWriteNext;
    }
    if (b->_pWriteNext) {
        b->_pWriteNext->_pWritePrior = b->_pWritePrior;
    } else {
        KOS_ASSERT_AT(list.last == b, "pTrans->getWriteLast() == this", __FILE__);
        list.last = b->_pWritePrior;
    }
    b->_pWriteNext = b->_pWritePrior = nullptr;
    b->_writerId = 0;
    b->_objectState = OS_Committed;
    b->clearFlag(DbBuffer::FlagOverflowed);
}

static void mirror(Transaction* trans, void* first, void* last, bool overflowed) {
    trans->setWriteList(first, last);
    trans->setOverflowed(overflowed);
}

void CacheMgr::attachToTransaction(Transaction* trans, DbBuffer* b, uint8_t state) {
    KOS_PRECONDITION(trans != nullptr);
    KOS_ASSERT_AT(trans->getId() != 0, "pTrans->getId() != 0", __FILE__);
    KOS_ASSERT_AT(b->_writerId == 0, "pBuffer->getUpdater() == 0", __FILE__);
    KOS_ASSERT_AT(b->_pWriteNext == nullptr, "pBuffer->getWriteNext() == 0", __FILE__);
    KOS_ASSERT_AT(b->_pWritePrior == nullptr, "pBuffer->getWritePrior() == 0", __FILE__);
    KOS_ASSERT_AT(state > OS_Committed, "objectState > OS_Committed", __FILE__);
    ThreadMutexLock lock(_tranListMutex);
    linkToTransaction(trans->getId(), b, state);
    TranWriteList& list = tranList(trans->getId());
    mirror(trans, list.first, list.last, list.overflowed);
}

void CacheMgr::detachFromTransaction(DbBuffer* b, Transaction* trans) {
    KOS_ASSERT_AT(trans != nullptr, "pTrans != 0", __FILE__);
    KOS_ASSERT_AT(trans->getId() == b->_writerId, "pTrans == _pWriter", __FILE__);
    ThreadMutexLock lock(_tranListMutex);
    unlinkFromTransaction(b);
    TranWriteList& list = tranList(trans->getId());
    mirror(trans, list.first, list.last, list.overflowed);
}

int CacheMgr::_saveBufferState(DbBuffer* b) {
    ThreadMutexLock lock(_tranListMutex);
    if (b->_writerId == 0) return 0;
    KOS_ASSERT_AT(b->_objectState > OS_Committed, "objectState > OS_Committed", __FILE__);
    TranWriteList& list = tranList(b->_writerId);
    if (!list.overflowed) {
        uint64_t handle = 0;
        if (_pObjectStateMgr) {
            int rc = _pObjectStateMgr->allocateHandle(b->_writerId, handle);
            if (rc) {
                log().logFailureAt("OSM", "allocateHandle", rc, "CacheMgr::_saveBufferState",
                                   __LINE__);
                return rc;
            }
        }
        list.stateHandle = handle;
        list.overflowed = true;
    }
    b->setFlag(DbBuffer::FlagOverflowed);
    // Object states: a deleted record's state was saved at its delete, while
    // the image still held the object; free space names no object.
    if (_pObjectStateMgr && b->_bufferType != uint8_t(DbRecordType::BlobSegment) &&
        b->image()[0] != uint8_t(DbRecordType::AvailObjectSpace)) {
        int rc =
            _pObjectStateMgr->saveUpdateState(list.stateHandle, getRecordObjectId(b->image()),
                                              b->_writerId, b->_objectState, b->_lastUpdateLSN);
        if (rc) {
            log().logFailureAt("OSM", "saveUpdateState", rc, "CacheMgr::_saveBufferState",
                               __LINE__);
            return rc;
        }
    }
    return 0;
}

int CacheMgr::markRecordUpdated(Transaction* trans, void* image, uint8_t state,
                                const KomLSN& position) {
    KOS_PRECONDITION(trans != nullptr);
    DbBuffer* b = DbBuffer::fromImage(image);
    uint64_t id = trans->getId();
    ThreadMutexLock lock(_cacheMutex);
    KOS_ASSERT_AT(b->isObjBuffer(), "pBuffer->isObjBuffer()", __FILE__);
    ThreadMutexLock tranLock(_tranListMutex);
    int rc = 0;
    if (b->_writerId != 0 && b->_writerId != id) {
        if (!_secondary) {
            log().logMessage("update conflict for buffer");
            logBuffer(b);
            return 0;
        }
        // Replaying another database's journal: the buffer moves on.
        unlinkFromTransaction(b);
        setAuditPosition(b, position);
        linkToTransaction(id, b, state);
        rc = _saveBufferState(b);
    } else if (b->_writerId == id) {
        // The committed image lies at the first change's position: save it
        // before the position moves on.
        if (state != OS_Created && !b->hasOverflowed()) rc = _saveBufferState(b);
        if (rc == 0) setAuditPosition(b, position);
    } else {
        TranWriteList& list = tranList(id);
        if (list.overflowed && b->isFromDisk() && _pObjectStateMgr) {
            SavedObjectState saved;
            if (_pObjectStateMgr->findSavedState(getRecordObjectId(b->image()), saved) == 0)
                b->setFlag(DbBuffer::FlagOverflowed);
        }
        setAuditPosition(b, position);
        linkToTransaction(id, b, state);
    }
    b->clearFlag(DbBuffer::FlagFromDisk);
    TranWriteList& list = tranList(id);
    mirror(trans, list.first, list.last, list.overflowed);
    return rc;
}

int CacheMgr::saveRecordState(void* image) {
    ThreadMutexLock lock(_cacheMutex);
    return _saveBufferState(DbBuffer::fromImage(image));
}

int CacheMgr::markUpdatedByKey(Transaction* trans, uint8_t type, const DbRecordAddress& key,
                               uint8_t state, const KomLSN& position) {
    (void)type;
    ThreadMutexLock lock(_cacheMutex);
    DbBuffer* b = find(key);
    if (!b) return 4;
    return markRecordUpdated(trans, b->image(), state, position);
}

void CacheMgr::clearTransactionList(Transaction* trans) {
    KOS_PRECONDITION(trans != nullptr);
    uint64_t id = trans->getId();
    // Both mutexes, in order: buffer flags change too.
    ThreadMutexLock lock(_cacheMutex);
    ThreadMutexLock tranLock(_tranListMutex);
    auto it = _tranLists.find(id);
    if (it == _tranLists.end()) {
        mirror(trans, nullptr, nullptr, false);
        return;
    }
    TranWriteList& list = it->second;
    while (list.first)
        unlinkFromTransaction(list.first);
    KOS_ASSERT_AT(list.last == nullptr, "pTrans->getWriteLast() == 0", __FILE__);
    if (list.overflowed && _pObjectStateMgr) {
        int rc = _pObjectStateMgr->removeUpdateStates(list.stateHandle);
        if (rc) {
            log().logFailureAt("OSM", "Remove Transaction", rc, "CacheMgr::clearTransactionList",
                               __LINE__);
            trans->print(log());
        }
    }
    _tranLists.erase(it);
    mirror(trans, nullptr, nullptr, false);
}

void CacheMgr::markModifiedForTransaction(Transaction* trans, void* image) {
    DbBuffer* b = DbBuffer::fromImage(image);
    ThreadMutexLock lock(_cacheMutex);
    ThreadMutexLock tranLock(_tranListMutex);
    markModified(b);
    if (b->_writerId != 0) {
        KOS_ASSERT_AT(trans && trans->getId() == b->_writerId, "pTrans == pBuffer->getUpdater()",
                      __FILE__);
        unlinkFromTransaction(b);
        TranWriteList& list = tranList(trans->getId());
        mirror(trans, list.first, list.last, list.overflowed);
    }
}

int CacheMgr::readCommittedCopy(DbBuffer* head, uint8_t type, const uint8_t* record, void* out,
                                uint32_t size, uint32_t& length) {
    uint8_t* dest = static_cast<uint8_t*>(out);
    uint32_t recLength = recordLength(record);
    if (type != uint8_t(DbRecordType::Blob)) {
        uint32_t data = recLength >= RecordOverhead ? recLength - RecordOverhead : 0;
        length = data;
        std::memcpy(dest, record + RecordTagSize, std::min(data, size));
        return 0;
    }
    uint32_t headBytes = recLength >= 22 ? recLength - 22 : 0;
    length = le::getU32(record + BlobTotalLength);
    uint32_t copied = std::min(headBytes, size);
    std::memcpy(dest, record + BlobHeadData, copied);
    uint64_t next = le::getU64(record + BlobNext);
    if (copied >= size || next == 0 || !head) return 0;
    // The segments, in chain order, through the cache.
    uint16_t fileNumber = head->_address.fileNumber;
    uint32_t position = copied;
    while (next != 0 && position < size) {
        void* image = nullptr;
        uint32_t remaining = length + 16 > position ? length + 16 - position : 0;
        uint32_t readLength = remaining >= BlobChunk ? BlobChunk + 32 : 0;
        int rc = getRecordImpl(uint8_t(DbRecordType::BlobSegment),
                               DbRecordAddress{fileNumber, next}, readLength, image, true, false);
        if (rc) return rc;
        const uint8_t* seg = static_cast<const uint8_t*>(image);
        uint32_t segLength = recordLength(seg);
        uint32_t data = segLength >= 32 ? segLength - 32 : 0;
        uint32_t n = std::min(data, size - position);
        std::memcpy(dest + position, seg + SegmentDataAt, n);
        position += n;
        next = le::getU64(seg + BlobNext);
        unpinRecord(image);
    }
    return 0;
}

int CacheMgr::readObjectImage(const DbRecordAddress& key, uint32_t limit, uint8_t*& image) {
    image = nullptr;
    IndexedFile* file = findFile(key.fileNumber);
    // A copy of a valid cached record, else the record read from the file.
    auto readWhole = [&](const DbRecordAddress& at, std::vector<uint8_t>* into, uint8_t*& work,
                         uint32_t& recLength, uint32_t extraOf) -> int {
        {
            ThreadMutexLock lock(_cacheMutex);
            DbBuffer* b = find(at);
            if (b && b->isInuse() && !b->isLatched()) {
                recLength = b->_length;
                uint32_t extra = extraOf && liveFormOf(b->image()[0]) == uint8_t(DbRecordType::Blob)
                                     ? le::getU32(b->image() + BlobTotalLength)
                                     : 0;
                if (into) {
                    into->assign(b->image(), b->image() + recLength);
                    return 0;
                }
                work = getThreadWorkBuffer(recLength + extra);
                if (!work) return DB_ERR_NO_MEMORY;
                std::memcpy(work, b->image(), recLength);
                return 0;
            }
        }
        if (!file) return DB_ERR_FILE_NOT_OPEN;
        uint8_t header[28] = {};
        int rc = file->readAt(header, at.offset, RecordTagSize);
        if (rc) return rc;
        recLength = recordLength(header);
        if (recLength < RecordOverhead) return DB_ERR_RECORD_LENGTH_MISMATCH;
        uint8_t* dest = nullptr;
        if (into) {
            into->resize(recLength);
            dest = into->data();
        } else {
            uint32_t extra = 0;
            if (extraOf && liveFormOf(header[0]) == uint8_t(DbRecordType::Blob) &&
                recLength >= 28 && file->readAt(header, at.offset, 28) == 0)
                extra = le::getU32(header + BlobTotalLength);
            work = getThreadWorkBuffer(recLength + extra);
            if (!work) return DB_ERR_NO_MEMORY;
            dest = work;
        }
        return file->readRecord(dest, at.offset, recLength);
    };
    uint8_t* work = nullptr;
    uint32_t recLength = 0;
    // Only a blob's head says how much more room its value needs.
    int rc = readWhole(key, nullptr, work, recLength, 1);
    if (rc) return rc;
    if (isDeletedForm(work[0])) work[0] = uint8_t(work[0] & 0x0F);
    if (work[0] != uint8_t(DbRecordType::Blob)) {
        // Not a blob: the room asked for the blob's length is not needed.
        image = work;
        return 0;
    }
    uint32_t capacity = recLength + le::getU32(work + BlobTotalLength);
    uint32_t have = recLength >= 38 ? recLength - 38 : 0;
    uint32_t position = recLength - RecordTagSize;
    uint64_t next = le::getU64(work + BlobNext);
    std::vector<uint8_t> segment;
    while (next != 0 && have < limit) {
        uint8_t* unused = nullptr;
        uint32_t segLength = 0;
        rc = readWhole(DbRecordAddress{key.fileNumber, next}, &segment, unused, segLength, 0);
        if (rc) return rc;
        uint32_t data = segLength >= 32 ? segLength - 32 : 0;
        uint32_t n = std::min(data, capacity > position ? capacity - position : 0);
        std::memcpy(work + position, segment.data() + SegmentDataAt, n);
        position += n;
        have += n;
        next = le::getU64(segment.data() + BlobNext);
        if (n < data) break;
    }
    image = work;
    return 0;
}

int CacheMgr::readObject(DbUser* user, uint8_t type, const DbRecordAddress& key,
                         uint32_t lengthHint, void* buffer, uint32_t size, uint32_t& length) {
    (void)user;
    length = 0;
    uint32_t readLength = 0;
    if (type != uint8_t(DbRecordType::Blob) && lengthHint) readLength = lengthHint + 10;
    void* image = nullptr;
    int rc = getRecord(type, key, readLength, image);
    if (rc) return rc;
    DbBuffer* b = DbBuffer::fromImage(image);
    rc = readCommittedCopy(b, type, b->image(), buffer, size, length);
    unpinRecord(image);
    return rc;
}

// A change by another transaction: the saved state (when the buffer
// overflowed) or the buffer's own state decides what the reader sees.
int CacheMgr::_otherWritersImage(uint8_t st, const KomLSN& pos, CommittedSource& source) {
    source.dirty = true;
    if (st == OS_Created) return 4;
    if (st >= OS_Updated && st <= OS_Recreated) {
        source.journalPos = pos;
        addAuditRead(pos);
        return 0;
    }
    log().logMessage("Invalid object state: 0x%02x", unsigned(st));
    kosAssertFail("Assertion failed", "invalid object state", KELP_MODULE, __FILE__, __LINE__);
}

int CacheMgr::_committedSourceFromBuffer(const CommittedRead& read, DbBuffer* b,
                                         CommittedSource& source) {
    Transaction* own = read.user->getTransaction();
    const uint64_t myId = own ? own->getId() : 0;
    _tranListMutex.acquire();
    bool other = b->_writerId != 0 && b->_writerId != myId;
    uint8_t st = b->_objectState;
    KomLSN pos = b->_lastUpdateLSN;
    if (other && b->hasOverflowed()) {
        SavedObjectState saved;
        if (_pObjectStateMgr && _pObjectStateMgr->findSavedState(read.oid, saved) == 0) {
            st = saved.state;
            pos = saved.auditLSN;
        } else {
            OidFormatter formatter;
            log().logMessage("%s not found in OSM -- resetting overflowed state",
                             formatter.formatOid(read.oid));
            logBuffer(b);
            b->clearFlag(DbBuffer::FlagOverflowed);
        }
    }
    _tranListMutex.relinquish();
    if (other) {
        int rc = _otherWritersImage(st, pos, source);
        b->unpin();
        if (rc) _cacheMutex.relinquish();
        return rc;
    }
    if (!b->isInuse()) {
        while (b->isLatched())
            waitForBuffer(b);
        int rc = 0;
        if (!b->isInuse()) rc = fetchBuffer(b, read.type, true);
        if (rc) {
            b->unpin();
            _cacheMutex.relinquish();
            return rc;
        }
    }
    source.buffer = b;
    source.state = b->_objectState;
    return 0;
}

int CacheMgr::_committedSourceUncached(const CommittedRead& read, uint32_t readLength,
                                       CommittedSource& source) {
    Transaction* own = read.user->getTransaction();
    const uint64_t myId = own ? own->getId() : 0;
    SavedObjectState saved;
    bool haveSaved = _pObjectStateMgr && _pObjectStateMgr->findSavedState(read.oid, saved) == 0;
    if (haveSaved && saved.transactionId != myId) {
        int rc = _otherWritersImage(saved.state, saved.auditLSN, source);
        if (rc) _cacheMutex.relinquish();
        return rc;
    }
    if (read.notCached) {
        _cacheMutex.relinquish();
        return 4;
    }
    _cacheMutex.relinquish();
    void* image = nullptr;
    int rc = getRecordImpl(read.type, read.key, readLength, image, true, false);
    if (rc) return rc == DB_ERR_NOT_RESIDENT ? 4 : rc;
    _cacheMutex.acquire();
    DbBuffer* b = DbBuffer::fromImage(image);
    if (haveSaved && myId != 0) {
        // The reader's own change, read back after it left the cache.
        ThreadMutexLock tranLock(_tranListMutex);
        if (b->_writerId == 0) {
            uint8_t st = saved.state == OS_Deleted ? uint8_t(OS_Created) : saved.state;
            if (st > OS_Committed) {
                linkToTransaction(myId, b, st);
                b->setFlag(DbBuffer::FlagOverflowed);
                tranList(myId).overflowed = true;
            }
        }
    }
    source.buffer = b;
    source.state = b->_objectState;
    return 0;
}

int CacheMgr::_committedSource(const CommittedRead& read, uint32_t readLength,
                               CommittedSource& source) {
    _cacheMutex.acquire();
    DbBuffer* b = nullptr;
    if (!read.notCached && lookup(read.key, b) != 0) b = nullptr;
    if (b) return _committedSourceFromBuffer(read, b, source);
    return _committedSourceUncached(read, readLength, source);
}

int CacheMgr::getCommittedObject(const CommittedRead& read, uint8_t& state, uint32_t& length) {
    KOS_ASSERT_AT(read.user != nullptr, "zEvUser != 0", __FILE__);
    Transaction* own = read.user->getTransaction();
    uint64_t myId = own ? own->getId() : 0;
    bool blob = read.type == uint8_t(DbRecordType::Blob);
    const uint32_t hint = read.lengthHint;
    uint32_t readLength = blob ? (hint < BlobChunk ? 0 : BlobChunk + 38) : (hint ? hint + 10 : 0);
    state = 0;
    length = 0;

    CommittedSource source;
    int rc = _committedSource(read, readLength, source);
    if (rc) return rc;
    // The cache mutex is held from here.
    DbBuffer* b = source.buffer;
    const bool dirty = source.dirty;
    const KomLSN journalPos = source.journalPos;
    state = source.state;

    const uint8_t* record = nullptr;
    std::vector<uint8_t>& journalCopy = journalImage;
    if (dirty) {
        if (!_imageSource) {
            removeAuditRead(journalPos);
            _cacheMutex.relinquish();
            return DB_ERR_NOT_IN_TRANSACTION;
        }
        uint32_t length0 = readLength ? readLength : (read.notCached ? read.size + 10 : 0);
        _cacheMutex.relinquish();
        rc = _imageSource->getAuditedObjectImage(journalPos, length0, journalCopy);
        _cacheMutex.acquire();
        if (rc) {
            log().logFailureAt("getAuditedObjectImage", "CacheMgr::getCommittedObject", rc,
                               __FILE__, __LINE__);
            removeAuditRead(journalPos);
            _cacheMutex.relinquish();
            return rc;
        }
        record = journalCopy.data();
    } else {
        record = b->image();
    }

    if (record[0] == uint8_t(DbRecordType::AvailObjectSpace)) {
        rc = 4;
    } else if (!sameObject(record, read.oid)) {
        OidFormatter formatter;
        std::string requested = formatter.formatOid(read.oid);
        log().logMessage("OID mismatch, requested oid=%s, found oid=%s", requested.c_str(),
                         formatter.formatOid(getRecordObjectId(record)));
        rc = DB_ERR_RECORD_OID_MISMATCH;
    }
    if (dirty) state = OS_CommittedPrior;
    {
        ThreadMutexLock tranLock(_tranListMutex);
        KOS_ASSERT_AT(!(state > OS_Committed) || (b != nullptr && b->_writerId == myId),
                      "implication(objectState > OS_Committed, pBuffer != 0 && "
                      "pBuffer->getUpdater() == zEvUser->getTransaction())",
                      __FILE__);
    }
    _cacheMutex.relinquish();
    if (rc == 0)
        rc = readCommittedCopy(dirty ? nullptr : b, read.type, record, read.buffer, read.size,
                               length);
    if (dirty) {
        ThreadMutexLock lock(_cacheMutex);
        removeAuditRead(journalPos);
    }
    if (b) unpinRecord(b->image());
    return rc;
}

} // namespace zev
