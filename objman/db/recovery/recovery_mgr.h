// RecoveryMgr: the database's keeper of the journals being read and of the
// transactions the journal shows as live. It lists open read journals,
// releases journals the database no longer needs and applies the configured
// journal close action to each, reads audited records and images back out
// of the journals, reports journal errors in fixed words, and runs restart
// recovery, abort and roll-forward (their sections below).
//
// Contract:
// - One RecoveryMgr per open persistent database, created with the engine
//   at open and destroyed at close. The database, cache manager and auditor
//   outlive it; none is owned (cache and auditor may be null in tools).
// - The journal list is guarded by "_logLock"; every lookup, insertion and
//   removal holds it. A listed journal's own mutex ("CloseAction") marks it
//   in use by a reader; moving or deleting its file waits for it.
// - Lock order: "_logLock" before a journal's own mutex, never the reverse
//   while blocking; the list mutex is not held while a primary database
//   applies a close action.
// - Paths: journal files are named only "db%.10lu.log" by number; close
//   actions write only inside the archive directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_set>

#include "containers.h"
#include "database/db_engine.h" // restart recovery and abort services
#include "db_user.h"
#include "journal/journal_records.h"
#include "journal/journal_recovery_service.h"
#include "journal/transaction_table.h"
#include "kelp_string.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "recovery/roll_forward.h"
#include "synch.h"

class DirectBuffer;

namespace zev {

class Auditor;
class CacheMgr;
class Database;
class ControlHeader;
class DbFile;
class ReadJournal;
class ReadBufferPool;
struct ReorgTrackerState;
class ReorgMgr;

// "None", "Remove", "Copy", "Move", "CopyAndCompress", "MoveAndCompress",
// "Start"; "InvalidAction" for any other value.
KOS_EXPORT const char* journalCloseActionName(uint32_t action);

class KOS_EXPORT RecoveryMgr : public JournalRecoveryService {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    // Extra bytes read past an image length by the image readers.
    static constexpr uint32_t ImageReadExtra = 135;

    RecoveryMgr(Database& database, CacheMgr* cacheMgr, Auditor* auditor);
    // Frees every transaction, closes and frees every listed journal.
    ~RecoveryMgr() override;
    RecoveryMgr(const RecoveryMgr&) = delete;
    RecoveryMgr& operator=(const RecoveryMgr&) = delete;

    Database& getDatabase() const { return _database; }
    CacheMgr* getCacheMgr() const { return _cacheMgr; }
    Auditor* getAuditor() const { return _auditor; }

    // ---- Journal start (JournalRecoveryService)
    // Initialises the close action.
    int initialise() override;
    // Opens the current journal for writing through the auditor (which
    // attaches to it): 0; 3125 when its file is missing (a switch is
    // needed); 3097 when its header can't be taken over or its create time
    // is not the recorded one (a new journal is needed).
    int reopenCurrentJournal(uint32_t number, uint64_t createTime, bool notPrimary) override;
    // Removes the journal from the list (no close action).
    void releaseJournal(uint32_t number) override;

    // ---- Close actions (recovery_mgr.cpp, journal_close_action.cpp)
    int initialiseCloseAction();
    uint32_t getCloseAction() const { return _closeAction; }
    bool isSameVolume() const { return _sameVolume; }
    const char* getArchiveDirectory() const { return _archiveDirectory.c_string(); }
    // Releases the listed journals in front of number with the close action.
    // A first journal above number ends the release (fatal on a primary).
    void releaseJournalsBefore(uint32_t number, bool secondary);
    // Disposes of the listed journals in front of number after a recovery.
    void applyJournalCloseAction(uint32_t number);
    // Releases the journals before the current read journal (unless keep),
    // then closes every listed journal without action.
    void releaseJournals(bool keep);
    // Copies the journal's file to "<path>.bad".
    int saveCorruptJournal(uint32_t number);

