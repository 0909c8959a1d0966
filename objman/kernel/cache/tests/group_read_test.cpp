// Group reads and locks: batches of at most 86 entries, prefixes answered
// by the server, and a failure part-way through.
#include "cache_fixture.h"

namespace kelptest {
namespace {

using GroupTest = CacheFixture;

constexpr uint32_t DataLength = 30;
constexpr uint32_t Length = DskBuffer::OidSize + DataLength;

// A process's list of images (format 38): identifiers and wanted lengths,
// with room for the data the server fills in.
struct ImageList {
    std::vector<std::vector<uint8_t>> images;
    DskParam list{};
    explicit ImageList(uint32_t count, uint32_t first = 1) {
        list.header.format = DSKBUFFERLIST;
        images.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            images[i].assign(DskBuffer::HeaderSize + DataLength, 0);
            auto* image = reinterpret_cast<DskBuffer*>(images[i].data());
            image->oid = userOid(first + i);
            image->length = Length;
            list.body.list.buffer[i] = image;
        }
        list.body.list.entries = uint16_t(count);
    }
    uint16_t count() const { return list.body.list.entries; }
};

TEST_F(GroupTest, TheLargestListGoesInBatchesOfAtMost86) {
    for (uint32_t i = 1; i <= DSKBUFFERLIST_MAX_ENTRIES; ++i) server.storeObject(userOid(i), Length, uint8_t(i));
    struct Case {
        const char* name;
        bool locking;
        unsigned prefix; // entries the server processes per call (0: all)
        std::vector<unsigned> calls;
    };
    const Case cases[] = {
        {"read", false, 0, {86, 43}},
        {"lock", true, 0, {86, 43}},
        {"read, prefix of 50", false, 50, {86, 36, 43}},
        {"lock, prefix of 50", true, 50, {86, 36, 43}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty cache and the other process.
        TestCacheProcess reader(server, 9);
        PersistentCacheMgr fresh(&node, CacheSettings::MinObjectCacheSize);
        ASSERT_EQ(fresh.initialise(1 << 20, 500, 2), 0);
        server.groupPrefix = c.prefix;
        const size_t before = server.groupCallSizes().size();
        ImageList list(DSKBUFFERLIST_MAX_ENTRIES);
        CacheBuffer* locked = nullptr;
        LockRequest lock;
        lock.type = SHARED_LOCK;
        const int rc = c.locking ? fresh.lockBufferGroup(&list.list, locked, lock, &reader)
                                 : fresh.readBufferGroup(&list.list, locked, false, &reader);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(list.count(), DSKBUFFERLIST_MAX_ENTRIES);
        EXPECT_EQ(locked, nullptr);
        const std::vector<unsigned> sizes = server.groupCallSizes();
        EXPECT_EQ(std::vector<unsigned>(sizes.begin() + long(before), sizes.end()), c.calls);
        for (uint32_t i = 1; i <= DSKBUFFERLIST_MAX_ENTRIES; ++i) {
            CacheBuffer* buffer = nullptr;
            ASSERT_EQ(fresh.probeBuffer(userOid(i), buffer, &reader, false), 0) << i;
            ASSERT_NE(buffer, nullptr) << i;
            const DskBuffer* image = buffer->getDskBuffer();
            EXPECT_EQ(std::vector<uint8_t>(image->data(), image->data() + DataLength),
                      testData(DataLength, i))
                << i;
            EXPECT_EQ(+buffer->nailCount, 0) << i;
            EXPECT_EQ(+buffer->ioCount, 0) << i;
            if (c.locking) {
                EXPECT_EQ(+buffer->status, CURRENT_SHARED) << i;
            }
        }
        server.locks.removeAll(&reader);
    }
    server.groupPrefix = 0;
}

TEST_F(GroupTest, FailureAtTheThirdOfFiveLeavesTwoDone) {
    for (uint32_t i = 1; i <= 5; ++i) server.storeObject(userOid(i), Length, uint8_t(i));
    struct Case {
        const char* name;
        bool locking;
        int failure;
    };
    for (const Case& c : {Case{"read, size mismatch", false, KOM_ERR_DB_SIZE_MISMATCH},
                          Case{"read, not found", false, KOM_ERR_OBJECT_NOT_FOUND},
                          Case{"lock, size mismatch", true, KOM_ERR_DB_SIZE_MISMATCH},
                          Case{"lock, locked", true, KOM_ERR_OBJECT_LOCKED}}) {
        SCOPED_TRACE(c.name);
        TestCacheProcess reader(server, 9);
        PersistentCacheMgr fresh(&node, CacheSettings::MinObjectCacheSize);
        ASSERT_EQ(fresh.initialise(1 << 20, 500, 2), 0);
        server.groupFailAt = 2;
        server.groupFailure = c.failure;
        ImageList list(5);
        CacheBuffer* locked = nullptr;
        LockRequest lock;
        lock.type = EXCLUSIVE_LOCK;
        const int rc = c.locking ? fresh.lockBufferGroup(&list.list, locked, lock, &reader)
                                 : fresh.readBufferGroup(&list.list, locked, false, &reader);
        server.groupFailAt = -1;
        EXPECT_EQ(rc, c.failure);
        EXPECT_EQ(list.count(), 2);
        if (c.failure == KOM_ERR_OBJECT_LOCKED) {
            // The locked buffer comes back nailed with its read still open.
            ASSERT_NE(locked, nullptr);
            EXPECT_TRUE(oidsEqual(locked->getOid(), userOid(3)));
            EXPECT_TRUE(oidsEqual(reader.lastLockErrorOid, userOid(3)));
            EXPECT_EQ(+locked->ioCount, 1);
            EXPECT_EQ(+locked->nailCount, 1);
            reader.raiseLockException(locked);
            reader.endLockException(locked);
        } else {
            EXPECT_EQ(locked, nullptr);
        }
        // Nails and IO counts are back to zero everywhere; the first two
        // are read, the rest not.
        CacheMutexGuard guard(fresh.mutex());
        for (CacheBuffer* p = fresh.pLRUTop; p; p = p->pLRUNext) {
            EXPECT_EQ(+p->nailCount, 0) << oidText(p->getOid());
            EXPECT_EQ(+p->ioCount, 0) << oidText(p->getOid());
        }
        for (uint32_t i = 1; i <= 5; ++i) {
            CacheBuffer* buffer = nullptr;
            const int found = fresh.hashLookup(userOid(i), buffer, &reader, false);
            EXPECT_EQ(found, i <= 2 ? BUFFER_FOUND : NOT_IN_CACHE) << i;
            if (buffer) --buffer->nailCount;
        }
        guard.release();
        server.locks.removeAll(&reader);
    }
}

} // namespace
} // namespace kelptest
