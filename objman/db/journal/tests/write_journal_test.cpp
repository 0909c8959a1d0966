// The journal writer on real files: placement of records in and across
// write buffers, the trailer, reopening, sync durability in every group
// commit mode, and the switch to a prepared next journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/db_names.h"
#include "database/database.h"
#include "journal/tests/journal_write_support.h"
#include "journal/write_journal.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "tests/support/journal_walk.h"

KELPTEST_OWN_INI_FILE();

namespace {

using journaltest::lastByteOf;
using journaltest::StreamEnd;
using journaltest::walkJournal;
using journaltest::writePattern;
using zev::KomLSN;
using zev::WriteJournal;

constexpr unsigned Block = 65536;

class WriteJournalTest : public ::testing::Test {
protected:
    std::string path(uint32_t number) const {
        char name[64];
        zev::formatJournalFileName(number, name, false);
        return dir.file(name);
    }
    std::string name(uint32_t number) const {
        char text[64];
        zev::formatJournalFileName(number, text, false);
        return text;
    }
    void configure(WriteJournal& j, uint32_t number) {
        j.setNumber(number);
        j.setBlockSize(Block);
        j.setBuffers(4);
        j.setBuffersLimit(10);
    }
    void create(WriteJournal& j, uint32_t number) {
        configure(j, number);
        ASSERT_EQ(j.open(dir.path().c_str(), name(number).c_str(),
                         WriteJournal::OpenCreate | WriteJournal::OpenReplace),
                  0);
    }

