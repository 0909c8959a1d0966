// Journal close actions on real journal files in temporary directories:
// None, Remove, Copy, Move (one volume: rename; two volumes: copy and
// delete), compressed copies read back, release order, the primary's
// refusal of Remove, a reader holding a journal, and the disposal after a
// recovery against existing archive copies.
// ctest-label: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/db_msg_log.h"
#include "base/db_names.h"
#include "database/database.h"
#include "base/db_config.h"
#include "file_services.h"
#include "journal/read_journal.h"
#include "kelp_test_db_log.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_direct_file.h"
#include "recovery/recovery_mgr.h"
#include "tests/support/journal_test_image.h"

KELPTEST_OWN_INI_FILE();

namespace {

using zev::RecoveryMgr;

std::string journalName(uint32_t number, bool compressed = false) {
    char text[64];
    zev::formatJournalFileName(number, text, compressed);
    return text;
}

bool exists(const std::string& path) { return kelptest::fileExists(path); }

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

using CaptureLog = kelptest::DbLogCapture;

class CloseActionTest : public ::testing::Test {
protected:
    void SetUp() override { useDirectories(dir.path() + "/archive/"); }
    void TearDown() override {
        recovery.reset();
        db.getLog().setChainedLog(nullptr);
    }

    void useDirectories(const std::string& archiveDirectory) {
        current = dir.path() + "/current/";
        archive = archiveDirectory;
        ASSERT_EQ(kosCreateDirectory(current.c_str()), 0);
        ASSERT_EQ(kosCreateDirectory(archive.c_str()), 0);
        db.setJournalDirectories(current.c_str(), archive.c_str());
        db.getLog().setChainedLog(&capture.log);
        db.getConfigForUpdate().archivalRecoveryEnabled = true;
    }
    // Journal `number` in directory, with a few records; its create time
    // tells journals apart.
    journaltest::JournalImage writeJournal(uint32_t number, const std::string& directory,
                                           uint64_t createTime = 0) {
        journaltest::JournalImage image(false, number, number);
        zev::LogHeaderRecord header;
        std::memcpy(header.bytes, image.bytes.data(), zev::LogHeaderRecord::Size);
        header.setCreateTime(createTime ? createTime : 133000000000000000ull + number);
        header.storeChecksum();
        std::memcpy(image.bytes.data(), header.bytes, zev::LogHeaderRecord::Size);
        image.appendControl(zev::CTL_TRAN_BEGIN);
        image.appendUpdate(3000);
        image.appendControl(zev::CTL_TRAN_COMMIT);
        image.finish();
        image.write(directory + journalName(number));
        return image;
    }
    RecoveryMgr& manager(uint32_t action) {
        db.getConfigForUpdate().journalCloseAction = action;
        recovery = std::make_unique<RecoveryMgr>(db, nullptr, nullptr);
        EXPECT_EQ(recovery->initialiseCloseAction(), 0);
        return *recovery;
    }
    // Every record of image read back from the journal in directory
    // (expanded when only its compressed form is there).
    void expectSameRecords(const std::string& directory, uint32_t number,
                           const journaltest::JournalImage& image) {
        zev::ReadJournal reader(nullptr);
        ASSERT_EQ(reader.open(directory.c_str(), journalName(number).c_str(), 0), 0);
        DirectBuffer buffer;
        for (const auto& placed : image.records) {
            zev::AuditRecord* record = nullptr;
            ASSERT_EQ(reader.readRecord(&buffer, record, placed.offset, placed.length), 0);
            EXPECT_TRUE(image.same(placed, record));
        }
        reader.close();
    }

