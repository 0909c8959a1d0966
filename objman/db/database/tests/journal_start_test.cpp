// The journal start on real control files and journal directories: the
// first start in the configured directory, a restart that reopens the same
// journal, an incomplete journal set aside as ".bad", a journal that already
// switched, a missing journal (a discontinuity journal on a primary), the
// start with auditing disabled, update rights held elsewhere (1049), a
// journal root that can't be made (3025), the same-volume banner and the
// list of recent journal paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/db_names.h"
#include "containers.h"
#include "database/database.h"
#include "file_services.h"
#include "files/control_file.h"
#include "journal/auditor.h"
#include "database/journal_start.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_file.h"
#include "kos_services.h"
#include "tests/support/journal_walk.h"
#include "xheap.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::IniEnvironment;
using zev::ControlFile;
using zev::ControlHeader;
using zev::KomLSN;

using kelptest::processLogText;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Lines of the process log written since it was made.
struct LogWatch {
    LogWatch() : before(processLogText().size()) {}
    std::string added() const {
        std::string text = processLogText();
        return text.size() > before ? text.substr(before) : std::string();
    }
    bool has(const std::string& part) const { return added().find(part) != std::string::npos; }
    size_t before;
};

// A journal's bytes after its header: reopening a journal marks its header.
std::string records(const std::string& path) { return kelptest::readFile(path).substr(128); }

std::string journalName(uint32_t number) {
    char text[64];
    zev::formatJournalFileName(number, text, false);
    return text;
}

// One process's view of the database: the database object, its control
// file, auditor and journal start.
struct Session {
    explicit Session(const std::string& path, uint32_t flags = 0, bool load = true) {
        EXPECT_EQ(db.initialiseConfig("test", path.c_str(), flags), 0);
        control = std::make_unique<ControlFile>(path.c_str(), &db.getLog());
        if (load) {
            EXPECT_EQ(control->loadControlFile(), 0);
        }
        audit = std::make_unique<zev::Auditor>(&db);
        db.setControlFile(control.get());
        EXPECT_EQ(db.initialiseJobQueue(), 0);
        db.setJournalService(audit.get());
        start = std::make_unique<zev::JournalStart>(db, *control, *audit);
        db.setJournalStart(start.get());
    }
    ~Session() {
        db.setJournalStart(nullptr);
        start.reset();
        audit.reset();
        db.setControlFile(nullptr);
        control.reset();
    }
    // The ordinary end: the close record and trailer, rights given back.
    void close() {
        if (audit->getWriteJournal() && audit->getWriteJournal()->isOpen()) {
            EXPECT_EQ(audit->closeJournal(false), 0);
        }
        if (control->hasUpdateMark()) {
            EXPECT_EQ(control->closeForUpdate(), 0);
        }
        if (control->isOpen()) {
            EXPECT_EQ(control->closeControlFile(), 0);
        }
    }
    ControlHeader header() { return control->getHeader(); }
    // Some records in the running journal, synced.
    void writeRecords(int count) {
        for (int i = 0; i < count; ++i) {
            uint64_t stamp = 0;
            audit->auditControl(0x100 + i, zev::CTL_TRAN_BEGIN, KomLSN(), 1, false, stamp,
                                nullptr);
        }
        audit->syncAll();
    }

    zev::Database db;
    std::unique_ptr<ControlFile> control;
    std::unique_ptr<zev::Auditor> audit;
    std::unique_ptr<zev::JournalStart> start;
};

class JournalStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        KOSFile::suppressDialogs();
        writeIni("");
        dbPath = dir.file("db") + "/";
        ASSERT_EQ(kosCreateDirectory(dbPath.c_str()), 0);
        createControlFile();
    }
    void writeIni(const std::string& extra) {
        IniEnvironment::writeIni("[PersistentDb]\nJournalMaxSize=1M\nJournalRootDirectory=" +
                                 dir.file("jroot") + "\n" + extra);
    }
    void createControlFile(uint8_t role = 0) {
        ControlFile control(dbPath.c_str());
        ASSERT_EQ(control.createControlFile(zev::ControlOpenCloseInfo()), 0);
        ASSERT_EQ(control.closeControlFile(), 0);
        ASSERT_EQ(control.loadControlFile(), 0);
        ASSERT_EQ(control.openForUpdate(), 0);
        ASSERT_EQ(control.writeHeaderAtOpenClose(false, zev::ControlOpenCloseInfo()), 0);
        if (role != 0) {
            ASSERT_EQ(control.setDatabaseRole(role, 0), 0);
        }
        ASSERT_EQ(control.closeControlFile(), 0);
    }
    // Changes the control file as another process would between runs.
    void editControl(const std::function<void(ControlFile&)>& change) {
        ControlFile control(dbPath.c_str());
        ASSERT_EQ(control.loadControlFile(), 0);
        ASSERT_EQ(control.openForUpdate(), 0);
        change(control);
        ASSERT_EQ(control.closeControlFile(), 0);
    }
    std::string current() const { return dir.file("jroot") + "/current/"; }
    std::string journal(uint32_t number) const { return current() + journalName(number); }
    // A first run: starts, writes some records, closes; the journal's number.
    uint32_t firstRun() {
        Session s(dbPath);
        EXPECT_EQ(s.db.startJournalling(), 0);
        s.writeRecords(5);
        uint32_t number = s.audit->getCurrentJournalNumber();
        s.close();
        return number;
    }

    kelptest::TempDir dir;
    std::string dbPath;
};

