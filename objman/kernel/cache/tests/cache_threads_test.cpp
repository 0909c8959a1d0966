// ctest-label: concurrency
// Threads acting as processes on one persistent cache: a block or blob
// being read is waited for on the reader's IO slot, two loaders of one
// object end with one buffer, and eight processes reading, locking and
// updating overlapping objects (while the delete chain is emptied beside
// them) leave every nail and IO count at zero and the budget whole.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "cache_fixture.h"

namespace kelptest {
namespace {

constexpr auto Bound = std::chrono::seconds(60);

// The memory server agent with a gate: the first read of one object waits
// until the test opens it. It also records how many reads of each object
// were with it at once.
class GatedServer : public MemoryServerAgent {
public:
    void closeFor(const DskObjectId& oid) {
        std::lock_guard<std::mutex> hold(_gateLock);
        _gated = oidText(oid);
        _entered = _open = false;
    }
    bool waitUntilEntered() {
        std::unique_lock<std::mutex> hold(_gateLock);
        return _changed.wait_for(hold, Bound, [&] { return _entered; });
    }
    void open() {
        std::lock_guard<std::mutex> hold(_gateLock);
        _open = true;
        _changed.notify_all();
    }
    unsigned mostAtOnce(const DskObjectId& oid) {
        std::lock_guard<std::mutex> hold(_gateLock);
        return _most[oidText(oid)];
    }

    int getObject(ProcessAgent* pa, DskBuffer* image, DskObjectId* lockedBy) override {
        const std::string key = oidText(image->oid);
        {
            std::unique_lock<std::mutex> hold(_gateLock);
            unsigned& now = _now[key];
            ++now;
            if (now > _most[key]) _most[key] = now;
            if (key == _gated && !_entered) {
                _entered = true;
                _changed.notify_all();
                _changed.wait_for(hold, Bound, [&] { return _open; });
            }
        }
        int rc = MemoryServerAgent::getObject(pa, image, lockedBy);
        std::lock_guard<std::mutex> hold(_gateLock);
        --_now[key];
        return rc;
    }

private:
    std::mutex _gateLock;
    std::condition_variable _changed;
    std::string _gated;
    bool _entered = false;
    bool _open = false;
    std::map<std::string, unsigned> _now;
    std::map<std::string, unsigned> _most;
};

struct CacheThreadsTest : ::testing::Test {
    static constexpr unsigned Processes = 8;
    FakeNodeAgent node;
    GatedServer server;
    StandInSchemaAgent schema;
    std::vector<std::unique_ptr<TestCacheProcess>> processes;
    std::unique_ptr<PersistentCacheMgr> cache;

    void SetUp() override {
        for (unsigned i = 0; i < Processes; ++i)
            processes.push_back(std::make_unique<TestCacheProcess>(server, i + 1, &schema));
        cache = std::make_unique<PersistentCacheMgr>(&node, CacheSettings::MinObjectCacheSize);
        ASSERT_EQ(cache->initialise(1 << 20, 500, 2), 0);
    }
    void TearDown() override { cache.reset(); }
    TestCacheProcess& process(unsigned i) { return *processes[i]; }

