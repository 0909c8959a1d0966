// ctest-label: concurrency
// Thread messages: posting to a thread (and to its posting thread), the
// callback message, the quit message, the message loops and their results,
// filters, waits for messages, timers and hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "event.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_services.h"
#include "thread_manager.h"
#include "thread_message.h"

namespace {

constexpr uint32_t Bound = 30000;

KELPTEST_OWN_INI_FILE();

// The test thread is "main": the manager adopts the first thread that asks.
class MainThreadEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ThreadManager::getInstance(); }
};
[[maybe_unused]] const auto* const mainThreadEnvironment =
    ::testing::AddGlobalTestEnvironment(new MainThreadEnvironment);

using kelptest::processLogText;

bool sleepsInFutex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == 202 || number == 449;
}

// A managed thread running a routine; waited for at the end.
class Worker {
public:
    explicit Worker(std::function<void()> body, const char* name = "Worker")
        : body_(std::move(body)) {
        thread_ = ThreadManager::createThread(name, run, this, true, false, ThreadPriorityDefault,
                                              ThreadStackDefault);
    }
    ~Worker() { finish(); }
    Thread* thread() const { return thread_; }
    uint32_t id() const { return id_; }
    bool asleep() {
        return kelptest::waitFor([&] { return sleepsInFutex(pid_t(id_.load())); });
    }
    bool finish() {
        if (!thread_) return true;
        bool ended = thread_->waitForEndThread(Bound);
        thread_ = nullptr;
        return ended;
    }

private:
    static uint32_t run(void* arg) {
        auto* self = static_cast<Worker*>(arg);
        self->id_ = kosGetCurrentThreadId();
        self->body_();
        return 0;
    }
    std::function<void()> body_;
    std::atomic<uint32_t> id_{0};
    Thread* thread_ = nullptr;
};

void postQuit(Thread* thread, uintptr_t code = 0) {
    ThreadMessage quit{nullptr, KOS_WM_QUIT, code, 0};
    ASSERT_EQ(thread->postMessage(&quit), 0);
}

// What callbacks saw.
struct Calls {
    std::vector<int> order;
    std::atomic<uint32_t> ranOn{0};
    std::atomic<bool> nullHandle{true};
    int answer = 0;
};
struct Call {
    Calls* calls;
    int number;
};

int recordCall(DskHandle* handle, void* argument) {
    auto* call = static_cast<Call*>(argument);
    call->calls->order.push_back(call->number);
    call->calls->ranOn = kosGetCurrentThreadId();
    if (handle) call->calls->nullHandle = false;
    return call->calls->answer;
}

// The test thread's own queue starts empty in every test.
class OwnQueue : public ::testing::Test {
protected:
    void SetUp() override {
        self = ThreadManager::currentThread();
        ASSERT_NE(self, nullptr);
        drain();
    }
    void TearDown() override { drain(); }
    void drain() {
        ThreadMessage message;
        while (self->peekMessage())
            self->getMessage(&message);
    }
    void post(uint32_t number, uintptr_t w = 0, uintptr_t l = 0, void* window = nullptr) {
        ThreadMessage message{nullptr, number, w, l};
        ASSERT_EQ(self->postMessage(&message, window), 0);
    }
    Thread* self = nullptr;
};

// ---------------------------------------------------------------------------
// Callbacks and loops

