// ctest-label: concurrency
// The database's worker "DBWorker": jobs queued before it starts, order and
// priorities, one switch for several size-triggered requests, the journal
// switch rules, the interval timer, unknown job types, and stopping while a
// job runs (the stop waits for it however long it takes).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/db_names.h"
#include "database/database.h"
#include "date_text.h"
#include "kelp_test_db_log.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_date.h"
#include "thread_manager.h"
#include "timer_boxes.h"

KELPTEST_OWN_INI_FILE();

namespace {

using zev::Database;
using zev::DbMsgLog;
using zev::DbWorkerJob;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string currentThreadName() {
    Thread* self = ThreadManager::currentThread();
    return self ? self->getThreadName() : "<unmanaged>";
}

// A log with a file of its own that captures what is written to it.
using CaptureLog = kelptest::DbLogCapture;

// The journal side of switches: counts what the database asks of it.
class StubJournal : public zev::DbJournalService {
public:
    struct Switch {
        std::string thread;
        bool truncate;
        uint32_t from;
    };

    bool hasJournalWriter() override {
        writerQueries.fetch_add(1);
        return writer.load();
    }
    uint32_t currentJournalNumber() override { return number.load(); }
    uint64_t currentJournalSize() override { return size.load(); }
    const char* currentJournalName() override {
        return zev::formatJournalFileName(number.load(), name, false);
    }
    int switchJournal(bool truncate) override {
        std::lock_guard<std::mutex> hold(lock);
        switches.push_back({currentThreadName(), truncate, number.load()});
        number.fetch_add(1);
        return 0;
    }
    void createSpareJournal() override {
        std::lock_guard<std::mutex> hold(lock);
        spareThreads.push_back(currentThreadName());
    }
    std::vector<Switch> switchesMade() {
        std::lock_guard<std::mutex> hold(lock);
        return switches;
    }
    std::vector<std::string> spares() {
        std::lock_guard<std::mutex> hold(lock);
        return spareThreads;
    }

    std::atomic<uint32_t> number{5};
    std::atomic<uint64_t> size{1 << 20};
    std::atomic<bool> writer{true};
    std::atomic<uint32_t> writerQueries{0};

private:
    std::mutex lock;
    std::vector<Switch> switches;
    std::vector<std::string> spareThreads;
    char name[zev::JournalFileNameSize];
};

// The role-change callback records every role job; one argument can be made
// to block until released.
struct RoleJobs {
    struct Run {
        uint32_t argument;
        std::string thread;
        uint32_t priority;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Run> runs;
    uint32_t blockOn = ~0u;
    bool released = false;
    bool blockedJobFinished = false;

    static RoleJobs* current;
    static void callback(uint32_t argument) {
        Thread* self = ThreadManager::currentThread();
        RoleJobs& r = *current;
        std::unique_lock<std::mutex> hold(r.lock);
        r.runs.push_back(
            {argument, currentThreadName(), self ? uint32_t(self->getThreadPriority()) : 0u});
        r.changed.notify_all();
        if (argument == r.blockOn) {
            r.changed.wait(hold, [&] { return r.released; });
            r.blockedJobFinished = true;
        }
    }
    std::vector<Run> snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return runs;
    }
    bool ran(uint32_t argument) {
        for (const Run& run : snapshot())
            if (run.argument == argument) return true;
        return false;
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
};
RoleJobs* RoleJobs::current = nullptr;

DbWorkerJob roleJob(uint32_t argument, uint32_t priority = ThreadPriorityNormal) {
    return DbWorkerJob::make(zev::DbJobRoleChanged, priority, argument);
}

DbWorkerJob switchJob(uint32_t journal, uint32_t reason) {
    return DbWorkerJob::make(zev::DbJobSwitchJournal, ThreadPriorityHigh, journal, reason);
}

class DbWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RoleJobs::current = &roles;
        db = std::make_unique<Database>();
        db->setJournalService(&journal);
        db->setRoleChangeCallback(&RoleJobs::callback);
        db->getLog().setChainedLog(&dbLog.log);
    }
    void TearDown() override {
        db.reset();
        RoleJobs::current = nullptr;
    }
    void start() {
        ASSERT_EQ(db->initialiseJobQueue(), 0);
        ASSERT_EQ(db->startWorker(), 0);
    }
    Thread* worker() { return ThreadManager::getInstance()->findThreadByName("DBWorker"); }