    // The slot mutex of the process's IO slot, once it has one.
    ThreadMutex__* slotMutexOf(ProcessAgent& pa) {
        CacheMutexGuard guard(cache->mutex());
        IOSlot* slot = cache->ioSlotAt(pa.persistentIOSlot);
        return slot ? &slot->mutex : nullptr;
    }
    // Waits, within the bound, until another thread is blocked on the
    // mutex (it counts the acquisitions that found it held).
    static bool waitForBlockedWaiter(ThreadMutex__& mutex, uint32_t before) {
        const auto until = std::chrono::steady_clock::now() + Bound;
        while (mutex.getContentionCount() == before) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Every buffer in the LRU without nails and IO; the budget whole: the
    // space available and the charges of the buffers still in the cache
    // make the cache's size; no object twice among the shared images.
    void expectQuietAndWhole() {
        CacheMutexGuard guard(cache->mutex());
        uint64_t charged = 0;
        std::set<std::string> shared;
        for (CacheBuffer* p = cache->pLRUTop; p; p = p->pLRUNext) {
            EXPECT_EQ(+p->nailCount, 0) << oidText(p->getOid());
            EXPECT_EQ(+p->ioCount, 0) << oidText(p->getOid());
            EXPECT_FALSE(p->isPrivateBuffer()) << oidText(p->getOid());
            charged += p->getSize();
            if (!p->isDeadBuffer() && !p->isEmpty()) {
                EXPECT_TRUE(shared.insert(oidText(p->getOid())).second) << oidText(p->getOid());
            }
        }
        EXPECT_EQ(charged + cache->availBuffersSize, cache->maxBuffersSize);
        EXPECT_EQ(cache->overdraftBuffersSize, 0u);
    }
};

// ---- the IO slot ---------------------------------------------------------------------------

TEST_F(CacheThreadsTest, BlockAndBlobBeingReadAreWaitedForOnTheReadersSlot) {
    server.storeObject(headerOid(1), 60, 1);
    server.storeImage(blockOid(1), blockData(headerOid(1), 900, 1));
    server.storeObject(blobOid(1, 1), 2000, 2);
    TestCacheProcess& reader = process(0);
    TestCacheProcess& waiter = process(1);
    CacheBuffer* header = nullptr;
    ASSERT_EQ(cache->readCollHeaderBuffer(headerOid(1), header, 60, nullptr, &reader), 0);

    struct Case {
        const char* what;
        DskObjectId oid;
        std::function<int(TestCacheProcess&, CacheBuffer*&)> read;
    };
    const Case cases[] = {
        {"block", blockOid(1),
         [&](TestCacheProcess& p, CacheBuffer*& b) {
             return cache->readCollBlockBuffer(blockOid(1), b, 0, &p);
         }},
        {"blob", blobOid(1, 1),
         [&](TestCacheProcess& p, CacheBuffer*& b) {
             return cache->getBlobBuffer(blobOid(1, 1), b, 1, 2000, nullptr, &p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.closeFor(c.oid);
        CacheBuffer* first = nullptr;
        int firstResult = -1;
        std::thread readerThread([&] { firstResult = c.read(reader, first); });
        ASSERT_TRUE(server.waitUntilEntered());
        ThreadMutex__* slot = slotMutexOf(reader);
        ASSERT_NE(slot, nullptr);
        const uint32_t before = slot->getContentionCount();

        CacheBuffer* second = nullptr;
        int secondResult = -1;
        std::thread waiterThread([&] { secondResult = c.read(waiter, second); });
        // The waiter is held on the reader's slot until the read is done.
        EXPECT_TRUE(waitForBlockedWaiter(*slot, before));
        server.open();
        readerThread.join();
        waiterThread.join();

        ASSERT_EQ(firstResult, 0);
        ASSERT_EQ(secondResult, 0);
        EXPECT_EQ(first, second);
        // One read at a time (a block in use is read again by the waiter).
        EXPECT_EQ(server.mostAtOnce(c.oid), 1u);
        first->unnail(&reader);
        second->unnail(&waiter);
    }
    // The blob's waiter took the buffer the reader filled.
    EXPECT_EQ(callCount(server.log, "getObject(" + oidText(blobOid(1, 1)) + ")"), 1u);
    header->unnail(&reader);
    expectQuietAndWhole();
}

// ---- two loaders ---------------------------------------------------------------------------

TEST_F(CacheThreadsTest, TwoLoadersOfOneObjectEndWithOneBuffer) {
    // The first loader of a sub-object collection is held while it reads
    // the owner (outside the cache mutex, its charge taken); the second
    // loads the collection meanwhile.
    schema.classes[classNumberOf(UserClass)].instanceSize = 64;
    const DskObjectId owner = userOid(30);
    const DskObjectId collection{HeaderClass, 30, UserClass, 1, 1, 0};
    server.storeObject(owner, 64, 30);
    server.storeObject(collection, 120, 31);
    server.closeFor(owner);

    TestCacheProcess& early = process(0);
    TestCacheProcess& late = process(1);
    CacheBuffer* first = nullptr;
    int firstResult = -1;
    std::thread earlyThread([&] {
        firstResult = cache->readCollHeaderBuffer(collection, first, 120, nullptr, &early);
    });
    ASSERT_TRUE(server.waitUntilEntered());
    CacheBuffer* second = nullptr;
    int secondResult = -1;
    std::thread lateThread([&] {
        secondResult = cache->readCollHeaderBuffer(collection, second, 120, nullptr, &late);
    });
    lateThread.join();
    ASSERT_EQ(secondResult, 0);
    const uint32_t chained = cache->deleteChainCount();
    server.open();
    earlyThread.join();
    ASSERT_EQ(firstResult, 0);

    // One buffer; the early loader's own went to the delete chain and its
    // charge came back.
    EXPECT_EQ(first, second);
    EXPECT_EQ(cache->deleteChainCount(), chained + 1);
    EXPECT_EQ(callCount(server.log, "getObject(" + oidText(collection) + ")"), 1u);
    first->unnail(&early);
    second->unnail(&late);
    expectQuietAndWhole();
    EXPECT_EQ(cache->freeDeleteChain(), chained + 1);
}

// ---- eight processes -----------------------------------------------------------------------

TEST_F(CacheThreadsTest, EightProcessesReadLockAndUpdateOverlappingObjects) {
    // Read-only objects worth more than the cache, so that buffers are
    // swapped while others are nailed; blobs; collections with a block
    // each; counters that processes lock and update.
    constexpr uint32_t Objects = 150, Blobs = 8, Collections = 6, Counters = 6;
    constexpr unsigned Rounds = 300;
    auto objectLength = [](uint32_t i) { return 1000 + (i * 7919) % 40000; };
    auto blobLength = [](uint32_t i) { return 200 + 300 * i; };
    for (uint32_t i = 1; i <= Objects; ++i) server.storeObject(userOid(i), objectLength(i), uint8_t(i));
    for (uint32_t i = 1; i <= Blobs; ++i) server.storeObject(blobOid(1, uint8_t(i)), blobLength(i), uint8_t(i));
    for (uint32_t i = 1; i <= Collections; ++i) {
        server.storeObject(headerOid(i), 80, uint8_t(i));
        server.storeImage(blockOid(i), blockData(headerOid(i), 400 + 100 * i, i));
    }
    const uint32_t CounterBase = 1000;
    for (uint32_t i = 0; i < Counters; ++i)
        server.storeImage(userOid(CounterBase + i), std::vector<uint8_t>(8, 0));

    std::atomic<bool> done{false};
    std::atomic<unsigned> committed{0}, conflicts{0}, failures{0};
    // The cache agent's sweep: the delete chain is freed all the while.
    std::thread sweeper([&] {
        while (!done.load()) {
            cache->freeDeleteChain();
            std::this_thread::yield();
        }
    });

    auto fail = [&](const std::string& what, int rc) {
        ++failures;
        ADD_FAILURE() << what << " answered " << rc;
    };
    // The nailed buffer still holds the object (a freed one would not).
    auto check = [&](CacheBuffer* buffer, const DskObjectId& oid, const std::vector<uint8_t>& want) {
        const DskBuffer* image = buffer->getDskBuffer();
        if (!oidsEqual(image->oid, oid) || image->length != DskBuffer::OidSize + want.size() ||
            std::memcmp(image->data(), want.data(), want.size()) != 0)
            fail("the image of " + oidText(oid), -1);
    };

    auto work = [&](unsigned index) {
        TestCacheProcess& p = process(index);
        std::mt19937 random(index * 7 + 1);
        auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
        for (unsigned round = 0; round < Rounds && failures == 0; ++round) {
            // Unlocked reads of shared objects.
            for (int k = 0; k < 3; ++k) {
                const uint32_t i = 1 + pick(Objects);
                CacheBuffer* b = nullptr;
                int rc = cache->readObjectBuffer(userOid(i), b, objectLength(i), &p);
                if (rc) {
                    fail("readObjectBuffer", rc);
                    return;
                }
                check(b, userOid(i), testData(objectLength(i) - DskBuffer::OidSize, uint8_t(i)));
                b->unnail(&p);
            }
            // A blob.
            {
                const uint32_t i = 1 + pick(Blobs);
                CacheBuffer* b = nullptr;
                int rc = cache->getBlobBuffer(blobOid(1, uint8_t(i)), b, 1, blobLength(i), nullptr, &p);
                if (rc) {
                    fail("getBlobBuffer", rc);
                    return;
                }
                check(b, blobOid(1, uint8_t(i)), testData(blobLength(i) - DskBuffer::OidSize, uint8_t(i)));
                b->unnail(&p);
            }
            // A collection and its block.
            {
                const uint32_t i = 1 + pick(Collections);
                CacheBuffer* h = nullptr;
                int rc = cache->readCollHeaderBuffer(headerOid(i), h, 80, nullptr, &p);
                if (rc) {
                    fail("readCollHeaderBuffer", rc);
                    return;
                }
                CacheBuffer* b = nullptr;
                rc = cache->readCollBlockBuffer(blockOid(i), b, 0, &p);
                if (rc) {
                    fail("readCollBlockBuffer", rc);
                    if (b) b->unnail(&p);
                    h->unnail(&p);
                    return;
                }
                check(b, blockOid(i), blockData(headerOid(i), 400 + 100 * i, i));
                b->unnail(&p);
                h->unnail(&p);
            }
            // A counter, locked: updated (every other round) or read under a
            // shared lock. A conflict aborts and is counted.
            {
                const DskObjectId oid = userOid(CounterBase + pick(Counters));
                const bool update = round % 2 == 0;
                if (int rc = p.begin(*cache)) {
                    fail("begin", rc);
                    return;
                }
                CacheBuffer* b = nullptr;
                int rc = update ? cache->getBufferExclusive(oid, b, DskBuffer::OidSize + 8, &p)
                                : cache->getBufferShared(oid, b, DskBuffer::OidSize + 8, &p);
                if (rc == KOM_ERR_OBJECT_LOCKED) {
                    if (b) {
                        p.raiseLockException(b);
                        p.endLockException(b);
                    }
                    ++conflicts;
                    p.abort(*cache);
                    continue;
                }
                if (rc) {
                    fail("get counter", rc);
                    p.abort(*cache);
                    return;
                }
                uint64_t value = 0;
                std::memcpy(&value, b->getDskBuffer()->data(), sizeof value);
                if (update) {
                    if (!b->isDirtyBuffer()) {
                        if (int u = cache->beginBufferUpdate(&p, b)) {
                            fail("beginBufferUpdate", u);
                            return;
                        }
                    }
                    {
                        // Other processes' lookups read the state under the
                        // cache mutex.
                        CacheMutexGuard guard(cache->mutex());
                        if (!b->isModified()) b->markUpdated();
                    }
                    ++value;
                    std::memcpy(b->getDskBuffer()->data(), &value, sizeof value);
                }
                b->unnail(&p);
                rc = p.commit(*cache);
                if (rc) {
                    fail("commit", rc);
                    return;
                }
                if (update) ++committed;
            }
        }
    };

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < Processes; ++i) threads.emplace_back(work, i);
    for (std::thread& t : threads) t.join();
    done = true;
    sweeper.join();

    EXPECT_EQ(failures.load(), 0u);
    uint64_t total = 0;
    for (uint32_t i = 0; i < Counters; ++i) {
        std::vector<uint8_t> image = server.committedImage(userOid(CounterBase + i));
        ASSERT_FALSE(image.empty());
        uint64_t value = 0;
        std::memcpy(&value, reinterpret_cast<DskBuffer*>(image.data())->data(), sizeof value);
        total += value;
    }
    EXPECT_EQ(total, committed.load());
    EXPECT_GT(committed.load(), 0u);
    // The reads went past the cache's size: buffers were swapped.
    EXPECT_GT(cache->cleanSwappedBuffers, 0u);
    for (auto& p : processes) {
        EXPECT_EQ(p->getPersistentBaseBuffer(), nullptr);
        EXPECT_EQ(p->overdraftBuffersSize, 0u);
    }
    expectQuietAndWhole();
    RecordProperty("conflicts", int(conflicts.load()));
}

} // namespace
} // namespace kelptest
