// ctest-label: concurrency
// Transactions on a real database: ids, the control records in order and
// chained, transactions without a physical part, the error cases, the
// unaudited database, the abort through the undo service, the asynchronous
// abort of a user signing off inside a transaction, a requested checkpoint,
// the farthest-back LSN, and commits from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "tests/support/open_database_support.h"
#include "thread_manager.h"

KELPTEST_OWN_INI_FILE();

namespace {

using opentest::DatabaseDir;
using zev::Database;
using zev::DbUser;
using zev::KomLSN;

struct ControlRecord {
    char subtype;
    uint64_t tranId;
    KomLSN lsn;
    KomLSN prior;
};

// The transaction control records ('3', '8', '4', '5') of a journal.
std::vector<ControlRecord> tranRecords(const std::string& journal) {
    std::vector<ControlRecord> out;
    for (const journaltest::WalkedRecord& r : journaltest::walkJournal(journal).records) {
        const zev::AuditRecord* record = r.record();
        if (record->getType() != zev::LOG_CONTROL) continue;
        char subtype = char(record->getSubtype());
        if (subtype != '3' && subtype != '8' && subtype != '4' && subtype != '5') continue;
        out.push_back({subtype, record->getTranId(), record->getThisLSN(), record->getPriorLSN()});
    }
    return out;
}

std::string kinds(const std::vector<ControlRecord>& records) {
    std::string out;
    for (const ControlRecord& r : records)
        out += r.subtype;
    return out;
}

using opentest::CaptureLog;

class DbTransactionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        opentest::createDatabase(dir);
        db.getLog().setChainedLog(&capture.log);
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
        handle = signOn("a");
        user = db.getUserInSlot(handle.slot);
        ASSERT_NE(user, nullptr);
        ASSERT_TRUE(db.isAuditorOn());
    }
    void TearDown() override {
        if (db.getState() == 1 || db.getState() == 2) db.finaliseDb();
        db.getLog().setChainedLog(nullptr);
    }
    DskHandle signOn(const char* name, uint16_t usage = zev::DbUsageUpdate, bool internal = false) {
        DskHandle h;
        EXPECT_EQ(db.signOn(h, name, zev::DbModeShared, usage, internal), 0) << name;
        return h;
    }
    // Closes the database and returns its journal's transaction records.
    std::vector<ControlRecord> closeAndRead() {
        std::string journal = dir.currentJournal(db.getAuditor()->getCurrentJournalNumber());
        EXPECT_EQ(db.finaliseDb(), 0);
        return tranRecords(journal);
    }

    DatabaseDir dir;
    CaptureLog capture{dir.temp};
    Database db;
    DskHandle handle;
    DbUser* user = nullptr;
};

