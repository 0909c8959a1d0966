// ctest-label: concurrency
// Database users on a real database: slots, handles checked by slot and
// reference (3011), busy handles (3081), exclusive use (3026, 3072), the
// auditing-disabled sign-on (only for administrative users), sign-on and
// rename records, the call bracket's logging, quiet points.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "database/journal_start.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using opentest::DatabaseDir;
using zev::Database;
using zev::DbUser;

using opentest::CaptureLog;

// The event records (type 7) of a journal: sign-on/off as "+name"/"-name",
// renames as "name<old".
std::vector<std::string> userRecords(const std::string& journal) {
    std::vector<std::string> out;
    for (const journaltest::WalkedRecord& r : journaltest::walkJournal(journal).records) {
        const zev::AuditRecord* record = r.record();
        if (record->getType() != zev::LOG_EVENT) continue;
        const char* bytes = reinterpret_cast<const char*>(r.bytes.data());
        if (record->getSubtype() == zev::EVENT_USER_SIGN) {
            bool on = r.bytes[zev::UserSignOffset::SignOn] != 0;
            out.push_back(std::string(on ? "+" : "-") +
                          std::string(bytes + zev::UserSignOffset::Name).c_str());
        } else if (record->getSubtype() == zev::EVENT_CHANGE_USER) {
            out.push_back(std::string(bytes + zev::ChangeUserOffset::Name).c_str() +
                          std::string("<") +
                          std::string(bytes + zev::ChangeUserOffset::ChangerName).c_str());
        }
    }
    return out;
}

class DbUsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        opentest::createDatabase(dir);
        db.getLog().setChainedLog(&capture.log);
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
    }
    void TearDown() override {
        if (db.getState() == 1 || db.getState() == 2) db.finaliseDb();
        db.getLog().setChainedLog(nullptr);
    }
    DskHandle signOn(const char* name, uint16_t usage = zev::DbUsageUpdate, bool internal = false,
                     uint16_t mode = zev::DbModeShared) {
        DskHandle handle;
        EXPECT_EQ(db.signOn(handle, name, mode, usage, internal), 0) << name;
        return handle;
    }
    DbUser* user(const DskHandle& handle) { return db.getUserInSlot(handle.slot); }
    std::string journal() { return dir.currentJournal(db.getAuditor()->getCurrentJournalNumber()); }

    DatabaseDir dir;
    CaptureLog capture{dir.temp};
    Database db;
};

TEST_F(DbUsersTest, SlotsFollowSignOnOrderWithSlotZeroForInternalUsers) {
    DskHandle first = signOn("first", zev::DbUsageReadOnly);
    EXPECT_EQ(first.slot, 1);
    EXPECT_EQ(db.getState(), 2u);
    DskHandle internal = signOn("internal", zev::DbUsageReadOnly, true);
    EXPECT_EQ(internal.slot, 0);
    DskHandle second = signOn("second", zev::DbUsageReadOnly);
    EXPECT_EQ(second.slot, 2);
    EXPECT_EQ(db.getUserCount(), 2u);

    ASSERT_EQ(db.signOff(first), 0);
    EXPECT_EQ(db.getUserCount(), 1u);
    DskHandle third = signOn("third", zev::DbUsageReadOnly);
    EXPECT_EQ(third.slot, 1);
    EXPECT_STREQ(user(third)->getName(), "third");
    // A second internal user takes the first free slot, here a new one.
    DskHandle internal2 = signOn("internal2", zev::DbUsageReadOnly, true);
    EXPECT_EQ(internal2.slot, 3);
    EXPECT_EQ(db.getUserCount(), 2u);

    // Names are cut to 30 characters; an empty one becomes "<null>".
    DskHandle longName = signOn(std::string(45, 'n').c_str(), zev::DbUsageReadOnly);
    EXPECT_EQ(std::string(user(longName)->getName()), std::string(30, 'n'));
    DskHandle unnamed = signOn("", zev::DbUsageReadOnly);
    EXPECT_STREQ(user(unnamed)->getName(), "<null>");
}

