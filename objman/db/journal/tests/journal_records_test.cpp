// Journal records: the common header's byte layout, the length and layout of
// every record kind, the record checksum word and the frame and search
// checks that readers apply before they trust a record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "journal/journal_records.h"
#include "journal/tests/journal_test_fixture.h"

namespace {

using namespace zev;
using jtest::Bytes;
using jtest::record;

// Bitwise CRC-32 (reflected 0xEDB88320, initial and final inversion).
uint32_t referenceCrc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// A record placed at offset in journal 3 with its checksum word and the
// given fill; returns the bytes of its whole extent.
Bytes placed(Bytes rec, uint32_t offset, uint32_t fill = 0, uint64_t serial = 9) {
    AuditWriterFields w;
    w.timestamp = 1234;
    w.serialNumber = serial;
    w.thisLSN = KomLSN(3, offset);
    w.nextLSN = KomLSN(3, offset + uint32_t(rec.size()) + AuditChecksumLength + fill);
    setWriterFields(rec.data(), w);
    rec.resize(rec.size() + AuditChecksumLength + fill, AUDIT_FILL_BYTE);
    setAuditChecksum(rec.data());
    return rec;
}

TEST(JournalRecords, CommonHeaderFieldsSitAtTheirOffsets) {
    Bytes rec = record([](uint8_t* o) { return buildControlRecord(o, CTL_TRAN_COMMIT, 7); });
    AuditRecord* r = AuditRecord::at(rec.data());
    r->setTimestamp(0x1122334455667788ull);
    r->setSerialNumber(0x0102030405060708ull);
    r->setFlags(0x0B);
    r->setThisLSN(KomLSN(0xA1A2A3A4, 0xB1B2B3B4));
    r->setNextLSN(KomLSN(0xC1, 0xC2));
    r->setPriorLSN(KomLSN(0xD1, 0xD2));
    r->setUndoLSN(KomLSN(0xE1, 0xE2));
    r->setTranId(0xF1F2F3F4F5F6F7F8ull);

    const Bytes expected = {
        0xAB, 0xAB, 0xAB, 0xAB,                         // 0 sync word
        0x03,                                           // 4 type
        71, 0, 0, 0,                                    // 5 length
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // 9 timestamp
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // 17 serial number
        0x0B,                                           // 25 flags
        0xA4, 0xA3, 0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1, // 26 this LSN
        0xC1, 0, 0, 0, 0xC2, 0, 0, 0,                   // 34 next LSN
        0xD1, 0, 0, 0, 0xD2, 0, 0, 0,                   // 42 prior LSN
        0xE1, 0, 0, 0, 0xE2, 0, 0, 0,                   // 50 undo LSN
        0xF8, 0xF7, 0xF6, 0xF5, 0xF4, 0xF3, 0xF2, 0xF1, // 58 transaction id
        '4',                                            // 66 subtype
        7, 0, 0, 0,                                     // 67 user number
    };
    EXPECT_EQ(rec, expected);
    EXPECT_EQ(r->getThisLSN(), KomLSN(0xA1A2A3A4, 0xB1B2B3B4));
    EXPECT_EQ(r->getTranId(), 0xF1F2F3F4F5F6F7F8ull);
    EXPECT_EQ(r->getUserNumber(), 7u);
}

TEST(JournalRecords, EveryKindHasItsSpecifiedLength) {
    const uint8_t digest[16] = {1};
    const uint8_t chunk[40] = {};
    const uint8_t list[33] = {};
    const uint8_t param[9] = {};
    TranInfoEntry entries[3];
    ReorgFileEntry files[2];
    const DskObjectId target{2112, 7, 0, 0, 0, 3};
    struct Case {
        const char* what;
        std::function<uint32_t(uint8_t*)> build;
        uint32_t length;
    } cases[] = {
        {"control", [](uint8_t* o) { return buildControlRecord(o, CTL_DB_OPEN, 0); }, 71},
        {"tran info empty", [&](uint8_t* o) { return buildTranInfoRecord(o, false, 0, entries); }, 71},
        {"checkpoint end", [&](uint8_t* o) { return buildTranInfoRecord(o, true, 3, entries); }, 71 + 3 * 36},
        {"discontinuity", [](uint8_t* o) { return buildDiscontinuityRecord(o, MISC_REORG_DISCONTINUITY); }, 67},
        {"set volatility", [](uint8_t* o) { return buildSetVolatilityRecord(o, 2, 41, "orders.dat"); }, 77 + 10},
        {"file chunk", [&](uint8_t* o) { return buildEmbeddedFileChunkRecord(o, "a.des", "<logroot>", 0, chunk, 40); }, 87 + 5 + 1 + 9 + 1 + 40},
        {"file MD5", [&](uint8_t* o) { return buildEmbeddedFileMD5Record(o, "a.des", "<logroot>", digest); }, 75 + 5 + 1 + 9 + 1 + 16},
        {"start reorg", [&](uint8_t* o) { return buildStartReorgRecord(o, true, false, true, 2, files); }, 74 + 2 * 53},
        {"add maps", [&](uint8_t* o) { return buildAddMapsRecord(o, 42, 1, list, 33); }, 75 + 33},
        {"reorg files", [](uint8_t* o) { return buildReorgRecord(o, REORG_REORG_FILES); }, 67},
        {"end reorg", [](uint8_t* o) { return buildReorgFlagRecord(o, REORG_END_REORG, true); }, 68},
        {"sync file", [](uint8_t* o) { return buildSyncFileRecord(o, 42, 1u << 20); }, 79},
        {"sync file old", [](uint8_t* o) { return buildSyncFileOldRecord(o, 42); }, 71},
        {"user sign", [](uint8_t* o) { return buildUserSignRecord(o, true, 3, "alice"); }, 103},
        {"cause event", [&](uint8_t* o) { return buildCauseEventRecord(o, target, 5, chunk, 12); }, 90 + 12},
        {"change user", [](uint8_t* o) { return buildChangeUserRecord(o, 3, "bob", 1, "admin"); }, 137},
        {"change primary", [](uint8_t* o) { return buildChangePrimaryRecord(o, 2, "node2"); }, 99},
        {"stop tracking", [](uint8_t* o) { return buildStopTrackingRecord(o, 2, 1); }, 75},
        {"rps action", [](uint8_t* o) { return buildRpsActionRecord(o, 1); }, 71},
        {"custom data", [&](uint8_t* o) { return buildCustomDataRecord(o, CUSTOM_VERSION_CHECK, "mod", "entry", param, 9); }, 80 + 3 + 1 + 5 + 1 + 9},
        {"callback", [](uint8_t* o) { return buildCallbackPayloadRecord(o, CUSTOM_KOM_CALLBACK, 9, "hello"); }, 72 + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rec = record(c.build);
        EXPECT_EQ(rec.size(), c.length);
        EXPECT_EQ(AuditRecord::at(rec.data())->getLength(), c.length);
        EXPECT_TRUE(AuditRecord::at(rec.data())->isRecord());
    }
}

// Every body field at the offset the record layout gives it, checked with
// literal offsets so that builders and readers sharing one wrong constant
// cannot agree on a wrong layout.
TEST(JournalRecords, BodyFieldsSitAtTheirOffsets) {
    // A field expectation: offset, width (1, 2, 4, 8) and value, or a text
    // (with its NUL) at the offset.
    struct Field {
        uint32_t offset;
        int width; // 0: text
        uint64_t value;
        const char* text;
    };
    auto u = [](uint32_t offset, int width, uint64_t value) {
        return Field{offset, width, value, nullptr};
    };
    auto t = [](uint32_t offset, const char* text) { return Field{offset, 0, 0, text}; };

    TranInfoEntry tran[2];
    tran[0] = {0x1122334455667788ull, KomLSN(3, 128), KomLSN(4, 256), KomLSN(4, 200), 7};
    tran[1] = {99, KomLSN(5, 640), KomLSN(5, 700), KomLSN(), 0};
    ReorgFileEntry file;
    file.fileOp = 3;
    file.fileNumber = 42;
    std::strcpy(file.fileName, "parts.dat");
    file.indexBlockSize = 4096;
    file.indexLoadFactor = 80;
    file.classNumber = 2113;
    file.spaceReuse = 1;
    file.removeVersionInfo = 1;
    const uint8_t chunk[3] = {0xA1, 0xA2, 0xA3};
    const uint8_t digest[16] = {0xD0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xDF};
    const uint8_t maps[4] = {0x5A, 0x5B, 0x5C, 0x5D};
    const DskObjectId target{0x0840, 0x01020304, 0x0841, 2, 3, 77};
    const UpdateFields upd{UPD_FILE_STATUS, AUDIT_KIND_FILE, 45, 0x0102030405060708ull, 8};
    const uint8_t statuses[8] = {1, 0, 0, 0, 2, 0, 0, 0};

    struct Case {
        const char* what;
        std::function<uint32_t(uint8_t*)> build;
        uint8_t type;
        std::vector<Field> fields;
    } cases[] = {
        {"update",
         [&](uint8_t* o) {
             return buildUpdateRecord(o, LOG_COMPENSATION, upd, statuses, 8, nullptr, 0);
         },
         LOG_COMPENSATION,
         {u(66, 1, UPD_FILE_STATUS), u(67, 4, 144), u(71, 2, 45), u(73, 8, 0x0102030405060708ull),
          u(81, 4, 8), u(85, 4, 1), u(89, 4, 2)}},
        {"control",
         [](uint8_t* o) { return buildControlRecord(o, CTL_TRAN_COMMIT, 9); },
         LOG_CONTROL,
         {u(66, 1, '4'), u(67, 4, 9)}},
        {"checkpoint end",
         [&](uint8_t* o) { return buildTranInfoRecord(o, true, 2, tran); },
         LOG_TRANINFO,
         {u(66, 1, 1), u(67, 4, 2), u(71, 8, 0x1122334455667788ull), u(79, 4, 3), u(83, 4, 128),
          u(87, 4, 4), u(91, 4, 256), u(95, 4, 4), u(99, 4, 200), u(103, 4, 7), u(107, 8, 99),
          u(115, 4, 5), u(119, 4, 640), u(139, 4, 0)}},
        {"no-audit discontinuity",
         [](uint8_t* o) { return buildDiscontinuityRecord(o, MISC_NO_AUDIT_DISCONTINUITY); },
         LOG_MISC,
         {u(66, 1, 0x40)}},
        {"set volatility",
         [](uint8_t* o) { return buildSetVolatilityRecord(o, 2, 41, "orders.dat"); },
         LOG_MISC,
         {u(66, 1, 'B'), u(67, 4, 2), u(71, 4, 41), t(75, "orders.dat"), u(86, 1, 0)}},
        {"file chunk",
         [&](uint8_t* o) {
             return buildEmbeddedFileChunkRecord(o, "a.des", "<root>", 0x1000, chunk, 3);
         },
         LOG_MISC,
         {u(66, 1, 'C'), u(67, 4, 5), u(71, 4, 6), u(75, 8, 0x1000), u(83, 4, 3), t(87, "a.des"),
          t(93, "<root>"), u(100, 1, 0xA1), u(102, 1, 0xA3)}},
        {"file MD5",
         [&](uint8_t* o) { return buildEmbeddedFileMD5Record(o, "a.des", "<root>", digest); },
         LOG_MISC,
         {u(66, 1, 'D'), u(67, 4, 5), u(71, 4, 6), t(75, "a.des"), t(81, "<root>"), u(88, 1, 0xD0),
          u(103, 1, 0xDF)}},
        {"start reorg",
         [&](uint8_t* o) { return buildStartReorgRecord(o, true, false, true, 1, &file); },
         LOG_REORG,
         {u(66, 1, 'P'), u(67, 1, 1), u(68, 1, 0), u(69, 1, 1), u(70, 4, 1), u(74, 4, 3),
          u(78, 4, 42), t(82, "parts.dat"), u(113, 4, 4096), u(117, 4, 80), u(121, 4, 2113),
          u(125, 1, 1), u(126, 1, 1)}},
        {"add maps",
         [&](uint8_t* o) { return buildAddMapsRecord(o, 42, 1, maps, 4); },
         LOG_REORG,
         {u(66, 1, 'Q'), u(67, 4, 42), u(71, 4, 1), u(75, 1, 0x5A), u(78, 1, 0x5D)}},
        {"sync file old",
         [](uint8_t* o) { return buildSyncFileOldRecord(o, 42); },
         LOG_REORG,
         {u(66, 1, 'S'), u(67, 4, 42)}},
        {"end reorg",
         [](uint8_t* o) { return buildReorgFlagRecord(o, REORG_END_REORG, true); },
         LOG_REORG,
         {u(66, 1, 'U'), u(67, 1, 1)}},
        {"schema check",
         [](uint8_t* o) { return buildRpsMappingCheckRecord(o, "schema 7"); },
         LOG_REORG,
         {u(66, 1, 'V'), t(67, "schema 7")}},
        {"managed start",
         [](uint8_t* o) { return buildReorgFlagRecord(o, REORG_START, true); },
         LOG_REORG,
         {u(66, 1, 'W'), u(67, 1, 1)}},
        {"sync file",
         [](uint8_t* o) { return buildSyncFileRecord(o, 42, 0x0102030405ull); },
         LOG_REORG,
         {u(66, 1, 'Y'), u(67, 4, 42), u(71, 8, 0x0102030405ull)}},
        {"user sign",
         [](uint8_t* o) { return buildUserSignRecord(o, true, 3, "alice"); },
         LOG_EVENT,
         {u(66, 1, 0x60), u(67, 1, 1), u(68, 4, 3), t(72, "alice"), u(102, 1, 0)}},
        {"cause event",
         [&](uint8_t* o) { return buildCauseEventRecord(o, target, 16, chunk, 3); },
         LOG_EVENT,
         {u(66, 1, 'a'), u(67, 2, 0x0840), u(69, 4, 0x01020304), u(73, 2, 0x0841), u(75, 1, 2),
          u(76, 1, 3), u(77, 4, 77), u(81, 4, 16), u(85, 4, 3), u(89, 1, 0xA1), u(92, 1, 0)}},
        {"change user",
         [](uint8_t* o) { return buildChangeUserRecord(o, 3, "bob", 1, "admin"); },
         LOG_EVENT,
         {u(66, 1, 'b'), u(67, 4, 3), t(71, "bob"), u(102, 4, 1), t(106, "admin")}},
        {"change primary",
         [](uint8_t* o) { return buildChangePrimaryRecord(o, 2, "node2"); },
         LOG_SDS,
         {u(66, 1, 'p'), u(67, 1, 2), t(68, "node2")}},
        {"stop tracking",
         [](uint8_t* o) { return buildStopTrackingRecord(o, 2, 5); },
         LOG_SDS,
         {u(66, 1, 'q'), u(67, 4, 2), u(71, 4, 5)}},
        {"rps action",
         [](uint8_t* o) { return buildRpsActionRecord(o, 1); },
         LOG_SDS,
         {u(66, 1, 'r'), u(67, 4, 1)}},
        {"parasitic data",
         [&](uint8_t* o) {
             return buildCustomDataRecord(o, CUSTOM_PARASITIC_DATA, "mod", "entry", chunk, 3);
         },
         LOG_CUSTOM,
         {u(66, 1, 129), u(67, 4, 3), u(71, 4, 5), u(75, 4, 3), t(79, "mod"), t(83, "entry"),
          u(89, 1, 0xA1), u(91, 1, 0xA3), u(92, 1, 0)}},
        {"rps callback",
         [](uint8_t* o) { return buildCallbackPayloadRecord(o, CUSTOM_RPS_CALLBACK, 9, "hello"); },
         LOG_CUSTOM,
         {u(66, 1, 131), u(67, 4, 9), t(71, "hello")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rec = record(c.build);
        ASSERT_GE(rec.size(), 67u);
        EXPECT_EQ(le::getU32(rec.data()), 0xABABABABu);
        EXPECT_EQ(rec[4], c.type);
        EXPECT_EQ(le::getU32(rec.data() + 5), rec.size());
        for (const Field& f : c.fields) {
            SCOPED_TRACE(f.offset);
            if (f.width == 0) {
                const size_t n = std::strlen(f.text) + 1;
                ASSERT_LE(f.offset + n, rec.size());
                EXPECT_EQ(std::memcmp(rec.data() + f.offset, f.text, n), 0);
                continue;
            }
            ASSERT_LE(f.offset + uint32_t(f.width), rec.size());
            uint64_t got = 0;
            for (int k = f.width - 1; k >= 0; --k)
                got = (got << 8) | rec[f.offset + k];
            EXPECT_EQ(got, f.value);
        }
    }
}

TEST(JournalRecords, UpdateRecordsPlaceTheirImages) {
    Bytes image(100);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i + 1);
    const uint8_t option = 1;
    UpdateFields create{UPD_CREATE, 1, 42, 0x123456789Aull, 100};
    Bytes c = record([&](uint8_t* o) {
        return buildUpdateRecord(o, LOG_UPDATE, create, &option, 1, image.data(), 100);
    });
    ASSERT_EQ(c.size(), 186u);
    const AuditRecord* rc = AuditRecord::at(c.data());
    EXPECT_EQ(rc->getImage(), c.data() + 86);
    EXPECT_EQ(std::memcmp(rc->getImage(), image.data(), 100), 0);
    EXPECT_EQ(rc->getUpdateKind(), 1u);
    EXPECT_EQ(rc->getFileNumber(), 42);
    EXPECT_EQ(rc->getFileAddress(), 0x123456789Aull);
    EXPECT_EQ(rc->getPriorLength(), 100u);
    EXPECT_EQ(le::getU64(c.data() + 73), 0x123456789Aull);

    UpdateFields before{UPD_BEFORE, 1, 42, 0, 100};
    Bytes b = record([&](uint8_t* o) {
        return buildUpdateRecord(o, LOG_UPDATE, before, image.data(), 100, nullptr, 0);
    });
    ASSERT_EQ(b.size(), 185u);
    EXPECT_EQ(AuditRecord::at(b.data())->getImage(), b.data() + 85);
    EXPECT_EQ(AuditRecord::at(b.data())->getUpdateDataLength(), 100u);
}

TEST(JournalRecords, NameFieldsAreCutAndPadded) {
    const std::string longName(40, 'n');
    Bytes rec = record([&](uint8_t* o) { return buildUserSignRecord(o, false, 3, longName.c_str()); });
    EXPECT_EQ(rec[UserSignOffset::SignOn], 0);
    EXPECT_EQ(le::getU32(rec.data() + UserSignOffset::UserNumber), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data() + UserSignOffset::Name)),
              std::string(30, 'n'));
    EXPECT_EQ(rec[UserSignOffset::Name + 30], 0);

    ReorgFileEntry e;
    e.fileOp = 1;
    e.fileNumber = 44;
    std::strcpy(e.fileName, "parts.dat");
    e.indexBlockSize = 4096;
    e.indexLoadFactor = 80;
    e.classNumber = 2112;
    e.spaceReuse = 1;
    e.removeVersionInfo = 1;
    uint8_t stored[ReorgFileEntry::Length];
    e.encode(stored);
    EXPECT_EQ(le::getU32(stored + 39), 4096u);
    EXPECT_EQ(le::getU32(stored + 47), 2112u);
    EXPECT_EQ(stored[52], 1);
    ReorgFileEntry back = ReorgFileEntry::decode(stored);
    EXPECT_STREQ(back.fileName, "parts.dat");
    EXPECT_EQ(back.indexLoadFactor, 80u);
}

TEST(JournalRecords, ChecksumWordFollowsTheRecordAndCoversEveryByte) {
    Bytes rec = placed(record([](uint8_t* o) { return buildSyncFileRecord(o, 42, 99); }), 128);
    const uint32_t length = AuditRecord::at(rec.data())->getLength();
    ASSERT_EQ(rec.size(), length + AuditChecksumLength);
    EXPECT_EQ(le::getU32(rec.data() + length), referenceCrc32(rec.data(), length));
    EXPECT_TRUE(checkAuditChecksum(rec.data()));

    // The running form over two chunks gives the same word.
    uint32_t running = foldAuditChecksum(AuditChecksumSeed, rec.data(), 30);
    running = foldAuditChecksum(running, rec.data() + 30, length - 30);
    EXPECT_EQ(finishAuditChecksum(running), computeAuditChecksum(rec.data()));

    // Any single changed bit outside the length field is caught (a changed
    // length moves the word itself and is caught by the frame check).
    for (uint32_t byte = 0; byte < length; ++byte) {
        if (byte >= AuditOffset::Length && byte < AuditOffset::Length + 4) continue;
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = rec;
            damaged[byte] ^= uint8_t(1 << bit);
            ASSERT_FALSE(checkAuditChecksum(damaged.data())) << "byte " << byte << " bit " << bit;
        }
    }
}

