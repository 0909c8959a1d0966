// ctest-label: concurrency
// Opening and closing a real database: the engine's parts and the worker,
// the journal's records from open to close, the control file's open flag,
// restart recovery at open (refused without a recovery service, 3094 on a
// read-only database, 3040 after an unjournalled use), the system files'
// version check (3134), a second initialisation (3055), the statistics
// report, and the read-only and utility opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache/cache_mgr.h"
#include "journal/auditor.h"
#include "database/journal_start.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using opentest::CaptureLog;
using opentest::DatabaseDir;
using zev::ControlHeader;
using zev::Database;

// Marks the database as left open by a use of the mode and usage (as a
// crash would leave it).
void leaveOpen(const DatabaseDir& dir, uint16_t mode, uint16_t usage, bool onlineBackup = false) {
    zev::ControlFile control(dir.path.c_str());
    ASSERT_EQ(control.loadControlFile(), 0);
    ASSERT_EQ(control.openForUpdate(), 0);
    zev::ControlOpenCloseInfo info;
    info.mode = mode;
    info.usage = usage;
    ASSERT_EQ(control.writeHeaderAtOpenClose(true, info), 0);
    if (onlineBackup) {
        ASSERT_EQ(control.updateHeader(
                      [](ControlHeader& h) { h.setU8(ControlHeader::OffOnlineBackup, 1); }),
                  0);
    }
    ASSERT_EQ(control.closeControlFile(), 0);
}

class RecordingRecovery : public zev::DbRestartRecovery {
public:
    int restartRecovery(Database& db, bool onlineBackup) override {
        ++calls;
        lastOnlineBackup = onlineBackup;
        sawRecoveryFlag = db.isInRecovery();
        return result;
    }
    int calls = 0;
    bool lastOnlineBackup = false;
    bool sawRecoveryFlag = false;
    int result = 0;
};

class DatabaseOpenTest : public ::testing::Test {
protected:
    void SetUp() override { opentest::createDatabase(dir); }
    DatabaseDir dir;
};

TEST_F(DatabaseOpenTest, OpensWithItsEngineJournalsAndClosesCleanlyInOrder) {
    CaptureLog capture(dir.temp);
    uint32_t journal = 0;
    {
        Database db;
        db.getLog().setChainedLog(&capture.log);
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
        EXPECT_EQ(db.getState(), 1u);
        EXPECT_TRUE(db.isEngineCreated());
        EXPECT_TRUE(db.isWorkerRunning());
        ASSERT_NE(db.getAuditor(), nullptr);
        ASSERT_NE(db.getCacheMgr(), nullptr);
        EXPECT_EQ(db.getJournalService(), db.getAuditor());
        ASSERT_NE(db.getJournalStart(), nullptr);
        // Opening leaves the database read-only until its first update.
        EXPECT_FALSE(db.hasUpdateRights());
        EXPECT_FALSE(db.isAuditorOn());

        ASSERT_EQ(db.startJournalling(), 0);
        EXPECT_TRUE(db.hasUpdateRights());
        EXPECT_TRUE(db.isAuditorOn());
        EXPECT_EQ(dir.controlHeader().u32(ControlHeader::OffOpenFlag), 1u);
        journal = db.getAuditor()->getCurrentJournalNumber();

        ASSERT_EQ(db.finaliseDb(), 0);
        EXPECT_EQ(db.getState(), 3u);
        EXPECT_FALSE(db.isWorkerRunning());
        EXPECT_FALSE(db.getAuditor()->hasJournalWriter());
        // Closed already: nothing more to close.
        EXPECT_EQ(db.finaliseDb(), 3052);
    }
    std::string log = capture.text();
    EXPECT_NE(log.find("Database initialising with komdb version: 6.1.13.002"), std::string::npos);
    EXPECT_NE(log.find("BOT <Database Worker>"), std::string::npos);
    EXPECT_NE(log.find("EOT <Database Worker>"), std::string::npos);
    EXPECT_NE(log.find("Database closed successfully"), std::string::npos);
    // The worker ends before the close's checkpoint and its last line.
    EXPECT_LT(log.find("EOT <Database Worker>"), log.find("Database closed successfully"));

    // Open, the start's checkpoint, the close's checkpoint, the close record.
    std::vector<std::string> records = opentest::controlRecords(dir.currentJournal(journal));
    std::vector<std::string> tail(records.end() - std::min<size_t>(records.size(), 6),
                                  records.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"c1", "c7", "t1", "c7", "t1", "c2"}));

    ControlHeader header = dir.controlHeader();
    EXPECT_EQ(header.u32(ControlHeader::OffOpenFlag), 0u);
    // The close's checkpoint is the one the control file keeps.
    zev::KomLSN lastCheckpoint =
        opentest::lsnOfLast(dir.currentJournal(journal), zev::LOG_CONTROL, zev::CTL_CP_BEGIN);
    EXPECT_EQ(header.lsn(ControlHeader::OffLastCheckpoint), lastCheckpoint);
    EXPECT_EQ(header.lsn(ControlHeader::OffRestartRecovery), lastCheckpoint);
    // The current journal ends at the close record.
    zev::KomLSN closeRecord =
        opentest::lsnOfLast(dir.currentJournal(journal), zev::LOG_CONTROL, zev::CTL_DB_CLOSE);
    EXPECT_EQ(header.lsn(ControlHeader::OffCurrentJournal), closeRecord);

    // The next open finds it clean, takes the same journal up again, and
    // continues it.
    Database again;
    ASSERT_EQ(again.initialiseDb("test", dir.path.c_str(), 0), 0);
    ASSERT_EQ(again.startJournalling(), 0);
    EXPECT_EQ(again.getAuditor()->getCurrentJournalNumber(), journal);
    ASSERT_EQ(again.finaliseDb(), 0);
    records = opentest::controlRecords(dir.currentJournal(journal));
    EXPECT_EQ(std::count(records.begin(), records.end(), "c2"), 2);
}

