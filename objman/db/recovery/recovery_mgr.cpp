// Recovery manager: construction, the journal start's reopen, the journal
// list, live transactions and database files.
#include "recovery/recovery_mgr.h"

#include <cstring>
#include <new>

#include "base/db_names.h"
#include "database/database.h"
#include "base/db_config.h"
#include "file_services.h"
#include "files/db_file.h"
#include "journal/auditor.h"
#include "journal/read_journal.h"
#include "kos_assert.h"
#include "kos_services.h"
#include "xheap.h"

namespace zev {

namespace {

bool fileExists(const KelpTextString& directory, const char* name) {
    KelpTextString path = directory;
    path += name;
    return kosFileAccess(path.c_string(), 0, false) == 0;
}

} // namespace

const char* journalCloseActionName(uint32_t action) {
    static const char* const names[] = {"None", "Remove", "Copy", "Move", "CopyAndCompress",
                                        "MoveAndCompress", "Start"};
    return action < sizeof names / sizeof names[0] ? names[action] : "InvalidAction";
}

RecoveryMgr::RecoveryMgr(Database& database, CacheMgr* cacheMgr, Auditor* auditor)
    : _database(database), _cacheMgr(cacheMgr), _auditor(auditor) {}

RecoveryMgr::~RecoveryMgr() {
    // The transaction table frees its entries with their file lists.
    _transactions.clear();
    KosLockGuard<ThreadMutex__> hold(_logLock);
    for (uint32_t i = 0; i < _journals.size(); ++i) _destroyJournal(_journals[i].journal);
    _journals.clear();
    _currentJournal = nullptr;
}

void RecoveryMgr::_journalFileName(uint32_t number, KelpTextString& name) const {
    char text[JournalFileNameSize + 8];
    formatJournalFileName(number, text, false);
    name = text;
}

// ---------------------------------------------------------------------------
// Journal start

int RecoveryMgr::initialise() { return initialiseCloseAction(); }

int RecoveryMgr::reopenCurrentJournal(uint32_t number, uint64_t createTime, bool notPrimary) {
    if (!_auditor) return 3097;
    // The auditor's writer attaches to the journal; readers list it lazily.
    AuditorJournalRecovery reopen(_database, *_auditor);
    int rc = reopen.reopenCurrentJournal(number, createTime, notPrimary);
    if (rc == 0) openJournalIfNeeded(number);
    return rc;
}

void RecoveryMgr::releaseJournal(uint32_t number) { removeJournal(number); }

void RecoveryMgr::setCurrentJournal(ReadJournal* journal) {
    _currentJournal = journal;
    if (journal)
        _journalFileName(journal->getNumber(), _currentJournalName);
    else
        _currentJournalName.clear();
}

// ---------------------------------------------------------------------------
// Journal list

int RecoveryMgr::_indexOf(uint32_t number) const {
    for (uint32_t i = 0; i < _journals.size(); ++i)
        if (_journals[i].number == number) return int(i);
    return -1;
}

ReadJournal* RecoveryMgr::_createJournal(uint32_t number) {
    ReadJournal* journal = nullptr;
    try {
        journal = new ReadJournal(&_database);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    journal->setNumber(number);
    return journal;
}

void RecoveryMgr::_destroyJournal(ReadJournal* journal) {
    if (!journal) return;
    if (journal->isOpen()) journal->close();
    delete journal;
}

int RecoveryMgr::_ensureOpen(ReadJournal* journal) {
    // Under the list mutex: two readers never open one journal at once.
    KosLockGuard<ThreadMutex__> hold(_logLock);
    if (journal->isOpen()) return 0;
    KelpTextString directory;
    if (!locateJournalDirectory(journal->getNumber(), directory)) return 3036;
    KelpTextString name;
    _journalFileName(journal->getNumber(), name);
    return journal->open(directory.c_string(), name.c_string(), 0);
}

ReadJournal* RecoveryMgr::findJournal(const KomLSN& lsn) { return findJournalByNumber(lsn.number); }

ReadJournal* RecoveryMgr::findJournalByNumber(uint32_t number) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    int index = _indexOf(number);
    return index < 0 ? nullptr : _journals[uint32_t(index)].journal;
}

int RecoveryMgr::openJournalIfNeeded(uint32_t number) { return _listJournal(number, true); }

void RecoveryMgr::listJournal(uint32_t number) { _listJournal(number, false); }

int RecoveryMgr::_listJournal(uint32_t number, bool open) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    if (_indexOf(number) >= 0) return 0;
    ReadJournal* journal = _createJournal(number);
    if (!journal) return 3018;
    if (open) {
        int rc = _ensureOpen(journal);
        if (rc != 0) {
            _destroyJournal(journal);
            return rc;
        }
    }
    uint32_t at = 0;
    while (at < _journals.size() && _journals[at].number < number) ++at;
    _journals.insertAt(ListedJournal{number, journal}, at + 1);
    return 0;
}