    // ---- Journal list (recovery_mgr.cpp)
    // The listed journal of the LSN's journal number, or null.
    ReadJournal* findJournal(const KomLSN& lsn);
    ReadJournal* findJournalByNumber(uint32_t number);
    // 0 when listed; otherwise opened for processing and listed.
    int openJournalIfNeeded(uint32_t number);
    // Lists the journal without opening it (a journal the auditor is
    // creating); listed journals not open are opened at their first read.
    void listJournal(uint32_t number);
    // Lists journals first..end-1, opening those whose file exists in the
    // current journal directory. 3018 when one cannot be created.
    int openJournalRange(uint32_t first, uint32_t end);
    // Closes, destroys and unlists the journal; the close's result.
    int removeJournal(uint32_t number);
    // Take and give back the listed journal's own mutex (reader in use).
    void lockJournal(uint32_t number);
    void unlockJournal(uint32_t number);
    // True with the directory holding the journal (current or archive).
    bool locateJournalDirectory(uint32_t number, KelpTextString& directory);
    // Name and size of the listed journal of the LSN ("" and 0 when none).
    KelpTextString getJournalName(const KomLSN& lsn);
    uint64_t getJournalSize(const KomLSN& lsn);
    // The header's update time of the listed journal (opened when needed);
    // 0 when it is not listed or can't be opened.
    uint64_t getJournalUpdateTime(uint32_t number);
    // Journal numbers listed, in order (tests and reports).
    Vector<uint32_t> listedJournals();

    // ---- Live transactions (recovery_mgr.cpp)
    TransactionTable& getTransactions() { return _transactions; }
    // Snapshot for a checkpoint's transaction-information record; entries
    // allocated from zev::heap() (free with zev::heap().free); none when the
    // count is 0. 3018 when out of memory.
    int getTransactionList(uint32_t& count, TranInfoEntry*& entries);

    // ---- Reading audited data (recovery_read.cpp)
    // Images: the image readers read imageLength + ImageReadExtra bytes.
    // The object's before image at lsn; lsn becomes the record's next LSN.
    // image points into buffer, imageLength out is the image's length.
    int getAuditedObjectImage(KomLSN& lsn, uint64_t& tranId, uint32_t& imageLength,
                              DirectBuffer* buffer, const uint8_t*& image);
    // The record at lsn, read with length bytes.
    int getAuditedRecord(const KomLSN& lsn, uint32_t length, DirectBuffer* buffer,
                         AuditRecord*& record);
    // The first record of the transaction at or after lsn.
    int getNextAuditRecord(KomLSN& lsn, uint64_t tranId, uint32_t length, DirectBuffer* buffer,
                           AuditRecord*& record);
    // The next blob segment before image of the transaction from lsn.
    int getAuditedBlobSegment(KomLSN& lsn, uint64_t tranId, uint32_t& imageLength,
                              DirectBuffer* buffer, const uint8_t*& image);

    // ---- Database files (recovery_mgr.cpp)
    // The database's open file, reopened when marked for reopening.
    int getDbFile(uint32_t number, DbFile*& file);

    // ---- Error reports (recovery_errors.cpp); line identifies the site.
    bool hasFatalJournalError() const { return _fatalJournalError.load(); }
    void setFatalJournalError(bool on) { _fatalJournalError.store(on); }
    // lsn null: the current read journal.
    void fatalAuditError(int error, uint32_t offset, int line, const KomLSN* lsn = nullptr);
    void fatalAuditSequenceError(uint32_t offset, int line, const KomLSN* lsn = nullptr);
    // Returns 3097.
    int auditVersionError(int error, uint32_t offset, int line, const char* reason);
    // "REDO" when redo, else "UNDO"; filePath may be null.
    void recoveryError(bool redo, int error, const char* filePath, const AuditRecord* record);
    void wrongRecord(uint32_t offset, int line, const AuditRecord* record);
    void replayError(int error, uint32_t offset, const AuditRecord* record);
    // verifyImageChecksum wrapped for a recovery step: on failure also logs
    // the step's line and sets the fatal-journal-error flag.
    int checkJournalImage(const char* step, const uint8_t* image, uint32_t length);
    // Local time (100 ns) of the last recovery error's record; 0 when none.
    uint64_t getErrorTime() const { return _errorTime; }

    // The current read journal of a recovery pass (null outside one).
    ReadJournal* getCurrentJournal() const { return _currentJournal; }
    void setCurrentJournal(ReadJournal* journal);

    // ---- Redo and undo of update records (recovery_redo_undo.cpp)
    // Redo repeats one update or compensation record on the database files
    // (records of file 12 are ignored); undo backs one update record out for
    // the user's current transaction and journals the compensation, chained
    // to lsn, before the changed buffer is released at the compensation's
    // LSN. Both return 0 or the error, reported as a recovery error. An
    // identifier that must match and does not, an unknown subtype and an
    // update record of subtype 18 given to redo end the process.
    int _redo(const AuditRecord* record);
    int _undo(DbUser* user, const AuditRecord* record, const KomLSN& lsn, bool callback);
    // The object-record redo handlers; with a replaying transaction (null:
    // none) the buffers are also marked as updated by it.
    int _redoCreateObject(Transaction* tran, const AuditRecord* record);
    int _redoUpdateObject(Transaction* tran, const AuditRecord* record);
    int _redoDeltaObject(Transaction* tran, const AuditRecord* record);
    int _redoDeleteObject(Transaction* tran, const AuditRecord* record);