TEST_F(DatabaseOpenTest, ASecondInitialisationAndACloseBeforeAnyAreRefused) {
    Database fresh;
    EXPECT_EQ(fresh.finaliseDb(), 3052);
    Database db;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
    EXPECT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 3055);
    EXPECT_EQ(db.getState(), 1u);
    EXPECT_EQ(db.finaliseDb(), 0);
}

TEST_F(DatabaseOpenTest, BadPathsAndMissingControlFilesFailTheOpen) {
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {dir.temp.file("nowhere"), 3019},
        {dir.temp.file("activity"), 3031}, // a directory without a control file
    };
    for (const Case& c : cases) {
        Database db;
        EXPECT_EQ(db.initialiseDb("x", c.path.c_str(), 0), c.error) << c.path;
        EXPECT_FALSE(db.isWorkerRunning());
    }
}

TEST(DatabaseOpenVersionTest, SystemFilesOfAnotherVersionFailTheOpenWith3134) {
    struct Case {
        uint32_t version;
        uint32_t file22;
        const char* line;
    } cases[] = {
        {0x6000D002, 0, "System file version error: _system version: 6.0.13.2"},
        {zev::EngineFileVersion, 0x6100C002, "sys22.bin is 6.1.12.2"},
    };
    for (const Case& c : cases) {
        DatabaseDir dir;
        opentest::createDatabase(dir, c.version, c.file22);
        CaptureLog capture(dir.temp);
        Database db;
        db.getLog().setChainedLog(&capture.log);
        EXPECT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 3134);
        EXPECT_NE(capture.text().find(c.line), std::string::npos) << capture.text();
    }
}

TEST_F(DatabaseOpenTest, AnUncleanCloseNeedsRestartRecovery) {
    // The engine's own restart recovery runs: this database was never
    // journalled, so the journal it needs is missing (3125).
    leaveOpen(dir, 0, 0);
    {
        CaptureLog capture(dir.temp);
        Database db;
        db.getLog().setChainedLog(&capture.log);
        EXPECT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 3125);
        EXPECT_NE(capture.text().find("Database restarted after system failure"),
                  std::string::npos);
        EXPECT_NE(capture.text().find("Required transaction journal missing"), std::string::npos);
        db.getLog().setChainedLog(nullptr);
    }
    // With one, it runs (marked as recovery) and the open goes on.
    {
        RecordingRecovery recovery;
        Database db;
        db.setRestartRecovery(&recovery);
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
        EXPECT_EQ(recovery.calls, 1);
        EXPECT_FALSE(recovery.lastOnlineBackup);
        EXPECT_TRUE(recovery.sawRecoveryFlag);
        EXPECT_FALSE(db.isInRecovery());
    }
    // An online backup is recovered as one; a failed recovery fails the open.
    leaveOpen(dir, 0, 0, true);
    {
        CaptureLog capture(dir.temp);
        RecordingRecovery recovery;
        recovery.result = 3113;
        Database db;
        db.getLog().setChainedLog(&capture.log);
        db.setRestartRecovery(&recovery);
        EXPECT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 3113);
        EXPECT_TRUE(recovery.lastOnlineBackup);
        EXPECT_NE(capture.text().find("<<WARNING>> - Opening an online backup"),
                  std::string::npos);
    }
}

