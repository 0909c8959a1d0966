// ctest-label: concurrency
// Checkpoints and journal switches of an open, journalled database: the
// records a checkpoint writes and the positions the control file keeps, the
// recovery variant's positions, switches by request on the worker with the
// control file following, the rules that skip a switch, checkpoints racing
// forced switches, the restart point held before a change in progress, and
// the lists written while recovery runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_mgr.h"
#include "database/object_mgr.h"
#include "dsk_buffer.h"
#include "files/db_file.h"
#include "journal/auditor.h"
#include "journal/transaction_table.h"
#include "journal/write_journal.h"
#include "recovery/recovery_mgr.h"
#include "tests/support/journal_walk.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using opentest::CaptureLog;
using opentest::DatabaseDir;
using zev::ControlHeader;
using zev::Database;
using zev::KomLSN;

bool waitFor(const std::function<bool()>& cond) {
    return kelptest::waitFor(cond, std::chrono::seconds(60));
}

// An open database with its journal started.
class CheckpointTest : public ::testing::Test {
protected:
    explicit CheckpointTest(const std::string& ini = "") : dir(ini) {}
    void SetUp() override {
        opentest::createDatabase(dir);
        db.getLog().setChainedLog(&capture.log);
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
        ASSERT_EQ(db.startJournalling(), 0);
        auditor = db.getAuditor();
    }
    void TearDown() override { EXPECT_EQ(db.finaliseDb(), 0); }
    uint32_t journal() { return auditor->getCurrentJournalNumber(); }

    DatabaseDir dir;
    CaptureLog capture{dir.temp};
    Database db;
    zev::Auditor* auditor = nullptr;
};

TEST_F(CheckpointTest, ACheckpointJobWritesItsRecordsAndTheControlFileKeepsItsPositions) {
    const uint32_t before = db.getCheckpointCount();
    ASSERT_EQ(db.queueJob(zev::DbWorkerJob::make(zev::DbJobCheckpoint, 4)), 0);
    ASSERT_TRUE(waitFor([&] { return db.getCheckpointCount() == before + 1; }));

    const std::string path = dir.currentJournal(journal());
    std::vector<std::string> records = opentest::controlRecords(path);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(records.end() - 2, records.end()),
              (std::vector<std::string>{"c7", "t1"}));
    const KomLSN begin = opentest::lsnOfLast(path, zev::LOG_CONTROL, zev::CTL_CP_BEGIN);
    EXPECT_EQ(db.getCheckpointLSN(), begin);
    // Nothing changed in the cache: recovery starts at the checkpoint.
    EXPECT_EQ(db.getMinRecoveryLSN(), begin);
    ControlHeader header = dir.controlHeader();
    EXPECT_EQ(header.lsn(ControlHeader::OffLastCheckpoint), begin);
    EXPECT_EQ(header.lsn(ControlHeader::OffRestartRecovery), begin);
    EXPECT_EQ(header.u64(ControlHeader::OffRestartJournalCreateTime),
              auditor->getWriteJournal()->getCreateTime());
    EXPECT_FALSE(header.lsn(ControlHeader::OffFarthestBack).isNull());
    EXPECT_LE(header.lsn(ControlHeader::OffFarthestBack), begin);
    // The claim of a due checkpoint is given back.
    EXPECT_FALSE(auditor->isCheckpointRequested());
    EXPECT_EQ(auditor->getBytesSinceCheckpoint(), 0u);
}

