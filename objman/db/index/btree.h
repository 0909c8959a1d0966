// The B-tree behind every index of a database file.
//
// Each node is an index block: a record of exactly the tree's block size
// whose type byte is the index kind (16 objects, 17 sub-objects, 19 free
// space, 20 locks, 21 object states). Block layout (little-endian):
//    0 u8  type (193 once the block is freed)
//    1 u32 length (the block size)
//    5 i16 entries in use
//    7 u32 block LSN journal number
//   11 u32 reserved
//   15 u64 leftBlock: offset of the child with the keys below entry 0 (0 in a leaf)
//   23 u32 block LSN offset (0: the block carries no LSN)
//   27 entries, E bytes each, ascending by key; the last 8 bytes of an
//      entry are `child`, the block with the keys between it and the next
//   length - 5: the record trailer
// A freed block (available index space) keeps type 193 at both ends, the
// length at length - 4 and the next link of the file's available-index
// chain at offset 7, with a zero block LSN offset.
//
// The root's address never changes once created: a root split moves its
// contents one level down, a root collapse copies its only child back.
// A block never stays full: the insertion that fills it splits it at the
// load factor.
//
// Write-ahead: while the calling user's changes are journalled, every block
// change is first written as a block-operation record; the block then takes
// that record's LSN and only then changes. A key operation (insert, remove,
// replace) ends with one key-operation record. With journalling off nothing
// is written and new blocks get the null LSN.
//
// The tree reaches its blocks, root table and index space only through
// BTreeStorage and journals only through BTreeJournal, so it can run on the
// page cache of a database file or on any other block store.
//
// Concurrency: every keyed operation holds the tree mutex ("%s_%03d" of the
// construction name and file number once attached) for its whole length;
// verify and dump take no mutex. Lock order: tree mutex, index-space lock,
// the storage's own locks.
#pragma once

#include <cstdint>
#include <cstring>

#include "files/db_record.h"
#include "kom_lsn.h"
#include "kos_assert.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class Auditor;
class AuditRecord;
class CacheMgr;
class DbMsgLog;
class DbUser;
class IndexedFile;

// ---- block layout -------------------------------------------------------------

namespace IndexBlockOffset {
constexpr uint32_t Type = 0, Length = 1, Entries = 5, AuditNumber = 7, NextAvail = 7, Reserved = 11,
                   LeftBlock = 15, AuditOffset = 23, FirstEntry = 27;
} // namespace IndexBlockOffset
constexpr uint32_t IndexBlockHeaderSize = 27;
// Header and trailer: maxEntries() = (length - 31) / E.
constexpr uint32_t IndexBlockOverhead = 31;
constexpr uint32_t EntryChildSize = 8;

// A view of an index block image; the caller keeps the image pinned.
class KOS_EXPORT IndexBlock {
public:
    explicit IndexBlock(uint8_t* image) : _p(image) {}

    uint8_t* image() const { return _p; }
    uint8_t type() const { return _p[IndexBlockOffset::Type]; }
    uint32_t length() const { return le::getU32(_p + IndexBlockOffset::Length); }
    int16_t entries() const { return int16_t(le::getU16(_p + IndexBlockOffset::Entries)); }
    void setEntries(int16_t n) { le::putU16(_p + IndexBlockOffset::Entries, uint16_t(n)); }
    KomLSN blockLSN() const {
        return KomLSN(le::getU32(_p + IndexBlockOffset::AuditNumber),
                      le::getU32(_p + IndexBlockOffset::AuditOffset));
    }
    void setBlockLSN(const KomLSN& lsn) {
        le::putU32(_p + IndexBlockOffset::AuditNumber, lsn.number);
        le::putU32(_p + IndexBlockOffset::AuditOffset, lsn.offset);
    }
    uint64_t leftBlock() const { return le::getU64(_p + IndexBlockOffset::LeftBlock); }
    void setLeftBlockField(uint64_t o) { le::putU64(_p + IndexBlockOffset::LeftBlock, o); }
    uint8_t* entry(uint32_t index, uint32_t entrySize) const {
        return _p + IndexBlockOffset::FirstEntry + index * entrySize;
    }
    uint32_t maxEntries(uint32_t entrySize) const {
        return (length() - IndexBlockOverhead) / entrySize;
    }
    // Available space: type 64 or more.
    bool isAvail() const { return (type() & 0xC0) != 0; }
    uint64_t nextAvail() const { return le::getU64(_p + IndexBlockOffset::NextAvail); }
    // The freed form: type 193 at both ends, the length at length - 4, the
    // next link at offset 7, block LSN offset 0.
    void makeAvail(uint64_t next);

private:
    uint8_t* _p;
};

