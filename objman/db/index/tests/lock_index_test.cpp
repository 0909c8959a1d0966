// The two lock trees on a real file through its page cache: the two-part key
// order, round trips on LkO and LkP, the masked offset listings and their
// limits, splits at the lock file's load factor, the empty tree, the
// absence of any journal record, and the broken listing preconditions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/lock_index.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kom_log.h"
#include "tests/support/index_test_fixture.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using indextest::IndexedFileFixture;

DskObjectId object(uint16_t classId, uint32_t inst, uint16_t edition = 1) {
    return DskObjectId{classId, inst, 0, 0, 0, edition};
}
// A process identifier: its own class, the process number as instance.
DskObjectId process(uint32_t number, uint16_t edition = 1) {
    return DskObjectId{9, number, 0, 0, 0, edition};
}
DbRecordAddress rec(uint64_t offset) {
    return DbRecordAddress{11, offset};
}

// Both trees of a lock file, attached as the lock file attaches them, over
// the fixture file's page cache (the file's journal is attached too, and
// must not be used).
struct LockTrees {
    LockTrees() : storage(f.file.get(), f.cache.get()) {
        f.journalled();
        lko.attach(&storage, 0, LockIndexLoadFactor);
        lkp.attach(&storage, 0, LockIndexLoadFactor);
    }
    std::vector<uint64_t> list(LockIndexTree& t, const DskObjectId& a, const DskObjectId& b,
                               bool match, uint32_t max, uint8_t& more, int expectRc = 0) {
        RecOffsetList l;
        l.entries = 99;
        more = 7;
        EXPECT_EQ(t.lockGetList(&f.user, a, b, match, l, max, more), expectRc);
        return std::vector<uint64_t>(l.offsets, l.offsets + l.entries);
    }

    IndexedFileFixture f;
    FileBTreeStorage storage;
    LockIndexTree lko{LockObjectTreeName, LockObjectTreeSlot};
    LockIndexTree lkp{LockProcessTreeName, LockProcessTreeSlot};
};

TEST(LockIndexEntry, KeyOrderIsFirstPartThenSecondPart) {
    struct Case {
        OidKey a1, a2, b1, b2;
        int expected;
    };
    const OidKey x{5, 10, 0, 0, 0}, y{5, 11, 0, 0, 0}, p1{9, 1, 0, 0, 0}, p2{9, 2, 0, 0, 0};
    const OidKey sub{5, 10, 5, 1, 3};
    const Case cases[] = {
        {x, p1, x, p1, 0},  {x, p1, x, p2, -1}, {x, p2, x, p1, 1},
        {x, p2, y, p1, -1}, {y, p1, x, p2, 1},  {x, p2, sub, p1, -1},
        {OidKey{4, 99, 0, 0, 0}, p2, x, p1, -1},
    };
    for (const Case& c : cases) {
        uint8_t a[LockIndexEntry::Size], b[LockIndexEntry::Size];
        LockIndexEntry::make(a, c.a1, c.a2, 100);
        LockIndexEntry::make(b, c.b1, c.b2, 200); // the data takes no part
        EXPECT_EQ(LockIndexEntry::keyCompare(a, b), c.expected)
            << c.a1.instId << "/" << c.a2.instId << " vs " << c.b1.instId << "/" << c.b2.instId;
    }
    uint8_t e[LockIndexEntry::Size];
    LockIndexEntry::make(e, x, p1, 0x1122334455667788ull);
    EXPECT_EQ(le::getU64(e + 20), 0x1122334455667788ull);
    EXPECT_EQ(le::getU64(e + 28), 0u);
    EXPECT_EQ(le::getU32(e + 12), 1u);
    char text[128];
    LockIndexEntry::formatKey(e, text, sizeof text);
    EXPECT_EQ(std::string(text), "[5.10][9.1]");
}

TEST(LockIndex, EmptyTreesAnswer4AndWriteNothing) {
    LockTrees t;
    DbRecordAddress a = rec(0);
    for (LockIndexTree* tree : {&t.lko, &t.lkp}) {
        EXPECT_EQ(tree->lockGet(&t.f.user, object(5, 1), process(1), a), 4);
        EXPECT_EQ(tree->lockRemove(&t.f.user, object(5, 1), process(1), a), 4);
        uint8_t more = 0;
        for (bool match : {true, false}) {
            auto got = t.list(*tree, object(5, 1), process(1), match, 64, more, 4);
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(more, 0);
        }
        EXPECT_EQ(tree->getRootOffset(), 0u);
    }
    EXPECT_TRUE(t.f.journal.records.empty());
}

