// The typed operations of a file's free-space index on a real file through
// its page cache: key order and text form, the extent check and its log
// line, duplicates, list limits and continuation, the empty index, the split
// of a full block at the load factor, and the key-operation records.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "index/free_space_index.h"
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

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::pair<uint32_t, uint64_t>> listed(const FreeSpaceKeyList& list) {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (uint32_t i = 0; i < list.entries; ++i)
        out.emplace_back(uint32_t(list.keys[i].length), uint64_t(list.keys[i].offset));
    return out;
}

TEST(FreeSpaceIndex, KeysOrderByLengthThenOffset) {
    using Keys = std::vector<std::pair<uint32_t, uint64_t>>;
    Keys keys{{100, 5000}, {120, 10000}, {100, 3000}};
    std::sort(keys.begin(), keys.end());
    do {
        IndexedFileFixture f(Eof);
        for (auto& [length, offset] : keys)
            ASSERT_EQ(f.file->freeSpaceIndexPut(&f.user, FreeSpaceKey{length, offset}), 0);
        FreeSpaceKeyList list;
        uint8_t more = 9;
        ASSERT_EQ(f.file->freeSpaceIndexGetList(&f.user, FreeSpaceKey{100, 0}, list, 43, more), 0);
        EXPECT_EQ(listed(list), (Keys{{100, 3000}, {100, 5000}, {120, 10000}}));
        EXPECT_EQ(more, 0);
        // The first key not below (101, 0): the smallest length above 100.
        ASSERT_EQ(f.file->freeSpaceIndexGetList(&f.user, FreeSpaceKey{101, 0}, list, 43, more), 0);
        EXPECT_EQ(listed(list), (Keys{{120, 10000}}));
        ASSERT_EQ(f.file->freeSpaceIndexGetList(&f.user, FreeSpaceKey{100, 3001}, list, 1, more),
                  0);
        EXPECT_EQ(listed(list), (Keys{{100, 5000}}));
        EXPECT_EQ(more, 1);
    } while (std::next_permutation(keys.begin(), keys.end()));
}

TEST(FreeSpaceIndex, KeyTextForm) {
    char text[64];
    formatFreeSpaceKey(FreeSpaceKey{2048, 4096}, text, sizeof text);
    EXPECT_STREQ(text, "[2048,4096]");
    formatFreeSpaceKey(FreeSpaceKey{0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull}, text, sizeof text);
    EXPECT_STREQ(text, "[4294967295,18446744073709551615]");
}

// The extent must start at 119 or later and end at or before the end of
// file; the same line for get, put and remove, and put and remove leave the
// tree untouched.
TEST(FreeSpaceIndex, ExtentCheckLogsAndAnswers3078) {
    IndexedFileFixture f(Eof);
    CapturedLog log(f.dir);
    // The root block exists before the end of file is taken.
    ASSERT_EQ(f.file->freeSpaceIndexPut(&f.user, FreeSpaceKey{64, 1000}), 0);
    const uint64_t eof = f.file->getEndOfFile();
    struct Case {
        uint32_t length;
        uint64_t offset;
        bool valid;
    };
    const Case cases[] = {
        {64, 118, false},         {64, 119, true},
        {64, eof - 64, true},     {65, eof - 64, false},
        {1, eof, false},          {0, eof, true},
        {0xFFFFFFFF, 200, false}, {16, 0xFFFFFFFFFFFFFFF0ull, false}, // offset + length wraps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "@" + std::to_string(c.offset));
        const FreeSpaceKey key{c.length, c.offset};
        const std::string line =
            "Error in Free Space BTree atGet, allocated file offset:" + std::to_string(c.offset) +
            ", size=" + std::to_string(c.length) + " > end-of-file=" + std::to_string(eof) +
            " in file: " + f.file->name();
        EXPECT_EQ(f.file->freeSpaceIndexPut(&f.user, key), c.valid ? 0 : 3078);
        EXPECT_EQ(contains(log.text(), line), !c.valid) << log.text();
        // A get checks only an extent it found.
        DbRecordAddress a{};
        EXPECT_EQ(f.file->freeSpaceIndexGet(&f.user, key, a), c.valid ? 0 : 4);
        if (c.valid) {
            EXPECT_EQ(a.fileNumber, IndexedFileFixture::FileNumber);
            EXPECT_EQ(a.offset, c.offset);
        }
        if (!c.valid) {
            // Planted past the check: get finds it and still refuses it,
            // remove refuses before touching the tree.
            uint8_t e[FreeSpaceIndexEntry::Size];
            FreeSpaceIndexEntry::make(e, c.length, c.offset);
            ASSERT_EQ(f.file->freeSpaceTree().atPut(&f.user, e), 0);
            EXPECT_EQ(f.file->freeSpaceIndexGet(&f.user, key, a), 3078);
            EXPECT_EQ(f.file->freeSpaceIndexRemove(&f.user, key, a), 3078);
            EXPECT_EQ(f.file->freeSpaceTree().atGet(&f.user, e), 0) << "still in the tree";
            ASSERT_EQ(f.file->freeSpaceTree().removeKey(&f.user, e), 0);
        } else {
            a = DbRecordAddress{};
            EXPECT_EQ(f.file->freeSpaceIndexRemove(&f.user, key, a), 0);
            EXPECT_EQ(a.offset, c.offset);
            EXPECT_EQ(f.file->freeSpaceIndexRemove(&f.user, key, a), 4);
        }
    }
}