TEST_F(DbUsersTest, HandlesAreCheckedBySlotAndReferenceBeforeTheUserIsTouched) {
    DskHandle a = signOn("a", zev::DbUsageReadOnly);
    DskHandle b = signOn("b", zev::DbUsageReadOnly);
    DbUser* entered = nullptr;

    struct Case {
        const char* what;
        DskHandle handle;
    };
    const Case cases[] = {
        {"no reference", DskHandle{a.slot, 0}},
        {"slot beyond the table", DskHandle{40, a.user}},
        {"another slot's reference", DskHandle{a.slot, b.user}},
        {"forged reference", DskHandle{b.slot, b.user + 1000}},
        {"free slot 0", DskHandle{0, a.user}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(db.enterUserCall(c.handle, entered), 3011);
        EXPECT_EQ(entered, nullptr);
        EXPECT_EQ(db.signOff(c.handle), 3011);
        EXPECT_EQ(db.changeUserName(nullptr, c.handle, "x"), 3011);
    }

    // A handle kept after its sign-off names nobody, even once the slot is
    // taken again.
    ASSERT_EQ(db.signOff(a), 0);
    EXPECT_EQ(db.enterUserCall(a, entered), 3011);
    DskHandle again = signOn("again", zev::DbUsageReadOnly);
    ASSERT_EQ(again.slot, a.slot);
    EXPECT_EQ(db.enterUserCall(a, entered), 3011);
    EXPECT_EQ(db.signOff(a), 3011);
    ASSERT_EQ(db.enterUserCall(again, entered), 0);
    EXPECT_STREQ(entered->getName(), "again");
    EXPECT_EQ(db.leaveUserCall(0, entered), 0);
}

TEST_F(DbUsersTest, ABusyHandleIsRefusedUntilItsCallEnds) {
    DskHandle a = signOn("busy", zev::DbUsageReadOnly);
    DbUser* entered = nullptr;
    ASSERT_EQ(db.enterUserCall(a, entered), 0);
    DbUser* second = nullptr;
    EXPECT_EQ(db.enterUserCall(a, second), 3081);
    EXPECT_EQ(db.signOff(a), 3081);
    EXPECT_EQ(capture.count("Can't sign off user: [1] <busy> - has active database operation"),
              1u);

    // The result is kept; quiet results are not logged, others are.
    EXPECT_EQ(db.leaveUserCall(3049, entered), 3049);
    EXPECT_EQ(entered->getLastResult(), 3049);
    EXPECT_EQ(capture.count("encountered database error"), 0u);
    ASSERT_EQ(db.enterUserCall(a, entered), 0);
    EXPECT_EQ(db.leaveUserCall(3026, entered), 3026);
    EXPECT_EQ(capture.count("<busy> encountered database error (3026)"), 1u);
    EXPECT_EQ(db.signOff(a), 0);
}

TEST_F(DbUsersTest, ExclusiveUseKeepsOtherOrdinaryUsersOut) {
    DskHandle a = signOn("a", zev::DbUsageReadOnly);
    DskHandle internal = signOn("internal", zev::DbUsageReadOnly, true);
    DskHandle b = signOn("b", zev::DbUsageReadOnly);
    DbUser* ua = user(a);

    // Another ordinary user is signed on: 3026.
    EXPECT_EQ(db.setAccessMode(ua, zev::DbModeExclusive, zev::DbUsageReadOnly), 3026);
    ASSERT_EQ(db.signOff(b), 0);
    // Only an internal user besides: granted.
    ASSERT_EQ(db.setAccessMode(ua, zev::DbModeExclusive, zev::DbUsageReadOnly), 0);
    EXPECT_EQ(db.getAccessMode(), zev::DbModeExclusive);
    EXPECT_EQ(db.getExclusiveUser(), ua);
    EXPECT_NE(capture.count("Database mode changed from Shared to Exclusive"), 0u);

    // Others: sign-on 3026, calls 3072; the holder's own calls go through.
    DskHandle refused;
    EXPECT_EQ(db.signOn(refused, "c", zev::DbModeShared, zev::DbUsageReadOnly, false), 3026);
    DbUser* entered = nullptr;
    EXPECT_EQ(db.enterUserCall(internal, entered), 3072);
    ASSERT_EQ(db.enterUserCall(a, entered), 0);
    db.leaveUserCall(0, entered);

    // The holder's sign-off gives the mode up.
    ASSERT_EQ(db.signOff(a), 0);
    EXPECT_EQ(db.getAccessMode(), zev::DbModeShared);
    EXPECT_EQ(db.getExclusiveUser(), nullptr);
    DskHandle c = signOn("c", zev::DbUsageReadOnly);
    EXPECT_EQ(c.slot, 1);
}

TEST_F(DbUsersTest, OnlyAnAdministrativeSignOnOpensWithoutAuditing) {
    // An ordinary user may not turn journalling off for the database.
    DskHandle refused;
    EXPECT_EQ(db.signOn(refused, "ordinary", zev::DbModeShared, zev::DbUsageNoAudit, false), 3080);
    EXPECT_EQ(db.getState(), 1u);
    EXPECT_FALSE(db.isAuditingDisabled());

    DskHandle admin = signOn("admin", zev::DbUsageNoAudit, true);
    EXPECT_TRUE(db.isAuditingDisabled());
    EXPECT_EQ(db.getAccessUsage(), zev::DbUsageNoAudit);
    EXPECT_EQ(user(admin)->getAccessUsage(), zev::DbUsageNoAudit);
    EXPECT_FALSE(db.isAuditorOn());
    DskHandle later = signOn("later", zev::DbUsageUpdate);
    ASSERT_EQ(db.signOff(later), 0);
    EXPECT_EQ(capture.count("<<WARNING>> Database initialised with auditing disabled"), 1u);
    EXPECT_EQ(capture.count("<<WARNING>> Crash recovery not possible"), 1u);
    // The asterisk lines: runs of exactly 55.
    std::string all = capture.text();
    size_t runs = 0;
    for (size_t at = all.find('*'); at != std::string::npos; at = all.find('*', at)) {
        size_t end = all.find_first_not_of('*', at);
        if (end == std::string::npos) end = all.size();
        runs += end - at == 55;
        at = end;
    }
    EXPECT_EQ(runs, 2u);

    // Nothing of these users reached the journal.
    uint32_t number = db.getAuditor()->getCurrentJournalNumber();
    ASSERT_EQ(db.finaliseDb(), 0);
    EXPECT_TRUE(userRecords(dir.currentJournal(number)).empty());
}

TEST_F(DbUsersTest, SignOnSignOffAndRenameAreJournalledForOrdinaryUsers) {
    DskHandle a = signOn("alice");
    signOn("system", zev::DbUsageUpdate, true);
    DskHandle b = signOn("bob");
    EXPECT_TRUE(db.isAuditorOn());
    ASSERT_EQ(db.changeUserName(user(b), a, "alicia"), 0);
    EXPECT_STREQ(user(a)->getName(), "alicia");
    ASSERT_EQ(db.signOff(a), 0);
    std::string path = journal();
    ASSERT_EQ(db.finaliseDb(), 0);
    // The close signs bob off; the internal user is never journalled.
    EXPECT_EQ(userRecords(path),
              (std::vector<std::string>{"+alice", "+bob", "alicia<alice", "-alicia", "-bob"}));
}

TEST_F(DbUsersTest, WaitForQuietPointTimesOutWhileATransactionIsActive) {
    DskHandle a = signOn("a");
    DbUser* ua = user(a);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(ua, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(ua), 0);
    EXPECT_EQ(db.getActiveTransactionCount(), 1);
    EXPECT_EQ(db.waitForQuietPoint(0), 3077);
    EXPECT_EQ(db.waitForQuietPoint(20), 3077);
    EXPECT_EQ(capture.count("WaitForQuietpoint: exceeded maximum time to wait for a quiet point"),
              1u);
    ASSERT_EQ(db.commitTransaction(ua), 0);
    EXPECT_EQ(db.waitForQuietPoint(0), 0);
}

bool cancelAtOnce(const zev::QuietPointStatus&, void* calls) {
    ++*static_cast<int*>(calls);
    return false;
}

TEST_F(DbUsersTest, ACancelledQuietPointGivesUpTranStart) {
    DskHandle a = signOn("a");
    DbUser* ua = user(a);
    int calls = 0;
    EXPECT_EQ(db.beginQuietPoint(cancelAtOnce, &calls, "test"), 3051);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(capture.count("<<begin database quietpoint cancelled>>"), 1u);
    // "TranStart" is free: another thread begins a physical transaction.
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(ua, false, id), 0);
    int result = -1;
    std::thread other([&] { result = db.beginPhysicalTransaction(ua); });
    other.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(db.commitTransaction(ua), 0);
}

