// Damage to a journal after its records were durable. A child
// (db_crash_child) commits transactions, writes the cache out and kills
// itself, leaving a database that needs restart recovery. Then, each time
// on a fresh copy of that state, the journal is damaged in the redo range —
// one bit flipped, a record's length word set huge, the header naming
// another journal with a valid checksum — and the database opened:
// - the open either fails with 3113 (the restore advice logged) or 3014,
//   and every file of the database and its journals is byte for byte as
//   it was before the attempt;
// - or it succeeds, and then every acknowledged commit is there.
// Then the undamaged state is recovered: the next open writes the journal
// after the recovered one, and the verification of the recovered journal
// finds it properly ended.
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "tests/db_crash_harness.h"

#include "files/control_file.h"
#include "journal/journal_tools.h"
#include "recovery/roll_forward.h"
#include "tests/support/journal_walk.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace crashtest;
namespace fs = std::filesystem;

// Every file below the database and journal directories, by path; not the
// working files an open makes anew and a close deletes (the object states'
// index, the lock table), which a crash leaves behind.
using Files = std::map<std::string, std::string>;

Files readTree(const CrashDatabase& database) {
    Files files;
    for (const std::string& root : {database.dir.path, database.dir.journals}) {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
            const std::string path = entry.path().string();
            if (!entry.is_regular_file() || path.find("/ZEV_OSM/") != std::string::npos ||
                path.find("#locks#") != std::string::npos)
                continue;
            files[path] = kelptest::readFile(path);
        }
    }
    return files;
}

void writeTree(const CrashDatabase& database, const Files& files) {
    for (const std::string& root : {database.dir.path, database.dir.journals}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root, ec))
            fs::remove_all(entry.path(), ec);
    }
    for (const auto& [path, bytes] : files) {
        std::error_code ec;
        fs::create_directories(fs::path(path).parent_path(), ec);
        kelptest::writeFile(path, bytes);
    }
}

struct Damage {
    std::string what;
    std::string file;
    uint32_t offset;
    std::string bytes; // written at offset
};

// The records of the redo range, journal by journal from the restart point.
std::vector<std::pair<std::string, journaltest::WalkedRecord>>
redoRecords(const Files& files, const zev::KomLSN& restart, uint32_t last,
            const std::function<std::string(uint32_t)>& pathOf) {
    std::vector<std::pair<std::string, journaltest::WalkedRecord>> out;
    for (uint32_t n = restart.number; n <= last; ++n) {
        const std::string path = pathOf(n);
        if (!files.count(path)) continue;
        journaltest::JournalWalk walk = journaltest::walkJournal(path);
        for (journaltest::WalkedRecord& r : walk.records)
            if (n != restart.number || r.offset >= restart.offset) out.emplace_back(path, r);
    }
    return out;
}

class JournalDamageTest : public ::testing::Test {
protected:
    // A database left by a child killed after its commits and a cache flush.
    // A run whose checkpoint (due after a third of a journal's bytes) left
    // a short redo range is made again with the next seed.
    void SetUp() override {
        const unsigned testSeed =
            unsigned(envCount("KELP_CRASH_SEED", int(std::random_device{}() >> 1)));
        for (unsigned attempt = 0; attempt < 8; ++attempt) {
            seed = testSeed + attempt * 7919;
            std::string errors;
            // A cache large enough that the flush at the end writes what
            // the last transactions changed; archival recovery, so that a
            // size switch queues no checkpoint.
            database =
                std::make_unique<CrashDatabase>("16777216", "EnableArchivalRecovery=1\n");
            model = Model();
            const int status = runChild(*database, seed, 40,
                                        {"noaborts", "nocheckpoints", "flushkill"}, model, 0,
                                        errors);
            ASSERT_EQ(model.failure, "") << errors;
            ASSERT_EQ(status, -SIGKILL) << errors;
            ASSERT_GT(model.acknowledged.size(), 0u);
            const CommitRecords records = commitRecords(*database, 1);
            model.settle(records.ids);
            pristine = readTree(*database);
            const zev::ControlHeader header = database->dir.controlHeader();
            restart = header.lsn(zev::ControlHeader::OffRestartRecovery);
            current = header.lsn(zev::ControlHeader::OffCurrentJournal).number;
            if (redoRecords(pristine, restart, current, [this](uint32_t n) {
                    return journalPath(n);
                }).size() > MinRedoRecords)
                return;
        }
        FAIL() << "no run of test seed " << testSeed << " left a redo range to damage";
    }

    static constexpr size_t MinRedoRecords = 20;