    // ---- Restart recovery and abort (restart_recovery.cpp)
    // What a recovery shows of its progress (optional): the operation's
    // text and the bar in percent.
    class KOS_EXPORT ProgressDialog {
    public:
        virtual ~ProgressDialog();
        virtual void setOperation(const char* text) = 0;
        virtual void setProgress(uint32_t percent) = 0;
        virtual void updateProgressBar(uint32_t step) = 0;
    };
    // Restart recovery after an unclean stop: redo from startLSN (in the
    // journal created at startCreateTime, 0: unchecked) to the end of the
    // journals, then back out the transactions still live, each ending in
    // an abort record. The auditor's writer is left open at the recovered
    // end. 0, 3014, 3097, 3125 as they are; any other failure 3113.
    int restartRecovery(ProgressDialog* progress, const KomLSN& startLSN, uint64_t startCreateTime,
                        uint32_t lastJournal, uint64_t lastUpdateTime);
    // The restart at the database's open, with the control file's recorded
    // start point (update rights and the journal directories taken first).
    // On success the recovered journal is closed at its end, for the
    // journal start to reopen, and recorded as the current journal; ids go
    // on above every transaction id met. A backup is refused (3023).
    int recoverAtOpen(bool onlineBackup, ProgressDialog* progress);
    // Backs out the user's current transaction along its undo chain, one
    // compensation record per undone change; runs on the user's thread.
    int abortTransaction(DbUser* user);
    // Registers restart recovery and the runtime abort on the database
    // (undone by the destructor of this manager).
    void registerRestartServices();
    int _redoUpdateRecord(const AuditRecord* record);
    int _reconstructTransactionTable(const KomLSN& startLSN);
    // 0, or 3125 after logging every journal missing from first to last.
    int _checkJournalsPresent(uint32_t first, uint32_t last);
    // Opens, checks (times not 0) and lists the journal as the current one.
    int _openJournal(uint32_t number, uint64_t createTime, uint64_t updateTime, bool nextJournal);
    // Opens and lists (at the front) the journals before the first listed
    // one down to number, each checked against its successor's header.
    int _loadPriorJournals(uint32_t number);
    // False (logged) when the journal's header names another number.
    bool _headerNamesJournal(ReadJournal* journal, uint32_t number);
    // The state a restart leaves (tests, the recovery driver).
    uint64_t getHighestTransactionId() const { return _highestTranId; }
    KomLSN getEndOfRedo() const { return _endOfRedo; }
    uint64_t getRecordsProcessed() const { return _recordsProcessed; }
    uint64_t getTransactionsBackedOut() const { return _backedOut; }
    uint64_t getTransactionsCommitted() const { return _committedCount; }
    uint64_t getTransactionsPreviouslyAborted() const { return _previouslyAborted; }

