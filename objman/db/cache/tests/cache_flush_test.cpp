// ctest-label: concurrency
// Writing the page cache back: the write-ahead rule under many updates
// through a small cache, the background writer's threshold, the overlay
// sweep, checkpoints and their recovery positions, the recovery-scope
// check, file flushes with purge, discards, and a lookup that meets the
// eviction sweep's write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "cache/cache_mgr.h"
#include "cache/tests/cache_test_support.h"
#include "database/database.h"
#include "files/db_file.h"
#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_date.h"
#include "kos_file.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using namespace cachetest;

constexpr uint16_t FileNo = 51;
constexpr uint16_t OtherFileNo = 52;
constexpr uint8_t ObjectType = uint8_t(DbRecordType::Object);

struct WriteAheadWatch {
    std::atomic<int> violations{0};
    static void hook(void* context, const DbBuffer&, const KomLSN&, const KomLSN&) {
        ++static_cast<WriteAheadWatch*>(context)->violations;
    }
};

class CacheFlushTest : public ::testing::Test {
protected:
    void SetUp() override { KOSFile::suppressDialogs(); }
    void TearDown() override {
        gate().release();
        if (cache) cache->shutdown(false);
        cache.reset();
    }

    void open(uint64_t limit, uint64_t goal = 0, bool gated = false) {
        file = makeFile(dir, FileNo, "data.dat", gated);
        other = makeFile(dir, OtherFileNo, "other.dat");
        cache = std::make_unique<CacheMgr>(nullptr, &journal);
        ASSERT_EQ(cache->initialise(nullptr, limit, goal), 0);
        // Tests drive the background passes themselves.
        cache->stopThreads();
        cache->attachFile(file.get());
        cache->attachFile(other.get());
    }

    DbRecordAddress allocate(DbFile& f, uint32_t length) {
        uint64_t offset = 0;
        EXPECT_EQ(f.allocateAtEndOfFile(length, offset), 0);
        return DbRecordAddress{f.fileNumber(), offset};
    }

    // A record that is cached but not changed (not written either).
    DbRecordAddress cleanObject(uint32_t length, DbFile* f = nullptr) {
        DbRecordAddress key = allocate(f ? *f : *file, length);
        void* image = nullptr;
        EXPECT_EQ(cache->createRecord(ObjectType, key, length, image), 0);
        cache->unpinRecord(image);
        return key;
    }

    DbRecordAddress newObject(uint32_t length, uint8_t seed, DbFile* f = nullptr) {
        DbRecordAddress key = allocate(f ? *f : *file, length);
        change(key, length, seed, true);
        return key;
    }

    void change(const DbRecordAddress& key, uint32_t length, uint8_t seed, bool create = false) {
        void* image = nullptr;
        ASSERT_EQ(create ? cache->createRecord(ObjectType, key, length, image)
                         : cache->getRecordForUpdate(ObjectType, key, length, image),
                  0);
        fillObject(static_cast<uint8_t*>(image), length, seed, 1);
        cache->unpinModifiedAtLSN(image, journal.append(length + 100));
    }

    // The record as it is on disk.
    bool onDisk(DbFile& f, const DbRecordAddress& key, uint32_t length, uint8_t seed) {
        std::vector<uint8_t> record(length);
        if (f.readRecord(record.data(), key.offset, length) != 0) return false;
        return bodyMatches(record.data(), length, seed);
    }

    kelptest::TempDir dir;
    FakeJournal journal;
    std::unique_ptr<DbFile> file;
    std::unique_ptr<DbFile> other;
    std::unique_ptr<CacheMgr> cache;
};

