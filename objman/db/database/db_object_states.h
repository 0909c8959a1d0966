// The database's object states: the serial every begun transaction holds
// until its commit or abort, and the object state manager (its own index
// file in the state overflow directory) bound to the page cache together
// with the journal's committed images.
//
// Owned by the database. open runs once the page cache exists, close
// before the cache goes: close unbinds the manager from the cache it was
// bound to, then closes it.
#pragma once

#include <cstdint>
#include <memory>

#include "journal/transaction_table.h"
#include "komdb_heap.h"
#include "kos_export.h"

namespace zev {

class CacheMgr;
class Database;
class ObjectStateMgr;

class KOS_EXPORT DbObjectStates {
public:
    explicit DbObjectStates(Database& database);
    ~DbObjectStates();
    DbObjectStates(const DbObjectStates&) = delete;
    DbObjectStates& operator=(const DbObjectStates&) = delete;

    TransactionSerials& serials() { return _serials; }
    // 0, or 3018 when no serial could be registered.
    int assignSerial(Transaction& transaction) { return _serials.assign(transaction); }
    void releaseSerial(Transaction& transaction) { _serials.release(transaction); }

    // Opens the manager (index "zev_state_index") in directory and binds it
    // and the committed images to cache. 0 at once when open or without a
    // cache; else 0 or the open's error (logged).
    int open(CacheMgr* cache, const char* directory);
    // Unbinds and closes the manager (a close error is logged).
    void close();
    // Null while not open.
    ObjectStateMgr* manager() const;

private:
    struct Parts;
    struct PartsDeleter {
        void operator()(Parts* parts) const;
    };
    Database& _database;
    TransactionSerials _serials;
    std::unique_ptr<Parts, PartsDeleter> _parts;
};

} // namespace zev