    kelptest::TempDir dir;
    CaptureLog dbLog{dir, "database.log"};
    StubJournal journal;
    RoleJobs roles;
    std::unique_ptr<Database> db;
};

TEST_F(DbWorkerTest, JobsQueuedBeforeTheWorkerStartsWarnAndRunOnceItStarts) {
    ASSERT_EQ(db->initialiseJobQueue(), 0);
    EXPECT_FALSE(db->isWorkerRunning());
    ASSERT_EQ(db->queueJob(roleJob(1)), 0);
    EXPECT_EQ(
        countOf(dbLog.text(), "<<WARNING>> queueing job.type 8 before DB Worker thread initiated"),
        1u);
    EXPECT_FALSE(roles.ran(1));

    ASSERT_EQ(db->startWorker(), 0);
    ASSERT_EQ(db->startWorker(), 0); // already running: nothing new
    EXPECT_TRUE(db->isWorkerRunning());
    ASSERT_TRUE(kelptest::waitFor([&] { return roles.ran(1); }));
    ASSERT_EQ(db->queueJob(roleJob(2)), 0);
    ASSERT_TRUE(kelptest::waitFor([&] { return roles.ran(2); }));
    std::vector<RoleJobs::Run> runs = roles.snapshot();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].thread, "DBWorker");
    std::string log = dbLog.text();
    EXPECT_EQ(countOf(log, "before DB Worker thread initiated"), 1u);
    EXPECT_EQ(countOf(log, "informing kernel of role change"), 2u);
    EXPECT_EQ(countOf(log, "BOT <Database Worker>"), 1u);

    db->stopWorker();
    EXPECT_FALSE(db->isWorkerRunning());
    EXPECT_EQ(countOf(dbLog.text(), "EOT <Database Worker>"), 1u);
    db->stopWorker(); // nothing runs: nothing to do
    // After a stop, queueing warns again and the job waits.
    ASSERT_EQ(db->queueJob(roleJob(3)), 0);
    EXPECT_EQ(countOf(dbLog.text(), "before DB Worker thread initiated"), 2u);
    EXPECT_FALSE(roles.ran(3));
}

TEST_F(DbWorkerTest, JobsRunInQueueOrderEachAtItsOwnPriority) {
    ASSERT_EQ(db->initialiseJobQueue(), 0);
    db->queueJob(roleJob(1, ThreadPriorityNormal));
    db->queueJob(roleJob(2, ThreadPriorityLow));
    db->queueJob(roleJob(3, ThreadPriorityNormal));
    ASSERT_EQ(db->startWorker(), 0);
    ASSERT_TRUE(kelptest::waitFor([&] { return roles.snapshot().size() == 3; }));
    std::vector<RoleJobs::Run> runs = roles.snapshot();
    const uint32_t expected[][2] = {
        {1, ThreadPriorityNormal}, {2, ThreadPriorityLow}, {3, ThreadPriorityNormal}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].argument, expected[i][0]);
        EXPECT_EQ(runs[i].priority, expected[i][1]) << "job " << expected[i][0];
        EXPECT_EQ(runs[i].thread, "DBWorker");
    }
    // Between jobs the worker waits at High again.
    ASSERT_TRUE(kelptest::waitFor([&] {
        Thread* t = worker();
        return t && t->getThreadPriority() == ThreadPriorityHigh;
    }));
}

