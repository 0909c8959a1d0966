// The typed operations of a file's object and sub-object indexes on a real
// file through its page cache: round trips, the address check and its log
// lines, list reads and their limits, the class-id key order, at-or-before
// look-ups, class counts over many blocks (also while another user inserts),
// the key-operation records, and the trees bound again after a reopen.
// ctest-label: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "index/object_index.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kom_log.h"
#include "tests/support/index_test_fixture.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using indextest::CapturedLog;
using indextest::IndexedFileFixture;

constexpr uint64_t Eof = 1 << 20;

DbRecordAddress at(uint64_t offset) {
    return DbRecordAddress{IndexedFileFixture::FileNumber, offset};
}

// A record offset for an instance, inside the file.
uint64_t offsetOf(uint32_t inst) {
    return 1000 + uint64_t(inst) * 8;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ObjectIndex, PutGetRemoveRoundTrip) {
    IndexedFileFixture f(Eof);
    for (uint32_t i = 1; i <= 500; ++i)
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, i}, at(offsetOf(i))), 0);
    DbRecordAddress a{};
    for (uint32_t i = 1; i <= 500; ++i) {
        ASSERT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{5, i}, a), 0);
        EXPECT_EQ(a.fileNumber, IndexedFileFixture::FileNumber);
        EXPECT_EQ(a.offset, offsetOf(i));
    }
    EXPECT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{5, 501}, a), 4);
    EXPECT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{6, 1}, a), 4);
    EXPECT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, 7}, at(5000)), 3016);
    ASSERT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{5, 7}, a), 0);
    EXPECT_EQ(a.offset, offsetOf(7)) << "a duplicate put changes nothing";

    for (uint32_t i = 1; i <= 500; i += 2) {
        a = DbRecordAddress{};
        ASSERT_EQ(f.file->objIndexRemove(&f.user, ShortDskObjectId{5, i}, a), 0);
        EXPECT_EQ(a.offset, offsetOf(i));
    }
    EXPECT_EQ(f.file->objIndexRemove(&f.user, ShortDskObjectId{5, 1}, a), 4);
    for (uint32_t i = 1; i <= 500; ++i)
        EXPECT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{5, i}, a), i % 2 ? 4 : 0) << i;
    uint32_t keys = 0, errors = 0;
    EXPECT_EQ(f.file->objIndexVerify(&f.user, nullptr, keys, errors), 0);
    EXPECT_EQ(keys, 250u);
    EXPECT_EQ(errors, 0u);
}

// The stored offset must lie past the header (> 118) and not beyond the end
// of file; get and remove check what they found, put what it is given.
TEST(ObjectIndex, AddressCheckLogsAndAnswers3078) {
    IndexedFileFixture f(Eof);
    CapturedLog log(f.dir);
    // The root block exists (at the end of the file) before the end of file
    // is taken; the few entries below allocate no more blocks.
    ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, 1000}, at(500)), 0);
    const uint64_t eof = f.file->getEndOfFile();
    struct Case {
        uint64_t offset;
        bool valid;
    };
    const Case cases[] = {{118, false}, {119, true}, {eof, true}, {eof + 1, false}, {0, false}};
    uint32_t inst = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const ShortDskObjectId oid{5, inst++};
        // Planted through the tree, past the check.
        uint8_t e[ObjectIndexEntry::Size];
        ObjectIndexEntry::make(e, oid.classId, oid.instId, c.offset);
        ASSERT_EQ(f.file->objectTree().atPut(&f.user, e), 0);
        DbRecordAddress a{};
        EXPECT_EQ(f.file->objIndexGet(&f.user, oid, a), c.valid ? 0 : 3078);
        EXPECT_EQ(a.offset, c.offset);
        const std::string get = "Error in object BTree atGet, oid [5." +
                                std::to_string(oid.instId) +
                                "] has address=" + std::to_string(c.offset) +
                                " > eof=" + std::to_string(eof) + " in file: ";
        EXPECT_EQ(contains(log.text(), get), !c.valid) << log.text();

        // A remove takes the entry out even when its offset is bad.
        EXPECT_EQ(f.file->objIndexRemove(&f.user, oid, a), c.valid ? 0 : 3078);
        EXPECT_EQ(a.offset, c.offset);
        EXPECT_EQ(f.file->objIndexGet(&f.user, oid, a), 4);
        EXPECT_EQ(contains(log.text(), "Error in object BTree remove, oid [5." +
                                           std::to_string(oid.instId) + "] has address="),
                  !c.valid);

        // A put with a bad offset stores nothing.
        EXPECT_EQ(f.file->objIndexPut(&f.user, oid, at(c.offset)), c.valid ? 0 : 3078);
        EXPECT_EQ(f.file->objIndexGet(&f.user, oid, a), c.valid ? 0 : 4);
        EXPECT_EQ(contains(log.text(), "Error in object BTree atPut, oid [5." +
                                           std::to_string(oid.instId) + "] has address="),
                  !c.valid);
    }
    EXPECT_TRUE(contains(log.text(), std::string("in file: ") + f.file->name())) << log.text();
}

