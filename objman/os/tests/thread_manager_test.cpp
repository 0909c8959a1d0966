// ctest-label: concurrency
// Threads made by the thread manager: start, end, waiting, self-deletion,
// suspended start, stack sizes, priorities, entry callbacks, states, the
// registry and adopted threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "event.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "kos_config.h"
#include "thread_manager.h"

namespace {

constexpr uint32_t Bound = 30000; // milliseconds for waits that must succeed

KELPTEST_OWN_INI_FILE();

using kelptest::processLogText;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// What a procedure saw on its own thread.
struct Seen {
    std::atomic<bool> ran{false};
    Thread* current = nullptr;
    uint32_t tid = 0;
    ThreadState state = ThreadCreated;
    size_t osStackSize = 0;
    int nice = 0;
    void* argument = nullptr;
    Event release{true};
    bool waitForRelease = false;
    bool throwKom = false;
};

uint32_t observe(void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    seen->current = ThreadManager::currentThread();
    seen->tid = uint32_t(gettid());
    seen->state = seen->current ? seen->current->getState() : ThreadCreated;
    seen->argument = seen->current ? seen->current->getArgument() : nullptr;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &seen->osStackSize);
        pthread_attr_destroy(&attr);
    }
    errno = 0;
    seen->nice = getpriority(PRIO_PROCESS, 0);
    if (seen->waitForRelease) seen->release.wait();
    seen->ran = true;
    if (seen->throwKom) throw KomException(0xE0000001u, 77);
    return 0;
}

Thread* start(const char* name, Seen& seen, ThreadPriority priority = ThreadPriorityDefault,
              ThreadStackSize stack = ThreadStackDefault, bool deleteOnEnd = false) {
    return ThreadManager::createThread(name, observe, &seen, true, deleteOnEnd, priority, stack);
}

std::string uniqueName(const char* stem) {
    static std::atomic<int> counter{0};
    return std::string(stem) + std::to_string(++counter);
}

TEST(ThreadManagerTest, FirstThreadToTouchTheManagerIsAdoptedAsMain) {
    ThreadManager* manager = ThreadManager::getInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(ThreadManager::getInstance(), manager);
    Thread* self = ThreadManager::currentThread();
    ASSERT_NE(self, nullptr);
    EXPECT_STREQ(self->getThreadName(), "main");
    EXPECT_EQ(self->getState(), ThreadAdopted);
    EXPECT_EQ(self->getThreadId(), uint32_t(gettid()));
    EXPECT_TRUE(self->isAlive());
    EXPECT_EQ(manager->findThreadById(uint32_t(gettid())), self);
    EXPECT_NE(ThreadManager::getThreadInstanceIndex(), 0xFFFFFFFFu);
}

TEST(ThreadManagerTest, CreatedThreadRunsAndIsWaitedFor) {
    ThreadManager* manager = ThreadManager::getInstance();
    uint32_t before = manager->getThreadCount();
    Seen seen;
    std::string name = uniqueName("Runner");
    Thread* thread = start(name.c_str(), seen);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(thread->getThreadId(), 0u); // known as soon as createThread returns
    EXPECT_EQ(manager->findThreadByName(name.c_str()), thread);
    EXPECT_EQ(manager->findThreadById(thread->getThreadId()), thread);
    EXPECT_EQ(manager->getThreadCount(), before + 1);
    uint32_t tid = thread->getThreadId();

    EXPECT_TRUE(thread->waitForEndThread(Bound));
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(seen.current, thread);
    EXPECT_EQ(seen.tid, tid);
    EXPECT_EQ(seen.state, ThreadRunning);
    EXPECT_EQ(seen.argument, &seen);
    EXPECT_EQ(manager->findThreadByName(name.c_str()), nullptr);
    EXPECT_EQ(manager->findThreadById(tid), nullptr);
    EXPECT_EQ(manager->getThreadCount(), before);
}

TEST(ThreadManagerTest, WaitTimesOutWhileTheThreadRuns) {
    Seen seen;
    seen.waitForRelease = true;
    Thread* thread = start("Blocked", seen);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(thread->waitForEndThread(10));
    EXPECT_TRUE(thread->isAlive());
    EXPECT_EQ(ThreadManager::getInstance()->findThreadById(thread->getThreadId()), thread);
    seen.release.cause();
    EXPECT_TRUE(thread->waitForEndThread(Event::Infinite));
    EXPECT_TRUE(seen.ran);
}

