// The auditor on real journals: prior and undo-next chains of interleaved
// transactions, compensation undo LSNs, checkpoint accounting, the
// size-triggered switch on "DBWorker" through the spare journal, journal
// number wrap (also at the close after a restart recovery), resuming serial
// numbers, durable commits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/db_names.h"
#include "database/database.h"
#include "journal/auditor.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_date.h"
#include "recovery/recovery_mgr.h"
#include "tests/support/journal_walk.h"
#include "thread_manager.h"

KELPTEST_OWN_INI_FILE();

namespace {

using journaltest::StreamEnd;
using journaltest::walkJournal;
using zev::Auditor;
using zev::KomLSN;
using zev::Transaction;

std::string journalName(uint32_t number) {
    char text[64];
    zev::formatJournalFileName(number, text, false);
    return text;
}

class AuditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string d = dir.path() + "/";
        db.setJournalDirectories(d.c_str(), d.c_str());
        ASSERT_EQ(db.initialiseJobQueue(), 0);
    }
    void TearDown() override {
        db.stopWorker();
        db.setJournalService(nullptr);
    }
    // A fresh journal `number`, journalling on.
    void start(uint32_t number = 1, uint32_t maxSize = 0x100000, int groupCommitTime = -1) {
        zev::AuditorSettings s;
        s.journalMaxSize = maxSize;
        s.groupCommitTime = groupCommitTime;
        ASSERT_EQ(audit.initialise(number, s), 0);
        ASSERT_EQ(audit.createJournal(number, kosGetSystemTime()), 0);
        audit.setEnabled(true);
        db.setJournalService(&audit);
    }
    std::string path(uint32_t number) const { return dir.file(journalName(number)); }
    void update(Transaction& tran, uint8_t flags, uint32_t dataLength, KomLSN* lsn = nullptr) {
        std::vector<uint8_t> data(dataLength, uint8_t(flags));
        audit.auditUpdate({.tran = &tran,
                           .subtype = zev::UPD_AFTER,
                           .kind = 1,
                           .fileNumber = 21,
                           .fileAddress = 0x1000,
                           .data1 = data.data(),
                           .length1 = dataLength,
                           .flags = flags},
                          lsn);
    }
    void begin(Transaction& tran) {
        uint64_t stamp;
        KomLSN lsn;
        audit.auditControl(tran.getId(), zev::CTL_TRAN_BEGIN, KomLSN(), 1, false, stamp, &lsn);
        tran.setFirstLSN(lsn);
        tran.setLastLSN(lsn);
    }

    kelptest::TempDir dir;
    zev::Database db;
    Auditor audit{&db};
};

TEST_F(AuditorTest, InterleavedTransactionsKeepTheirOwnPriorAndUndoNextChains) {
    start();
    const uint64_t ids[3] = {0x100000001ull, 0x200000001ull, 0x100000002ull};
    std::vector<std::unique_ptr<Transaction>> owned;
    for (uint64_t id : ids)
        owned.push_back(std::make_unique<Transaction>(id, KomLSN(), KomLSN(), KomLSN()));
    Transaction* trans[3] = {owned[0].get(), owned[1].get(), owned[2].get()};
    for (auto* t : trans)
        begin(*t);

    const uint8_t R = zev::AUDIT_REDO, U = zev::AUDIT_UNDO;
    struct Step {
        int tran;
        uint8_t flags;
    };
    const Step steps[] = {{0, R | U}, {1, R}, {0, U}, {2, R | U}, {1, R | U}, {0, R},
                          {2, R},     {1, U}, {2, R}, {0, R | U}, {1, R}};
    std::map<int, std::vector<KomLSN>> written; // per transaction, in order
    std::map<int, KomLSN> lastUndoable;
    for (const Step& s : steps) {
        KomLSN lsn;
        update(*trans[s.tran], s.flags, 40 + 13 * s.tran, &lsn);
        written[s.tran].push_back(lsn);
        if (s.flags & U) lastUndoable[s.tran] = lsn;
        EXPECT_EQ(trans[s.tran]->getLastLSN(), lsn);
    }
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ(trans[t]->getUndoNextLSN(), lastUndoable[t]) << t;
    audit.syncAll();
    ASSERT_EQ(audit.closeJournal(false), 0);

    auto walk = walkJournal(path(1));
    std::map<uint32_t, const zev::AuditRecord*> at;
    for (auto& r : walk.records)
        at[r.offset] = r.record();
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        // Back from the last LSN along prior LSNs: this transaction's
        // updates newest first, then its begin record, then nothing.
        KomLSN lsn = trans[t]->getLastLSN();
        for (auto it = written[t].rbegin(); it != written[t].rend(); ++it) {
            ASSERT_EQ(lsn, *it);
            const zev::AuditRecord* r = at.at(lsn.offset);
            EXPECT_EQ(r->getTranId(), ids[t]);
            EXPECT_EQ(r->getType(), zev::LOG_UPDATE);
            lsn = r->getPriorLSN();
        }
        EXPECT_EQ(lsn, trans[t]->getFirstLSN());
        const zev::AuditRecord* first = at.at(lsn.offset);
        EXPECT_EQ(first->getSubtype(), zev::CTL_TRAN_BEGIN);
        EXPECT_EQ(first->getTranId(), ids[t]);
        EXPECT_TRUE(first->getPriorLSN().isNull());
    }
}

