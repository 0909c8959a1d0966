// ctest-label: concurrency
// Compression on several threads at once: the first binding of zlib (the
// process-wide descriptor and a descriptor of the test's own) happens on
// all of them together, then each runs round trips of both formats.
#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compression.h"
#include "dsk_param.h"
#include "kelp_test_ini.h"
#include "param_cells.h"

KELPTEST_OWN_INI_FILE();

namespace {

// The bytes a format-33 cell made in place received; frees the cell.
struct ByteCell {
    DskParam cell;
    ByteCell() { paramCreateKelpBinary(&cell, nullptr, 0, 0xFFFFFFFFu); }
    ~ByteCell() { paramDeleteKelpAny(&cell); }
    std::string value() {
        if (!cell.body.kelpValue.item) return {};
        void* data = nullptr;
        uint32_t length = 0;
        cell.body.kelpValue.handler(DSKOP_BYTES_GET, cell.body.kelpValue.owner, &data, &length);
        return std::string(static_cast<const char*>(data), length);
    }
};

bool roundTrip(int method, const std::string& data) {
    ByteCell packed, unpacked;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (doAltCompress(false, bytes, unsigned(data.size()), method, &packed.cell) != 0) return false;
    std::string block = packed.value();
    if (doAltUncompress(false, reinterpret_cast<const unsigned char*>(block.data()),
                        unsigned(block.size()), &unpacked.cell) != 0)
        return false;
    return unpacked.value() == data;
}

} // namespace

TEST(CompressionThreads, BindOnceAndRunTogether) {
    constexpr int Threads = 6;
    ZLibDesc own(false);
    std::latch start(Threads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::string data;
            for (int i = 0; data.size() < 20000; ++i)
                data += std::to_string(i * (t + 1)) + ' ';
            start.arrive_and_wait();
            if (!own.isProcLoaded() || !own.zlibVersion() || !*own.zlibVersion()) ++failures;
            for (int round = 0; round < 3; ++round) {
                if (!roundTrip(KOM_CMP_METHOD_ZLIB + 6 * 256, data)) ++failures;
                if (!roundTrip(KOM_CMP_METHOD_IMPLODE, data)) ++failures;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
}
