// Live transactions and database users.
//
// Transaction: one transaction that the journal shows as live, with its
// status, its first, last and undo-next LSNs and the files whose status it
// changed. TransactionTable: the recovery manager's table of them, ordered
// and keyed by the full 64-bit transaction id (two live transactions never
// share an id; ids that agree in their low 32 bits are different keys).
// DbUser: one signed-on database user with its own transaction.
//
// Ownership: the table owns its entries and frees them (with their file
// lists) on removal, clear and destruction. A DbUser owns its transaction;
// the current-transaction pointer may name another (a replay attaches one).
//
// Concurrency: the table has no lock. During recovery only the recovery
// thread uses it; a secondary database's replay takes its own mutex around
// allocation. A DbUser's fields belong to the thread running its operation;
// the active-operation mark may be read by any thread; a transaction's
// LSNs are each read and written whole, so a checkpoint may list them.
#pragma once

#include <atomic>
#include <cstdint>

#include "containers.h"
#include "files/db_record.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"

namespace zev {

class DbMsgLog;
class DbUser;

// A KomLSN read and written whole: a checkpoint lists live transactions'
// LSNs while their users' threads set them.
class AtomicLSN {
public:
    AtomicLSN() = default;
    AtomicLSN(const AtomicLSN&) = delete;
    AtomicLSN& operator=(const AtomicLSN&) = delete;
    AtomicLSN& operator=(const KomLSN& lsn) {
        store(lsn);
        return *this;
    }
    KomLSN load() const {
        uint64_t v = _packed.load(std::memory_order_acquire);
        return KomLSN(uint32_t(v >> 32), uint32_t(v));
    }
    void store(const KomLSN& lsn) {
        _packed.store(uint64_t(lsn.number) << 32 | lsn.offset, std::memory_order_release);
    }

private:
    std::atomic<uint64_t> _packed{0};
};

class KOS_EXPORT Transaction {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    enum Status : int32_t {
        Normal = 1,
        Hidden = 2,
        Deferred = 3,
        ReadyToCommit = 5,
        PrepareToCommit = 6,
        ReadyToAbort = 7,
        InDoubt = 8,
    };
    // What the transaction does to files (committed at its commit).
    enum FileChangeKind : int32_t { NoFileChange = 0, DeletesFiles = 1, ChangesFileStatus = 2 };
    // Index of the overflow flag in the flag bytes.
    static constexpr uint32_t OverflowFlag = 0;
    static constexpr uint32_t FlagCount = 5;

    Transaction() { reset(); }
    Transaction(uint64_t id, const KomLSN& first, const KomLSN& last, const KomLSN& undoNext);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // "Normal", "Hidden", "Deferred", "Ready To Commit", "Prepare To
    // Commit", "Ready To Abort", "In Doubt"; any other value "Unknown".
    static const char* getStatusName(int32_t status);

    // "transaction %I64u status=%s, started %s, LSN=(%d,%d)" at log level.
    void print(DbMsgLog& log) const;
    // Overwrites id, last LSN and undo-next LSN.
    void set(uint64_t id, const KomLSN& last, const KomLSN& undoNext);
    // The created state, ids and LSNs 0, file list empty.
    void reset();
    // The sign-on handle of the transaction's user (0 without one).
    uint64_t getUserHandle() const;

    uint64_t getId() const { return _id; }
    uint64_t getStartTime() const { return _startTime; }
    void setStartTime(uint64_t localTime) { _startTime = localTime; }
    int32_t getStatus() const { return _status; }
    void setStatus(int32_t status) { _status = status; }
    KomLSN getFirstLSN() const { return _firstLSN.load(); }
    void setFirstLSN(const KomLSN& lsn) { _firstLSN.store(lsn); }
    KomLSN getLastLSN() const { return _lastLSN.load(); }
    void setLastLSN(const KomLSN& lsn) { _lastLSN.store(lsn); }
    KomLSN getUndoNextLSN() const { return _undoNextLSN.load(); }
    void setUndoNextLSN(const KomLSN& lsn) { _undoNextLSN.store(lsn); }
    int32_t getFileChangeKind() const { return _fileChangeKind; }
    void setFileChangeKind(int32_t kind) { _fileChangeKind = kind; }
    Vector<uint16_t>& getFileList() { return _fileList; }
    DbUser* getUser() const { return _user; }
    void setUser(DbUser* user) { _user = user; }
    bool hasOverflowed() const { return _flags[OverflowFlag] != 0; }
    void setOverflowed(bool on) { _flags[OverflowFlag] = on ? 1 : 0; }
    void* getStateHandle() const { return _stateHandle; }
    void setStateHandle(void* handle) { _stateHandle = handle; }
    void* getWriteFirst() const { return _writeFirst; }
    void* getWriteLast() const { return _writeLast; }
    void setWriteList(void* first, void* last) {
        _writeFirst = first;
        _writeLast = last;
    }
    // ---- Serial (transaction_serials.cpp): a 32-bit value unique among
    // live transactions, 0 without one; set and cleared only by
    // TransactionSerials, which finds the transaction again by it. reset()
    // leaves it alone.
    uint32_t getSerial() const { return _serial.load(std::memory_order_acquire); }

private:
    friend class TransactionSerials;
    std::atomic<uint32_t> _serial{0};
    uint64_t _id = 0;
    uint64_t _startTime = 0; // local time (100 ns) of the begin record; 0 until known
    int32_t _status = Normal;
    int32_t _second = 1; // kept, not used by recovery
    // Set by the transaction's own thread, listed by the checkpoint.
    AtomicLSN _firstLSN;
    AtomicLSN _lastLSN;
    AtomicLSN _undoNextLSN;
    int32_t _fileChangeKind = NoFileChange;
    Vector<uint16_t> _fileList;
    DbUser* _user = nullptr;
    uint8_t _flags[FlagCount] = {};
    void* _stateHandle = nullptr;
    void* _spare1 = nullptr;
    void* _spare2 = nullptr;
    void* _writeFirst = nullptr;
    void* _writeLast = nullptr;
};

// Reads the timestamp (UTC OS time) of the record at an LSN and the UTC
// bias (minutes) of its journal; 0 or an error.
using RecordTimeLookup = int (*)(void* context, const KomLSN& lsn, uint64_t& timestamp,
                                 int& utcBias);

class KOS_EXPORT TransactionTable {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    TransactionTable() = default;
    ~TransactionTable();
    TransactionTable(const TransactionTable&) = delete;
    TransactionTable& operator=(const TransactionTable&) = delete;

