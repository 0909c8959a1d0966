// ctest-label: concurrency
// The page cache: buffer descriptors, hashing and accounting, reads and
// their checks, eviction in LRU order, pins, the latch pool and threads
// waiting for one read, and committed reads of objects that an open
// transaction is changing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "cache/cache_mgr.h"
#include "cache/db_buffer.h"
#include "cache/tests/cache_test_support.h"
#include "files/db_file.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_file.h"
#include "xheap.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using namespace cachetest;

constexpr uint16_t FileNo = 51;
constexpr uint8_t ObjectType = uint8_t(DbRecordType::Object);

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override { KOSFile::suppressDialogs(); }

    void open(uint64_t limit, bool gated = false) {
        file = makeFile(dir, FileNo, "data.dat", gated);
        cache = std::make_unique<CacheMgr>(nullptr, &journal);
        ASSERT_EQ(cache->initialise(nullptr, limit, 0), 0);
        cache->attachFile(file.get());
    }
    void TearDown() override {
        gate().release();
        if (cache) cache->shutdown(false);
        cache.reset();
    }

    // Allocates space for a record at the end of the file.
    DbRecordAddress allocate(uint32_t length) {
        uint64_t offset = 0;
        EXPECT_EQ(file->allocateAtEndOfFile(length, offset), 0);
        return DbRecordAddress{FileNo, offset};
    }

    // A new object record through the cache, marked modified.
    DbRecordAddress newObject(uint32_t length, uint8_t seed, uint32_t instance = 1) {
        DbRecordAddress key = allocate(length);
        void* image = nullptr;
        EXPECT_EQ(cache->createRecord(ObjectType, key, length, image), 0);
        fillObject(static_cast<uint8_t*>(image), length, seed, instance);
        cache->unpinModifiedAtLSN(image, journal.append(length));
        return key;
    }

    bool readMatches(const DbRecordAddress& key, uint32_t length, uint8_t seed) {
        void* image = nullptr;
        int rc = cache->getRecord(ObjectType, key, length, image);
        if (rc != 0) return false;
        bool ok = bodyMatches(static_cast<uint8_t*>(image), length, seed);
        cache->unpinRecord(image);
        return ok;
    }

    kelptest::TempDir dir;
    FakeJournal journal;
    std::unique_ptr<DbFile> file;
    std::unique_ptr<CacheMgr> cache;
};

TEST(CacheBuffer, NewDescriptorStartsPinnedWithBothTags) {
    XHeap& heap = zev::heap();
    void* block = heap.alloc(DbBuffer::headerSize() + 64, true);
    ASSERT_NE(block, nullptr);
    auto* b = new (block) DbBuffer(DbRecordAddress{7, 4096}, 1, 64);
    EXPECT_EQ(b->getPinCount(), 1);
    EXPECT_EQ(b->getIoCount(), 0);
    EXPECT_EQ(b->getFlags(), 0);
    EXPECT_EQ(b->getObjectState(), 0);
    EXPECT_EQ(b->getBufferType(), 1);
    EXPECT_EQ(b->getLength(), 64u);
    EXPECT_TRUE(b->getLastUpdateLSN().isNull());
    EXPECT_TRUE(b->getRecoveryLSN().isNull());
    EXPECT_EQ(b->getLatch(), nullptr);
    EXPECT_EQ(b->getUpdater(), 0u);
    EXPECT_EQ(b->getWriteNext(), nullptr);
    const uint8_t* img = b->image();
    EXPECT_EQ(img[0], 1);
    EXPECT_EQ(img[59], 1);
    EXPECT_EQ(le::getU32(img + 1), 64u);
    EXPECT_EQ(le::getU32(img + 60), 64u);
    EXPECT_EQ(DbBuffer::fromImage(b->image()), b);
    b->unpin();
    b->~DbBuffer();
    heap.free(block);
}

