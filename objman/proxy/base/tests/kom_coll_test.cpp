// The proxy collections and the reference counts they keep: positions from
// 1 for at and from 0 for [], iteration both ways with read-ahead through
// the object manager, clear deleting exactly the entries nobody else holds;
// the identifier array; and the dynamic-object registry.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dsk_object.h"
#include "dyna_obj_registry.h"
#include "dynamic_object.h"
#include "fake_kernel_agents.h"
#include "kom.h"
#include "kom_coll.h"

namespace {

// A proxy that reports its destruction.
class Watched : public DskObject {
public:
    Watched(InstanceID instance, int* destroyed)
        : DskObject(DskObjectId{12, instance, 0, 0, 0, 1}), destroyed_(destroyed) {}
    ~Watched() override { ++*destroyed_; }

private:
    int* destroyed_;
};

TEST(KomObj, AllocationNeverThrowsAndCountsStartAtZero) {
    static_assert(noexcept(KomObj::operator new(8)), "callers test for null");
    static_assert(noexcept(DskObject::operator new(8)), "callers test for null");
    int destroyed = 0;
    auto* proxy = new Watched(1, &destroyed);
    EXPECT_EQ(proxy->refCount(), 0u);
    proxy->referenceInc();
    proxy->referenceInc();
    EXPECT_EQ(proxy->referenceDec(), 1u);
    releaseKomObj(proxy);
    EXPECT_EQ(destroyed, 1);
    // A copy starts without references.
    DskObject held(DskObjectId{12, 1, 0, 0, 0, 1});
    held.referenceInc();
    DskObject copy(held);
    EXPECT_EQ(copy.refCount(), 0u);
    EXPECT_EQ(held.referenceDec(), 0u);
}

TEST(OrderedKomColl, PositionsFromOneForAtAndFromZeroForTheSlots) {
    int destroyed = 0;
    OrderedKomColl coll(2);
    std::vector<Watched*> proxies;
    for (InstanceID i = 1; i <= 30; ++i) {
        proxies.push_back(new Watched(i, &destroyed));
        ASSERT_EQ(coll.add(proxies.back()), proxies.back());
    }
    EXPECT_EQ(coll.size(), 30u);
    EXPECT_EQ(coll.at(1), proxies[0]);
    EXPECT_EQ(coll[0], proxies[0]);
    EXPECT_EQ(coll.at(30), proxies[29]);
    EXPECT_EQ(coll[29], proxies[29]);
    EXPECT_EQ(coll.at(0), nullptr);
    EXPECT_EQ(coll.at(31), nullptr);
    EXPECT_EQ(coll[30], nullptr);
    EXPECT_EQ(coll.add(nullptr), nullptr);

    // Removal by identifier closes the gap.
    DskObject sameAsFifth(DskObjectId{12, 5, 0, 0, 0, 99});
    EXPECT_TRUE(coll.includes(sameAsFifth));
    EXPECT_TRUE(coll.remove(sameAsFifth));
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(coll.includes(sameAsFifth));
    EXPECT_FALSE(coll.remove(sameAsFifth));
    EXPECT_EQ(coll.at(5), proxies[5]);
    EXPECT_EQ(coll.size(), 29u);

    // values() gives every entry, in order, a reference of its own.
    OrderedKomColl copy;
    coll.values(copy);
    ASSERT_EQ(copy.size(), 29u);
    EXPECT_EQ(copy[4], proxies[5]);
    EXPECT_EQ(proxies[5]->refCount(), 2u);
}

TEST(OrderedKomColl, ClearDeletesAtZeroAndSparesAnEntryHeldElsewhere) {
    int destroyed = 0;
    auto* kept = new Watched(1, &destroyed);
    kept->referenceInc(); // held by the test
    {
        OrderedKomColl coll;
        coll.add(kept);
        coll.add(new Watched(2, &destroyed));
        coll.add(new Watched(3, &destroyed));
        EXPECT_EQ(kept->refCount(), 2u);
        coll.clear();
        EXPECT_EQ(coll.size(), 0u);
        EXPECT_EQ(destroyed, 2);
        EXPECT_EQ(kept->refCount(), 1u);
        // Usable after clear; the destructor clears what is left.
        coll.add(kept);
        coll.add(new Watched(4, &destroyed));
    }
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(kept->refCount(), 1u);
    releaseKomObj(kept);
    EXPECT_EQ(destroyed, 4);
}

TEST(OrderedKomColl, IterationBothWays) {
    int destroyed = 0;
    OrderedKomColl coll;
    for (InstanceID i = 1; i <= 4; ++i)
        coll.add(new Watched(i, &destroyed));
    std::vector<InstanceID> forwards, backwards;
    KomObj* entry = nullptr;
    coll.start();
    while (coll.next(entry))
        forwards.push_back(InstanceID(static_cast<DskObject*>(entry)->getOid().instId));
    EXPECT_FALSE(coll.next(entry));
    // After the end, back gives the last again.
    while (coll.back(entry))
        backwards.push_back(InstanceID(static_cast<DskObject*>(entry)->getOid().instId));
    EXPECT_EQ(forwards, (std::vector<InstanceID>{1, 2, 3, 4}));
    EXPECT_EQ(backwards, (std::vector<InstanceID>{4, 3, 2, 1}));
    coll.end();
    ASSERT_TRUE(coll.back(entry));
    EXPECT_EQ(+static_cast<DskObject*>(entry)->getOid().instId, 4u);
    OrderedKomColl empty;
    empty.start();
    EXPECT_FALSE(empty.next(entry));
    EXPECT_FALSE(empty.back(entry));
}

TEST(OrderedKomColl, ReadAheadFetchesStretchesThroughTheObjectManager) {
    kelptest::InstalledNodeAgent node;
    kelptest::FakeProcessAgent* agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    int destroyed = 0;
    OrderedKomColl coll;
    for (InstanceID i = 1; i <= 100; ++i)
        coll.add(new Watched(i, &destroyed));
    coll.enableReadAhead();
    KomObj* entry = nullptr;
    int steps = 0;
    coll.start();
    while (coll.next(entry))
        ++steps;
    EXPECT_EQ(steps, 100);
    std::vector<std::string> groups = agent->log.callsOf("getObjectGroup");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].rfind("getObjectGroup([12.1 12.2 ", 0), 0u);
    EXPECT_NE(groups[0].find("12.86]"), std::string::npos);
    EXPECT_NE(groups[1].find("[12.87 "), std::string::npos);
    EXPECT_NE(groups[1].find("12.100]"), std::string::npos);
    // Backwards from the end: the last stretch read again only when left.
    while (coll.back(entry))
        ;
    EXPECT_EQ(agent->log.callsOf("getObjectGroup").size(), 3u);
    komSignOff(nullptr, 0);
}

