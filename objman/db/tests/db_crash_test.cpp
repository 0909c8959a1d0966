// Crash safety of the database: a child process (db_crash_child) runs random
// transactions on one database — objects, large objects, collection blocks
// growing and shrinking, aborts, checkpoints, journal switches at 1 MiB —
// and is killed with SIGKILL after a random number of its lines, or kills
// itself at the n-th pass of a named crash point (before the commit record,
// before the commit sync, a cache flush write, a checkpoint, a journal
// switch). Each time:
// - every acknowledged commit has its commit record whole in the journal;
// - the reopened database (restart recovery) holds every acknowledged
//   commit byte for byte and nothing else, except the transaction in flight
//   when its commit record reached the journal whole; the indexes and the
//   free space verify clean;
// - now and then recovery itself is killed midway (at a file operation
//   while it runs, or at its crash point) and run again, with the same
//   result.
// The runs of a shard share its database, so each recovery starts from the
// last one; the shards run side by side with their own databases and seeds.
//
// KELP_DB_KILLS sets the number of kills over all shards (default 100); the
// soak script scripts/soak-db-crash runs thousands. KELP_CRASH_SEED with the
// shard repeats a run's choices (the test seed a failure names).
#include <algorithm>
#include <filesystem>
#include <iostream>

#include "tests/db_crash_harness.h"

#include "base/crash_points.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace crashtest;

struct Point {
    const char* name;
    uint32_t maxHits;
};
const Point Points[] = {
    {zev::crashpoint::CommitBeforeRecord, 30}, {zev::crashpoint::CommitBeforeSync, 30},
    {zev::crashpoint::FlushWrite, 60},         {zev::crashpoint::CheckpointFlushed, 4},
    {zev::crashpoint::JournalSwitch, 2},       {zev::crashpoint::SwitchControl, 2},
};

class DbCrashTest : public ::testing::TestWithParam<int> {};
constexpr int CrashShards = 4;

TEST_P(DbCrashTest, AcknowledgedCommitsSurviveKillsAndRecovery) {
    const unsigned testSeed = unsigned(envCount("KELP_CRASH_SEED", int(std::random_device{}() >> 1)));
    std::mt19937 random(testSeed + unsigned(GetParam()));
    const int kills = std::max(1, envCount("KELP_DB_KILLS", 100) / CrashShards);
    auto database = std::make_unique<CrashDatabase>();
    Model model;
    uint32_t firstJournal = 1;
    std::string missing;
    int recoveryKills = 0;
    for (int run = 0; run < kills; ++run) {
        const unsigned seed = unsigned(random());
        std::vector<std::string> options;
        size_t killAfter = 0;
        const uint32_t mode = uint32_t(random() % 10);
        std::string how;
        if (mode < 5) {
            killAfter = 1 + random() % 250;
            how = "after line " + std::to_string(killAfter);
        } else {
            const Point& p = Points[random() % std::size(Points)];
            const uint32_t hits = 1 + uint32_t(random() % p.maxHits);
            options = {"point", p.name, std::to_string(hits)};
            how = std::string("at ") + p.name + " pass " + std::to_string(hits);
        }
        SCOPED_TRACE(::testing::Message() << "test seed " << testSeed << " shard " << GetParam()
                                          << " run " << run << " seed " << seed << " killed "
                                          << how);
        const auto before = model.acknowledged;
        model.run = run;
        std::string errors;
        int status = runChild(*database, seed, 60, options, model, killAfter, errors);
        // KELP_CRASH_KEEP=<dir>: the state each child left is kept there (the
        // last one stays after a failure).
        if (const char* keep = std::getenv("KELP_CRASH_KEEP")) {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
            std::filesystem::copy(database->dir.temp.path(), keep,
                                  std::filesystem::copy_options::recursive, ec);
        }
        ASSERT_EQ(model.failure, "") << errors << model.history();
        ASSERT_TRUE(status == -SIGKILL || status == 0) << status << "\n" << errors;

        uint32_t lastJournal = firstJournal;
        const CommitRecords records = commitRecords(*database, firstJournal, &lastJournal);
        for (const auto& [id, journals] : model.acknowledged) {
            if (before.count(id)) continue;
            ASSERT_TRUE(records.holds(id, journals))
                << "acknowledged transaction " << id << " has no whole commit record";
        }
        model.settle(records.ids);

        // Recovery killed midway, then run again by the verification.
        if (run % 4 == 3) {
            std::vector<std::string> kill;
            if (random() % 2)
                kill = {"recover", "killop", std::to_string(1 + random() % 60)};
            else
                kill = {"recover", "point", zev::crashpoint::Recovery,
                        std::to_string(1 + random() % 120)};
            Model ignored;
            status = runChild(*database, seed, 0, kill, ignored, 0, errors);
            ++recoveryKills;
            if (ignored.failure.find("open 3023") != std::string::npos)
                missing = "restart recovery (no DbRestartRecovery registered)";
            else
                ASSERT_TRUE(status == -SIGKILL || status == 0)
                    << status << " " << ignored.failure << "\n" << errors;
        }

        bool noRecovery = false;
        verifyDatabase(*database, model, noRecovery);
        if (HasFailure()) {
            std::cerr << "the child's last lines:\n" << model.history();
            return;
        }
        if (noRecovery) {
            // Nothing can reopen this database: go on with a fresh one, so
            // that the journal checks still run for every kill.
            missing = "restart recovery (no DbRestartRecovery registered)";
            database = std::make_unique<CrashDatabase>();
            model = Model();
            firstJournal = 1;
            continue;
        }
        // The next run writes on in the current journal, which may lie
        // below the highest file: a switch killed with the next journal
        // open leaves that one empty.
        firstJournal = lastJournal > 1 ? lastJournal - 1 : 1;
    }
    RecordProperty("recovery_kills", recoveryKills);
    if (!missing.empty())
        GTEST_SKIP() << "commit records checked for " << kills << " kills; the reopen checks need "
                     << missing << ", which is not there yet";
}

INSTANTIATE_TEST_SUITE_P(Shards, DbCrashTest, ::testing::Range(0, CrashShards));

} // namespace