TEST_F(DbWorkerTest, SeveralSizeTriggeredRequestsForOneJournalSwitchItOnceOnTheWorker) {
    journal.number = 7005;
    start();
    // Requests arrive together from several threads, all for journal 7005.
    std::vector<std::thread> producers;
    for (int i = 0; i < 6; ++i)
        producers.emplace_back(
            [&] { ASSERT_EQ(db->queueJob(switchJob(7005, zev::SwitchSize)), 0); });
    for (std::thread& t : producers)
        t.join();
    db->queueJob(roleJob(1));
    ASSERT_TRUE(kelptest::waitFor([&] { return roles.ran(1); }));
    // The switch queued a checkpoint (archival recovery is off).
    ASSERT_TRUE(kelptest::waitFor([&] { return db->getCheckpointCount() == 1; }));

    std::vector<StubJournal::Switch> switches = journal.switchesMade();
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].thread, "DBWorker");
    EXPECT_EQ(switches[0].from, 7005u);
    EXPECT_FALSE(switches[0].truncate); // a size switch keeps the old file's length
    EXPECT_EQ(journal.number.load(), 7006u);
    EXPECT_EQ(countOf(dbLog.text(), "[size] switched to journal: db0000007006.log"), 1u);
}

TEST_F(DbWorkerTest, SpareJournalAndCheckpointJobsRunOnTheWorker) {
    start();
    db->queueJob(DbWorkerJob::make(zev::DbJobCreateSpareJournal, ThreadPriorityNormal));
    db->queueJob(DbWorkerJob::make(zev::DbJobCheckpoint, ThreadPriorityNormal));
    db->queueJob(DbWorkerJob::make(zev::DbJobFlushCache, ThreadPriorityNormal));
    db->queueJob(roleJob(1));
    ASSERT_TRUE(kelptest::waitFor([&] { return roles.ran(1); }));
    EXPECT_EQ(journal.spares(), std::vector<std::string>{"DBWorker"});
    EXPECT_EQ(db->getCheckpointCount(), 1u);
}

TEST_F(DbWorkerTest, UnknownJobTypesAreLoggedWithTheirLocalTimeAndTheWorkerGoesOn) {
    start();
    DbWorkerJob unknown = DbWorkerJob::make(12, ThreadPriorityNormal);
    db->queueJob(unknown);
    db->queueJob(roleJob(1));
    ASSERT_TRUE(kelptest::waitFor([&] { return roles.ran(1); }));
    uint64_t local = unknown.time;
    kosUTCToLocalTime(unknown.time, local);
    DskTimeStamp stamp;
    kosKosToKelpTime(local, &stamp);
    char text[DateTextSize];
    formatTimeStamp(stamp, text);
    EXPECT_EQ(countOf(dbLog.text(), std::string("DBWorker: dequeued unknown job.type 12, "
                                                "timestamp ") +
                                        text),
              1u);
}

TEST_F(DbWorkerTest, StoppingWaitsForTheRunningJobAndLeavesQueuedJobsUnrun) {
    db->setWorkerStopWaitSlice(20);
    roles.blockOn = 100;
    start();
    db->queueJob(roleJob(100));
    ASSERT_TRUE(kelptest::waitFor([&] { return roles.ran(100); }));
    for (uint32_t i = 101; i <= 103; ++i)
        db->queueJob(roleJob(i));

    CaptureLog stopperLog(dir, "stopper.log");
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopperLog.log.setThreadLog();
        db->stopWorker();
        stopped = true;
        DbMsgLog::clearThreadLog();
    });
    // Far beyond three waits, the stop still waits for the running job.
    ASSERT_TRUE(kelptest::waitFor([&] {
        return countOf(stopperLog.text(), "Waiting for journal writer thread to terminate...") >= 5;
    }));
    EXPECT_FALSE(stopped.load());
    EXPECT_TRUE(db->isWorkerRunning());
    roles.release();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(db->isWorkerRunning());
    {
        std::lock_guard<std::mutex> hold(roles.lock);
        EXPECT_TRUE(roles.blockedJobFinished);
    }
    EXPECT_FALSE(roles.ran(101));
    EXPECT_FALSE(roles.ran(102));
    EXPECT_FALSE(roles.ran(103));
    EXPECT_EQ(db->queuedJobCount(), 3u);
}