TEST(CacheBuffer, IndexBlockAuditPositionComesFromTheBlock) {
    XHeap& heap = zev::heap();
    void* block = heap.alloc(DbBuffer::headerSize() + 64, true);
    auto* b = new (block) DbBuffer(DbRecordAddress{7, 0}, 16, 64);
    b->setLastUpdateLSN(KomLSN(3, 300));
    EXPECT_EQ(b->getAuditLSN(), KomLSN(3, 300)); // block offset 0: own field
    le::putU32(b->image() + 7, 9);
    le::putU32(b->image() + 23, 900);
    EXPECT_EQ(b->getAuditLSN(), KomLSN(9, 900));
    b->unpin();
    b->~DbBuffer();
    heap.free(block);
}

TEST(CacheLatchPool, TakesTheLastFreeEntryAndAppendsWhenNoneIsFree) {
    // Take every free latch, and then some new ones.
    std::vector<BufferLatch*> taken;
    uint32_t before = bufferLatchPoolSize();
    for (;;) {
        taken.push_back(allocateBufferLatch());
        if (bufferLatchPoolSize() > before + 5) break;
    }
    uint32_t size = bufferLatchPoolSize();
    ASSERT_GE(size, 6u);
    BufferLatch* low = bufferLatchPoolEntry(size - 5);
    BufferLatch* high = bufferLatchPoolEntry(size - 2);
    freeBufferLatch(low);
    freeBufferLatch(high);
    EXPECT_FALSE(bufferLatchInUse(size - 2));
    EXPECT_EQ(allocateBufferLatch(), high);
    EXPECT_EQ(allocateBufferLatch(), low);
    BufferLatch* fresh = allocateBufferLatch();
    EXPECT_EQ(bufferLatchPoolSize(), size + 1);
    EXPECT_EQ(bufferLatchPoolEntry(size), fresh);
    taken.push_back(fresh);
    for (BufferLatch* latch : taken)
        freeBufferLatch(latch);
}

TEST_F(CacheTest, BucketCountFollowsTheLimit) {
    struct Case {
        uint64_t limit;
        uint32_t buckets;
    } cases[] = {{500000, 1021}, {999999, 1021}, {2000000, 2042}, {5000000, 5105}};
    for (const Case& c : cases) {
        CacheMgr other(nullptr, nullptr);
        ASSERT_EQ(other.initialise(nullptr, c.limit, 0), 0);
        EXPECT_EQ(other.getBucketCount(), c.buckets) << c.limit;
    }
}

TEST_F(CacheTest, BufferCostsItsLengthPlus80AndIsFoundAgain) {
    open(1000000);
    DbRecordAddress key = allocate(100);
    void* image = nullptr;
    ASSERT_EQ(cache->createRecord(ObjectType, key, 100, image), 0);
    EXPECT_EQ(cache->getBytesInUse(), 180u);
    EXPECT_EQ(cache->getBufferCount(), 1u);
    fillObject(static_cast<uint8_t*>(image), 100, 5, 1);
    cache->unpinModified(image);
    EXPECT_EQ(cache->getModifiedCount(), 1);

    void* again = nullptr;
    ASSERT_EQ(cache->getRecord(ObjectType, key, 0, again), 0);
    EXPECT_EQ(again, image); // in place, not copied
    cache->unpinRecord(again);
    CacheStatistics stats = cache->getStatistics();
    EXPECT_GE(stats.hits, 1u);
}

