// The database agent: DbAgentInterface's default bodies and factories, and
// zev::DbAgent's forwarding of each operation to its Database as a user call
// or a direct call; zev::DiagDbAgent's hooks.
#include "db_agent.h"

#include <new>

#include "base/db_msg_log.h"
#include "database/database.h"
#include "database/lock_table.h"
#include "db_errors.h"
#include "kom_exception.h"
#include "kos_assert.h"

namespace {

// OS time (100 ns since 1601) of 1 January 1970.
constexpr uint64_t UnixEpochAsOsTime = 116444736000000000ULL;

} // namespace

// ---------------------------------------------------------------------------
// DbAgentInterface

DbAgentInterface::~DbAgentInterface() = default;

DbAgentInterface* DbAgentInterface::getPersistentDbAgentInterface() {
    try {
        return new zev::DbAgent();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

DbAgentInterface* DbAgentInterface::getDiagPersistentDbAgentInterface() {
    try {
        return new zev::DiagDbAgent();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void DbAgentInterface::destroy(DbAgentInterface* agent) { delete agent; }

int DbAgentInterface::getAndDeleteObject(const DskHandle&, DskBuffer*) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::mgmtRequest(uint32_t, DskParam*, DskParam*) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::updateFileControlRecField(const DskHandle&, uint16_t, int, int,
                                                const char*, const char*, uint64_t, uint64_t) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::addFile(const DskHandle&, uint16_t, const char*, const char*) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::deleteFile(const DskHandle&, uint16_t) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::removeFile(const DskHandle&, uint16_t) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::beginTransaction(const DskHandle&, bool, uint64_t&) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::commitTransaction(uint64_t) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::commitTransaction(const DskHandle&) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::endTransaction(const DskHandle&) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::abortTransaction(const DskHandle&) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::getLockOwner(const DskHandle&, DskHandle&, uint64_t&) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::changeAccessMode(const DskHandle&, uint16_t, uint16_t) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::changeUserId(const DskHandle&, const DskHandle&, const char*) {
    return DB_ERR_NOT_SUPPORTED;
}
void DbAgentInterface::registerUserSignonCallback(UserSignonCallback) {}
void DbAgentInterface::registerUserSignoffCallback(UserSignoffCallback) {}
void DbAgentInterface::registerDbUpdateCallback(DbUpdateCallback) {}
void DbAgentInterface::registerTransactionActionCallback(TransactionActionCallback) {}
void DbAgentInterface::registerSystemActionCallback(SystemActionCallback) {}
void DbAgentInterface::registerDbRoleChangeCallback(void (*)(uint32_t)) {}
void DbAgentInterface::registerCauseEventCallback(CauseEventCallback) {}
void DbAgentInterface::registerGenericCallback(GenericCallback) {}
int DbAgentInterface::activateSecondaryRole() {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::deactivateSecondaryRole() {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::releaseTransaction(uint64_t) {
    return DB_ERR_NOT_SUPPORTED;
}
int DbAgentInterface::sdsCauseEvent(const DskHandle&, const DskObjectId&, uint32_t, uint32_t,
                                    const void*, uint32_t) {
    return DB_ERR_NOT_SUPPORTED;
}

namespace zev {

// Runs body(user) inside the user-call bracket; exceptions become error
// numbers (none crosses the agent).
template <class Body>
static int userCall(Database* database, const DskHandle& handle, Body&& body) {
    if (!database) return DB_ERR_NOT_STARTED;
    DbUser* user = nullptr;
    int result = database->enterUserCall(handle, user);
    if (result != 0) return result;
    try {
        result = body(user);
    } catch (const std::bad_alloc&) {
        result = DB_ERR_NO_MEMORY;
    } catch (const KomException& e) {
        result = e.errorNumber();
    }
    return database->leaveUserCall(result, user);
}

// A direct call's body with exceptions as error numbers.
template <class Body>
static int guarded(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    } catch (const KomException& e) {
        return e.errorNumber();
    }
}

DbAgent::~DbAgent() { _destroyDatabase(); }

int DbAgent::_touchDatabase() {
    if (_database) return 0;
    try {
        _database = new Database();
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    return 0;
}

void DbAgent::_destroyDatabase() {
    delete _database;
    _database = nullptr;
}

int DbAgent::_exit(const char* member, int result) {
    if (result != 0) ZevLog.logFailure(member, "call", result);
    return result;
}

// ---- Direct calls: open, close, sign-on

int DbAgent::initialize(const char* name, const char* path, uint32_t flags) {
    int result = _touchDatabase();
    if (result == 0) {
        result = guarded([&] { return _database->initialiseDb(name, path, flags); });
        if (result != 0) _destroyDatabase();
    }
    return _exit("DbAgent::initialize", result);
}

int DbAgent::finalize() {
    if (!_database) return 0;
    int result = guarded([&] { return _database->finaliseDb(); });
    _destroyDatabase();
    return _exit("DbAgent::finalize", result);
}

int DbAgent::userSignOn(DskHandle& handle, const char* userName, uint16_t mode, uint16_t usage,
                        bool internal) {
    if (!_database) return _exit("DbAgent::userSignOn", DB_ERR_NOT_STARTED);
    return _exit("DbAgent::userSignOn", guarded([&] {
                     return _database->signOn(handle, userName, mode, usage, internal);
                 }));
}

int DbAgent::userSignOff(const DskHandle& handle) {
    if (!_database) return _exit("DbAgent::userSignOff", DB_ERR_NOT_STARTED);
    return _exit("DbAgent::userSignOff", guarded([&] { return _database->signOff(handle); }));
}

// ---- User calls: files

int DbAgent::openFile(const DskHandle& handle, uint16_t fileNumber, const char* fileName,
                      const char* directory, uint16_t openMode, int32_t& updateTime) {
    return userCall(_database, handle, [&](DbUser*) {
        uint64_t time = 0;
        int result = _database->openDbFile(directory, fileName, fileNumber, openMode, time, 0,
                                           false);
        // The control record had to be repaired first: open once more.
        if (result == DB_ERR_CONTROL_RECORD_REPAIRED)
            result = _database->openDbFile(directory, fileName, fileNumber, openMode, time, 0,
                                           false);
        if (result == 0)
            updateTime = time >= UnixEpochAsOsTime
                             ? int32_t((time - UnixEpochAsOsTime) / 10000000ULL)
                             : 0;
        return result;
    });
}

int DbAgent::closeFile(const DskHandle& handle, uint16_t fileNumber) {
    return userCall(_database, handle,
                    [&](DbUser*) { return _database->closeDbFile(fileNumber, true); });
}

int DbAgent::resetFile(const DskHandle& handle, uint16_t fileNumber) {
    return userCall(_database, handle,
                    [&](DbUser*) { return _database->resetDbFile(fileNumber); });
}

// ---- User calls: objects

int DbAgent::createObject(const DskHandle& handle, DskBuffer* buffer) {
    return userCall(_database, handle, [&](DbUser* user) {
        int result = _database->getObjectMgr().createObject(user, buffer);
        KOS_ASSERT_AT(result != 4, "result != OBJECT_NOT_FOUND", "dbagent");
        return result;
    });
}

int DbAgent::deleteObject(const DskHandle& handle, DskBuffer* buffer) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->getObjectMgr().deleteObject(user, buffer);
    });
}

int DbAgent::getObject(const DskHandle& handle, DskBuffer* buffer) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->getObjectMgr().getObject(user, buffer);
    });
}

int DbAgent::getEdition(const DskHandle& handle, DskBuffer* buffer) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->getObjectMgr().getEdition(user, buffer);
    });
}