TEST_F(CacheFlushTest, NoPageReachesItsFileBeforeTheJournalCoversItsLastChange) {
    struct Case {
        bool journalSyncs;
        bool expectViolations;
    } cases[] = {{true, false}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journalSyncs ? "journal syncs" : "journal ignores syncs");
        FakeJournal& j = journal;
        j.honourSync = c.journalSyncs;
        const uint32_t length = 120;
        open(16 * (length + 80));
        WriteAheadWatch watch;
        cache->setWriteAheadHook(WriteAheadWatch::hook, &watch);
        std::vector<DbRecordAddress> keys;
        for (int i = 0; i < 64; ++i)
            keys.push_back(newObject(length, uint8_t(i)));
        // Many updates in a scattered order: most pages leave through
        // eviction, the rest through the flushes.
        for (int round = 0; round < 6; ++round) {
            for (size_t i = 0; i < keys.size(); ++i) {
                size_t k = (i * 37 + size_t(round) * 11) % keys.size();
                change(keys[k], length, uint8_t(round * 64 + k));
            }
            if (round == 2) cache->backgroundWriterPass();
        }
        KomLSN lowest;
        ASSERT_EQ(cache->checkpointFlush(lowest), 0);
        CacheStatistics stats = cache->getStatistics();
        EXPECT_GT(stats.foregroundWritten, 100u);
        if (c.expectViolations) {
            EXPECT_GT(watch.violations.load(), 0);
        } else {
            EXPECT_EQ(watch.violations.load(), 0);
            EXPECT_GT(j.syncCount(), 100);
        }
        for (size_t k = 0; k < keys.size(); ++k)
            EXPECT_TRUE(onDisk(*file, keys[k], length, uint8_t(5 * 64 + k))) << k;
        cache->shutdown(true);
        cache.reset();
        file.reset();
        other.reset();
    }
}

// The same rule against the real journal: every change is journalled
// first, the cache writes pages through eviction and flushes, and the
// auditor's durable position is past each page's last change at its write.
TEST_F(CacheFlushTest, PagesWaitForTheAuditorsDurablePosition) {
    Database db;
    std::string journalDir = dir.path() + "/";
    db.setJournalDirectories(journalDir.c_str(), journalDir.c_str());
    Auditor auditor(&db);
    AuditorSettings settings;
    settings.journalMaxSize = 0x4000000;
    ASSERT_EQ(auditor.initialise(1, settings), 0);
    ASSERT_EQ(auditor.createJournal(1, kosGetSystemTime()), 0);
    auditor.setEnabled(true);
    AuditorCacheJournal bound(auditor);

    const uint32_t length = 120;
    file = makeFile(dir, FileNo, "data.dat");
    cache = std::make_unique<CacheMgr>(nullptr, &bound);
    ASSERT_EQ(cache->initialise(nullptr, 12 * (length + 80), 0), 0);
    cache->attachFile(file.get());
    WriteAheadWatch watch;
    cache->setWriteAheadHook(WriteAheadWatch::hook, &watch);

    Transaction tran(0x100000001ull, KomLSN(), KomLSN(), KomLSN());
    std::vector<DbRecordAddress> keys;
    for (int i = 0; i < 40; ++i)
        keys.push_back(allocate(*file, length));
    for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < keys.size(); ++i) {
            size_t k = (i * 17 + size_t(round) * 5) % keys.size();
            void* image = nullptr;
            ASSERT_EQ(round == 0 ? cache->createRecord(ObjectType, keys[k], length, image)
                                 : cache->getRecordForUpdate(ObjectType, keys[k], length, image),
                      0);
            fillObject(static_cast<uint8_t*>(image), length, uint8_t(round * 40 + k), 1);
            KomLSN lsn;
            auditor.auditUpdate({.tran = &tran,
                                 .subtype = UPD_AFTER,
                                 .kind = 1,
                                 .fileNumber = FileNo,
                                 .fileAddress = keys[k].offset,
                                 .data1 = image,
                                 .length1 = length,
                                 .flags = AUDIT_REDO},
                                &lsn);
            cache->unpinModifiedAtLSN(image, lsn);
        }
    }
    ASSERT_EQ(cache->flushAll(), 0);
    EXPECT_GT(cache->getStatistics().foregroundWritten, 50u);
    EXPECT_EQ(watch.violations.load(), 0);
    for (size_t k = 0; k < keys.size(); ++k)
        EXPECT_TRUE(onDisk(*file, keys[k], length, uint8_t(4 * 40 + k))) << k;
    cache->shutdown(true);
    cache.reset();
    auditor.syncAll();
    ASSERT_EQ(auditor.closeJournal(false), 0);
}