TEST(ObjectIndex, ListsInKeyOrderWithinTheLimit) {
    IndexedFileFixture f(Eof);
    ShortOidList list;
    uint8_t more = 9;
    list.entries = 77;
    EXPECT_EQ(f.file->objIndexGetList(&f.user, ShortDskObjectId{5, 0}, list, 86, more), 4)
        << "an empty index";
    EXPECT_EQ(unsigned(list.entries), 0u);
    EXPECT_EQ(more, 0);

    // Inserted out of order, with neighbours of other classes.
    for (uint32_t i = 100; i >= 1; --i)
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, i}, at(offsetOf(i))), 0);
    ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{4, 9}, at(500)), 0);
    ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{6, 1}, at(500)), 0);

    ASSERT_EQ(f.file->objIndexGetList(&f.user, ShortDskObjectId{5, 0}, list, 86, more), 0);
    ASSERT_EQ(unsigned(list.entries), 86u);
    EXPECT_EQ(more, 1);
    for (uint32_t i = 0; i < 86; ++i) {
        EXPECT_EQ(unsigned(list.keys[i].classId), 5u);
        EXPECT_EQ(unsigned(list.keys[i].instId), i + 1);
    }
    // Continuing from the key after the last one listed.
    ASSERT_EQ(f.file->objIndexGetList(&f.user, ShortDskObjectId{5, 87}, list, 86, more), 0);
    ASSERT_EQ(unsigned(list.entries), 15u);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(unsigned(list.keys[13].instId), 100u);
    EXPECT_EQ(unsigned(list.keys[14].classId), 6u);
    // Exactly the keys that remain: more stays 0; one fewer: more is 1.
    ASSERT_EQ(f.file->objIndexGetList(&f.user, ShortDskObjectId{5, 90}, list, 12, more), 0);
    EXPECT_EQ(unsigned(list.entries), 12u);
    EXPECT_EQ(more, 0);
    ASSERT_EQ(f.file->objIndexGetList(&f.user, ShortDskObjectId{5, 90}, list, 11, more), 0);
    EXPECT_EQ(unsigned(list.entries), 11u);
    EXPECT_EQ(more, 1);
}

// 0x0005 is persistent class 5, 0x4003 transient class 3, 0x8001 a
// persistent 0x8xxx class (number 0x4001), 0xA002 a goid class (code 2).
TEST(ObjectIndex, ClassIdsOrderByLifetimeCodeFirst) {
    IndexedFileFixture f(Eof);
    const uint16_t inserted[] = {0x4003, 0xA002, 0x0005, 0x8001, 0xC001, 0x9001};
    for (uint16_t c : inserted)
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{c, 1}, at(500)), 0);
    ShortOidList list;
    uint8_t more = 0;
    ASSERT_EQ(f.file->objIndexGetList(&f.user, ShortDskObjectId{0, 0}, list, 86, more), 0);
    const uint16_t expected[] = {0x0005, 0x8001, 0x4003, 0x9001, 0xA002, 0xC001};
    ASSERT_EQ(unsigned(list.entries), 6u);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(unsigned(list.keys[i].classId), unsigned(expected[i])) << i;
}

TEST(ObjectIndex, AtOrBeforeFindsTheGreatestKeyNotAbove) {
    IndexedFileFixture f(Eof);
    ShortDskObjectId found{};
    EXPECT_EQ(f.file->objIndexGetAtOrBefore(&f.user, ShortDskObjectId{5, 1}, found), 4);
    for (uint32_t i = 10; i <= 1000; i += 10)
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, i}, at(offsetOf(i))), 0);
    ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{7, 3}, at(500)), 0);
    struct Case {
        ShortDskObjectId in;
        int rc;
        ShortDskObjectId out;
    };
    const Case cases[] = {
        {{5, 0xFFFFFFFF}, 0, {5, 1000}}, // the highest instance of the class
        {{6, 0xFFFFFFFF}, 0, {5, 1000}}, // no class 6: the greatest below
        {{7, 0xFFFFFFFF}, 0, {7, 3}},
        {{5, 500}, 0, {5, 500}},
        {{5, 505}, 0, {5, 500}},
        {{5, 9}, 4, {0, 0}},
        {{4, 99}, 4, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in.classId) + "." + std::to_string(c.in.instId));
        found = ShortDskObjectId{};
        EXPECT_EQ(f.file->objIndexGetAtOrBefore(&f.user, c.in, found), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(unsigned(found.classId), unsigned(c.out.classId));
            EXPECT_EQ(unsigned(found.instId), unsigned(c.out.instId));
        }
    }
}

