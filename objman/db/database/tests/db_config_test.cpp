// The database configuration: defaults and which keys are written back,
// clamping, the special values (group commit, minimum journal size, names),
// carrying over the older key layout, and resolving configured directories.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/database.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_config.h"
#include "kos_services.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::IniEnvironment;
using zev::Database;
using zev::DbConfig;

// The value of a [PersistentDb] key as the ini file holds it, or "<absent>".
std::string iniValue(const char* key) {
    std::string text = kelptest::readFile(IniEnvironment::iniFile());
    size_t section = text.find("[PersistentDb]");
    if (section == std::string::npos) return "<absent>";
    std::string prefix = std::string("\n") + key + "=";
    size_t at = text.find(prefix, section);
    size_t next = text.find("\n[", section + 1);
    if (at == std::string::npos || (next != std::string::npos && at > next)) return "<absent>";
    size_t start = at + prefix.size();
    size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

DbConfig readWith(const std::string& keys, bool indexOnly = false) {
    IniEnvironment::writeIni("[PersistentDb]\n" + keys);
    Database db;
    DbConfig config;
    EXPECT_EQ(db.readConfig("", config, indexOnly, false), 0);
    return config;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(DbConfigTest, MissingKeysGiveTheDefaultsAndOnlyWriteBackKeysAreWritten) {
    DbConfig c = readWith("");
    EXPECT_EQ(c.cacheSizeLimit, 4194304u);
    EXPECT_EQ(c.overlayGoal, 4194304u / 100 * 5);
    EXPECT_EQ(c.defInitialFileSize, 16384u);
    EXPECT_EQ(c.defFileGrowthIncrement, 65536u);
    EXPECT_EQ(c.indexCompressionRatio, 95u);
    EXPECT_EQ(c.fileNumberHeadroom, 2048u);
    EXPECT_TRUE(c.spaceReuse);
    EXPECT_FALSE(c.printStatistics);
    EXPECT_EQ(c.fileCacheHint, 0u);
    EXPECT_EQ(c.recoveryTimeTarget, 300u);
    EXPECT_EQ(c.journalMaxSize, 67108864u);
    EXPECT_EQ(c.journalMinSize, 0u);
    EXPECT_EQ(c.groupCommitTime, -1);
    EXPECT_EQ(c.journalReadBuffers, 3u);
    EXPECT_EQ(c.journalReadBlockSize, 131072u);
    EXPECT_EQ(c.journalWriteBuffers, 4u);
    EXPECT_EQ(c.journalWriteBuffersLimit, 100u);
    EXPECT_EQ(c.journalWriteBlockSize, 65536u);
    const ThreadPriority normal = ThreadManager::threadPriorityNameToValue("Normal");
    EXPECT_EQ(c.journalSwitchPriority, normal);
    EXPECT_EQ(c.backupThreadPriority, normal);
    EXPECT_EQ(c.backupCompressionLevel, zev::BackupCompressionNormal);
    EXPECT_EQ(c.journalCloseAction, zev::CloseActionNone);
    EXPECT_EQ(c.reorgWorkerThreads, 1u);
    EXPECT_EQ(c.reorgWorkFileCacheSizeLimit, 131072u);
    EXPECT_STREQ(c.journalRootDirectory.c_string(), "<default>");
    EXPECT_STREQ(c.stateOverflowDirectory.c_string(), "<default>");
    EXPECT_FALSE(c.auditingDisabled);

    struct Key {
        const char* key;
        const char* written; // nullptr: must stay absent
    };
    const std::vector<Key> keys = {
        {"ObjectCacheSizeLimit", "4M"},
        {"PercentOverlayGoal", "5"},
        {"SpaceReuseOption", "true"},
        {"PrintStatistics", "false"},
        {"DefInitialFileSize", "16K"},
        {"IndexCompressionRatio", "95"},
        {"RecoveryTimeTarget", "300"},
        {"MaxWaitForQuietPoint", "0"},
        {"SystemFileDirectory", "<default>"},
        {"ActivityLogDirectory", "<default>"},
        {"BackupBuffers", "4"},
        {"BackupThreadPriority", "Normal"},
        {"BackupCompressionLevel", "Normal"},
        {"EnableArchivalRecovery", "false"},
        {"JournalRootDirectory", "<default>"},
        {"JournalCloseAction", "None"},
        {"JournalMaxSize", "64M"},
        {"JournalSwitchInterval", "0"},
        {"UseJournalDescriptions", "false"},
        {"ReorgWorkDirectory", "<default>"},
        {"ReorgWorkerThreads", "1"},
        {"FileNumberHeadroom", nullptr},
        {"DbFileCacheHint", nullptr},
        {"AllowNetworkDrives", nullptr},
        {"GroupCommitTime", nullptr},
        {"SuppressFFWriteThrough", nullptr},
        {"JournalReadBuffers", nullptr},
        {"JournalWriteBuffers", nullptr},
        {"JournalWriteBlockSize", nullptr},
        {"JournalSwitchPriority", nullptr},
        {"BackupVerifyDebug", nullptr},
        {"ReorgWorkFileCacheSizeLimit", nullptr},
        {"ReorgStopOnError", nullptr},
        {"_DisableAuditing_", nullptr},
        {"IndexCacheSizeLimit", nullptr}, // only read with the index-only flag
    };
    for (const Key& k : keys)
        EXPECT_EQ(iniValue(k.key), k.written ? k.written : "<absent>") << k.key;
}

TEST(DbConfigTest, OutOfRangeValuesAreClampedAndWrittenBackWhereTheKeySaysSo) {
    using Field = std::function<uint64_t(const DbConfig&)>;
    struct Case {
        const char* key;
        const char* value;
        Field field;
        uint64_t expected;
        const char* fileAfter; // the ini file's value afterwards
    };
    const std::vector<Case> cases = {
        {"PercentOverlayGoal", "80", [](const DbConfig& c) { return c.overlayGoal; },
         4194304u / 100 * 50, "50"},
        {"IndexCompressionRatio", "10", [](const DbConfig& c) { return c.indexCompressionRatio; },
         50, "50"},
        {"RecoveryTimeTarget", "0", [](const DbConfig& c) { return c.recoveryTimeTarget; }, 1, "1"},
        {"MaxWaitForQuietPoint", "601", [](const DbConfig& c) { return c.maxWaitForQuietPoint; },
         600, "600"},
        {"DefInitialFileSize", "1K", [](const DbConfig& c) { return c.defInitialFileSize; }, 4096,
         "4K"},
        {"ObjectCacheSizeLimit", "2K", [](const DbConfig& c) { return c.cacheSizeLimit; }, 131072,
         "128K"},
        {"JournalMaxSize", "512K", [](const DbConfig& c) { return c.journalMaxSize; }, 1048576,
         "1M"},
        {"JournalMaxSize", "3G", [](const DbConfig& c) { return c.journalMaxSize; }, 0x80000000u,
         "2G"},
        {"JournalSwitchInterval", "2000", [](const DbConfig& c) { return c.journalSwitchInterval; },
         1440, "1440"},
        {"BackupBlockSize", "4K", [](const DbConfig& c) { return c.backupBlockSize; }, 65536,
         "64K"},
        {"ReorgWorkerThreads", "9", [](const DbConfig& c) { return c.reorgWorkerThreads; }, 8, "8"},
        // Read without write-back: clamped, the file keeps its value.
        {"FileNumberHeadroom", "5", [](const DbConfig& c) { return c.fileNumberHeadroom; }, 100,
         "5"},
        {"JournalWriteBuffers", "50", [](const DbConfig& c) { return c.journalWriteBuffers; }, 10,
         "50"},
        {"JournalWriteBuffersLimit", "1",
         [](const DbConfig& c) { return c.journalWriteBuffersLimit; }, 10, "1"},
        {"JournalWriteBlockSize", "1M", [](const DbConfig& c) { return c.journalWriteBlockSize; },
         524288, "1M"},
        {"JournalReadBlockSize", "1K", [](const DbConfig& c) { return c.journalReadBlockSize; },
         4096, "1K"},
        {"ReorgWorkFileCacheSizeLimit", "1K",
         [](const DbConfig& c) { return c.reorgWorkFileCacheSizeLimit; }, 32768, "1K"},
    };
    for (const Case& c : cases) {
        DbConfig config = readWith(std::string(c.key) + "=" + c.value + "\n");
        EXPECT_EQ(c.field(config), c.expected) << c.key << "=" << c.value;
        EXPECT_EQ(iniValue(c.key), c.fileAfter) << c.key << "=" << c.value;
    }
}

TEST(DbConfigTest, GroupCommitTimeOfZeroOrHundredTurnsGroupCommitOff) {
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {"100", -1}, {"0", -1}, {"99", 99}, {"1", 1}, {"-1", -1}, {"-7", -1}, {"250", -1}};
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(readWith(std::string("GroupCommitTime=") + value + "\n").groupCommitTime,
                  expected)
            << value;
}

TEST(DbConfigTest, SmallNonZeroJournalMinSizeIsRaisedTo64K) {
    EXPECT_EQ(readWith("JournalMinSize=1000\n").journalMinSize, 65536u);
    EXPECT_EQ(iniValue("JournalMinSize"), "64K");
    EXPECT_EQ(readWith("JournalMinSize=0\n").journalMinSize, 0u);
    EXPECT_EQ(iniValue("JournalMinSize"), "0");
    EXPECT_EQ(readWith("JournalMinSize=100K\n").journalMinSize, 102400u);
}

TEST(DbConfigTest, NamesAreReadWithoutCaseAndUnknownOnesFallBack) {
    DbConfig c = readWith("JournalCloseAction=moveANDcompress\nBackupCompressionLevel=fast\n"
                          "BackupThreadPriority=Lowest\nJournalSwitchPriority=high\n"
                          "DbFileCacheHint=RANDOM\n");
    EXPECT_EQ(c.journalCloseAction, zev::CloseActionMoveAndCompress);
    EXPECT_EQ(c.backupCompressionLevel, zev::BackupCompressionFast);
    EXPECT_EQ(c.backupThreadPriority, ThreadPriorityLowest);
    EXPECT_EQ(c.journalSwitchPriority, ThreadPriorityHigh);
    EXPECT_EQ(c.fileCacheHint, 2u);

    c = readWith("JournalCloseAction=Archive\nBackupCompressionLevel=Best\n"
                 "BackupThreadPriority=Urgent\nJournalSwitchPriority=Urgent\n"
                 "DbFileCacheHint=Ahead\n");
    EXPECT_EQ(c.journalCloseAction, zev::CloseActionNone);
    EXPECT_EQ(c.backupCompressionLevel, zev::BackupCompressionNormal);
    const ThreadPriority normal = ThreadManager::threadPriorityNameToValue("Normal");
    EXPECT_EQ(c.backupThreadPriority, normal);
    EXPECT_EQ(c.journalSwitchPriority, normal);
    EXPECT_EQ(c.fileCacheHint, 0u);

    const std::vector<std::pair<const char*, uint32_t>> actions = {
        {"None", 0},  {"remove", 1},          {"COPY", 2},
        {"Move", 3},  {"CopyAndCompress", 4}, {"MoveAndCompress", 5},
        {"start", 6}, {"Moved", 7},           {"", 7},
        {nullptr, 7}};
    for (const auto& [text, value] : actions)
        EXPECT_EQ(zev::journalCloseActionValue(text), value) << (text ? text : "null");
}

TEST(DbConfigTest, IndexOnlyUsesTheIndexCacheLimitAndNoOverlayGoal) {
    DbConfig c = readWith("PercentOverlayGoal=30\nObjectCacheSizeLimit=8M\n", true);
    EXPECT_EQ(c.cacheSizeLimit, 131072u);
    EXPECT_EQ(c.overlayGoal, 0u);
    EXPECT_EQ(iniValue("IndexCacheSizeLimit"), "128K");

    c = readWith("IndexCacheSizeLimit=1K\n", true);
    EXPECT_EQ(c.cacheSizeLimit, 65536u);
    EXPECT_EQ(iniValue("IndexCacheSizeLimit"), "64K");
}

TEST(DbConfigTest, DisableAuditingIsRemovedAndTheUnderscoredKeyRead) {
    DbConfig c = readWith("DisableAuditing=true\n_DisableAuditing_=true\n");
    EXPECT_TRUE(c.auditingDisabled);
    EXPECT_EQ(iniValue("DisableAuditing"), "<absent>");
    EXPECT_FALSE(readWith("DisableAuditing=true\n").auditingDisabled);
}

TEST(DbConfigTest, TheOlderKeyLayoutIsCarriedOver) {
    DbConfig c = readWith("LogRootDirectory=/data/journals\nRecoveryLogFileSize=10\n"
                          "AuditWriteBuffers=6\nAuditStats=true\nArchiveJournalDirectory=/arc\n");
    EXPECT_STREQ(c.journalRootDirectory.c_string(), "/data/journals");
    EXPECT_STREQ(c.journalArchiveDirectory.c_string(), "/arc");
    EXPECT_EQ(c.journalMaxSize, 10485760u);
    EXPECT_EQ(c.journalWriteBuffers, 6u);
    EXPECT_TRUE(c.journalIOStats);
    EXPECT_EQ(iniValue("JournalRootDirectory"), "/data/journals");
    EXPECT_EQ(iniValue("JournalMaxSize"), "10M");
    EXPECT_EQ(iniValue("JournalWriteBuffers"), "6");
    for (const char* gone : {"LogRootDirectory", "RecoveryLogFileSize", "AuditWriteBuffers",
                             "AuditStats", "ArchiveJournalDirectory"})
        EXPECT_EQ(iniValue(gone), "<absent>") << gone;

    // With the new root key present nothing older is touched.
    c = readWith("JournalRootDirectory=/new\nLogRootDirectory=/old\nRecoveryLogFileSize=10\n");
    EXPECT_STREQ(c.journalRootDirectory.c_string(), "/new");
    EXPECT_EQ(c.journalMaxSize, 67108864u);
    EXPECT_EQ(iniValue("LogRootDirectory"), "/old");
    EXPECT_EQ(iniValue("RecoveryLogFileSize"), "10");
}

class DbDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        IniEnvironment::writeIni("[PersistentDb]\n" + keys());
        dbPath = dir.path() + "/";
        ASSERT_EQ(db.initialiseConfig("test", dir.path().c_str(), 0), 0);
    }
    virtual std::string keys() { return ""; }

    kelptest::TempDir dir;
    std::string dbPath;
    Database db;
};

