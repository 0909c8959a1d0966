// ctest-label: concurrency
// Library descriptors used from many threads at once: one descriptor per
// name however many threads make handles on it, one load, balanced
// reference counts, and external calls running side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dll_desc.h"
#include "kelp_test_support.h"
#include "kelp_test_ini.h"
#include "kos_config.h"

namespace {

KELPTEST_OWN_INI_FILE();

// Starts the threads together.
class StartGate {
public:
    explicit StartGate(int count) : waiting_(count) {}
    void arriveAndWait() {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0)
            std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

TEST(LibraryThreads, HandlesMadeAtOnceShareOneDescriptorAndOneLoad) {
    constexpr int Threads = 8;
    constexpr int Rounds = 40;
    const char* names[] = {"dllt_hybce", "DLLT_HYBCE.DLL", "dllt_res"};
    StartGate gate(Threads);
    std::vector<LibraryDesc*> seen(Threads * 3, nullptr);
    std::vector<void*> handles(Threads * 3, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            gate.arriveAndWait();
            for (int round = 0; round < Rounds; ++round) {
                for (int n = 0; n < 3; ++n) {
                    DllDesc library(names[n], true);
                    DllDesc copy(library);
                    if (!copy.isLoaded()) failures.fetch_add(1);
                    if (round == 0) {
                        seen[t * 3 + n] = library.descriptor();
                        handles[t * 3 + n] = library.descriptor()->getHandle();
                    } else if (library.descriptor() != seen[t * 3 + n]) {
                        failures.fetch_add(1);
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 1; t < Threads; ++t)
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(seen[t * 3 + n], seen[n]) << names[n];
            EXPECT_EQ(handles[t * 3 + n], handles[n]) << names[n];
        }
    // Two names of one library: two descriptors, one module.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(handles[0], handles[1]);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(seen[n]->getRefCount(), 0u) << names[n];
}

TEST(LibraryThreads, ExternalCallsRunSideBySide) {
    constexpr int Threads = 6;
    constexpr int Calls = 200;
    DllDesc shared("dllt_calls", false); // loaded by whichever thread calls first
    StartGate gate(Threads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            gate.arriveAndWait();
            for (int i = 0; i < Calls; ++i) {
                DskParam cells[2] = {};
                cells[0].header.format = DSKINTEGER;
                cells[0].body.integer = t * 1000 + i;
                cells[1].header.format = DSKINTEGER;
                cells[1].header.usage = USAGE_IO;
                cells[1].body.integer = i;
                DskParam list = {};
                list.header.format = DSKPARAMLIST;
                list.body.parameterList.entries = 1;
                list.body.parameterList.param[0] = &cells[0];
                DskParam result = {};
                result.header.format = DSKINTEGER;
                int osError = 0;
                DllDesc mine(shared);
                if (mine.callFunction("dlltIntValue", &list, &result, osError, true) != 0 ||
                    result.body.integer != t * 1000 + i)
                    failures.fetch_add(1);
                if (mine.callFunction("dlltIncrement", &cells[1], nullptr, osError, true) != 0 ||
                    cells[1].body.integer != i + 1)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared.descriptor()->getRefCount(), 1u);
}

} // namespace
