// Restart recovery and the runtime abort on a real database: a child
// (restart_recovery_child) leaves a crashed database behind (SIGKILL after
// its records are durable and its cache flushed), the open here recovers
// it. Checked: committed changes kept, the loser backed out with
// compensations and an abort record, a recovery killed midway and run
// again ending in the same state, a runtime abort not undone a second time,
// and the journal checks of the passes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/object_mgr.h"
#include "dsk_buffer.h"
#include "journal/read_journal.h"
#include "kelp_test_support.h"
#include "recovery/recovery_mgr.h"
#include "tests/support/journal_walk.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using opentest::CaptureLog;
using opentest::DatabaseDir;

constexpr uint16_t DataFile = 11;
constexpr ClassID TestClass = 2500;

struct Database {
    DatabaseDir dir;
    Database() {
        opentest::createDatabase(dir);
        zev::Database db;
        EXPECT_EQ(db.initialiseDb("restart", dir.path.c_str(), 0), 0);
        EXPECT_EQ(db.getControlFile()->openForUpdate(), 0);
        EXPECT_EQ(
            db.getControlFile()->assignControlRecord(DataFile, "", "data11", zev::ControlFlagNew),
            0);
        EXPECT_EQ(db.openDbFileByNumber(DataFile), 0);
        EXPECT_EQ(db.finaliseDb(), 0);
    }
    // What the databases of the directory logged (the child's lines).
    std::string activityLog() const {
        std::string text;
        for (const std::string& where : {dir.logs, kelptest::IniEnvironment::dir().file("logs"),
                                         kelptest::IniEnvironment::dir().file("crash")}) {
            if (!std::filesystem::is_directory(where)) continue;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(where))
                if (entry.is_regular_file()) text += kelptest::readFile(entry.path().string());
        }
        return text;
    }
    // Runs the child's script; its exit status (-SIGKILL when killed).
    int run(const std::string& script, long killOp = 0) const {
        std::vector<std::string> args = {kelptest::program("restart_recovery_child"),
                                         kelptest::IniEnvironment::iniFile(), dir.path, script};
        if (killOp > 0) {
            args.push_back("killop");
            args.push_back(std::to_string(killOp));
        }
        kelptest::Child child = kelptest::Child::spawn(args);
        EXPECT_TRUE(child.wait(std::chrono::seconds(120)));
        return child.status();
    }
};