TEST_F(CacheTest, RecordsWrittenAreReadBackByAnotherCacheWithChecks) {
    open(1000000);
    DbRecordAddress key = newObject(120, 9);
    DbRecordAddress deleted = newObject(80, 3);
    {
        void* image = nullptr;
        ASSERT_EQ(cache->getRecordForUpdate(ObjectType, deleted, 80, image), 0);
        static_cast<uint8_t*>(image)[0] = 0xD1;
        setRecordChecksum(image);
        cache->unpinModified(image);
    }
    ASSERT_EQ(cache->flushAll(), 0);
    EXPECT_EQ(cache->getModifiedCount(), 0);

    CacheMgr fresh(nullptr, &journal);
    ASSERT_EQ(fresh.initialise(nullptr, 1000000, 0), 0);
    fresh.attachFile(file.get());
    void* image = nullptr;
    // Unknown length: read from the header.
    ASSERT_EQ(fresh.getRecord(ObjectType, key, 0, image), 0);
    EXPECT_TRUE(bodyMatches(static_cast<uint8_t*>(image), 120, 9));
    DbBuffer* b = DbBuffer::fromImage(image);
    EXPECT_TRUE(b->isFromDisk());
    EXPECT_EQ(b->getObjectState(), OS_Committed);
    fresh.unpinRecord(image);

    struct Case {
        uint8_t type;
        DbRecordAddress key;
        uint32_t length;
        int expected;
    } cases[] = {
        {uint8_t(DbRecordType::CollectionHeader), key, 120, 3107}, // wrong type
        {ObjectType, key, 64, 3108},                               // wrong length
        {uint8_t(DbRecordType::AvailObjectSpace), deleted, 80, 0}, // 192 takes 0xD1
        {ObjectType, deleted, 80, 3107},
    };
    for (const Case& c : cases) {
        void* got = nullptr;
        EXPECT_EQ(fresh.getRecord(c.type, c.key, c.length, got), c.expected)
            << int(c.type) << " " << c.length;
        if (c.expected == 0)
            fresh.unpinRecord(got);
        else
            EXPECT_EQ(got, nullptr);
    }
    // Nothing stays pinned by the failures.
    EXPECT_FALSE(fresh.peekBuffer(key)->isPinned());

    // A deleted form comes back live from the cache and from the file.
    uint8_t copy[80];
    ASSERT_EQ(fresh.readImage(deleted, 80, copy, 0), 0);
    EXPECT_EQ(copy[0], 1);
    ASSERT_EQ(fresh.discardRecord(deleted), 0);
    EXPECT_EQ(fresh.peekBuffer(deleted), nullptr);
    ASSERT_EQ(fresh.readImage(deleted, 80, copy, 2), 0);
    EXPECT_EQ(copy[0], 1);
    fresh.shutdown(true);
}

// Records shorter than a type's fixed header (a collection block of a few
// bytes), the last one ending the file, read back by a cache that does not
// hold them and does not know their length.
TEST_F(CacheTest, ShortRecordsAreReadBackWithUnknownLength) {
    open(1000000);
    struct Case {
        uint8_t type;
        uint32_t length;
    } cases[] = {
        {uint8_t(DbRecordType::CollectionBlock), 28}, // 2 data bytes
        {uint8_t(DbRecordType::CollectionBlock), 31},
        {uint8_t(DbRecordType::CollectionHeader), 22},
        {ObjectType, 38},
        {uint8_t(DbRecordType::CollectionBlock), 26}, // ends the file
    };
    allocate(65536); // past the file's initial size
    std::vector<DbRecordAddress> keys;
    for (const Case& c : cases) {
        DbRecordAddress key = allocate(c.length);
        void* image = nullptr;
        ASSERT_EQ(cache->createRecord(c.type, key, c.length, image), 0);
        fillObject(static_cast<uint8_t*>(image), c.length, uint8_t(c.length), 1);
        cache->unpinModifiedAtLSN(image, journal.append(c.length));
        keys.push_back(key);
    }
    ASSERT_EQ(cache->flushAll(), 0);

    CacheMgr fresh(nullptr, &journal);
    ASSERT_EQ(fresh.initialise(nullptr, 1000000, 0), 0);
    fresh.attachFile(file.get());
    for (size_t i = 0; i < keys.size(); ++i) {
        const Case& c = cases[i];
        void* image = nullptr;
        ASSERT_EQ(fresh.getRecord(c.type, keys[i], 0, image), 0) << c.length;
        EXPECT_EQ(DbBuffer::fromImage(image)->getLength(), c.length);
        EXPECT_TRUE(bodyMatches(static_cast<uint8_t*>(image), c.length, uint8_t(c.length)))
            << c.length;
        fresh.unpinRecord(image);
    }
    fresh.shutdown(true);
}

