// ctest-label: concurrency
// The lock table on its real temporary file: refused creation, the three
// listings with their start keys, limits and more flag, update and delete
// through both trees, the file made anew at open and removed at close, a
// table that is not open, users working on the table at once, and the table
// of a real database opened with the lock-table flag (nothing of it
// journalled).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/lock_table.h"
#include "journal/journal_records.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;

DskObjectId object(uint32_t inst, uint32_t edition = 1) {
    return DskObjectId{5, inst, 0, 0, 0, edition};
}
DskObjectId process(uint32_t number, uint32_t edition = 1) {
    return DskObjectId{9, number, 0, 0, 0, edition};
}
OidKey keyOf(const DskObjectId& id) {
    return OidKey{id.classId, id.instId, id.parClassId, id.subLevel, id.subId};
}
KomDbLock lockOf(uint32_t objectInst, uint32_t processNumber, uint8_t fill = 0) {
    KomDbLock lock;
    lock.object = keyOf(object(objectInst));
    lock.process = keyOf(process(processNumber));
    std::memset(lock.description, fill ? fill : int(objectInst * 16 + processNumber),
                sizeof lock.description);
    return lock;
}

struct Listed {
    int rc;
    std::vector<std::pair<uint32_t, uint32_t>> keys; // (object, process) instances
    std::vector<KomDbLock> locks;
    uint8_t more;
};

// A lock table opened in a fresh directory, with a user in a journalled
// transaction (whose flags must not make anything journalled).
struct LockTableFixture : ::testing::Test {
    void SetUp() override {
        KOSFile::suppressDialogs();
        user.setFlag(DbUser::Audit, true);
        user.getOwnTransaction().set(0x100000001ull, KomLSN(), KomLSN());
        ASSERT_EQ(table->open(dir.path().c_str()), 0);
        ASSERT_TRUE(table->isOpen());
    }

    // The way a lock comes into a table that creates locks: space, record,
    // then the LkP and LkO entries. Returns the record's offset.
    uint64_t put(const KomDbLock& lock, int* fromEndOut = nullptr) {
        LockFile& file = table->getLockFile();
        DbRecordAddress address;
        int fromEnd = 0;
        EXPECT_EQ(file.getSpace(&user, address, sizeof(KomDbLock), fromEnd), 0);
        EXPECT_EQ(file.write(&lock, address.offset, sizeof lock), 0);
        const DskObjectId o{lock.object.classId, lock.object.instId, 0, 0, 0, 1};
        const DskObjectId p{lock.process.classId, lock.process.instId, 0, 0, 0, 1};
        EXPECT_EQ(file.processLockPut(&user, p, o, address), 0);
        EXPECT_EQ(file.objectLockPut(&user, o, p, address), 0);
        if (fromEndOut) *fromEndOut = fromEnd;
        return address.offset;
    }

    enum Kind { Objects, Processes, All };
    Listed list(Kind kind, const DskObjectId& first, const DskObjectId& second,
                uint16_t capacity = KomDbLockListCapacity) {
        KomDbLockList l;
        std::memset(&l, 0xEE, sizeof l);
        l.count = capacity;
        Listed out;
        out.more = 7;
        switch (kind) {
        case Objects:
            out.rc = table->getObjectLocks(&user, first, second, l, out.more);
            break;
        case Processes:
            out.rc = table->getProcessLocks(&user, first, second, l, out.more);
            break;
        case All:
            out.rc = table->getAllLocks(&user, first, second, l, out.more);
            break;
        }
        EXPECT_LE(l.count, capacity);
        for (uint16_t i = 0; i < l.count && i < KomDbLockListCapacity; ++i) {
            const uint32_t o = l.locks[i].object.instId, p = l.locks[i].process.instId;
            out.keys.emplace_back(o, p);
            out.locks.push_back(l.locks[i]);
        }
        // Nothing written past the records returned.
        for (uint16_t i = l.count; i < KomDbLockListCapacity; ++i) {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&l.locks[i]);
            for (size_t j = 0; j < sizeof(KomDbLock); ++j)
                if (b[j] != 0xEE) {
                    ADD_FAILURE() << "slot " << i << " written";
                    break;
                }
        }
        return out;
    }

    std::string lockPath() const { return dir.file(LockFile::FileName); }

    kelptest::TempDir dir;
    DbUser user{"locker", 1, 0};
    std::unique_ptr<LockTable> table = std::make_unique<LockTable>(nullptr);
};

