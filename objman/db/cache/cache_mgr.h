// The page cache: images of database records (objects, collection blocks,
// blobs, index blocks, free space) kept in memory, keyed by file number and
// offset. Everything that reads or changes a record of a database file goes
// through it. It pins buffers while callers use them, latches them while
// their image is read or written, evicts the least recently used clean
// buffers when its byte limit is reached (writing modified ones first),
// stamps modified buffers with the journal positions recovery needs, links
// buffers to the transactions that changed them, and gives readers the
// committed image of an object another transaction is changing.
//
// Write-ahead rule: before a modified buffer is written, the journal is made
// durable through the buffer's audit position (CacheJournal::syncThrough).
// A test hook at the write point checks it (setWriteAheadHook).
//
// Lock order: cache mutex ("ZEV BuffChgLock"), then the transaction-list
// mutex ("TranListLock"), then the latch pool's lock; never the reverse.
// The cache mutex is the last of a database file's locks. File reads and
// most writes run without the cache mutex on a pinned, latched buffer; the
// eviction a new buffer triggers and _clearCache write with it held.
//
// Ownership: the database (or a file, for a private cache) owns the cache.
// Files are attached (not owned); the journal, the object state store and
// the committed-image source are not owned and must outlive the cache.
// Callers own the pins they take: every get/create/allocate that returns 0
// (and an unchecked get that returns 3114) is paired with one unpin.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cache/db_buffer.h"
#include "containers.h"
#include "dsk_types.h"
#include "event.h"
#include "files/db_record.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "synch.h"

class DirectBuffer;
class Thread;
class XHeap;

namespace zev {

class EngineContext;
class DbMsgLog;
class DoubleWrite;
class DbUser;
class IndexedFile;
class Transaction;

// What the cache needs of the journal (the auditor binds it): whether
// journalling is on, the write-ahead sync, the current address (stamped
// into buffers as their recovery position) and the durable position (for
// the write-ahead check).
class KOS_EXPORT CacheJournal {
public:
    virtual ~CacheJournal();
    virtual bool isAuditing() = 0;
    // Makes the journal durable through the end of the update record at
    // position with that data length; a failure ends the process.
    virtual void syncThrough(const KomLSN& position, uint32_t length) = 0;
    virtual KomLSN getCurrentJournalAddress() = 0;
    // The last journal byte known to be on disk.
    virtual KomLSN getDurablePosition() = 0;
};

class Auditor;

// The database's auditor as the cache's journal. The current address is
// (current journal number, 128) while no journal writer exists.
class KOS_EXPORT AuditorCacheJournal : public CacheJournal {
public:
    explicit AuditorCacheJournal(Auditor& auditor) : _auditor(auditor) {}
    bool isAuditing() override;
    void syncThrough(const KomLSN& position, uint32_t length) override;
    KomLSN getCurrentJournalAddress() override;
    KomLSN getDurablePosition() override;

private:
    Auditor& _auditor;
};

// One saved update state of the object state manager.
struct SavedObjectState {
    uint64_t transactionId = 0;
    uint8_t state = 0;
    KomLSN auditLSN;
};

// What the cache needs of the object state manager: handles per
// transaction, saved update states by object identifier.
class KOS_EXPORT ObjectStateStore {
public:
    virtual ~ObjectStateStore();
    virtual int allocateHandle(uint64_t transactionId, uint64_t& handle) = 0;
    virtual int saveUpdateState(uint64_t handle, const DskObjectId& oid, uint64_t transactionId,
                                uint8_t state, const KomLSN& auditLSN) = 0;
    // 0 with the first saved state of the object, 4 when none.
    virtual int findSavedState(const DskObjectId& oid, SavedObjectState& state) = 0;
    virtual int removeUpdateStates(uint64_t handle) = 0;
};

// Committed images from the journal (the recovery manager binds it).
class KOS_EXPORT CommittedImageSource {
public:
    virtual ~CommittedImageSource();
    // The before image of the object at position: a whole record (tags
    // included) copied into image.
    virtual int getAuditedObjectImage(const KomLSN& position, uint32_t length,
                                      std::vector<uint8_t>& image) = 0;
};

// Counters for the database's statistics record.
struct CacheStatistics {
    uint64_t buffersMade = 0;
    uint64_t lookups = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint32_t longestChain = 0;
    uint64_t foregroundFreed = 0;
    uint64_t foregroundWritten = 0;
    uint64_t backgroundFreed = 0;
    uint64_t backgroundWritten = 0;
};

// Called at the file-write point when a buffer is about to be written while
// the journal is not durable past the buffer's last change.
using WriteAheadHook = void (*)(void* context, const DbBuffer& buffer, const KomLSN& auditLSN,
                                const KomLSN& durable);

class KOS_EXPORT CacheMgr {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    static constexpr uint32_t BucketsPerMillion = 1021;
    static constexpr uint32_t BackgroundBatch = 500;
    static constexpr uint16_t LockFileNumber = 12;

