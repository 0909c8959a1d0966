// ctest-label: concurrency
// Timer boxes: memo queues ordered by priority with coalescing counts,
// receive and its time-outs, the calendar and the timer wheel (driven by a
// test clock, and once on the real clock), deallocation, misuse, and
// dispatchers, receivers and the box thread at work together.
#include "kelp_test_log.h"
#include "timer_boxes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_services.h"
#include "thread_manager.h"

namespace {

constexpr int32_t Bound = 30000; // milliseconds for receives that must succeed

// The program's own ini file and log. A death test's re-executed child finds
// the same directory through the environment, so its log lines can be read.
class BoxesEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* inherited = std::getenv("KELP_TIMER_BOXES_TEST_DIR")) {
            path = inherited;
        } else {
            dir = std::make_unique<kelptest::TempDir>();
            path = dir->path();
            setenv("KELP_TIMER_BOXES_TEST_DIR", path.c_str(), 1);
            kelptest::writeFile(path + "/Kelp.ini", "[KelpLog]\nLogDirectory=" + path +
                                                        "/logs\n[FaultHandling]\n"
                                                        "ShowMessageBox=false\n"
                                                        "SuppressProcessDump=true\n"
                                                        "CrashLogDirectory=" +
                                                        path + "/crash\n");
        }
        setIniFileName((path + "/Kelp.ini").c_str(), true);
    }
    void TearDown() override { dir.reset(); }

    static inline std::string path;

private:
    std::unique_ptr<kelptest::TempDir> dir;
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new BoxesEnvironment);

using kelptest::processLogText;

struct Received {
    uint32_t value;
    uint32_t count;
    bool operator==(const Received&) const = default;
};

void PrintTo(const Received& r, std::ostream* os) {
    *os << "(" << r.value << ", " << r.count << ")";
}

Received take(Box* box, int32_t timeout = 0) {
    Received r{};
    box->receive(timeout, r.value, r.count);
    return r;
}

// Everything queued, in receive order (values only); bounded, so that a
// memo that never leaves the queue fails the test instead of hanging it.
std::vector<uint32_t> drain(Box* box) {
    std::vector<uint32_t> values;
    for (Received r = take(box); r.value && values.size() < 1000; r = take(box))
        values.push_back(r.value);
    return values;
}

struct State {
    MemoLocus locus;
    uint32_t n;
    bool operator==(const State&) const = default;
};

void PrintTo(const State& s, std::ostream* os) {
    *os << "{locus " << s.locus << ", n " << s.n << "}";
}

State stateOf(Memo* memo) {
    State s{};
    memo->getState(s.locus, s.n);
    return s;
}

bool boxThreadRuns() {
    return ThreadManager::getInstance()->findThreadByName("BoxThread") != nullptr;
}

// A manager on a test clock that starts at T0, with one box.
class TimerBoxTest : public ::testing::Test {
protected:
    static constexpr uint64_t T0 = 1000000;

    void SetUp() override {
        manager.useTestClock(T0);
        ASSERT_EQ(manager.initialise(withWheel()), 0);
        ASSERT_EQ(manager.boxAllocate(box, false), 0);
    }
    virtual bool withWheel() const { return false; }

    Memo* memo(uint32_t value, uint32_t priority = 0, bool multiple = false, Box* in = nullptr) {
        Memo* made = nullptr;
        EXPECT_EQ((in ? in : box)->memoAllocate(made, value, priority, multiple), 0);
        return made;
    }
    Memo* timer(Box* in = nullptr) {
        Memo* made = nullptr;
        EXPECT_EQ((in ? in : box)->timerAllocate(made), 0);
        return made;
    }
    uint64_t now() { return manager.getWheelState().now; }

    BoxManager manager;
    Box* box = nullptr;
};

class TimerWheelTest : public TimerBoxTest {
protected:
    bool withWheel() const override { return true; }
};

// ---------------------------------------------------------------------------
// Queues