    kelptest::TempDir dir;
    CaptureLog capture{dir.file("database.log")};
    zev::Database db;
    std::string current;
    std::string archive;
    std::unique_ptr<RecoveryMgr> recovery;
};

TEST_F(CloseActionTest, EachActionLeavesTheJournalWhereItSays) {
    struct Case {
        uint32_t action;
        bool archival;
        bool inCurrent;
        bool inArchive;
        bool compressedInArchive;
        const char* line; // %s: the journal's name, %d: the archive path
    } cases[] = {
        {zev::CloseActionNone, true, true, false, false, "Journal %s released"},
        {zev::CloseActionRemove, true, false, false, false, "Journal %s removed"},
        {zev::CloseActionCopy, true, true, true, false, "Journal %s copied to %d"},
        {zev::CloseActionMove, true, false, true, false, "Journal %s renamed to %d"},
        {zev::CloseActionCopyAndCompress, true, true, false, true, "Journal %s copied to %d"},
        {zev::CloseActionMoveAndCompress, true, false, false, true, "Journal %s moved to %d"},
        {zev::CloseActionStart, true, true, false, false,
         "***Error (Not Implemented) - Start (job to process journal %s)"},
        {zev::CloseActionCopy, false, false, false, false, "Journal %s deleted"},
    };
    uint32_t number = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(zev::journalCloseActionName(c.action));
        SCOPED_TRACE(c.archival);
        db.getConfigForUpdate().archivalRecoveryEnabled = c.archival;
        const auto image = writeJournal(number, current);
        RecoveryMgr& m = manager(c.action);
        ASSERT_EQ(m.openJournalRange(number, number + 2), 0);
        m.releaseJournalsBefore(number + 1, false);

        EXPECT_EQ(exists(current + journalName(number)), c.inCurrent);
        EXPECT_EQ(exists(archive + journalName(number)), c.inArchive);
        EXPECT_EQ(exists(archive + journalName(number, true)), c.compressedInArchive);
        EXPECT_FALSE(exists(archive + journalName(number) + ".tmp"));
        EXPECT_FALSE(exists(archive + journalName(number, true) + ".tmp"));
        if (c.inArchive) expectSameRecords(archive, number, image);
        if (c.compressedInArchive) {
            expectSameRecords(archive, number, image);
            // The expansion's work file went with the reader.
            EXPECT_FALSE(exists(archive + journalName(number)));
        }
        std::string line = c.line;
        line.replace(line.find("%s"), 2, journalName(number));
        if (line.find("%d") != std::string::npos)
            line.replace(line.find("%d"), 2,
                         archive + journalName(number, false));
        EXPECT_EQ(countOf(capture.text(), line), 1u) << line;
        // The journal at the limit stays listed.
        auto listed = m.listedJournals();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0], number + 1);
        number += 2;
    }
}

TEST_F(CloseActionTest, ReleaseGoesInOrderUpToTheGivenJournal) {
    for (uint32_t n = 20; n <= 23; ++n)
        writeJournal(n, current);
    RecoveryMgr& m = manager(zev::CloseActionCopy);
    ASSERT_EQ(m.openJournalRange(20, 24), 0);
    m.releaseJournalsBefore(23, false);
    const std::string log = capture.text();
    size_t at20 = log.find("Journal " + journalName(20) + " copied");
    size_t at21 = log.find("Journal " + journalName(21) + " copied");
    size_t at22 = log.find("Journal " + journalName(22) + " copied");
    ASSERT_NE(at20, std::string::npos);
    ASSERT_NE(at21, std::string::npos);
    ASSERT_NE(at22, std::string::npos);
    EXPECT_LT(at20, at21);
    EXPECT_LT(at21, at22);
    EXPECT_EQ(log.find(journalName(23) + " copied"), std::string::npos);
    auto listed = m.listedJournals();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], 23u);
    EXPECT_FALSE(exists(archive + journalName(23)));

    // A release to a number below the first listed journal does nothing.
    m.releaseJournalsBefore(5, false);
    EXPECT_EQ(m.listedJournals().size(), 1u);
    EXPECT_TRUE(exists(current + journalName(23)));
}

TEST_F(CloseActionTest, RemoveOnAPrimaryBecomesNoneAndIsLoggedOnce) {
    db.setDatabaseRole(zev::DB_Primary);
    writeJournal(30, current);
    RecoveryMgr& m = manager(zev::CloseActionRemove);
    EXPECT_EQ(m.getCloseAction(), zev::CloseActionNone);
    EXPECT_EQ(m.initialise(), 0); // a second start
    const char* refusal =
        "JournalCloseAction=Remove is not suitable for a primary database, setting close action "
        "to None";
    EXPECT_EQ(countOf(capture.text(), refusal), 1u);
    ASSERT_EQ(m.openJournalRange(30, 32), 0);
    m.releaseJournalsBefore(31, false);
    EXPECT_TRUE(exists(current + journalName(30)));
    EXPECT_EQ(countOf(capture.text(), "Journal " + journalName(30) + " released"), 1u);
}