TEST_F(CacheTest, CreateForAnotherLengthFailsAndLeavesTheBufferUnpinned) {
    open(1000000);
    DbRecordAddress key = newObject(100, 1);
    void* image = nullptr;
    EXPECT_EQ(cache->createRecord(ObjectType, key, 140, image), 3108);
    EXPECT_EQ(cache->peekBuffer(key)->getPinCount(), 0);
    // The same length reuses the buffer: header cleared, tags rewritten.
    ASSERT_EQ(cache->createRecord(ObjectType, key, 100, image), 0);
    uint8_t* img = static_cast<uint8_t*>(image);
    EXPECT_EQ(img[0], ObjectType);
    EXPECT_EQ(le::getU32(img + 1), 100u);
    EXPECT_EQ(img[20], 0);
    EXPECT_EQ(img[95], ObjectType);
    cache->unpinModified(image);
}

TEST_F(CacheTest, EvictionKeepsTheLimitWritesChangesAndSparesPinnedBuffers) {
    const uint32_t length = 200;
    const uint64_t limit = 20 * (length + 80);
    open(limit);
    DbRecordAddress pinnedKey = newObject(length, 77, 1);
    void* pinned = nullptr;
    ASSERT_EQ(cache->getRecord(ObjectType, pinnedKey, length, pinned), 0);

    std::vector<DbRecordAddress> keys;
    for (uint32_t i = 0; i < 100; ++i) {
        keys.push_back(newObject(length, uint8_t(i), i + 2));
        EXPECT_LE(cache->getBytesInUse(), limit);
    }
    EXPECT_EQ(cache->peekBuffer(pinnedKey), DbBuffer::fromImage(pinned));
    EXPECT_TRUE(bodyMatches(static_cast<uint8_t*>(pinned), length, 77));
    cache->unpinRecord(pinned);
    EXPECT_GT(cache->getStatistics().foregroundWritten, 0u);
    // Every change survives eviction: evicted ones are read from the file.
    for (uint32_t i = 0; i < keys.size(); ++i)
        EXPECT_TRUE(readMatches(keys[i], length, uint8_t(i))) << i;
    EXPECT_LE(cache->getBytesInUse(), limit);
}

TEST_F(CacheTest, EvictionTakesTheLeastRecentlyUsedFirst) {
    const uint32_t length = 100;
    open(5 * (length + 80));
    std::vector<DbRecordAddress> keys;
    for (uint32_t i = 0; i < 5; ++i)
        keys.push_back(newObject(length, uint8_t(i)));
    ASSERT_EQ(cache->flushAll(), 0);
    // Using the oldest makes the second oldest the next victim.
    EXPECT_TRUE(readMatches(keys[0], length, 0));
    newObject(length, 50);
    EXPECT_NE(cache->peekBuffer(keys[0]), nullptr);
    EXPECT_EQ(cache->peekBuffer(keys[1]), nullptr);
    EXPECT_NE(cache->peekBuffer(keys[2]), nullptr);
}

TEST_F(CacheTest, DiscardDropsOnlyUnpinnedBuffers) {
    open(1000000);
    DbRecordAddress a = newObject(64, 1);
    DbRecordAddress b = newObject(64, 2);
    ASSERT_EQ(cache->flushAll(), 0);
    void* held = nullptr;
    ASSERT_EQ(cache->getRecord(ObjectType, b, 64, held), 0);
    EXPECT_EQ(cache->discardRecord(a), 0);
    EXPECT_EQ(cache->discardRecord(b), 0);
    EXPECT_EQ(cache->discardRecord(DbRecordAddress{FileNo, 999999}), 0);
    EXPECT_EQ(cache->peekBuffer(a), nullptr);
    EXPECT_NE(cache->peekBuffer(b), nullptr);
    cache->unpinRecord(held);
    EXPECT_TRUE(readMatches(a, 64, 1)); // read again from the file
}

