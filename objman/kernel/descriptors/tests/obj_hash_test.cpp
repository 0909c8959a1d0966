// ObjHash: entries filed by number or by name, a duplicate key refused,
// removal with and without keeping the entry, growth with reserve, clear and
// iteration; the table's references are exact, so entries are deleted
// exactly when nobody else holds them.
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "descriptors/obj_hash.h"

namespace {

// A table entry that counts its destructions.
class Feature : public KomObj {
public:
    Feature(uint32_t number, const char* name, int* destroyed)
        : number_(number), name_(name), destroyed_(destroyed) {}
    ~Feature() override { ++*destroyed_; }
    uint32_t hash() const override { return ObjHash::hashName(name_.c_str()); }
    uint32_t hashNumber() const override { return number_; }
    bool isEqual(uint32_t number) const override { return number == number_; }
    bool isEqual(const char* name) const override { return name_ == name; }
    bool isEqual(const KomObj& other) const override {
        auto* feature = dynamic_cast<const Feature*>(&other);
        return feature && feature->name_ == name_;
    }

private:
    uint32_t number_;
    std::string name_;
    int* destroyed_;
};

TEST(ObjHash, ByNumberFindsAndRefusesADuplicateNumber) {
    int destroyed = 0;
    ObjHash table(4, true);
    for (uint32_t n = 1; n <= 100; ++n)
        ASSERT_TRUE(table.add(new Feature(n, ("f" + std::to_string(n)).c_str(), &destroyed)));
    EXPECT_EQ(table.size(), 100u);
    auto* duplicate = new Feature(42, "other", &destroyed);
    EXPECT_FALSE(table.add(duplicate));
    EXPECT_EQ(duplicate->refCount(), 0u);
    delete duplicate;
    EXPECT_EQ(destroyed, 1);
    for (uint32_t n = 1; n <= 100; ++n) {
        KomObj* found = table.findByNumber(n);
        ASSERT_NE(found, nullptr) << n;
        EXPECT_TRUE(found->isEqual(n));
        EXPECT_EQ(found->refCount(), 1u);
    }
    EXPECT_EQ(table.findByNumber(101), nullptr);
    // A number table also answers a look-up by name.
    ASSERT_NE(table.findByName("f77"), nullptr);
    EXPECT_TRUE(table.findByName("f77")->isEqual(77u));
    EXPECT_EQ(table.findByName("f777"), nullptr);
}

TEST(ObjHash, ByNameKeepsEntriesWhoseHashesCollide) {
    int destroyed = 0;
    ObjHash table(4, false);
    ASSERT_TRUE(table.add(new Feature(1, "name", &destroyed)));
    ASSERT_TRUE(table.add(new Feature(2, "size", &destroyed)));
    // Same name: refused.
    auto* again = new Feature(3, "name", &destroyed);
    EXPECT_FALSE(table.add(again));
    delete again;
    // A different entry with the same hash but another name is kept.
    class Colliding : public Feature {
    public:
        using Feature::Feature;
        uint32_t hash() const override { return ObjHash::hashName("name"); }
    };
    ASSERT_TRUE(table.add(new Colliding(4, "alias", &destroyed)));
    EXPECT_EQ(table.size(), 3u);
    ASSERT_NE(table.findByName("name"), nullptr);
    EXPECT_TRUE(table.findByName("name")->isEqual(1u));
    ASSERT_NE(table.findByNumber(4), nullptr);
}

TEST(ObjHash, RemovalReleasesAndKeepSparesTheEntry) {
    int destroyed = 0;
    ObjHash table(4, true);
    auto* shared = new Feature(1, "shared", &destroyed);
    auto* kept = new Feature(2, "kept", &destroyed);
    ASSERT_TRUE(table.add(shared));
    ASSERT_TRUE(table.add(kept));
    ASSERT_TRUE(table.add(new Feature(3, "gone", &destroyed)));
    shared->referenceInc(); // held elsewhere too

    EXPECT_TRUE(table.remove(3, false));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(table.remove(1, false));
    EXPECT_EQ(destroyed, 1) << "an entry held elsewhere survives";
    EXPECT_EQ(shared->refCount(), 1u);
    EXPECT_TRUE(table.remove(2, true));
    EXPECT_EQ(destroyed, 1) << "keep spares an entry whose count dropped to 0";
    EXPECT_EQ(kept->refCount(), 0u);
    EXPECT_FALSE(table.remove(2, false));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.findByNumber(1), nullptr);

    // Removed slots are reused and do not hide entries filed behind them.
    for (uint32_t n = 10; n < 60; ++n)
        ASSERT_TRUE(table.add(new Feature(n, "x", &destroyed)));
    for (uint32_t n = 10; n < 60; n += 2)
        ASSERT_TRUE(table.remove(n, false));
    for (uint32_t n = 11; n < 60; n += 2)
        EXPECT_NE(table.findByNumber(n), nullptr) << n;
    EXPECT_EQ(table.size(), 25u);
    delete kept;
    releaseKomObj(shared);
}

TEST(ObjHash, ReserveIterationClearAndDestruction) {
    int destroyed = 0;
    auto* outside = new Feature(500, "outside", &destroyed);
    outside->referenceInc();
    {
        ObjHash table(4, true);
        ASSERT_TRUE(table.reserve(1000));
        for (uint32_t n = 1; n <= 1000; ++n)
            ASSERT_TRUE(table.add(n == 500 ? outside : new Feature(n, "x", &destroyed)));
        std::set<uint32_t> seen;
        KomObj* entry = nullptr;
        table.reset();
        while (table.next(entry))
            seen.insert(entry->hashNumber());
        EXPECT_EQ(seen.size(), 1000u);

        table.clear();
        EXPECT_EQ(destroyed, 999);
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(outside->refCount(), 1u);
        // It starts again and is usable.
        ASSERT_TRUE(table.add(new Feature(7, "again", &destroyed)));
        ASSERT_TRUE(table.add(outside));
        EXPECT_NE(table.findByNumber(7), nullptr);
    }
    EXPECT_EQ(destroyed, 1000);
    EXPECT_EQ(outside->refCount(), 1u);
    releaseKomObj(outside);
    EXPECT_EQ(destroyed, 1001);
}

} // namespace
