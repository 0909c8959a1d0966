// The object manager's identifier forms: class identifier lifetimes and
// class numbers, lifetime changes, identity without the edition, key orders.
#include "dsk_object_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

DskObjectId oid(ClassID classId, InstanceID instId, ClassID parClassId = 0, uint8_t subLevel = 0,
                SubID subId = 0, Edition edition = 0) {
    DskObjectId o{};
    o.classId = classId;
    o.instId = instId;
    o.parClassId = parClassId;
    o.subLevel = subLevel;
    o.subId = subId;
    o.edition = edition;
    return o;
}

struct ClassIdCase {
    ClassID id;
    uint16_t number;
    ClassIdLifetime lifetime;
};

// One identifier at each edge of each form.
const ClassIdCase ClassIdCases[] = {
    {0x0000, 0x0000, ClassIdLifetime::Persistent},
    {0x0840, 0x0840, ClassIdLifetime::Persistent},
    {0x3FFF, 0x3FFF, ClassIdLifetime::Persistent},
    {0x4000, 0x0000, ClassIdLifetime::Transient},
    {0x4123, 0x0123, ClassIdLifetime::Transient},
    {0x7FFF, 0x3FFF, ClassIdLifetime::Transient},
    {0x8000, 0x4000, ClassIdLifetime::Persistent},
    {0x8123, 0x4123, ClassIdLifetime::Persistent},
    {0x9123, 0x4123, ClassIdLifetime::Transient},
    {0x9FFF, 0x4FFF, ClassIdLifetime::Transient},
    {0xA000, 0x0000, ClassIdLifetime::Goid},
    {0xA123, 0x0123, ClassIdLifetime::Goid},
    {0xAFFF, 0x0FFF, ClassIdLifetime::Goid},
    {0xB123, 0x4123, ClassIdLifetime::SharedTransient},
    {0xBFFF, 0x4FFF, ClassIdLifetime::SharedTransient},
    {0xC000, 0x0000, ClassIdLifetime::SharedTransient},
    {0xC123, 0x0123, ClassIdLifetime::SharedTransient},
    {0xFFFF, 0x3FFF, ClassIdLifetime::SharedTransient},
};

TEST(ClassIds, NumberAndLifetimeOfEachForm) {
    for (const ClassIdCase& c : ClassIdCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id);
        EXPECT_EQ(classNumberOf(c.id), c.number);
        EXPECT_EQ(classIdLifetime(c.id), c.lifetime);
        const bool shared = c.lifetime == ClassIdLifetime::SharedTransient;
        EXPECT_EQ(isTransientClassId(c.id), shared || c.lifetime == ClassIdLifetime::Transient);
        EXPECT_EQ(isSharedTransientClassId(c.id), shared);
    }
}

TEST(ClassIds, LifetimeChangesKeepTheClassNumber) {
    // Every identifier, also the 0xAxxx form, whose class a bit-wise change
    // of the identifier would alter.
    for (unsigned id = 0; id <= 0xFFFF; ++id) {
        const ClassID t = transientClassIdOf(ClassID(id));
        const ClassID s = sharedTransientClassIdOf(ClassID(id));
        ASSERT_EQ(classNumberOf(t), classNumberOf(ClassID(id))) << std::hex << id;
        ASSERT_EQ(classNumberOf(s), classNumberOf(ClassID(id))) << std::hex << id;
        ASSERT_EQ(classIdLifetime(t), ClassIdLifetime::Transient) << std::hex << id;
        ASSERT_EQ(classIdLifetime(s), ClassIdLifetime::SharedTransient) << std::hex << id;
    }
    const struct {
        ClassID id, transient, shared;
    } cases[] = {
        {0x0123, 0x4123, 0xC123}, {0x4123, 0x4123, 0xC123}, {0x8123, 0x9123, 0xB123},
        {0x9123, 0x9123, 0xB123}, {0xA123, 0x4123, 0xC123}, {0xB123, 0x9123, 0xB123},
        {0xC123, 0x4123, 0xC123},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transientClassIdOf(c.id), c.transient) << std::hex << c.id;
        EXPECT_EQ(sharedTransientClassIdOf(c.id), c.shared) << std::hex << c.id;
    }
}

TEST(ObjectIds, MakeTransientWorksOnTheParentOfASubObject) {
    DskObjectId object = oid(0x0840, 7, 0, 0, 0, 3);
    makeOidTransient(object);
    EXPECT_EQ(+object.classId, 0x4840);
    EXPECT_EQ(+object.parClassId, 0);
    makeOidSharedTransient(object);
    EXPECT_EQ(+object.classId, 0xC840);
    EXPECT_EQ(+object.edition, 3u);

    DskObjectId sub = oid(NullClassId, 7, 0x0840, 1, 2);
    makeOidSharedTransient(sub);
    EXPECT_EQ(+sub.classId, NullClassId);
    EXPECT_EQ(+sub.parClassId, 0xC840);
    makeOidTransient(sub);
    EXPECT_EQ(+sub.parClassId, 0x4840);

    DskObjectId null = oid(NullClassId, 7);
    makeOidTransient(null);
    makeOidSharedTransient(null);
    EXPECT_EQ(+null.classId, NullClassId);
    EXPECT_EQ(+null.parClassId, NullClassId);
}

