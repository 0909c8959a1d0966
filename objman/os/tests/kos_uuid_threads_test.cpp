// ctest-label: concurrency
// UUIDs made by many threads at once are all distinct and well formed.
#include "kos_uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(UuidThreads, ConcurrentGeneratorsNeverRepeat) {
    constexpr int Threads = 8, PerThread = 400;
    using Uuid = std::array<uint8_t, 16>;
    std::vector<std::vector<Uuid>> made(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&made, t] {
            // Half the threads make time-based UUIDs, half random ones, and
            // the first use of the generator races too.
            int variant = t % 2 ? UuidTimeBased : UuidAllocated;
            for (int i = 0; i < PerThread; ++i) {
                Uuid u;
                if (i % 3 == 0 && variant == UuidTimeBased)
                    kosUUIDcreate(u.data());
                else
                    kosUUIDcreateVariant(u.data(), variant);
                made[t].push_back(u);
            }
        });
    for (auto& thread : threads)
        thread.join();

    std::set<Uuid> all;
    for (int t = 0; t < Threads; ++t)
        for (const Uuid& u : made[t]) {
            EXPECT_EQ(u[6] >> 4, t % 2 ? 1 : 4);
            EXPECT_EQ(u[8] & 0xC0, 0x80);
            all.insert(u);
        }
    EXPECT_EQ(all.size(), size_t(Threads * PerThread));
}

} // namespace
