// ctest-label: concurrency
// Database roles on a real database with a stand-in for the synchronised
// service: the primary's open (journalling started, role recorded, a
// service that cannot start), caused events, the handover (abandoned while
// transactions stay active, refused by the new primary, completed), the
// secondary's open (rights, auditing off, instance identifier, subrole,
// upgrade wait, failure giving the rights back), activation, deactivation
// and takeover, the agent's counted users and its stop, the routing of the
// object manager's callbacks, and the next role refusing transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "database/journal_start.h"
#include "kos_uuid.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using opentest::DatabaseDir;

// What the stand-in agents were asked, in order.
struct Calls {
    void add(const std::string& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
    bool has(const std::string& call) {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string& c : calls)
            if (c == call) return true;
        return false;
    }
    std::vector<std::string> progress() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.rfind("progress ", 0) == 0) out.push_back(c.substr(9));
        return out;
    }
    std::mutex lock;
    std::vector<std::string> calls;
};

struct Settings {
    int initialiseResult = 0;
    bool serviceStarts = true;
    int handOverResult = 0;
    bool replayedOutstanding = false;
    int takeoverResult = 0;
};

template <class Base>
class FakeAgent : public Base {
public:
    FakeAgent(Calls& calls, Settings& settings, const char* kind)
        : _calls(calls), _settings(settings), _kind(kind) {}
    ~FakeAgent() override { _calls.add(_kind + " deleted"); }
    int initialise() override {
        _calls.add(_kind + " initialise");
        return _settings.initialiseResult;
    }
    void setRecoveryMgr(JournalRecoveryService* recovery) override {
        _calls.add(_kind + (recovery ? " recovery" : " no recovery"));
    }
    bool isRunning() override { return true; }
    void stop() override { _calls.add(_kind + " stop"); }
    void reportProgress(uint32_t state) override {
        _calls.add("progress " + std::to_string(state));
    }
    int request(uint32_t code, DskParam*, DskParam*) override {
        _calls.add(_kind + " request " + std::to_string(code));
        return 0;
    }
    void setCauseEventCallback(CauseEventCallback callback) override {
        _calls.add(_kind + (callback ? " cause-event callback" : " no callback"));
    }

protected:
    Calls& _calls;
    Settings& _settings;
    std::string _kind;
};

class FakePrimary : public FakeAgent<SDSPrimaryAgent> {
public:
    FakePrimary(Calls& c, Settings& s) : FakeAgent(c, s, "primary") {}
    bool startService() override {
        _calls.add("primary start");
        return _settings.serviceStarts;
    }
    void resetBarrier() override { _calls.add("primary barrier"); }
    int handOverPrimary(const char* name) override {
        _calls.add(std::string("primary hand over to ") + name);
        return _settings.handOverResult;
    }
    void completeHandover() override { _calls.add("primary handover complete"); }
};

class FakeSecondary : public FakeAgent<SDSSecondaryAgent> {
public:
    FakeSecondary(Calls& c, Settings& s) : FakeAgent(c, s, "secondary") {}
    int activate(const SdsActivation& a) override {
        activation = a;
        _calls.add(std::string("secondary activate") + (a.takeover ? " takeover" : ""));
        return 0;
    }
    void waitForUpgrade() override { _calls.add("secondary upgrade wait"); }
    int performTakeover() override {
        _calls.add("secondary takeover");
        return _settings.takeoverResult;
    }
    bool hasReplayedTransactions() override { return _settings.replayedOutstanding; }
    int commitTransaction(uint64_t id) override {
        _calls.add("secondary commit " + std::to_string(id));
        return 0;
    }
    int releaseTransaction(uint64_t id) override {
        _calls.add("secondary release " + std::to_string(id));
        return 0;
    }
    int causeEvent(const DskObjectId& oid, uint32_t a, uint32_t b, const void*,
                   uint32_t length) override {
        _calls.add("secondary event " + std::to_string(oid.instId) + " " + std::to_string(a) +
                   " " + std::to_string(b) + " " + std::to_string(length));
        return 0;
    }
    int relationalRequest(DbUser*, uint32_t code, DskParam*, DskParam*) override {
        _calls.add("secondary relational " + std::to_string(code));
        return 0;
    }
    void setUserSignonCallback(UserSignonCallback) override { _calls.add("cb signon"); }
    void setUserSignoffCallback(UserSignoffCallback) override { _calls.add("cb signoff"); }
    void setDbUpdateCallback(DbUpdateCallback) override { _calls.add("cb update"); }
    void setTransactionActionCallback(TransactionActionCallback) override {
        _calls.add("cb tran");
    }
    void setSystemActionCallback(SystemActionCallback) override { _calls.add("cb system"); }
    void setGenericCallback(GenericCallback) override { _calls.add("cb generic"); }