    // context null: the engine log; a fatal error still ends the process.
    CacheMgr(EngineContext* context, CacheJournal* journal);
    virtual ~CacheMgr();
    CacheMgr(const CacheMgr&) = delete;
    CacheMgr& operator=(const CacheMgr&) = delete;

    // ---- Life cycle
    // A private cache for owner (one heap "fbm"), else the shared cache (two
    // heaps "pbm", index and object buffers); 1021 hash buckets per million
    // bytes of limit, at least 1021; the background threads start when the
    // overlay goal is not 0. 3018 when a heap cannot be made.
    int initialise(IndexedFile* owner, uint64_t sizeLimit, uint64_t overlayGoal);
    // With clear, empties the cache first; true when the heaps are valid.
    bool validateHeaps(bool clear);
    // Files whose records the cache reads and writes (a private cache also
    // knows its owner). Attach sets the file's cache.
    void attachFile(IndexedFile* file);
    void detachFile(uint16_t fileNumber);
    IndexedFile* findFile(uint16_t fileNumber);
    void setObjectStateMgr(ObjectStateStore* store) { _pObjectStateMgr = store; }
    void setCommittedImageSource(CommittedImageSource* source) { _imageSource = source; }
    void setJournal(CacheJournal* journal) { _journal = journal; }
    // A secondary replays another database's journal: update conflicts then
    // move the buffer to the new transaction.
    void setSecondary(bool on) { _secondary = on; }
    // Flushes write their images to `dw` first (null: straight in place).
    void setDoubleWrite(DoubleWrite* dw);
    DoubleWrite* getDoubleWrite() const { return _doubleWrite; }
    // Before a file's space is written outside the cache or its file goes:
    // when the side file holds images of it, every file they touched is
    // synced and a new generation starts, so none is rewritten later.
    int forgetDoubleWrites(uint16_t fileNumber);

    // ---- Record access (each takes the cache mutex)
    // Finds or reads the record, checks type (0 skips it; 192 also accepts
    // the deleted forms) and length (0 for any), pins it, moves it to the top.
    // 3107 type mismatch, 3108 length mismatch, 3114 checksum, file errors.
    int getRecord(uint8_t type, const DbRecordAddress& key, uint32_t length, void*& image);
    // getRecord, then stamps the recovery position when not yet modified.
    int getRecordForUpdate(uint8_t type, const DbRecordAddress& key, uint32_t length, void*& image);
    // As getRecordForUpdate without the type check; 3114 returns the image
    // still pinned.
    int getRecordUnchecked(uint8_t type, const DbRecordAddress& key, uint32_t length, void*& image);
    // A buffer for a new record: an existing one of that length is reused
    // (first 40 bytes cleared, tags rewritten); another length gives 3108
    // and nothing pinned.
    int createRecord(uint8_t type, const DbRecordAddress& key, uint32_t length, void*& image);
    // A buffer without reading the file (for space at or beyond the end).
    int allocateRecord(uint8_t type, const DbRecordAddress& key, uint32_t length, void*& image);
    void unpinRecord(void* image);
    void unpinModified(void* image);
    void unpinModifiedAtLSN(void* image, const KomLSN& position);
    void unpinModifiedWithState(void* image, uint8_t state, const KomLSN& position);
    // The first 40 bytes (fewer for a shorter record) of the record.
    int readRecordHeader(uint8_t type, const DbRecordAddress& key, uint8_t* header40);
    // Mode 2 reads unchecked from the file. Deleted forms come back live.
    int readImage(const DbRecordAddress& key, uint32_t length, void* out, int mode);
    int getRecordTag(const DbRecordAddress& key, uint8_t* tag5);
    // Drops the buffer of an unmodified record (a pinned one stays); 0 when
    // it is not cached.
    int discardRecord(const DbRecordAddress& key);

