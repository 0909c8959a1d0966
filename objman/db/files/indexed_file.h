// A database file of records: a BaseFile with a 119-byte file header at
// offset 0 (format "A610"), a logical end of file, a growth policy, retried
// transfers, record checksums on the way in and out, and deleted tagging.
//
// File header (FileHeader, little-endian, framed like a record of type
// 0x20 and length 119 with the 5-byte tag at both ends):
//   0x00 u8  tag type 0x20          0x01 u32 tag length 119
//   0x05 u8  flags: 0x01 dirty (written since the last flush of buffers
//            and header), 0x02 reorganised file not yet validated,
//            0x04 deleted-tagging mode recorded
//   0x06 6   format text "A610", NUL-terminated
//   0x0C 8   file LSN: journal number u32, offset u32 of the last
//            free-space chain change applied to this header
//   0x14 u64 creation time          0x1C u64 update time
//            (100-ns units since 1601 UTC)
//   0x24 u64 logical end of file (119 for an empty file)
//   0x2C u64 first and 0x34 u64 last block of the available-index chain
//            (0 = empty)
//   0x3C u32 index block size (0 means 2048)
//   0x40, 0x48, 0x50 u64 roots of index slots 0 (free space), 1 (objects;
//            lock file "LkO"), 2 (sub-objects; lock file "LkP")
//   0x58 u32 patch version, most significant byte first
//   0x5C u8  object volatility      0x5D 21 zero bytes
//   0x72 u8  tag type 0x20          0x73 u32 tag length 119
// Files of the older header format "A5.01" are refused (3022), never
// converted.
//
// Durability: the dirty flag reaches the disk before the first record write
// after it was cleared, so a file found dirty at open was not closed
// cleanly. The OS file grows in whole growth increments to cover the
// logical end of file.
//
// Concurrency: the file mutex ("File Lock") serialises header reads and
// writes, create, reset and every change of the end of file; record reads
// and writes take it only to mark the file dirty or to grow it (the page
// cache serialises the access to one record). Lock order inside a file:
// object-space lock, tree mutexes, index-space lock, "File Lock", then the
// page cache's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "db_status.h"
#include "files/base_file.h"
#include "files/db_record.h"
#include "index/btree.h"
#include "index/free_space_mgr.h"
#include "kom_lsn.h"
#include "kos_export.h"

struct ShortDskObjectId;
struct OidKey;

namespace zev {

class CacheMgr;
class EngineContext;
class DbMsgLog;
struct ShortOidList;
struct OidKeyList;
struct FreeSpaceKey;
struct FreeSpaceKeyList;

// The 119-byte header image, exactly as on disk.
class KOS_EXPORT FileHeader {
public:
    static constexpr uint32_t Size = 119;
    static constexpr uint8_t TagType = 0x20;
    static constexpr const char* Format = "A610";
    static constexpr const char* OldFormat = "A5.01";
    static constexpr uint32_t DefaultIndexBlockSize = 2048;

    enum : uint8_t { FlagDirty = 0x01, FlagReorganised = 0x02, FlagDeletedTagging = 0x04 };
    // Offsets of the fields.
    enum : uint32_t {
        OffFlags = 0x05,
        OffFormat = 0x06,
        OffFileLSN = 0x0C,
        OffCreationTime = 0x14,
        OffUpdateTime = 0x1C,
        OffEndOfFile = 0x24,
        OffFirstAvail = 0x2C,
        OffLastAvail = 0x34,
        OffIndexBlockSize = 0x3C,
        OffRoots = 0x40,
        OffPatchVersion = 0x58,
        OffVolatility = 0x5C,
        OffTrailingTag = 0x72,
    };
    static constexpr uint32_t RootSlots = 3;

    uint8_t bytes[Size] = {};

    // Zeroes the image and writes both tags, the format "A610", end of file
    // 119 and the creation and update times.
    void format(uint64_t now);
    // 0 when both tags are type 0x20 and length 119; else 3099.
    int checkFraming() const;
    // The format text compared over 5 bytes with "A610".
    bool hasCurrentFormat() const;
    bool hasOldFormat() const; // "A5.01" over 6 bytes