TEST_F(CloseActionTest, ActionNamesAndUnknownSettings) {
    const char* names[] = {"None", "Remove", "Copy", "Move", "CopyAndCompress", "MoveAndCompress",
                           "Start"};
    for (uint32_t v = 0; v < 7; ++v) {
        EXPECT_STREQ(zev::journalCloseActionName(v), names[v]);
        EXPECT_EQ(zev::journalCloseActionValue(names[v]), v);
    }
    EXPECT_STREQ(zev::journalCloseActionName(7), "InvalidAction");
    EXPECT_STREQ(zev::journalCloseActionName(0xFFFFFFFF), "InvalidAction");
    EXPECT_EQ(zev::journalCloseActionValue("mOvE"), uint32_t(zev::CloseActionMove));
    // A value that matches no name behaves as None.
    RecoveryMgr& m = manager(zev::CloseActionInvalid);
    EXPECT_EQ(m.getCloseAction(), zev::CloseActionNone);
}

TEST_F(CloseActionTest, MoveOnOneVolumeWaitsForTheReader) {
    writeJournal(40, current);
    RecoveryMgr& m = manager(zev::CloseActionMove);
    ASSERT_TRUE(m.isSameVolume());
    EXPECT_EQ(countOf(capture.text(), "Current and Archive Journal directories are located on "
                                      "same volume"),
              1u);
    ASSERT_EQ(m.openJournalRange(40, 42), 0);
    m.lockJournal(40);
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        started = true;
        m.releaseJournalsBefore(41, false);
        done = true;
    });
    while (!started.load())
        std::this_thread::yield();
    // While the reader holds it the journal stays in place and listed.
    EXPECT_TRUE(exists(current + journalName(40)));
    m.unlockJournal(40);
    releaser.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(exists(current + journalName(40)));
    EXPECT_TRUE(exists(archive + journalName(40)));
}

TEST_F(CloseActionTest, MoveAcrossVolumesCopiesThenDeletes) {
    kelptest::TempDir other; // maybe on the same volume: then use memory-backed storage
    std::string otherArchive = other.path() + "/archive/";
    if (kosGetDeviceNumber(other.path().c_str()) == kosGetDeviceNumber(dir.path().c_str())) {
        otherArchive = "/dev/shm/kelp-close-action-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                       std::to_string(reinterpret_cast<uintptr_t>(this)) + "/";
        if (kosCreateDirectory(otherArchive.c_str()) != 0 ||
            kosGetDeviceNumber(otherArchive.c_str()) == kosGetDeviceNumber(dir.path().c_str()))
            GTEST_SKIP() << "no second volume";
    }
    useDirectories(otherArchive);
    const auto image = writeJournal(50, current);
    RecoveryMgr& m = manager(zev::CloseActionMove);
    EXPECT_FALSE(m.isSameVolume());
    ASSERT_EQ(m.openJournalRange(50, 52), 0);
    m.releaseJournalsBefore(51, false);
    EXPECT_FALSE(exists(current + journalName(50)));
    ASSERT_TRUE(exists(archive + journalName(50)));
    expectSameRecords(archive, 50, image);
    const std::string log = capture.text();
    EXPECT_EQ(countOf(log, "Journal " + journalName(50) + " copied to " + archive + journalName(50)),
              1u);
    EXPECT_EQ(countOf(log, "Journal " + journalName(50) + " removed"), 1u);
    kosFileDelete((archive + journalName(50)).c_str());
    if (archive.rfind("/dev/shm/", 0) == 0) kosDeleteDirectory(archive.c_str());
}

