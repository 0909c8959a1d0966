// The hash lookup's results and the lookup-only operations built on it.
#include "cache_fixture.h"

namespace kelptest {
namespace {

using LookupTest = CacheFixture;

// What a case expects the lookup to hand back.
enum Returned { None, Private, Shared };

TEST_F(LookupTest, EveryResultOfTheLookup) {
    struct Case {
        const char* name;
        // Builds the buffers of the object; returns the other process's
        // private copy (or the buffer itself) and the shared copy, if any.
        std::function<void(const DskObjectId&, CacheBuffer*&, CacheBuffer*&)> build;
        int plain, stopping; // without and with stopAtOtherPrivate
        Returned plainBuffer, stoppingBuffer;
    };
    auto one = [this](uint8_t state, std::function<void(CacheBuffer*)> change = nullptr) {
        return [this, state, change](const DskObjectId& oid, CacheBuffer*& first, CacheBuffer*&) {
            first = place(oid, state);
            if (change) change(first);
        };
    };
    auto reading = [](CacheBuffer* p) { p->ioCount = 1; };
    auto obsolete = [](CacheBuffer* p) { p->status = OBSOLETE; };
    auto ownStub = [this](CacheBuffer* p) {
        makePrivate(p, &a);
        p->setFlag(CacheBuffer::Stub);
    };
    auto othersCopy = [this](CacheBuffer* p) { makePrivate(p, &b); };
    auto ownCopy = [this](CacheBuffer* p) { makePrivate(p, &a); };
    // Another process's private copy first in the chain, the shared one
    // behind it (the order a read after a dirty read leaves).
    auto pair = [this](uint8_t privateState) {
        return [this, privateState](const DskObjectId& oid, CacheBuffer*& first,
                                    CacheBuffer*& second) {
            first = place(oid, privateState, privateState == DskBuffer::CREATED ? 1 : 4);
            makePrivate(first, &b);
            second = place(oid, DskBuffer::IN_USE, 3);
        };
    };
    const Case cases[] = {
        {"idle shared copy", one(DskBuffer::IN_USE), BUFFER_FOUND, BUFFER_FOUND, Private, Private},
        {"being read", one(DskBuffer::IN_USE, reading), OBJECT_BEING_READ, OBJECT_BEING_READ,
         Private, Private},
        {"empty, being read", one(DskBuffer::EMPTY, reading), OBJECT_BEING_READ,
         OBJECT_BEING_READ, Private, Private},
        {"obsolete", one(DskBuffer::IN_USE, obsolete), OBSOLETE_FOUND, OBSOLETE_FOUND, Private,
         Private},
        {"obsolete, deleted", one(DskBuffer::DELETED, obsolete), OBSOLETE_FOUND, OBSOLETE_FOUND,
         Private, Private},
        {"deleted", one(DskBuffer::DELETED), KOM_ERR_OBJECT_DELETED, KOM_ERR_OBJECT_DELETED, None,
         None},
        {"deleted, being read", one(DskBuffer::DELETED, reading), KOM_ERR_OBJECT_DELETED,
         KOM_ERR_OBJECT_DELETED, None, None},
        {"own stub", one(DskBuffer::UPDATED, ownStub), STUB_FOUND, STUB_FOUND, Private, Private},
        {"own stub, deleted", one(DskBuffer::DELETED, ownStub), KOM_ERR_OBJECT_DELETED,
         KOM_ERR_OBJECT_DELETED, None, None},
        {"own private copy", one(DskBuffer::UPDATED, ownCopy), BUFFER_FOUND, BUFFER_FOUND, Private,
         Private},
        {"empty only", one(DskBuffer::EMPTY), NOT_IN_CACHE, NOT_IN_CACHE, None, None},
        {"nothing", [](const DskObjectId&, CacheBuffer*&, CacheBuffer*&) {}, NOT_IN_CACHE,
         NOT_IN_CACHE, None, None},
        {"other's private update", one(DskBuffer::UPDATED, othersCopy), CACHE_DIRTY_READ,
         CACHE_DIRTY_READ, Private, Private},
        {"other's private creation", one(DskBuffer::CREATED, othersCopy),
         HASH_OBJECT_NOT_FOUND, HASH_OBJECT_NOT_FOUND, None, None},
        {"other's update ahead of the shared copy", pair(DskBuffer::UPDATED), BUFFER_FOUND,
         CACHE_DIRTY_READ, Shared, Private},
        {"other's creation ahead of a shared copy", pair(DskBuffer::CREATED), BUFFER_FOUND,
         HASH_OBJECT_NOT_FOUND, Shared, None},
    };
    uint32_t instance = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool stop : {false, true}) {
            const DskObjectId oid = userOid(++instance);
            CacheBuffer* first = nullptr;
            CacheBuffer* second = nullptr;
            c.build(oid, first, second);
            const uint16_t firstNails = first ? first->nailCount : 0;
            const uint16_t secondNails = second ? second->nailCount : 0;
            const uint64_t misses = cache.misses;
            CacheBuffer* found = reinterpret_cast<CacheBuffer*>(1);
            // The edition takes no part in the identity.
            DskObjectId asked = oid;
            asked.edition = 77;
            const int result = lookup(asked, found, &a, stop);
            EXPECT_EQ(result, stop ? c.stopping : c.plain) << "stop=" << stop;
            const Returned expected = stop ? c.stoppingBuffer : c.plainBuffer;
            CacheBuffer* want = expected == Private ? first : expected == Shared ? second : nullptr;
            EXPECT_EQ(found, want) << "stop=" << stop;
            // A returned buffer carries one nail for the caller; nothing else
            // is nailed.
            if (first) {
                EXPECT_EQ(first->nailCount, firstNails + (found == first ? 1 : 0));
            }
            if (second) {
                EXPECT_EQ(second->nailCount, secondNails + (found == second ? 1 : 0));
            }
            EXPECT_EQ(cache.misses, misses + (result == NOT_IN_CACHE ? 1 : 0));
            if (found) found->unnail(&a);
            for (CacheBuffer* p : {first, second})
                if (p) p->ioCount = 0;
        }
    }
}