    SdsActivation activation;
};

class FakeService : public SDSAgentFactory {
public:
    SDSPrimaryAgent* createPrimaryAgent(Database&) override {
        calls.add("create primary");
        return new FakePrimary(calls, settings);
    }
    SDSSecondaryAgent* createSecondaryAgent(Database&, CacheMgr* cache,
                                            ObjectStateStore*) override {
        calls.add(cache ? "create secondary with cache" : "create secondary");
        return new FakeSecondary(calls, settings);
    }
    Calls calls;
    Settings settings;
};

// Every line written to a log, captured in a file of its own.
using opentest::CaptureLog;

class DbRolesTest : public ::testing::Test {
protected:
    void SetUp() override {
        opentest::createDatabase(dir);
        db.getLog().setChainedLog(&capture.log);
        SdsLog.setChainedLog(&sdsCapture.log);
        db.setSdsService(&service);
    }
    void TearDown() override {
        if (db.getState() == 1 || db.getState() == 2) db.finaliseDb();
        db.getLog().setChainedLog(nullptr);
        SdsLog.setChainedLog(nullptr);
    }
    void recordRole(uint8_t role, uint8_t subrole = 0, uint8_t upgradeWait = 0) {
        ControlFile control(dir.path.c_str());
        ASSERT_EQ(control.loadControlFile(), 0);
        ASSERT_EQ(control.openForUpdate(), 0);
        ASSERT_EQ(control.setDatabaseRole(role, subrole), 0);
        ASSERT_EQ(control.updateHeader([&](ControlHeader& h) {
            h.setU8(ControlHeader::OffUpgradeWait, upgradeWait);
        }),
                  0);
    }
    DbUser* signOn(DskHandle& handle, const char* name = "user") {
        EXPECT_EQ(db.signOn(handle, name, DbModeShared, DbUsageUpdate, false), 0) << name;
        return db.getUserInSlot(handle.slot);
    }
    std::vector<journaltest::WalkedRecord> journalRecords() {
        return journaltest::walkJournal(dir.currentJournal(db.getAuditor()->getCurrentJournalNumber()))
            .records;
    }

    DatabaseDir dir;
    CaptureLog capture{dir.temp, "zev.log"};
    CaptureLog sdsCapture{dir.temp, "sds.log"};
    FakeService service;
    Database db;
};

TEST_F(DbRolesTest, ANativeDatabaseHasNoAgentAndRefusesTheSecondaryOperations) {
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
    EXPECT_TRUE(service.calls.calls.empty());
    EXPECT_EQ(db.activateSecondaryRole(), 3214);
    EXPECT_EQ(db.deactivateSecondaryRole(), 3214);
    EXPECT_EQ(db.acquireSdsAgent(), nullptr);
    EXPECT_EQ(db.getSdsAgentUserCount(), 0u);
    EXPECT_EQ(db.sdsAgentRequest(1, nullptr, nullptr), 3201);
    DskHandle handle;
    DbUser* user = signOn(handle);
    EXPECT_EQ(db.sdsSecondaryRequest(user, 1, nullptr, nullptr), 3250);
    const DskObjectId oid{5, 1, 0, 0, 0, 1};
    EXPECT_EQ(db.sdsCauseEvent(user, oid, 1, 2, "x", 1), 0);
    // The cause-event callback is dropped without an agent.
    db.registerCauseEventCallback(nullptr);
    EXPECT_TRUE(service.calls.calls.empty());
    EXPECT_EQ(db.signOff(handle), 0);
}

