// Journal catalogue: the list of read journals, the current read journal
// of a recovery pass, and the journals the passes open.
#include "recovery/journal_catalogue.h"

#include <new>

#include "base/db_names.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "journal/read_journal.h"
#include "kos_services.h"
#include "recovery/recovery_support.h"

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

JournalCatalogue::JournalCatalogue(Database& database, Auditor* auditor)
    : _database(database), _auditor(auditor) {}

JournalCatalogue::~JournalCatalogue() {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    for (uint32_t i = 0; i < _journals.size(); ++i) _destroyJournal(_journals[i].journal);
    _journals.clear();
    _currentJournal = nullptr;
}

void JournalCatalogue::_journalFileName(uint32_t number, KelpTextString& name) const {
    char text[JournalFileNameSize + 8];
    formatJournalFileName(number, text, false);
    name = text;
}

void JournalCatalogue::setCurrentJournal(ReadJournal* journal) {
    _currentJournal = journal;
    if (journal)
        _journalFileName(journal->getNumber(), _currentJournalName);
    else
        _currentJournalName.clear();
}

void JournalCatalogue::setCurrentJournal(ReadJournal* journal, uint32_t number) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    _currentJournal = journal;
    _journalFileName(number, _currentJournalName);
}

// ---------------------------------------------------------------------------
// Journal list

int JournalCatalogue::_indexOf(uint32_t number) const {
    for (uint32_t i = 0; i < _journals.size(); ++i)
        if (_journals[i].number == number) return int(i);
    return -1;
}

ReadJournal* JournalCatalogue::_createJournal(uint32_t number) {
    ReadJournal* journal = nullptr;
    try {
        journal = new ReadJournal(&_database);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    journal->setNumber(number);
    return journal;
}

void JournalCatalogue::_destroyJournal(ReadJournal* journal) {
    if (!journal) return;
    if (journal->isOpen()) journal->close();
    delete journal;
}

int JournalCatalogue::ensureOpen(ReadJournal* journal) {
    // Under the list mutex: two readers never open one journal at once.
    KosLockGuard<ThreadMutex__> hold(_logLock);
    if (journal->isOpen()) return 0;
    KelpTextString directory;
    if (!locateJournalDirectory(journal->getNumber(), directory)) return DB_ERR_FILE_NOT_FOUND;
    KelpTextString name;
    _journalFileName(journal->getNumber(), name);
    return journal->open(directory.c_string(), name.c_string(), 0);
}

ReadJournal* JournalCatalogue::findJournal(const KomLSN& lsn) {
    return findJournalByNumber(lsn.number);
}

ReadJournal* JournalCatalogue::findJournalByNumber(uint32_t number) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    int index = _indexOf(number);
    return index < 0 ? nullptr : _journals[uint32_t(index)].journal;
}

int JournalCatalogue::openJournalIfNeeded(uint32_t number) { return _listJournal(number, true); }

void JournalCatalogue::listJournal(uint32_t number) { _listJournal(number, false); }

