// Auditor: the database's journal auditor. Owns the current WriteJournal,
// builds every record kind and writes it, keeps each transaction's prior
// chain (last LSN) and undo-next chain, counts the bytes since the last
// checkpoint end, queues one size-triggered journal switch to "DBWorker",
// switches journals (taking over the spare ".empty.jnl$"), and ends the
// process when the journal cannot be written.
//
// Contract:
// - One Auditor per database (not owned by it); it reaches the engine only
//   through its EngineContext (log, diagnostics, journal directory, the
//   worker's queue). Register it as the engine's journal service
//   (Database::setJournalService) so the worker's switch and spare-journal
//   jobs reach it; it unregisters itself when destroyed.
// - Record writers may be called from any thread; a transaction's LSNs are
//   updated by the thread that owns the transaction.
// - Every failure to write, sync or flush the journal inside a record writer
//   or sync operation ends the process (fatalAuditError); none is returned.
// - Durability: a synced record is on stable storage when the call returns,
//   commits included, whatever the group commit time.
// - Lock order: "audit lock" is taken alone or before the writer's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/db_config.h"
#include "base/engine_context.h"
#include "journal/journal_service.h"
#include "journal/journal_records.h"
#include "journal/write_journal.h"
#include "kelp_string.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "synch.h"

class KOSRandomFile;

namespace zev {

class RecoveryMgr;
class Transaction;

// What the Auditor needs of the database beyond its worker: the control
// file records and the live-transaction list. Optional (null: nothing is
// recorded, no transactions are live); not owned.
class KOS_EXPORT AuditorDatabaseSide {
public:
    virtual ~AuditorDatabaseSide();
    // Current journal number, offset, last-update time, serial number.
    virtual int saveCurrentJournalInfo(uint32_t number, uint32_t offset, uint64_t updateTime,
                                       uint64_t serialNumber);
    // Journal number, offset of the close record, journal create time.
    virtual int saveJournalInfo(uint32_t number, uint32_t offset, uint64_t createTime);
    virtual int clearJournalTimestamp();
    // What closeJournalAfterRecovery records.
    struct RestartInfo {
        bool liveTransactions = false;
        KomLSN restartLSN;           // where the next restart starts
        uint64_t restartCreateTime = 0; // create time of its journal (0: unknown)
        KomLSN firstLSN;             // (recovered journal, 128)
        KomLSN endLSN;               // the recovered journal's end
        uint64_t createTime = 0;     // the recovered journal's create time
        uint64_t updateTime = 0;     // its last-update time
        uint64_t tranId = 0;         // the highest transaction id met
        uint64_t serialNumber = 0;   // the last serial number written
        KomLSN nextFirstLSN;         // (next journal, 128)
        uint64_t nextCreateTime = 0; // the create time the next journal gets
    };
    virtual int saveRestartInfo(const RestartInfo& info);
    // The close record's LSN.
    virtual void setCloseLSN(const KomLSN& lsn);
    // Makes the recovery manager list a journal.
    virtual void listJournal(uint32_t number);
    // The live transactions for a transaction-information record: fills at
    // most capacity entries and returns the count (> capacity: call again
    // with room for that many).
    virtual uint32_t liveTransactions(TranInfoEntry* entries, uint32_t capacity);
};

// The settings the database hands to Auditor::initialise.
struct AuditorSettings {
    uint32_t journalMaxSize = 0x4000000;
    uint32_t journalMinSize = 0;
    uint32_t switchPriority = 0; // ThreadPriority of the size switch job (0: Normal)
    int32_t groupCommitTime = -1;
    uint32_t writeBuffersLimit = 100;
    uint32_t writeBuffers = 4;
    uint32_t writeBlockSize = 0x10000;
    bool statistics = false;
    bool syncWaits = false;
    bool suppressWriteThrough = false;
};

// Called once a complete compensation record is in place (its image and
// the caller's context).
using CompensationCallback = void (*)(const AuditRecord* record, void* context);

// One update record to journal: the transaction it chains to (null: none),
// what it changes (subtype, kind, file and address), its data in up to two
// pieces, the prior length of what it replaces, its undo LSN and flags, and
// whether it is synced before the call returns.
struct UpdateAudit {
    Transaction* tran = nullptr;
    uint8_t subtype = 0;
    uint32_t kind = 0;
    uint16_t fileNumber = 0;
    uint64_t fileAddress = 0;
    const void* data1 = nullptr;
    uint32_t length1 = 0;
    const void* data2 = nullptr;
    uint32_t length2 = 0;
    uint32_t priorLength = 0;
    KomLSN undoLSN;
    uint8_t flags = 0;
    bool sync = false;
};

class KOS_EXPORT Auditor : public DbJournalService {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    static constexpr uint32_t MaxJournalNumber = 0x7FFFFFFF;
    // The number a switch from journal `number` goes to.
    static uint32_t nextJournalNumber(uint32_t number) {
        return number >= MaxJournalNumber ? 1 : number + 1;
    }
    static constexpr uint32_t MaxJournalOffset = 0xC0000000u;

