// ctest-label: concurrency
// Events: automatic and manual reset, time-outs and the time left, barrier
// events, waits for the first of several events with their rotation, named
// events shared with other processes, and waits that run the waiting
// thread's messages.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "event.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "thread_manager.h"
#include "thread_message.h"

// Own ini file: a failed assertion leaves its crash log in a temporary folder.
KELPTEST_OWN_INI_FILE();

namespace {

constexpr uint32_t Bound = 30000; // milliseconds for waits that must succeed

// Whether the thread sleeps in a futex wait (the only way our waits block).
bool sleepsInFutex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == 202 || number == 449;
}

// Threads that each wait once on something and record the outcome.
class Waiters {
public:
    template <class Wait> void start(int count, Wait wait) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, wait] {
                tids_[index_.fetch_add(1)] = gettid();
                bool ok = wait();
                if (ok) ++released_;
                ++done_;
            });
    }
    // True once every waiter sleeps in its wait.
    bool allAsleep(int count) {
        return kelptest::waitFor([&] {
            if (index_.load() < count) return false;
            for (int i = 0; i < count; ++i)
                if (!sleepsInFutex(tids_[i].load())) return false;
            return true;
        });
    }
    void join() {
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }
    ~Waiters() { join(); }
    std::atomic<int> released_{0};
    std::atomic<int> done_{0};

private:
    std::vector<std::thread> threads_;
    std::atomic<pid_t> tids_[16] = {};
    std::atomic<int> index_{0};
};

// ---------------------------------------------------------------------------
// Event

TEST(EventTest, AutomaticResetReleasesOneWaiterPerCause) {
    Event event(false);
    Waiters waiters;
    waiters.start(2, [&] { return event.wait(); });
    ASSERT_TRUE(waiters.allAsleep(2));
    EXPECT_TRUE(event.cause());
    ASSERT_TRUE(kelptest::waitFor([&] { return waiters.done_.load() == 1; }));
    // The signal went to the waiter: nothing is left for a later wait.
    EXPECT_FALSE(event.wait(0u));
    EXPECT_EQ(event.getStatus(), Event::TimedOut);
    event.cause();
    waiters.join();
    EXPECT_EQ(waiters.released_.load(), 2);
}

TEST(EventTest, ManualResetLetsEveryWaiterThroughUntilReset) {
    Event event(true);
    Waiters waiters;
    waiters.start(3, [&] { return event.wait(Bound); });
    ASSERT_TRUE(waiters.allAsleep(3));
    event.cause();
    waiters.join();
    EXPECT_EQ(waiters.released_.load(), 3);
    EXPECT_TRUE(event.wait(0u));
    EXPECT_TRUE(event.wait(0u));
    EXPECT_EQ(event.getStatus(), Event::Signalled);
    event.reset();
    EXPECT_FALSE(event.wait(0u));
}

TEST(EventTest, SignalAndImmediateResetStillReleasesEveryoneAlreadyWaiting) {
    Event event(true);
    Waiters waiters;
    waiters.start(4, [&] { return event.wait(2000u); });
    ASSERT_TRUE(waiters.allAsleep(4));
    event.cause();
    event.reset();
    waiters.join();
    EXPECT_EQ(waiters.released_.load(), 4);
    EXPECT_FALSE(event.wait(0u));
}