    // ---- Roll-forward and backup recovery (roll_forward.cpp)
    // Roll-forward from the start point (journal number, offset, the
    // journal's creation time, 0: unchecked). checkCloseRecord: a start
    // beyond the header must hold a database close record (3097 otherwise).
    // Criteria: a stop time (local; 3110 when earlier than the start
    // record), an end journal (toJournal; 0: the end of the last journal
    // present), undo suppressed. 0, 3051 (cancelled by the callback), 3097,
    // 3110, 3125, 3073, 3047, 3102, 3098 or the redo's and undo's errors.
    int rollForwardRecovery(uint32_t journalNumber, uint32_t startOffset, uint64_t createTime,
                            bool checkCloseRecord, RecoveryProgressCallback callback,
                            bool toDateTime, const DskTimeStamp& stopTime, bool toJournal,
                            uint32_t endJournal, bool undoSuppressed);
    // Roll-forward from a backup's checkpoint: the journals from the start
    // journal to the checkpoint journal present (3125), a checkpoint-begin
    // record at the checkpoint (secondary: any record; 3097 otherwise).
    int backupRecovery(ProgressDialog* progress, uint64_t createTime, uint32_t startJournal,
                       uint32_t startOffset, uint32_t checkpointJournal,
                       uint32_t checkpointOffset, RecoveryProgressCallback callback,
                       bool toDateTime, const DskTimeStamp& stopTime, bool toJournal,
                       uint32_t endJournal, bool undoSuppressed, bool secondary,
                       bool restartTime);
    // The pass on the journal the entry point opened (stopTime local).
    int _rollForward(uint32_t startOffset, RecoveryProgressCallback callback, bool toDateTime,
                     uint64_t stopTime, bool toJournal, uint32_t endJournal,
                     bool undoSuppressed, bool restartTime);
    // Replays one reorganisation record; tracker: a secondary's state block
    // (null for a roll-forward).
    int _redoReorg(DbUser* user, const AuditRecord* record, RecoveryProgressCallback callback,
                   ReorgTrackerState* tracker);
    // An embedded file's chunk ('C') or digest ('D') record: chunks are
    // written to "<target>.compressed", the digest expands it into the
    // target and checks its MD5 (3098 on a mismatch, the compressed file
    // kept).
    int _recreateEmbeddedFile(const AuditRecord* record);
    // Asks the callback to put a missing journal in place (0 when it opened,
    // 2 to stop here, 3051 cancelled, else the callback's answer).
    int _locateJournal(uint32_t number, uint64_t createTime, RecoveryProgressCallback callback);
    // The roll-forward at the database's open (the database's recovery
    // driver): the control file's start point, a backup checkpoint when the
    // copy was taken open, the recovered journal closed at its end for the
    // journal start to reopen.
    int rollForwardAtOpen(const RollForwardRequest& request);
    // Set by the last roll-forward: transactions left open (undo suppressed).
    bool hasUnresolvedTransactions() const { return _unresolvedTransactions; }
    // Set when auditing continued in a new journal after the roll-forward.
    bool hasContinuedInNewJournal() const { return _continuedInNewJournal; }
    uint32_t getJournalsProcessed() const { return _journalsProcessed; }

private:
    struct ListedJournal {
        uint32_t number = 0;
        ReadJournal* journal = nullptr;
    };
    // Under _logLock: index of the listed journal, or -1.
    int _indexOf(uint32_t number) const;
    ReadJournal* _createJournal(uint32_t number);
    int _listJournal(uint32_t number, bool open);
    // Opens a listed journal not yet open: in the directory that holds it.
    int _ensureOpen(ReadJournal* journal);
    static void _destroyJournal(ReadJournal* journal);
    // Close actions (journal_close_action.cpp). Under _logLock: takes the
    // first listed journal below limit out of the list once no reader holds
    // it (null at limit, or above it: above set).
    ReadJournal* _takeFirstJournal(uint32_t limit, bool& above);
    // Initialises the close action when not done yet and takes the
    // database's directories; false without a journal directory.
    bool _closeActionsReady();
    void _closeReleasedJournal(uint32_t number);
    void _disposeRecoveredJournal(uint32_t number);
    // The log texts that differ between a release and a disposal (null:
    // nothing logged); defined in journal_close_action.cpp.
    struct CloseActionTexts {
        const char* released;        // leave
        const char* copyFailed;      // copy
        const char* renameFailed;    // move on the same volume
        const char* renamed;
        const char* moveCopyFailed;  // move across volumes: the copy failed
        const char* notImplemented;  // start
        bool clearDestination;       // same-volume move deletes an existing archive file first
        bool copyThenRemove;         // uncompressed cross-volume move logs copy and removal apart
    };
    // Performs close action on journal number (current to archive directory).
    void _runCloseAction(uint32_t number, uint32_t action, const CloseActionTexts& texts);
    // Copies journal number from fromDirectory into the archive directory
    // (compressed: "db%.10lu.lo_"); verify reads the copy's header back.
    int _backupJournal(uint32_t number, const KelpTextString& fromDirectory, bool verify,
                       bool compressed);
    void _journalFileName(uint32_t number, KelpTextString& name) const;
    void _logJournalLine(const KomLSN* lsn);
    void _logRecord(const AuditRecord* record);

    Database& _database;
    CacheMgr* _cacheMgr;
    Auditor* _auditor;

    // Live transactions; freed with their file lists at destruction.
    TransactionTable _transactions;

    // The journal list, ascending by number, guarded by _logLock.
    ThreadMutex__ _logLock{"_logLock"};
    Vector<ListedJournal> _journals;
    // The current read journal of a recovery pass and its file name.
    ReadJournal* _currentJournal = nullptr;
    KelpTextString _currentJournalName;

