// The database's lock operations: the lock table made at open (open flag
// 0x200) and the agent's lock calls, forwarded to it or answered as an
// empty table would.
#include <new>

#include "database/database.h"
#include "database/lock_table.h"
#include "db_errors.h"

namespace zev {

void Database::LockTableDeleter::operator()(LockTable* table) const {
    delete table;
}

void Database::openLockTable() {
    if (_lockTable) return;
    LockTable* table = nullptr;
    try {
        table = new LockTable(this);
    } catch (const std::bad_alloc&) {
        _log.logMessage("Lock table not opened: out of memory (3018)");
        return;
    }
    _lockTable.reset(table);
    int rc = table->open(getPath());
    if (rc != 0) _log.logMessage("Lock table not opened in %s (%d)", getPath(), rc);
}

int Database::createLock(DbUser* user, const KomDbLock& lock) {
    return _lockTable ? _lockTable->createLock(user, lock) : DB_ERR_NOT_SUPPORTED;
}

int Database::deleteLock(DbUser* user, const KomDbLock& lock) {
    return _lockTable ? _lockTable->deleteLock(user, lock) : 4;
}

int Database::updateLock(DbUser* user, const KomDbLock& lock) {
    return _lockTable ? _lockTable->updateLock(user, lock) : 4;
}

namespace {
int emptyListing(KomDbLockList& list, uint8_t& more) {
    list.count = 0;
    more = 0;
    return 0;
}
} // namespace

int Database::getProcessLocks(DbUser* user, const DskObjectId& process,
                              const DskObjectId& object, KomDbLockList& list, uint8_t& more) {
    return _lockTable ? _lockTable->getProcessLocks(user, process, object, list, more)
                      : emptyListing(list, more);
}

int Database::getObjectLocks(DbUser* user, const DskObjectId& object, const DskObjectId& process,
                             KomDbLockList& list, uint8_t& more) {
    return _lockTable ? _lockTable->getObjectLocks(user, object, process, list, more)
                      : emptyListing(list, more);
}

int Database::getAllLocks(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                          KomDbLockList& list, uint8_t& more) {
    return _lockTable ? _lockTable->getAllLocks(user, first, second, list, more)
                      : emptyListing(list, more);
}

} // namespace zev
