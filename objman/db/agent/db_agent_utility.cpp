// The database agent's utility operations: opening a database without the
// object manager, control information, journals and the configuration audit
// records. Direct calls log a non-zero result under their member's name.
#include <new>

#include "database/database.h"
#include "db_agent.h"
#include "db_errors.h"
#include "files/control_file.h"
#include "journal/journal_tools.h"
#include "kom_exception.h"

namespace zev {

namespace {

template <class Body>
int guardedCall(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    } catch (const KomException& e) {
        return e.errorNumber();
    }
}

} // namespace

// ---- Opening without the object manager

int DbAgent::utilityInitialize(const char* path, uint32_t flags) {
    int result = _touchDatabase();
    if (result == 0) {
        result = guardedCall([&] { return _database->utilityInitialise(path, flags); });
        if (result != 0) _destroyDatabase();
    }
    return _exit("DbAgent::utilityInitialize", result);
}

int DbAgent::utilityOpen(DskHandle& handle, uint16_t mode, uint16_t usage, bool raw) {
    int result = DB_ERR_NOT_STARTED;
    if (_database)
        result = guardedCall([&] { return _database->utilityOpen(handle, mode, usage, raw); });
    return _exit("DbAgent::utilityOpen", result);
}

int DbAgent::initialiseForRestore(const char* path, uint32_t flags) {
    int result = _touchDatabase();
    if (result == 0) {
        result = guardedCall([&] { return _database->initialiseForRestore(path, flags); });
        if (result != 0) _destroyDatabase();
    }
    return _exit("DbAgent::initialiseForRestore", result);
}

int DbAgent::finalisePostRestore(bool keepOpenFlag) {
    int result = DB_ERR_NOT_STARTED;
    if (_database)
        result = guardedCall([&] { return _database->finalisePostRestore(keepOpenFlag); });
    _destroyDatabase();
    return _exit("DbAgent::finalisePostRestore", result);
}

int DbAgent::createDatabase() { return _exit("DbAgent::createDatabase", _touchDatabase()); }

int DbAgent::deleteDatabase() {
    _destroyDatabase();
    return 0;
}

// ---- Files and control information

int DbAgent::enableSysFileUpdates(const DskHandle&) {
    int result = _database ? _database->setSystemFilesReadOnly(false) : DB_ERR_NOT_STARTED;
    return _exit("DbAgent::enableSysFileUpdates", result);
}

int DbAgent::disableSysFileUpdates(const DskHandle&) {
    int result = _database ? _database->setSystemFilesReadOnly(true) : DB_ERR_NOT_STARTED;
    return _exit("DbAgent::disableSysFileUpdates", result);
}

int DbAgent::getFileControlRecField(const DskHandle&, uint16_t fileNumber, int field1,
                                    int field2, KelpTextString& text1, KelpTextString& text2,
                                    uint64_t& value1, uint64_t& value2) {
    int result = DB_ERR_NOT_STARTED;
    if (_database)
        result = guardedCall([&] {
            return _database->getFileControlRecField(fileNumber, field1, field2, text1, text2,
                                                     value1, value2);
        });
    return _exit("DbAgent::getFileControlRecField", result);
}

int DbAgent::getControlFileInfo(DbControlFileInfo& info) {
    int result = DB_ERR_NOT_STARTED;
    if (_database)
        result = _database->getControlFile() ? _database->getControlFile()->getControlFileInfo(info)
                                             : DB_ERR_FILE_NOT_OPEN;
    return _exit("DbAgent::getControlFileInfo", result);
}

int DbAgent::getControlInfo(KomDbControlInfo& info) {
    int result = DB_ERR_NOT_STARTED;
    if (_database)
        result = _database->getControlFile() ? _database->getControlFile()->getControlInfo(info)
                                             : DB_ERR_FILE_NOT_OPEN;
    return _exit("DbAgent::getControlInfo", result);
}

