// ctest-label: concurrency
// Group commit under contention: eight threads append records of random
// sizes (some spanning write buffers) and sync them; every sync returns with
// its record durable, and the file holds every record once, in serial order.
// Journal switches under load: readers that poll the writer without its lock
// always see it open, and its serial number never goes back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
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

using zev::KomLSN;
using zev::WriteJournal;

TEST(WriteJournalThreadsTest, ConcurrentCommitsAreDurableAndEveryRecordIsWrittenOnce) {
    struct Mode {
        int groupCommitTime;
        bool suppressWriteThrough;
    };
    for (Mode mode : {Mode{-1, false}, Mode{0, false}, Mode{3, false}, Mode{2, true}}) {
        SCOPED_TRACE(::testing::Message() << "group commit " << mode.groupCommitTime
                                          << " suppressed " << mode.suppressWriteThrough);
        kelptest::TempDir dir;
        zev::Database db;
        WriteJournal j(&db);
        j.setNumber(1);
        j.setBlockSize(65536);
        j.setBuffers(4);
        j.setBuffersLimit(12);
        j.setGroupCommitTime(mode.groupCommitTime);
        j.setSuppressFFWriteThrough(mode.suppressWriteThrough);
        ASSERT_EQ(j.open(dir.path().c_str(), "db0000000001.log",
                         WriteJournal::OpenCreate | WriteJournal::OpenReplace),
                  0);

        constexpr int Threads = 8;
        constexpr int PerThread = 60;
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(1234 + t);
                for (int i = 0; i < PerThread; ++i) {
                    uint32_t length =
                        (i % 17 == 5) ? 70000 + random() % 90000 : 71 + random() % 3000;
                    uint32_t seed = uint32_t(t * 100000 + i);
                    KomLSN lsn;
                    if (journaltest::writePattern(j, length, seed, lsn) != 0) {
                        ++failures;
                        return;
                    }
                    if (i % 3 == 0) {
                        KomLSN end = journaltest::lastByteOf(lsn, length);
                        if (j.sync(&end, (i % 2) == 0) != 0 || j.getLastCommittedAddress() < end)
                            ++failures;
                    }
                }
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        ASSERT_EQ(j.close(), 0);

        auto walk = journaltest::walkJournal(dir.file("db0000000001.log"));
        ASSERT_EQ(walk.records.size(), size_t(Threads * PerThread));
        std::set<uint32_t> seeds;
        for (size_t i = 0; i < walk.records.size(); ++i) {
            const zev::AuditRecord* r = walk.records[i].record();
            ASSERT_EQ(r->getSerialNumber(), i + 1);
            uint32_t seed = journaltest::recordSeed(r);
            ASSERT_TRUE(journaltest::bodyMatches(r, seed)) << i;
            seeds.insert(seed);
        }
        EXPECT_EQ(seeds.size(), size_t(Threads * PerThread));
        EXPECT_EQ(walk.end, journaltest::StreamEnd::Trailer);
    }
}

std::string journalName(uint32_t number) {
    char text[64];
    zev::formatJournalFileName(number, text, false);
    return text;
}

TEST(WriteJournalThreadsTest, ReadersSeeTheWriterOpenWhileItSwitchesJournals) {
    kelptest::TempDir dir;
    zev::Database db;
    WriteJournal j(&db);
    j.setNumber(1);
    j.setBlockSize(65536);
    j.setInitialSize(1 << 20);
    ASSERT_EQ(j.open(dir.path().c_str(), journalName(1).c_str(),
                     WriteJournal::OpenCreate | WriteJournal::OpenReplace),
              0);

    std::atomic<bool> done{false};
    std::atomic<int> closedSeen{0};
    std::atomic<int> serialWentBack{0};
    std::atomic<int> writeFailures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            uint64_t lastSerial = 0;
            while (!done.load()) {
                if (!j.isWriterOpen()) ++closedSeen;
                uint64_t serial = j.getAuditSerialNumber();
                if (serial < lastSerial) ++serialWentBack;
                lastSerial = serial;
            }
        });
    }
    std::thread writer([&] {
        for (uint32_t i = 0; !done.load(); ++i) {
            KomLSN lsn;
            if (journaltest::writePattern(j, 200 + i % 900, i, lsn) != 0) {
                ++writeFailures;
                return;
            }
        }
    });
    for (uint32_t number = 2; number <= 6; ++number) {
        WriteJournal next(&db);
        next.setPrototype();
        next.setNumber(number);
        next.setInitialSize(1 << 20);
        ASSERT_EQ(next.open(dir.path().c_str(), journalName(number).c_str(),
                            WriteJournal::OpenCreate | WriteJournal::OpenReplace),
                  0);
        KomLSN switchLSN;
        ASSERT_EQ(j.writeAndSwitch(journaltest::fillSwitch, nullptr, zev::ControlRecordLength, nullptr,
                                   &switchLSN, &next, number % 2 == 0),
                  0);
    }
    done.store(true);
    writer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(closedSeen.load(), 0);
    EXPECT_EQ(serialWentBack.load(), 0);
    EXPECT_EQ(writeFailures.load(), 0);
    EXPECT_EQ(j.getNumber(), 6u);
    ASSERT_EQ(j.close(), 0);
    EXPECT_FALSE(j.isWriterOpen());
}

} // namespace
