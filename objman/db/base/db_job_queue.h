// The job queue of the database worker: producers on any thread put
// fixed-size job records; the worker thread "DBWorker" takes them one at a
// time, in the order they were put. Each put also dispatches the queue's
// counting memo on the database's Box, so the worker receives exactly one
// delivery per queued job; clear drops the jobs and cancels their pending
// deliveries together. The same box carries the worker's stop memo and its
// journal-switch timer (Database).
//
// Lock order: the queue's mutex "BoxQueue" is taken before the box's own
// lock (dispatch, cancel), never while that is held.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "containers.h"
#include "db_errors.h"
#include "kos_assert.h"
#include "kos_export.h"
#include "synch.h"
#include "timer_boxes.h"

namespace zev {

// Job types of the database worker.
enum DbJobType : uint32_t {
    DbJobCheckpoint = 1,    // Database::checkpoint
    DbJobSwitchJournal = 2, // argument journal number (0: current), detail the reason
    DbJobCreateSpareJournal = 3,
    DbJobReleaseJournals = 4,   // argument journal number, detail offset
    DbJobCloseActions = 5,      // detail journal number
    DbJobChangeToPrimary = 6,   // argument takeover kind
    DbJobChangeToSecondary = 7, // argument takeover kind, detail the next primary's name
    DbJobRoleChanged = 8,       // argument the new role
    DbJobFlushCache = 9,
};

// Signatures of the memos the worker receives from the database's box.
enum DbWorkerSignature : uint32_t {
    DbWorkerJobQueued = 1,
    DbWorkerStop = 2,
    DbWorkerIntervalTimer = 3,
};

// One job: 52 bytes, copied into and out of the queue. In memory only.
#pragma pack(push, 4)
struct KOS_EXPORT DbWorkerJob {
    static constexpr uint32_t DetailSize = 32;
    static constexpr uint32_t TextMax = 30; // characters of a text detail

    uint64_t time;     // kosGetSystemTime when the job was made
    uint32_t priority; // ThreadPriority the worker runs the job at
    uint32_t type;     // DbJobType
    uint32_t argument;
    unsigned char detail[DetailSize];

    // A job made now, with a numeric detail.
    static DbWorkerJob make(uint32_t type, uint32_t priority, uint32_t argument = 0,
                            uint32_t detailValue = 0);
    // The detail as a u32 (its first four bytes, little-endian).
    uint32_t detailValue() const;
    void setDetailValue(uint32_t value);
    // The detail as a text: at most 30 characters, then a zero byte.
    void setDetailText(const char* text);
    const char* detailText() const { return reinterpret_cast<const char*>(detail); }
};
#pragma pack(pop)
static_assert(sizeof(DbWorkerJob) == 52, "a job record is 52 bytes");
// The name the database's callers use for the job record.
using DbJob = DbWorkerJob;

// Reports a put on a queue without its box ("_box != 0") as a broken
// precondition of komdb; never returns.
[[noreturn]] KOS_EXPORT void boxQueueWithoutBox(const char* source, int line);

// A first-in first-out queue of job records tied to a Box. The owner gives
// it its box and memo (attach) before anything is put; the queue owns its
// storage and mutex, never the box or the memo (they go with the box).
template <class Job> class BoxQueue {
public:
    static constexpr unsigned InitialRoom = 20;

    BoxQueue() = default;
    ~BoxQueue() = default;
    BoxQueue(const BoxQueue&) = delete;
    BoxQueue& operator=(const BoxQueue&) = delete;

    // Ties the queue to its box and allocates the queue's memo there
    // (counting: one delivery per dispatch). 0 or 3018.
    int attach(Box* box, uint32_t signature, uint32_t priority) {
        KosLockGuard<ThreadMutex__> hold(_lock);
        Memo* memo = nullptr;
        int result = box->memoAllocate(memo, signature, priority, true);
        if (result) return result;
        _box = box;
        _memo = memo;
        return 0;
    }
    // Forgets box and memo (the box frees the memo when it goes). Jobs stay.
    void detach() {
        KosLockGuard<ThreadMutex__> hold(_lock);
        _box = nullptr;
        _memo = nullptr;
    }

    // Appends a copy of the job and dispatches the memo; 0, or 3018 when the
    // queue cannot grow (nothing is queued then). Without a box the process
    // ends ("_box != 0").
    int put(const Job& job) {
        KosLockGuard<ThreadMutex__> hold(_lock);
        if (_box == nullptr) boxQueueWithoutBox(__FILE__, __LINE__);
        try {
            _jobs.add(job);
        } catch (const std::bad_alloc&) {
            return DB_ERR_NO_MEMORY;
        }
        _memo->dispatch();
        return 0;
    }
    // Copies out and removes the front job; false when the queue is empty.
    bool get(Job& job) {
        KosLockGuard<ThreadMutex__> hold(_lock);
        if (_jobs.size() == 0) return false;
        job = *_jobs.at(1);
        _jobs.removeAt(1);
        return true;
    }
    // Drops every job and withdraws their pending deliveries.
    void clear() {
        KosLockGuard<ThreadMutex__> hold(_lock);
        while (_jobs.size() != 0)
            _jobs.removeAt(_jobs.size());
        if (_memo) _memo->cancel();
    }
    uint32_t size() {
        KosLockGuard<ThreadMutex__> hold(_lock);
        return _jobs.size();
    }
    Box* box() const { return _box; }

private:
    Vector<Job, InitialRoom> _jobs;
    Box* _box = nullptr;
    Memo* _memo = nullptr;
    ThreadMutex__ _lock{"BoxQueue"};
};

} // namespace zev