TEST(LockIndex, RoundTripsOnBothTreesIgnoringTheEdition) {
    LockTrees t;
    EXPECT_STREQ(t.lko.mutexName(), "LkO BTree_042");
    EXPECT_STREQ(t.lkp.mutexName(), "LkP BTree_042");
    EXPECT_EQ(t.lko.maxEntries(), 56u);
    // 40-byte lock records, each reached through one LkO and one LkP key.
    for (uint32_t o = 1; o <= 30; ++o)
        for (uint32_t p = 1; p <= 4; ++p) {
            const uint64_t r = 4096 + 40 * (o * 4 + p);
            ASSERT_EQ(t.lko.lockPut(&t.f.user, object(5, o), process(p), rec(r)), 0);
            ASSERT_EQ(t.lkp.lockPut(&t.f.user, process(p), object(5, o), rec(r)), 0);
        }
    EXPECT_EQ(t.lko.lockPut(&t.f.user, object(5, 3), process(2, 7), rec(1)), 3016)
        << "another edition is the same key";
    EXPECT_EQ(t.lkp.lockPut(&t.f.user, process(2), object(5, 3), rec(1)), 3016);

    DbRecordAddress a = rec(0);
    ASSERT_EQ(t.lko.lockGet(&t.f.user, object(5, 3, 42), process(2), a), 0);
    EXPECT_EQ(a.offset, 4096u + 40 * 14) << "a duplicate put changes nothing";
    EXPECT_EQ(a.fileNumber, 11);
    ASSERT_EQ(t.lkp.lockGet(&t.f.user, process(2), object(5, 3), a), 0);
    EXPECT_EQ(a.offset, 4096u + 40 * 14);
    EXPECT_EQ(t.lko.lockGet(&t.f.user, process(2), object(5, 3), a), 4) << "parts swapped";

    a = rec(0);
    ASSERT_EQ(t.lko.lockRemove(&t.f.user, object(5, 3), process(2, 9), a), 0);
    EXPECT_EQ(a.offset, 4096u + 40 * 14);
    EXPECT_EQ(t.lko.lockRemove(&t.f.user, object(5, 3), process(2), a), 4);
    EXPECT_EQ(t.lko.lockGet(&t.f.user, object(5, 3), process(2), a), 4);
    EXPECT_EQ(t.lkp.lockGet(&t.f.user, process(2), object(5, 3), a), 0) << "other tree untouched";

    // Remove everything else: the trees shrink back without losing a key.
    for (uint32_t o = 1; o <= 30; ++o)
        for (uint32_t p = 1; p <= 4; ++p) {
            const uint64_t r = 4096 + 40 * (o * 4 + p);
            a = rec(0);
            if (!(o == 3 && p == 2)) {
                ASSERT_EQ(t.lko.lockRemove(&t.f.user, object(5, o), process(p), a), 0);
                EXPECT_EQ(a.offset, r);
            }
            ASSERT_EQ(t.lkp.lockRemove(&t.f.user, process(p), object(5, o), a), 0);
            EXPECT_EQ(a.offset, r);
        }
    uint8_t more = 0;
    EXPECT_EQ(t.list(t.lko, object(0, 0), process(0), false, 64, more, 0).size(), 0u);
    EXPECT_TRUE(t.f.journal.records.empty()) << "lock trees are never journalled";
}

TEST(LockIndex, MaskedListingsStartAtTheKeyAndStopAtAnotherObject) {
    LockTrees t;
    // Objects 10, 11, 12 locked by processes 1, 2, 3 (offset = 100*obj + proc).
    for (uint32_t o : {12u, 10u, 11u})
        for (uint32_t p : {3u, 1u, 2u})
            ASSERT_EQ(t.lko.lockPut(&t.f.user, object(5, o), process(p), rec(100 * o + p)), 0);
    uint8_t more = 0;
    using V = std::vector<uint64_t>;
    EXPECT_EQ(t.list(t.lko, object(5, 11), process(1), true, 64, more), (V{1101, 1102, 1103}));
    EXPECT_EQ(more, 0);
    EXPECT_EQ(t.list(t.lko, object(5, 11), process(2), true, 64, more), (V{1102, 1103}))
        << "an existing start key comes first";
    EXPECT_EQ(t.list(t.lko, object(5, 11), process(0), true, 64, more), (V{1101, 1102, 1103}))
        << "a missing start key starts at the next greater key";
    EXPECT_EQ(t.list(t.lko, object(5, 11), process(4), true, 64, more, 0), V{})
        << "the next key is another object's";
    EXPECT_EQ(t.list(t.lko, object(5, 13), process(0), true, 64, more, 0), V{}) << "past the end";
    EXPECT_EQ(t.list(t.lko, object(5, 11), process(2), false, 64, more),
              (V{1102, 1103, 1201, 1202, 1203}))
        << "mask zero runs on into the next objects";
    EXPECT_EQ(t.list(t.lko, object(5, 10), process(3), false, 4, more), (V{1003, 1101, 1102, 1103}));
    EXPECT_EQ(more, 1);
    EXPECT_EQ(t.list(t.lko, object(5, 11), process(1), true, 2, more), (V{1101, 1102}));
    EXPECT_EQ(more, 1);
    EXPECT_EQ(t.list(t.lko, object(5, 11), process(1), true, 0, more), V{});
    EXPECT_EQ(more, 1);
}