TEST(ThreadManagerTest, StopRequestIsSeenByTheThread) {
    struct Loop {
        std::atomic<Thread*> self{nullptr};
        static uint32_t run(void* arg) {
            auto* loop = static_cast<Loop*>(arg);
            Thread* self = ThreadManager::currentThread();
            loop->self = self;
            kelptest::waitFor([&] { return self->getState() == ThreadStopRequested; });
            return 0;
        }
    } loop;
    Thread* thread = ThreadManager::createThread("Looper", Loop::run, &loop, true, false,
                                                 ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->stopAndWait(Bound));
}

TEST(ThreadManagerTest, SelfDeletingThreadLeavesTheRegistry) {
    ThreadManager* manager = ThreadManager::getInstance();
    Seen seen;
    std::string name = uniqueName("AutoDelete");
    Thread* thread = start(name.c_str(), seen, ThreadPriorityDefault, ThreadStackDefault, true);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(
        kelptest::waitFor([&] { return manager->findThreadByName(name.c_str()) == nullptr; }));
    EXPECT_TRUE(seen.ran);
}

TEST(ThreadManagerTest, ManySelfDeletingThreadsAllLeave) {
    ThreadManager* manager = ThreadManager::getInstance();
    uint32_t before = manager->getThreadCount();
    std::atomic<int> ran{0};
    auto procedure = [](void* arg) -> uint32_t {
        ++*static_cast<std::atomic<int>*>(arg);
        return 0;
    };
    for (int i = 0; i < 50; ++i)
        ASSERT_NE(ThreadManager::createThread("Burst", procedure, &ran, true, true,
                                              ThreadPriorityDefault, ThreadStack128K),
                  nullptr);
    EXPECT_TRUE(kelptest::waitFor([&] { return manager->getThreadCount() == before; }));
    EXPECT_EQ(ran.load(), 50);
}

TEST(ThreadManagerTest, SuspendedThreadStartsOnResume) {
    Seen seen;
    Thread* thread = ThreadManager::createThread("Suspended", observe, &seen, false, false,
                                                 ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->getSuspendCount(), 1u);
    EXPECT_EQ(thread->getState(), ThreadCreated);
    EXPECT_FALSE(seen.ran);
    EXPECT_EQ(ThreadManager::resumeThread(thread), 0);
    EXPECT_TRUE(thread->waitForEndThread(Bound));
    EXPECT_TRUE(seen.ran);
}

TEST(ThreadManagerTest, RunningThreadCannotBeSuspended) {
    Seen seen;
    seen.waitForRelease = true;
    Thread* thread = start("NoSuspend", seen);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(ThreadManager::suspendThread(thread), 1);
    EXPECT_EQ(thread->getLastException(), uint32_t(ENOTSUP));
    seen.release.cause();
    EXPECT_TRUE(thread->waitForEndThread(Bound));
}

TEST(ThreadManagerTest, StackSizeCodes) {
    struct Case {
        ThreadStackSize code;
        size_t bytes;
    } cases[] = {{ThreadStackSize(1), 0x20000},  {ThreadStackSize(3), 0x200000},
                 {ThreadStackSize(2), 0x200000}, {ThreadStackSize(4), 0x200000},
                 {ThreadStackSize(0), 0x100000}, {ThreadStackSize(7), 0x100000}};
    for (const Case& c : cases) {
        Seen seen;
        Thread* thread = ThreadManager::createThread("Stack", observe, &seen, false, false,
                                                     ThreadPriorityDefault, c.code);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->getStackSize(), c.bytes) << "code " << c.code;
        ThreadManager::resumeThread(thread);
        EXPECT_TRUE(thread->waitForEndThread(Bound));
        // The OS may hand out a larger cached stack, never a smaller one.
        EXPECT_GE(seen.osStackSize, c.bytes) << "code " << c.code;
    }
}

