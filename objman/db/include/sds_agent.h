// What the database needs of the synchronised database service: the agents
// through which a primary ships its journals and a secondary replays them.
// The service implements these classes and registers its factory with the
// database (Database::setSdsService) before the database is initialised;
// without a factory a database with a role runs without the service.
//
// Ownership: agents are made by the factory with plain new and deleted by
// the database (after stop) when it no longer needs them. Calls come from
// the thread opening or closing the database, the administration's request
// threads (counted users, see Database::acquireSdsAgent) and user threads
// (events, replayed-transaction ends).
#pragma once

#include <cstdint>

#include "db_agent_callbacks.h"
#include "dsk_types.h"
#include "kom_lsn.h"
#include "kos_export.h"

struct DskParam;

namespace zev {

class CacheMgr;
class Database;
class DbUser;
class JournalRecoveryService;
class ObjectStateStore;

// The recorded journal positions a secondary is activated with.
struct SdsActivation {
    KomLSN lastCheckpoint;
    KomLSN minRecovery;
    KomLSN farthestBack;
    bool takeover = false;     // stopped before with replayed transactions outstanding
    bool onlineBackup = false; // the control file marks an online backup
};

// The part common to both agents.
class KOS_EXPORT SDSAgent {
public:
    virtual ~SDSAgent();
    virtual int initialise() = 0;
    // The recovery manager the agent reads journals through (not owned).
    virtual void setRecoveryMgr(JournalRecoveryService* recovery) = 0;
    virtual bool isRunning() = 0;
    // Ends the service's work; the database deletes the agent afterwards.
    virtual void stop() = 0;
    // Progress of a role handover (states 5 to 12).
    virtual void reportProgress(uint32_t state) = 0;
    // The administration's service requests; 0 or an error.
    virtual int request(uint32_t code, DskParam* input, DskParam* output) = 0;
    virtual void setCauseEventCallback(CauseEventCallback callback) = 0;
};

class KOS_EXPORT SDSPrimaryAgent : public SDSAgent {
public:
    // False when the service cannot start: the database runs without it.
    virtual bool startService() = 0;
    virtual void resetBarrier() = 0;
    // Hands the primary role to newPrimary; 0 or the error.
    virtual int handOverPrimary(const char* newPrimary) = 0;
    virtual void completeHandover() = 0;
};

class KOS_EXPORT SDSSecondaryAgent : public SDSAgent {
public:
    virtual int activate(const SdsActivation& activation) = 0;
    // Returns once the upgrade the control file waits for is complete.
    virtual void waitForUpgrade() = 0;
    // Takes the primary role by force (raises the hostile-takeover system
    // action); 0 or the error.
    virtual int performTakeover() = 0;
    virtual bool hasReplayedTransactions() = 0;
    virtual int commitTransaction(uint64_t id) = 0;
    virtual int releaseTransaction(uint64_t id) = 0;
    virtual int causeEvent(const DskObjectId& oid, uint32_t word1, uint32_t word2,
                           const void* data, uint32_t length) = 0;
    // The relational requests of the object manager's messages.
    virtual int relationalRequest(DbUser* user, uint32_t code, DskParam* input,
                                  DskParam* output) = 0;
    // The object manager's callbacks, called while replaying.
    virtual void setUserSignonCallback(UserSignonCallback callback) = 0;
    virtual void setUserSignoffCallback(UserSignoffCallback callback) = 0;
    virtual void setDbUpdateCallback(DbUpdateCallback callback) = 0;
    virtual void setTransactionActionCallback(TransactionActionCallback callback) = 0;
    virtual void setSystemActionCallback(SystemActionCallback callback) = 0;
    virtual void setGenericCallback(GenericCallback callback) = 0;
};

class KOS_EXPORT SDSAgentFactory {
public:
    virtual ~SDSAgentFactory();
    // Null when out of memory.
    virtual SDSPrimaryAgent* createPrimaryAgent(Database& database) = 0;
    virtual SDSSecondaryAgent* createSecondaryAgent(Database& database, CacheMgr* cache,
                                                    ObjectStateStore* states) = 0;
};

} // namespace zev