struct Compensated {
    std::vector<uint8_t> image;
};
void keepImage(const zev::AuditRecord* record, void* context) {
    auto* out = static_cast<Compensated*>(context);
    out->image.assign(record->bytes(), record->bytes() + record->getLength());
}

TEST_F(AuditorTest, ACompensationTakesTheUndoneRecordsUndoLSNOrElseItsPrior) {
    start();
    struct Case {
        KomLSN undo;
        KomLSN prior;
        KomLSN expected;
    };
    const Case cases[] = {{KomLSN(), KomLSN(1, 500), KomLSN(1, 500)},
                          {KomLSN(1, 300), KomLSN(1, 700), KomLSN(1, 300)}};
    for (const Case& c : cases) {
        uint8_t undone[zev::UpdateHeaderLength + 8] = {};
        zev::UpdateFields f;
        f.subtype = zev::UPD_BEFORE;
        f.kind = 1;
        f.fileNumber = 22;
        f.fileAddress = 0x4242;
        f.priorLength = 77;
        zev::buildUpdateRecord(undone, zev::LOG_UPDATE, f, "abcdefgh", 8, nullptr, 0);
        zev::AuditRecord* u = zev::AuditRecord::at(undone);
        u->setUndoLSN(c.undo);
        u->setPriorLSN(c.prior);
        u->setTranId(0x300000007ull);
        Transaction tran(0x300000007ull, KomLSN(), KomLSN(1, 900), KomLSN());
        Compensated seen;
        KomLSN lsn;
        audit.auditCompensation(&tran, u, zev::UPD_AFTER, "12345678", 8, KomLSN(1, 900), keepImage,
                                &seen, &lsn);
        ASSERT_EQ(seen.image.size(), zev::UpdateHeaderLength + 8u);
        const zev::AuditRecord* r = zev::AuditRecord::at(seen.image.data());
        EXPECT_EQ(r->getType(), zev::LOG_COMPENSATION);
        EXPECT_EQ(r->getUndoLSN(), c.expected);
        EXPECT_EQ(r->getPriorLSN(), KomLSN(1, 900));
        EXPECT_EQ(r->getThisLSN(), lsn);
        EXPECT_EQ(r->getTranId(), 0x300000007ull);
        EXPECT_EQ(r->getFileAddress(), 0x4242u);
        EXPECT_EQ(r->getPriorLength(), 77u);
        EXPECT_EQ(r->getFlags(), zev::AUDIT_REDO);
        EXPECT_EQ(tran.getLastLSN(), lsn);
    }
}

// Two live transactions, and the control file's journal position.
class LiveTransactions : public zev::AuditorDatabaseSide {
public:
    LiveTransactions() {
        entries[0].tranId = 0x500000001ull;
        entries[0].firstLSN = KomLSN(1, 128);
        entries[0].lastLSN = KomLSN(1, 4000);
        entries[0].userNumber = 3;
        entries[1].tranId = 0x500000002ull;
        entries[1].firstLSN = KomLSN(1, 300);
        entries[1].lastLSN = KomLSN(1, 5000);
        entries[1].userNumber = 4;
    }
    uint32_t liveTransactions(zev::TranInfoEntry* out, uint32_t capacity) override {
        for (uint32_t i = 0; i < 2 && i < capacity; ++i)
            out[i] = entries[i];
        return 2;
    }
    int saveCurrentJournalInfo(uint32_t, uint32_t offset, uint64_t, uint64_t) override {
        savedOffset = offset;
        return 0;
    }
    zev::TranInfoEntry entries[2];
    uint32_t savedOffset = 0;
};