TEST_F(DbDirectoryTest, ConfiguredDirectoriesResolveToNormalisedPaths) {
    EXPECT_STREQ(db.getPath(), dbPath.c_str());
    EXPECT_STREQ(db.getName(), "test");
    struct Case {
        const char* configured;
        const char* defaultDirectory;
        const char* subdirectory;
        bool relativeToDbPath;
        std::string expected;
    };
    const std::string other = dir.file("other");
    const std::vector<Case> cases = {
        {"<dbpath>/work", nullptr, nullptr, false, dbPath + "work/"},
        {"<DBPATH>\\work2", nullptr, nullptr, false, dbPath + "work2/"},
        {"<dbpath>work", nullptr, nullptr, false, dbPath},
        {"<dbpath>", nullptr, nullptr, false, dbPath},
        {"<default>", other.c_str(), "ZEV_OSM", false, other + "/ZEV_OSM/"},
        {"<default>", other.c_str(), nullptr, false, other + "/"},
        {"rel\\inner", nullptr, nullptr, true, dbPath + "rel/inner/"},
        {other.c_str(), nullptr, "ignored", false, other + "/"},
    };
    for (const Case& c : cases) {
        KelpTextString path;
        EXPECT_EQ(db.resolveDirectory(c.configured, c.defaultDirectory, c.subdirectory, true,
                                      c.relativeToDbPath, path),
                  0)
            << c.configured;
        EXPECT_EQ(std::string(path.c_string()), c.expected) << c.configured;
        EXPECT_TRUE(isDirectory(c.expected)) << c.expected;
    }
}