TEST(ThreadManagerTest, LongNameIsCutTo30Characters) {
    std::string longName(40, 'n');
    Seen seen;
    seen.waitForRelease = true;
    Thread* thread = start(longName.c_str(), seen);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(std::string(thread->getThreadName()), longName.substr(0, 30));
    char osName[16] = {};
    pthread_getname_np(thread->getThreadHandle(), osName, sizeof osName);
    EXPECT_EQ(std::string(osName), longName.substr(0, 15));
    seen.release.cause();
    EXPECT_TRUE(thread->waitForEndThread(Bound));
}

TEST(ThreadManagerTest, EndedStateOnlyRises) {
    Seen seen;
    Thread* thread = start("Ender", seen);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(kelptest::waitFor([&] { return thread->getState() == ThreadEnded; }));
    EXPECT_EQ(thread->setState(ThreadIdle), ThreadEnded);
    EXPECT_EQ(thread->getState(), ThreadEnded);
    EXPECT_EQ(thread->setState(ThreadStopRequested), ThreadEnded);
    EXPECT_EQ(thread->getState(), ThreadStopRequested);
    EXPECT_EQ(thread->setState(ThreadStartFailed), ThreadStopRequested);
    EXPECT_EQ(thread->getState(), ThreadStopRequested);
    EXPECT_TRUE(thread->waitForEndThread(Bound));
}

TEST(ThreadManagerTest, BelowEndedAnyStateChangeHolds) {
    Seen seen;
    seen.waitForRelease = true;
    Thread* thread = start("Changer", seen);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(kelptest::waitFor([&] { return thread->getState() == ThreadRunning; }));
    EXPECT_EQ(thread->setState(ThreadIdle), ThreadRunning);
    EXPECT_EQ(thread->setState(ThreadRunning), ThreadIdle);
    seen.release.cause();
    EXPECT_TRUE(thread->waitForEndThread(Bound));
}

std::atomic<int> detachesSeen{0};
std::atomic<Thread*> detachWatched{nullptr};

void countDetach(ThreadEntryReason reason) {
    if (reason == ThreadDetach && ThreadManager::currentThread() == detachWatched.load())
        ++detachesSeen;
}

TEST(ThreadManagerTest, KomExceptionEndsTheThreadNormally) {
    Seen seen;
    seen.throwKom = true;
    seen.waitForRelease = true;
    std::string name = uniqueName("Thrower");
    Thread* thread = start(name.c_str(), seen);
    ASSERT_NE(thread, nullptr);
    detachWatched = thread;
    ThreadManager::registerThreadEntryCallBack(countDetach);
    seen.release.cause();
    EXPECT_TRUE(thread->waitForEndThread(Bound));
    ThreadManager::unregisterThreadEntryCallBack(countDetach);
    EXPECT_TRUE(seen.ran);
    // One line naming the phase; the per-thread state is still torn down.
    EXPECT_EQ(countOf(processLogText(), "Thread::ThreadMain() \"" + name +
                                            "\" Unhandled KOM Exception (type=0,number=77) thread "
                                            "main logic\r\n"),
              1u);
    EXPECT_EQ(detachesSeen.load(), 1);
    detachWatched = nullptr;

    Seen autoSeen;
    autoSeen.throwKom = true;
    name = uniqueName("AutoThrower");
    ASSERT_NE(start(name.c_str(), autoSeen, ThreadPriorityDefault, ThreadStackDefault, true),
              nullptr);
    EXPECT_TRUE(kelptest::waitFor(
        [&] { return ThreadManager::getInstance()->findThreadByName(name.c_str()) == nullptr; }));
}

TEST(ThreadManagerTest, PriorityNames) {
    struct Case {
        const char* name;
        ThreadPriority value;
    } cases[] = {{"normal", ThreadPriorityDefault},  {"HIGH", ThreadPriorityHigh},
                 {"Highest", ThreadPriorityHighest}, {"low", ThreadPriorityLow},
                 {"Lowest", ThreadPriorityLowest},   {"Medium", ThreadPriorityInvalid},
                 {"", ThreadPriorityInvalid}};
    for (const Case& c : cases)
        EXPECT_EQ(ThreadManager::threadPriorityNameToValue(c.name), c.value) << c.name;

    struct Back {
        uint32_t value;
        const char* name;
    } backs[] = {{1, "Normal"}, {4, "Normal"},  {2, "Lowest"},          {3, "Low"},
                 {5, "High"},   {6, "Highest"}, {0, "InvalidPriority"}, {7, "InvalidPriority"}};
    for (const Back& b : backs)
        EXPECT_STREQ(ThreadManager::threadPriorityValueToName(ThreadPriority(b.value)), b.name);
}