TEST(FreeSpaceIndex, DuplicateKeyAnswers3016AndJournalsNothing) {
    IndexedFileFixture f(Eof);
    f.journalled();
    ASSERT_EQ(f.file->freeSpaceIndexPut(&f.user, FreeSpaceKey{256, 4096}), 0);
    auto ops = f.journal.keyOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, 19);
    EXPECT_EQ(ops[0].flags, 2);
    ASSERT_EQ(ops[0].body.size(), 24u) << "u32 operation and one entry";
    EXPECT_EQ(le::getU32(ops[0].body.data()), 1u);
    EXPECT_EQ(le::getU32(ops[0].body.data() + 4), 256u);
    EXPECT_EQ(le::getU64(ops[0].body.data() + 8), 4096u);
    EXPECT_EQ(ops[0].address.offset, f.file->getIndexRoot(0));

    const size_t before = f.journal.records.size();
    EXPECT_EQ(f.file->freeSpaceIndexPut(&f.user, FreeSpaceKey{256, 4096}), 3016);
    EXPECT_EQ(f.journal.records.size(), before);
    // Same length elsewhere, same offset with another length: new keys.
    EXPECT_EQ(f.file->freeSpaceIndexPut(&f.user, FreeSpaceKey{256, 8192}), 0);
    EXPECT_EQ(f.file->freeSpaceIndexPut(&f.user, FreeSpaceKey{128, 4096}), 0);

    DbRecordAddress a{};
    ASSERT_EQ(f.file->freeSpaceIndexRemove(&f.user, FreeSpaceKey{256, 4096}, a), 0);
    ops = f.journal.keyOps();
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(le::getU32(ops[3].body.data()), 2u) << "remove";
    EXPECT_EQ(le::getU64(ops[3].body.data() + 8), 4096u);
}

TEST(FreeSpaceIndex, ListsStopAt43AndContinueFromTheLastKey) {
    for (uint32_t total : {43u, 44u, 130u}) {
        SCOPED_TRACE(total);
        IndexedFileFixture f(Eof);
        std::vector<std::pair<uint32_t, uint64_t>> keys;
        std::mt19937 rng(total);
        for (uint32_t i = 0; i < total; ++i)
            keys.emplace_back(32 + 16 * (rng() % 5), 1000 + 200 * uint64_t(i));
        for (auto& [length, offset] : keys)
            ASSERT_EQ(f.file->freeSpaceIndexPut(&f.user, FreeSpaceKey{length, offset}), 0);
        std::sort(keys.begin(), keys.end());

        std::vector<std::pair<uint32_t, uint64_t>> all;
        FreeSpaceKey start{0, 0};
        FreeSpaceKeyList list;
        uint8_t more = 1;
        int rounds = 0;
        while (more == 1) {
            ASSERT_EQ(f.file->freeSpaceIndexGetList(&f.user, start, list, MAX_FS_KEYS, more), 0);
            ASSERT_LE(uint32_t(list.entries), MAX_FS_KEYS);
            EXPECT_EQ(uint32_t(list.entries) == MAX_FS_KEYS, more == 1 || all.size() + 43 == total);
            auto part = listed(list);
            all.insert(all.end(), part.begin(), part.end());
            // The caller continues from the last key with its offset + 1.
            start = FreeSpaceKey{part.back().first, part.back().second + 1};
            ++rounds;
        }
        EXPECT_EQ(all, keys);
        EXPECT_EQ(rounds, int((total + 42) / 43));
    }
}

