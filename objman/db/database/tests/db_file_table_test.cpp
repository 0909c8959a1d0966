// Database files by number on a real control file and real files: opening by
// number with the checks against the control record (names, timestamps,
// flags, files needing recovery), the extension and directory of each kind
// of number, ".old" copies, the loops over open files, read-only system
// files, the relational secondary's refusals and the system files' version
// check (3134).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "database/database.h"
#include "file_services.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_file.h"
#include "kos_services.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::IniEnvironment;
using namespace zev;

using kelptest::processLogText;

struct LogWatch {
    LogWatch() : before(processLogText().size()) {}
    bool has(const std::string& part) const {
        std::string text = processLogText();
        return text.size() > before && text.find(part, before) != std::string::npos;
    }
    size_t before;
};

class DbFileTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        KOSFile::suppressDialogs();
        dbPath = dir.file("db") + "/";
        sysPath = dir.file("sys") + "/";
        ASSERT_EQ(kosCreateDirectory(dbPath.c_str()), 0);
        ASSERT_EQ(kosCreateDirectory(sysPath.c_str()), 0);
        IniEnvironment::writeIni("[PersistentDb]\nSystemFileDirectory=" + sysPath + "\n");
        open(0);
    }
    void TearDown() override { close(); }

    // A database over a control file with update rights.
    void open(uint32_t flags) {
        db = std::make_unique<Database>();
        ASSERT_EQ(db->initialiseConfig("test", dbPath.c_str(), flags), 0);
        control = std::make_unique<ControlFile>(dbPath.c_str(), &db->getLog());
        if (!kelptest::fileExists(dbPath + "_control.dat")) {
            ASSERT_EQ(control->createControlFile(ControlOpenCloseInfo()), 0);
            ASSERT_EQ(control->closeControlFile(), 0);
        }
        ASSERT_EQ(control->loadControlFile(), 0);
        ASSERT_EQ(control->openForUpdate(), 0);
        ASSERT_EQ(control->extendSlots(60), 0);
        db->setControlFile(control.get());
        ASSERT_EQ(db->sizeFileTable(), 0);
    }
    void close() {
        if (!db) return;
        EXPECT_EQ(db->closeDbFilesFrom(0), 0);
        db->setControlFile(nullptr);
        control.reset();
        db.reset();
    }
    void reopen(uint32_t flags) {
        close();
        open(flags);
    }
    void assign(uint16_t n, const char* name, uint8_t flag = ControlFlagNew,
                const std::string& directory = "") {
        ASSERT_EQ(control->assignControlRecord(n, directory.c_str(), name, flag), 0);
    }
    ControlRecord record(uint16_t n) {
        ControlRecord r;
        EXPECT_EQ(control->getControlRecord(n, r), 0);
        return r;
    }
    DbFile* file(uint16_t n) {
        DbFile* f = nullptr;
        EXPECT_TRUE(db->isDbFileOpen(n, &f)) << n;
        return f;
    }
    uint64_t updateTime(uint16_t n) { return file(n)->getUpdateTime(); }
    int openNamed(uint16_t n, const char* name, uint32_t mode = 0, const char* directory = "") {
        uint64_t time = 0;
        return db->openDbFile(directory, name, n, mode, time, 0, false);
    }

    kelptest::TempDir dir;
    std::string dbPath;
    std::string sysPath;
    std::unique_ptr<Database> db;
    std::unique_ptr<ControlFile> control;
};

