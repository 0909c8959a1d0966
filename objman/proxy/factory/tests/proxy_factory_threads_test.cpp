// ctest-label: concurrency
// Eight threads make the process's first proxies at once: each gets the
// proxy class its class numbers call for, so none read a partly filled
// table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <typeinfo>
#include <vector>

#include "dsk_proxies.h"
#include "proxy_factory.h"

namespace {

TEST(ProxyFactoryThreads, FirstCallsFromEightThreadsGetTheRightClasses) {
    constexpr int Threads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < Threads) std::this_thread::yield();
            // Each thread starts at a different class of the table.
            const uint16_t numbers[] = {2, 72, 115, 601, 88, 1281, 1, 67};
            for (int round = 0; round < 200; ++round) {
                const uint16_t number = numbers[(t + round) % 8];
                DskObject* proxy = createInst(number);
                bool right = false;
                switch (number) {
                case 2:
                case 1281: right = typeid(*proxy) == typeid(DskClass); break;
                case 72: right = typeid(*proxy) == typeid(DskSet); break;
                case 115: right = typeid(*proxy) == typeid(DskMemberKeyDictionary); break;
                case 601: right = typeid(*proxy) == typeid(DskKelpImportedInterface); break;
                case 88: right = typeid(*proxy) == typeid(DskBtreeBlock); break;
                case 1: right = typeid(*proxy) == typeid(DskSchema); break;
                case 67: right = typeid(*proxy) == typeid(DskKelpWebServiceManagerClass); break;
                }
                if (!right) wrong.fetch_add(1);
                delete proxy;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
