// Roll-forward recovery at the open: a copy of the database files taken
// right after a checkpoint, with the journals written since, rolled forward
// to the end, to the end of a journal and to a time, each compared with the
// items as they stood at that point; a copy of a closed database from its
// close record; the errors (a stop time before the journals, a misplaced
// close record, a discontinuity journal, a missing journal with and without
// a callback); reorganisation regions; embedded files recreated from the
// journal.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "base/crash_points.h"
#include "compression.h"
#include "database/object_mgr.h"
#include "file_services.h"
#include "journal/auditor.h"
#include "kos_date.h"
#include "kos_file.h"
#include "md5.h"
#include "recovery/recovery_mgr.h"
#include "tests/support/db_crash_support.h"
#include "tests/support/open_database_support.h"

using namespace crashtest;
namespace fs = std::filesystem;

KELPTEST_OWN_INI_FILE();

namespace {

const std::string IniLines = "EnableArchivalRecovery=1\nJournalCloseAction=None\n";

using Items = std::map<uint32_t, ItemState>;

// A database of our own with file 11, run in this process.
struct Workload {
    opentest::DatabaseDir& dir;
    std::unique_ptr<zev::Database> owned = std::make_unique<zev::Database>();
    zev::Database& db = *owned;
    DskHandle handle;
    zev::DbUser* user = nullptr;
    zev::ObjectMgr* mgr = nullptr;
    std::mt19937 random{7};
    Items items;
    std::map<uint32_t, uint32_t> lastEdition;

