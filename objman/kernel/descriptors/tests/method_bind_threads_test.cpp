// ctest-label: concurrency
// Threads calling one unbound external method at once all bind it and all
// get the entry's result: the bound entry is stored and read atomically.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "descriptors/method_desc.h"
#include "dll_desc.h"
#include "dsk_buffer.h"
#include "library/library_table.h"

namespace {

TEST(MethodBindThreads, ConcurrentFirstCallsBindOnceAndAllSucceed) {
    LibraryTable table;
    DllDesc* library = nullptr;
    ASSERT_EQ(table.getLibrary("kdesct_methods", &library, true), 0);
    constexpr int Threads = 8;
    for (int round = 0; round < 20; ++round) {
        MethodDescInit init;
        init.name = "add";
        init.number = 1001;
        init.library = library;
        init.entryPoint = "kdesctObjectAdd";
        init.typeNo = 300;
        ExtObjMethodDesc desc(init);
        std::barrier start(Threads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                DskBuffer receiver{};
                receiver.oid.instId = uint32_t(t);
                DskParam parameter{}, result{};
                parameter.header.format = DSKINTEGER;
                parameter.body.integer = 100;
                start.arrive_and_wait();
                int rc = desc.call(MethodCall{&receiver, nullptr, &parameter, &result});
                if (rc != 0 || result.body.integer != 100 + t) ++failures;
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_TRUE(desc.isBound());
    }
}

} // namespace
