// Index diagnostics: the entry texts of every index kind, the block dump and
// its lines of ten keys, the key-order check of a block, the block accessors
// of file checking, and the dump that verification writes for a block with
// keys out of order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "index/index_diagnostics.h"
#include "index/object_index.h"
#include "journal/journal_records.h"
#include "kelp_test_ini.h"
#include "tests/support/index_test_fixture.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using indextest::Bytes;
using indextest::CapturedLog;
using indextest::IndexedFileFixture;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An index block of 2048 bytes holding the given entries.
Bytes blockOf(uint8_t kind, const std::vector<Bytes>& entries, uint64_t leftBlock = 0,
              KomLSN lsn = KomLSN()) {
    Bytes b(2048, 0);
    b[0] = kind;
    le::putU32(b.data() + 1, 2048);
    IndexBlock block(b.data());
    block.setEntries(int16_t(entries.size()));
    block.setLeftBlockField(leftBlock);
    block.setBlockLSN(lsn);
    for (size_t i = 0; i < entries.size(); ++i)
        std::copy(entries[i].begin(), entries[i].end(),
                  block.entry(uint32_t(i), entries[i].size()));
    return b;
}

Bytes object(uint16_t cls, uint32_t inst, uint64_t offset = 500, uint64_t child = 0) {
    Bytes e(ObjectIndexEntry::Size);
    ObjectIndexEntry::make(e.data(), cls, inst, offset);
    setEntryChild(e.data(), ObjectIndexEntry::Size, child);
    return e;
}

Bytes subObject(uint32_t inst, uint8_t subId, uint64_t offset = 600) {
    Bytes e(SubObjectIndexEntry::Size);
    SubObjectIndexEntry::make(e.data(), 2304, inst, 2112, 1, subId, offset);
    return e;
}

std::string keyText(uint32_t kind, const Bytes& e) {
    std::ostringstream s;
    EXPECT_TRUE(writeIndexKeyText(kind, e.data(), s));
    return s.str();
}

std::string fullText(uint32_t kind, const Bytes& e) {
    std::ostringstream s;
    EXPECT_TRUE(writeIndexEntryText(kind, e.data(), s));
    return s.str();
}