TEST_F(LookupTest, OthersCreatedSubObjectCollectionIsADirtyRead) {
    b.skipOwnerReads = 1;
    const DskObjectId header{88, 5, UserClass, 1, 1, 0};
    CacheBuffer* buffer = nullptr;
    ASSERT_EQ(cache.createCollHeaderBuffer(header, buffer, 40, nullptr, &b), 0);
    buffer->getDskBuffer()->markCreated();
    makePrivate(buffer, &b);
    buffer->unnail(&b);
    CacheBuffer* found = nullptr;
    EXPECT_EQ(lookup(header, found, &a, true), CACHE_DIRTY_READ);
    EXPECT_EQ(found, buffer);
    found->unnail(&a);
    // The same private creation under a plain identifier stays hidden.
    CacheBuffer* plain = place(userOid(5), DskBuffer::CREATED, 1);
    makePrivate(plain, &b);
    EXPECT_EQ(lookup(userOid(5), found, &a, true), HASH_OBJECT_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
}

TEST_F(LookupTest, HitsMoveTheBufferToTheTopOfTheLRU) {
    CacheBuffer* older = place(userOid(1), DskBuffer::IN_USE);
    CacheBuffer* newer = place(userOid(2), DskBuffer::IN_USE);
    EXPECT_EQ(cache.pLRUTop, newer);
    CacheBuffer* found = nullptr;
    ASSERT_EQ(lookup(userOid(1), found, &a, false), BUFFER_FOUND);
    found->unnail(&a);
    EXPECT_EQ(cache.pLRUTop, older);
    EXPECT_EQ(cache.hits, 1u);
    ASSERT_EQ(lookup(userOid(1), found, &a, false), BUFFER_FOUND);
    found->unnail(&a);
    EXPECT_EQ(cache.topOfLRUHits, 1u);
    EXPECT_EQ(a.cacheOperations, 2u + 2u); // two allocations, two hits
}

TEST_F(LookupTest, LookupOnlyOperationsLeaveNoNail) {
    CacheBuffer* idle = place(userOid(1), DskBuffer::IN_USE, 9);
    CacheBuffer* locked = place(userOid(2), DskBuffer::IN_USE, 12);
    locked->status = CURRENT_SHARED;
    CacheBuffer* stub = place(userOid(3), DskBuffer::UPDATED, 15);
    makePrivate(stub, &a);
    stub->setFlag(CacheBuffer::Stub);
    CacheBuffer* obsolete = place(userOid(4), DskBuffer::IN_USE, 4);
    obsolete->status = OBSOLETE;
    place(userOid(5), DskBuffer::DELETED);

    struct Case {
        uint32_t instance;
        int findResult;
        CacheBuffer* findBuffer; // findBuffer and probeBuffer without keepNail
        CacheBuffer* probeBuffer;
        uint32_t edition; // getCachedEdition
    };
    const Case cases[] = {
        {1, 0, idle, idle, 0}, // not locked: no edition
        {2, 0, locked, locked, 12},
        {3, 0, stub, stub, 15},
        {4, 0, obsolete, nullptr, 0},
        {5, KOM_ERR_OBJECT_DELETED, nullptr, nullptr, 0},
        {6, 0, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        CacheBuffer* found = nullptr;
        {
            CacheMutexGuard guard(cache.mutex());
            EXPECT_EQ(cache.findBuffer(userOid(c.instance), found, &a), c.findResult);
        }
        EXPECT_EQ(found, c.findBuffer);
        EXPECT_EQ(cache.probeBuffer(userOid(c.instance), found, &a, false), c.findResult);
        EXPECT_EQ(found, c.probeBuffer);
        uint32_t edition = 99;
        EXPECT_EQ(cache.getCachedEdition(userOid(c.instance), edition, &a), c.findResult);
        EXPECT_EQ(edition, c.edition);
    }
    CacheBuffer* kept = nullptr;
    ASSERT_EQ(cache.probeBuffer(userOid(1), kept, &a, true), 0);
    EXPECT_EQ(+kept->nailCount, 1);
    cache.unnailBuffer(kept, &a);
    cache.unnailBuffer(kept, &a); // stays at 0
    EXPECT_EQ(+kept->nailCount, 0);
    uint32_t adjusted = 0;
    EXPECT_EQ(cache.adjustBy65(100, adjusted, &a), 0);
    EXPECT_EQ(adjusted, 35u);
    expectQuiet();
}

} // namespace
} // namespace kelptest
