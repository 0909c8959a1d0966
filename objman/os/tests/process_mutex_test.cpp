// ctest-label: concurrency
// The locks shared between processes. The named mutex: naming and lifetime
// of the OS object, exclusion between threads and processes, releases by a
// thread that does not hold it, a mutex abandoned by a killed owner, and
// invalid objects. The semaphore sets: OS names and lifetime, create and
// attach, counts and their maximum, waits across threads and processes,
// and names left behind by a killed creator.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_config.h"
#include "process_mutex.h"

namespace {

KELPTEST_OWN_INI_FILE();

std::string uniqueName(const char* stem) {
    static int counter = 0;
    return std::string(stem) + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

bool shmExists(const std::string& osName) {
    return std::filesystem::exists("/dev/shm/" + osName);
}

size_t countInProcessLog(const std::string& text) {
    const std::string content = kelptest::processLogText();
    size_t count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
        ++count;
    return count;
}

TEST(ProcessMutex, OsObjectIsNamedAfterTheLastPathPartAndGoesWithItsLastUser) {
    struct Case {
        std::string prefix;
        bool prefixKept; // the part before the name stays in the OS name
    };
    const Case cases[] = {
        {"dir/", false}, {"dir\\", false}, {"a\\b/", false}, {"a/b\\", true}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::string stem = uniqueName("KosPm");
        std::string osName = c.prefixKept ? "b\\" + stem : stem;
        auto first = std::make_unique<ProcessMutex>((c.prefix + stem).c_str());
        ASSERT_TRUE(first->isValid());
        EXPECT_EQ(std::string(first->name()), (c.prefix + stem).substr(0, 15));
        EXPECT_TRUE(shmExists(osName));
        ProcessMutex second((c.prefix + stem).c_str());
        ASSERT_TRUE(second.isValid());
        first.reset();
        EXPECT_TRUE(shmExists(osName)) << "removed while another object uses it";
        EXPECT_TRUE(second.destroy());
        EXPECT_FALSE(second.isValid());
        EXPECT_FALSE(shmExists(osName));
    }
}

TEST(ProcessMutex, ExcludesOtherThreadsAndIsRecursiveForItsOwner) {
    std::string name = uniqueName("KosPmT");
    ProcessMutex mine(name.c_str());
    ProcessMutex other(name.c_str());
    ASSERT_TRUE(mine.isValid() && other.isValid());

    ASSERT_TRUE(mine.acquire());
    ASSERT_TRUE(other.tryAcquire()) << "the owning thread takes it again through any object";
    std::atomic<int> seen{-1};
    std::thread([&] { seen = other.tryAcquire() ? 1 : 0; }).join();
    EXPECT_EQ(seen, 0);
    EXPECT_TRUE(other.relinquish());
    std::thread([&] { seen = other.tryAcquire() ? 1 : 0; }).join();
    EXPECT_EQ(seen, 0) << "still held once";
    EXPECT_TRUE(mine.relinquish());

    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        other.acquire();
        held = true;
        kelptest::waitFor([&] { return release.load(); });
        other.relinquish();
    });
    ASSERT_TRUE(kelptest::waitFor([&] { return held.load(); }));
    EXPECT_FALSE(mine.tryAcquire());
    release = true;
    EXPECT_TRUE(mine.acquire()) << "waits for the other thread's release";
    holder.join();
    EXPECT_TRUE(mine.relinquish());
    EXPECT_FALSE(mine.relinquish()) << "not held any more";
}

TEST(ProcessMutex, InvalidObjectFailsAtOnce) {
    const std::string names[] = {"", "dir/", std::string(300, 'x')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        ProcessMutex mutex(name.c_str());
        EXPECT_FALSE(mutex.isValid());
        EXPECT_EQ(mutex.getStatus(), ProcessMutex::StatusFailed);
        EXPECT_NE(mutex.getLastError(), 0u);
        EXPECT_FALSE(mutex.acquire());
        EXPECT_FALSE(mutex.tryAcquire());
        EXPECT_FALSE(mutex.relinquish());
    }
}

