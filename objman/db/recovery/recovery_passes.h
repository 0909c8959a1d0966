// The recovery passes: restart recovery, roll-forward and backup recovery,
// and the runtime abort of one transaction. Each run is an object of its
// own that holds the run's state from its start to its end; the recovery
// manager makes one per run and keeps what the run counted (PassOutcome).
//
// Contract:
// - A pass runs on one thread and lives for one run; it owns its read
//   pools and the recovery user it makes, never the journals (the
//   manager's catalogue lists and owns them) nor the live transactions
//   (the manager's table, which outlives the pass: a roll-forward without
//   undo leaves transactions there).
// - The database, the cache and the auditor outlive the pass.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "journal/journal_records.h"
#include "kelp_string.h"
#include "kom_lsn.h"
#include "recovery/recovery_mgr.h"
#include "recovery/roll_forward.h"

namespace zev {

class Auditor;
class ControlHeader;
class Database;
class DbUser;
class ReadBufferPool;
class ReadJournal;
class ReorgMgr;
class Transaction;
class TransactionTable;

// The forward redo over the journals and the backward undo of the live
// transactions, shared by restart recovery and roll-forward.
class JournalPass {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    JournalPass(RecoveryMgr& manager, RecoveryMgr::ProgressDialog* progress);
    virtual ~JournalPass() = default;
    JournalPass(const JournalPass&) = delete;
    JournalPass& operator=(const JournalPass&) = delete;

    // What the run counted so far.
    PassOutcome outcome() const;

protected:
    // ---- The open (journal_pass.cpp)
    // The start of a recovery at the open: update rights, journal
    // directories, the journal writer; `header` is the control file's.
    // Nothing is written to the database's files.
    int _prepareAtOpen(ControlHeader& header);
    // The torn-write batches written back and a new generation begun.
    int _restoreTornWrites();
    // Its end: after a pass that gave `rc` 0 the recovered files made clean,
    // ids above every id met; the writer closed at its end, and after a
    // restart (nextJournal) the next journal named for the journal start
    // (Auditor::closeJournalAfterRecovery), else the recovered journal
    // named current; then the recovery's journals let go.
    int _finishAtOpen(const ControlHeader& header, int rc, bool nextJournal);

    // ---- Journal access (journal_pass.cpp)
    // 0, or 3125 after logging every journal missing from first to last.
    int _checkJournalsPresent(uint32_t first, uint32_t last);
    // Opens, checks (times not 0) and lists the journal as the current one.
    int _openJournal(uint32_t number, uint64_t createTime, uint64_t updateTime, bool nextJournal);
    // Opens and lists (at the front) the journals before the first listed
    // one down to number, each checked against its successor's header.
    int _loadPriorJournals(uint32_t number);
    // False (logged) when the journal's header names another number.
    bool _headerNamesJournal(ReadJournal* journal, uint32_t number);
    // A journal closed after a restart recovery names the journal begun
    // after it in its header (not switched, no switch record): true with
    // that journal when it is there, created as named and linked back.
    // (restart_journal_end.cpp)
    bool _successorAfterRecovery(ReadJournal* journal, uint32_t& next, uint64_t& nextCreate);
    // A journal and its create time (0: any).
    struct NextJournal {
        uint32_t number = 0;
        uint64_t createTime = 0;
    };
    // The journal a switched journal goes on in: its header's link, or
    // without the link the following number.
    NextJournal _switchTarget(ReadJournal* journal) const;
    int _switchReadJournal(ReadBufferPool* pool, uint32_t number);

