// ctest-label: concurrency
// The object manager under several users at once: each user, on a thread of
// its own, creates, reads, updates and deletes its objects and blobs in
// journalled transactions while all of them read a shared object; every
// result is the user's own, and the counts add up afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "database/object_mgr.h"
#include "dsk_buffer.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;

constexpr uint16_t DataFile = 11;
constexpr ClassID Cls = 2100;

std::vector<uint8_t> makeBuffer(const DskObjectId& oid, uint32_t dataLength, uint8_t seed) {
    std::vector<uint8_t> bytes(DskBuffer::HeaderSize + dataLength, 0);
    DskBuffer* b = reinterpret_cast<DskBuffer*>(bytes.data());
    b->file = DataFile;
    b->oid = oid;
    b->length = 14 + dataLength;
    for (uint32_t i = 0; i < dataLength; ++i) b->data()[i] = uint8_t(seed + i);
    return bytes;
}

bool holds(std::vector<uint8_t>& bytes, uint8_t seed) {
    DskBuffer* b = reinterpret_cast<DskBuffer*>(bytes.data());
    for (uint32_t i = 0; i + 14 < b->length; ++i)
        if (b->data()[i] != uint8_t(seed + i)) return false;
    return true;
}

DskBuffer* asBuffer(std::vector<uint8_t>& bytes) {
    return reinterpret_cast<DskBuffer*>(bytes.data());
}

TEST(ObjectMgrThreadsTest, UsersWorkOnTheirObjectsAtOnce) {
    constexpr int Users = 4;
    constexpr uint32_t Rounds = 25;
    opentest::DatabaseDir dir;
    opentest::createDatabase(dir);
    Database db;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
    DskHandle handles[Users];
    for (DskHandle& handle : handles)
        ASSERT_EQ(db.signOn(handle, "worker", DbModeShared, DbUsageUpdate, false), 0);
    ASSERT_EQ(db.getControlFile()->assignControlRecord(DataFile, "", "data11", ControlFlagNew), 0);
    ASSERT_EQ(db.openDbFileByNumber(DataFile), 0);
    DbFile* file = nullptr;
    ASSERT_EQ(db.getOpenDbFile(DataFile, file), 0);
    ASSERT_EQ(file->getAuditor(), db.getAuditor());
    ObjectMgr& mgr = db.getObjectMgr();

    // The shared object, made by the first user.
    {
        DbUser* user = nullptr;
        ASSERT_EQ(db.enterUserCall(handles[0], user), 0);
        uint64_t id = 0;
        ASSERT_EQ(db.beginTransaction(user, false, id), 0);
        std::vector<uint8_t> shared = makeBuffer(DskObjectId{Cls, 1, 0, 0, 0, 1}, 64, 7);
        ASSERT_EQ(mgr.createObject(user, asBuffer(shared)), 0);
        ASSERT_EQ(db.startCommit(user), 0);
        ASSERT_EQ(db.commitTransaction(user), 0);
        db.leaveUserCall(0, user);
    }

    std::atomic<int> failures{0};
    auto work = [&](int index) {
        auto check = [&](bool ok) {
            if (!ok) failures.fetch_add(1);
            return ok;
        };
        DbUser* user = nullptr;
        if (!check(db.enterUserCall(handles[index], user) == 0)) return;
        for (uint32_t round = 0; round < Rounds; ++round) {
            const uint32_t inst = 1000 * uint32_t(index + 1) + round;
            const uint8_t seed = uint8_t(index * 31 + round);
            const DskObjectId oid{Cls, inst, 0, 0, 0, 1};
            const DskObjectId blob{0, inst, Cls, 1, 1, 1};
            uint64_t id = 0;
            check(db.beginTransaction(user, false, id) == 0);
            std::vector<uint8_t> object = makeBuffer(oid, 100, seed);
            std::vector<uint8_t> large = makeBuffer(blob, 20000 + round, seed);
            check(mgr.createObject(user, asBuffer(object)) == 0);
            check(mgr.createObject(user, asBuffer(large)) == 0);
            check(db.startCommit(user) == 0 && db.commitTransaction(user) == 0);

            std::vector<uint8_t> read = makeBuffer(DskObjectId{Cls, inst, 0, 0, 0, 0}, 100, 0);
            check(mgr.getObject(user, asBuffer(read)) == 0 && holds(read, seed));
            std::vector<uint8_t> readBlob = makeBuffer(blob, 20000 + round, 0);
            check(mgr.getObject(user, asBuffer(readBlob)) == 0 && holds(readBlob, seed));
            std::vector<uint8_t> shared = makeBuffer(DskObjectId{Cls, 1, 0, 0, 0, 0}, 64, 0);
            check(mgr.getObject(user, asBuffer(shared)) == 0 && holds(shared, 7));

            check(db.beginTransaction(user, false, id) == 0);
            std::vector<uint8_t> changed = makeBuffer(DskObjectId{Cls, inst, 0, 0, 0, 2}, 100,
                                                      uint8_t(seed + 1));
            check(mgr.updateObject(user, asBuffer(changed)) == 0);
            if (round % 2 == 0) check(mgr.deleteObject(user, asBuffer(large)) == 0);
            check(db.startCommit(user) == 0 && db.commitTransaction(user) == 0);
            std::vector<uint8_t> again = makeBuffer(DskObjectId{Cls, inst, 0, 0, 0, 2}, 100, 0);
            check(mgr.getObject(user, asBuffer(again)) == 0 && holds(again, uint8_t(seed + 1)));
        }
        db.leaveUserCall(0, user);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < Users; ++i) threads.emplace_back(work, i);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    DbUser* user = nullptr;
    ASSERT_EQ(db.enterUserCall(handles[0], user), 0);
    uint32_t count = 0;
    ASSERT_EQ(mgr.countInstances(user, DataFile, Cls, count), 0);
    EXPECT_EQ(count, 1 + Users * Rounds);
    zev::OidKeyList blobs;
    blobs.entries = 51;
    uint8_t more = 0;
    ASSERT_EQ(mgr.getObjectsFrom(user, DataFile, OidKey{0, 0, Cls, 0, 0}, blobs, more), 0);
    EXPECT_EQ(+blobs.entries, int(Users * (Rounds / 2))); // odd rounds keep theirs
    db.leaveUserCall(0, user);
    for (DskHandle& handle : handles) EXPECT_EQ(db.signOff(handle), 0);
    EXPECT_EQ(db.finaliseDb(), 0);
}

} // namespace