    // ---- Flushing (cache_flush.cpp)
    // Flushes write only unpinned buffers: a pinned one may be in the middle
    // of a change, and a lookup waits for a buffer being written, so no
    // image changes while it is written. flushAll waits for pinned ones.
    int writeBuffer(DbBuffer* buffer);
    int flushAll();
    int flushFile(uint16_t fileNumber, bool purge);
    int discardFile(uint16_t fileNumber);
    int checkpointFlush(KomLSN& minRecoveryLSN);
    // Also gives the lowest recovery position of the modified buffers left
    // unwritten because they were pinned (null when none was).
    int checkpointFlush(KomLSN& minRecoveryLSN, KomLSN& heldRecoveryLSN);
    void minAuditReadPosition(KomLSN& position);
    // The journal position stamped on buffers taken for change until the next
    // flush round takes it from the journal (set by the journal start); a
    // null position is ignored.
    void setStampPosition(const KomLSN& position) {
        if (position.isNull()) return;
        KosLockGuard<ThreadMutex__> lock(_cacheMutex);
        _stampPosition = position;
    }
    // Returns the number of buffers reported.
    uint32_t checkRecoveryScope(uint32_t journalLimit, bool all);
    int startThreads();
    void stopThreads();
    void shutdown(bool check);
    // One pass of the background writer: a burst when more than a tenth of
    // the buffers are modified. Returns the buffers written.
    uint32_t backgroundWriterPass();
    // One overlay sweep: frees room up to the overlay goal. Buffers freed.
    uint32_t overlaySweepPass();

    // ---- Transaction buffers and committed reads (tran_buffers.cpp)
    void attachToTransaction(Transaction* trans, DbBuffer* buffer, uint8_t state);
    void detachFromTransaction(DbBuffer* buffer, Transaction* trans);
    int markRecordUpdated(Transaction* trans, void* image, uint8_t state, const KomLSN& position);
    int markUpdatedByKey(Transaction* trans, uint8_t type, const DbRecordAddress& key,
                         uint8_t state, const KomLSN& position);
    void clearTransactionList(Transaction* trans);
    void markModifiedForTransaction(Transaction* trans, void* image);
    // Saves the update state of a pinned record marked by a transaction with
    // the object state manager (the record's image is about to stop being
    // the committed one); 0 for a record no transaction marked.
    int saveRecordState(void* image);
    // Whether the cache saved states for the transaction (its overflow mark).
    bool hasTransactionOverflowed(uint64_t transactionId);
    // A committed read of one object: the reader (its own uncommitted
    // change is the one it sees), the object, its type and place, the
    // length expected (0: unknown), the caller's buffer, and notCached: the
    // object is not indexed, so only a cached buffer or a saved state can
    // show it (4 otherwise).
    struct CommittedRead {
        DbUser* user = nullptr;
        DskObjectId oid{};
        uint8_t type = 0;
        DbRecordAddress key{};
        uint32_t lengthHint = 0;
        void* buffer = nullptr;
        uint32_t size = 0;
        bool notCached = false;
    };
    // The committed image a reader may see, its object state and length;
    // 4 when the object does not exist for this reader, 3109 for an
    // identifier mismatch.
    int getCommittedObject(const CommittedRead& read, uint8_t& state, uint32_t& length);
    int readObject(DbUser* user, uint8_t type, const DbRecordAddress& key, uint32_t lengthHint,
                   void* buffer, uint32_t size, uint32_t& length);
    // The record in the calling thread's work buffer (valid until the
    // thread's next use of it); a deleted form comes back live. For a blob
    // whose head holds fewer than limit data bytes, the segments' data follow
    // the head's data in chain order (over its closing tag) until limit
    // bytes are in place.
    int readObjectImage(const DbRecordAddress& key, uint32_t limit, uint8_t*& image);

