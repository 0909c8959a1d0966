// Journal files: the header's layout, checksum and 6.0 conversion, its
// description, reading records and trailers at offsets (with the checks
// that tell a torn end from corruption), physical buffers, diagnostic files
// and the directory-synced file operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "database/database.h"
#include "file_services.h"
#include "journal/journal_file.h"
#include "journal/tests/journal_test_fixture.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using jtest::Bytes;
using jtest::JournalImage;
using jtest::record;
using jtest::TestJournal;

Bytes controlRecord(uint8_t subtype = CTL_CP_BEGIN) {
    return record([=](uint8_t* o) { return buildControlRecord(o, subtype, 0); });
}

Bytes bigRecord(uint32_t dataLength) {
    Bytes data(dataLength);
    for (uint32_t i = 0; i < dataLength; ++i) data[i] = uint8_t(i * 7);
    UpdateFields f{UPD_AFTER, 1, 40, 4096, dataLength};
    return record([&](uint8_t* o) {
        return buildUpdateRecord(o, LOG_UPDATE, f, data.data(), dataLength, nullptr, 0);
    });
}

std::vector<std::string> linesOf(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(content.substr(start, end - start));
    return lines;
}

class JournalFileTest : public ::testing::Test {
protected:
    std::string path(const char* name = "db0000000003.log") const { return dir.file(name); }

    // Opens the journal written at path(); keeps one physical buffer.
    void openJournal() {
        ASSERT_EQ(journal.open(dir.path().c_str(), "db0000000003.log", 0), 0);
        ASSERT_EQ(journal.allocatePhysicalBuffer(buffer), 0);
        ASSERT_NE(buffer, nullptr);
    }
    void TearDown() override { journal.deallocatePhysicalBuffer(buffer); }

    int readAt(uint32_t offset, AuditRecord*& rec) { return journal.readRandom(buffer, rec, offset); }

    kelptest::TempDir dir;
    TestJournal journal;
    DirectBuffer* buffer = nullptr;
};

// ---- the header ------------------------------------------------------------------

TEST(LogHeader, NewHeaderLayout) {
    LogHeaderRecord h;
    h.formatNew(42, 65536, 0x0102030405060708ull, -60, 0x1111);
    EXPECT_EQ(h.bytes[0x00], 0x20);
    EXPECT_EQ(h.bytes[0x7B], 0x20);
    EXPECT_EQ(le::getU32(h.bytes + 0x01), 128u);
    EXPECT_EQ(le::getU32(h.bytes + 0x7C), 128u);
    EXPECT_EQ(h.bytes[0x05], JournalFile::Crash);
    EXPECT_EQ(std::memcmp(h.bytes + 0x0A, "06100\0", 6), 0);
    EXPECT_EQ(le::getU32(h.bytes + 0x10), 42u);
    EXPECT_EQ(le::getU64(h.bytes + 0x14), 0x0102030405060708ull);
    EXPECT_EQ(le::getU64(h.bytes + 0x1C), 0x0102030405060708ull);
    EXPECT_EQ(le::getU16(h.bytes + 0x3C), uint16_t(-60));
    EXPECT_EQ(h.getUtcBias(), -60);
    EXPECT_EQ(le::getU32(h.bytes + 0x3E), 65536u);
    EXPECT_EQ(le::getU32(h.bytes + 0x42), 128u);
    EXPECT_EQ(le::getU64(h.bytes + 0x46), 0x1111u);
    for (uint32_t i = 0x4E; i < 0x7B; ++i) EXPECT_EQ(h.bytes[i], 0) << i;
    EXPECT_TRUE(h.checksumMatches());
}

TEST(LogHeader, ChecksumIsCrc32OfBytes0AOnAndIgnoresTheFirstSix) {
    LogHeaderRecord h;
    h.formatNew(7, 65536, 5, 0, 0);
    // CRC-32 of the 118 bytes, computed bit by bit.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0x0A; i < 0x80; ++i) {
        crc ^= h.bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    EXPECT_EQ(le::getU32(h.bytes + 0x06), ~crc);

    for (uint32_t byte = 0x0A; byte < 0x80; ++byte)
        for (int bit = 0; bit < 8; ++bit) {
            LogHeaderRecord d = h;
            d.bytes[byte] ^= uint8_t(1 << bit);
            ASSERT_FALSE(d.checksumMatches()) << byte << ":" << bit;
        }
    for (uint32_t byte = 0x00; byte < 0x06; ++byte) {
        LogHeaderRecord d = h;
        d.bytes[byte] ^= 0x40;
        EXPECT_TRUE(d.checksumMatches()) << byte;
    }
}

