// Reads and locks through the server agent: what the cache does with the
// server's answers 1027, 3136, 3115 and 3048.
#include <sys/wait.h>

#include <cstdio>

#include "cache_fixture.h"
#include "kom_log.h"

namespace kelptest {
namespace {

using ServerReadTest = CacheFixture;

std::vector<uint8_t> dataOf(CacheBuffer* buffer) {
    const DskBuffer* image = buffer->getDskBuffer();
    return std::vector<uint8_t>(image->data(), image->data() + image->length - DskBuffer::OidSize);
}

TEST_F(ServerReadTest, LockConflictLeavesTheReadOpenUntilTheExceptionEnds) {
    const DskObjectId oid = userOid(7);
    server.storeObject(oid, 40, 7);
    ASSERT_EQ(server.locks.lock(&b, oid, EXCLUSIVE_LOCK, nullptr), 0);

    CacheBuffer* buffer = nullptr;
    EXPECT_EQ(cache.getBufferExclusive(oid, buffer, 40, &a), KOM_ERR_OBJECT_LOCKED);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(oidsEqual(a.lastLockErrorOid, oid));
    EXPECT_EQ(+buffer->ioCount, 1); // raised until the lock exception ends
    EXPECT_EQ(+buffer->nailCount, 1);
    CacheBuffer* seen = nullptr;
    EXPECT_EQ(lookup(oid, seen, &b, false), OBJECT_BEING_READ);
    seen->unnail(&b);

    a.raiseLockException(buffer);
    a.endLockException(buffer);
    expectQuiet();

    server.locks.removeAll(&b);
    ASSERT_EQ(cache.getBufferExclusive(oid, buffer, 40, &a), 0);
    EXPECT_TRUE(buffer->isCurrentExclusive(&a));
    EXPECT_EQ(dataOf(buffer), testData(40 - DskBuffer::OidSize, 7));
    buffer->unnail(&a);
    expectQuiet();
}

TEST_F(ServerReadTest, DataStartingWithTheNoImageMarkerIsAnImage) {
    // Seed 66 makes the first data byte 0xFE, the value a lock request
    // marks byte 43 with.
    ASSERT_EQ(testData(10, 66)[0], ServerAgent::NoImageMarker);
    server.storeObject(userOid(1), 24, 66);
    server.storeObject(userOid(2), 24, 66);
    CacheBuffer* buffer = nullptr;
    ASSERT_EQ(cache.readObjectBuffer(userOid(1), buffer, 24, &a), 0);
    EXPECT_EQ(dataOf(buffer), testData(10, 66));
    buffer->unnail(&a);
    ASSERT_EQ(cache.getBufferShared(userOid(2), buffer, 24, &a), 0);
    EXPECT_EQ(dataOf(buffer), testData(10, 66));
    buffer->unnail(&a);
    expectQuiet();
}

TEST_F(ServerReadTest, NotCurrentRetiresTheBufferAndReadsAgain) {
    struct Case {
        const char* operation;
        bool locking;
    };
    uint32_t instance = 0;
    for (const Case& c : {Case{"getObject", false}, Case{"lockObject", true}}) {
        SCOPED_TRACE(c.operation);
        const DskObjectId oid = userOid(++instance);
        server.storeObject(oid, 60, uint8_t(instance));
        server.script(c.operation, KOM_ERR_DB_NOT_CURRENT);
        const uint32_t retired = cache.retiredCount;
        const size_t calls = server.log.callsOf(c.operation).size();
        CacheBuffer* buffer = nullptr;
        const int rc = c.locking ? cache.getBufferShared(oid, buffer, 60, &a)
                                 : cache.readObjectBuffer(oid, buffer, 60, &a);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(cache.retiredCount, retired + 1);
        EXPECT_EQ(server.log.callsOf(c.operation).size(), calls + 2);
        EXPECT_EQ(dataOf(buffer), testData(60 - DskBuffer::OidSize, instance));
        CacheBuffer* found = nullptr;
        ASSERT_EQ(lookup(oid, found, &b, false), BUFFER_FOUND);
        EXPECT_EQ(found, buffer); // the retired buffer is out of the hash
        found->unnail(&b);
        buffer->unnail(&a);
    }
}

TEST_F(ServerReadTest, BufferTooSmallGrowsTheWorkImage) {
    a.skipOwnerReads = 1; // no header needed for the block
    const DskObjectId block{88, 9, UserClass, 0, 0, 0};
    const uint32_t length = DskBuffer::OidSize + 10000;
    server.storeObject(block, length, 9);
    const uint32_t before = a.workBufferCapacity();
    CacheBuffer* buffer = nullptr;
    ASSERT_EQ(cache.readCollBlockBuffer(block, buffer, 0, &a), 0);
    EXPECT_LT(before, length);
    EXPECT_GE(a.workBufferCapacity(), length);
    EXPECT_EQ(server.log.callsOf("getObject").size(), 2u);
    EXPECT_EQ(buffer->getLength(), length);
    EXPECT_EQ(dataOf(buffer), testData(10000, 9));
    buffer->unnail(&a);
    // The grown size is the standard one now: a second block reads at once.
    const DskObjectId second{88, 10, UserClass, 0, 0, 0};
    server.storeObject(second, length, 10);
    ASSERT_EQ(cache.readCollBlockBuffer(second, buffer, 0, &a), 0);
    EXPECT_EQ(server.log.callsOf("getObject").size(), 3u);
    buffer->unnail(&a);
    expectQuiet();
}

// A node whose dump marks the standard error stream.
class DumpingNode : public FakeNodeAgent {
public:
    void writeNodeDump(KomLog& log) override {
        NodeAgent::writeNodeDump(log);
        std::fputs("node dump written\n", stderr);
        std::fflush(stderr);
    }
};

TEST(ServerReadDeathTest, EditionInvalidIsFatalAfterTheNodeDump) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* operation;
        bool locking;
    };
    for (const Case& c : {Case{"getObject", false}, Case{"lockObject", true}}) {
        SCOPED_TRACE(c.operation);
        auto run = [&] {
            DumpingNode node;
            MemoryServerAgent server;
            TestCacheProcess a{server, 1};
            PersistentCacheMgr cache{&node, CacheSettings::MinObjectCacheSize};
            cache.initialise(1 << 20, 500, 2);
            server.storeObject(userOid(1), 40, 1);
            server.script(c.operation, KOM_ERR_DB_EDITION_INVALID);
            CacheBuffer* buffer = nullptr;
            if (c.locking)
                cache.getBufferShared(userOid(1), buffer, 40, &a);
            else
                cache.readObjectBuffer(userOid(1), buffer, 40, &a);
            std::fputs("survived\n", stderr);
            std::exit(0);
        };
        EXPECT_EXIT(run(), [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status); },
                    "node dump written");
    }
}

} // namespace
} // namespace kelptest