    // context null: nothing is queued to a worker, the engine log is used.
    explicit Auditor(EngineContext* context);
    ~Auditor() override;
    Auditor(const Auditor&) = delete;
    Auditor& operator=(const Auditor&) = delete;

    void setDatabaseSide(AuditorDatabaseSide* side) { _side = side; }
    // Settings from the database's configuration (maximum and minimum size,
    // priorities, writer settings).
    static AuditorSettings settingsFrom(const DbConfig& config);

    // ---- Life cycle
    int initialise(uint32_t journalNumber, const AuditorSettings& settings);
    int openJournal(uint32_t number, bool create, bool existing);
    int createJournal(uint32_t number, uint64_t createTime);
    int restoreLoggingVars(uint64_t serialNumber);
    int setJournalEnd(uint64_t serialNumber, uint64_t timestamp, uint32_t endOfJournal,
                      uint32_t lastRecordOffset);
    void setTruncatedEof(uint32_t offset);
    void setEnabled(bool on) { _enabled.store(on, std::memory_order_release); }
    bool isEnabled() const { return _enabled.load(std::memory_order_acquire); }
    int closeJournal(bool abandon);
    // After a restart recovery: the recovered journal closed at its end,
    // naming the next journal in its header, and the restart position, the
    // recovered end and the next journal recorded through the database
    // side; the next open writes in the next journal. The restart position
    // is the recovery manager's farthest-back LSN while it has live
    // transactions, else the recovered journal's first position.
    int closeJournalAfterRecovery(RecoveryMgr* recovery, uint64_t tranId);
    // The journal begun after a restart recovery closed journal
    // prevNumber: made with the recorded create time, linked back to it,
    // serial numbers going on after serialNumber.
    int beginJournalAfterRecovery(uint32_t number, uint64_t createTime, uint32_t prevNumber,
                                  uint64_t prevCreateTime, uint64_t serialNumber);
    int createSpareJournal(int);
    int switchJournal(bool logAuditSwitch, bool truncate, uint64_t createTime);
    void checkJournalSwitch();
    int updateJournalTimestamp();
    int updateControlJournalInfo(uint32_t offset);

    // ---- Durability
    // Syncs (critical) through the last byte of the update record at lsn
    // with dataLength bytes of data, when that byte is not yet durable.
    void syncThrough(const KomLSN& lsn, uint32_t dataLength);
    // Syncs through an exact byte position.
    void syncThroughByte(const KomLSN& lastByte);
    void syncAll();
    void flushJournalTrailer();
    // The durable position (null LSN while no journal is open).
    KomLSN getDurableLSN() const;
    KomLSN getCurrentAddress() const;

    // ---- Checkpoints
    void isCheckpointDue(bool& due) const;
    bool isCheckpointDue() const {
        bool due;
        isCheckpointDue(due);
        return due;
    }
    bool requestCheckpoint();
    uint32_t getBytesSinceCheckpoint() const { return _bytesSinceCheckpoint.load(); }

