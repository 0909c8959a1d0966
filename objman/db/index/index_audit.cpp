// Redo and undo of the index journal records: the block-LSN rule, the
// per-block apply and check steps (once for every index kind, through the
// kind's entry size and key comparison), the physical undo of block
// operations and the logical undo of key operations, each with its
// compensation record.
#include "index/index_audit.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/db_msg_log.h"
#include "cache/cache_mgr.h"
#include "db_errors.h"
#include "files/db_file.h"
#include "index/index_diagnostics.h"
#include "journal/auditor.h"
#include "journal/transaction_table.h"
#include "kos_assert.h"

namespace zev {

namespace {

constexpr uint32_t MaxEntrySize = 64;
constexpr const char* SourceName = "objman/db/index_audit";

#define AUDIT_ASSERT(expr, text)                                                                   \
    ((expr) ? (void)0 : kosAssertFail("Assertion failed", text, KELP_MODULE, SourceName, __LINE__))

int32_t positionOf(const uint8_t* body) {
    return int32_t(le::getU32(body + BlockOpOffset::Position));
}

KomLSN priorBlockLSN(const uint8_t* body) {
    return KomLSN(le::getU32(body + BlockOpOffset::LSNNumber),
                  le::getU32(body + BlockOpOffset::LSNOffset));
}

void putBlockOpHeader(uint8_t* body, uint32_t op, const KomLSN& prior) {
    le::putU32(body + BlockOpOffset::Op, op);
    le::putU32(body + BlockOpOffset::LSNNumber, prior.number);
    le::putU32(body + BlockOpOffset::LSNOffset, prior.offset);
}

// Releases a block changed by an undo: at the compensation's LSN when one
// was written.
void unpinCompensated(BTreeStorage& storage, uint8_t* record, const KomLSN& lsn) {
    if (lsn.isNull())
        storage.unpinModified(record);
    else
        storage.unpinModifiedAtLSN(record, lsn);
}

// The LSN a block carries for the records about it: null while avail.
KomLSN storedLSN(const IndexBlock& b) {
    return b.isAvail() ? KomLSN::null() : b.blockLSN();
}

// The body length an op needs (0: variable or not checked here).
uint32_t bodyLengthOf(uint32_t op, uint32_t E) {
    switch (op) {
    case BOP_NEW_ROOT:
    case BOP_NEW_BLOCK:
    case BOP_DELETE_BLOCK:
    case BOP_DELETE_ROOT:
    case BOP_UNDELETE_BLOCK:
    case BOP_ALLOCATE_BLOCK:
        return BlockOpLinkLength;
    case BOP_REMOVE:
    case BOP_APPEND:
    case BOP_INSERT:
    case BOP_POP:
        return BlockOpOffset::Entry + E;
    case BOP_REPLACE:
        return BlockOpOffset::Entry + 2 * E;
    case BOP_ALTER_LEFT_BLOCK:
        return AlterLeftBlockLength;
    default:
        return 0;
    }
}

// A body too short or of the wrong length for its op: never written by the
// tree, so the record is refused rather than read past its end.
int badBody(const char* what, uint32_t op, uint32_t length) {
    ZevLog.logMessage("bTree %s: invalid block operation record body (op=%u, length=%u)", what,
                      unsigned(op), unsigned(length));
    return DB_ERR_INVALID_JOURNAL_RECORD;
}

int checkBody(const char* what, uint32_t op, const uint8_t* body, uint32_t length, uint32_t E) {
    if (!body || length < BlockOpHeaderLength) return badBody(what, op, length);
    if (op == BOP_MOVE) {
        if (length < MoveOpHeaderLength) return badBody(what, op, length);
        uint32_t count = le::getU32(body + BlockOpOffset::MoveCount);
        if (count > 0xFFFF || length != MoveOpHeaderLength + count * E)
            return badBody(what, op, length);
        return 0;
    }
    uint32_t need = bodyLengthOf(op, E);
    if (need != 0 && length != need) return badBody(what, op, length);
    return 0;
}

} // namespace

// ---- storage and journal defaults ------------------------------------------------------

int BTreeStorage::getRecordUnchecked(uint8_t kind, const DbRecordAddress& address,
                                     uint32_t length, uint8_t*& record) {
    return getRecordForUpdate(kind, address, length, record);
}

void BTreeStorage::unpinModifiedAtLSN(uint8_t* record, const KomLSN&) {
    unpinModified(record);
}

void BTreeStorage::advanceEndOfFile(uint64_t) {}

int FileBTreeStorage::getRecordUnchecked(uint8_t kind, const DbRecordAddress& address,
                                         uint32_t length, uint8_t*& record) {
    void* image = nullptr;
    int rc = _cache->getRecordUnchecked(kind, address, length, image);
    record = rc == 0 || rc == DB_ERR_RECORD_CHECKSUM ? static_cast<uint8_t*>(image) : nullptr;
    return rc;
}

void FileBTreeStorage::unpinModifiedAtLSN(uint8_t* record, const KomLSN& position) {
    _cache->unpinModifiedAtLSN(record, position);
}

void FileBTreeStorage::advanceEndOfFile(uint64_t offset) {
    _file->advanceEndOfFile(offset);
}

KomLSN BTreeJournal::auditIndexCompensation(DbUser*, const AuditRecord*, uint8_t,
                                            const DbRecordAddress&, const uint8_t*, uint32_t,
                                            const KomLSN&, CompensationCallback, void*) {
    return KomLSN::null();
}

KomLSN AuditorBTreeJournal::auditIndexCompensation(DbUser* user, const AuditRecord* undone,
                                                   uint8_t subtype, const DbRecordAddress& address,
                                                   const uint8_t* body, uint32_t bodyLength,
                                                   const KomLSN& prior,
                                                   CompensationCallback callback, void* context) {
    // The undone record's update header with the address of the block the
    // compensation changes (a move is compensated on its destination).
    uint8_t header[UpdateHeaderLength];
    std::memcpy(header, undone->bytes(), UpdateHeaderLength);
    le::putU16(header + UpdateOffset::FileNumber, address.fileNumber);
    le::putU64(header + UpdateOffset::FileAddress, address.offset);
    // A key record whose undo LSN is null began its transaction's undo
    // chain: its compensation ends the chain too, never falling back to
    // the key record's own block records.
    if (subtype == UPD_INDEX_KEY_OP && undone->getUndoLSN().isNull())
        AuditRecord::at(header)->setPriorLSN(KomLSN::null());
    KomLSN lsn;
    _auditor->auditCompensation(user ? user->getTransaction() : nullptr, AuditRecord::at(header),
                                subtype, body, bodyLength, prior, callback, context, &lsn);
    return lsn;
}

// ---- checks ------------------------------------------------------------------------------

struct BTreeBase::Compensation {
    DbUser* user;
    KomLSN chain;
    CompensationCallback callback;
    void* context;
    KomLSN lsn; // the compensation record written; null when not journalled
};

int BTreeBase::failCheck(const uint8_t* block, const char* condition, int check) {
    ZevLog.logMessage("bTree precondition check (%s) failed @line=%d", condition, check);
    ZevLog.logMessage("bTree block dump follows...");
    dumpIndexBlock(_kind.kind, block, ZevLog);
    return DB_ERR_EXTENT_OUTSIDE_FILE;
}

int BTreeBase::checkKeyOrder(const uint8_t* block, int check) {
    const uint32_t E = _kind.size;
    IndexBlock b(const_cast<uint8_t*>(block));
    for (int i = 1; i < b.entries(); ++i) {
        if (_kind.keyCompare(b.entry(uint32_t(i - 1), E), b.entry(uint32_t(i), E)) < 0) continue;
        ZevLog.logMessage("key out of sequence @ position:%d in bTree block, line=%d", i, check);
        ZevLog.logMessage("bTree block dump follows...");
        dumpIndexBlock(_kind.kind, block, ZevLog);
        return DB_ERR_EXTENT_OUTSIDE_FILE;
    }
    return 0;
}

#define BLOCK_CHECK(expr, check)                                                                   \
    do {                                                                                           \
        if (!(expr)) return failCheck(b.image(), #expr, check);                                    \
    } while (0)

// ---- redo ----------------------------------------------------------------------------------

int BTreeBase::redoBlockOp(const KomLSN& lsn, const DbRecordAddress& address, const uint8_t* op,
                           uint32_t opLength) {
    if (!op || opLength < BlockOpHeaderLength) return badBody("redo", 0, opLength);
    const uint32_t code = le::getU32(op + BlockOpOffset::Op);
    switch (code) {
    case BOP_NEW_ROOT:
    case BOP_NEW_BLOCK: {
        if (int rc = checkBody("redo", code, op, opLength, _kind.size)) return rc;
        Pinned p;
        p.address = addressOf(address.offset);
        if (int rc = _storage->createRecord(_kind.kind, p.address, _blockSize, p.record)) return rc;
        IndexBlock b = p.block();
        b.setEntries(0);
        b.setLeftBlockField(code == BOP_NEW_ROOT ? 0 : le::getU64(op + BlockOpOffset::Fields));
        b.setBlockLSN(lsn);
        if (code == BOP_NEW_ROOT) _storage->setRoot(_rootSlot, p.address.offset);
        _storage->unpinModifiedAtLSN(p.record, lsn);
        _storage->advanceEndOfFile(p.address.offset + _blockSize);
        return 0;
    }
    case BOP_REMOVE:
    case BOP_APPEND:
    case BOP_INSERT:
    case BOP_REPLACE:
    case BOP_POP:
    case BOP_ALTER_LEFT_BLOCK:
        if (int rc = checkBody("redo", code, op, opLength, _kind.size)) return rc;
        return redoWithLSNRule(lsn, address, code, op, opLength);
    case BOP_MOVE:
        if (int rc = checkBody("redo", code, op, opLength, _kind.size)) return rc;
        return redoMove(lsn, address, op, opLength);
    case BOP_DELETE_BLOCK:
    case BOP_DELETE_ROOT: {
        if (int rc = checkBody("redo", code, op, opLength, _kind.size)) return rc;
        int rc = redoDeleteBlock(lsn, address, le::getU64(op + BlockOpOffset::Fields));
        if (rc == 0 && code == BOP_DELETE_ROOT) _storage->setRoot(_rootSlot, 0);
        return rc;
    }
    case BOP_UNDELETE_BLOCK:
        if (int rc = checkBody("redo", code, op, opLength, _kind.size)) return rc;
        return redoUndeleteBlock(lsn, address);
    default:
        // Op 13 is undo only; anything else was never written.
        AUDIT_ASSERT(false, "pBlockOp->op is a redoable block operation");
        return 0;
    }
}

namespace {

// The block-LSN rule: whether a record at lsn whose prior block LSN was
// prior applies to the block.
bool appliesTo(const IndexBlock& b, const KomLSN& lsn, const KomLSN& prior) {
    if (b.isAvail()) return false;
    const KomLSN blockLSN = b.blockLSN();
    if (blockLSN.offset == 0) return true;
    AUDIT_ASSERT(blockLSN.number != 0, "header.auditNumber != 0");
    if (!(blockLSN < lsn) && blockLSN != prior) return false;
    AUDIT_ASSERT(blockLSN != lsn, "blockLSN != auditLSN");
    return true;
}

} // namespace

int BTreeBase::redoWithLSNRule(const KomLSN& lsn, const DbRecordAddress& address, uint32_t op,
                               const uint8_t* body, uint32_t length) {
    (void)length;
    const uint32_t E = _kind.size;
    Pinned p;
    p.address = addressOf(address.offset);
    int rc = _storage->getRecordUnchecked(_kind.kind, p.address, _blockSize, p.record);
    if (rc) {
        if (p.record) _storage->unpinRecord(p.record);
        return rc;
    }
    IndexBlock b = p.block();
    auto step = [&]() -> int {
        if (!appliesTo(b, lsn, priorBlockLSN(body))) return 0;
        BLOCK_CHECK(b.type() == _kind.kind, 1);
        BLOCK_CHECK(b.entries() >= 0 && uint32_t(b.entries()) <= maxEntries(), 2);
        const int32_t n = b.entries();
        const int32_t position = positionOf(body);
        const uint8_t* entry = body + BlockOpOffset::Entry;
        switch (op) {
        case BOP_REMOVE:
            BLOCK_CHECK(position >= 0 && position < n, 3);
            BLOCK_CHECK(_kind.keyCompare(b.entry(uint32_t(position), E), entry) == 0, 4);
            std::memmove(b.entry(uint32_t(position), E), b.entry(uint32_t(position) + 1, E),
                         uint32_t(n - position - 1) * E);
            b.setEntries(int16_t(n - 1));
            break;
        case BOP_APPEND:
            BLOCK_CHECK(position == n + 1, 5);
            BLOCK_CHECK(n == 0 || _kind.keyCompare(b.entry(uint32_t(n - 1), E), entry) < 0, 6);
            BLOCK_CHECK(uint32_t(n) < maxEntries(), 7);
            std::memcpy(b.entry(uint32_t(n), E), entry, E);
            b.setEntries(int16_t(n + 1));
            break;
        case BOP_INSERT:
            BLOCK_CHECK(position >= 0 && position <= n, 8);
            BLOCK_CHECK(uint32_t(n) < maxEntries(), 9);
            std::memmove(b.entry(uint32_t(position) + 1, E), b.entry(uint32_t(position), E),
                         uint32_t(n - position) * E);
            std::memcpy(b.entry(uint32_t(position), E), entry, E);
            b.setEntries(int16_t(n + 1));
            break;
        case BOP_REPLACE:
            BLOCK_CHECK(position >= 0 && position < n, 10);
            BLOCK_CHECK(_kind.keyCompare(b.entry(uint32_t(position), E), entry) == 0, 11);
            std::memcpy(b.entry(uint32_t(position), E), entry + E, E);
            break;
        case BOP_POP:
            // The undo of an append: the last entry goes.
            BLOCK_CHECK(n > 0, 12);
            b.setEntries(int16_t(n - 1));
            break;
        case BOP_ALTER_LEFT_BLOCK:
            b.setLeftBlockField(le::getU64(body + BlockOpOffset::NewLeftBlock));
            break;
        }
        b.setBlockLSN(lsn);
        if (op == BOP_POP || op == BOP_ALTER_LEFT_BLOCK) return 0;
        return checkKeyOrder(b.image(), 13);
    };
    rc = step();
    _storage->unpinModifiedAtLSN(p.record, lsn);
    return rc;
}

int BTreeBase::redoMove(const KomLSN& lsn, const DbRecordAddress& address, const uint8_t* body,
                        uint32_t length) {
    (void)length;
    const uint32_t E = _kind.size;
    const uint32_t count = le::getU32(body + BlockOpOffset::MoveCount);
    const uint8_t* entries = body + MoveOpHeaderLength;
    const KomLSN destPrior(le::getU32(body + BlockOpOffset::MoveDestLSN),
                           le::getU32(body + BlockOpOffset::MoveDestLSN + 4));

    Pinned d;
    d.address = addressOf(le::getU64(body + BlockOpOffset::MoveDestAddress));
    int rc = _storage->getRecordUnchecked(_kind.kind, d.address, _blockSize, d.record);
    if (rc) {
        if (d.record) _storage->unpinRecord(d.record);
        return rc;
    }
    {
        IndexBlock b = d.block();
        auto destination = [&]() -> int {
            if (!appliesTo(b, lsn, destPrior)) return 0;
            BLOCK_CHECK(b.type() == _kind.kind, 21);
            BLOCK_CHECK(b.entries() >= 0 && uint32_t(b.entries()) + count <= maxEntries(), 22);
            std::memcpy(b.entry(uint32_t(b.entries()), E), entries, count * E);
            b.setEntries(int16_t(uint32_t(b.entries()) + count));
            b.setBlockLSN(lsn);
            return 0;
        };
        rc = destination();
    }
    if (rc) {
        _storage->unpinModifiedAtLSN(d.record, lsn);
        return rc;
    }

    Pinned s;
    s.address = addressOf(address.offset);
    rc = _storage->getRecordUnchecked(_kind.kind, s.address, _blockSize, s.record);
    if (rc) {
        if (s.record) _storage->unpinRecord(s.record);
        _storage->unpinModifiedAtLSN(d.record, lsn);
        return rc;
    }
    {
        IndexBlock b = s.block();
        auto source = [&]() -> int {
            if (!appliesTo(b, lsn, priorBlockLSN(body))) return 0;
            BLOCK_CHECK(b.type() == _kind.kind, 23);
            BLOCK_CHECK(b.entries() >= int32_t(count) && uint32_t(b.entries()) <= maxEntries(),
                        24);
            b.setEntries(int16_t(uint32_t(b.entries()) - count));
            b.setBlockLSN(lsn);
            return 0;
        };
        rc = source();
    }
    _storage->unpinModifiedAtLSN(s.record, lsn);
    _storage->unpinModifiedAtLSN(d.record, lsn);
    return rc;
}

int BTreeBase::redoDeleteBlock(const KomLSN& lsn, const DbRecordAddress& address,
                               uint64_t nextAvail) {
    Pinned p;
    p.address = addressOf(address.offset);
    int rc = _storage->getRecordUnchecked(_kind.kind, p.address, _blockSize, p.record);
    if (rc) {
        if (p.record) _storage->unpinRecord(p.record);
        return rc;
    }
    p.block().makeAvail(nextAvail);
    _storage->unpinModifiedAtLSN(p.record, lsn);
    return 0;
}

int BTreeBase::redoUndeleteBlock(const KomLSN& lsn, const DbRecordAddress& address) {
    Pinned p;
    p.address = addressOf(address.offset);
    int rc = _storage->getRecordUnchecked(_kind.kind, p.address, _blockSize, p.record);
    if (rc) {
        if (p.record) _storage->unpinRecord(p.record);
        return rc;
    }
    uint8_t* image = p.record;
    image[IndexBlockOffset::Type] = _kind.kind;
    image[_blockSize - 5] = _kind.kind;
    p.block().setBlockLSN(lsn);
    _storage->unpinModifiedAtLSN(p.record, lsn);
    return 0;
}

// ---- undo ----------------------------------------------------------------------------------

KomLSN BTreeBase::writeCompensation(DbUser* user, const AuditRecord* record, uint8_t subtype,
                                    const DbRecordAddress& address, const uint8_t* body,
                                    uint32_t bodyLength, Compensation& comp) {
    comp.lsn = KomLSN::null();
    if (!auditing(user)) return comp.lsn;
    // The logical undo's own block records may follow the given chain LSN.
    KomLSN prior = comp.chain;
    if (Transaction* t = user->getTransaction())
        if (prior < t->getLastLSN()) prior = t->getLastLSN();
    comp.lsn = _journal->auditIndexCompensation(user, record, subtype, address, body, bodyLength,
                                                prior, comp.callback, comp.context);
    return comp.lsn;
}

int BTreeBase::undoKeyOp(DbUser* user, const AuditRecord* record, const uint8_t* op,
                         uint32_t opLength, const KomLSN& chainLSN, CompensationCallback callback,
                         void* context) {
    const uint32_t E = _kind.size;
    if (!op || opLength != 4 + E) {
        ZevLog.logMessage("bTree undo: invalid key operation record body (length=%u)",
                          unsigned(opLength));
        return DB_ERR_INVALID_JOURNAL_RECORD;
    }
    const uint32_t code = le::getU32(op);
    AUDIT_ASSERT(code == KOP_INSERT || code == KOP_REMOVE || code == KOP_REPLACE,
                 "pKeyOp->op is a key operation");
    uint8_t entry[MaxEntrySize];
    std::memcpy(entry, op + 4, E);
    lock();
    int rc = 0;
    const char* name = "insert";
    switch (code) {
    case KOP_INSERT:
        rc = removeKey(user, entry, true);
        break;
    case KOP_REMOVE:
        name = "remove";
        rc = atPut(user, entry, true);
        break;
    default:
        name = "replace";
        rc = replace(user, entry, true);
        break;
    }
    if (rc) {
        char key[128];
        _kind.formatKey(op + 4, key, sizeof key);
        ZevLog.logMessage("BTree UNDO %s: %s failed with error: (%d) in file: %s", name, key, rc,
                          _storage->fileName());
        unlock();
        return DB_ERR_JOURNAL_WRITE;
    }
    Compensation comp{user, chainLSN, callback, context, KomLSN()};
    writeCompensation(user, record, UPD_INDEX_KEY_OP,
                      DbRecordAddress{record->getFileNumber(), record->getFileAddress()}, op,
                      opLength, comp);
    unlock();
    return 0;
}

int BTreeBase::undoBlockOp(DbUser* user, const AuditRecord* record, const uint8_t* op,
                           uint32_t opLength, const KomLSN& chainLSN,
                           CompensationCallback callback, void* context) {
    if (!op || opLength < BlockOpHeaderLength) return badBody("undo", 0, opLength);
    const uint32_t code = le::getU32(op + BlockOpOffset::Op);
    AUDIT_ASSERT(code >= BOP_NEW_ROOT && code <= BOP_ALLOCATE_BLOCK && code != BOP_POP &&
                     code != BOP_DELETE_ROOT && code != BOP_UNDELETE_BLOCK,
                 "pBlockOp->op is an undoable block operation");
    if (int rc = checkBody("undo", code, op, opLength, _kind.size)) return rc;
    Compensation comp{user, chainLSN, callback, context, KomLSN()};
    lock();
    int rc = 0;
    switch (code) {
    case BOP_NEW_ROOT:
    case BOP_NEW_BLOCK:
    case BOP_ALLOCATE_BLOCK:
        rc = undoNewBlock(user, record, code, comp);
        break;
    case BOP_MOVE:
        rc = undoMove(user, record, op, opLength, comp);
        break;
    case BOP_DELETE_BLOCK: {
        Pinned p;
        p.address = addressOf(record->getFileAddress());
        rc = _storage->getRecordUnchecked(_kind.kind, p.address, _blockSize, p.record);
        if (rc) {
            if (p.record) _storage->unpinRecord(p.record);
            break;
        }
        IndexBlock b = p.block();
        uint8_t body[BlockOpLinkLength] = {};
        putBlockOpHeader(body, BOP_UNDELETE_BLOCK, storedLSN(b));
        writeCompensation(user, record, UPD_INDEX_BLOCK_CHANGE, p.address, body, sizeof body,
                          comp);
        p.record[IndexBlockOffset::Type] = _kind.kind;
        p.record[_blockSize - 5] = _kind.kind;
        if (!comp.lsn.isNull()) b.setBlockLSN(comp.lsn);
        unpinCompensated(*_storage, p.record, comp.lsn);
        break;
    }
    default:
        rc = undoBlockStep(user, record, code, op, opLength, comp);
        break;
    }
    unlock();
    return rc;
}

int BTreeBase::undoNewBlock(DbUser* user, const AuditRecord* record, uint32_t op,
                            Compensation& comp) {
    Pinned p;
    p.address = addressOf(record->getFileAddress());
    int rc = op == BOP_ALLOCATE_BLOCK
                 ? _storage->createRecord(_kind.kind, p.address, _blockSize, p.record)
                 : _storage->getRecordForUpdate(_kind.kind, p.address, _blockSize, p.record);
    if (rc) return rc;
    IndexBlock b = p.block();
    const KomLSN before = op == BOP_ALLOCATE_BLOCK ? KomLSN::null() : storedLSN(b);
    ThreadMutex__& spaceMutex = _storage->indexSpaceMutex();
    spaceMutex.acquire();
    uint64_t next = 0;
    rc = _storage->freeIndexSpace(user, p.address, next);
    if (rc) {
        spaceMutex.relinquish();
        _storage->unpinRecord(p.record);
        return rc;
    }
    uint8_t body[BlockOpLinkLength];
    putBlockOpHeader(body, op == BOP_NEW_ROOT ? BOP_DELETE_ROOT : BOP_DELETE_BLOCK, before);
    le::putU64(body + BlockOpOffset::Fields, next);
    writeCompensation(user, record, UPD_INDEX_BLOCK_CHANGE, p.address, body, sizeof body, comp);
    b.makeAvail(next);
    spaceMutex.relinquish();
    unpinCompensated(*_storage, p.record, comp.lsn);
    if (op == BOP_NEW_ROOT) {
        _storage->setRoot(_rootSlot, 0);
        return _storage->commitHeader();
    }
    return 0;
}

int BTreeBase::undoBlockStep(DbUser* user, const AuditRecord* record, uint32_t op,
                             const uint8_t* body, uint32_t length, Compensation& comp) {
    (void)length;
    const uint32_t E = _kind.size;
    Pinned p;
    p.address = addressOf(record->getFileAddress());
    int rc = _storage->getRecordForUpdate(_kind.kind, p.address, _blockSize, p.record);
    if (rc) return rc;
    IndexBlock b = p.block();
    const int32_t position = positionOf(body);
    const uint8_t* entry = body + BlockOpOffset::Entry;
    uint8_t out[BlockOpOffset::Entry + 2 * MaxEntrySize];
    uint32_t outLength = 0;

    // Preconditions: a failure leaves the block unchanged, without a
    // compensation record.
    auto check = [&]() -> int {
        BLOCK_CHECK(b.entries() >= 0 && uint32_t(b.entries()) <= maxEntries(), 31);
        const int32_t n = b.entries();
        switch (op) {
        case BOP_REMOVE: // insert back
            BLOCK_CHECK(position >= 0 && position <= n, 32);
            BLOCK_CHECK(uint32_t(n) < maxEntries(), 33);
            break;
        case BOP_APPEND: // pop
            BLOCK_CHECK(n == position, 34);
            BLOCK_CHECK(n > 0 && _kind.keyCompare(b.entry(uint32_t(n - 1), E), entry) == 0, 35);
            break;
        case BOP_INSERT: // remove again
            BLOCK_CHECK(position >= 0 && position < n, 36);
            BLOCK_CHECK(_kind.keyCompare(b.entry(uint32_t(position), E), entry) == 0, 37);
            break;
        case BOP_REPLACE: // replace back
            BLOCK_CHECK(position >= 0 && position < n, 38);
            BLOCK_CHECK(_kind.keyCompare(b.entry(uint32_t(position), E), entry + E) == 0, 39);
            break;
        case BOP_ALTER_LEFT_BLOCK: // left block back
            BLOCK_CHECK(b.leftBlock() == le::getU64(body + BlockOpOffset::NewLeftBlock), 40);
            break;
        }
        return 0;
    };
    if ((rc = check())) {
        _storage->unpinRecord(p.record);
        return rc;
    }

    const KomLSN before = b.blockLSN();
    // The inverse of a one-entry op: the op, its position and the entry.
    auto putEntryOp = [&](uint32_t inverse, uint32_t at) {
        putBlockOpHeader(out, inverse, before);
        le::putU32(out + BlockOpOffset::Position, at);
        std::memcpy(out + BlockOpOffset::Entry, entry, E);
        outLength = BlockOpOffset::Entry + E;
    };
    switch (op) {
    case BOP_REMOVE:
        putEntryOp(BOP_INSERT, uint32_t(position));
        break;
    case BOP_APPEND:
        putEntryOp(BOP_POP, uint32_t(-1));
        break;
    case BOP_INSERT:
        putEntryOp(BOP_REMOVE, uint32_t(position));
        break;
    case BOP_REPLACE:
        putBlockOpHeader(out, BOP_REPLACE, before);
        le::putU32(out + BlockOpOffset::Position, uint32_t(position));
        std::memcpy(out + BlockOpOffset::Entry, entry + E, E);
        std::memcpy(out + BlockOpOffset::Entry + E, entry, E);
        outLength = BlockOpOffset::Entry + 2 * E;
        break;
    case BOP_ALTER_LEFT_BLOCK:
        putBlockOpHeader(out, BOP_ALTER_LEFT_BLOCK, before);
        le::putU64(out + BlockOpOffset::OldLeftBlock, b.leftBlock());
        le::putU64(out + BlockOpOffset::NewLeftBlock,
                   le::getU64(body + BlockOpOffset::OldLeftBlock));
        outLength = AlterLeftBlockLength;
        break;
    }
    // Written before the block changes: the block never reaches the disk
    // with a change its journal does not hold.
    writeCompensation(user, record, UPD_INDEX_BLOCK_CHANGE, p.address, out, outLength, comp);

    const uint32_t n = uint32_t(b.entries());
    switch (op) {
    case BOP_REMOVE:
        std::memmove(b.entry(uint32_t(position) + 1, E), b.entry(uint32_t(position), E),
                     (n - uint32_t(position)) * E);
        std::memcpy(b.entry(uint32_t(position), E), entry, E);
        b.setEntries(int16_t(n + 1));
        break;
    case BOP_APPEND:
        b.setEntries(int16_t(n - 1));
        break;
    case BOP_INSERT:
        std::memmove(b.entry(uint32_t(position), E), b.entry(uint32_t(position) + 1, E),
                     (n - uint32_t(position) - 1) * E);
        b.setEntries(int16_t(n - 1));
        break;
    case BOP_REPLACE:
        std::memcpy(b.entry(uint32_t(position), E), entry, E);
        break;
    case BOP_ALTER_LEFT_BLOCK:
        b.setLeftBlockField(le::getU64(body + BlockOpOffset::OldLeftBlock));
        break;
    }
    if (!comp.lsn.isNull()) b.setBlockLSN(comp.lsn);
    rc = op == BOP_ALTER_LEFT_BLOCK ? 0 : checkKeyOrder(b.image(), 41);
    unpinCompensated(*_storage, p.record, comp.lsn);
    return rc;
}

int BTreeBase::undoMove(DbUser* user, const AuditRecord* record, const uint8_t* body,
                        uint32_t length, Compensation& comp) {
    const uint32_t E = _kind.size;
    const uint32_t count = le::getU32(body + BlockOpOffset::MoveCount);
    Pinned d, s;
    d.address = addressOf(le::getU64(body + BlockOpOffset::MoveDestAddress));
    int rc = _storage->getRecordForUpdate(_kind.kind, d.address, _blockSize, d.record);
    if (rc) return rc;
    s.address = addressOf(record->getFileAddress());
    if ((rc = _storage->getRecordForUpdate(_kind.kind, s.address, _blockSize, s.record))) {
        _storage->unpinRecord(d.record);
        return rc;
    }
    uint8_t* copy = new (std::nothrow) uint8_t[length];
    if (!copy) {
        _storage->unpinRecord(s.record);
        _storage->unpinRecord(d.record);
        return DB_ERR_NO_MEMORY;
    }
    std::memcpy(copy, body, length);
    IndexBlock src = s.block();
    IndexBlock dst = d.block();
    auto check = [&]() -> int {
        {
            IndexBlock& b = src;
            BLOCK_CHECK(b.entries() >= 0 && uint32_t(b.entries()) + count <= maxEntries(), 51);
        }
        {
            // The entries to give back are the destination's last ones.
            IndexBlock& b = dst;
            BLOCK_CHECK(b.entries() >= int32_t(count) && uint32_t(b.entries()) <= maxEntries(),
                        52);
        }
        return 0;
    };
    if ((rc = check())) {
        delete[] copy;
        _storage->unpinRecord(s.record);
        _storage->unpinRecord(d.record);
        return rc;
    }
    // The compensation moves the entries from the destination (its block)
    // back to the end of the source.
    const uint32_t cut = uint32_t(dst.entries()) - count;
    putBlockOpHeader(copy, BOP_MOVE, storedLSN(dst));
    le::putU32(copy + BlockOpOffset::MovePosition, cut);
    le::putU16(copy + BlockOpOffset::MoveDestFile, s.address.fileNumber);
    le::putU64(copy + BlockOpOffset::MoveDestAddress, s.address.offset);
    const KomLSN sourceBefore = storedLSN(src);
    le::putU32(copy + BlockOpOffset::MoveDestLSN, sourceBefore.number);
    le::putU32(copy + BlockOpOffset::MoveDestLSN + 4, sourceBefore.offset);
    writeCompensation(user, record, UPD_INDEX_BLOCK_CHANGE, d.address, copy, length, comp);
    delete[] copy;

    std::memcpy(src.entry(uint32_t(src.entries()), E), body + MoveOpHeaderLength, count * E);
    src.setEntries(int16_t(uint32_t(src.entries()) + count));
    dst.setEntries(int16_t(cut));
    if (!comp.lsn.isNull()) {
        src.setBlockLSN(comp.lsn);
        dst.setBlockLSN(comp.lsn);
    }
    rc = checkKeyOrder(src.image(), 53);
    unpinCompensated(*_storage, s.record, comp.lsn);
    unpinCompensated(*_storage, d.record, comp.lsn);
    return rc;
}

#undef BLOCK_CHECK

// ---- the file's dispatchers ---------------------------------------------------------------

namespace {

BTreeBase& auditedTree(IndexedFile& file, uint32_t kind) {
    AUDIT_ASSERT(isAuditedIndexKind(kind), "kind is an audited index kind");
    if (kind == ObjectIndexEntry::Kind) return file.objectTree();
    if (kind == SubObjectIndexEntry::Kind) return file.subObjectTree();
    return file.freeSpaceTree();
}

} // namespace

int IndexedFile::redoIndexBlockOp(const KomLSN& lsn, uint32_t kind,
                                  const DbRecordAddress& blockAddress, const uint8_t* op,
                                  uint32_t opLength) {
    BTreeBase& tree = auditedTree(*this, kind);
    if (int rc = ensureIndexes()) return rc;
    return tree.redoBlockOp(lsn, blockAddress, op, opLength);
}

int IndexedFile::redoDeleteIndexBlock(const KomLSN& lsn, uint32_t kind,
                                      const DbRecordAddress& blockAddress, uint64_t nextAvail) {
    BTreeBase& tree = auditedTree(*this, kind);
    if (int rc = ensureIndexes()) return rc;
    return tree.redoDeleteBlock(lsn, blockAddress, nextAvail);
}

int IndexedFile::redoUndeleteIndexBlock(const KomLSN& lsn, uint32_t kind,
                                        const DbRecordAddress& blockAddress) {
    BTreeBase& tree = auditedTree(*this, kind);
    if (int rc = ensureIndexes()) return rc;
    return tree.redoUndeleteBlock(lsn, blockAddress);
}

int IndexedFile::undoIndexKeyOp(DbUser* user, const AuditRecord* record, const uint8_t* op,
                                uint32_t opLength, const KomLSN& chainLSN,
                                CompensationCallback callback, void* context) {
    BTreeBase& tree = auditedTree(*this, record->getUpdateKind());
    if (int rc = ensureIndexes()) return rc;
    return tree.undoKeyOp(user, record, op, opLength, chainLSN, callback, context);
}

int IndexedFile::undoIndexBlockOp(DbUser* user, const AuditRecord* record, const uint8_t* op,
                                  uint32_t opLength, const KomLSN& chainLSN,
                                  CompensationCallback callback, void* context) {
    BTreeBase& tree = auditedTree(*this, record->getUpdateKind());
    if (int rc = ensureIndexes()) return rc;
    return tree.undoBlockOp(user, record, op, opLength, chainLSN, callback, context);
}

int IndexedFile::undoDeleteIndexBlock(DbUser* user, const AuditRecord* record,
                                      const KomLSN& chainLSN, CompensationCallback callback,
                                      void* context) {
    BTreeBase& tree = auditedTree(*this, record->getUpdateKind());
    if (int rc = ensureIndexes()) return rc;
    // The undo of a block deletion (op 10).
    uint8_t body[BlockOpLinkLength] = {};
    le::putU32(body + BlockOpOffset::Op, BOP_DELETE_BLOCK);
    const uint32_t length = record->getUpdateDataLength();
    if (length >= 8) std::memcpy(body + BlockOpOffset::Fields, record->getUpdateData(), 8);
    return tree.undoBlockOp(user, record, body, BlockOpLinkLength, chainLSN, callback, context);
}

// ---- replay on a secondary ----------------------------------------------------------------

int DbFile::replayIndexBlockOp(const KomLSN& lsn, uint32_t kind,
                               const DbRecordAddress& blockAddress, const uint8_t* op,
                               uint32_t opLength, bool& firstOfKeyOp) {
    BTreeBase& tree = auditedTree(*this, kind);
    firstOfKeyOp = !tree.getReplay();
    tree.setReplay(true);
    if (firstOfKeyOp) {
        if (_activeIndexBlockOps++ == 0 && _activeObjectDeleteOps == 0) acquireWriteLock();
    }
    return redoIndexBlockOp(lsn, kind, blockAddress, op, opLength);
}

int DbFile::endReplayedIndexKeyOp(const AuditRecord* record, bool& isObjectDelete) {
    const uint32_t kind = record->getUpdateKind();
    auditedTree(*this, kind).setReplay(false);
    isObjectDelete = kind == ObjectIndexEntry::Kind && record->getUpdateDataLength() >= 4 &&
                     le::getU32(record->getUpdateData()) == KOP_REMOVE;
    AUDIT_ASSERT(_activeIndexBlockOps > 0, "_activeIndexBlockOps > 0");
    const int before = _activeIndexBlockOps--;
    if (isObjectDelete) ++_activeObjectDeleteOps;
    if (_activeIndexBlockOps == 0 && _activeObjectDeleteOps == 0) releaseWriteLock();
    return before;
}

int DbFile::endReplayedObjectDelete() {
    AUDIT_ASSERT(_activeObjectDeleteOps > 0, "_activeObjectDeleteOps > 0");
    const int before = _activeObjectDeleteOps--;
    if (before == 1 && _activeIndexBlockOps == 0) releaseWriteLock();
    return before;
}

void DbFile::resetReplayedIndexOps() {
    if (_activeIndexBlockOps != 0 || _activeObjectDeleteOps != 0) {
        ZevLog.infoMessage("File: [%d] %s active ndx block ops = %d, active object delete ops = %d",
                           int(fileNumber()), name(), int(_activeIndexBlockOps),
                           int(_activeObjectDeleteOps));
        if (getWriteLockThreadId() != 0) releaseWriteLock();
    }
    objectTree().setReplay(false);
    subObjectTree().setReplay(false);
    freeSpaceTree().setReplay(false);
    _activeIndexBlockOps = 0;
    _activeObjectDeleteOps = 0;
}

} // namespace zev
