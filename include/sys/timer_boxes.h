// Timer boxes: a small message-passing service for worker threads.
//
// A Box is a mailbox; a Memo is a reusable message of one box carrying a
// 32-bit value, a priority (0 to 15; larger values are taken as 15) and a
// pending count. Dispatching a memo that already waits in its box raises its
// count instead of queueing it twice; receive hands out the most urgent memo
// (highest priority first, first in first out within a priority). A memo
// with "multiple" set is received once per pending count, one without it
// once per stay in the queue.
//
// The BoxManager's thread "BoxThread" runs the calendar, the time-ordered
// list of memos scheduled for later, and optionally a timer wheel of 30,000
// one-millisecond slots for timers (MU_Timer memos) that fire once after an
// interval of any length. Times are milliseconds of kosGetRelativeTime.
//
// Ownership: the manager owns its boxes, a box owns its memos; all are made
// and freed only through the allocate/deallocate operations (memory from the
// utilities library's heap), and whatever is left is freed with the manager.
// The manager's change lock guards every box, memo and timer of the manager;
// a box's receive lock (serialised boxes only) is always taken before it.
// None of these objects is copied. The caller must not deallocate a box
// while another thread receives from it, nor use a memo after its box went.
#pragma once

#include <atomic>
#include <cstdint>

#include "event.h"
#include "kos_export.h"
#include "synch.h"

class Box;
class BoxManager;
class Memo;
class Thread;

enum MemoUsage : uint32_t {
    MU_None = 0,        // before a usage is set
    MU_Memo = 1,        // made by memoAllocate
    MU_CalendarEnd = 2, // the calendar's end marker
    MU_WheelDriver = 3, // the timer wheel's entry in the calendar
    MU_Timer = 4,       // made by timerAllocate
    MU_KeepAlive = 5,   // the wheel's two keep-alive entries
};

enum MemoLocus : uint32_t {
    ML_Idle = 2,
    ML_Calendar = 3,
    ML_Timer = 4, // in the timer wheel
    ML_Box = 5,   // queued in its box
};

struct MemoLinkage {
    Memo* previous;
    Memo* next;
};

struct BoxLinkage {
    Box* previous;
    Box* next;
};

// A reusable message of one box. Its operations forward to the box (see
// Box for what each does); the memo operations need an MU_Memo, the timer
// operations (start, stop) an MU_Timer.
class KOS_EXPORT Memo {
public:
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;

    void dispatch();
    void updateDispatch(uint32_t value, uint32_t priority, bool multiple);
    void dispatchMultiple(uint32_t n);
    void updateDispatchMultiple(uint32_t value, uint32_t priority, uint32_t n);
    void schedule(uint32_t delay);
    void cancel();
    void update(uint32_t value, uint32_t priority, bool multiple);
    void start(uint32_t interval, uint32_t value, uint32_t priority);
    void stop();
    void getState(MemoLocus& locus, uint32_t& n);

private:
    friend class Box;
    friend class BoxManager;
    Memo(Box* box, MemoUsage usage);
    ~Memo() = default;

    Box* _box;
    MemoUsage _usage;
    uint32_t _value = 0;
    MemoLinkage _link = {nullptr, nullptr};       // calendar, wheel slot or queue
    MemoLinkage _membership = {nullptr, nullptr}; // all memos of the box
    MemoLocus _locus = ML_Idle;
    uint32_t _priority = 0;
    uint32_t _slot = 0;      // wheel slot while in the wheel
    uint32_t _laps = 0;      // whole 10,000 ms periods still to run
    uint32_t _remainder = 0; // milliseconds below 10,000 still to run
    uint32_t _interval = 0;  // full interval as last started
    uint64_t _dueTime = 0;
    uint32_t _count = 0; // receives still yielded while queued
    bool _multiple = false;
};

// A mailbox. Any thread may dispatch, schedule, update or receive; every
// operation takes the manager's change lock. Memos passed in must belong to
// this manager; the deallocations need a memo of this box.
class KOS_EXPORT Box {
public:
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    // A new idle MU_Memo with count 0; 0 or 3018.
    int memoAllocate(Memo*& memo, uint32_t value, uint32_t priority, bool multiple);
    // Takes the memo out of the queue or the calendar and frees it; memo :=
    // null (a null memo is left alone).
    void memoDeallocate(Memo*& memo);
    // Out of the calendar when there, then into the queue.
    void memoDispatch(Memo* memo);
    // Out of the queue or the calendar, count 0 and the new settings, then
    // into the queue.
    void memoUpdateDispatch(Memo* memo, uint32_t value, uint32_t priority, bool multiple);
    // As memoDispatch, but the memo's count (and the box's signal count)
    // grow by n in all. n must be at least 1.
    void memoDispatchMultiple(Memo* memo, uint32_t n);
    void memoUpdateDispatchMultiple(Memo* memo, uint32_t value, uint32_t priority, uint32_t n);
    // Out of the queue or the calendar, count 0, into the calendar: the box
    // thread queues it once delay milliseconds have passed.
    void memoSchedule(Memo* memo, uint32_t delay);
    // Out of the queue or the calendar; count 0.
    void memoCancel(Memo* memo);
    // Out of the queue or the calendar, count 0 and the new settings; idle.
    void memoUpdate(Memo* memo, uint32_t value, uint32_t priority, bool multiple);
    // Where the memo (or timer) is; n is the count when queued, the
    // milliseconds until its due time in the calendar or the wheel (0 when
    // due), else 0.
    void getMemoState(Memo* memo, MemoLocus& locus, uint32_t& n);

