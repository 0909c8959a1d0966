#include "journal/transaction_table.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "date_text.h"
#include "db_errors.h"
#include "kos_assert.h"
#include "kos_date.h"

namespace zev {

namespace {

// A local OS time as date and time text.
void formatLocal(uint64_t local, char* buffer) {
    DskTimeStamp stamp;
    kosKosToKelpTime(local, &stamp);
    formatTimeStamp(stamp, buffer);
}

} // namespace

// ---- Transaction -----------------------------------------------------------------

Transaction::Transaction(uint64_t id, const KomLSN& first, const KomLSN& last,
                         const KomLSN& undoNext) {
    reset();
    _id = id;
    _firstLSN = first;
    _lastLSN = last;
    _undoNextLSN = undoNext;
}

const char* Transaction::getStatusName(int32_t status) {
    switch (status) {
    case Normal:
        return "Normal";
    case Hidden:
        return "Hidden";
    case Deferred:
        return "Deferred";
    case ReadyToCommit:
        return "Ready To Commit";
    case PrepareToCommit:
        return "Prepare To Commit";
    case ReadyToAbort:
        return "Ready To Abort";
    case InDoubt:
        return "In Doubt";
    default:
        return "Unknown";
    }
}

void Transaction::print(DbMsgLog& log) const {
    char started[DateTextSize];
    formatLocal(_startTime, started);
    const KomLSN first = getFirstLSN();
    log.logLocal("transaction %" PRIu64 " status=%s, started %s, LSN=(%d,%d)", _id,
                 getStatusName(_status), started, int(first.number), int(first.offset));
}

void Transaction::set(uint64_t id, const KomLSN& last, const KomLSN& undoNext) {
    _id = id;
    _lastLSN = last;
    _undoNextLSN = undoNext;
}

void Transaction::reset() {
    _id = 0;
    _startTime = 0;
    _status = Normal;
    _second = 1;
    _firstLSN = KomLSN();
    _lastLSN = KomLSN();
    _undoNextLSN = KomLSN();
    _fileChangeKind = NoFileChange;
    _fileList.clear();
    _user = nullptr;
    std::memset(_flags, 0, sizeof _flags);
    _stateHandle = nullptr;
    _spare1 = nullptr;
    _spare2 = nullptr;
    _writeFirst = nullptr;
    _writeLast = nullptr;
}

uint64_t Transaction::getUserHandle() const { return _user ? _user->getUserHandle() : 0; }

// ---- TransactionTable ------------------------------------------------------------

TransactionTable::~TransactionTable() { clear(); }

bool TransactionTable::keySearch(uint64_t tranId, uint32_t& index) const {
    int64_t low = 0;
    int64_t high = int64_t(_transactions.size()) - 1;
    while (low <= high) {
        int64_t middle = (low + high) / 2;
        uint64_t key = _transactions[uint32_t(middle)]->getId();
        if (key == tranId) {
            index = uint32_t(middle);
            return true;
        }
        if (key < tranId)
            low = middle + 1;
        else
            high = middle - 1;
    }
    index = uint32_t(low);
    return false;
}

Transaction* TransactionTable::allocateTransaction(uint64_t tranId, const KomLSN& first,
                                                   const KomLSN& last, const KomLSN& undoNext) {
    KOS_ASSERT_AT(tranId > 0, "tranID > 0", __FILE__);
    uint32_t index = 0;
    bool present = keySearch(tranId, index);
    KOS_ASSERT_AT(!present, "!_transactions.keySearch(tranID, index)", __FILE__);
    Transaction* entry = nullptr;
    try {
        entry = new Transaction(tranId, first, last, undoNext);
        _transactions.insertAt(entry, index + 1);
    } catch (const std::bad_alloc&) {
        delete entry;
        ZevLog.logFailure("Allocate", "tran table entry", DB_ERR_NO_MEMORY);
        terminateProcess(false);
    }
    return entry;
}

Transaction* TransactionTable::findOrAllocateTransaction(uint64_t tranId, const KomLSN& last,
                                                         const KomLSN& undoNext) {
    if (Transaction* entry = findTransaction(tranId)) return entry;
    return allocateTransaction(tranId, KomLSN(), last, undoNext);
}

Transaction* TransactionTable::findTransaction(uint64_t tranId) const {
    uint32_t index = 0;
    return keySearch(tranId, index) ? _transactions[index] : nullptr;
}

void TransactionTable::removeTransaction(uint64_t tranId) {
    uint32_t index = 0;
    if (!keySearch(tranId, index)) return;
    Transaction* entry = _transactions[index];
    _transactions.removeAt(index + 1);
    delete entry;
}

void TransactionTable::clear() {
    for (uint32_t i = 0; i < _transactions.size(); ++i) delete _transactions[i];
    _transactions.clear();
}

KomLSN TransactionTable::getFarthestBackLSN() const {
    KomLSN least = KomLSN::greatest();
    for (uint32_t i = 0; i < _transactions.size(); ++i) {
        KomLSN first = _transactions[i]->getFirstLSN();
        if (first < least) least = first;
    }
    return least;
}

KomLSN TransactionTable::getMaxUndoNextLSN() const {
    KomLSN greatest;
    for (uint32_t i = 0; i < _transactions.size(); ++i) {
        const Transaction* t = _transactions[i];
        KomLSN lsn = t->getUndoNextLSN().isNull() ? t->getFirstLSN() : t->getUndoNextLSN();
        if (lsn > greatest) greatest = lsn;
    }
    return greatest;
}

uint32_t TransactionTable::countUnresolvedTransactions() const {
    uint32_t count = 0;
    for (uint32_t i = 0; i < _transactions.size(); ++i) {
        int32_t status = _transactions[i]->getStatus();
        if (status >= Transaction::Deferred && status <= Transaction::ReadyToAbort) ++count;
    }
    return count;
}

void TransactionTable::printTransactions(DbMsgLog& log, RecordTimeLookup lookup, void* context) {
    for (uint32_t i = 0; i < _transactions.size(); ++i) {
        Transaction* t = _transactions[i];
        if (t->getStartTime() == 0 && lookup) {
            uint64_t timestamp = 0;
            int bias = 0;
            if (lookup(context, t->getFirstLSN(), timestamp, bias) == 0)
                t->setStartTime(timestamp - int64_t(bias) * 600000000);
        }
        char started[DateTextSize];
        formatLocal(t->getStartTime(), started);
        KomLSN first = t->getFirstLSN();
        log.logLocal("transaction %" PRIu64 " started %s, LSN=(%d,%d)", t->getId(), started,
                     int(first.number), int(first.offset));
    }
}

// ---- DbUser ----------------------------------------------------------------------

DbUser::DbUser(const char* name, uint32_t index, uint8_t flag)
    : _index(index), _flag(flag) {
    reset();
    setName(name);
}

void DbUser::setName(const char* name) {
    std::memset(_name, 0, sizeof _name);
    if (!name) return;
    size_t n = std::strlen(name);
    if (n > MaxNameLength) n = MaxNameLength;
    std::memcpy(_name, name, n);
}

void DbUser::reset() {
    std::memset(_flags, 0, sizeof _flags);
    _transaction.reset();
    _current = &_transaction;
    _pendingFree.clear();
}

} // namespace zev