// The child offset stored in the last 8 bytes of an entry.
inline uint64_t entryChild(const uint8_t* entry, uint32_t entrySize) {
    return le::getU64(entry + entrySize - EntryChildSize);
}
inline void setEntryChild(uint8_t* entry, uint32_t entrySize, uint64_t child) {
    le::putU64(entry + entrySize - EntryChildSize, child);
}

// ---- entry kinds ----------------------------------------------------------------

// What the tree knows of an index's entries: kind, size, key size, key
// order and text form of a key.
struct IndexEntryKind {
    uint8_t kind;
    uint32_t size;
    uint32_t keySize;
    // -1, 0, 1 over the key bytes only.
    int (*keyCompare)(const uint8_t* a, const uint8_t* b);
    // The key's text form, NUL-terminated, cut to outSize.
    void (*formatKey)(const uint8_t* entry, char* out, uint32_t outSize);
};

// Object index (16): ShortDskObjectId key (u16 class id, u32 instance),
// u64 record offset, child. Class ids compare by lifetime code, then class
// number; instances unsigned.
struct KOS_EXPORT ObjectIndexEntry {
    static constexpr uint8_t Kind = 16;
    static constexpr uint32_t Size = 22;
    static constexpr uint32_t KeySize = 6;
    static constexpr uint32_t DataOffset = 6;
    static int keyCompare(const uint8_t* a, const uint8_t* b);
    static void formatKey(const uint8_t* entry, char* out, uint32_t outSize);
    static const IndexEntryKind& descriptor();
    static void make(uint8_t* out, uint16_t classId, uint32_t instId, uint64_t offset);
};

// Sub-object index (17): OidKey key (class id, instance, parent class id,
// u8 sub-level, u8 sub-id), u64 record offset, child.
struct KOS_EXPORT SubObjectIndexEntry {
    static constexpr uint8_t Kind = 17;
    static constexpr uint32_t Size = 26;
    static constexpr uint32_t KeySize = 10;
    static constexpr uint32_t DataOffset = 10;
    static int keyCompare(const uint8_t* a, const uint8_t* b);
    static void formatKey(const uint8_t* entry, char* out, uint32_t outSize);
    static const IndexEntryKind& descriptor();
    static void make(uint8_t* out, uint16_t classId, uint32_t instId, uint16_t parClassId,
                     uint8_t subLevel, uint8_t subId, uint64_t offset);
};

// Free-space index (19): FreeSpaceKey (u32 length, u64 offset) and child;
// no data. Ordered by length, then offset; text form "[length,offset]".
struct KOS_EXPORT FreeSpaceIndexEntry {
    static constexpr uint8_t Kind = 19;
    static constexpr uint32_t Size = 20;
    static constexpr uint32_t KeySize = 12;
    static constexpr uint32_t DataOffset = 12;
    static int keyCompare(const uint8_t* a, const uint8_t* b);
    static void formatKey(const uint8_t* entry, char* out, uint32_t outSize);
    static const IndexEntryKind& descriptor();
    static void make(uint8_t* out, uint32_t length, uint64_t offset);
};

// ---- seams ------------------------------------------------------------------------

// Called once a complete compensation record is in place (as in auditor.h).
using CompensationCallback = void (*)(const AuditRecord* record, void* context);

