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
#include <memory>

#include "atomic_counter.h"
#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "base/db_config.h"
#include "database/db_engine.h"
#include "database/db_checkpoint.h"
#include "database/db_file_table.h"
#include "database/db_object_states.h"
#include "database/db_transactions.h"
#include "base/db_job_queue.h"
#include "database/object_mgr.h"
#include "journal/journal_service.h"
#include "db_user.h"
#include "event.h"
#include "kelp_string.h"
#include "komdb_heap.h"
#include "kos_diag_file.h"
#include "kos_export.h"
#include "recovery/roll_forward.h"
#include "sds_agent.h"
#include "synch.h"

class Box;
class BoxManager;
class DirectBuffer;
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

// "[interval]", "[size]", "[forced]", "[user forced]", else "[unknown]".
KOS_EXPORT const char* journalSwitchReasonText(uint32_t reason);

class BTreeJournal;
class CacheMgr;
class DoubleWrite;
class ControlFile;
class DbFile;
class JournalStart;
class RecoveryMgr;
class ReorgMgr;
class Auditor;
class AuditRecord;
struct ControlOpenCloseInfo;
class DbUser;
struct TranInfoEntry;
class LockTable;
class ObjectStateMgr;
struct KomDbLock;
struct KomDbLockList;


// Called by the role-change job with the new role (1 primary, 2 secondary).
using RoleChangeCallback = void (*)(uint32_t role);

class KOS_EXPORT Database : public EngineContext {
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
    int queueJob(const DbWorkerJob& job) override;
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

    // ---- Jobs (DbCheckpoints, db_checkpoint.h)

    // Job 2 and the interval timer: switches the journal unless the request
    // names a journal that is no longer current, or an interval switch finds
    // the journal not above JournalMinSize. Always 0; failures are fatal.
    int switchJournal(uint32_t reason, uint32_t journalNumber) {
        return _checkpoints.switchJournal(reason, journalNumber);
    }
    // Job 1, under "Checkpoint".
    void checkpoint() { _checkpoints.checkpoint(); }
    // Job 9.
    void flushCache() { _checkpoints.flushCache(); }
    uint32_t getCheckpointCount() const { return _checkpoints.count(); }

    // ---- Fatal ends

    // Logs "*** FATAL *** database %s error - %s (%d), line: %d" and ends
    // the process with a process dump.
    [[noreturn]] void fatalError(const char* operation, int error, int line) override;

    // ---- State read by the engine's parts

    const char* getName() const { return _name.c_string(); }
    const char* getPath() const { return _path.c_string(); }
    uint32_t getOpenFlags() const { return _openFlags; }
    uint32_t getState() const { return _state; }
    uint32_t getDatabaseRole() const { return _databaseRole.load(std::memory_order_acquire); }
    void setDatabaseRole(uint32_t role) { _databaseRole.store(role, std::memory_order_release); }
    bool isReadOnly() const { return _readOnly; }
    bool isUtilityOpen() const { return (_openFlags & DbOpenUtility) != 0; }
    bool isInRecovery() const override { return _inRecovery.load(std::memory_order_acquire); }
    void setInRecovery(bool on) { _inRecovery.store(on, std::memory_order_release); }
    uint64_t getDescriptionTimestamp() const override { return _descriptionTimestamp; }
    void setDescriptionTimestamp(uint64_t time) { _descriptionTimestamp = time; }

    // Directories, each normalised with a final "/" (empty until set).
    const char* getJournalDirectory() const override { return _journalDirectory.c_string(); }
    const char* getArchiveJournalDirectory() const override { return _archiveJournalDirectory.c_string(); }
    void setJournalDirectories(const char* current, const char* archive);
    const char* getSystemFileDirectory() const { return _systemFileDirectory.c_string(); }
    const char* getActivityLogDirectory() const { return _activityLogDirectory.c_string(); }
    const char* getStateOverflowDirectory() const { return _stateOverflowDirectory.c_string(); }
    const char* getReorgWorkDirectory() const { return _reorgWorkDirectory.c_string(); }

    // File diagnostics: files opened afterwards report their operations.
    void setDiagFileIOCallbacks(KOSDiagFile::Callback basic, KOSDiagDirectFile::Callback direct);
    bool isDiagnosticFileIO() const override { return _diagnosticFileIO; }
    KOSDiagFile::Callback getDiagFileCallback() const override { return _diagFileCallback; }
    KOSDiagDirectFile::Callback getDiagDirectFileCallback() const override { return _diagDirectCallback; }

    // The journal's owner; null for none. Not owned.
    void setJournalService(DbJournalService* service) { _journalService = service; }
    DbJournalService* getJournalService() const { return _journalService; }
    void forgetJournalService(DbJournalService* service) override {
        if (_journalService == service) _journalService = nullptr;
    }
    // Null restores the callback that does nothing.
    void setRoleChangeCallback(RoleChangeCallback callback);
    void setJournalSwitchHook(JournalSwitchHook hook) { _checkpoints.setSwitchHook(hook); }

