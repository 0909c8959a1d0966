// The functions the object manager registers with the database agent, and
// the records they receive. The database only hands these records through;
// their fields belong to the code that fills and reads them.
#pragma once

#include <cstdint>

#include "dsk_types.h"

struct ObjectUpdateList;
struct SdsCallbackId;

// What a replayed transaction does (argument of the transaction-action
// callback).
enum TransactionAction : uint32_t {
    TranActionBegin = 0,
    TranActionAbort = 1,
    TranActionPrepareCommit = 2,
    TranActionForceCommit = 3,
};

// System events raised on a secondary (argument of the system-action
// callback).
enum SystemAction : uint32_t {
    SysActionReadAccessGranted = 2,
    SysActionReadAccessDisabled = 3,
    SysActionTakeoverWithTransactions = 4,
    SysActionDatabaseReady = 5,
    SysActionHostileTakeover = 6,
    SysActionDatabaseReadyAgain = 8,
};

// Returns the user context kept for the slot.
using UserSignonCallback = void* (*)(uint32_t slot);
using UserSignoffCallback = void (*)(void* context, uint32_t slot);
using DbUpdateCallback = int (*)(void* context, uint64_t tranId, ObjectUpdateList* updates);
// 3123 to a begin: the object manager does not follow the transaction.
using TransactionActionCallback = int (*)(void* context, uint64_t tranId, TransactionAction action);
using SystemActionCallback = int (*)(SystemAction action);
using CauseEventCallback = void (*)(void* context, uint64_t tranId, const DskObjectId& oid,
                                    uint32_t word1, uint32_t word2, const void* data,
                                    uint32_t length);
using GenericCallback = int (*)(const SdsCallbackId* id, const char* payload);