TEST(LogHeader, Converts60FormatHeaders) {
    LogHeaderRecord h;
    uint8_t* b = h.bytes;
    b[0x00] = 0x20;
    le::putU32(b + 0x01, 83);
    b[0x05] = JournalFile::Crash | JournalFile::Switched;
    std::memcpy(b + 0x0A, "06.00", 6);
    le::putU32(b + 0x10, 9);
    le::putU32(b + 0x14, 0);           // create time: 1970
    le::putU32(b + 0x18, 1);           // update time: one second later
    le::putU32(b + 0x1C, 8);
    le::putU32(b + 0x20, 100);
    le::putU32(b + 0x24, 10);
    le::putU32(b + 0x28, 200);
    le::putU16(b + 0x2C, uint16_t(-120));
    le::putU32(b + 0x2E, 131072);
    le::putU32(b + 0x32, 5000);
    h.convertFrom60();

    EXPECT_EQ(h.getCreateTime(), 116444736000000000ull);
    EXPECT_EQ(h.getUpdateTime(), 116444736000000000ull + 10000000);
    EXPECT_EQ(h.getPrevCreateTime(), 116444736000000000ull + 100 * 10000000ull);
    EXPECT_EQ(h.getNextCreateTime(), 116444736000000000ull + 200 * 10000000ull);
    EXPECT_EQ(std::string(h.getLevel().c_string()), "06.00");
    EXPECT_EQ(h.getHeaderLength(), 83u);
    EXPECT_EQ(le::getU32(h.bytes + 0x7C), 83u);
    EXPECT_EQ(h.bytes[0x7B], 0x20);
    EXPECT_EQ(h.getFlags(), JournalFile::Crash | JournalFile::Switched);
    EXPECT_EQ(h.getJournalNumber(), 9u);
    EXPECT_EQ(h.getPrevNumber(), 8u);
    EXPECT_EQ(h.getNextNumber(), 10u);
    EXPECT_EQ(h.getUtcBias(), -120);
    EXPECT_EQ(h.getBlockSize(), 131072u);
    EXPECT_EQ(h.getEndOfFile(), 5000u);
    EXPECT_EQ(h.getDescriptionTs(), 0u);
    EXPECT_TRUE(h.checksumMatches());
}

TEST(LogHeader, DescriptionLines) {
    kelptest::TempDir dir;
    struct Case {
        int bias;
        const char* ending;
    } cases[] = {{-60, "UTC +(0100)"}, {0, "UTC -(0000)"}, {330, "UTC -(0530)"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bias);
        std::string file = dir.file("header" + std::to_string(n++) + ".log");
        std::vector<std::string> lines;
        {
            DbMsgLog log("ZEV", file.c_str(), false);
            TestJournal journal;
            LogHeaderRecord* h = journal.getHeader();
            h->formatNew(12, 65536, JournalImage::CreateTime, c.bias, c.bias == 0 ? 0 : 99);
            if (c.bias == 330) {
                h->setFlags(JournalFile::Discontinuity | JournalFile::UtcBiasChanged);
                h->setPrevNumber(11);
                h->setPrevCreateTime(JournalImage::CreateTime - 1);
            }
            journal.formatHeader(log);
            log.commitLog();
            lines = linesOf(kelptest::readFile(file));
        }
        ASSERT_GE(lines.size(), 3u);
        const bool flagged = c.bias == 330;
        EXPECT_EQ(lines[0].rfind(flagged ? "Level 06100 Discontinuity journal#12 created "
                                         : "Level 06100 Crash journal#12 created ",
                                 0),
                  0u)
            << lines[0];
        std::string second = flagged ? "flags = 0x12" : "flags = 0x01";
        second += ", blocksize = 65536, last logical eof = 128, journal local time is ";
        second += c.ending;
        EXPECT_EQ(lines[1], second);
        size_t next = 2;
        if (flagged) {
            EXPECT_EQ(lines[next++], "The local time bias from UTC changed within this journal");
        }
        ASSERT_GT(lines.size(), next);
        if (flagged) {
            EXPECT_EQ(lines[next].rfind("Prior journal#11 timestamp ", 0), 0u) << lines[next];
        } else {
            EXPECT_EQ(lines[next], "Prior journal <not assigned>, Next journal <not assigned>");
        }
        EXPECT_NE(lines[next].find(", Next journal <not assigned>"), std::string::npos);
        ++next;
        if (c.bias == 0) {
            EXPECT_EQ(lines.size(), next);
        } else {
            ASSERT_EQ(lines.size(), next + 1);
            EXPECT_EQ(lines[next].rfind("Last Description file timestamp: ", 0), 0u);
        }
    }
}

