// What the open database keeps beside its engine parts: the statistics block
// of the close report, and the seam through which restart recovery joins the
// open.
#pragma once

#include <atomic>
#include <cstdint>

#include "kom_lsn.h"
#include "kos_export.h"

namespace zev {

class Database;

// The database's counters, read by the statistics report at close. The
// counters are atomic: any thread adds to them without a lock.
struct KOS_EXPORT DbStatistics {
    uint64_t startTime = 0; // OS time (100 ns since 1601, UTC) of initStatistics
    std::atomic<uint64_t> transactionsCommitted{0};
    std::atomic<uint64_t> transactionsAborted{0};
    std::atomic<uint64_t> objectGets{0};
    std::atomic<uint64_t> objectCreates{0};
    std::atomic<uint64_t> objectUpdates{0};
    std::atomic<uint64_t> objectDeletes{0};
    // Checkpoints: count, total and longest elapsed time (milliseconds).
    std::atomic<uint64_t> checkpoints{0};
    std::atomic<uint64_t> checkpointTotalTime{0};
    std::atomic<uint64_t> checkpointMaxTime{0};

    void reset();
    void countCheckpoint(uint64_t elapsedMilliseconds);
};

// Restart recovery at open (the recovery manager provides it). Runs on the
// opening thread under "DbUserTable"; 0 or the error that ends the open.
class KOS_EXPORT DbRestartRecovery {
public:
    virtual ~DbRestartRecovery();
    virtual int restartRecovery(Database& database, bool onlineBackup) = 0;
};

} // namespace zev