// Where the tree's blocks, root and index space live: the page cache and the
// owning file of a database file (CacheBTreeStorage) or a test store.
// Records are pinned from a get/create/allocate until their unpin.
class KOS_EXPORT BTreeStorage {
public:
    virtual ~BTreeStorage();

    virtual uint16_t fileNumber() const = 0;
    virtual const char* fileName() const = 0;
    // Where failures of the tree are logged.
    virtual DbMsgLog& log() = 0;

    virtual int getRecord(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                          uint8_t*& record) = 0;
    virtual int getRecordForUpdate(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                                   uint8_t*& record) = 0;
    // A block formatted afresh at a reused address (first 40 bytes zeroed,
    // type and length at both ends).
    virtual int createRecord(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                             uint8_t*& record) = 0;
    // As createRecord, for an address at the end of the file.
    virtual int allocateRecord(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                               uint8_t*& record) = 0;
    virtual void unpinRecord(uint8_t* record) = 0;
    virtual void unpinModified(uint8_t* record) = 0;
    // Redo's fetch: no type check, the block taken for change (a checksum
    // error returns the block pinned). Defaults: getRecordForUpdate.
    virtual int getRecordUnchecked(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                                   uint8_t*& record);
    // Release as modified by the journal record at position. Default:
    // unpinModified.
    virtual void unpinModifiedAtLSN(uint8_t* record, const KomLSN& position);
    // Raises the owner's end of file to cover offset. Default: nothing.
    virtual void advanceEndOfFile(uint64_t offset);

    // The root table of the owner.
    virtual uint64_t getRoot(uint32_t slot) = 0;
    virtual void setRoot(uint32_t slot, uint64_t offset) = 0;
    virtual int commitHeader() = 0;
    // Space for one index block: the head of the available-index chain
    // (fromEnd false) or new space at the end of the file (fromEnd true).
    virtual int getIndexSpace(DbUser* user, uint32_t blockSize, DbRecordAddress& address,
                              bool& fromEnd) = 0;
    // Pushes a block on the available-index chain; previousHead receives the
    // link the block must carry. Called with the index-space lock held.
    virtual int freeIndexSpace(DbUser* user, const DbRecordAddress& address,
                               uint64_t& previousHead) = 0;
    virtual ThreadMutex__& indexSpaceMutex() = 0;
};

// The journal writers the tree uses (the auditor's index writers). Each
// writes one update record in the user's transaction and returns its LSN; a
// journal write that fails never returns (it ends the process).
class KOS_EXPORT BTreeJournal {
public:
    virtual ~BTreeJournal();
    // Subtype 19, flags redo and undo; image (may be null) is the second
    // data part (the entries of a move).
    virtual KomLSN auditIndexUpdate(DbUser* user, uint8_t kind, const DbRecordAddress& block,
                                    const uint8_t* body, uint32_t bodyLength, const uint8_t* image,
                                    uint32_t imageLength, bool sync) = 0;
    // Subtype 19, flags undo only: the allocate-block record.
    virtual KomLSN auditAllocateFailure(DbUser* user, uint8_t kind, const DbRecordAddress& block,
                                        const uint8_t* body, uint32_t bodyLength) = 0;
    // Subtype 18 with the chained LSN as undo LSN.
    virtual KomLSN auditIndexKeyOp(DbUser* user, uint8_t kind, const DbRecordAddress& root,
                                   const uint8_t* body, uint32_t bodyLength, const KomLSN& chained,
                                   uint8_t flags) = 0;
    // The file's avail-chain header fields (FileIndexOp data): subtype 35,
    // kind 144, address (file number, 0), flags redo and undo, not synced,
    // no chained LSN; and its compensation (prior LSN null). A journal that
    // keeps no file-level records (a test store's) inherits these, which
    // write nothing and return the null LSN.
    virtual KomLSN auditFileSpaceOp(DbUser* user, uint16_t fileNumber, const uint8_t* data,
                                    uint32_t length);
    virtual KomLSN auditFileSpaceCompensation(DbUser* user, const AuditRecord* undone,
                                              const uint8_t* data, uint32_t length);
    // A compensation record of subtype (18 or 19) for the undone index
    // record in the user's transaction: the undone record's kind, the file
    // address given, chained to prior; undo LSN = the undone record's undo
    // LSN, or its prior LSN when that is null. The default writes nothing
    // and returns the null LSN.
    virtual KomLSN auditIndexCompensation(DbUser* user, const AuditRecord* undone,
                                          uint8_t subtype, const DbRecordAddress& address,
                                          const uint8_t* body, uint32_t bodyLength,
                                          const KomLSN& prior, CompensationCallback callback,
                                          void* context);
};

