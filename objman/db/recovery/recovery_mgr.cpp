// Recovery manager: construction, the journal start's reopen, live
// transactions and database files.
#include "recovery/recovery_mgr.h"

#include <cstring>
#include <new>

#include "base/db_config.h"
#include "base/db_names.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/db_file.h"
#include "journal/auditor.h"
#include "journal/read_journal.h"
#include "kos_assert.h"
#include "kos_services.h"
#include "xheap.h"

namespace zev {

RecoveryMgr::RecoveryMgr(Database& database, CacheMgr* cacheMgr, Auditor* auditor)
    : JournalCatalogue(database, auditor), _cacheMgr(cacheMgr) {}

RecoveryMgr::~RecoveryMgr() {
    // The transaction table frees its entries with their file lists; the
    // catalogue then closes the listed journals.
    _transactions.clear();
}

// ---------------------------------------------------------------------------
// Journal start

int RecoveryMgr::initialise() { return initialiseCloseAction(); }

int RecoveryMgr::reopenCurrentJournal(uint32_t number, uint64_t createTime, bool notPrimary) {
    if (!_auditor) return DB_ERR_JOURNAL_NOT_CURRENT;
    // The auditor's writer attaches to the journal; readers list it lazily.
    AuditorJournalRecovery reopen(_database, *_auditor);
    int rc = reopen.reopenCurrentJournal(number, createTime, notPrimary);
    if (rc == 0) openJournalIfNeeded(number);
    return rc;
}

void RecoveryMgr::releaseJournal(uint32_t number) { removeJournal(number); }


// ---------------------------------------------------------------------------
// Live transactions and database files

int RecoveryMgr::getTransactionList(uint32_t& count, TranInfoEntry*& entries) {
    count = 0;
    entries = nullptr;
    uint32_t size = _transactions.size();
    if (size == 0) return 0;
    void* block = zev::heap().alloc(size_t(size) * sizeof(TranInfoEntry), false);
    if (!block) return DB_ERR_NO_MEMORY;
    entries = static_cast<TranInfoEntry*>(block);
    for (uint32_t i = 0; i < size; ++i) {
        const Transaction* tran = _transactions.at(i);
        TranInfoEntry entry;
        entry.tranId = tran->getId();
        entry.firstLSN = tran->getFirstLSN();
        entry.lastLSN = tran->getLastLSN();
        entry.undoNextLSN = tran->getUndoNextLSN();
        entry.userNumber = 0;
        new (&entries[i]) TranInfoEntry(entry);
    }
    count = size;
    return 0;
}

int RecoveryMgr::getDbFile(uint32_t number, DbFile*& file) {
    file = nullptr;
    int rc = _database.getOpenDbFile(number, file);
    if (rc != 0 || !file || !file->hasReopenMark()) return rc;
    rc = _database.closeDbFile(number, true);
    if (rc == 0) rc = _database.openDbFileByNumber(number);
    if (rc == 0) rc = _database.getOpenDbFile(number, file);
    if (rc == 0 && file) file->setReopenMark(false);
    return rc;
}

} // namespace zev