TEST_F(DbWorkerTest, DestroyingTheDatabaseStopsItsWorker) {
    start();
    db->queueJob(roleJob(1));
    ASSERT_TRUE(kelptest::waitFor([&] { return roles.ran(1); }));
    db->queueJob(roleJob(2, ThreadPriorityLow));
    db.reset();
    EXPECT_EQ(worker(), nullptr);
    EXPECT_EQ(countOf(dbLog.text(), "EOT <Database Worker>"), 1u);
}

// The switch rules, called directly (the worker is not needed for them).
class DbSwitchTest : public DbWorkerTest {
protected:
    void SetUp() override {
        DbWorkerTest::SetUp();
        ASSERT_EQ(db->initialiseJobQueue(), 0);
        db->setJournalSwitchHook(&DbSwitchTest::hook);
        finished.clear();
        journal.number = 40;
        journal.size = 100000;
        db->getConfigForUpdate().journalMinSize = 65536;
    }
    static void hook(uint32_t journalNumber) { finished.push_back(journalNumber); }
    size_t switchCount() { return journal.switchesMade().size(); }

    static inline std::vector<uint32_t> finished;
};

TEST_F(DbSwitchTest, RequestsForAnOldJournalAndSmallIntervalSwitchesAreSkipped) {
    struct Case {
        uint32_t reason;
        uint32_t journal; // 0: whichever is current
        uint64_t size;
        bool switches;
        bool truncate;
    };
    const std::vector<Case> cases = {
        {zev::SwitchSize, 39, 100000, false, false},   // no longer current
        {zev::SwitchSize, 40, 100000, true, false},    // now 41
        {zev::SwitchInterval, 0, 65536, false, false}, // not above the minimum
        {zev::SwitchInterval, 0, 65537, true, true},   // now 42
        {zev::SwitchForced, 42, 10, true, true},       // forced: size does not matter
        {zev::SwitchUserForced, 0, 0, true, true},     // now 44
        {zev::SwitchSize, 43, 100000, false, false},   // already switched
    };
    size_t expectedSwitches = 0;
    for (const Case& c : cases) {
        journal.size = c.size;
        uint32_t before = journal.number;
        EXPECT_EQ(db->switchJournal(c.reason, c.journal), 0);
        if (c.switches) ++expectedSwitches;
        ASSERT_EQ(switchCount(), expectedSwitches)
            << "reason " << c.reason << " journal " << c.journal;
        if (c.switches) {
            EXPECT_EQ(journal.switchesMade().back().truncate, c.truncate);
            EXPECT_EQ(finished.back(), before);
        }
    }
    EXPECT_EQ(finished, (std::vector<uint32_t>{40, 41, 42, 43}));
    std::string log = dbLog.text();
    EXPECT_EQ(countOf(log, "[size] switched to journal: db0000000041.log"), 1u);
    EXPECT_EQ(countOf(log, "[interval] switched to journal: db0000000042.log"), 1u);
    EXPECT_EQ(countOf(log, "[forced] switched to journal: db0000000043.log"), 1u);
    EXPECT_EQ(countOf(log, "[user forced] switched to journal: db0000000044.log"), 1u);
    EXPECT_STREQ(zev::journalSwitchReasonText(9), "[unknown]");
}