// Block operation codes and key operation codes of the journal records.
enum BTreeBlockOp : uint32_t {
    BOP_NEW_ROOT = 1,
    BOP_NEW_BLOCK = 2,
    BOP_REMOVE = 3,
    BOP_APPEND = 4,
    BOP_INSERT = 5,
    BOP_REPLACE = 6,
    BOP_POP = 7,
    BOP_MOVE = 8,
    BOP_ALTER_LEFT_BLOCK = 9,
    BOP_DELETE_BLOCK = 10,
    BOP_DELETE_ROOT = 11,
    BOP_UNDELETE_BLOCK = 12,
    BOP_ALLOCATE_BLOCK = 13,
};
enum BTreeKeyOp : uint32_t { KOP_INSERT = 1, KOP_REMOVE = 2, KOP_REPLACE = 3 };
// Body offsets: BlockOp {u32 op, u32+u32 prior block LSN}, then per op.
namespace BlockOpOffset {
constexpr uint32_t Op = 0, LSNNumber = 4, LSNOffset = 8, Fields = 12;
// Ops 3-7: i32 position, entry. Op 6: i32 position, old entry, new entry.
constexpr uint32_t Position = 12, Entry = 16;
// Op 8.
constexpr uint32_t MovePosition = 12, MoveCount = 16, MoveDestFile = 20, MoveDestAddress = 22,
                   MoveDestLSN = 30, MoveEntries = 38;
// Op 9.
constexpr uint32_t OldLeftBlock = 12, NewLeftBlock = 20;
} // namespace BlockOpOffset
constexpr uint32_t BlockOpHeaderLength = 12;
constexpr uint32_t BlockOpLinkLength = 20; // ops 1, 2, 10-13
constexpr uint32_t AlterLeftBlockLength = 28;
constexpr uint32_t MoveOpHeaderLength = 38;

// ---- the tree ----------------------------------------------------------------------

// The tree over one index kind. Owned by its file (or owner); attached once
// the owner has its storage. Not copied.
class KOS_EXPORT BTreeBase {
public:
    static constexpr uint32_t MaxStackEntries = 64;

    BTreeBase(const IndexEntryKind& kind, const char* mutexName, uint32_t rootSlot);
    virtual ~BTreeBase();
    BTreeBase(const BTreeBase&) = delete;
    BTreeBase& operator=(const BTreeBase&) = delete;

    // Binds the tree to its storage and journal (journal may be null: never
    // journalled) and renames the mutex "%s_%03d". Block size 0 means 2048.
    // The load factor must leave a split point below maxEntries().
    void attach(BTreeStorage* storage, BTreeJournal* journal, uint32_t blockSize,
                uint32_t loadFactor);