TEST(EventTest, TimeOutsAndTheTimeLeft) {
    Event event(false);
    uint32_t ms = 20;
    EXPECT_FALSE(event.wait(std::ref(ms)));
    EXPECT_EQ(ms, 0u);
    EXPECT_EQ(event.getStatus(), Event::TimedOut);

    // The plain form never touches a variable it is given.
    uint32_t plain = 5;
    EXPECT_FALSE(event.wait(plain));
    EXPECT_EQ(plain, 5u);

    event.cause();
    uint32_t infinite = Event::Infinite;
    EXPECT_TRUE(event.wait(std::ref(infinite)));
    EXPECT_EQ(infinite, Event::Infinite);
    EXPECT_EQ(event.getStatus(), Event::Signalled);
    EXPECT_EQ(event.getLastError(), 0u);

    // Signalled while waiting: some, but not more than all, of the time is
    // left.
    std::atomic<pid_t> waiter{0};
    std::atomic<uint32_t> left{0};
    std::atomic<bool> result{false};
    std::thread thread([&] {
        waiter = gettid();
        uint32_t limit = Bound;
        result = event.wait(std::ref(limit));
        left = limit;
    });
    ASSERT_TRUE(kelptest::waitFor([&] { return waiter && sleepsInFutex(waiter); }));
    event.cause();
    thread.join();
    EXPECT_TRUE(result);
    EXPECT_GT(left.load(), 0u);
    EXPECT_LE(left.load(), Bound);
}

TEST(EventTest, ManyCausesAndWaitsLoseNoSignal) {
    // Producer and consumer hand over a counter; each cause is consumed.
    Event ready(false), taken(false);
    constexpr int Rounds = 2000;
    int shared = 0;
    std::thread consumer([&] {
        for (int i = 0; i < Rounds; ++i) {
            ASSERT_TRUE(ready.wait(Bound));
            ++shared;
            taken.cause();
        }
    });
    for (int i = 0; i < Rounds; ++i) {
        ready.cause();
        ASSERT_TRUE(taken.wait(Bound));
    }
    consumer.join();
    EXPECT_EQ(shared, Rounds);
}

TEST(EventDeathTest, UninitialisedEventIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Event event(false, false);
    EXPECT_FALSE(event.isInitialised());
    EXPECT_EQ(event.getStatus(), Event::Failed);
    EXPECT_EQ(event.getEventHandle(), nullptr);
    EXPECT_DEATH(event.wait(0u), "");
    EXPECT_DEATH(event.cause(), "");
    Event created(false);
    EXPECT_DEATH(created.causeBackground(), "");
}

// ---------------------------------------------------------------------------
// BarrierEvent

TEST(BarrierEventTest, OpenBarrierLetsEveryWaiterThroughUntilReset) {
    BarrierEvent barrier;
    EXPECT_FALSE(barrier.wait(0u));
    barrier.release();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(barrier.wait(0u));
    uint32_t ms = 50;
    EXPECT_TRUE(barrier.wait(std::ref(ms)));
    EXPECT_LE(ms, 50u);
    barrier.reset();
    ms = 20;
    EXPECT_FALSE(barrier.wait(std::ref(ms)));
    EXPECT_EQ(ms, 0u);
}

TEST(BarrierEventTest, ReleaseWakesEverySleepingWaiter) {
    BarrierEvent barrier;
    Waiters waiters;
    waiters.start(4, [&] { return barrier.wait(Bound); });
    ASSERT_TRUE(waiters.allAsleep(4));
    barrier.release();
    barrier.reset(); // closing at once does not strand those already waiting
    waiters.join();
    EXPECT_EQ(waiters.released_.load(), 4);
}

// ---------------------------------------------------------------------------
// MultipleEvent

class MultipleEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (Event* e : {&a, &b, &c})
            list.addEvent(e);
    }
    // The slot the event holds now, found by signalling it alone.
    int32_t slotOf(Event& event) {
        event.cause();
        Event* got = list.wait(0);
        EXPECT_EQ(got, &event);
        return list.getLastEventIndex();
    }
    Event a{false}, b{false}, c{false};
    MultipleEvent list{"test"};
};

TEST_F(MultipleEventTest, EventSignalledInTheMiddleMovesToTheEnd) {
    b.cause();
    EXPECT_EQ(list.wait(0), &b);
    EXPECT_EQ(list.getLastEventIndex(), 1);
    EXPECT_EQ(list.getLastError(), 0);
    // Now A, C, B.
    EXPECT_EQ(slotOf(c), 1); // C moves to the end again: A, B, C
    EXPECT_EQ(slotOf(a), 0);
    EXPECT_EQ(slotOf(c), 2);
    EXPECT_EQ(slotOf(b), 1);
}

