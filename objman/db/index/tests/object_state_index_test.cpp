// The object-state index on a private index file (number 13) through its
// own page cache, in a fresh directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "cache/cache_mgr.h"
#include "cache/db_buffer.h"
#include "files/indexed_file.h"
#include "index/btree.h"
#include "index/object_state_index.h"
#include "journal/transaction_table.h"
#include "kelp_test_support.h"
#include "kos_file.h"

namespace {

using namespace zev;

constexpr uint32_t BlockSize = ObjectStateIndex::BlockSize;
constexpr uint32_t OS_Netted = 7; // replication netting

DskObjectId oid(uint16_t classId, uint32_t instId, uint32_t edition, uint16_t parClassId = 0,
                uint8_t subLevel = 0, uint8_t subId = 0) {
    DskObjectId o{};
    o.classId = classId;
    o.instId = instId;
    o.parClassId = parClassId;
    o.subLevel = subLevel;
    o.subId = subId;
    o.edition = edition;
    return o;
}

ObjectStateData state(uint32_t s, uint32_t serial, uint32_t journal = 0, uint32_t offset = 0) {
    ObjectStateData d;
    d.state = s;
    d.tranSerial = serial;
    d.beforeImage = KomLSN(journal, offset);
    return d;
}

struct ObjectStateIndexTest : ::testing::Test {
    void SetUp() override {
        KOSFile::suppressDialogs();
        file = std::make_unique<IndexedFile>(nullptr, ObjectStateIndex::FileNumber);
        ASSERT_EQ(file->open(dir.path().c_str(), "osm.idx", 0, 0x300), 0);
        ASSERT_EQ(file->create(4096, 4096, ObjectStateIndex::LoadFactor, false), 0);
        cache = std::make_unique<CacheMgr>(nullptr, nullptr);
        ASSERT_EQ(cache->initialise(file.get(), 8u << 20, 0), 0);
        ASSERT_EQ(index.attach(file.get(), cache.get()), 0);
        // A journalled user still writes nothing: the tree has no journal.
        user.setFlag(DbUser::Audit, true);
    }
    void TearDown() override {
        if (!cache) return;
        EXPECT_EQ(cache->flushAll(), 0);
        cache->detachFile(ObjectStateIndex::FileNumber);
    }
    std::vector<uint8_t> block(uint64_t offset) {
        void* image = nullptr;
        EXPECT_EQ(cache->getRecord(ObjectStateIndexEntry::Kind,
                                   DbRecordAddress{ObjectStateIndex::FileNumber, offset},
                                   BlockSize, image),
                  0);
        if (!image) return std::vector<uint8_t>(BlockSize);
        std::vector<uint8_t> copy(static_cast<uint8_t*>(image),
                                  static_cast<uint8_t*>(image) + BlockSize);
        cache->unpinRecord(image);
        return copy;
    }

    kelptest::TempDir dir;
    std::unique_ptr<IndexedFile> file;
    std::unique_ptr<CacheMgr> cache;
    ObjectStateIndex index;
    DbUser user{"osm", 1, 0};
};

TEST_F(ObjectStateIndexTest, TreeParametersAndEntryLayoutInTheRootBlock) {
    EXPECT_EQ(index.tree().maxEntries(), 389u);
    EXPECT_STREQ(index.tree().mutexName(), "OSM BTree_013");
    EXPECT_EQ(index.tree().kind(), 21);

    ASSERT_EQ(index.atPut(&user, oid(0x1234, 0x89ABCDEF, 7, 0x0456, 2, 9),
                          state(OS_Updated, 0xCAFEF00D, 12, 0x00400080)),
              0);
    const uint64_t root = index.tree().getRootOffset();
    ASSERT_NE(root, 0u);
    auto b = block(root);
    IndexBlock ib(b.data());
    EXPECT_EQ(ib.type(), 21);
    EXPECT_EQ(ib.length(), BlockSize);
    EXPECT_EQ(ib.entries(), 1);
    EXPECT_TRUE(ib.blockLSN().isNull());
    const uint8_t expected[42] = {
        0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x56, 0x04, 2, 9, // OidKey
        7, 0, 0, 0,                                           // edition
        4, 0, 0, 0,                                           // state
        0x0D, 0xF0, 0xFE, 0xCA,                               // transaction serial
        12, 0, 0, 0, 0x80, 0x00, 0x40, 0x00,                  // before image LSN
        0, 0, 0, 0,                                           // always 0
        0, 0, 0, 0, 0, 0, 0, 0};                              // child
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 27, b.begin() + 27 + 42),
              std::vector<uint8_t>(expected, expected + 42));
}