TEST_F(DbFileTableTest, OpenByNumberCreatesTheFileRegistersItAndOpensItAgainAfterClose) {
    assign(51, "Orders");
    ASSERT_EQ(db->openDbFileByNumber(51), 0);
    EXPECT_TRUE(kelptest::fileExists(dbPath + "Orders.dat"));
    ControlRecord r = record(51);
    EXPECT_EQ(r.flag(), ControlFlagAssigned);
    EXPECT_EQ(r.fileStatus(), FileStatusOpenUpdate);
    EXPECT_EQ(r.timestampCheck(), ControlRecord::TimestampChecked);
    EXPECT_EQ(r.updateTime(), updateTime(51));
    EXPECT_STREQ(r.directory(), ""); // in the database directory

    DbFile* same = nullptr;
    ASSERT_EQ(db->getOpenDbFile(51, same), 0);
    EXPECT_EQ(same, file(51));
    EXPECT_TRUE(file(51)->getSchemaTransactionRequired()); // opened with mode 0

    ASSERT_EQ(db->closeDbFile(51, true), 0);
    EXPECT_FALSE(db->isDbFileOpen(51));
    EXPECT_EQ(record(51).fileStatus(), FileStatusClosed);
    EXPECT_EQ(db->closeDbFile(51, true), 3002);

    // Opened on demand; the same file, no ".old" copy.
    DbFile* again = nullptr;
    ASSERT_EQ(db->getOpenDbFile(51, again), 0);
    EXPECT_TRUE(again->isOpen());
    EXPECT_FALSE(kelptest::fileExists(dbPath + "Orders.dat.old"));
    EXPECT_EQ(db->getFileTable().opens, 2u);
    EXPECT_EQ(db->getFileTable().closes, 1u);

    // Look-ups never open: an unknown number answers with the placeholder.
    DbFile* none = db->findDbFile(55);
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->isOpen());
    EXPECT_EQ(db->findDbFile(51), again);
}

TEST_F(DbFileTableTest, NumbersPickTheExtensionDirectoryAndCreation) {
    // 21 to 30: ".bin" in the system file directory.
    assign(21, "_system");
    ASSERT_EQ(db->openDbFileByNumber(21), 0);
    EXPECT_TRUE(kelptest::fileExists(sysPath + "_system.bin"));
    EXPECT_FALSE(kelptest::fileExists(dbPath + "_system.bin"));

    // 10: ".$rb", always made anew.
    kelptest::writeFile(dbPath + "rebuild.$rb", std::string(4096, 'j'));
    ASSERT_EQ(openNamed(10, "rebuild"), 0);
    std::string rebuilt = kelptest::readFile(dbPath + "rebuild.$rb");
    EXPECT_EQ(rebuilt.find("jjjj"), std::string::npos);

    // 0: ".dat" without a control record; never made.
    EXPECT_EQ(openNamed(0, "zero"), 3036);
    kelptest::writeFile(dbPath + "zero.dat", "");
    ASSERT_EQ(openNamed(0, "zero"), 0);
    EXPECT_TRUE(kelptest::fileExists(dbPath + "zero.dat"));

    // Other numbers: ".dat".
    assign(31, "_schema");
    ASSERT_EQ(db->openDbFileByNumber(31), 0);
    EXPECT_TRUE(kelptest::fileExists(dbPath + "_schema.dat"));
}

TEST_F(DbFileTableTest, DeletedOrNewRecordKeepsTheExistingFileAsOldAndMakesAnEmptyOne) {
    kelptest::writeFile(dbPath + "Items.dat", "previous");
    kelptest::writeFile(dbPath + "Items.dat.old", "older");
    assign(52, "Items", ControlFlagDeleted);
    LogWatch log;
    ASSERT_EQ(db->openDbFileByNumber(52), 0);
    EXPECT_EQ(kelptest::readFile(dbPath + "Items.dat.old"), "previous");
    EXPECT_EQ(file(52)->getEndOfFile(), FileHeader::Size);
    EXPECT_TRUE(log.has("Old version of Items.dat [52] saved as: " + dbPath + "Items.dat.old"));
    EXPECT_TRUE(log.has("A new empty version of Items.dat [52] will be created"));
    EXPECT_EQ(record(52).flag(), ControlFlagAssigned);
}

