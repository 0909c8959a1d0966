// The open persistent database (zev::Database). This layer holds the
// database's configuration, directories, role and state flags, its message
// log, its locks, and the DBWorker machinery: a BoxManager with one Box, the
// job queue, the stop memo and the thread "DBWorker", which runs checkpoints,
// journal switches, spare journals, journal releases, role changes and cache
// flushes as queued jobs. The engine parts (control file, files, page cache,
// auditor, recovery manager) join it as they are built.
//
// A database that only needs its worker (for example to drive a journal in
// a test) is: construct, initialiseConfig (or leave the defaults and set the
// directories), initialiseJobQueue, startWorker. The destructor stops the
// worker first; jobs still queued then never run.
//
// Lock order: "Checkpoint", then the (unnamed) journal-switch lock, then
// "TranStart", then "Tran"; "DbUserTable", "FileChange", "CFile" and
// "SDSAdmin" are taken inside or alone and held briefly. The job queue's
// "BoxQueue" is held only while a job is put or taken.
#pragma once

#include <atomic>
#include <cstdint>

#include "db_config.h"
#include "db_job_queue.h"
#include "db_msg_log.h"
#include "event.h"
#include "kelp_string.h"
#include "komdb_heap.h"
#include "kos_diag_file.h"
#include "kos_export.h"
#include "synch.h"

class Box;
class BoxManager;
class Memo;
class Thread;

namespace zev {

// Roles of a database (u32; 2 while it runs as a synchronised secondary).
enum DatabaseRole : uint32_t { DB_NoRole = 0, DB_Primary = 1, DB_Secondary = 2 };

// Bits of the open flags.
enum DbOpenFlags : uint32_t {
    DbOpenUtility = 0x1,              // opened by a database utility
    DbOpenCreate = 0x4,               // a new control file
    DbOpenSystemSchemaReadOnly = 0x8, // files 21 to 39 read-only
    DbOpenIndexOnly = 0x10,           // index-only cache sizing; implies read-only
    DbOpenReadOnly = 0x20,            // read-only database (no worker)
    DbOpenSystemReadOnly = 0x40,      // files 21 to 30 read-only
    DbOpenSecondary = 0x80,           // role secondary (without 0x100)
    DbOpenPrimary = 0x100,            // role primary
    DbOpenLockTable = 0x200,          // lock table in "#locks#"
    DbOpenIniBesideDatabase = 0x1000, // the ini file is <database path>Kelp.ini
};

// Reasons of a journal switch.
enum JournalSwitchReason : uint32_t {
    SwitchInterval = 0,
    SwitchSize = 1,
    SwitchForced = 2,
    SwitchUserForced = 3,
};
// "[interval]", "[size]", "[forced]", "[user forced]", else "[unknown]".
KOS_EXPORT const char* journalSwitchReasonText(uint32_t reason);

// What the database's journal jobs need of the journal's owner (the
// auditor): registered with Database::setJournalService, not owned. Until
// one is registered, journal switches and spare-journal jobs do nothing.
// Called on the worker thread (and by forced switches on the caller's); the
// switch operations under the database's journal-switch lock.
class KOS_EXPORT DbJournalService {
public:
    virtual ~DbJournalService();
    // Whether a journal writer exists (journalling is on).
    virtual bool hasJournalWriter() = 0;
    virtual uint32_t currentJournalNumber() = 0;
    // The current journal's logical end of file, in bytes.
    virtual uint64_t currentJournalSize() = 0;
    // The current journal's file name.
    virtual const char* currentJournalName() = 0;
    // Ends the current journal with a switch record and continues in the
    // next; truncate cuts the old file after its trailer. 0 or the error
    // (the database ends the process on an error).
    virtual int switchJournal(bool truncate) = 0;
    // Prepares the spare journal file; failures are the service's to log.
    virtual void createSpareJournal() = 0;
    // A checkpoint's journal records: the checkpoint-begin record before
    // the cache flush, the checkpoint end (live transactions, synced) after
    // the files are committed. Failures end the process inside the service.
    virtual void checkpointBegin() {}
    virtual void checkpointEnd() {}
};

// Called by the role-change job with the new role (1 primary, 2 secondary).
using RoleChangeCallback = void (*)(uint32_t role);
// Called after a journal switch with the finished journal's number.
using JournalSwitchHook = void (*)(uint32_t journalNumber);

class KOS_EXPORT Database {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    // The engine version logged at initialisation.
    static constexpr const char* EngineVersion = "6.1.13.002";

    // State 0, mode Shared, usage Read Only, no parts; allocates the
    // message log's thread slot.
    Database();
    // Stops the worker, then frees box, memos and box manager.
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // ---- Configuration (db_config.cpp)