// ---- reading ---------------------------------------------------------------------

TEST_F(JournalFileTest, OpensAndChecksTheHeader) {
    JournalImage image(3);
    image.append(controlRecord(CTL_DB_OPEN));
    image.finish();
    image.write(path());
    openJournal();
    EXPECT_TRUE(journal.isOpen());
    EXPECT_EQ(journal.getNumber(), 3u);
    EXPECT_EQ(journal.getEndOfFile(), image.end());
    EXPECT_EQ(journal.getHeaderLength(), 128u);
    EXPECT_EQ(journal.getFileLength(), image.bytes().size());
    EXPECT_EQ(std::string(journal.getPathName()), path());
    EXPECT_EQ(journal.getCreateTime(), JournalImage::CreateTime);

    // A flipped bit in the checksummed part of the header is refused.
    Bytes bytes = image.bytes();
    bytes[0x42] ^= 0x04;
    kelptest::writeFile(path("db0000000004.log"), std::string(bytes.begin(), bytes.end()));
    TestJournal damaged;
    EXPECT_EQ(damaged.open(dir.path().c_str(), "db0000000004.log", 0), 3098);
    EXPECT_NE(kelptest::processLogText().find("Transaction journal header error, header crc="),
              std::string::npos);
}

TEST_F(JournalFileTest, EmptyAndMissingFiles) {
    kelptest::writeFile(path(), "");
    EXPECT_EQ(journal.open(dir.path().c_str(), "db0000000003.log", 0), 3060);
    journal.close();
    TestJournal missing;
    EXPECT_EQ(missing.open(dir.path().c_str(), "db0000000009.log", 0), 3036);
    EXPECT_FALSE(missing.isOpen());
}

TEST_F(JournalFileTest, ReadsRecordsAndTheTrailerAtOffsets) {
    JournalImage image(3);
    std::vector<uint32_t> offsets;
    offsets.push_back(image.append(controlRecord(CTL_DB_OPEN)));
    offsets.push_back(image.append(bigRecord(300), 40)); // closed with fill bytes
    offsets.push_back(image.append(controlRecord(CTL_TRAN_BEGIN)));
    image.finish(64 * 1024);
    image.write(path());
    openJournal();

    AuditRecord* rec = nullptr;
    uint32_t offset = 128;
    for (size_t i = 0; i < offsets.size(); ++i) {
        ASSERT_EQ(offset, offsets[i]);
        ASSERT_EQ(readAt(offset, rec), 0);
        ASSERT_TRUE(rec->isRecord());
        EXPECT_EQ(rec->getSerialNumber(), i + 1);
        EXPECT_EQ(rec->getThisLSN(), KomLSN(3, offset));
        offset = rec->getNextLSN().offset;
    }
    EXPECT_EQ(offset, image.end());
    ASSERT_EQ(readAt(offset, rec), 0);
    EXPECT_TRUE(rec->isTrailer());
    EXPECT_EQ(rec->getTrailerLastRecord(), offsets.back());

    EXPECT_EQ(readAt(127, rec), 3106);
    EXPECT_EQ(readAt(uint32_t(journal.getFileLength()) + 1, rec), 3060);
    EXPECT_EQ(readAt(8192, rec), 3130) << "zeros where no record was written";
    EXPECT_EQ(readAt(offsets[1] + 5, rec), 3130);
}

TEST_F(JournalFileTest, ReadsARecordLongerThanTheFirstRead) {
    // Serial number 1 at offset 128; a 10,000-byte record from offset 512.
    JournalImage image(3);
    Bytes first = bigRecord(512 - 128 - 4 - 85);
    ASSERT_EQ(image.append(first), 128u);
    ASSERT_EQ(image.append(bigRecord(10000 - 85)), 512u);
    image.finish();
    image.write(path());
    openJournal();
    AuditRecord* rec = nullptr;
    ASSERT_EQ(readAt(512, rec), 0);
    EXPECT_EQ(rec->getLength(), 10000u);
    EXPECT_EQ(rec->getUpdateData()[9000], uint8_t(9000 * 7));
    EXPECT_TRUE(checkAuditChecksum(rec->bytes()));
}