int DbAgent::setControlInfo(const DskHandle& handle, const KomDbControlInfo& info) {
    if (!_database) return DB_ERR_NOT_STARTED;
    DbUser* user = nullptr;
    int result = _database->enterUserCall(handle, user);
    if (result != 0) return result;
    ControlFile* control = _database->getControlFile();
    result = guardedCall(
        [&] { return control ? control->setControlInfo(user, info) : DB_ERR_FILE_NOT_OPEN; });
    return _database->leaveUserCall(result, user);
}

// ---- Journals

namespace {

// An empty directory means the database's current journal directory.
void defaultJournalDirectory(Database* database, KelpTextString& directory) {
    if (directory.length() == 0 && database) directory = database->getJournalDirectory();
}

} // namespace

int DbAgent::verifyJournal(DbStatusCallback callback, KelpTextString directory, uint32_t number,
                           uint32_t& errorCount) {
    defaultJournalDirectory(_database, directory);
    int result =
        guardedCall([&] { return verifyJournalFile(callback, directory, number, errorCount); });
    return _exit("DbAgent::verifyJournal", result);
}

int DbAgent::dumpJournal(DbStatusCallback callback, KelpTextString directory, uint32_t number,
                         uint32_t& errorCount) {
    defaultJournalDirectory(_database, directory);
    int result =
        guardedCall([&] { return dumpJournalFile(callback, directory, number, errorCount); });
    return _exit("DbAgent::dumpJournal", result);
}

int DbAgent::journalingRates(DbStatusCallback callback, KelpTextString directory, uint32_t first,
                             uint32_t last, uint32_t interval, uint32_t& errorCount) {
    defaultJournalDirectory(_database, directory);
    int result = guardedCall([&] {
        return analyzeJournalingRates(callback, directory, first, last, interval, errorCount);
    });
    return _exit("DbAgent::journalingRates", result);
}

int DbAgent::getActiveJournalDirectory(KelpTextString& directory) {
    if (!_database) return _exit("DbAgent::getActiveJournalDirectory", DB_ERR_NOT_STARTED);
    directory = _database->getJournalDirectory();
    return 0;
}

int DbAgent::getArchiveJournalDirectory(KelpTextString& directory) {
    if (!_database) return _exit("DbAgent::getArchiveJournalDirectory", DB_ERR_NOT_STARTED);
    directory = _database->getArchiveJournalDirectory();
    return 0;
}

int DbAgent::getJournalNumberRange(uint32_t& lowest, uint32_t& highest) {
    lowest = highest = 0;
    if (_database) _database->getJournalNumberRange(lowest, highest);
    return 0;
}

int DbAgent::closeCurrentJournal() {
    int result = DB_ERR_NOT_STARTED;
    if (_database) result = guardedCall([&] { return _database->closeCurrentJournal(); });
    return _exit("DbAgent::closeCurrentJournal", result);
}

int DbAgent::auditParasiticData(const char* libraryName, const char* entryName, uint32_t length,
                                const void* data) {
    if (!_database) return DB_ERR_NOT_STARTED;
    return guardedCall([&] {
        return _database->auditParasiticData(libraryName, entryName, length, data);
    });
}

int DbAgent::auditVersionCheck(const char* libraryName, const char* entryName, uint32_t length,
                               const void* data) {
    if (!_database) return DB_ERR_NOT_STARTED;
    return guardedCall(
        [&] { return _database->auditVersionCheck(libraryName, entryName, length, data); });
}

// ---- Transaction groups (not supported by the database)

namespace {

template <class Body>
int groupCall(Database* database, const DskHandle& handle, Body&& body) {
    if (!database) return DB_ERR_NOT_STARTED;
    DbUser* user = nullptr;
    int result = database->enterUserCall(handle, user);
    if (result != 0) return result;
    return database->leaveUserCall(body(), user);
}

} // namespace

int DbAgent::beginTransactionGroup(const DskHandle& handle) {
    return groupCall(_database, handle, [&] { return _database->beginTransactionGroup(); });
}

int DbAgent::commitTransactionGroup(const DskHandle& handle) {
    return groupCall(_database, handle, [&] { return _database->commitTransactionGroup(); });
}

int DbAgent::abortTransactionGroup(const DskHandle& handle) {
    return groupCall(_database, handle, [&] { return _database->abortTransactionGroup(); });
}

} // namespace zev