TEST_F(DbRolesTest, APrimaryStartsJournallingRecordsItsRoleAndSharesItsAgent) {
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenPrimary), 0);
    EXPECT_EQ(db.getDatabaseRole(), DB_Primary);
    EXPECT_TRUE(service.calls.has("create primary"));
    EXPECT_TRUE(service.calls.has("primary initialise"));
    EXPECT_TRUE(service.calls.has("primary recovery"));
    EXPECT_TRUE(service.calls.has("primary start"));
    EXPECT_TRUE(db.isAuditorOn());
    EXPECT_TRUE(db.getJournalStart()->isJournallingStarted());
    EXPECT_TRUE(kelptest::fileExists(dir.currentJournal(db.getAuditor()->getCurrentJournalNumber())));
    ControlHeader header = db.getControlFile()->getHeader();
    EXPECT_EQ(header.u8(ControlHeader::OffRole), DB_Primary);
    EXPECT_EQ(header.u8(ControlHeader::OffSubrole), 0);

    // Two counted users of the agent, and its requests.
    SDSAgent* agent = db.acquireSdsAgent();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent, db.getSdsPrimaryAgent());
    EXPECT_EQ(db.acquireSdsAgent(), agent);
    EXPECT_EQ(db.getSdsAgentUserCount(), 2u);
    db.releaseSdsAgent(agent);
    db.releaseSdsAgent(agent);
    EXPECT_EQ(db.getSdsAgentUserCount(), 0u);
    EXPECT_EQ(db.sdsAgentRequest(42, nullptr, nullptr), 0);
    EXPECT_TRUE(service.calls.has("primary request 42"));
    EXPECT_EQ(db.getSdsAgentUserCount(), 0u);
    // The cause-event callback goes to the current agent; the secondary
    // operations are refused.
    db.registerCauseEventCallback([](void*, uint64_t, const DskObjectId&, uint32_t, uint32_t,
                                     const void*, uint32_t) {});
    EXPECT_TRUE(service.calls.has("primary cause-event callback"));
    EXPECT_EQ(db.activateSecondaryRole(), 3214);

    ASSERT_EQ(db.finaliseDb(), 0);
    EXPECT_TRUE(service.calls.has("primary stop"));
    EXPECT_TRUE(service.calls.has("primary deleted"));
    EXPECT_EQ(db.getCurrentSdsAgent(), nullptr);
}

TEST_F(DbRolesTest, APrimaryWhoseServiceCannotStartRunsWithoutIt) {
    service.settings.serviceStarts = false;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenPrimary), 0);
    EXPECT_TRUE(sdsCapture.has("*** Primary service failed to initialiase ***"));
    EXPECT_TRUE(service.calls.has("primary stop"));
    EXPECT_EQ(db.getCurrentSdsAgent(), nullptr);
    EXPECT_EQ(db.getDatabaseRole(), DB_Primary);
    // The database stays usable.
    DskHandle handle;
    DbUser* user = signOn(handle);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    EXPECT_EQ(db.commitTransaction(user), 0);
    EXPECT_EQ(db.signOff(handle), 0);
}

TEST_F(DbRolesTest, AFailingAgentFailsTheOpen) {
    service.settings.initialiseResult = 3018;
    EXPECT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenPrimary), 3018);
}

TEST_F(DbRolesTest, APrimaryJournalsCausedEventsOnlyInsideATransaction) {
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenPrimary), 0);
    DskHandle handle;
    DbUser* user = signOn(handle);
    const DskObjectId oid{5, 77, 0, 0, 0, 3};
    EXPECT_EQ(db.sdsCauseEvent(user, oid, 21, 9, "abc", 3), 0);
    EXPECT_FALSE(user->isPhysical());

    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    EXPECT_EQ(db.sdsCauseEvent(user, oid, 21, 9, "abc", 3), 0);
    EXPECT_TRUE(user->isPhysical());
    ASSERT_EQ(db.commitTransaction(user), 0);

    std::vector<uint64_t> eventTransactions;
    std::string tranRecords;
    for (const journaltest::WalkedRecord& r : journalRecords()) {
        const AuditRecord* record = r.record();
        if (record->getType() == LOG_EVENT && record->getSubtype() == EVENT_CAUSE_EVENT) {
            eventTransactions.push_back(record->getTranId());
            EXPECT_EQ(le::getU32(r.bytes.data() + CauseEventOffset::Target + 2), 77u);
            EXPECT_EQ(le::getU32(r.bytes.data() + CauseEventOffset::EventType), 21u);
            EXPECT_EQ(le::getU32(r.bytes.data() + CauseEventOffset::DataLength), 3u);
        }
        if (record->getType() == LOG_CONTROL && record->getTranId() == id)
            tranRecords += char(record->getSubtype());
    }
    EXPECT_EQ(eventTransactions, std::vector<uint64_t>{id});
    EXPECT_EQ(tranRecords, "34");
    EXPECT_EQ(db.signOff(handle), 0);
}