TEST_F(CacheTest, AReadNobodyWaitsForUsesNoLatch) {
    open(1000000);
    DbRecordAddress key = newObject(64, 4);
    ASSERT_EQ(cache->flushAll(), 0);
    ASSERT_EQ(cache->discardRecord(key), 0);
    uint32_t poolBefore = bufferLatchPoolSize();
    void* image = nullptr;
    ASSERT_EQ(cache->getRecord(ObjectType, key, 64, image), 0);
    DbBuffer* b = DbBuffer::fromImage(image);
    EXPECT_EQ(b->getLatch(), nullptr);
    EXPECT_EQ(b->getIoCount(), 0);
    EXPECT_EQ(bufferLatchPoolSize(), poolBefore);
    cache->unpinRecord(image);
}

TEST_F(CacheTest, ThreadsWaitingForOneReadShareOneLatch) {
    open(1000000, true);
    DbRecordAddress key = newObject(64, 8);
    ASSERT_EQ(cache->flushAll(), 0);
    ASSERT_EQ(cache->discardRecord(key), 0);

    gate().arm(KOSFile::FileOpRead, key.offset);
    std::atomic<int> matched{0};
    auto reader = [&] {
        void* image = nullptr;
        if (cache->getRecord(ObjectType, key, 64, image) == 0) {
            if (bodyMatches(static_cast<uint8_t*>(image), 64, 8)) ++matched;
            cache->unpinRecord(image);
        }
    };
    std::thread first(reader);
    ASSERT_TRUE(
        kelptest::waitFor([] { return gate().heldCount() == 1; }, std::chrono::seconds(10)));
    std::thread second(reader);
    std::thread third(reader);
    auto ioCount = [&] {
        KosLockGuard<ThreadMutex__> guard(cache->getCacheMutex());
        DbBuffer* b = cache->peekBuffer(key);
        return b ? b->getIoCount() : -1;
    };
    ASSERT_TRUE(kelptest::waitFor([&] { return ioCount() == 3; }, std::chrono::seconds(10)));
    BufferLatch* latch = nullptr;
    {
        KosLockGuard<ThreadMutex__> guard(cache->getCacheMutex());
        latch = cache->peekBuffer(key)->getLatch();
    }
    ASSERT_NE(latch, nullptr);
    EXPECT_TRUE(latch->inUse);
    gate().release();
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(matched.load(), 3);
    KosLockGuard<ThreadMutex__> guard(cache->getCacheMutex());
    DbBuffer* b = cache->peekBuffer(key);
    EXPECT_EQ(b->getLatch(), nullptr);
    EXPECT_EQ(b->getIoCount(), 0);
    EXPECT_EQ(b->getPinCount(), 0);
    EXPECT_FALSE(latch->inUse);
}

TEST_F(CacheTest, ConcurrentUpdatesThroughASmallCacheAllSurvive) {
    const uint32_t length = 150;
    open(30 * (length + 80));
    const int threads = 4;
    const int perThread = 40;
    std::vector<std::vector<DbRecordAddress>> keys(threads);
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            keys[t].push_back(newObject(length, 0, t * 100 + i));
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    std::atomic<int> lastError{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 1; round <= 5; ++round) {
                for (int i = 0; i < perThread; ++i) {
                    void* image = nullptr;
                    if (int rc = cache->getRecordForUpdate(ObjectType, keys[t][i], length, image)) {
                        lastError = rc;
                        ++failures;
                        continue;
                    }
                    fillObject(static_cast<uint8_t*>(image), length, uint8_t(round * 10 + t),
                               t * 100 + i);
                    cache->unpinModifiedAtLSN(image, journal.append(length));
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0) << lastError.load();
    EXPECT_LE(cache->getBytesInUse(), 30u * (length + 80));
    ASSERT_EQ(cache->flushAll(), 0);
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            EXPECT_TRUE(readMatches(keys[t][i], length, uint8_t(50 + t))) << t << " " << i;
}

// ---- Committed reads

// An object state store that keeps saved states in memory.
class MemoryStateStore : public ObjectStateStore {
public:
    int allocateHandle(uint64_t, uint64_t& handle) override {
        handle = ++lastHandle;
        return 0;
    }
    int saveUpdateState(uint64_t handle, const DskObjectId& oid, uint64_t tranId, uint8_t state,
                        const KomLSN& lsn) override {
        std::lock_guard<std::mutex> guard(lock);
        uint64_t key = 0;
        std::memcpy(&key, &oid, 8);
        if (!saved.count(key)) saved[key] = {handle, SavedObjectState{tranId, state, lsn}};
        return 0;
    }
    int findSavedState(const DskObjectId& oid, SavedObjectState& state) override {
        std::lock_guard<std::mutex> guard(lock);
        uint64_t key = 0;
        std::memcpy(&key, &oid, 8);
        auto it = saved.find(key);
        if (it == saved.end()) return 4;
        state = it->second.second;
        return 0;
    }
    int removeUpdateStates(uint64_t handle) override {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = saved.begin(); it != saved.end();)
            it = it->second.first == handle ? saved.erase(it) : std::next(it);
        return 0;
    }
    std::mutex lock;
    uint64_t lastHandle = 0;
    std::map<uint64_t, std::pair<uint64_t, SavedObjectState>> saved;
};