    // Opens the damaged copy: a refusal must leave every byte; a success
    // must hold every acknowledged commit.
    void attempt(const Damage& d) {
        SCOPED_TRACE(::testing::Message() << "test seed " << seed << ": " << d.what << " in "
                                          << d.file << " @ " << d.offset);
        Files damaged = pristine;
        std::string& bytes = damaged[d.file];
        ASSERT_LE(d.offset + d.bytes.size(), bytes.size());
        bytes.replace(d.offset, d.bytes.size(), d.bytes);
        writeTree(*database, damaged);
        int result = 0;
        std::string log;
        bool noRecovery = false;
        if (HasFailure()) return;
        verifyDatabase(*database, model, noRecovery, &result, &log);
        if (result == 0) {
            ++opened;
            if (HasFailure()) std::cerr << "the open's log:\n" << log;
            return;
        }
        ++refused;
        EXPECT_TRUE(result == 3113 || result == 3014) << result << "\n" << log;
        if (result == 3113) {
            EXPECT_NE(log.find(">>> Restore database from a checked backup AND"), std::string::npos)
                << log;
        }
        const Files after = readTree(*database);
        EXPECT_EQ(after.size(), damaged.size()) << "files made or removed";
        for (const auto& [path, content] : damaged) {
            auto it = after.find(path);
            ASSERT_NE(it, after.end()) << path << " removed";
            EXPECT_TRUE(it->second == content) << path << " changed by the refused open";
        }
    }

    std::string journalPath(uint32_t number) const { return database->dir.currentJournal(number); }

    unsigned seed = 0;
    std::unique_ptr<CrashDatabase> database;
    Model model;
    Files pristine;
    zev::KomLSN restart;
    uint32_t current = 0;
    int opened = 0, refused = 0;
};

TEST_F(JournalDamageTest, DamageToADurableRecordStopsTheOpenAndChangesNothing) {
    if (HasFatalFailure()) return;
    const auto records = redoRecords(pristine, restart, current,
                                     [this](uint32_t n) { return journalPath(n); });
    ASSERT_GT(records.size(), MinRedoRecords) << "a redo range to damage";
    std::mt19937 random(seed);

    // One bit of a record the commits' syncs had made durable: the open
    // stops, whichever record it is (the last commit's sync and the flush's
    // batches prove the whole range durable).
    const auto& middle = records[records.size() / 2];
    const uint32_t at = middle.second.offset + 30 + uint32_t(random() % 20);
    const std::string file = kelptest::readFile(middle.first);
    attempt({"one bit flipped", middle.first, at, std::string(1, char(file[at] ^ 0x10))});
    EXPECT_EQ(refused, 1) << "a durable record's damage is never a torn end";
    // Its length word set huge.
    std::string huge(4, '\xFF');
    attempt({"length word huge", middle.first, middle.second.offset + 5, huge});
    EXPECT_EQ(refused, 2);

}

// A table over the redo range, in shards that run side by side: a bit
// anywhere in a record, the length word of a record. No open may succeed
// without every acknowledged commit (verifyDatabase checks them whenever the
// open succeeds). KELP_DAMAGE_CASES places in all (default 200).
class JournalDamageTable : public JournalDamageTest,
                           public ::testing::WithParamInterface<int> {};
constexpr int DamageShards = 4;

TEST_P(JournalDamageTable, NoOpenSucceedsWithoutEveryAcknowledgedCommit) {
    if (HasFatalFailure()) return;
    const auto records = redoRecords(pristine, restart, current,
                                     [this](uint32_t n) { return journalPath(n); });
    ASSERT_GT(records.size(), MinRedoRecords) << "a redo range to damage";
    std::mt19937 random(seed + unsigned(GetParam()));
    const std::string huge(4, '\xFF');
    const int cases = envCount("KELP_DAMAGE_CASES", 200) / DamageShards;
    for (int i = 0; i < cases && !HasFatalFailure(); ++i) {
        const auto& [path, record] = records[random() % records.size()];
        const std::string bytes = kelptest::readFile(path);
        const uint32_t length = record.record()->getLength() + zev::AuditChecksumLength;
        if (i % 4 == 0) {
            attempt({"length word huge", path, record.offset + 5, huge});
        } else {
            const uint32_t offset = record.offset + uint32_t(random() % length);
            attempt({"one bit flipped", path, offset,
                     std::string(1, char(bytes[offset] ^ (1 << (random() % 8))))});
        }
    }
    RecordProperty("refused", refused);
    RecordProperty("opened", opened);
    std::cerr << "damage cases: " << refused << " refused, " << opened << " opened\n";
}

INSTANTIATE_TEST_SUITE_P(Shards, JournalDamageTable, ::testing::Range(0, DamageShards));

TEST_F(JournalDamageTest, AHeaderNamingAnotherJournalIsRefusedAndChangesNothing) {
    if (HasFatalFailure()) return;
    const std::string path = journalPath(current);
    std::string bytes = pristine[path];
    zev::LogHeaderRecord header;
    std::memcpy(header.bytes, bytes.data(), zev::LogHeaderRecord::Size);
    header.setJournalNumber(current + 7);
    header.storeChecksum();
    attempt({"header names another journal", path, 0,
             std::string(reinterpret_cast<const char*>(header.bytes), zev::LogHeaderRecord::Size)});
    EXPECT_EQ(refused, 1);
}