TEST_F(DbSwitchTest, ASwitchQueuesACheckpointUnlessArchivalRecoveryKeepsTheJournals) {
    // Archival recovery off: every switch is followed by a checkpoint.
    db->switchJournal(zev::SwitchSize, 0);
    EXPECT_EQ(db->queuedJobCount(), 1u);
    // Archival recovery on: only an interval switch with no transaction
    // begun since the previous switch.
    db->getConfigForUpdate().archivalRecoveryEnabled = true;
    db->switchJournal(zev::SwitchSize, 0);
    EXPECT_EQ(db->queuedJobCount(), 1u);
    db->switchJournal(zev::SwitchInterval, 0);
    EXPECT_EQ(db->queuedJobCount(), 2u);
    // During recovery no checkpoint is queued.
    db->getConfigForUpdate().archivalRecoveryEnabled = false;
    db->setInRecovery(true);
    db->switchJournal(zev::SwitchForced, 0);
    EXPECT_EQ(db->queuedJobCount(), 2u);
    EXPECT_EQ(switchCount(), 4u);
    db->clearJobQueue();
    EXPECT_EQ(db->queuedJobCount(), 0u);
}

TEST_F(DbSwitchTest, WithoutAJournalOrOnAReadOnlyDatabaseNothingSwitches) {
    db->setJournalService(nullptr);
    EXPECT_EQ(db->switchJournal(zev::SwitchForced, 0), 0);
    db->setJournalService(&journal);

    Database readOnly;
    readOnly.getLog().setChainedLog(&dbLog.log);
    readOnly.setJournalService(&journal);
    ASSERT_EQ(readOnly.initialiseConfig("ro", dir.path().c_str(), zev::DbOpenReadOnly), 0);
    EXPECT_EQ(readOnly.switchJournal(zev::SwitchUserForced, 0), 0);
    EXPECT_EQ(switchCount(), 0u);
    EXPECT_EQ(countOf(dbLog.text(), "[user forced] journal switch skipped: Database is read-only"),
              1u);
}

// The interval timer, on the box manager's test clock.
class DbIntervalTest : public DbWorkerTest {
protected:
    static constexpr uint32_t Interval = 30 * 60000; // milliseconds

    void SetUp() override {
        DbWorkerTest::SetUp();
        db->getConfigForUpdate().journalSwitchInterval = 30;
        db->useWorkerTestClock(1000);
        start();
        // Once a job has run, the worker has scheduled its timer.
        advance(0);
    }
    // Moves the clock on; whatever came due is handled by the worker before
    // a job queued afterwards runs (all memos here have priority 0).
    void advance(uint32_t milliseconds) {
        db->getBoxManager()->runTestClock(milliseconds);
        uint32_t sentinel = ++sentinels;
        db->queueJob(roleJob(sentinel));
        ASSERT_TRUE(kelptest::waitFor([&] { return roles.ran(sentinel); }));
    }
    size_t switchCount() { return journal.switchesMade().size(); }

    uint32_t sentinels = 0;
};

TEST_F(DbIntervalTest, TheTimerSwitchesEveryIntervalWhenAJournalIsOpen) {
    advance(Interval - 1);
    EXPECT_EQ(switchCount(), 0u);
    advance(1);
    ASSERT_EQ(switchCount(), 1u);
    StubJournal::Switch first = journal.switchesMade()[0];
    EXPECT_EQ(first.thread, "DBWorker");
    EXPECT_TRUE(first.truncate);
    EXPECT_EQ(countOf(dbLog.text(), "[interval] switched to journal: db0000000006.log"), 1u);
    // Scheduled again for the next interval.
    advance(Interval - 1);
    EXPECT_EQ(switchCount(), 1u);
    advance(1);
    EXPECT_EQ(switchCount(), 2u);
}

TEST_F(DbIntervalTest, NoIntervalSwitchWithoutAJournalWriterOrDuringRecovery) {
    journal.writer = false;
    advance(Interval);
    EXPECT_EQ(journal.writerQueries.load(), 1u);
    journal.writer = true;
    db->setInRecovery(true);
    advance(Interval);
    EXPECT_EQ(journal.writerQueries.load(), 2u);
    EXPECT_EQ(switchCount(), 0u);
    db->setInRecovery(false);
    advance(Interval);
    // The switch itself shows that the timer was handled (the checkpoint it
    // queues may ask for the writer as well).
    EXPECT_EQ(switchCount(), 1u);
}

} // namespace