TEST_F(JournalStartTest, FirstStartMakesTheJournalInTheConfiguredDirectoryAndRecordsIt) {
    Session s(dbPath);
    LogWatch log;
    ASSERT_EQ(s.db.startJournalling(), 0);
    EXPECT_TRUE(s.start->isJournallingStarted());
    EXPECT_TRUE(s.start->areJournalDirectoriesSet());
    EXPECT_TRUE(s.db.hasUpdateRights());
    EXPECT_STREQ(s.db.getJournalDirectory(), current().c_str());

    // The control file names no journal yet (journal 1 is missing): the start
    // switches to the next one.
    const uint32_t number = s.audit->getCurrentJournalNumber();
    EXPECT_EQ(number, 2u);
    EXPECT_TRUE(kelptest::fileExists(journal(number)));
    EXPECT_TRUE(log.has("Switch to new journal: " + journal(number)));
    EXPECT_TRUE(log.has("Current journal: " + journal(number)));
    EXPECT_TRUE(log.has("successfully opened for update, last update komdb version: 6.1.13.002"));
    EXPECT_TRUE(log.has("<<WARNING>> Archival Recovery not enabled"));

    ControlHeader h = s.header();
    EXPECT_EQ(h.u32(ControlHeader::OffOpenFlag), 1u);
    EXPECT_EQ(h.lsn(ControlHeader::OffCurrentJournal).number, number);
    EXPECT_EQ(h.u64(ControlHeader::OffCurrentJournalCreateTime),
              s.audit->getWriteJournal()->getCreateTime());
    // The journal directory record (slot 1) holds the current directory.
    std::string slot1 = kelptest::readFile(dbPath + "_control.dat").substr(512 + 3, 260);
    EXPECT_STREQ(slot1.c_str(), current().c_str());

    // A second call while journalling runs changes nothing.
    EXPECT_EQ(s.db.startJournalling(), 0);
    EXPECT_EQ(s.audit->getCurrentJournalNumber(), number);
    s.close();

    // The journal begins with the database-open record, then the checkpoint.
    auto walk = journaltest::walkJournal(journal(number));
    ASSERT_GE(walk.records.size(), 2u);
    EXPECT_EQ(walk.records[0].record()->getType(), zev::LOG_CONTROL);
    EXPECT_EQ(walk.records[0].record()->getSubtype(), zev::CTL_DB_OPEN);
    EXPECT_EQ(walk.records[1].record()->getSubtype(), zev::CTL_CP_BEGIN);
    EXPECT_EQ(walk.end, journaltest::StreamEnd::Trailer);
}

TEST_F(JournalStartTest, RestartReopensTheRecordedJournalAndContinuesItsSerialNumbers) {
    const uint32_t number = firstRun();
    const auto before = journaltest::walkJournal(journal(number));
    ASSERT_FALSE(before.records.empty());
    const uint64_t lastSerial = before.records.back().record()->getSerialNumber();

    Session s(dbPath);
    LogWatch log;
    ASSERT_EQ(s.db.startJournalling(), 0);
    EXPECT_EQ(s.audit->getCurrentJournalNumber(), number);
    EXPECT_FALSE(log.has("Switch"));
    EXPECT_TRUE(log.has("Current journal: " + journal(number)));
    s.writeRecords(2);
    s.close();

    const auto after = journaltest::walkJournal(journal(number));
    ASSERT_GT(after.records.size(), before.records.size());
    for (size_t i = 0; i < before.records.size(); ++i)
        EXPECT_EQ(after.records[i].bytes, before.records[i].bytes) << i;
    const auto* reopened = after.records[before.records.size()].record();
    EXPECT_EQ(reopened->getSubtype(), zev::CTL_DB_OPEN);
    EXPECT_EQ(reopened->getSerialNumber(), lastSerial + 1);
    EXPECT_FALSE(kelptest::fileExists(journal(number + 1)));
}