TEST_F(TimerBoxTest, RepeatedDispatchQueuesOnceWithACount) {
    for (bool multiple : {true, false}) {
        SCOPED_TRACE(multiple ? "multiple" : "single");
        Memo* m = memo(7, 3, multiple);
        for (int i = 0; i < 3; ++i)
            m->dispatch();
        EXPECT_EQ(stateOf(m), (State{ML_Box, 3}));
        EXPECT_EQ(box->signalCount(), 3u);
        std::vector<Received> expected = multiple ? std::vector<Received>{{7, 2}, {7, 1}, {7, 0}}
                                                  : std::vector<Received>{{7, 0}};
        for (const Received& e : expected)
            EXPECT_EQ(take(box), e);
        EXPECT_EQ(take(box), (Received{0, 0}));
        EXPECT_EQ(stateOf(m), (State{ML_Idle, 0}));
    }
}

TEST_F(TimerBoxTest, DispatchMultipleAddsItsCount) {
    Memo* m = memo(4, 0, false);
    m->dispatchMultiple(3);
    EXPECT_EQ(stateOf(m), (State{ML_Box, 3}));
    m->dispatchMultiple(2);
    m->dispatchMultiple(1);
    EXPECT_EQ(stateOf(m), (State{ML_Box, 6}));
    EXPECT_EQ(box->signalCount(), 6u);
    // Update-dispatch starts the count afresh and makes the memo multiple.
    m->updateDispatchMultiple(9, 2, 2);
    EXPECT_EQ(stateOf(m), (State{ML_Box, 2}));
    EXPECT_EQ(box->signalCount(), 2u);
    EXPECT_EQ(take(box), (Received{9, 1}));
    EXPECT_EQ(take(box), (Received{9, 0}));
    EXPECT_EQ(take(box), (Received{0, 0}));
}

