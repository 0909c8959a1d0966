// Database object records: the checksum, the trailer stamps and their
// verification, identifier and edition positions, type names and the record
// type of an identifier.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "files/db_record.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;

using kelptest::processLogText;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A framed record of the type with a closing tag and a patterned body.
std::vector<uint8_t> makeRecord(uint8_t type, uint32_t length, uint8_t seed = 7) {
    std::vector<uint8_t> r(length);
    for (uint32_t i = 0; i < length; ++i)
        r[i] = uint8_t(seed + i * 13);
    setRecordTag(r.data(), type, length);
    setClosingTag(r.data());
    return r;
}

TEST(DbRecordTest, ChecksumXorsWordsThenTheRemainingBytesIntoTheLowByte) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t expected;
    };
    // Values worked out independently of the code under test.
    const Case cases[] = {
        {{}, 0x34691278},
        {{1, 2, 3, 4}, 0x306a1079},
        {{1, 2, 3, 4, 5, 6}, 0x306a107a},
        {{0xff, 0xff, 0xff}, 0x34691287},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0x386d1674},
        {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0xff}, 0xf42952c7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(computeImageChecksum(c.bytes.data(), uint32_t(c.bytes.size())), c.expected)
            << c.bytes.size() << " bytes";
    // A record of length 5 has nothing before its trailer: the seed.
    uint8_t five[5];
    EXPECT_EQ(computeImageChecksum(five, 0), ChecksumSeed);
}

TEST(DbRecordTest, StampedTrailerVerifiesAndAnyChangeIsCaught) {
    for (uint32_t length : {10u, 11u, 48u, 101u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> r = makeRecord(uint8_t(DbRecordType::Object), length);
        setRecordChecksum(r.data());
        EXPECT_EQ(r[length - 5], ChecksumMarker);
        EXPECT_EQ(le::getU32(&r[length - 4]), computeImageChecksum(r.data(), length - 5));
        EXPECT_EQ(verifyImageChecksum(r.data()), 0);
        EXPECT_TRUE(hasConsistentTrailer(r.data()));
        // Every byte before the trailer takes part.
        for (uint32_t at = 5; at < length - 5; ++at) {
            std::vector<uint8_t> bad = r;
            bad[at] ^= 0x40;
            EXPECT_EQ(verifyImageChecksum(bad.data()), 3114) << "byte " << at;
        }
    }
}

TEST(DbRecordTest, VerificationFailuresAreLoggedWithTypeAndIdentifier) {
    std::vector<uint8_t> r = makeRecord(uint8_t(DbRecordType::Object), 60);
    DskObjectId oid{2112, 7, 0, 0, 0, 3};
    std::memcpy(&r[recoff::ObjectOid], &oid, sizeof oid);
    setRecordChecksum(r.data());
    uint32_t stored = le::getU32(&r[56]);
    r[45] ^= 1;
    uint32_t computed = computeImageChecksum(r.data(), 55);
    EXPECT_EQ(verifyImageChecksum(r.data()), 3114);
    char line[200];
    std::snprintf(line, sizeof line,
                  "*** Checksum error in Object image [2112.7:3]: stored crc=0x%08x, computed "
                  "crc=0x%08x ***",
                  stored, computed);
    EXPECT_EQ(countOf(processLogText(), line), 1u) << line;

    // No checksum trailer: an index block with a closing tag (no identifier).
    std::vector<uint8_t> block = makeRecord(uint8_t(DbRecordType::FreeSpaceIndexBlock), 64);
    EXPECT_EQ(verifyImageChecksum(block.data()), 3114);
    EXPECT_NE(processLogText().find("*** Invalid or missing checksum in FreeSpace index block "
                                    "image ***"),
              std::string::npos);
}

TEST(DbRecordTest, DeletedFormKeepsBodyAndIdentifier) {
    std::vector<uint8_t> r = makeRecord(uint8_t(DbRecordType::Object), 80);
    DskObjectId oid{2200, 99, 0, 0, 0, 4};
    std::memcpy(&r[recoff::ObjectOid], &oid, sizeof oid);
    setRecordChecksum(r.data());
    std::vector<uint8_t> body(r.begin() + 5, r.begin() + 75);

    r[0] = deletedFormOf(r[0]);
    setRecordChecksum(r.data());
    EXPECT_EQ(r[0], 209);
    EXPECT_TRUE(isDeletedForm(r[0]));
    EXPECT_EQ(liveFormOf(r[0]), uint8_t(DbRecordType::Object));
    EXPECT_EQ(verifyImageChecksum(r.data()), 0);
    EXPECT_EQ(getRecordOid(r.data()), 25u);
    DskObjectId found = getRecordObjectId(r.data());
    EXPECT_EQ(std::memcmp(&found, &oid, sizeof oid), 0);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 5, r.begin() + 75), body);
}