TEST_F(JournalFileTest, TornTailIsAPartialRecordAndDamageBeforeValidRecordsIsCorruption) {
    JournalImage image(3);
    std::vector<uint32_t> offsets;
    for (int i = 0; i < 6; ++i) offsets.push_back(image.append(bigRecord(700)));
    image.finish(256 * 1024);
    image.write(path());
    const Bytes clean = image.bytes();

    struct Case {
        const char* what;
        size_t record;    // which record is damaged
        uint32_t at;      // byte of that record
        bool cutAfter;    // everything after the damaged record is zeros (the torn end)
        int expected;
    } cases[] = {
        {"body bit in the middle", 2, 300, false, 3098},
        {"header bit in the middle", 2, AuditOffset::Timestamp, false, 3098},
        {"length bit in the middle", 2, AuditOffset::Length + 2, false, 3098},
        {"next LSN bit in the middle", 1, AuditOffset::NextLSN + 6, false, 3098},
        {"torn last record", 5, 600, true, 3135},
        {"torn record before the cut", 3, 500, true, 3135},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = clean;
        const uint32_t start = offsets[c.record];
        if (c.cutAfter) {
            // Sectors after the damaged record's middle never reached the disk.
            std::fill(bytes.begin() + start + 512, bytes.end(), 0);
            std::memcpy(bytes.data(), clean.data(), 128);
        }
        bytes[start + c.at] ^= 0x20;
        kelptest::writeFile(path(), std::string(bytes.begin(), bytes.end()));
        TestJournal j;
        ASSERT_EQ(j.open(dir.path().c_str(), "db0000000003.log", 0), 0);
        DirectBuffer* b = nullptr;
        ASSERT_EQ(j.allocatePhysicalBuffer(b), 0);
        AuditRecord* rec = nullptr;
        EXPECT_EQ(j.readRandom(b, rec, start), c.expected);
        EXPECT_EQ(rec, nullptr);
        if (c.record > 0) {
            EXPECT_EQ(j.readRandom(b, rec, offsets[c.record - 1]), 0) << "the record before";
        }
        j.deallocatePhysicalBuffer(b);
    }
}

TEST_F(JournalFileTest, JournalsWithoutChecksumWordsAreReadIn60Format) {
    JournalImage image(3);
    uint32_t first = image.append(controlRecord(CTL_DB_OPEN), 0, false);
    image.append(controlRecord(CTL_DB_CLOSE), 0, false);
    image.finish();
    // A 6.0 header: level "06.00", times in seconds.
    LogHeaderRecord old;
    old.bytes[0] = 0x20;
    le::putU32(old.bytes + 1, 128);
    std::memcpy(old.bytes + 0x0A, "06.00", 6);
    le::putU32(old.bytes + 0x10, 3);
    le::putU32(old.bytes + 0x32, image.end());
    std::memcpy(image.bytes().data(), old.bytes, 128);
    image.write(path());
    EXPECT_EQ(journal.open(dir.path().c_str(), "db0000000003.log", 0), 3097);
    EXPECT_FALSE(journal.hasRecordChecksums());
    ASSERT_EQ(journal.allocatePhysicalBuffer(buffer), 0);
    AuditRecord* rec = nullptr;
    ASSERT_EQ(readAt(first, rec), 0);
    EXPECT_EQ(rec->getSubtype(), CTL_DB_OPEN);
    ASSERT_EQ(readAt(rec->getNextLSN().offset, rec), 0);
    EXPECT_EQ(rec->getSubtype(), CTL_DB_CLOSE);
}

TEST_F(JournalFileTest, ReloadHeaderSeesTheFileAgain) {
    JournalImage image(3);
    image.append(controlRecord());
    image.finish();
    image.write(path());
    openJournal();
    EXPECT_EQ(journal.getEndOfFile(), image.end());
    // Another writer moved the end of file.
    Bytes bytes = image.bytes();
    LogHeaderRecord h;
    std::memcpy(h.bytes, bytes.data(), 128);
    h.setEndOfFile(128);
    h.storeChecksum();
    std::memcpy(bytes.data(), h.bytes, 128);
    {
        KOSRandomFile f;
        ASSERT_EQ(f.open(path().c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                         KOSFile::AccessNormal, 0),
                  0);
        ASSERT_EQ(f.write(bytes.data(), 0, 128), 0);
        f.close();
    }
    ASSERT_EQ(journal.reloadHeader(), 0);
    EXPECT_EQ(journal.getEndOfFile(), 128u);
    EXPECT_EQ(journal.checkHeader(), 0);
}

