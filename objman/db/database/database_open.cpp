// Database open and close: the three initialisations, the engine's parts,
// restart recovery at open, the close in order and the statistics report.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "cache/cache_mgr.h"
#include "cache/double_write.h"
#include "database/database.h"
#include "database/object_mgr.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "journal/auditor.h"
#include "database/journal_start.h"
#include "journal/write_journal.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_date.h"
#include "kos_file.h"
#include "kos_services.h"
#include "recovery/recovery_mgr.h"
#include "thread_manager.h"

namespace zev {

namespace {

constexpr uint16_t ModeReorg = 2;
constexpr uint16_t UsageUpdate = 0;
constexpr uint16_t UsageNoAudit = 2;

// "%d %b %Y at %H:%M:%S" of an OS time (UTC, 100 ns since 1601), local.
void formatReportTime(uint64_t utc, char* out, size_t size) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    uint64_t local = utc;
    kosUTCToLocalTime(utc, local);
    constexpr int64_t SecondsTo1970 = 11644473600LL;
    int64_t seconds = int64_t(local / 10000000ULL) - SecondsTo1970;
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t rest = seconds - days * 86400;
    std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    std::snprintf(out, size, "%02u %s %d at %02d:%02d:%02d", unsigned(date.day()),
                  months[unsigned(date.month()) - 1], int(date.year()), int(rest / 3600),
                  int(rest / 60 % 60), int(rest % 60));
}

} // namespace

void DbStatistics::reset() {
    startTime = 0;
    transactionsCommitted = 0;
    transactionsAborted = 0;
    objectGets = 0;
    objectCreates = 0;
    objectUpdates = 0;
    objectDeletes = 0;
    checkpoints = 0;
    checkpointTotalTime = 0;
    checkpointMaxTime = 0;
}

void DbStatistics::countCheckpoint(uint64_t elapsed) {
    checkpoints.fetch_add(1);
    checkpointTotalTime.fetch_add(elapsed);
    uint64_t longest = checkpointMaxTime.load();
    while (elapsed > longest && !checkpointMaxTime.compare_exchange_weak(longest, elapsed)) {
    }
}

DbRestartRecovery::~DbRestartRecovery() = default;

bool Database::isAuditorOn() const {
    return _auditor && _auditor->isEnabled() && _auditor->hasJournalWriter();
}

void Database::getCurrentJournalAddress(KomLSN& lsn) {
    if (!_auditor) {
        lsn = KomLSN(_journalService ? _journalService->currentJournalNumber() : 0,
                     JournalFile::getHeaderSize());
        return;
    }
    lsn = _auditor->getCurrentAddress();
    if (lsn.isNull())
        lsn = KomLSN(_auditor->getCurrentJournalNumber(), JournalFile::getHeaderSize());
}

// The engine's owned parts with the two adapters that tie the auditor and
// the journal start to this database.
struct Database::EngineParts {
    // The control file's journal positions and the live transactions for
    // the auditor's own records (journal switch, close).
    class AuditorSide : public AuditorDatabaseSide {
    public:
        explicit AuditorSide(Database& db) : _db(db) {}
        int saveCurrentJournalInfo(uint32_t number, uint32_t offset, uint64_t, uint64_t) override {
            return record(number, offset, 0);
        }
        int saveJournalInfo(uint32_t number, uint32_t offset, uint64_t createTime) override {
            return record(number, offset, createTime);
        }
        uint32_t liveTransactions(TranInfoEntry* entries, uint32_t capacity) override {
            return _db.listLiveTransactions(entries, capacity);
        }
        // After a restart: where the next one starts, the recovered journal's
        // end (evidence for it) and the journal the next start begins; the
        // two words hold the last serial number, as after a checkpoint of
        // the recovery.
        int saveRestartInfo(const RestartInfo& info) override {
            ControlFile* control = _db._controlFile;
            if (!control || !control->hasUpdateMark()) return 0;
            return control->updateHeader([&](ControlHeader& h) {
                h.setLsn(ControlHeader::OffRestartRecovery, info.restartLSN);
                h.setU64(ControlHeader::OffRestartJournalCreateTime, info.restartCreateTime);
                h.setLsn(ControlHeader::OffRecoveredJournalEnd, info.endLSN);
                h.setU64(ControlHeader::OffRecoveredJournalCreateTime, info.createTime);
                h.setLsn(ControlHeader::OffCurrentJournal, info.nextFirstLSN);
                h.setU64(ControlHeader::OffCurrentJournalCreateTime, info.nextCreateTime);
                h.setU64(ControlHeader::OffTwoWords, info.serialNumber);
                if (info.tranId > h.u64(ControlHeader::OffHighestTransaction))
                    h.setU64(ControlHeader::OffHighestTransaction, info.tranId);
            }) == 0
                       ? 0
                       : DB_ERR_CONTROL_FILE_IO;
        }
        // Recovery manager: journals the auditor starts are listed for readers.
        void listJournal(uint32_t number) override {
            if (RecoveryMgr* recovery = _db.getRecoveryMgr()) recovery->listJournal(number);
        }