    // ---- Record writers (this LSN returned through lsn where given)
    void auditUpdate(const UpdateAudit& update, KomLSN* lsn);
    void auditCompensation(Transaction* tran, const AuditRecord* undone, uint8_t subtype,
                           const void* data, uint32_t length, const KomLSN& priorLSN,
                           CompensationCallback callback, void* context, KomLSN* lsn);
    void auditIndexUpdate(Transaction* tran, uint32_t kind, uint16_t fileNumber,
                          uint64_t blockAddress, const void* data, uint32_t length, bool sync,
                          KomLSN* lsn);
    void auditIndexUpdateWithImage(Transaction* tran, uint32_t kind, uint16_t fileNumber,
                                   uint64_t blockAddress, const void* data, uint32_t length,
                                   const void* image, uint32_t imageLength, bool sync, KomLSN* lsn);
    void auditIndexKeyOp(Transaction* tran, uint32_t kind, uint16_t fileNumber,
                         uint64_t blockAddress, const void* data, uint32_t length,
                         const KomLSN& chainedLSN, bool request, bool sync, KomLSN* lsn);
    void auditIndexCompensation(Transaction* tran, const AuditRecord* undone, const void* data,
                                uint32_t length, KomLSN* lsn);
    void auditFileCreate(Transaction* tran, uint16_t fileNumber, const char* directory,
                         const char* fileName);
    void auditFileDelete(Transaction* tran, uint16_t fileNumber, const char* directory,
                         const char* fileName);
    void auditFileRename(Transaction* tran, uint16_t fileNumber, const char* oldDirectory,
                         const char* oldName, const char* newDirectory, const char* newName);
    void auditFileStatusChange(Transaction* tran, uint16_t fileNumber, uint32_t oldValue,
                               uint32_t newValue);
    void auditFileStateChange(Transaction* tran, uint16_t fileNumber, uint32_t oldValue,
                              uint32_t newValue);
    void auditUpgradeVersion(Transaction* tran, uint32_t oldValue, uint32_t newValue);
    void auditDescriptionTimestamp(Transaction* tran, uint64_t oldValue, uint64_t newValue);
    void auditControl(uint64_t tranId, uint8_t subtype, const KomLSN& priorLSN, uint32_t userNumber,
                      bool sync, uint64_t& timestamp, KomLSN* lsn);
    // Makes the control record written unsynced at "at" durable, as
    // auditControl's sync would: a commit joins the group commit.
    void syncControl(const KomLSN& at, uint8_t subtype);
    void auditDbClose();
    // Writes the transaction information record and syncs it.
    void auditTranInfo(bool checkpointEnd, uint32_t count, const TranInfoEntry* entries);
    // Writes it unsynced (for a writer holding the chains exclusively, which
    // syncs after letting go); gives the record's last byte.
    KomLSN writeTranInfo(bool checkpointEnd, uint32_t count, const TranInfoEntry* entries);

    // Keeps the transactions' chains and the record stream in step: a
    // record write for a transaction and the change it makes to that
    // transaction's positions or to the list of live transactions happen
    // under a shared hold; listing the live transactions into a transaction
    // information record takes the hold exclusively, so that record shows
    // exactly the records written before it. No sync is waited for inside
    // a hold. A null auditor holds nothing.
    class KOS_EXPORT ChainHold {
    public:
        ChainHold(Auditor* auditor, bool exclusive);
        ~ChainHold();
        ChainHold(const ChainHold&) = delete;
        ChainHold& operator=(const ChainHold&) = delete;

    private:
        Auditor* _auditor;
        bool _exclusive;
    };
    void auditDiscontinuity(uint8_t subtype);
    void auditSetVolatility(uint32_t volatility, uint16_t fileNumber, const char* fileName);
    void auditEmbeddedFile(KOSRandomFile* file, const char* fileName, const char* directory,
                           const uint8_t* digest, uint8_t* buffer, uint32_t size);
    void auditStartReorg(bool reorganise, bool restart, bool updating, uint32_t fileCount,
                         const ReorgFileEntry* entries);
    void auditAddMaps(uint32_t fileNumber, uint32_t classCount, const void* list,
                      uint32_t listLength);
    void auditReorgFiles();
    void auditInstallFiles(KomLSN* lsn);
    void auditSyncFile(uint32_t fileNumber, uint64_t logicalEof, KomLSN* lsn);
    void auditEndReorg(bool abort);
    void auditReorgTransition(uint8_t subtype, bool managed);
    void auditUserSign(uint32_t userNumber, const char* userName, bool signOn);
    void auditCauseEvent(uint64_t tranId, const DskObjectId& target, uint32_t eventType,
                         const void* data, uint32_t length);
    void auditChangeUser(uint32_t userNumber, const char* userName, uint32_t changerNumber,
                         const char* changerName);
    void auditChangePrimary(uint8_t takeoverKind, const char* primaryName);
    void auditStopTracking(uint32_t subrole, uint32_t reason, KomLSN* lsn);
    void auditRpsAction(uint64_t tranId, uint32_t action);
    void auditCustomData(uint8_t subtype, const char* firstName, const char* secondName,
                         const void* parameter, uint32_t length);
    void auditCallbackPayload(uint8_t subtype, uint32_t id, const char* payload);

