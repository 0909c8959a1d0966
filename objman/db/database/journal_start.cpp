// Journal start and journal directories.
#include "database/journal_start.h"

#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "base/db_names.h"
#include "cache/cache_mgr.h"
#include "containers.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "journal/auditor.h"
#include "journal/journal_file.h"
#include "journal/journal_records.h"
#include "journal/read_journal.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_date.h"
#include "kos_uuid.h"
#include "xheap.h"

namespace zev {

namespace {

constexpr uint32_t MaxRecentPaths = 30;
constexpr uint32_t MaxStoredPath = ControlFile::JournalPathMax;

// The banner's frame: a line of 96 asterisks.
const char* banner() {
    static const std::string line(96, '*');
    return line.c_str();
}

KelpTextString journalName(uint32_t number) {
    char name[64];
    formatJournalFileName(number, name, false);
    return KelpTextString(name);
}

KelpTextString inDirectory(const char* directory, const char* fileName) {
    KelpTextString path(directory);
    if (!path.isEmpty() && path.tail() != '/') path += '/';
    path += fileName;
    return path;
}

bool fileExists(const char* path) { return kosFileAccess(path, 0, false) == 0; }

// True when the journal holds no record after its header: the file a
// switch opened (or a spare renamed into place) before a crash let it write
// its first record. Nothing can refer to it.
bool holdsNoRecords(Database& db, uint32_t number) {
    ReadJournal journal(&db);
    journal.setNumber(number);
    if (journal.open(db.getJournalDirectory(), journalName(number).c_string(), 0) != 0) {
        if (journal.isOpen()) journal.close();
        return false;
    }
    ReadBufferPool* pool = nullptr;
    bool empty = false;
    if (journal.allocateReadPool(pool) == 0 && journal.attachReadPool(pool) == 0) {
        AuditRecord* record = nullptr;
        const int rc = journal.readForward(pool, record, JournalFile::getHeaderSize());
        empty = rc == DB_ERR_END_OF_FILE || rc == DB_ERR_INVALID_JOURNAL_RECORD ||
                rc == DB_ERR_PARTIAL_RECORD;
        journal.detachReadPool(pool);
    }
    if (pool) ReadBufferPool::deallocate(pool);
    journal.close();
    return empty;
}

} // namespace

// ---------------------------------------------------------------------------
// Most-recently-used paths

int saveRecentPath(const char* listName, const char* path) {
    if (!listName || !*listName || !path || !*path) return DB_ERR_INVALID_PATH;
    if (std::strlen(path) > MaxStoredPath) return DB_ERR_INVALID_PATH;
    KelpTextString key(DatabasesSettingsKey);
    key += "\\";
    key += listName;
    Array<char, 10> list;
    kosLoadMRU(list, key.c_string());
    // The new path first; an earlier entry of it and entries past the limit go.
    size_t length = std::strlen(path) + 1;
    char* copy = static_cast<char*>(kosDefaultHeap.alloc(length, false));
    if (!copy) {
        for (uint32_t i = 0; i < list.size(); ++i)
            kosDefaultHeap.free(list[i]);
        return DB_ERR_NO_MEMORY;
    }
    std::memcpy(copy, path, length);
    Array<char, 10> ordered;
    ordered.add(copy);
    for (uint32_t i = 0; i < list.size(); ++i) {
        char* entry = list[i];
        if (std::strcmp(entry, path) == 0 || ordered.size() >= MaxRecentPaths)
            kosDefaultHeap.free(entry);
        else
            ordered.add(entry);
    }
    kosSaveMRU(ordered, key.c_string());
    return 0;
}

// ---------------------------------------------------------------------------
// Seams

JournalStartEngine::~JournalStartEngine() = default;

JournalRecoveryService* JournalStartEngine::createRecoveryManager(Database& database,
                                                                  Auditor& auditor) {
    try {
        return new AuditorJournalRecovery(database, auditor);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void JournalStartEngine::destroyRecoveryManager(JournalRecoveryService* recovery) {
    delete recovery;
}

// ---------------------------------------------------------------------------
// JournalStart

JournalStart::JournalStart(Database& database, ControlFile& controlFile, Auditor& auditor,
                           JournalStartEngine* engine)
    : _database(database), _controlFile(controlFile), _auditor(auditor),
      _engine(engine ? engine : &_defaultEngine) {}

JournalStart::~JournalStart() {
    if (_recovery) _engine->destroyRecoveryManager(_recovery);
}

int JournalStart::setupJournalDirectories(bool open) {
    if (_directoriesSet) return 0;
    DbMsgLog& log = _database.getLog();
    const DbConfig& config = _database.getConfig();

    const char* configuredRoot = config.journalRootDirectory.c_string();
    if (!configuredRoot || !*configuredRoot) configuredRoot = "<default>";
    KelpTextString root;
    KelpTextString current;
    int rc = _database.resolveDirectory(configuredRoot, "journals", nullptr, true, true, root);
    if (rc == 0) {
        current = root;
        current += "current/";
        rc = kosValidateDirectory(current.c_string());
        if (rc == KOS_FE_NO_DIRECTORY) rc = kosCreateDirectory(current.c_string());
        if (rc == 0) rc = kosValidateDirectory(current.c_string());
    }
    if (rc != 0) {
        log.logMessage("*** ERROR *** Journal directory: %s is not valid on this machine",
                       current.isEmpty() ? configuredRoot : current.c_string());
        return DB_ERR_JOURNAL_DIRECTORY_INVALID;
    }

    if (kosIsNetworkDrive(current.c_string())) {
        if (!open || config.networkDrivesAllowed) {
            log.logMessage("<<WARNING>> Transaction journal has non-local file path: %s",
                           current.c_string());
            log.logMessage("<<WARNING>> Database performance and availability compromised");
        } else {
            log.logFailure("Set transaction journal path to ", current.c_string(),
                           DB_ERR_JOURNAL_ON_NETWORK);
            return DB_ERR_JOURNAL_ON_NETWORK;
        }
    }

    if (open) {
        uint64_t journalDevice = kosGetDeviceNumber(current.c_string());
        if (journalDevice != 0 && journalDevice == kosGetDeviceNumber(_database.getPath())) {
            log.logMessage("%s", banner());
            log.logMessage("<<WARNING>> Journal directory: %s", current.c_string());
            log.logMessage("<<WARNING>> Journal directory is located on the same volume as your "
                           "Database");
            log.logMessage(
                "Database performance compromised; audit I/O will compete with database I/O");
            if (config.archivalRecoveryEnabled) {
                log.logMessage("A media or disk subsystem failure may result in loss of database "
                               "transaction journals");
                log.logMessage("In which case Restore and Roll-Foward Recovery through current "
                               "journals may not be possible");
                log.logMessage("Change Transaction Journal Volume to improve the availability and "
                               "performance of your Database");
            }
            log.logMessage("%s", banner());
        }
    }

    if (_controlFile.hasUpdateMark()) {
        // The control file's field is checked first: a path it can't hold
        // is refused before anything else records it.
        rc = _controlFile.setJournalDirectory(current.c_string());
        if (rc != 0) return rc;
        rc = saveRecentPath("RecentJournalPaths", current.c_string());
        if (rc != 0) return rc;
    }

    // Without archival recovery finished journals stay in the current directory.
    KelpTextString archive = current;
    if (config.archivalRecoveryEnabled) {
        const char* configuredArchive = config.journalArchiveDirectory.c_string();
        if (!configuredArchive || !*configuredArchive) configuredArchive = "<default>";
        rc = _database.resolveDirectory(configuredArchive, root.c_string(), "archive", true, true,
                                        archive);
        if (rc != 0) {
            log.logMessage(
                "*** ERROR *** Archive Journal directory: %s is not valid on this machine",
                archive.isEmpty() ? configuredArchive : archive.c_string());
            return DB_ERR_JOURNAL_DIRECTORY_INVALID;
        }
        if (_controlFile.hasUpdateMark()) {
            rc = saveRecentPath("RecentJournalPaths", archive.c_string());
            if (rc != 0) return rc;
        }
    }
    _database.setJournalDirectories(current.c_string(), archive.c_string());

    if (!open) return 0;
    rc = initialiseAuditor();
    if (rc != 0) return rc;
    _directoriesSet = true;
    WriteJournal* writer = _auditor.getWriteJournal();
    KomLSN address = writer && writer->isOpen()
                         ? writer->getCurrentAddress()
                         : KomLSN(_auditor.getCurrentJournalNumber(), JournalFile::getHeaderSize());
    if (CacheMgr* cache = _database.getCacheMgr()) cache->setStampPosition(address);
    return 0;
}

// The auditor's journal number (the control file's current journal) and
// settings; again after a failed start took its writer away.
int JournalStart::initialiseAuditor() {
    ControlHeader header = _controlFile.getHeader();
    uint32_t number = header.lsn(ControlHeader::OffCurrentJournal).number;
    return _auditor.initialise(number, Auditor::settingsFrom(_database.getConfig()));
}

int JournalStart::takeUpdateRights() {
    if (_controlFile.hasUpdateMark()) return 0;
    int rc = _controlFile.openForUpdate();
    return rc == DB_ERR_SHARING_VIOLATION ? DB_ERR_DATABASE_IN_USE : rc;
}

int JournalStart::createRecoveryManager() {
    if (!_recovery) {
        _recovery = _engine->createRecoveryManager(_database, _auditor);
        if (!_recovery) return DB_ERR_NO_MEMORY;
    }
    return _recovery->initialise();
}

const char* JournalStart::currentJournalPath(KelpTextString& path) const {
    path = inDirectory(_database.getJournalDirectory(), _auditor.getJournalFileName());
    return path.c_string();
}

// A new journal after the current one. With linkOld and a sound open journal
// the old one ends with a switch record linked to the new one; otherwise the
// old file is closed untouched (a journal that already switched, or whose
// end can't be trusted). The next journal's file must not exist yet: a start
// never writes over a journal (3071).
int JournalStart::switchToNewJournal(bool linkOld) {
    const uint32_t current = _auditor.getCurrentJournalNumber();
    const uint32_t next = current >= Auditor::MaxJournalNumber ? 1 : current + 1;
    KelpTextString nextPath =
        inDirectory(_database.getJournalDirectory(), journalName(next).c_string());
    if (fileExists(nextPath.c_string())) {
        if (!holdsNoRecords(_database, next)) {
            _database.getLog().logMessage("<<WARNING>> next journal: %s exists already",
                                          nextPath.c_string());
            return DB_ERR_FILE_EXISTS;
        }
        // Left by a switch killed before its first record: made anew below.
        _database.getLog().logMessage("<<WARNING>> next journal: %s holds no records: replaced",
                                      nextPath.c_string());
    }
    WriteJournal* writer = _auditor.getWriteJournal();
    const bool open = writer && writer->isOpen();
    if (linkOld && open && !(writer->getFileFlags() & JournalFile::Switched)) {
        int rc = writer->getAuditSerialNumber() != 0 ? 0 : _auditor.restoreLoggingVars(1);
        if (rc == 0) return _auditor.switchJournal(true, false, 0);
    }
    uint64_t serial = 1;
    if (open) {
        if (writer->getAuditSerialNumber() != 0) serial = writer->getAuditSerialNumber() + 1;
        // Nothing more is written to the old file when it closes.
        writer->setLoggingVars(0, 0);
    }
    _auditor.setEnabled(false);
    int rc = _auditor.switchJournal(false, false, 0);
    if (rc != 0) return rc;
    return _auditor.restoreLoggingVars(serial);
}

// The current number's journal, made anew and marked as begun after a
// discontinuity, then a switch to the next.
int JournalStart::manufactureDiscontinuityJournal() {
    uint32_t number = _auditor.getCurrentJournalNumber();
    WriteJournal* writer = _auditor.getWriteJournal();
    if (writer && writer->isOpen()) writer->setLoggingVars(0, 0);
    int rc = _auditor.createJournal(number, kosGetSystemTime());
    if (rc != 0) return rc;
    return switchToNewJournal(true);
}

// The reopened journal's end against the control file: 3065 (incomplete)
// when the journal ends before the position the control file recorded in
// it, or its last record or trailer can't be read; then its serial numbers
// are taken up.
int JournalStart::checkJournalEnd(const KomLSN& recordedEnd) {
    WriteJournal* writer = _auditor.getWriteJournal();
    if (!writer || !writer->isOpen()) return DB_ERR_END_OF_FILE;
    if (writer->getAuditSerialNumber() != 0) return 0; // begun by this start
    if (recordedEnd.number == _auditor.getCurrentJournalNumber() &&
        writer->getEndOfFile() < recordedEnd.offset)
        return DB_ERR_INVALID_JOURNAL_RECORD;
    int rc = _auditor.restoreLoggingVars(1);
    switch (rc) {
    case DB_ERR_NO_RECORD_AT_OFFSET:
    case DB_ERR_END_OF_FILE:
    case DB_ERR_BEYOND_END:
    case DB_ERR_HEADER_CHECKSUM:
    case DB_ERR_PARTIAL_RECORD:
        return DB_ERR_INVALID_JOURNAL_RECORD;
    default:
        return rc;
    }
}

// A restart recovery closed its journal and named the next one in the
// control file (offset 128, the recovered journal's end recorded): that
// journal is begun here, unless an earlier start got as far as writing in
// it (then it is reopened as usual).
int JournalStart::beginJournalAfterRecovery(const ControlHeader& header, bool& begun) {
    begun = false;
    const KomLSN current = header.lsn(ControlHeader::OffCurrentJournal);
    const KomLSN recovered = header.lsn(ControlHeader::OffRecoveredJournalEnd);
    if (recovered.isNull() || current.offset != JournalFile::getHeaderSize() ||
        Auditor::nextJournalNumber(recovered.number) != current.number)
        return 0;
    const KelpTextString path =
        inDirectory(_database.getJournalDirectory(), journalName(current.number).c_string());
    if (fileExists(path.c_string()) && !holdsNoRecords(_database, current.number)) return 0;
    WriteJournal* writer = _auditor.getWriteJournal();
    if (writer && writer->isOpen()) return 0;
    int rc = _auditor.beginJournalAfterRecovery(
        current.number, header.u64(ControlHeader::OffCurrentJournalCreateTime), recovered.number,
        header.u64(ControlHeader::OffRecoveredJournalCreateTime),
        header.u64(ControlHeader::OffTwoWords));
    if (rc != 0) return rc;
    begun = true;
    _database.getLog().logMessage("Journal %s begun after the restart recovery of %s",
                                  path.c_string(), journalName(recovered.number).c_string());
    return 0;
}

int JournalStart::setIncompleteJournalAside() {
    KelpTextString oldPath;
    currentJournalPath(oldPath);
    uint32_t oldNumber = _auditor.getCurrentJournalNumber();
    int rc = switchToNewJournal(false);
    if (rc != 0) return rc;
    KelpTextString newPath;
    _database.getLog().logMessage("[exception] switch to new journal: %s",
                                  currentJournalPath(newPath));
    _recovery->releaseJournal(oldNumber);
    KelpTextString badPath = oldPath;
    badPath += ".bad";
    if (JournalFile::renameJournalFile(oldPath.c_string(), badPath.c_string()) == 0)
        _database.getLog().logMessage("Incomplete journal: %s saved as: %s", oldPath.c_string(),
                                      badPath.c_string());
    return 0;
}

// What the control file's open flag write records: the database's mode,
// usage and role as they stand.
ControlOpenCloseInfo JournalStart::openInfo() {
    ControlOpenCloseInfo info;
    info.mode = _database.getAccessMode();
    info.usage = _database.getAccessUsage();
    info.highestTransaction = _controlFile.getHighestTransactionNumber();
    info.archivalRecovery = _database.getConfig().archivalRecoveryEnabled;
    info.databaseRole = _database.getDatabaseRole();
    return info;
}

int JournalStart::finishStart() {
    DbMsgLog& log = _database.getLog();
    _auditor.setEnabled(true);
    uint64_t timestamp = 0;
    KomLSN openLSN;
    _auditor.auditControl(0, CTL_DB_OPEN, KomLSN(), 0, true, timestamp, &openLSN);
    _database.checkpoint();
    WriteJournal* writer = _auditor.getWriteJournal();
    const KomLSN position = writer->getCurrentAddress();
    const uint64_t createTime = writer->getCreateTime();
    ControlHeader header = _controlFile.getHeader();
    // The control file names the journal that now runs, so that the next
    // start reopens it.
    int rc = _controlFile.setCurrentJournal(position, createTime,
                                            header.u64(ControlHeader::OffTwoWords));
    if (rc == 0) rc = _controlFile.saveJournalInfo(position, createTime);
    if (rc != 0) return rc;
    if (!_database.getConfig().archivalRecoveryEnabled)
        log.logMessage("<<WARNING>> Archival Recovery not enabled - database availability "
                       "compromised");
    return _controlFile.writeHeaderAtOpenClose(true, openInfo());
}

int JournalStart::startJournalling() {
    if (_journallingStarted) return 0;
    DbMsgLog& log = _database.getLog();
    int rc = takeUpdateRights();
    if (rc != 0) return rc;

    ControlHeader header = _controlFile.getHeader();
    std::memcpy(_lastUpdateVersion, header.bytes + ControlHeader::OffVersionText, 10);
    _lastUpdateVersion[10] = '\0';

    // Update rights and the open flag only; no journal.
    if (_auditingDisabledAtOpen) return _controlFile.writeHeaderAtOpenClose(true, openInfo());

    const KomLSN recordedEnd = header.lsn(ControlHeader::OffCurrentJournal);
    const uint64_t journalTime = header.u64(ControlHeader::OffCurrentJournalCreateTime);
    const uint32_t role = header.u8(ControlHeader::OffRole);
    KelpTextString name;

    rc = setupJournalDirectories(true);
    // A failed start took the auditor's writer away: set it up again.
    if (rc == 0 && !_auditor.getWriteJournal()) rc = initialiseAuditor();
    if (rc == 0) rc = createRecoveryManager();

    bool switchPending = false;
    bool begun = false;
    if (rc == 0) rc = beginJournalAfterRecovery(header, begun);
    if (rc == 0) {
        if (_nextDatabaseRole == DB_Primary) {
            switchPending = true;
        } else if (!begun) {
            rc = _recovery->reopenCurrentJournal(recordedEnd.number, journalTime,
                                                 role != DB_Primary);
            if (rc == DB_ERR_JOURNAL_NOT_CURRENT) {
                rc = switchToNewJournal(false);
                if (rc == 0)
                    log.logMessage("Auditing transferred to new journal: %s",
                                   currentJournalPath(name));
                else
                    log.logFailure("Switching to new journal ", _auditor.getJournalFileName(), rc);
            } else if (rc == DB_ERR_JOURNAL_MISSING) {
                // A primary's missing journal is replaced by a discontinuity
                // journal below rather than refusing the start.
                switchPending = true;
                rc = 0;
            }
        }
    }

    if (rc == 0) {
        WriteJournal* writer = _auditor.getWriteJournal();
        bool switched = writer && writer->isOpen() &&
                        (writer->getFileFlags() & JournalFile::Switched) != 0;
        if (switched) {
            log.logMessage("<<WARNING>> current journal: %s has already switched",
                           currentJournalPath(name));
            rc = switchToNewJournal(false);
            if (rc == 0)
                log.logMessage("Switched to new journal: %s", currentJournalPath(name));
            else
                log.logFailure("Switching to new journal ", _auditor.getJournalFileName(), rc);
        } else if (switchPending) {
            if (role == DB_Primary) {
                KelpTextString archived = inDirectory(_database.getArchiveJournalDirectory(),
                                                      journalName(recordedEnd.number).c_string());
                // Never over a journal file that is still in the current directory.
                KelpTextString inCurrent =
                    inDirectory(_database.getJournalDirectory(),
                                journalName(recordedEnd.number).c_string());
                if (!fileExists(archived.c_string()) && !fileExists(inCurrent.c_string())) {
                    log.logMessage("<<WARNING>> Current write journal: %s not found",
                                   archived.c_string());
                    log.logMessage("<<WARNING>> Manufacturing a discontinutity journal");
                    rc = manufactureDiscontinuityJournal();
                } else {
                    rc = switchToNewJournal(true);
                }
            } else {
                if (role == DB_Secondary)
                    KOS_ASSERT_AT(_nextDatabaseRole == DB_Primary,
                                  "nextDatabaseRole == DB_Primary", "komdb");
                rc = switchToNewJournal(true);
            }
            if (rc == 0)
                log.logMessage("Switch to new journal: %s", currentJournalPath(name));
            else
                log.logFailure("Switching to new journal ", _auditor.getJournalFileName(), rc);
        }
    }

    if (rc == 0) {
        log.logMessage("Current journal: %s", currentJournalPath(name));
        rc = checkJournalEnd(recordedEnd);
        if (rc == DB_ERR_INVALID_JOURNAL_RECORD) rc = setIncompleteJournalAside();
        if (rc == 0) rc = finishStart();
    }

    if (rc != 0) {
        // Nothing more is written to the journal; the next start begins again.
        WriteJournal* writer = _auditor.getWriteJournal();
        if (writer && writer->isOpen()) writer->setLoggingVars(0, 0);
        _auditor.setEnabled(false);
        _auditor.closeJournal(true);
        _controlFile.closeForUpdate();
        return rc;
    }
    _journallingStarted = true;
    KelpTextString instance;
    static const uint8_t nil[16] = {};
    const uint8_t* id = header.bytes + ControlHeader::OffInstanceIdentifier;
    if (std::memcmp(id, nil, sizeof nil) != 0) kosUUIDtoString(id, instance);
    log.logMessage("Database: {%s} successfully opened for update, last update komdb version: %s",
                   instance.c_string(), _lastUpdateVersion);
    return 0;
}

int JournalStart::startUtilityJournalling() {
    int rc = takeUpdateRights();
    if (rc != 0) return rc;
    rc = _engine->createEngine();
    if (rc == 0 && !_directoriesSet) rc = setupJournalDirectories(true);
    if (rc == 0) {
        KOS_ASSERT_AT(_recovery == nullptr, "pRecoveryMgr == 0", "komdb");
        rc = createRecoveryManager();
    }
    if (rc != 0) {
        _controlFile.closeForUpdate();
        return rc;
    }
    _journallingStarted = true;
    return 0;
}

} // namespace zev

namespace zev {

int Database::setupJournalDirectories(bool open) {
    return _journalStart ? _journalStart->setupJournalDirectories(open) : DB_ERR_FILE_NOT_OPEN;
}

int Database::startJournalling() {
    return _journalStart ? _journalStart->startJournalling() : DB_ERR_FILE_NOT_OPEN;
}

int Database::startUtilityJournalling() {
    return _journalStart ? _journalStart->startUtilityJournalling() : DB_ERR_FILE_NOT_OPEN;
}

} // namespace zev