    // The database's message log (module "ZEV").
    DbMsgLog& getLog() override { return _log; }

    // ---- Files by number (db_file_table.cpp; under "FileChange")

    // 0, or 3054 for a number above the control file's highest slot.
    int checkFileNumber(uint32_t number);
    // The object of the number, made when missing (3018).
    int getDbFile(uint32_t number, DbFile*& file);
    bool isDbFileOpen(uint32_t number, DbFile** file = nullptr);
    // The object of the number, opened by number unless open.
    int getOpenDbFile(uint32_t number, DbFile*& file);
    // Looks up only: the object, or the placeholder (never open).
    DbFile* findDbFile(uint32_t number);
    int ensureDbFileOpen(uint32_t number);
    // Opens (or creates) the file of the number with the checks against its
    // control record. mode 1 (read-only open) needs open flag 0x8.
    int openDbFile(const char* directory, const char* name, uint32_t number, uint32_t mode,
                   uint64_t& updateTime, uint64_t initialSize, bool skipRepair);
    int openDbFileByNumber(uint32_t number);
    // 3002 when the file is not open.
    int closeDbFile(uint32_t number, bool flush);
    int resetDbFile(uint32_t number);
    int detachDbFile(uint32_t number);
    // The directory of a file (normalised, absolute, final "/").
    int getDbFilePath(KelpTextString& directory, uint32_t number, const char* directoryText,
                      bool create, bool& inDatabaseDirectory);
    bool isFileReadOnly(uint32_t number);
    int setSystemFilesReadOnly(bool on);
    int setReplicaFiles(uint32_t fromNumber, bool on);
    // Loops over the open files from 11 up; the first error stops them.
    int commitDbFileHeaders();
    int commitDbFiles();
    int stampDbFiles();
    int resetDirtyFiles();
    int closeDbFilesFrom(uint32_t number);
    int openAllDbFiles();
    // The system files' version check (3134 on a mismatch).
    int openSystemFiles();
    // Sizes the file table to the highest assigned number plus
    // FileNumberHeadroom (or to entries when given).
    int sizeFileTable(uint32_t entries = 0);
    DbFileTable& getFileTable() { return _fileTable; }

    // The control file and the page cache of the files (not owned here).
    void setControlFile(ControlFile* file) { _controlFile = file; }
    ControlFile* getControlFile() const { return _controlFile; }
    void setCacheMgr(CacheMgr* cache) { _cacheMgr = cache; }
    CacheMgr* getCacheMgr() const { return _cacheMgr; }
    // Update rights: the control file is held for update.
    bool hasUpdateRights() const;
    // Files 21 to 30 read-only: setSystemFilesReadOnly's flag once given,
    // else open flag 0x40.
    bool areSystemFilesReadOnly() const;

    // ---- Journal start (journal_start.cpp): forwards to the attached
    // JournalStart; 3002 while none is attached.
    int setupJournalDirectories(bool open);
    int startJournalling();
    int startUtilityJournalling();
    void setJournalStart(JournalStart* start) { _journalStart = start; }
    JournalStart* getJournalStart() const { return _journalStart; }

    // ---- Free space returned at commit (DbTransactions)

    // Hands every entry of the user's pending-free list back to the free
    // space of its file (IndexedFile::returnSpace), with the
    // returning-freed-space flag set during the loop; returned entries leave
    // the list. The first error stops the loop and is returned.
    int applyFileChanges(DbUser* user) { return _transactions.applyFileChanges(user); }
    // Read by IndexedFile::getSpace on any thread: no reuse meanwhile.
    bool isReturningFreedSpace() const override { return _transactions.isReturningFreedSpace(); }

    // ---- Object operations (flag set in database.cpp)

    // Collection blocks are journalled as collection-block deltas while
    // delta logging is on and this is set (the default); switching it off
    // logs "<<Coll Block Delta auditing disabled>>".
    void setCollBlockDeltaAuditing(bool on);
    bool isCollBlockDeltaAuditing() const override {
        return _collBlockDeltaAuditing.load(std::memory_order_acquire);
    }

    // ---- Open and close (database_open.cpp)