    uint32_t _closeAction = 0;
    KelpTextString _currentDirectory;
    KelpTextString _archiveDirectory;
    bool _sameVolume = false;
    bool _closeActionInitialised = false;
    bool _removeRefused = false;
    bool _sameVolumeLogged = false;
    std::atomic<bool> _closeActionsInProgress{false};
    std::atomic<bool> _fatalJournalError{false};
    uint64_t _errorTime = 0;

    // ---- Redo and undo data (recovery_redo_undo.cpp)

    // ---- Restart recovery data (restart_recovery.cpp)
    // Restart recovery and the runtime abort as the database asks for them.
    class RestartServices : public DbRestartRecovery, public TransactionUndoService {
    public:
        explicit RestartServices(RecoveryMgr& manager) : _manager(manager) {}
        ~RestartServices() override;
        int restartRecovery(Database& database, bool onlineBackup) override;
        int undoTransaction(DbUser* user) override;

    private:
        RecoveryMgr& _manager;
    };
    int _redoPass(const KomLSN& startLSN, uint64_t createTime, uint32_t lastJournal,
                  uint64_t updateTime, uint32_t& lastValidOffset);
    int _undoPass(DbUser* user);
    int _redoRecord(const AuditRecord* record, uint32_t offset);
    int _redoControlRecord(const AuditRecord* record);
    void _tranInfoStep(const AuditRecord* record);
    int _redoMiscRecord(const AuditRecord* record);
    int _redoEmbeddedFile(const AuditRecord* record);
    bool _isEndOfAudit(const AuditRecord* record, uint32_t offset);
    int _checkSequenceException(uint32_t offset, uint32_t lastValidOffset);
    // Zeroes the current journal from `offset` to `end` (synced), so that
    // records left there after a torn one are never read as the stream;
    // the bytes cleared are first kept in a side file (_saveTornTail).
    int _fenceJournalTail(uint32_t offset, uint64_t end);
    // Copies the journal's written bytes from offset (up to end, lowered to
    // the last byte that is not zero) into "<journal>.tail.<offset>" beside
    // it, synced, and logs where. (restart_journal_end.cpp)
    int _saveTornTail(const char* path, uint32_t offset, uint64_t& end);

    // ---- The end of the redo range (restart_journal_end.cpp)
    // Where the record stream of the journals ends, found without writing.
    struct RedoEnd {
        KomLSN position;
        // 0 the end of the records; 3065, 3135, 3098 a damaged record
        // there; -1 a serial number discontinuity.
        int how = 0;
        bool trailer = false;
        uint64_t createTime = 0; // of the journal it ends in
        // The first valid record after the end (a later serial number), or
        // else a trailer naming the record at the end as the last one; 0
        // when there is neither: the damaged record ended before it.
        uint32_t nextRecord = 0;
    };
    // How a position the evidence gives proves a record at the end durable:
    // a durable record starts there; every record before it is durable
    // (a record boundary); every byte before it is durable (a record that
    // crosses it is not, so a valid record must start at or before it).
    enum class Durable { RecordAt, RecordsBefore, BytesBefore };
    // Walks the journals from startLSN as the redo pass reads them (the same
    // checks of presence, times, header numbers, sizes and sequence), but
    // reads only. 0, or the error the pass would stop with.
    int _findRedoEnd(const KomLSN& startLSN, uint64_t createTime, uint32_t lastJournal,
                     RedoEnd& end);
    // 0 when nothing on disk shows the stream durable beyond its end; else
    // logs the evidence as a fatal journal error and gives 3098. Evidence:
    // the control file's restart point, last checkpoint and recovered
    // journal end; the durable marks past the end; the double-write
    // batches' durable positions.
    int _checkRedoEnd(const RedoEnd& end, const ControlHeader& header);
    // True (logged) when `durable` (of a journal created at createTime; 0:
    // unchecked) proves the stream durable past its end.
    bool _durableBeyond(const RedoEnd& end, Durable kind, const KomLSN& durable,
                        uint64_t createTime, const char* source);
    // A journal closed after a restart recovery names the journal begun
    // after it in its header (not switched, no switch record): true with
    // that journal when it is there, created as named and linked back.
    bool _successorAfterRecovery(ReadJournal* journal, uint32_t& next, uint64_t& nextCreate);
    // The restart's result: 0, 3014, 3097, 3125 as they are; any other
    // failure logged with the restore advice and given as 3113.
    int _restartResult(int rc);
    // The torn-write batches written back and a new generation begun.
    int _restoreTornWrites();
    // The start of a recovery at the open: update rights, journal
    // directories, the journal writer; `header` is the control file's.
    // Nothing is written to the database's files.
    int _prepareAtOpen(ControlHeader& header);
    // Its end: after a pass that gave `rc` 0 the recovered files made clean,
    // ids above every id met; the writer closed at its end, and after a
    // restart (nextJournal) the next journal named for the journal start
    // (Auditor::closeJournalAfterRecovery), else the recovered journal
    // named current; then the recovery's journals let go.
    int _finishAtOpen(const ControlHeader& header, int rc, bool nextJournal);
    // The next record of a forward pass. `ended`: the stream ends at
    // `offset` (the logical end set; rc 0, or the sequence exception 3130,
    // or 3098 when a damaged record could not be fenced); else rc is the
    // read's (3130 after a fatal sequence error).
    int _readForwardInPass(ReadJournal* journal, ReadBufferPool* pool, AuditRecord*& record,
                           uint32_t offset, uint32_t validOffset, uint32_t physicalEnd,
                           bool& ended);
    int _switchReadJournal(ReadBufferPool* pool, uint32_t number);
    // The listed journal of the number, opened and listed when needed
    // (not made current); 0 or the open's error.
    int _readJournalFor(uint32_t number, ReadJournal*& journal);
    void _insertJournal(ReadJournal* journal, uint32_t number, bool front);
    ReadJournal* _listedJournal(uint32_t number);
    void _releaseRecoveryJournals();
    KomLSN _farthestBackOfTable() const;
    void _noteFirstError();
    void _showOperation(const char* text);
    void _showProgress(uint32_t percent);
    void _moveProgress(uint64_t done, uint64_t total, uint32_t& shown, uint32_t threshold);
    KomLSN _nextUndoLSN() const;