    uint8_t flags() const { return bytes[OffFlags]; }
    void setFlags(uint8_t f) { bytes[OffFlags] = f; }
    KomLSN fileLSN() const {
        return KomLSN(le::getU32(bytes + OffFileLSN), le::getU32(bytes + OffFileLSN + 4));
    }
    void setFileLSN(const KomLSN& lsn) {
        le::putU32(bytes + OffFileLSN, lsn.number);
        le::putU32(bytes + OffFileLSN + 4, lsn.offset);
    }
    uint64_t creationTime() const { return le::getU64(bytes + OffCreationTime); }
    void setCreationTime(uint64_t t) { le::putU64(bytes + OffCreationTime, t); }
    uint64_t updateTime() const { return le::getU64(bytes + OffUpdateTime); }
    void setUpdateTime(uint64_t t) { le::putU64(bytes + OffUpdateTime, t); }
    uint64_t endOfFile() const { return le::getU64(bytes + OffEndOfFile); }
    void setEndOfFile(uint64_t eof) { le::putU64(bytes + OffEndOfFile, eof); }
    uint64_t firstAvail() const { return le::getU64(bytes + OffFirstAvail); }
    void setFirstAvail(uint64_t o) { le::putU64(bytes + OffFirstAvail, o); }
    uint64_t lastAvail() const { return le::getU64(bytes + OffLastAvail); }
    void setLastAvail(uint64_t o) { le::putU64(bytes + OffLastAvail, o); }
    // As stored (0 means 2048).
    uint32_t indexBlockSize() const { return le::getU32(bytes + OffIndexBlockSize); }
    void setIndexBlockSize(uint32_t size) { le::putU32(bytes + OffIndexBlockSize, size); }
    uint64_t root(uint32_t slot) const { return le::getU64(bytes + OffRoots + 8 * slot); }
    void setRoot(uint32_t slot, uint64_t o) { le::putU64(bytes + OffRoots + 8 * slot, o); }
    uint32_t patchVersion() const;
    void setPatchVersion(uint32_t version);
    uint8_t volatility() const { return bytes[OffVolatility]; }
    void setVolatility(uint8_t v) { bytes[OffVolatility] = v; }
};
static_assert(sizeof(FileHeader) == FileHeader::Size, "the file header is 119 packed bytes");

// Owned by its database (or by a tool); allocated from the "zev" heap. A
// file is bound to a page cache before it is created or opened.
class KOS_EXPORT IndexedFile : public BaseFile {
public:
    // Header states.
    enum : uint8_t { HeaderClean = 1, HeaderChanged = 3 };

    // context null: the engine log, no recovery (a tool, a test).
    IndexedFile(EngineContext* context, uint16_t fileNumber);
    ~IndexedFile() override;

    uint16_t fileNumber() const override { return _fileNumber; }
    // Prepares an open file: reads and checks the header, or formats a new
    // one in an empty file (grown to the initial size first). 3022 for a
    // header of another format (also "A5.01"), 3099 for broken framing.
    // Open state 3 on success. The free-space index of the file is set up
    // by the index layer once the header is valid.
    virtual int create(uint64_t growthIncrement, uint64_t initialSize,
                       uint32_t indexCompressionRatio, bool spaceReuse);
    // Growth is always permitted: 0.
    virtual int permitGrowth(uint64_t bytes);

    // ---- Header (under the file mutex)
    // Reads the 119 bytes (retried) and checks the framing (3099).
    int readHeader();
    // A fresh "A610" header of an empty file; header state changed.
    void formatHeader();
    // Writes the 119 bytes at offset 0 (retried): header state 1; a failure
    // is logged ("unexpected error: (%d) - writing file %s header") and
    // leaves the header state changed.
    int writeHeader();
    // writeHeader when the file is open and the header changed, else 0.
    int commitHeader();
    // Empties an open file (3002 otherwise): a header of an empty file
    // (flags, avail chain and roots cleared), the OS file truncated, the
    // header written.
    int reset();
    // Clears the dirty flag and writes the header when it is set. The
    // caller has written every modified buffer of the file first.
    int clearDirty();
    // Update time = now, header written, file committed.
    int touchUpdateTime();
    int setVolatility(uint8_t volatility);
    uint32_t getPatchVersion();
    int setPatchVersion(uint32_t version);
    // Deleted-tagging mode: header flag 0x04 is set and written (cleared
    // again when the write fails); leaving the mode keeps the flag.
    int enterDeletedTagging();
    int leaveDeletedTagging();
    bool isDeletedTagging() const { return _deletedTagging.load(std::memory_order_acquire); }

    // ---- End of file (under the file mutex)
    // Raises the logical end of file, never lowers it; header changed.
    void advanceEndOfFile(uint64_t offset);
    // Stores the end of file, writes the header and commits.
    int setEndOfFile(uint64_t offset);
    // The old end of file, which grows by length; header changed. Always 0.
    int allocateAtEndOfFile(uint32_t length, uint64_t& offset);
    uint64_t getEndOfFile() const { return _endOfFile.load(std::memory_order_acquire); }
    // Grows the OS file to the initial size when it is smaller.
    int ensureInitialSize();

