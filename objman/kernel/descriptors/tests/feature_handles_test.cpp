// The handles a format-46 feature cell caches: a handle names its
// descriptor until the binding is released; a released (stale) handle never
// names another descriptor, even one bound in the same slot later, and a
// cell holding it is resolved again.
#include <gtest/gtest.h>

#include "descriptors/feature_handles.h"
#include "kom_types.h"

namespace {

class Descriptor : public KomObj {
public:
    explicit Descriptor(int* destroyed) : destroyed_(destroyed) {}
    ~Descriptor() override { ++*destroyed_; }

private:
    int* destroyed_;
};

TEST(FeatureHandles, AStaleHandleNeverNamesAnotherDescriptor) {
    int destroyed = 0;
    FeatureHandleTable table;
    auto* first = new Descriptor(&destroyed);
    uint32_t handle = table.bind(first);
    ASSERT_NE(handle, 0u);
    KomObj* resolved = table.resolve(handle);
    EXPECT_EQ(resolved, first);
    releaseKomObj(resolved);

    table.release(handle);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(table.resolve(handle), nullptr);

    // The slot is reused with a new generation.
    auto* second = new Descriptor(&destroyed);
    uint32_t again = table.bind(second);
    EXPECT_EQ(again & FeatureHandleTable::MaxSlots, handle & FeatureHandleTable::MaxSlots);
    EXPECT_NE(again, handle);
    EXPECT_EQ(table.resolve(handle), nullptr);
    KomObj* current = table.resolve(again);
    EXPECT_EQ(current, second);
    releaseKomObj(current);
    EXPECT_EQ(table.resolve(0), nullptr);
    EXPECT_EQ(table.resolve(0xFFFFFFFFu), nullptr);
}

TEST(FeatureHandles, ASlotWhoseGenerationsAreUsedUpIsRetired) {
    int destroyed = 0;
    FeatureHandleTable table;
    uint32_t firstHandle = 0, lastHandle = 0;
    for (uint32_t i = 0; i < FeatureHandleTable::MaxGeneration; ++i) {
        uint32_t handle = table.bind(new Descriptor(&destroyed));
        if (i == 0) firstHandle = handle;
        ASSERT_EQ(handle & FeatureHandleTable::MaxSlots,
                  firstHandle & FeatureHandleTable::MaxSlots);
        lastHandle = handle;
        table.release(handle);
    }
    EXPECT_EQ(lastHandle >> FeatureHandleTable::IndexBits, FeatureHandleTable::MaxGeneration);
    uint32_t next = table.bind(new Descriptor(&destroyed));
    EXPECT_NE(next & FeatureHandleTable::MaxSlots, firstHandle & FeatureHandleTable::MaxSlots);
    EXPECT_EQ(table.resolve(firstHandle), nullptr);
}

TEST(FeatureHandles, ACellIsResolvedAgainAfterItsDescriptorWasReleased) {
    int destroyed = 0, lookUps = 0;
    FeatureHandleTable table;
    auto* descriptor = new Descriptor(&destroyed);
    descriptor->referenceInc(); // the class agent's
    auto lookUp = [&](const KomClassFeatureLevelHandle& feature) -> KomObj* {
        ++lookUps;
        EXPECT_EQ(feature.classNo, 64);
        EXPECT_EQ(feature.featureNo, 3);
        descriptor->referenceInc();
        return descriptor;
    };
    DskParam cell;
    setFeatureCell(cell, KomClassFeatureLevel{64, 3, 2});

    KomObj* found = resolveFeatureCell(table, cell, lookUp);
    EXPECT_EQ(found, descriptor);
    releaseKomObj(found);
    uint32_t cached = cell.body.classFeatureLevel.handle;
    EXPECT_NE(cached, 0u);
    found = resolveFeatureCell(table, cell, lookUp);
    releaseKomObj(found);
    EXPECT_EQ(lookUps, 1) << "the cached handle was not used";

    // The class agent is closed: its descriptor's handles go stale.
    table.releaseDescriptor(descriptor);
    found = resolveFeatureCell(table, cell, lookUp);
    EXPECT_EQ(found, descriptor);
    releaseKomObj(found);
    EXPECT_EQ(lookUps, 2);
    EXPECT_NE(+cell.body.classFeatureLevel.handle, cached);

    // A caller zeroes the word to drop it.
    cell.body.classFeatureLevel.handle = 0;
    releaseKomObj(resolveFeatureCell(table, cell, lookUp));
    EXPECT_EQ(lookUps, 3);
    table.releaseDescriptor(descriptor);
    EXPECT_EQ(descriptor->refCount(), 1u);
    releaseKomObj(descriptor);
    EXPECT_EQ(destroyed, 1);
}

} // namespace
