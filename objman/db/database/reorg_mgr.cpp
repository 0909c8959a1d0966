// The file reorganisation manager's state and the database's start and end
// of a reorganisation, as the journal replay needs them.
#include "database/reorg_mgr.h"

#include <new>

#include "database/database.h"
#include "db_errors.h"
#include "files/control_file.h"

namespace zev {

ReorgMgr::ReorgMgr(Database& database, Auditor* auditor)
    : _database(database), _auditor(auditor) {}

ReorgMgr::~ReorgMgr() = default;

int ReorgMgr::addFile(const ReorgFileEntry& entry) {
    KosLockGuard<ThreadMutex__> hold(_mutex);
    try {
        _files.add(entry);
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    return 0;
}

uint32_t ReorgMgr::getFileCount() {
    KosLockGuard<ThreadMutex__> hold(_mutex);
    return _files.size();
}

ReorgFileEntry ReorgMgr::getFile(uint32_t index) {
    KosLockGuard<ThreadMutex__> hold(_mutex);
    return index < _files.size() ? _files[index] : ReorgFileEntry{};
}

int ReorgMgr::validateFiles(DbUser*) {
    // Nothing reorganised yet: nothing to validate.
    return _state == StateInitial && _filesDone == 0 ? 0 : DB_ERR_NOT_SUPPORTED;
}

int ReorgMgr::startAsynchronousReorg() {
    return getFileCount() == 0 ? 0 : DB_ERR_NOT_SUPPORTED;
}

int ReorgMgr::processFiles() {
    return getFileCount() == 0 ? 0 : DB_ERR_NOT_SUPPORTED;
}

int ReorgMgr::synchroniseFile(uint32_t, uint32_t, uint32_t, const KomLSN&, bool) {
    return DB_ERR_NOT_SUPPORTED;
}

int ReorgMgr::waitForAsynchronousReorgs() {
    return 0; // no reorganisation threads run
}

int ReorgMgr::instantiateFiles(DbUser*, const KomLSN&) {
    return getFileCount() == 0 ? 0 : DB_ERR_NOT_SUPPORTED;
}

int ReorgMgr::addMaps(DbUser*, const uint8_t* const[5], const uint32_t[5]) {
    return DB_ERR_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------
// The database's side

void Database::ReorgMgrDeleter::operator()(ReorgMgr* manager) const {
    delete manager;
}

int Database::startReorg(bool asynchronous, bool resume, bool replay) {
    (void)asynchronous;
    if (_reorgMgr && !resume) return DB_ERR_CONTROL_RECORD_REPAIRED;
    if (!_reorgMgr) {
        try {
            _reorgMgr.reset(new ReorgMgr(*this, _auditor));
        } catch (const std::bad_alloc&) {
            return DB_ERR_NO_MEMORY;
        }
    }
    _log.logMessage("%s database reorg%s", resume ? "Resuming" : "Starting",
                    replay ? " (replay)" : "");
    if (_controlFile && hasUpdateRights()) {
        if (int rc = _controlFile->saveDbReorgStatus(1); rc != 0) return rc;
    }
    return 0;
}

int Database::endReorg() {
    _reorgMgr.reset();
    if (_controlFile && hasUpdateRights()) return _controlFile->saveDbReorgStatus(0);
    return 0;
}

int Database::windUpReorg() {
    // No file is in a reorganisation state that this build could have set.
    _log.logMessage("Winding up database reorg");
    return endReorg();
}

} // namespace zev
