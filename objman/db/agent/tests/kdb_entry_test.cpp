// The flat "kdb" entry points, bound by name from the library loaded by name
// as a deployment tool does: configuration audit records written into a real
// database's journal and read back from the journal files; the version
// check's journal switch; the refusal of any agent but the process-wide one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/database.h"
#include "db_agent.h"
#include "journal/auditor.h"
#include "kos_module.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using InitialiseFn = int (*)(const char*, uint32_t, DbAgentInterface**);
using OpenFn = int (*)(DbAgentInterface*, const char*, const char*, uint16_t, uint16_t,
                       DskHandle**);
using CloseFn = int (*)(DbAgentInterface*, DskHandle*);
using AuditFn = int (*)(DbAgentInterface*, const char*, const char*, uint32_t, const void*);
using FinaliseFn = int (*)(DbAgentInterface*);

// The six entry points (or their "A" twins) bound by name.
struct KdbEntries {
    InitialiseFn initialise = nullptr;
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    AuditFn parasitic = nullptr;
    AuditFn versionCheck = nullptr;
    FinaliseFn finalise = nullptr;

    explicit KdbEntries(const char* suffix) {
        __komHInstance__ library = kosLoadLibrary("KOMDB");
        EXPECT_NE(library, nullptr) << kosGetLoaderMessage();
        auto bind = [&](const char* name) {
            void* entry = kosGetProcAddress(library, (std::string(name) + suffix).c_str());
            EXPECT_NE(entry, nullptr) << name << suffix;
            return entry;
        };
        initialise = reinterpret_cast<InitialiseFn>(bind("kdbInitialise"));
        open = reinterpret_cast<OpenFn>(bind("kdbOpenDatabase"));
        close = reinterpret_cast<CloseFn>(bind("kdbCloseDatabase"));
        parasitic = reinterpret_cast<AuditFn>(bind("kdbAuditParasiticData"));
        versionCheck = reinterpret_cast<AuditFn>(bind("kdbAuditVersionCheck"));
        finalise = reinterpret_cast<FinaliseFn>(bind("kdbFinalise"));
    }
};

uint32_t currentJournal(DbAgentInterface* agent) {
    zev::Database* db = static_cast<zev::DbAgent*>(agent)->getDatabase();
    return db && db->getAuditor() ? db->getAuditor()->getCurrentJournalNumber() : 0;
}

// The custom records (subtype, whole bytes) of every journal in the current
// journal directory.
std::vector<std::pair<uint8_t, std::string>> customRecords(const opentest::DatabaseDir& dir,
                                                           uint32_t first, uint32_t last) {
    std::vector<std::pair<uint8_t, std::string>> out;
    for (uint32_t n = first; n <= last; ++n) {
        if (!kelptest::fileExists(dir.currentJournal(n))) continue;
        for (const journaltest::WalkedRecord& r :
             journaltest::walkJournal(dir.currentJournal(n)).records)
            if (r.record()->getType() == zev::LOG_CUSTOM)
                out.emplace_back(r.record()->getSubtype(),
                                 std::string(r.bytes.begin(), r.bytes.end()));
    }
    return out;
}

class KdbTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { opentest::createDatabase(dir); }
    opentest::DatabaseDir dir;
};

TEST_P(KdbTest, AuditRecordsReachTheJournal) {
    KdbEntries kdb(GetParam());
    ASSERT_NE(kdb.finalise, nullptr);
    DbAgentInterface* agent = nullptr;
    ASSERT_EQ(kdb.initialise(dir.path.c_str(), 0, &agent), 0);
    ASSERT_NE(agent, nullptr);
    DskHandle* handle = nullptr;
    ASSERT_EQ(kdb.open(agent, "deployer", "", 0, 0, &handle), 0);
    ASSERT_NE(handle, nullptr);

    const uint32_t before = currentJournal(agent);
    const char parasite[] = "\x01\x02\x03parasite";
    ASSERT_EQ(kdb.parasitic(agent, "komutil", "parasiteEntry", 11, parasite), 0);
    EXPECT_EQ(currentJournal(agent), before);
    const unsigned char version[8] = {0, 0, 0, 0, 6, 0, 0, 0};
    ASSERT_EQ(kdb.versionCheck(agent, "komutil", "distMgmtVerifyAuditVersionRecord", 8, version),
              0);
    // The version check closes the journal that holds it.
    EXPECT_EQ(currentJournal(agent), before + 1);

    uint32_t lowest = 0, highest = 0;
    EXPECT_EQ(static_cast<zev::DbAgent*>(agent)->getJournalNumberRange(lowest, highest), 0);
    EXPECT_LE(lowest, before);
    EXPECT_EQ(highest, before + 1);

    ASSERT_EQ(kdb.close(agent, handle), 0);
    ASSERT_EQ(kdb.finalise(agent), 0);

    auto records = customRecords(dir, lowest, highest);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].first, zev::CUSTOM_PARASITIC_DATA);
    EXPECT_NE(records[0].second.find("komutil"), std::string::npos);
    EXPECT_NE(records[0].second.find("parasiteEntry"), std::string::npos);
    EXPECT_NE(records[0].second.find(std::string(parasite, 11)), std::string::npos);
    EXPECT_EQ(records[1].first, zev::CUSTOM_VERSION_CHECK);
    EXPECT_NE(records[1].second.find("distMgmtVerifyAuditVersionRecord"), std::string::npos);
    EXPECT_NE(records[1].second.find(std::string(reinterpret_cast<const char*>(version), 8)),
              std::string::npos);
    // The version check lies in the journal before the switch, whole.
    EXPECT_EQ(customRecords(dir, before, before).size(), 2u);
}