TEST(DbRecordTest, TrailerConsistency) {
    struct Case {
        const char* what;
        uint8_t type;
        uint8_t closingType;
        int lengthDelta;
        bool consistent;
    };
    const Case cases[] = {
        {"closing tag", 1, 1, 0, true},
        {"other closing type", 1, 2, 0, false},
        {"other closing length", 1, 1, 1, false},
        {"deleted form closed by its live type", 209, 1, 0, true},
        {"deleted form closed by itself", 209, 209, 0, true},
        {"deleted form closed by another type", 209, 2, 0, false},
        {"free space", 193, 193, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = makeRecord(c.type, 40);
        r[35] = c.closingType;
        le::putU32(&r[36], uint32_t(40 + c.lengthDelta));
        EXPECT_EQ(hasConsistentTrailer(r.data()), c.consistent) << c.what;
    }
    std::vector<uint8_t> r = makeRecord(1, 40);
    setRecordChecksum(r.data());
    EXPECT_TRUE(hasConsistentTrailer(r.data()));
}

TEST(DbRecordTest, IdentifierAndEditionPositionsByType) {
    struct Case {
        uint8_t type;
        uint32_t oid;
        uint32_t edition;
    };
    const Case cases[] = {
        {1, 25, 35},   {209, 25, 35}, {2, 19, 29},   {210, 19, 29}, {3, 13, 23},
        {211, 13, 23}, {4, 11, 21},   {212, 11, 21}, {5, 7, 17},    {213, 7, 17},
        {16, 13, 23},  {19, 13, 23},  {192, 13, 23}, {0, 13, 23},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = makeRecord(c.type, 40);
        EXPECT_EQ(getRecordOid(r.data()), c.oid) << int(c.type);
        EXPECT_EQ(getRecordEditionOffset(c.type), c.edition) << int(c.type);
        // The edition follows the 10-byte key.
        EXPECT_EQ(c.edition, c.oid + 10) << int(c.type);
    }
    RecordImageMap map{};
    const std::pair<uint8_t, RecordImageMap> maps[] = {
        {1, {9, 5}}, {2, {27, 17}}, {4, {23, 5}}, {5, {27, 5}}, {213, {27, 5}}};
    for (const auto& [type, expected] : maps) {
        ASSERT_TRUE(recordImageMap(type, map)) << int(type);
        EXPECT_EQ(map.bufferOffset, expected.bufferOffset) << int(type);
        EXPECT_EQ(map.recordOffset, expected.recordOffset) << int(type);
    }
    EXPECT_FALSE(recordImageMap(3, map));
    EXPECT_FALSE(recordImageMap(16, map));
}

TEST(DbRecordTest, TypeNames) {
    const std::pair<int, const char*> cases[] = {
        {1, "Object"},
        {2, "Blob"},
        {3, "Blob segment"},
        {4, "Collection header"},
        {5, "Collection block"},
        {16, "Object index block"},
        {17, "Subobject index block"},
        {18, "Version index block"},
        {19, "FreeSpace index block"},
        {20, "Lock index block"},
        {21, "ObjectState index block"},
        {192, "Avail object space"},
        {193, "Avail index space"},
        {209, "Deleted Object"},
        {210, "Deleted Blob"},
        {211, "Deleted Blob segment"},
        {212, "Deleted Collection header"},
        {213, "Deleted Collection block"},
        {255, "invalid type: 0xFF"},
        {0, "invalid type: 0x00"},
        {0x20, "invalid type: 0x20"},
        {22, "invalid type: 0x16"},
    };
    for (const auto& [type, name] : cases)
        EXPECT_STREQ(recordTypeName(uint8_t(type)), name);
}

TEST(DbRecordTest, RecordTypeOfAnIdentifier) {
    struct Case {
        DskObjectId oid;
        DbRecordType type;
    };
    const Case cases[] = {
        {{2112, 7, 0, 0, 0, 1}, DbRecordType::Object},
        // A parent class identifier whose class number is 0 counts as none.
        {{2112, 7, 0x4000, 0, 0, 1}, DbRecordType::Object},
        {{0, 7, 2112, 0, 1, 1}, DbRecordType::Blob},
        {{2300, 7, 2112, 1, 1, 1}, DbRecordType::CollectionHeader},
        {{2300, 7, 2112, 0, 1, 1}, DbRecordType::CollectionBlock},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recordTypeOfOid(c.oid), c.type)
            << c.oid.classId << "." << c.oid.parClassId << "." << int(c.oid.subLevel);
}

TEST(DbRecordTest, RecordAddressIsTenLittleEndianBytes) {
    DbRecordAddress a{0x1234, 0x0102030405060708ull};
    uint8_t stored[DbRecordAddress::StoredSize];
    a.store(stored);
    const uint8_t expected[] = {0x34, 0x12, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(stored, expected, sizeof expected), 0);
    EXPECT_EQ(DbRecordAddress::load(stored), a);
}

} // namespace