TEST_F(AuditorTest, ACheckpointFallsDueJustPastAThirdOfTheMaximumSize) {
    const uint32_t maxSize = 0x100000;
    start(1, maxSize);
    const uint32_t third = maxSize / 3; // 349,525
    Transaction tran(5, KomLSN(), KomLSN(), KomLSN());
    // Updates that bring the count to exactly a third: not yet due.
    while (audit.getBytesSinceCheckpoint() + 5000 + 85 + 85 < third)
        update(tran, 1, 5000);
    uint32_t rest = third - audit.getBytesSinceCheckpoint();
    update(tran, 1, rest - 85);
    ASSERT_EQ(audit.getBytesSinceCheckpoint(), third);
    EXPECT_FALSE(audit.isCheckpointDue());
    EXPECT_FALSE(audit.requestCheckpoint());
    update(tran, 1, 1);
    EXPECT_TRUE(audit.isCheckpointDue());
    // Claimed once; no second claim until the checkpoint has ended.
    EXPECT_TRUE(audit.requestCheckpoint());
    EXPECT_FALSE(audit.requestCheckpoint());
    EXPECT_FALSE(audit.isCheckpointDue());
    // The database's checkpoint job writes the begin and end records.
    LiveTransactions live;
    audit.setDatabaseSide(&live);
    db.checkpoint();
    EXPECT_EQ(audit.getBytesSinceCheckpoint(), 0u);
    EXPECT_FALSE(audit.isCheckpointRequested());
    EXPECT_EQ(live.savedOffset, audit.getWriteJournal()->getEndOfFile());
    audit.setDatabaseSide(nullptr);
    ASSERT_EQ(audit.closeJournal(false), 0);

    auto walk = walkJournal(path(1));
    ASSERT_GE(walk.records.size(), 3u);
    const zev::AuditRecord* begin = walk.records[walk.records.size() - 3].record();
    const zev::AuditRecord* end = walk.records[walk.records.size() - 2].record();
    EXPECT_EQ(begin->getType(), zev::LOG_CONTROL);
    EXPECT_EQ(begin->getSubtype(), zev::CTL_CP_BEGIN);
    ASSERT_EQ(end->getType(), zev::LOG_TRANINFO);
    EXPECT_EQ(end->bytes()[zev::TranInfoOffset::CheckpointEnd], 1);
    ASSERT_EQ(zev::le::getU32(end->bytes() + zev::TranInfoOffset::Count), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        auto e = zev::TranInfoEntry::decode(end->bytes() + zev::TranInfoOffset::Entries +
                                            i * zev::TranInfoEntryLength);
        EXPECT_EQ(e.tranId, live.entries[i].tranId);
        EXPECT_EQ(e.lastLSN, live.entries[i].lastLSN);
        EXPECT_EQ(e.userNumber, live.entries[i].userNumber);
    }
}