TEST_F(DbTransactionsTest, ControlRecordsAreWrittenInOrderAndChained) {
    uint64_t counter = db.getTransactionIdCounter();
    uint64_t readOnly = 0;
    ASSERT_EQ(db.beginTransaction(user, false, readOnly), 0);
    EXPECT_EQ(readOnly, counter + 1);
    EXPECT_TRUE(user->isInTransaction());
    // Only reads: no record, never counted active.
    EXPECT_EQ(db.startCommit(user), 0);
    ASSERT_EQ(db.commitTransaction(user), 0);
    EXPECT_FALSE(user->isInTransaction());
    EXPECT_EQ(db.getActiveTransactionCount(), 0);

    uint64_t committed = 0;
    ASSERT_EQ(db.beginTransaction(user, false, committed), 0);
    EXPECT_EQ(committed, readOnly + 1);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
    EXPECT_EQ(db.getActiveTransactionCount(), 1);
    EXPECT_TRUE(user->getFlag(DbUser::Audit));
    KomLSN first = user->getTransaction()->getFirstLSN();
    EXPECT_FALSE(first.isNull());
    EXPECT_EQ(user->getLastTransLSN(), first);
    // Nothing modified yet: start commit writes nothing; an overflowed
    // transaction (buffers written out) writes its begin-commit record.
    ASSERT_EQ(db.startCommit(user), 0);
    EXPECT_EQ(user->getLastTransLSN(), first);
    user->getTransaction()->setOverflowed(true);
    ASSERT_EQ(db.startCommit(user), 0);
    EXPECT_TRUE(user->getFlag(DbUser::CommitStarted));
    ASSERT_EQ(db.commitTransaction(user), 0);
    EXPECT_EQ(db.getActiveTransactionCount(), 0);
    EXPECT_FALSE(user->getFlag(DbUser::Audit));
    EXPECT_FALSE(user->getFlag(DbUser::CommitStarted));

    uint64_t aborted = 0;
    ASSERT_EQ(db.beginTransaction(user, false, aborted), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
    ASSERT_EQ(db.abortTransaction(user), 0);
    EXPECT_FALSE(user->isInTransaction());
    EXPECT_EQ(db.getActiveTransactionCount(), 0);
    EXPECT_EQ(db.getStatistics().transactionsCommitted.load(), 1u);
    EXPECT_EQ(db.getStatistics().transactionsAborted.load(), 1u);
    EXPECT_TRUE(capture.has("<a> aborting transaction"));
    EXPECT_TRUE(capture.has("<a> transaction " + std::to_string(aborted) + " abort complete"));

    std::vector<ControlRecord> records = closeAndRead();
    ASSERT_EQ(kinds(records), "38435");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(records[i].tranId, committed);
    EXPECT_EQ(records[0].lsn, first);
    EXPECT_TRUE(records[0].prior.isNull());
    EXPECT_EQ(records[1].prior, records[0].lsn);
    EXPECT_EQ(records[2].prior, records[1].lsn);
    EXPECT_EQ(records[3].tranId, aborted);
    EXPECT_EQ(records[4].tranId, aborted);
    EXPECT_EQ(records[4].prior, records[3].lsn);
}

TEST_F(DbTransactionsTest, ErrorCasesLeaveTheUserAsItWas) {
    uint64_t id = 0;
    EXPECT_EQ(db.commitTransaction(user), 3029);
    EXPECT_EQ(db.startCommit(user), 3012);
    EXPECT_EQ(db.beginPhysicalTransaction(user), 3012);
    EXPECT_EQ(db.checkUpdateAllowed(user), 3012);
    EXPECT_EQ(db.abortTransaction(user), 0);
    EXPECT_EQ(db.beginTransactionGroup(), 1068);
    EXPECT_EQ(db.commitTransactionGroup(), 1068);
    EXPECT_EQ(db.abortTransactionGroup(), 1068);

    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    uint64_t again = 0;
    EXPECT_EQ(db.beginTransaction(user, false, again), 3024);
    EXPECT_EQ(again, 0u);
    // The first update gives the transaction its physical part.
    ASSERT_EQ(db.checkUpdateAllowed(user), 0);
    EXPECT_TRUE(user->isPhysical());
    EXPECT_EQ(db.beginPhysicalTransaction(user), 3024);
    EXPECT_EQ(db.checkUpdateAllowed(user), 0);
    EXPECT_EQ(db.getActiveTransactionCount(), 1);

    // Space freed in a file that does not exist: the commit fails and the
    // transaction stays open for its abort.
    user->getPendingFree().add(zev::PendingFree{zev::DbRecordAddress{9999, 4096}, 64});
    EXPECT_NE(db.commitTransaction(user), 0);
    EXPECT_TRUE(user->isInTransaction());
    EXPECT_EQ(db.getActiveTransactionCount(), 1);
    ASSERT_EQ(db.abortTransaction(user), 0);
    EXPECT_EQ(user->getPendingFree().size(), 0u);

    // A read-only user, a reorganisation that locks updates out, a pending
    // role change.
    DskHandle reader = signOn("reader", zev::DbUsageReadOnly);
    EXPECT_EQ(db.beginTransaction(db.getUserInSlot(reader.slot), false, id), 3027);
    db.setUpdatesLockedByReorg(true);
    EXPECT_EQ(db.beginTransaction(user, false, id), 3059);
    EXPECT_TRUE(capture.has("TRANSACTION REJECTED: updates not allowed during this reorg"));
    db.setUpdatesLockedByReorg(false);
    db.setRoleChangePending(true);
    EXPECT_EQ(db.beginTransaction(user, false, id), 3015);
    db.setRoleChangePending(false);
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    db.setRoleChangePending(true);
    EXPECT_EQ(db.beginPhysicalTransaction(user), 3015);
    db.setRoleChangePending(false);
    // Still counted: its abort takes it off.
    EXPECT_EQ(db.getActiveTransactionCount(), 1);
    ASSERT_EQ(db.abortTransaction(user), 0);
    EXPECT_EQ(db.getActiveTransactionCount(), 0);

    // An unaudited transaction never gets a physical part.
    ASSERT_EQ(db.beginTransaction(user, true, id), 0);
    EXPECT_EQ(db.checkUpdateAllowed(user), 0);
    EXPECT_FALSE(user->isPhysical());
    EXPECT_EQ(db.commitTransaction(user), 0);
}

TEST_F(DbTransactionsTest, TransactionIdsCarryIntoTheHighWord) {
    db.setTransactionIdCounter(0xFFFFFFFFull);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    EXPECT_EQ(id, 0x100000000ull);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
    ASSERT_EQ(db.commitTransaction(user), 0);
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    EXPECT_EQ(id, 0x100000001ull);
    ASSERT_EQ(db.commitTransaction(user), 0);
    std::vector<ControlRecord> records = closeAndRead();
    ASSERT_EQ(kinds(records), "34");
    EXPECT_EQ(records[0].tranId, 0x100000000ull);
}

// Ids are never handed out twice: a reopened database goes on past the
// highest id its close recorded.
TEST_F(DbTransactionsTest, AReopenedDatabaseGoesOnPastTheIdsItUsed) {
    uint64_t first = 0;
    ASSERT_EQ(db.beginTransaction(user, false, first), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
    ASSERT_EQ(db.commitTransaction(user), 0);
    ASSERT_EQ(db.signOff(handle), 0);
    ASSERT_EQ(db.finaliseDb(), 0);

    Database again;
    ASSERT_EQ(again.initialiseDb("test", dir.path.c_str(), 0), 0);
    DskHandle h;
    ASSERT_EQ(again.signOn(h, "b", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
    uint64_t next = 0;
    ASSERT_EQ(again.beginTransaction(again.getUserInSlot(h.slot), false, next), 0);
    EXPECT_GT(next, first);
    ASSERT_EQ(again.commitTransaction(again.getUserInSlot(h.slot)), 0);
    ASSERT_EQ(again.signOff(h), 0);
    EXPECT_EQ(again.finaliseDb(), 0);
}

class RecordingUndo : public zev::TransactionUndoService {
public:
    int undoTransaction(DbUser* user) override {
        Thread* self = ThreadManager::currentThread();
        threadName = self ? self->getThreadName() : "";
        undone = user->getTransaction()->getId();
        entered = true;
        while (hold.load())
            std::this_thread::yield();
        return 0;
    }
    std::atomic<bool> hold{false};
    std::atomic<bool> entered{false};
    std::atomic<uint64_t> undone{0};
    std::string threadName;
};

TEST_F(DbTransactionsTest, ASignOffInsideATransactionIsAbortedOnAnAbortWorker) {
    RecordingUndo undo;
    db.setTransactionUndo(&undo);
    DskHandle other = signOn("leaver");
    DbUser* leaver = db.getUserInSlot(other.slot);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(leaver, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(leaver), 0);

    // The sign-off returns while the undo is still held.
    undo.hold = true;
    ASSERT_EQ(db.signOff(other), 0);
    EXPECT_EQ(db.getUserInSlot(other.slot), nullptr);
    for (int i = 0; i < 20000 && !undo.entered.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(undo.entered.load());
    EXPECT_EQ(db.getAbortWorkerCount(), 1);
    EXPECT_EQ(db.getActiveTransactionCount(), 1);
    undo.hold = false;
    db.waitForAbortWorkers();
    EXPECT_EQ(db.getAbortWorkerCount(), 0);
    EXPECT_EQ(db.getActiveTransactionCount(), 0);
    EXPECT_EQ(undo.undone.load(), id);
    EXPECT_EQ(undo.threadName, "AbortWorker");
    EXPECT_TRUE(capture.has("<leaver> sign off while in transaction state"));
    EXPECT_TRUE(capture.has("BOT <Abort Worker>"));
    EXPECT_TRUE(capture.has("EOT <Abort Worker>"));

    // An abort by the user itself runs on its own thread.
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
    ASSERT_EQ(db.abortTransaction(user), 0);
    EXPECT_EQ(undo.undone.load(), id);
    EXPECT_NE(undo.threadName, "AbortWorker");

    // The close releases a user left inside a transaction the same way.
    DskHandle last = signOn("last");
    ASSERT_EQ(db.beginTransaction(db.getUserInSlot(last.slot), false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(db.getUserInSlot(last.slot)), 0);
    std::vector<ControlRecord> records = closeAndRead();
    db.setTransactionUndo(nullptr);
    EXPECT_EQ(undo.undone.load(), id);
    EXPECT_EQ(kinds(records), "353535");
}

TEST_F(DbTransactionsTest, ARequestedCheckpointIsTakenByTheCommitItself) {
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
    user->requestCheckpoint();
    uint64_t before = db.getStatistics().checkpoints.load();
    ASSERT_EQ(db.commitTransaction(user), 0);
    EXPECT_EQ(db.getStatistics().checkpoints.load(), before + 1);
    EXPECT_EQ(user->getCheckpointRequests(), 0u);
    // The checkpoint follows the commit record in the journal.
    std::string journal = dir.currentJournal(db.getAuditor()->getCurrentJournalNumber());
    ASSERT_EQ(db.finaliseDb(), 0);
    std::vector<std::string> control = opentest::controlRecords(journal);
    auto commit = std::find(control.begin(), control.end(), "c4");
    ASSERT_NE(commit, control.end());
    ASSERT_NE(commit + 1, control.end());
    EXPECT_EQ(*(commit + 1), "c7");
}

TEST_F(DbTransactionsTest, TheFarthestBackLsnIsHeldByTheOldestLiveTransaction) {
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
    KomLSN first = user->getTransaction()->getFirstLSN();
    KomLSN later = db.getAuditor()->getCurrentAddress();
    ASSERT_LT(first, later);
    db.updateFarthestBackLSN(later);
    EXPECT_EQ(db.getFarthestBackLSN(), first);

    // The live list for a transaction-information record.
    zev::TranInfoEntry entries[2];
    ASSERT_EQ(db.listPhysicalTransactions(entries, 2), 1u);
    EXPECT_EQ(entries[0].tranId, id);
    EXPECT_EQ(entries[0].firstLSN, first);
    EXPECT_EQ(entries[0].userNumber, uint32_t(handle.slot));
    EXPECT_EQ(db.listPhysicalTransactions(nullptr, 0), 1u);

    ASSERT_EQ(db.commitTransaction(user), 0);
    EXPECT_EQ(db.listPhysicalTransactions(entries, 2), 0u);
    db.updateFarthestBackLSN(later);
    EXPECT_EQ(db.getFarthestBackLSN(), later);
    // It never moves back.
    db.updateFarthestBackLSN(first);
    EXPECT_EQ(db.getFarthestBackLSN(), later);
}

TEST_F(DbTransactionsTest, AnUnauditedDatabaseHandsOutNoIds) {
    ASSERT_EQ(db.finaliseDb(), 0);
    Database unaudited;
    ASSERT_EQ(unaudited.initialiseDb("test", dir.path.c_str(), 0), 0);
    DskHandle admin;
    ASSERT_EQ(unaudited.signOn(admin, "admin", zev::DbModeShared, zev::DbUsageNoAudit, true), 0);
    DbUser* u = unaudited.getUserInSlot(admin.slot);
    uint64_t id = 77;
    EXPECT_EQ(unaudited.beginTransaction(u, false, id), 0);
    EXPECT_EQ(id, 77u);
    EXPECT_FALSE(u->isInTransaction());
    EXPECT_EQ(unaudited.startCommit(u), 0);
    EXPECT_EQ(unaudited.commitTransaction(u), 0);
    EXPECT_EQ(unaudited.checkUpdateAllowed(u), 0);
    EXPECT_EQ(unaudited.finaliseDb(), 0);
}

TEST_F(DbTransactionsTest, CommitsFromSeveralThreadsAllReachTheJournal) {
    constexpr int Threads = 8;
    constexpr int PerThread = 25;
    std::vector<DbUser*> users;
    for (int t = 0; t < Threads; ++t) {
        std::string name = "worker" + std::to_string(t);
        users.push_back(db.getUserInSlot(signOn(name.c_str()).slot));
    }
    std::vector<std::vector<uint64_t>> ids(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                uint64_t id = 0;
                ASSERT_EQ(db.beginTransaction(users[t], false, id), 0);
                ASSERT_EQ(db.beginPhysicalTransaction(users[t]), 0);
                users[t]->getTransaction()->setOverflowed(true);
                ASSERT_EQ(db.startCommit(users[t]), 0);
                ASSERT_EQ(db.commitTransaction(users[t]), 0);
                ids[t].push_back(id);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(db.getActiveTransactionCount(), 0);
    std::set<uint64_t> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), size_t(Threads * PerThread));

    std::vector<ControlRecord> records = closeAndRead();
    // Per transaction: begin, begin commit, commit, chained in that order.
    std::map<uint64_t, std::string> perTransaction;
    std::map<uint64_t, KomLSN> lastLsn;
    for (const ControlRecord& r : records) {
        perTransaction[r.tranId] += r.subtype;
        EXPECT_EQ(r.prior, lastLsn[r.tranId]) << r.tranId;
        lastLsn[r.tranId] = r.lsn;
    }
    EXPECT_EQ(perTransaction.size(), all.size());
    for (const auto& [tranId, sequence] : perTransaction)
        EXPECT_EQ(sequence, "384") << tranId;
}

} // namespace
