// ctest-label: concurrency
// Records of one database file allocated, written and read back from
// several threads at once, while the header changes and the file grows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "files/db_file.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_file.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;

TEST(DbFileThreadsTest, ConcurrentRecordsLandWhereTheyWereAllocated) {
    KOSFile::suppressDialogs();
    kelptest::TempDir dir;
    DbFile file(nullptr, 51);
    ASSERT_EQ(file.open(dir.path().c_str(), "data.dat", 0, 0x300), 0);
    // Small growth steps, so that the writers grow the file often.
    ASSERT_EQ(file.create(4096, 4096, 95, true), 0);

    constexpr int Threads = 4;
    constexpr int PerThread = 150;
    std::vector<std::vector<uint64_t>> offsets(Threads);
    std::atomic<int> failures{0};
    auto recordOf = [](int thread, int i, uint32_t length) {
        std::vector<uint8_t> r(length);
        for (uint32_t b = 0; b < length; ++b) r[b] = uint8_t(thread * 31 + i * 7 + b);
        setRecordTag(r.data(), uint8_t(DbRecordType::Object), length);
        setRecordChecksum(r.data());
        return r;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                uint32_t length = 40 + uint32_t((t * 13 + i * 5) % 90);
                std::vector<uint8_t> r = recordOf(t, i, length);
                uint64_t at = 0;
                file.allocateAtEndOfFile(length, at);
                offsets[t].push_back(at);
                if (file.writeRecord(r.data(), at) != 0) ++failures;
                std::vector<uint8_t> back(length);
                if (file.readRecord(back.data(), at, length) != 0 || back != r) ++failures;
                if (i % 50 == 0 && file.commitHeader() != 0) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    // Every record is where it was allocated, and the ranges do not overlap.
    uint64_t total = 0;
    for (int t = 0; t < Threads; ++t)
        for (int i = 0; i < PerThread; ++i) {
            uint32_t length = 40 + uint32_t((t * 13 + i * 5) % 90);
            total += length;
            std::vector<uint8_t> back(length);
            ASSERT_EQ(file.readRecord(back.data(), offsets[t][i], length), 0);
            EXPECT_EQ(back, recordOf(t, i, length)) << t << "/" << i;
        }
    EXPECT_EQ(file.getEndOfFile(), FileHeader::Size + total);
    EXPECT_GE(file.getFileLength(), file.getEndOfFile());
    EXPECT_EQ(file.getFileLength() % 4096, 0u);
}

} // namespace