    // ---- Records
    // 3106 when offset lies beyond the logical end of file (offset equal to
    // it passes; the length is not checked), else the retried read.
    int readAt(void* buffer, uint64_t offset, uint32_t length);
    // readAt of the first length bytes of the request's record.
    int getRecordForEntry(DbRecordRequest& request, uint32_t length);
    // readAt, then the record check: a whole record with a checksum trailer
    // is verified (3114), one with a plain closing tag (other than free
    // space) gets a checksum trailer in memory. No check with
    // DisableChecksums.
    int readRecord(void* buffer, uint64_t offset, uint32_t length);
    // Stamps the trailer (closing tag for free space and with
    // DisableChecksums, checksum for index blocks, others as they are),
    // marks the file dirty on the first write since the flag was cleared,
    // grows the OS file and writes the record (retried). The length comes
    // from the record's tag.
    int writeRecord(void* record, uint64_t offset);
    // The trailer stamping of writeRecord alone (the image as it will be
    // on disk).
    void sealRecord(void* record);

    // ---- State
    EngineContext* getContext() const { return _context; }
    // A copy of the header image, taken under the file mutex.
    FileHeader getHeader();
    uint8_t getHeaderState() const { return _headerState; }
    bool isDirty();
    uint32_t getIndexBlockSize(); // 2048 when the header holds 0
    uint64_t getCreationTime();
    uint64_t getUpdateTime();
    // Index roots and the available-index chain, for the index layer: set
    // marks the header changed.
    uint64_t getIndexRoot(uint32_t slot);
    void setIndexRoot(uint32_t slot, uint64_t offset);
    void getAvailChain(uint64_t& first, uint64_t& last);
    void setAvailChain(uint64_t first, uint64_t last);
    // The position of the last free-space chain change applied to the
    // header; set marks the header changed.
    KomLSN getFileLSN();
    void setFileLSN(const KomLSN& lsn);
    uint64_t getGrowthIncrement() const { return _growthIncrement; }
    uint64_t getInitialSize() const { return _initialSize; }
    uint32_t getIndexCompressionRatio() const { return _indexCompressionRatio; }
    bool getSpaceReuse() const { return _spaceReuse != 0; }

    // The page cache that holds the file's blocks (not owned here).
    CacheMgr* getCacheMgr() const { return _pCacheMgr; }
    void setCacheMgr(CacheMgr* cache) { _pCacheMgr = cache; }
    // The object-space lock ("ObjFS_%03d"; a DbFile's "DbFile_%03d") and
    // the index-space lock ("IndexFS_%03d").
    ThreadMutex__& getObjectSpaceMutex() { return _objectSpaceMutex; }
    ThreadMutex__& getIndexSpaceMutex() { return _indexSpaceMutex; }

    // ---- Indexes (object_index.h, free_space_index.h)
    // The file's free-space ("FS BTree", slot 0), object ("Obj BTree", slot
    // 1) and sub-object ("SObj BTree", slot 2) trees. They are bound to the
    // file's page cache, the header's block size and the file's load factor
    // by attachIndexes (create does it when a cache is set; every typed
    // operation binds them first when the cache changed, under the mutex
    // "IndexAttach", which is taken before a tree mutex; 3002 without a
    // cache). The index journal is not owned; null means the trees are never
    // journalled (a file without a journal). Set it, like the cache, before
    // the file is shared between threads. Every typed operation takes the
    // calling user (audit flag, transaction) and returns 0 or an error.
    void setIndexJournal(BTreeJournal* journal);
    BTreeJournal* getIndexJournal() const { return _indexJournal.load(); }
    int attachIndexes();
    FreeSpaceIndexTree& freeSpaceTree() { return _freeSpaceTree; }
    ObjectIndexTree& objectTree() { return _objectTree; }
    SubObjectIndexTree& subObjectTree() { return _subObjectTree; }