    // ---- Per-thread work buffers
    // Page-aligned, grown to size rounded up to 4096; null without memory.
    static uint8_t* getThreadWorkBuffer(uint32_t size);
    // The calling thread's journal direct buffer (freed when the thread ends).
    static DirectBuffer* getThreadDirectBuffer();

    // ---- State and statistics
    uint32_t getBufferCount() const { return _bufferCount; }
    int getModifiedCount() const { return _modifiedCount.load(std::memory_order_acquire); }
    uint64_t getBytesInUse() const { return _bytesInUse; }
    uint64_t getSizeLimit() const { return _sizeLimit; }
    uint64_t getOverlayGoal() const { return _overlayGoal; }
    uint32_t getBucketCount() const { return _bucketCount; }
    CacheStatistics getStatistics();
    KomLSN getStampPosition();
    bool threadsRunning() const { return _threadsStarted; }
    ThreadMutex__& getCacheMutex() { return _cacheMutex; }

    // ---- Test hooks
    void setWriteAheadHook(WriteAheadHook hook, void* context);
    // The buffer of a key (not pinned), under the cache mutex; null when
    // not cached. For inspection only.
    DbBuffer* peekBuffer(const DbRecordAddress& key);
    // The log lines of a buffer (also used by failures).
    void logBuffer(DbBuffer* buffer);

private:
    // Where a committed read finds its image: a buffer of the cache, or
    // (dirty: another transaction changed the object) the before image in
    // the journal at journalPos.
    struct CommittedSource {
        DbBuffer* buffer = nullptr;
        bool dirty = false;
        KomLSN journalPos;
        uint8_t state = 0;
    };
    // Under the cache mutex, held on return only when 0 is returned.
    int _committedSource(const CommittedRead& read, uint32_t readLength,
                         CommittedSource& source);
    int _committedSourceFromBuffer(const CommittedRead& read, DbBuffer* buffer,
                                   CommittedSource& source);
    int _committedSourceUncached(const CommittedRead& read, uint32_t readLength,
                                 CommittedSource& source);
    // Another transaction's change in state st at pos: the journal's image.
    int _otherWritersImage(uint8_t st, const KomLSN& pos, CommittedSource& source);

    struct TranWriteList {
        DbBuffer* first = nullptr;
        DbBuffer* last = nullptr;
        bool overflowed = false;
        uint64_t stateHandle = 0;
    };
    using FlushList = std::vector<DbBuffer*>;
    using ThreadMutexLock = KosLockGuard<ThreadMutex__>;

    DbMsgLog& log();
    [[noreturn]] void fatal(const char* operation, int error, int line);
    uint32_t bucketOf(const DbRecordAddress& key) const;
    // Lookup with pin (cache mutex held); 3064 on a miss.
    int lookup(const DbRecordAddress& key, DbBuffer*& buffer);
    DbBuffer* find(const DbRecordAddress& key) const;
    void waitForBuffer(DbBuffer* buffer);
    int getRecordImpl(uint8_t type, const DbRecordAddress& key, uint32_t length, void*& image,
                      bool checkType, bool forUpdate);
    int checkImage(DbBuffer* buffer, uint8_t type, bool checkType);
    int fetchBuffer(DbBuffer* buffer, uint8_t type, bool checkType);
    int makeBuffer(uint8_t type, const DbRecordAddress& key, uint32_t length, DbBuffer*& buffer);
    void freeBuffer(DbBuffer* buffer);
    void moveToTop(DbBuffer* buffer);
    void unlinkLRU(DbBuffer* buffer);
    void insertTop(DbBuffer* buffer);
    void stampRecovery(DbBuffer* buffer);
    void markModified(DbBuffer* buffer);
    void setAuditPosition(DbBuffer* buffer, const KomLSN& position);
    XHeap* heapFor(uint8_t type) const;

