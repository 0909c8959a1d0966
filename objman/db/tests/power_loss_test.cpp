// Power loss under the database: the child program (db_crash_child) runs
// random transactions with the file fault layer recording every write to
// the database, journal and log files since each file's last durable point
// (fdatasync, or completion on a write-through descriptor). At a random
// file operation the layer cuts the power: further I/O blocks, each pending
// write is kept, dropped or torn at 512- or 4096-byte sectors, and the
// child ends. Every acknowledged commit still has its commit record whole
// in the journal, and the reopened database (restart recovery) holds every
// acknowledged commit byte for byte with clean indexes and free space.
//
// KELP_POWER_CUTS sets the number of cuts with write-through (default 24,
// half at each sector size), in shards that run side by side with their own
// databases; half as many run without write-through.
#include "tests/db_crash_harness.h"

#include <algorithm>
#include <map>
#include <set>

#include "kos_file_faults.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace crashtest;

constexpr int CutExit = 77;

// The layer itself: a synced write stays, a write-through write is durable
// at once, and an unsynced write is kept, dropped or torn only at sector
// boundaries; a dropped append leaves the file no longer than what was kept.
TEST(PowerLossTest, TheLayerKeepsDurableWritesAndTearsOthersAtSectors) {
    struct Case {
        uint32_t sector;
        const char* choice;
    } cases[] = {{512, "drop"}, {512, "random"}, {4096, "random"}, {512, "random"},
                 {4096, "random"}, {512, "random"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sector << " " << c.choice);
        kelptest::TempDir dir;
        kelptest::Child child = kelptest::Child::spawn({kelptest::program("db_crash_child"),
                                                        "--layer-check", dir.path(),
                                                        std::to_string(c.sector), c.choice});
        ASSERT_TRUE(child.wait());
        ASSERT_EQ(child.status(), CutExit);
        EXPECT_TRUE(kelptest::readFile(dir.file("g")) == std::string(4096, 'C'))
            << "a write-through write is durable";
        const std::string f = kelptest::readFile(dir.file("f"));
        ASSERT_GE(f.size(), 8192u);
        ASSERT_LE(f.size(), 9216u);
        EXPECT_TRUE(f.substr(0, 4096) == std::string(4096, 'A')) << "synced bytes stay";
        if (std::string(c.choice) == "drop") {
            EXPECT_TRUE(f == std::string(8192, 'A')) << "every unsynced write dropped";
            continue;
        }
        for (size_t at = 4096; at < f.size(); at += c.sector) {
            const std::string piece = f.substr(at, c.sector);
            const char want = at < 8192 ? 'B' : 'D';
            const char old = at < 8192 ? 'A' : '\0';
            EXPECT_TRUE(piece == std::string(piece.size(), want) ||
                        piece == std::string(piece.size(), old))
                << "sector at " << at << " is torn inside";
        }
    }
}

// Cuts the power `cuts` times under one database (made with the extra ini
// lines) and checks each recovery; the torn tails kept come back in
// sideFiles. shard varies the seed.
void cutAndRecover(int cuts, const std::string& extraIni, int& sideFiles, int shard = 0);

class PowerLossCuts : public ::testing::TestWithParam<int> {};
constexpr int CutShards = 2;

TEST_P(PowerLossCuts, AcknowledgedCommitsSurviveACut) {
    int sideFiles = 0;
    cutAndRecover(std::max(1, envCount("KELP_POWER_CUTS", 24) / CutShards), "", sideFiles,
                  GetParam());
    RecordProperty("torn_tails_kept", sideFiles);
}

INSTANTIATE_TEST_SUITE_P(Shards, PowerLossCuts, ::testing::Range(0, CutShards));

// Without write-through the journal's writes since the last fdatasync are
// all pending at a cut: torn tails with valid records behind a lost sector
// are common, and each is found in its side file.
TEST(PowerLossTest, AcknowledgedCommitsSurviveACutWithoutWriteThrough) {
    int sideFiles = 0;
    cutAndRecover(envCount("KELP_POWER_CUTS", 24) / 2, "SuppressFFWriteThrough=1\n", sideFiles);
    RecordProperty("torn_tails_kept", sideFiles);
}

void cutAndRecover(int cuts, const std::string& extraIni, int& sideFiles, int shard) {
    const unsigned testSeed = unsigned(envCount("KELP_CRASH_SEED", int(std::random_device{}() >> 1)));
    std::mt19937 random(testSeed + unsigned(shard));
    auto database = std::make_unique<CrashDatabase>(nullptr, extraIni);
    Model model;
    uint32_t firstJournal = 1;
    bool noRecovery = false;
    std::set<std::string> seenSideFiles;
    for (int run = 0; run < cuts; ++run) {
        const unsigned seed = unsigned(random());
        const uint32_t sector = run % 2 ? 4096 : 512;
        const uint64_t at = 1 + random() % 1500;
        SCOPED_TRACE(::testing::Message() << "test seed " << testSeed << " shard " << shard
                                          << " run " << run << " seed " << seed << " sector "
                                          << sector << " cut at operation " << at);
        const auto before = model.acknowledged;
        model.run = run;
        std::string errors;
        int status = runChild(*database, seed, 80,
                              {"cut", std::to_string(sector), std::to_string(at),
                               database->dir.temp.path() + "/"},
                              model, 0, errors);
        ASSERT_EQ(model.failure, "") << errors << model.history();
        ASSERT_TRUE(status == 0 || status == CutExit) << status << "\n" << errors;

        uint32_t lastJournal = firstJournal;
        const CommitRecords records = commitRecords(*database, firstJournal, &lastJournal);
        for (const auto& [id, journals] : model.acknowledged) {
            if (before.count(id)) continue;
            ASSERT_TRUE(records.holds(id, journals))
                << "acknowledged transaction " << id << " has no whole commit record";
        }
        model.settle(records.ids);

        // The journals as the cut left them: a tail that recovery clears
        // must be found in its side file.
        std::map<std::string, std::string> journals;
        const std::string current = database->dir.journals + "current/";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(current, ec))
            if (entry.path().extension() == ".log")
                journals[entry.path().string()] = kelptest::readFile(entry.path().string());

        verifyDatabase(*database, model, noRecovery);
        if (::testing::Test::HasFatalFailure()) return;
        for (const auto& entry : std::filesystem::directory_iterator(current, ec)) {
            const std::string side = entry.path().string();
            const size_t mark = side.rfind(".tail.");
            if (mark == std::string::npos || !seenSideFiles.insert(side).second) continue;
            ++sideFiles;
            const std::string path = side.substr(0, mark);
            const uint32_t offset = uint32_t(std::strtoul(side.c_str() + mark + 6, nullptr, 10));
            const std::string kept = kelptest::readFile(side);
            ASSERT_TRUE(journals.count(path)) << side;
            const std::string& before = journals[path];
            ASSERT_LE(offset + kept.size(), before.size()) << side;
            EXPECT_TRUE(!kept.empty() && before.compare(offset, kept.size(), kept) == 0)
                << side << " holds other bytes than the journal had there";
        }
        if (noRecovery) {
            database = std::make_unique<CrashDatabase>(nullptr, extraIni);
            model = Model();
            firstJournal = 1;
            continue;
        }
        // The current journal may lie below the highest file (see the
        // crash test).
        firstJournal = lastJournal > 1 ? lastJournal - 1 : 1;
    }
    if (noRecovery)
        GTEST_SKIP() << "commit records checked after " << cuts
                     << " cuts; the reopen checks need restart recovery (no DbRestartRecovery "
                        "registered), which is not there yet";
}

} // namespace
