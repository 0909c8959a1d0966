// RecoveryMgr: the database's journal catalogue (journal_catalogue.h) and
// the keeper of the transactions the journal shows as live. It redoes and
// undoes single update records and runs the recovery passes: restart
// recovery, the runtime abort and roll-forward, each an object of its own
// (recovery_passes.h) made for one run.
//
// Contract:
// - One RecoveryMgr per open persistent database, created with the engine
//   at open and destroyed at close. The database, cache manager and auditor
//   outlive it; none is owned (cache and auditor may be null in tools).
// - The catalogue's locks and rules hold (journal_catalogue.h).
#pragma once

#include <atomic>
#include <cstdint>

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
#include "recovery/journal_catalogue.h"
#include "recovery/roll_forward.h"
#include "synch.h"

class DirectBuffer;

namespace zev {

class Auditor;
class CacheMgr;
class Database;
class DbFile;
class ReadJournal;

// What a recovery pass counted and where it ended.
struct PassOutcome {
    uint64_t highestTranId = 0;
    KomLSN endOfRedo;
    uint64_t recordsProcessed = 0;
    uint64_t committed = 0;
    uint64_t backedOut = 0;
    uint64_t previouslyAborted = 0;
    bool unresolvedTransactions = false;
    bool continuedInNewJournal = false;
    uint32_t journalsProcessed = 0;
};

class KOS_EXPORT RecoveryMgr : public JournalCatalogue, public JournalRecoveryService {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    RecoveryMgr(Database& database, CacheMgr* cacheMgr, Auditor* auditor);
    // Frees every transaction, closes and frees every listed journal.
    ~RecoveryMgr() override;
    RecoveryMgr(const RecoveryMgr&) = delete;
    RecoveryMgr& operator=(const RecoveryMgr&) = delete;

    CacheMgr* getCacheMgr() const { return _cacheMgr; }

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

    // ---- Live transactions (recovery_mgr.cpp)
    TransactionTable& getTransactions() { return _transactions; }
    // Snapshot for a checkpoint's transaction-information record; entries
    // allocated from zev::heap() (free with zev::heap().free); none when the
    // count is 0. 3018 when out of memory.
    int getTransactionList(uint32_t& count, TranInfoEntry*& entries);

    // ---- Database files (recovery_mgr.cpp)
    // The database's open file, reopened when marked for reopening.
    int getDbFile(uint32_t number, DbFile*& file);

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

    // ---- The passes (recovery_passes.h): each run is an object of its own.
    // What a recovery shows of its progress (optional): the operation's
    // text and the bar in percent.
    class KOS_EXPORT ProgressDialog {
    public:
        virtual ~ProgressDialog();
        virtual void setOperation(const char* text) = 0;
        virtual void setProgress(uint32_t percent) = 0;
        virtual void updateProgressBar(uint32_t step) = 0;
    };
    // The restart at the database's open, with the control file's recorded
    // start point (update rights and the journal directories taken first):
    // redo to the end of the journals, then back out the transactions still
    // live, each ending in an abort record. On success the recovered
    // journal is closed at its end, for the journal start to reopen, and
    // recorded as the current journal; ids go on above every transaction id
    // met. A backup is refused (3023). 0, 3014, 3097, 3125 as they are; any
    // other failure of the passes 3113.
    int recoverAtOpen(bool onlineBackup, ProgressDialog* progress);
    // Backs out the user's current transaction along its undo chain, one
    // compensation record per undone change; runs on the user's thread.
    int abortTransaction(DbUser* user);
    // Registers restart recovery and the runtime abort on the database
    // (undone by the destructor of this manager).
    void registerRestartServices();
    // The roll-forward at the database's open (the database's recovery
    // driver): the control file's start point, a backup checkpoint when the
    // copy was taken open, the recovered journal closed at its end for the
    // journal start to reopen.
    int rollForwardAtOpen(const RollForwardRequest& request);

    // What the last restart or roll-forward counted (tests, the driver).
    const PassOutcome& getLastOutcome() const { return _lastOutcome; }
    uint64_t getHighestTransactionId() const { return _lastOutcome.highestTranId; }
    KomLSN getEndOfRedo() const { return _lastOutcome.endOfRedo; }
    uint64_t getRecordsProcessed() const { return _lastOutcome.recordsProcessed; }
    uint64_t getTransactionsBackedOut() const { return _lastOutcome.backedOut; }
    uint64_t getTransactionsCommitted() const { return _lastOutcome.committed; }
    uint64_t getTransactionsPreviouslyAborted() const { return _lastOutcome.previouslyAborted; }
    // Set by the last roll-forward: transactions left open (undo suppressed).
    bool hasUnresolvedTransactions() const { return _lastOutcome.unresolvedTransactions; }
    // Set when auditing continued in a new journal after the roll-forward.
    bool hasContinuedInNewJournal() const { return _lastOutcome.continuedInNewJournal; }
    uint32_t getJournalsProcessed() const { return _lastOutcome.journalsProcessed; }

private:
    CacheMgr* _cacheMgr;
    // Live transactions; freed with their file lists at destruction.
    TransactionTable _transactions;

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
    RestartServices _restartServices{*this};
    PassOutcome _lastOutcome;
};

} // namespace zev