TEST_F(ObjectStateIndexTest, OperationsAnswerTheirErrors) {
    const DskObjectId a = oid(10, 1, 1);
    ObjectStateData got;
    EXPECT_EQ(index.atGet(&user, a, got), 4);
    EXPECT_EQ(index.replace(&user, a, state(OS_Updated, 1)), 4);
    EXPECT_EQ(index.removeKey(&user, a), 4);

    ASSERT_EQ(index.atPut(&user, a, state(OS_Created, 5, 1, 200)), 0);
    EXPECT_EQ(index.atPut(&user, a, state(OS_Deleted, 6)), 3016);
    ASSERT_EQ(index.atGet(&user, a, got), 0);
    EXPECT_EQ(got.state, uint32_t(OS_Created)); // the failed put changed nothing
    EXPECT_EQ(got.tranSerial, 5u);

    ASSERT_EQ(index.replace(&user, a, state(OS_Netted, 9, 3, 400)), 0);
    ASSERT_EQ(index.atGet(&user, a, got), 0);
    EXPECT_EQ(got.state, uint32_t(OS_Netted));
    EXPECT_EQ(got.tranSerial, 9u);
    EXPECT_EQ(got.beforeImage, KomLSN(3, 400));

    ObjectStateData removed;
    ASSERT_EQ(index.removeKey(&user, a, &removed), 0);
    EXPECT_EQ(removed.tranSerial, 9u);
    EXPECT_EQ(index.atGet(&user, a, got), 4);

    // Emptied in place: a list finds nothing.
    ObjectStateList list;
    uint8_t more = 1;
    int rc = index.getList(&user, oid(0, 0, 0), 1, list, more);
    EXPECT_TRUE(rc == 0 || rc == 4) << rc;
    EXPECT_EQ(list.entries, 0u);
    EXPECT_EQ(list.wanted, 1u);
    EXPECT_EQ(more, 0);
}

TEST(ObjectStateIndexAttach, UnattachedOrOnAnotherFileIsRefused) {
    ObjectStateIndex index;
    ObjectStateData got;
    DbUser user{"osm", 1, 0};
    EXPECT_EQ(index.atGet(&user, oid(1, 1, 1), got), 3002);
    EXPECT_EQ(index.atPut(&user, oid(1, 1, 1), state(3, 1)), 3002);
    IndexedFile other(nullptr, 12);
    CacheMgr cache(nullptr, nullptr);
    EXPECT_EQ(index.attach(&other, &cache), 3002);
    EXPECT_EQ(index.attach(nullptr, &cache), 3002);
}

TEST_F(ObjectStateIndexTest, EditionsAreDistinctKeysAndAListFindsTheFirstStateAtOrAfter) {
    ASSERT_EQ(index.atPut(&user, oid(20, 5, 4), state(OS_Updated, 2)), 0);
    ASSERT_EQ(index.atPut(&user, oid(20, 5, 3), state(OS_CommittedPrior, 1)), 0);
    ASSERT_EQ(index.atPut(&user, oid(20, 6, 9), state(OS_Created, 3)), 0);

    ObjectStateList list;
    uint8_t more = 0;
    ASSERT_EQ(index.getList(&user, oid(20, 5, 1), 1, list, more), 0);
    ASSERT_EQ(list.entries, 1u);
    EXPECT_EQ(more, 1);
    DskObjectId k = getObjectStateKey(list.keys[0].bytes);
    EXPECT_EQ(uint32_t(k.instId), 5u);
    EXPECT_EQ(uint32_t(k.edition), 3u);
    EXPECT_EQ(getObjectStateData(list.data[0].bytes).state, uint32_t(OS_CommittedPrior));

    ASSERT_EQ(index.getList(&user, oid(20, 5, 1), 100, list, more), 0);
    ASSERT_EQ(list.entries, 3u);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(uint32_t(getObjectStateKey(list.keys[1].bytes).edition), 4u);
    EXPECT_EQ(getObjectStateData(list.data[1].bytes).tranSerial, 2u);
    EXPECT_EQ(getObjectStateData(list.data[2].bytes).tranSerial, 3u);

    // No state of {20, 4}: the next object's, which the caller rejects by key.
    ASSERT_EQ(index.getList(&user, oid(20, 4, 1), 1, list, more), 0);
    ASSERT_EQ(list.entries, 1u);
    EXPECT_EQ(uint32_t(getObjectStateKey(list.keys[0].bytes).instId), 5u);
    // Past the last key: nothing.
    ASSERT_EQ(index.getList(&user, oid(20, 6, 10), 1, list, more), 0);
    EXPECT_EQ(list.entries, 0u);
}