TEST_F(DbDirectoryTest, UnusableDirectoriesGive3045) {
    KelpTextString path;
    // Missing and not to be created.
    EXPECT_EQ(
        db.resolveDirectory(dir.file("missing").c_str(), nullptr, nullptr, false, false, path),
        3045);
    EXPECT_FALSE(isDirectory(dir.file("missing")));
    // A file where the directory should be.
    kelptest::writeFile(dir.file("plain"), "x");
    EXPECT_EQ(db.resolveDirectory("<dbpath>/plain", nullptr, nullptr, true, false, path), 3045);
    // A relative path goes below the installation's home directory.
    EXPECT_EQ(db.resolveDirectory("no-such-kelp-dir", nullptr, nullptr, false, false, path), 3045);
    char home[4096];
    kosGetHomeDirectory(home, sizeof home);
    std::string homeDir = home;
    if (homeDir.back() != '/') homeDir += '/';
    EXPECT_EQ(std::string(path.c_string()), homeDir + "no-such-kelp-dir/");
}

TEST_F(DbDirectoryTest, DefaultDirectoriesOfTheDatabase) {
    EXPECT_EQ(std::string(db.getStateOverflowDirectory()), dbPath + "ZEV_OSM/");
    EXPECT_TRUE(isDirectory(dbPath + "ZEV_OSM"));
    EXPECT_EQ(std::string(db.getReorgWorkDirectory()), dbPath);
    char system[4096];
    kosGetDefaultSystemDirectory(system, sizeof system);
    std::string systemDir = system;
    if (systemDir.back() != '/') systemDir += '/';
    EXPECT_EQ(std::string(db.getSystemFileDirectory()), systemDir);
    EXPECT_EQ(std::string(db.getActivityLogDirectory()).find(IniEnvironment::dir().file("logs")),
              0u);
}