    // The object manager's open, under "DbUserTable": configuration, the
    // control file (a new one with open flag 0x4, else loaded), the file
    // table, the engine, restart recovery when the control file shows an
    // unclean close, the system files' version check (3134), the role and,
    // with OpenAllFilesOnDbOpen, every assigned file. State 1 on success;
    // after a failure the caller destroys the object. 3055 when initialised.
    int initialiseDb(const char* name, const char* path, uint32_t flags);
    // A utility's open: configuration ("Root"), control file, file table,
    // role; no engine (the first update creates it). State 1.
    int utilityInitialise(const char* path, uint32_t flags);
    // Configuration, a file table of 65536 entries and the auditor. State 1.
    int initialiseForRestore(const char* path, uint32_t flags);
    // Ends a restore: closes the journal, clears the open flag (unless
    // keepOpenFlag), closes the control file. 3052 in state 0.
    int finalisePostRestore(bool keepOpenFlag);
    // The close: releases signed-on users, waits for abort workers, stops
    // the worker and the cache threads, checkpoints (or flushes) with update
    // rights, writes the statistics report, closes the files, the journal
    // and the control file (open flag 0; kept at 1 when the files could not
    // be closed). 3052 before an initialisation and after the close; the
    // close result otherwise. Failures that can't be undone end the process.
    int finaliseDb();
    // Auditor and journal start (unless read-only), the page cache and the
    // worker (unless read-only). 0 at once when created.
    int createEngine();
    bool isEngineCreated() const { return _engineCreated; }
    // ---- Recovery manager (database_open.cpp): made with the engine when
    // an auditor exists, destroyed with it; null otherwise.
    RecoveryMgr* getRecoveryMgr() const;
    // The recovery manager's journal reads, forwarded unchanged (3029
    // without a recovery manager; db_journal_reads.cpp): a transaction's
    // next record at or after lsn, an object's before image at lsn (lsn
    // then the record's next LSN), the next blob segment before image of a
    // transaction from lsn. record and image point into buffer.
    int getNextAuditRecord(KomLSN& lsn, uint64_t tranId, uint32_t length, DirectBuffer* buffer,
                           AuditRecord*& record);
    int getAuditedObjectImage(KomLSN& lsn, uint64_t& tranId, uint32_t& imageLength,
                              DirectBuffer* buffer, const uint8_t*& image);
    int getAuditedBlobSegment(KomLSN& lsn, uint64_t tranId, uint32_t& imageLength,
                              DirectBuffer* buffer, const uint8_t*& image);

    // ---- Torn-write protection (db_double_write.cpp)
    DoubleWrite* getDoubleWrite() const; // null for a read-only open
    // Writes the images of the side file's batches back into their data
    // files and syncs them; restart recovery calls it before its redo.
    int restoreDoubleWrites();
    // A new generation of the side file, which the cache's flushes then
    // write through (once per open, after any restore).
    int startDoubleWrite();
    // At close: the cache writes in place again and the file is closed.
    void stopDoubleWrite();
    // Runs restart recovery when the control file's open flag is 1 and its
    // recorded usage needs it (3040, 3094).
    int checkRestartRecovery();
    // A database found not closed cleanly while it ran without auditing:
    // logs that it cannot be recovered past the point where auditing was
    // disabled, with the restore advice; 3040.
    int refuseUnauditedRecovery();
    // Forwards to the registered restart recovery; without one a database
    // that needs recovery is refused (3023).
    int restartRecovery(bool onlineBackup);
    void setRestartRecovery(DbRestartRecovery* recovery) { _restartRecovery = recovery; }
    DbRestartRecovery* getRestartRecovery() const { return _restartRecovery; } // restart recovery
    // The statistics block: counters reset, start time now.
    void initStatistics();
    // The report "ZEV_statistics.log" (the log layer lower-cases the name)
    // in the activity log directory, appended to. 0 or the error.
    int writeStatistics();
    DbStatistics& getStatistics() { return _statistics; }
    // The engine's auditor (null without one) and whether it journals.
    Auditor* getAuditor() const { return _auditor; }
    bool isAuditorOn() const;
    // The journal of the files' index trees: the auditor's, made at its
    // first use (under "FileChange"); null without an auditor.
    BTreeJournal* getIndexJournal();
    // The text of a reorganisation status byte ("unknown(0x%02x)" for
    // others, formatted into buffer).
    static const char* reorgStatusText(uint8_t status, char* buffer, uint32_t size);

    // ---- Checkpoints (DbCheckpoints) and the journal position

    // Recovery's and replay's checkpoint at a journal position: flush, the
    // position, the update time of its journal (0 when the recovery manager
    // does not list it) and the transaction id recorded in the control
    // file. Failures are fatal.
    void checkpointAt(uint32_t journalNumber, uint32_t offset, uint64_t journalTime,
                      uint64_t tranId, const KomLSN& farthestBack, uint64_t twoWords) {
        _checkpoints.checkpointAt(journalNumber, offset, journalTime, tranId, farthestBack,
                                  twoWords);
    }
    // A transaction-information record of the live transactions
    // (listLiveTransactions).
    void auditTranInfo(bool checkpointEnd) { _checkpoints.auditTranInfo(checkpointEnd); }
    // The journal writer's current position, or (journal number, 128).
    void getCurrentJournalAddress(KomLSN& lsn);
    // The last checkpoint's positions ((0,0) before the first).
    KomLSN getCheckpointLSN() const { return _checkpoints.lastCheckpointLSN(); }
    KomLSN getMinRecoveryLSN() const { return _checkpoints.lastMinRecoveryLSN(); }