TEST(ProcessMutex, MutexOfAKilledOwnerIsAcquiredWithOneLogLine) {
    kelptest::TempDir dir;
    std::string name = uniqueName("KosPmK");
    std::string ready = dir.file("ready");
    kelptest::Child holder =
        kelptest::Child::spawn({kelptest::program("process_mutex_holder"), name, ready});
    ASSERT_TRUE(
        kelptest::waitFor([&] { return kelptest::fileExists(ready) || !holder.running(); }));
    ASSERT_TRUE(holder.running()) << "holder ended with " << holder.status();

    ProcessMutex mutex(name.c_str());
    ASSERT_TRUE(mutex.isValid());
    EXPECT_FALSE(mutex.tryAcquire()) << "held by the other process";

    const std::string line = "acquired ownership of abondoned mutex";
    size_t before = countInProcessLog(line);
    holder.kill();
    EXPECT_TRUE(mutex.acquire());
    EXPECT_EQ(countInProcessLog(line), before + 1);
    EXPECT_TRUE(mutex.relinquish());

    EXPECT_TRUE(mutex.acquire()) << "consistent again after the recovery";
    EXPECT_TRUE(mutex.relinquish());
    EXPECT_EQ(countInProcessLog(line), before + 1);
}

TEST(ProcessMutex, ReleaseByAThreadThatDoesNotHoldItIsRefused) {
    std::string name = uniqueName("KosPmR");
    ProcessMutex mutex(name.c_str());
    ASSERT_TRUE(mutex.isValid());
    ASSERT_TRUE(mutex.acquire());
    std::atomic<int> released{-1}, taken{-1};
    std::thread([&] {
        released = mutex.relinquish();
        taken = mutex.tryAcquire();
    }).join();
    EXPECT_EQ(released, 0);
    EXPECT_EQ(mutex.getLastError(), uint32_t(EPERM));
    EXPECT_EQ(taken, 0) << "still held by this thread";
    EXPECT_TRUE(mutex.relinquish());

    std::thread([&] {
        released = mutex.relinquish();
        taken = mutex.tryAcquire();
        if (taken) mutex.relinquish();
    }).join();
    EXPECT_EQ(released, 0) << "a free mutex is held by nobody";
    EXPECT_EQ(taken, 1);
}

// ---------------------------------------------------------------------------
// Semaphore sets

bool semaphoreExists(const std::string& name, int index) {
    return shmExists(name + "_" + std::to_string(index));
}

TEST(Semaphore, NamedSetUsesOneOsObjectPerSemaphoreWhileInUse) {
    std::string name = uniqueName("KosSem");
    auto first = std::make_unique<Semaphore>(name.c_str(), 3, 1, 5, true);
    ASSERT_TRUE(first->isValid());
    EXPECT_FALSE(first->hasFailed());
    EXPECT_EQ(std::string(first->name()), name.substr(0, 15));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(semaphoreExists(name, i)) << i;
    EXPECT_FALSE(semaphoreExists(name, 3));

    // A second object attaches: same counts.
    Semaphore second(name.c_str(), 3, 0, 1, true);
    ASSERT_TRUE(second.isValid());
    EXPECT_TRUE(first->relinquish(2));
    int32_t value = -1;
    EXPECT_TRUE(second.getValue(value, 2));
    EXPECT_EQ(value, 2);
    EXPECT_TRUE(second.tryAcquire(2));
    EXPECT_TRUE(second.tryAcquire(2));
    EXPECT_FALSE(first->tryAcquire(2));
    EXPECT_FALSE(first->hasFailed()) << "an unavailable semaphore is no failure";

    Semaphore third(name.c_str(), 3, 0, 5, false);
    EXPECT_FALSE(third.create()) << "the set exists";
    EXPECT_TRUE(third.hasFailed());
    EXPECT_EQ(third.getLastError(), uint32_t(EEXIST));
    EXPECT_TRUE(semaphoreExists(name, 0)) << "a failed create removes nothing of others";

    first.reset();
    EXPECT_TRUE(semaphoreExists(name, 1)) << "still used by the second object";
    EXPECT_TRUE(second.destroy());
    EXPECT_FALSE(second.isValid());
    EXPECT_FALSE(second.tryAcquire(0));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(semaphoreExists(name, i)) << i;
}