// 5000 entries of one class span far more than the 40 blocks of a round.
TEST(ObjectIndex, CountClassIsExactAcrossRounds) {
    IndexedFileFixture f(8u << 20);
    uint32_t count = 3;
    EXPECT_EQ(f.file->objIndexCountClass(&f.user, 7, count), 0) << "empty index";
    EXPECT_EQ(count, 3u);
    for (uint32_t i = 0; i < 5000; ++i)
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{7, i * 3}, at(offsetOf(i))), 0);
    for (uint32_t i = 0; i < 30; ++i) {
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, i}, at(500)), 0);
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{9, i}, at(500)), 0);
    }
    count = 0;
    ASSERT_EQ(f.file->objIndexCountClass(&f.user, 7, count), 0);
    EXPECT_EQ(count, 5000u);
    count = 10;
    ASSERT_EQ(f.file->objIndexCountClass(&f.user, 5, count), 0);
    EXPECT_EQ(count, 40u) << "the count is added to";
    count = 0;
    ASSERT_EQ(f.file->objIndexCountClass(&f.user, 8, count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(f.file->objIndexCountClass(&f.user, 10, count), 0);
    EXPECT_EQ(count, 0u);
}

// Another user inserts objects of other classes between the rounds of a
// count (the tree mutex is released between rounds): the count stays exact.
TEST(ObjectIndex, CountClassStaysExactWhileOthersInsert) {
    IndexedFileFixture f(32u << 20);
    for (uint32_t i = 0; i < 6000; ++i)
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{7, i * 2}, at(offsetOf(i))), 0);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        DbUser other("other", 2, 0);
        for (uint32_t i = 0; i < 20000; ++i) {
            // Classes 6 and 8 on both sides of class 7 split its blocks.
            if (f.file->objIndexPut(&other, ShortDskObjectId{uint16_t(6 + 2 * (i % 2)), i},
                                    at(500)) != 0)
                ++failures;
        }
        done = true;
    });
    // Counts run while the writer inserts (a bounded number of rounds: a
    // count holds the tree for a whole round, and the mutex is not fair).
    for (int round = 0; round < 5 || (!done.load() && round < 100); ++round) {
        uint32_t count = 0;
        const int rc = f.file->objIndexCountClass(&f.user, 7, count);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(count, 6000u) << round;
        if (rc != 0) break;
        std::this_thread::yield(); // the writer's turn
    }
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    uint32_t keys = 0, errors = 0;
    EXPECT_EQ(f.file->objIndexVerify(&f.user, nullptr, keys, errors), 0);
    EXPECT_EQ(errors, 0u);
}

TEST(ObjectIndexDeathTest, ListLimitsArePreconditions) {
    EXPECT_DEATH(
        {
            IndexedFileFixture f(Eof);
            ShortOidList list;
            uint8_t more = 0;
            f.file->objIndexGetList(&f.user, ShortDskObjectId{5, 0}, list, 87, more);
        },
        "");
    EXPECT_DEATH(
        {
            IndexedFileFixture f(Eof);
            OidKeyList list;
            uint8_t more = 0;
            f.file->subObjIndexGetList(&f.user, OidKey{}, list, 52, more);
        },
        "");
    const std::string text = kelptest::processLogText();
    EXPECT_TRUE(contains(text, "max <= MAX_SHORTOID_LIST_SIZE"));
    EXPECT_TRUE(contains(text, "max <= MAX_OID_KEY_LIST_SIZE"));
    EXPECT_TRUE(contains(text, "Precondition contract violated"));
}

OidKey sub(uint32_t inst, uint8_t subId, uint16_t parClass = 2112) {
    return OidKey{2304, inst, parClass, 1, subId};
}