    // ---- Users, access modes and quiet points (db_users.cpp)

    // The bracket of every user call: checks the handle by slot and
    // reference under "DbUserTable" before the user is touched (3011), then
    // exclusive use by another user (3072) and a call already running
    // (3081); marks the user busy and hands it out.
    int enterUserCall(const DskHandle& handle, DbUser*& user);
    // Stores the result in the user, logs it unless quiet, aborts the
    // transaction on 3033, clears the busy mark; returns the result.
    int leaveUserCall(int result, DbUser* user);
    // Signs a user on in the first free slot (slot 1 up; an internal user
    // slot 0 up; slot 0 is reserved by the first ordinary sign-on). 3052 in
    // state 0; the first sign-on opens the database (openFirstUser).
    int signOn(DskHandle& handle, const char* name, uint16_t mode, uint16_t usage, bool internal);
    // 3011 for a stale handle, 3081 while a call of the user runs.
    int signOff(const DskHandle& handle);
    // Sign-off and close: journals the sign-off, aborts an open transaction
    // on an "AbortWorker" thread (which then frees the user), gives up the
    // modes the user holds, frees the user. Called under "DbUserTable".
    void releaseUser(DbUser* user);
    // A utility's open and sign-on as "DbUtility" (3047, 3040, 3094 from the
    // control file unless raw; raw opens without journalling).
    int utilityOpen(DskHandle& handle, uint16_t mode, uint16_t usage, bool raw);
    int changeUserName(DbUser* caller, const DskHandle& target, const char* name);
    // The agent's access-mode change, under "Checkpoint", the journal-switch
    // lock, "TranStart" and "Tran" (3206, 3059, 3079, 3077, 3017, 3026, 3027).
    int setAccessMode(DbUser* user, uint16_t mode, uint16_t usage);
    int changeModeAndUsage(DbUser* user, uint16_t mode, uint16_t usage);
    void setUserMode(DbUser* user, uint16_t mode, uint16_t usage);
    // 3026 for exclusive use by another, 3027 for updates on a read-only
    // database. user may be null (a sign-on).
    int checkAccess(DbUser* user, uint16_t mode, uint16_t usage);
    int openFirstUser(uint16_t mode, uint16_t usage);
    int quiesceForArchive();
    // 3018 when out of memory.
    int createDbUser(const char* name, uint32_t slot, bool internal, DbUser*& user);
    // Blocks new physical transactions ("TranStart") and waits until none is
    // active; on 0 "TranStart" stays held until endQuietPoint. 3051 when the
    // callback cancels; other errors release it.
    int beginQuietPoint(QuietPointCallback callback, void* context, const char* text);
    void endQuietPoint();
    // 0 once no transaction is active, 3077 when the time runs out.
    int waitForQuietPoint(uint32_t milliseconds);
    uint16_t getAccessMode() const { return _accessMode.load(); }
    uint16_t getAccessUsage() const { return _accessUsage.load(); }
    uint16_t getDefaultAccessMode() const { return _defaultAccessMode; }
    uint16_t getDefaultAccessUsage() const { return _defaultAccessUsage; }
    uint32_t getUserCount() const { return _userCount.load(); }
    // Slots in use (free ones included); the user of a slot (null: free).
    uint32_t getUserSlotCount();
    DbUser* getUserInSlot(uint32_t slot);
    DbUser* getExclusiveUser() const { return _exclusiveUser.load(); }
    DbUser* getArchiveUser() const { return _archiveUser.load(); }
    // Usage No Audit was asked for at open: nothing is journalled.
    bool isAuditingDisabled() const { return _auditingDisabled.load(); }
    // Releases every user still signed on (the close), under "DbUserTable".
    void releaseAllUsers();
    // State seams of the parts not built here: backup state, a pending role
    // change, a reorganisation that locks out updates.
    bool isInBackupState() const { return _inBackupState.load(std::memory_order_acquire); }
    void setInBackupState(bool on) { _inBackupState.store(on, std::memory_order_release); }
    bool isRoleChangePending() const { return _roleChangePending.load(std::memory_order_acquire); }
    void setRoleChangePending(bool on) { _roleChangePending.store(on, std::memory_order_release); }
    bool areUpdatesLockedByReorg() const { return _reorgLocksUpdates.load(std::memory_order_acquire); }
    void setUpdatesLockedByReorg(bool on) { _reorgLocksUpdates.store(on, std::memory_order_release); }

    // ---- Transactions (DbTransactions, db_transactions.h)