TEST_F(DbRolesTest, AHandoverWaitsForAQuietPointAndIsAbandonedWhenNoneComes) {
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenPrimary), 0);
    db.getConfigForUpdate().maxWaitForQuietPoint = 1;
    DskHandle handle;
    DbUser* user = signOn(handle);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);

    EXPECT_EQ(db.relinquishPrimaryRole("node2", 1), 3077);
    EXPECT_TRUE(capture.has("<<Takeover Abandoned>> - transactions pending"));
    EXPECT_EQ(service.calls.progress(), std::vector<std::string>{"9"});
    EXPECT_NE(db.getCurrentSdsAgent(), nullptr);
    EXPECT_FALSE(service.calls.has("primary hand over to node2"));
    // The primary runs on.
    ASSERT_EQ(db.commitTransaction(user), 0);
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    ASSERT_EQ(db.commitTransaction(user), 0);
    EXPECT_EQ(db.signOff(handle), 0);
}

TEST_F(DbRolesTest, AHandoverTheNewPrimaryRefusesKeepsThePrimary) {
    service.settings.handOverResult = 3201;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenPrimary), 0);
    const uint32_t before = db.getAuditor()->getCurrentJournalNumber();
    EXPECT_EQ(db.relinquishPrimaryRole("node2", 1), 3201);
    EXPECT_TRUE(capture.has("<<Takeover Abandoned>> - node2 unable to assume a primary role"));
    EXPECT_EQ(service.calls.progress(), (std::vector<std::string>{"9", "10", "8"}));
    EXPECT_NE(db.getCurrentSdsAgent(), nullptr);
    // The journal was switched for the handover.
    EXPECT_EQ(db.getAuditor()->getCurrentJournalNumber(), before + 1);
    EXPECT_TRUE(db.getJournalStart()->isJournallingStarted());
}

TEST_F(DbRolesTest, ACompletedHandoverEndsJournallingAndStopsTheAgent) {
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenPrimary), 0);
    const uint32_t before = db.getAuditor()->getCurrentJournalNumber();
    ASSERT_EQ(db.relinquishPrimaryRole("node2", 2), 0);
    EXPECT_EQ(service.calls.progress(), (std::vector<std::string>{"9", "10", "5", "11"}));
    EXPECT_TRUE(service.calls.has("primary barrier"));
    EXPECT_TRUE(service.calls.has("primary hand over to node2"));
    EXPECT_TRUE(service.calls.has("primary handover complete"));
    EXPECT_TRUE(service.calls.has("primary stop"));
    EXPECT_EQ(db.getCurrentSdsAgent(), nullptr);
    EXPECT_FALSE(db.getJournalStart()->isJournallingStarted());
    EXPECT_TRUE(capture.has("Preparing to relinquish primary database role..."));
    EXPECT_TRUE(capture.has("<<Relinquishing primary database role>>"));
    EXPECT_TRUE(capture.has("<<Primary database role relinquished>>"));

    // The handover record is in the journal before the switch, and the
    // control file records the start of the next journal.
    bool handover = false;
    for (const journaltest::WalkedRecord& r :
         journaltest::walkJournal(dir.currentJournal(before)).records)
        if (r.record()->getType() == LOG_SDS && r.record()->getSubtype() == SDS_CHANGE_PRIMARY)
            handover = true;
    EXPECT_TRUE(handover);
    ControlHeader header = db.getControlFile()->getHeader();
    EXPECT_EQ(header.lsn(ControlHeader::OffCurrentJournal), KomLSN(before + 1, 128));
    EXPECT_EQ(header.lsn(ControlHeader::OffLastCheckpoint), KomLSN(before + 1, 128));
    EXPECT_EQ(db.getCheckpointLSN(), KomLSN(before + 1, 128));
}