using Keys = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(LockTableFixture, CreateIsRefusedAndAnEmptyTableListsNothing) {
    EXPECT_EQ(table->createLock(&user, lockOf(1, 1)), 1068);
    for (Kind kind : {Objects, Processes, All}) {
        Listed l = list(kind, object(1), process(1));
        EXPECT_EQ(l.rc, 0) << kind;
        EXPECT_TRUE(l.keys.empty()) << kind;
        EXPECT_EQ(l.more, 0) << kind;
    }
    EXPECT_EQ(table->deleteLock(&user, lockOf(1, 1)), 4);
    EXPECT_EQ(table->updateLock(&user, lockOf(1, 1)), 4);
}

TEST_F(LockTableFixture, ListingsFollowTheirTreeFromTheStartKey) {
    // Object 10 held by processes 1..13, objects 9 and 11 by process 2.
    for (uint32_t p = 13; p >= 1; --p) put(lockOf(10, p));
    put(lockOf(9, 2));
    put(lockOf(11, 2));

    Listed first = list(Objects, object(10), process(1));
    ASSERT_EQ(first.rc, 0);
    Keys expected;
    for (uint32_t p = 1; p <= 12; ++p) expected.emplace_back(10, p);
    EXPECT_EQ(first.keys, expected);
    EXPECT_EQ(first.more, 1);
    // The records come back whole.
    KomDbLock want = lockOf(10, 3);
    EXPECT_EQ(std::memcmp(&first.locks[2], &want, sizeof want), 0);

    Listed rest = list(Objects, object(10), process(12));
    EXPECT_EQ(rest.keys, (Keys{{10, 12}, {10, 13}}));
    EXPECT_EQ(rest.more, 0);

    // One object only, even with room left; all locks go on to the next.
    EXPECT_EQ(list(Objects, object(9), process(0)).keys, (Keys{{9, 2}}));
    Listed all = list(All, object(10), process(12));
    EXPECT_EQ(all.keys, (Keys{{10, 12}, {10, 13}, {11, 2}}));
    EXPECT_EQ(all.more, 0);

    // The locks of process 2 in object order.
    Listed byProcess = list(Processes, process(2), object(0));
    EXPECT_EQ(byProcess.keys, (Keys{{9, 2}, {10, 2}, {11, 2}}));
    EXPECT_EQ(byProcess.more, 0);

    // Editions take no part in the keys.
    EXPECT_EQ(list(Objects, object(10, 77), process(12, 3)).keys, rest.keys);

    // A list that holds fewer records is never overrun.
    Listed small = list(All, object(0), process(0), 3);
    EXPECT_EQ(small.keys, (Keys{{9, 2}, {10, 1}, {10, 2}}));
    EXPECT_EQ(small.more, 1);
}

TEST_F(LockTableFixture, UpdateRewritesTheWholeRecordAndKeepsTheKeys) {
    put(lockOf(4, 1));
    put(lockOf(4, 2));
    KomDbLock changed = lockOf(4, 2, 0xA5);
    ASSERT_EQ(table->updateLock(&user, changed), 0);

    Listed l = list(Objects, object(4), process(0));
    ASSERT_EQ(l.keys, (Keys{{4, 1}, {4, 2}}));
    EXPECT_EQ(std::memcmp(&l.locks[1], &changed, sizeof changed), 0);
    KomDbLock other = lockOf(4, 1);
    EXPECT_EQ(std::memcmp(&l.locks[0], &other, sizeof other), 0);
    EXPECT_EQ(list(Processes, process(2), object(0)).keys, (Keys{{4, 2}}));

    EXPECT_EQ(table->updateLock(&user, lockOf(4, 3)), 4);
}