int DbAgent::updateObject(const DskHandle& handle, DskBuffer* buffer) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->getObjectMgr().updateObject(user, buffer);
    });
}

int DbAgent::getOid(const DskHandle& handle, DskBuffer* buffer) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->getObjectMgr().getOid(user, buffer);
    });
}

int DbAgent::getInstanceCount(const DskHandle& handle, uint16_t fileNumber, ClassID classId,
                              uint32_t& count) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->getObjectMgr().getInstanceCount(user, fileNumber, classId, count);
    });
}

// ---- User calls: locks (the lock table answers; creating is not supported)

int DbAgent::createLock(const DskHandle& handle, const KomDbLock& lock) {
    return userCall(_database, handle,
                    [&](DbUser* user) { return _database->createLock(user, lock); });
}

int DbAgent::deleteLock(const DskHandle& handle, const KomDbLock& lock) {
    return userCall(_database, handle,
                    [&](DbUser* user) { return _database->deleteLock(user, lock); });
}

int DbAgent::updateLock(const DskHandle& handle, const KomDbLock& lock) {
    return userCall(_database, handle,
                    [&](DbUser* user) { return _database->updateLock(user, lock); });
}

int DbAgent::getProcessLocks(const DskHandle& handle, const DskObjectId& first,
                             const DskObjectId& second, KomDbLockList& list, uint8_t& more) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->getProcessLocks(user, first, second, list, more);
    });
}

