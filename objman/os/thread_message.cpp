// Per-thread message queues, the message loops and the waits that dispatch
// messages.
//
// Each queue belongs to one OS thread and is found by its OS id in a small
// process-wide table; a poster holds the table lock while it appends, so a
// queue is never freed under a poster. Only the owning thread takes
// messages, runs hooks and timers, and sleeps on the queue's input word,
// which every post counts up. The quit message is a flag of the queue, not
// a queued record: it is taken once the posted messages (of the filter)
// are gone, as the classic queues do, so a loop that posts it again for an
// outer loop never hides messages behind it. Timer messages are made when
// a timer is due and nothing else is waiting.
#include "thread_message.h"

#include <cerrno>
#include <mutex>
#include <new>

#include "event.h"
#include "kom_log.h"
#include "kos_services.h"
#include "thread_manager.h"
#include "wait_internal.h"
#include "xheap.h"

struct ThreadMessageHook {
    KOS_HEAP_OPERATORS(kosHeap())
    ThreadHookProc procedure;
    ThreadMessageHook* next;
};

namespace {

constexpr uint32_t MinimumTimerPeriod = 10; // milliseconds, as the classic timers
constexpr int MaxPostingHops = 8;

struct QueuedMessage {
    KOS_HEAP_OPERATORS(kosHeap())
    ThreadMessage message;
    QueuedMessage* next;
};

struct ThreadTimer {
    KOS_HEAP_OPERATORS(kosHeap())
    void* window;
    uintptr_t id;
    uint32_t period;
    ThreadTimerProc procedure;
    uint64_t due;
    ThreadTimer* next;
};

bool inRange(uint32_t number, uint32_t lowest, uint32_t highest) {
    return (lowest == 0 && highest == 0) || (number >= lowest && number <= highest);
}

class MessageQueue {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    explicit MessageQueue(uint32_t threadId) : threadId_(threadId) {}
    ~MessageQueue() {
        while (QueuedMessage* node = head_) {
            head_ = node->next;
            delete node;
        }
        while (ThreadTimer* timer = timers_) {
            timers_ = timer->next;
            delete timer;
        }
        while (ThreadMessageHook* hook = hooks) {
            hooks = hook->next;
            delete hook;
        }
    }
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    uint32_t threadId() const { return threadId_; }

    // 0 or ENOMEM.
    int post(const ThreadMessage& message) {
        QueuedMessage* node;
        try {
            node = new QueuedMessage{message, nullptr};
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (tail_)
                tail_->next = node;
            else
                head_ = node;
            tail_ = node;
        }
        announce();
        return 0;
    }