TEST_F(LockTableFixture, DeleteRemovesBothEntriesAndFreesTheRecord) {
    put(lockOf(7, 1));
    const uint64_t freed = put(lockOf(7, 2));
    put(lockOf(7, 3));

    // Only the keys of the record given count.
    ASSERT_EQ(table->deleteLock(&user, lockOf(7, 2, 0x11)), 0);
    EXPECT_EQ(list(Objects, object(7), process(0)).keys, (Keys{{7, 1}, {7, 3}}));
    EXPECT_TRUE(list(Processes, process(2), object(0)).keys.empty());
    EXPECT_EQ(table->deleteLock(&user, lockOf(7, 2)), 4);
    EXPECT_EQ(table->updateLock(&user, lockOf(7, 2)), 4);

    // The 40 bytes are reused by the next lock.
    int fromEnd = 1;
    EXPECT_EQ(put(lockOf(8, 1), &fromEnd), freed);
    EXPECT_EQ(fromEnd, 0);
}

TEST_F(LockTableFixture, ALeftOverFileIsReplacedAndTheFileGoesAtClose) {
    // Many locks, so that the trees split, then a new table in the place.
    for (uint32_t o = 1; o <= 60; ++o)
        for (uint32_t p = 1; p <= 5; ++p) put(lockOf(o, p));
    Listed l = list(All, object(30), process(5));
    EXPECT_EQ(l.keys.front(), std::make_pair(30u, 5u));
    EXPECT_EQ(l.keys.size(), 12u);
    EXPECT_EQ(l.more, 1);
    ASSERT_TRUE(kelptest::fileExists(lockPath()));
    EXPECT_EQ(table->close(), 0);
    EXPECT_FALSE(kelptest::fileExists(lockPath()));
    EXPECT_FALSE(table->isOpen());

    kelptest::writeFile(lockPath(), std::string(9000, 'x'));
    auto fresh = std::make_unique<LockTable>(nullptr);
    ASSERT_EQ(fresh->open(dir.path().c_str()), 0);
    FileHeader header = fresh->getLockFile().getHeader();
    EXPECT_TRUE(header.hasCurrentFormat());
    EXPECT_EQ(fresh->getLockFile().getFileLength(), LockFile::InitialSize);
    KomDbLockList empty;
    empty.count = KomDbLockListCapacity;
    uint8_t more = 9;
    EXPECT_EQ(fresh->getAllLocks(&user, object(0), process(0), empty, more), 0);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(more, 0);
    fresh.reset();
    EXPECT_FALSE(kelptest::fileExists(lockPath()));
}