// Before images by journal position.
class MemoryImages : public CommittedImageSource {
public:
    int getAuditedObjectImage(const KomLSN& position, uint32_t,
                              std::vector<uint8_t>& image) override {
        std::lock_guard<std::mutex> guard(lock);
        auto it = images.find({position.number, position.offset});
        if (it == images.end()) return 3029;
        image = it->second;
        ++reads;
        return 0;
    }
    std::mutex lock;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> images;
    int reads = 0;
};

class CommittedReadTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        open(1000000);
        cache->setObjectStateMgr(&store);
        cache->setCommittedImageSource(&images);
        writer.getOwnTransaction().set(101, KomLSN(1, 128), KomLSN(1, 128));
        reader.getOwnTransaction().set(202, KomLSN(1, 128), KomLSN(1, 128));
    }
    void TearDown() override {
        cache->clearTransactionList(writer.getTransaction());
        CacheTest::TearDown();
    }

    // A committed object (on disk), then changed by the writer's
    // transaction to the new seed; its before image is journalled.
    DbRecordAddress changeObject(uint8_t oldSeed, uint8_t newSeed, uint8_t state,
                                 uint32_t instance = 7) {
        DbRecordAddress key = newObject(Length, oldSeed, instance);
        EXPECT_EQ(cache->flushAll(), 0);
        void* image = nullptr;
        EXPECT_EQ(cache->getRecordForUpdate(ObjectType, key, Length, image), 0);
        KomLSN at = journal.append(2 * Length);
        images.images[{at.number, at.offset}] = std::vector<uint8_t>(
            static_cast<uint8_t*>(image), static_cast<uint8_t*>(image) + Length);
        EXPECT_EQ(cache->markRecordUpdated(writer.getTransaction(), image, state, at), 0);
        fillObject(static_cast<uint8_t*>(image), Length, newSeed, instance);
        cache->unpinModifiedWithState(image, state, at);
        return key;
    }

    int read(DbUser& user, const DbRecordAddress& key, uint8_t& state, std::vector<uint8_t>& data,
             uint32_t instance = 7, bool notCached = false) {
        data.assign(Length - 10, 0);
        uint32_t length = 0;
        zev::CacheMgr::CommittedRead read;
        read.user = &user;
        read.oid = objectIdOf(instance);
        read.type = ObjectType;
        read.key = key;
        read.lengthHint = Length - 10;
        read.buffer = data.data();
        read.size = uint32_t(data.size());
        read.notCached = notCached;
        int rc = cache->getCommittedObject(read, state, length);
        if (rc == 0) {
            EXPECT_EQ(length, Length - 10);
        }
        return rc;
    }

    // The data part of a record body with the seed (record offset 5 on).
    static bool dataMatches(const std::vector<uint8_t>& data, uint8_t seed) {
        std::vector<uint8_t> record(Length);
        setRecordTag(record.data(), ObjectType, Length);
        fillObject(record.data(), Length, seed, 7);
        return std::memcmp(data.data(), record.data() + 5, Length - 10) == 0;
    }

    static constexpr uint32_t Length = 96;
    MemoryStateStore store;
    MemoryImages images;
    DbUser writer{"writer", 1, 0};
    DbUser reader{"reader", 2, 0};
};

