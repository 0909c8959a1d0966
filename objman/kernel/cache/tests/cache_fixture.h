// A persistent cache at its smallest size over the in-memory server agent,
// with two test processes, for the cache's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cache/persistent_cache_mgr.h"
#include "cache_test_agents.h"
#include "fake_kernel_agents.h"
#include "node_agent.h"

namespace kelptest {

// A user class of the tests.
constexpr ClassID UserClass = 2100;

inline DskObjectId userOid(uint32_t instance) {
    return DskObjectId{UserClass, instance, NullClassId, 0, 0, 0};
}

// A collection's header class and its blocks' class.
constexpr ClassID HeaderClass = 2101;
constexpr ClassID BlockClass = 2102;

// A blob of an owner of UserClass: a sub-object (no class of its own).
inline DskObjectId blobOid(uint32_t instance, uint8_t subId) {
    return DskObjectId{NullClassId, instance, UserClass, 1, subId, 0};
}
inline DskObjectId headerOid(uint32_t instance) {
    return DskObjectId{HeaderClass, instance, NullClassId, 0, 0, 0};
}
inline DskObjectId blockOid(uint32_t instance) {
    return DskObjectId{BlockClass, instance, HeaderClass, 0, 0, 0};
}
// A block's data: byte 0, its header's key, then filler.
inline std::vector<uint8_t> blockData(const DskObjectId& header, uint32_t dataLength,
                                      uint32_t seed) {
    std::vector<uint8_t> data = testData(dataLength, seed);
    data[0] = 0;
    const OidKey key = oidKeyOf(header);
    std::memcpy(data.data() + 1, &key, sizeof key);
    return data;
}

// How often the exact call was recorded.
inline size_t callCount(const CallLog& log, const std::string& call) {
    size_t n = 0;
    for (const std::string& c : log.calls()) n += c == call;
    return n;
}

struct CacheFixture : ::testing::Test {
    FakeNodeAgent node;
    MemoryServerAgent server;
    StandInSchemaAgent schema;
    // The processes outlive the cache: its destructor still reads buffers
    // that name them.
    TestCacheProcess a{server, 1, &schema};
    TestCacheProcess b{server, 2, &schema};
    PersistentCacheMgr cache{&node, CacheSettings::MinObjectCacheSize};

    void SetUp() override { ASSERT_EQ(cache.initialise(1 << 20, 500, 2), 0); }

    // A buffer of the object in the hash, its image in the given state and
    // edition, with no nail left.
    CacheBuffer* place(const DskObjectId& oid, uint8_t state, uint32_t edition = 3,
                       uint32_t length = 40) {
        CacheBuffer* buffer = nullptr;
        EXPECT_EQ(cache.createObjectBuffer(oid, buffer, length, &a), 0);
        if (!buffer) return nullptr;
        DskBuffer* image = buffer->getDskBuffer();
        image->flag = state;
        image->oid.edition = edition;
        buffer->unnail(&a);
        return buffer;
    }
    // The buffer becomes the process's private, dirty copy.
    static void makePrivate(CacheBuffer* buffer, ProcessAgent* owner) {
        buffer->setFlag(CacheBuffer::Private | CacheBuffer::Dirty);
        buffer->pOwner = owner;
        buffer->status = CURRENT_EXCLUSIVE;
    }
    // The lookup under the cache mutex, as the cache's operations make it.
    int lookup(const DskObjectId& oid, CacheBuffer*& found, ProcessAgent* pa, bool stop) {
        CacheMutexGuard guard(cache.mutex());
        return cache.hashLookup(oid, found, pa, stop);
    }
    // Every buffer reachable from the LRU has no nail and no IO.
    void expectQuiet() {
        CacheMutexGuard guard(cache.mutex());
        for (CacheBuffer* p = cache.pLRUTop; p; p = p->pLRUNext) {
            EXPECT_EQ(+p->nailCount, 0) << oidText(p->getOid());
            EXPECT_EQ(+p->ioCount, 0) << oidText(p->getOid());
        }
    }
};

} // namespace kelptest
