// Database users: the user table, sign-on and sign-off, the call bracket,
// access modes and usages, quiescing for archive mode, quiet points.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/db_names.h"
#include "cache/cache_mgr.h"
#include "database/database.h"
#include "db_errors.h"
#include "files/control_file.h"
#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "database/journal_start.h"
#include "kos_date.h"

namespace zev {

namespace {

const char* const Asterisks = "*******************************************************";

// Results that leaveUserCall does not log.
bool isQuietResult(int result) {
    switch (result) {
    case 0:
    case 4:
    case DB_ERR_VERIFY_ERRORS:
    case DB_ERR_FILE_NOT_FOUND:
    case DB_ERR_EDITION_OUT_OF_DATE:
    case DB_ERR_STOPPED_BY_USER:
    case DB_ERR_NO_MORE_FILES:
    case DB_ERR_BUFFER_TOO_SMALL:
    case DB_ERR_FILE_NOT_DEFINED:
    case DB_ERR_FILE_SKIPPED:
    case DB_ERR_NOT_CURRENT:
        return true;
    default:
        return false;
    }
}

uint64_t elapsedMilliseconds(uint64_t since) {
    uint64_t now = kosGetSystemTime();
    return now > since ? (now - since) / 10000 : 0;
}

} // namespace

TransactionUndoService::~TransactionUndoService() = default;

// ---------------------------------------------------------------------------
// The user table

int Database::createDbUser(const char* name, uint32_t slot, bool internal, DbUser*& user) {
    user = nullptr;
    DbUser* made = nullptr;
    try {
        made = new DbUser(name, slot, 0);
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    made->setInternal(internal);
    if (++_nextUserReference == 0) ++_nextUserReference;
    made->setReference(_nextUserReference);
    user = made;
    return 0;
}

uint32_t Database::getUserSlotCount() {
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    return _users.size();
}

DbUser* Database::getUserInSlot(uint32_t slot) {
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    return slot < _users.size() ? _users[slot] : nullptr;
}

int Database::enterUserCall(const DskHandle& handle, DbUser*& user) {
    user = nullptr;
    if (handle.user == 0) return DB_ERR_INVALID_USER;
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    // The slot's occupant must be the handle's sign-on before anything of
    // it is read.
    if (handle.slot >= _users.size()) return DB_ERR_INVALID_USER;
    DbUser* occupant = _users[handle.slot];
    if (!occupant || occupant->getReference() != handle.user) return DB_ERR_INVALID_USER;
    if (_accessMode == DbModeExclusive && occupant != _exclusiveUser) return DB_ERR_OPEN_EXCLUSIVE;
    if (occupant->hasActiveOperation()) return DB_ERR_USER_BUSY;
    occupant->beginActiveOperation();
    user = occupant;
    return 0;
}

int Database::leaveUserCall(int result, DbUser* user) {
    if (!user) return result;
    user->setLastResult(result);
    if (result == DB_ERR_DISK_FULL) {
        _log.logMessage("<%s> encounterered an out of disk condition", user->getName());
        if (user->isInTransaction()) abortTransaction(user);
    } else if (!isQuietResult(result)) {
        _log.logMessage("<%s> encountered database error (%d)", user->getName(), result);
    }
    user->endActiveOperation();
    return result;
}

// ---------------------------------------------------------------------------
// Sign-on and sign-off

int Database::signOn(DskHandle& handle, const char* name, uint16_t mode, uint16_t usage,
                     bool internal) {
    if (_state == 0) return DB_ERR_NOT_STARTED;
    // The whole sign-on, the first one's open included, under "DbUserTable".
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    bool disableAuditing = false;
    if (!isUtilityOpen()) {
        int result = checkAccess(nullptr, mode, usage);
        if (result != 0) return result;
        bool noAudit = usage == DbUsageNoAudit && getDatabaseRole() == DB_NoRole;
        // Journalling is turned off for the database only by a utility or
        // an administrative (internal) sign-on.
        if (noAudit && !internal && _state != 2) {
            _log.logMessage("<<DISALLOWED>> sign on <%s> without auditing: not an administrative user",
                            name && *name ? name : "<null>");
            return DB_ERR_INVALID_OPEN_MODE;
        }
        if (_state != 2) {
            result = openFirstUser(mode, usage);
            if (result != 0) return result;
            // Usage No Audit, or the ini file's _DisableAuditing_.
            disableAuditing =
                noAudit || (_config.auditingDisabled && getDatabaseRole() == DB_NoRole);
        }
    }
    return signOnLocked(handle, name, mode, usage, internal, disableAuditing);
}

int Database::signOnLocked(DskHandle& handle, const char* name, uint16_t mode, uint16_t usage,
                           bool internal, bool disableAuditing) {
    try {
        if (!internal && _users.size() == 0) _users.add(nullptr); // slot 0: internal
        uint32_t slot = _users.size();
        for (uint32_t i = internal ? 0 : 1; i < _users.size(); ++i) {
            if (!_users[i]) {
                slot = i;
                break;
            }
        }
        if (slot > 0xFFFF) return DB_ERR_NO_MEMORY;
        DbUser* user = nullptr;
        int result = createDbUser(name && *name ? name : "<null>", slot, internal, user);
        if (result != 0) return result;
        if (slot == _users.size()) {
            try {
                _users.add(user);
            } catch (const std::bad_alloc&) {
                delete user;
                return DB_ERR_NO_MEMORY;
            }
        } else {
            _users[slot] = user;
        }
        if (!internal) ++_userCount;
        if (disableAuditing) {
            result = changeModeAndUsage(user, mode, DbUsageNoAudit);
            if (result != 0) {
                _users[slot] = nullptr;
                if (!internal) --_userCount;
                delete user;
                return result;
            }
            _log.logMessage("%s", Asterisks);
            _log.logMessage("<<WARNING>> Database initialised with auditing disabled");
            _log.logMessage("<<WARNING>> Crash recovery not possible");
            _log.logMessage("%s", Asterisks);
            _auditingDisabled = true;
            usage = DbUsageNoAudit;
        }
        setUserMode(user, mode, usage);
        handle.slot = uint16_t(slot);
        handle.user = user->getReference();
        if (!_auditingDisabled && !internal && isAuditorOn())
            _auditor->auditUserSign(slot, user->getName(), true);
        return 0;
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
}

ControlOpenCloseInfo Database::openInfo() {
    ControlOpenCloseInfo info;
    info.mode = _accessMode;
    info.usage = _accessUsage;
    uint64_t recorded = _controlFile ? _controlFile->getHighestTransactionNumber() : 0;
    uint64_t next = _transactions.idCounter();
    info.highestTransaction = next > recorded ? next : recorded;
    info.archivalRecovery = _config.archivalRecoveryEnabled;
    info.databaseRole = getDatabaseRole();
    return info;
}

int Database::openFirstUser(uint16_t mode, uint16_t usage) {
    if (!isEngineCreated()) {
        int result = createEngine();
        if (result != 0) return result;
    }
    bool started = _journalStart && _journalStart->isJournallingStarted();
    if (!started && usage != DbUsageReadOnly) {
        int result = startJournalling();
        if (result != 0) return result;
    }
    _state = 2;
    _defaultAccessMode = _accessMode = mode;
    _defaultAccessUsage = _accessUsage = usage;
    if (hasUpdateRights()) {
        return _controlFile->writeHeaderAtOpenClose(true, openInfo());
    }
    return 0;
}

int Database::utilityOpen(DskHandle& handle, uint16_t mode, uint16_t usage, bool raw) {
    if (_state == 0) return DB_ERR_NOT_STARTED;
    if (_state != 2) {
        if (_controlFile) {
            ControlHeader header = _controlFile->getHeader();
            if (header.u8(ControlHeader::OffReorgStatus) != 0)
                return DB_ERR_CONTROL_RECORD_REPAIRED;
            if (header.u32(ControlHeader::OffOpenFlag) == 1) {
                uint16_t usageWas = header.u16(ControlHeader::OffLastUsage);
                uint16_t modeWas = header.u16(ControlHeader::OffLastMode);
                if (usageWas == DbUsageNoAudit && modeWas != DbModeReorg)
                    return refuseUnauditedRecovery();
                if (usageWas == DbUsageUpdate && !raw) return DB_ERR_READ_ONLY_NEEDS_RECOVERY;
            }
        }
        if (raw) {
            _state = 2;
        } else {
            int result = openFirstUser(mode, usage);
            if (result != 0) return result;
        }
    }
    return signOn(handle, "DbUtility", mode, usage, false);
}

int Database::signOff(const DskHandle& handle) {
    if (handle.user == 0) return DB_ERR_INVALID_USER;
    DbUser* user = nullptr;
    {
        KosLockGuard<ThreadMutex__> hold(_userTableLock);
        if (handle.slot >= _users.size()) return DB_ERR_INVALID_USER;
        user = _users[handle.slot];
        if (!user || user->getReference() != handle.user) return DB_ERR_INVALID_USER;
        if (user->hasActiveOperation()) {
            _log.logMessage("Can't sign off user: [%d] <%s> - has active database operation",
                            int(handle.slot), user->getName());
            return DB_ERR_USER_BUSY;
        }
        // The slot is freed first and the user marked busy: no call can
        // enter it meanwhile.
        user->beginActiveOperation();
        _users[handle.slot] = nullptr;
    }
    // Outside "DbUserTable", which is taken inside the mode locks a release
    // may need.
    releaseUser(user);
    return 0;
}

void Database::releaseUser(DbUser* user) {
    user->beginActiveOperation();
    uint32_t slot = user->getIndex();
    if (!user->isInternal() && isAuditorOn() && !isRoleChangePending() && !_auditingDisabled)
        _auditor->auditUserSign(slot, user->getName(), false);
    if (user->isInBackupTransaction()) {
        _log.logMessage("[%d] <%s> sign off in backup transaction", int(slot), user->getName());
        // The offline backup is abandoned by the backup part.
        user->setBackupTransaction(false);
    }
    bool asyncAbort = false;
    if (user->isInTransaction()) {
        _log.logMessage("[%d] <%s> sign off while in transaction state", int(slot),
                        user->getName());
        asyncAbort = true;
    }
    if (getDatabaseRole() == DB_Secondary && _cacheMgr)
        _cacheMgr->clearTransactionList(user->getTransaction());
    if ((_accessMode == DbModeReorg && user->hasReorgMark()) ||
        (_accessMode == DbModeArchive && user == _archiveUser))
        setAccessMode(user, DbModeDefault, DbUsageUpdate);
    if (_accessMode == DbModeExclusive && user == _exclusiveUser)
        changeModeAndUsage(user, DbModeShared, DbUsageReadOnly);
    if (user == _exclusiveUser) _exclusiveUser = nullptr;
    if (user == _archiveUser) _archiveUser = nullptr;
    if (!user->isInternal() && _userCount > 0) --_userCount;
    // The slot is already free: the worker owns the user from here on.
    if (asyncAbort) {
        abortTransactionAsync(user, true);
        return;
    }
    user->endActiveOperation();
    delete user;
}

void Database::releaseAllUsers() {
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    for (uint32_t slot = 0; slot < _users.size(); ++slot) {
        DbUser* user = _users[slot];
        if (!user) continue;
        _log.logMessage("clearing active user: [%d] <%s> during finalise", int(slot),
                        user->getName());
        if (user->hasActiveOperation()) {
            _log.logMessage("*** FATAL *** user: [%d] <%s> has active database operation",
                            int(slot), user->getName());
            _log.logMessage("*** FATAL *** thread state not known, server must terminate to force "
                            "restart recovery...");
            terminateProcess(false);
        }
        _users[slot] = nullptr;
        releaseUser(user);
    }
}

int Database::changeUserName(DbUser* caller, const DskHandle& target, const char* name) {
    if (target.user == 0) return DB_ERR_INVALID_USER;
    char oldName[DbUser::MaxNameLength + 1];
    DbUser* user = nullptr;
    {
        KosLockGuard<ThreadMutex__> hold(_userTableLock);
        if (target.slot >= _users.size()) return DB_ERR_INVALID_USER;
        user = _users[target.slot];
        if (!user || user->getReference() != target.user) return DB_ERR_INVALID_USER;
        std::snprintf(oldName, sizeof oldName, "%s", user->getName());
        user->setName(name);
    }
    if (!_auditingDisabled && isAuditorOn() && !user->isInternal())
        _auditor->auditChangeUser(target.slot, user->getName(), caller ? caller->getIndex() : 0,
                                  oldName);
    return 0;
}

// ---------------------------------------------------------------------------
// Access modes and usages

int Database::checkAccess(DbUser* user, uint16_t mode, uint16_t usage) {
    if (_accessMode == DbModeExclusive && (user == nullptr || user != _exclusiveUser))
        return DB_ERR_OTHER_USERS_SIGNED_ON;
    if (usage == DbUsageUpdate && _readOnly) return DB_ERR_READ_ONLY_UPDATE;
    if (mode == DbModeExclusive) {
        KosLockGuard<ThreadMutex__> hold(_userTableLock);
        for (uint32_t slot = 1; slot < _users.size(); ++slot) {
            DbUser* other = _users[slot];
            if (other && other != user && !other->isInternal()) return DB_ERR_OTHER_USERS_SIGNED_ON;
        }
    }
    return 0;
}

void Database::setUserMode(DbUser* user, uint16_t mode, uint16_t usage) {
    user->setAccessMode(mode, usage);
    user->setReorgMark(mode == DbModeReorg);
    if (mode == DbModeExclusive)
        _exclusiveUser = user;
    else if (_exclusiveUser == user)
        _exclusiveUser = nullptr;
}

int Database::setAccessMode(DbUser* user, uint16_t mode, uint16_t usage) {
    KosLockGuard<ThreadMutex__> checkpointHold(_checkpoints.checkpointLock());
    KosLockGuard<ThreadMutex__> switchHold(_checkpoints.journalSwitchLock());
    KosLockGuard<ThreadMutex__> startHold(_transactions.tranStartLock());

    if (getDatabaseRole() == DB_Secondary) return DB_ERR_SDS_WRONG_ROLE;
    if (mode == DbModeDefault) {
        mode = _defaultAccessMode;
        usage = _defaultAccessUsage;
    }
    if (_accessMode == DbModeReorg && !user->hasReorgMark() && mode != DbModeReorg)
        return DB_ERR_REORG_NO_UPDATES;
    if (((isInBackupState() && mode != DbModeArchive) || _accessMode == DbModeArchive) &&
        user != _archiveUser)
        return DB_ERR_ARCHIVE_MODE;
    if (user != _exclusiveUser && !user->hasReorgMark() && user != _archiveUser) {
        int result = checkAccess(user, mode, usage);
        if (result != 0) return result;
    }
    if (user->hasReorgMark() && mode == DbModeReorg) {
        if (usage == DbUsageNoAudit) {
            _log.logMessage(
                "Database Reorg: auditing is disabled for this phase (reorg is not replayable)");
            user->setAccessMode(_accessMode, DbUsageNoAudit);
            return 0;
        }
        if (user->getAccessUsage() == DbUsageNoAudit)
            _log.logMessage("Database Reorg: auditing enabled");
    }
    bool turnsAuditOff = usage == DbUsageNoAudit && _accessUsage != DbUsageNoAudit;
    // Journalling is turned off for the database only by a utility or an
    // administrative (internal) user.
    if (turnsAuditOff && !isUtilityOpen() && !user->isInternal()) {
        _log.logMessage("<<DISALLOWED>> <%s> may not turn auditing off", user->getName());
        return DB_ERR_INVALID_OPEN_MODE;
    }
    if (mode == DbModeArchive || turnsAuditOff) {
        // Commits and aborts take "Tran" to finish: it is taken only after
        // the quiet point.
        int result = waitForQuietPoint(_config.maxWaitForQuietPoint * 1000);
        if (result != 0) return result;
        KosLockGuard<ThreadMutex__> hold(_userTableLock);
        for (uint32_t slot = 1; slot < _users.size(); ++slot)
            if (_users[slot] && _users[slot]->isInTransaction()) return DB_ERR_TRANSACTIONS_ACTIVE;
    }
    KosLockGuard<ThreadMutex__> tranHold(_transactions.tranLock());
    if (user == _archiveUser && !hasUpdateRights() && usage != DbUsageReadOnly) {
        if (!_controlFile) return DB_ERR_FILE_NOT_OPEN;
        int result = _controlFile->openForUpdate();
        if (result != 0) return result;
    }
    bool started = _journalStart && _journalStart->isJournallingStarted();
    if (!started && usage != DbUsageReadOnly) {
        int result = startJournalling();
        if (result != 0) return result;
    }
    return changeModeAndUsage(user, mode, usage);
}

int Database::changeModeAndUsage(DbUser* user, uint16_t mode, uint16_t usage) {
    uint16_t oldMode = _accessMode;
    uint16_t oldUsage = _accessUsage;
    bool directoriesSet = _journalStart && _journalStart->areJournalDirectoriesSet();
    if (directoriesSet && usage != oldUsage) {
        if (oldUsage != DbUsageReadOnly && _cacheMgr) {
            int result = _cacheMgr->flushAll();
            if (result != 0) fatalError("changeModeAndUsage: flush all buffers", result, __LINE__);
        }
        if (_auditor) {
            if (oldUsage == DbUsageNoAudit) _auditor->setEnabled(true);
            if (usage == DbUsageNoAudit && _auditor->isEnabled())
                _auditor->auditDiscontinuity(MISC_NO_AUDIT_DISCONTINUITY);
        }
        if (oldUsage != DbUsageReadOnly) checkpoint();
    }
    if (hasUpdateRights() && mode == DbModeArchive) {
        int result = quiesceForArchive();
        if (result != 0) return result;
    }
    if (oldMode == DbModeArchive && mode != DbModeArchive) {
        // Resuming the journal needs nothing more: it was made durable and
        // left open by the quiesce.
        _log.logMessage("Database mode change - updates are now allowed");
    }
    if (mode == DbModeReorg && !hasUpdateRights()) {
        if (!_controlFile) return DB_ERR_FILE_NOT_OPEN;
        int result = _controlFile->openForUpdate();
        if (result != 0) return result;
    }
    bool change = true;
    if (_accessMode == DbModeReorg) {
        KosLockGuard<ThreadMutex__> hold(_userTableLock);
        for (uint32_t slot = 0; slot < _users.size(); ++slot)
            if (_users[slot] && _users[slot] != user && _users[slot]->hasReorgMark()) change = false;
    }
    if (change) _accessMode = mode;
    if (usage != DbUsageReadOnly) _accessUsage = usage;
    if (_accessUsage == DbUsageNoAudit && _auditor) _auditor->setEnabled(false);
    setUserMode(user, mode, usage);
    if (!isInBackupState()) {
        if (mode == DbModeArchive)
            _archiveUser = user;
        else if (_archiveUser == user)
            _archiveUser = nullptr;
    }
    if (_accessMode != oldMode)
        _log.logMessage("Database mode changed from %s to %s", databaseModeName(oldMode),
                        databaseModeName(_accessMode));
    if (_accessUsage != oldUsage)
        _log.logMessage("Database usage changed from %s to %s", databaseUsageName(oldUsage),
                        databaseUsageName(_accessUsage));
    if (hasUpdateRights() && _accessMode != DbModeArchive) {
        return _controlFile->writeHeaderAtOpenClose(true, openInfo());
    }
    return 0;
}

int Database::quiesceForArchive() {
    uint16_t previousMode = _accessMode;
    ControlOpenCloseInfo info = openInfo();

    checkpoint();
    if (_cacheMgr) _cacheMgr->checkRecoveryScope(0, true);
    // The journal is made durable to its trailer and stays open.
    if (_auditor && _auditor->getWriteJournal()) {
        _auditor->syncAll();
        _auditor->flushJournalTrailer();
    }
    int result = resetDirtyFiles();
    if (result == 0 && _controlFile) result = _controlFile->writeHeaderAtOpenClose(false, info);
    if (result == 0) {
        _accessMode = DbModeArchive;
        if (!isInBackupState() && _controlFile) result = _controlFile->closeForUpdate();
    }
    if (result == 0) {
        _log.logMessage("Database mode change - updates are now disallowed");
        return 0;
    }
    _log.logFailure("Quiesce", "Database", result);
    if (_controlFile && !hasUpdateRights()) {
        int again = _controlFile->openForUpdate();
        if (again != 0) _log.logFailure("Acquire", "Update Rights", again);
    }
    if (_controlFile && hasUpdateRights()) {
        int again = _controlFile->writeHeaderAtOpenClose(true, info);
        if (again != 0) _log.logFailure("Update", "Control File", again);
    }
    _accessMode = previousMode;
    return result;
}

// ---------------------------------------------------------------------------
// Quiet points

void Database::afterTransactionEnd(bool checkpointDue, bool recompute) {
    if (checkpointDue && _auditor && _auditor->requestCheckpoint())
        queueJob(DbWorkerJob::make(DbJobCheckpoint, ThreadPriorityNormal));
    if (recompute) updateFarthestBackLSN(getMinRecoveryLSN());
    if (_quietPointWaiter.load()) _quietPointEvent.cause();
}

int Database::waitForQuietPoint(uint32_t milliseconds) {
    _quietPointWaiter.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint32_t remaining = milliseconds;
    while (_transactions.activeCount() > 0) {
        _log.logMessage("Waiting for database Quietpoint...");
        if (remaining == 0) {
            if (milliseconds > 0)
                _log.logMessage(
                    "WaitForQuietpoint: exceeded maximum time to wait for a quiet point");
            _quietPointWaiter.store(false);
            return DB_ERR_QUIET_POINT_TIMEOUT;
        }
        _log.logMessage("WaitForQuietpoint: waiting %d seconds for %d active transactions to "
                        "complete",
                        int(remaining / 1000), _transactions.activeCount());
        uint64_t start = kosGetSystemTime();
        _quietPointEvent.wait(remaining);
        uint64_t waited = elapsedMilliseconds(start);
        remaining = waited >= remaining ? 0 : remaining - uint32_t(waited);
    }
    _quietPointWaiter.store(false);
    return 0;
}

int Database::beginQuietPoint(QuietPointCallback callback, void* context, const char* text) {
    QuietPointStatus status;
    status.operation = text ? text : "";
    _log.logMessage("<<Begin database quietpoint for %s", status.operation);
    _transactions.tranStartLock().acquire();
    for (;;) {
        ++status.pass;
        int active = _transactions.activeCount();
        std::snprintf(status.detail, sizeof status.detail, "wait %d, active transactions = %d",
                      int(status.pass), active);
        if (active > 0) _log.logMessage("%s", status.detail);
        if (callback && !callback(status, context)) {
            _log.logMessage("<<begin database quietpoint cancelled>>");
            _transactions.tranStartLock().relinquish();
            return DB_ERR_STOPPED_BY_USER;
        }
        int result = waitForQuietPoint(10000);
        if (result == DB_ERR_QUIET_POINT_TIMEOUT) continue;
        if (result == 0) {
            _log.logMessage("<<%s quietpoint achieved>>", status.operation);
            return 0;
        }
        _transactions.tranStartLock().relinquish();
        return result;
    }
}

void Database::endQuietPoint() {
    _log.logMessage("<<End database quietpoint>>");
    _transactions.tranStartLock().relinquish();
}

} // namespace zev