int JournalCatalogue::_listJournal(uint32_t number, bool open) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    if (_indexOf(number) >= 0) return 0;
    ReadJournal* journal = _createJournal(number);
    if (!journal) return DB_ERR_NO_MEMORY;
    if (open) {
        int rc = ensureOpen(journal);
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

int JournalCatalogue::openJournalRange(uint32_t first, uint32_t end) {
    KelpTextString current(_database.getJournalDirectory());
    for (uint32_t number = first; number < end; ++number) {
        ReadJournal* journal = _createJournal(number);
        if (!journal) return DB_ERR_NO_MEMORY;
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

int JournalCatalogue::removeJournal(uint32_t number) {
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

void JournalCatalogue::lockJournal(uint32_t number) {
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

void JournalCatalogue::unlockJournal(uint32_t number) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    int index = _indexOf(number);
    if (index >= 0) _journals[uint32_t(index)].journal->getCloseActionLock().relinquish();
}

bool JournalCatalogue::locateJournalDirectory(uint32_t number, KelpTextString& directory) {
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

KelpTextString JournalCatalogue::getJournalName(const KomLSN& lsn) {
    KelpTextString name;
    if (findJournal(lsn)) _journalFileName(lsn.number, name);
    return name;
}

uint64_t JournalCatalogue::getJournalSize(const KomLSN& lsn) {
    ReadJournal* journal = findJournal(lsn);
    if (!journal || !journal->isOpen()) return 0;
    return journal->getFileLength();
}

uint64_t JournalCatalogue::getJournalUpdateTime(uint32_t number) {
    ReadJournal* journal = findJournalByNumber(number);
    if (!journal || ensureOpen(journal) != 0) return 0;
    return journal->getUpdateTime();
}

Vector<uint32_t> JournalCatalogue::listedJournals() {
    Vector<uint32_t> numbers;
    KosLockGuard<ThreadMutex__> hold(_logLock);
    for (uint32_t i = 0; i < _journals.size(); ++i) numbers.add(_journals[i].number);
    return numbers;
}

// ---------------------------------------------------------------------------
// The recovery passes' journals

void JournalCatalogue::insertJournal(ReadJournal* journal, uint32_t number, bool front) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    ListedJournal entry;
    entry.number = number;
    entry.journal = journal;
    uint32_t at = front ? 0 : _journals.size();
    // Kept in ascending order whatever the caller's position.
    if (!front) {
        while (at > 0 && _journals[at - 1].number > number)
            --at;
    } else {
        while (at < _journals.size() && _journals[at].number < number)
            ++at;
    }
    _journals.insertAt(entry, at + 1);
}

ReadJournal* JournalCatalogue::listedJournal(uint32_t number) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    for (uint32_t i = 0; i < _journals.size(); ++i)
        if (_journals[i].number == number) return _journals[i].journal;
    return nullptr;
}

int JournalCatalogue::readJournalFor(uint32_t number, ReadJournal*& journal) {
    journal = listedJournal(number);
    // A journal listed for readers is opened by its first reader.
    if (journal) return ensureOpen(journal);
    KosLockGuard<ThreadMutex__> hold(_logLock);
    for (uint32_t i = 0; i < _journals.size(); ++i) {
        if (_journals[i].number == number && _journals[i].journal) {
            journal = _journals[i].journal;
            return 0;
        }
    }
    ReadJournal* opened = nullptr;
    int rc = recovery::openReadJournal(_database, number, opened);
    if (!opened) return rc == DB_ERR_FILE_NOT_FOUND ? DB_ERR_JOURNAL_MISSING : rc;
    ListedJournal entry;
    entry.number = number;
    entry.journal = opened;
    uint32_t at = _journals.size();
    while (at > 0 && _journals[at - 1].number > number)
        --at;
    _journals.insertAt(entry, at + 1);
    journal = opened;
    return 0;
}

// Closes and unlists every journal a restart opened (no close action: the
// database releases the journals it no longer needs as it runs).
void JournalCatalogue::releaseAllJournals() {
    Vector<ListedJournal> journals;
    {
        KosLockGuard<ThreadMutex__> hold(_logLock);
        for (uint32_t i = 0; i < _journals.size(); ++i)
            journals.add(_journals[i]);
        _journals.clear();
        _currentJournal = nullptr;
        _currentJournalName.clear();
    }
    for (uint32_t i = 0; i < journals.size(); ++i) {
        bool seen = false;
        for (uint32_t j = 0; j < i; ++j)
            seen = seen || journals[j].journal == journals[i].journal;
        if (!seen && journals[i].journal) {
            journals[i].journal->close();
            delete journals[i].journal;
        }
    }
}

ReadJournal* JournalCatalogue::firstListedJournal() {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    return _journals.size() > 0 ? _journals[0].journal : nullptr;
}

} // namespace zev