    kelptest::TempDir dir;
    zev::Database db;
};

TEST_F(WriteJournalTest, RecordsOfEverySizeReadBackInOrderBehindATrailer) {
    // Sizes that fit, fill, and span one or more buffers.
    const std::vector<uint32_t> sizes = {71,  100,   4000, 65000,  70000, 200000,
                                         300, Block, 1000, 131072, 85,    65300};
    WriteJournal j(&db);
    create(j, 1);
    KomLSN last;
    for (uint32_t i = 0; i < sizes.size(); ++i)
        ASSERT_EQ(writePattern(j, sizes[i], i, last), 0);
    KomLSN end = lastByteOf(last, sizes.back());
    ASSERT_EQ(j.sync(&end, true), 0);
    EXPECT_GE(j.getLastCommittedAddress(), end);
    ASSERT_EQ(j.close(), 0);

    auto walk = walkJournal(path(1));
    ASSERT_EQ(walk.records.size(), sizes.size());
    for (uint32_t i = 0; i < sizes.size(); ++i) {
        const zev::AuditRecord* r = walk.records[i].record();
        SCOPED_TRACE(i);
        EXPECT_EQ(r->getLength(), sizes[i]);
        EXPECT_EQ(r->getSerialNumber(), i + 1u);
        EXPECT_EQ(r->getThisLSN(), KomLSN(1, walk.records[i].offset));
        EXPECT_EQ(journaltest::recordSeed(r), i);
        EXPECT_TRUE(journaltest::bodyMatches(r, i));
    }
    EXPECT_EQ(walk.end, StreamEnd::Trailer);
    EXPECT_EQ(walk.trailerLast, walk.records.back().offset);
    EXPECT_EQ(walk.header.getEndOfFile(), walk.endOffset);
    EXPECT_EQ(walk.header.getFlags() & WriteJournal::Crash, 0);
    EXPECT_TRUE(walk.header.checksumMatches());
}

TEST_F(WriteJournalTest, ARecordLeavingTooLittleRoomClosesItsBufferWithFillBytes) {
    WriteJournal j(&db);
    create(j, 1);
    KomLSN first, second, third;
    // The first record's extent ends at 65,400, leaving exactly 136 bytes.
    const uint32_t firstLength = 65400 - 128 - zev::AuditChecksumLength;
    ASSERT_EQ(writePattern(j, firstLength, 1, first), 0);
    ASSERT_EQ(writePattern(j, 100, 2, second), 0);
    ASSERT_EQ(writePattern(j, 100, 3, third), 0);
    EXPECT_EQ(second.offset, 65400u);
    EXPECT_EQ(third.offset, Block);
    ASSERT_EQ(j.close(), 0);

    auto walk = walkJournal(path(1));
    ASSERT_EQ(walk.records.size(), 3u);
    EXPECT_EQ(walk.records[1].record()->getNextLSN(), KomLSN(1, Block));
    for (uint32_t i = 65400 + 104; i < Block; ++i)
        ASSERT_EQ(walk.file[i], 0xEF) << i;
}

TEST_F(WriteJournalTest, ARecordWithExactlyRoomForTheGapStaysInItsBuffer) {
    WriteJournal j(&db);
    create(j, 1);
    KomLSN first, second;
    // Space left = extent of the next record + 136: the buffer stays open.
    const uint32_t secondLength = 200;
    const uint32_t firstLength = Block - 128 - zev::AuditChecksumLength - (secondLength + 4 + 136);
    ASSERT_EQ(writePattern(j, firstLength, 1, first), 0);
    ASSERT_EQ(writePattern(j, secondLength, 2, second), 0);
    EXPECT_EQ(j.getNextAddress(), KomLSN(1, second.offset + secondLength + 4));
    ASSERT_EQ(j.close(), 0);
}

TEST_F(WriteJournalTest, ReopeningContinuesBehindTheLastRecord) {
    {
        WriteJournal j(&db);
        create(j, 1);
        KomLSN lsn;
        for (uint32_t i = 0; i < 3; ++i)
            ASSERT_EQ(writePattern(j, 5000 + i, i, lsn), 0);
        ASSERT_EQ(j.close(), 0);
    }
    WriteJournal j(&db);
    configure(j, 1);
    ASSERT_EQ(j.open(dir.path().c_str(), name(1).c_str(), WriteJournal::OpenReplace), 0);
    EXPECT_NE(j.getFileFlags() & WriteJournal::Crash, 0);
    uint64_t stamp = 0;
    j.setLoggingVars(3, stamp);
    KomLSN lsn;
    for (uint32_t i = 3; i < 5; ++i)
        ASSERT_EQ(writePattern(j, 70000, i, lsn), 0);
    ASSERT_EQ(j.close(), 0);

    auto walk = walkJournal(path(1));
    ASSERT_EQ(walk.records.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(walk.records[i].record()->getSerialNumber(), i + 1u);
        EXPECT_TRUE(journaltest::bodyMatches(walk.records[i].record(), i));
    }
    EXPECT_EQ(walk.end, StreamEnd::Trailer);
}

// A file whose header names another journal is refused (3014) when it is
// reopened under this journal's name, and not a byte of it changes.
TEST_F(WriteJournalTest, AFileOfAnotherJournalIsRefusedAndLeftAsItIs) {
    {
        WriteJournal j(&db);
        create(j, 1);
        KomLSN lsn;
        ASSERT_EQ(writePattern(j, 500, 1, lsn), 0);
        ASSERT_EQ(j.close(), 0);
    }
    const std::string bytes = kelptest::readFile(path(1));
    kelptest::writeFile(path(2), bytes);
    WriteJournal j(&db);
    configure(j, 2);
    EXPECT_EQ(j.open(dir.path().c_str(), name(2).c_str(), WriteJournal::OpenReplace), 3014);
    if (j.isOpen()) j.close();
    EXPECT_TRUE(kelptest::readFile(path(2)) == bytes);
}

// Every group commit mode makes a synced record durable before sync
// returns, critical or not ("critical only" included).
TEST_F(WriteJournalTest, SyncReturnsOnlyWhenTheRecordIsDurable) {
    struct Case {
        int groupCommitTime;
        bool critical;
        bool suppressWriteThrough;
    };
    const Case cases[] = {{-1, true, false}, {-1, false, false}, {0, false, false},
                          {0, true, false},  {5, false, false},  {0, false, true},
                          {-1, true, true},  {5, true, true}};
    uint32_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "time " << c.groupCommitTime << " critical " << c.critical << " suppressed "
                     << c.suppressWriteThrough);
        WriteJournal j(&db);
        j.setGroupCommitTime(c.groupCommitTime);
        j.setSuppressFFWriteThrough(c.suppressWriteThrough);
        create(j, number++);
        KomLSN lsn;
        // One record in a past buffer, one in the current buffer.
        ASSERT_EQ(writePattern(j, 90000, 1, lsn), 0);
        KomLSN past = lastByteOf(lsn, 90000);
        ASSERT_EQ(writePattern(j, 300, 2, lsn), 0);
        KomLSN current = lastByteOf(lsn, 300);
        EXPECT_LT(j.getLastCommittedAddress(), current);
        ASSERT_EQ(j.sync(&past, c.critical), 0);
        EXPECT_GE(j.getLastCommittedAddress(), past);
        ASSERT_EQ(j.sync(&current, c.critical), 0);
        EXPECT_GE(j.getLastCommittedAddress(), current);
        if (c.suppressWriteThrough) {
            EXPECT_GE(j.getDataSyncs(), 1u);
        }
        ASSERT_EQ(j.close(), 0);
    }
}