TEST(Semaphore, PartlyExistingSetIsNeitherAttachedNorCreated) {
    std::string name = uniqueName("KosSemP");
    auto partial = std::make_unique<Semaphore>(name.c_str(), 1, 0, 5, false);
    ASSERT_TRUE(partial->create());
    {
        Semaphore set(name.c_str(), 3, 0, 5, false);
        EXPECT_FALSE(set.attach()) << "only semaphore 0 exists";
        EXPECT_TRUE(set.hasFailed());
        EXPECT_FALSE(set.tryAcquire(0));
        EXPECT_FALSE(semaphoreExists(name, 1));
        EXPECT_FALSE(semaphoreExists(name, 2));
    }
    partial.reset();
    EXPECT_FALSE(semaphoreExists(name, 0)) << "the failed attach kept nothing open";

    // An object in use under the name of semaphore 1: create makes 0, fails
    // on 1 and removes 0 again.
    ProcessMutex user((name + "_1").c_str());
    ASSERT_TRUE(user.isValid());
    Semaphore set(name.c_str(), 3, 0, 5, false);
    EXPECT_FALSE(set.create());
    EXPECT_EQ(set.getLastError(), uint32_t(EEXIST));
    EXPECT_FALSE(semaphoreExists(name, 0));
    EXPECT_TRUE(semaphoreExists(name, 1));
    EXPECT_FALSE(semaphoreExists(name, 2));
    EXPECT_GE(countInProcessLog("Semaphore [CreateSemaphore - '" + name + "'] error - "), 1u);
}

TEST(Semaphore, CountsStayWithinTheMaximum) {
    const char* const names[] = {nullptr, "named"};
    for (const char* stem : names) {
        std::string name = stem ? uniqueName(stem) : "";
        SCOPED_TRACE(stem ? "named" : "unnamed");
        Semaphore set(stem ? name.c_str() : nullptr, 2, 1, 3, true);
        ASSERT_TRUE(set.isValid());
        EXPECT_EQ(std::string(set.name()), stem ? name.substr(0, 15) : "anon semaphore");
        struct Step {
            const char* what;
            std::function<bool()> run;
            bool result;
            int32_t value; // of semaphore 1 afterwards
        };
        const Step steps[] = {
            {"initial", [&] { return true; }, true, 1},
            {"relinquish", [&] { return set.relinquish(1); }, true, 2},
            {"adjust to the maximum", [&] { return set.adjustValue(1, 1); }, true, 3},
            {"relinquish past it", [&] { return set.relinquish(1); }, false, 3},
            {"adjust by 0", [&] { return set.adjustValue(0, 1); }, true, 3},
            {"acquire", [&] { return set.acquire(1); }, true, 2},
            {"adjust past it", [&] { return set.adjustValue(2, 1); }, false, 2},
            {"adjust down", [&] { return set.adjustValue(-1, 1); }, false, 2},
            {"set lower", [&] { return set.setValue(0, 1); }, false, 2},
            {"set same", [&] { return set.setValue(2, 1); }, true, 2},
            {"set higher", [&] { return set.setValue(3, 1); }, true, 3},
            {"set past the maximum", [&] { return set.setValue(4, 1); }, false, 3},
            {"index out of range", [&] { return set.relinquish(2); }, false, 3},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            EXPECT_EQ(step.run(), step.result);
            int32_t value = -1;
            EXPECT_TRUE(set.getValue(value, 1));
            EXPECT_EQ(value, step.value);
        }
        int32_t value = -1;
        EXPECT_TRUE(set.getValue(value, 0));
        EXPECT_EQ(value, 1) << "the other semaphore is untouched";
        EXPECT_TRUE(set.hasFailed());
    }
    EXPECT_GE(countInProcessLog("Semaphore::relinquish [ReleaseSemaphore] error - "), 2u);
    EXPECT_GE(countInProcessLog("Sempahore handle = 0x"), 2u);
}