TEST_F(DbRolesTest, ASecondaryTakesRightsTurnsAuditingOffAndRecordsItsSubrole) {
    recordRole(DB_Secondary, 0);
    dir.writeIni("[SyncDbService]\nDatabaseSubrole=relationalrole\n");
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenSecondary), 0);
    EXPECT_EQ(db.getDatabaseRole(), DB_Secondary);
    EXPECT_TRUE(db.hasUpdateRights());
    EXPECT_FALSE(db.isAuditorOn());
    EXPECT_TRUE(service.calls.has("create secondary with cache"));
    EXPECT_TRUE(service.calls.has("secondary initialise"));
    EXPECT_TRUE(capture.has("Generating new database instance ID"));
    ControlHeader header = db.getControlFile()->getHeader();
    EXPECT_FALSE(kosUUIDisNil(header.bytes + ControlHeader::OffInstanceIdentifier));
    EXPECT_EQ(header.u8(ControlHeader::OffRole), DB_Secondary);
    EXPECT_EQ(header.u8(ControlHeader::OffSubrole), 2);
    EXPECT_EQ(db.getDatabaseSubrole(), 2u);
    EXPECT_FALSE(service.calls.has("secondary activate"));

    // Activation with the recorded positions.
    ASSERT_EQ(db.activateSecondaryRole(), 0);
    auto* agent = static_cast<FakeSecondary*>(db.getSdsSecondaryAgent());
    EXPECT_EQ(agent->activation.lastCheckpoint, header.lsn(ControlHeader::OffLastCheckpoint));
    EXPECT_EQ(agent->activation.farthestBack, header.lsn(ControlHeader::OffFarthestBack));
    EXPECT_FALSE(agent->activation.takeover);
}

TEST_F(DbRolesTest, AnOrdinarySecondaryRoutesCallbacksEventsAndReplayedTransactions) {
    recordRole(DB_Secondary, 0);
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenSecondary), 0);
    EXPECT_EQ(db.getControlFile()->getHeader().u8(ControlHeader::OffSubrole), 1);

    db.registerUserSignonCallback([](uint32_t) -> void* { return nullptr; });
    db.registerUserSignoffCallback([](void*, uint32_t) {});
    db.registerDbUpdateCallback([](void*, uint64_t, ObjectUpdateList*) { return 0; });
    db.registerTransactionActionCallback([](void*, uint64_t, TransactionAction) { return 0; });
    db.registerSystemActionCallback([](SystemAction) { return 0; });
    db.registerGenericCallback([](const SdsCallbackId*, const char*) { return 0; });
    db.registerCauseEventCallback([](void*, uint64_t, const DskObjectId&, uint32_t, uint32_t,
                                     const void*, uint32_t) {});
    for (const char* c : {"cb signon", "cb signoff", "cb update", "cb tran", "cb system",
                          "cb generic", "secondary cause-event callback"})
        EXPECT_TRUE(service.calls.has(c)) << c;

    EXPECT_EQ(db.commitReplayedTransaction(11), 0);
    EXPECT_EQ(db.releaseReplayedTransaction(12), 0);
    EXPECT_TRUE(service.calls.has("secondary commit 11"));
    EXPECT_TRUE(service.calls.has("secondary release 12"));

    DbUser user{"reader", 1, 0};
    const DskObjectId oid{5, 8, 0, 0, 0, 1};
    EXPECT_EQ(db.sdsCauseEvent(&user, oid, 3, 4, "ab", 2), 0);
    EXPECT_TRUE(service.calls.has("secondary event 8 3 4 2"));
    EXPECT_EQ(db.sdsSecondaryRequest(&user, 6, nullptr, nullptr), 0);
    EXPECT_TRUE(service.calls.has("secondary relational 6"));
}

TEST_F(DbRolesTest, DeactivationStopsTheAgentAndKeepsTheTakeoverMark) {
    recordRole(DB_Secondary, 0);
    service.settings.replayedOutstanding = true;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenSecondary), 0);
    const uint64_t closeTime = db.getControlFile()->getHeader().u64(ControlHeader::OffLastCloseTime);
    ASSERT_EQ(db.deactivateSecondaryRole(), 0);
    EXPECT_TRUE(db.hasTakeoverMark());
    EXPECT_TRUE(service.calls.has("secondary stop"));
    EXPECT_EQ(db.getCurrentSdsAgent(), nullptr);
    EXPECT_EQ(db.getSdsSecondaryAgent(), nullptr);
    // Without a running agent there is nothing to do.
    EXPECT_EQ(db.deactivateSecondaryRole(), 0);
    EXPECT_EQ(db.activateSecondaryRole(), 3214);

    // Replayed transactions outstanding: the close leaves the control file's
    // open state as it was.
    ASSERT_EQ(db.finaliseDb(), 0);
    EXPECT_EQ(dir.controlHeader().u64(ControlHeader::OffLastCloseTime), closeTime);
}