// A change journals its record before it marks its buffer modified. A
// checkpoint (on the worker, say) landing between the two must not start
// recovery past that record: the buffer is not written, and only the redo
// brings the change back after a crash.
TEST_F(CheckpointTest, ARecordTakenForAChangeHoldsTheRestartPointBeforeTheChange) {
    constexpr uint16_t DataFile = 11;
    ASSERT_EQ(db.getControlFile()->assignControlRecord(DataFile, "", "data11",
                                                       zev::ControlFlagNew),
              0);
    ASSERT_EQ(db.openDbFileByNumber(DataFile), 0);
    DskHandle handle;
    ASSERT_EQ(db.signOn(handle, "alice", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
    zev::DbUser* user = nullptr;
    ASSERT_EQ(db.enterUserCall(handle, user), 0);
    std::vector<uint8_t> bytes(DskBuffer::HeaderSize + 64, 'a');
    DskBuffer* b = reinterpret_cast<DskBuffer*>(bytes.data());
    b->file = DataFile;
    b->oid = DskObjectId{2500, 1, 0, 0, 0, 1};
    b->length = 14 + 48;
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    ASSERT_EQ(db.getObjectMgr().createObject(user, b), 0);
    ASSERT_EQ(db.startCommit(user), 0);
    ASSERT_EQ(db.commitTransaction(user), 0);
    db.checkpoint(); // the object written, its buffer clean

    zev::DbFile* file = nullptr;
    ASSERT_EQ(db.getOpenDbFile(DataFile, file), 0);
    zev::DbRecordAddress address;
    ASSERT_EQ(file->objIndexGet(user, ShortDskObjectId{2500, 1}, address), 0);
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    void* image = nullptr;
    ASSERT_EQ(db.getCacheMgr()->getRecordForUpdate(uint8_t(zev::DbRecordType::Object), address,
                                                   0, image),
              0);
    const uint8_t* record = static_cast<const uint8_t*>(image);
    const uint32_t length = zev::recordLength(record);
    KomLSN change;
    auditor->auditUpdate({.tran = user->getTransaction(),
                          .subtype = zev::UPD_AFTER,
                          .kind = record[0],
                          .fileNumber = DataFile,
                          .fileAddress = address.offset,
                          .data1 = record,
                          .length1 = length,
                          .priorLength = length,
                          .flags = zev::AUDIT_REDO},
                         &change);
    db.checkpoint();
    EXPECT_LT(change, db.getCheckpointLSN());
    EXPECT_LE(db.getMinRecoveryLSN(), change);
    EXPECT_LE(dir.controlHeader().lsn(ControlHeader::OffRestartRecovery), change);
    db.getCacheMgr()->unpinRecord(image);
    ASSERT_EQ(db.startCommit(user), 0);
    ASSERT_EQ(db.commitTransaction(user), 0);
    db.leaveUserCall(0, user);
    EXPECT_EQ(db.signOff(handle), 0);
}

// The entries of the last transaction-information record of a journal
// with the given checkpoint-end flag.
std::vector<zev::TranInfoEntry> lastTranInfo(const std::string& journal, bool checkpointEnd) {
    std::vector<zev::TranInfoEntry> entries;
    for (const journaltest::WalkedRecord& r : journaltest::walkJournal(journal).records) {
        if (r.record()->getType() != zev::LOG_TRANINFO ||
            (r.bytes[zev::TranInfoOffset::CheckpointEnd] != 0) != checkpointEnd)
            continue;
        entries.clear();
        uint32_t count = zev::le::getU32(r.bytes.data() + zev::TranInfoOffset::Count);
        for (uint32_t i = 0; i < count; ++i)
            entries.push_back(zev::TranInfoEntry::decode(
                r.bytes.data() + zev::TranInfoOffset::Entries + i * zev::TranInfoEntryLength));
    }
    return entries;
}

std::vector<zev::TranInfoEntry> lastCheckpointEnd(const std::string& journal) {
    return lastTranInfo(journal, true);
}

TEST_F(CheckpointTest, TheCheckpointEndListsThePhysicalTransactionsAndTheyHoldTheFarthestBack) {
    DskHandle handle;
    ASSERT_EQ(db.signOn(handle, "alice", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
    zev::DbUser* user = db.getUserInSlot(handle.slot);
    ASSERT_NE(user, nullptr);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
    const KomLSN first = user->getTransaction()->getFirstLSN();

    uint32_t before = db.getCheckpointCount();
    ASSERT_EQ(db.queueJob(zev::DbWorkerJob::make(zev::DbJobCheckpoint, 4)), 0);
    ASSERT_TRUE(waitFor([&] { return db.getCheckpointCount() == before + 1; }));
    std::vector<zev::TranInfoEntry> live = lastCheckpointEnd(dir.currentJournal(journal()));
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].tranId, id);
    EXPECT_EQ(live[0].firstLSN, first);
    EXPECT_EQ(live[0].userNumber, handle.slot);
    // The live transaction began before the checkpoint: recovery may need
    // the journal back to its first record.
    EXPECT_EQ(dir.controlHeader().lsn(ControlHeader::OffFarthestBack), first);

    ASSERT_EQ(db.commitTransaction(user), 0);
    before = db.getCheckpointCount();
    ASSERT_EQ(db.queueJob(zev::DbWorkerJob::make(zev::DbJobCheckpoint, 4)), 0);
    ASSERT_TRUE(waitFor([&] { return db.getCheckpointCount() == before + 1; }));
    EXPECT_TRUE(lastCheckpointEnd(dir.currentJournal(journal())).empty());
    EXPECT_EQ(db.signOff(handle), 0);
}

TEST_F(CheckpointTest, TheRecoveryCheckpointRecordsTheGivenPositions) {
    const uint64_t counter = db.getTransactionIdCounter();
    db.checkpointAt(7, 4096, 0x1234, counter + 99, KomLSN(5, 200), 0xABCD);
    ControlHeader header = dir.controlHeader();
    EXPECT_EQ(header.lsn(ControlHeader::OffLastCheckpoint), KomLSN(7, 4096));
    EXPECT_EQ(header.lsn(ControlHeader::OffFarthestBack), KomLSN(5, 200));
    EXPECT_EQ(header.lsn(ControlHeader::OffRestartRecovery), KomLSN(5, 200));
    EXPECT_EQ(header.u64(ControlHeader::OffHighestTransaction), counter + 99);
    EXPECT_EQ(header.u64(ControlHeader::OffTwoWords), 0xABCDu);
    EXPECT_EQ(header.lsn(ControlHeader::OffOfflineBackupRecovery), KomLSN(7, 4096));
    EXPECT_EQ(header.u64(ControlHeader::OffOfflineBackupTime), 0x1234u);
    EXPECT_NE(capture.text().find("<<Check Point>> LSN=(7,4096), minRecoveryLSN=(5,200), "
                                  "farthestBackLSN=(5,200), elapsed time="),
              std::string::npos);

    // A counter above the given id is the one recorded; no farthest-back
    // position keeps the recorded one.
    db.checkpointAt(8, 128, 0, 0, KomLSN::greatest(), 0);
    header = dir.controlHeader();
    EXPECT_EQ(header.lsn(ControlHeader::OffLastCheckpoint), KomLSN(8, 128));
    EXPECT_EQ(header.lsn(ControlHeader::OffFarthestBack), KomLSN(5, 200));
    EXPECT_EQ(header.u64(ControlHeader::OffHighestTransaction), counter);
}

TEST_F(CheckpointTest, AForcedSwitchOnTheWorkerMovesTheJournalAndTheControlFileFollows) {
    const uint32_t old = journal();
    const uint32_t checkpoints = db.getCheckpointCount();
    ASSERT_EQ(db.queueJob(zev::DbWorkerJob::make(zev::DbJobSwitchJournal, 4, old,
                                                 zev::SwitchUserForced)),
              0);
    ASSERT_TRUE(waitFor([&] { return journal() == old + 1; }));
    // Archival recovery is off: the switch queues a checkpoint.
    ASSERT_TRUE(waitFor([&] { return db.getCheckpointCount() > checkpoints; }));

    char name[zev::JournalFileNameSize];
    EXPECT_NE(capture.text().find(std::string("[user forced] switched to journal: ") +
                                  zev::formatJournalFileName(old + 1, name, false)),
              std::string::npos);
    // Without archival recovery the journal switched away from is deleted
    // once released.
    const std::string deleted =
        std::string("Journal ") + zev::formatJournalFileName(old, name, false) + " deleted";
    ASSERT_TRUE(waitFor([&] { return capture.text().find(deleted) != std::string::npos; }))
        << capture.text();
    EXPECT_FALSE(kelptest::fileExists(dir.currentJournal(old)));
    std::vector<std::string> next = opentest::controlRecords(dir.currentJournal(old + 1));
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), "t0");
    ControlHeader header = dir.controlHeader();
    EXPECT_EQ(header.lsn(ControlHeader::OffCurrentJournal).number, old + 1);
    EXPECT_EQ(header.u64(ControlHeader::OffCurrentJournalCreateTime),
              auditor->getWriteJournal()->getCreateTime());

    // A request naming the finished journal is stale and ignored.
    EXPECT_EQ(db.switchJournal(zev::SwitchSize, old), 0);
    EXPECT_EQ(journal(), old + 1);
}

