// ctest-label: concurrency
// The worker's job queue: the job record, first-in first-out order with one
// delivery per job, clearing jobs together with their deliveries, growth
// past the initial room, and producers on many threads with one consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/db_job_queue.h"
#include "kelp_test_ini.h"
#include "kos_date.h"
#include "thread_manager.h"
#include "timer_boxes.h"

KELPTEST_OWN_INI_FILE();

namespace {

using zev::BoxQueue;
using zev::DbWorkerJob;

constexpr int32_t Bound = 30000; // milliseconds for receives that must succeed

// A box manager with one box and a queue tied to it.
class DbJobQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(manager.initialise(false), 0);
        ASSERT_EQ(manager.boxAllocate(box, false), 0);
        ASSERT_EQ(queue.attach(box, zev::DbWorkerJobQueued, 0), 0);
    }
    void TearDown() override {
        queue.detach();
        manager.boxDeallocate(box);
    }
    // One delivery: its signature (0 when nothing came within the time-out).
    uint32_t receive(int32_t timeout) {
        uint32_t value = 0, count = 0;
        box->receive(timeout, value, count);
        return value;
    }

    BoxManager manager;
    Box* box = nullptr;
    BoxQueue<DbWorkerJob> queue;
};

DbWorkerJob job(uint32_t type, uint32_t argument) {
    return DbWorkerJob::make(type, ThreadPriorityNormal, argument);
}

TEST(DbWorkerJobTest, LayoutAndDetailForms) {
    EXPECT_EQ(sizeof(DbWorkerJob), 52u);
    uint64_t before = kosGetSystemTime();
    DbWorkerJob j = DbWorkerJob::make(zev::DbJobSwitchJournal, ThreadPriorityHigh, 17, 0x01020304);
    EXPECT_GE(j.time, before);
    EXPECT_LE(j.time, kosGetSystemTime());
    EXPECT_EQ(j.priority, uint32_t(ThreadPriorityHigh));
    EXPECT_EQ(j.type, 2u);
    EXPECT_EQ(j.argument, 17u);
    EXPECT_EQ(j.detailValue(), 0x01020304u);
    EXPECT_EQ(j.detail[0], 0x04); // little-endian
    EXPECT_EQ(j.detail[3], 0x01);
    for (unsigned i = 4; i < DbWorkerJob::DetailSize; ++i)
        EXPECT_EQ(j.detail[i], 0) << i;

    // A next primary's name keeps its first 30 characters and a zero byte.
    const std::string name40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    j.setDetailText(name40.c_str());
    EXPECT_EQ(std::string(j.detailText()), name40.substr(0, 30));
    j.setDetailText("short");
    EXPECT_STREQ(j.detailText(), "short");
}

TEST_F(DbJobQueueTest, JobsComeOutInOrderWithOneDeliveryEach) {
    DbWorkerJob out;
    EXPECT_FALSE(queue.get(out));
    // More than the initial room of 20, so the vector grows.
    for (uint32_t i = 1; i <= 45; ++i)
        ASSERT_EQ(queue.put(job(8, i)), 0);
    EXPECT_EQ(queue.size(), 45u);
    EXPECT_EQ(box->signalCount(), 45u);
    for (uint32_t i = 1; i <= 45; ++i) {
        ASSERT_EQ(receive(0), uint32_t(zev::DbWorkerJobQueued)) << i;
        ASSERT_TRUE(queue.get(out));
        EXPECT_EQ(out.argument, i);
    }
    EXPECT_EQ(receive(0), 0u);
    EXPECT_FALSE(queue.get(out));
}

TEST_F(DbJobQueueTest, ClearDropsTheJobsAndTheirDeliveries) {
    queue.put(job(1, 1));
    queue.put(job(1, 2));
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(receive(0), 0u);
    DbWorkerJob out;
    EXPECT_FALSE(queue.get(out));

    queue.put(job(1, 3));
    EXPECT_EQ(receive(0), uint32_t(zev::DbWorkerJobQueued));
    ASSERT_TRUE(queue.get(out));
    EXPECT_EQ(out.argument, 3u);
    EXPECT_EQ(receive(0), 0u);
}

TEST_F(DbJobQueueTest, ManyProducersOneConsumerEveryJobOnceInEachProducersOrder) {
    constexpr uint32_t Producers = 8;
    constexpr uint32_t PerProducer = 400;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < Producers; ++p)
        producers.emplace_back([&, p] {
            while (!go.load())
                std::this_thread::yield();
            for (uint32_t i = 0; i < PerProducer; ++i)
                ASSERT_EQ(queue.put(job(p + 1, i)), 0);
        });

    std::map<uint32_t, uint32_t> next; // producer -> next expected sequence number
    uint32_t taken = 0;
    std::thread consumer([&] {
        go.store(true);
        while (taken < Producers * PerProducer) {
            uint32_t value = receive(Bound);
            ASSERT_EQ(value, uint32_t(zev::DbWorkerJobQueued));
            DbWorkerJob out;
            // A delivery always finds its job.
            ASSERT_TRUE(queue.get(out));
            EXPECT_EQ(out.argument, next[out.type]++) << "producer " << out.type;
            ++taken;
        }
    });
    for (std::thread& t : producers)
        t.join();
    consumer.join();
    EXPECT_EQ(taken, Producers * PerProducer);
    EXPECT_EQ(receive(0), 0u);
    for (uint32_t p = 1; p <= Producers; ++p)
        EXPECT_EQ(next[p], PerProducer);
}

TEST_F(DbJobQueueTest, ClearWhileProducersRunLeavesDeliveriesEqualToJobs) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&] {
            while (!stop.load())
                queue.put(job(1, 0));
        });
    for (int i = 0; i < 200; ++i)
        queue.clear();
    stop.store(true);
    for (std::thread& t : producers)
        t.join();
    // Whatever survived the last clear: one delivery per job left.
    uint32_t jobs = queue.size();
    EXPECT_EQ(box->signalCount(), jobs);
    for (uint32_t i = 0; i < jobs; ++i) {
        ASSERT_EQ(receive(0), uint32_t(zev::DbWorkerJobQueued));
        DbWorkerJob out;
        ASSERT_TRUE(queue.get(out));
    }
    EXPECT_EQ(receive(0), 0u);
}

} // namespace