    int objIndexGet(DbUser* user, const ShortDskObjectId& oid, DbRecordAddress& address);
    int objIndexPut(DbUser* user, const ShortDskObjectId& oid, const DbRecordAddress& address);
    int objIndexRemove(DbUser* user, const ShortDskObjectId& oid, DbRecordAddress& address);
    int objIndexGetList(DbUser* user, const ShortDskObjectId& start, ShortOidList& list,
                        uint32_t max, uint8_t& more);
    int objIndexGetAtOrBefore(DbUser* user, const ShortDskObjectId& oid,
                              ShortDskObjectId& found);
    int objIndexCountClass(DbUser* user, uint16_t classId, uint32_t& count);
    int objIndexVerify(DbUser* user, BTreeBase::ProgressCallback cb, uint32_t& keyCount,
                       uint32_t& errorCount);
    int objIndexDump(DbUser* user);
    int subObjIndexGet(DbUser* user, const OidKey& key, DbRecordAddress& address);
    int subObjIndexPut(DbUser* user, const OidKey& key, const DbRecordAddress& address);
    int subObjIndexRemove(DbUser* user, const OidKey& key, DbRecordAddress& address);
    int subObjIndexReplace(DbUser* user, const OidKey& key, const DbRecordAddress& address);
    int subObjIndexGetList(DbUser* user, const OidKey& start, OidKeyList& list, uint32_t max,
                           uint8_t& more);
    int subObjIndexGetAtOrBefore(DbUser* user, const OidKey& key, OidKey& found);
    int subObjIndexVerify(DbUser* user, BTreeBase::ProgressCallback cb, uint32_t& keyCount,
                          uint32_t& errorCount);
    int subObjIndexDump(DbUser* user);
    int freeSpaceIndexGet(DbUser* user, const FreeSpaceKey& key, DbRecordAddress& address);
    int freeSpaceIndexPut(DbUser* user, const FreeSpaceKey& key);
    int freeSpaceIndexRemove(DbUser* user, const FreeSpaceKey& key, DbRecordAddress& address);
    int freeSpaceIndexGetList(DbUser* user, const FreeSpaceKey& start, FreeSpaceKeyList& list,
                              uint32_t max, uint8_t& more);
    int freeSpaceIndexVerify(DbUser* user, BTreeBase::ProgressCallback cb, uint32_t& keyCount,
                             uint32_t& errorCount);

    // ---- Free space (free_space_mgr.cpp)
    // Freed object space is one key (length, offset) of the free-space index
    // per extent, reused only by a request of exactly its length (never
    // merged or split); freed index blocks form the avail chain (first and
    // last avail in the header, last in, first out). A change of first or
    // last avail is journalled (FileIndexOp through the index journal) when
    // the user's changes are journalled; the record's LSN becomes the file
    // LSN. Lock order: object-space lock, tree mutex, index-space lock, file
    // mutex.

    // Space for a record of exactly length bytes (both tags included), under
    // the object-space lock. fromEnd 1: taken at the end of the file; 0: a
    // free extent was reused (its key removed from the index). The index is
    // looked at only with reuse on, a non-empty index, the file not being
    // reorganised and the database not returning freed space.
    int getSpace(DbUser* user, DbRecordAddress& address, uint32_t length, int& fromEnd);
    // Hands one extent back to the free-space index, under the object-space
    // lock: 3016 already present, 3078 outside the file. Dropped (0) when
    // reuse is off and the index is empty.
    int returnSpace(DbUser* user, const DbRecordAddress& address, uint32_t length);
    // One index block of the header's block size (or of blockSize, the
    // tree's), under the index-space lock: the head of the avail chain
    // (fromEnd 0) or the end of the file (fromEnd 1). A head that cannot be
    // read as type 193 is logged and the chain forgotten.
    int getIndexSpace(DbUser* user, DbRecordAddress& address, int& fromEnd);
    int getIndexSpace(DbUser* user, uint32_t blockSize, DbRecordAddress& address, int& fromEnd);
    // Pushes a released block on the avail chain; previousHead receives the
    // link the block's AvailIndexSpace form carries. The caller holds the
    // index-space lock and writes that form. Always 0.
    int freeIndexSpace(DbUser* user, const DbRecordAddress& address, uint64_t& previousHead);
    // The header fields, journalled. Always 0.
    int setFirstAvail(DbUser* user, uint64_t value);
    int setLastAvail(DbUser* user, uint64_t value);
    // Redo of a FileIndexOp record at lsn: applied only when the file LSN
    // is below lsn. Undo: the old value back, and a compensation record.
    // Always 0.
    int redoFileIndexOp(const KomLSN& lsn, const FileIndexOp& op);
    int undoFileIndexOp(DbUser* user, const AuditRecord* record, const FileIndexOp& op);
    // The smallest key not below key (copied back), or 4.
    int geqKey(DbUser* user, FreeSpaceKey& key);
    // The free-space report into the thread's message log: 0, 3035 when
    // errors were counted, 3051 stopped by the callback, or an index error.
    int evalFreeSpace(DbUser* user, DbStatusCallback callback, uint64_t& freeBytes,
                      uint32_t& errorCount);
    // Rewrites deleted-form records found in free space as avail object
    // space, then clears the dirty mark, leaves deleted tagging and writes
    // and commits the header (nothing at all for an empty index). The file
    // must not be dirty on entry.
    int retagDeletedObjects(DbUser* user, uint32_t& count);
    // Set by file reorganisation while the file is reorganised: no reuse.
    void setFileReorganising(bool on) { _reorganising.store(on, std::memory_order_release); }
    bool isFileReorganising() const { return _reorganising.load(std::memory_order_acquire); }