// Archival recovery keeps the journals switched away from, which these
// tests read back.
class ArchivalCheckpointTest : public CheckpointTest {
protected:
    ArchivalCheckpointTest() : CheckpointTest("EnableArchivalRecovery=1\n") {}
};

class SmallJournalSwitchTest : public CheckpointTest {
protected:
    SmallJournalSwitchTest() : CheckpointTest("JournalMinSize=524288\n") {}
};

TEST_F(SmallJournalSwitchTest, AnIntervalSwitchNeedsMoreThanTheMinimumSizeAForcedOneDoesNot) {
    const uint32_t old = journal();
    ASSERT_LE(auditor->currentJournalSize(), 524288u);
    EXPECT_EQ(db.switchJournal(zev::SwitchInterval, 0), 0);
    EXPECT_EQ(journal(), old);
    EXPECT_EQ(db.switchJournal(zev::SwitchForced, 0), 0);
    EXPECT_EQ(journal(), old + 1);
}

TEST(CheckpointReadOnlyTest, WithoutUpdateRightsASwitchIsSkippedAndTheAddressIsTheJournalStart) {
    DatabaseDir dir;
    opentest::createDatabase(dir);
    CaptureLog capture(dir.temp);
    Database db;
    db.getLog().setChainedLog(&capture.log);
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
    KomLSN address;
    db.getCurrentJournalAddress(address);
    EXPECT_EQ(address.offset, 128u);
    EXPECT_EQ(db.switchJournal(zev::SwitchForced, 0), 0);
    EXPECT_NE(capture.text().find("[forced] journal switch skipped: Database is read-only"),
              std::string::npos);
    // A checkpoint without a journal still writes the files out.
    const uint32_t before = db.getCheckpointCount();
    db.checkpoint();
    EXPECT_EQ(db.getCheckpointCount(), before + 1);

    ASSERT_EQ(db.startJournalling(), 0);
    db.getCurrentJournalAddress(address);
    EXPECT_EQ(address, db.getAuditor()->getCurrentAddress());
    EXPECT_GT(address.offset, 128u);
    EXPECT_EQ(db.finaliseDb(), 0);
}

