// Journal catalogue: releasing journals and their close actions (leave,
// remove, copy or move, compressed or not, to the archive directory), and
// the journal backup copy the actions use.
//
// Copies are written to "<destination>.tmp" in the archive directory,
// flushed, then renamed over the destination (both directories synced), so
// a crash never leaves a partial archive journal under its real name and a
// move deletes the current file only after its copy is durable.
#include "recovery/journal_catalogue.h"

#include <cstring>
#include <new>

#include "base/db_config.h"
#include "base/db_names.h"
#include "compression.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/base_file.h"
#include "journal/journal_tools.h"
#include "journal/read_journal.h"
#include "kos_assert.h"
#include "kos_direct_file.h"
#include "kos_file.h"
#include "kos_services.h"

namespace zev {

namespace {

constexpr uint32_t CopyChunk = 65536;

KelpTextString nameOf(uint32_t number, bool compressed = false) {
    char name[JournalFileNameSize + 8];
    formatJournalFileName(number, name, compressed);
    return KelpTextString(name);
}

KelpTextString pathOf(const KelpTextString& directory, const KelpTextString& name) {
    KelpTextString path(directory);
    if (!path.isEmpty() && path.tail() != '/') path += '/';
    path += name;
    return path;
}

bool exists(const KelpTextString& path) { return kosFileAccess(path.c_string(), 0, false) == 0; }

// The verification report's path stem ("<directory>db%.10lu", the report
// being "<stem>.scan").
KelpTextString scanStem(const KelpTextString& directory, uint32_t number) {
    char base[JournalFileNameSize];
    formatJournalBaseName(number, base);
    return pathOf(directory, KelpTextString(base));
}

int verifyJournal(const KelpTextString& directory, uint32_t number) {
    uint32_t errors = 0;
    int rc = verifyJournalFile(nullptr, directory, number, errors);
    return rc != 0 ? rc : (errors != 0 ? DB_ERR_NO_RECORD_AT_OFFSET : 0);
}

int deleteFile(const KelpTextString& path) { return JournalFile::deleteJournalFile(path.c_string()); }

// The compressor's input: the source file in chunks through one buffer.
struct CompressSource {
    KOSBasicFile* file = nullptr;
    DirectBuffer* buffer = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    int readError = 0;
    KOSBasicFile* out = nullptr;
    uint64_t outOffset = 0;
    int writeError = 0;
};

unsigned readChunk(DirectBuffer** buffer, void* context, bool* end) {
    auto* source = static_cast<CompressSource*>(context);
    if (*end) return 0;
    uint64_t left = source->length - source->offset;
    unsigned length = unsigned(left < CopyChunk ? left : CopyChunk);
    if (length == 0) {
        *buffer = nullptr;
        *end = true;
        return 0;
    }
    unsigned got = 0;
    int rc = source->file->read(source->buffer->getData(), source->offset, length, got);
    if (rc != 0 || got != length) {
        source->readError = rc != 0 ? BaseFile::mapIOError(rc) : DB_ERR_END_OF_FILE;
        *buffer = nullptr;
        *end = true;
        return 0;
    }
    source->offset += length;
    *buffer = source->buffer;
    if (source->offset >= source->length) *end = true;
    return length;
}

unsigned writeChunk(char* data, unsigned* length, void* context) {
    auto* source = static_cast<CompressSource*>(context);
    int rc = source->out->write(data, source->outOffset, *length);
    if (rc != 0) {
        if (source->writeError == 0) source->writeError = BaseFile::mapIOError(rc);
        return unsigned(rc);
    }
    source->outOffset += *length;
    return 0;
}

// Copies from to temporary, plain or compressed.
int copyContent(const KelpTextString& from, const KelpTextString& temporary, bool compressed) {
    KOSBasicFile in;
    int rc = in.open(from.c_string(), KOSFile::ModeRead, KOSFile::ShareAll,
                     KOSFile::AccessSequential, KOSFile::OpenQuiet);
    if (rc != 0) return BaseFile::mapIOError(rc);
    KOSBasicFile out;
    rc = out.open(temporary.c_string(), KOSFile::ModeWriteNew, KOSFile::ShareExclusive,
                  KOSFile::AccessSequential, KOSFile::OpenReplace | KOSFile::OpenQuiet);
    if (rc != 0) {
        in.close();
        return BaseFile::mapIOError(rc);
    }
    const uint64_t length = in.getFileLength();
    DirectBuffer* buffer = nullptr;
    try {
        buffer = new DirectBuffer;
    } catch (const std::bad_alloc&) {
        buffer = nullptr;
    }
    rc = buffer ? buffer->changeSize(CopyChunk) : DB_ERR_NO_MEMORY;
    if (rc == 0 && compressed) {
        CompressSource source;
        source.file = &in;
        source.buffer = buffer;
        source.length = length;
        source.out = &out;
        int done = cmpCompressBinary(&readChunk, &writeChunk, CompressionLevel::Normal, &source);
        rc = source.readError ? source.readError : source.writeError ? source.writeError : done;
    } else if (rc == 0) {
        for (uint64_t offset = 0; rc == 0 && offset < length;) {
            unsigned chunk = unsigned(length - offset < CopyChunk ? length - offset : CopyChunk);
            unsigned got = 0;
            rc = in.read(buffer->getData(), offset, chunk, got);
            if (rc == 0 && got != chunk) rc = DB_ERR_END_OF_FILE;
            if (rc == 0) rc = out.write(buffer->getData(), offset, chunk);
            if (rc != 0 && rc != DB_ERR_END_OF_FILE) rc = BaseFile::mapIOError(rc);
            offset += chunk;
        }
    }
    delete buffer;
    if (rc == 0) rc = BaseFile::mapIOError(out.commit());
    int closed = out.close();
    in.close();
    if (rc == 0 && closed != 0) rc = BaseFile::mapIOError(closed);
    return rc;
}

// Header identity of two journals: creation, update and next creation times.
int sameHeaders(const KelpTextString& first, const KelpTextString& second, bool& same,
                KelpTextString& failed) {
    same = false;
    ReadJournal a(nullptr);
    ReadJournal b(nullptr);
    auto openAt = [&](ReadJournal& journal, const KelpTextString& path) {
        const char* text = path.c_string();
        const char* slash = std::strrchr(text, '/');
        KelpTextString dir(text, slash ? uint32_t(slash + 1 - text) : 0);
        int rc = journal.open(dir.c_string(), slash ? slash + 1 : text, 0);
        return rc == DB_ERR_JOURNAL_NOT_CURRENT ? 0 : rc;
    };
    int rc = openAt(a, first);
    if (rc != 0) {
        failed = first;
        return rc;
    }
    rc = openAt(b, second);
    if (rc != 0) {
        a.close();
        failed = second;
        return rc;
    }
    same = a.getCreateTime() == b.getCreateTime() && a.getUpdateTime() == b.getUpdateTime() &&
           a.getNextCreateTime() == b.getNextCreateTime();
    a.close();
    b.close();
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Journal backup

int JournalCatalogue::_backupJournal(uint32_t number, const KelpTextString& fromDirectory,
                                bool verify, bool compressed) {
    KelpTextString from = pathOf(fromDirectory, nameOf(number));
    KelpTextString archive(_database.getArchiveJournalDirectory());
    if (archive.isEmpty()) return DB_ERR_JOURNAL_DIRECTORY_INVALID;
    KelpTextString to = pathOf(archive, nameOf(number, compressed));
    if (kosComparePathNames(from.c_string(), to.c_string())) return DB_ERR_INVALID_PATH;
    KelpTextString temporary = to;
    temporary += ".tmp";
    int rc = copyContent(from, temporary, compressed);
    if (rc == 0) rc = JournalFile::renameJournalFile(temporary.c_string(), to.c_string());
    if (rc != 0) {
        kosFileDelete(temporary.c_string());
        return rc;
    }
    if (verify) {
        // The copy must read back as the same journal.
        bool same = false;
        KelpTextString failed;
        KelpTextString plainTo = pathOf(archive, nameOf(number));
        rc = sameHeaders(from, plainTo, same, failed);
        if (rc == 0 && !same) rc = DB_ERR_JOURNAL_NOT_CURRENT;
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Settings

bool JournalCatalogue::_closeActionsReady() {
    if (!_closeActionInitialised) initialiseCloseAction();
    _currentDirectory = _database.getJournalDirectory();
    _archiveDirectory = _database.getArchiveJournalDirectory();
    // Without a journal directory there is no file to act on.
    return !_currentDirectory.isEmpty();
}

int JournalCatalogue::initialiseCloseAction() {
    _closeActionInitialised = true;
    const DbConfig& config = _database.getConfig();
    _closeAction = config.journalCloseAction;
    if (_closeAction > CloseActionStart) _closeAction = CloseActionNone;
    if (_closeAction == CloseActionRemove && _database.getDatabaseRole() == DB_Primary) {
        if (!_removeRefused)
            _database.getLog().logMessage("JournalCloseAction=Remove is not suitable for a "
                                          "primary database, setting close action to None");
        _removeRefused = true;
        _closeAction = CloseActionNone;
    }
    _currentDirectory = _database.getJournalDirectory();
    _archiveDirectory = _database.getArchiveJournalDirectory();
    _sameVolume = false;
    if (_closeAction != CloseActionNone && !_currentDirectory.isEmpty() &&
        !_archiveDirectory.isEmpty()) {
        uint64_t current = kosGetDeviceNumber(_currentDirectory.c_string());
        if (current != 0 && current == kosGetDeviceNumber(_archiveDirectory.c_string())) {
            if (!_sameVolumeLogged)
                _database.getLog().logMessage("Current and Archive Journal directories are "
                                              "located on same volume");
            _sameVolumeLogged = true;
            _sameVolume = true;
        }
    }
    // Verification reports go beside the journals.
    if (config.verifyTransactionLog && !_currentDirectory.isEmpty())
        setJournalReportDirectories(_currentDirectory.c_string(), _archiveDirectory.c_string());
    return 0;
}

// ---------------------------------------------------------------------------
// Taking the first listed journal out of the list

ReadJournal* JournalCatalogue::_takeFirstJournal(uint32_t limit, bool& above) {
    above = false;
    for (;;) {
        if (_journals.size() == 0) return nullptr;
        ListedJournal first = _journals[0];
        if (first.number == limit) return nullptr;
        if (first.number > limit) {
            above = true;
            return nullptr;
        }
        // No reader may hold the journal: it leaves the list only once its
        // own mutex is free (a reader gives it back through the list).
        if (first.journal->getCloseActionLock().tryAcquire()) {
            _journals.removeAt(1);
            if (_currentJournal == first.journal) setCurrentJournal(nullptr);
            first.journal->getCloseActionLock().relinquish();
            return first.journal;
        }
        _logLock.relinquish();
        kosSleep(100);
        _logLock.acquire();
    }
}

// ---------------------------------------------------------------------------
// Release after journal switches

void JournalCatalogue::releaseJournalsBefore(uint32_t number, bool secondary) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    if (_closeActionsInProgress.load() || !_closeActionsReady()) return;
    for (;;) {
        bool above = false;
        ReadJournal* journal = _takeFirstJournal(number, above);
        if (!journal) {
            // Journals before the number that were never listed: nothing to
            // release (a primary's list normally starts at or before it).
            if (above && !secondary)
                _database.getLog().traceItem(1, "releaseJournalsBefore(%d): first listed "
                                                "journal is above it",
                                             int(number));
            return;
        }
        const uint32_t released = journal->getNumber();
        // The action runs without the list mutex, so readers can go on.
        _logLock.relinquish();
        if (journal->isOpen()) journal->close();
        delete journal;
        KelpTextString path = pathOf(_currentDirectory, nameOf(released));
        if (!secondary || exists(path)) _closeReleasedJournal(released);
        _logLock.acquire();
    }
}

void JournalCatalogue::_closeReleasedJournal(uint32_t number) {
    DbMsgLog& log = _database.getLog();
    const DbConfig& config = _database.getConfig();
    const KelpTextString name = nameOf(number);
    const KelpTextString path = pathOf(_currentDirectory, name);
    const bool archival = config.archivalRecoveryEnabled;
    const bool verify = config.verifyTransactionLog;
    const uint32_t action = _closeAction;

    if (verify && (!archival || action == CloseActionNone || action == CloseActionRemove)) {
        if (verifyJournal(_currentDirectory, number) != 0) {
            log.logMessage("*** Error: verify of journal %s failed, see %s.scan", name.c_string(),
                           scanStem(_currentDirectory, number).c_string());
            return;
        }
        log.logMessage("Journal %s verified", name.c_string());
    }
    if (!archival) {
        if (deleteFile(path) == 0)
            log.logMessage("Journal %s deleted", name.c_string());
        else
            log.logMessage("*** Error deleting journal %s", name.c_string());
        return;
    }
    static const CloseActionTexts texts{
        "Journal %s released",
        "*** Error copying journal %s to %s (see backup.log)",
        "*** Error renaming journal %s to %s",
        "Journal %s renamed to %s",
        "*** Error moving journal %s to %s (see backup.log)",
        "***Error (Not Implemented) - Start (job to process journal %s)",
        true,
        true,
    };
    _runCloseAction(number, action, texts);
}

// ---------------------------------------------------------------------------
// Disposal after a recovery

void JournalCatalogue::applyJournalCloseAction(uint32_t number) {
    KosLockGuard<ThreadMutex__> hold(_logLock);
    if (!_closeActionsReady()) return;
    _closeActionsInProgress.store(true);
    for (;;) {
        bool above = false;
        ReadJournal* journal = _takeFirstJournal(number, above);
        if (!journal) break;
        const uint32_t released = journal->getNumber();
        _logLock.relinquish();
        if (journal->isOpen()) journal->close();
        delete journal;
        _disposeRecoveredJournal(released);
        _logLock.acquire();
    }
    _closeActionsInProgress.store(false);
}

void JournalCatalogue::_disposeRecoveredJournal(uint32_t number) {
    DbMsgLog& log = _database.getLog();
    const DbConfig& config = _database.getConfig();
    const KelpTextString name = nameOf(number);
    const KelpTextString path = pathOf(_currentDirectory, name);
    const KelpTextString destination = pathOf(_archiveDirectory, name);
    const bool verify = config.verifyTransactionLog;
    uint32_t action = _closeAction;

    if (!exists(path)) return;
    // Without an archive directory of its own there is no archive copy.
    const bool separateArchive =
        !_archiveDirectory.isEmpty() &&
        !kosComparePathNames(_currentDirectory.c_string(), _archiveDirectory.c_string());
    if (separateArchive && exists(destination)) {
        bool same = false;
        KelpTextString failed;
        if (sameHeaders(path, destination, same, failed) != 0) {
            log.logMessage("*** Error evaluating journal disposition - lost journal %s",
                           failed.c_string());
            return;
        }
        if (same) {
            log.logMessage("Archive %s skipped: %s exists", journalCloseActionName(action),
                           destination.c_string());
            if (action == CloseActionMove || action == CloseActionMoveAndCompress) {
                if (deleteFile(path) == 0) log.logMessage("Journal %s removed", name.c_string());
            }
            action = CloseActionNone;
        } else {
            KelpTextString old = destination;
            old += ".old";
            if (exists(old)) deleteFile(old);
            if (JournalFile::renameJournalFile(destination.c_string(), old.c_string()) == 0)
                log.logMessage("Inconsistent archive journal: %s saved as: %s",
                               destination.c_string(), old.c_string());
        }
    }
    if (!config.archivalRecoveryEnabled) action = CloseActionRemove;
    if (verify && (action == CloseActionNone || action == CloseActionRemove) && exists(path)) {
        if (verifyJournal(_currentDirectory, number) != 0) {
            log.logMessage("*** Error: verify of journal %s failed, see %s.scan", name.c_string(),
                           scanStem(_currentDirectory, number).c_string());
            action = CloseActionNone;
        } else {
            log.logMessage("Journal %s verified", name.c_string());
        }
    }
    static const CloseActionTexts texts{
        nullptr,
        "*** Error copying journal %s to %s",
        "*** Error moving journal %s to %s",
        "Journal %s moved to %s",
        "*** Error moving journal %s to %s",
        nullptr,
        false,
        false,
    };
    _runCloseAction(number, action, texts);
}

void JournalCatalogue::_runCloseAction(uint32_t number, uint32_t action,
                                  const CloseActionTexts& texts) {
    DbMsgLog& log = _database.getLog();
    const bool verify = _database.getConfig().verifyTransactionLog;
    const KelpTextString name = nameOf(number);
    const KelpTextString path = pathOf(_currentDirectory, name);
    const KelpTextString destination = pathOf(_archiveDirectory, name);
    auto removeJournal = [&] {
        if (deleteFile(path) == 0)
            log.logMessage("Journal %s removed", name.c_string());
        else
            log.logMessage("*** Error removing journal %s", name.c_string());
    };

    switch (action) {
    case CloseActionNone:
        if (texts.released) log.logMessage(texts.released, name.c_string());
        break;
    case CloseActionRemove:
        removeJournal();
        break;
    case CloseActionCopy:
    case CloseActionCopyAndCompress:
        if (_backupJournal(number, _currentDirectory, verify, action == CloseActionCopyAndCompress) ==
            0)
            log.logMessage("Journal %s copied to %s", name.c_string(), destination.c_string());
        else
            log.logMessage(texts.copyFailed, name.c_string(), destination.c_string());
        break;
    case CloseActionMove:
        if (_sameVolume) {
            if (texts.clearDestination && exists(destination)) deleteFile(destination);
            if (JournalFile::renameJournalFile(path.c_string(), destination.c_string()) != 0) {
                log.logMessage(texts.renameFailed, name.c_string(), destination.c_string());
                break;
            }
            log.logMessage(texts.renamed, name.c_string(), destination.c_string());
            if (verify) {
                if (verifyJournal(_archiveDirectory, number) == 0)
                    log.logMessage("Journal %s verified", name.c_string());
                else
                    log.logMessage("*** Error: verify of journal %s failed, see %s.scan",
                                   name.c_string(), scanStem(_archiveDirectory, number).c_string());
            }
            break;
        }
        if (texts.copyThenRemove) {
            if (_backupJournal(number, _currentDirectory, verify, false) != 0) {
                log.logMessage(texts.moveCopyFailed, name.c_string(), destination.c_string());
                break;
            }
            log.logMessage("Journal %s copied to %s", name.c_string(), destination.c_string());
            removeJournal();
            break;
        }
        [[fallthrough]];
    case CloseActionMoveAndCompress:
        if (_backupJournal(number, _currentDirectory, verify,
                           action == CloseActionMoveAndCompress) != 0) {
            log.logMessage(texts.moveCopyFailed, name.c_string(), destination.c_string());
            break;
        }
        if (deleteFile(path) == 0)
            log.logMessage("Journal %s moved to %s", name.c_string(), destination.c_string());
        else
            log.logMessage("*** Error moving journal %s to %s", name.c_string(),
                           destination.c_string());
        break;
    case CloseActionStart:
    default:
        if (texts.notImplemented) log.logMessage(texts.notImplemented, name.c_string());
        break;
    }
}

// ---------------------------------------------------------------------------
// Releasing every journal

void JournalCatalogue::releaseJournals(bool keep) {
    uint32_t current = 0;
    bool haveCurrent = false;
    {
        KosLockGuard<ThreadMutex__> hold(_logLock);
        if (_currentJournal) {
            current = _currentJournal->getNumber();
            haveCurrent = true;
        }
    }
    if (haveCurrent && !keep)
        releaseJournalsBefore(current, _database.getDatabaseRole() == DB_Secondary);
    KosLockGuard<ThreadMutex__> hold(_logLock);
    for (uint32_t i = 0; i < _journals.size(); ++i) _destroyJournal(_journals[i].journal);
    _journals.clear();
    setCurrentJournal(nullptr);
}

} // namespace zev