class DefaultPriority : public ::testing::Test {
protected:
    void TearDown() override { ThreadManager::getInstance()->setDefaultThreadPriority("Normal"); }
};

TEST_F(DefaultPriority, UnknownNameChangesNothing) {
    ThreadManager* manager = ThreadManager::getInstance();
    EXPECT_EQ(manager->setDefaultThreadPriority("High"), 0);
    EXPECT_EQ(ThreadManager::getDefaultThreadPriority(), ThreadPriorityHigh);
    EXPECT_EQ(manager->setDefaultThreadPriority("Medium"), 1);
    EXPECT_EQ(ThreadManager::getDefaultThreadPriority(), ThreadPriorityHigh);
}

TEST_F(DefaultPriority, ThreadsRunAtTheirPriority) {
    errno = 0;
    int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    ASSERT_EQ(ThreadManager::getInstance()->setDefaultThreadPriority("Lowest"), 0);
    struct Case {
        ThreadPriority priority;
        int nice;
    } cases[] = {{ThreadPriorityDefault, base + 10},
                 {ThreadPriorityLow, base + 5},
                 {ThreadPriorityNormal, base},
                 {ThreadPriorityLowest, base + 10}};
    for (const Case& c : cases) {
        Seen seen;
        Thread* thread = start("Prio", seen, c.priority);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->getThreadPriority(), c.priority);
        EXPECT_TRUE(thread->waitForEndThread(Bound));
        EXPECT_EQ(seen.nice, c.nice) << "priority " << c.priority;
    }
}

std::vector<std::pair<ThreadEntryReason, Thread*>>* entryLog = nullptr;
std::atomic<Thread*> watched{nullptr};

void recordEntry(ThreadEntryReason reason) {
    Thread* current = ThreadManager::currentThread();
    if (entryLog && current == watched.load()) entryLog->emplace_back(reason, current);
}