    // Under "Tran": a new id (counter + 1) unless the database usage is No
    // Audit (0, id untouched). 3079, 3059, 3015, 3027, 3024.
    int beginTransaction(DbUser* user, bool unaudited, uint64_t& id) {
        return _transactions.begin(user, unaudited, id);
    }
    // Before the first journalled update: joins the physical list under
    // "TranStart" and "Tran" and writes the begin record. 3012, 3024, 3015.
    int beginPhysicalTransaction(DbUser* user) { return _transactions.beginPhysical(user); }
    // With journalling on: 3012 outside a transaction; a transaction without
    // a physical part is given one.
    int checkUpdateAllowed(DbUser* user) { return _transactions.checkUpdateAllowed(user); }
    int startCommit(DbUser* user) { return _transactions.startCommit(user); }
    // Commit record synced (group commit); freed space returned first.
    int commitTransaction(DbUser* user) { return _transactions.commit(user); }
    // Undo through the registered service, abort record synced. Failures
    // end the process.
    int abortTransaction(DbUser* user) { return _transactions.abort(user); }
    // Aborts on an "AbortWorker" thread; frees the user afterwards when
    // freeUser is set. Always 0 (failures end the process).
    int abortTransactionAsync(DbUser* user, bool freeUser) {
        return _transactions.abortAsync(user, freeUser);
    }
    // Transaction groups are not supported: 1068.
    int beginTransactionGroup() { return DB_ERR_NOT_SUPPORTED; }
    int commitTransactionGroup() { return DB_ERR_NOT_SUPPORTED; }
    int abortTransactionGroup() { return DB_ERR_NOT_SUPPORTED; }
    void updateFarthestBackLSN(const KomLSN& lsn) { _transactions.updateFarthestBackLSN(lsn); }
    // After a commit or abort (db_users.cpp): a due checkpoint queued, the
    // farthest-back LSN recomputed, a waiting quiet point woken.
    void afterTransactionEnd(bool checkpointDue, bool recompute);
    // The close: waits for every abort worker, logging each change of count.
    void waitForAbortWorkers() { _transactions.waitForAbortWorkers(); }
    int getAbortWorkerCount() const { return _transactions.abortWorkerCount(); }
    int getActiveTransactionCount() const { return _transactions.activeCount(); }
    KomLSN getFarthestBackLSN() { return _transactions.farthestBackLSN(); }
    void setReorgLSN(const KomLSN& lsn) { _transactions.setReorgLSN(lsn); }
    uint64_t getTransactionIdCounter() const { return _transactions.idCounter(); }
    void setTransactionIdCounter(uint64_t value) { _transactions.setIdCounter(value); }
    // The physical transactions for a transaction-information record (as
    // DbLiveTransactionSource::liveTransactions): at most capacity entries
    // filled; returns how many there are (under "Tran").
    uint32_t listPhysicalTransactions(TranInfoEntry* entries, uint32_t capacity) {
        return _transactions.listPhysical(entries, capacity);
    }
    // The transactions a transaction-information record lists, in the same
    // manner: while recovery runs the recovery manager's table (user 0 in
    // each entry; the users' list holds only recovery's own), else the
    // physical transactions. No memory for the table is fatal.
    uint32_t listLiveTransactions(TranInfoEntry* entries, uint32_t capacity) {
        return _transactions.listLive(entries, capacity);
    }
    // Registered by the recovery manager; null: an abort undoes nothing.
    void setTransactionUndo(TransactionUndoService* service) { _transactions.setUndo(service); }
    TransactionUndoService* getTransactionUndo() const { return _transactions.undo(); } // abort

    // ---- Object manager and read access (database.cpp)

    // The object manager of the database files (belongs to the database).
    ObjectMgr& getObjectMgr() { return _objectMgr; }
    // Switch the object manager's read access: "Database read access -
    // disabled" / "... - enabled", or "Read access already disabled" /
    // "... enabled". Always 0.
    int disableReadAccess();
    int enableReadAccess();

    // ---- Lock table (db_locks.cpp)

    // Makes the lock table and opens it in the database directory (open
    // flag 0x200). Never fails the open: a table that could not open stays
    // closed (its error is logged).
    void openLockTable();
    // Null unless the open asked for a lock table.
    LockTable* getLockTable() const { return _lockTable.get(); }
    // The database agent's lock operations for an admitted user: the lock
    // table's operation of the same name; without an open table the answers
    // of an empty one (createLock 1068, deleteLock and updateLock 4,
    // listings count 0 with more 0).
    int createLock(DbUser* user, const KomDbLock& lock);
    int deleteLock(DbUser* user, const KomDbLock& lock);
    int updateLock(DbUser* user, const KomDbLock& lock);
    int getProcessLocks(DbUser* user, const DskObjectId& process, const DskObjectId& object,
                        KomDbLockList& list, uint8_t& more);
    int getObjectLocks(DbUser* user, const DskObjectId& object, const DskObjectId& process,
                       KomDbLockList& list, uint8_t& more);
    int getAllLocks(DbUser* user, const DskObjectId& first, const DskObjectId& second,
                    KomDbLockList& list, uint8_t& more);