TEST_F(DbFileTableTest, ControlRecordChecksRefuseTheOpen) {
    assign(51, "Orders");
    ASSERT_EQ(db->openDbFileByNumber(51), 0);
    ASSERT_EQ(db->closeDbFile(51, true), 0);

    // Another name than the control record's, except during recovery.
    {
        LogWatch log;
        EXPECT_EQ(openNamed(51, "Renamed"), 3082);
        EXPECT_TRUE(log.has("Attempt to change file [51] name from: Orders to Renamed"));
        db->setInRecovery(true);
        EXPECT_EQ(openNamed(51, "Renamed"), 0); // the record's name is the file's
        EXPECT_FALSE(kelptest::fileExists(dbPath + "Renamed.dat"));
        ASSERT_EQ(db->closeDbFile(51, true), 0);
        db->setInRecovery(false);
    }
    // An update time that is not the file's.
    {
        ASSERT_EQ(control->setFileUpdateTime(51, record(51).updateTime() + 10000000), 0);
        LogWatch log;
        EXPECT_EQ(db->openDbFileByNumber(51), 3057);
        EXPECT_TRUE(log.has("File " + dbPath + "Orders.dat update timestamp does not match"));
        EXPECT_TRUE(log.has("Update timestamp in control file: "));
        EXPECT_FALSE(db->isDbFileOpen(51));
        ASSERT_EQ(control->clearTimestampCheck(51), 0);
        ASSERT_EQ(db->openDbFileByNumber(51), 0);
        ASSERT_EQ(db->closeDbFile(51, true), 0);
    }
    // A file whose header says it needs recovery.
    {
        std::fstream f(dbPath + "Orders.dat", std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(FileHeader::OffFlags);
        char flags = 0;
        f.read(&flags, 1);
        flags |= FileHeader::FlagDirty;
        f.seekp(FileHeader::OffFlags);
        f.write(&flags, 1);
        f.close();
        LogWatch log;
        EXPECT_EQ(db->openDbFileByNumber(51), 3023);
        EXPECT_TRUE(log.has("File open disallowed: " + dbPath + "Orders.dat requires recovery"));
        EXPECT_FALSE(db->isDbFileOpen(51));
    }
    // Flags, numbers, modes and names.
    assign(53, "Mapped");
    ASSERT_EQ(control->setFlag(53, ControlFlagUnmapped), 0);
    EXPECT_EQ(db->openDbFileByNumber(53), 3004);
    EXPECT_EQ(db->openDbFileByNumber(54), 3120); // unassigned
    EXPECT_EQ(db->openDbFileByNumber(999), 3054);
    EXPECT_EQ(db->checkFileNumber(60), 0);
    EXPECT_EQ(db->checkFileNumber(61), 3054);
    EXPECT_EQ(openNamed(55, "x", 1), 3080); // read-only mode needs open flag 0x8
    EXPECT_EQ(openNamed(55, ""), 3053);
    EXPECT_EQ(db->closeDbFile(54, false), 3002);
    EXPECT_EQ(db->resetDbFile(54), 3002);
    EXPECT_EQ(db->detachDbFile(54), 3002);
}

// Puts a reorganised file back by marking its record closed, as the
// reorganisation's restore leaves it.
struct RecordingRestorer : DbFileRestorer {
    explicit RecordingRestorer(ControlFile& control) : control(control) {}
    int restoreFile(uint16_t n, bool instantiating) override {
        ++calls;
        lastInstantiating = instantiating;
        return control.setFileStatus(n, FileStatusClosed);
    }
    ControlFile& control;
    int calls = 0;
    bool lastInstantiating = true;
};

TEST_F(DbFileTableTest, ReorganisedFileIsRestoredAndOpenedAgain) {
    assign(51, "Orders");
    ASSERT_EQ(db->openDbFileByNumber(51), 0);
    ASSERT_EQ(db->closeDbFile(51, true), 0);

    // Without a restorer the file stays as it is and is refused.
    ASSERT_EQ(control->setFileStatus(51, FileStatusReorged), 0);
    EXPECT_EQ(db->openDbFileByNumber(51), 3047);
    EXPECT_FALSE(db->isDbFileOpen(51));

    // With one, the first open restores it and the second opens it.
    RecordingRestorer restorer(*control);
    db->getFileTable().restorer = &restorer;
    EXPECT_EQ(db->openDbFileByNumber(51), 0);
    EXPECT_EQ(restorer.calls, 1);
    EXPECT_FALSE(restorer.lastInstantiating);
    ASSERT_EQ(db->closeDbFile(51, true), 0);

    // "Open reorg" is only reset to closed; skipping repair leaves it.
    ASSERT_EQ(control->setFileStatus(51, FileStatusOpenReorg), 0);
    uint64_t time = 0;
    ASSERT_EQ(db->openDbFile("", "Orders", 51, 0, time, 0, true), 0);
    EXPECT_EQ(record(51).fileStatus(), FileStatusOpenReorg);
    ASSERT_EQ(db->closeDbFile(51, true), 0);
    ASSERT_EQ(control->setFileStatus(51, FileStatusOpenReorg), 0);
    ASSERT_EQ(db->openDbFileByNumber(51), 0);
    EXPECT_EQ(record(51).fileStatus(), FileStatusOpenUpdate);
    EXPECT_EQ(restorer.calls, 1);
    db->getFileTable().restorer = nullptr;
}

TEST_F(DbFileTableTest, FileDirectoriesAreMadeOrRefused) {
    const std::string sub = dir.file("elsewhere/deeper") + "/";
    assign(51, "Far", ControlFlagNew, sub);
    ASSERT_EQ(db->openDbFileByNumber(51), 0);
    EXPECT_TRUE(kelptest::fileExists(sub + "Far.dat"));
    EXPECT_EQ(std::string(record(51).directory()), sub);

    KelpTextString path;
    bool inDatabase = true;
    EXPECT_EQ(db->getDbFilePath(path, 52, dir.file("absent").c_str(), false, inDatabase), 3074);
    kelptest::writeFile(dir.file("plain"), "x");
    // The directory can't be made below a plain file.
    EXPECT_EQ(db->getDbFilePath(path, 52, (dir.file("plain") + "/below").c_str(), true, inDatabase),
              3071);
    ASSERT_EQ(db->getDbFilePath(path, 52, dbPath.c_str(), false, inDatabase), 0);
    EXPECT_TRUE(inDatabase);
    ASSERT_EQ(db->getDbFilePath(path, 52, "", false, inDatabase), 0);
    EXPECT_STREQ(path.c_string(), dbPath.c_str());
    EXPECT_TRUE(inDatabase);
    ASSERT_EQ(db->getDbFilePath(path, 25, sub.c_str(), false, inDatabase), 0);
    EXPECT_STREQ(path.c_string(), sysPath.c_str());
}

TEST_F(DbFileTableTest, OpenAllFilesOpensEveryAssignedFileAndReturnsTheLastFailure) {
    // Files made before; only assigned records are opened.
    for (uint16_t n : {13, 51, 52}) {
        assign(n, ("File" + std::to_string(n)).c_str());
        ASSERT_EQ(db->openDbFileByNumber(n), 0);
    }
    ASSERT_EQ(db->closeDbFilesFrom(11), 0);
    assign(54, "NotYetMade", ControlFlagNew);
    kelptest::writeFile(dir.file("plain"), "x");
    assign(53, "Broken", ControlFlagAssigned, dir.file("plain") + "/below/");
    EXPECT_EQ(db->openAllDbFiles(), 3071);
    EXPECT_FALSE(db->isDbFileOpen(54));
    EXPECT_TRUE(db->isDbFileOpen(13));
    EXPECT_TRUE(db->isDbFileOpen(51));
    EXPECT_TRUE(db->isDbFileOpen(52));
    EXPECT_FALSE(db->isDbFileOpen(53));
    EXPECT_FALSE(db->isDbFileOpen(26)); // unassigned system files are left alone

    ASSERT_EQ(control->clearControlRecord(53), 0);
    EXPECT_EQ(db->openAllDbFiles(), 0);
}

TEST_F(DbFileTableTest, SystemFileVersionsAreComparedAtOpen) {
    struct Case {
        const char* name;
        uint32_t system; // file 21
        uint32_t other;  // file 22
        int expected;
        const char* line;
    };
    const Case cases[] = {
        {"equal", 0x6100D002, 0x6100D002, 0, nullptr},
        {"only the build differs", 0x6100D7FF, 0x6100D7FF, 0, nullptr},
        {"never stamped", 0, 0, 0, nullptr},
        {"release differs", 0x6100E002, 0x6100E002, 3134,
         ">>> System file version error: _system version: 6.1.14.2, database engine version: "
         "6.1.13.2"},
        {"major differs", 0x7100D002, 0x7100D002, 3134, "_system version: 7.1.13.2"},
        {"a file differs from _system", 0x6100D002, 0x6100D003, 3134,
         "_system.dat is 6.1.13.2; file " },
    };
    assign(21, "_system");
    assign(22, "_classes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint16_t n : {21, 22}) {
            DbFile* f = nullptr;
            ASSERT_EQ(db->getOpenDbFile(n, f), 0);
            ASSERT_EQ(f->setPatchVersion(n == 21 ? c.system : c.other), 0);
            ASSERT_EQ(db->closeDbFile(n, true), 0);
        }
        LogWatch log;
        EXPECT_EQ(db->openSystemFiles(), c.expected);
        if (c.line) {
            EXPECT_TRUE(log.has(c.line));
        }
        // The check leaves the system files closed.
        EXPECT_FALSE(db->isDbFileOpen(21));
        EXPECT_FALSE(db->isDbFileOpen(22));
    }
}