    // ---- Reading forward (journal_pass.cpp)
    bool _isEndOfAudit(const AuditRecord* record, uint32_t offset);
    int _checkSequenceException(uint32_t offset, uint32_t lastValidOffset);
    // The next record of a forward pass. `ended`: the stream ends at
    // `offset` (the logical end set; rc 0, or the sequence exception 3130,
    // or 3098 when a damaged record could not be fenced); else rc is the
    // read's (3130 after a fatal sequence error).
    int _readForwardInPass(ReadJournal* journal, ReadBufferPool* pool, AuditRecord*& record,
                           uint32_t offset, uint32_t validOffset, uint32_t physicalEnd,
                           bool& ended);
    // Zeroes the current journal from `offset` to `end` (synced), so that
    // records left there after a torn one are never read as the stream;
    // the bytes cleared are first kept in a side file (_saveTornTail).
    int _fenceJournalTail(uint32_t offset, uint64_t end);
    // Copies the journal's written bytes from offset (up to end, lowered to
    // the last byte that is not zero) into "<journal>.tail.<offset>" beside
    // it, synced, and logs where. (restart_journal_end.cpp)
    int _saveTornTail(const char* path, uint32_t offset, uint64_t& end);

    // ---- Redo of records (journal_pass.cpp)
    int _redoUpdateRecord(const AuditRecord* record);
    int _redoControlRecord(const AuditRecord* record);
    void _tranInfoStep(const AuditRecord* record);
    int _redoMiscRecord(const AuditRecord* record);
    int _redoEmbeddedFile(const AuditRecord* record);
    int _reconstructTransactionTable(const KomLSN& startLSN);

    // ---- Undo (journal_pass.cpp)
    // Backs out the live transactions, newest record first.
    int _undoPass(DbUser* user);
    KomLSN _farthestBackOfTable() const;
    KomLSN _nextUndoLSN() const;

    // ---- Progress and errors (journal_pass.cpp)
    void _noteFirstError();
    void _showOperation(const char* text);
    void _showProgress(uint32_t percent);
    void _moveProgress(uint64_t done, uint64_t total, uint32_t& shown, uint32_t threshold);

    RecoveryMgr& _mgr;
    Database& _database;
    Auditor* _auditor;
    TransactionTable& _transactions; // the manager's live transactions

    RecoveryMgr::ProgressDialog* _progress;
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
    // The forward pass's read pool (the pass's own).
    ReadBufferPool* _pool = nullptr;
    // Roll-forward's results (a restart leaves them as they are).
    bool _unresolvedTransactions = false;
    bool _continuedInNewJournal = false;
    uint32_t _journalsProcessed = 0;
};

// Restart recovery after an unclean stop (restart_recovery.cpp,
// restart_journal_end.cpp).
class RestartPass : public JournalPass {
public:
    using JournalPass::JournalPass;

    // The restart at the database's open, with the control file's recorded
    // start point (see RecoveryMgr::recoverAtOpen).
    int recoverAtOpen(bool onlineBackup);

private:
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
    // What the redo pass reads: from startLSN (in the journal created at
    // createTime, 0: unchecked) to the end of lastJournal (its update time
    // checked unless 0).
    struct RedoRange {
        KomLSN start;
        uint64_t createTime = 0;
        uint32_t lastJournal = 0;
        uint64_t lastUpdateTime = 0;
    };

    // Redo from the range's start to the end of the journals, then back out
    // the transactions still live, each ending in an abort record. The
    // auditor's writer is left open at the recovered end. 0, 3014, 3097,
    // 3125 as they are; any other failure 3113.
    int _restart(const RedoRange& range);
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
    // The restart's result: 0, 3014, 3097, 3125 as they are; any other
    // failure logged with the restore advice and given as 3113.
    int _restartResult(int rc);

