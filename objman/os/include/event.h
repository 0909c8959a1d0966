// Signalling between threads and processes: Event (manual or automatic
// reset, with waits that keep the calling thread's messages flowing),
// BarrierEvent (lets every waiter through once opened), ProcessEvent (a
// named Event shared between processes) and MultipleEvent (a wait for the
// first of up to 64 events, with a fair rotation of the list).
//
// None of them is copied: each owns or lists OS objects. Waiting on,
// signalling or resetting an Event that was never initialised is a
// programming error (assertion "_initialised", which ends the process).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "kos_export.h"
#include "synch.h"
#include "xheap.h"

struct KosEventObject;
// The OS object behind an event; null when none.
using KosEventHandle = KosEventObject*;

// An in-process event, not signalled when made. An automatic-reset event
// lets one waiter through per cause; a manual-reset one lets every waiter
// through until reset. Results are bool; status and last error tell more.
//
// Time-outs are milliseconds, Infinite for none. The time-left form of wait
// takes its argument through std::ref so that it never collides with the
// plain time-out:
//     uint32_t left = 1000;
//     event.wait(std::ref(left)); // left: the time that was not used
class KOS_EXPORT Event {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    enum Status : uint32_t { Signalled = 0, TimedOut = 1, Failed = 3 };
    static constexpr uint32_t Infinite = 0xFFFFFFFFu;

    explicit Event(bool manualReset = false, bool createNow = true);
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool cause();
    bool reset();
    bool wait();
    bool wait(uint32_t milliseconds);
    // Infinite is left as it is; otherwise receives the time left (0 on
    // time-out).
    bool wait(std::reference_wrapper<uint32_t> milliseconds);

    // Waits while running the calling thread's messages: posted callbacks
    // (message 8034) run on this thread; a quit message is posted again so
    // that the thread's message loop still sees it after the wait.
    bool waitAndDispatchMessages();
    // The same with a time-out; receives the time left.
    bool waitAndDispatchMessages(uint32_t& milliseconds);
    bool backgroundWait();
    // Not supported: report the assertion "0".
    bool causeBackground();
    Event* waitMulti(uint32_t count, Event** events);

    uint32_t getStatus() const { return status_.load(std::memory_order_relaxed); }
    uint32_t getLastError() const { return lastError_.load(std::memory_order_relaxed); }
    KosEventHandle getEventHandle() const { return handle_; }
    void setStatus(uint32_t status) { status_.store(status, std::memory_order_relaxed); }
    bool isInitialised() const { return initialised_; }

protected:
    friend class Thread;
    // The outcome of a failed OS call: status 3, last error = the logged
    // error of the text.
    void failed(int error, const char* text);
    bool dispatchingWait(uint64_t deadline, uint32_t* left, uint32_t limit, const char* text);
    bool timedWait(uint32_t milliseconds, uint32_t* left);

    KosEventHandle handle_ = nullptr;
    // Written by every waiter: the outcome of the latest wait.
    std::atomic<uint32_t> status_{Failed};
    std::atomic<uint32_t> lastError_{0};
    bool initialised_ = false;
};

// A manual-reset event made closed: release opens it for every present and
// future waiter until reset closes it again.
class KOS_EXPORT BarrierEvent {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    BarrierEvent();
    virtual ~BarrierEvent();
    BarrierEvent(const BarrierEvent&) = delete;
    BarrierEvent& operator=(const BarrierEvent&) = delete;

    // True when the barrier is open or opens within the time.
    bool wait(uint32_t milliseconds);
    // Unless Infinite, receives the time left (0 on time-out).
    bool wait(std::reference_wrapper<uint32_t> milliseconds);
    bool release();
    bool reset();

private:
    KosEventHandle event_;
};

// A named event shared between processes: one process creates it, the
// others attach to it; it lives while any process holds it. Named events
// are owner-only (only processes of the same user can attach) and are not
// inherited by child processes. Unlike the other operations, create and
// attach return true when they FAILED.
class KOS_EXPORT ProcessEvent : public Event {
public:
    ProcessEvent(const char* name, bool manualReset);
    ~ProcessEvent() override;

    // Fails when an event of the name exists already.
    bool create();
    // Fails when no event of the name exists.
    bool attach();
    const char* getName() const { return name_; }

private:
    void close();
    bool manualReset_;
    char* name_ = nullptr;
};

// A wait for the first signalled of up to 64 listed events. The list is
// guarded by its own lock; a wait works on a copy, so events may be added
// or removed meanwhile. The caller keeps the listed events alive.
class KOS_EXPORT MultipleEvent {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    static constexpr uint32_t MaxEvents = 64;

    explicit MultipleEvent(const char* name = nullptr);
    virtual ~MultipleEvent();
    MultipleEvent(const MultipleEvent&) = delete;
    MultipleEvent& operator=(const MultipleEvent&) = delete;

    // The slot of the event, or -1 when 64 are listed.
    int32_t addEvent(Event* event);
    void removeEvent(Event* event);
    bool includes(Event* event);
    // The first signalled event, or null (time-out: last error -1; failure:
    // the OS error). 0 tests without waiting; Infinite waits without limit.
    // An event signalled from the middle of the list moves to its end.
    Event* wait(uint32_t milliseconds);

    int32_t getLastError() const { return lastError_.load(std::memory_order_relaxed); }
    int32_t getLastEventIndex() const { return lastEventIndex_.load(std::memory_order_relaxed); }
    uint32_t getEventCount() const { return eventCount_.load(std::memory_order_relaxed); }

private:
    Event* events_[MaxEvents] = {};
    KosEventHandle handles_[MaxEvents] = {};
    std::atomic<uint32_t> eventCount_{0}; // changed under the list lock
    std::atomic<int32_t> lastError_{0};
    ThreadMutex__ listLock_{"ME EventListLock"};
    std::atomic<int32_t> lastEventIndex_{-1};
};

// Opens the existing named event; null when there is none or it cannot be
// opened (errno tells why). Access and inheritance are accepted for the
// callers' sake: a named event always grants full access to its user and
// is never inherited.
KOS_EXTERN_C KosEventHandle kosAttachEvent(uint32_t desiredAccess, bool inheritHandle,
                                           const char* name);
// Closes a handle from kosAttachEvent; non-zero on success.
KOS_EXTERN_C int kosDetachEvent(KosEventHandle handle);