    explicit Workload(opentest::DatabaseDir& d) : dir(d) {
        for (uint32_t kind = 0; kind < 3; ++kind)
            for (uint32_t inst = 1; inst <= PoolSize[kind]; ++inst)
                items[keyOf(Kind(kind), inst)] = ItemState{};
    }
    void open(bool create) {
        if (create) {
            opentest::createDatabaseWithFile(dir, "rf", DataFile);
            if (::testing::Test::HasFatalFailure()) return;
        }
        ASSERT_EQ(db.initialiseDb("rf", dir.path.c_str(), 0), 0);
        ASSERT_EQ(db.signOn(handle, "work", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
        ASSERT_EQ(db.openDbFileByNumber(DataFile), 0);
        ASSERT_EQ(db.enterUserCall(handle, user), 0);
        mgr = &db.getObjectMgr();
    }
    // Closed and gone, so that the files can be opened again.
    void close() {
        db.leaveUserCall(0, user);
        EXPECT_EQ(db.signOff(handle), 0);
        EXPECT_EQ(db.finaliseDb(), 0);
        owned.reset();
    }
    uint32_t pick(uint32_t n) { return uint32_t(random() % n); }
    void change() {
        const Kind kind = Kind(pick(10) < 5 ? 0 : pick(2) + 1);
        const uint32_t key = keyOf(kind, 1 + pick(PoolSize[kind]));
        ItemState& s = items[key];
        if (s.exists && pick(5) == 0) {
            Buffer gone(key, s.edition, s.length);
            ASSERT_EQ(mgr->deleteObject(user, gone.b()), 0);
            s = ItemState{};
            return;
        }
        ItemState next;
        next.exists = true;
        next.edition = s.exists ? s.edition + 1 : ++lastEdition[key];
        next.length = kind == KindObject ? objectLength(instOf(key))
                      : kind == KindBlob ? pick(3 * 16384)
                                         : 1 + pick(2000);
        next.seed = uint32_t(random());
        Buffer buffer(key, next.edition, next.length);
        buffer.fill(next.seed);
        ASSERT_EQ(s.exists ? mgr->updateObject(user, buffer.b())
                           : mgr->createObject(user, buffer.b()),
                  0);
        if (next.edition > lastEdition[key]) lastEdition[key] = next.edition;
        s = next;
    }
    void begin() {
        uint64_t id = 0;
        ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    }
    void commit() {
        ASSERT_EQ(db.startCommit(user), 0);
        ASSERT_EQ(db.commitTransaction(user), 0);
    }
    void transactions(int count) {
        for (int t = 0; t < count; ++t) {
            begin();
            for (uint32_t i = 0, n = 1 + pick(4); i < n; ++i)
                change();
            commit();
        }
    }
    uint32_t currentJournal() {
        zev::KomLSN lsn;
        db.getCurrentJournalAddress(lsn);
        return lsn.number;
    }
};

// The local time now, once the clock has moved on by two milliseconds from
// the last journal record, as a stop time; returns once the clock is two
// milliseconds past it, so every later record is later than the stop time.
DskTimeStamp stopTimeBetweenRecords() {
    auto waitPast = [](uint64_t t) {
        for (int i = 0; i < 100000000 && kosGetSystemTime() <= t; ++i) {
        }
    };
    const uint64_t ms = 10000;
    waitPast(kosGetSystemTime() + 2 * ms);
    const uint64_t utc = kosGetSystemTime() / ms * ms;
    const uint64_t local = utc - uint64_t(int64_t(kosGetCurrentUTCBias()) * 600000000LL);
    waitPast(utc + 3 * ms);
    DskTimeStamp stamp;
    kosKosToKelpTime(local, &stamp);
    return stamp;
}

void copyTree(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
}

// Every item of the pool against the expected state, and the indexes clean.
void checkItems(zev::Database& db, zev::DbUser* user, const Items& expected) {
    zev::ObjectMgr& mgr = db.getObjectMgr();
    uint32_t existing = 0;
    for (const auto& [key, s] : expected) {
        SCOPED_TRACE(::testing::Message() << "item " << key);
        if (!s.exists) {
            Buffer probe(key, 0, 0);
            EXPECT_EQ(mgr.getEdition(user, probe.b()), 4);
            continue;
        }
        ++existing;
        const bool block = kindOf(key) == KindBlock;
        Buffer read(key, kindOf(key) == KindBlob ? s.edition : 0, block ? MaxDataLength : s.length);
        ASSERT_EQ(mgr.getObject(user, read.b()), 0);
        EXPECT_EQ(+read.b()->oid.edition, s.edition);
        EXPECT_TRUE(read.holds(s.length, s.seed)) << "length " << read.dataLength();
    }
    zev::DbFile* file = nullptr;
    ASSERT_EQ(db.getOpenDbFile(DataFile, file), 0);
    uint32_t objectKeys = 0, subKeys = 0, errors = 0;
    EXPECT_EQ(file->objIndexVerify(user, nullptr, objectKeys, errors), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(file->subObjIndexVerify(user, nullptr, subKeys, errors), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(objectKeys + subKeys, existing);
}

// A fresh place with the checkpoint copy of the files and the journals.
struct Restore {
    opentest::DatabaseDir dir{IniLines};
    Restore(const std::string& files, const std::string& journals) {
        copyTree(files, dir.path);
        copyTree(journals, dir.journals);
    }
    std::string journal(uint32_t number) const { return dir.currentJournal(number); }
};

// Opens the restored database with the request; the open's result and log.
struct RolledForward {
    opentest::CaptureLog capture;
    std::unique_ptr<zev::Database> database = std::make_unique<zev::Database>();
    zev::Database& db = *database;
    int result = 0;
    DskHandle handle;
    zev::DbUser* user = nullptr;
    RolledForward(Restore& restore, const zev::RollForwardRequest& request)
        : capture(restore.dir.temp) {
        db.getLog().setChainedLog(&capture.log);
        db.setRollForwardRequest(&request);
        result = db.initialiseDb("rf", restore.dir.path.c_str(), 0);
        db.setRollForwardRequest(nullptr);
    }
    void enter() {
        ASSERT_EQ(db.signOn(handle, "check", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
        ASSERT_EQ(db.openDbFileByNumber(DataFile), 0) << capture.text();
        ASSERT_EQ(db.enterUserCall(handle, user), 0);
    }
    void close() {
        if (user) {
            db.leaveUserCall(0, user);
            EXPECT_EQ(db.signOff(handle), 0);
        }
        EXPECT_EQ(db.finaliseDb(), 0);
        db.getLog().setChainedLog(nullptr);
    }
    // Closed and gone, so that the files can be opened again.
    void release() {
        close();
        database.reset();
    }
    std::string log() { return capture.text(); }
};

// The callback's answers for a missing journal, and what it was shown.
struct CallbackScript {
    uint32_t locateAnswer = 0;
    std::string restoreFrom, restoreTo; // put in place before answering 1
    int locateCalls = 0;
    bool sawProcessing = false, sawHundred = false;
};
CallbackScript script;

bool progressCallback(zev::RecoveryProgressInfo* info) {
    if (std::string(info->operation) == "Processing journal(s)...") script.sawProcessing = true;
    if (std::string(info->progress) == "100%") script.sawHundred = true;
    if (info->locating) {
        ++script.locateCalls;
        if (script.locateAnswer == 1 && !script.restoreFrom.empty()) {
            std::error_code ec;
            fs::copy_file(script.restoreFrom, script.restoreTo, ec);
        }
        info->answer = script.locateAnswer;
    }
    return true;
}

// One database run: 20 transactions, a checkpoint and the copy of its files,
// an embedded file, transactions to the end of a journal (switched), more
// transactions, a stop time inside an open transaction, more transactions,
// a clean close. Shared by the tests (made once).
struct History {
    opentest::DatabaseDir dir{IniLines};
    std::string files;    // the files right after the checkpoint
    std::string journals; // every journal at the end
    DskTimeStamp beforeAll{};
    DskTimeStamp stopTime{};
    uint32_t switchedJournal = 0; // ended by a forced switch
    Items atSwitch, atStop, atEnd;
    std::string embedded; // the embedded file's bytes

    History() {
        beforeAll = stopTimeBetweenRecords();
        Workload w(dir);
        w.open(true);
        w.transactions(20);
        w.db.checkpoint();
        files = dir.temp.file("copy") + "/";
        copyTree(dir.path, files);
        w.transactions(20);
        embed(w);
        w.transactions(5);
        switchedJournal = w.currentJournal();
        w.db.switchJournal(zev::SwitchForced, 0);
        EXPECT_EQ(w.currentJournal(), switchedJournal + 1);
        atSwitch = w.items;
        w.transactions(15);
        // A transaction open at the stop time, committed after it.
        atStop = w.items;
        w.begin();
        w.change();
        w.change();
        stopTime = stopTimeBetweenRecords();
        w.change();
        w.commit();
        w.transactions(10);
        atEnd = w.items;
        w.close();
        journals = dir.journals;
    }
    // The file compressed, its chunks and digest written to the journal.
    void embed(Workload& w) {
        embedded.resize(100000);
        fillData(reinterpret_cast<uint8_t*>(embedded.data()), uint32_t(embedded.size()), 99);
        for (size_t i = 0; i < embedded.size(); i += 7)
            embedded[i] = 'a'; // compressible
        embedFile(w.db, dir, "emb.bin", embedded, true);
    }
    static void embedFile(zev::Database& db, opentest::DatabaseDir& dir, const char* name,
                          const std::string& bytes, bool rightDigest,
                          const char* directory = "<logroot>") {
        unsigned long size = (unsigned long)(bytes.size() + bytes.size() / 100 + 1024);
        std::string compressed(size, '\0');
        ASSERT_EQ(doZlibCompress(reinterpret_cast<unsigned char*>(compressed.data()), &size,
                                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                 6),
                  0);
        compressed.resize(size);
        const std::string path = dir.temp.file("to-embed");
        kelptest::writeFile(path, compressed);
        uint8_t digest[16];
        MD5Context context;
        MD5Init(&context);
        MD5Update(&context, reinterpret_cast<const unsigned char*>(bytes.data()),
                  unsigned(bytes.size()));
        MD5Final(digest, &context);
        if (!rightDigest) digest[3] ^= 0x5A;
        KOSRandomFile file;
        ASSERT_EQ(
            file.open(path.c_str(), KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessNormal, 0),
            0);
        std::vector<uint8_t> buffer(16384);
        db.getAuditor()->auditEmbeddedFile(&file, name, directory, digest, buffer.data(),
                                           uint32_t(buffer.size()));
        file.close();
    }
};

std::unique_ptr<History> made;
History& history() {
    if (!made) made = std::make_unique<History>();
    return *made;
}

class RollForwardTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { made.reset(); }
    void SetUp() override {
        script = CallbackScript{};
        ASSERT_FALSE(history().files.empty());
    }
    // Writes on after the roll-forward, closes, reopens normally and reads
    // the items back: the journal was left where the next open continues.
    static void continueAfter(Restore& restore, RolledForward& rolled, Items expected) {
        Workload w(restore.dir);
        rolled.release();
        w.items = expected;
        for (auto& [key, s] : w.items)
            w.lastEdition[key] = s.edition + 1000;
        w.open(false);
        w.transactions(3);
        Items after = w.items;
        w.close();
        zev::Database db;
        ASSERT_EQ(db.initialiseDb("rf", restore.dir.path.c_str(), 0), 0);
        DskHandle handle;
        zev::DbUser* user = nullptr;
        ASSERT_EQ(db.signOn(handle, "again", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
        ASSERT_EQ(db.openDbFileByNumber(DataFile), 0);
        ASSERT_EQ(db.enterUserCall(handle, user), 0);
        checkItems(db, user, after);
        db.leaveUserCall(0, user);
        EXPECT_EQ(db.signOff(handle), 0);
        EXPECT_EQ(db.finaliseDb(), 0);
    }
};

// ---------------------------------------------------------------------------
// Stop criteria

TEST_F(RollForwardTest, CheckpointCopyRolledForwardMatchesEachStopPoint) {
    History& h = history();
    struct Case {
        const char* name;
        zev::RollForwardRequest request;
        const Items* expected;
        const char* logged;
    };
    zev::RollForwardRequest toEnd;
    toEnd.callback = progressCallback;
    zev::RollForwardRequest toJournal;
    toJournal.toJournal = true;
    toJournal.endJournal = h.switchedJournal;
    zev::RollForwardRequest toTime;
    toTime.toDateTime = true;
    toTime.stopTime = h.stopTime;
    const Case cases[] = {
        {"end", toEnd, &h.atEnd, "database close encountered at end of file"},
        {"journal", toJournal, &h.atSwitch, "[forced] switched to journal"},
        {"time", toTime, &h.atStop, ">> scan terminated due to Date/Time criteria met"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = CallbackScript{};
        Restore restore(h.files, h.journals);
        RolledForward rolled(restore, c.request);
        const std::string log = rolled.log();
        ASSERT_EQ(rolled.result, 0) << log;
        EXPECT_NE(log.find("Initiating backup recovery"), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("Backup Recovery Complete"), std::string::npos) << log;
        rolled.enter();
        checkItems(rolled.db, rolled.user, *c.expected);
        if (std::string(c.name) == "time") {
            // The transaction open at the stop was backed out.
            EXPECT_NE(log.find("1\tuncommitted transactions backed out"), std::string::npos) << log;
        }
        if (std::string(c.name) == "end") {
            EXPECT_TRUE(script.sawProcessing);
            EXPECT_TRUE(script.sawHundred);
            // The embedded file is back, its compressed form gone.
            const std::string target = restore.dir.journals + "emb.bin";
            ASSERT_TRUE(kelptest::fileExists(target)) << log;
            EXPECT_EQ(kelptest::readFile(target), h.embedded);
            EXPECT_FALSE(kelptest::fileExists(target + ".compressed"));
            EXPECT_NE(log.find("Recreated " + target + ", MD5="), std::string::npos) << log;
        }
        continueAfter(restore, rolled, *c.expected);
    }
}

// A copy of a cleanly closed database starts at its close record; a copy
// whose close record is not where its control file says is refused.
TEST_F(RollForwardTest, ClosedCopyRollsForwardFromItsCloseRecord) {
    opentest::DatabaseDir dir{IniLines};
    Items expected;
    std::string files = dir.temp.file("copy") + "/";
    {
        Workload w(dir);
        w.open(true);
        w.transactions(10);
        w.close();
        copyTree(dir.path, files);
        Workload again(dir);
        again.items = w.items;
        again.lastEdition = w.lastEdition;
        again.random.seed(11);
        again.open(false);
        again.transactions(10);
        again.db.switchJournal(zev::SwitchForced, 0);
        again.transactions(10);
        expected = again.items;
        again.close();
    }
    {
        // The control file pointing at a record that is not the close.
        Restore restore(files, dir.journals);
        const std::string control = restore.dir.path + zev::ControlFile::FileName;
        std::string bytes = kelptest::readFile(control);
        zev::ControlHeader header;
        std::memcpy(header.bytes, bytes.data(), zev::ControlHeader::Size);
        const zev::KomLSN close = header.lsn(zev::ControlHeader::OffCurrentJournal);
        const zev::KomLSN begin = opentest::lsnOfLast(restore.journal(close.number),
                                                      zev::LOG_CONTROL, zev::CTL_TRAN_BEGIN);
        ASSERT_GT(begin.offset, 128u);
        header.setLsn(zev::ControlHeader::OffCurrentJournal,
                      zev::KomLSN(close.number, begin.offset));
        std::memcpy(bytes.data(), header.bytes, zev::ControlHeader::Size);
        kelptest::writeFile(control, bytes);
        zev::RollForwardRequest request;
        RolledForward rolled(restore, request);
        const std::string log = rolled.log();
        EXPECT_EQ(rolled.result, 3097) << log;
        EXPECT_NE(log.find("Unable to locate required database close record"), std::string::npos)
            << log;
    }
    Restore restore(files, dir.journals);
    zev::RollForwardRequest request;
    RolledForward rolled(restore, request);
    const std::string log = rolled.log();
    ASSERT_EQ(rolled.result, 0) << log;
    EXPECT_NE(log.find("Initiating roll forward recovery"), std::string::npos) << log;
    rolled.enter();
    checkItems(rolled.db, rolled.user, expected);
    continueAfter(restore, rolled, expected);
}

// A roll-forward to a time killed while it redoes, while it undoes the
// transaction open at the stop, or in its switch to a new journal, and run
// again on the same files and journals, ends as one that was never killed.
TEST_F(RollForwardTest, KilledRollForwardRunAgainEndsTheSame) {
    History& h = history();
    auto runChild = [&](Restore& restore, const std::string& point, long n, std::string& out) {
        std::vector<std::string> args = {
            kelptest::program("roll_forward_child"), kelptest::IniEnvironment::iniFile(),
            restore.dir.path, std::to_string(h.stopTime.date), std::to_string(h.stopTime.time)};
        if (!point.empty()) {
            args.push_back(point);
            args.push_back(std::to_string(n));
        }
        const std::string outFile = restore.dir.temp.file("child.out");
        kelptest::Child child = kelptest::Child::spawn(args, {}, outFile);
        EXPECT_TRUE(child.wait(std::chrono::seconds(120)));
        out = kelptest::fileExists(outFile) ? kelptest::readFile(outFile) : "";
        return child.status();
    };
    // How often the recovery point passes in a whole run.
    long passes = 0;
    {
        Restore restore(h.files, h.journals);
        std::string out;
        ASSERT_EQ(runChild(restore, zev::crashpoint::Recovery, 0, out), 0);
        passes = std::atol(out.c_str());
        ASSERT_GT(passes, 10);
    }
    struct Case {
        const char* point;
        long n;
    };
    const Case cases[] = {
        {zev::crashpoint::Recovery, 1},
        {zev::crashpoint::Recovery, passes / 2},
        {zev::crashpoint::Recovery, passes}, // the undo's last step
        {zev::crashpoint::JournalSwitch, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.point << " " << c.n);
        Restore restore(h.files, h.journals);
        std::string out;
        EXPECT_EQ(runChild(restore, c.point, c.n, out), -SIGKILL);
        zev::RollForwardRequest request;
        request.toDateTime = true;
        request.stopTime = h.stopTime;
        RolledForward rolled(restore, request);
        ASSERT_EQ(rolled.result, 0) << rolled.log();
        rolled.enter();
        checkItems(rolled.db, rolled.user, h.atStop);
        continueAfter(restore, rolled, h.atStop);
    }
}

// Without undo (a secondary's replay): the transaction open at the stop is
// left open and counted, and a checkpoint is taken at the last
// transaction-information record. The open refuses such a roll-forward.
TEST_F(RollForwardTest, UndoSuppressedLeavesTheOpenTransactionAndCheckpoints) {
    opentest::DatabaseDir dir{IniLines};
    const std::string files = dir.temp.file("copy") + "/";
    DskTimeStamp stop{};
    {
        Workload w(dir);
        w.open(true);
        w.transactions(3);
        Items items = w.items;
        auto editions = w.lastEdition;
        w.close();
        copyTree(dir.path, files);
        Workload again(dir);
        again.items = items;
        again.lastEdition = editions;
        again.open(false);
        again.transactions(3);
        again.begin();
        again.change();
        again.db.checkpoint(); // lists the open transaction
        again.change();
        stop = stopTimeBetweenRecords();
        again.change();
        again.commit();
        again.transactions(2);
        again.close();
    }
    zev::RollForwardRequest request;
    request.toDateTime = true;
    request.stopTime = stop;
    request.undoSuppressed = true;
    {
        Restore restore(files, dir.journals);
        RolledForward refused(restore, request);
        EXPECT_EQ(refused.result, 3023) << refused.log();
        EXPECT_NE(refused.log().find("Recovery UNDO suppressed"), std::string::npos);
    }
    Restore restore(files, dir.journals);
    opentest::CaptureLog capture(restore.dir.temp);
    zev::Database db;
    db.getLog().setChainedLog(&capture.log);
    ASSERT_EQ(db.initialiseDb("rf", restore.dir.path.c_str(), 0), 0) << capture.text();
    zev::RecoveryMgr* recovery = db.getRecoveryMgr();
    ASSERT_NE(recovery, nullptr);
    ASSERT_EQ(recovery->rollForwardAtOpen(request), 0) << capture.text();
    const std::string log = capture.text();
    EXPECT_NE(log.find("1\tuncommitted transactions not backed out (undo disabled)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(recovery->hasUnresolvedTransactions());
    EXPECT_EQ(recovery->getTransactions().size(), 0u);
    const zev::KomLSN checkpoint =
        restore.dir.controlHeader().lsn(zev::ControlHeader::OffLastCheckpoint);
    bool tranInfo = false;
    for (const journaltest::WalkedRecord& r :
         journaltest::walkJournal(restore.journal(checkpoint.number)).records)
        if (r.record()->getThisLSN() == checkpoint)
            tranInfo = r.record()->getType() == zev::LOG_TRANINFO;
    EXPECT_TRUE(tranInfo) << checkpoint.number << "," << checkpoint.offset;
    db.getLog().setChainedLog(nullptr);
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(RollForwardTest, StopTimeBeforeTheJournalsIsRefused) {
    History& h = history();
    Restore restore(h.files, h.journals);
    zev::RollForwardRequest request;
    request.toDateTime = true;
    request.stopTime = h.beforeAll;
    RolledForward rolled(restore, request);
    const std::string log = rolled.log();
    EXPECT_EQ(rolled.result, 3110) << log;
    EXPECT_NE(log.find("(3110) @ journal offset"), std::string::npos) << log;
    EXPECT_NE(log.find("Journal: db"), std::string::npos) << log;
    EXPECT_NE(log.find("Roll Forward date-time: "), std::string::npos) << log;
    EXPECT_NE(log.find(", Audit trail starts @ "), std::string::npos) << log;
}

TEST_F(RollForwardTest, DiscontinuityJournalStopsTheRollForward) {
    History& h = history();
    Restore restore(h.files, h.journals);
    const std::string later = restore.journal(h.switchedJournal + 1);
    std::string bytes = kelptest::readFile(later);
    bytes[zev::LogHeaderRecord::Offset::Flags] |= zev::JournalFile::Discontinuity;
    kelptest::writeFile(later, bytes);
    zev::RollForwardRequest request;
    RolledForward rolled(restore, request);
    const std::string log = rolled.log();
    EXPECT_EQ(rolled.result, 3097) << log;
    EXPECT_NE(log.find("<<DISALLOWED>> Attempt to roll forward through Discontinuity journal"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<<DISALLOWED>> An earlier, complete version of db"), std::string::npos)
        << log;
}

// A damaged record: in the last journal it ends the roll-forward there (the
// records after it were never durable); in a journal that another follows
// it is a sequence exception (3130).
TEST_F(RollForwardTest, DamagedRecordEndsTheLastJournalOnly) {
    History& h = history();
    struct Case {
        const char* name;
        bool lastJournal;
        int result;
    };
    const Case cases[] = {
        {"last journal", true, 0},
        {"switched journal", false, 3130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore restore(h.files, h.journals);
        uint32_t number = h.switchedJournal;
        if (c.lastJournal)
            while (kelptest::fileExists(restore.journal(number + 1)))
                ++number;
        const std::string path = restore.journal(number);
        journaltest::JournalWalk walk = journaltest::walkJournal(path);
        ASSERT_GT(walk.records.size(), 10u);
        const journaltest::WalkedRecord& victim = walk.records[walk.records.size() / 2];
        std::string bytes = kelptest::readFile(path);
        bytes[victim.offset + victim.bytes.size() / 2] ^= 0x5A;
        kelptest::writeFile(path, bytes);
        zev::RollForwardRequest request;
        RolledForward rolled(restore, request);
        const std::string log = rolled.log();
        EXPECT_EQ(rolled.result, c.result) << log;
        if (c.result == 0) {
            EXPECT_NE(
                log.find(">> scan terminated at damaged record @ " + std::to_string(victim.offset)),
                std::string::npos)
                << log;
            // The cleared bytes are kept, byte for byte, beside the journal.
            const std::string side = path + ".tail." + std::to_string(victim.offset);
            ASSERT_TRUE(kelptest::fileExists(side)) << log;
            EXPECT_NE(log.find(side), std::string::npos) << "the log says where";
            const std::string kept = kelptest::readFile(side);
            EXPECT_GT(kept.size(), walk.records.back().offset - victim.offset);
            EXPECT_TRUE(bytes.compare(victim.offset, kept.size(), kept) == 0);
            rolled.enter();
            rolled.close();
        }
    }
}

// The journal after the switch is missing: without a callback 3125; the
// callback's answer 0 cancels (3051), 2 stops at the switch (the items as
// they stood there), 1 after putting the journal back goes on to the end.
// Rolling forward to the end of the last journal present stops there too.
TEST_F(RollForwardTest, MissingJournalWithAndWithoutALocatingCallback) {
    History& h = history();
    struct Case {
        const char* name;
        bool callback;
        uint32_t answer;
        int result;
        const Items* expected;
        bool toLastPresent = false;
    };
    const Case cases[] = {
        {"no callback", false, 0, 3125, nullptr},
        {"cancel", true, 0, 3051, nullptr},
        {"stop here", true, 2, 0, &h.atSwitch},
        {"put back", true, 1, 0, &h.atEnd},
        {"to the last present", false, 0, 0, &h.atSwitch, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore restore(h.files, h.journals);
        const std::string missing = restore.journal(h.switchedJournal + 1);
        const std::string aside = restore.dir.temp.file("aside.log");
        fs::rename(missing, aside);
        script = CallbackScript{};
        script.locateAnswer = c.answer;
        script.restoreFrom = aside;
        script.restoreTo = missing;
        zev::RollForwardRequest request;
        if (c.callback) request.callback = progressCallback;
        request.toJournal = c.toLastPresent;
        RolledForward rolled(restore, request);
        const std::string log = rolled.log();
        EXPECT_EQ(rolled.result, c.result) << log;
        EXPECT_EQ(script.locateCalls, c.callback ? 1 : 0);
        if (!c.callback && c.result != 0) {
            EXPECT_NE(log.find("Required transaction journal missing: db"), std::string::npos)
                << log;
        }
        if (c.expected && rolled.result == 0) {
            rolled.enter();
            checkItems(rolled.db, rolled.user, *c.expected);
            continueAfter(restore, rolled, *c.expected);
        }
    }
}

// ---------------------------------------------------------------------------
// Reorganisations

// A reorganisation whose region reaches the end of the journals, or ends in
// an aborting end record, is not replayed and leaves none in progress; one
// whose install record lies in a later journal is replayed, and its files'
// instantiation is the reorganisation engine's (1068 until it exists).
TEST_F(RollForwardTest, ReorganisationRegionDecidesTheReplay) {
    struct Case {
        const char* name;
        void (*write)(Workload& w);
        int result;
        const char* logged;
    };
    const Case cases[] = {
        {"to the end", [](Workload&) {}, 0, "discontinuity terminates reorg @ "},
        {"aborted",
         [](Workload& w) {
             w.transactions(2);
             w.db.getAuditor()->auditEndReorg(true);
         },
         0, "End Reorg with abort @ "},
        {"installed later",
         [](Workload& w) {
             w.db.switchJournal(zev::SwitchForced, 0);
             w.transactions(2);
             w.db.getAuditor()->auditInstallFiles(nullptr);
         },
         1068, "permits reorg.  See reorg.log for reorg related messages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opentest::DatabaseDir dir{IniLines};
        Workload w(dir);
        w.open(true);
        w.transactions(2);
        w.db.checkpoint();
        const std::string files = dir.temp.file("copy") + "/";
        copyTree(dir.path, files);
        zev::ReorgFileEntry entry;
        entry.fileNumber = DataFile;
        std::strcpy(entry.fileName, "data11");
        w.db.getAuditor()->auditStartReorg(true, false, false, 1, &entry);
        c.write(w);
        w.transactions(2);
        const Items expected = w.items;
        w.close();
        Restore restore(files, dir.journals);
        zev::RollForwardRequest request;
        RolledForward rolled(restore, request);
        const std::string log = rolled.log();
        EXPECT_EQ(rolled.result, c.result) << log;
        EXPECT_NE(log.find("Establish reorg region - forward scan from ("), std::string::npos)
            << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        if (c.result == 0) {
            EXPECT_EQ(restore.dir.controlHeader().u8(zev::ControlHeader::OffReorgStatus), 0);
            rolled.enter();
            checkItems(rolled.db, rolled.user, expected);
            rolled.close();
        }
    }
}

// An embedded file whose digest does not match: 3098 with both digests, the
// compressed form kept. One whose directory climbs out of the journal root
// is refused before anything is written.
TEST_F(RollForwardTest, EmbeddedFileWithAWrongDigestOrPlaceIsRefused) {
    struct Case {
        const char* name;
        const char* directory;
        bool rightDigest;
        int result;
    };
    const Case cases[] = {
        {"wrong digest", "<logroot>", false, 3098},
        {"outside", "<logroot>../..", true, 3045},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opentest::DatabaseDir dir{IniLines};
        Workload w(dir);
        w.open(true);
        w.transactions(2);
        w.db.checkpoint();
        const std::string files = dir.temp.file("copy") + "/";
        copyTree(dir.path, files);
        History::embedFile(w.db, dir, "bad.bin", std::string(5000, 'x'), c.rightDigest,
                           c.directory);
        w.transactions(2);
        w.close();
        Restore restore(files, dir.journals);
        zev::RollForwardRequest request;
        RolledForward rolled(restore, request);
        const std::string log = rolled.log();
        EXPECT_EQ(rolled.result, c.result) << log;
        const std::string target = restore.dir.journals + "bad.bin";
        if (c.result == 3098) {
            EXPECT_NE(log.find("Checksum error in recreated file " + target + ", original MD5="),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find(", file MD5="), std::string::npos) << log;
            EXPECT_TRUE(kelptest::fileExists(target + ".compressed"));
        } else {
            EXPECT_FALSE(kelptest::fileExists(restore.dir.temp.file("bad.bin.compressed")));
            EXPECT_FALSE(kelptest::fileExists(fs::path(restore.dir.temp.path())
                                                  .parent_path()
                                                  .append("bad.bin.compressed")
                                                  .string()));
        }
    }
}

} // namespace