    // Stores name ("<unspecified>" when null) and path (absolute, normalised
    // as a directory: 3019 when it does not exist), reads the configuration
    // (index-only: flag 0x10; ini beside the database: flag 0x1000), applies
    // the file layer's dialog and cache-hint settings, logs the engine
    // version and resolves the system file (3086 on failure), activity log,
    // state overflow and reorg work directories. 3055 when already
    // initialised. The role and read-only flags follow the open flags.
    int initialiseConfig(const char* name, const char* path, uint32_t flags);
    // Fills config from [PersistentDb]: own keys, backup, journal and reorg
    // keys, then the rest. ownIniFile first makes <dbPath>Kelp.ini current.
    int readConfig(const char* dbPath, DbConfig& config, bool indexOnly, bool ownIniFile);
    void readBackupConfig(DbConfig& config);
    void readJournalConfig(DbConfig& config);
    void readReorgConfig(DbConfig& config);
    // A configured directory made a path: "<default>" is defaultDirectory
    // (plus subdirectory when given), "<dbpath>" or "<dbpath>/rest" start
    // at the database path; a relative result goes below the database path
    // (relativeToDbPath) or the home directory. Normalised with a final "/";
    // created when missing and create is set. 0, or 3045 when the directory
    // is not usable.
    int resolveDirectory(const char* configured, const char* defaultDirectory,
                         const char* subdirectory, bool create, bool relativeToDbPath,
                         KelpTextString& path);
    const DbConfig& getConfig() const { return _config; }
    // For callers that set settings without an ini file (tests, tools).
    DbConfig& getConfigForUpdate() { return _config; }

    // ---- The worker (database.cpp)

    // Creates the box manager (without timer wheel) and the database's box,
    // ties the job queue to it (memo 1, priority 0, counting) and allocates
    // the stop memo (2, priority 15, not counting). 0 or the error (3018).
    int initialiseJobQueue();
    // Puts the job; warns when no worker runs (the job waits for one). 0, or
    // 3018 when the queue cannot grow.
    int queueJob(const DbWorkerJob& job);
    // Starts "DBWorker" (priority High) unless one runs; 3018 when it cannot.
    int startWorker();
    // Stops the worker: the running job finishes, queued jobs stay unrun.
    // Waits for the thread as long as it takes, logging each minute.
    void stopWorker();
    bool isWorkerRunning() const { return _worker.load(std::memory_order_acquire) != nullptr; }
    // Jobs queued and not yet taken.
    uint32_t queuedJobCount() { return _jobQueue.size(); }
    // Drops every queued job (when the primary role is given up).
    void clearJobQueue() { _jobQueue.clear(); }

    // ---- Jobs

    // Job 2 and the interval timer: switches the journal unless the request
    // names a journal that is no longer current, or an interval switch finds
    // the journal not above JournalMinSize. Always 0; failures are fatal.
    int switchJournal(uint32_t reason, uint32_t journalNumber);
    // Job 1, under "Checkpoint".
    void checkpoint();
    // Job 9.
    void flushCache();
    uint32_t getCheckpointCount() const { return _checkpointCount.load(); }

    // ---- Fatal ends

    // Logs "*** FATAL *** database %s error - %s (%d), line: %d" and ends
    // the process with a process dump.
    [[noreturn]] void fatalError(const char* operation, int error, int line);

    // ---- State read by the engine's parts

    const char* getName() const { return _name.c_string(); }
    const char* getPath() const { return _path.c_string(); }
    uint32_t getOpenFlags() const { return _openFlags; }
    uint32_t getState() const { return _state; }
    uint32_t getDatabaseRole() const { return _databaseRole.load(std::memory_order_acquire); }
    void setDatabaseRole(uint32_t role) { _databaseRole.store(role, std::memory_order_release); }
    bool isReadOnly() const { return _readOnly; }
    bool isUtilityOpen() const { return (_openFlags & DbOpenUtility) != 0; }
    bool isInRecovery() const { return _inRecovery.load(std::memory_order_acquire); }
    void setInRecovery(bool on) { _inRecovery.store(on, std::memory_order_release); }
    uint64_t getDescriptionTimestamp() const { return _descriptionTimestamp; }
    void setDescriptionTimestamp(uint64_t time) { _descriptionTimestamp = time; }

    // Directories, each normalised with a final "/" (empty until set).
    const char* getJournalDirectory() const { return _journalDirectory.c_string(); }
    const char* getArchiveJournalDirectory() const { return _archiveJournalDirectory.c_string(); }
    void setJournalDirectories(const char* current, const char* archive);
    const char* getSystemFileDirectory() const { return _systemFileDirectory.c_string(); }
    const char* getActivityLogDirectory() const { return _activityLogDirectory.c_string(); }
    const char* getStateOverflowDirectory() const { return _stateOverflowDirectory.c_string(); }
    const char* getReorgWorkDirectory() const { return _reorgWorkDirectory.c_string(); }