TEST_F(CacheFlushTest, WithJournallingOffNothingIsSynced) {
    journal.auditing = false;
    open(1000000);
    WriteAheadWatch watch;
    cache->setWriteAheadHook(WriteAheadWatch::hook, &watch);
    DbRecordAddress key = newObject(100, 3);
    ASSERT_EQ(cache->flushAll(), 0);
    EXPECT_EQ(journal.syncCount(), 0);
    EXPECT_EQ(watch.violations.load(), 0);
    EXPECT_TRUE(onDisk(*file, key, 100, 3));
}

TEST_F(CacheFlushTest, BackgroundWriterStartsAboveOneTenthModified) {
    struct Case {
        uint32_t modified;
        uint32_t written;
    } cases[] = {{100, 0}, {101, 101}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modified);
        open(10000000);
        std::vector<DbRecordAddress> changed;
        for (uint32_t i = 0; i < 1000 - c.modified; ++i)
            cleanObject(40);
        for (uint32_t i = 0; i < c.modified; ++i)
            changed.push_back(newObject(40, uint8_t(i)));
        ASSERT_EQ(cache->getBufferCount(), 1000u);
        EXPECT_EQ(cache->backgroundWriterPass(), c.written);
        EXPECT_EQ(uint32_t(cache->getModifiedCount()), c.modified - c.written);
        if (c.written) {
            for (uint32_t i = 0; i < changed.size(); ++i)
                EXPECT_TRUE(onDisk(*file, changed[i], 40, uint8_t(i))) << i;
        }
        cache->shutdown(false);
        cache.reset();
        file.reset();
        other.reset();
    }
}

TEST_F(CacheFlushTest, OverlaySweepKeepsTheGoalFree) {
    const uint32_t length = 100;
    const uint64_t limit = 50 * (length + 80);
    const uint64_t goal = 10 * (length + 80);
    open(limit, goal);
    std::vector<DbRecordAddress> keys;
    for (int i = 0; i < 50; ++i)
        keys.push_back(newObject(length, uint8_t(i)));
    ASSERT_LT(limit - cache->getBytesInUse(), goal);
    EXPECT_GE(cache->overlaySweepPass(), 10u);
    EXPECT_GE(limit - cache->getBytesInUse(), goal);
    // The oldest went first, written before they were dropped.
    EXPECT_EQ(cache->peekBuffer(keys[0]), nullptr);
    EXPECT_NE(cache->peekBuffer(keys[49]), nullptr);
    EXPECT_TRUE(onDisk(*file, keys[0], length, 0));
    EXPECT_EQ(cache->overlaySweepPass(), 0u); // nothing more to do
}

TEST_F(CacheFlushTest, BackgroundThreadsStartWithAGoalAndStopOnRequest) {
    file = makeFile(dir, FileNo, "data.dat");
    cache = std::make_unique<CacheMgr>(nullptr, &journal);
    ASSERT_EQ(cache->initialise(nullptr, 100000, 10000), 0);
    EXPECT_TRUE(cache->threadsRunning());
    cache->stopThreads(); // wakes both threads: no wait for their intervals
    EXPECT_FALSE(cache->threadsRunning());
    CacheMgr quiet(nullptr, &journal);
    ASSERT_EQ(quiet.initialise(nullptr, 100000, 0), 0);
    EXPECT_FALSE(quiet.threadsRunning());
}