TEST_P(KdbTest, OnlyTheProcessWideAgentIsAccepted) {
    KdbEntries kdb(GetParam());
    ASSERT_NE(kdb.finalise, nullptr);
    DbAgentInterface* agent = nullptr;
    ASSERT_EQ(kdb.initialise(dir.path.c_str(), 0, &agent), 0);
    DbAgentInterface* other = DbAgentInterface::getPersistentDbAgentInterface();

    DskHandle* sentinel = reinterpret_cast<DskHandle*>(uintptr_t(0x1234));
    DskHandle* handle = sentinel;
    EXPECT_EQ(kdb.open(other, "deployer", "", 0, 0, &handle), 3011);
    EXPECT_EQ(handle, sentinel);
    EXPECT_EQ(kdb.open(nullptr, "deployer", "", 0, 0, &handle), 3011);
    EXPECT_EQ(kdb.parasitic(other, "a", "b", 0, nullptr), 3011);
    EXPECT_EQ(kdb.versionCheck(other, "a", "b", 0, nullptr), 3011);
    EXPECT_EQ(kdb.close(other, nullptr), 3011);
    EXPECT_EQ(kdb.finalise(other), 3011);
    DbAgentInterface::destroy(other);

    ASSERT_EQ(kdb.open(agent, "deployer", "", 0, 0, &handle), 0);
    EXPECT_EQ(kdb.close(agent, handle), 0);
    EXPECT_EQ(kdb.finalise(agent), 0);
    // The destroyed agent is no longer the process-wide one.
    EXPECT_EQ(kdb.finalise(agent), 3011);
}

TEST_P(KdbTest, FailedAuditDoesNotSwitchTheJournal) {
    KdbEntries kdb(GetParam());
    ASSERT_NE(kdb.finalise, nullptr);
    DbAgentInterface* agent = nullptr;
    ASSERT_EQ(kdb.initialise(dir.path.c_str(), 0, &agent), 0);
    DskHandle* handle = nullptr;
    ASSERT_EQ(kdb.open(agent, "deployer", "", 0, 0, &handle), 0);
    const uint32_t before = currentJournal(agent);
    // Bytes promised but none given.
    EXPECT_EQ(kdb.versionCheck(agent, "komutil", "entry", 8, nullptr), 1000);
    EXPECT_EQ(currentJournal(agent), before);
    EXPECT_EQ(kdb.close(agent, handle), 0);
    EXPECT_EQ(kdb.finalise(agent), 0);
}

TEST_P(KdbTest, FailedInitialiseKeepsTheAgentForFinalise) {
    KdbEntries kdb(GetParam());
    ASSERT_NE(kdb.finalise, nullptr);
    DbAgentInterface* agent = nullptr;
    const std::string missing = dir.temp.file("missing") + "/";
    EXPECT_NE(kdb.initialise(missing.c_str(), 0, &agent), 0);
    ASSERT_NE(agent, nullptr);
    DskHandle* handle = nullptr;
    EXPECT_EQ(kdb.open(agent, "deployer", "", 0, 0, &handle), 3052);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(kdb.finalise(agent), 0);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, KdbTest, ::testing::Values("", "A"));

// With auditing turned off (an administrative sign-on without auditing) the
// audit is refused and the journal stays.
TEST(KdbAuditingOff, VersionCheckRefusedWithoutSwitch) {
    opentest::DatabaseDir dir;
    opentest::createDatabase(dir);
    KdbEntries kdb("");
    ASSERT_NE(kdb.finalise, nullptr);
    DbAgentInterface* agent = nullptr;
    ASSERT_EQ(kdb.initialise(dir.path.c_str(), 0, &agent), 0);
    DskHandle admin;
    ASSERT_EQ(agent->userSignOn(admin, "admin", zev::DbModeShared, zev::DbUsageNoAudit, true), 0);
    const uint32_t before = currentJournal(agent);
    const char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(kdb.versionCheck(agent, "komutil", "entry", 4, data), 3096);
    EXPECT_EQ(kdb.parasitic(agent, "komutil", "entry", 4, data), 3096);
    EXPECT_EQ(currentJournal(agent), before);
    EXPECT_EQ(agent->userSignOff(admin), 0);
    EXPECT_EQ(kdb.finalise(agent), 0);
}

} // namespace