    RestartServices _restartServices{*this};
    ProgressDialog* _progress = nullptr;
    KomLSN _recoveryStartLSN;
    uint32_t _currentJournalNumber = 0;
    KomLSN _endOfRedo;
    uint32_t _logicalEnd = 0;
    uint64_t _lastSerialNumber = 0;
    uint64_t _lastTimestamp = 0;
    uint64_t _lastCommitTimestamp = 0;
    bool _commitSeen = false;
    uint64_t _highestTranId = 0;
    KomLSN _lastTranInfoLSN;
    bool _auditSwitchSeen = false;
    uint64_t _firstErrorTime = 0;
    uint64_t _recordsProcessed = 0;
    uint64_t _committedCount = 0;
    uint64_t _backedOut = 0;
    uint64_t _previouslyAborted = 0;
    // The embedded file being rebuilt from its chunk records.
    KelpTextString _embeddedPath;
    uint64_t _embeddedOffset = 0;
    // Transactions whose commit or abort the redo pass has met.
    std::unordered_set<uint64_t> _endedTransactions;

    // ---- Roll-forward data (roll_forward.cpp)
    bool _askProgress(RecoveryProgressCallback callback);
    void _setProgressText(char* field, const char* text);
    int _checkStopTime(ReadJournal* journal, uint32_t offset, uint64_t stopTime);
    int _readRecordAt(ReadJournal* journal, uint32_t offset, AuditRecord*& record,
                      ReadBufferPool*& pool);
    int _rollForwardRecord(DbUser* user, const AuditRecord* record,
                           RecoveryProgressCallback callback, bool& databaseClose);
    RecoveryProgressInfo _progressInfo;
    uint64_t _stopTime = 0;      // local; 0 without a stop time
    uint32_t _endJournal = 0;    // 0 without an end journal
    bool _undoSuppressed = false;
    bool _tranInfoSeen = false;
    bool _unresolvedTransactions = false;
    bool _continuedInNewJournal = false;
    uint32_t _journalsProcessed = 0;
    int _lastCommitBias = 0;
    // Reads ahead from a startReorg record: replay when an installFiles
    // record comes before the region ends; endMet when an endReorg did.
    int _establishReorgRegion(DbUser* user, const AuditRecord* start,
                              RecoveryProgressCallback callback, ReorgTrackerState* tracker,
                              bool& replay, bool& endMet);
    int _redoAddMaps(DbUser* user, const AuditRecord* record);
    // The reorganisation being replayed (the database's; null when none),
    // whether its records are passed over, the flag bytes of its start.
    ReorgMgr* _replayedReorg = nullptr;
    bool _reorgSkipped = false;
    uint8_t _reorgFlags[2] = {0, 0};
};

} // namespace zev