    // A quit from another thread (or the thread itself) is new input; the
    // quit a loop takes and puts back for an outer loop is not.
    void postQuit(uintptr_t exitCode, bool isNewInput) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            quitPending_ = true;
            quitCode_ = exitCode;
        }
        if (isNewInput) announce();
    }

    // The first message of the filter: posted messages in order, then the
    // quit message, then a due timer. Taken when remove.
    bool find(ThreadMessage& out, void* window, uint32_t lowest, uint32_t highest, bool remove) {
        std::lock_guard<std::mutex> guard(lock_);
        QueuedMessage* previous = nullptr;
        for (QueuedMessage* node = head_; node; previous = node, node = node->next) {
            if ((window && node->message.window != window) ||
                !inRange(node->message.message, lowest, highest))
                continue;
            out = node->message;
            if (remove) {
                (previous ? previous->next : head_) = node->next;
                if (tail_ == node) tail_ = previous;
                delete node;
            }
            return true;
        }
        if (quitPending_) {
            out = ThreadMessage{nullptr, KOS_WM_QUIT, quitCode_, 0};
            if (remove) quitPending_ = false;
            return true;
        }
        if (!timers_ || !inRange(KOS_WM_TIMER, lowest, highest)) return false;
        uint64_t now = kosMonotonicMs();
        for (ThreadTimer* timer = timers_; timer; timer = timer->next) {
            if (timer->due > now || (window && timer->window != window)) continue;
            out = ThreadMessage{timer->window, KOS_WM_TIMER, timer->id,
                                reinterpret_cast<uintptr_t>(timer->procedure)};
            if (remove) timer->due = now + timer->period;
            return true;
        }
        return false;
    }

    bool hasAny() {
        ThreadMessage message;
        return find(message, nullptr, 0, 0, false);
    }

    // When the next timer of the filter falls due; none while a quit waits
    // (it comes first, and a loop that puts it back must not spin on a
    // timer).
    uint64_t nextTimerDue(void* window = nullptr, uint32_t lowest = 0, uint32_t highest = 0) {
        std::lock_guard<std::mutex> guard(lock_);
        if (quitPending_ || !inRange(KOS_WM_TIMER, lowest, highest)) return KosNoDeadline;
        uint64_t due = KosNoDeadline;
        for (ThreadTimer* timer = timers_; timer; timer = timer->next)
            if (timer->due < due && (!window || timer->window == window)) due = timer->due;
        return due;
    }

    uintptr_t setTimer(void* window, uintptr_t id, uint32_t period, ThreadTimerProc procedure) {
        if (period < MinimumTimerPeriod) period = MinimumTimerPeriod;
        std::lock_guard<std::mutex> guard(lock_);
        ThreadTimer* timer = nullptr;
        if (window || id)
            for (timer = timers_; timer; timer = timer->next)
                if (timer->window == window && timer->id == id) break;
        if (!timer) {
            if (!window) {
                do
                    id = nextTimerId_++;
                while (id == 0 || findTimer(nullptr, id));
            }
            try {
                timer = new ThreadTimer{window, id, 0, nullptr, 0, timers_};
            } catch (const std::bad_alloc&) {
                errno = ENOMEM;
                return 0;
            }
            timers_ = timer;
        }
        timer->period = period;
        timer->procedure = procedure;
        timer->due = kosMonotonicMs() + period;
        return timer->id;
    }

    bool killTimer(void* window, uintptr_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        for (ThreadTimer** link = &timers_; *link; link = &(*link)->next) {
            ThreadTimer* timer = *link;
            if (timer->window != window || timer->id != id) continue;
            *link = timer->next;
            delete timer;
            return true;
        }
        return false;
    }

    KosWaitWord input;
    MessageQueue* nextInTable = nullptr;
    ThreadMessageHook* hooks = nullptr; // the owning thread's only

private:
    void announce() {
        input.value.fetch_add(1);
        kosWakeWord(input, false);
    }
    ThreadTimer* findTimer(void* window, uintptr_t id) {
        for (ThreadTimer* timer = timers_; timer; timer = timer->next)
            if (timer->window == window && timer->id == id) return timer;
        return nullptr;
    }

    const uint32_t threadId_;
    std::mutex lock_;
    QueuedMessage* head_ = nullptr;
    QueuedMessage* tail_ = nullptr;
    bool quitPending_ = false;
    uintptr_t quitCode_ = 0;
    ThreadTimer* timers_ = nullptr;
    uintptr_t nextTimerId_ = 1;
};

// The queues by OS thread id. Never destroyed: threads may end while the
// process exits.
std::mutex tableLock;
constexpr unsigned TableSize = 64;
MessageQueue* table[TableSize];

thread_local MessageQueue* ownQueueSlot = nullptr;

// Releases the queue of a thread that ends without the thread body (a
// thread the manager did not start).
struct QueueReleaser {
    ~QueueReleaser() { kosThreadQueueRelease(); }
};
thread_local QueueReleaser queueReleaser;

MessageQueue* ownQueue() {
    if (!ownQueueSlot) kosThreadQueueCreate();
    return ownQueueSlot;
}

// Posts to the queue of the thread; 0, or ESRCH when it has none.
int postToThread(uint32_t threadId, const ThreadMessage& message) {
    std::lock_guard<std::mutex> guard(tableLock);
    for (MessageQueue* queue = table[threadId % TableSize]; queue; queue = queue->nextInTable) {
        if (queue->threadId() != threadId) continue;
        if (message.message == KOS_WM_QUIT) {
            queue->postQuit(message.wParam, true);
            return 0;
        }
        return queue->post(message);
    }
    return ESRCH;
}

// Takes a message and shows it to the thread's retrieval hooks.
bool takeMessage(MessageQueue* queue, ThreadMessage& message, void* window, uint32_t lowest,
                 uint32_t highest) {
    if (!queue->find(message, window, lowest, highest, true)) return false;
    if (queue->hooks) queue->hooks->procedure(0, 1, reinterpret_cast<intptr_t>(&message));
    return true;
}