    // cache_flush.cpp
    void _prepareForFlush(DbBuffer* buffer);
    int _getSpace(FlushList& list, int64_t amount, uint32_t& scanned, uint32_t& freed,
                  uint32_t& written, bool release);
    // Writes the prepared list with the cache mutex released (unless hold).
    // Writes the prepared list (cache mutex not held): a private cache stops
    // at an error and returns it, the shared cache ends the process.
    int writeList(FlushList& list, const char* fatalOperation, uint32_t& written);
    // Writes the buffers (latched) in place, through the side file when
    // there is one; `written` counts those written before an error.
    int writeBatch(const FlushList& list, uint32_t& written);
    int syncDoubleWrittenFiles(); // under the side file's lock
    void releaseList(FlushList& list);
    void refreshStampPosition();
    void waitForFlushers(const char* line);
    void _clearCache();
    static uint32_t backgroundWriterMain(void* cache);
    static uint32_t overlaySweepMain(void* cache);
    void _backgroundFlush();
    void _doBufferSweep();
    void addAuditRead(const KomLSN& position);
    void removeAuditRead(const KomLSN& position);

    // tran_buffers.cpp
    TranWriteList& tranList(uint64_t id);
    void linkToTransaction(uint64_t id, DbBuffer* buffer, uint8_t state);
    void unlinkFromTransaction(DbBuffer* buffer);
    int _saveBufferState(DbBuffer* buffer);
    int readCommittedCopy(DbBuffer* buffer, uint8_t type, const uint8_t* record, void* out,
                          uint32_t size, uint32_t& length);

    ThreadMutex__ _cacheMutex{"ZEV BuffChgLock"};
    ThreadMutex__ _tranListMutex{"TranListLock"};
    ThreadMutex__ _writerBurstMutex;
    std::atomic<int> _modifiedCount{0};
    uint32_t _bufferCount = 0;
    uint32_t _activeFlushers = 0;
    uint64_t _sizeLimit = 0;
    uint64_t _bytesInUse = 0;
    uint64_t _overlayGoal = 0;
    XHeap* _objectHeap = nullptr;
    XHeap* _indexHeap = nullptr;
    std::vector<DbBuffer*> _hashTable;
    uint32_t _bucketCount = 0;
    EngineContext* _context = nullptr;
    DbBuffer* _pLRUBottom = nullptr;
    DbBuffer* _pLRUTop = nullptr;
    IndexedFile* _owner = nullptr;
    CacheJournal* _journal = nullptr;
    ObjectStateStore* _pObjectStateMgr = nullptr;
    CommittedImageSource* _imageSource = nullptr;
    bool _secondary = false;
    FlushList _checkpointList;
    std::vector<KomLSN> _auditReads;
    std::mutex _filesLock; // covers _files only, held briefly
    std::unordered_map<uint16_t, IndexedFile*> _files;
    std::unordered_map<uint64_t, TranWriteList> _tranLists;
    Thread* _writerThread = nullptr;
    Thread* _overlayThread = nullptr;
    std::atomic<bool> _writerRunning{false};
    std::atomic<bool> _overlayRunning{false};
    bool _threadsStarted = false;
    BarrierEvent _wakeup;
    KomLSN _minRecoveryLSN = KomLSN::greatest();
    KomLSN _stampPosition{0, 128};
    CacheStatistics _stats;
    WriteAheadHook _writeAheadHook = nullptr;
    DoubleWrite* _doubleWrite = nullptr; // not owned
    void* _writeAheadContext = nullptr;
};

} // namespace zev