class DbConfiguredDirectoryTest : public DbDirectoryTest {
protected:
    std::string keys() override {
        return "ReorgWorkDirectory=<dbpath>/work\nStateOverflowDirectory=<dbpath>\n"
               "ActivityLogDirectory=" +
               dir.file("log-file") + "\n";
    }
    void SetUp() override {
        kelptest::writeFile(dir.file("log-file"), "not a directory");
        DbDirectoryTest::SetUp();
    }
};

TEST_F(DbConfiguredDirectoryTest, PlaceholdersAndFallbacks) {
    EXPECT_EQ(std::string(db.getReorgWorkDirectory()), dbPath + "work/");
    EXPECT_TRUE(isDirectory(dbPath + "work"));
    EXPECT_EQ(std::string(db.getStateOverflowDirectory()), dbPath);
    // An activity log "directory" that is a file: the database path instead.
    EXPECT_EQ(std::string(db.getActivityLogDirectory()), dbPath);
}

TEST(DbConfigInitialiseTest, MissingPathsAndSystemDirectoryAreRefused) {
    IniEnvironment::writeIni("[PersistentDb]\n");
    kelptest::TempDir dir;
    {
        Database db;
        EXPECT_EQ(db.initialiseConfig("x", dir.file("absent").c_str(), 0), 3019);
    }
    {
        Database db;
        EXPECT_EQ(db.initialiseConfig("x", nullptr, 0), 3019);
    }
    IniEnvironment::writeIni("[PersistentDb]\nSystemFileDirectory=" + dir.file("no-system") + "\n");
    Database db;
    EXPECT_EQ(db.initialiseConfig(nullptr, dir.path().c_str(), 0), 3086);
    EXPECT_STREQ(db.getName(), "<unspecified>");
}