// Undamaged, the restart recovers everything; the recovered journal is
// closed, the next open writes in the journal after it, linked back, and
// the journal tools find the recovered journal properly ended.
TEST_F(JournalDamageTest, AfterARestartTheNextJournalIsWrittenAndTheRecoveredOneVerifies) {
    if (HasFatalFailure()) return;
    bool noRecovery = false;
    verifyDatabase(*database, model, noRecovery);
    ASSERT_FALSE(HasFailure());
    const zev::ControlHeader header = database->dir.controlHeader();
    const uint32_t recovered = header.lsn(zev::ControlHeader::OffRecoveredJournalEnd).number;
    EXPECT_EQ(recovered, current);
    const uint32_t next = header.lsn(zev::ControlHeader::OffCurrentJournal).number;
    EXPECT_EQ(next, current + 1);
    journaltest::JournalWalk walk = journaltest::walkJournal(journalPath(next));
    EXPECT_EQ(walk.header.getPrevNumber(), current);
    EXPECT_FALSE(walk.records.empty()) << "the open wrote in the next journal";
    journaltest::JournalWalk old = journaltest::walkJournal(journalPath(current));
    EXPECT_EQ(old.header.getNextNumber(), next);
    EXPECT_EQ(old.header.getNextCreateTime(), walk.header.getCreateTime());
    EXPECT_EQ(old.end, journaltest::StreamEnd::Trailer);
    EXPECT_FALSE(old.records.empty() ||
                 old.records.back().record()->getSerialNumber() + 1 !=
                     walk.records.front().record()->getSerialNumber())
        << "serial numbers go on in the next journal";

    const std::string directory = database->dir.journals + "current/";
    zev::setJournalReportDirectories(directory.c_str(), directory.c_str());
    uint32_t errors = 0;
    EXPECT_EQ(zev::verifyJournalFile(nullptr, KelpTextString(directory.c_str()), current, errors),
              0);
    EXPECT_EQ(errors, 0u);
    char name[32];
    std::snprintf(name, sizeof name, "db%.10u.scan", current);
    const std::string report = kelptest::readFile(directory + name);
    EXPECT_EQ(report.find("unexpected termination"), std::string::npos) << report;

    // And it opens again, in that journal.
    verifyDatabase(*database, model, noRecovery);
}

// A roll-forward of a closed copy through the journals goes on from the
// journal a restart closed into the one begun after it, as through a
// switch: every acknowledged commit of the runs after the copy comes back.
TEST(JournalAfterRestartTest, ARollForwardGoesOnIntoTheJournalBegunAfterARestart) {
    CrashDatabase database("16777216", "EnableArchivalRecovery=1\nJournalCloseAction=None\n");
    Model model;
    std::string errors;
    ASSERT_EQ(runChild(database, 5, 8, {"noaborts", "nocheckpoints"}, model, 0, errors), 0)
        << errors;
    const std::string copy = database.dir.temp.file("copy");
    fs::copy(database.dir.path, copy, fs::copy_options::recursive);
    ASSERT_EQ(runChild(database, 6, 8, {"noaborts", "nocheckpoints", "flushkill"}, model, 0,
                       errors),
              -SIGKILL)
        << errors;
    model.settle(commitRecords(database, 1).ids);
    bool noRecovery = false;
    verifyDatabase(database, model, noRecovery); // the restart
    ASSERT_FALSE(HasFailure());
    const uint32_t recovered =
        database.dir.controlHeader().lsn(zev::ControlHeader::OffRecoveredJournalEnd).number;
    ASSERT_EQ(runChild(database, 7, 8, {"noaborts", "nocheckpoints"}, model, 0, errors), 0)
        << errors;
    ASSERT_GT(database.dir.controlHeader().lsn(zev::ControlHeader::OffCurrentJournal).number,
              recovered);

    std::error_code ec;
    fs::remove_all(database.dir.path, ec);
    fs::copy(copy, database.dir.path, fs::copy_options::recursive);
    {
        opentest::CaptureLog capture(database.dir.temp);
        zev::Database db;
        db.getLog().setChainedLog(&capture.log);
        zev::RollForwardRequest request;
        db.setRollForwardRequest(&request);
        ASSERT_EQ(db.initialiseDb("crash", database.dir.path.c_str(), 0), 0) << capture.text();
        EXPECT_NE(capture.text().find("was closed after a restart recovery"), std::string::npos)
            << capture.text();
        db.setRollForwardRequest(nullptr);
        EXPECT_EQ(db.finaliseDb(), 0);
        db.getLog().setChainedLog(nullptr);
    }
    verifyDatabase(database, model, noRecovery);
}

} // namespace