TEST_F(DatabaseOpenTest, TheRecordedModeAndUsageDecideWhetherRecoveryIsNeeded) {
    struct Case {
        uint16_t mode;
        uint16_t usage;
        uint32_t flags;
        int error;
        int recoveries;
    } cases[] = {
        {0, 0, zev::DbOpenReadOnly, 3094, 0}, // update, opened read-only
        {0, 2, 0, 3040, 0},                  // no audit, shared mode
        {2, 2, 0, 0, 0},                     // no audit in reorg mode
        {0, 1, 0, 0, 0},                     // read only
        {1, 0, 0, 0, 1},                     // update, exclusive
    };
    for (const Case& c : cases) {
        leaveOpen(dir, c.mode, c.usage);
        RecordingRecovery recovery;
        Database db;
        db.setRestartRecovery(&recovery);
        EXPECT_EQ(db.initialiseDb("test", dir.path.c_str(), c.flags), c.error)
            << c.mode << "/" << c.usage;
        EXPECT_EQ(recovery.calls, c.recoveries) << c.mode << "/" << c.usage;
    }
}

TEST_F(DatabaseOpenTest, TheControlFilesRoleOverridesTheRoleAskedFor) {
    struct Case {
        uint8_t recorded;
        uint32_t flags;
        uint32_t role;
        const char* line;
    } cases[] = {
        {zev::DB_Secondary, 0, zev::DB_Secondary,
         "<<DISALLOWED>> Attempt to initialise an SDS secondary in a non-secondary role"},
        {zev::DB_Primary, 0, zev::DB_Primary,
         "<<WARNING>> Initialising an SDS primary database in a non-primary role"},
    };
    for (const Case& c : cases) {
        {
            zev::ControlFile control(dir.path.c_str());
            ASSERT_EQ(control.loadControlFile(), 0);
            ASSERT_EQ(control.openForUpdate(), 0);
            ASSERT_EQ(control.setDatabaseRole(c.recorded, 0), 0);
        }
        CaptureLog capture(dir.temp);
        Database db;
        db.getLog().setChainedLog(&capture.log);
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), c.flags), 0);
        EXPECT_EQ(db.getDatabaseRole(), c.role);
        EXPECT_NE(capture.text().find(c.line), std::string::npos);
        // A database with a role keeps its journals.
        EXPECT_TRUE(db.getConfig().archivalRecoveryEnabled);
        if (c.role == zev::DB_Secondary) {
            EXPECT_FALSE(db.getAuditor()->isEnabled());
            EXPECT_TRUE(db.getJournalStart()->isAuditingDisabledAtOpen());
        }
        EXPECT_EQ(db.finaliseDb(), 0);
    }
}

TEST(DatabaseOpenAllFilesTest, OpenAllFilesOnDbOpenOpensEveryAssignedFileUnderBorrowedRights) {
    DatabaseDir dir("OpenAllFilesOnDbOpen=true\n");
    opentest::createDatabase(dir);
    CaptureLog capture(dir.temp);
    Database db;
    db.getLog().setChainedLog(&capture.log);
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
    EXPECT_NE(capture.text().find("Opening all database files..."), std::string::npos);
    for (uint32_t n : {21u, 22u, 25u, 28u, 30u}) EXPECT_TRUE(db.isDbFileOpen(n)) << n;
    EXPECT_FALSE(db.isDbFileOpen(26));
    EXPECT_FALSE(db.hasUpdateRights());
    EXPECT_EQ(db.finaliseDb(), 0);

    // Read-only system and schema files: the setting is ignored.
    Database readOnly;
    ASSERT_EQ(readOnly.initialiseDb("test", dir.path.c_str(), zev::DbOpenSystemSchemaReadOnly), 0);
    EXPECT_FALSE(readOnly.isDbFileOpen(21));
    EXPECT_EQ(readOnly.finaliseDb(), 0);
}