// Each sync's write ends in its trailer and, in the fill behind it, a
// durable mark with the position that was durable when the write began: the
// end of the previous sync. Record lengths put the trailer at every place in
// its sector, also too near the end for the mark (it goes a sector on).
TEST_F(WriteJournalTest, EachSyncLeavesADurableMarkOfThePreviousSyncBehindItsTrailer) {
    WriteJournal j(&db);
    create(j, 1);
    KomLSN lsn;
    ASSERT_EQ(writePattern(j, 300, 1, lsn), 0);
    KomLSN synced = lastByteOf(lsn, 300);
    ASSERT_EQ(j.sync(&synced, true), 0);
    for (uint32_t length = 200, seed = 2; length < 200 + 2 * zev::DurableMarkGrain;
         length += 13, ++seed) {
        SCOPED_TRACE(length);
        ASSERT_EQ(writePattern(j, length, seed, lsn), 0);
        const KomLSN last = lastByteOf(lsn, length);
        ASSERT_EQ(j.sync(&last, true), 0);
        const std::string file = kelptest::readFile(path(1));
        const uint32_t trailer = last.offset + 1;
        ASSERT_TRUE(zev::isTrailer(reinterpret_cast<const uint8_t*>(file.data()) + trailer));
        uint32_t through = 0, marks = 0;
        for (uint32_t end = (trailer / zev::DurableMarkGrain + 1) * zev::DurableMarkGrain;
             end <= file.size() && end <= trailer + 2 * 4096; end += zev::DurableMarkGrain) {
            const uint32_t found = zev::readDurableMark(
                reinterpret_cast<const uint8_t*>(file.data()) + end - zev::DurableMarkLength, 1,
                j.getCreateTime());
            if (found != 0) ++marks, through = found;
        }
        EXPECT_EQ(marks, 1u);
        EXPECT_EQ(through, synced.offset + 1) << "the durable position as the write began";
        EXPECT_EQ(zev::readDurableMark(reinterpret_cast<const uint8_t*>(file.data()) + trailer +
                                           zev::AuditTrailerLength,
                                       2, j.getCreateTime()),
                  0u)
            << "a mark names its journal";
        synced = last;
    }
    ASSERT_EQ(j.close(), 0);
}

// With write-through suppressed the writer calls fdatasync after the last
// write that a sync depends on, and before the sync returns.
std::mutex opsLock;
std::vector<int> ops;
int recordOps(KOSFile::FileOp op, int, const KOSFile*, uint64_t, const void*, unsigned,
              const DirectBuffer*) {
    std::lock_guard<std::mutex> hold(opsLock);
    ops.push_back(int(op));
    return 0;
}

TEST_F(WriteJournalTest, SuppressedWriteThroughSyncsTheFileBeforeACommitReturns) {
    db.setDiagFileIOCallbacks(nullptr, recordOps);
    WriteJournal j(&db);
    j.setDiagnostics(true);
    j.setSuppressFFWriteThrough(true);
    create(j, 1);
    KomLSN lsn;
    ASSERT_EQ(writePattern(j, 1000, 1, lsn), 0);
    {
        std::lock_guard<std::mutex> hold(opsLock);
        ops.clear();
    }
    KomLSN end = lastByteOf(lsn, 1000);
    ASSERT_EQ(j.sync(&end, false), 0);
    std::vector<int> seen;
    {
        std::lock_guard<std::mutex> hold(opsLock);
        seen = ops;
    }
    auto lastWrite = std::find(seen.rbegin(), seen.rend(), int(KOSFile::FileOpWrite));
    auto lastCommit = std::find(seen.rbegin(), seen.rend(), int(KOSFile::FileOpCommit));
    ASSERT_NE(lastWrite, seen.rend());
    ASSERT_NE(lastCommit, seen.rend());
    EXPECT_LT(lastCommit - seen.rbegin(), lastWrite - seen.rbegin())
        << "the commit must follow the write";
    ASSERT_EQ(j.close(), 0);
}