TEST_F(DbFileTableTest, LoopsOverOpenFilesStampCommitResetAndClose) {
    assign(51, "First");
    assign(52, "Second");
    ASSERT_EQ(db->openDbFileByNumber(51), 0);
    ASSERT_EQ(db->openDbFileByNumber(52), 0);
    ASSERT_EQ(control->clearTimestampCheck(51), 0);

    ASSERT_EQ(db->stampDbFiles(), 0);
    for (uint16_t n : {51, 52}) {
        ControlRecord r = record(n);
        EXPECT_EQ(r.timestampCheck(), ControlRecord::TimestampChecked) << n;
        EXPECT_EQ(r.updateTime(), updateTime(n)) << n;
    }
    EXPECT_EQ(db->commitDbFileHeaders(), 0);
    EXPECT_EQ(db->commitDbFiles(), 0);
    EXPECT_EQ(db->resetDirtyFiles(), 0);

    ASSERT_EQ(db->resetDbFile(51), 0);
    EXPECT_EQ(file(51)->getEndOfFile(), FileHeader::Size);
    ASSERT_EQ(db->detachDbFile(52), 0);
    EXPECT_FALSE(db->isDbFileOpen(52));

    ASSERT_EQ(db->closeDbFilesFrom(11), 0);
    EXPECT_FALSE(db->isDbFileOpen(51));
    EXPECT_EQ(record(51).fileStatus(), FileStatusClosed);
    // The update time the close recorded lets the file open again.
    EXPECT_EQ(db->openDbFileByNumber(51), 0);
}