// Handles a taken message other than quit; the callback's answer, else 0.
int handleMessage(const ThreadMessage& message) {
    if (message.message == KOS_WM_THREAD_CALLBACK) {
        auto callback = reinterpret_cast<ThreadCallback>(message.wParam);
        return callback ? callback(nullptr, reinterpret_cast<void*>(message.lParam)) : 0;
    }
    if (message.message == KOS_WM_TIMER && message.lParam) {
        auto procedure = reinterpret_cast<ThreadTimerProc>(message.lParam);
        procedure(message.window, KOS_WM_TIMER, message.wParam, kosGetTickCount());
    }
    // Anything else would go to its window; there are none here.
    return 0;
}

uint64_t earlier(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

const char* errorText(int error, char (&buffer)[512]) {
    buffer[0] = '\0';
    return kosGetErrorText(error, buffer, sizeof buffer);
}

} // namespace

// ---------------------------------------------------------------------------
// Queues of threads

void kosThreadQueueCreate() {
    if (ownQueueSlot) return;
    MessageQueue* queue;
    try {
        queue = new MessageQueue(kosGetCurrentThreadId());
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(tableLock);
        MessageQueue*& head = table[queue->threadId() % TableSize];
        queue->nextInTable = head;
        head = queue;
    }
    ownQueueSlot = queue;
    (void)&queueReleaser; // arms the release at the thread's end
}

void kosThreadQueueRelease() {
    MessageQueue* queue = ownQueueSlot;
    if (!queue) return;
    ownQueueSlot = nullptr;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        for (MessageQueue** link = &table[queue->threadId() % TableSize]; *link;
             link = &(*link)->nextInTable) {
            if (*link == queue) {
                *link = queue->nextInTable;
                break;
            }
        }
    }
    delete queue;
}

KosDispatchResult kosDispatchingWait(KosEventObject* event, uint64_t deadline, bool (*stop)(void*),
                                     void* data, bool* input, int& error) {
    MessageQueue* queue = ownQueue();
    if (!queue) {
        error = ENOMEM;
        return KosDispatchResult::Failed;
    }
    uint32_t start = event->word->value.load();
    KosWaitTarget targets[2] = {{event->word, start, event->shared}, {&queue->input, 0, false}};
    KosSleeperGuard sleeping(targets, 2);
    if (input) *input = false;
    for (;;) {
        if (stop && stop(data)) return KosDispatchResult::Stopped;
        targets[1].expected = queue->input.value.load();
        ThreadMessage message;
        while (takeMessage(queue, message, nullptr, 0, 0)) {
            if (message.message == KOS_WM_QUIT) {
                // Put back for the thread's message loop; ends this pass.
                queue->postQuit(message.wParam, false);
                break;
            }
            handleMessage(message);
            uint32_t seen = event->word->value.load();
            if (kosEventCheck(event, seen, start)) return KosDispatchResult::Signalled;
            if (deadline != KosNoDeadline && kosMonotonicMs() >= deadline)
                return KosDispatchResult::TimedOut;
        }
        uint32_t seen = event->word->value.load();
        if (kosEventCheck(event, seen, start)) return KosDispatchResult::Signalled;
        targets[0].expected = seen;
        int rc = kosWaitWords(targets, 2, earlier(deadline, queue->nextTimerDue()));
        if (rc == ETIMEDOUT) {
            if (deadline != KosNoDeadline && kosMonotonicMs() >= deadline) {
                seen = event->word->value.load();
                return kosEventCheck(event, seen, start) ? KosDispatchResult::Signalled
                                                         : KosDispatchResult::TimedOut;
            }
            if (input) *input = true; // a timer fell due
            continue;
        }
        if (rc) {
            error = rc;
            return KosDispatchResult::Failed;
        }
        if (input) *input = queue->input.value.load() != targets[1].expected;
    }
}

// ---------------------------------------------------------------------------
// Thread members

int Thread::postMessage(const ThreadMessage* message, void* window) {
    // Follow the posting threads; a circle of them is refused.
    Thread* target = this;
    int error = 0;
    for (int hops = 0;; ++hops) {
        Thread* posting = target->postingThread_.load(std::memory_order_acquire);
        if (!posting || posting == target) break;
        if (hops == MaxPostingHops) {
            error = ELOOP;
            break;
        }
        target = posting;
    }
    ThreadMessage record = message ? *message : ThreadMessage{};
    record.window = window;
    if (!message) error = EINVAL;
    if (!error) error = postToThread(target->getThreadId(), record);
    if (error == 0) return 0;
    target->lastError_ = uint32_t(error);
    char text[512];
    komLog("Thread::postMessage failed: msg=%d, target hwnd=%x or thread=%04x, wParam=0x%x, "
           "lParam=0x%x, %s",
           int(record.message), unsigned(reinterpret_cast<uintptr_t>(window)),
           unsigned(target->getThreadId()), unsigned(record.wParam), unsigned(record.lParam),
           errorText(error, text));
    errno = error;
    return 1;
}