    // A new entry (status Normal) at its id's place. A zero id or one
    // already present is a fatal assertion; no memory ends the process
    // ("Allocate tran table entry" failure, 3018).
    Transaction* allocateTransaction(uint64_t tranId, const KomLSN& first, const KomLSN& last,
                                     const KomLSN& undoNext);
    // The entry of the id, or a new one with a null first LSN.
    Transaction* findOrAllocateTransaction(uint64_t tranId, const KomLSN& last,
                                           const KomLSN& undoNext);
    Transaction* findTransaction(uint64_t tranId) const;
    // Removes and frees the entry when present.
    void removeTransaction(uint64_t tranId);
    bool hasTransaction(uint64_t tranId) const { return findTransaction(tranId) != nullptr; }
    // Frees every entry.
    void clear();

    // The smallest first LSN; (-1,-1) for an empty table.
    KomLSN getFarthestBackLSN() const;
    // The largest undo-next LSN (the first LSN where it is null); (0,0) when empty.
    KomLSN getMaxUndoNextLSN() const;
    // Entries with status 3 to 7.
    uint32_t countUnresolvedTransactions() const;
    // "transaction %I64u started %s, LSN=(%d,%d)" for every entry; an entry
    // without a start time first gets it from the record at its first LSN,
    // as local time (the timestamp less the journal's UTC bias).
    void printTransactions(DbMsgLog& log, RecordTimeLookup lookup, void* context);

    uint32_t size() const { return _transactions.size(); }
    // 0-based, in id order.
    Transaction* at(uint32_t index) const { return index < size() ? _transactions[index] : nullptr; }

    // Binary search: true with the entry's index, or false with the index at
    // which an entry of the id would be inserted.
    bool keySearch(uint64_t tranId, uint32_t& index) const;

private:
    Vector<Transaction*, 20> _transactions;
};

// ---- Transaction serials (transaction_serials.cpp)
// The database's register of live transactions by serial: what an
// in-memory store that can hold only 32 bits (the object-state index) keeps
// instead of a transaction's address, and the way back from it. Serials
// are unique among registered entries, never 0, and not reused while
// registered. An entry may also stand for a bare transaction id (a
// transaction object the database did not begin, e.g. one replayed).
// Thread-safe; its mutex is a leaf (taken under the page cache's).
class KOS_EXPORT TransactionSerials {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    TransactionSerials();
    ~TransactionSerials();
    TransactionSerials(const TransactionSerials&) = delete;
    TransactionSerials& operator=(const TransactionSerials&) = delete;

    // Registers the transaction under its current id (set the id first)
    // and gives it a serial; one already registered keeps its serial and
    // takes its current id. 0 or 3018.
    int assign(Transaction& transaction);
    // Unregisters the transaction and clears its serial; nothing when it
    // has none.
    void release(Transaction& transaction);
    // A serial for a bare id (an existing one when the id is registered).
    int assignId(uint64_t id, uint32_t& serial);
    // Unregisters a bare id's entry; entries of transactions stay.
    void releaseId(uint64_t id);

    // The registered transaction of a serial; null when none (or a bare id).
    Transaction* find(uint32_t serial) const;
    // The registered id of a serial, 0 when none.
    uint64_t idOf(uint32_t serial) const;
    // The serial registered for an id, 0 when none.
    uint32_t serialOf(uint64_t id) const;
    uint32_t size() const;

private:
    struct Entry;
    struct Tables;
    uint32_t nextFree(); // under the mutex; 0 when all are taken
    Tables* _tables;
};

// One pending free-space return: a record space freed while undoing, given
// back to free space later.
struct PendingFree {
    DbRecordAddress address;
    uint32_t length = 0;
    bool operator==(const PendingFree& other) const {
        return address == other.address && length == other.length;
    }
};

class KOS_EXPORT DbUser {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    static constexpr uint32_t MaxNameLength = 30;
    // Indexes into the flag bytes.
    enum Flag : uint32_t {
        Undoing = 0,           // runs undo passes of recovery
        Audit = 1,             // the user's changes are journalled
        CommitStarted = 2,     // its commit has started
        AdmittedForUpdate = 3, // admitted for update
        FlagCount = 8,
    };