TEST(JournalRecords, FrameCheckBoundsLengthsAndNextPositions) {
    const Bytes good = placed(record([](uint8_t* o) { return buildControlRecord(o, CTL_CP_BEGIN, 0); }), 1000);
    uint32_t extent = 0;
    ASSERT_EQ(checkRecordFrame(good.data(), 1000, 1 << 20, 3, true, extent), 0);
    EXPECT_EQ(extent, 75u);
    ASSERT_EQ(checkRecordFrame(good.data(), 1000, 1 << 20, 0, true, extent), 0);
    ASSERT_EQ(checkRecordFrame(good.data(), 1000, 1 << 20, 3, false, extent), 0);

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        uint64_t fileLength;
        uint32_t journal;
    } cases[] = {
        {"no sync word", [](Bytes& b) { b[0] = 0; }, 1 << 20, 3},
        {"shorter than any record", [](Bytes& b) { le::putU32(b.data() + 5, 66); }, 1 << 20, 3},
        {"longer than the maximum", [](Bytes& b) { le::putU32(b.data() + 5, MaxAuditRecordLength + 1); }, ~0ull, 3},
        {"next LSN in another journal", [](Bytes& b) { le::putU32(b.data() + 34, 4); }, 1 << 20, 3},
        {"next LSN not after the record", [](Bytes& b) { le::putU32(b.data() + 38, 1000); }, 1 << 20, 3},
        {"next LSN inside the checksum word", [](Bytes& b) { le::putU32(b.data() + 38, 1000 + 73); }, 1 << 20, 3},
        {"next LSN beyond the largest fill", [](Bytes& b) { le::putU32(b.data() + 38, 1000 + 75 + MaxAuditRecordFill + 1); }, 1 << 20, 3},
        {"extent beyond the file", [](Bytes&) {}, 1074, 3},
        {"huge next offset", [](Bytes& b) { le::putU32(b.data() + 38, 0xFFFFFFF0u); }, ~0ull, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.damage(b);
        EXPECT_EQ(checkRecordFrame(b.data(), 1000, c.fileLength, c.journal, true, extent), 3065);
        EXPECT_EQ(extent, 0u);
    }
    // Fill up to the largest amount is a valid frame.
    Bytes filled = placed(record([](uint8_t* o) { return buildControlRecord(o, CTL_CP_BEGIN, 0); }), 1000, MaxAuditRecordFill);
    EXPECT_EQ(checkRecordFrame(filled.data(), 1000, 1 << 20, 3, true, extent), 0);
    EXPECT_EQ(extent, 75u + MaxAuditRecordFill);
}