int Thread::invokeCallback(ThreadCallback callback, void* argument) {
    ThreadMessage message{nullptr, KOS_WM_THREAD_CALLBACK, reinterpret_cast<uintptr_t>(callback),
                          reinterpret_cast<uintptr_t>(argument)};
    return postMessage(&message, nullptr);
}

int Thread::getMessage(ThreadMessage* message, uint32_t lowest, uint32_t highest) {
    MessageQueue* queue = ownQueue();
    if (!queue) return 1;
    KosWaitTarget target{&queue->input, 0, false};
    KosSleeperGuard sleeping(&target, 1);
    for (;;) {
        target.expected = queue->input.value.load();
        ThreadMessage taken;
        if (takeMessage(queue, taken, nullptr, lowest, highest)) {
            if (message) *message = taken;
            return taken.message == KOS_WM_QUIT ? 1 : 0;
        }
        int rc = kosWaitWords(&target, 1, queue->nextTimerDue(nullptr, lowest, highest));
        if (rc && rc != ETIMEDOUT) {
            errno = rc;
            return 1;
        }
    }
}

bool Thread::peekMessage(void* window, uint32_t lowest, uint32_t highest) {
    MessageQueue* queue = ownQueue();
    ThreadMessage message;
    return queue && queue->find(message, window, lowest, highest, false);
}

uint32_t Thread::waitMessage(Event* event, uint32_t milliseconds) {
    MessageQueue* queue = ownQueue();
    if (!queue) return KOS_WAIT_FAILED;
    uint32_t inputResult = event ? 1 : 0;
    if (queue->hasAny()) return inputResult;
    KosEventObject* object = event ? event->getEventHandle() : nullptr;
    if (event && !object) {
        errno = EINVAL;
        return KOS_WAIT_FAILED;
    }
    uint64_t deadline = kosDeadlineAfter(milliseconds);
    uint32_t start = object ? object->word->value.load() : 0;
    KosWaitTarget targets[2];
    unsigned count = 0;
    if (object) targets[count++] = {object->word, start, object->shared};
    KosWaitTarget& input = targets[count++];
    input = {&queue->input, 0, false};
    KosSleeperGuard sleeping(targets, count);
    for (;;) {
        input.expected = queue->input.value.load();
        if (queue->hasAny()) return inputResult;
        if (object) {
            uint32_t seen = object->word->value.load();
            if (kosEventCheck(object, seen, start)) {
                event->setStatus(Event::Signalled);
                return 0;
            }
            targets[0].expected = seen;
        }
        int rc = kosWaitWords(targets, count, earlier(deadline, queue->nextTimerDue()));
        if (rc == ETIMEDOUT && deadline != KosNoDeadline && kosMonotonicMs() >= deadline) {
            if (object) {
                uint32_t seen = object->word->value.load();
                if (kosEventCheck(object, seen, start)) return 0;
            }
            return queue->hasAny() ? inputResult : KOS_WAIT_TIMEOUT;
        }
        if (rc && rc != ETIMEDOUT) {
            errno = rc;
            return KOS_WAIT_FAILED;
        }
    }
}

int Thread::backgroundWait(Event* event, void*, uint32_t*, ThreadStopCallback stop, void* data) {
    if (!event || !event->getEventHandle()) return KOS_MSG_NO_EVENT;
    bool input = false;
    int error = 0;
    switch (kosDispatchingWait(event->getEventHandle(), KosNoDeadline, stop, data, &input, error)) {
    case KosDispatchResult::Signalled:
        event->setStatus(Event::Signalled);
        return 0;
    case KosDispatchResult::Stopped:
        return input ? 1 : 0;
    default:
        errno = error;
        lastError_ = uint32_t(kosLogError("Thread::backgroundWait [MsgWaitForMultipleObjects]"));
        event->lastError_ = uint32_t(error);
        event->setStatus(Event::Failed);
        return 1;
    }
}