TEST_F(MultipleEventTest, FirstAndLastSlotsKeepTheOrder) {
    EXPECT_EQ(slotOf(a), 0);
    EXPECT_EQ(slotOf(c), 2);
    EXPECT_EQ(slotOf(a), 0);
    EXPECT_EQ(slotOf(c), 2);
}

TEST_F(MultipleEventTest, LowestSignalledSlotWinsAndOthersStaySignalled) {
    c.cause();
    a.cause();
    EXPECT_EQ(list.wait(0), &a);
    EXPECT_EQ(list.wait(0), &c);
    EXPECT_EQ(list.wait(0), nullptr);
}

TEST_F(MultipleEventTest, TimeOutAndFailure) {
    EXPECT_EQ(list.wait(0), nullptr);
    EXPECT_EQ(list.getLastError(), -1);
    EXPECT_EQ(list.getLastEventIndex(), -1);
    EXPECT_EQ(list.wait(20), nullptr);
    EXPECT_EQ(list.getLastError(), -1);

    MultipleEvent empty;
    EXPECT_EQ(empty.wait(0), nullptr);
    EXPECT_EQ(empty.getLastError(), EINVAL);
}

TEST_F(MultipleEventTest, ListHoldsAtMost64AndRemovesInPlace) {
    EXPECT_TRUE(list.includes(&b));
    list.removeEvent(&b);
    EXPECT_FALSE(list.includes(&b));
    EXPECT_EQ(list.getEventCount(), 2u);
    EXPECT_EQ(slotOf(c), 1);

    std::vector<std::unique_ptr<Event>> more;
    while (list.getEventCount() < MultipleEvent::MaxEvents) {
        more.push_back(std::make_unique<Event>(false));
        int32_t expected = int32_t(list.getEventCount());
        EXPECT_EQ(list.addEvent(more.back().get()), expected);
    }
    Event extra(false);
    EXPECT_EQ(list.addEvent(&extra), -1);
    more.back()->cause();
    EXPECT_EQ(list.wait(0), more.back().get());
    EXPECT_EQ(list.getLastEventIndex(), 63);
}

TEST_F(MultipleEventTest, WakesWhenAnotherThreadSignals) {
    std::atomic<Event*> got{nullptr};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        got = list.wait(Event::Infinite);
    });
    ASSERT_TRUE(kelptest::waitFor([&] { return tid && sleepsInFutex(tid); }));
    c.cause();
    waiter.join();
    EXPECT_EQ(got.load(), &c);
    EXPECT_EQ(list.getLastEventIndex(), 2);
}

// ---------------------------------------------------------------------------
// ProcessEvent

std::string uniqueEventName(const char* stem) {
    static std::atomic<int> counter{0};
    return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string shmPath(const std::string& name) {
    return "/dev/shm/kelp-event-" + std::to_string(getuid()) + "-" + name;
}

int runPeer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kelptest::program("event_peer")};
    argv.insert(argv.end(), args.begin(), args.end());
    kelptest::Child child = kelptest::Child::spawn(argv);
    EXPECT_TRUE(child.wait());
    return child.status();
}