int DbAgent::getObjectLocks(const DskHandle& handle, const DskObjectId& first,
                            const DskObjectId& second, KomDbLockList& list, uint8_t& more) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->getObjectLocks(user, first, second, list, more);
    });
}

int DbAgent::getAllLocks(const DskHandle& handle, const DskObjectId& first,
                         const DskObjectId& second, KomDbLockList& list, uint8_t& more) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->getAllLocks(user, first, second, list, more);
    });
}

// ---- Control record fields (direct; the handle is not used)

int DbAgent::updateFileControlRecField(const DskHandle&, uint16_t fileNumber, int field1,
                                       int field2, const char* text1, const char* text2,
                                       uint64_t value1, uint64_t value2) {
    int result = DB_ERR_NOT_STARTED;
    if (_database)
        result = guarded([&] {
            return _database->updateFileControlRecField(fileNumber, field1, field2, text1, text2,
                                                        value1, value2);
        });
    return _exit("DbAgent::updateFileControlRecField", result);
}

int DbAgent::addFile(const DskHandle& handle, uint16_t fileNumber, const char* fileName,
                     const char* directory) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->addDbFile(user, fileNumber, fileName, directory);
    });
}

// ---- User calls: transactions, modes, names

int DbAgent::beginTransaction(const DskHandle& handle, bool unaudited, uint64_t& tranId) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->beginTransaction(user, unaudited, tranId);
    });
}

int DbAgent::commitTransaction(const DskHandle& handle) {
    return userCall(_database, handle,
                    [&](DbUser* user) { return _database->startCommit(user); });
}

int DbAgent::_endTransaction(const DskHandle& handle, bool abort, uint64_t* tranId) {
    return userCall(_database, handle, [&](DbUser* user) {
        if (tranId) *tranId = user->isInTransaction() ? user->getTransaction()->getId() : 0;
        return abort ? _database->abortTransaction(user) : _database->commitTransaction(user);
    });
}

int DbAgent::endTransaction(const DskHandle& handle) {
    return _endTransaction(handle, false, nullptr);
}

int DbAgent::abortTransaction(const DskHandle& handle) {
    return _endTransaction(handle, true, nullptr);
}

int DbAgent::changeAccessMode(const DskHandle& handle, uint16_t mode, uint16_t usage) {
    return userCall(_database, handle,
                    [&](DbUser* user) { return _database->setAccessMode(user, mode, usage); });
}

int DbAgent::changeUserId(const DskHandle& handle, const DskHandle& target,
                          const char* userName) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->changeUserName(user, target, userName);
    });
}

// ---- Roles and the synchronised service

int DbAgent::commitTransaction(uint64_t tranId) {
    int result = DB_ERR_NOT_STARTED;
    if (_database)
        result = guarded([&] {
            // Only a secondary keeps replayed transactions.
            if (_database->getDatabaseRole() != DB_Secondary) return DB_ERR_SDS_NOT_SECONDARY;
            return _database->commitReplayedTransaction(tranId);
        });
    return _exit("DbAgent::commitTransaction", result);
}

int DbAgent::releaseTransaction(uint64_t tranId) {
    int result = DB_ERR_NOT_STARTED;
    if (_database)
        result = guarded([&] {
            if (_database->getDatabaseRole() != DB_Secondary) return DB_ERR_SDS_NOT_SECONDARY;
            return _database->releaseReplayedTransaction(tranId);
        });
    return _exit("DbAgent::releaseTransaction", result);
}

int DbAgent::activateSecondaryRole() {
    int result = DB_ERR_NOT_STARTED;
    if (_database) result = guarded([&] { return _database->activateSecondaryRole(); });
    return _exit("DbAgent::activateSecondaryRole", result);
}

int DbAgent::deactivateSecondaryRole() {
    int result = DB_ERR_NOT_STARTED;
    if (_database) result = guarded([&] { return _database->deactivateSecondaryRole(); });
    return _exit("DbAgent::deactivateSecondaryRole", result);
}