    private:
        // Only with update rights: the control file is read-only otherwise.
        int record(uint32_t number, uint32_t offset, uint64_t createTime) {
            ControlFile* control = _db._controlFile;
            if (!control || !control->hasUpdateMark()) return 0;
            if (createTime == 0 && _db._auditor) {
                WriteJournal* writer = _db._auditor->getWriteJournal();
                if (writer && writer->isOpen()) createTime = writer->getCreateTime();
            }
            ControlHeader header = control->getHeader();
            return control->setCurrentJournal(KomLSN(number, offset), createTime,
                                              header.u64(ControlHeader::OffTwoWords));
        }
        Database& _db;
    };

    // The engine as the journal start sees it.
    class StartEngine : public JournalStartEngine {
    public:
        explicit StartEngine(Database& db) : _db(db) {}
        int createEngine() override { return _db.createEngine(); }
        // Recovery manager: the engine's own, which the engine destroys.
        JournalRecoveryService* createRecoveryManager(Database&, Auditor&) override {
            return _db.getRecoveryMgr();
        }
        void destroyRecoveryManager(JournalRecoveryService*) override {}

    private:
        Database& _db;
    };

    explicit EngineParts(Database& db) : side(db), startEngine(db) {}
    ~EngineParts() {
        delete cache;
        delete doubleWrite; // after the cache that writes through it
        delete journalStart; // gives the recovery manager back to the engine
        delete recovery; // restart recovery and abort: unregisters itself
        delete indexJournal;
        delete auditor;
        delete cacheJournal;
        delete controlFile;
    }

    AuditorSide side;
    StartEngine startEngine;
    ControlFile* controlFile = nullptr;
    Auditor* auditor = nullptr;
    AuditorBTreeJournal* indexJournal = nullptr;
    AuditorCacheJournal* cacheJournal = nullptr;
    CacheMgr* cache = nullptr;
    JournalStart* journalStart = nullptr;
    RecoveryMgr* recovery = nullptr; // restart recovery and runtime abort
    DoubleWrite* doubleWrite = nullptr; // torn-write protection of the flushes
};

// Recovery manager
RecoveryMgr* Database::getRecoveryMgr() const { return _engine ? _engine->recovery : nullptr; }
DoubleWrite* Database::getDoubleWrite() const { return _engine ? _engine->doubleWrite : nullptr; }