    // entry: Size bytes, key in; 0 with the stored entry copied back, or 4.
    int atGet(DbUser* user, uint8_t* entry);
    // 0, or 3016 (3032 for kind 18) when the key exists.
    int atPut(DbUser* user, const uint8_t* entry, bool noJournal = false);
    // 0 with the removed entry copied back, or 4.
    int removeKey(DbUser* user, uint8_t* entry, bool noJournal = false);
    // The stored entry's data becomes entry's; its child is kept. 0 or 4.
    int replace(DbUser* user, const uint8_t* entry, bool noJournal = false);
    // Up to `wanted` keys >= the start entry's key, KeySize bytes each, into
    // keys; count receives how many; more is 1 when keys remain. 4: empty.
    int getList(DbUser* user, const uint8_t* startEntry, uint8_t* keys, uint32_t wanted,
                uint32_t& count, uint8_t& more);
    // The entry of the key, else the greatest below it; 4 (entry zeroed).
    int getAtOrBefore(DbUser* user, uint8_t* entry);
    // Counts the entries from resumeEntry on whose 16-bit class id (the
    // first two key bytes) equals matchClassId, visiting at most
    // blockBudget blocks; resumeEntry receives the last entry counted, and
    // a later call with it continues after it. more becomes 0 when the run
    // ended (another class or the end of the tree).
    int countRun(DbUser* user, uint8_t* resumeEntry, uint16_t matchClassId, uint32_t blockBudget,
                 uint32_t& count, uint8_t& more);
    // Walks the whole tree checking key order; texts to the thread's log.
    // cb(2, text) is called every 100 blocks; a zero answer stops with 3051.
    using ProgressCallback = int (*)(int field, const char* text);
    int verify(ProgressCallback cb, uint32_t& keyCount, uint32_t& errorCount);
    int dump();

    uint8_t kind() const { return _kind.kind; }
    uint32_t entrySize() const { return _kind.size; }
    uint32_t blockSize() const { return _blockSize; }
    uint32_t loadFactor() const { return _loadFactor; }
    uint32_t maxEntries() const { return (_blockSize - IndexBlockOverhead) / _kind.size; }
    uint16_t fileNumber() const { return _fileNumber; }
    uint32_t rootSlot() const { return _rootSlot; }
    uint64_t getRootOffset() const;
    const char* mutexName() const { return _mutex.name(); }
    bool getReplay() const { return _replay != 0; }
    void setReplay(bool on) { _replay = on ? 1 : 0; }

    // ---- Redo and undo of the tree's journal records (index_audit.cpp)
    // Redo of a block-operation record at lsn on the block at address (op:
    // the record's data, opLength its length). No tree mutex.
    int redoBlockOp(const KomLSN& lsn, const DbRecordAddress& address, const uint8_t* op,
                    uint32_t opLength);
    // The redo of ops 10 (delete block) and 12 (undelete block).
    int redoDeleteBlock(const KomLSN& lsn, const DbRecordAddress& address, uint64_t nextAvail);
    int redoUndeleteBlock(const KomLSN& lsn, const DbRecordAddress& address);
    // Undo of an update record of subtype 18 (logical) or 19 (physical)
    // with its compensation record, under the tree mutex. The record's
    // kind must be this tree's.
    int undoKeyOp(DbUser* user, const AuditRecord* record, const uint8_t* op, uint32_t opLength,
                  const KomLSN& chainLSN, CompensationCallback callback, void* context);
    int undoBlockOp(DbUser* user, const AuditRecord* record, const uint8_t* op, uint32_t opLength,
                    const KomLSN& chainLSN, CompensationCallback callback, void* context);

protected:
    struct StackLevel {
        DbRecordAddress address;
        int16_t position;
    };
    struct Stack {
        uint32_t entries = 0;
        StackLevel levels[MaxStackEntries];
        void push(const DbRecordAddress& a, int16_t p);
        StackLevel pop();
        StackLevel& top();
        StackLevel& at(uint32_t index);
        void clear() { entries = 0; }
        uint32_t size() const { return entries; }
    };
    // A pinned block with its address.
    struct Pinned {
        uint8_t* record = nullptr;
        DbRecordAddress address;
        IndexBlock block() const { return IndexBlock(record); }
    };

    bool auditing(DbUser* user) const;
    DbRecordAddress addressOf(uint64_t offset) const { return {_fileNumber, offset}; }
    int fetch(uint64_t offset, Pinned& p);
    int fetchForUpdate(uint64_t offset, Pinned& p);
    void release(Pinned& p);
    void releaseModified(Pinned& p);