TEST_F(WriteJournalTest, SetEndOfFileRefusesOffsetsOutsideTheRecordStream) {
    WriteJournal j(&db);
    create(j, 1);
    KomLSN lsn;
    ASSERT_EQ(writePattern(j, 500, 1, lsn), 0);
    ASSERT_EQ(j.flush(), 0);
    EXPECT_EQ(j.setEndOfFile(127, 0), 3106);
    EXPECT_EQ(j.setEndOfFile(unsigned(j.getFileLength()) + 1, 0), 3060);
    ASSERT_EQ(j.close(), 0);
}

TEST_F(WriteJournalTest, SwitchLinksBothJournalsAndContinuesInTheNewFile) {
    for (bool truncate : {false, true}) {
        SCOPED_TRACE(truncate ? "truncate" : "keep length");
        kelptest::TempDir here;
        auto file = [&](uint32_t n) { return here.file(name(n)); };
        WriteJournal j(&db);
        configure(j, 1);
        j.setInitialSize(1 << 20);
        ASSERT_EQ(j.open(here.path().c_str(), name(1).c_str(),
                         WriteJournal::OpenCreate | WriteJournal::OpenReplace),
                  0);
        KomLSN lsn;
        for (uint32_t i = 0; i < 4; ++i)
            ASSERT_EQ(writePattern(j, 30000, i, lsn), 0);

        WriteJournal next(&db);
        next.setPrototype();
        next.setNumber(2);
        next.setInitialSize(1 << 20);
        ASSERT_EQ(next.open(here.path().c_str(), name(2).c_str(),
                            WriteJournal::OpenCreate | WriteJournal::OpenReplace),
                  0);
        KomLSN switchLSN;
        ASSERT_EQ(j.writeAndSwitch(journaltest::fillSwitch, nullptr, zev::ControlRecordLength, nullptr,
                                   &switchLSN, &next, truncate),
                  0);
        EXPECT_EQ(j.getNumber(), 2u);
        EXPECT_EQ(j.getCurrentAddress(), KomLSN(2, 128));
        ASSERT_EQ(writePattern(j, 400, 9, lsn), 0);
        EXPECT_EQ(lsn, KomLSN(2, 128));
        const uint32_t sector = j.getSectorSize();
        ASSERT_EQ(j.close(), 0);

        auto old = walkJournal(file(1));
        auto fresh = walkJournal(file(2));
        ASSERT_EQ(old.records.size(), 5u);
        EXPECT_EQ(old.records.back().record()->getSubtype(), zev::CTL_AUDIT_SWITCH);
        EXPECT_EQ(old.end, StreamEnd::Trailer);
        EXPECT_NE(old.header.getFlags() & WriteJournal::Switched, 0);
        EXPECT_EQ(old.header.getFlags() & WriteJournal::Crash, 0);
        EXPECT_EQ(old.header.getNextNumber(), 2u);
        EXPECT_EQ(old.header.getNextCreateTime(), fresh.header.getCreateTime());
        EXPECT_EQ(fresh.header.getPrevNumber(), 1u);
        EXPECT_EQ(fresh.header.getPrevCreateTime(), old.header.getCreateTime());
        ASSERT_EQ(fresh.records.size(), 1u);
        EXPECT_EQ(fresh.records[0].record()->getSerialNumber(), 6u);
        const uint64_t cut =
            (old.endOffset + zev::AuditTrailerLength + sector - 1) / sector * sector;
        if (truncate) {
            // Cut just past the trailer's sector (the file layer sizes in pages).
            EXPECT_GE(old.file.size(), cut);
            EXPECT_LT(old.file.size(), (cut + 4095) / 4096 * 4096 + 1);
        } else
            EXPECT_EQ(old.file.size(), 1u << 20);
    }
}

} // namespace
