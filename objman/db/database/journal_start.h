// Journal start: finds and validates the current and archive journal
// directories, takes update rights on the control file, reopens or replaces
// the current journal, sets an incomplete journal aside as "<name>.bad" and
// records the running journal in the control file.
//
// JournalStart holds the start's state (directories set, journalling
// started, auditing disabled at open, the pending next role) over the parts
// of the engine it drives; Database::setupJournalDirectories,
// startJournalling and startUtilityJournalling forward to the one attached
// with Database::setJournalStart.
//
// Contract:
// - The database, control file and auditor outlive the JournalStart; none
//   is owned. The control file is loaded (read-only) before a start.
// - The recovery manager is obtained from the engine (JournalStartEngine)
//   at the first start and given back to it (destroyRecoveryManager) when
//   the JournalStart is destroyed.
// - Runs inside the callers' locks (first sign-on: "DbUserTable"; access
//   mode change: "Checkpoint", the journal-switch lock, "TranStart",
//   "Tran"); the checkpoint of a start takes "Checkpoint" again, which the
//   holder may.
// - Paths that do not fit a field they are stored in (the control file's
//   journal directory, 260 characters) are refused (3045), never cut.
#pragma once

#include <cstdint>

#include "files/control_file.h"
#include "journal/journal_recovery_service.h"
#include "kelp_string.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"

namespace zev {

class Auditor;
class Database;

// The settings-store key under which the most-recently-used path lists of
// databases live ("RecentPaths61", "RecentJournalPaths").
constexpr const char* DatabasesSettingsKey = "SOFTWARE\\Kelp\\Databases";
// Moves path to the front of the list (any earlier entry of the same path
// is dropped; at most 30 entries kept). A path of more than 260 characters
// is refused (3045) and the list left as it is.
KOS_EXPORT int saveRecentPath(const char* listName, const char* path);

// What the journal start asks of the rest of the engine.
class KOS_EXPORT JournalStartEngine {
public:
    virtual ~JournalStartEngine();
    // The utilities' form creates the engine when not yet created.
    virtual int createEngine() { return 0; }
    // A new recovery manager (owned by the caller from then on); null when
    // out of memory.
    virtual JournalRecoveryService* createRecoveryManager(Database& database, Auditor& auditor);
    // Called by the journal start's destructor with what createRecoveryManager
    // gave (default: deletes it).
    virtual void destroyRecoveryManager(JournalRecoveryService* recovery);
};

class KOS_EXPORT JournalStart {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    // engine null: the defaults of JournalStartEngine.
    JournalStart(Database& database, ControlFile& controlFile, Auditor& auditor,
                 JournalStartEngine* engine = nullptr);
    ~JournalStart();
    JournalStart(const JournalStart&) = delete;
    JournalStart& operator=(const JournalStart&) = delete;

    // Resolves and validates the journal directories (3025, 3105), records
    // them and, with open set, hands the auditor its journal number and
    // settings, marks the directories set and gives the page cache the
    // journal position.
    int setupJournalDirectories(bool open);
    // Takes update rights (3028 reported as 1049) and starts journalling.
    // A failure leaves neither update rights nor journalling; 0 at once
    // while journalling runs. The start never replaces an existing journal
    // file: a switch whose next journal exists already fails with 3071.
    int startJournalling();
    // The utilities' form: rights, engine, directories, recovery manager.
    int startUtilityJournalling();

    // ---- State
    bool areJournalDirectoriesSet() const { return _directoriesSet; }
    bool isJournallingStarted() const { return _journallingStarted; }
    // Journalling ends with the database's close or a role handover.
    void setJournallingStopped() { _journallingStarted = false; }
    void setAuditingDisabledAtOpen(bool on) { _auditingDisabledAtOpen = on; }
    bool isAuditingDisabledAtOpen() const { return _auditingDisabledAtOpen; }
    // A pending change of role (DB_Primary: a secondary becoming primary).
    void setNextDatabaseRole(uint32_t role) { _nextDatabaseRole = role; }
    uint32_t getNextDatabaseRole() const { return _nextDatabaseRole; }
    // The engine version that last updated the database (read from the control file when journalling starts).
    const char* getLastUpdateVersion() const { return _lastUpdateVersion; }
    JournalRecoveryService* getRecoveryManager() const { return _recovery; }

private:
    int takeUpdateRights();
    int initialiseAuditor();
    int createRecoveryManager();
    int switchToNewJournal(bool linkOld);
    int manufactureDiscontinuityJournal();
    int checkJournalEnd(const KomLSN& recordedEnd);
    int setIncompleteJournalAside();
    int beginJournalAfterRecovery(const ControlHeader& header, bool& begun);
    int finishStart();
    ControlOpenCloseInfo openInfo();
    const char* currentJournalPath(KelpTextString& path) const;

    Database& _database;
    ControlFile& _controlFile;
    Auditor& _auditor;
    JournalStartEngine _defaultEngine;
    JournalStartEngine* _engine;
    JournalRecoveryService* _recovery = nullptr;
    bool _directoriesSet = false;
    bool _journallingStarted = false;
    bool _auditingDisabledAtOpen = false;
    uint32_t _nextDatabaseRole = 0;
    char _lastUpdateVersion[11] = {};
};

} // namespace zev