TEST(ThreadMessageTest, CallbacksRunOnTheLoopingThreadInPostingOrder) {
    std::atomic<int> loopResult{-1};
    Worker worker([&] { loopResult = kosMessageLoop(nullptr, Event::Infinite, nullptr, nullptr); });
    ASSERT_NE(worker.thread(), nullptr);
    Calls calls;
    std::vector<Call> posted;
    posted.reserve(100);
    for (int i = 0; i < 100; ++i) {
        posted.push_back({&calls, i});
        if (i % 2)
            ASSERT_TRUE(kosCallThreadProc(worker.thread()->getThreadId(), recordCall, &posted[i]));
        else
            ASSERT_EQ(worker.thread()->invokeCallback(recordCall, &posted[i]), 0);
    }
    postQuit(worker.thread(), 3);
    ASSERT_TRUE(worker.finish());
    EXPECT_EQ(loopResult.load(), KOS_MSG_LOOP_ENDED);
    ASSERT_EQ(calls.order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(calls.order[i], i);
    EXPECT_TRUE(calls.nullHandle);
    EXPECT_NE(calls.ranOn.load(), kosGetCurrentThreadId());
}

TEST(ThreadMessageTest, PostingThreadRunsTheMessagesOfAnother) {
    Worker looper([&] { kosMessageLoop(nullptr, Event::Infinite, nullptr, nullptr); }, "Looper");
    Event release(true);
    Worker idle([&] { release.wait(Bound); }, "Idle");
    ASSERT_NE(looper.thread(), nullptr);
    ASSERT_NE(idle.thread(), nullptr);
    idle.thread()->setPostingThread(looper.thread());
    EXPECT_EQ(idle.thread()->getPostingThread(), looper.thread());

    Calls viaInvoke, viaFlat;
    Call one{&viaInvoke, 1}, two{&viaFlat, 2};
    ASSERT_EQ(idle.thread()->invokeCallback(recordCall, &one), 0);
    ASSERT_TRUE(kosCallThreadProc(idle.thread()->getThreadId(), recordCall, &two));
    postQuit(idle.thread()); // goes to the looper too
    ASSERT_TRUE(looper.finish());
    EXPECT_EQ(viaInvoke.ranOn.load(), looper.id());
    EXPECT_EQ(viaFlat.ranOn.load(), looper.id());

    idle.thread()->setPostingThread(nullptr);
    EXPECT_EQ(idle.thread()->getPostingThread(), idle.thread());
    release.cause();
}

TEST(ThreadMessageTest, QuitPostedToAnotherThreadQuitsThatThreadOnly) {
    Thread* self = ThreadManager::currentThread();
    std::atomic<int> loopResult{-1};
    Worker worker([&] { loopResult = kosMessageLoop(nullptr, Event::Infinite, nullptr, nullptr); });
    ASSERT_TRUE(worker.asleep());
    postQuit(worker.thread(), 9);
    ASSERT_TRUE(worker.finish());
    EXPECT_EQ(loopResult.load(), KOS_MSG_LOOP_ENDED);
    EXPECT_FALSE(self->peekMessage());
}

TEST(ThreadMessageTest, LoopsSleepOnAnEmptyQueue) {
    // Without a stop callback, with one, and kosMessageLoop.
    std::atomic<int> passes{0};
    auto countingStop = [](void* data) {
        ++*static_cast<std::atomic<int>*>(data);
        return false;
    };
    std::atomic<int> results[3] = {-1, -1, -1};
    Worker plain([&] {
        results[0] = ThreadManager::currentThread()->messageLoop(nullptr, nullptr, nullptr);
    });
    Worker stopped([&] {
        results[1] = ThreadManager::currentThread()->messageLoop(nullptr, countingStop, &passes);
    });
    Worker flat([&] { results[2] = kosMessageLoop(nullptr, Event::Infinite, nullptr, nullptr); });
    for (Worker* w : {&plain, &stopped, &flat})
        EXPECT_TRUE(w->asleep());
    // The stop callback is still asked while nothing arrives.
    int seen = passes.load();
    EXPECT_TRUE(kelptest::waitFor([&] { return passes.load() > seen + 2; }));
    for (Worker* w : {&plain, &stopped, &flat}) {
        postQuit(w->thread());
        EXPECT_TRUE(w->finish());
    }
    EXPECT_EQ(results[0].load(), 1);
    EXPECT_EQ(results[1].load(), 1);
    EXPECT_EQ(results[2].load(), KOS_MSG_LOOP_ENDED);
}

TEST(ThreadMessageTest, MessageLoopWithoutAThreadObject) {
    int result = 0;
    std::thread foreign([&] { result = kosMessageLoop(nullptr, 0, nullptr, nullptr); });
    foreign.join();
    EXPECT_EQ(result, KOS_MSG_NO_THREAD);
}

TEST_F(OwnQueue, MessageLoopResults) {
    // Time runs out on an empty queue.
    EXPECT_EQ(kosMessageLoop(nullptr, 30, nullptr, nullptr), KOS_MSG_TIMEOUT);

    // A quit ends the loop and stays queued for the next loop.
    post(KOS_WM_QUIT, 4);
    EXPECT_EQ(kosMessageLoop(nullptr, Bound, nullptr, nullptr), KOS_MSG_LOOP_ENDED);
    EXPECT_TRUE(self->peekMessage());
    EXPECT_EQ(kosMessageLoop(nullptr, 0, nullptr, nullptr), KOS_MSG_LOOP_ENDED);
    ThreadMessage message{};
    EXPECT_EQ(self->getMessage(&message), 1);
    EXPECT_EQ(message.message, KOS_WM_QUIT);
    EXPECT_EQ(message.wParam, 4u);
    EXPECT_FALSE(self->peekMessage());

    // Callbacks answering 1209 or 1217 end it; others do not.
    struct Case {
        int answer;
        int loop;
        int messageLoop;
    } cases[] = {{KOS_MSG_CANCELLED, KOS_MSG_LOOP_ENDED, 1},
                 {KOS_MSG_LOOP_ENDED, KOS_MSG_LOOP_ENDED, 1},
                 {5, KOS_MSG_TIMEOUT, -1}};
    for (const Case& c : cases) {
        Calls calls;
        calls.answer = c.answer;
        Call call{&calls, 1};
        ASSERT_TRUE(kosCallThreadProc(kosGetCurrentThreadId(), recordCall, &call));
        EXPECT_EQ(kosMessageLoop(nullptr, 30, nullptr, nullptr), c.loop) << c.answer;
        EXPECT_EQ(calls.order.size(), 1u);
        if (c.messageLoop < 0) continue;
        Call again{&calls, 2};
        ASSERT_EQ(self->invokeCallback(recordCall, &again), 0);
        EXPECT_EQ(self->messageLoop(nullptr, nullptr, nullptr), c.messageLoop);
    }

    // The stop callback ends it with 0.
    auto stopNow = [](void*) { return true; };
    EXPECT_EQ(kosMessageLoop(nullptr, Event::Infinite, stopNow, nullptr), 0);
    post(5000);
    EXPECT_EQ(self->messageLoop(nullptr, stopNow, nullptr), 0);
    EXPECT_TRUE(self->peekMessage(nullptr, 5000, 5000));
}

// ---------------------------------------------------------------------------
// Posting failures

TEST(ThreadMessageTest, PostingToAThreadThatEndedFailsAndIsLogged) {
    Worker worker([] {});
    Thread* thread = worker.thread();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(kelptest::waitFor([&] { return thread->getState() == ThreadEnded; }));
    uint32_t id = thread->getThreadId();

    ThreadMessage message{nullptr, KOS_WM_THREAD_CALLBACK, 0x11, 0x22};
    EXPECT_EQ(thread->postMessage(&message), 1);
    EXPECT_EQ(thread->getLastException(), uint32_t(ESRCH));
    EXPECT_FALSE(kosCallThreadProc(id, recordCall, nullptr));
    ASSERT_TRUE(worker.finish());

    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%x, ", id);
    std::string log = processLogText();
    EXPECT_NE(log.find(std::string("PostThreadMessage failed: threadId=") + hex), std::string::npos)
        << log;
    char line[128];
    std::snprintf(line, sizeof line,
                  "Thread::postMessage failed: msg=8034, target hwnd=0 or thread=%04x, "
                  "wParam=0x11, lParam=0x22, ",
                  id);
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST(ThreadMessageTest, UnregisteredThreadIdIsPostedToDirectly) {
    Event done(false);
    std::atomic<uint32_t> foreignId{0};
    std::atomic<bool> waited{false};
    std::thread foreign([&] {
        foreignId = kosGetCurrentThreadId();
        waited = done.backgroundWait();
    });
    ASSERT_TRUE(
        kelptest::waitFor([&] { return foreignId && sleepsInFutex(pid_t(foreignId.load())); }));
    EXPECT_EQ(ThreadManager::getInstance()->findThreadById(foreignId), nullptr);
    struct Run {
        Event* done;
        std::atomic<uint32_t> ranOn{0};
    } run{&done};
    auto callback = [](DskHandle*, void* arg) {
        auto* r = static_cast<Run*>(arg);
        r->ranOn = kosGetCurrentThreadId();
        r->done->cause();
        return 0;
    };
    EXPECT_TRUE(kosCallThreadProc(foreignId, callback, &run));
    foreign.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(run.ranOn.load(), foreignId.load());
    // Its queue went with it.
    EXPECT_FALSE(kosCallThreadProc(foreignId, callback, &run));
}

// ---------------------------------------------------------------------------
// Taking, peeking and waiting

TEST_F(OwnQueue, FiltersTakeInOrderWithinTheRange) {
    int windowTag = 0;
    post(100);
    post(200);
    post(150, 0, 0, &windowTag);
    EXPECT_TRUE(self->peekMessage(nullptr, 150, 250));
    EXPECT_FALSE(self->peekMessage(nullptr, 300, 400));
    EXPECT_TRUE(self->peekMessage(&windowTag));
    EXPECT_FALSE(self->peekMessage(&windowTag, 100, 100));

    ThreadMessage message{};
    ASSERT_EQ(self->getMessage(&message, 150, 250), 0);
    EXPECT_EQ(message.message, 200u);
    ASSERT_EQ(self->getMessage(&message, 150, 250), 0);
    EXPECT_EQ(message.message, 150u);
    EXPECT_EQ(message.window, &windowTag);
    ASSERT_EQ(self->getMessage(&message), 0);
    EXPECT_EQ(message.message, 100u);
    EXPECT_FALSE(self->peekMessage());
}

TEST_F(OwnQueue, WaitMessageResults) {
    Event event(false);
    // Nothing queued.
    EXPECT_EQ(self->waitMessage(nullptr, 20), KOS_WAIT_TIMEOUT);
    EXPECT_EQ(self->waitMessage(&event, 20), KOS_WAIT_TIMEOUT);
    event.cause();
    EXPECT_EQ(self->waitMessage(&event, Bound), 0u);
    EXPECT_EQ(self->waitMessage(&event, 0), KOS_WAIT_TIMEOUT); // the wait took the signal
    // A message already queued returns at once.
    post(300);
    EXPECT_EQ(self->waitMessage(&event, Bound), 1u);
    EXPECT_EQ(self->waitMessage(nullptr, Bound), 0u);
    drain();

    // Input from another thread wakes the wait.
    uint32_t me = kosGetCurrentThreadId();
    std::thread poster([&] {
        kelptest::waitFor([&] { return sleepsInFutex(pid_t(me)); });
        ThreadMessage message{nullptr, 301, 0, 0};
        self->postMessage(&message);
    });
    EXPECT_EQ(self->waitMessage(&event, Bound), 1u);
    poster.join();
    EXPECT_TRUE(self->peekMessage(nullptr, 301, 301));
}

TEST_F(OwnQueue, BackgroundWaitResults) {
    EXPECT_EQ(self->backgroundWait(nullptr), KOS_MSG_NO_EVENT);
    Event event(false);
    auto stopNow = [](void*) { return true; };
    EXPECT_EQ(self->backgroundWait(&event, nullptr, nullptr, stopNow, nullptr), 0);

    // Signalled by a callback it ran.
    auto causeIt = [](DskHandle*, void* arg) {
        static_cast<Event*>(arg)->cause();
        return 0;
    };
    ASSERT_EQ(self->invokeCallback(causeIt, &event), 0);
    EXPECT_EQ(self->backgroundWait(&event), 0);
    EXPECT_EQ(event.getStatus(), Event::Signalled);

    // Stopped after a wait that ended for new input: 1.
    std::atomic<int> asks{0};
    auto stopSecond = [](void* data) { return ++*static_cast<std::atomic<int>*>(data) >= 2; };
    uint32_t me = kosGetCurrentThreadId();
    std::thread poster([&] {
        kelptest::waitFor([&] { return sleepsInFutex(pid_t(me)); });
        ThreadMessage message{nullptr, 5001, 0, 0};
        self->postMessage(&message);
    });
    EXPECT_EQ(self->backgroundWait(&event, nullptr, nullptr, stopSecond, &asks), 1);
    poster.join();
    EXPECT_TRUE(self->peekMessage(nullptr, 5001, 5001)); // stopped before the next pass
}

// ---------------------------------------------------------------------------
// Timers and hooks

struct Ticks {
    std::atomic<int> count{0};
    uintptr_t id = 0;
    uint32_t message = 0;
};
Ticks* ticks = nullptr;

void countTick(void*, uint32_t message, uintptr_t id, uint32_t) {
    ticks->message = message;
    ticks->id = id;
    ++ticks->count;
}

TEST_F(OwnQueue, TimersTickThroughTheQueue) {
    Ticks seen;
    ticks = &seen;
    uintptr_t id = self->setTimer(nullptr, 0, 10, countTick);
    ASSERT_NE(id, 0u);
    auto threeTicks = [](void*) { return ticks->count.load() >= 3; };
    EXPECT_EQ(kosMessageLoop(nullptr, Event::Infinite, threeTicks, nullptr), 0);
    EXPECT_EQ(seen.id, id);
    EXPECT_EQ(seen.message, KOS_WM_TIMER);
    EXPECT_TRUE(self->killTimer(nullptr, id));
    EXPECT_FALSE(self->killTimer(nullptr, id));
    ticks = nullptr;

    // Without a procedure the ticks are taken as messages; a window names
    // its timer by its own id.
    int window = 0;
    EXPECT_EQ(self->setTimer(&window, 42, 10, nullptr), 42u);
    ThreadMessage message{};
    ASSERT_EQ(self->getMessage(&message, KOS_WM_TIMER, KOS_WM_TIMER), 0);
    EXPECT_EQ(message.wParam, 42u);
    EXPECT_EQ(message.window, &window);
    EXPECT_TRUE(self->killTimer(&window, 42));
}

struct HookLog {
    std::vector<char> calls;
    ThreadMessageHook* first = nullptr;
    ThreadMessageHook* second = nullptr;
};
HookLog* hookLog = nullptr;

intptr_t firstHook(int, uintptr_t, intptr_t) {
    hookLog->calls.push_back('A');
    return 0;
}

intptr_t secondHook(int code, uintptr_t removed, intptr_t lParam) {
    hookLog->calls.push_back('B');
    EXPECT_EQ(code, 0);
    EXPECT_EQ(removed, 1u);
    reinterpret_cast<ThreadMessage*>(lParam)->lParam = 99; // hooks may change the message
    return ThreadManager::currentThread()->nextMessageHook(hookLog->second, code, removed, lParam);
}

TEST_F(OwnQueue, RetrievalHooksSeeEveryTakenMessageNewestFirst) {
    HookLog log;
    hookLog = &log;
    EXPECT_EQ(self->hookMessage(2, firstHook, nullptr), nullptr);
    log.first = self->hookMessage(KOS_HOOK_GETMESSAGE, firstHook, nullptr);
    log.second = self->hookMessage(KOS_HOOK_GETMESSAGE, secondHook, nullptr);
    ASSERT_NE(log.first, nullptr);
    ASSERT_NE(log.second, nullptr);
    post(400, 1, 2);
    EXPECT_TRUE(self->peekMessage()); // peeking takes nothing: no hook
    EXPECT_TRUE(log.calls.empty());
    ThreadMessage message{};
    ASSERT_EQ(self->getMessage(&message), 0);
    EXPECT_EQ(std::string(log.calls.begin(), log.calls.end()), "BA");
    EXPECT_EQ(message.lParam, 99u);

    EXPECT_TRUE(self->unhookMessage(log.second));
    EXPECT_FALSE(self->unhookMessage(log.second));
    log.calls.clear();
    post(401);
    ASSERT_EQ(self->getMessage(&message), 0);
    EXPECT_EQ(std::string(log.calls.begin(), log.calls.end()), "A");
    EXPECT_TRUE(self->unhookMessage(log.first));
    hookLog = nullptr;
}

} // namespace