TEST_F(CloseActionTest, FailedCopyLeavesTheJournalInPlace) {
    writeJournal(60, current);
    RecoveryMgr& m = manager(zev::CloseActionMove);
    // The archive directory vanished: the move across is refused.
    kosDeleteDirectory(archive.c_str());
    ASSERT_EQ(m.openJournalRange(60, 62), 0);
    m.releaseJournalsBefore(61, false);
    EXPECT_TRUE(exists(current + journalName(60)));
    EXPECT_EQ(countOf(capture.text(), "*** Error renaming journal " + journalName(60)), 1u);
}

TEST_F(CloseActionTest, DisposalAfterRecoverySkipsAnIdenticalArchiveCopy) {
    writeJournal(70, current);
    writeJournal(70, archive); // the same header: an earlier move's copy
    writeJournal(71, current, 111);
    writeJournal(71, archive, 222); // another journal under the same name
    RecoveryMgr& m = manager(zev::CloseActionMove);
    ASSERT_EQ(m.openJournalRange(70, 73), 0);
    m.applyJournalCloseAction(72);

    const std::string log = capture.text();
    EXPECT_EQ(countOf(log, "Archive Move skipped: " + archive + journalName(70) + " exists"), 1u);
    EXPECT_FALSE(exists(current + journalName(70)));
    EXPECT_TRUE(exists(archive + journalName(70)));

    EXPECT_EQ(countOf(log, "Inconsistent archive journal: " + archive + journalName(71) +
                               " saved as: " + archive + journalName(71) + ".old"),
              1u);
    EXPECT_TRUE(exists(archive + journalName(71) + ".old"));
    EXPECT_FALSE(exists(current + journalName(71)));
    EXPECT_EQ(countOf(log, "Journal " + journalName(71) + " moved to " + archive + journalName(71)),
              1u);
    zev::ReadJournal moved(nullptr);
    ASSERT_EQ(moved.open(archive.c_str(), journalName(71).c_str(), 0), 0);
    EXPECT_EQ(moved.getCreateTime(), 111u);
    moved.close();
    auto listed = m.listedJournals();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], 72u);
}

TEST_F(CloseActionTest, ReleaseOfEveryJournalAppliesNoAction) {
    writeJournal(80, current);
    writeJournal(81, current);
    RecoveryMgr& m = manager(zev::CloseActionRemove);
    ASSERT_EQ(m.openJournalRange(80, 82), 0);
    m.releaseJournals(false); // no current read journal: nothing released with an action
    EXPECT_EQ(m.listedJournals().size(), 0u);
    EXPECT_TRUE(exists(current + journalName(80)));
    EXPECT_TRUE(exists(current + journalName(81)));
}

TEST_F(CloseActionTest, VerifiedJournalsAreRemovedAndDamagedOnesKept) {
    db.getConfigForUpdate().verifyTransactionLog = true;
    writeJournal(100, current);
    auto damaged = writeJournal(101, current);
    // A flipped byte inside the update record, with valid records after it.
    damaged.bytes[damaged.records[1].offset + 200] ^= 0x40;
    damaged.write(current + journalName(101));
    writeJournal(102, current);
    RecoveryMgr& m = manager(zev::CloseActionRemove);
    ASSERT_EQ(m.openJournalRange(100, 103), 0);
    m.releaseJournalsBefore(102, false);
    const std::string log = capture.text();
    EXPECT_EQ(countOf(log, "Journal " + journalName(100) + " verified"), 1u);
    EXPECT_FALSE(exists(current + journalName(100)));
    EXPECT_EQ(countOf(log, "*** Error: verify of journal " + journalName(101) + " failed, see " +
                               current + "db0000000101.scan"),
              1u);
    EXPECT_TRUE(exists(current + journalName(101)));
    EXPECT_TRUE(exists(current + "db0000000101.scan"));
}

TEST_F(CloseActionTest, CorruptJournalIsSavedBeside) {
    writeJournal(90, current);
    RecoveryMgr& m = manager(zev::CloseActionNone);
    ASSERT_EQ(m.saveCorruptJournal(90), 0);
    EXPECT_EQ(kelptest::readFile(current + journalName(90) + ".bad"),
              kelptest::readFile(current + journalName(90)));
    EXPECT_EQ(countOf(capture.text(), "Corrupt journal " + current + journalName(90) +
                                          " saved as: " + current + journalName(90) + ".bad"),
              1u);
}

} // namespace