// ---- diagnostics -----------------------------------------------------------------

std::vector<int> diagOps;
int refuseOpen = 0;
int diagCallback(KOSFile::FileOp op, int, const KOSFile*, uint64_t, const void*, unsigned,
                 const DirectBuffer*) {
    diagOps.push_back(int(op));
    return op == KOSFile::FileOpOpen ? refuseOpen : 0;
}

TEST_F(JournalFileTest, DiagnosticFilesReportThroughTheDatabase) {
    JournalImage image(3);
    image.append(controlRecord());
    image.finish();
    image.write(path());

    Database db;
    db.setDiagFileIOCallbacks(nullptr, diagCallback);
    diagOps.clear();
    refuseOpen = 0;
    {
        TestJournal j(&db);
        j.setDiagnostics(true);
        ASSERT_EQ(j.open(dir.path().c_str(), "db0000000003.log", 0), 0);
        EXPECT_EQ(j.close(), 0);
    }
    EXPECT_NE(std::find(diagOps.begin(), diagOps.end(), int(KOSFile::FileOpOpen)), diagOps.end());
    EXPECT_NE(std::find(diagOps.begin(), diagOps.end(), int(KOSFile::FileOpRead)), diagOps.end());

    refuseOpen = ENOENT;
    TestJournal refused(&db);
    refused.setDiagnostics(true);
    EXPECT_EQ(refused.open(dir.path().c_str(), "db0000000003.log", 0), 3036);
    EXPECT_FALSE(refused.isOpen());
    EXPECT_EQ(refused.getDfile(), nullptr);

    // Without the option the callback is not used.
    diagOps.clear();
    TestJournal plain(&db);
    ASSERT_EQ(plain.open(dir.path().c_str(), "db0000000003.log", 0), 0);
    EXPECT_TRUE(diagOps.empty());
}

// ---- buffers and file operations -----------------------------------------------------

TEST_F(JournalFileTest, PhysicalBuffersAreFourSectorsAndListed) {
    JournalImage image(3);
    image.finish();
    image.write(path());
    openJournal();
    EXPECT_EQ(buffer->getLength(), 4 * journal.getSectorSize());
    EXPECT_EQ(buffer->getFile(), journal.getDfile());
    DirectBuffer* second = nullptr;
    ASSERT_EQ(journal.allocatePhysicalBuffer(second), 0);
    EXPECT_NE(second, buffer);
    journal.deallocatePhysicalBuffer(second);
    EXPECT_EQ(second, nullptr);

    TestJournal closed;
    DirectBuffer* none = nullptr;
    EXPECT_EQ(closed.allocatePhysicalBuffer(none), 3018);
    EXPECT_EQ(none, nullptr);
}

TEST(JournalFileOperations, RenameAndDeleteSyncTheirDirectory) {
    kelptest::TempDir dir;
    const std::string spare = dir.file(SpareJournalFileName);
    const std::string next = dir.file("db0000000008.log");
    kelptest::writeFile(spare, "preformatted");
    EXPECT_EQ(JournalFile::renameJournalFile(spare.c_str(), next.c_str()), 0);
    EXPECT_FALSE(kelptest::fileExists(spare));
    EXPECT_EQ(kelptest::readFile(next), "preformatted");
    // An existing target is not replaced.
    kelptest::writeFile(spare, "other");
    EXPECT_NE(JournalFile::renameJournalFile(spare.c_str(), next.c_str()), 0);
    EXPECT_EQ(kelptest::readFile(next), "preformatted");

    EXPECT_EQ(JournalFile::deleteJournalFile(next.c_str()), 0);
    EXPECT_FALSE(kelptest::fileExists(next));
    EXPECT_EQ(JournalFile::deleteJournalFile(next.c_str()), KOS_FE_NOT_FOUND);

    EXPECT_EQ(JournalFile::syncDirectoryOf(dir.path().c_str()), 0);
    EXPECT_EQ(JournalFile::syncDirectoryOf((dir.path() + "/").c_str()), 0);
    EXPECT_EQ(JournalFile::syncDirectoryOf(spare.c_str()), 0);
    EXPECT_EQ(JournalFile::syncDirectoryOf(dir.file("gone/db0000000001.log").c_str()),
              KOS_FE_NOT_FOUND);
}

} // namespace
