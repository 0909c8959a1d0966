// The page cache: buffers, lookup, LRU, reads and space accounting.
#include "cache/cache_mgr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "cache/double_write.h"
#include "db_errors.h"
#include "files/indexed_file.h"
#include "journal/auditor.h"
#include "kos_assert.h"
#include "kos_direct_file.h"
#include "oid_formatter.h"
#include "xheap.h"

namespace zev {

namespace {

bool typeMatches(uint8_t requested, uint8_t found) {
    if (requested == found) return true;
    return requested == uint8_t(DbRecordType::AvailObjectSpace) && isDeletedForm(found);
}

// The page-aligned scratch buffer of the calling thread.
struct ThreadWorkBuffer {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ~ThreadWorkBuffer() {
        if (data) kosFreePageAlignedBuffer(data);
    }
};
thread_local ThreadWorkBuffer threadWorkBuffer;
thread_local std::unique_ptr<DirectBuffer> threadDirectBuffer;

struct CacheLock {
    explicit CacheLock(ThreadMutex__& m) : mutex(m) { mutex.acquire(); }
    ~CacheLock() {
        if (held) mutex.relinquish();
    }
    void release() {
        mutex.relinquish();
        held = false;
    }
    void take() {
        mutex.acquire();
        held = true;
    }
    ThreadMutex__& mutex;
    bool held = true;
};

} // namespace

CacheJournal::~CacheJournal() = default;

bool AuditorCacheJournal::isAuditing() {
    return _auditor.isEnabled();
}

void AuditorCacheJournal::syncThrough(const KomLSN& position, uint32_t length) {
    _auditor.syncThrough(position, length);
}

KomLSN AuditorCacheJournal::getCurrentJournalAddress() {
    KomLSN current = _auditor.getCurrentAddress();
    return current.isNull() ? KomLSN(_auditor.getCurrentJournalNumber(), 128) : current;
}

KomLSN AuditorCacheJournal::getDurablePosition() {
    return _auditor.getDurableLSN();
}
ObjectStateStore::~ObjectStateStore() = default;
CommittedImageSource::~CommittedImageSource() = default;

uint8_t* CacheMgr::getThreadWorkBuffer(uint32_t size) {
    uint32_t rounded = (size + 4095u) & ~4095u;
    if (rounded == 0) rounded = 4096;
    ThreadWorkBuffer& work = threadWorkBuffer;
    if (rounded > work.size) {
        uint8_t* grown = static_cast<uint8_t*>(kosAllocatePageAlignedBuffer(rounded));
        if (!grown) return nullptr;
        if (work.data) kosFreePageAlignedBuffer(work.data);
        work.data = grown;
        work.size = rounded;
    }
    return work.data;
}

DirectBuffer* CacheMgr::getThreadDirectBuffer() {
    if (!threadDirectBuffer) threadDirectBuffer.reset(new DirectBuffer);
    return threadDirectBuffer.get();
}

CacheMgr::CacheMgr(EngineContext* context, CacheJournal* journal)
    : _context(context), _journal(journal) {}

CacheMgr::~CacheMgr() {
    stopThreads();
    {
        CacheLock lock(_cacheMutex);
        // Blocks go with their heaps; latches are never attached to an idle
        // buffer, so nothing else is held.
        _hashTable.clear();
        _pLRUTop = _pLRUBottom = nullptr;
        _bufferCount = 0;
        _bytesInUse = 0;
    }
    if (_indexHeap && _indexHeap != _objectHeap) kosDeleteHeap(_indexHeap);
    if (_objectHeap) kosDeleteHeap(_objectHeap);
    std::lock_guard<std::mutex> guard(_filesLock);
    for (auto& entry : _files)
        if (entry.second->getCacheMgr() == this) entry.second->setCacheMgr(nullptr);
}

DbMsgLog& CacheMgr::log() {
    return contextLog(_context);
}

void CacheMgr::fatal(const char* operation, int error, int line) {
    if (_context) _context->fatalError(operation, error, line);
    ZevLog.logMessage("*** FATAL *** database %s error - %s (%d), line: %d", "<none>", operation,
                      error, line);
    terminateProcess(true);
}

int CacheMgr::initialise(IndexedFile* owner, uint64_t sizeLimit, uint64_t overlayGoal) {
    {
        CacheLock lock(_cacheMutex);
        _sizeLimit = sizeLimit;
        _overlayGoal = overlayGoal;
        _modifiedCount.store(0);
        _bufferCount = 0;
        _bytesInUse = 0;
        _activeFlushers = 0;
        _stats = CacheStatistics();
        uint32_t initial = uint32_t(std::min<uint64_t>(sizeLimit, 0x7FFFFFFFu));
        if (owner) {
            _objectHeap = kosCreateHeap(0, initial, "fbm", 0);
            _indexHeap = _objectHeap;
        } else {
            _objectHeap = kosCreateHeap(0, initial / 2, "pbm", 0);
            _indexHeap = kosCreateHeap(0, initial / 2, "pbm", 0);
        }
        if (!_objectHeap || !_indexHeap) return DB_ERR_NO_MEMORY;
        uint64_t buckets = sizeLimit / 1000000 * BucketsPerMillion;
        _bucketCount = uint32_t(std::max<uint64_t>(buckets, BucketsPerMillion));
        _hashTable.assign(_bucketCount, nullptr);
        _owner = owner;
    }
    if (owner) attachFile(owner);
    if (overlayGoal != 0) return startThreads();
    return 0;
}

bool CacheMgr::validateHeaps(bool clear) {
    CacheLock lock(_cacheMutex);
    auto valid = [this] {
        bool ok = _objectHeap && _objectHeap->validate(0, nullptr);
        if (_indexHeap && _indexHeap != _objectHeap) ok = ok && _indexHeap->validate(0, nullptr);
        return ok;
    };
    bool ok = valid();
    if (clear) {
        _clearCache();
        ok = valid() && ok;
    }
    return ok;
}

void CacheMgr::attachFile(IndexedFile* file) {
    {
        std::lock_guard<std::mutex> guard(_filesLock);
        _files[file->fileNumber()] = file;
    }
    file->setCacheMgr(this);
}

void CacheMgr::detachFile(uint16_t fileNumber) {
    if (int rc = forgetDoubleWrites(fileNumber); rc != 0)
        log().logMessage("Error %d syncing the files of %s", rc, DoubleWrite::FileName);
    std::lock_guard<std::mutex> guard(_filesLock);
    auto it = _files.find(fileNumber);
    if (it == _files.end()) return;
    if (it->second->getCacheMgr() == this) it->second->setCacheMgr(nullptr);
    _files.erase(it);
}

IndexedFile* CacheMgr::findFile(uint16_t fileNumber) {
    std::lock_guard<std::mutex> guard(_filesLock);
    if (_owner && _owner->fileNumber() == fileNumber) return _owner;
    auto it = _files.find(fileNumber);
    return it == _files.end() ? nullptr : it->second;
}

uint32_t CacheMgr::bucketOf(const DbRecordAddress& key) const {
    uint32_t low = uint32_t(key.offset);
    uint32_t high = uint32_t(key.offset >> 32);
    return (low ^ (high + key.fileNumber)) % _bucketCount;
}

DbBuffer* CacheMgr::find(const DbRecordAddress& key) const {
    if (_bucketCount == 0) return nullptr;
    for (DbBuffer* b = _hashTable[bucketOf(key)]; b; b = b->_pHashNext)
        if (b->_address == key) return b;
    return nullptr;
}

int CacheMgr::lookup(const DbRecordAddress& key, DbBuffer*& buffer) {
    buffer = nullptr;
    ++_stats.lookups;
    if (_bucketCount == 0) {
        ++_stats.misses;
        return DB_ERR_NOT_RESIDENT;
    }
    uint32_t walked = 0;
    for (DbBuffer* b = _hashTable[bucketOf(key)]; b; b = b->_pHashNext) {
        ++walked;
        if (b->_address == key) {
            ++_stats.hits;
            _stats.longestChain = std::max(_stats.longestChain, walked);
            b->pin();
            // A clean buffer nobody else holds has no change in progress.
            if (b->getPinCount() == 1 && !b->isModified()) b->clearFlag(DbBuffer::FlagChangeTaken);
            b->clearFlag(DbBuffer::FlagDead);
            if (b->isLatched()) waitForBuffer(b);
            buffer = b;
            return 0;
        }
    }
    ++_stats.misses;
    return DB_ERR_NOT_RESIDENT;
}

void CacheMgr::waitForBuffer(DbBuffer* buffer) {
    buffer->attachLatch();
    _cacheMutex.relinquish();
    buffer->waitForLatch();
    _cacheMutex.acquire();
    buffer->detachLatch();
}

XHeap* CacheMgr::heapFor(uint8_t type) const {
    if (isIndexBlockType(type) || type == uint8_t(DbRecordType::AvailIndexSpace)) return _indexHeap;
    return _objectHeap;
}

void CacheMgr::unlinkLRU(DbBuffer* b) {
    if (b->_pLRUPrior) {
        b->_pLRUPrior->_pLRUNext = b->_pLRUNext;
    } else {
        KOS_ASSERT_AT(_pLRUTop == b, "_pLRUTop == pBuffer", __FILE__);
        _pLRUTop = b->_pLRUNext;
    }
    if (b->_pLRUNext) {
        b->_pLRUNext->_pLRUPrior = b->_pLRUPrior;
    } else {
        KOS_ASSERT_AT(_pLRUBottom == b, "_pLRUBottom == pBuffer", __FILE__);
        _pLRUBottom = b->_pLRUPrior;
    }
    b->_pLRUPrior = b->_pLRUNext = nullptr;
}

void CacheMgr::insertTop(DbBuffer* b) {
    b->_pLRUPrior = nullptr;
    b->_pLRUNext = _pLRUTop;
    if (_pLRUTop) _pLRUTop->_pLRUPrior = b;
    _pLRUTop = b;
    if (!_pLRUBottom) _pLRUBottom = b;
}

void CacheMgr::moveToTop(DbBuffer* b) {
    if (_pLRUTop == b) return;
    unlinkLRU(b);
    insertTop(b);
}

int CacheMgr::makeBuffer(uint8_t type, const DbRecordAddress& key, uint32_t length,
                         DbBuffer*& buffer) {
    buffer = nullptr;
    if (length < RecordOverhead) return DB_ERR_RECORD_LENGTH_MISMATCH;
    uint64_t need = uint64_t(length) + DbBuffer::AccountingOverhead;
    if (_bytesInUse + need > _sizeLimit) {
        int64_t amount =
            _bytesInUse > _sizeLimit ? int64_t(need) : int64_t(need + _bytesInUse - _sizeLimit);
        FlushList list;
        uint32_t scanned = 0, freed = 0, written = 0;
        int rc = _getSpace(list, amount, scanned, freed, written, false);
        _stats.foregroundFreed += freed;
        _stats.foregroundWritten += written;
        if (rc) return rc;
    }
    XHeap* heap = heapFor(type);
    if (!heap) return DB_ERR_NO_MEMORY;
    void* block = heap->alloc(DbBuffer::headerSize() + length, true);
    if (!block) return DB_ERR_NO_MEMORY;
    DbBuffer* b = new (block) DbBuffer(key, type, length);
    b->_indexHeap = heap == _indexHeap && _indexHeap != _objectHeap;
    _bytesInUse += need;
    ++_bufferCount;
    ++_stats.buffersMade;
    DbBuffer*& head = _hashTable[bucketOf(key)];
    b->_pHashNext = head;
    if (head) head->_pHashPrior = b;
    head = b;
    insertTop(b);
    buffer = b;
    return 0;
}

void CacheMgr::freeBuffer(DbBuffer* b) {
    if (b->_pHashPrior) {
        b->_pHashPrior->_pHashNext = b->_pHashNext;
    } else {
        _hashTable[bucketOf(b->_address)] = b->_pHashNext;
    }
    if (b->_pHashNext) b->_pHashNext->_pHashPrior = b->_pHashPrior;
    b->_pHashNext = b->_pHashPrior = nullptr;
    unlinkLRU(b);
    if (b->hasOverflowed() && b->_writerId != 0) {
        KosLockGuard<ThreadMutex__> tranLock(_tranListMutex);
        unlinkFromTransaction(b);
        b->setFlag(DbBuffer::FlagOverflowed); // unlink reset the state only
    }
    _bytesInUse -= uint64_t(b->_length) + DbBuffer::AccountingOverhead;
    --_bufferCount;
    XHeap* heap = b->_indexHeap ? _indexHeap : _objectHeap;
    b->~DbBuffer();
    heap->free(b);
}

void CacheMgr::stampRecovery(DbBuffer* b) {
    if (b->isModified()) return;
    b->_recoveryLSN = _stampPosition;
    // The change's journal record may be written before the buffer is marked
    // modified: until then a checkpoint holds its restart point here.
    b->setFlag(DbBuffer::FlagChangeTaken);
}

void CacheMgr::markModified(DbBuffer* b) {
    if (!b->isModified()) {
        b->setFlag(DbBuffer::FlagModified);
        _modifiedCount.fetch_add(1, std::memory_order_acq_rel);
    }
    b->clearFlag(DbBuffer::FlagChangeTaken);
    b->setFlag(DbBuffer::FlagInuse);
    b->clearFlag(DbBuffer::FlagFromDisk);
}

void CacheMgr::setAuditPosition(DbBuffer* b, const KomLSN& position) {
    KOS_ASSERT_AT(b->_recoveryLSN.offset != 0, "_recoveryLSN.offset != 0", __FILE__);
    b->_lastUpdateLSN = position;
}

int CacheMgr::checkImage(DbBuffer* b, uint8_t type, bool checkType) {
    const uint8_t* img = b->image();
    if (checkType && type != 0 && !typeMatches(type, img[0])) {
        std::string requested = recordTypeName(type);
        log().logMessage("Record type mismatch - file %d @ offset=%llu, requested type=%s, "
                         "found type=%s",
                         int(b->_address.fileNumber), (unsigned long long)b->_address.offset,
                         requested.c_str(), recordTypeName(img[0]));
        logBuffer(b);
        return DB_ERR_RECORD_TYPE_MISMATCH;
    }
    if (recordLength(img) != b->_length) {
        log().logMessage("Record length mismatch - file %d @ offset=%llu, requested length=%d, "
                         "actual length=%d",
                         int(b->_address.fileNumber), (unsigned long long)b->_address.offset,
                         int(b->_length), int(recordLength(img)));
        logBuffer(b);
        return DB_ERR_RECORD_LENGTH_MISMATCH;
    }
    return 0;
}

int CacheMgr::fetchBuffer(DbBuffer* b, uint8_t type, bool checkType) {
    KOS_ASSERT_AT(b->isPinned(), "pBuffer->isPinned()", __FILE__);
    KOS_ASSERT_AT(!b->isLatched(), "!pBuffer->isLatched()", __FILE__);
    IndexedFile* file = findFile(b->_address.fileNumber);
    if (!file) return DB_ERR_FILE_NOT_OPEN;
    b->latch();
    _cacheMutex.relinquish();
    int rc = file->readRecord(b->image(), b->_address.offset, b->_length);
    _cacheMutex.acquire();
    if (rc == 0) rc = checkImage(b, type, checkType);
    if (rc != 0 && rc != DB_ERR_RECORD_CHECKSUM) {
        log().logMessage("Error %d fetching record into buffer", rc);
        logBuffer(b);
    }
    if (rc == 0) {
        b->_objectState = OS_Committed;
        b->setFlag(DbBuffer::FlagInuse | DbBuffer::FlagFromDisk);
        b->_lastUpdateLSN = KomLSN::null();
        b->_recoveryLSN = KomLSN::null();
    }
    b->unlatch();
    return rc;
}

// Drops a buffer whose read failed when nobody else holds or waits for it;
// else only gives up the caller's pin (the others read it again).
static bool soleHolder(const DbBuffer* b) {
    return b->getPinCount() == 1 && !b->isLatched() && !b->isModified();
}

int CacheMgr::getRecordImpl(uint8_t type, const DbRecordAddress& key, uint32_t length, void*& image,
                            bool checkType, bool forUpdate) {
    image = nullptr;
    CacheLock lock(_cacheMutex);
    DbBuffer* b = nullptr;
    int rc = lookup(key, b);
    if (rc != 0) {
        if (length == 0) {
            // Read the record's tag to learn the length: a short record
            // (a collection block of a few bytes) may end before a fixed
            // header would, even at the end of the file.
            IndexedFile* file = findFile(key.fileNumber);
            if (!file) return DB_ERR_FILE_NOT_OPEN;
            uint8_t header[RecordTagSize] = {};
            const uint32_t headerLength = RecordTagSize;
            lock.release();
            rc = file->readAt(header, key.offset, headerLength);
            lock.take();
            if (rc) return rc;
            if (checkType && type != 0 && !typeMatches(type, header[0])) {
                std::string requested = recordTypeName(type);
                log().logMessage("Record type mismatch - file %d @ offset=%llu, requested "
                                 "type=%s, found type=%s",
                                 int(key.fileNumber), (unsigned long long)key.offset,
                                 requested.c_str(), recordTypeName(header[0]));
                return DB_ERR_RECORD_TYPE_MISMATCH;
            }
            length = recordLength(header);
            // Only a length that cannot hold the record's own tags is suspect.
            if (length < RecordOverhead) {
                log().logMessage("<<Warning>> read object header found suspect size, file=%d, "
                                 "offset=%llu, type=%s, size=%d",
                                 int(key.fileNumber), (unsigned long long)key.offset,
                                 recordTypeName(type), int(length));
                return DB_ERR_RECORD_LENGTH_MISMATCH;
            }
        }
        // Another thread may have made the buffer while the mutex was free.
        rc = lookup(key, b);
        if (rc != 0) {
            rc = makeBuffer(type, key, length, b);
            if (rc) return rc;
        }
    }
    if (!b->isInuse()) {
        while (b->isLatched())
            waitForBuffer(b);
        if (!b->isInuse()) {
            if (length != 0 && b->_length != length)
                rc = DB_ERR_RECORD_LENGTH_MISMATCH;
            else
                rc = fetchBuffer(b, type, checkType);
        } else {
            rc = checkImage(b, type, checkType);
        }
    } else {
        rc = checkImage(b, type, checkType);
    }
    if (rc == 0 && length != 0 && b->_length != length) {
        log().logMessage("Record length mismatch - file %d @ offset=%llu, requested length=%d, "
                         "actual length=%d",
                         int(key.fileNumber), (unsigned long long)key.offset, int(length),
                         int(b->_length));
        rc = DB_ERR_RECORD_LENGTH_MISMATCH;
    }
    if (rc != 0) {
        if (rc == DB_ERR_RECORD_CHECKSUM && !checkType) {
            image = b->image();
            return rc;
        }
        if (soleHolder(b) && !b->isInuse()) {
            freeBuffer(b);
        } else {
            b->unpin();
        }
        return rc;
    }
    if (!b->isLatched()) moveToTop(b);
    if (forUpdate) stampRecovery(b);
    image = b->image();
    return 0;
}

int CacheMgr::getRecord(uint8_t type, const DbRecordAddress& key, uint32_t length, void*& image) {
    return getRecordImpl(type, key, length, image, true, false);
}

int CacheMgr::getRecordForUpdate(uint8_t type, const DbRecordAddress& key, uint32_t length,
                                 void*& image) {
    return getRecordImpl(type, key, length, image, true, true);
}

int CacheMgr::getRecordUnchecked(uint8_t type, const DbRecordAddress& key, uint32_t length,
                                 void*& image) {
    int rc = getRecordImpl(type, key, length, image, false, true);
    if (rc == DB_ERR_RECORD_CHECKSUM && image) {
        CacheLock lock(_cacheMutex);
        stampRecovery(DbBuffer::fromImage(image));
    }
    return rc;
}

int CacheMgr::createRecord(uint8_t type, const DbRecordAddress& key, uint32_t length,
                           void*& image) {
    image = nullptr;
    CacheLock lock(_cacheMutex);
    DbBuffer* b = nullptr;
    if (lookup(key, b) == 0) {
        if (b->_length != length) {
            log().logMessage("Record length mismatch, requested length=%d, actual length=%d",
                             int(length), int(b->_length));
            b->unpin();
            return DB_ERR_RECORD_LENGTH_MISMATCH;
        }
        uint8_t* img = b->image();
        std::memset(img, 0, std::min<uint32_t>(40, length));
        setRecordTag(img, type, length);
        setRecordTag(img + length - RecordTagSize, type, length);
        moveToTop(b);
    } else {
        int rc = makeBuffer(type, key, length, b);
        if (rc) return rc;
    }
    stampRecovery(b);
    image = b->image();
    return 0;
}

int CacheMgr::allocateRecord(uint8_t type, const DbRecordAddress& key, uint32_t length,
                             void*& image) {
    return createRecord(type, key, length, image);
}

void CacheMgr::unpinRecord(void* image) {
    DbBuffer::fromImage(image)->unpin();
}

void CacheMgr::unpinModified(void* image) {
    DbBuffer* b = DbBuffer::fromImage(image);
    {
        CacheLock lock(_cacheMutex);
        markModified(b);
        if (b->_writerId == 0) b->_objectState = OS_Committed;
    }
    b->unpin();
}

void CacheMgr::unpinModifiedAtLSN(void* image, const KomLSN& position) {
    DbBuffer* b = DbBuffer::fromImage(image);
    {
        CacheLock lock(_cacheMutex);
        b->_lastUpdateLSN = position;
        if (!b->isModified()) b->_bufferType = b->image()[0];
        markModified(b);
        if (b->_writerId == 0) b->_objectState = OS_Committed;
    }
    b->unpin();
}

void CacheMgr::unpinModifiedWithState(void* image, uint8_t state, const KomLSN& position) {
    DbBuffer* b = DbBuffer::fromImage(image);
    {
        CacheLock lock(_cacheMutex);
        b->_objectState = state;
        setAuditPosition(b, position);
        markModified(b);
    }
    b->unpin();
}

int CacheMgr::readRecordHeader(uint8_t type, const DbRecordAddress& key, uint8_t* header40) {
    (void)type;
    CacheLock lock(_cacheMutex);
    DbBuffer* b = find(key);
    if (b && b->isInuse()) {
        std::memcpy(header40, b->image(), std::min<uint32_t>(40, b->_length));
        return 0;
    }
    IndexedFile* file = findFile(key.fileNumber);
    lock.release();
    if (!file) return DB_ERR_FILE_NOT_OPEN;
    return file->readAt(header40, key.offset, 40);
}

int CacheMgr::readImage(const DbRecordAddress& key, uint32_t length, void* out, int mode) {
    uint8_t* dest = static_cast<uint8_t*>(out);
    CacheLock lock(_cacheMutex);
    DbBuffer* b = find(key);
    int rc = 0;
    if (b && b->isInuse()) {
        std::memcpy(dest, b->image(), std::min(length, b->_length));
    } else {
        IndexedFile* file = findFile(key.fileNumber);
        lock.release();
        if (!file) return DB_ERR_FILE_NOT_OPEN;
        rc = mode == 2 ? file->readAt(dest, key.offset, length)
                       : file->readRecord(dest, key.offset, length);
    }
    if (rc == 0 && length > 0 && isDeletedForm(dest[0])) dest[0] = uint8_t(dest[0] & 0x0F);
    return rc;
}

int CacheMgr::getRecordTag(const DbRecordAddress& key, uint8_t* tag5) {
    CacheLock lock(_cacheMutex);
    DbBuffer* b = find(key);
    if (b && b->isInuse()) {
        std::memcpy(tag5, b->image(), RecordTagSize);
        return 0;
    }
    IndexedFile* file = findFile(key.fileNumber);
    lock.release();
    if (!file) return DB_ERR_FILE_NOT_OPEN;
    int rc = file->readAt(tag5, key.offset, RecordTagSize);
    if (rc) return rc;
    uint32_t length = recordLength(tag5);
    if (length == 0) return DB_ERR_NOT_RESIDENT;
    // Read the whole record so that its checksum is checked.
    uint8_t* work = getThreadWorkBuffer(length);
    if (!work) return DB_ERR_NO_MEMORY;
    return file->readRecord(work, key.offset, length);
}

int CacheMgr::discardRecord(const DbRecordAddress& key) {
    CacheLock lock(_cacheMutex);
    DbBuffer* b = find(key);
    if (!b) return 0;
    KOS_ASSERT_AT(!b->isModified(), "!pBuffer->isModified()", __FILE__);
    if (b->isPinned() || b->isLatched()) return 0;
    freeBuffer(b);
    return 0;
}

CacheStatistics CacheMgr::getStatistics() {
    CacheLock lock(_cacheMutex);
    return _stats;
}

KomLSN CacheMgr::getStampPosition() {
    CacheLock lock(_cacheMutex);
    return _stampPosition;
}

void CacheMgr::setWriteAheadHook(WriteAheadHook hook, void* context) {
    CacheLock lock(_cacheMutex);
    _writeAheadHook = hook;
    _writeAheadContext = context;
}

DbBuffer* CacheMgr::peekBuffer(const DbRecordAddress& key) {
    CacheLock lock(_cacheMutex);
    return find(key);
}

void CacheMgr::logBuffer(DbBuffer* b) {
    char oidText[96] = "";
    const uint8_t* img = b->image();
    if (b->isObjBuffer() && b->_length >= getRecordOidOffset(img[0]) + sizeof(DskObjectId)) {
        OidFormatter formatter;
        std::snprintf(oidText, sizeof oidText, "%s", formatter.formatOid(getRecordObjectId(img)));
    }
    std::string flags = "(";
    static const struct {
        uint8_t bit;
        const char* name;
    } names[] = {{DbBuffer::FlagInuse, ",Inuse"},
                 {DbBuffer::FlagFromDisk, ",FromDisk"},
                 {DbBuffer::FlagModified, ",Modified"},
                 {DbBuffer::FlagDead, ",Dead"},
                 {DbBuffer::FlagOverflowed, ",Overflowed"}};
    bool any = false;
    for (const auto& n : names)
        if (b->_flags & n.bit) {
            flags += n.name;
            any = true;
        }
    if (!any) flags += "None";
    flags += ")";
    std::string bufferType = recordTypeName(b->_bufferType);
    log().logMessage("*** Buffer: %s buffer type=%s, actual type=%s, file=%d, offset=%llu, "
                     "length=%u, flags=%s, pin count=%u, io count=%u",
                     oidText, bufferType.c_str(), recordTypeName(img[0]),
                     int(b->_address.fileNumber), (unsigned long long)b->_address.offset,
                     b->_length, flags.c_str(), unsigned(b->getPinCount()),
                     unsigned(b->getIoCount()));
    KomLSN audit = b->getAuditLSN();
    log().logMessage("auditLSN=(%d,%d), recLSN=(%d,%d) ***", int(audit.number), int(audit.offset),
                     int(b->_recoveryLSN.number), int(b->_recoveryLSN.offset));
}

} // namespace zev