TEST(Semaphore, InvalidSetsFailWithoutHarm) {
    struct Case {
        const char* what;
        uint32_t count;
        int32_t initial, maximum;
    };
    const Case cases[] = {
        {"no semaphores", 0, 0, 1},
        {"initial above the maximum", 1, 2, 1},
        {"negative initial count", 1, -1, 1},
        {"maximum 0", 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = uniqueName("KosSemI");
        Semaphore set(name.c_str(), c.count, c.initial, c.maximum, true);
        EXPECT_FALSE(set.isValid());
        EXPECT_TRUE(set.hasFailed());
        EXPECT_EQ(set.getLastError(), uint32_t(EINVAL));
        EXPECT_FALSE(set.relinquish(0));
        EXPECT_FALSE(semaphoreExists(name, 0));
    }
    Semaphore unnamed(1, 0, 1, false);
    EXPECT_TRUE(unnamed.isValid()) << "valid until create or attach";
    EXPECT_FALSE(unnamed.tryAcquire(0)) << "nothing made yet";
    EXPECT_FALSE(unnamed.attach()) << "an unnamed set cannot be opened";
    EXPECT_TRUE(unnamed.create());
    EXPECT_TRUE(unnamed.relinquish(0));
    EXPECT_TRUE(unnamed.tryAcquire(0));

    Semaphore slashed("a/b", 1, 0, 1, true);
    EXPECT_FALSE(slashed.isValid()) << "a name is no path";
}

TEST(Semaphore, AcquireGivesUpAfterItsTimeLimit) {
    Semaphore set(1, 0, 1, true);
    ASSERT_TRUE(set.isValid());
    EXPECT_FALSE(set.acquire(0));
    EXPECT_TRUE(set.hasFailed());
    EXPECT_EQ(set.getLastError(), uint32_t(ETIMEDOUT));
    EXPECT_TRUE(set.relinquish(0));
    EXPECT_TRUE(set.acquire(0)) << "available again";
}

TEST(Semaphore, HandsWorkFromThreadToThread) {
    Semaphore set(uniqueName("KosSemT").c_str(), 2, 0, 1, true);
    ASSERT_TRUE(set.isValid());
    // Each item is written before its semaphore is released and read after
    // it is acquired; the semaphores alone order the two threads.
    constexpr int Items = 200;
    std::vector<int> items(Items, 0);
    int slot = 0;
    std::thread consumer([&] {
        for (int i = 0; i < Items; ++i) {
            while (!set.acquire(0)) {
            }
            items[i] = slot;
            set.relinquish(1);
        }
    });
    for (int i = 0; i < Items; ++i) {
        slot = i + 1;
        ASSERT_TRUE(set.relinquish(0));
        while (!set.acquire(1)) {
        }
    }
    consumer.join();
    for (int i = 0; i < Items; ++i)
        ASSERT_EQ(items[i], i + 1);
}

TEST(Semaphore, WorksAcrossProcessesAndOutlivesNoKilledCreator) {
    kelptest::TempDir dir;
    std::string name = uniqueName("KosSemK");
    std::string ready = dir.file("ready");
    kelptest::Child creator =
        kelptest::Child::spawn({kelptest::program("semaphore_holder"), "create", name, "2", ready});
    ASSERT_TRUE(
        kelptest::waitFor([&] { return kelptest::fileExists(ready) || !creator.running(); }));
    ASSERT_TRUE(creator.running()) << "creator ended with " << creator.status();

    Semaphore set(name.c_str(), 2, 5, 5, true);
    ASSERT_TRUE(set.isValid());
    int32_t value = -1;
    ASSERT_TRUE(set.getValue(value, 1));
    EXPECT_EQ(value, 0) << "attached to the creator's set";

    kelptest::Child poster =
        kelptest::Child::spawn({kelptest::program("semaphore_holder"), "post", name, "2", "1"});
    ASSERT_TRUE(poster.wait());
    EXPECT_EQ(poster.status(), 0);
    EXPECT_TRUE(set.tryAcquire(1)) << "released by the other process";
    EXPECT_TRUE(set.destroy());

    // The creator dies: its names are left behind, but nobody uses them.
    creator.kill();
    ASSERT_TRUE(semaphoreExists(name, 0));
    Semaphore late(name.c_str(), 2, 1, 5, false);
    EXPECT_FALSE(late.attach()) << "a set nobody uses does not exist";
    EXPECT_FALSE(semaphoreExists(name, 0)) << "the stale names are removed";

    creator = kelptest::Child::spawn(
        {kelptest::program("semaphore_holder"), "create", name, "2", dir.file("again")});
    ASSERT_TRUE(kelptest::waitFor(
        [&] { return kelptest::fileExists(dir.file("again")) || !creator.running(); }));
    creator.kill();
    Semaphore fresh(name.c_str(), 2, 1, 5, false);
    EXPECT_TRUE(fresh.create()) << "stale names are taken over as new";
    ASSERT_TRUE(fresh.getValue(value, 0));
    EXPECT_EQ(value, 1) << "with the new set's counts";
}

} // namespace