    // ---- Database roles (db_roles.cpp)
    //
    // The role (0 native, 1 primary, 2 secondary), the subrole of a
    // secondary (1 ordinary, 2 relational), the next role of a role change in
    // progress (new transactions get 3015 meanwhile), the current agent of
    // the synchronised service with its count of users, and the takeover
    // mark (a secondary agent stopped with replayed transactions
    // outstanding). "SDSAdmin" guards the agents, the count and the stop.

    // The service's agent factory (not owned); null: roles run without the
    // service. Set before initialiseDb.
    void setSdsService(SDSAgentFactory* factory) { _sdsService = factory; }
    SDSAgentFactory* getSdsService() const { return _sdsService; }
    // The open of a primary: agent, auditor on, journalling, service start
    // (a service that cannot start leaves the database running without
    // it), role 1 recorded in the control file.
    int initialisePrimaryRole();
    // Hands the primary role to newPrimary (the administration's handover)
    // under "TranStart": quiet point (abandoned when none comes), buffers
    // written, the handover journalled, journal switched and closed, the
    // agent stopped. Failures after the handover are fatal.
    int relinquishPrimaryRole(const char* newPrimary, uint8_t argument);
    // The open of a secondary: update rights, journal directories, agent,
    // auditing off, instance identifier, subrole and role 2 recorded, agent
    // initialised, upgrade wait or takeover state, recovery manager. Any
    // error gives the update rights back.
    int initialiseSecondaryRole();
    // Leaves the secondary role (with takeover: by force). Always 0.
    int relinquishSecondaryRole(bool takeover);
    // 3214 unless secondary.
    int activateSecondaryRole();
    int deactivateSecondaryRole();
    // The object manager's caused event: journalled on a primary inside the
    // user's transaction (outside one: 0, nothing journalled); handed to the
    // agent on a secondary; else 0. The record carries word1 as the event
    // type (it has no field for word2).
    int sdsCauseEvent(DbUser* user, const DskObjectId& oid, uint32_t word1, uint32_t word2,
                      const void* data, uint32_t length);
    // A replayed transaction of a secondary, by id (asserts the agent).
    int commitReplayedTransaction(uint64_t id);
    int releaseReplayedTransaction(uint64_t id);
    // The current agent counted as used (null: none); give it back with
    // releaseSdsAgent.
    SDSAgent* acquireSdsAgent();
    void releaseSdsAgent(SDSAgent* agent);
    // Waits for the agent's users (one second at a time, 62 times at most),
    // then stops and frees the current agent.
    void stopSdsAgent();
    // The object manager's service requests: the current agent's (3201
    // without one), the secondary agent's relational ones (3250).
    int sdsAgentRequest(uint32_t code, DskParam* input, DskParam* output);
    int sdsSecondaryRequest(DbUser* user, uint32_t code, DskParam* input, DskParam* output);
    // The object manager's callbacks: the replay callbacks go to the
    // secondary agent (which must exist), the cause-event callback to the
    // current agent (dropped without one). The role-change callback is
    // setRoleChangeCallback.
    void registerUserSignonCallback(UserSignonCallback callback);
    void registerUserSignoffCallback(UserSignoffCallback callback);
    void registerDbUpdateCallback(DbUpdateCallback callback);
    void registerTransactionActionCallback(TransactionActionCallback callback);
    void registerSystemActionCallback(SystemActionCallback callback);
    void registerGenericCallback(GenericCallback callback);
    void registerCauseEventCallback(CauseEventCallback callback);
    uint32_t getDatabaseSubrole() const { return _subrole.load(std::memory_order_acquire); }
    uint32_t getNextDatabaseRole() const { return _nextRole.load(std::memory_order_acquire); }
    // A role change in progress (0 ends it); sets the pending mark that
    // refuses new transactions.
    void setNextDatabaseRole(uint32_t role);
    bool hasTakeoverMark() const { return _takeoverMark.load(std::memory_order_acquire); }
    SDSAgent* getCurrentSdsAgent();
    SDSPrimaryAgent* getSdsPrimaryAgent();
    SDSSecondaryAgent* getSdsSecondaryAgent();
    uint32_t getSdsAgentUserCount();
    // Test hook: the sleep of stopSdsAgent (1000 ms).
    void setSdsStopWaitSlice(uint32_t milliseconds) { _sdsStopWaitSlice = milliseconds; }

    // ---- Files added, dropped and renamed (db_file_changes.cpp)