TEST_F(LockTableFixture, UsersUpdateDeleteAndListAtOnce) {
    // Each user owns the locks of its process; a lister walks all of them.
    constexpr uint32_t Users = 4, Objects = 40;
    for (uint32_t p = 1; p <= Users; ++p)
        for (uint32_t o = 1; o <= Objects; ++o) put(lockOf(o, p));
    std::vector<std::unique_ptr<DbUser>> users;
    for (uint32_t p = 0; p <= Users; ++p)
        users.push_back(std::make_unique<DbUser>("user", p + 2, 0));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (uint32_t p = 1; p <= Users; ++p)
        threads.emplace_back([&, p] {
            DbUser* u = users[p].get();
            for (uint32_t o = 1; o <= Objects; ++o) {
                if (table->updateLock(u, lockOf(o, p, 0x5A)) != 0) ++failures;
                if (o % 2 == 0 && table->deleteLock(u, lockOf(o, p)) != 0) ++failures;
            }
        });
    threads.emplace_back([&] {
        DbUser* u = users[0].get();
        for (int round = 0; round < 20; ++round) {
            DskObjectId first = object(0), second = process(0);
            for (;;) {
                KomDbLockList l;
                l.count = KomDbLockListCapacity;
                uint8_t more = 0;
                if (table->getAllLocks(u, first, second, l, more) != 0) {
                    ++failures;
                    break;
                }
                if (!more || l.count == 0) break;
                const KomDbLock& last = l.locks[l.count - 1];
                first = object(last.object.instId);
                second = process(last.process.instId + 1);
            }
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    // What is left: the odd objects of every process, each updated.
    for (uint32_t p = 1; p <= Users; ++p) {
        Keys expected;
        for (uint32_t o = 1; o <= Objects; o += 2) expected.emplace_back(o, p);
        Keys found;
        DskObjectId start = object(0);
        for (;;) {
            Listed l = list(Processes, process(p), start);
            ASSERT_EQ(l.rc, 0);
            for (size_t i = 0; i < l.locks.size(); ++i) {
                EXPECT_EQ(l.locks[i].description[5], 0x5A);
                found.push_back(l.keys[i]);
            }
            if (!l.more) break;
            start = object(l.keys.back().first + 1);
        }
        EXPECT_EQ(found, expected) << p;
    }
}

TEST(LockTableNotOpen, AnswersAsAnEmptyTableWithoutTouchingAFile) {
    KOSFile::suppressDialogs();
    kelptest::TempDir dir;
    DbUser user{"locker", 1, 0};
    LockTable table(nullptr);
    // A directory that does not exist: the open fails and the table stays
    // closed.
    EXPECT_NE(table.open(dir.file("missing").c_str()), 0);
    LockTable never(nullptr);
    for (LockTable* t : {&table, &never}) {
        EXPECT_FALSE(t->isOpen());
        EXPECT_EQ(t->createLock(&user, lockOf(1, 1)), 1068);
        EXPECT_EQ(t->deleteLock(&user, lockOf(1, 1)), 4);
        EXPECT_EQ(t->updateLock(&user, lockOf(1, 1)), 4);
        KomDbLockList l;
        l.count = KomDbLockListCapacity;
        uint8_t more = 3;
        EXPECT_EQ(t->getObjectLocks(&user, object(1), process(1), l, more), 0);
        EXPECT_EQ(l.count, 0);
        EXPECT_EQ(more, 0);
    }
}

// ---- the lock table of a database

struct DatabaseLockTableTest : ::testing::Test {
    void SetUp() override { opentest::createDatabase(dir); }

    DskHandle signOn(Database& db) {
        DskHandle handle{};
        EXPECT_EQ(db.signOn(handle, "locker", DbModeShared, DbUsageUpdate, false), 0);
        return handle;
    }

    opentest::DatabaseDir dir;
    std::string lockPath() const { return dir.path + LockFile::FileName; }
};

TEST_F(DatabaseLockTableTest, TheOpenFlagMakesTheTableWhichLivesAsLongAsTheDatabase) {
    kelptest::writeFile(lockPath(), "left over");
    {
        Database db;
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenLockTable), 0);
        ASSERT_NE(db.getLockTable(), nullptr);
        EXPECT_TRUE(db.getLockTable()->isOpen());
        EXPECT_NE(kelptest::readFile(lockPath()), "left over");

        DskHandle handle = signOn(db);
        DbUser* user = db.getUserInSlot(handle.slot);
        ASSERT_NE(user, nullptr);
        uint64_t id = 0;
        ASSERT_EQ(db.beginTransaction(user, false, id), 0);
        EXPECT_EQ(db.createLock(user, lockOf(1, 1)), 1068);
        KomDbLockList l;
        l.count = KomDbLockListCapacity;
        uint8_t more = 5;
        EXPECT_EQ(db.getAllLocks(user, object(0), process(0), l, more), 0);
        EXPECT_EQ(l.count, 0);
        EXPECT_EQ(db.deleteLock(user, lockOf(1, 1)), 4);
        EXPECT_EQ(db.commitTransaction(user), 0);
        EXPECT_EQ(db.signOff(handle), 0);
        EXPECT_EQ(db.finaliseDb(), 0);
        // Closed with the database object, not with its close.
        EXPECT_TRUE(kelptest::fileExists(lockPath()));
    }
    EXPECT_FALSE(kelptest::fileExists(lockPath()));
}

TEST_F(DatabaseLockTableTest, WithoutTheFlagThereIsNoTableAndTheOperationsAnswerEmpty) {
    Database db;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
    EXPECT_EQ(db.getLockTable(), nullptr);
    EXPECT_FALSE(kelptest::fileExists(lockPath()));
    DbUser user{"locker", 1, 0};
    EXPECT_EQ(db.createLock(&user, lockOf(1, 1)), 1068);
    EXPECT_EQ(db.updateLock(&user, lockOf(1, 1)), 4);
    KomDbLockList l;
    l.count = 1;
    uint8_t more = 1;
    EXPECT_EQ(db.getProcessLocks(&user, process(1), object(1), l, more), 0);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(db.finaliseDb(), 0);
}

TEST_F(DatabaseLockTableTest, LockChangesInsideATransactionWriteNothingToTheJournal) {
    Database db;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), DbOpenLockTable), 0);
    DskHandle handle = signOn(db);
    DbUser* user = db.getUserInSlot(handle.slot);
    ASSERT_NE(user, nullptr);
    uint64_t id = 0;
    ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    ASSERT_EQ(db.beginPhysicalTransaction(user), 0);
    ASSERT_TRUE(user->getFlag(DbUser::Audit));

    // Locks put in place as a creating table would, then changed and
    // deleted through the database, many enough to split the trees.
    LockFile& file = db.getLockTable()->getLockFile();
    for (uint32_t o = 1; o <= 150; ++o) {
        DbRecordAddress address;
        int fromEnd = 0;
        KomDbLock lock = lockOf(o, 1);
        ASSERT_EQ(file.getSpace(user, address, sizeof lock, fromEnd), 0);
        ASSERT_EQ(file.write(&lock, address.offset, sizeof lock), 0);
        ASSERT_EQ(file.processLockPut(user, process(1), object(o), address), 0);
        ASSERT_EQ(file.objectLockPut(user, object(o), process(1), address), 0);
    }
    for (uint32_t o = 1; o <= 150; ++o) {
        ASSERT_EQ(db.updateLock(user, lockOf(o, 1, 0x3C)), 0);
        if (o % 2) {
            ASSERT_EQ(db.deleteLock(user, lockOf(o, 1)), 0);
        }
    }
    KomDbLockList l;
    l.count = KomDbLockListCapacity;
    uint8_t more = 0;
    ASSERT_EQ(db.getProcessLocks(user, process(1), object(0), l, more), 0);
    ASSERT_EQ(l.count, 12);
    const uint32_t firstObject = l.locks[0].object.instId;
    EXPECT_EQ(firstObject, 2u);
    EXPECT_EQ(l.locks[0].description[0], 0x3C);
    EXPECT_EQ(more, 1);
    ASSERT_EQ(db.commitTransaction(user), 0);
    ASSERT_EQ(db.signOff(handle), 0);
    ASSERT_EQ(db.finaliseDb(), 0);

    // The transaction made no update records: the lock changes are not
    // journalled whatever the user's transaction.
    bool sawCommit = false;
    for (uint32_t n = 1; n <= 3; ++n) {
        if (!kelptest::fileExists(dir.currentJournal(n))) continue;
        for (const journaltest::WalkedRecord& r :
             journaltest::walkJournal(dir.currentJournal(n)).records) {
            const AuditRecord* record = r.record();
            if (record->getType() == LOG_CONTROL && record->getSubtype() == CTL_TRAN_COMMIT &&
                record->getTranId() == id)
                sawCommit = true;
            EXPECT_NE(record->getType(), LOG_UPDATE) << "journal " << n;
        }
    }
    EXPECT_TRUE(sawCommit);
}

} // namespace
