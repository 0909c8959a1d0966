// The database's transactions: begin and the physical (journalled) part,
// start commit, commit and abort with their control records, the
// asynchronous abort of a user signing off inside a transaction, the freed
// space returned at commit, the transaction id counter, the list of
// physical transactions and the farthest-back LSN.
//
// Owned by the database, which forwards its public calls here. It owns the
// locks "TranStart" (held by a quiet point to keep new physical parts out)
// and "Tran" (the physical list, the farthest-back and reorganisation
// positions); the database's mode changes, quiet points and role handover
// take them through tranStartLock and tranLock, after "Checkpoint" and the
// journal-switch lock. What follows a transaction's end (a due checkpoint,
// the farthest-back recompute, waking a quiet point) is the database's
// afterTransactionEnd.
#pragma once

#include <atomic>
#include <cstdint>

#include "atomic_counter.h"
#include "containers.h"
#include "kom_lsn.h"
#include "kos_export.h"
#include "synch.h"

class Thread;

namespace zev {

class Database;
class DbUser;
class TransactionUndoService;
struct TranInfoEntry;

class KOS_EXPORT DbTransactions {
public:
    explicit DbTransactions(Database& database) : _database(database) {}
    DbTransactions(const DbTransactions&) = delete;
    DbTransactions& operator=(const DbTransactions&) = delete;

    // See the database's calls of the same names.
    int begin(DbUser* user, bool unaudited, uint64_t& id);
    int beginPhysical(DbUser* user);
    int checkUpdateAllowed(DbUser* user);
    int startCommit(DbUser* user);
    int commit(DbUser* user);
    int abort(DbUser* user);
    int abortAsync(DbUser* user, bool freeUser);
    void waitForAbortWorkers();
    int applyFileChanges(DbUser* user);
    bool isReturningFreedSpace() const {
        return _returningFreedSpace.load(std::memory_order_acquire);
    }

    void updateFarthestBackLSN(const KomLSN& lsn);
    KomLSN farthestBackLSN();
    void setReorgLSN(const KomLSN& lsn);
    uint32_t listPhysical(TranInfoEntry* entries, uint32_t capacity);
    uint32_t listLive(TranInfoEntry* entries, uint32_t capacity);

    int abortWorkerCount() const { return _abortWorkers.getValue(); }
    int activeCount() const { return _active.getValue(); }
    uint64_t idCounter() const { return _nextId.load(); }
    void setIdCounter(uint64_t value) { _nextId.store(value); }
    void setUndo(TransactionUndoService* service) { _undo = service; }
    TransactionUndoService* undo() const { return _undo; }

    ThreadMutex__& tranStartLock() { return _tranStartLock; }
    ThreadMutex__& tranLock() { return _tranLock; }

private:
    static uint32_t abortWorkerMain(void* job);
    void removePhysical(DbUser* user);
    // The end record (commit or abort) and the user leaving the physical
    // list as one step for a checkpoint's list, then synced.
    void endRecords(DbUser* user, uint8_t subtype, bool& checkpointDue, bool& recompute);

    Database& _database;
    ThreadMutex__ _tranLock{"Tran"};
    ThreadMutex__ _tranStartLock{"TranStart"};
    std::atomic<uint64_t> _nextId{0}; // ids are the counter + 1
    Vector<DbUser*> _physical;        // users with a physical transaction ("Tran")
    AtomicCounter _active;            // physical transactions not yet ended
    AtomicCounter _abortWorkers;
    KomLSN _farthestBackLSN;                 // "Tran"
    KomLSN _reorgLSN;                        // "Tran"
    TransactionUndoService* _undo = nullptr; // not owned
    ThreadMutex__ _abortThreadsLock{"AbortWorkers"};
    Vector<Thread*> _abortThreads; // joined by waitForAbortWorkers
    std::atomic<bool> _returningFreedSpace{false};
};

} // namespace zev