    // The place of a file named in a journal record: the directory (empty:
    // the database directory; else relative to it) and the file name, with
    // the number's extension. Absolute directories, ".." and names holding a
    // path separator are refused (3045 directory, 3053 name) with a log
    // line. directory receives the absolute directory (final "/") and path
    // the file's path.
    int resolveJournalledFile(uint32_t number, const char* directoryText, const char* name,
                              KelpTextString& directory, KelpTextString& path);
    // Adds file number (11 and up; 3054 otherwise) as name in directory (as
    // for resolveJournalledFile): the control record is assigned new, or
    // kept when it already names that place, and the file opened (created
    // when new). A journalled user's transaction journals the create first.
    int addDbFile(DbUser* user, uint32_t number, const char* name, const char* directory);
    // Removes a file: closed without writing its buffers, its OS file
    // deleted ("%s[%d] removed"); the control record is left to the caller.
    // Only files inside the database directory are removed (3045).
    int dropDbFile(uint32_t number);
    // Moves file number to name in directory (as for resolveJournalledFile):
    // the file closed with its buffers written, the OS file renamed (when it
    // is still at its old place) and the control record renamed. 3054 up to
    // file 10, 3082 when another assigned file has the name.
    int renameDbFile(uint32_t number, const char* directory, const char* name);
    // A file's object volatility (the header byte: 0 none, else the value
    // plus one). The replay form (journal records, recovery) opens the file
    // when needed and sets it without journalling or permission checks:
    // 3054 below file 11, file 12 unchanged (0); the change is logged. The
    // administration's form (not replaying) is not built here: 1068.
    int setDbFileVolatility(uint32_t number, uint32_t volatility, bool replaying);

    // ---- Object states (the component DbObjectStates)

    // Every begun transaction has a serial here until its commit or abort.
    TransactionSerials& getTransactionSerials() { return _objectStates.serials(); }
    // 0, or 3018 when no serial could be registered.
    int assignTransactionSerial(Transaction* transaction) {
        return _objectStates.assignSerial(*transaction);
    }
    void releaseTransactionSerial(Transaction* transaction) {
        _objectStates.releaseSerial(*transaction);
    }
    // Opens the object state manager (index "zev_state_index") in the state
    // overflow directory and binds it and the journal's committed images to
    // the page cache; 0 or its error. Closing unbinds and closes it.
    int openObjectStateMgr() { return _objectStates.open(_cacheMgr, getStateOverflowDirectory()); }
    void closeObjectStateMgr() { _objectStates.close(); }
    // Null while not open.
    ObjectStateMgr* getObjectStateMgr() const { return _objectStates.manager(); }

    // ---- The database agent's utility operations (db_agent_ops.cpp)

    // One or two fields of a file's control record by field number (the
    // control file's updateControlRecordFields / getControlRecordFields);
    // 3002 without a control file.
    int updateFileControlRecField(uint16_t fileNumber, int field1, int field2, const char* text1,
                                  const char* text2, uint64_t value1, uint64_t value2);
    int getFileControlRecField(uint16_t fileNumber, int field1, int field2, KelpTextString& text1,
                               KelpTextString& text2, uint64_t& value1, uint64_t& value2);
    // 3206 on a secondary, 3079 in mode Archive, else a journal switch with
    // reason "[user forced]".
    int closeCurrentJournal();
    // Configuration audit records (custom records 129 and 128): 3206 on a
    // secondary ("Auditing not permitted on a secondary database"); 3096
    // with auditing off or a reorganisation in progress (logged).
    int auditParasiticData(const char* libraryName, const char* entryName, uint32_t length,
                           const void* data);
    int auditVersionCheck(const char* libraryName, const char* entryName, uint32_t length,
                          const void* data);
    // The lowest and highest journal numbers in the current journal
    // directory (0 and 0 when none). Never fails.
    int getJournalNumberRange(uint32_t& lowest, uint32_t& highest);

    // ---- Roll-forward and backup recovery driver (roll_forward.cpp)

    // Asks the next initialiseDb to roll the database forward through its
    // journals with these criteria in place of a restart (null: restart as
    // usual). Not owned; set before initialiseDb and kept until it returns.
    void setRollForwardRequest(const RollForwardRequest* request) { _rollForwardRequest = request; }
    const RollForwardRequest* getRollForwardRequest() const { return _rollForwardRequest; }
    // The recovery driver's roll-forward at the open: logs the framing lines,
    // runs the recovery manager's roll-forward from the control file's start
    // point and queues the journal close actions. 3023 without a recovery
    // manager.
    int rollForwardAtOpen();
    // A reorganisation of the database (reorg_mgr.cpp): started (or resumed)
    // with a manager of its own, which the replay drives; ended (the manager
    // freed, the status saved); wound up for its files when an aborted one is
    // replayed without a manager. 0 or an error (3047: one runs already).
    int startReorg(bool asynchronous, bool resume, bool replay);
    int endReorg();
    int windUpReorg();
    ReorgMgr* getReorgMgr() const { return _reorgMgr.get(); }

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
    std::atomic<uint32_t> _state{0}; // read without the user-table lock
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