TEST(ThreadManagerTest, EntryCallbacksRunAroundTheProcedure) {
    std::vector<std::pair<ThreadEntryReason, Thread*>> log;
    entryLog = &log;
    ThreadManager::registerThreadEntryCallBack(recordEntry);
    ThreadManager::registerThreadEntryCallBack(recordEntry);

    Seen seen;
    Thread* thread = ThreadManager::createThread("Entries", observe, &seen, false, false,
                                                 ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    watched = thread;
    ThreadManager::resumeThread(thread);
    EXPECT_TRUE(thread->waitForEndThread(Bound));
    ASSERT_EQ(log.size(), 4u); // registered twice: called twice per phase
    EXPECT_EQ(log[0].first, ThreadAttach);
    EXPECT_EQ(log[1].first, ThreadAttach);
    EXPECT_EQ(log[2].first, ThreadDetach);
    EXPECT_EQ(log[3].first, ThreadDetach);
    EXPECT_EQ(log[0].second, thread);

    // One unregistration removes every registration.
    ThreadManager::unregisterThreadEntryCallBack(recordEntry);
    log.clear();
    Seen again;
    thread = ThreadManager::createThread("Entries2", observe, &again, false, false,
                                         ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    watched = thread;
    ThreadManager::resumeThread(thread);
    EXPECT_TRUE(thread->waitForEndThread(Bound));
    EXPECT_TRUE(log.empty());
    entryLog = nullptr;
    watched = nullptr;
}

TEST(ThreadManagerTest, ForeignThreadIsNullUntilAttached) {
    ThreadManager* manager = ThreadManager::getInstance();
    std::string name = uniqueName("Foreign");
    Thread* before = reinterpret_cast<Thread*>(1);
    Thread* attached = nullptr;
    bool jvmBit = false;
    ThreadState state = ThreadCreated;
    bool found = false;
    Thread* afterDetach = reinterpret_cast<Thread*>(1);
    std::thread foreign([&] {
        before = ThreadManager::currentThread();
        attached = ThreadManager::attachJVMThread(name.c_str());
        if (attached) {
            jvmBit = attached->statusIsSet(tsJVM_THREAD);
            state = attached->getState();
            found = manager->findThreadById(uint32_t(gettid())) == attached &&
                    ThreadManager::currentThread() == attached && attached->isAlive();
        }
        ThreadManager::detachJVMThread();
        afterDetach = ThreadManager::currentThread();
    });
    foreign.join();
    EXPECT_EQ(before, nullptr);
    ASSERT_NE(attached, nullptr);
    EXPECT_TRUE(jvmBit);
    EXPECT_EQ(state, ThreadAdopted);
    EXPECT_TRUE(found);
    EXPECT_EQ(afterDetach, nullptr);
    EXPECT_EQ(manager->findThreadByName(name.c_str()), nullptr);
}

TEST(ThreadManagerTest, ApplicationThreadsAreFoundButNotCounted) {
    ThreadManager* manager = ThreadManager::getInstance();
    Seen seen;
    seen.waitForRelease = true;
    std::string name = uniqueName("App");
    Thread* thread = start(name.c_str(), seen);
    ASSERT_NE(thread, nullptr);
    uint32_t count = manager->getThreadCount();
    manager->addApplicationThread(thread);
    EXPECT_EQ(manager->getThreadCount(), count);
    EXPECT_TRUE(manager->removeApplicationThread(thread));
    EXPECT_FALSE(manager->removeApplicationThread(thread));
    seen.release.cause();
    EXPECT_TRUE(thread->waitForEndThread(Bound));
}

TEST(ThreadManagerTest, SafetyZoneFromTheIniFile) {
    kelptest::TempDir dir;
    std::string ini = dir.file("Kelp.ini");
    kelptest::writeFile(ini, "[KelpThreadStackSize]\n"
                             "Worker=0,64K\n"
                             "Plain=64K\n"
                             "Bytes=1,5000\n");
    setIniFileName(ini.c_str(), true);
    struct Case {
        const char* name;
        uint32_t zone;
    } cases[] = {{"Worker", 65536}, {"Plain", 49152}, {"Bytes", 5000}, {"Unlisted", 49152}};
    for (const Case& c : cases) {
        Seen seen;
        Thread* thread = ThreadManager::createThread(c.name, observe, &seen, false, false,
                                                     ThreadPriorityDefault, ThreadStackDefault);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->getSafetyZone(), c.zone) << c.name;
        ThreadManager::resumeThread(thread);
        EXPECT_TRUE(thread->waitForEndThread(Bound));
    }
    setIniFileName(kelptest::IniEnvironment::iniFile().c_str(), true);
}

TEST(ThreadManagerTest, StackProbesMeasureDepth) {
    struct Probe {
        size_t shallow = 0, deep = 0;
        bool dangerAtHuge = false, dangerAtZone = true;
        static uint32_t run(void* arg) {
            auto* p = static_cast<Probe*>(arg);
            Thread* self = ThreadManager::currentThread();
            p->shallow = self->getStackEstimatedBytesFree(nullptr);
            auto deeper = [&] {
                volatile char pad[16384];
                pad[0] = 1;
                p->deep = self->getStackEstimatedBytesFree(nullptr);
                return pad[0];
            };
            deeper();
            p->dangerAtHuge = self->inStackDangerZone(0x200000, nullptr);
            p->dangerAtZone = self->inStackDangerZone(0, nullptr);
            return 0;
        }
    } probe;
    Thread* thread = ThreadManager::createThread("Prober", Probe::run, &probe, true, false,
                                                 ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->waitForEndThread(Bound));
    EXPECT_GT(probe.shallow, probe.deep + 16000);
    EXPECT_LT(probe.shallow, size_t(0x100000));
    EXPECT_TRUE(probe.dangerAtHuge);
    EXPECT_FALSE(probe.dangerAtZone);
}

// ---------------------------------------------------------------------------
// Stopping threads

// Polls for the stop request, as every thread loop of the system does.
uint32_t pollForStop(void* arg) {
    auto* polls = static_cast<std::atomic<int>*>(arg);
    Thread* self = ThreadManager::currentThread();
    while (self->getState() != ThreadStopRequested) {
        ++*polls;
        std::this_thread::yield();
    }
    return 0;
}

TEST(ThreadManagerTest, TerminateAsksTheThreadToStopAndWaitsForIt) {
    ThreadManager* manager = ThreadManager::getInstance();
    EXPECT_EQ(ThreadManager::terminateThread(nullptr), 1);

    std::atomic<int> polls{0};
    std::string name = uniqueName("Stoppable");
    Thread* thread = ThreadManager::createThread(name.c_str(), pollForStop, &polls, true, false,
                                                 ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(kelptest::waitFor([&] { return polls.load() > 0; }));
    EXPECT_EQ(ThreadManager::terminateThread(thread), 0);
    // Ended, but the object stays until it is waited for.
    EXPECT_FALSE(thread->isAlive());
    EXPECT_EQ(thread->getState(), ThreadStopRequested);
    EXPECT_EQ(manager->findThreadByName(name.c_str()), thread);
    EXPECT_TRUE(thread->waitForEndThread(Bound));
    EXPECT_EQ(manager->findThreadByName(name.c_str()), nullptr);

    // A thread that never ran is let go so that it sees the request.
    std::atomic<int> never{0};
    thread = ThreadManager::createThread("NeverResumed", pollForStop, &never, false, false,
                                         ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(ThreadManager::terminateThread(thread), 0);
    EXPECT_TRUE(thread->waitForEndThread(Bound));

    // A thread deleted on end removes itself once it sees the request.
    std::atomic<int> autoPolls{0};
    name = uniqueName("AutoStoppable");
    thread = ThreadManager::createThread(name.c_str(), pollForStop, &autoPolls, true, true,
                                         ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(kelptest::waitFor([&] { return autoPolls.load() > 0; }));
    EXPECT_EQ(ThreadManager::terminateThread(thread), 0);
    EXPECT_TRUE(
        kelptest::waitFor([&] { return manager->findThreadByName(name.c_str()) == nullptr; }));
}

// A manager of another library that lists threads the singleton made.
class ListingManager : public ThreadManager {
public:
    using ThreadManager::registerThread;
};

TEST(ThreadManagerTest, RunningThreadsAreNeverDeleted) {
    ThreadManager* singleton = ThreadManager::getInstance();
    Seen running, finished;
    running.waitForRelease = true;
    Thread* busy = start(uniqueName("Listed").c_str(), running);
    Thread* done = start(uniqueName("ListedDone").c_str(), finished);
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(kelptest::waitFor([&] { return done->getState() == ThreadEnded; }));

    auto* local = new ListingManager;
    local->registerThread(busy);
    local->registerThread(done);
    EXPECT_EQ(local->getThreadCount(), 2u);
    delete local;

    EXPECT_TRUE(busy->isValid());
    EXPECT_TRUE(done->isValid());
    EXPECT_EQ(singleton->findThreadById(busy->getThreadId()), busy);
    // Nor does the singleton delete an object whose thread still runs.
    EXPECT_EQ(singleton->removeThread(busy), 0);
    EXPECT_TRUE(busy->isValid());
    EXPECT_EQ(singleton->findThreadById(busy->getThreadId()), busy);
    EXPECT_TRUE(done->waitForEndThread(Bound));
    running.release.cause();
    EXPECT_TRUE(busy->waitForEndThread(Bound));
    EXPECT_TRUE(running.ran);
}

TEST(ThreadManagerTest, EveryManagedThreadCanBeHandedWorkAtOnce) {
    // The queue exists as soon as createThread returns, also for a thread
    // that has not been resumed yet.
    struct Loop {
        static uint32_t run(void*) {
            return uint32_t(kosMessageLoop(nullptr, Event::Infinite, nullptr, nullptr));
        }
    };
    Thread* thread = ThreadManager::createThread("Suspended queue", Loop::run, nullptr, false,
                                                 false, ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    std::atomic<uint32_t> ranOn{0};
    auto callback = [](DskHandle*, void* arg) -> int {
        *static_cast<std::atomic<uint32_t>*>(arg) = uint32_t(gettid());
        return KOS_MSG_LOOP_ENDED; // ends the loop
    };
    EXPECT_EQ(thread->invokeCallback(callback, &ranOn), 0);
    uint32_t id = thread->getThreadId();
    ThreadManager::resumeThread(thread);
    EXPECT_TRUE(thread->waitForEndThread(Bound));
    EXPECT_EQ(ranOn.load(), id);
}

} // namespace