TEST(OidArray, IncludesIgnoresTheEdition) {
    OidArray oids;
    for (InstanceID i = 1; i <= 50; ++i)
        ASSERT_TRUE(oids.add(DskObjectId{12, i, 0, 0, 0, 1}));
    EXPECT_EQ(oids.size(), 50u);
    EXPECT_TRUE(oids.includes(DskObjectId{12, 37, 0, 0, 0, 9}));
    EXPECT_FALSE(oids.includes(DskObjectId{12, 51, 0, 0, 0, 1}));
    EXPECT_FALSE(oids.includes(DskObjectId{0x400C, 37, 0, 0, 0, 1}));
    EXPECT_FALSE(oids.includes(DskObjectId{12, 37, 0, 0, 1, 1}));
    oids.clear();
    EXPECT_FALSE(oids.includes(DskObjectId{12, 37, 0, 0, 0, 1}));
}

TEST(DynamicObjects, RegisteredByIdentifierWithoutTheEdition) {
    DskObjectId oid{0x4021, 77, 0, 0, 0, 1};
    EXPECT_EQ(getDynaObjInstance(&oid), nullptr);
    KelpDynamicObject* made = createDynaObjInstance(&oid);
    ASSERT_NE(made, nullptr);
    DskObjectId laterEdition = oid;
    laterEdition.edition = 5;
    EXPECT_EQ(getDynaObjInstance(&laterEdition), made);
    DskObjectId another = oid;
    another.instId = 78;
    EXPECT_EQ(getDynaObjInstance(&another), nullptr);
    deleteDynaObjInstance(&oid);
    EXPECT_EQ(getDynaObjInstance(&oid), nullptr);
    deleteDynaObjInstance(&oid);
    EXPECT_EQ(createDynaObjInstance(nullptr), nullptr);
    EXPECT_EQ(getDynaObjInstance(nullptr), nullptr);
}

} // namespace