    // ---- Index audit: redo and undo (index_audit.cpp; contracts in index_audit.h)
    // kind: 16, 17 or 19 (any other is an internal error). op: the record's
    // update data (getUpdateData), opLength its length.
    int redoIndexBlockOp(const KomLSN& lsn, uint32_t kind, const DbRecordAddress& blockAddress,
                         const uint8_t* op, uint32_t opLength);
    int redoDeleteIndexBlock(const KomLSN& lsn, uint32_t kind, const DbRecordAddress& blockAddress,
                             uint64_t nextAvail);
    int redoUndeleteIndexBlock(const KomLSN& lsn, uint32_t kind,
                               const DbRecordAddress& blockAddress);
    int undoIndexKeyOp(DbUser* user, const AuditRecord* record, const uint8_t* op,
                       uint32_t opLength, const KomLSN& chainLSN,
                       CompensationCallback callback = nullptr, void* context = nullptr);
    int undoIndexBlockOp(DbUser* user, const AuditRecord* record, const uint8_t* op,
                         uint32_t opLength, const KomLSN& chainLSN,
                         CompensationCallback callback = nullptr, void* context = nullptr);
    int undoDeleteIndexBlock(DbUser* user, const AuditRecord* record, const KomLSN& chainLSN,
                             CompensationCallback callback = nullptr, void* context = nullptr);

protected:
    // attachIndexes when the trees are not bound to the file's current cache.
    int ensureIndexes();
    // Binds the trees; under the attach mutex.
    int bindIndexes();
    // The log of the owning database, or the engine log.
    DbMsgLog& log();
    // Header part of create.
    int createHeader(uint64_t growthIncrement, uint64_t initialSize,
                     uint32_t indexCompressionRatio, bool spaceReuse);
    // A transfer retried while it fails for lack of system resources (3111),
    // as the settings allow.
    int retriedRead(void* buffer, uint64_t offset, uint32_t length);
    int retriedWrite(const void* buffer, uint64_t offset, uint32_t length);
    // Grows the OS file to cover the end of file, in growth increments.
    int growToEndOfFile(uint64_t needed);
    // Writes the header; on failure puts the given image back (the state
    // stays changed, so a later commit tries again).
    int writeHeaderOrRestore(const FileHeader& before);
    void refreshPhysicalSize();

    EngineContext* _context;
    uint16_t _fileNumber;
    uint8_t _headerState = HeaderClean;
    FileHeader _header;
    uint64_t _growthIncrement = 65536;
    uint64_t _initialSize = 16384;
    uint32_t _indexCompressionRatio = 95;
    CacheMgr* _pCacheMgr = nullptr;
    ThreadMutex__ _objectSpaceMutex{"ObjFS"};
    ThreadMutex__ _indexSpaceMutex{"IndexFS"};
    uint8_t _spaceReuse = 1;
    std::atomic<bool> _deletedTagging{false};
    // Mirrors for the record paths, which do not take the file mutex: the
    // header's end of file and dirty flag, and the OS file's size.
    std::atomic<uint64_t> _endOfFile{FileHeader::Size};
    std::atomic<bool> _dirtyOnDisk{false};
    std::atomic<uint64_t> _physicalSize{0};
    // The index trees and what they are bound to.
    FreeSpaceIndexTree _freeSpaceTree{"FS BTree", 0};
    ObjectIndexTree _objectTree{"Obj BTree", 1};
    SubObjectIndexTree _subObjectTree{"SObj BTree", 2};
    ThreadMutex__ _indexAttachMutex{"IndexAttach"};
    std::optional<FileBTreeStorage> _indexStorage;
    CacheMgr* _indexStorageCache = nullptr;
    std::atomic<CacheMgr*> _indexCache{nullptr};
    std::atomic<BTreeJournal*> _indexJournal{nullptr};
    // ---- Free space (free_space_mgr.cpp)
    std::atomic<bool> _reorganising{false};
};

} // namespace zev
