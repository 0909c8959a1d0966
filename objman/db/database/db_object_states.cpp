#include "database/db_object_states.h"

#include <new>

#include "cache/cache_mgr.h"
#include "database/database.h"
#include "database/object_state_mgr.h"
#include "db_errors.h"

namespace zev {

struct DbObjectStates::Parts {
    KOS_HEAP_OPERATORS(zev::heap())
    Parts(Database& database, TransactionSerials& serials)
        : manager(&database, &serials), binding(manager, serials), images(database) {}
    ObjectStateMgr manager;
    ObjectStateCacheBinding binding;
    JournalImageSource images;
    CacheMgr* boundCache = nullptr;
};

// Unbound from the cache by close, while the cache exists.
void DbObjectStates::PartsDeleter::operator()(Parts* parts) const {
    delete parts;
}

DbObjectStates::DbObjectStates(Database& database) : _database(database) {}

DbObjectStates::~DbObjectStates() = default;

int DbObjectStates::open(CacheMgr* cache, const char* directory) {
    if (_parts || !cache) return 0;
    try {
        _parts.reset(new Parts(_database, _serials));
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    int rc = _parts->manager.open(directory, ObjectStateMgr::DatabaseIndexName);
    if (rc != 0) {
        _database.getLog().logFailure("OSM", "open", rc);
        _parts.reset();
        return rc;
    }
    cache->setObjectStateMgr(&_parts->binding);
    cache->setCommittedImageSource(&_parts->images);
    _parts->boundCache = cache;
    return 0;
}

void DbObjectStates::close() {
    if (!_parts) return;
    if (CacheMgr* cache = _parts->boundCache) {
        cache->setObjectStateMgr(nullptr);
        cache->setCommittedImageSource(nullptr);
    }
    int rc = _parts->manager.close();
    if (rc != 0) _database.getLog().logFailure("OSM", "close", rc);
    _parts.reset();
}

ObjectStateMgr* DbObjectStates::manager() const {
    return _parts ? &_parts->manager : nullptr;
}

} // namespace zev