TEST_F(ArchivalCheckpointTest, CheckpointsOnTheWorkerRaceForcedSwitchesWithoutLosingEither) {
    const uint32_t first = journal();
    const uint32_t checkpoints = db.getCheckpointCount();
    constexpr int Switches = 6;
    std::thread switcher([&] {
        for (int i = 0; i < Switches; ++i) db.switchJournal(zev::SwitchForced, 0);
    });
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(db.queueJob(zev::DbWorkerJob::make(zev::DbJobCheckpoint, 4)), 0);
    switcher.join();
    // Ten queued checkpoints (with archival recovery, a switch queues none).
    ASSERT_TRUE(waitFor([&] { return db.getCheckpointCount() >= checkpoints + 10; }));
    ASSERT_TRUE(waitFor([&] { return db.queuedJobCount() == 0; }));
    EXPECT_EQ(journal(), first + Switches);
    // Every finished journal ends with its switch record; every checkpoint
    // begun has ended.
    size_t begun = 0, ended = 0;
    for (uint32_t n = first; n <= first + Switches; ++n) {
        std::vector<std::string> records = opentest::controlRecords(dir.currentJournal(n));
        ASSERT_FALSE(records.empty()) << n;
        if (n < first + Switches) {
            EXPECT_EQ(records.back(), "c6") << n;
        }
        begun += std::count(records.begin(), records.end(), "c7");
        ended += std::count(records.begin(), records.end(), "t1");
        // A switch never splits a checkpoint: its end follows in its journal.
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i] == "c7") {
                ASSERT_LT(i + 1, records.size()) << n;
                EXPECT_EQ(records[i + 1], "t1") << n;
            }
    }
    EXPECT_EQ(begun, ended);
    EXPECT_GE(begun, size_t(10));
    EXPECT_EQ(dir.controlHeader().lsn(ControlHeader::OffCurrentJournal).number, first + Switches);
}