TEST_F(CommittedReadTest, ReaderSeesTheCommittedImageAndTheUpdaterItsOwn) {
    DbRecordAddress key = changeObject(10, 20, OS_Updated);
    uint8_t state = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(read(reader, key, state, data), 0);
    EXPECT_TRUE(dataMatches(data, 10));
    EXPECT_EQ(state, OS_CommittedPrior);
    EXPECT_EQ(images.reads, 1);
    KomLSN minRead;
    cache->minAuditReadPosition(minRead);
    EXPECT_EQ(minRead, KomLSN::greatest()); // the position is released again

    ASSERT_EQ(read(writer, key, state, data), 0);
    EXPECT_TRUE(dataMatches(data, 20));
    EXPECT_EQ(state, OS_Updated);

    // After the commit every reader sees the new image.
    cache->clearTransactionList(writer.getTransaction());
    ASSERT_EQ(read(reader, key, state, data), 0);
    EXPECT_TRUE(dataMatches(data, 20));
    EXPECT_EQ(state, OS_Committed);
}

TEST_F(CommittedReadTest, AnObjectCreatedByAnotherTransactionDoesNotExist) {
    DbRecordAddress key = changeObject(10, 20, OS_Created);
    uint8_t state = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(read(reader, key, state, data), 4);
    EXPECT_EQ(read(writer, key, state, data), 0);
    EXPECT_EQ(state, OS_Created);
}

TEST_F(CommittedReadTest, JournalImagesOfFreeSpaceOrAnotherObjectAreRefused) {
    DbRecordAddress key = changeObject(10, 20, OS_Updated);
    auto& before = images.images.begin()->second;
    struct Case {
        uint8_t type;
        uint32_t instance;
        int expected;
    } cases[] = {{uint8_t(DbRecordType::AvailObjectSpace), 7, 4}, {ObjectType, 8, 3109}};
    for (const Case& c : cases) {
        before[0] = c.type;
        le::putU32(before.data() + recoff::ObjectOid + 2, c.instance);
        uint8_t state = 0;
        std::vector<uint8_t> data;
        EXPECT_EQ(read(reader, key, state, data), c.expected) << int(c.type);
    }
}

TEST_F(CommittedReadTest, AnUpdateConflictChangesNothing) {
    DbRecordAddress key = changeObject(10, 20, OS_Updated);
    void* image = nullptr;
    ASSERT_EQ(cache->getRecordForUpdate(ObjectType, key, Length, image), 0);
    EXPECT_EQ(cache->markRecordUpdated(reader.getTransaction(), image, OS_Deleted, KomLSN(1, 9999)),
              0);
    DbBuffer* b = DbBuffer::fromImage(image);
    EXPECT_EQ(b->getUpdater(), 101u);
    EXPECT_EQ(b->getObjectState(), OS_Updated);
    EXPECT_NE(b->getLastUpdateLSN(), KomLSN(1, 9999));
    cache->unpinRecord(image);
}