TEST(SubObjectIndex, PutGetReplaceRemove) {
    IndexedFileFixture f(Eof);
    CapturedLog log(f.dir);
    for (uint32_t i = 1; i <= 200; ++i)
        for (uint8_t s = 1; s <= 3; ++s)
            ASSERT_EQ(f.file->subObjIndexPut(&f.user, sub(i, s), at(offsetOf(i) + s)), 0);
    EXPECT_EQ(f.file->subObjIndexPut(&f.user, sub(5, 2), at(600)), 3016);
    DbRecordAddress a{};
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, sub(5, 2), a), 0);
    EXPECT_EQ(a.fileNumber, IndexedFileFixture::FileNumber);
    EXPECT_EQ(a.offset, offsetOf(5) + 2);
    EXPECT_EQ(f.file->subObjIndexGet(&f.user, sub(5, 2, 2113), a), 4) << "the parent class is key";

    ASSERT_EQ(f.file->subObjIndexReplace(&f.user, sub(5, 2), at(7777)), 0);
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, sub(5, 2), a), 0);
    EXPECT_EQ(a.offset, 7777u);
    // A replace with a bad offset changes nothing; one of a missing key
    // answers 4 and logs nothing.
    const uint64_t eof = f.file->getEndOfFile();
    EXPECT_EQ(f.file->subObjIndexReplace(&f.user, sub(5, 2), at(eof + 1)), 3078);
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, sub(5, 2), a), 0);
    EXPECT_EQ(a.offset, 7777u);
    EXPECT_TRUE(contains(log.text(), "Error in Sub Object BTree replace, oid [2304.5.2112.1.2] "
                                     "has address=" +
                                         std::to_string(eof + 1) + " > eof=" + std::to_string(eof) +
                                         " in file: "))
        << log.text();
    const size_t before = log.text().size();
    EXPECT_EQ(f.file->subObjIndexReplace(&f.user, sub(999, 1), at(7777)), 4);
    EXPECT_EQ(log.text().size(), before);

    EXPECT_EQ(f.file->subObjIndexPut(&f.user, sub(300, 1), at(100)), 3078);
    EXPECT_TRUE(contains(log.text(), "Error in Sub Object BTree atPut"));
    EXPECT_EQ(f.file->subObjIndexGet(&f.user, sub(300, 1), a), 4);

    ASSERT_EQ(f.file->subObjIndexRemove(&f.user, sub(5, 2), a), 0);
    EXPECT_EQ(a.offset, 7777u);
    EXPECT_EQ(f.file->subObjIndexRemove(&f.user, sub(5, 2), a), 4);

    // Bad offsets found by get and remove.
    uint8_t e[SubObjectIndexEntry::Size];
    SubObjectIndexEntry::make(e, 2304, 400, 2112, 1, 1, 50);
    ASSERT_EQ(f.file->subObjectTree().atPut(&f.user, e), 0);
    EXPECT_EQ(f.file->subObjIndexGet(&f.user, sub(400, 1), a), 3078);
    EXPECT_TRUE(contains(log.text(), "Error in sub object BTree atGet, oid [2304.400.2112.1.1] "
                                     "has address=50 > eof="));
    EXPECT_EQ(f.file->subObjIndexRemove(&f.user, sub(400, 1), a), 3078);
    EXPECT_EQ(a.offset, 50u);
    EXPECT_TRUE(contains(log.text(), "Error in Sub Object BTree removeKey"));
    EXPECT_EQ(f.file->subObjIndexGet(&f.user, sub(400, 1), a), 4);
}

TEST(SubObjectIndex, ListsAndAtOrBefore) {
    IndexedFileFixture f(Eof);
    OidKeyList list;
    uint8_t more = 0;
    EXPECT_EQ(f.file->subObjIndexGetList(&f.user, OidKey{}, list, 51, more), 4);
    EXPECT_EQ(unsigned(list.entries), 0u);
    for (uint32_t i = 1; i <= 30; ++i)
        for (uint8_t s = 1; s <= 2; ++s)
            ASSERT_EQ(f.file->subObjIndexPut(&f.user, sub(i, s), at(offsetOf(i))), 0);
    ASSERT_EQ(f.file->subObjIndexGetList(&f.user, sub(1, 0), list, 51, more), 0);
    ASSERT_EQ(unsigned(list.entries), 51u);
    EXPECT_EQ(more, 1);
    for (uint32_t k = 0; k < 51; ++k) {
        EXPECT_EQ(unsigned(list.keys[k].instId), k / 2 + 1);
        EXPECT_EQ(unsigned(list.keys[k].subId), k % 2 + 1);
        EXPECT_EQ(unsigned(list.keys[k].parClassId), 2112u);
    }
    ASSERT_EQ(f.file->subObjIndexGetList(&f.user, sub(26, 2), list, 51, more), 0);
    EXPECT_EQ(unsigned(list.entries), 9u);
    EXPECT_EQ(more, 0);

    OidKey found{};
    ASSERT_EQ(f.file->subObjIndexGetAtOrBefore(&f.user, sub(10, 200), found), 0);
    EXPECT_EQ(unsigned(found.instId), 10u);
    EXPECT_EQ(unsigned(found.subId), 2u);
    ASSERT_EQ(f.file->subObjIndexGetAtOrBefore(&f.user, sub(10, 1), found), 0);
    EXPECT_EQ(unsigned(found.subId), 1u);
    EXPECT_EQ(f.file->subObjIndexGetAtOrBefore(&f.user, sub(1, 0), found), 4);
}