    // Logs the FATAL lines and ends the process with a process dump.
    [[noreturn]] void fatalAuditError(const char* operation, int error, uint32_t offset, int line);

    // ---- Queries
    WriteJournal* getWriteJournal() const { return _pWriteJournal; }
    uint32_t getCurrentJournalNumber() const { return _currentJournalNumber.load(); }
    const char* getJournalFileName() const { return _journalFileName.c_string(); }
    uint32_t getJournalMaxSize() const { return _journalMaxSize; }
    uint32_t getJournalMinSize() const { return _journalMinSize; }
    bool isSwitchQueued() const { return _switchQueued.load(); }
    bool isCheckpointRequested() const { return _checkpointRequested.load(); }
    bool isDeltaLogging() const { return _deltaLogging; }

    // ---- DbJournalService (the database worker's jobs)
    bool hasJournalWriter() override;
    uint32_t currentJournalNumber() override { return getCurrentJournalNumber(); }
    uint64_t currentJournalSize() override;
    const char* currentJournalName() override { return getJournalFileName(); }
    int switchJournal(bool truncate) override;
    void createSpareJournal() override { createSpareJournal(0); }
    // Control record '7'; then, after the flush, the checkpoint end with the
    // live transactions (synced) and the journal position in the control file.
    void checkpointBegin() override;
    void checkpointEnd() override;

private:
    struct Piece {
        const void* data;
        uint32_t length;
    };
    // Writes one record: prefix (its header complete but for the writer's
    // fields) followed by up to two data chunks. Fatal on failure.
    KomLSN _writeRecord(const uint8_t* prefix, uint32_t prefixLength, const Piece& piece1,
                        const Piece& piece2, uint64_t& timestamp, bool sync, bool critical,
                        int line);
    void _sync(const KomLSN& lastByte, bool critical, int line);
    KomLSN _auditControl(uint64_t tranId, uint8_t subtype, const KomLSN& priorLSN,
                         uint32_t userNumber, bool sync, uint64_t& timestamp);
    KomLSN _auditDbClose();
    void _configureWriter(WriteJournal* writer, bool create);
    void _nameJournal(uint32_t number);
    void _updateChain(Transaction* tran, const KomLSN& lsn, uint8_t flags);
    void _writeTranInfoFromDatabase();
    void _writeTranInfo(bool checkpointEnd);
    KelpTextString _journalPath(const char* fileName) const;

    ThreadMutex__ _lock{"audit lock"};
    GroupLock2__ _chainLock{"AuditChains"};
    EngineContext* _pDatabase; // the engine's context (named for the owner)
    AuditorDatabaseSide* _side = nullptr;
    KelpTextString _journalFileName;
    WriteJournal* _pWriteJournal = nullptr;
    uint32_t _journalMaxSize = 0x4000000;
    uint32_t _journalMinSize = 0;
    std::atomic<uint32_t> _bytesSinceCheckpoint{0};
    std::atomic<uint32_t> _currentJournalNumber{1};
    int32_t _groupCommitTime = -1;
    uint32_t _writeBuffersLimit = 100;
    uint32_t _writeBuffers = 4;
    uint32_t _writeBlockSize = 0x10000;
    uint32_t _switchPriority = 0;
    bool _statistics = false;
    bool _syncWaits = false;
    std::atomic<bool> _checkpointRequested{false};
    std::atomic<bool> _switchQueued{false};
    std::atomic<bool> _enabled{false};
    bool _deltaLogging = true;
    bool _suppressWriteThrough = false;
};

} // namespace zev