TEST(IndexDiagnostics, EntryTextsOfEveryKind) {
    Bytes freeSpace(20);
    FreeSpaceIndexEntry::make(freeSpace.data(), 2048, 4096);
    setEntryChild(freeSpace.data(), 20, 77);

    Bytes lock(36, 0);
    le::putOidKey(lock.data(), OidKey{2112, 7, 0, 0, 0});
    le::putOidKey(lock.data() + 10, OidKey{5, 3, 0, 0, 0});
    le::putU64(lock.data() + 20, 11);
    le::putU64(lock.data() + 28, 12);

    Bytes state(42, 0);
    le::putDskObjectId(state.data(), DskObjectId{2112, 7, 0, 0, 0, 5});
    le::putU32(state.data() + 14, uint32_t(-3));
    le::putU32(state.data() + 18, 0xBEEF);
    le::putU32(state.data() + 22, 9);
    le::putU64(state.data() + 26, 123456789012ull);
    le::putU64(state.data() + 34, 4096);

    struct Case {
        uint32_t kind;
        Bytes entry;
        std::string key;
        std::string full;
    };
    const Case cases[] = {
        {16, object(2112, 7, 500, 8192), "[2112.7]", "[2112.7](500)(8192)"},
        {17, subObject(12, 3), "[2304.12.2112.1.3]", "[2304.12.2112.1.3](600)(0)"},
        {19, freeSpace, "[2048,4096]", "[2048,4096](4096)(77)"},
        {20, lock, "[2112.7][5.3]", "[2112.7][5.3](11)(12)"},
        {21, state, "[2112.7:5]", "[2112.7:5](-3, 0xbeef, 9, 123456789012)(4096)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(indexKindEntrySize(c.kind), c.entry.size());
        EXPECT_EQ(keyText(c.kind, c.entry), c.key);
        EXPECT_EQ(fullText(c.kind, c.entry), c.full);
    }
    std::ostringstream none;
    EXPECT_FALSE(writeIndexEntryText(18, freeSpace.data(), none));
    EXPECT_FALSE(writeIndexKeyText(193, freeSpace.data(), none));
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(indexKindEntrySize(18), 0u);
}

TEST(IndexDiagnostics, BlockDumpWritesLinesOfTenKeys) {
    kelptest::TempDir dir;
    struct Case {
        uint32_t entries;
        std::vector<size_t> keysPerLine;
    };
    const Case cases[] = {{25, {10, 10, 5}}, {0, {}}, {10, {10}}, {11, {10, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        CapturedLog log(dir, ("dump" + std::to_string(c.entries) + ".log").c_str());
        std::vector<Bytes> entries;
        for (uint32_t i = 0; i < c.entries; ++i)
            entries.push_back(object(5, i + 1));
        Bytes b = blockOf(16, entries, 4096, KomLSN(3, 640));
        EXPECT_EQ(dumpIndexBlock(16, b.data(), log.log()), 0);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1 + c.keysPerLine.size());
        EXPECT_EQ(lines[0],
                  "entries=" + std::to_string(c.entries) + ", left block=4096, audit lsn=(3, 640)");
        uint32_t next = 1;
        for (size_t l = 0; l < c.keysPerLine.size(); ++l) {
            std::string expected;
            for (size_t k = 0; k < c.keysPerLine[l]; ++k)
                expected += "[5." + std::to_string(next++) + "]";
            EXPECT_EQ(lines[1 + l], expected);
        }
    }
}

// A damaged entry count is not trusted beyond what the block's length holds.
TEST(IndexDiagnostics, BlockDumpOfADamagedCountStaysInsideTheBlock) {
    kelptest::TempDir dir;
    CapturedLog log(dir);
    Bytes b = blockOf(19, {});
    IndexBlock(b.data()).setEntries(30000);
    EXPECT_EQ(dumpIndexBlock(19, b.data(), log.log()), 0);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u + 10u) << "100 entries fit";
    EXPECT_EQ(lines[0], "entries=30000, left block=0, audit lsn=(0, 0)");
    IndexBlock(b.data()).setEntries(-5);
    CapturedLog negative(dir, "negative.log");
    EXPECT_EQ(dumpIndexBlock(19, b.data(), negative.log()), 0);
    EXPECT_EQ(negative.lines().size(), 1u);
}

TEST(IndexDiagnostics, KeyOrderCheckCountsEntriesNotAboveTheOneBefore) {
    kelptest::TempDir dir;
    CapturedLog log(dir);
    Bytes b = blockOf(16, {object(1, 5), object(1, 3), object(1, 4)});
    EXPECT_EQ(checkIndexBlockKeys(16, b.data()), 1u);
    EXPECT_EQ(objIndexBlockCheck(b.data()), 1u);
    EXPECT_TRUE(contains(log.text(), "*** key out of sequence at entry 1, value: [1.3]"));
    EXPECT_FALSE(contains(log.text(), "at entry 2"));

    CapturedLog zero(dir, "zero.log");
    Bytes z = blockOf(16, {object(0, 0), object(0, 1), object(0, 1)});
    EXPECT_EQ(checkIndexBlockKeys(16, z.data()), 2u) << "the all-zero key and the duplicate";
    EXPECT_TRUE(contains(zero.text(), "*** key out of sequence at entry 0, value: [0.0]"));
    EXPECT_TRUE(contains(zero.text(), "*** key out of sequence at entry 2, value: [0.1]"));

    Bytes s = blockOf(17, {subObject(1, 1), subObject(1, 2), subObject(2, 1), subObject(1, 9)});
    EXPECT_EQ(subObjIndexBlockCheck(s.data()), 1u);
    Bytes ordered = blockOf(17, {subObject(1, 1), subObject(1, 2), subObject(2, 1)});
    EXPECT_EQ(subObjIndexBlockCheck(ordered.data()), 0u);
}

TEST(IndexDiagnostics, BlockAccessorsReadEntriesAndOffsets) {
    Bytes b = blockOf(16, {object(5, 1, 700), object(5, 2, 900)});
    EXPECT_EQ(objIndexBlockEntries(b.data()), 2);
    ShortDskObjectId oid{};
    uint64_t offset = 0;
    EXPECT_EQ(objIndexBlockEntryAt(b.data(), 1, oid, offset), 900u);
    EXPECT_EQ(offset, 900u);
    EXPECT_EQ(unsigned(oid.classId), 5u);
    EXPECT_EQ(unsigned(oid.instId), 2u);

    Bytes s = blockOf(17, {subObject(4, 7, 1234)});
    EXPECT_EQ(subObjIndexBlockEntries(s.data()), 1);
    OidKey key{};
    EXPECT_EQ(subObjIndexBlockEntryAt(s.data(), 0, key, offset), 1234u);
    EXPECT_EQ(unsigned(key.instId), 4u);
    EXPECT_EQ(unsigned(key.parClassId), 2112u);
    EXPECT_EQ(unsigned(key.subId), 7u);

    kelptest::TempDir dir;
    CapturedLog log(dir);
    objIndexBlockDump(b.data());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[5.1][5.2]");
}

TEST(IndexDiagnosticsDeathTest, EntryBeyondTheCountIsAPrecondition) {
    Bytes b = blockOf(16, {object(5, 1)});
    ShortDskObjectId oid{};
    uint64_t offset = 0;
    EXPECT_DEATH(objIndexBlockEntryAt(b.data(), 1, oid, offset), "");
}

// Verification of a file's object index with two keys swapped in a leaf:
// one error, the line naming the block, and the block's dump after it.
TEST(IndexDiagnostics, VerifyDumpsABlockWithKeysOutOfOrder) {
    IndexedFileFixture f;
    for (uint32_t i = 1; i <= 1000; ++i)
        ASSERT_EQ(f.file->objIndexPut(&f.user, ShortDskObjectId{5, i},
                                      DbRecordAddress{IndexedFileFixture::FileNumber, 500}),
                  0);
    const uint64_t leaf = IndexBlock(f.block(f.file->getIndexRoot(1), 16).data()).leftBlock();
    ASSERT_NE(leaf, 0u);
    void* image = nullptr;
    ASSERT_EQ(f.cache->getRecordForUpdate(16, DbRecordAddress{IndexedFileFixture::FileNumber, leaf},
                                          2048, image),
              0);
    IndexBlock b(static_cast<uint8_t*>(image));
    const uint32_t E = ObjectIndexEntry::Size;
    Bytes third(b.entry(3, E), b.entry(3, E) + E);
    std::copy(b.entry(4, E), b.entry(4, E) + E, b.entry(3, E));
    std::copy(third.begin(), third.end(), b.entry(4, E));
    const int entries = b.entries();
    f.cache->unpinModified(image);

    CapturedLog log(f.dir);
    uint32_t keys = 0, errors = 0;
    ASSERT_EQ(f.file->objIndexVerify(&f.user, nullptr, keys, errors), 0);
    EXPECT_EQ(keys, 1000u);
    EXPECT_EQ(errors, 1u);
    const std::string text = log.text();
    const size_t outOfOrder = text.find("*** key out of sequence at offset " +
                                        std::to_string(leaf) + ", entry 4, value: [5.4]");
    ASSERT_NE(outOfOrder, std::string::npos) << text;
    const size_t dump = text.find("entries=" + std::to_string(entries) + ", left block=0");
    ASSERT_NE(dump, std::string::npos) << text;
    EXPECT_GT(dump, outOfOrder);
    EXPECT_TRUE(contains(text, "[5.1][5.2][5.3][5.5][5.4][5.6]")) << text;
    EXPECT_EQ(text.find("entries=", dump + 1), std::string::npos) << "one block dumped";

    // The trees of an undamaged index give no dump.
    CapturedLog clean(f.dir, "clean.log");
    ASSERT_EQ(f.file->subObjIndexVerify(&f.user, nullptr, keys, errors), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_FALSE(contains(clean.text(), "entries="));
}

} // namespace