TEST(ObjectIds, LifetimeTestsFollowTheParentOfASubObject) {
    const struct {
        DskObjectId oid;
        bool transient, shared, nonShared, inDatabase, user;
    } cases[] = {
        {oid(0x0840, 1), false, false, false, true, true},
        {oid(0x07FF, 1), false, false, false, true, false},
        {oid(0x4840, 1), true, false, true, false, true},
        {oid(0x9123, 1), true, false, true, false, true},
        {oid(0xC840, 1), true, true, false, true, true},
        {oid(0xB123, 1), true, true, false, true, true},
        {oid(0xA123, 1), false, false, false, true, false},
        // Sub-objects: the parent's class identifier decides.
        {oid(0, 1, 0x4840, 1, 1), true, false, true, false, true},
        {oid(0, 1, 0xC100, 1, 1), true, true, false, true, false},
        // A collection block (class and parent set): the parent's class
        // number decides whether it is a user class.
        {oid(0x0100, 1, 0x0900, 0, 0), false, false, false, true, true},
        {oid(0x0900, 1, 0x0100, 0, 0), false, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << +c.oid.classId << "/" << +c.oid.parClassId);
        EXPECT_EQ(isTransientOid(c.oid), c.transient);
        EXPECT_EQ(isSharedTransientOid(c.oid), c.shared);
        EXPECT_EQ(hasTransientClassId(c.oid), c.nonShared);
        EXPECT_EQ(isPersistentOrSharedTransientOid(c.oid), c.inDatabase);
        EXPECT_EQ(isUserClassOid(c.oid), c.user);
    }
}

TEST(ObjectIds, IdentityIgnoresOnlyTheEdition) {
    const DskObjectId base = oid(0x0900, 12, 0x0840, 1, 3, 5);
    DskObjectId otherEdition = base;
    otherEdition.edition = 6;
    EXPECT_TRUE(oidsEqual(base, otherEdition));
    EXPECT_EQ(oidsDiffer(base, otherEdition), 0);
    EXPECT_EQ(compareOidKey(otherEdition, oidKeyOf(base)), 0);
    EXPECT_EQ(compareOidKey(oidKeyOf(base), otherEdition), 0);

    const DskObjectId changed[] = {
        oid(0x0901, 12, 0x0840, 1, 3, 5), oid(0x0900, 13, 0x0840, 1, 3, 5),
        oid(0x0900, 12, 0x0841, 1, 3, 5), oid(0x0900, 12, 0x0840, 2, 3, 5),
        oid(0x0900, 12, 0x0840, 1, 4, 5),
    };
    for (const DskObjectId& c : changed) {
        EXPECT_FALSE(oidsEqual(base, c));
        EXPECT_EQ(oidsDiffer(base, c), 1);
        EXPECT_EQ(compareOidKey(c, oidKeyOf(base)), 1);
        EXPECT_EQ(compareOidKey(oidKeyOf(base), c), 1);
    }
}

TEST(KeyOrders, ClassIdsRankByLifetimeThenClassNumber) {
    // Sorted as the orders give them.
    const ClassID sorted[] = {0x0001, 0x3FFF, 0x8000, 0x8FFF, 0x4000, 0x7FFF, 0x9000,
                              0xA000, 0xAFFF, 0xC000, 0xFFFF, 0xB000, 0xBFFF};
    const size_t n = std::size(sorted);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            EXPECT_EQ(compareClassIds(sorted[i], sorted[j]), i < j ? -1 : (i == j ? 0 : 1))
                << std::hex << sorted[i] << " " << sorted[j];
}

TEST(KeyOrders, KeysCompareFieldByFieldInOrder) {
    auto key = [](ClassID c, InstanceID i, ClassID p, uint8_t l, SubID s) {
        return oidKeyOf(oid(c, i, p, l, s, 99));
    };
    // Each key differs from its predecessor in one field, and is greater.
    const std::vector<OidKey> sorted = {
        key(0x0100, 5, 0x0900, 9, 9),
        key(0x0100, 6, 0x0000, 0, 0),
        key(0x0100, 0x80000000, 0, 0, 0), // instance numbers are unsigned
        key(0x0100, 0x80000000, 0, 0, 1),
        key(0x0100, 0x80000000, 0, 1, 0),
        key(0x0100, 0x80000000, 0x3000, 0, 0),
        key(0x0100, 0x80000000, 0x4001, 0, 0),
        key(0x0101, 0, 0, 0, 0),
        key(0x4000, 0, 0, 0, 0),
    };
    for (size_t i = 0; i < sorted.size(); ++i)
        for (size_t j = 0; j < sorted.size(); ++j)
            EXPECT_EQ(compareOidKeys(sorted[i], sorted[j]), i < j ? -1 : (i == j ? 0 : 1))
                << i << " " << j;
    const ShortDskObjectId a{0x0100, 0x80000000}, b{0x0100, 1}, c{0x0101, 0};
    EXPECT_EQ(compareShortOids(a, b), 1);
    EXPECT_EQ(compareShortOids(b, a), -1);
    EXPECT_EQ(compareShortOids(a, c), -1);
    EXPECT_EQ(compareShortOids(c, c), 0);
}

} // namespace