TEST_F(CacheFlushTest, CheckpointReturnsTheLowestRecoveryPositionOfItsPeriod) {
    open(1000000);
    KomLSN lowest;
    ASSERT_EQ(cache->checkpointFlush(lowest), 0);
    EXPECT_EQ(lowest, KomLSN::greatest()); // nothing written, nothing modified

    journal.setCurrent(KomLSN(2, 500));
    ASSERT_EQ(cache->flushAll(), 0); // the stamp becomes (2,500)
    DbRecordAddress a = newObject(100, 1);
    journal.setCurrent(KomLSN(3, 900));
    ASSERT_EQ(cache->flushFile(OtherFileNo, false), 0); // the stamp becomes (3,900)
    DbRecordAddress b = newObject(100, 2);
    EXPECT_EQ(cache->peekBuffer(a)->getRecoveryLSN(), KomLSN(2, 500));
    EXPECT_EQ(cache->peekBuffer(b)->getRecoveryLSN(), KomLSN(3, 900));
    ASSERT_EQ(cache->checkpointFlush(lowest), 0);
    EXPECT_EQ(lowest, KomLSN(2, 500));
    EXPECT_TRUE(onDisk(*file, a, 100, 1));
    EXPECT_TRUE(onDisk(*file, b, 100, 2));
    ASSERT_EQ(cache->checkpointFlush(lowest), 0);
    EXPECT_EQ(lowest, KomLSN::greatest());
}

TEST_F(CacheFlushTest, RecoveryScopeReportsBuffersAtOrBeyondTheLimit) {
    open(1000000);
    journal.setCurrent(KomLSN(4, 200));
    ASSERT_EQ(cache->flushAll(), 0);
    newObject(100, 1); // recovery journal 4
    journal.setCurrent(KomLSN(5, 300));
    ASSERT_EQ(cache->flushFile(OtherFileNo, false), 0);
    newObject(100, 2); // recovery journal 5
    EXPECT_EQ(cache->checkRecoveryScope(5, false), 1u);
    EXPECT_EQ(cache->checkRecoveryScope(4, false), 2u);
    EXPECT_EQ(cache->checkRecoveryScope(6, false), 0u);
    EXPECT_EQ(cache->checkRecoveryScope(0, false), 2u);
}

TEST_F(CacheFlushTest, FlushFileWithPurgeLeavesNoBufferOfThatFile) {
    open(1000000);
    DbRecordAddress changed = newObject(100, 1);
    DbRecordAddress clean = cleanObject(100);
    DbRecordAddress elsewhere = newObject(100, 3, other.get());
    ASSERT_EQ(cache->flushFile(FileNo, true), 0);
    EXPECT_EQ(cache->peekBuffer(changed), nullptr);
    EXPECT_EQ(cache->peekBuffer(clean), nullptr);
    EXPECT_TRUE(onDisk(*file, changed, 100, 1));
    ASSERT_NE(cache->peekBuffer(elsewhere), nullptr);
    EXPECT_TRUE(cache->peekBuffer(elsewhere)->isModified());
    EXPECT_EQ(cache->getModifiedCount(), 1);
}

TEST_F(CacheFlushTest, DiscardFileDropsChangesWithoutWriting) {
    open(1000000);
    DbRecordAddress key = newObject(100, 1);
    ASSERT_EQ(cache->flushAll(), 0);
    change(key, 100, 2);
    DbRecordAddress kept = newObject(100, 3, other.get());
    ASSERT_EQ(cache->discardFile(FileNo), 0);
    EXPECT_EQ(cache->peekBuffer(key), nullptr);
    EXPECT_EQ(cache->getModifiedCount(), 1);
    EXPECT_NE(cache->peekBuffer(kept), nullptr);
    EXPECT_TRUE(onDisk(*file, key, 100, 1));
}