BTreeJournal* Database::getIndexJournal() {
    if (!_engine || !_engine->auditor) return nullptr;
    if (!_engine->indexJournal) {
        try {
            _engine->indexJournal = new AuditorBTreeJournal(_engine->auditor);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return _engine->indexJournal;
}

void Database::destroyEngine() {
    if (!_engine) return;
    // Object states: unbound while the cache still exists.
    closeObjectStateMgr();
    if (_cacheMgr == _engine->cache) _cacheMgr = nullptr;
    if (getObjectMgr().getCacheMgr() == _engine->cache) getObjectMgr().setCacheMgr(nullptr);
    if (_journalStart == _engine->journalStart) _journalStart = nullptr;
    if (_journalService == _engine->auditor) _journalService = nullptr;
    if (_controlFile == _engine->controlFile) _controlFile = nullptr;
    _auditor = nullptr;
    // The cache goes while its files still exist; the files go with the table.
    delete _engine;
    _engine = nullptr;
}

const char* Database::reorgStatusText(uint8_t status, char* buffer, uint32_t size) {
    static const char* const texts[] = {
        "no reorg in progress", "reorg initialising",       "file reorgs in progress",
        "all files reorged",    "await file instantiation", "file instantiation in progress",
        "await file validation"};
    if (status < sizeof texts / sizeof texts[0]) return texts[status];
    std::snprintf(buffer, size, "unknown(0x%02x)", unsigned(status));
    return buffer;
}

// ---------------------------------------------------------------------------
// Engine parts

namespace {

// The control file of the database directory, owned by the engine parts.
int makeControlFile(Database& db, ControlFile*& out) {
    try {
        out = new ControlFile(db.getPath(), &db.getLog());
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    return 0;
}

} // namespace

int Database::makeEngineParts() {
    if (_engine) return 0;
    try {
        _engine = new EngineParts(*this);
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    return 0;
}

int Database::openControlFileParts(ControlFile*& control) {
    int result = makeControlFile(*this, control);
    if (result != 0) return result;
    result = makeEngineParts();
    if (result != 0) {
        delete control;
        control = nullptr;
        return result;
    }
    _engine->controlFile = control;
    setControlFile(control);
    return 0;
}

void Database::makeAuditor() {
    if (!_engine->auditor) _engine->auditor = new Auditor(this);
    _auditor = _engine->auditor;
    _auditor->setDatabaseSide(&_engine->side);
    setJournalService(_auditor);
}

int Database::createEngine() {
    if (_engineCreated) return 0;
    if (int result = makeEngineParts()) return result;
    try {
        if (!_readOnly && !_engine->auditor) {
            _engine->auditor = new Auditor(this);
            _auditor = _engine->auditor;
        }
        if (_auditor) {
            _auditor->setDatabaseSide(&_engine->side);
            setJournalService(_auditor);
            if (!_engine->journalStart && _controlFile) {
                _engine->journalStart =
                    new JournalStart(*this, *_controlFile, *_auditor, &_engine->startEngine);
                setJournalStart(_engine->journalStart);
            }
            if (!_engine->cacheJournal) _engine->cacheJournal = new AuditorCacheJournal(*_auditor);
        }
        if (!_engine->cache) _engine->cache = new CacheMgr(this, _engine->cacheJournal);
        if (_auditor && !_engine->doubleWrite) _engine->doubleWrite = new DoubleWrite;
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }

    int result = initialiseJobQueue();
    if (result != 0) return result;
    // Lock table (lock_table.cpp): its open never fails the engine.
    if (_openFlags & DbOpenLockTable) openLockTable();
    initStatistics();

    uint64_t overlayGoal = _config.overlayGoal;
    if (_controlFile) {
        ControlHeader header = _controlFile->getHeader();
        if (header.u8(ControlHeader::OffSubrole) == 3 &&
            header.u8(ControlHeader::OffRpsStorageMode) == 2)
            overlayGoal = 0;
    }
    result = _engine->cache->initialise(nullptr, _config.cacheSizeLimit, overlayGoal);
    if (result != 0) return result;
    setCacheMgr(_engine->cache);
    getObjectMgr().setCacheMgr(_engine->cache);
    // Restart recovery and the runtime abort (restart_recovery.cpp), unless
    // the caller registered its own.
    if (_auditor && !_engine->recovery) {
        try {
            _engine->recovery = new RecoveryMgr(*this, _engine->cache, _auditor);
        } catch (const std::bad_alloc&) {
            return DB_ERR_NO_MEMORY;
        }
        if (!_restartRecovery && !_transactions.undo())
            _engine->recovery->registerRestartServices();
    }
    // Object states: saved by the cache for uncommitted changes it lets go.
    if (!_readOnly) {
        result = openObjectStateMgr();
        if (result != 0) return result;
    }

    if (!_readOnly) {
        result = startWorker();
        if (result != 0) return result;
    }
    _engineCreated = true;
    return 0;
}

// ---------------------------------------------------------------------------
// Restart recovery

int Database::checkRestartRecovery() {
    KOS_PRECONDITION(getDatabaseRole() != DB_Secondary);
    if (!_controlFile) return 0;
    // A requested roll-forward replaces the restart (roll_forward.cpp).
    if (_rollForwardRequest) return rollForwardAtOpen();
    ControlHeader header = _controlFile->getHeader();
    if (header.u32(ControlHeader::OffOpenFlag) != 1) return 0;
    const uint16_t mode = header.u16(ControlHeader::OffLastMode);
    const uint16_t usage = header.u16(ControlHeader::OffLastUsage);
    if (usage == UsageNoAudit && mode != ModeReorg) return refuseUnauditedRecovery();
    if (usage != UsageUpdate) return 0;
    if (_readOnly) {
        _log.logMessage("Read-only database requires recovery - not supported");
        return DB_ERR_READ_ONLY_NEEDS_RECOVERY;
    }
    if (header.u8(ControlHeader::OffArchivalRecovery) != 0) _config.archivalRecoveryEnabled = true;
    const bool onlineBackup = header.u8(ControlHeader::OffOnlineBackup) != 0;
    if (onlineBackup)
        _log.logMessage("<<WARNING>> - Opening an online backup");
    else
        _log.logMessage("Database restarted after system failure");
    return restartRecovery(onlineBackup);
}

int Database::refuseUnauditedRecovery() {
    _log.logMessage("*** ERROR *** Database was running without auditing and was not closed "
                    "cleanly");
    _log.logMessage("*** ERROR *** Its changes since auditing was disabled are not in the "
                    "journal: it cannot be recovered past that point");
    _log.logMessage(">>> Restore database from a checked backup taken before auditing was "
                    "disabled");
    return DB_ERR_OPENED_WITHOUT_JOURNAL;
}

int Database::restartRecovery(bool onlineBackup) {
    KOS_PRECONDITION(getDatabaseRole() != DB_Secondary);
    _log.logMessage(onlineBackup ? "Database Backup Recovery..." : "Database Restart Recovery...");
    if (!_restartRecovery) {
        // Opening without recovery would expose a half-written database.
        _log.logMessage("*** ERROR *** restart recovery is not available: database not opened");
        return DB_ERR_FILE_NEEDS_RECOVERY;
    }
    setInRecovery(true);
    int result = _restartRecovery->restartRecovery(*this, onlineBackup);
    setInRecovery(false);
    return result;
}

// ---------------------------------------------------------------------------
// The initialisations

int Database::initialiseDb(const char* name, const char* path, uint32_t flags) {
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    int result = initialiseConfig(name, path, flags);
    if (result != 0) return result;

    ControlFile* control = nullptr;
    result = openControlFileParts(control);
    if (result != 0) return result;
    const bool create = (flags & DbOpenCreate) != 0;
    if (create) {
        ControlOpenCloseInfo info;
        info.databaseRole = getDatabaseRole();
        result = control->createControlFile(info);
        // The creator holds the new file exclusively: it keeps the update
        // rights, so that its close records a clean state.
        if (result == 0) result = control->openForUpdate();
    } else {
        result = control->loadControlFile();
    }
    if (result != 0) return result;
    // Transaction ids go on from the highest the database has used.
    if (control->getHighestTransactionNumber() > getTransactionIdCounter())
        setTransactionIdCounter(control->getHighestTransactionNumber());
    result = sizeFileTable();
    if (result != 0) return result;
    result = createEngine();
    if (result != 0) return result;

    if (kosIsNetworkDrive(getPath())) {
        _log.logMessage("<<WARNING>> Non local database path %s", getPath());
        _log.logMessage("<<WARNING>> Database performance and availability compromised");
    }

    ControlHeader header = control->getHeader();
    const uint32_t recordedRole = header.u8(ControlHeader::OffRole);
    const uint32_t askedRole = getDatabaseRole();
    if (isUtilityOpen()) {
        setDatabaseRole(recordedRole);
        if (!_config.archivalRecoveryEnabled)
            _config.archivalRecoveryEnabled = header.u8(ControlHeader::OffArchivalRecovery) != 0;
    }
    if (recordedRole != DB_NoRole || askedRole != DB_NoRole) _config.archivalRecoveryEnabled = true;

    if (recordedRole == DB_Secondary && getDatabaseRole() != DB_Secondary) {
        _log.logMessage("<<DISALLOWED>> Attempt to initialise an SDS secondary in a "
                        "non-secondary role");
        _log.logMessage("<<WARNING>> Assuming secondary role until database role has been "
                        "changed");
        setDatabaseRole(DB_Secondary);
        if (_auditor) _auditor->setEnabled(false);
        if (_journalStart) _journalStart->setAuditingDisabledAtOpen(true);
    }
    if (getDatabaseRole() != DB_Secondary && !create) {
        result = checkRestartRecovery();
        if (result != 0) return result;
    }
    result = startDoubleWrite();
    if (result != 0) return result;
    if (!create) {
        result = openSystemFiles();
        if (result != 0) return result;
    }
    if (getDatabaseRole() == DB_Secondary && recordedRole == DB_Primary)
        _log.logMessage("<<WARNING>> Converting primary db or clone to secondary role");
    // Database roles (db_roles.cpp).
    if (getDatabaseRole() == DB_Secondary)
        result = initialiseSecondaryRole();
    else if (getDatabaseRole() == DB_Primary && !isUtilityOpen())
        result = initialisePrimaryRole();
    if (result != 0) return result;
    // The role services (primary and secondary) join here.
    if (recordedRole == DB_Primary && askedRole == DB_NoRole && !isUtilityOpen()) {
        _log.logMessage("<<WARNING>> Initialising an SDS primary database in a non-primary role");
        _log.logMessage("<<WARNING>> Assuming primary role until database role has been changed");
        setDatabaseRole(DB_Primary);
    }

    if (!(flags & DbOpenSystemSchemaReadOnly) &&
        getIniFileBooleanParam(getIniFileName(), PersistentDbSection, "OpenAllFilesOnDbOpen", false,
                               true)) {
        const bool takeRights = !hasUpdateRights();
        if (takeRights) result = control->openForUpdate();
        if (result == 0) {
            _log.logMessage("Opening all database files...");
            result = openAllDbFiles();
        }
        if (takeRights && hasUpdateRights()) {
            int released = control->closeForUpdate();
            if (result == 0) result = released;
        }
        if (result != 0) return result;
    }

    _state = 1;
    const uint8_t reorg = header.u8(ControlHeader::OffReorgStatus);
    if (reorg != 0) {
        char text[32];
        _log.logMessage("Database initialisation: a reorg was interrupted, DbReorgStatus: %s",
                        reorgStatusText(reorg, text, sizeof text));
    }
    return 0;
}

int Database::utilityInitialise(const char* path, uint32_t flags) {
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    int result = initialiseConfig("Root", path, flags | DbOpenUtility);
    if (result != 0) return result;
    ControlFile* control = nullptr;
    result = openControlFileParts(control);
    if (result != 0) return result;
    result = control->loadControlFile();
    if (result == 0) result = sizeFileTable();
    if (result != 0) return result;
    // The journal start is ready for the first update, which creates the
    // rest of the engine (startUtilityJournalling).
    if (!_readOnly) {
        try {
            makeAuditor();
            _engine->journalStart =
                new JournalStart(*this, *control, *_auditor, &_engine->startEngine);
            setJournalStart(_engine->journalStart);
        } catch (const std::bad_alloc&) {
            return DB_ERR_NO_MEMORY;
        }
    }
    ControlHeader header = control->getHeader();
    setDatabaseRole(header.u8(ControlHeader::OffRole));
    if (!_config.archivalRecoveryEnabled)
        _config.archivalRecoveryEnabled = header.u8(ControlHeader::OffArchivalRecovery) != 0;
    if (getDatabaseRole() == DB_Secondary && _engine->journalStart)
        _engine->journalStart->setAuditingDisabledAtOpen(true);
    _state = 1;
    return 0;
}

int Database::initialiseForRestore(const char* path, uint32_t flags) {
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    int result = initialiseConfig(nullptr, path, flags);
    if (result != 0) return result;
    result = sizeFileTable(65536);
    if (result != 0) return result;
    result = makeEngineParts();
    if (result != 0) return result;
    try {
        makeAuditor();
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    _config.archivalRecoveryEnabled = true;
    _state = 1;
    return 0;
}

int Database::finalisePostRestore(bool keepOpenFlag) {
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    if (_state == 0) return DB_ERR_NOT_STARTED;
    int result = 0;
    if (_journalStart && _journalStart->isJournallingStarted() && _auditor) {
        result = _auditor->closeJournal(false);
        _journalStart->setJournallingStopped();
    }
    if (_controlFile) {
        if (!keepOpenFlag && result == 0 && hasUpdateRights())
            result = _controlFile->writeHeaderAtOpenClose(false, closeInfo());
        if (_controlFile->isOpen()) _controlFile->closeControlFile();
    }
    _state = 3;
    return result;
}

// ---------------------------------------------------------------------------
// The close

ControlOpenCloseInfo Database::closeInfo() {
    // The mode and usage the open recorded; the rest as at open.
    ControlHeader header = _controlFile->getHeader();
    ControlOpenCloseInfo info = openInfo();
    info.mode = header.u16(ControlHeader::OffLastMode);
    info.usage = header.u16(ControlHeader::OffLastUsage);
    return info;
}

int Database::finaliseDb() {
    KosLockGuard<ThreadMutex__> hold(_userTableLock);
    // Closed already counts as never opened: nothing is left to close.
    if (_state == 0 || _state == 3) return DB_ERR_NOT_STARTED;

    releaseAllUsers();
    // Database roles (db_roles.cpp): the service's agent stops here.
    stopSdsAgentAtClose();
    KOS_ASSERT_MSG("!inBackupState", !isInBackupState());
    waitForAbortWorkers();

    stopWorker();
    if (_cacheMgr) _cacheMgr->stopThreads();

    if (_engineCreated && hasUpdateRights()) {
        if (isAuditorOn()) {
            checkpoint();
            if (_cacheMgr) _cacheMgr->checkRecoveryScope(0, true);
        } else if (_cacheMgr) {
            if (int error = _cacheMgr->flushAll(); error != 0)
                fatalError("finalise: flush all buffers", error, __LINE__);
        }
        resetDirtyFiles();
    }

    if (_config.printStatistics) writeStatistics();

    int result = closeDbFilesFrom(FirstDataFileNumber);
    if (result != 0) _log.logFailure("Closing", "database files", result);

    if (_journalStart && _journalStart->areJournalDirectoriesSet() && _auditor &&
        _auditor->hasJournalWriter()) {
        int closed = _auditor->closeJournal(false);
        _journalStart->setJournallingStopped();
        if (result == 0) result = closed;
    }
    if (result == 0 && _controlFile && _controlFile->isOpen()) {
        // A secondary stopped with replayed transactions outstanding keeps
        // its open flag (database roles, db_roles.cpp).
        if (hasUpdateRights() && !hasTakeoverMark())
            result = _controlFile->writeHeaderAtOpenClose(false, closeInfo());
        int closed = _controlFile->closeControlFile();
        if (result == 0) result = closed;
    }
    _state = 3;

    if (_cacheMgr) _cacheMgr->shutdown(true);
    closeObjectStateMgr();
    stopDoubleWrite();

    if (result != 0)
        _log.logMessage("Database closed with error: (%d)", result);
    else
        _log.logMessage("Database closed successfully");
    return result;
}

// ---------------------------------------------------------------------------
// Statistics

void Database::initStatistics() {
    _statistics.reset();
    _statistics.startTime = kosGetSystemTimeAsFileTime();
}

int Database::writeStatistics() {
    KelpTextString directory(getActivityLogDirectory());
    if (directory.isEmpty()) directory = getPath();
    KomLog report("ZEV", directory.c_string(), "ZEV_statistics", ".log", KomLog::Unlimited, false,
                  false, false);
    report.resetFlag(KomLog::FullHeader | KomLog::DateTimePrefix | KomLog::TimePrefix |
                     KomLog::ThreadPrefix);
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    char started[64];
    char closed[64];
    formatReportTime(_statistics.startTime, started, sizeof started);
    formatReportTime(kosGetSystemTimeAsFileTime(), closed, sizeof closed);

    int result = report.log("%s version %s %s\n", "ZEV", EngineVersion, __DATE__);
    report.log("Database started on: %s\n", started);
    report.log("Database closed on: %s\n", closed);
    report.log("\nSpace Re-use enabled\t%s\n", _config.spaceReuse ? "True" : "False");
    report.log("File opens\t%llu\n", u(_fileTable.opens));
    report.log("File closes\t%llu\n", u(_fileTable.closes));
    report.log("Committed transactions\t%llu\n", u(_statistics.transactionsCommitted));
    report.log("Aborted transactions\t%llu\n", u(_statistics.transactionsAborted));
    report.log("Object gets\t%llu\n", u(_statistics.objectGets));
    report.log("Object creates\t%llu\n", u(_statistics.objectCreates));
    report.log("Object updates\t%llu\n", u(_statistics.objectUpdates));
    report.log("Object deletes\t%llu\n", u(_statistics.objectDeletes));

    report.log("\nCache statistics:\n");
    CacheStatistics cache;
    uint32_t modified = 0, buffers = 0, buckets = 0;
    if (_cacheMgr) {
        cache = _cacheMgr->getStatistics();
        modified = uint32_t(_cacheMgr->getModifiedCount() > 0 ? _cacheMgr->getModifiedCount() : 0);
        buffers = _cacheMgr->getBufferCount();
        buckets = _cacheMgr->getBucketCount();
    }
    report.log("Cache limit\t%llu\n", u(_config.cacheSizeLimit));
    report.log("Requests\t%llu\n", u(cache.lookups));
    report.log("Hits\t%llu\n", u(cache.hits));
    report.log("Misses\t%llu\n", u(cache.misses));
    report.log("Background writes\t%llu\n", u(cache.backgroundWritten));
    report.log("Background overlays\t%llu\n", u(cache.backgroundFreed));
    report.log("Forced overlays to disk\t%llu\n", u(cache.foregroundWritten));
    report.log("Forced overlays to limbo\t%llu\n", u(cache.foregroundFreed));
    report.log("Modified addresses\t%llu\n", u(modified));
    report.log("Buffer allocates\t%llu\n", u(cache.buffersMade));
    report.log("Maximum hash collisions\t%llu\n", u(cache.longestChain));
    if (cache.lookups != 0 && buckets != 0)
        report.log("Average hash collisions\t%.2f\n", double(buffers) / double(buckets));
    const uint64_t checkpoints = _statistics.checkpoints;
    report.log("Check points\t%llu\n", u(checkpoints));
    report.log("Maximum time for a check point\t%llu ms\n", u(_statistics.checkpointMaxTime));
    if (checkpoints != 0)
        report.log("Average time for a check point\t%llu ms\n",
                   u(_statistics.checkpointTotalTime / checkpoints));

    report.log("\nI/O statistics:\n\n");
    report.log("%-16s%8s %12s %8s %12s\n", "File", "reads", "bytes", "writes", "bytes");
    report.log("%-16s%8s %12s %8s %12s\n", "", "", "read", "", "written");
    uint64_t reads = 0, bytesRead = 0, writes = 0, bytesWritten = 0;
    {
        KosLockGuard<ThreadMutex__> files(_fileChangeLock);
        for (uint32_t n = FirstDataFileNumber; n < _fileTable.size(); ++n) {
            DbFile* file = _fileTable.at(n);
            if (!file || !file->isOpen() || !file->getOSFile()) continue;
            KOSRandomFile* os = file->getOSFile();
            reads += os->getReads();
            bytesRead += os->getBytesRead();
            writes += os->getWrites();
            bytesWritten += os->getBytesWritten();
            const char* name = file->name();
            if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
            report.log("[%03u] %-10s%8llu %12llu %8llu %12llu\n", n, name, u(os->getReads()),
                       u(os->getBytesRead()), u(os->getWrites()), u(os->getBytesWritten()));
        }
    }
    report.log("%s\n", "----------------------------------------------------------");
    report.log("%-16s%8llu %12llu %8llu %12llu\n\n", "  totals:", u(reads), u(bytesRead), u(writes),
               u(bytesWritten));
    report.commitLog();
    report.closeLog();
    return result;
}

} // namespace zev