TEST(LockIndex, WantedCountAndMoreFlagAcrossBlocks) {
    LockTrees t;
    // Object 20 has 13 locks, object 21 has 12, object 22 has 200: several
    // levels of 2048-byte blocks, so the walks cross block boundaries.
    const uint32_t counts[][2] = {{20, 13}, {21, 12}, {22, 200}};
    for (auto& c : counts)
        for (uint32_t p = c[1]; p >= 1; --p)
            ASSERT_EQ(t.lko.lockPut(&t.f.user, object(5, c[0]), process(p),
                                    rec(uint64_t(c[0]) * 1000 + p)),
                      0);
    uint8_t more = 0;
    auto got = t.list(t.lko, object(5, 20), process(0), true, 12, more);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(more, 1) << "13 matching, 12 wanted";
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(got[i], 20000u + i + 1);
    got = t.list(t.lko, object(5, 21), process(0), true, 12, more);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(more, 0) << "exactly 12 matching, then another object";

    // Every lock of object 22, 64 at a time, resuming after the last one.
    std::vector<uint64_t> all;
    uint32_t next = 0;
    do {
        got = t.list(t.lko, object(5, 22), process(next), true, 64, more);
        all.insert(all.end(), got.begin(), got.end());
        if (!got.empty()) next = uint32_t(got.back() % 1000) + 1;
    } while (more == 1);
    ASSERT_EQ(all.size(), 200u);
    for (uint32_t i = 0; i < 200; ++i)
        EXPECT_EQ(all[i], 22001u + i);

    got = t.list(t.lko, object(5, 0), process(0), false, 64, more);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(more, 1);
    EXPECT_EQ(got[12], 20013u);
    EXPECT_EQ(got[13], 21001u);
    EXPECT_EQ(got[24], 21012u);
    EXPECT_EQ(got[25], 22001u);
    uint32_t keys = 0, errors = 0;
    EXPECT_EQ(t.lko.verify(nullptr, keys, errors), 0);
    EXPECT_EQ(keys, 225u);
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(t.f.journal.records.empty());
}

TEST(LockIndex, FiftySixthEntrySplitsAtTheLoadFactor) {
    LockTrees t;
    for (uint32_t p = 1; p <= 55; ++p)
        ASSERT_EQ(t.lkp.lockPut(&t.f.user, process(7), object(5, p), rec(8000 + p)), 0);
    const uint64_t root = t.lkp.getRootOffset();
    ASSERT_NE(root, 0u);
    EXPECT_EQ(IndexBlock(t.f.block(root, 20).data()).entries(), 55);
    ASSERT_EQ(t.lkp.lockPut(&t.f.user, process(7), object(5, 56), rec(8056)), 0);
    EXPECT_EQ(t.lkp.getRootOffset(), root) << "the root keeps its address";

    auto rootImage = t.f.block(root, 20);
    IndexBlock r(rootImage.data());
    ASSERT_EQ(r.entries(), 1);
    const uint8_t* sep = r.entry(0, LockIndexEntry::Size);
    EXPECT_EQ(le::getU64(sep + LockIndexEntry::DataOffset), 8037u) << "entry 36 goes up";
    EXPECT_EQ(r.blockLSN().number, 0u);
    EXPECT_EQ(r.blockLSN().offset, 0u);
    auto left = t.f.block(r.leftBlock(), 20);
    auto right = t.f.block(entryChild(sep, LockIndexEntry::Size), 20);
    EXPECT_EQ(IndexBlock(left.data()).entries(), 36);
    EXPECT_EQ(IndexBlock(right.data()).entries(), 19);
    EXPECT_EQ(le::getU64(IndexBlock(right.data()).entry(0, 36) + 20), 8038u);

    uint8_t more = 0;
    auto got = t.list(t.lkp, process(7), object(5, 30), true, 64, more);
    ASSERT_EQ(got.size(), 27u);
    for (uint32_t i = 0; i < 27; ++i)
        EXPECT_EQ(got[i], 8030u + i);
    EXPECT_EQ(more, 0);
    EXPECT_TRUE(t.f.journal.records.empty());
}

using kelptest::processLogText;

TEST(LockIndexDeathTest, WantedCountAbove64IsABrokenPrecondition) {
    EXPECT_DEATH(
        {
            LockTrees t;
            RecOffsetList l;
            uint8_t more = 0;
            t.lko.lockGetList(&t.f.user, object(5, 1), process(1), true, l, 65, more);
        },
        "");
    EXPECT_NE(processLogText().find("max <= MAX_RECOFFSET_ENTRIES"), std::string::npos);
}

TEST(LockIndexDeathTest, A65thOffsetIsABrokenPrecondition) {
    EXPECT_DEATH(
        {
            LockTrees t;
            for (uint32_t p = 1; p <= 70; ++p)
                t.lko.lockPut(&t.f.user, object(5, 1), process(p), rec(p));
            uint8_t start[LockIndexEntry::Size];
            LockIndexEntry::make(start, OidKey{5, 1, 0, 0, 0}, OidKey{}, 0);
            RecOffsetList l{};
            uint8_t more = 0;
            t.lko.getList(&t.f.user, start, LockMatchMask{}, l, 100, more);
        },
        "");
    EXPECT_NE(processLogText().find("pKeyList->entries < MAX_RECOFFSET_ENTRIES"),
              std::string::npos);
}

} // namespace