int Thread::messageLoop(void* window, ThreadStopCallback stop, void* data) {
    MessageQueue* queue = ownQueue();
    if (!queue) return 0;
    KosWaitTarget target{&queue->input, 0, false};
    KosSleeperGuard sleeping(&target, 1);
    for (;;) {
        if (stop && stop(data)) return 0;
        target.expected = queue->input.value.load();
        ThreadMessage message{};
        if (takeMessage(queue, message, window, 0, 0)) {
            if (message.message == KOS_WM_QUIT) {
                queue->postQuit(message.wParam, false);
                return 1;
            }
            int result = handleMessage(message);
            if (message.message == KOS_WM_THREAD_CALLBACK &&
                (result == KOS_MSG_LOOP_ENDED || result == KOS_MSG_CANCELLED))
                return 1;
            continue;
        }
        // Nothing waits: sleep until something is posted or a timer falls
        // due; a stop callback is asked again at least every pass.
        uint64_t wake = queue->nextTimerDue(window);
        if (stop) wake = earlier(wake, kosMonotonicMs() + MessageLoopPass);
        int rc = kosWaitWords(&target, 1, wake);
        if (rc && rc != ETIMEDOUT) return 0;
    }
}

ThreadMessageHook* Thread::hookMessage(int kind, ThreadHookProc procedure, void*) {
    MessageQueue* queue = ownQueue();
    if (kind != KOS_HOOK_GETMESSAGE || !procedure || !queue) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        ThreadMessageHook* hook = new ThreadMessageHook{procedure, queue->hooks};
        queue->hooks = hook;
        return hook;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

intptr_t Thread::nextMessageHook(ThreadMessageHook* hook, int code, uintptr_t wParam,
                                 intptr_t lParam) {
    ThreadMessageHook* next = hook ? hook->next : nullptr;
    return next ? next->procedure(code, wParam, lParam) : 0;
}

bool Thread::unhookMessage(ThreadMessageHook* hook) {
    MessageQueue* queue = ownQueue();
    if (queue)
        for (ThreadMessageHook** link = &queue->hooks; *link; link = &(*link)->next) {
            if (*link != hook) continue;
            *link = hook->next;
            delete hook;
            return true;
        }
    errno = EINVAL;
    return false;
}

uintptr_t Thread::setTimer(void* window, uintptr_t timerId, uint32_t period,
                           ThreadTimerProc procedure) {
    MessageQueue* queue = ownQueue();
    return queue ? queue->setTimer(window, timerId, period, procedure) : 0;
}

bool Thread::killTimer(void* window, uintptr_t timerId) {
    MessageQueue* queue = ownQueue();
    return queue && queue->killTimer(window, timerId);
}

// ---------------------------------------------------------------------------
// Flat entry points

KOS_EXTERN_C bool kosCallThreadProc(uint32_t threadId, ThreadCallback callback, void* argument) {
    uint32_t target = kosPostingTargetId(threadId);
    ThreadMessage message{nullptr, KOS_WM_THREAD_CALLBACK, reinterpret_cast<uintptr_t>(callback),
                          reinterpret_cast<uintptr_t>(argument)};
    int error = postToThread(target, message);
    if (error == 0) return true;
    char text[512];
    komLog("PostThreadMessage failed: threadId=0x%x, %s", unsigned(target), errorText(error, text));
    errno = error;
    return false;
}

namespace {

// Lets exactly one message through a message loop.
bool afterOneMessage(void* data) {
    bool& taken = *static_cast<bool*>(data);
    if (taken) return true;
    taken = true;
    return false;
}

} // namespace

KOS_EXTERN_C int kosMessageLoop(void* window, uint32_t milliseconds, ThreadStopCallback stop,
                                void* data) {
    Thread* thread = ThreadManager::currentThread();
    if (!thread) return KOS_MSG_NO_THREAD;
    uint64_t end = kosDeadlineAfter(milliseconds);
    int result = 0;
    while (result == 0 && !(stop && stop(data))) {
        if (thread->peekMessage(window, 0, 0)) {
            bool taken = false;
            if (thread->messageLoop(window, afterOneMessage, &taken) == 1) {
                result = KOS_MSG_LOOP_ENDED;
                break;
            }
        }
        uint32_t remaining = Event::Infinite;
        if (end != KosNoDeadline) {
            uint64_t now = kosMonotonicMs();
            if (now >= end) return KOS_MSG_TIMEOUT;
            remaining = uint32_t(end - now);
        }
        uint32_t waited = thread->waitMessage(nullptr, remaining);
        if (waited == KOS_WAIT_TIMEOUT)
            result = KOS_MSG_TIMEOUT;
        else if (waited != 0)
            result = KOS_MSG_WAIT_FAILED;
    }
    return result;
}