    // The redo pass and its steps.
    int _redoPass(const RedoRange& range, uint32_t& lastValidOffset);
    // A journal shorter than its header says: 0 to read it as it is, or
    // the pass's error.
    int _checkShortJournal(ReadJournal* journal, uint32_t physicalEnd, uint32_t lastJournal);
    // Redoes the records of the journal from offset to where its stream
    // ends (the logical end set): validOffset the last record redone,
    // atTrailer when the stream ended at a trailer.
    int _redoJournal(ReadJournal* journal, uint32_t offset, uint32_t physicalEnd,
                     uint32_t& validOffset, bool& atTrailer);
    int _redoRecord(const AuditRecord* record, uint32_t offset);
    void _logLastTimestamps(ReadJournal* journal);
    // Opens the journal the pass goes on in (made now when the crash came
    // inside the switch to it).
    int _openNextRedoJournal(const NextJournal& next, const RedoRange& range);

};

// Roll-forward and backup recovery (roll_forward.cpp).
class RollForwardPass : public JournalPass {
public:
    // Where a roll-forward starts and what it checks there.
    struct Start {
        uint32_t journal = 0;
        uint32_t offset = 0;
        uint64_t createTime = 0; // of the start journal; 0: unchecked
        // A copy of a closed database: a start beyond the header must hold
        // a database close record (3097 otherwise).
        bool checkCloseRecord = false;
        // A backup (backupRecovery): its checkpoint must hold a
        // checkpoint-begin record (a secondary's: any record).
        uint32_t checkpointJournal = 0;
        uint32_t checkpointOffset = 0;
        bool secondary = false;
        // A stop switch stays pending (no continuation in a new journal).
        bool restartTime = false;
    };

    RollForwardPass(RecoveryMgr& manager, const RollForwardRequest& criteria,
                    RecoveryMgr::ProgressDialog* progress);
    ~RollForwardPass() override;

    // The roll-forward at the database's open (see
    // RecoveryMgr::rollForwardAtOpen).
    int atOpen();
    // Roll-forward from the start point. Criteria: a stop time (local; 3110
    // when earlier than the start record), an end journal (0: the end of
    // the last journal present), undo suppressed. 0, 3051 (cancelled by the
    // callback), 3097, 3110, 3125, 3073, 3047, 3102, 3098 or the redo's
    // and undo's errors.
    int rollForwardRecovery(const Start& start);
    // Roll-forward from a backup's checkpoint: the journals from the start
    // journal to the checkpoint journal present (3125), a checkpoint-begin
    // record at the checkpoint (secondary: any record; 3097 otherwise).
    int backupRecovery(const Start& start);

    // Replays one reorganisation record; tracker: a secondary's state block
    // (null for a roll-forward).
    int redoReorg(DbUser* user, const AuditRecord* record, ReorgTrackerState* tracker);

private:
    struct ReorgScan;

    // ---- Start checks
    // The stop time taken as local time; false when it is not a time.
    bool _takeStopTime();
    int _checkStopTime(ReadJournal* journal, uint32_t offset);
    int _checkCloseRecord(uint32_t offset);
    int _checkBackupCheckpoint(const Start& start);
    int _readRecordAt(ReadJournal* journal, uint32_t offset, AuditRecord*& record,
                      ReadBufferPool*& pool);
    void _closeWriterAfterFailure();

    // ---- The pass on the journal the entry point opened, and its steps
    int _rollForward(uint32_t startOffset, bool restartTime);
    // One journal: its records from _offset (refused as a discontinuity
    // journal).
    int _rollJournal(ReadJournal* journal);
    int _rollRecords(ReadJournal* journal, uint32_t physicalEnd);
    int _endOfStream(ReadJournal* journal, const AuditRecord* record);
    int _rollForwardRecord(const AuditRecord* record);
    // The end of a journal and the move to the next; goOn when the pass
    // reads on.
    int _endOfJournal(bool& goOn);
    int _nextJournal(ReadJournal* journal, bool& goOn);
    int _nextJournalMissing(const NextJournal& next, uint32_t from, bool& goOn);
    // Backs a switch record out of the recovered end (kept in the journal).
    void _backOffSwitch();
    // The journal `from` current again.
    void _stayInJournal(uint32_t from);
    // What follows the last journal read: the writer at the recovered end,
    // the live transactions rebuilt and backed out, the report, auditing
    // continued (or, without undo, a checkpoint).
    int _finishPass(int rc, bool restartTime);
    int _reopenWriter();
    int _rebuildTransactionTable();
    int _undoAtStop();
    void _reportPass();
    int _continueAuditing(bool switchPending, bool restartTime);
    void _checkpointWithoutUndo();