TEST_F(CacheFlushTest, ClearingTheCacheWritesAndFreesEveryUnpinnedBuffer) {
    open(1000000);
    DbRecordAddress a = newObject(100, 1);
    DbRecordAddress b = newObject(100, 2);
    void* held = nullptr;
    ASSERT_EQ(cache->getRecord(ObjectType, b, 100, held), 0);
    EXPECT_TRUE(cache->validateHeaps(true));
    EXPECT_EQ(cache->peekBuffer(a), nullptr);
    EXPECT_TRUE(onDisk(*file, a, 100, 1));
    EXPECT_NE(cache->peekBuffer(b), nullptr); // pinned: kept
    cache->unpinRecord(held);
}

TEST_F(CacheFlushTest, ABufferFoundWhileTheSweepWritesItIsNotFreed) {
    const uint32_t length = 100;
    const uint64_t limit = 10 * (length + 80);
    open(limit, 2 * (length + 80), true);
    std::vector<DbRecordAddress> keys;
    for (int i = 0; i < 10; ++i)
        keys.push_back(newObject(length, uint8_t(i)));
    // The sweep's first victim is the oldest; hold its write.
    gate().arm(KOSFile::FileOpWrite, keys[0].offset);
    std::thread sweep([&] { cache->overlaySweepPass(); });
    ASSERT_TRUE(
        kelptest::waitFor([] { return gate().heldCount() == 1; }, std::chrono::seconds(10)));
    std::atomic<bool> found{false};
    void* image = nullptr;
    std::thread reader([&] {
        if (cache->getRecord(ObjectType, keys[0], length, image) == 0) found = true;
    });
    auto ioCount = [&] {
        KosLockGuard<ThreadMutex__> guard(cache->getCacheMutex());
        DbBuffer* b = cache->peekBuffer(keys[0]);
        return b ? b->getIoCount() : -1;
    };
    ASSERT_TRUE(kelptest::waitFor([&] { return ioCount() == 2; }, std::chrono::seconds(10)));
    gate().release();
    sweep.join();
    reader.join();
    ASSERT_TRUE(found.load());
    EXPECT_EQ(cache->peekBuffer(keys[0]), DbBuffer::fromImage(image));
    EXPECT_TRUE(bodyMatches(static_cast<uint8_t*>(image), length, 0));
    EXPECT_EQ(cache->peekBuffer(keys[1]), nullptr); // the second victim went
    EXPECT_TRUE(onDisk(*file, keys[0], length, 0));
    cache->unpinRecord(image);
}

// A buffer being changed (pinned) is never written: the flushers leave it
// modified, the checkpoint names its recovery position, and flushAll waits
// for its holder. A change never starts while the buffer is being written.
TEST_F(CacheFlushTest, FlushesLeaveABufferBeingChangedAlone) {
    const uint32_t length = 100;
    open(1000000);
    journal.setCurrent(KomLSN(2, 500));
    ASSERT_EQ(cache->flushAll(), 0);
    DbRecordAddress key = newObject(length, 1);
    ASSERT_EQ(cache->flushAll(), 0);
    ASSERT_TRUE(onDisk(*file, key, length, 1));
    journal.setCurrent(KomLSN(3, 100));
    ASSERT_EQ(cache->flushAll(), 0); // the stamp becomes (3,100)
    change(key, length, 2);         // modified again, unpinned

    // Pinned for a further change, half done.
    void* image = nullptr;
    ASSERT_EQ(cache->getRecordForUpdate(ObjectType, key, length, image), 0);
    std::memset(static_cast<uint8_t*>(image) + 20, 0xAB, 10);

    KomLSN lowest, held;
    ASSERT_EQ(cache->checkpointFlush(lowest, held), 0);
    EXPECT_EQ(held, KomLSN(3, 100));
    EXPECT_EQ(cache->backgroundWriterPass() + cache->overlaySweepPass(), 0u);
    ASSERT_EQ(cache->flushFile(FileNo, false), 0);
    EXPECT_TRUE(onDisk(*file, key, length, 1)); // neither change written
    EXPECT_TRUE(cache->peekBuffer(key)->isModified());

    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        EXPECT_EQ(cache->flushAll(), 0);
        flushed = true;
    });
    fillObject(static_cast<uint8_t*>(image), length, 3, 1);
    EXPECT_FALSE(flushed.load()); // still waiting for the change to end
    cache->unpinModifiedAtLSN(image, journal.append(length + 100));
    flusher.join();
    EXPECT_TRUE(onDisk(*file, key, length, 3));
    ASSERT_EQ(cache->checkpointFlush(lowest, held), 0);
    EXPECT_TRUE(held.isNull());
}

