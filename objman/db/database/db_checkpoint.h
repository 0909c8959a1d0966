// The database's checkpoints and journal switches: the checkpoint of the
// worker (job 1) and of recovery and replay (checkpointAt), the journal
// switch (job 2 and the interval timer), the worker's cache flush (job 9),
// the transaction-information record a checkpoint ends with, and the
// positions the last checkpoint recorded.
//
// Owned by the database, which forwards its public calls here. It owns the
// two locks at the head of the database's lock order: "Checkpoint", then the
// (unnamed) journal-switch lock; the database's mode changes and role
// handovers take them through checkpointLock and journalSwitchLock. The
// positions are read without a lock (each is read and written whole).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/db_job_queue.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class Database;

// Called after a journal switch with the finished journal's number.
using JournalSwitchHook = void (*)(uint32_t journalNumber);

class KOS_EXPORT DbCheckpoints {
public:
    // jobs: the worker's queue, which a switch puts the next checkpoint on.
    DbCheckpoints(Database& database, BoxQueue<DbWorkerJob>& jobs)
        : _database(database), _jobs(jobs) {}
    DbCheckpoints(const DbCheckpoints&) = delete;
    DbCheckpoints& operator=(const DbCheckpoints&) = delete;

    // Job 1, under "Checkpoint" and the journal-switch lock. Failures are
    // fatal.
    void checkpoint();
    // Recovery's and replay's checkpoint at a journal position (see
    // Database::checkpointAt). Failures are fatal.
    void checkpointAt(uint32_t journalNumber, uint32_t offset, uint64_t journalTime,
                      uint64_t tranId, const KomLSN& farthestBack, uint64_t twoWords);
    // A transaction-information record of the live transactions, synced.
    void auditTranInfo(bool checkpointEnd);
    // Job 2 and the interval timer (see Database::switchJournal). Always 0;
    // failures are fatal.
    int switchJournal(uint32_t reason, uint32_t journalNumber);
    // Job 9.
    void flushCache();

    // The last checkpoint's positions ((0,0) before the first).
    KomLSN lastCheckpointLSN() const;
    KomLSN lastMinRecoveryLSN() const;
    // Both positions at once (a primary's handover: the next journal's
    // start).
    void setPositions(const KomLSN& lsn);
    uint32_t count() const { return _count.load(); }
    void setSwitchHook(JournalSwitchHook hook) { _switchHook = hook; }

    ThreadMutex__& checkpointLock() { return _checkpointLock; }
    ThreadMutex__& journalSwitchLock() { return _journalSwitchLock; }

private:
    Database& _database;
    BoxQueue<DbWorkerJob>& _jobs;
    ThreadMutex__ _checkpointLock{"Checkpoint"};
    ThreadMutex__ _journalSwitchLock;
    std::atomic<uint64_t> _checkpointLSN{0}; // journal number << 32 | offset
    std::atomic<uint64_t> _minRecoveryLSN{0};
    std::atomic<uint32_t> _count{0};
    uint64_t _tranIdAtLastSwitch = 0; // under the journal-switch lock
    JournalSwitchHook _switchHook = nullptr;
};

} // namespace zev