// Each successful key operation ends with one key-operation record of
// 4 + E bytes (flags 2) at the tree's root; failures journal nothing.
TEST(IndexJournal, KeyOperationsWriteOneRecordEachAndFailuresNone) {
    IndexedFileFixture f(Eof);
    f.journalled();
    ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, 1}, at(500)), 0);
    ASSERT_EQ(f.file->subObjIndexPut(&f.user, sub(1, 1), at(600)), 0);
    ASSERT_EQ(f.file->subObjIndexReplace(&f.user, sub(1, 1), at(700)), 0);
    DbRecordAddress a{};
    ASSERT_EQ(f.file->objIndexRemove(&f.user, ShortDskObjectId{5, 1}, a), 0);
    auto ops = f.journal.keyOps();
    ASSERT_EQ(ops.size(), 4u);
    const struct {
        uint8_t kind;
        uint32_t op;
        uint32_t length;
        uint64_t root;
    } expected[] = {{16, 1, 26, f.file->getIndexRoot(1)},
                    {17, 1, 30, f.file->getIndexRoot(2)},
                    {17, 3, 30, f.file->getIndexRoot(2)},
                    {16, 2, 26, f.file->getIndexRoot(1)}};
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ops[i].kind, expected[i].kind);
        EXPECT_EQ(ops[i].flags, 2);
        ASSERT_EQ(ops[i].body.size(), expected[i].length);
        EXPECT_EQ(le::getU32(ops[i].body.data()), expected[i].op);
        EXPECT_EQ(ops[i].address.fileNumber, IndexedFileFixture::FileNumber);
        EXPECT_EQ(ops[i].address.offset, expected[i].root);
    }
    // The replace journals the entry as it was.
    EXPECT_EQ(le::getU64(ops[2].body.data() + 4 + SubObjectIndexEntry::DataOffset), 600u);

    const size_t before = f.journal.records.size();
    EXPECT_EQ(f.file->subObjIndexPut(&f.user, sub(1, 1), at(600)), 3016);
    EXPECT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, 2}, at(f.file->getEndOfFile() + 1)),
              3078);
    EXPECT_EQ(f.file->subObjIndexReplace(&f.user, sub(9, 9), at(600)), 4);
    EXPECT_EQ(f.file->objIndexRemove(&f.user, ShortDskObjectId{5, 1}, a), 4);
    EXPECT_EQ(f.journal.records.size(), before);

    // Not journalled while the user's audit flag is off.
    f.user.setFlag(DbUser::Audit, false);
    ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, 3}, at(500)), 0);
    EXPECT_EQ(f.journal.records.size(), before);
}

// The trees bind again to the new cache after a reopen, with the file's
// roots and the mutex names of file 42.
TEST(ObjectIndex, ReopenedFileFindsItsEntries) {
    IndexedFileFixture f(Eof);
    for (uint32_t i = 1; i <= 1000; ++i) {
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, i}, at(offsetOf(i))), 0);
        ASSERT_EQ(f.file->subObjIndexPut(&f.user, sub(i, 1), at(offsetOf(i))), 0);
    }
    f.reopen();
    DbRecordAddress a{};
    for (uint32_t i = 1; i <= 1000; ++i) {
        ASSERT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{5, i}, a), 0);
        EXPECT_EQ(a.offset, offsetOf(i));
        ASSERT_EQ(f.file->subObjIndexGet(&f.user, sub(i, 1), a), 0);
    }
    EXPECT_STREQ(f.file->objectTree().mutexName(), "Obj BTree_042");
    EXPECT_STREQ(f.file->subObjectTree().mutexName(), "SObj BTree_042");
    EXPECT_STREQ(f.file->freeSpaceTree().mutexName(), "FS BTree_042");
    uint32_t keys = 0, errors = 0;
    EXPECT_EQ(f.file->subObjIndexVerify(&f.user, nullptr, keys, errors), 0);
    EXPECT_EQ(keys, 1000u);
    // Without a cache the typed operations refuse.
    f.close();
    EXPECT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{5, 1}, a), 3002);
}

} // namespace