// Every transaction information record agrees with the records before it:
// a transaction is listed exactly when it has written records and no end
// record yet, with its last record as its last position; one listed with no
// position has written nothing yet. Users write their records while
// checkpoints run.
TEST_F(ArchivalCheckpointTest, CheckpointListsAgreeWithTheRecordsWrittenBeforeThem) {
    constexpr int Users = 4;
    const uint32_t firstJournal = journal();
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int u = 0; u < Users; ++u) {
        users.emplace_back([&, u] {
            DskHandle handle;
            ASSERT_EQ(db.signOn(handle, ("user" + std::to_string(u)).c_str(), zev::DbModeShared,
                                zev::DbUsageUpdate, false),
                      0);
            zev::DbUser* user = db.getUserInSlot(handle.slot);
            const uint8_t data[40] = {};
            for (int round = 0; !stop.load(); ++round) {
                uint64_t id = 0;
                ASSERT_EQ(db.beginTransaction(user, false, id), 0);
                ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
                for (int i = 0; i < 3; ++i)
                    auditor->auditUpdate({.tran = user->getTransaction(),
                                          .subtype = zev::UPD_AFTER,
                                          .kind = 1,
                                          .fileNumber = 1,
                                          .fileAddress = uint64_t(4096 + i * 64),
                                          .data1 = data,
                                          .length1 = sizeof data,
                                          .flags = zev::AUDIT_REDO},
                                         nullptr);
                if (round % 3 == 2)
                    ASSERT_EQ(db.abortTransaction(user), 0);
                else
                    ASSERT_EQ(db.commitTransaction(user), 0);
            }
            EXPECT_EQ(db.signOff(handle), 0);
        });
    }
    const uint32_t before = db.getCheckpointCount();
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(db.queueJob(zev::DbWorkerJob::make(zev::DbJobCheckpoint, 4)), 0);
        ASSERT_TRUE(waitFor([&] { return db.getCheckpointCount() >= before + uint32_t(i) + 1; }));
    }
    stop = true;
    for (std::thread& t : users)
        t.join();

    struct Seen {
        KomLSN last;
        bool ended = false;
    };
    std::map<uint64_t, Seen> seen;
    int lists = 0;
    std::vector<std::pair<KomLSN, journaltest::WalkedRecord>> stream;
    for (uint32_t number = firstJournal; number <= journal(); ++number)
        for (journaltest::WalkedRecord& r :
             journaltest::walkJournal(dir.currentJournal(number)).records)
            stream.emplace_back(KomLSN(number, r.offset), std::move(r));
    for (const auto& [at, r] : stream) {
        const zev::AuditRecord* record = r.record();
        if (record->getType() == zev::LOG_TRANINFO) {
            ++lists;
            std::map<uint64_t, zev::TranInfoEntry> listed;
            uint32_t count = zev::le::getU32(r.bytes.data() + zev::TranInfoOffset::Count);
            for (uint32_t i = 0; i < count; ++i) {
                zev::TranInfoEntry e = zev::TranInfoEntry::decode(
                    r.bytes.data() + zev::TranInfoOffset::Entries + i * zev::TranInfoEntryLength);
                listed[e.tranId] = e;
            }
            for (const auto& [id, s] : seen) {
                if (s.ended) {
                    EXPECT_EQ(listed.count(id), 0u) << "ended transaction " << id << " listed";
                } else {
                    ASSERT_EQ(listed.count(id), 1u) << "live transaction " << id << " missing";
                    EXPECT_EQ(listed[id].lastLSN, s.last) << id;
                }
            }
            for (const auto& [id, e] : listed)
                if (!seen.count(id)) {
                    EXPECT_TRUE(e.lastLSN.isNull()) << id;
                }
            continue;
        }
        const uint64_t id = record->getTranId();
        if (id == 0) continue;
        Seen& s = seen[id];
        s.last = at;
        if (record->getType() == zev::LOG_CONTROL &&
            (record->getSubtype() == zev::CTL_TRAN_COMMIT ||
             record->getSubtype() == zev::CTL_TRAN_ABORT))
            s.ended = true;
    }
    EXPECT_GE(lists, 40);
}