TEST(ProcessEventTest, OneProcessCreatesTheOthersAttach) {
    std::string name = uniqueEventName("Create");
    ProcessEvent first(name.c_str(), false);
    EXPECT_EQ(first.getStatus(), Event::Signalled);
    EXPECT_FALSE(first.create()); // false: success
    EXPECT_TRUE(first.isInitialised());
    EXPECT_EQ(first.getLastError(), 0u);

    ProcessEvent second(name.c_str(), false);
    EXPECT_TRUE(second.create()); // the name exists
    EXPECT_EQ(second.getStatus(), Event::Failed);
    EXPECT_EQ(second.getLastError(), uint32_t(EEXIST));
    EXPECT_FALSE(second.attach());
    EXPECT_EQ(second.getStatus(), Event::Signalled);

    second.cause();
    EXPECT_TRUE(first.wait(0u));
    EXPECT_FALSE(second.wait(0u)); // one event, automatic reset

    struct stat st;
    ASSERT_EQ(stat(shmPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
}

TEST(ProcessEventTest, AttachWithoutAnEventFailsAndTheLastHolderRemovesTheName) {
    std::string name = uniqueEventName("Gone");
    ProcessEvent missing(name.c_str(), false);
    EXPECT_TRUE(missing.attach());
    EXPECT_EQ(missing.getStatus(), Event::Failed);
    EXPECT_EQ(missing.getLastError(), uint32_t(ENOENT));

    {
        ProcessEvent owner(name.c_str(), true);
        ASSERT_FALSE(owner.create());
        ProcessEvent other(name.c_str(), false);
        ASSERT_FALSE(other.attach());
        EXPECT_TRUE(kelptest::fileExists(shmPath(name)));
    }
    EXPECT_FALSE(kelptest::fileExists(shmPath(name)));
    ProcessEvent again(name.c_str(), false);
    EXPECT_TRUE(again.attach());
    EXPECT_FALSE(again.create());
}

TEST(ProcessEventTest, AttacherTakesTheCreatorsResetMode) {
    std::string name = uniqueEventName("Mode");
    ProcessEvent owner(name.c_str(), true);
    ASSERT_FALSE(owner.create());
    ProcessEvent other(name.c_str(), false);
    ASSERT_FALSE(other.attach());
    owner.cause();
    EXPECT_TRUE(other.wait(0u));
    EXPECT_TRUE(other.wait(0u)); // manual reset
    other.reset();
    EXPECT_FALSE(owner.wait(0u));
}

TEST(ProcessEventTest, AnotherProcessSignalsAndWaits) {
    std::string name = uniqueEventName("Peer");
    ProcessEvent event(name.c_str(), false);
    ASSERT_FALSE(event.create());

    // The peer attaches and signals; this process wakes.
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = event.wait(Bound); });
    EXPECT_EQ(runPeer({"signal", name}), 0);
    waiter.join();
    EXPECT_TRUE(woke);

    // This process signals; the peer's wait passes.
    event.cause();
    EXPECT_EQ(runPeer({"wait", name, "30000"}), 0);
    EXPECT_EQ(runPeer({"wait", name, "10"}), 2); // nothing left: times out
}

TEST(ProcessEventTest, ListOfEventsSignalledByAnotherProcess) {
    std::string receive = uniqueEventName("Receive");
    std::string shutdown = uniqueEventName("Shutdown");
    ProcessEvent receiveEvent(receive.c_str(), false), shutdownEvent(shutdown.c_str(), false);
    ASSERT_FALSE(receiveEvent.create());
    ASSERT_FALSE(shutdownEvent.create());
    MultipleEvent set;
    set.addEvent(&receiveEvent);
    set.addEvent(&shutdownEvent);
    std::atomic<Event*> got{nullptr};
    std::thread waiter([&] { got = set.wait(Bound); });
    EXPECT_EQ(runPeer({"signal", shutdown}), 0);
    waiter.join();
    EXPECT_EQ(got.load(), &shutdownEvent);
}

TEST(ProcessEventTest, EventOfProcessesThatAllEndedIsGone) {
    std::string name = uniqueEventName("Killed");
    kelptest::Child holder =
        kelptest::Child::spawn({kelptest::program("event_peer"), "hold", name});
    // Attach once the holder made it, and let go again.
    ASSERT_TRUE(kelptest::waitFor([&] {
        ProcessEvent probe(name.c_str(), false);
        return !probe.attach();
    }));
    holder.kill();
    ProcessEvent attacher(name.c_str(), false);
    EXPECT_TRUE(attacher.attach());
    ProcessEvent creator(name.c_str(), false);
    EXPECT_FALSE(creator.create());
}

// ---------------------------------------------------------------------------
// Waits that run the thread's messages

struct CallbackRun {
    Event* event = nullptr;
    std::atomic<pid_t> ranOn{0};
    std::atomic<bool> nullHandle{false};
};

