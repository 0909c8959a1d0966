// Private to komos: the words that events and thread message queues sleep
// on, the object behind an event handle, and the calling thread's message
// queue as the waits that dispatch messages use it.
#pragma once

#include <atomic>
#include <cstdint>

#include "xheap.h"

class Event;
struct ThreadMessage;

// A 32-bit word that threads, or processes when it lies in shared memory,
// sleep on until it changes. Sleepers count themselves so that a change
// costs a wake-up call only when somebody sleeps. Changes to value and the
// sleeper count are sequentially consistent: a sleeper counts itself before
// it reads the value, a changer changes the value before it reads the count.
struct KosWaitWord {
    std::atomic<uint32_t> value{0};
    std::atomic<uint32_t> sleepers{0};
};
static_assert(sizeof(KosWaitWord) == 8, "a wait word is two 32-bit words");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "wait words must be lock-free");

struct KosWaitTarget {
    KosWaitWord* word;
    uint32_t expected; // sleep while the word holds this value
    bool shared;       // the word lies in memory shared between processes
};

constexpr uint64_t KosNoDeadline = ~uint64_t(0);
constexpr unsigned KosMaxWaitTargets = 128;

// Monotonic milliseconds.
uint64_t kosMonotonicMs();
// The deadline of a time-out from now; 0xFFFFFFFF gives KosNoDeadline.
uint64_t kosDeadlineAfter(uint32_t milliseconds);

// Counts the caller as a sleeper on each word for the life of the object.
class KosSleeperGuard {
public:
    KosSleeperGuard(KosWaitTarget* targets, unsigned count);
    ~KosSleeperGuard();
    KosSleeperGuard(const KosSleeperGuard&) = delete;
    KosSleeperGuard& operator=(const KosSleeperGuard&) = delete;

private:
    KosWaitTarget* targets_;
    unsigned count_;
};

// Sleeps until one word no longer holds its expected value, the deadline
// (monotonic milliseconds) passes or the sleep is interrupted. The caller
// re-checks its condition after every return. 0, ETIMEDOUT, or an errno.
int kosWaitWords(KosWaitTarget* targets, unsigned count, uint64_t deadline);
// Wakes every sleeper of the word; call after changing its value.
void kosWakeWord(KosWaitWord& word, bool shared);

// The object an event handle names. Its wait word holds the signalled state
// in bit 0 and a generation, counted up by every signal, in the bits above:
// a waiter on a manual-reset event passes when the event is signalled or
// was signalled at any time since the wait began, so a signal followed at
// once by a reset still releases every thread that was waiting.
struct KosEventObject {
    KOS_HEAP_OPERATORS(kosHeap())

    KosWaitWord local;          // the word of an unnamed event
    KosWaitWord* word = &local; // the word in use (in shared memory when named)
    bool manualReset = false;
    bool shared = false;
    // A named event: its shared-memory descriptor (holding the user lock),
    // its mapping and its OS name.
    int fd = -1;
    void* mapping = nullptr;
    char osName[256] = {};
};

KosEventObject* kosEventCreateLocal(bool manualReset);
void kosEventDestroyLocal(KosEventObject* object);
// A named event; null with errno set on failure (EEXIST when it exists).
KosEventObject* kosEventCreateNamed(const char* name, bool manualReset);
void kosEventSet(KosEventObject* object);
void kosEventReset(KosEventObject* object);
// Whether a wait that began when the word held start passes, given the
// current value seen (updated when an automatic reset loses a race). A pass
// of an automatic-reset event takes its signal. When false, seen is a value
// the caller may sleep on.
bool kosEventCheck(KosEventObject* object, uint32_t& seen, uint32_t start);

// How a message-dispatching wait ended.
enum class KosDispatchResult { Signalled, TimedOut, Failed, Stopped };

// Waits for the event while handling the calling thread's messages: quit is
// posted again and ends the pass, the callback message runs its callback,
// a timer message calls its procedure, others are dropped (no windows on
// this platform). With a stop callback it is asked before each pass and
// ends the wait with Stopped; input then reports whether the last pass woke
// for new input rather than the event. error receives the OS error of a
// failed wait.
KosDispatchResult kosDispatchingWait(KosEventObject* event, uint64_t deadline, bool (*stop)(void*),
                                     void* data, bool* input, int& error);

// The calling thread's message queue: made for every managed or adopted
// thread when it starts, and on first use for any other thread; released
// when the thread ends.
void kosThreadQueueCreate();
void kosThreadQueueRelease();

// The OS id a message for the thread of the id goes to: the id of its
// Thread's posting thread when one is set, else the id itself.
uint32_t kosPostingTargetId(uint32_t threadId);
