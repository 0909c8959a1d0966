// The database's return of a committed transaction's freed space: every
// pending-free entry goes back to its file's free-space index, returned
// entries leave the list, the first error stops the loop and is returned.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cache/cache_mgr.h"
#include "database/database.h"
#include "file_services.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "index/free_space_index.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_file.h"
#include "kos_services.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::IniEnvironment;
using namespace zev;

constexpr uint16_t FileNo = 51;

class ReturnFreedSpace : public ::testing::Test {
protected:
    void SetUp() override {
        KOSFile::suppressDialogs();
        dbPath = dir.file("db") + "/";
        ASSERT_EQ(kosCreateDirectory(dbPath.c_str()), 0);
        IniEnvironment::writeIni("[PersistentDb]\nSystemFileDirectory=" + dbPath + "\n");
        db = std::make_unique<Database>();
        ASSERT_EQ(db->initialiseConfig("test", dbPath.c_str(), 0), 0);
        control = std::make_unique<ControlFile>(dbPath.c_str(), &db->getLog());
        ASSERT_EQ(control->createControlFile(ControlOpenCloseInfo()), 0);
        ASSERT_EQ(control->closeControlFile(), 0);
        ASSERT_EQ(control->loadControlFile(), 0);
        ASSERT_EQ(control->openForUpdate(), 0);
        ASSERT_EQ(control->extendSlots(60), 0);
        db->setControlFile(control.get());
        ASSERT_EQ(db->sizeFileTable(), 0);
        cache = std::make_unique<CacheMgr>(db.get(), nullptr);
        ASSERT_EQ(cache->initialise(nullptr, 8u << 20, 0), 0);
        db->setCacheMgr(cache.get());
        ASSERT_EQ(control->assignControlRecord(FileNo, "", "Orders", ControlFlagNew), 0);
        ASSERT_EQ(db->getOpenDbFile(FileNo, file), 0);
        user = std::make_unique<DbUser>("committer", 1, 0);
    }
    void TearDown() override {
        EXPECT_EQ(db->closeDbFilesFrom(0), 0);
        db->setCacheMgr(nullptr);
        db->setControlFile(nullptr);
        cache.reset();
        control.reset();
        db.reset();
    }

    // A record's space at the end of the file, deleted by a journalled
    // transaction: on its pending-free list, not yet in the index.
    DbRecordAddress deleted(uint32_t length) {
        DbRecordAddress a;
        int fromEnd = 0;
        EXPECT_EQ(file->getSpace(user.get(), a, length, fromEnd), 0);
        EXPECT_EQ(fromEnd, 1);
        PendingFree entry;
        entry.address = a;
        entry.length = length;
        user->getPendingFree().add(entry);
        return a;
    }

    uint32_t keyCount() {
        FreeSpaceKeyList list;
        uint8_t more = 0;
        int rc = file->freeSpaceIndexGetList(user.get(), FreeSpaceKey{0, 0}, list, MAX_FS_KEYS,
                                             more);
        return rc == 0 ? list.entries : 0;
    }

    kelptest::TempDir dir;
    std::string dbPath;
    std::unique_ptr<Database> db;
    std::unique_ptr<ControlFile> control;
    std::unique_ptr<CacheMgr> cache;
    std::unique_ptr<DbUser> user;
    DbFile* file = nullptr;
};

TEST_F(ReturnFreedSpace, EveryEntryGoesBackToItsFileAndLeavesTheList) {
    const DbRecordAddress a = deleted(100);
    const DbRecordAddress b = deleted(100);
    // Not reusable before the commit returns it.
    DbRecordAddress c;
    int fromEnd = 0;
    ASSERT_EQ(file->getSpace(user.get(), c, 100, fromEnd), 0);
    EXPECT_EQ(fromEnd, 1);

    ASSERT_EQ(db->applyFileChanges(user.get()), 0);
    EXPECT_EQ(user->getPendingFree().size(), 0u);
    EXPECT_FALSE(db->isReturningFreedSpace());
    EXPECT_EQ(keyCount(), 2u);
    ASSERT_EQ(file->getSpace(user.get(), c, 100, fromEnd), 0);
    EXPECT_EQ(fromEnd, 0);
    EXPECT_EQ(c.offset, a.offset);
    ASSERT_EQ(file->getSpace(user.get(), c, 100, fromEnd), 0);
    EXPECT_EQ(c.offset, b.offset);

    // Nothing pending: nothing to do.
    EXPECT_EQ(db->applyFileChanges(user.get()), 0);
}

TEST_F(ReturnFreedSpace, TheFirstErrorStopsTheLoopAndTheRestStays) {
    const DbRecordAddress a = deleted(80);
    ASSERT_EQ(file->returnSpace(user.get(), a, 80), 0); // already back: 3016 below
    const DbRecordAddress b = deleted(90);
    // Entries in order: a (duplicate) first, then b.
    ASSERT_EQ(db->applyFileChanges(user.get()), 3016);
    EXPECT_FALSE(db->isReturningFreedSpace());
    ASSERT_EQ(user->getPendingFree().size(), 2u);
    EXPECT_EQ(user->getPendingFree()[1].address, b);

    // With the duplicate gone, the rest goes back.
    user->getPendingFree().removeFirst();
    ASSERT_EQ(db->applyFileChanges(user.get()), 0);
    EXPECT_EQ(keyCount(), 2u);
    EXPECT_EQ(user->getPendingFree().size(), 0u);
}

} // namespace