TEST_F(DatabaseOpenTest, AReadOnlyOpenHasNoWorkerAndNoAuditor) {
    Database db;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), zev::DbOpenReadOnly), 0);
    EXPECT_TRUE(db.isEngineCreated());
    EXPECT_FALSE(db.isWorkerRunning());
    EXPECT_EQ(db.getAuditor(), nullptr);
    EXPECT_NE(db.getCacheMgr(), nullptr);
    EXPECT_EQ(db.startJournalling(), 3002);
    EXPECT_EQ(db.finaliseDb(), 0);
    EXPECT_EQ(dir.controlHeader().u32(ControlHeader::OffOpenFlag), 0u);
}

TEST_F(DatabaseOpenTest, AUtilityOpenCreatesTheEngineAtItsFirstUpdate) {
    Database db;
    ASSERT_EQ(db.utilityInitialise(dir.path.c_str(), 0), 0);
    EXPECT_EQ(db.getState(), 1u);
    EXPECT_TRUE(db.isUtilityOpen());
    EXPECT_FALSE(db.isEngineCreated());
    EXPECT_FALSE(db.isWorkerRunning());
    ASSERT_EQ(db.startUtilityJournalling(), 0);
    EXPECT_TRUE(db.isEngineCreated());
    EXPECT_TRUE(db.isWorkerRunning());
    EXPECT_TRUE(db.hasUpdateRights());
    EXPECT_EQ(db.finaliseDb(), 0);
    EXPECT_EQ(dir.controlHeader().u32(ControlHeader::OffOpenFlag), 0u);
}

TEST_F(DatabaseOpenTest, TheRestoreOpenHasAnAuditorAndEndsWithoutAControlFile) {
    Database db;
    EXPECT_EQ(db.finalisePostRestore(false), 3052);
    ASSERT_EQ(db.initialiseForRestore(dir.path.c_str(), 0), 0);
    EXPECT_NE(db.getAuditor(), nullptr);
    EXPECT_TRUE(db.getConfig().archivalRecoveryEnabled);
    EXPECT_GE(db.getFileTable().size(), 65536u);
    EXPECT_EQ(db.finalisePostRestore(false), 0);
    EXPECT_EQ(db.getState(), 3u);
}

TEST(DatabaseStatisticsTest, TheCloseWritesTheStatisticsReport) {
    DatabaseDir dir("PrintStatistics=true\n");
    opentest::createDatabase(dir);
    {
        Database db;
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
        ASSERT_EQ(db.startJournalling(), 0);
        ASSERT_EQ(db.openDbFileByNumber(21), 0);
        db.getStatistics().transactionsCommitted += 3;
        ASSERT_EQ(db.finaliseDb(), 0);
    }
    std::string path = dir.logs + "zev_statistics.log";
    if (!kelptest::fileExists(path)) path = dir.logs + "ZEV_statistics.log";
    ASSERT_TRUE(kelptest::fileExists(path));
    // The creation's close wrote a report too: the open's is the last.
    std::string report = kelptest::readFile(path);
    report = report.substr(report.rfind("ZEV version"));
    const char* lines[] = {"ZEV version 6.1.13.002",
                           "Database started on: ",
                           "Database closed on: ",
                           "Space Re-use enabled\tTrue",
                           "Committed transactions\t3",
                           "Cache statistics:",
                           "Check points\t2",
                           "Average time for a check point",
                           "I/O statistics:",
                           "[021] sys21",
                           "  totals:"};
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = report.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << report;
        at = found;
    }
    // Lines carry no header of the log's own.
    EXPECT_EQ(kelptest::readFile(path).rfind("ZEV version", 0), 0u);
}

TEST(DatabaseOpenTextTest, ReorgStatusTexts) {
    char buffer[32];
    EXPECT_STREQ(Database::reorgStatusText(0, buffer, sizeof buffer), "no reorg in progress");
    EXPECT_STREQ(Database::reorgStatusText(6, buffer, sizeof buffer), "await file validation");
    EXPECT_STREQ(Database::reorgStatusText(0x2a, buffer, sizeof buffer), "unknown(0x2a)");
}

} // namespace