TEST_F(DbFileTableTest, SystemFilesReadOnlyFollowTheOpenFlagAndCanBeMadeWritable) {
    reopen(DbOpenSystemReadOnly);
    assign(21, "_system");
    assign(30, "_last");
    assign(51, "Data");
    for (uint16_t n : {21, 30, 51})
        ASSERT_EQ(db->openDbFileByNumber(n), 0) << n;
    EXPECT_TRUE(file(21)->isReadOnly());
    EXPECT_TRUE(file(30)->isReadOnly());
    EXPECT_FALSE(file(51)->isReadOnly());
    EXPECT_TRUE(db->isFileReadOnly(25));
    EXPECT_FALSE(db->isFileReadOnly(31));

    ASSERT_EQ(db->setSystemFilesReadOnly(false), 0);
    EXPECT_FALSE(file(21)->isReadOnly());
    EXPECT_TRUE(file(30)->isReadOnly()); // 21 to 29 only
    EXPECT_FALSE(db->isFileReadOnly(25));
    ASSERT_EQ(db->setSystemFilesReadOnly(true), 0);
    EXPECT_TRUE(file(21)->isReadOnly());

    ASSERT_EQ(db->setReplicaFiles(11, true), 0);
    EXPECT_TRUE(file(51)->getRefuseOrdinaryUpdates());
    EXPECT_FALSE(file(30)->getRefuseOrdinaryUpdates()); // read-only files are left
}

TEST_F(DbFileTableTest, RelationalSecondaryRefusesTheNumbersItsStoreHolds) {
    assign(13, "Thirteen");
    assign(35, "_schema5");
    assign(45, "FortyFive");
    assign(51, "Data");
    ASSERT_EQ(control->setDatabaseRole(DB_Secondary, 2), 0);
    db->setDatabaseRole(DB_Secondary);
    struct Case {
        uint8_t storage;
        uint16_t number;
        bool refused;
    };
    const Case cases[] = {{1, 13, true},  {1, 45, true},  {1, 51, false}, {1, 35, false},
                          {2, 13, true},  {2, 45, true},  {2, 51, true},  {2, 35, false},
                          {0, 13, false}, {0, 51, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.storage) << " " << c.number);
        ASSERT_EQ(control->setRpsStorageMode(c.storage), 0);
        int result = db->openDbFileByNumber(c.number);
        if (c.refused) {
            EXPECT_EQ(result, 3004);
        } else {
            EXPECT_EQ(result, 0);
            // A secondary's files refuse ordinary updates.
            EXPECT_TRUE(file(c.number)->getRefuseOrdinaryUpdates());
            ASSERT_EQ(db->closeDbFile(c.number, true), 0);
        }
    }
}

} // namespace