    int search(uint8_t* entry, Stack& stack);
    // Block operations: each journals (when auditing), stamps the LSN, then
    // changes the block.
    KomLSN journal(DbUser* user, const Pinned& p, const uint8_t* body, uint32_t length,
                   const uint8_t* image = nullptr, uint32_t imageLength = 0, bool sync = false);
    void removeAt(DbUser* user, Pinned& p, uint32_t position);
    void append(DbUser* user, Pinned& p, const uint8_t* entry);
    void insertAt(DbUser* user, Pinned& p, uint32_t position, const uint8_t* entry);
    void replaceAt(DbUser* user, Pinned& p, uint32_t position, const uint8_t* entry);
    void moveEntries(DbUser* user, Pinned& source, uint32_t position, uint32_t count,
                     Pinned& destination);
    void setLeftBlock(DbUser* user, Pinned& p, uint64_t offset);
    int allocateBlock(DbUser* user, bool newRoot, uint64_t leftBlock, Pinned& p);
    int freeBlock(DbUser* user, Pinned& p);

    int insertWithSplits(DbUser* user, Stack& stack, uint8_t* entry);
    int insertInBlock(DbUser* user, Pinned& p, uint32_t position, uint8_t* entry, bool& split);
    int rebalance(DbUser* user, Pinned& parent, int k);
    void writeKeyOp(DbUser* user, uint32_t op, const uint8_t* entry, const KomLSN& chained);
    void logStack(const Stack& stack, int error);

    // In-order walk: one step on the stack top; visit returns false to stop.
    template <class Visit>
    int walkStep(Stack& stack, Visit&& visit, bool& stopped, uint32_t* blocks);
    int startWalk(uint8_t* entry, Stack& stack, bool& found);

    void lock() { _mutex.acquire(); }
    void unlock() { _mutex.relinquish(); }

    // index_audit.cpp
    struct Compensation;
    int redoWithLSNRule(const KomLSN& lsn, const DbRecordAddress& address, uint32_t op,
                        const uint8_t* body, uint32_t length);
    int redoMove(const KomLSN& lsn, const DbRecordAddress& address, const uint8_t* body,
                 uint32_t length);
    int undoBlockStep(DbUser* user, const AuditRecord* record, uint32_t op, const uint8_t* body,
                      uint32_t length, Compensation& comp);
    int undoMove(DbUser* user, const AuditRecord* record, const uint8_t* body, uint32_t length,
                 Compensation& comp);
    int undoNewBlock(DbUser* user, const AuditRecord* record, uint32_t op, Compensation& comp);
    KomLSN writeCompensation(DbUser* user, const AuditRecord* record, uint8_t subtype,
                             const DbRecordAddress& address, const uint8_t* body,
                             uint32_t bodyLength, Compensation& comp);
    int failCheck(const uint8_t* block, const char* condition, int check);
    int checkKeyOrder(const uint8_t* block, int check);

    const IndexEntryKind& _kind;
    BTreeStorage* _storage = nullptr;
    BTreeJournal* _journal = nullptr;
    ThreadMutex__ _mutex;
    char _baseName[16] = {};
    uint16_t _fileNumber = 0;
    uint32_t _rootSlot;
    uint32_t _blockSize = 2048;
    uint32_t _loadFactor = 95;
    uint8_t _replay = 0;
};

// The tree over one entry type (ObjectIndexEntry, SubObjectIndexEntry,
// FreeSpaceIndexEntry); adds nothing virtual.
template <class Entry> class BTree : public BTreeBase {
public:
    BTree(const char* mutexName, uint32_t rootSlot)
        : BTreeBase(Entry::descriptor(), mutexName, rootSlot) {}

    // getList appended to a key list (`entries` and a `keys` array, which
    // bounds max), each key read from its KeySize bytes by keyAt.
    template <class List, class KeyAt>
    int getKeyList(DbUser* user, const uint8_t* startEntry, uint32_t max, List& list, uint8_t& more,
                   KeyAt keyAt) {
        constexpr uint32_t Capacity = sizeof(List::keys) / sizeof(List::keys[0]);
        uint8_t keys[Capacity * Entry::KeySize];
        uint32_t count = 0;
        int rc = getList(user, startEntry, keys, max, count, more);
        for (uint32_t i = 0; i < count; ++i) {
            KOS_ASSERT(list.entries < Capacity);
            list.keys[list.entries++] = keyAt(keys + i * Entry::KeySize);
        }
        return rc;
    }
};