    // File diagnostics: files opened afterwards report their operations.
    void setDiagFileIOCallbacks(KOSDiagFile::Callback basic, KOSDiagDirectFile::Callback direct);
    bool isDiagnosticFileIO() const { return _diagnosticFileIO; }
    KOSDiagFile::Callback getDiagFileCallback() const { return _diagFileCallback; }
    KOSDiagDirectFile::Callback getDiagDirectFileCallback() const { return _diagDirectCallback; }

    // The journal's owner; null for none. Not owned.
    void setJournalService(DbJournalService* service) { _journalService = service; }
    DbJournalService* getJournalService() const { return _journalService; }
    // Null restores the callback that does nothing.
    void setRoleChangeCallback(RoleChangeCallback callback);
    void setJournalSwitchHook(JournalSwitchHook hook) { _journalSwitchHook = hook; }

    // The database's message log (module "ZEV").
    DbMsgLog& getLog() { return _log; }

    // ---- Test hooks

    // Before initialiseJobQueue: the box manager's calendar runs on its test
    // clock (BoxManager::useTestClock), so interval timers can be driven.
    void useWorkerTestClock(uint64_t start);
    BoxManager* getBoxManager() const { return _boxManager; }
    // The slice stopWorker waits before each "Waiting ..." line (60000 ms).
    void setWorkerStopWaitSlice(uint32_t milliseconds) { _stopWaitSlice = milliseconds; }

private:
    static uint32_t workerMain(void* database);
    // The body of "DBWorker".
    void workerLoop();
    void runJob(const DbWorkerJob& job);
    void releaseJournalsBefore(uint32_t journalNumber, uint32_t offset);
    void applyJournalCloseAction(uint32_t journalNumber);
    void changeToPrimary(uint32_t takeoverKind);
    void changeToSecondary(const char* nextPrimary, uint32_t takeoverKind);
    int resolveConfiguredDirectories();

    // State and configuration.
    uint32_t _state = 0;
    uint32_t _openFlags = 0;
    KelpTextString _name;
    KelpTextString _path;
    DbConfig _config;
    bool _readOnly = false;
    std::atomic<uint32_t> _databaseRole{DB_NoRole};
    std::atomic<bool> _inRecovery{false};
    uint64_t _descriptionTimestamp = 0;

    // Directories.
    KelpTextString _journalDirectory;
    KelpTextString _archiveJournalDirectory;
    KelpTextString _systemFileDirectory;
    KelpTextString _activityLogDirectory;
    KelpTextString _stateOverflowDirectory;
    KelpTextString _reorgWorkDirectory;

    // Transaction bookkeeping used by the journal switch.
    std::atomic<uint64_t> _nextTransactionId{0};
    uint64_t _tranIdAtLastSwitch = 0;
    std::atomic<uint32_t> _checkpointCount{0};

    // Callbacks and services.
    bool _diagnosticFileIO = false;
    KOSDiagFile::Callback _diagFileCallback = nullptr;
    KOSDiagDirectFile::Callback _diagDirectCallback = nullptr;
    DbJournalService* _journalService = nullptr;
    RoleChangeCallback _roleChangeCallback;
    JournalSwitchHook _journalSwitchHook = nullptr;

    // The worker.
    BoxManager* _boxManager = nullptr;
    Box* _box = nullptr;
    Memo* _stopMemo = nullptr;
    BoxQueue<DbWorkerJob> _jobQueue;
    std::atomic<Thread*> _worker{nullptr};
    bool _workerTestClock = false;
    uint64_t _workerTestClockStart = 0;
    uint32_t _stopWaitSlice = 60000;

    DbMsgLog _log{"ZEV"};

    // Locks.
    ThreadMutex__ _userTableLock{"DbUserTable"};
    ThreadMutex__ _fileChangeLock{"FileChange"};
    ThreadMutex__ _tranLock{"Tran"};
    ThreadMutex__ _tranStartLock{"TranStart"};
    ThreadMutex__ _controlFileLock{"CFile"};
    ThreadMutex__ _backupTranLock{"BkupTran"};
    ThreadMutex__ _journalSwitchLock;
    ThreadMutex__ _checkpointLock{"Checkpoint"};
    ThreadMutex__ _sdsAdminLock{"SDSAdmin"};
    Event _quietPointEvent{false};
};

// Ends the process at once (no exit processing), after a process dump when
// dump is set; logs "*** Terminating process now ....... " first.
[[noreturn]] KOS_EXPORT void terminateProcess(bool dump);

} // namespace zev