bool countPasses(const zev::QuietPointStatus& status, void* passes) {
    static_cast<std::vector<std::string>*>(passes)->push_back(status.detail);
    return true;
}

TEST_F(DbUsersTest, AQuietPointWaitsForActiveTransactionsAndHoldsNewOnesBack) {
    DskHandle a = signOn("a");
    DskHandle b = signOn("b");
    DbUser* ua = user(a);
    DbUser* ub = user(b);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(ua, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(ua), 0);

    // The quiet point is begun and ended on its own thread (it holds
    // "TranStart" in between).
    std::vector<std::string> passes;
    std::atomic<int> quiet{-1};
    std::atomic<bool> release{false};
    std::thread quieter([&] {
        quiet = db.beginQuietPoint(countPasses, &passes, "backup");
        if (quiet.load() != 0) return;
        while (!release.load())
            std::this_thread::yield();
        db.endQuietPoint();
    });
    // The quiet point is waiting for a's transaction.
    for (int i = 0; i < 20000 && capture.count("WaitForQuietpoint: waiting") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(capture.count("WaitForQuietpoint: waiting"), 0u);
    EXPECT_EQ(quiet.load(), -1);
    ASSERT_EQ(db.commitTransaction(ua), 0);
    for (int i = 0; i < 20000 && quiet.load() == -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(quiet.load(), 0);
    ASSERT_FALSE(passes.empty());
    EXPECT_EQ(passes[0], "wait 1, active transactions = 1");
    EXPECT_EQ(capture.count("<<backup quietpoint achieved>>"), 1u);

    // While it holds, b's physical begin waits; the end lets it through.
    ASSERT_EQ(db.beginTransaction(ub, false, id), 0);
    std::atomic<bool> begun{false};
    std::thread blocked([&] {
        EXPECT_EQ(db.beginPhysicalTransaction(ub), 0);
        begun = true;
    });
    for (int i = 0; i < 50; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(begun.load());
    EXPECT_EQ(db.getActiveTransactionCount(), 0);
    release = true;
    quieter.join();
    blocked.join();
    EXPECT_TRUE(begun.load());
    EXPECT_EQ(db.getActiveTransactionCount(), 1);
    EXPECT_EQ(db.commitTransaction(ub), 0);
}

TEST_F(DbUsersTest, ModeChangesWaitForAQuietPointAndRefuseWhileOthersAreInTransactions) {
    db.getConfigForUpdate().maxWaitForQuietPoint = 0;
    DskHandle admin = signOn("admin", zev::DbUsageUpdate, true);
    DskHandle a = signOn("a");
    DbUser* ua = user(a);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(ua, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(ua), 0);
    // Turning auditing off needs a quiet point: none within 0 seconds.
    EXPECT_EQ(db.setAccessMode(user(admin), zev::DbModeShared, zev::DbUsageNoAudit), 3077);
    // An ordinary user may not turn it off at all.
    EXPECT_EQ(db.setAccessMode(ua, zev::DbModeShared, zev::DbUsageNoAudit), 3080);
    ASSERT_EQ(db.commitTransaction(ua), 0);
    // In a transaction without a physical part: quiet, but 3017.
    ASSERT_EQ(db.beginTransaction(ua, false, id), 0);
    EXPECT_EQ(db.setAccessMode(user(admin), zev::DbModeShared, zev::DbUsageNoAudit), 3017);
    ASSERT_EQ(db.commitTransaction(ua), 0);
    EXPECT_EQ(db.getAccessUsage(), zev::DbUsageUpdate);
}

} // namespace

namespace {

TEST_F(DbUsersTest, ArchiveModeQuiescesTheDatabaseUntilItsUserLeavesIt) {
    DskHandle a = signOn("archiver");
    DskHandle b = signOn("other");
    DbUser* ua = user(a);
    DbUser* ub = user(b);
    ASSERT_TRUE(db.hasUpdateRights());
    ASSERT_EQ(db.setAccessMode(ua, zev::DbModeArchive, zev::DbUsageUpdate), 0);
    EXPECT_EQ(db.getAccessMode(), zev::DbModeArchive);
    EXPECT_EQ(db.getArchiveUser(), ua);
    // Quiesced: clean on disk, update rights given up.
    EXPECT_FALSE(db.hasUpdateRights());
    EXPECT_EQ(dir.controlHeader().u32(zev::ControlHeader::OffOpenFlag), 0u);
    EXPECT_NE(capture.count("Database mode change - updates are now disallowed"), 0u);
    EXPECT_NE(capture.count("Database mode changed from Shared to Archive"), 0u);

    // Nobody else updates or changes the mode meanwhile.
    uint64_t id = 0;
    EXPECT_EQ(db.beginTransaction(ub, false, id), 3079);
    EXPECT_EQ(db.setAccessMode(ub, zev::DbModeShared, zev::DbUsageUpdate), 3079);

    // The archive user's return to the default mode takes the rights back.
    ASSERT_EQ(db.setAccessMode(ua, zev::DbModeDefault, zev::DbUsageUpdate), 0);
    EXPECT_EQ(db.getAccessMode(), zev::DbModeShared);
    EXPECT_EQ(db.getArchiveUser(), nullptr);
    EXPECT_TRUE(db.hasUpdateRights());
    EXPECT_EQ(dir.controlHeader().u32(zev::ControlHeader::OffOpenFlag), 1u);
    EXPECT_NE(capture.count("Database mode change - updates are now allowed"), 0u);
    ASSERT_EQ(db.beginTransaction(ub, false, id), 0);
    ASSERT_EQ(db.commitTransaction(ub), 0);

    // Signing off in archive mode gives the mode up the same way.
    ASSERT_EQ(db.setAccessMode(ua, zev::DbModeArchive, zev::DbUsageUpdate), 0);
    ASSERT_EQ(db.signOff(a), 0);
    EXPECT_EQ(db.getAccessMode(), zev::DbModeShared);
    EXPECT_TRUE(db.hasUpdateRights());
    ASSERT_EQ(db.beginTransaction(ub, false, id), 0);
    ASSERT_EQ(db.commitTransaction(ub), 0);
}

} // namespace

namespace {

TEST(DbUtilityOpenTest, AUtilityOpensRawAfterAnUncleanCloseAndJournalsOtherwise) {
    DatabaseDir dir;
    opentest::createDatabase(dir);
    {
        // Left open by an updating use.
        zev::ControlFile control(dir.path.c_str());
        ASSERT_EQ(control.loadControlFile(), 0);
        ASSERT_EQ(control.openForUpdate(), 0);
        zev::ControlOpenCloseInfo info;
        info.usage = zev::DbUsageUpdate;
        ASSERT_EQ(control.writeHeaderAtOpenClose(true, info), 0);
        ASSERT_EQ(control.closeControlFile(), 0);
    }
    {
        Database db;
        ASSERT_EQ(db.utilityInitialise(dir.path.c_str(), 0), 0);
        DskHandle handle;
        EXPECT_EQ(db.utilityOpen(handle, zev::DbModeShared, zev::DbUsageUpdate, false), 3094);
        EXPECT_EQ(db.getState(), 1u);
        ASSERT_EQ(db.utilityOpen(handle, zev::DbModeShared, zev::DbUsageUpdate, true), 0);
        EXPECT_EQ(db.getState(), 2u);
        EXPECT_EQ(handle.slot, 1);
        EXPECT_STREQ(db.getUserInSlot(1)->getName(), "DbUtility");
        // Raw: no journal.
        EXPECT_FALSE(db.isAuditorOn());
        ASSERT_EQ(db.signOff(handle), 0);
        ASSERT_EQ(db.finaliseDb(), 0);
    }
    {
        // Cleaned up by hand: the next utility open journals.
        zev::ControlFile control(dir.path.c_str());
        ASSERT_EQ(control.loadControlFile(), 0);
        ASSERT_EQ(control.openForUpdate(), 0);
        ASSERT_EQ(control.writeHeaderAtOpenClose(false, zev::ControlOpenCloseInfo()), 0);
        ASSERT_EQ(control.closeControlFile(), 0);
    }
    Database db;
    ASSERT_EQ(db.utilityInitialise(dir.path.c_str(), 0), 0);
    DskHandle handle;
    ASSERT_EQ(db.utilityOpen(handle, zev::DbModeShared, zev::DbUsageUpdate, false), 0);
    EXPECT_TRUE(db.isAuditorOn());
    EXPECT_TRUE(db.hasUpdateRights());
    EXPECT_EQ(db.getAccessUsage(), zev::DbUsageUpdate);
    ASSERT_EQ(db.finaliseDb(), 0);
}

TEST_F(DbUsersTest, AnOutOfDiskResultAbortsTheCallersTransaction) {
    DskHandle a = signOn("full");
    DbUser* entered = nullptr;
    ASSERT_EQ(db.enterUserCall(a, entered), 0);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(entered, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(entered), 0);
    EXPECT_EQ(db.leaveUserCall(3033, entered), 3033);
    EXPECT_FALSE(entered->isInTransaction());
    EXPECT_EQ(db.getActiveTransactionCount(), 0);
    EXPECT_EQ(capture.count("<full> encounterered an out of disk condition"), 1u);
    EXPECT_EQ(capture.count("transaction " + std::to_string(id) + " abort complete"), 1u);
}

} // namespace