using ObjectIndexTree = BTree<ObjectIndexEntry>;
using SubObjectIndexTree = BTree<SubObjectIndexEntry>;
using FreeSpaceIndexTree = BTree<FreeSpaceIndexEntry>;

// ---- bindings to a database file ------------------------------------------------------

// The storage of a database file's trees: blocks through the file's page
// cache, roots in the file header, index space from the file's
// available-index chain (last in, first out) or its end. The file and the
// cache are not owned and must outlive the storage; the file is attached to
// the cache.
class KOS_EXPORT FileBTreeStorage : public BTreeStorage {
public:
    FileBTreeStorage(IndexedFile* file, CacheMgr* cache) : _file(file), _cache(cache) {}

    uint16_t fileNumber() const override;
    const char* fileName() const override;
    DbMsgLog& log() override;
    int getRecord(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                  uint8_t*& record) override;
    int getRecordForUpdate(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                           uint8_t*& record) override;
    int createRecord(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                     uint8_t*& record) override;
    int allocateRecord(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                       uint8_t*& record) override;
    void unpinRecord(uint8_t* record) override;
    void unpinModified(uint8_t* record) override;
    int getRecordUnchecked(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                           uint8_t*& record) override;
    void unpinModifiedAtLSN(uint8_t* record, const KomLSN& position) override;
    void advanceEndOfFile(uint64_t offset) override;
    uint64_t getRoot(uint32_t slot) override;
    void setRoot(uint32_t slot, uint64_t offset) override;
    int commitHeader() override;
    // The file's IndexedFile::getIndexSpace and freeIndexSpace: the avail
    // chain with its journalled header fields.
    int getIndexSpace(DbUser* user, uint32_t blockSize, DbRecordAddress& address,
                      bool& fromEnd) override;
    int freeIndexSpace(DbUser* user, const DbRecordAddress& address,
                       uint64_t& previousHead) override;
    ThreadMutex__& indexSpaceMutex() override;

private:
    IndexedFile* _file;
    CacheMgr* _cache;
};

// The journal of a database file's trees: the auditor's index writers, in
// the user's current transaction. Not owned.
class KOS_EXPORT AuditorBTreeJournal : public BTreeJournal {
public:
    explicit AuditorBTreeJournal(Auditor* auditor) : _auditor(auditor) {}

    KomLSN auditIndexUpdate(DbUser* user, uint8_t kind, const DbRecordAddress& block,
                            const uint8_t* body, uint32_t bodyLength, const uint8_t* image,
                            uint32_t imageLength, bool sync) override;
    KomLSN auditAllocateFailure(DbUser* user, uint8_t kind, const DbRecordAddress& block,
                                const uint8_t* body, uint32_t bodyLength) override;
    KomLSN auditIndexKeyOp(DbUser* user, uint8_t kind, const DbRecordAddress& root,
                           const uint8_t* body, uint32_t bodyLength, const KomLSN& chained,
                           uint8_t flags) override;
    KomLSN auditFileSpaceOp(DbUser* user, uint16_t fileNumber, const uint8_t* data,
                            uint32_t length) override;
    KomLSN auditFileSpaceCompensation(DbUser* user, const AuditRecord* undone,
                                      const uint8_t* data, uint32_t length) override;
    KomLSN auditIndexCompensation(DbUser* user, const AuditRecord* undone, uint8_t subtype,
                                  const DbRecordAddress& address, const uint8_t* body,
                                  uint32_t bodyLength, const KomLSN& prior,
                                  CompensationCallback callback, void* context) override;

private:
    Auditor* _auditor;
};

} // namespace zev