int causeFromCallback(DskHandle* handle, void* argument) {
    auto* run = static_cast<CallbackRun*>(argument);
    run->nullHandle = handle == nullptr;
    run->ranOn = gettid();
    run->event->cause();
    return 0;
}

// A managed thread that waits on an event in one of the dispatching ways.
struct DispatchingWaiter {
    enum Kind { Plain, Limited, Background } kind = Plain;
    Event event{false};
    std::atomic<pid_t> tid{0};
    std::atomic<bool> result{false};
    std::atomic<bool> done{false};
    uint32_t limit = Bound;
    int loopAfter = -1; // kosMessageLoop(0) after the wait, when asked
    bool runLoopAfter = false;

    static uint32_t run(void* arg) {
        auto* w = static_cast<DispatchingWaiter*>(arg);
        w->tid = gettid();
        switch (w->kind) {
        case Plain:
            w->result = w->event.waitAndDispatchMessages();
            break;
        case Limited:
            w->result = w->event.waitAndDispatchMessages(w->limit);
            break;
        case Background:
            w->result = w->event.backgroundWait();
            break;
        }
        if (w->runLoopAfter) w->loopAfter = kosMessageLoop(nullptr, 0, nullptr, nullptr);
        w->done = true;
        return 0;
    }
    Thread* start() {
        return ThreadManager::createThread("DispatchWaiter", run, this, true, false,
                                           ThreadPriorityDefault, ThreadStackDefault);
    }
};

TEST(DispatchingWaitTest, PostedCallbackRunsOnTheWaitingThread) {
    for (auto kind :
         {DispatchingWaiter::Plain, DispatchingWaiter::Limited, DispatchingWaiter::Background}) {
        DispatchingWaiter waiter;
        waiter.kind = kind;
        Thread* thread = waiter.start();
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(kelptest::waitFor([&] { return waiter.tid && sleepsInFutex(waiter.tid); }));
        CallbackRun run;
        run.event = &waiter.event;
        ASSERT_TRUE(kosCallThreadProc(thread->getThreadId(), causeFromCallback, &run));
        EXPECT_TRUE(thread->waitForEndThread(Bound));
        EXPECT_TRUE(waiter.result) << kind;
        EXPECT_EQ(run.ranOn.load(), waiter.tid.load()) << kind;
        EXPECT_TRUE(run.nullHandle) << kind;
        if (kind == DispatchingWaiter::Limited) {
            EXPECT_GT(waiter.limit, 0u);
            EXPECT_LE(waiter.limit, Bound);
        }
    }
}

TEST(DispatchingWaitTest, LimitedWaitTimesOut) {
    DispatchingWaiter waiter;
    waiter.kind = DispatchingWaiter::Limited;
    waiter.limit = 30;
    Thread* thread = waiter.start();
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->waitForEndThread(Bound));
    EXPECT_FALSE(waiter.result);
    EXPECT_EQ(waiter.limit, 0u);
    EXPECT_EQ(waiter.event.getStatus(), Event::TimedOut);
}

TEST(DispatchingWaitTest, QuitTakenDuringTheWaitIsPostedAgain) {
    DispatchingWaiter waiter;
    waiter.runLoopAfter = true;
    Thread* thread = waiter.start();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(kelptest::waitFor([&] { return waiter.tid && sleepsInFutex(waiter.tid); }));
    ThreadMessage quit{nullptr, KOS_WM_QUIT, 7, 0};
    EXPECT_EQ(thread->postMessage(&quit), 0);
    // The wait took the quit and put it back; it goes on waiting.
    ASSERT_TRUE(kelptest::waitFor([&] { return sleepsInFutex(waiter.tid); }));
    EXPECT_FALSE(waiter.done);
    CallbackRun run;
    run.event = &waiter.event;
    ASSERT_EQ(thread->invokeCallback(causeFromCallback, &run), 0);
    EXPECT_TRUE(thread->waitForEndThread(Bound));
    EXPECT_TRUE(waiter.result);
    EXPECT_EQ(waiter.loopAfter, KOS_MSG_LOOP_ENDED);
}

} // namespace