// While recovery runs the users' list holds at most recovery's own user;
// the live transactions are the ones the journal shows, in the recovery
// manager's table. A checkpoint end and a switch's list written then name
// those (user 0), not a user's transaction; outside recovery the users'
// list is back.
TEST_F(ArchivalCheckpointTest, InRecoveryTheListsWrittenComeFromTheRecoveryTable) {
    DskHandle handle;
    ASSERT_EQ(db.signOn(handle, "alice", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
    zev::DbUser* user = db.getUserInSlot(handle.slot);
    ASSERT_NE(user, nullptr);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);

    zev::RecoveryMgr* recovery = db.getRecoveryMgr();
    ASSERT_NE(recovery, nullptr);
    zev::TransactionTable& table = recovery->getTransactions();
    const uint64_t ids[] = {id + 1000, id + 2000};
    table.allocateTransaction(ids[0], KomLSN(1, 128), KomLSN(1, 400), KomLSN(1, 300));
    table.allocateTransaction(ids[1], KomLSN(1, 200), KomLSN(1, 500), KomLSN());
    const uint32_t old = journal();
    db.setInRecovery(true);
    db.auditTranInfo(true);
    ASSERT_EQ(db.switchJournal(zev::SwitchForced, 0), 0);
    db.setInRecovery(false);
    table.clear();
    ASSERT_EQ(journal(), old + 1);

    const std::vector<zev::TranInfoEntry> lists[] = {
        lastTranInfo(dir.currentJournal(old), true),
        lastTranInfo(dir.currentJournal(old + 1), false)};
    for (const std::vector<zev::TranInfoEntry>& listed : lists) {
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].tranId, ids[0]);
        EXPECT_EQ(listed[0].firstLSN, KomLSN(1, 128));
        EXPECT_EQ(listed[0].lastLSN, KomLSN(1, 400));
        EXPECT_EQ(listed[0].undoNextLSN, KomLSN(1, 300));
        EXPECT_EQ(listed[1].tranId, ids[1]);
        EXPECT_TRUE(listed[1].undoNextLSN.isNull());
        for (const zev::TranInfoEntry& e : listed)
            EXPECT_EQ(e.userNumber, 0u);
    }

    db.auditTranInfo(true);
    std::vector<zev::TranInfoEntry> users = lastCheckpointEnd(dir.currentJournal(old + 1));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].tranId, id);
    EXPECT_EQ(users[0].userNumber, handle.slot);
    ASSERT_EQ(db.commitTransaction(user), 0);
    EXPECT_EQ(db.signOff(handle), 0);
}

} // namespace