// The fill byte of each of the objects 1..3 ('-' missing) after opening
// (and recovering) the database in this process.
std::string contents(const Database& database, std::string* log = nullptr) {
    kelptest::TempDir logDir; // this open's lines only
    CaptureLog capture(logDir);
    zev::Database db;
    db.getLog().setChainedLog(&capture.log);
    int rc = db.initialiseDb("restart", database.dir.path.c_str(), 0);
    if (log) *log = capture.text();
    if (rc != 0) {
        db.getLog().setChainedLog(nullptr);
        return "open " + std::to_string(rc);
    }
    std::string out;
    DskHandle handle;
    EXPECT_EQ(db.signOn(handle, "check", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
    EXPECT_EQ(db.openDbFileByNumber(DataFile), 0);
    zev::DbUser* user = nullptr;
    EXPECT_EQ(db.enterUserCall(handle, user), 0);
    for (uint32_t instance = 1; instance <= 3; ++instance) {
        std::vector<uint8_t> bytes(DskBuffer::HeaderSize + 64);
        DskBuffer* b = reinterpret_cast<DskBuffer*>(bytes.data());
        b->file = DataFile;
        b->oid = DskObjectId{TestClass, instance, 0, 0, 0, 0};
        b->length = 14 + 48;
        int got = db.getObjectMgr().getObject(user, b);
        out += got == 0 ? char(b->data()[0]) : got == 4 ? '-' : '?';
    }
    db.leaveUserCall(0, user);
    EXPECT_EQ(db.signOff(handle), 0);
    EXPECT_EQ(db.finaliseDb(), 0);
    db.getLog().setChainedLog(nullptr);
    return out;
}

// Record kinds of every journal of the directory, in order: "u" update,
// "k" compensation, "c<subtype>" control.
std::string journalKinds(const Database& database) {
    std::string out;
    for (uint32_t number = 1; number < 50; ++number) {
        std::string path = database.dir.currentJournal(number);
        if (!kelptest::fileExists(path)) continue;
        for (const journaltest::WalkedRecord& r : journaltest::walkJournal(path).records) {
            const zev::AuditRecord* record = r.record();
            if (record->getType() == zev::LOG_UPDATE) out += "u";
            if (record->getType() == zev::LOG_COMPENSATION) out += "k";
            if (record->getType() == zev::LOG_CONTROL) {
                out += "c";
                out += char(record->getSubtype());
            }
        }
    }
    return out;
}

TEST(RestartRecoveryTest, ACrashKeepsTheCommitsAndBacksOutTheLoser) {
    Database database;
    ASSERT_EQ(database.run("crash"), -SIGKILL);
    std::string log;
    // A and B as committed; C (created by the loser) gone.
    EXPECT_EQ(contents(database, &log), "Ab-") << log;
    EXPECT_NE(log.find("Database restarted after system failure"), std::string::npos);
    EXPECT_NE(log.find("Commencing Redo Pass"), std::string::npos) << log;
    EXPECT_NE(log.find("1\tuncommitted transactions backed out"), std::string::npos) << log;
    // The loser's undo is journalled: compensations, then its abort record.
    const std::string kinds = journalKinds(database);
    const size_t compensations = kinds.find("k");
    ASSERT_NE(compensations, std::string::npos) << kinds;
    EXPECT_NE(kinds.find("c5", compensations), std::string::npos) << kinds;
    // Opened again: nothing left to do, the same contents.
    EXPECT_EQ(contents(database, &log), "Ab-") << log;
    EXPECT_EQ(log.find("Commencing Redo Pass"), std::string::npos) << log;
}

// Killed inside a checkpoint, after its flush wrote file 11 (leaving its
// header marked not closed cleanly) and before the headers were written;
// with and without committed changes of file 11 after the last whole
// checkpoint. The file opens by number after the recovery, with the
// committed data, and so it does at the next open.
TEST(RestartRecoveryTest, AFileLeftDirtyByAKilledCheckpointOpensAfterRecovery) {
    const struct {
        const char* script;
        const char* expected;
    } cases[] = {{"cpkill", "Ab-"}, {"cpkill:changed", "AB-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Database database;
        ASSERT_EQ(database.run(c.script), -SIGKILL) << database.activityLog();
        std::string log;
        EXPECT_EQ(contents(database, &log), c.expected) << log;
        EXPECT_NE(log.find("Database restarted after system failure"), std::string::npos) << log;
        EXPECT_EQ(contents(database, &log), c.expected) << log;
        EXPECT_EQ(log.find("Commencing Redo Pass"), std::string::npos) << log;
    }
}

TEST(RestartRecoveryTest, ARecoveryKilledMidwayAndRunAgainEndsTheSame) {
    Database database;
    ASSERT_EQ(database.run("crash"), -SIGKILL);
    // Killed at growing points of its file operations; each later run
    // starts again from what the earlier one left.
    int killed = 0;
    for (long op : {2L, 5L, 9L, 14L}) {
        int status = database.run("open", op);
        EXPECT_TRUE(status == -SIGKILL || status == 0) << op << ": " << status;
        if (status == -SIGKILL) ++killed;
    }
    EXPECT_GT(killed, 0);
    std::string log;
    EXPECT_EQ(contents(database, &log), "Ab-") << log;
}

TEST(RestartRecoveryTest, ARuntimeAbortIsNotUndoneAgainByRestart) {
    Database database;
    // The child checks that its abort put A back and removed C (exit 20).
    ASSERT_EQ(database.run("abortcrash"), -SIGKILL) << database.activityLog();
    std::string log;
    // A as the later commit left it: neither the aborted nor the loser's
    // change, and the abort not undone a second time.
    EXPECT_EQ(contents(database, &log), "B--") << log;
    EXPECT_NE(log.find("1\tpreviously aborted transactions scanned"), std::string::npos) << log;
    EXPECT_NE(log.find("1\tuncommitted transactions backed out"), std::string::npos) << log;
}

// A large object deleted, or rewritten at another length, by a loser whose
// change reached the file: the backout brings it back whole with its
// segments, and the space it holds stays taken — new objects made after
// the recovery never land on it.
void checkLargeObjectBackout(const std::function<std::string(uint32_t)>& script) {
    for (uint32_t length : {100u, 16383u, 16384u, 32768u, 33320u, 40000u}) {
        SCOPED_TRACE(script(length));
        Database database;
        ASSERT_EQ(database.run(script(length)), -SIGKILL) << database.activityLog();
        zev::Database db;
        ASSERT_EQ(db.initialiseDb("restart", database.dir.path.c_str(), 0), 0);
        DskHandle handle;
        ASSERT_EQ(db.signOn(handle, "check", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
        ASSERT_EQ(db.openDbFileByNumber(DataFile), 0);
        zev::DbUser* user = nullptr;
        ASSERT_EQ(db.enterUserCall(handle, user), 0);
        zev::ObjectMgr& mgr = db.getObjectMgr();
        auto blobHolds = [&] {
            std::vector<uint8_t> bytes(DskBuffer::HeaderSize + length);
            DskBuffer* b = reinterpret_cast<DskBuffer*>(bytes.data());
            b->file = DataFile;
            b->oid = DskObjectId{0, 1, TestClass, 1, 1, 1};
            b->length = 14 + length;
            if (int rc = mgr.getObject(user, b); rc != 0) return rc;
            for (uint32_t i = 0; i < length; ++i)
                if (b->data()[i] != uint8_t(i * 13 + i / 509)) return -1;
            return 0;
        };
        EXPECT_EQ(blobHolds(), 0);
        for (uint32_t n = 1; n <= 8; ++n) {
            uint64_t id = 0;
            ASSERT_EQ(db.beginTransaction(user, false, id), 0);
            std::vector<uint8_t> bytes(DskBuffer::HeaderSize + 4000 * n, uint8_t(n));
            DskBuffer* b = reinterpret_cast<DskBuffer*>(bytes.data());
            b->file = DataFile;
            b->oid = DskObjectId{0, 1 + n, TestClass, 1, 1, 1};
            b->length = 14 + 4000 * n;
            ASSERT_EQ(mgr.createObject(user, b), 0);
            ASSERT_EQ(db.startCommit(user), 0);
            ASSERT_EQ(db.commitTransaction(user), 0);
        }
        EXPECT_EQ(blobHolds(), 0);
        zev::DbFile* file = nullptr;
        ASSERT_EQ(db.getOpenDbFile(DataFile, file), 0);
        uint32_t keys = 0, errors = 0;
        EXPECT_EQ(file->freeSpaceIndexVerify(user, nullptr, keys, errors), 0);
        EXPECT_EQ(errors, 0u);
        uint64_t freeBytes = 0;
        EXPECT_EQ(file->evalFreeSpace(user, nullptr, freeBytes, errors), 0);
        EXPECT_EQ(errors, 0u);
        db.leaveUserCall(0, user);
        EXPECT_EQ(db.signOff(handle), 0);
        EXPECT_EQ(db.finaliseDb(), 0);
    }
}

TEST(RestartRecoveryTest, ALargeObjectDeletedByALoserKeepsItsSpace) {
    checkLargeObjectBackout([](uint32_t n) { return "blobdelete:" + std::to_string(n); });
}

TEST(RestartRecoveryTest, ALargeObjectRewrittenByALoserComesBackWhole) {
    for (uint32_t second : {100u, 40000u})
        checkLargeObjectBackout([second](uint32_t n) {
            return "blobgrow:" + std::to_string(n) + ":" + std::to_string(second);
        });
}

// An object rewritten in place by a loser, its change record (old image and
// new data, about twice the object's length) beginning 35000 bytes into a
// 64 KiB journal write buffer and ending in the next, then the object
// flushed by a checkpoint killed after its flush: the whole record is
// durable before the object is written, so the backout restores the
// committed bytes.
TEST(RestartRecoveryTest, AnObjectFlushedBeforeItsLongChangeRecordEndsIsBackedOut) {
    constexpr uint32_t Length = 20000;
    Database database;
    ASSERT_EQ(database.run("bigrewrite:" + std::to_string(Length) + ":35000"), -SIGKILL)
        << database.activityLog();
    zev::Database db;
    ASSERT_EQ(db.initialiseDb("restart", database.dir.path.c_str(), 0), 0);
    DskHandle handle;
    ASSERT_EQ(db.signOn(handle, "check", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
    ASSERT_EQ(db.openDbFileByNumber(DataFile), 0);
    zev::DbUser* user = nullptr;
    ASSERT_EQ(db.enterUserCall(handle, user), 0);
    std::vector<uint8_t> bytes(DskBuffer::HeaderSize + Length);
    DskBuffer* b = reinterpret_cast<DskBuffer*>(bytes.data());
    b->file = DataFile;
    b->oid = DskObjectId{TestClass, 1, 0, 0, 0, 0};
    b->length = 14 + Length;
    EXPECT_EQ(db.getObjectMgr().getObject(user, b), 0);
    EXPECT_EQ(+b->oid.edition, 1u);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < Length; ++i)
        if (b->data()[i] != uint8_t(i * 13 + i / 509)) ++wrong;
    EXPECT_EQ(wrong, 0u) << "bytes of the loser's change left";
    db.leaveUserCall(0, user);
    EXPECT_EQ(db.signOff(handle), 0);
    EXPECT_EQ(db.finaliseDb(), 0);
}

// A journal switch killed with the next journal already open, in the
// middle of a transaction: the loser is still backed out.
TEST(RestartRecoveryTest, ASwitchKilledWithTheNextJournalOpenBacksOutTheLoser) {
    Database database;
    ASSERT_EQ(database.run("switchkill"), -SIGKILL) << database.activityLog();
    std::string log;
    EXPECT_EQ(contents(database, &log), "a--") << log;
    EXPECT_EQ(contents(database, &log), "a--") << log;
}

TEST(RestartRecoveryTest, MissingJournalsAreReportedAndTheOpenFails) {
    Database database;
    ASSERT_EQ(database.run("crash"), -SIGKILL);
    zev::ControlHeader header = database.dir.controlHeader();
    const uint32_t current = header.lsn(zev::ControlHeader::OffCurrentJournal).number;
    const std::string path = database.dir.currentJournal(current);
    ASSERT_TRUE(kelptest::fileExists(path));
    ASSERT_EQ(std::rename(path.c_str(), (path + ".away").c_str()), 0);
    std::string log;
    EXPECT_EQ(contents(database, &log), "open 3125") << log;
    EXPECT_NE(log.find("Required transaction journal missing"), std::string::npos) << log;
    // Put back, the recovery goes through.
    ASSERT_EQ(std::rename((path + ".away").c_str(), path.c_str()), 0);
    EXPECT_EQ(contents(database, &log), "Ab-") << log;
}

// Embedded-file records the database journals are replayed, not a reason
// to stop: chunk by chunk into "<target>.compressed" inside the database
// (or journal) directory. A directory that would lead outside is refused
// and the recovery fails before anything is written there.
TEST(RestartRecoveryTest, EmbeddedFilesAreReplayedOnlyInsideTheDatabase) {
    std::vector<uint8_t> expected(40000);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = uint8_t(i * 7 + i / 251);
    {
        Database database;
        ASSERT_EQ(database.run("embed:kept/files"), -SIGKILL) << database.activityLog();
        std::string log;
        EXPECT_EQ(contents(database, &log), "e--") << log;
        const std::string replayed = database.dir.path + "kept/files/emb.bin.compressed";
        ASSERT_TRUE(kelptest::fileExists(replayed)) << log;
        const std::string bytes = kelptest::readFile(replayed);
        ASSERT_EQ(bytes.size(), expected.size());
        EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), expected.size()), 0);
    }
    struct Refused {
        const char* directory;
        const char* outside; // relative to the database directory
    } refusals[] = {
        {"../escaped", "../escaped/emb.bin.compressed"},
        {"/tmp", nullptr},
        {"a/../../escaped", "../escaped/emb.bin.compressed"},
    };
    for (const Refused& r : refusals) {
        SCOPED_TRACE(r.directory);
        Database database;
        ASSERT_EQ(database.run(std::string("embed:") + r.directory), -SIGKILL)
            << database.activityLog();
        std::string log;
        EXPECT_EQ(contents(database, &log), "open 3113") << log;
        EXPECT_NE(log.find("refused"), std::string::npos) << log;
        if (r.outside) {
            EXPECT_FALSE(kelptest::fileExists(database.dir.path + r.outside));
        }
    }
    EXPECT_FALSE(kelptest::fileExists("/tmp/emb.bin.compressed"));
}

// A file's object volatility journalled after the last checkpoint is
// replayed through the database: the closed file is opened and its header
// changed; file 12 is passed over.
TEST(RestartRecoveryTest, VolatilityRecordsAreReplayedOnTheirFiles) {
    Database database;
    ASSERT_EQ(database.run("volatility"), -SIGKILL) << database.activityLog();
    std::string log;
    EXPECT_EQ(contents(database, &log), "a--") << log;
    EXPECT_NE(log.find("data11.dat [11]: Object Volatility changed from Transparent to Frozen"),
              std::string::npos)
        << log;
    const std::string header = kelptest::readFile(database.dir.path + "data11.dat");
    ASSERT_GT(header.size(), 0x5Cu);
    EXPECT_EQ(uint8_t(header[0x5C]), 5);
}

// A record of auditing switched off in the redo range: the restart stops
// there and says that the database cannot be recovered past it.
TEST(RestartRecoveryTest, AuditingSwitchedOffEndsTheRecoveryPlainly) {
    Database database;
    ASSERT_EQ(database.run("noaudit"), -SIGKILL) << database.activityLog();
    std::string log;
    EXPECT_EQ(contents(database, &log), "open 3113") << log;
    EXPECT_NE(log.find("encountered database state (NO_AUDIT) discontinuity @ "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(">>> The database ran without auditing from ("), std::string::npos) << log;
    EXPECT_NE(log.find("cannot be recovered past it"), std::string::npos) << log;
    EXPECT_NE(log.find(">>> Restore database from a checked backup AND"), std::string::npos)
        << log;
}

// The recovery driver's progress display: operations and bar positions.
struct RecordingDialog : zev::RecoveryMgr::ProgressDialog {
    std::vector<std::string> operations;
    std::vector<uint32_t> positions;
    uint32_t moved = 0;
    void setOperation(const char* text) override { operations.push_back(text); }
    void setProgress(uint32_t percent) override { positions.push_back(percent); }
    void updateProgressBar(uint32_t step) override { moved += step; }
};

// Restart recovery with a progress display, as a recovery driver runs it.
struct DialogRecovery : zev::DbRestartRecovery {
    RecordingDialog dialog;
    int restartRecovery(zev::Database& db, bool onlineBackup) override {
        return db.getRecoveryMgr()->recoverAtOpen(onlineBackup, &dialog);
    }
};

TEST(RestartRecoveryTest, TheProgressDisplayFollowsThePasses) {
    Database database;
    ASSERT_EQ(database.run("crash"), -SIGKILL);
    DialogRecovery recovery;
    {
        zev::Database db;
        db.setRestartRecovery(&recovery);
        ASSERT_EQ(db.initialiseDb("restart", database.dir.path.c_str(), 0), 0);
        EXPECT_EQ(db.getRecoveryMgr()->getTransactionsBackedOut(), 1u);
        EXPECT_EQ(db.finaliseDb(), 0);
    }
    const std::vector<std::string>& ops = recovery.dialog.operations;
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(ops[0].rfind("Commencing Redo Pass - forward scan from (", 0), 0u) << ops[0];
    EXPECT_EQ(ops[1].rfind("Processing journal db", 0), 0u) << ops[1];
    EXPECT_EQ(ops[2].rfind("Undo Pass - undoing 1 uncommitted transaction...  db", 0), 0u)
        << ops[2];
    EXPECT_EQ(ops.back(), "Undo Pass - final processing...");
    ASSERT_FALSE(recovery.dialog.positions.empty());
    EXPECT_EQ(recovery.dialog.positions.front(), 0u);
    EXPECT_EQ(recovery.dialog.positions.back(), 100u);
    EXPECT_EQ(contents(database), "Ab-");
}

} // namespace
