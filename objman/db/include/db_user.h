// Database users: the access modes and usages, the quiet-point status
// handed to a quiet point's callback, and the seam the abort calls to undo a
// transaction (the recovery manager's work). The sign-on handle is the
// shared DskHandle (include/sys/dsk_handle.h).
//
// The user table itself (slots of DbUser) is the Database's, guarded by its
// "DbUserTable" lock; DbUser is declared in transaction_table.h.
#pragma once

#include <cstdint>

#include "dsk_handle.h"
#include "files/db_record.h"
#include "journal/transaction_table.h"
#include "kos_export.h"

namespace zev {

// Database access modes (names: databaseModeName).
enum DbAccessMode : uint16_t {
    DbModeShared = 0,
    DbModeExclusive = 1,
    DbModeReorg = 2,
    DbModeRecovery = 3,
    DbModeArchive = 4,
    DbModeUpgrade = 5,
    DbModeDefault = 9, // as a request: the database's default mode and usage
};

// Database usages (names: databaseUsageName).
enum DbAccessUsage : uint16_t {
    DbUsageUpdate = 0,
    DbUsageReadOnly = 1,
    DbUsageNoAudit = 2,
    DbUsageOdbcLogin = 3,
    DbUsageUpdateNoLocks = 4,
};

// What a quiet point reports to its callback on every pass.
struct QuietPointStatus {
    const char* operation = ""; // the caller's text
    const char* phase = "Begin quiet point";
    uint32_t pass = 0;
    char detail[64] = {}; // "wait %d, active transactions = %d"
};
// Returns false to cancel the quiet point.
using QuietPointCallback = bool (*)(const QuietPointStatus& status, void* context);

// Undoes a transaction being aborted (the recovery manager's runtime undo),
// walking its records back from the user's undo-next LSN and writing the
// compensations. 0 or the error (the abort ends the process on an error).
// Registered on the database; while none is, an abort undoes nothing.
class KOS_EXPORT TransactionUndoService {
public:
    virtual ~TransactionUndoService();
    virtual int undoTransaction(DbUser* user) = 0;
};

} // namespace zev