// A change journals its record while its buffer is taken but not yet
// marked modified: a checkpoint meeting it then names the stamp of the take,
// so the restart point never passes a change that is not on disk. A take
// given up without a change holds nothing once the buffer is found again.
TEST_F(CacheFlushTest, ACheckpointHoldsARecordTakenForAChangeNotMadeYet) {
    const uint32_t length = 100;
    open(1000000);
    DbRecordAddress key = newObject(length, 1);
    ASSERT_EQ(cache->flushAll(), 0);
    ASSERT_TRUE(onDisk(*file, key, length, 1));
    journal.setCurrent(KomLSN(3, 100));
    ASSERT_EQ(cache->flushAll(), 0); // the stamp becomes (3,100)

    void* image = nullptr;
    ASSERT_EQ(cache->getRecordForUpdate(ObjectType, key, length, image), 0);
    const KomLSN record = journal.append(length + 100); // the change's record
    KomLSN lowest, held;
    ASSERT_EQ(cache->checkpointFlush(lowest, held), 0);
    EXPECT_EQ(held, KomLSN(3, 100));
    EXPECT_FALSE(record < held);
    fillObject(static_cast<uint8_t*>(image), length, 2, 1);
    cache->unpinModifiedAtLSN(image, record);
    ASSERT_EQ(cache->checkpointFlush(lowest, held), 0);
    EXPECT_TRUE(held.isNull());
    EXPECT_TRUE(onDisk(*file, key, length, 2));

    ASSERT_EQ(cache->getRecordForUpdate(ObjectType, key, length, image), 0);
    cache->unpinRecord(image); // given up
    ASSERT_EQ(cache->getRecord(ObjectType, key, length, image), 0);
    ASSERT_EQ(cache->checkpointFlush(lowest, held), 0);
    EXPECT_TRUE(held.isNull());
    cache->unpinRecord(image);
}

TEST_F(CacheFlushTest, AChangeWaitsForTheWriteOfItsBuffer) {
    const uint32_t length = 100;
    open(1000000, 0, true);
    DbRecordAddress key = newObject(length, 1);
    gate().arm(KOSFile::FileOpWrite, key.offset);
    std::thread flusher([&] { EXPECT_EQ(cache->flushAll(), 0); });
    ASSERT_TRUE(
        kelptest::waitFor([] { return gate().heldCount() == 1; }, std::chrono::seconds(10)));
    std::atomic<bool> got{false};
    std::thread updater([&] {
        void* image = nullptr;
        ASSERT_EQ(cache->getRecordForUpdate(ObjectType, key, length, image), 0);
        got = true;
        fillObject(static_cast<uint8_t*>(image), length, 2, 1);
        cache->unpinModifiedAtLSN(image, journal.append(length + 100));
    });
    auto ioCount = [&] {
        KosLockGuard<ThreadMutex__> guard(cache->getCacheMutex());
        DbBuffer* b = cache->peekBuffer(key);
        return b ? b->getIoCount() : -1;
    };
    ASSERT_TRUE(kelptest::waitFor([&] { return ioCount() == 2; }, std::chrono::seconds(10)));
    EXPECT_FALSE(got.load());
    gate().release();
    flusher.join();
    updater.join();
    EXPECT_TRUE(onDisk(*file, key, length, 1)); // the whole first image
    ASSERT_EQ(cache->flushAll(), 0);
    EXPECT_TRUE(onDisk(*file, key, length, 2));
}

} // namespace