TEST_F(ObjectStateIndexTest, RootWith389EntriesSplitsAtTheLoadFactor) {
    for (uint32_t i = 0; i < 388; ++i)
        ASSERT_EQ(index.atPut(&user, oid(30, i, 1), state(OS_Updated, i)), 0);
    const uint64_t root = index.tree().getRootOffset();
    {
        auto b = block(root);
        EXPECT_EQ(IndexBlock(b.data()).entries(), 388);
        EXPECT_EQ(IndexBlock(b.data()).leftBlock(), 0u);
    }
    ASSERT_EQ(index.atPut(&user, oid(30, 388, 1), state(OS_Updated, 388)), 0);
    EXPECT_EQ(index.tree().getRootOffset(), root);
    auto b = block(root);
    IndexBlock r(b.data());
    ASSERT_EQ(r.entries(), 1);
    const uint8_t* sep = r.entry(0, ObjectStateIndexEntry::Size);
    EXPECT_EQ(uint32_t(getObjectStateKey(sep).instId), 256u);
    auto left = block(r.leftBlock());
    auto right = block(entryChild(sep, ObjectStateIndexEntry::Size));
    EXPECT_EQ(IndexBlock(left.data()).entries(), 256);
    EXPECT_EQ(IndexBlock(right.data()).entries(), 132);
    for (auto* blk : {&b, &left, &right}) {
        EXPECT_EQ(IndexBlock(blk->data()).type(), 21);
        EXPECT_TRUE(IndexBlock(blk->data()).blockLSN().isNull());
    }
    for (uint32_t i = 0; i < 389; ++i) {
        ObjectStateData got;
        ASSERT_EQ(index.atGet(&user, oid(30, i, 1), got), 0) << i;
        EXPECT_EQ(got.tranSerial, i);
    }
}

// Random puts, replaces and removes against a map ordered as the index must
// be: class ids by their own order, the rest unsigned (high bits set).
TEST_F(ObjectStateIndexTest, RandomOperationsMatchAnOrderedModel) {
    auto less = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        return ObjectStateIndexEntry::keyCompare(a.data(), b.data()) < 0;
    };
    std::map<std::vector<uint8_t>, uint32_t, decltype(less)> model(less);
    std::mt19937 rng(21);
    const uint16_t classes[] = {0x0001, 0x7FFF, 0x8001, 0xC002, 0x4003};
    auto randomOid = [&] {
        return oid(classes[rng() % 5], (rng() % 2 ? 0x80000000u : 0u) | (rng() % 40),
                   (rng() % 2 ? 0xFFFFFF00u : 0u) | (rng() % 4), uint16_t(rng() % 2 ? 0x8005 : 0),
                   uint8_t(rng() % 2), uint8_t(rng() % 3));
    };
    for (int step = 0; step < 3000; ++step) {
        DskObjectId o = randomOid();
        std::vector<uint8_t> key(14);
        putObjectStateKey(key.data(), o);
        const uint32_t serial = uint32_t(step);
        auto it = model.find(key);
        switch (rng() % 3) {
        case 0:
            ASSERT_EQ(index.atPut(&user, o, state(OS_Created, serial)), it == model.end() ? 0 : 3016);
            if (it == model.end()) model.emplace(key, serial);
            break;
        case 1:
            ASSERT_EQ(index.replace(&user, o, state(OS_Updated, serial)), it == model.end() ? 4 : 0);
            if (it != model.end()) it->second = serial;
            break;
        default:
            ASSERT_EQ(index.removeKey(&user, o), it == model.end() ? 4 : 0);
            if (it != model.end()) model.erase(it);
        }
    }
    ASSERT_GT(model.size(), 389u); // the tree has more than one level
    // A full scan in rounds of 100, each resuming just after the last key.
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> scanned;
    DskObjectId start = oid(0, 0, 0);
    uint8_t more = 1;
    bool first = true;
    while (more) {
        ObjectStateList list;
        ASSERT_EQ(index.getList(&user, start, 100, list, more), 0);
        for (uint32_t i = first ? 0 : 1; i < list.entries; ++i)
            scanned.emplace_back(std::vector<uint8_t>(list.keys[i].bytes, list.keys[i].bytes + 14),
                                 getObjectStateData(list.data[i].bytes).tranSerial);
        ASSERT_GT(list.entries, 0u);
        start = getObjectStateKey(list.keys[list.entries - 1].bytes);
        first = false;
        if (more == 0) break;
    }
    ASSERT_EQ(scanned.size(), model.size());
    size_t i = 0;
    for (auto& [key, serial] : model) {
        EXPECT_EQ(scanned[i].first, key) << i;
        EXPECT_EQ(scanned[i].second, serial) << i;
        ++i;
    }
}

} // namespace