TEST(JournalRecords, VerifyRecordTellsFramingFromCorruption) {
    const Bytes good = placed(record([](uint8_t* o) { return buildRpsActionRecord(o, 1); }), 4096, 20);
    EXPECT_EQ(verifyRecord(good.data(), uint32_t(good.size()), 4096, 3, true), 0);
    // The fill after the checksum word need not be present.
    EXPECT_EQ(verifyRecord(good.data(), 71 + 4, 4096, 3, true), 0);
    EXPECT_EQ(verifyRecord(good.data(), 71 + 3, 4096, 3, true), 3065);
    EXPECT_EQ(verifyRecord(good.data(), uint32_t(good.size()), 4096 + 512, 3, true), 3065)
        << "this LSN must name the offset read";
    EXPECT_EQ(verifyRecord(good.data(), uint32_t(good.size()), 4096, 5, true), 3065);

    Bytes corrupt = good;
    corrupt[70] ^= 0x10; // the action
    EXPECT_EQ(verifyRecord(corrupt.data(), uint32_t(corrupt.size()), 4096, 3, true), 3098);
    EXPECT_EQ(verifyRecord(corrupt.data(), uint32_t(corrupt.size()), 4096, 3, false), 0);
}

TEST(JournalRecords, FindValidRecordSkipsStaleAndForeignCandidates) {
    Bytes area(3000, 0);
    const uint32_t base = 10000;
    auto put = [&](uint32_t at, Bytes rec) { std::memcpy(area.data() + at, rec.data(), rec.size()); };
    auto control = [] { return record([](uint8_t* o) { return buildControlRecord(o, CTL_CP_BEGIN, 0); }); };

    // A stale record (low serial), a record claiming another position, a
    // corrupt one, a sync word inside data, then the valid record.
    put(100, placed(control(), base + 100, 0, 5));
    Bytes elsewhere = placed(control(), base + 400, 0, 50);
    put(300, elsewhere);
    Bytes corrupt = placed(control(), base + 600, 0, 51);
    corrupt[68] ^= 1;
    put(600, corrupt);
    le::putU32(area.data() + 900, AUDIT_SYNC_WORD);
    put(1200, placed(control(), base + 1200, 0, 52));

    uint32_t position = 0;
    EXPECT_EQ(findValidRecord(area.data(), uint32_t(area.size()), base, 1 << 20, 3, 10, position),
              RecordSearch::Found);
    EXPECT_EQ(position, base + 1200);
    // Without the serial bound the stale record counts.
    EXPECT_EQ(findValidRecord(area.data(), uint32_t(area.size()), base, 1 << 20, 3, 0, position),
              RecordSearch::Found);
    EXPECT_EQ(position, base + 100);
    // A record of another journal is not one of this stream.
    EXPECT_EQ(findValidRecord(area.data(), uint32_t(area.size()), base, 1 << 20, 4, 0, position),
              RecordSearch::None);
    // A candidate cut by the end of the bytes asks for more.
    EXPECT_EQ(findValidRecord(area.data() + 1000, 240, base + 1000, 1 << 20, 3, 10, position),
              RecordSearch::Incomplete);
    EXPECT_EQ(position, base + 1200);
    EXPECT_EQ(findValidRecord(area.data() + 1250, 1000, base + 1250, 1 << 20, 3, 0, position),
              RecordSearch::None);
}

TEST(JournalRecords, TrailerLayout) {
    uint8_t trailer[AuditTrailerLength];
    putTrailer(trailer, 0x01020304);
    const uint8_t expected[] = {0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(trailer, expected, sizeof expected), 0);
    EXPECT_TRUE(isTrailer(trailer));
    EXPECT_EQ(AuditRecord::at(trailer)->getTrailerLastRecord(), 0x01020304u);
    trailer[4] = 0xFE;
    EXPECT_FALSE(isTrailer(trailer));
}

TEST(JournalRecords, TypeAndSubtypeValidity) {
    for (int t = 0; t < 256; ++t) {
        bool valid = t == 1 || (t >= 3 && t <= 8) || t == 16 || t == 17;
        EXPECT_EQ(isValidAuditRecordType(uint8_t(t)), valid) << t;
    }
    for (int s = 0; s < 256; ++s) {
        bool invalid = s == 0 || (s >= 13 && s <= 16) || (s >= 21 && s <= 31) ||
                       (s >= 39 && s <= 43) || s >= 45;
        EXPECT_EQ(isValidUpdateSubtype(uint8_t(s)), !invalid) << s;
    }
}

} // namespace