int RecoveryMgr::openJournalRange(uint32_t first, uint32_t end) {
    KelpTextString current(_database.getJournalDirectory());
    for (uint32_t number = first; number < end; ++number) {
        ReadJournal* journal = _createJournal(number);
        if (!journal) return 3018;
        KelpTextString name;
        _journalFileName(number, name);
        if (fileExists(current, name.c_string())) journal->open(current.c_string(), name.c_string(), 0);
        KosLockGuard<ThreadMutex__> hold(_logLock);
        if (_indexOf(number) >= 0) {
            _destroyJournal(journal);
            continue;
        }
        uint32_t at = 0;
        while (at < _journals.size() && _journals[at].number < number) ++at;
        _journals.insertAt(ListedJournal{number, journal}, at + 1);
    }
    return 0;
}

int RecoveryMgr::removeJournal(uint32_t number) {
    ReadJournal* journal = nullptr;
    {
        KosLockGuard<ThreadMutex__> hold(_logLock);
        int index = _indexOf(number);
        if (index < 0) return 0;
        journal = _journals[uint32_t(index)].journal;
        for (uint32_t i = _journals.size(); i > 0; --i)
            if (_journals[i - 1].journal == journal) _journals.removeAt(i);
        if (_currentJournal == journal) setCurrentJournal(nullptr);
    }
    int rc = journal->isOpen() ? journal->close() : 0;
    delete journal;
    return rc;
}

void RecoveryMgr::lockJournal(uint32_t number) {
    for (;;) {
        {
            KosLockGuard<ThreadMutex__> hold(_logLock);
            int index = _indexOf(number);
            if (index < 0) return;
            if (_journals[uint32_t(index)].journal->getCloseActionLock().tryAcquire()) return;
        }
        kosSleep(100);
    }
}

void RecoveryMgr::unlockJournal(uint32_t number) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    int index = _indexOf(number);
    if (index >= 0) _journals[uint32_t(index)].journal->getCloseActionLock().relinquish();
}

bool RecoveryMgr::locateJournalDirectory(uint32_t number, KelpTextString& directory) {
    KelpTextString current(_database.getJournalDirectory());
    KelpTextString archive(_database.getArchiveJournalDirectory());
    char plain[JournalFileNameSize + 8];
    char compressed[JournalFileNameSize + 8];
    formatJournalFileName(number, plain, false);
    formatJournalFileName(number, compressed, true);
    uint32_t firstListed = 0;
    bool anyListed = false;
    {
        KosLockGuard<ThreadMutex__> hold(_logLock);
        if (_journals.size() > 0) {
            anyListed = true;
            firstListed = _journals[0].number;
        }
    }
    if ((anyListed && number >= firstListed) || fileExists(current, plain) ||
        fileExists(current, compressed)) {
        directory = current;
        return true;
    }
    if (!archive.isEmpty() && (fileExists(archive, plain) || fileExists(archive, compressed))) {
        directory = archive;
        return true;
    }
    directory.clear();
    return false;
}

KelpTextString RecoveryMgr::getJournalName(const KomLSN& lsn) {
    KelpTextString name;
    if (findJournal(lsn)) _journalFileName(lsn.number, name);
    return name;
}

uint64_t RecoveryMgr::getJournalSize(const KomLSN& lsn) {
    ReadJournal* journal = findJournal(lsn);
    if (!journal || !journal->isOpen()) return 0;
    return journal->getFileLength();
}

uint64_t RecoveryMgr::getJournalUpdateTime(uint32_t number) {
    ReadJournal* journal = findJournalByNumber(number);
    if (!journal || _ensureOpen(journal) != 0) return 0;
    return journal->getUpdateTime();
}

Vector<uint32_t> RecoveryMgr::listedJournals() {
    Vector<uint32_t> numbers;
    KosLockGuard<ThreadMutex__> hold(_logLock);
    for (uint32_t i = 0; i < _journals.size(); ++i) numbers.add(_journals[i].number);
    return numbers;
}

// ---------------------------------------------------------------------------
// Live transactions and database files

int RecoveryMgr::getTransactionList(uint32_t& count, TranInfoEntry*& entries) {
    count = 0;
    entries = nullptr;
    uint32_t size = _transactions.size();
    if (size == 0) return 0;
    void* block = zev::heap().alloc(size_t(size) * sizeof(TranInfoEntry), false);
    if (!block) return 3018;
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