    // Timers need a manager initialised with the timer wheel.
    int timerAllocate(Memo*& timer);
    void timerDeallocate(Memo*& timer);
    // Out of the queue or the wheel; armed to fire once, after the interval.
    void timerStart(Memo* timer, uint32_t interval, uint32_t value, uint32_t priority);
    // Out of the queue or the wheel.
    void timerStop(Memo* timer);

    // Takes the most urgent memo: value := its value, count := the box's
    // signal count afterwards; both 0 when nothing was received. A time-out
    // above 0 waits at most that many milliseconds, 0 does not wait, below 0
    // waits without limit. Several receivers may wake for one memo; one gets
    // it, the others return with nothing.
    void receive(int32_t timeout, uint32_t& value, uint32_t& count);
    // The sum of the counts of the queued memos, read without the lock.
    uint32_t signalCount() const { return _signalCount.load(std::memory_order_relaxed); }

private:
    friend class BoxManager;
    friend class Memo;
    Box(BoxManager* manager, bool serialisedReceive);
    ~Box() = default;

    int allocate(Memo*& memo, MemoUsage usage, uint32_t value, uint32_t priority, bool multiple);
    void release(Memo*& memo);
    void enter(Memo* memo);
    void remove(Memo* memo);

    BoxManager* _manager;
    BoxLinkage _boxLink = {nullptr, nullptr};
    bool _serialisedReceive;
    ThreadMutex__ _receiveLock{"receiveLock"};
    Memo* _memoHead = nullptr;
    uint32_t _memoCount = 0;
    Memo* _queueHead = nullptr;
    Memo* _queueTail = nullptr;
    uint32_t _queueCount = 0;
    Event _signalEvent{true}; // manual reset: set exactly while the queue is not empty
    std::atomic<uint32_t> _signalCount{0};
};

// The manager of a library's boxes and its thread "BoxThread". Construct,
// then initialise once; destruction stops the thread and frees every box,
// memo and timer left.
class KOS_EXPORT BoxManager {
public:
    static constexpr uint32_t WheelSlots = 30000;
    static constexpr uint32_t LapLength = 10000; // milliseconds

    BoxManager();
    ~BoxManager();
    BoxManager(const BoxManager&) = delete;
    BoxManager& operator=(const BoxManager&) = delete;

    // 0; 3018 when memory runs out; 3111 when the box thread cannot be made.
    int initialise(bool withTimerWheel);
    // 0 or 3018.
    int boxAllocate(Box*& box, bool serialisedReceive);
    // Frees the box and its memos; box := null (a null box is left alone).
    void boxDeallocate(Box*& box);

    // Test hooks. useTestClock, called before initialise, puts the calendar
    // and the wheel on a clock that only these hooks move, starting at
    // start; receive's time-outs stay on the real clock. moveTestClock moves
    // it on, and with wake lets the box thread process what came due;
    // without, the box thread leaves what came due alone (as if it were
    // held up) until a later move with wake or runTestClock. runTestClock
    // moves it on while processing, on the calling thread and in time
    // order, every entry that comes due on the way, as a box thread that
    // keeps up would.
    void useTestClock(uint64_t start);
    void moveTestClock(uint32_t milliseconds, bool wake);
    void runTestClock(uint32_t milliseconds);
    // A consistent look at the wheel, for tests. timerSlot is the timer's
    // slot, all ones when it is not in the wheel (or none was given).
    struct WheelState {
        uint64_t now;
        uint32_t currentSlot;
        uint64_t currentDue;
        uint32_t entries;
        uint32_t fellBehind;
        uint64_t driverDue;
        uint32_t timerSlot;
    };
    WheelState getWheelState(Memo* timer = nullptr);

private:
    friend class Box;
    friend class Memo;

    struct Calendar {
        Memo* end = nullptr;
        Memo* head = nullptr;
        Memo* tail = nullptr;
        uint64_t nextDue = 0;
        uint32_t count = 0;
    };

    static uint32_t boxThreadMain(void* manager);
    void runBoxThread();
    uint64_t now() const;
    // The time up to which the box thread processes the calendar.
    uint64_t boxThreadNow() const;
    void processDue(bool byBoxThread);
    void calendarEnter(Memo* memo, uint32_t delay);
    void calendarRemove(Memo* memo);
    // Out of whichever list the memo is in; idle afterwards.
    void withdraw(Memo* memo);
    void arm(Memo* entry);
    void disarm(Memo* entry);
    void dispatchExpired();
    // The driver re-entered so that it comes due with the current slot.
    void driveToCurrentSlot();
    // The next non-empty slot after from, cyclically (from itself last);
    // false when the wheel is empty.
    bool nextNonEmptySlot(uint32_t from, uint32_t& slot) const;
    static Memo* makeEntry(MemoUsage usage);
    static void freeEntry(Memo*& entry);

    ThreadMutex__ _changeLock{"changeLock"};
    Event _wakeEvent{false}; // automatic reset
    Thread* _thread = nullptr;
    bool _running = true;
    Box* _boxHead = nullptr;
    uint32_t _boxCount = 0;
    // The timer wheel.
    Memo* _driver = nullptr;
    Memo* _keepAlive[2] = {nullptr, nullptr};
    Memo** _slots = nullptr;
    uint32_t _wheelCount = 0;
    uint32_t _currentSlot = 0;
    uint64_t _currentDue = 0;
    uint32_t _fellBehind = 0;
    Calendar _calendar;
    // Test clock; guarded by the change lock once the thread runs. The box
    // thread processes only what is due by _testReleased.
    bool _testClock = false;
    uint64_t _testNow = 0;
    uint64_t _testReleased = 0;
};