    DbUser(const char* name, uint32_t index, uint8_t flag);
    DbUser(const DbUser&) = delete;
    DbUser& operator=(const DbUser&) = delete;

    // At most 30 characters, always terminated.
    void setName(const char* name);
    const char* getName() const { return _name; }
    uint32_t getIndex() const { return _index; }
    uint8_t getFlagByte() const { return _flag; }

    void beginActiveOperation() { _activeOperation.store(true, std::memory_order_release); }
    void endActiveOperation() { _activeOperation.store(false, std::memory_order_release); }
    bool hasActiveOperation() const { return _activeOperation.load(std::memory_order_acquire); }

    void setAccessMode(uint16_t mode, uint16_t usage) {
        _accessMode = mode;
        _accessUsage = usage;
    }
    uint16_t getAccessMode() const { return _accessMode; }
    uint16_t getAccessUsage() const { return _accessUsage; }

    uint64_t getUserHandle() const { return _userHandle; }
    void setUserHandle(uint64_t handle) { _userHandle = handle; }

    Transaction& getOwnTransaction() { return _transaction; }
    Transaction* getTransaction() const { return _current; }
    // Null makes the own transaction current again.
    void setTransaction(Transaction* transaction) {
        _current = transaction ? transaction : &_transaction;
    }
    KomLSN getLastTransLSN() const { return _current->getLastLSN(); }

    bool getFlag(Flag flag) const { return _flags[flag] != 0; }
    void setFlag(Flag flag, bool on) { _flags[flag] = on ? 1 : 0; }
    bool isUndoing() const { return getFlag(Undoing); }

    Vector<PendingFree, 256>& getPendingFree() { return _pendingFree; }

    // Clears the flag bytes, resets the own transaction and makes it
    // current, empties the lists.
    void reset();

    // ---- Sign-on and transaction state kept by the database (users and
    // transactions). Written by the thread running the user's call or its
    // abort worker; the busy mark (active operation) keeps that to one.

    // The sign-on's reference in the user's handle (never 0).
    uint32_t getReference() const { return _reference; }
    void setReference(uint32_t reference) { _reference = reference; }
    bool isInternal() const { return _internal; }
    void setInternal(bool on) { _internal = on; }
    int getLastResult() const { return _lastResult; }
    void setLastResult(int result) { _lastResult = result; }
    // Holds mode Reorg.
    bool hasReorgMark() const { return _reorgMark; }
    void setReorgMark(bool on) { _reorgMark = on; }
    bool isInBackupTransaction() const { return _backupTransaction; }
    void setBackupTransaction(bool on) { _backupTransaction = on; }

    // Transaction marks.
    enum TranMark : uint32_t {
        InTransaction = 0x01,
        Physical = 0x02,  // journalled part begun
        Unaudited = 0x04, // updates begin no physical part
        Aborting = 0x08,
        EndsReorg = 0x10, // its commit ends a reorganisation
    };
    bool hasTranMark(TranMark mark) const { return (_tranMarks & mark) != 0; }
    void setTranMark(TranMark mark, bool on) {
        _tranMarks = on ? (_tranMarks | mark) : (_tranMarks & ~uint32_t(mark));
    }
    bool isInTransaction() const { return hasTranMark(InTransaction); }
    bool isPhysical() const { return hasTranMark(Physical); }
    uint32_t getCheckpointRequests() const { return _checkpointRequests; }
    void requestCheckpoint() { ++_checkpointRequests; }
    KomLSN getUndoNextLSN() const { return _current->getUndoNextLSN(); }
    // Back to idle: marks, commit-started and audit flags, the own
    // transaction (made current) and the pending-free list cleared.
    void clearTransactionState() {
        _tranMarks = 0;
        _checkpointRequests = 0;
        setFlag(CommitStarted, false);
        setFlag(Audit, false);
        _transaction.reset();
        _current = &_transaction;
        _pendingFree.clear();
    }

private:
    Vector<PendingFree, 256> _pendingFree;
    uint32_t _index = 0;
    char _name[MaxNameLength + 1] = {};
    std::atomic<bool> _activeOperation{false};
    uint8_t _flag = 0;
    uint16_t _accessMode = 0;
    uint16_t _accessUsage = 0;
    uint64_t _userHandle = 0;
    Transaction _transaction;
    Transaction* _current = &_transaction;
    uint8_t _flags[FlagCount] = {};
    uint32_t _reference = 0;
    int _lastResult = 0;
    bool _internal = false;
    bool _reorgMark = false;
    bool _backupTransaction = false;
    uint32_t _tranMarks = 0;
    uint32_t _checkpointRequests = 0;
};

} // namespace zev