int DbAgent::sdsCauseEvent(const DskHandle& handle, const DskObjectId& oid, uint32_t word1,
                           uint32_t word2, const void* data, uint32_t length) {
    return userCall(_database, handle, [&](DbUser* user) {
        return _database->sdsCauseEvent(user, oid, word1, word2, data, length);
    });
}

// Callbacks: the replay callbacks go to the database's secondary agent, the
// role-change callback to the database. Without a database there is nowhere
// to keep them: the registration is logged and dropped.
static bool canRegister(Database* database, const char* what) {
    if (database) return true;
    ZevLog.logMessage("DbAgent: %s callback not registered - no database", what);
    return false;
}

void DbAgent::registerUserSignonCallback(UserSignonCallback callback) {
    if (canRegister(_database, "user sign-on")) _database->registerUserSignonCallback(callback);
}

void DbAgent::registerUserSignoffCallback(UserSignoffCallback callback) {
    if (canRegister(_database, "user sign-off")) _database->registerUserSignoffCallback(callback);
}

void DbAgent::registerDbUpdateCallback(DbUpdateCallback callback) {
    if (canRegister(_database, "database update")) _database->registerDbUpdateCallback(callback);
}

void DbAgent::registerTransactionActionCallback(TransactionActionCallback callback) {
    if (canRegister(_database, "transaction action"))
        _database->registerTransactionActionCallback(callback);
}

void DbAgent::registerSystemActionCallback(SystemActionCallback callback) {
    if (canRegister(_database, "system action"))
        _database->registerSystemActionCallback(callback);
}

void DbAgent::registerDbRoleChangeCallback(void (*callback)(uint32_t role)) {
    if (canRegister(_database, "role change")) _database->setRoleChangeCallback(callback);
}

void DbAgent::registerCauseEventCallback(CauseEventCallback callback) {
    if (canRegister(_database, "cause event")) _database->registerCauseEventCallback(callback);
}

void DbAgent::registerGenericCallback(GenericCallback callback) {
    if (canRegister(_database, "generic")) _database->registerGenericCallback(callback);
}

// ---------------------------------------------------------------------------
// DiagDbAgent

std::atomic<DbHookCallback> DiagDbAgent::_dbHookCB{nullptr};
std::atomic<ExtBasicFileIOHookCallback> DiagDbAgent::_extBasicFileIOHookCB{nullptr};
std::atomic<ExtDirectFileIOHookCallback> DiagDbAgent::_extDirectFileIOHookCB{nullptr};

int DiagDbAgent::basicFileioCallback(KOSFile::FileOp op, int userData, const KOSFile* file,
                                     uint64_t offset, const void* data, unsigned length) {
    ExtBasicFileIOHookCallback hook = _extBasicFileIOHookCB.load(std::memory_order_acquire);
    return hook ? hook(op, userData, file, offset, data, length) : 0;
}

int DiagDbAgent::directFileioCallback(KOSFile::FileOp op, int userData, const KOSFile* file,
                                      uint64_t offset, const void* data, unsigned length,
                                      const DirectBuffer* buffer) {
    ExtDirectFileIOHookCallback hook = _extDirectFileIOHookCB.load(std::memory_order_acquire);
    return hook ? hook(op, userData, file, offset, data, length, buffer) : 0;
}

int DiagDbAgent::initialize(const char* name, const char* path, uint32_t flags) {
    int result = _touchDatabase();
    if (result != 0) return result;
    _database->setDiagFileIOCallbacks(&DiagDbAgent::basicFileioCallback,
                                      &DiagDbAgent::directFileioCallback);
    result = guarded([&] { return _database->initialiseDb(name, path, flags); });
    if (result != 0) _destroyDatabase();
    return result;
}

int DiagDbAgent::endTransaction(const DskHandle& handle) {
    uint64_t id = 0;
    int result = _endTransaction(handle, false, &id);
    DbHookCallback hook = _dbHookCB.load(std::memory_order_acquire);
    if (result == 0 && hook) hook(1, id);
    return result;
}

int DiagDbAgent::abortTransaction(const DskHandle& handle) {
    uint64_t id = 0;
    int result = _endTransaction(handle, true, &id);
    DbHookCallback hook = _dbHookCB.load(std::memory_order_acquire);
    if (result == 0 && hook) hook(2, id);
    return result;
}

} // namespace zev
