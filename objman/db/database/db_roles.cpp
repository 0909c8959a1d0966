// Database roles: entering and leaving the primary and secondary roles, the
// synchronised service's agents (owned here, shared with counted users under
// "SDSAdmin"), caused events and the routing of the object manager's
// callbacks.
#include <cstring>
#include <new>
#include <strings.h>

#include "base/db_names.h"
#include "cache/cache_mgr.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/control_file.h"
#include "journal/auditor.h"
#include "database/journal_start.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_services.h"
#include "kos_uuid.h"
#include "recovery/recovery_mgr.h"
#include "sds_agent.h"

namespace zev {

SDSAgent::~SDSAgent() = default;
SDSAgentFactory::~SDSAgentFactory() = default;

namespace {

// Handover progress states reported to the agents.
enum : uint32_t {
    ProgressHandoverDone = 5,
    ProgressRelinquishSecondary = 6,
    ProgressHandoverFailedLate = 7,
    ProgressHandoverRefused = 8,
    ProgressQuietPoint = 9,
    ProgressJournalSwitched = 10,
    ProgressPrimaryRelinquished = 11,
    ProgressSecondaryRelinquished = 12,
};

constexpr uint32_t SubroleOrdinary = 1;
constexpr uint32_t SubroleRelational = 2;
constexpr uint32_t StopWaitSleeps = 62;

// The operations that need the secondary agent end the process without it.
void requireSecondaryAgent(bool present, const char* source, int line) {
    if (!present)
        kosAssertFail("Precondition contract violated", "_pSDSSecondaryAgent != 0", KELP_MODULE,
                      source, line);
}

} // namespace

// ---------------------------------------------------------------------------
// State

void Database::setNextDatabaseRole(uint32_t role) {
    _nextRole.store(role, std::memory_order_release);
    setRoleChangePending(role != DB_NoRole);
    if (_journalStart) _journalStart->setNextDatabaseRole(role);
}

SDSAgent* Database::getCurrentSdsAgent() {
    return _sdsAgent.load();
}

SDSPrimaryAgent* Database::getSdsPrimaryAgent() {
    KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
    return _sdsPrimaryAgent.get();
}

SDSSecondaryAgent* Database::getSdsSecondaryAgent() {
    KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
    return _sdsSecondaryAgent.get();
}

uint32_t Database::getSdsAgentUserCount() {
    KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
    return _sdsAgentUsers;
}

// ---------------------------------------------------------------------------
// The primary role

int Database::initialisePrimaryRole() {
    if (!_sdsService) return 0; // no service: the role runs without it
    SDSPrimaryAgent* agent = _sdsService->createPrimaryAgent(*this);
    if (!agent) return DB_ERR_NO_MEMORY;
    {
        KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
        _sdsPrimaryAgent.reset(agent);
        _sdsAgent = agent;
    }
    int rc = agent->initialise();
    if (rc != 0) return rc;

    if (_auditor) _auditor->setEnabled(true);
    _auditingDisabled.store(false);
    if (_journalStart) _journalStart->setAuditingDisabledAtOpen(false);
    if (getObjectMgr().isReadAccessDisabled()) {
        enableReadAccess();
        SdsLog.logMessage("Database read access restored");
    }
    if (!_journalStart || !_journalStart->isJournallingStarted()) {
        _accessUsage.store(DbUsageUpdate);
        rc = startJournalling();
        if (rc != 0) return rc;
    }
    JournalRecoveryService* recovery = getRecoveryMgr();
    KOS_ASSERT_AT(recovery != nullptr, "pRecoveryMgr != 0", __FILE__);
    agent->setRecoveryMgr(recovery);
    if (!agent->startService()) {
        SdsLog.logMessage("*** Primary service failed to initialiase ***");
        stopSdsAgent();
        return 0;
    }
    _subrole.store(0);
    return _controlFile ? _controlFile->setDatabaseRole(DB_Primary, 0) : 0;
}

int Database::relinquishPrimaryRole(const char* newPrimary, uint8_t argument) {
    // "TranStart" is held throughout; the checkpoint and the switch below
    // take "Checkpoint" and the journal-switch lock, which come before it.
    KosLockGuard<ThreadMutex__> checkpointHold(_checkpoints.checkpointLock());
    KosLockGuard<ThreadMutex__> switchHold(_checkpoints.journalSwitchLock());
    KosLockGuard<ThreadMutex__> hold(_transactions.tranStartLock());
    SDSPrimaryAgent* agent = _sdsPrimaryAgent.get();
    if (agent) agent->reportProgress(ProgressQuietPoint);
    int rc = waitForQuietPoint(_config.maxWaitForQuietPoint * 1000);
    if (rc != 0) {
        _log.logMessage("<<Takeover Abandoned>> - transactions pending");
        return rc;
    }
    _log.logMessage("Preparing to relinquish primary database role...");
    if (isAuditorOn()) {
        checkpoint();
        if (_cacheMgr) _cacheMgr->checkRecoveryScope(0, true);
    } else if (_cacheMgr) {
        if (int error = _cacheMgr->flushAll(); error != 0)
            fatalError("Finalise Primary Role: flush all buffers", error, __LINE__);
    }
    resetDirtyFiles();

    if (agent) agent->resetBarrier();
    if (_auditor) {
        _auditor->auditChangePrimary(argument, newPrimary ? newPrimary : "");
        switchJournal(SwitchForced, _auditor->getCurrentJournalNumber());
    }
    if (agent) {
        agent->reportProgress(ProgressJournalSwitched);
        rc = agent->handOverPrimary(newPrimary ? newPrimary : "");
        if (rc != 0) {
            _log.logMessage("<<Takeover Abandoned>> - %s unable to assume a primary role",
                            newPrimary ? newPrimary : "");
            agent->reportProgress(ProgressHandoverRefused);
            return rc;
        }
        agent->completeHandover();
        agent->reportProgress(ProgressHandoverDone);
    }
    _log.logMessage("<<Relinquishing primary database role>>");

    // Journalling ends at the start of the next journal.
    if (_auditor && _controlFile && _auditor->getWriteJournal()) {
        const uint32_t number = _auditor->getCurrentJournalNumber();
        const KomLSN end(number, 128);
        rc = _auditor->closeJournal(false);
        if (rc != 0) {
            if (agent) agent->reportProgress(ProgressHandoverFailedLate);
            fatalError("Finalise Primary Role: auditor", rc, __LINE__);
        }
        ControlCheckpointInfo info;
        info.checkpoint = end;
        info.restartRecovery = end;
        info.farthestBack = end;
        info.highestTransaction = getTransactionIdCounter();
        rc = _controlFile->setCurrentJournal(end, 0, 0);
        if (rc == 0) rc = _controlFile->saveCheckpointInfo(info);
        if (rc != 0) {
            if (agent) agent->reportProgress(ProgressHandoverFailedLate);
            fatalError("Finalise Primary Role: save LSNs", rc, __LINE__);
        }
        _checkpoints.setPositions(KomLSN(number, 128));
    }
    if (_journalStart) _journalStart->setJournallingStopped();
    if (agent) agent->reportProgress(ProgressPrimaryRelinquished);
    stopSdsAgent();
    clearJobQueue();
    _log.logMessage("<<Primary database role relinquished>>");
    return 0;
}

// ---------------------------------------------------------------------------
// The secondary role

int Database::initialiseSecondaryRole() {
    if (!_sdsService || !_controlFile) return 0; // no service: the role runs without it
    const bool tookRights = !_controlFile->hasUpdateMark();
    int rc = tookRights ? _controlFile->openForUpdate() : 0;
    if (rc == DB_ERR_SHARING_VIOLATION) rc = DB_ERR_DATABASE_IN_USE;
    if (rc != 0) return rc;
    rc = [&]() -> int {
        int result = setupJournalDirectories(false);
        if (result != 0) return result;
        SDSSecondaryAgent* agent = _sdsService->createSecondaryAgent(*this, _cacheMgr, nullptr);
        if (!agent) return DB_ERR_NO_MEMORY;
        {
            KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
            _sdsSecondaryAgent.reset(agent);
            _sdsAgent = agent;
        }
        if (_auditor) _auditor->setEnabled(false);
        if (_journalStart) _journalStart->setAuditingDisabledAtOpen(true);

        if (isRoleChangePending() && _auditor) {
            char name[JournalFileNameSize];
            KelpTextString path(getJournalDirectory());
            path += formatJournalFileName(_auditor->getCurrentJournalNumber(), name, false);
            kosFileDelete(path.c_string());
        }

        ControlHeader header = _controlFile->getHeader();
        if (kosUUIDisNil(header.bytes + ControlHeader::OffInstanceIdentifier)) {
            _log.logMessage("Generating new database instance ID");
            uint8_t id[16];
            kosUUIDcreateVariant(id, 2);
            result = _controlFile->updateHeader([&](ControlHeader& h) {
                std::memcpy(h.bytes + ControlHeader::OffInstanceIdentifier, id, sizeof id);
            });
            if (result != 0) return result;
        }

        uint32_t subrole = header.u8(ControlHeader::OffSubrole);
        if (subrole != SubroleRelational) {
            char text[64];
            getIniFileStringParam(getIniFileName(), "SyncDbService", "DatabaseSubrole", "", false,
                                  text, sizeof text);
            subrole = strcasecmp(text, "RelationalRole") == 0 ? SubroleRelational
                                                                   : SubroleOrdinary;
        }
        result = _controlFile->setDatabaseRole(DB_Secondary, uint8_t(subrole));
        if (result != 0) return result;
        _subrole.store(subrole);

        result = agent->initialise();
        if (result != 0) return result;

        JournalRecoveryService* recovery = getRecoveryMgr();
        header = _controlFile->getHeader();
        if (header.u8(ControlHeader::OffUpgradeWait) != 0) {
            agent->setRecoveryMgr(recovery);
            result = activateSecondaryRole();
            if (result != 0) return result;
            _log.logMessage("<<INFO>> Secondary database initialisation: waiting for upgrade to "
                            "complete");
            agent->waitForUpgrade();
            result = _controlFile->updateHeader(
                [](ControlHeader& h) { h.setU8(ControlHeader::OffUpgradeWait, 0); });
            if (result != 0) return result;
            _log.logMessage("<<INFO>> Secondary database initialisation: upgrade complete");
        } else if (hasTakeoverMark()) {
            if (header.u8(ControlHeader::OffOnlineBackup) != 0) {
                _log.logMessage("<<INFO>> - Initialising a secondary database using an online "
                                "backup");
                if (header.lsn(ControlHeader::OffOnlineBackupRecovery) ==
                    header.lsn(ControlHeader::OffOnlineBackupCompletion)) {
                    result = _controlFile->clearOnlineBackupFlag();
                    if (result != 0) return result;
                    _log.logMessage("<<INFO>> - backup recovery not required");
                } else {
                    disableReadAccess();
                }
            } else {
                _log.logMessage("<<WARNING>> database was last shutdown with incomplete "
                                "transactions");
            }
            if (subrole != SubroleRelational) disableReadAccess();
        }
        agent->setRecoveryMgr(recovery);
        return 0;
    }();
    if (rc != 0 && tookRights && _controlFile->hasUpdateMark()) _controlFile->closeForUpdate();
    return rc;
}

int Database::relinquishSecondaryRole(bool takeover) {
    SDSSecondaryAgent* agent = getSdsSecondaryAgent();
    if (agent) agent->reportProgress(ProgressRelinquishSecondary);
    SdsLog.logMessage("<<Relinquishing secondary database role>>");
    if (takeover && agent) {
        int rc = agent->performTakeover();
        if (rc != 0) fatalError("Relinquishing Secondary Role", rc, __LINE__);
        _takeoverMark.store(agent->hasReplayedTransactions());
    }
    if (agent) agent->reportProgress(ProgressSecondaryRelinquished);
    stopSdsAgent();
    openAllDbFiles();
    resetDirtyFiles();
    SdsLog.logMessage("<<Secondary database role relinquished>>");
    return 0;
}

int Database::activateSecondaryRole() {
    if (getDatabaseRole() != DB_Secondary) return DB_ERR_SDS_NOT_SECONDARY;
    SDSSecondaryAgent* agent = getSdsSecondaryAgent();
    if (!agent) return DB_ERR_SDS_NOT_SECONDARY;
    SdsActivation activation;
    if (_controlFile) {
        ControlHeader header = _controlFile->getHeader();
        activation.lastCheckpoint = header.lsn(ControlHeader::OffLastCheckpoint);
        activation.minRecovery = header.lsn(ControlHeader::OffRestartRecovery);
        activation.farthestBack = header.lsn(ControlHeader::OffFarthestBack);
        activation.onlineBackup = header.u8(ControlHeader::OffOnlineBackup) != 0;
    }
    activation.takeover = hasTakeoverMark();
    return agent->activate(activation);
}

int Database::deactivateSecondaryRole() {
    if (getDatabaseRole() != DB_Secondary) return DB_ERR_SDS_NOT_SECONDARY;
    // Without an agent no lock is taken; an agent is asked whether it runs
    // under the lock, so that a concurrent stop can't free it meanwhile.
    if (!_sdsAgent.load()) return 0;
    KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
    SDSAgent* current = _sdsAgent.load();
    if (!current || !current->isRunning()) return 0;
    if (!isRoleChangePending()) {
        requireSecondaryAgent(_sdsSecondaryAgent != nullptr, __FILE__, __LINE__);
        _takeoverMark.store(_sdsSecondaryAgent->hasReplayedTransactions());
        freeSdsAgentLocked();
    }
    return 0;
}

// Calls from user threads count as users of the agent, so that a stop
// waits for them.
int Database::commitReplayedTransaction(uint64_t id) {
    SDSAgent* used = acquireSdsAgent();
    SDSSecondaryAgent* agent = getSdsSecondaryAgent();
    requireSecondaryAgent(agent != nullptr && used == agent, __FILE__, __LINE__);
    int rc = agent->commitTransaction(id);
    releaseSdsAgent(used);
    return rc;
}

int Database::releaseReplayedTransaction(uint64_t id) {
    SDSAgent* used = acquireSdsAgent();
    SDSSecondaryAgent* agent = getSdsSecondaryAgent();
    requireSecondaryAgent(agent != nullptr && used == agent, __FILE__, __LINE__);
    int rc = agent->releaseTransaction(id);
    releaseSdsAgent(used);
    return rc;
}

// ---------------------------------------------------------------------------
// Events, requests, callbacks

int Database::sdsCauseEvent(DbUser* user, const DskObjectId& oid, uint32_t word1, uint32_t word2,
                            const void* data, uint32_t length) {
    const uint32_t role = getDatabaseRole();
    if (role == DB_Primary && isAuditorOn()) {
        if (!user->isInTransaction()) return 0;
        if (!user->isPhysical()) {
            int rc = beginPhysicalTransaction(user);
            if (rc != 0) return rc;
        }
        _auditor->auditCauseEvent(user->getTransaction()->getId(), oid, word1, data, length);
        return 0;
    }
    if (role == DB_Secondary) {
        SDSAgent* used = acquireSdsAgent();
        SDSSecondaryAgent* agent = getSdsSecondaryAgent();
        int rc = 0;
        if (agent && used == agent) rc = agent->causeEvent(oid, word1, word2, data, length);
        releaseSdsAgent(used);
        return rc;
    }
    return 0;
}

SDSAgent* Database::acquireSdsAgent() {
    KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
    SDSAgent* agent = _sdsAgent.load();
    if (agent) ++_sdsAgentUsers;
    return agent;
}

void Database::releaseSdsAgent(SDSAgent* agent) {
    if (!agent) return;
    KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
    if (_sdsAgentUsers > 0) --_sdsAgentUsers;
}

void Database::stopSdsAgent() {
    KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
    for (uint32_t sleeps = 0; _sdsAgentUsers > 0; ++sleeps) {
        if (sleeps == StopWaitSleeps) {
            SdsLog.logMessage("*** timeout waiting for active sds admin users to exit");
            break;
        }
        // Users give their count back under the lock: let them in meanwhile.
        _sdsAdminLock.relinquish();
        kosSleep(_sdsStopWaitSlice);
        _sdsAdminLock.acquire();
    }
    freeSdsAgentLocked();
}

void Database::stopSdsAgentAtClose() {
    KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
    if (_sdsAgent.load() && _sdsSecondaryAgent && getDatabaseRole() == DB_Secondary)
        _takeoverMark.store(_sdsSecondaryAgent->hasReplayedTransactions());
    freeSdsAgentLocked();
}

void Database::freeSdsAgentLocked() {
    if (SDSAgent* agent = _sdsAgent.load()) agent->stop();
    _sdsAgent.store(nullptr);
    _sdsPrimaryAgent.reset();
    _sdsSecondaryAgent.reset();
    _sdsAgentUsers = 0;
}

int Database::sdsAgentRequest(uint32_t code, DskParam* input, DskParam* output) {
    SDSAgent* agent = acquireSdsAgent();
    if (!agent) return DB_ERR_SDS_NOT_RUNNING;
    int rc = agent->request(code, input, output);
    releaseSdsAgent(agent);
    return rc;
}

int Database::sdsSecondaryRequest(DbUser* user, uint32_t code, DskParam* input,
                                  DskParam* output) {
    SDSAgent* agent = acquireSdsAgent();
    SDSSecondaryAgent* secondary = getSdsSecondaryAgent();
    int rc = DB_ERR_RPS_NO_AGENT;
    if (agent && agent == secondary) rc = secondary->relationalRequest(user, code, input, output);
    releaseSdsAgent(agent);
    return rc;
}

#define SECONDARY_AGENT_FOR_CALLBACK(agent)                                                       \
    SDSSecondaryAgent* agent = getSdsSecondaryAgent();                                            \
    requireSecondaryAgent(agent != nullptr, "dbops", __LINE__)

void Database::registerUserSignonCallback(UserSignonCallback callback) {
    SECONDARY_AGENT_FOR_CALLBACK(agent);
    agent->setUserSignonCallback(callback);
}

void Database::registerUserSignoffCallback(UserSignoffCallback callback) {
    SECONDARY_AGENT_FOR_CALLBACK(agent);
    agent->setUserSignoffCallback(callback);
}

void Database::registerDbUpdateCallback(DbUpdateCallback callback) {
    SECONDARY_AGENT_FOR_CALLBACK(agent);
    agent->setDbUpdateCallback(callback);
}

void Database::registerTransactionActionCallback(TransactionActionCallback callback) {
    SECONDARY_AGENT_FOR_CALLBACK(agent);
    agent->setTransactionActionCallback(callback);
}

void Database::registerSystemActionCallback(SystemActionCallback callback) {
    SECONDARY_AGENT_FOR_CALLBACK(agent);
    agent->setSystemActionCallback(callback);
}

void Database::registerGenericCallback(GenericCallback callback) {
    SECONDARY_AGENT_FOR_CALLBACK(agent);
    agent->setGenericCallback(callback);
}

void Database::registerCauseEventCallback(CauseEventCallback callback) {
    KosLockGuard<ThreadMutex__> hold(_sdsAdminLock);
    if (SDSAgent* agent = _sdsAgent.load()) agent->setCauseEventCallback(callback);
}

} // namespace zev