TEST_F(DbRolesTest, AnUpgradeWaitActivatesWaitsAndClearsTheMark) {
    recordRole(DB_Secondary, 0, 1);
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenSecondary), 0);
    EXPECT_TRUE(service.calls.has("secondary activate"));
    EXPECT_TRUE(service.calls.has("secondary upgrade wait"));
    EXPECT_TRUE(capture.has("<<INFO>> Secondary database initialisation: waiting for upgrade to "
                            "complete"));
    EXPECT_TRUE(capture.has("<<INFO>> Secondary database initialisation: upgrade complete"));
    EXPECT_EQ(dir.controlHeader().u8(ControlHeader::OffUpgradeWait), 0);
}

TEST_F(DbRolesTest, AFailedSecondaryOpenGivesTheUpdateRightsBack) {
    recordRole(DB_Secondary, 0);
    service.settings.initialiseResult = 3105;
    EXPECT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenSecondary), 3105);
    EXPECT_FALSE(db.hasUpdateRights());
    EXPECT_FALSE(db.getControlFile()->hasUpdateMark());
}

TEST_F(DbRolesTest, ATakeoverLeavesTheSecondaryRoleWithTheFilesOpen) {
    recordRole(DB_Secondary, 0);
    service.settings.replayedOutstanding = true;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenSecondary), 0);
    EXPECT_EQ(db.relinquishSecondaryRole(true), 0);
    EXPECT_TRUE(service.calls.has("secondary takeover"));
    EXPECT_TRUE(db.hasTakeoverMark());
    EXPECT_EQ(service.calls.progress(), (std::vector<std::string>{"6", "12"}));
    EXPECT_EQ(db.getCurrentSdsAgent(), nullptr);
    EXPECT_TRUE(db.isDbFileOpen(21));
    EXPECT_TRUE(sdsCapture.has("<<Relinquishing secondary database role>>"));
    EXPECT_TRUE(sdsCapture.has("<<Secondary database role relinquished>>"));
}

TEST_F(DbRolesTest, StoppingTheAgentWaitsForItsUsersAndGivesUpInTheEnd) {
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenPrimary), 0);
    db.setSdsStopWaitSlice(1);
    // A user that leaves: the stop waits for it.
    SDSAgent* agent = db.acquireSdsAgent();
    ASSERT_NE(agent, nullptr);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        db.stopSdsAgent();
        stopped = true;
    });
    // Not stopped while the user holds the agent.
    EXPECT_FALSE(kelptest::waitFor([&] { return service.calls.has("primary stop"); },
                                   std::chrono::milliseconds(30)));
    db.releaseSdsAgent(agent);
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(service.calls.has("primary stop"));
    EXPECT_FALSE(sdsCapture.has("*** timeout waiting for active sds admin users to exit"));
    EXPECT_EQ(db.getSdsAgentUserCount(), 0u);
}

TEST_F(DbRolesTest, StoppingTheAgentGivesUpOnAUserThatNeverLeaves) {
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenPrimary), 0);
    db.setSdsStopWaitSlice(1);
    ASSERT_NE(db.acquireSdsAgent(), nullptr);
    db.stopSdsAgent();
    EXPECT_TRUE(sdsCapture.has("*** timeout waiting for active sds admin users to exit"));
    EXPECT_TRUE(service.calls.has("primary deleted"));
    EXPECT_EQ(db.getSdsAgentUserCount(), 0u);
    EXPECT_EQ(db.acquireSdsAgent(), nullptr);
}

TEST_F(DbRolesTest, ANextRoleRefusesNewTransactions) {
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
    DskHandle handle;
    DbUser* user = signOn(handle);
    db.setNextDatabaseRole(DB_Primary);
    EXPECT_EQ(db.getNextDatabaseRole(), DB_Primary);
    uint64_t id = 0;
    EXPECT_EQ(db.beginTransaction(user, false, id), 3015);
    db.setNextDatabaseRole(DB_NoRole);
    EXPECT_EQ(db.beginTransaction(user, false, id), 0);
    EXPECT_EQ(db.commitTransaction(user), 0);
    EXPECT_EQ(db.signOff(handle), 0);
}

TEST(DbRolesDeathTest, ReplayCallbacksNeedTheSecondaryAgent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Database db;
            db.registerSystemActionCallback([](SystemAction) { return 0; });
        },
        "Assertion Failed");
}

} // namespace