    // Callbacks and services.
    bool _diagnosticFileIO = false;
    KOSDiagFile::Callback _diagFileCallback = nullptr;
    KOSDiagDirectFile::Callback _diagDirectCallback = nullptr;
    DbJournalService* _journalService = nullptr;
    RoleChangeCallback _roleChangeCallback;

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
    // Transactions, with "TranStart" and "Tran".
    DbTransactions _transactions{*this};
    ThreadMutex__ _controlFileLock{"CFile"};
    ThreadMutex__ _backupTranLock{"BkupTran"};
    // Checkpoints and switches, with "Checkpoint" and the journal-switch
    // lock.
    DbCheckpoints _checkpoints{*this, _jobQueue};
    ThreadMutex__ _sdsAdminLock{"SDSAdmin"};
    Event _quietPointEvent{false};

    // Files by number (destroyed before the locks and the log).
    ControlFile* _controlFile = nullptr;
    CacheMgr* _cacheMgr = nullptr;
    JournalStart* _journalStart = nullptr; // not owned
    DbFileTable _fileTable;

    // ---- Object operations (db_object_ops.cpp)
    std::atomic<bool> _collBlockDeltaAuditing{true};

    // ---- Open and close (database_open.cpp)
    void destroyEngine();
    // The engine parts made once (3018 when memory runs out).
    int makeEngineParts();
    // The control file made and handed to the engine parts (the caller
    // loads or creates it).
    int openControlFileParts(ControlFile*& control);
    // The engine's auditor made once and bound as the journal service;
    // throws std::bad_alloc.
    void makeAuditor();
    // What the control file's open flag write records at close.
    ControlOpenCloseInfo closeInfo();
    struct EngineParts;
    EngineParts* _engine = nullptr; // owned: control file, cache, auditor, journal start
    Auditor* _auditor = nullptr;    // in _engine
    bool _engineCreated = false;
    DbRestartRecovery* _restartRecovery = nullptr; // not owned
    DbStatistics _statistics;

    // ---- Users, access modes and quiet points (db_users.cpp)
    int signOnLocked(DskHandle& handle, const char* name, uint16_t mode, uint16_t usage,
                     bool internal, bool disableAuditing);
    // What the control file's open flag write records: the current mode and
    // usage, the highest transaction id so far.
    ControlOpenCloseInfo openInfo();
    Vector<DbUser*> _users;      // by slot; null: free
    std::atomic<uint32_t> _userCount{0}; // ordinary users signed on
    uint32_t _nextUserReference = 0;     // under "DbUserTable"
    // Changed under the mode locks, read by calls of every user.
    std::atomic<DbUser*> _exclusiveUser{nullptr};
    std::atomic<DbUser*> _archiveUser{nullptr};
    std::atomic<uint16_t> _accessMode{DbModeShared};
    std::atomic<uint16_t> _accessUsage{DbUsageReadOnly};
    uint16_t _defaultAccessMode = DbModeShared;
    uint16_t _defaultAccessUsage = DbUsageReadOnly;
    std::atomic<bool> _auditingDisabled{false};
    std::atomic<bool> _quietPointWaiter{false};
    std::atomic<bool> _inBackupState{false};
    std::atomic<bool> _roleChangePending{false};
    std::atomic<bool> _reorgLocksUpdates{false};

    // ---- Object manager
    ObjectMgr _objectMgr{this};

    // ---- Lock table (db_locks.cpp); destroyed first, which removes its file
    struct LockTableDeleter {
        void operator()(LockTable* table) const;
    };
    std::unique_ptr<LockTable, LockTableDeleter> _lockTable;

    // ---- Database roles (db_roles.cpp)
    // The stop of the current agent under "SDSAdmin" (finaliseDb and
    // deactivation save the secondary's takeover state first).
    void freeSdsAgentLocked();
    // The close's stop of the agent (a secondary's takeover state saved).
    void stopSdsAgentAtClose();
    SDSAgentFactory* _sdsService = nullptr;   // not owned
    std::atomic<SDSAgent*> _sdsAgent{nullptr}; // current; one of the two below
    std::unique_ptr<SDSPrimaryAgent> _sdsPrimaryAgent;
    std::unique_ptr<SDSSecondaryAgent> _sdsSecondaryAgent;
    uint32_t _sdsAgentUsers = 0;                     // under "SDSAdmin"
    uint32_t _sdsStopWaitSlice = 1000;
    std::atomic<uint32_t> _subrole{0};
    std::atomic<uint32_t> _nextRole{0};
    std::atomic<bool> _takeoverMark{false};

    // ---- Object states
    DbObjectStates _objectStates{*this};

    // ---- Roll-forward and backup recovery driver (roll_forward.cpp)
    const RollForwardRequest* _rollForwardRequest = nullptr; // not owned
    struct ReorgMgrDeleter {
        void operator()(ReorgMgr* manager) const;
    };
    std::unique_ptr<ReorgMgr, ReorgMgrDeleter> _reorgMgr;
};

} // namespace zev