TEST_F(TimerBoxTest, QueueRunsByPriorityFirstInFirstOutWithin) {
    struct Case {
        std::vector<uint32_t> queued; // priorities, dispatched in order; value = 10 x priority
        uint32_t priority;            // of the new memo, value 99
        std::vector<uint32_t> order;  // values received
    };
    const Case cases[] = {
        {{5, 3, 1}, 4, {50, 99, 30, 10}},
        {{5, 3, 1}, 0, {50, 30, 10, 99}},
        {{5, 3, 1}, 9, {99, 50, 30, 10}},
        {{5, 3, 1}, 3, {50, 30, 99, 10}},
        {{5, 3, 1}, 5, {50, 99, 30, 10}},
        {{5, 3, 1}, 1, {50, 30, 10, 99}},
        {{}, 6, {99}},
        // Priorities above 15 are taken as 15: behind an existing 15.
        {{15}, 20, {150, 99}},
        {{15}, 16, {150, 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        Box* b = nullptr;
        ASSERT_EQ(manager.boxAllocate(b, false), 0);
        for (uint32_t p : c.queued)
            memo(10 * p, p, false, b)->dispatch();
        memo(99, c.priority, false, b)->dispatch();
        EXPECT_EQ(drain(b), c.order);
        manager.boxDeallocate(b);
        EXPECT_EQ(b, nullptr);
    }
}

TEST_F(TimerBoxTest, MultipleMemoGoesBackBehindItsPriority) {
    Memo* a = memo(1, 2, true);
    Memo* b = memo(2, 2, false);
    Memo* c = memo(3, 0, false);
    a->dispatch();
    a->dispatch();
    b->dispatch();
    c->dispatch();
    const std::vector<Received> expected{{1, 3}, {2, 2}, {1, 1}, {3, 0}};
    for (const Received& e : expected)
        EXPECT_EQ(take(box), e);
}

TEST_F(TimerBoxTest, WithdrawingOperationsTakeAQueuedMemoOut) {
    struct Case {
        const char* name;
        std::function<void(Memo*)> op;
        State state;      // of the memo afterwards
        uint32_t signals; // the box's signal count afterwards (the other memo has 1)
        std::vector<uint32_t> received;
    };
    const Case cases[] = {
        {"update", [](Memo* m) { m->update(8, 9, false); }, {ML_Idle, 0}, 1, {2}},
        {"cancel", [](Memo* m) { m->cancel(); }, {ML_Idle, 0}, 1, {2}},
        {"schedule", [](Memo* m) { m->schedule(50); }, {ML_Calendar, 50}, 1, {2}},
        {"update dispatch",
         [](Memo* m) { m->updateDispatch(8, 9, false); },
         {ML_Box, 1},
         2,
         {8, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Memo* m = memo(1, 5, false);
        Memo* other = memo(2, 1, false);
        m->dispatch();
        m->dispatch();
        m->dispatch();
        other->dispatch();
        ASSERT_EQ(box->signalCount(), 4u);
        c.op(m);
        EXPECT_EQ(stateOf(m), c.state);
        EXPECT_EQ(box->signalCount(), c.signals);
        EXPECT_EQ(drain(box), c.received);
        box->memoDeallocate(m);
        box->memoDeallocate(other);
        EXPECT_EQ(m, nullptr);
    }
}

TEST_F(TimerBoxTest, ReceiveTimeOuts) {
    // No wait on an empty box.
    EXPECT_EQ(take(box, 0), (Received{0, 0}));

    // A box emptied by a receive has no signal left: a bounded receive waits
    // its time and gets nothing.
    memo(3)->dispatch();
    EXPECT_EQ(take(box, 0), (Received{3, 0}));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(take(box, 100), (Received{0, 0}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));

    // Without a limit the receiver waits until a memo arrives.
    Received got{};
    std::thread receiver([&] { got = take(box, -1); });
    memo(6)->dispatch();
    receiver.join();
    EXPECT_EQ(got, (Received{6, 0}));
}

TEST_F(TimerBoxTest, SerialisedReceiversEachGetADelivery) {
    // One receiver at a time: a receive without limit always ends with a
    // delivery, never with nothing because another receiver took it.
    Box* serial = nullptr;
    ASSERT_EQ(manager.boxAllocate(serial, true), 0);
    Memo* m = memo(5, 0, true, serial);
    constexpr int Receivers = 4, Each = 50;
    std::atomic<int> empty{0}, got{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < Receivers; ++i)
        receivers.emplace_back([&] {
            for (int k = 0; k < Each; ++k) {
                Received r = take(serial, -1);
                ++(r.value == 5 ? got : empty);
            }
        });
    for (int i = 0; i < Receivers * Each; ++i) {
        m->dispatch();
        if (i % 8 == 0) std::this_thread::yield();
    }
    for (auto& t : receivers)
        t.join();
    EXPECT_EQ(empty.load(), 0);
    EXPECT_EQ(got.load(), Receivers * Each);
    EXPECT_EQ(serial->signalCount(), 0u);
    // A serialised receive with time-outs behaves as any other.
    EXPECT_EQ(take(serial, 0), (Received{0, 0}));
    EXPECT_EQ(take(serial, 20), (Received{0, 0}));
}

// ---------------------------------------------------------------------------
// Calendar

TEST_F(TimerBoxTest, ScheduledMemosArriveInDueOrder) {
    Memo* a = memo(1);
    Memo* b = memo(2);
    Memo* c = memo(3);
    Memo* d = memo(4);
    a->schedule(30);
    b->schedule(10);
    c->schedule(20);
    d->schedule(10); // due with b: stays behind it
    EXPECT_EQ(stateOf(a), (State{ML_Calendar, 30}));
    manager.runTestClock(9);
    EXPECT_EQ(stateOf(b), (State{ML_Calendar, 1}));
    EXPECT_EQ(drain(box), std::vector<uint32_t>{});
    manager.runTestClock(1);
    EXPECT_EQ(drain(box), (std::vector<uint32_t>{2, 4}));
    manager.runTestClock(20);
    EXPECT_EQ(drain(box), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(stateOf(a), (State{ML_Idle, 0}));
}

TEST_F(TimerBoxTest, DispatchCancelAndRescheduleOfAScheduledMemo) {
    Memo* m = memo(1);
    // Dispatched before it is due: queued at once, and out of the calendar.
    m->schedule(50);
    manager.runTestClock(20);
    EXPECT_EQ(stateOf(m), (State{ML_Calendar, 30}));
    m->dispatch();
    EXPECT_EQ(stateOf(m), (State{ML_Box, 1}));
    manager.runTestClock(100);
    EXPECT_EQ(stateOf(m), (State{ML_Box, 1}));
    EXPECT_EQ(drain(box), std::vector<uint32_t>{1});

    // Cancelled: it never arrives.
    m->schedule(10);
    m->cancel();
    manager.runTestClock(100);
    EXPECT_EQ(stateOf(m), (State{ML_Idle, 0}));
    EXPECT_EQ(drain(box), std::vector<uint32_t>{});

    // Scheduled while queued with a count: out of the queue, then one
    // delivery when due.
    m->dispatch();
    m->dispatch();
    m->schedule(5);
    EXPECT_EQ(box->signalCount(), 0u);
    manager.runTestClock(5);
    EXPECT_EQ(stateOf(m), (State{ML_Box, 1}));
    EXPECT_EQ(take(box), (Received{1, 0}));
}

TEST_F(TimerBoxTest, TheBoxThreadDeliversWhatCameDue) {
    EXPECT_TRUE(boxThreadRuns());
    Memo* m = memo(11);
    m->schedule(50);
    // Held up: the box thread leaves a due memo alone.
    manager.moveTestClock(50, false);
    EXPECT_EQ(stateOf(m), (State{ML_Calendar, 0}));
    EXPECT_EQ(take(box), (Received{0, 0}));
    // Released: the box thread queues it; this thread only waits.
    manager.moveTestClock(0, true);
    EXPECT_EQ(take(box, Bound), (Received{11, 0}));
    m->schedule(40);
    manager.moveTestClock(39, true);
    manager.moveTestClock(1, true);
    EXPECT_EQ(take(box, Bound), (Received{11, 0}));
}

TEST(TimerBoxRealClock, ScheduledMemoAndTimerArriveFromTheBoxThread) {
    BoxManager manager;
    ASSERT_EQ(manager.initialise(true), 0);
    EXPECT_TRUE(boxThreadRuns());
    Box* box = nullptr;
    ASSERT_EQ(manager.boxAllocate(box, false), 0);
    Memo* m = nullptr;
    Memo* t = nullptr;
    ASSERT_EQ(box->memoAllocate(m, 1, 0, false), 0);
    ASSERT_EQ(box->timerAllocate(t), 0);
    uint64_t start = kosGetRelativeTime();
    m->schedule(50);
    t->start(30, 2, 0);
    std::map<uint32_t, uint64_t> arrived;
    for (int i = 0; i < 2; ++i) {
        Received r = take(box, Bound);
        arrived[r.value] = kosGetRelativeTime() - start;
    }
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_GE(arrived[1], 50u);
    EXPECT_GE(arrived[2], 30u);
    EXPECT_EQ(stateOf(t), (State{ML_Idle, 0}));
}

// ---------------------------------------------------------------------------
// Timer wheel

TEST_F(TimerWheelTest, TimersArmRelativeToTheCurrentSlot) {
    // The keep-alive entries: the current slot 3332 is due at T = T0 + 3333.
    const uint64_t T = T0 + 3333;
    BoxManager::WheelState s = manager.getWheelState();
    EXPECT_EQ(s.currentSlot, 3332u);
    EXPECT_EQ(s.currentDue, T);
    EXPECT_EQ(s.driverDue, T);
    EXPECT_EQ(s.entries, 2u);

    manager.runTestClock(3233); // T - 100: nothing comes due on the way
    Memo* late = timer();
    late->start(700, 1, 0);
    s = manager.getWheelState(late);
    EXPECT_EQ(s.timerSlot, 3932u);
    EXPECT_EQ(stateOf(late), (State{ML_Timer, 700})); // due at T + 600
    EXPECT_EQ(s.currentSlot, 3332u);

    // Due before the current slot: its slot becomes the current one.
    Memo* early = timer();
    early->start(50, 2, 0);
    s = manager.getWheelState(early);
    EXPECT_EQ(s.timerSlot, 3282u);
    EXPECT_EQ(s.currentSlot, 3282u);
    EXPECT_EQ(s.currentDue, T - 50);
    EXPECT_EQ(s.driverDue, T - 50);
    EXPECT_EQ(s.entries, 4u);

    manager.runTestClock(49);
    EXPECT_EQ(drain(box), std::vector<uint32_t>{});
    manager.runTestClock(1);
    EXPECT_EQ(drain(box), std::vector<uint32_t>{2});
    manager.runTestClock(649);
    EXPECT_EQ(drain(box), std::vector<uint32_t>{});
    manager.runTestClock(1);
    EXPECT_EQ(drain(box), std::vector<uint32_t>{1});
    EXPECT_EQ(manager.getWheelState().entries, 2u);
}

TEST_F(TimerWheelTest, TimersFireOnceAfterTheirInterval) {
    const uint32_t intervals[] = {0,     1,     700,   4999,  9999,  10000,
                                  10001, 20000, 29999, 30000, 30001, 65432};
    Memo* t = timer();
    for (uint32_t interval : intervals) {
        SCOPED_TRACE(interval);
        t->start(interval, interval + 1, 0);
        if (interval > 0) {
            manager.runTestClock(interval - 1);
            EXPECT_EQ(stateOf(t).locus, ML_Timer);
            manager.runTestClock(1);
        } else {
            manager.runTestClock(0);
        }
        EXPECT_EQ(stateOf(t), (State{ML_Box, 1}));
        manager.runTestClock(40000);
        EXPECT_EQ(take(box), (Received{interval + 1, 0}));
        EXPECT_EQ(take(box), (Received{0, 0}));
        EXPECT_EQ(manager.getWheelState().entries, 2u);
    }
}

TEST_F(TimerWheelTest, LongIntervalsRunInLapsOfTenSeconds) {
    Memo* t = timer();
    t->start(25000, 5, 0);
    EXPECT_EQ(stateOf(t), (State{ML_Timer, 10000}));
    manager.runTestClock(10000);
    EXPECT_EQ(stateOf(t), (State{ML_Timer, 10000}));
    manager.runTestClock(10000);
    EXPECT_EQ(stateOf(t), (State{ML_Timer, 5000}));
    manager.runTestClock(4999);
    EXPECT_EQ(stateOf(t), (State{ML_Timer, 1}));
    manager.runTestClock(1);
    EXPECT_EQ(stateOf(t), (State{ML_Box, 1}));
    // Restarting takes it out of the queue and arms it afresh.
    t->start(300, 6, 0);
    EXPECT_EQ(box->signalCount(), 0u);
    manager.runTestClock(300);
    EXPECT_EQ(take(box), (Received{6, 0}));
}

TEST_F(TimerWheelTest, SlotsWrapAroundTheWheel) {
    manager.runTestClock(29000);
    Memo* t = timer();
    t->start(1500, 1, 0); // due at T0 + 30500, past the wheel's last slot
    BoxManager::WheelState s = manager.getWheelState(t);
    EXPECT_LT(s.timerSlot, s.currentSlot);
    EXPECT_EQ(s.timerSlot, 499u);
    manager.runTestClock(1499);
    EXPECT_EQ(drain(box), std::vector<uint32_t>{});
    manager.runTestClock(1);
    EXPECT_EQ(drain(box), std::vector<uint32_t>{1});
}

TEST_F(TimerWheelTest, RandomTimersFireExactlyOnceOnTime) {
    // Timers started, restarted and stopped at random over several turns of
    // the wheel; after each step of the clock exactly the timers due within
    // the step have fired.
    constexpr int Timers = 32;
    constexpr uint64_t None = ~uint64_t(0);
    std::mt19937 random(20240305);
    std::vector<Memo*> timers;
    std::vector<uint64_t> due(Timers, None);
    for (int i = 0; i < Timers; ++i)
        timers.push_back(timer());
    auto startAt = [&](int i) {
        std::uniform_int_distribution<uint32_t> pick(0, 3);
        uint32_t kind = pick(random);
        uint32_t interval = kind == 0   ? random() % 50
                            : kind == 1 ? random() % 10001
                                        : random() % 45000;
        timers[i]->start(interval, uint32_t(i + 1), random() % 16);
        due[i] = now() + interval;
    };
    for (int i = 0; i < Timers; ++i)
        startAt(i);
    uint64_t end = now() + 100000;
    while (now() < end) {
        uint64_t before = now();
        manager.runTestClock(1 + random() % 700);
        uint64_t after = now();
        std::vector<bool> fired(Timers, false);
        for (uint32_t value : drain(box)) {
            int i = int(value) - 1;
            ASSERT_FALSE(fired[i]) << "timer " << i << " fired twice";
            fired[i] = true;
            ASSERT_NE(due[i], None) << "timer " << i << " fired unstarted";
            EXPECT_TRUE(due[i] >= before && due[i] <= after)
                << "timer " << i << " due " << due[i] << " fired in (" << before << ", " << after
                << "]";
            due[i] = None;
        }
        int armed = 0;
        for (int i = 0; i < Timers; ++i) {
            if (due[i] != None) {
                EXPECT_GT(due[i], after) << "timer " << i << " missed";
                ++armed;
            }
        }
        EXPECT_EQ(manager.getWheelState().entries, uint32_t(2 + armed));
        // Restart idle timers; stop or restart a few running ones.
        for (int i = 0; i < Timers; ++i) {
            uint32_t roll = random() % 10;
            if (due[i] == None || roll == 0) {
                startAt(i);
            } else if (roll == 1) {
                timers[i]->stop();
                due[i] = None;
            }
        }
    }
    EXPECT_EQ(manager.getWheelState().fellBehind, 0u);
}

TEST_F(TimerWheelTest, StoppingATimerThatIsDue) {
    // Alone in its slot and due, but not yet processed: stopping it moves
    // the wheel on to the next slot in use.
    Memo* alone = timer();
    alone->start(700, 1, 0);
    manager.moveTestClock(700, false);
    EXPECT_EQ(stateOf(alone), (State{ML_Timer, 0}));
    alone->stop();
    EXPECT_EQ(stateOf(alone), (State{ML_Idle, 0}));
    BoxManager::WheelState s = manager.getWheelState();
    EXPECT_EQ(s.currentSlot, 3332u);
    EXPECT_EQ(s.driverDue, T0 + 3333);
    EXPECT_EQ(s.entries, 2u);
    manager.runTestClock(20000);
    EXPECT_EQ(drain(box), std::vector<uint32_t>{});

    // Sharing its slot: the other timer still fires, from the box thread.
    Memo* first = timer();
    Memo* second = timer();
    first->start(300, 2, 0);
    second->start(300, 3, 0);
    manager.moveTestClock(300, false);
    first->stop();
    manager.moveTestClock(0, true);
    EXPECT_EQ(take(box, Bound), (Received{3, 0}));
    EXPECT_EQ(take(box), (Received{0, 0}));

    // Fired and queued: stopping takes it out of the queue.
    first->start(10, 2, 0);
    manager.runTestClock(10);
    EXPECT_EQ(stateOf(first), (State{ML_Box, 1}));
    first->stop();
    EXPECT_EQ(box->signalCount(), 0u);
    EXPECT_EQ(take(box), (Received{0, 0}));

    // The wheel keeps time afterwards.
    first->start(1234, 4, 0);
    manager.runTestClock(1233);
    EXPECT_EQ(take(box), (Received{0, 0}));
    manager.runTestClock(1);
    EXPECT_EQ(take(box), (Received{4, 0}));
}

TEST(TimerWheel, FallingBehindIsCountedAndLoggedAtTheEnd) {
    uint32_t behind = 0;
    {
        BoxManager manager;
        manager.useTestClock(5000);
        ASSERT_EQ(manager.initialise(true), 0);
        Box* box = nullptr;
        ASSERT_EQ(manager.boxAllocate(box, false), 0);
        Memo* t = nullptr;
        ASSERT_EQ(box->timerAllocate(t), 0);
        t->start(1000, 7, 0);
        // The box thread gets to run only 25 seconds later.
        manager.moveTestClock(25000, true);
        EXPECT_EQ(take(box, Bound), (Received{7, 0}));
        ASSERT_TRUE(kelptest::waitFor([&] {
            BoxManager::WheelState s = manager.getWheelState();
            return s.driverDue > s.now;
        }));
        behind = manager.getWheelState().fellBehind;
        EXPECT_GT(behind, 0u);
        // Still keeping time.
        t->start(100, 8, 0);
        manager.runTestClock(100);
        EXPECT_EQ(take(box), (Received{8, 0}));
    }
    EXPECT_NE(processLogText().find("BoxManager: timer management fell _behind " +
                                    std::to_string(behind) + " times"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Deallocation and the end of the manager

TEST_F(TimerWheelTest, DeallocationWithdrawsMemosAndTimersWherever) {
    Box* other = nullptr;
    ASSERT_EQ(manager.boxAllocate(other, false), 0);
    Memo* queued = memo(1, 0, false, other);
    Memo* scheduled = memo(2, 0, false, other);
    Memo* armed = timer(other);
    Memo* fired = timer(other);
    queued->dispatch();
    scheduled->schedule(100);
    armed->start(700, 3, 0);
    fired->start(0, 4, 0);
    manager.runTestClock(0);
    EXPECT_EQ(stateOf(fired), (State{ML_Box, 1}));

    // One by one from this box.
    Memo* mine = memo(5);
    Memo* myTimer = timer();
    mine->schedule(50);
    myTimer->start(60, 6, 0);
    box->memoDeallocate(mine);
    box->timerDeallocate(myTimer);
    EXPECT_EQ(mine, nullptr);
    EXPECT_EQ(myTimer, nullptr);
    EXPECT_EQ(manager.getWheelState().entries, 3u);

    // The whole other box.
    manager.boxDeallocate(other);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(manager.getWheelState().entries, 2u);

    // What is left keeps working; nothing freed is ever delivered.
    Memo* later = memo(7);
    later->schedule(150);
    manager.runTestClock(1000);
    EXPECT_EQ(drain(box), std::vector<uint32_t>{7});
}

TEST(TimerBoxManagerEnd, DestructionStopsTheBoxThreadAndFreesEverything) {
    {
        BoxManager manager;
        ASSERT_EQ(manager.initialise(true), 0);
        EXPECT_TRUE(boxThreadRuns());
        for (int b = 0; b < 3; ++b) {
            Box* box = nullptr;
            ASSERT_EQ(manager.boxAllocate(box, b == 1), 0);
            Memo* queued = nullptr;
            Memo* scheduled = nullptr;
            Memo* armed = nullptr;
            ASSERT_EQ(box->memoAllocate(queued, 1, 3, true), 0);
            ASSERT_EQ(box->memoAllocate(scheduled, 2, 0, false), 0);
            ASSERT_EQ(box->timerAllocate(armed), 0);
            queued->dispatchMultiple(4);
            scheduled->schedule(600000);
            armed->start(600000, 3, 0);
        }
    }
    EXPECT_FALSE(boxThreadRuns());
    // A manager that never ran a thread ends too.
    BoxManager idle;
}

// ---------------------------------------------------------------------------
// Misuse

TEST(TimerBoxDeathTest, MisuseEndsTheProcessWithThePrecondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* expression;
        void (*misuse)();
    };
    const Case cases[] = {
        {"memo->_usage == MU_Memo",
         [] {
             BoxManager manager;
             manager.initialise(true);
             Box* box = nullptr;
             Memo* t = nullptr;
             manager.boxAllocate(box, false);
             box->timerAllocate(t);
             box->memoDispatch(t);
         }},
        {"memo->_usage == MU_Timer",
         [] {
             BoxManager manager;
             manager.initialise(true);
             Box* box = nullptr;
             Memo* m = nullptr;
             manager.boxAllocate(box, false);
             box->memoAllocate(m, 1, 0, false);
             m->start(10, 1, 0);
         }},
        {"memo->_box == this",
         [] {
             BoxManager manager;
             manager.initialise(false);
             Box* one = nullptr;
             Box* two = nullptr;
             Memo* m = nullptr;
             manager.boxAllocate(one, false);
             manager.boxAllocate(two, false);
             one->memoAllocate(m, 1, 0, false);
             two->memoDeallocate(m);
         }},
        {"box->_manager == this",
         [] {
             BoxManager first;
             BoxManager second;
             first.initialise(false);
             second.initialise(false);
             Box* box = nullptr;
             first.boxAllocate(box, false);
             second.boxDeallocate(box);
         }},
        {"n >= 1",
         [] {
             BoxManager manager;
             manager.initialise(false);
             Box* box = nullptr;
             Memo* m = nullptr;
             manager.boxAllocate(box, false);
             box->memoAllocate(m, 1, 0, false);
             m->dispatchMultiple(0);
         }},
        {"_manager->_slots != nullptr",
         [] {
             BoxManager manager;
             manager.initialise(false);
             Box* box = nullptr;
             Memo* t = nullptr;
             manager.boxAllocate(box, false);
             box->timerAllocate(t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EXIT(c.misuse(), ::testing::ExitedWithCode(255), "");
        std::string logged =
            std::string("Precondition contract violated: (") + c.expression + ") in komutil";
        EXPECT_NE(processLogText().find(logged), std::string::npos) << logged;
    }
}

// ---------------------------------------------------------------------------
// Everything at once

TEST(TimerBoxConcurrency, DeliveriesAreNeitherLostNorDuplicated) {
    // Producers dispatch their multiple memos, a ticker restarts a real timer
    // each time it has been received, receivers take whatever comes.
    BoxManager manager;
    ASSERT_EQ(manager.initialise(true), 0);
    Box* box = nullptr;
    ASSERT_EQ(manager.boxAllocate(box, false), 0);
    constexpr int Producers = 4, Dispatches = 300, Ticks = 20, Receivers = 3;
    constexpr uint32_t TickValue = 99;
    std::vector<Memo*> memos(Producers);
    for (int p = 0; p < Producers; ++p)
        ASSERT_EQ(box->memoAllocate(memos[p], uint32_t(p + 1), uint32_t(p * 5), true), 0);
    Memo* ticker = nullptr;
    ASSERT_EQ(box->timerAllocate(ticker), 0);

    std::atomic<int> counts[TickValue + 1] = {};
    std::atomic<int> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < Receivers; ++r)
        threads.emplace_back([&] {
            while (!stop.load()) {
                Received got = take(box, 20);
                if (got.value) {
                    ++counts[got.value];
                    ++total;
                }
            }
        });
    for (int p = 0; p < Producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < Dispatches; ++i) {
                if (i % 2)
                    memos[p]->dispatch();
                else
                    memos[p]->dispatchMultiple(1);
                (void)box->signalCount();
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < Ticks; ++i) {
            ticker->start(uint32_t(i % 3), TickValue, 7);
            if (!kelptest::waitFor([&] { return counts[TickValue].load() > i; })) return;
        }
    });

    const int expected = Producers * Dispatches + Ticks;
    EXPECT_TRUE(
        kelptest::waitFor([&] { return total.load() >= expected; }, std::chrono::seconds(60)));
    stop = true;
    for (auto& t : threads)
        t.join();
    for (int p = 0; p < Producers; ++p)
        EXPECT_EQ(counts[p + 1].load(), Dispatches) << "memo " << p + 1;
    EXPECT_EQ(counts[TickValue].load(), Ticks);
    EXPECT_EQ(total.load(), expected);
    EXPECT_EQ(box->signalCount(), 0u);
}

} // namespace