TEST_F(CommittedReadTest, AnUncommittedChangeWrittenOutIsReadFromItsSavedState) {
    DbRecordAddress key = changeObject(10, 20, OS_Updated);
    ASSERT_EQ(cache->flushAll(), 0); // the change leaves the cache's memory
    EXPECT_TRUE(cache->hasTransactionOverflowed(101));
    ASSERT_EQ(cache->discardRecord(key), 0);
    EXPECT_EQ(cache->peekBuffer(key), nullptr);

    uint8_t state = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(read(reader, key, state, data), 0);
    EXPECT_TRUE(dataMatches(data, 10));
    EXPECT_EQ(state, OS_CommittedPrior);
    // The writer reads its own change back and holds the buffer again.
    ASSERT_EQ(read(writer, key, state, data), 0);
    EXPECT_TRUE(dataMatches(data, 20));
    EXPECT_EQ(cache->peekBuffer(key)->getUpdater(), 101u);

    cache->clearTransactionList(writer.getTransaction());
    EXPECT_TRUE(store.saved.empty());
    EXPECT_FALSE(cache->hasTransactionOverflowed(101));
    EXPECT_FALSE(writer.getTransaction()->hasOverflowed());
}

TEST_F(CommittedReadTest, ABlobIsReadAcrossItsSegmentsInOrder) {
    // 40000 data bytes: a head chunk of 16384, segments of 16384 and 7232.
    const uint32_t total = 40000;
    const uint32_t sizes[] = {16384, 16384, 7232};
    std::vector<uint8_t> value(16 + total);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = uint8_t(i * 13 + i / 251);
    uint32_t headLength = 17 + 16 + sizes[0] + 5;
    uint32_t seg1Length = 27 + sizes[1] + 5;
    uint32_t seg2Length = 27 + sizes[2] + 5;
    DbRecordAddress head = allocate(headLength);
    DbRecordAddress seg1 = allocate(seg1Length);
    DbRecordAddress seg2 = allocate(seg2Length);
    struct Part {
        DbRecordAddress key;
        uint8_t type;
        uint32_t length;
        uint64_t next;
        uint32_t dataAt;
        size_t from;
        size_t bytes;
    } parts[] = {
        {head, 2, headLength, seg1.offset, 17, 0, 16 + size_t(sizes[0])},
        {seg1, 3, seg1Length, seg2.offset, 27, 16 + size_t(sizes[0]), sizes[1]},
        {seg2, 3, seg2Length, 0, 27, 16 + size_t(sizes[0]) + sizes[1], sizes[2]},
    };
    for (const Part& p : parts) {
        void* image = nullptr;
        ASSERT_EQ(cache->createRecord(p.type, p.key, p.length, image), 0);
        uint8_t* img = static_cast<uint8_t*>(image);
        le::putU64(img + 5, p.next);
        if (p.type == 2) le::putU32(img + 13, total);
        std::memcpy(img + p.dataAt, value.data() + p.from, p.bytes);
        cache->unpinModified(image);
    }
    ASSERT_EQ(cache->flushAll(), 0);
    ASSERT_EQ(cache->discardRecord(seg1), 0); // one segment comes from the file

    std::vector<uint8_t> out(16 + total + 100, 0xEE);
    uint32_t length = 0;
    ASSERT_EQ(cache->readObject(&reader, 2, head, 0, out.data(), uint32_t(out.size()), length), 0);
    EXPECT_EQ(length, total);
    EXPECT_EQ(std::memcmp(out.data(), value.data(), value.size()), 0);
    EXPECT_EQ(out[value.size()], 0xEE);

    // The whole value behind the head's header, segments in chain order;
    // a limit stops after the segment that reaches it.
    struct ImageCase {
        uint32_t limit;
        size_t valueBytes;
    } imageCases[] = {
        {total, 16 + size_t(total)}, {20000, 16 + 2 * size_t(16384)}, {0, 16 + 16384}};
    for (const ImageCase& c : imageCases) {
        uint8_t* img = nullptr;
        ASSERT_EQ(cache->readObjectImage(head, c.limit, img), 0);
        EXPECT_EQ(img[0], 2);
        EXPECT_EQ(std::memcmp(img + 17, value.data(), c.valueBytes), 0) << c.limit;
    }

    // A smaller buffer is cut at its size.
    std::vector<uint8_t> small(20000, 0xEE);
    ASSERT_EQ(cache->readObject(&reader, 2, head, 0, small.data(), uint32_t(small.size()), length),
              0);
    EXPECT_EQ(std::memcmp(small.data(), value.data(), small.size()), 0);
}

} // namespace
