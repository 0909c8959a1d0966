// The register of live transactions by 32-bit serial.
#include <mutex>
#include <new>
#include <unordered_map>

#include "db_errors.h"
#include "journal/transaction_table.h"

namespace zev {

struct TransactionSerials::Entry {
    Transaction* transaction = nullptr; // null for a bare id
    uint64_t id = 0;
};

struct TransactionSerials::Tables {
    KOS_HEAP_OPERATORS(zev::heap())
    mutable std::mutex lock;
    std::unordered_map<uint32_t, Entry> bySerial;
    std::unordered_map<uint64_t, uint32_t> byId;
    uint32_t last = 0;
};

TransactionSerials::TransactionSerials() : _tables(new Tables) {}

// Registered transactions may be gone already: they are not touched.
TransactionSerials::~TransactionSerials() { delete _tables; }

uint32_t TransactionSerials::nextFree() {
    // Counting on from the last one given: a serial comes round again only
    // after 2^32 - 1 others, and never while it is registered.
    if (_tables->bySerial.size() >= 0xFFFFFFFFull) return 0;
    for (;;) {
        uint32_t candidate = ++_tables->last;
        if (candidate != 0 && _tables->bySerial.find(candidate) == _tables->bySerial.end())
            return candidate;
    }
}

int TransactionSerials::assign(Transaction& transaction) {
    std::lock_guard<std::mutex> guard(_tables->lock);
    const uint64_t id = transaction.getId();
    uint32_t serial = transaction._serial.load(std::memory_order_acquire);
    bool inserted = false;
    try {
        auto own = serial ? _tables->bySerial.find(serial) : _tables->bySerial.end();
        if (own != _tables->bySerial.end() && own->second.transaction == &transaction) {
            // Already registered: it takes its current id.
            if (own->second.id != id) {
                _tables->byId.erase(own->second.id);
                own->second.id = id;
                _tables->byId[id] = serial;
            }
            return 0;
        }
        auto bare = _tables->byId.find(id);
        if (bare != _tables->byId.end()) {
            // The id had a serial of its own: the transaction adopts it.
            auto entry = _tables->bySerial.find(bare->second);
            if (entry != _tables->bySerial.end() && entry->second.transaction == nullptr) {
                entry->second.transaction = &transaction;
                transaction._serial.store(bare->second, std::memory_order_release);
                return 0;
            }
        }
        serial = nextFree();
        if (serial == 0) return DB_ERR_NO_MEMORY;
        _tables->bySerial[serial] = Entry{&transaction, id};
        inserted = true;
        _tables->byId[id] = serial;
    } catch (const std::bad_alloc&) {
        if (inserted) _tables->bySerial.erase(serial);
        return DB_ERR_NO_MEMORY;
    }
    transaction._serial.store(serial, std::memory_order_release);
    return 0;
}

void TransactionSerials::release(Transaction& transaction) {
    std::lock_guard<std::mutex> guard(_tables->lock);
    const uint32_t serial = transaction._serial.load(std::memory_order_acquire);
    if (serial == 0) return;
    auto it = _tables->bySerial.find(serial);
    if (it != _tables->bySerial.end() && it->second.transaction == &transaction) {
        auto byId = _tables->byId.find(it->second.id);
        if (byId != _tables->byId.end() && byId->second == serial) _tables->byId.erase(byId);
        _tables->bySerial.erase(it);
    }
    transaction._serial.store(0, std::memory_order_release);
}

int TransactionSerials::assignId(uint64_t id, uint32_t& serial) {
    std::lock_guard<std::mutex> guard(_tables->lock);
    auto found = _tables->byId.find(id);
    if (found != _tables->byId.end()) {
        serial = found->second;
        return 0;
    }
    serial = nextFree();
    if (serial == 0) return DB_ERR_NO_MEMORY;
    try {
        _tables->bySerial[serial] = Entry{nullptr, id};
        _tables->byId[id] = serial;
    } catch (const std::bad_alloc&) {
        _tables->bySerial.erase(serial);
        serial = 0;
        return DB_ERR_NO_MEMORY;
    }
    return 0;
}

void TransactionSerials::releaseId(uint64_t id) {
    std::lock_guard<std::mutex> guard(_tables->lock);
    auto found = _tables->byId.find(id);
    if (found == _tables->byId.end()) return;
    auto it = _tables->bySerial.find(found->second);
    if (it == _tables->bySerial.end() || it->second.transaction != nullptr) return;
    _tables->bySerial.erase(it);
    _tables->byId.erase(found);
}

Transaction* TransactionSerials::find(uint32_t serial) const {
    std::lock_guard<std::mutex> guard(_tables->lock);
    auto it = _tables->bySerial.find(serial);
    return it == _tables->bySerial.end() ? nullptr : it->second.transaction;
}

uint64_t TransactionSerials::idOf(uint32_t serial) const {
    std::lock_guard<std::mutex> guard(_tables->lock);
    auto it = _tables->bySerial.find(serial);
    return it == _tables->bySerial.end() ? 0 : it->second.id;
}

uint32_t TransactionSerials::serialOf(uint64_t id) const {
    std::lock_guard<std::mutex> guard(_tables->lock);
    auto it = _tables->byId.find(id);
    return it == _tables->byId.end() ? 0 : it->second;
}

uint32_t TransactionSerials::size() const {
    std::lock_guard<std::mutex> guard(_tables->lock);
    return uint32_t(_tables->bySerial.size());
}

} // namespace zev