// The journal is shorter than the control file says, or its end is damaged:
// it is renamed "<name>.bad" and the database continues in a new journal.
TEST_F(JournalStartTest, IncompleteJournalIsSetAsideAsBadAndANewJournalStarts) {
    struct Case {
        const char* name;
        bool damageTrailer; // else the control file records a later end
    };
    for (const Case& c : {Case{"recorded end beyond the journal", false},
                          Case{"trailer destroyed", true}}) {
        SCOPED_TRACE(c.name);
        const uint32_t number = firstRun();
        const auto walk = journaltest::walkJournal(journal(number));
        ASSERT_EQ(walk.end, journaltest::StreamEnd::Trailer);
        if (c.damageTrailer) {
            std::fstream f(journal(number), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(walk.endOffset);
            const char junk[16] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x',
                                   'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
            f.write(junk, sizeof junk);
        } else {
            editControl([&](ControlFile& control) {
                ControlHeader h = control.getHeader();
                ASSERT_EQ(control.setCurrentJournal(
                              KomLSN(number, walk.endOffset + 4096),
                              h.u64(ControlHeader::OffCurrentJournalCreateTime), 0),
                          0);
            });
        }
        const std::string damaged = records(journal(number));

        Session s(dbPath);
        LogWatch log;
        ASSERT_EQ(s.db.startJournalling(), 0);
        const uint32_t next = s.audit->getCurrentJournalNumber();
        EXPECT_EQ(next, number + 1);
        EXPECT_FALSE(kelptest::fileExists(journal(number)));
        ASSERT_TRUE(kelptest::fileExists(journal(number) + ".bad"));
        // The incomplete journal's records are kept as they were.
        EXPECT_TRUE(records(journal(number) + ".bad") == damaged);
        EXPECT_TRUE(log.has("[exception] switch to new journal: " + journal(next)));
        EXPECT_TRUE(log.has("Incomplete journal: " + journal(number) +
                            " saved as: " + journal(number) + ".bad"));
        EXPECT_EQ(s.header().lsn(ControlHeader::OffCurrentJournal).number, next);
        s.writeRecords(1);
        s.close();
        auto fresh = journaltest::walkJournal(journal(next));
        ASSERT_FALSE(fresh.records.empty());
        EXPECT_EQ(fresh.records[0].record()->getSubtype(), zev::CTL_DB_OPEN);
        EXPECT_EQ(fresh.end, journaltest::StreamEnd::Trailer);
    }
}

TEST_F(JournalStartTest, JournalThatAlreadySwitchedIsReplacedButAnExistingNextJournalIsKept) {
    // A run whose journal switched to the next one while the control file
    // still names the first.
    uint32_t number = 0;
    {
        Session s(dbPath);
        ASSERT_EQ(s.db.startJournalling(), 0);
        number = s.audit->getCurrentJournalNumber();
        s.writeRecords(3);
        ASSERT_EQ(s.audit->switchJournal(true, false, 0), 0);
        s.writeRecords(2);
        s.close();
    }
    ASSERT_EQ(journaltest::walkJournal(journal(number)).header.getFlags() &
                  zev::JournalFile::Switched,
              zev::JournalFile::Switched);
    const std::string old = records(journal(number));
    const std::string next = kelptest::readFile(journal(number + 1));

    // The next journal's file exists: the start refuses rather than write
    // over it, and gives the update rights back.
    {
        Session s(dbPath);
        EXPECT_EQ(s.db.startJournalling(), 3071);
        EXPECT_FALSE(s.start->isJournallingStarted());
        EXPECT_FALSE(s.db.hasUpdateRights());
        s.close();
    }
    EXPECT_TRUE(kelptest::readFile(journal(number + 1)) == next);
    EXPECT_TRUE(records(journal(number)) == old);

    // Without it, the start makes it anew and leaves the old journal alone.
    ASSERT_EQ(std::remove(journal(number + 1).c_str()), 0);
    Session s(dbPath);
    LogWatch log;
    ASSERT_EQ(s.db.startJournalling(), 0);
    EXPECT_EQ(s.audit->getCurrentJournalNumber(), number + 1);
    EXPECT_TRUE(log.has("<<WARNING>> current journal: " + journal(number) +
                        " has already switched"));
    EXPECT_TRUE(log.has("Switched to new journal: " + journal(number + 1)));
    s.close();
    EXPECT_TRUE(records(journal(number)) == old);
    auto fresh = journaltest::walkJournal(journal(number + 1));
    ASSERT_FALSE(fresh.records.empty());
    EXPECT_EQ(fresh.records[0].record()->getSubtype(), zev::CTL_DB_OPEN);
}

TEST_F(JournalStartTest, MissingJournalSwitchesOrOnAPrimaryGetsADiscontinuityJournal) {
    // No role: the next journal.
    {
        Session s(dbPath);
        LogWatch log;
        ASSERT_EQ(s.db.startJournalling(), 0);
        EXPECT_EQ(s.audit->getCurrentJournalNumber(), 2u);
        EXPECT_FALSE(kelptest::fileExists(journal(1)));
        EXPECT_FALSE(log.has("discontinutity"));
        s.close();
    }
    // A primary whose journal 7 is missing from the archive (and current)
    // directory: journal 7 is made as a discontinuity journal, then the
    // start switches to 8.
    editControl([](ControlFile& control) {
        ASSERT_EQ(control.setDatabaseRole(zev::DB_Primary, 0), 0);
        ASSERT_EQ(control.setCurrentJournal(KomLSN(7, 4096), 0, 0), 0);
    });
    Session s(dbPath, zev::DbOpenPrimary);
    LogWatch log;
    ASSERT_EQ(s.db.startJournalling(), 0);
    EXPECT_TRUE(log.has("<<WARNING>> Current write journal: " + journal(7) + " not found"));
    EXPECT_TRUE(log.has("<<WARNING>> Manufacturing a discontinutity journal"));
    EXPECT_TRUE(log.has("Switch to new journal: " + journal(8)));
    EXPECT_EQ(s.audit->getCurrentJournalNumber(), 8u);
    s.close();
    auto made = journaltest::walkJournal(journal(7));
    EXPECT_NE(made.header.getFlags() & zev::JournalFile::Discontinuity, 0);
    EXPECT_NE(made.header.getFlags() & zev::JournalFile::Switched, 0);
    EXPECT_EQ(made.header.getNextNumber(), 8u);
    EXPECT_TRUE(kelptest::fileExists(journal(8)));
}

TEST_F(JournalStartTest, AuditingDisabledAtOpenTakesRightsAndSetsTheOpenFlagWithoutAJournal) {
    Session s(dbPath);
    s.start->setAuditingDisabledAtOpen(true);
    ASSERT_EQ(s.db.startJournalling(), 0);
    EXPECT_TRUE(s.db.hasUpdateRights());
    EXPECT_EQ(s.header().u32(ControlHeader::OffOpenFlag), 1u);
    EXPECT_FALSE(s.start->areJournalDirectoriesSet());
    EXPECT_EQ(s.audit->getWriteJournal(), nullptr);
    EXPECT_FALSE(kelptest::fileExists(dir.file("jroot")));
    s.close();
}

TEST_F(JournalStartTest, FailedStartsLeaveNeitherRightsNorJournalling) {
    // Update rights held by another holder: 1049.
    {
        ControlFile other(dbPath.c_str());
        ASSERT_EQ(other.loadControlFile(), 0);
        ASSERT_EQ(other.openForUpdate(), 0);
        Session s(dbPath, 0, false);
        EXPECT_EQ(s.db.startJournalling(), 1049);
        EXPECT_FALSE(s.db.hasUpdateRights());
        EXPECT_FALSE(s.start->isJournallingStarted());
        EXPECT_FALSE(kelptest::fileExists(dir.file("jroot")));
        s.close();
        ASSERT_EQ(other.closeControlFile(), 0);
    }
    // A journal root below a plain file can't be made: 3025.
    kelptest::writeFile(dir.file("plain"), "x");
    writeIni("");
    IniEnvironment::writeIni("[PersistentDb]\nJournalMaxSize=1M\nJournalRootDirectory=" +
                             dir.file("plain") + "/jroot\n");
    {
        Session s(dbPath);
        LogWatch log;
        EXPECT_EQ(s.db.startJournalling(), 3025);
        EXPECT_TRUE(log.has("*** ERROR *** Journal directory: "));
        EXPECT_TRUE(log.has("is not valid on this machine"));
        EXPECT_FALSE(s.db.hasUpdateRights());
        EXPECT_FALSE(s.start->isJournallingStarted());
        EXPECT_EQ(s.header().u32(ControlHeader::OffOpenFlag), 0u);
        s.close();
    }
    // With a usable root the next start succeeds.
    writeIni("");
    Session s(dbPath);
    EXPECT_EQ(s.db.startJournalling(), 0);
    s.close();
}

TEST_F(JournalStartTest, SameVolumeBannerWarnsOfJournalLossOnlyWithArchivalRecovery) {
    const std::string loss = "A media or disk subsystem failure may result in loss";
    {
        Session s(dbPath);
        LogWatch log;
        ASSERT_EQ(s.db.setupJournalDirectories(true), 0);
        std::string text = log.added();
        EXPECT_EQ(countOf(text, std::string(96, '*')), 2u);
        EXPECT_NE(text.find("<<WARNING>> Journal directory is located on the same volume"),
                  std::string::npos);
        EXPECT_EQ(text.find(loss), std::string::npos);
        // Without archival recovery the archive directory is the current one.
        EXPECT_STREQ(s.db.getArchiveJournalDirectory(), current().c_str());
        s.close();
    }
    writeIni("EnableArchivalRecovery=true\n");
    Session s(dbPath);
    LogWatch log;
    ASSERT_EQ(s.db.setupJournalDirectories(true), 0);
    EXPECT_TRUE(log.has(loss));
    EXPECT_TRUE(log.has("Change Transaction Journal Volume"));
    const std::string archive = dir.file("jroot") + "/archive/";
    EXPECT_STREQ(s.db.getArchiveJournalDirectory(), archive.c_str());
    struct stat st{};
    EXPECT_EQ(::stat(archive.c_str(), &st), 0);
    s.close();
}

TEST_F(JournalStartTest, SecondaryFormDoesNotMarkTheDirectoriesSet) {
    Session s(dbPath);
    ASSERT_EQ(s.db.setupJournalDirectories(false), 0);
    EXPECT_FALSE(s.start->areJournalDirectoriesSet());
    EXPECT_STREQ(s.db.getJournalDirectory(), current().c_str());
    EXPECT_EQ(s.audit->getWriteJournal(), nullptr); // the auditor is not set up
    ASSERT_EQ(s.db.setupJournalDirectories(true), 0);
    EXPECT_TRUE(s.start->areJournalDirectoriesSet());
    EXPECT_NE(s.audit->getWriteJournal(), nullptr);
    s.close();
}

TEST_F(JournalStartTest, UtilityFormTakesRightsAndDirectoriesWithoutOpeningAJournal) {
    Session s(dbPath);
    ASSERT_EQ(s.db.startUtilityJournalling(), 0);
    EXPECT_TRUE(s.db.hasUpdateRights());
    EXPECT_TRUE(s.start->isJournallingStarted());
    EXPECT_TRUE(s.start->areJournalDirectoriesSet());
    EXPECT_NE(s.start->getRecoveryManager(), nullptr);
    EXPECT_FALSE(s.audit->getWriteJournal()->isOpen());
    s.close();
}

TEST(RecentPathsTest, NewestFirstWithoutDuplicatesAndNeverCut) {
    const std::string list = "RecentJournalPathsTest";
    auto load = [&] {
        Array<char, 10> entries;
        kosLoadMRU(entries, (std::string(zev::DatabasesSettingsKey) + "\\" + list).c_str());
        std::vector<std::string> out;
        for (uint32_t i = 0; i < entries.size(); ++i) {
            out.push_back(entries[i]);
            kosDefaultHeap.free(entries[i]);
        }
        return out;
    };
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(zev::saveRecentPath(list.c_str(), ("/j/" + std::to_string(i)).c_str()), 0);
    auto paths = load();
    ASSERT_EQ(paths.size(), 30u);
    EXPECT_EQ(paths.front(), "/j/31");
    EXPECT_EQ(paths.back(), "/j/2");
    ASSERT_EQ(zev::saveRecentPath(list.c_str(), "/j/20"), 0);
    paths = load();
    EXPECT_EQ(paths.size(), 30u);
    EXPECT_EQ(paths[0], "/j/20");
    EXPECT_EQ(paths[1], "/j/31");
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/j/20"), 1);
    EXPECT_EQ(zev::saveRecentPath(list.c_str(), ("/" + std::string(300, 'p')).c_str()), 3045);
    EXPECT_EQ(load(), paths);
}

} // namespace
