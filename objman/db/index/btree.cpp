// The B-tree of the database's indexes: search, insertion with splits,
// removal with rebalancing, replacement, walks, and the journalling of every
// block change.
#include "index/btree.h"

#include <cinttypes>
#include <cstdio>

#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "cache/cache_mgr.h"
#include "db_errors.h"
#include "dsk_object_id.h"
#include "files/indexed_file.h"
#include "index/index_diagnostics.h"
#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "journal/transaction_table.h"
#include "kos_assert.h"
#include "oid_formatter.h"

namespace zev {

namespace {

constexpr int ErrNotFound = 4;
constexpr uint8_t VersionIndexKind = 18;
constexpr uint32_t MaxEntrySize = 64;
constexpr const char* SourceName = "objman/db/include/btree";

// Broken invariants of the tree logic name their condition text as given.
#define BTREE_CHECK(msg, expr, text)                                                               \
    ((expr) ? (void)0 : kosAssertFail(msg, text, KELP_MODULE, SourceName, __LINE__))
#define BTREE_PRECONDITION(expr, text) BTREE_CHECK("Precondition contract violated", expr, text)
#define BTREE_ASSERT(expr, text) BTREE_CHECK("Assertion failed", expr, text)

int cmp(uint64_t a, uint64_t b) {
    return a == b ? 0 : (a < b ? -1 : 1);
}

} // namespace

// ---- block ----------------------------------------------------------------------

void IndexBlock::makeAvail(uint64_t next) {
    uint32_t len = length();
    _p[IndexBlockOffset::Type] = uint8_t(DbRecordType::AvailIndexSpace);
    _p[len - 5] = uint8_t(DbRecordType::AvailIndexSpace);
    le::putU32(_p + len - 4, len);
    le::putU64(_p + IndexBlockOffset::NextAvail, next);
    le::putU32(_p + IndexBlockOffset::AuditOffset, 0);
}

// ---- entry kinds ----------------------------------------------------------------

int ObjectIndexEntry::keyCompare(const uint8_t* a, const uint8_t* b) {
    return compareShortOids({le::getU16(a), le::getU32(a + 2)}, {le::getU16(b), le::getU32(b + 2)});
}

void ObjectIndexEntry::formatKey(const uint8_t* e, char* out, uint32_t outSize) {
    OidFormatter f;
    const ShortDskObjectId oid{le::getU16(e), le::getU32(e + 2)};
    std::snprintf(out, outSize, "%s", f.formatOid(oid));
}

const IndexEntryKind& ObjectIndexEntry::descriptor() {
    static const IndexEntryKind d{Kind, Size, KeySize, &keyCompare, &formatKey};
    return d;
}

void ObjectIndexEntry::make(uint8_t* out, uint16_t classId, uint32_t instId, uint64_t offset) {
    std::memset(out, 0, Size);
    le::putU16(out, classId);
    le::putU32(out + 2, instId);
    le::putU64(out + DataOffset, offset);
}

int SubObjectIndexEntry::keyCompare(const uint8_t* a, const uint8_t* b) {
    return compareOidKeys(le::getOidKey(a), le::getOidKey(b));
}

void SubObjectIndexEntry::formatKey(const uint8_t* e, char* out, uint32_t outSize) {
    OidFormatter f;
    std::snprintf(out, outSize, "%s", f.formatOid(le::getOidKey(e)));
}

const IndexEntryKind& SubObjectIndexEntry::descriptor() {
    static const IndexEntryKind d{Kind, Size, KeySize, &keyCompare, &formatKey};
    return d;
}

void SubObjectIndexEntry::make(uint8_t* out, uint16_t classId, uint32_t instId, uint16_t parClassId,
                               uint8_t subLevel, uint8_t subId, uint64_t offset) {
    std::memset(out, 0, Size);
    le::putOidKey(out, OidKey{classId, instId, parClassId, subLevel, subId});
    le::putU64(out + DataOffset, offset);
}

int FreeSpaceIndexEntry::keyCompare(const uint8_t* a, const uint8_t* b) {
    if (int c = cmp(le::getU32(a), le::getU32(b))) return c;
    return cmp(le::getU64(a + 4), le::getU64(b + 4));
}

void FreeSpaceIndexEntry::formatKey(const uint8_t* e, char* out, uint32_t outSize) {
    std::snprintf(out, outSize, "[%u,%" PRIu64 "]", unsigned(le::getU32(e)), le::getU64(e + 4));
}

const IndexEntryKind& FreeSpaceIndexEntry::descriptor() {
    static const IndexEntryKind d{Kind, Size, KeySize, &keyCompare, &formatKey};
    return d;
}

void FreeSpaceIndexEntry::make(uint8_t* out, uint32_t length, uint64_t offset) {
    std::memset(out, 0, Size);
    le::putU32(out, length);
    le::putU64(out + 4, offset);
}

BTreeStorage::~BTreeStorage() = default;
BTreeJournal::~BTreeJournal() = default;

// ---- stack ------------------------------------------------------------------------

void BTreeBase::Stack::push(const DbRecordAddress& a, int16_t p) {
    BTREE_PRECONDITION(entries < MaxStackEntries, "entries < MaxStackEntries");
    levels[entries++] = StackLevel{a, p};
}

BTreeBase::StackLevel BTreeBase::Stack::pop() {
    BTREE_PRECONDITION(entries > 0, "entries > 0");
    return levels[--entries];
}

BTreeBase::StackLevel& BTreeBase::Stack::top() {
    BTREE_PRECONDITION(entries > 0, "entries > 0");
    return levels[entries - 1];
}

BTreeBase::StackLevel& BTreeBase::Stack::at(uint32_t index) {
    BTREE_PRECONDITION(index < entries, "index < entries");
    return levels[index];
}

// ---- the tree -----------------------------------------------------------------------

BTreeBase::BTreeBase(const IndexEntryKind& kind, const char* mutexName, uint32_t rootSlot)
    : _kind(kind), _mutex(mutexName), _rootSlot(rootSlot) {
    KOS_PRECONDITION(kind.size <= MaxEntrySize && kind.size > kind.keySize);
    std::snprintf(_baseName, sizeof _baseName, "%s", mutexName);
}

BTreeBase::~BTreeBase() = default;

void BTreeBase::attach(BTreeStorage* storage, BTreeJournal* journal, uint32_t blockSize,
                       uint32_t loadFactor) {
    _storage = storage;
    _journal = journal;
    _blockSize = blockSize == 0 ? 2048 : blockSize;
    _loadFactor = loadFactor;
    _fileNumber = storage->fileNumber();
    KOS_PRECONDITION(maxEntries() >= 4);
    KOS_PRECONDITION(maxEntries() * _loadFactor / 100 < maxEntries() &&
                     maxEntries() * _loadFactor / 100 >= 1);
    char name[32];
    std::snprintf(name, sizeof name, "%s_%03u", _baseName, unsigned(_fileNumber));
    _mutex.setName(name);
}

uint64_t BTreeBase::getRootOffset() const {
    return _storage->getRoot(_rootSlot);
}

bool BTreeBase::auditing(DbUser* user) const {
    return _journal != nullptr && user != nullptr && user->getFlag(DbUser::Audit);
}

int BTreeBase::fetch(uint64_t offset, Pinned& p) {
    p.address = addressOf(offset);
    return _storage->getRecord(_kind.kind, p.address, _blockSize, p.record);
}

int BTreeBase::fetchForUpdate(uint64_t offset, Pinned& p) {
    p.address = addressOf(offset);
    return _storage->getRecordForUpdate(_kind.kind, p.address, _blockSize, p.record);
}

void BTreeBase::release(Pinned& p) {
    if (p.record) _storage->unpinRecord(p.record);
    p.record = nullptr;
}

void BTreeBase::releaseModified(Pinned& p) {
    if (p.record) _storage->unpinModified(p.record);
    p.record = nullptr;
}

// ---- search ---------------------------------------------------------------------------

int BTreeBase::search(uint8_t* entry, Stack& stack) {
    const uint32_t E = _kind.size;
    stack.clear();
    uint64_t offset = getRootOffset();
    if (offset == 0) return ErrNotFound;
    stack.push(addressOf(offset), -1);
    for (;;) {
        Pinned p;
        if (int rc = fetch(offset, p)) return rc;
        IndexBlock b = p.block();
        int lo = 0, hi = b.entries() - 1, mid = 0;
        while (lo <= hi) {
            mid = (lo + hi) / 2;
            int c = _kind.keyCompare(entry, b.entry(mid, E));
            if (c <= 0) hi = mid - 1;
            if (c >= 0) lo = mid + 1;
        }
        if (lo - hi > 1) {
            std::memcpy(entry, b.entry(mid, E), E);
            stack.top().position = int16_t(mid);
            release(p);
            return 0;
        }
        stack.top().position = int16_t(hi);
        uint64_t child = hi < 0 ? b.leftBlock() : entryChild(b.entry(hi, E), E);
        release(p);
        if (child == 0) return ErrNotFound;
        stack.push(addressOf(child), -1);
        offset = child;
    }
}

// ---- block operations ----------------------------------------------------------------

namespace {

void putBlockOpHeader(uint8_t* body, uint32_t op, const KomLSN& prior) {
    le::putU32(body + BlockOpOffset::Op, op);
    le::putU32(body + BlockOpOffset::LSNNumber, prior.number);
    le::putU32(body + BlockOpOffset::LSNOffset, prior.offset);
}

} // namespace

KomLSN BTreeBase::journal(DbUser* user, const Pinned& p, const uint8_t* body, uint32_t length,
                          const uint8_t* image, uint32_t imageLength, bool sync) {
    KomLSN lsn = _journal->auditIndexUpdate(user, _kind.kind, p.address, body, length, image,
                                            imageLength, sync);
    p.block().setBlockLSN(lsn);
    return lsn;
}

void BTreeBase::removeAt(DbUser* user, Pinned& p, uint32_t position) {
    const uint32_t E = _kind.size;
    IndexBlock b = p.block();
    BTREE_PRECONDITION(int(position) < b.entries(), "(int)position < header.entries");
    if (auditing(user)) {
        uint8_t body[BlockOpOffset::Entry + MaxEntrySize];
        putBlockOpHeader(body, BOP_REMOVE, b.blockLSN());
        le::putU32(body + BlockOpOffset::Position, position);
        std::memcpy(body + BlockOpOffset::Entry, b.entry(position, E), E);
        journal(user, p, body, BlockOpOffset::Entry + E);
    }
    uint32_t n = uint32_t(b.entries());
    std::memmove(b.entry(position, E), b.entry(position + 1, E), (n - position - 1) * E);
    b.setEntries(int16_t(n - 1));
}

void BTreeBase::append(DbUser* user, Pinned& p, const uint8_t* entry) {
    const uint32_t E = _kind.size;
    IndexBlock b = p.block();
    BTREE_PRECONDITION(uint32_t(b.entries()) < maxEntries(),
                       "(unsigned)header.entries < maxEntries()");
    if (auditing(user)) {
        uint8_t body[BlockOpOffset::Entry + MaxEntrySize];
        putBlockOpHeader(body, BOP_APPEND, b.blockLSN());
        le::putU32(body + BlockOpOffset::Position, uint32_t(b.entries() + 1));
        std::memcpy(body + BlockOpOffset::Entry, entry, E);
        journal(user, p, body, BlockOpOffset::Entry + E);
    }
    std::memcpy(b.entry(uint32_t(b.entries()), E), entry, E);
    b.setEntries(int16_t(b.entries() + 1));
}

void BTreeBase::insertAt(DbUser* user, Pinned& p, uint32_t position, const uint8_t* entry) {
    const uint32_t E = _kind.size;
    IndexBlock b = p.block();
    BTREE_PRECONDITION(position <= uint32_t(b.entries()), "position <= (unsigned)header.entries");
    BTREE_PRECONDITION(uint32_t(b.entries()) < maxEntries(),
                       "(unsigned)header.entries < maxEntries()");
    if (auditing(user)) {
        uint8_t body[BlockOpOffset::Entry + MaxEntrySize];
        putBlockOpHeader(body, BOP_INSERT, b.blockLSN());
        le::putU32(body + BlockOpOffset::Position, position);
        std::memcpy(body + BlockOpOffset::Entry, entry, E);
        journal(user, p, body, BlockOpOffset::Entry + E);
    }
    uint32_t n = uint32_t(b.entries());
    std::memmove(b.entry(position + 1, E), b.entry(position, E), (n - position) * E);
    std::memcpy(b.entry(position, E), entry, E);
    b.setEntries(int16_t(n + 1));
}

void BTreeBase::replaceAt(DbUser* user, Pinned& p, uint32_t position, const uint8_t* entry) {
    const uint32_t E = _kind.size;
    IndexBlock b = p.block();
    // Replacing the slot just past the last entry is allowed by the
    // contract, but no caller does it.
    BTREE_PRECONDITION(int(position) <= b.entries(), "(int)position <= header.entries");
    if (auditing(user)) {
        uint8_t body[BlockOpOffset::Entry + 2 * MaxEntrySize];
        putBlockOpHeader(body, BOP_REPLACE, b.blockLSN());
        le::putU32(body + BlockOpOffset::Position, position);
        std::memcpy(body + BlockOpOffset::Entry, b.entry(position, E), E);
        std::memcpy(body + BlockOpOffset::Entry + E, entry, E);
        journal(user, p, body, BlockOpOffset::Entry + 2 * E);
    }
    std::memcpy(b.entry(position, E), entry, E);
}

void BTreeBase::moveEntries(DbUser* user, Pinned& source, uint32_t position, uint32_t count,
                            Pinned& destination) {
    const uint32_t E = _kind.size;
    IndexBlock s = source.block();
    IndexBlock d = destination.block();
    BTREE_PRECONDITION(s.entries() >= int16_t(count), "header.entries >= (Int16)count");
    BTREE_PRECONDITION(position + count == uint32_t(s.entries()),
                       "position + count == (unsigned)pSource->header.entries");
    BTREE_PRECONDITION(uint32_t(d.entries()) + count <= maxEntries(),
                       "(unsigned)header.entries < maxEntries()");
    if (auditing(user)) {
        uint8_t body[MoveOpHeaderLength];
        putBlockOpHeader(body, BOP_MOVE, s.blockLSN());
        le::putU32(body + BlockOpOffset::MovePosition, position);
        le::putU32(body + BlockOpOffset::MoveCount, count);
        le::putU16(body + BlockOpOffset::MoveDestFile, destination.address.fileNumber);
        le::putU64(body + BlockOpOffset::MoveDestAddress, destination.address.offset);
        KomLSN destLSN = d.blockLSN();
        le::putU32(body + BlockOpOffset::MoveDestLSN, destLSN.number);
        le::putU32(body + BlockOpOffset::MoveDestLSN + 4, destLSN.offset);
        KomLSN lsn =
            journal(user, source, body, MoveOpHeaderLength, s.entry(position, E), count * E);
        d.setBlockLSN(lsn);
    }
    std::memcpy(d.entry(uint32_t(d.entries()), E), s.entry(position, E), count * E);
    d.setEntries(int16_t(d.entries() + count));
    s.setEntries(int16_t(s.entries() - count));
}

void BTreeBase::setLeftBlock(DbUser* user, Pinned& p, uint64_t offset) {
    IndexBlock b = p.block();
    if (b.leftBlock() == offset) return;
    if (auditing(user)) {
        uint8_t body[AlterLeftBlockLength];
        putBlockOpHeader(body, BOP_ALTER_LEFT_BLOCK, b.blockLSN());
        le::putU64(body + BlockOpOffset::OldLeftBlock, b.leftBlock());
        le::putU64(body + BlockOpOffset::NewLeftBlock, offset);
        journal(user, p, body, AlterLeftBlockLength);
    }
    b.setLeftBlockField(offset);
}

int BTreeBase::allocateBlock(DbUser* user, bool newRoot, uint64_t leftBlock, Pinned& p) {
    DbRecordAddress address;
    bool fromEnd = false;
    if (int rc = _storage->getIndexSpace(user, _blockSize, address, fromEnd)) return rc;
    address.fileNumber = _fileNumber;
    p.address = address;
    int rc = fromEnd ? _storage->allocateRecord(_kind.kind, address, _blockSize, p.record)
                     : _storage->createRecord(_kind.kind, address, _blockSize, p.record);
    if (rc) {
        p.record = nullptr;
        if (fromEnd && auditing(user)) {
            // Lets the rollback give the space taken at the end back.
            uint8_t body[BlockOpLinkLength] = {};
            le::putU32(body + BlockOpOffset::Op, BOP_ALLOCATE_BLOCK);
            _journal->auditAllocateFailure(user, _kind.kind, address, body, BlockOpLinkLength);
        }
        return rc;
    }
    IndexBlock b = p.block();
    if (auditing(user)) {
        uint8_t body[BlockOpLinkLength];
        putBlockOpHeader(body, newRoot ? BOP_NEW_ROOT : BOP_NEW_BLOCK, KomLSN::null());
        le::putU64(body + BlockOpOffset::Fields, leftBlock);
        journal(user, p, body, BlockOpLinkLength, nullptr, 0, newRoot);
    } else {
        b.setBlockLSN(KomLSN::null());
    }
    b.setEntries(0);
    b.setLeftBlockField(leftBlock);
    return 0;
}

int BTreeBase::freeBlock(DbUser* user, Pinned& p) {
    ThreadMutex__& spaceMutex = _storage->indexSpaceMutex();
    spaceMutex.acquire();
    uint64_t next = 0;
    int rc = _storage->freeIndexSpace(user, p.address, next);
    if (rc == 0) {
        IndexBlock b = p.block();
        if (auditing(user)) {
            uint8_t body[BlockOpLinkLength];
            putBlockOpHeader(body, BOP_DELETE_BLOCK, b.blockLSN());
            le::putU64(body + BlockOpOffset::Fields, next);
            // Available space carries no LSN: the record's is not stored.
            _journal->auditIndexUpdate(user, _kind.kind, p.address, body, BlockOpLinkLength,
                                       nullptr, 0, false);
        }
        b.makeAvail(next);
    }
    spaceMutex.relinquish();
    return rc;
}

void BTreeBase::writeKeyOp(DbUser* user, uint32_t op, const uint8_t* entry, const KomLSN& chained) {
    uint8_t body[4 + MaxEntrySize];
    le::putU32(body, op);
    std::memcpy(body + 4, entry, _kind.size);
    uint8_t flags = _kind.kind == VersionIndexKind ? uint8_t(AUDIT_UNDO | AUDIT_INDEX_REQUEST)
                                                   : uint8_t(AUDIT_UNDO);
    _journal->auditIndexKeyOp(user, _kind.kind, addressOf(getRootOffset()), body, 4 + _kind.size,
                              chained, flags);
}

void BTreeBase::logStack(const Stack& stack, int error) {
    DbMsgLog& log = _storage->log();
    log.logMessage("btree op @(%d)", 1234);
    log.logMessage("Btree History stack dump:");
    for (int i = int(stack.entries) - 1; i >= 0; --i)
        log.logMessage("[%d]: index=%d, offset=%" PRIu64, i, int(stack.levels[i].position),
                       stack.levels[i].address.offset);
    (void)error;
}

// ---- keyed operations -------------------------------------------------------------------

int BTreeBase::atGet(DbUser*, uint8_t* entry) {
    lock();
    Stack stack;
    int rc = search(entry, stack);
    unlock();
    return rc;
}

int BTreeBase::atPut(DbUser* user, const uint8_t* entry, bool noJournal) {
    const uint32_t E = _kind.size;
    lock();
    bool keyOp = auditing(user) && !noJournal;
    KomLSN chained = keyOp ? user->getLastTransLSN() : KomLSN::null();
    if (getRootOffset() == 0) {
        Pinned root;
        if (int rc = allocateBlock(user, true, 0, root)) {
            unlock();
            return rc;
        }
        uint64_t offset = root.address.offset;
        releaseModified(root);
        _storage->setRoot(_rootSlot, offset);
        if (int rc = _storage->commitHeader()) {
            unlock();
            return rc;
        }
    }
    uint8_t copy[MaxEntrySize];
    std::memcpy(copy, entry, E);
    Stack stack;
    int rc = search(copy, stack);
    if (rc == 0) {
        unlock();
        return _kind.kind == VersionIndexKind ? DB_ERR_VERSION_ENTRY_EXISTS : DB_ERR_ENTRY_EXISTS;
    }
    if (rc != ErrNotFound) {
        unlock();
        return rc;
    }
    std::memcpy(copy, entry, E);
    setEntryChild(copy, E, 0);
    Stack history = stack;
    rc = insertWithSplits(user, stack, copy);
    if (rc) {
        logStack(history, rc);
        unlock();
        return rc;
    }
    if (keyOp) writeKeyOp(user, KOP_INSERT, entry, chained);
    unlock();
    return 0;
}

int BTreeBase::insertWithSplits(DbUser* user, Stack& stack, uint8_t* entry) {
    bool split = false;
    while (stack.size() > 0) {
        StackLevel level = stack.pop();
        Pinned p;
        if (int rc = fetchForUpdate(level.address.offset, p)) return rc;
        int rc = insertInBlock(user, p, uint32_t(level.position + 1), entry, split);
        releaseModified(p);
        if (rc) return rc;
        if (!split) return 0;
    }
    // The root itself split: grow the tree under the same root address.
    Pinned root;
    if (int rc = fetchForUpdate(getRootOffset(), root)) return rc;
    Pinned fresh;
    if (int rc = allocateBlock(user, false, root.block().leftBlock(), fresh)) {
        release(root);
        return rc;
    }
    moveEntries(user, root, 0, uint32_t(root.block().entries()), fresh);
    uint64_t freshOffset = fresh.address.offset;
    releaseModified(fresh);
    setLeftBlock(user, root, freshOffset);
    append(user, root, entry);
    releaseModified(root);
    return 0;
}

int BTreeBase::insertInBlock(DbUser* user, Pinned& p, uint32_t position, uint8_t* entry,
                             bool& split) {
    const uint32_t E = _kind.size;
    split = false;
    insertAt(user, p, position, entry);
    IndexBlock b = p.block();
    if (uint32_t(b.entries()) != maxEntries()) return 0;
    uint32_t c = maxEntries() * _loadFactor / 100;
    BTREE_PRECONDITION(c < uint32_t(b.entries()), "c < header.entries");
    uint8_t separator[MaxEntrySize];
    std::memcpy(separator, b.entry(c, E), E);
    Pinned fresh;
    if (int rc = allocateBlock(user, false, entryChild(separator, E), fresh)) return rc;
    setEntryChild(separator, E, fresh.address.offset);
    moveEntries(user, p, c + 1, uint32_t(b.entries()) - c - 1, fresh);
    releaseModified(fresh);
    removeAt(user, p, c);
    std::memcpy(entry, separator, E);
    split = true;
    return 0;
}

int BTreeBase::removeKey(DbUser* user, uint8_t* entry, bool noJournal) {
    const uint32_t E = _kind.size;
    const uint32_t half = maxEntries() / 2;
    lock();
    if (getRootOffset() == 0) {
        unlock();
        return ErrNotFound;
    }
    Stack stack;
    int rc = search(entry, stack);
    if (rc) {
        unlock();
        return rc;
    }
    bool keyOp = auditing(user) && !noJournal;
    KomLSN chained = keyOp ? user->getLastTransLSN() : KomLSN::null();

    Pinned current;
    {
        StackLevel found = stack.top();
        Pinned b;
        if ((rc = fetchForUpdate(found.address.offset, b))) {
            unlock();
            return rc;
        }
        uint32_t p = uint32_t(found.position);
        uint64_t child = entryChild(entry, E);
        if (child != 0) {
            // A branch entry: its in-order successor takes its place.
            stack.push(addressOf(child), -1);
            uint64_t offset = child;
            for (;;) {
                Pinned probe;
                if ((rc = fetch(offset, probe))) {
                    releaseModified(b);
                    unlock();
                    return rc;
                }
                uint64_t left = probe.block().leftBlock();
                release(probe);
                if (left == 0) break;
                stack.push(addressOf(left), -1);
                offset = left;
            }
            Pinned leaf;
            if ((rc = fetchForUpdate(offset, leaf))) {
                releaseModified(b);
                unlock();
                return rc;
            }
            BTREE_ASSERT(leaf.block().entries() > 0, "header.entries > 0");
            uint8_t successor[MaxEntrySize];
            std::memcpy(successor, leaf.block().entry(0, E), E);
            setEntryChild(successor, E, child);
            replaceAt(user, b, p, successor);
            releaseModified(b);
            stack.pop();
            removeAt(user, leaf, 0);
            current = leaf;
        } else {
            stack.pop();
            removeAt(user, b, p);
            current = b;
        }
    }

    const uint64_t rootOffset = getRootOffset();
    if (current.address.offset != rootOffset) {
        while (stack.size() > 0 && uint32_t(current.block().entries()) < half - 1) {
            releaseModified(current);
            StackLevel parentLevel = stack.top();
            Pinned parent;
            if ((rc = fetchForUpdate(parentLevel.address.offset, parent))) {
                unlock();
                return rc;
            }
            rc = rebalance(user, parent, parentLevel.position);
            stack.pop();
            current = parent;
            if (rc) {
                releaseModified(current);
                unlock();
                return rc;
            }
        }
        if (stack.size() == 0) {
            BTREE_ASSERT(current.address.offset == rootOffset,
                         "aBlockAddr.offset == _getRootOffset()");
            IndexBlock root = current.block();
            if (root.entries() == 0 && root.leftBlock() != 0) {
                // Root collapse: the only child's contents come back into the root.
                Pinned c;
                if ((rc = fetchForUpdate(root.leftBlock(), c))) {
                    releaseModified(current);
                    unlock();
                    return rc;
                }
                moveEntries(user, c, 0, uint32_t(c.block().entries()), current);
                setLeftBlock(user, current, c.block().leftBlock());
                rc = freeBlock(user, c);
                releaseModified(c);
                if (rc) {
                    releaseModified(current);
                    unlock();
                    return rc;
                }
            }
        }
    }
    if (keyOp) writeKeyOp(user, KOP_REMOVE, entry, chained);
    releaseModified(current);
    unlock();
    return 0;
}

int BTreeBase::rebalance(DbUser* user, Pinned& parent, int k) {
    const uint32_t E = _kind.size;
    const uint32_t half = maxEntries() / 2;
    IndexBlock P = parent.block();
    auto childAt = [&](int i) { return i < 0 ? P.leftBlock() : entryChild(P.entry(i, E), E); };
    int rc = 0;
    uint8_t s[MaxEntrySize];
    if (k < P.entries() - 1) {
        Pinned r, c;
        if ((rc = fetchForUpdate(childAt(k + 1), r))) return rc;
        if ((rc = fetchForUpdate(childAt(k), c))) {
            release(r);
            return rc;
        }
        std::memcpy(s, P.entry(k + 1, E), E);
        setEntryChild(s, E, r.block().leftBlock());
        append(user, c, s);
        if (uint32_t(r.block().entries()) < half) {
            removeAt(user, parent, uint32_t(k + 1));
            moveEntries(user, r, 0, uint32_t(r.block().entries()), c);
            rc = freeBlock(user, r);
        } else {
            uint8_t sep[MaxEntrySize];
            std::memcpy(sep, r.block().entry(0, E), E);
            setEntryChild(sep, E, r.address.offset);
            replaceAt(user, parent, uint32_t(k + 1), sep);
            uint64_t remembered = entryChild(r.block().entry(0, E), E);
            removeAt(user, r, 0);
            setLeftBlock(user, r, remembered);
        }
        releaseModified(r);
        releaseModified(c);
    } else {
        Pinned l, c;
        if ((rc = fetchForUpdate(childAt(k - 1), l))) return rc;
        if ((rc = fetchForUpdate(childAt(k), c))) {
            release(l);
            return rc;
        }
        std::memcpy(s, P.entry(k, E), E);
        setEntryChild(s, E, c.block().leftBlock());
        if (uint32_t(l.block().entries()) < half) {
            append(user, l, s);
            removeAt(user, parent, uint32_t(k));
            moveEntries(user, c, 0, uint32_t(c.block().entries()), l);
            rc = freeBlock(user, c);
        } else {
            insertAt(user, c, 0, s);
            uint32_t last = uint32_t(l.block().entries()) - 1;
            uint8_t sep[MaxEntrySize];
            std::memcpy(sep, l.block().entry(last, E), E);
            uint64_t lastChild = entryChild(sep, E);
            setEntryChild(sep, E, c.address.offset);
            replaceAt(user, parent, uint32_t(k), sep);
            setLeftBlock(user, c, lastChild);
            removeAt(user, l, last);
        }
        releaseModified(l);
        releaseModified(c);
    }
    return rc;
}

int BTreeBase::replace(DbUser* user, const uint8_t* entry, bool noJournal) {
    const uint32_t E = _kind.size;
    lock();
    if (getRootOffset() == 0) {
        unlock();
        return ErrNotFound;
    }
    bool keyOp = auditing(user) && !noJournal;
    KomLSN chained = keyOp ? user->getLastTransLSN() : KomLSN::null();
    uint8_t stored[MaxEntrySize];
    std::memcpy(stored, entry, E);
    Stack stack;
    int rc = search(stored, stack);
    if (rc) {
        unlock();
        return rc;
    }
    Pinned p;
    if ((rc = fetchForUpdate(stack.top().address.offset, p))) {
        unlock();
        return rc;
    }
    uint8_t fresh[MaxEntrySize];
    std::memcpy(fresh, entry, E);
    setEntryChild(fresh, E, entryChild(stored, E));
    replaceAt(user, p, uint32_t(stack.top().position), fresh);
    releaseModified(p);
    if (keyOp) writeKeyOp(user, KOP_REPLACE, stored, chained);
    unlock();
    return 0;
}

// ---- walks ---------------------------------------------------------------------------------

int BTreeBase::startWalk(uint8_t* entry, Stack& stack, bool& found) {
    int rc = search(entry, stack);
    if (stack.size() == 0) return ErrNotFound;
    if (rc != 0 && rc != ErrNotFound) return rc;
    found = rc == 0;
    uint32_t last = stack.size() - 1;
    for (uint32_t i = 0; i < stack.size(); ++i)
        if (!(found && i == last)) stack.at(i).position = int16_t(stack.at(i).position + 1);
    return 0;
}

template <class Visit>
int BTreeBase::walkStep(Stack& stack, Visit&& visit, bool& stopped, uint32_t* blocks) {
    const uint32_t E = _kind.size;
    StackLevel& level = stack.top();
    Pinned p;
    if (int rc = fetch(level.address.offset, p)) return rc;
    IndexBlock b = p.block();
    if (level.position < 0) {
        level.position = 0;
        if (b.leftBlock() != 0) {
            uint64_t left = b.leftBlock();
            release(p);
            stack.push(addressOf(left), -1);
            if (blocks) ++*blocks;
            return 0;
        }
    }
    for (int i = level.position; i < b.entries(); ++i) {
        const uint8_t* e = b.entry(uint32_t(i), E);
        if (!visit(e, level.address.offset, uint32_t(i))) {
            stopped = true;
            release(p);
            return 0;
        }
        uint64_t child = entryChild(e, E);
        if (child != 0) {
            level.position = int16_t(i + 1);
            release(p);
            stack.push(addressOf(child), -1);
            if (blocks) ++*blocks;
            return 0;
        }
    }
    release(p);
    stack.pop();
    return 0;
}

int BTreeBase::getList(DbUser*, const uint8_t* startEntry, uint8_t* keys, uint32_t wanted,
                       uint32_t& count, uint8_t& more) {
    const uint32_t K = _kind.keySize;
    count = 0;
    more = 0;
    lock();
    uint8_t start[MaxEntrySize];
    std::memcpy(start, startEntry, _kind.size);
    Stack stack;
    bool found = false;
    int rc = startWalk(start, stack, found);
    bool stopped = false;
    auto visit = [&](const uint8_t* e, uint64_t, uint32_t) {
        if (count >= wanted) {
            more = 1;
            return false;
        }
        std::memcpy(keys + count * K, e, K);
        ++count;
        return true;
    };
    while (rc == 0 && !stopped && stack.size() > 0)
        rc = walkStep(stack, visit, stopped, nullptr);
    unlock();
    return rc;
}

int BTreeBase::getAtOrBefore(DbUser*, uint8_t* entry) {
    const uint32_t E = _kind.size;
    lock();
    Stack stack;
    int rc = search(entry, stack);
    if (rc == 0 || rc != ErrNotFound) {
        unlock();
        return rc;
    }
    while (stack.size() > 0 && stack.top().position < 0)
        stack.pop();
    if (stack.size() == 0) {
        std::memset(entry, 0, E);
        unlock();
        return ErrNotFound;
    }
    Pinned p;
    if ((rc = fetch(stack.top().address.offset, p)) == 0) {
        std::memcpy(entry, p.block().entry(uint32_t(stack.top().position), E), E);
        release(p);
    }
    unlock();
    return rc;
}

int BTreeBase::countRun(DbUser*, uint8_t* resumeEntry, uint16_t matchClassId, uint32_t blockBudget,
                        uint32_t& count, uint8_t& more) {
    const uint32_t E = _kind.size;
    count = 0;
    lock();
    uint8_t start[MaxEntrySize];
    std::memcpy(start, resumeEntry, E);
    Stack stack;
    bool found = false;
    int rc = startWalk(start, stack, found);
    if (rc) {
        unlock();
        return rc;
    }
    // A resume entry that is a stored entry (copied by an earlier run) was
    // counted then: start after it. A first run's entry carries zero data,
    // which no stored entry has. The child is left out: a split between two
    // runs may have changed it.
    bool skipFirst = found && std::memcmp(start, resumeEntry, E - EntryChildSize) == 0;
    uint32_t blocks = 1;
    bool stopped = false;
    auto visit = [&](const uint8_t* e, uint64_t, uint32_t) {
        if (skipFirst) {
            skipFirst = false;
            return true;
        }
        if (le::getU16(e) != matchClassId) {
            stack.clear();
            more = 0;
            return false;
        }
        ++count;
        std::memcpy(resumeEntry, e, E);
        return true;
    };
    while (!stopped && stack.size() > 0) {
        // A round ends on its budget only once it has counted something, so
        // that a run always moves on (the resume entry may be a separator
        // whose subtree alone exceeds a tiny budget).
        if (blocks > blockBudget && count > 0) break;
        if ((rc = walkStep(stack, visit, stopped, &blocks))) break;
    }
    if (rc == 0 && stack.size() == 0) more = 0;
    unlock();
    return rc;
}

int BTreeBase::verify(ProgressCallback cb, uint32_t& keyCount, uint32_t& errorCount) {
    const uint32_t E = _kind.size;
    keyCount = 0;
    errorCount = 0;
    uint32_t blocks = 1, deepest = 0;
    uint8_t previous[MaxEntrySize] = {};
    bool havePrevious = false;
    uint64_t root = getRootOffset();
    if (root == 0) return 0;
    DbMsgLog* log = DbMsgLog::getThreadLog();
    Stack stack;
    stack.push(addressOf(root), -1);
    // Keys out of sequence of the block at each level, counted and its dump
    // written once the block's last entry was visited.
    uint32_t levelErrors[MaxStackEntries] = {};
    bool stopped = false;
    int rc = 0;
    auto visit = [&](const uint8_t* e, uint64_t blockOffset, uint32_t index) {
        if (havePrevious && _kind.keyCompare(previous, e) >= 0) {
            char text[80];
            _kind.formatKey(e, text, sizeof text);
            log->logMessage("*** key out of sequence at offset %" PRIu64 ", entry %u, value: %s",
                            blockOffset, index, text);
            ++levelErrors[stack.size() - 1];
        }
        std::memcpy(previous, e, E);
        havePrevious = true;
        ++keyCount;
        if (cb && blocks % 100 == 0) {
            char text[64];
            std::snprintf(text, sizeof text, "%u blocks (%lu keys)", blocks,
                          (unsigned long)keyCount);
            if (cb(2, text) == 0) {
                rc = DB_ERR_STOPPED_BY_USER;
                return false;
            }
        }
        return true;
    };
    while (!stopped && stack.size() > 0) {
        if (stack.size() > deepest) deepest = stack.size();
        const uint32_t before = stack.size();
        const uint64_t at = stack.top().address.offset;
        int frc = walkStep(stack, visit, stopped, &blocks);
        if (frc) {
            log->logMessage("*** error at file offset %" PRIu64
                            " - unexpected error obtaining index block (%d)",
                            at, frc);
            ++errorCount;
            return frc;
        }
        if (stack.size() > before) {
            levelErrors[stack.size() - 1] = 0;
        } else if (stack.size() < before && levelErrors[before - 1] != 0) {
            errorCount += levelErrors[before - 1];
            Pinned p;
            if (fetch(at, p) == 0) {
                dumpIndexBlock(_kind.kind, p.record, *log);
                release(p);
            }
        }
    }
    if (rc) {
        for (uint32_t i = 0; i < stack.size(); ++i)
            errorCount += levelErrors[i];
        return rc;
    }
    log->logMessage("\n    %lu key entries found in %lu index blocks, %u index levels, index "
                    "utilisation: %u%%\n",
                    (unsigned long)keyCount, (unsigned long)blocks, deepest,
                    unsigned((keyCount / blocks * 100) / maxEntries()));
    return 0;
}

int BTreeBase::dump() {
    const uint32_t E = _kind.size;
    uint64_t root = getRootOffset();
    DbMsgLog* log = DbMsgLog::getThreadLog();
    uint32_t keyCount = 0, blocks = 1, deepest = 0;
    if (root != 0) {
        Stack stack;
        stack.push(addressOf(root), -1);
        bool stopped = false;
        uint64_t listing = 0;
        auto visit = [&](const uint8_t* e, uint64_t blockOffset, uint32_t) {
            if (blockOffset != listing) {
                log->infoMessage(">> enter block: %" PRIu64, blockOffset);
                listing = blockOffset;
            }
            char text[64];
            _kind.formatKey(e, text, sizeof text);
            log->infoMessage("%s (%" PRIu64 ")", text, entryChild(e, E));
            ++keyCount;
            return true;
        };
        while (!stopped && stack.size() > 0) {
            if (stack.size() > deepest) deepest = stack.size();
            StackLevel level = stack.top();
            if (level.position < 0) {
                Pinned p;
                int rc = fetch(level.address.offset, p);
                if (rc) {
                    log->logMessage("*** error at file offset %" PRIu64
                                    " - unexpected error obtaining index block (%d)",
                                    level.address.offset, rc);
                    return rc;
                }
                log->infoMessage("--> start block addr=%" PRIu64 ", entries=%d, lb=%lu",
                                 level.address.offset, int(p.block().entries()),
                                 (unsigned long)uint32_t(p.block().leftBlock()));
                release(p);
            }
            uint32_t before = stack.size();
            int rc = walkStep(stack, visit, stopped, &blocks);
            if (rc) {
                log->logMessage("*** error at file offset %" PRIu64
                                " - unexpected error obtaining index block (%d)",
                                level.address.offset, rc);
                return rc;
            }
            if (stack.size() < before) {
                log->infoMessage("\n<-- end block: %" PRIu64, level.address.offset);
                listing = 0;
            }
        }
    }
    log->infoMessage("\n%lu key entries found in %lu index blocks, %u index levels, index "
                     "utilisation: %u%%\n",
                     (unsigned long)keyCount, (unsigned long)blocks, deepest,
                     unsigned((keyCount / blocks * 100) / maxEntries()));
    return 0;
}

// ---- bindings to a database file ---------------------------------------------------------

uint16_t FileBTreeStorage::fileNumber() const {
    return _file->fileNumber();
}
const char* FileBTreeStorage::fileName() const {
    return _file->name();
}
DbMsgLog& FileBTreeStorage::log() {
    return contextLog(_file->getContext());
}

int FileBTreeStorage::getRecord(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                                uint8_t*& record) {
    void* image = nullptr;
    int rc = _cache->getRecord(kind, address, length, image);
    record = static_cast<uint8_t*>(image);
    return rc;
}

int FileBTreeStorage::getRecordForUpdate(uint8_t kind, const DbRecordAddress& address,
                                         uint32_t length, uint8_t*& record) {
    void* image = nullptr;
    int rc = _cache->getRecordForUpdate(kind, address, length, image);
    record = static_cast<uint8_t*>(image);
    return rc;
}

int FileBTreeStorage::createRecord(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                                   uint8_t*& record) {
    void* image = nullptr;
    int rc = _cache->createRecord(kind, address, length, image);
    record = static_cast<uint8_t*>(image);
    return rc;
}

int FileBTreeStorage::allocateRecord(uint8_t kind, const DbRecordAddress& address, uint32_t length,
                                     uint8_t*& record) {
    void* image = nullptr;
    int rc = _cache->allocateRecord(kind, address, length, image);
    record = static_cast<uint8_t*>(image);
    return rc;
}

void FileBTreeStorage::unpinRecord(uint8_t* record) {
    _cache->unpinRecord(record);
}
void FileBTreeStorage::unpinModified(uint8_t* record) {
    _cache->unpinModified(record);
}
uint64_t FileBTreeStorage::getRoot(uint32_t slot) {
    return _file->getIndexRoot(slot);
}
void FileBTreeStorage::setRoot(uint32_t slot, uint64_t offset) {
    _file->setIndexRoot(slot, offset);
}
int FileBTreeStorage::commitHeader() {
    return _file->commitHeader();
}
ThreadMutex__& FileBTreeStorage::indexSpaceMutex() {
    return _file->getIndexSpaceMutex();
}

int FileBTreeStorage::getIndexSpace(DbUser* user, uint32_t blockSize, DbRecordAddress& address,
                                    bool& fromEnd) {
    int end = 0;
    int rc = _file->getIndexSpace(user, blockSize, address, end);
    fromEnd = end != 0;
    return rc;
}

int FileBTreeStorage::freeIndexSpace(DbUser* user, const DbRecordAddress& address,
                                     uint64_t& previousHead) {
    return _file->freeIndexSpace(user, address, previousHead);
}

KomLSN AuditorBTreeJournal::auditIndexUpdate(DbUser* user, uint8_t kind,
                                             const DbRecordAddress& block, const uint8_t* body,
                                             uint32_t bodyLength, const uint8_t* image,
                                             uint32_t imageLength, bool sync) {
    KomLSN lsn;
    if (image)
        _auditor->auditIndexUpdateWithImage(user->getTransaction(), kind, block.fileNumber,
                                            block.offset, body, bodyLength, image, imageLength,
                                            sync, &lsn);
    else
        _auditor->auditIndexUpdate(user->getTransaction(), kind, block.fileNumber, block.offset,
                                   body, bodyLength, sync, &lsn);
    return lsn;
}

KomLSN AuditorBTreeJournal::auditAllocateFailure(DbUser* user, uint8_t kind,
                                                 const DbRecordAddress& block, const uint8_t* body,
                                                 uint32_t bodyLength) {
    KomLSN lsn;
    _auditor->auditUpdate({.tran = user->getTransaction(),
                           .subtype = UPD_INDEX_BLOCK_CHANGE,
                           .kind = kind,
                           .fileNumber = block.fileNumber,
                           .fileAddress = block.offset,
                           .data1 = body,
                           .length1 = bodyLength,
                           .undoLSN = KomLSN::null(),
                           .flags = AUDIT_UNDO},
                          &lsn);
    return lsn;
}

KomLSN AuditorBTreeJournal::auditIndexKeyOp(DbUser* user, uint8_t kind, const DbRecordAddress& root,
                                            const uint8_t* body, uint32_t bodyLength,
                                            const KomLSN& chained, uint8_t flags) {
    KomLSN lsn;
    _auditor->auditIndexKeyOp(user->getTransaction(), kind, root.fileNumber, root.offset, body,
                              bodyLength, chained, (flags & AUDIT_INDEX_REQUEST) != 0, false, &lsn);
    return lsn;
}

} // namespace zev
