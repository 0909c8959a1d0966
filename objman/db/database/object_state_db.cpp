// The database's object states: transaction serials and the object state
// manager bound to the page cache.
#include <new>

#include "cache/cache_mgr.h"
#include "database/database.h"
#include "database/object_state_mgr.h"

namespace zev {

struct Database::ObjectStateParts {
    KOS_HEAP_OPERATORS(zev::heap())
    ObjectStateParts(Database& database, TransactionSerials& serials)
        : manager(&database, &serials), binding(manager, serials), images(database) {}
    ObjectStateMgr manager;
    ObjectStateCacheBinding binding;
    JournalImageSource images;
    CacheMgr* boundCache = nullptr;
};

// Unbound from the cache by closeObjectStateMgr, while the cache exists.
void Database::ObjectStatePartsDeleter::operator()(ObjectStateParts* parts) const {
    delete parts;
}

int Database::assignTransactionSerial(Transaction* transaction) {
    return _transactionSerials.assign(*transaction);
}

void Database::releaseTransactionSerial(Transaction* transaction) {
    _transactionSerials.release(*transaction);
}

int Database::openObjectStateMgr() {
    if (_objectStates || !_cacheMgr) return 0;
    try {
        _objectStates.reset(new ObjectStateParts(*this, _transactionSerials));
    } catch (const std::bad_alloc&) {
        return 3018;
    }
    int rc = _objectStates->manager.open(getStateOverflowDirectory(),
                                         ObjectStateMgr::DatabaseIndexName);
    if (rc != 0) {
        _log.logFailure("OSM", "open", rc);
        _objectStates.reset();
        return rc;
    }
    _cacheMgr->setObjectStateMgr(&_objectStates->binding);
    _cacheMgr->setCommittedImageSource(&_objectStates->images);
    _objectStates->boundCache = _cacheMgr;
    return 0;
}

void Database::closeObjectStateMgr() {
    if (!_objectStates) return;
    if (CacheMgr* cache = _objectStates->boundCache) {
        cache->setObjectStateMgr(nullptr);
        cache->setCommittedImageSource(nullptr);
    }
    int rc = _objectStates->manager.close();
    if (rc != 0) _log.logFailure("OSM", "close", rc);
    _objectStates.reset();
}

ObjectStateMgr* Database::getObjectStateMgr() const {
    return _objectStates ? &_objectStates->manager : nullptr;
}

} // namespace zev