TEST(FreeSpaceIndex, EmptyIndexAnswersNotFound) {
    IndexedFileFixture f(Eof);
    EXPECT_EQ(f.file->getIndexRoot(0), 0u);
    DbRecordAddress a{};
    EXPECT_EQ(f.file->freeSpaceIndexGet(&f.user, FreeSpaceKey{64, 1000}, a), 4);
    EXPECT_EQ(f.file->freeSpaceIndexRemove(&f.user, FreeSpaceKey{64, 1000}, a), 4);
    FreeSpaceKeyList list;
    list.entries = 5;
    uint8_t more = 1;
    EXPECT_EQ(f.file->freeSpaceIndexGetList(&f.user, FreeSpaceKey{0, 0}, list, 43, more), 4);
    EXPECT_EQ(uint32_t(list.entries), 0u);
    EXPECT_EQ(more, 0);
    uint32_t keys = 9, errors = 9;
    EXPECT_EQ(f.file->freeSpaceIndexVerify(&f.user, nullptr, keys, errors), 0);
    EXPECT_EQ(keys, 0u);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(f.file->getIndexRoot(0), 0u) << "nothing created";
}

// maxEntries() is 100 for 2048-byte blocks; the 100th key splits the root
// at the load factor: 95 stay (moved one level down), one is promoted, 4
// move to the new right sibling; the root keeps its address.
TEST(FreeSpaceIndex, HundredthKeySplitsAtTheLoadFactor) {
    IndexedFileFixture f(Eof);
    EXPECT_EQ(f.file->freeSpaceTree().entrySize(), 20u);
    for (uint32_t i = 0; i < 99; ++i)
        ASSERT_EQ(f.file->freeSpaceIndexPut(&f.user, FreeSpaceKey{64, 1000 + 64 * uint64_t(i)}), 0);
    const uint64_t root = f.file->getIndexRoot(0);
    ASSERT_NE(root, 0u);
    EXPECT_EQ(f.file->freeSpaceTree().maxEntries(), 100u);
    {
        auto image = f.block(root, 19);
        EXPECT_EQ(IndexBlock(image.data()).entries(), 99);
    }
    ASSERT_EQ(f.file->freeSpaceIndexPut(&f.user, FreeSpaceKey{64, 1000 + 64 * 99}), 0);
    EXPECT_EQ(f.file->getIndexRoot(0), root);
    auto rootImage = f.block(root, 19);
    IndexBlock r(rootImage.data());
    ASSERT_EQ(r.entries(), 1);
    const uint8_t* separator = r.entry(0, 20);
    EXPECT_EQ(le::getU64(separator + 4), 1000u + 64 * 95);
    auto left = f.block(r.leftBlock(), 19);
    auto right = f.block(entryChild(separator, 20), 19);
    EXPECT_EQ(IndexBlock(left.data()).entries(), 95);
    EXPECT_EQ(IndexBlock(right.data()).entries(), 4);
    uint32_t keys = 0, errors = 0;
    EXPECT_EQ(f.file->freeSpaceIndexVerify(&f.user, nullptr, keys, errors), 0);
    EXPECT_EQ(keys, 100u);
    EXPECT_EQ(errors, 0u);
}

TEST(FreeSpaceIndexDeathTest, ListOfMoreThan43KeysIsAPrecondition) {
    EXPECT_DEATH(
        {
            IndexedFileFixture f(Eof);
            FreeSpaceKeyList list;
            uint8_t more = 0;
            f.file->freeSpaceIndexGetList(&f.user, FreeSpaceKey{0, 0}, list, 44, more);
        },
        "");
    const std::string text = kelptest::processLogText();
    EXPECT_TRUE(contains(text, "max <= MAX_FS_KEYS"));
}

} // namespace
