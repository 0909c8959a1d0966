// JournalCatalogue: the journals a database reads back. It lists the read
// journals (opened at their first read, in the current or the archive
// directory), releases the journals the database no longer needs and applies
// the configured close action to each, reads audited records and images
// back out of them, and reports journal errors in fixed words.
//
// Contract:
// - One per open persistent database (the recovery manager is one). The
//   database and the auditor outlive it; neither is owned (the auditor may
//   be null in tools).
// - The list is guarded by "_logLock" (recursive); every lookup, insertion
//   and removal holds it. A listed journal's own mutex ("CloseAction") marks
//   it in use by a reader; moving or deleting its file waits for it.
// - Lock order: "_logLock" before a journal's own mutex, never the reverse
//   while blocking; the list mutex is not held while a primary database
//   applies a close action.
// - Paths: journal files are named only "db%.10lu.log" by number; close
//   actions write only inside the archive directory.
// - The catalogue owns every listed ReadJournal; the current read journal
//   of a recovery pass is one of them (or null).
#pragma once

#include <atomic>
#include <cstdint>

#include "containers.h"
#include "journal/journal_records.h"
#include "kelp_string.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "synch.h"

class DirectBuffer;

namespace zev {

class Auditor;
class Database;
class ReadJournal;

// "None", "Remove", "Copy", "Move", "CopyAndCompress", "MoveAndCompress",
// "Start"; "InvalidAction" for any other value.
KOS_EXPORT const char* journalCloseActionName(uint32_t action);

class KOS_EXPORT JournalCatalogue {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    // Extra bytes read past an image length by the image readers.
    static constexpr uint32_t ImageReadExtra = 135;

    JournalCatalogue(Database& database, Auditor* auditor);
    // Closes and frees every listed journal.
    virtual ~JournalCatalogue();
    JournalCatalogue(const JournalCatalogue&) = delete;
    JournalCatalogue& operator=(const JournalCatalogue&) = delete;

    Database& getDatabase() const { return _database; }
    Auditor* getAuditor() const { return _auditor; }

    // ---- Close actions (journal_close_action.cpp)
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

    // ---- Journal list (journal_catalogue.cpp)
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

    // ---- The recovery passes' journals (journal_catalogue.cpp)
    // Lists an opened journal (the catalogue owns it from here), kept in
    // ascending order; front: the caller expects it first.
    void insertJournal(ReadJournal* journal, uint32_t number, bool front);
    // The listed journal of the number (open or not), or null.
    ReadJournal* listedJournal(uint32_t number);
    // The first listed journal, or null.
    ReadJournal* firstListedJournal();
    // The listed journal of the number, opened and listed when needed
    // (not made current); 0 or the open's error (3125 for a missing file).
    int readJournalFor(uint32_t number, ReadJournal*& journal);
    // Opens a listed journal not yet open: in the directory that holds it.
    int ensureOpen(ReadJournal* journal);
    // Closes and unlists every journal (no close action).
    void releaseAllJournals();

    // The current read journal of a recovery pass (null outside one) and
    // its file name; the two-argument form names it by number (the name
    // even when journal is null) under the list mutex.
    ReadJournal* getCurrentJournal() const { return _currentJournal; }
    const KelpTextString& getCurrentJournalName() const { return _currentJournalName; }
    void setCurrentJournal(ReadJournal* journal);
    void setCurrentJournal(ReadJournal* journal, uint32_t number);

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

protected:
    Database& _database;
    Auditor* _auditor;

private:
    struct ListedJournal {
        uint32_t number = 0;
        ReadJournal* journal = nullptr;
    };
    // Under _logLock: index of the listed journal, or -1.
    int _indexOf(uint32_t number) const;
    ReadJournal* _createJournal(uint32_t number);
    int _listJournal(uint32_t number, bool open);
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
};

} // namespace zev
