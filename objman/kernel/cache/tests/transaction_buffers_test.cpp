// Transactions through the persistent cache: a transaction larger than the
// cache goes to the server early and leaves stubs, other processes' private
// buffers lend their space and are repaid, and a failing end of the
// server-agent transaction discards everything.
#include "cache_fixture.h"

namespace kelptest {
namespace {

using TransactionTest = CacheFixture;

constexpr uint32_t BigData = 10000;

std::vector<uint8_t> committedData(MemoryServerAgent& server, const DskObjectId& oid) {
    std::vector<uint8_t> bytes = server.committedImage(oid);
    if (bytes.empty()) return bytes;
    const auto* image = reinterpret_cast<const DskBuffer*>(bytes.data());
    return std::vector<uint8_t>(image->data(), image->data() + image->length - DskBuffer::OidSize);
}

std::vector<CacheBuffer*> transactionList(ProcessAgent& pa) {
    std::vector<CacheBuffer*> list;
    for (CacheBuffer* p = pa.getPersistentBaseBuffer(); p; p = p->pProcNext) list.push_back(p);
    return list;
}

TEST_F(TransactionTest, LargerThanTheCacheGoesEarlyAndLeavesStubs) {
    const DskObjectId shared = userOid(1);
    server.storeObject(shared, DskBuffer::OidSize + 1000, 1);
    ASSERT_EQ(a.begin(cache), 0);
    ASSERT_EQ(a.update(cache, shared, testData(1000, 500)), 0);
    // The other process reads the committed image: a public copy behind
    // the private one.
    std::vector<uint8_t> data;
    ASSERT_EQ(b.read(cache, shared, 1000, data), 0);
    EXPECT_EQ(data, testData(1000, 1));
    // B holds the public copy nailed, so that it stays while A's
    // transaction fills the cache.
    CacheBuffer* publicCopy = nullptr;
    ASSERT_EQ(lookup(shared, publicCopy, &b, false), BUFFER_FOUND);
    EXPECT_FALSE(publicCopy->isPrivateBuffer());
    EXPECT_EQ(publicCopy->getDskBuffer()->cacheBits & DskBuffer::SupersededBit, 0);

    const uint32_t count = 400; // about 4 MB in a 3 MB cache
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(a.create(cache, userOid(1000 + i), testData(BigData, i)), 0) << i;

    EXPECT_EQ(a.persistentOverflow, 1);
    const std::vector<CacheBuffer*> list = transactionList(a);
    EXPECT_EQ(list.size(), count + 1);
    size_t stubs = 0;
    for (CacheBuffer* p : list) {
        if (!p->isStub()) continue;
        ++stubs;
        EXPECT_EQ(p->getLength(), DskBuffer::OidSize);
        EXPECT_TRUE(p->isPrivateBuffer() && p->isDirtyBuffer());
    }
    EXPECT_GT(stubs, 50u);
    EXPECT_TRUE(list.back()->isStub()); // the oldest went first
    const size_t earlyPuts = server.log.callsOf("putObject").size();
    EXPECT_EQ(earlyPuts, stubs);
    // The public copy of the object written early is marked superseded.
    EXPECT_NE(publicCopy->getDskBuffer()->cacheBits & DskBuffer::SupersededBit, 0);
    publicCopy->unnail(&b);
    EXPECT_LE(cache.availBuffersSize, cache.maxBuffersSize);

    // The process still sees its own images, the early ones included.
    ASSERT_EQ(a.read(cache, userOid(1000), BigData, data), 0);
    EXPECT_EQ(data, testData(BigData, 0));

    ASSERT_EQ(a.commit(cache), 0);
    EXPECT_EQ(server.log.callsOf("putObject").size(), count + 1);
    EXPECT_EQ(committedData(server, shared), testData(1000, 500));
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(committedData(server, userOid(1000 + i)), testData(BigData, i)) << i;
    EXPECT_TRUE(transactionList(a).empty());
    EXPECT_EQ(a.persistentOverflow, 0);
    ASSERT_EQ(b.read(cache, shared, 1000, data), 0);
    EXPECT_EQ(data, testData(1000, 500));
    expectQuiet();
}

TEST_F(TransactionTest, OtherProcessesPrivateBuffersAreLentAndRepaid) {
    ASSERT_EQ(b.begin(cache), 0);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(b.create(cache, userOid(5000 + i), testData(BigData, i + 7)), 0);
    ASSERT_EQ(a.begin(cache), 0);
    for (uint32_t i = 0; i < 400; ++i)
        ASSERT_EQ(a.create(cache, userOid(1000 + i), testData(BigData, i)), 0) << i;

    // B's buffers stay whole and in its list; their space is lent.
    const std::vector<CacheBuffer*> own = transactionList(b);
    ASSERT_EQ(own.size(), 100u);
    for (CacheBuffer* p : own) EXPECT_FALSE(p->isStub());
    EXPECT_GT(b.overdraftBuffersSize, 0u);
    EXPECT_LE(cache.overdraftBuffersSize, cache.maxBuffersSize / 2);
    EXPECT_EQ(cache.overdraftBuffersSize, b.overdraftBuffersSize);
    EXPECT_EQ(server.log.callsOf("putObject(2100.50").size(), 0u); // none of B's went early

    ASSERT_EQ(b.commit(cache), 0);
    EXPECT_EQ(b.overdraftBuffersSize, 0u);
    EXPECT_EQ(cache.overdraftBuffersSize, 0u);
    for (uint32_t i = 0; i < 100; ++i)
        EXPECT_EQ(committedData(server, userOid(5000 + i)), testData(BigData, i + 7)) << i;
    ASSERT_EQ(a.commit(cache), 0);
    for (uint32_t i = 0; i < 400; ++i)
        EXPECT_EQ(committedData(server, userOid(1000 + i)), testData(BigData, i)) << i;
    EXPECT_LE(cache.availBuffersSize, cache.maxBuffersSize);
    expectQuiet();
}

TEST_F(TransactionTest, NothingLeftToSwapOrLendGives1018) {
    ASSERT_EQ(b.begin(cache), 0);
    for (uint32_t i = 0; i < 250; ++i) // about 2.5 MB of the 3 MB
        ASSERT_EQ(b.create(cache, userOid(5000 + i), testData(BigData, i)), 0);
    ASSERT_EQ(a.begin(cache), 0);
    // Lending stops at half the cache: 2.9 MB cannot be found.
    EXPECT_EQ(a.create(cache, userOid(1), testData(2900000, 1)), KOM_ERR_CACHE_FULL);
    EXPECT_LE(cache.overdraftBuffersSize, cache.maxBuffersSize / 2);
    EXPECT_EQ(transactionList(b).size(), 250u);
    EXPECT_TRUE(transactionList(a).empty());
    ASSERT_EQ(b.commit(cache), 0);
    EXPECT_EQ(cache.overdraftBuffersSize, 0u);
    EXPECT_EQ(server.committedCount(), 250u);
    ASSERT_EQ(a.abort(cache), 0);
    expectQuiet();
}

TEST_F(TransactionTest, FailingEndDiscardsAbortsAndUnlocks) {
    struct Case {
        const char* operation; // the server operation that fails
        std::vector<std::string> calls;
    };
    const std::vector<std::string> puts{"putObject(2100.1,4)", "putObject(2100.2,4)",
                                        "putObject(2100.9,3)"};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Case cases[] = {
        {"commitTransaction", {"commitTransaction", "abortTransaction", "removeLocks"}},
        {"putObject",
         {"commitTransaction", "putObject(2100.1,4)", "abortTransaction", "removeLocks"}},
        {"endTransaction",
         with(with({"commitTransaction"}, puts),
              {"endTransaction", "abortTransaction", "removeLocks"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        server.log.clear();
        server.storeObject(userOid(9), DskBuffer::OidSize + 20, 9);
        ASSERT_EQ(a.begin(cache), 0);
        ASSERT_EQ(a.create(cache, userOid(1), testData(20, 1)), 0);
        ASSERT_EQ(a.create(cache, userOid(2), testData(20, 2)), 0);
        ASSERT_EQ(a.update(cache, userOid(9), testData(20, 90)), 0);
        EXPECT_EQ(server.locks.size(), 1u);
        server.log.clear();
        server.script(c.operation, KOM_ERR_DB_ENTRY_EXISTS);
        EXPECT_EQ(a.commit(cache), KOM_ERR_DB_ENTRY_EXISTS);
        EXPECT_EQ(server.log.calls(), c.calls);
        EXPECT_EQ(a.status, ProcessAgent::WAITING);
        EXPECT_TRUE(transactionList(a).empty());
        EXPECT_EQ(server.locks.size(), 0u);
        // Nothing of the transaction is left, in the cache or at the server.
        for (uint32_t i : {1u, 2u, 9u}) {
            CacheBuffer* found = nullptr;
            EXPECT_EQ(lookup(userOid(i), found, &b, false), NOT_IN_CACHE) << i;
        }
        EXPECT_TRUE(server.committedImage(userOid(1)).empty());
        EXPECT_EQ(committedData(server, userOid(9)), testData(20, 9));
        std::vector<uint8_t> data;
        ASSERT_EQ(b.read(cache, userOid(9), 20, data), 0);
        EXPECT_EQ(data, testData(20, 9));
        expectQuiet();
    }
}

} // namespace
} // namespace kelptest