TEST(DbConfigInitialiseTest, FlagsSetRoleReadOnlyAndTheIniFileBesideTheDatabase) {
    IniEnvironment::writeIni("[PersistentDb]\n");
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("Kelp.ini"), "[PersistentDb]\nJournalMaxSize=2M\n");
    {
        Database db;
        ASSERT_EQ(db.initialiseConfig("x", dir.path().c_str(),
                                      zev::DbOpenIniBesideDatabase | zev::DbOpenPrimary),
                  0);
        EXPECT_EQ(db.getConfig().journalMaxSize, 2097152u);
        EXPECT_EQ(std::string(getIniFileName()), dir.path() + "/Kelp.ini");
        EXPECT_EQ(db.getDatabaseRole(), zev::DB_Primary);
        EXPECT_FALSE(db.isReadOnly());
    }
    setIniFileName(IniEnvironment::iniFile().c_str(), true);
    {
        Database db;
        ASSERT_EQ(db.initialiseConfig("x", dir.path().c_str(),
                                      zev::DbOpenIndexOnly | zev::DbOpenSecondary),
                  0);
        EXPECT_EQ(db.getConfig().journalMaxSize, 67108864u);
        EXPECT_EQ(db.getDatabaseRole(), zev::DB_Secondary);
        EXPECT_TRUE(db.isReadOnly());
        EXPECT_EQ(db.getConfig().overlayGoal, 0u);
    }
}

} // namespace