    // ---- Progress
    bool _askProgress();
    bool _showJournalPercent(uint32_t spanStart, uint32_t physicalEnd, uint32_t& lastPercent);
    void _setProgressText(char* field, const char* text);
    // Asks the callback to put a missing journal in place (0 when it opened,
    // 2 to stop here, 3051 cancelled, else the callback's answer).
    int _locateJournal(uint32_t number, uint64_t createTime);

    // ---- Embedded files and reorganisations
    // An embedded file's chunk ('C') or digest ('D') record: chunks are
    // written to "<target>.compressed", the digest expands it into the
    // target and checks its MD5 (3098 on a mismatch, the compressed file
    // kept).
    int _recreateEmbeddedFile(const AuditRecord* record);
    // Reads ahead from a startReorg record: replay when an installFiles
    // record comes before the region ends; endMet when an endReorg did.
    int _establishReorgRegion(DbUser* user, const AuditRecord* start, ReorgTrackerState* tracker,
                              bool& replay, bool& endMet);
    int _scanReorgJournal(ReorgScan& scan, ReadJournal* journal, ReadBufferPool* pool,
                          uint32_t& offset);
    int _scanReorgRecord(ReorgScan& scan, const AuditRecord* record);
    int _openReorgScanJournal(uint32_t next, uint64_t nextCreate, ReadJournal*& journal,
                              ReadBufferPool*& pool);
    int _redoAddMaps(DbUser* user, const AuditRecord* record);

    // The criteria.
    RollForwardRequest _criteria;
    RecoveryProgressCallback _callback = nullptr;
    uint64_t _stopTime = 0;   // local; 0 without a stop time
    uint32_t _endJournal = 0; // 0 without an end journal
    bool _undoSuppressed = false;
    RecoveryProgressInfo _progressInfo;

    // Where the pass is.
    DbUser* _user = nullptr; // "Recovery", the pass's own
    uint32_t _offset = 0;
    uint32_t _validOffset = 0;       // the last record applied
    uint32_t _validBeforeSwitch = 0; // the one before a switch record
    uint32_t _switchOffset = 0;      // the switch record's own offset
    uint64_t _previousTimestamp = 0;
    bool _stoppedByCriteria = false; // the stop time was met
    bool _finished = false;          // no further journal is read
    bool _databaseClose = false;
    bool _tranInfoSeen = false;
    int _lastCommitBias = 0;
    // The reorganisation being replayed (the database's; null when none),
    // whether its records are passed over, the flag bytes of its start.
    ReorgMgr* _replayedReorg = nullptr;
    bool _reorgSkipped = false;
    uint8_t _reorgFlags[2] = {0, 0};
};

// The runtime abort of the user's current transaction: its undo chain
// walked backwards, one compensation per undone change (restart_recovery.cpp).
class TransactionAbort {
public:
    TransactionAbort(RecoveryMgr& manager, DbUser* user);
    ~TransactionAbort();
    TransactionAbort(const TransactionAbort&) = delete;
    TransactionAbort& operator=(const TransactionAbort&) = delete;

    int run();

private:
    // The read pool on the journal of lsn (listed, or opened and listed).
    int _moveToJournal(const KomLSN& lsn);
    // Undoes one record of the chain; next is where the chain goes on.
    int _undoRecord(const AuditRecord* record, KomLSN& next);

    RecoveryMgr& _mgr;
    DbUser* _user;
    Transaction* _tran;
    ReadBufferPool* _pool = nullptr;
    ReadJournal* _journal = nullptr;
    uint32_t _processed = 0;
};

} // namespace zev
