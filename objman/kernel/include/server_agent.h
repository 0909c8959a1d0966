// The server agent as the object caches see it: the channel through which
// a process's cache reads, locks and writes objects and ends its
// transaction. Only what the caches call is declared here; the agents of
// the server-agent subsystem implement it (local agents over a database
// agent interface, remote agents over the network).
//
// Every operation answers an error number, 0 for success;
// KOM_ERR_REMOTE_DISCONNECTED (3504) from any of them means that the remote
// server has gone. Operations run on the thread of the process they serve;
// an agent guards its own state.
#pragma once

#include <cstdint>

#include "dsk_buffer.h"
#include "dsk_param.h"
#include "kernel_heap.h"
#include "kos_export.h"

class ProcessAgent;

// Lock types; a buffer's lock status takes the same values.
enum : uint8_t { GET_LOCK = 0, SHARED_LOCK = 1, RESERVED_LOCK = 2, EXCLUSIVE_LOCK = 3 };
// Transaction types.
enum : uint8_t { PERSISTENT_TRANSACTION = 0, TRANSIENT_TRANSACTION = 1 };

// What a lock request carries from the caller to the server agent.
struct LockRequest {
    uint8_t type = GET_LOCK;
    uint8_t duration = 0; // 1 (session) also disables the lock-held shortcut of the caches
    uint32_t timeout = 0;
    uint8_t options = 0;
};

class KOS_EXPORT ServerAgent : public KernelHeapObject {
public:
    // The byte a lock request writes into image byte 43 before it is sent;
    // still there afterwards, the server delivered no image.
    static constexpr uint8_t NoImageMarker = 0xFE;
    // The obtained lock type before anything is reported.
    static constexpr uint8_t NoLockReported = 0xFF;

    ServerAgent() = default;
    virtual ~ServerAgent();
    ServerAgent(const ServerAgent&) = delete;
    ServerAgent& operator=(const ServerAgent&) = delete;

    // ---- transactions ------------------------------------------------------------
    virtual int beginTransaction(ProcessAgent* pa, uint8_t type, uint64_t& transactionId) = 0;
    virtual int commitTransaction(ProcessAgent* pa, uint8_t type) = 0;
    virtual int endTransaction(ProcessAgent* pa, uint8_t type) = 0;
    virtual int abortTransaction(ProcessAgent* pa, uint8_t type) = 0;
    // Releases the locks of the ended transaction.
    virtual int removeTransactionLocks(ProcessAgent* pa, uint8_t transient);
    // Removes the process's locks (after a failed transaction end the
    // caches pass transient flag, 0, 0, 1).
    virtual int removeLocks(ProcessAgent* pa, uint8_t transient, uint8_t duration, uint8_t level,
                            uint32_t mode) = 0;
    // The transient transaction's early-written shared transients; the
    // kernel's agents answer 0.
    virtual int sendUpdatedSharedTransientOverflowObjects(ProcessAgent* pa);

    // ---- objects -------------------------------------------------------------------
    // Fills the image for the identifier in its header: 0, 4, 3048 (the
    // image sent is newer than the database's), 3049, 3039, 3115 (the
    // image's length then holds the length needed), 3136.
    virtual int getObject(ProcessAgent* pa, DskBuffer* image, DskObjectId* lockedBy) = 0;
    // The same for every entry of a format-38 list; the list's count
    // becomes the number of entries processed and the result is that of
    // the first entry that failed.
    virtual int getObjectGroup(ProcessAgent* pa, DskParam* list, DskObjectId* lockedBy) = 0;
    // Creates, updates or deletes by the image's state.
    virtual int putObject(ProcessAgent* pa, DskBuffer* image) = 0;
    // The object's edition record into the image's header.
    virtual int getEdition(ProcessAgent* pa, DskBuffer* image) = 0;

    // ---- locks ---------------------------------------------------------------------
    // Reads the image and obtains the lock: 1027 when another process holds
    // a conflicting lock (its identifier in lockedBy); obtained is the lock
    // type granted (1 to 3). cacheSide is 1 for a request through this
    // node's cache.
    virtual int lockObject(ProcessAgent* pa, DskBuffer* image, const LockRequest& request,
                           uint8_t lockLevels, uint8_t cacheSide, DskObjectId* lockedBy,
                           uint8_t& obtained, uint32_t requestFlags) = 0;
    // The same for a list, one obtained lock type per entry; stops at the
    // first failing entry and sets the list's count to it.
    virtual int lockObjectGroup(ProcessAgent* pa, DskParam* list, const LockRequest& request,
                                uint8_t lockLevels, uint8_t cacheSide, DskObjectId* lockedBy,
                                uint8_t* obtained) = 0;
    // The lock type the process holds on the object (0 when none); only an
    // exclusive lock also reads the image, whose result is answered.
    virtual int refreshLockedObject(ProcessAgent* pa, DskBuffer* image, uint8_t& held) = 0;
};