std::mutex switchLock;
std::vector<std::string> switchThreads;
void noteSwitchThread(uint32_t) {
    Thread* t = ThreadManager::currentThread();
    std::lock_guard<std::mutex> hold(switchLock);
    switchThreads.push_back(t && t->getThreadName() ? t->getThreadName() : "?");
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(AuditorTest, OneSizeSwitchIsQueuedAndRunsOnTheWorkerThroughTheSpareJournal) {
    const uint32_t maxSize = 0x100000;
    start(1, maxSize);
    ASSERT_EQ(audit.createSpareJournal(0), 0);
    const std::string spare = dir.file(zev::SpareJournalFileName);
    const ino_t spareInode = inodeOf(spare);
    ASSERT_NE(spareInode, 0u);
    {
        std::lock_guard<std::mutex> hold(switchLock);
        switchThreads.clear();
    }
    zev::WriteJournal::registerEndCallback(noteSwitchThread);

    // Past the maximum size with the worker not yet running: one job waits.
    Transaction tran(9, KomLSN(), KomLSN(), KomLSN());
    while (audit.currentJournalSize() <= maxSize)
        update(tran, 1, 20000);
    EXPECT_TRUE(audit.isSwitchQueued());
    for (int i = 0; i < 20; ++i)
        update(tran, 1, 20000);
    EXPECT_EQ(db.queuedJobCount(), 1u);

    ASSERT_EQ(db.startWorker(), 0);
    ASSERT_TRUE(kelptest::waitFor([&] {
        return audit.getCurrentJournalNumber() == 2 && !audit.isSwitchQueued() &&
               kelptest::fileExists(spare);
    }));
    ASSERT_TRUE(kelptest::waitFor([&] { return db.queuedJobCount() == 0; }));
    zev::WriteJournal::unregisterEndCallback();
    {
        std::lock_guard<std::mutex> hold(switchLock);
        ASSERT_EQ(switchThreads.size(), 1u);
        EXPECT_EQ(switchThreads[0], "DBWorker");
    }
    // The spare became journal 2; a new spare took its place.
    EXPECT_EQ(inodeOf(path(2)), spareInode);
    EXPECT_NE(inodeOf(spare), spareInode);

    update(tran, 1, 100);
    db.stopWorker();
    ASSERT_EQ(audit.closeJournal(false), 0);
    auto old = walkJournal(path(1));
    auto fresh = walkJournal(path(2));
    EXPECT_EQ(old.records.back().record()->getSubtype(), zev::CTL_AUDIT_SWITCH);
    EXPECT_EQ(old.end, StreamEnd::Trailer);
    EXPECT_NE(old.header.getFlags() & zev::JournalFile::Switched, 0);
    EXPECT_EQ(old.header.getNextNumber(), 2u);
    EXPECT_EQ(fresh.header.getPrevNumber(), 1u);
    EXPECT_EQ(fresh.header.getPrevCreateTime(), old.header.getCreateTime());
    ASSERT_GE(fresh.records.size(), 2u);
    EXPECT_EQ(fresh.records[0].record()->getType(), zev::LOG_TRANINFO);
    EXPECT_EQ(fresh.records[0].record()->getSerialNumber(),
              old.records.back().record()->getSerialNumber() + 1);
}

TEST_F(AuditorTest, SwitchingWithoutASpareCreatesTheNextJournalAndWrapsTheNumber) {
    struct Case {
        uint32_t from;
        uint32_t to;
    };
    for (Case c : {Case{1, 2}, Case{0x7FFFFFFF, 1}}) {
        SCOPED_TRACE(c.from);
        kelptest::TempDir here;
        std::string d = here.path() + "/";
        db.setJournalDirectories(d.c_str(), d.c_str());
        Auditor a(&db);
        zev::AuditorSettings s;
        s.journalMaxSize = 0x100000;
        ASSERT_EQ(a.initialise(c.from, s), 0);
        ASSERT_EQ(a.createJournal(c.from, kosGetSystemTime()), 0);
        a.setEnabled(true);
        Transaction tran(3, KomLSN(), KomLSN(), KomLSN());
        KomLSN lsn;
        std::vector<uint8_t> data(300, 7);
        a.auditUpdate({.tran = &tran,
                       .subtype = zev::UPD_AFTER,
                       .kind = 1,
                       .fileNumber = 21,
                       .fileAddress = 64,
                       .data1 = data.data(),
                       .length1 = 300,
                       .flags = zev::AUDIT_REDO},
                      &lsn);
        ASSERT_EQ(a.switchJournal(true, false, 0), 0);
        EXPECT_EQ(a.getCurrentJournalNumber(), c.to);
        EXPECT_EQ(a.getJournalFileName(), journalName(c.to));
        ASSERT_EQ(a.closeJournal(false), 0);
        auto old = walkJournal(here.file(journalName(c.from)));
        auto fresh = walkJournal(here.file(journalName(c.to)));
        EXPECT_EQ(old.header.getNextNumber(), c.to);
        EXPECT_EQ(fresh.header.getPrevNumber(), c.from);
        EXPECT_EQ(fresh.header.getJournalNumber(), c.to);
        // Transaction information, then the close record.
        ASSERT_EQ(fresh.records.size(), 2u);
        EXPECT_EQ(fresh.records[1].record()->getSubtype(), zev::CTL_DB_CLOSE);
    }
}

// What the close after a restart recovery hands the database to record.
class RestartRecord : public zev::AuditorDatabaseSide {
public:
    int saveRestartInfo(const RestartInfo& info) override {
        saved = info;
        ++calls;
        return 0;
    }
    RestartInfo saved;
    int calls = 0;
};

TEST_F(AuditorTest, TheCloseAfterRecoveryNamesTheNextNumberAndRecordsTheRestartPoint) {
    struct Case {
        uint32_t from;
        uint32_t to;
        bool live; // transactions left in the recovery table
    };
    for (Case c : {Case{1, 2, false}, Case{0x7FFFFFFE, 0x7FFFFFFF, true},
                   Case{0x7FFFFFFF, 1, false}, Case{0x7FFFFFFF, 1, true}}) {
        SCOPED_TRACE(::testing::Message() << c.from << (c.live ? " live" : ""));
        kelptest::TempDir here;
        std::string d = here.path() + "/";
        db.setJournalDirectories(d.c_str(), d.c_str());
        Auditor a(&db);
        RestartRecord side;
        a.setDatabaseSide(&side);
        zev::AuditorSettings s;
        s.journalMaxSize = 0x100000;
        ASSERT_EQ(a.initialise(c.from, s), 0);
        ASSERT_EQ(a.createJournal(c.from, kosGetSystemTime()), 0);
        a.setEnabled(true);
        Transaction tran(3, KomLSN(), KomLSN(), KomLSN());
        std::vector<uint8_t> data(300, 7);
        KomLSN first;
        a.auditUpdate({.tran = &tran,
                       .subtype = zev::UPD_AFTER,
                       .kind = 1,
                       .fileNumber = 21,
                       .fileAddress = 64,
                       .data1 = data.data(),
                       .length1 = 300,
                       .flags = zev::AUDIT_REDO},
                      &first);
        a.auditUpdate({.tran = &tran,
                       .subtype = zev::UPD_AFTER,
                       .kind = 1,
                       .fileNumber = 21,
                       .fileAddress = 64,
                       .data1 = data.data(),
                       .length1 = 300,
                       .flags = zev::AUDIT_REDO},
                      nullptr);
        a.syncAll();
        const KomLSN end = a.getWriteJournal()->getCurrentAddress();
        const uint64_t created = a.getWriteJournal()->getCreateTime();
        const uint64_t serial = a.getWriteJournal()->getAuditSerialNumber();

        zev::RecoveryMgr recovery(db, nullptr, &a);
        if (c.live)
            recovery.getTransactions().allocateTransaction(0x900000001ull, first, first, first);
        ASSERT_EQ(a.closeJournalAfterRecovery(&recovery, 0x900000007ull), 0);
        recovery.getTransactions().clear();
        EXPECT_EQ(a.getCurrentJournalNumber(), c.to);
        EXPECT_EQ(a.getJournalFileName(), journalName(c.to));
        EXPECT_FALSE(a.getWriteJournal()->isOpen());

        ASSERT_EQ(side.calls, 1);
        const RestartRecord::RestartInfo& info = side.saved;
        EXPECT_EQ(info.liveTransactions, c.live);
        EXPECT_EQ(info.restartLSN, c.live ? first : KomLSN(c.from, 128));
        EXPECT_EQ(info.restartCreateTime, created);
        EXPECT_EQ(info.firstLSN, KomLSN(c.from, 128));
        EXPECT_EQ(info.endLSN, end);
        EXPECT_EQ(info.createTime, created);
        EXPECT_EQ(info.serialNumber, serial);
        EXPECT_EQ(info.tranId, 0x900000007ull);
        EXPECT_EQ(info.nextFirstLSN, KomLSN(c.to, 128));
        EXPECT_NE(info.nextCreateTime, 0u);

        // The closed journal names its successor; nothing follows its end.
        auto closed = walkJournal(here.file(journalName(c.from)));
        EXPECT_EQ(closed.header.getNextNumber(), c.to);
        EXPECT_EQ(closed.header.getNextCreateTime(), info.nextCreateTime);
        EXPECT_EQ(closed.header.getFlags() & zev::JournalFile::Switched, 0);
        ASSERT_EQ(closed.records.size(), 2u);
        EXPECT_EQ(closed.end, StreamEnd::Trailer);
        EXPECT_FALSE(kelptest::fileExists(here.file(journalName(c.to))));
        a.closeJournal(true);
    }
}

TEST_F(AuditorTest, ReopeningResumesTheSerialNumbers) {
    zev::AuditorSettings s;
    s.journalMaxSize = 0x100000;
    // A journal with records and a trailer; and one with only its header.
    ASSERT_EQ(audit.initialise(1, s), 0);
    ASSERT_EQ(audit.createJournal(1, kosGetSystemTime()), 0);
    audit.setEnabled(true);
    Transaction tran(3, KomLSN(), KomLSN(), KomLSN());
    for (int i = 0; i < 5; ++i)
        update(tran, 1, 1000);
    ASSERT_EQ(audit.closeJournal(false), 0); // + the close record: serial 6

    ASSERT_EQ(audit.initialise(1, s), 0);
    ASSERT_EQ(audit.openJournal(1, false, true), 0);
    ASSERT_EQ(audit.restoreLoggingVars(99), 0);
    EXPECT_EQ(audit.getWriteJournal()->getAuditSerialNumber(), 6u);
    EXPECT_TRUE(audit.isEnabled());
    ASSERT_EQ(audit.closeJournal(true), 0);

    ASSERT_EQ(audit.initialise(2, s), 0);
    ASSERT_EQ(audit.createJournal(2, kosGetSystemTime()), 0);
    ASSERT_EQ(audit.closeJournal(true), 0);
    ASSERT_EQ(audit.initialise(2, s), 0);
    ASSERT_EQ(audit.openJournal(2, false, true), 0);
    ASSERT_EQ(audit.restoreLoggingVars(41), 0);
    EXPECT_EQ(audit.getWriteJournal()->getAuditSerialNumber(), 41u);
    ASSERT_EQ(audit.closeJournal(true), 0);
}

TEST_F(AuditorTest, ACommitIsDurableWhenItReturnsInEveryGroupCommitMode) {
    for (int time : {-1, 0, 4}) {
        SCOPED_TRACE(time);
        kelptest::TempDir here;
        std::string d = here.path() + "/";
        db.setJournalDirectories(d.c_str(), d.c_str());
        Auditor a(&db);
        zev::AuditorSettings s;
        s.groupCommitTime = time;
        s.journalMaxSize = 0x100000;
        ASSERT_EQ(a.initialise(1, s), 0);
        ASSERT_EQ(a.createJournal(1, kosGetSystemTime()), 0);
        a.setEnabled(true);
        Transaction tran(11, KomLSN(), KomLSN(), KomLSN());
        std::vector<uint8_t> data(700, 1);
        a.auditUpdate({.tran = &tran,
                       .subtype = zev::UPD_AFTER,
                       .kind = 1,
                       .fileNumber = 21,
                       .fileAddress = 64,
                       .data1 = data.data(),
                       .length1 = 700,
                       .flags = zev::AUDIT_REDO},
                      nullptr);
        uint64_t stamp;
        KomLSN commit;
        a.auditControl(11, zev::CTL_TRAN_COMMIT, tran.getLastLSN(), 1, true, stamp, &commit);
        EXPECT_GE(a.getDurableLSN(),
                  KomLSN(1, commit.offset + zev::auditRecordExtent(zev::ControlRecordLength) - 1));
        // The page cache's write-ahead check for the update.
        a.syncThrough(tran.getLastLSN(), 700);
        ASSERT_EQ(a.closeJournal(false), 0);
    }
}

// The page cache syncs through a buffer's audit position plus the buffer's
// length; after a short index record that point lies past the journal's end,
// and the sync makes everything written durable instead of failing.
TEST_F(AuditorTest, ASyncThroughPastTheWrittenEndMakesEverythingWrittenDurable) {
    start();
    Transaction tran(11, KomLSN(), KomLSN(), KomLSN());
    begin(tran);
    KomLSN lsn;
    update(tran, zev::AUDIT_REDO, 40, &lsn);
    audit.syncThrough(lsn, 16384);
    EXPECT_GE(audit.getDurableLSN(),
              KomLSN(1, lsn.offset + zev::auditRecordExtent(zev::UpdateHeaderLength + 40) - 1));
    ASSERT_EQ(audit.closeJournal(false), 0);
}

} // namespace
