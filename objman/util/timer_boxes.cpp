// Timer boxes: boxes and their memo queues, the calendar run by "BoxThread"
// and the timer wheel.
#include "timer_boxes.h"

#include <new>

#include "kom_log.h"
#include "komutil_alloc.h"
#include "kos_assert.h"
#include "kos_services.h"
#include "thread_manager.h"

namespace {

constexpr int OutOfMemory = 3018;
constexpr int NoBoxThread = 3111;
constexpr uint32_t HighestPriority = 15;
// The end marker's due time: 0x7FFFFFFF in the upper word, all ones below.
constexpr uint64_t EndOfTime = 0x7FFFFFFFFFFFFFFFull;
constexpr uint32_t ThreadEndWait = 60000;

uint32_t clampPriority(uint32_t priority) {
    return priority > HighestPriority ? HighestPriority : priority;
}

// Holds a mutex for a scope.
class Hold {
public:
    explicit Hold(ThreadMutex__& mutex) : mutex_(mutex) { mutex_.acquire(); }
    ~Hold() { mutex_.relinquish(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    ThreadMutex__& mutex_;
};

} // namespace

// ---------------------------------------------------------------------------
// Memo: every operation forwards to the memo's box.

Memo::Memo(Box* box, MemoUsage usage) : _box(box), _usage(usage) {}

void Memo::dispatch() {
    _box->memoDispatch(this);
}
void Memo::updateDispatch(uint32_t value, uint32_t priority, bool multiple) {
    _box->memoUpdateDispatch(this, value, priority, multiple);
}
void Memo::dispatchMultiple(uint32_t n) {
    _box->memoDispatchMultiple(this, n);
}
void Memo::updateDispatchMultiple(uint32_t value, uint32_t priority, uint32_t n) {
    _box->memoUpdateDispatchMultiple(this, value, priority, n);
}
void Memo::schedule(uint32_t delay) {
    _box->memoSchedule(this, delay);
}
void Memo::cancel() {
    _box->memoCancel(this);
}
void Memo::update(uint32_t value, uint32_t priority, bool multiple) {
    _box->memoUpdate(this, value, priority, multiple);
}
void Memo::start(uint32_t interval, uint32_t value, uint32_t priority) {
    _box->timerStart(this, interval, value, priority);
}
void Memo::stop() {
    _box->timerStop(this);
}
void Memo::getState(MemoLocus& locus, uint32_t& n) {
    _box->getMemoState(this, locus, n);
}

// ---------------------------------------------------------------------------
// Box

Box::Box(BoxManager* manager, bool serialisedReceive)
    : _manager(manager), _serialisedReceive(serialisedReceive) {}

int Box::allocate(Memo*& memo, MemoUsage usage, uint32_t value, uint32_t priority, bool multiple) {
    memo = nullptr;
    void* block = komutilAllocate(sizeof(Memo));
    if (!block) return OutOfMemory;
    Memo* made = new (block) Memo(this, usage);
    made->_value = value;
    made->_priority = clampPriority(priority);
    made->_multiple = multiple;
    Hold hold(_manager->_changeLock);
    made->_membership.next = _memoHead;
    if (_memoHead) _memoHead->_membership.previous = made;
    _memoHead = made;
    ++_memoCount;
    memo = made;
    return 0;
}

// The caller has checked the preconditions.
void Box::release(Memo*& memo) {
    {
        Hold hold(_manager->_changeLock);
        _manager->withdraw(memo);
        Memo* previous = memo->_membership.previous;
        Memo* next = memo->_membership.next;
        if (previous)
            previous->_membership.next = next;
        else
            _memoHead = next;
        if (next) next->_membership.previous = previous;
        --_memoCount;
    }
    memo->~Memo();
    komutilFree(memo);
    memo = nullptr;
}

int Box::memoAllocate(Memo*& memo, uint32_t value, uint32_t priority, bool multiple) {
    return allocate(memo, MU_Memo, value, priority, multiple);
}

void Box::memoDeallocate(Memo*& memo) {
    if (!memo) return;
    KOS_PRECONDITION(memo->_usage == MU_Memo);
    KOS_PRECONDITION(memo->_box == this);
    release(memo);
}

void Box::memoDispatch(Memo* memo) {
    KOS_PRECONDITION(memo->_usage == MU_Memo);
    Hold hold(_manager->_changeLock);
    if (memo->_locus == ML_Calendar) _manager->calendarRemove(memo);
    memo->_box->enter(memo);
}

void Box::memoUpdateDispatch(Memo* memo, uint32_t value, uint32_t priority, bool multiple) {
    KOS_PRECONDITION(memo->_usage == MU_Memo);
    Hold hold(_manager->_changeLock);
    _manager->withdraw(memo);
    memo->_count = 0;
    memo->_value = value;
    memo->_priority = clampPriority(priority);
    memo->_multiple = multiple;
    memo->_box->enter(memo);
}

void Box::memoDispatchMultiple(Memo* memo, uint32_t n) {
    KOS_PRECONDITION(memo->_usage == MU_Memo);
    KOS_PRECONDITION(n >= 1);
    Hold hold(_manager->_changeLock);
    if (memo->_locus == ML_Calendar) _manager->calendarRemove(memo);
    Box* box = memo->_box;
    box->enter(memo);
    if (n != 1) {
        memo->_count += n - 1;
        box->_signalCount.fetch_add(n - 1, std::memory_order_relaxed);
    }
}

void Box::memoUpdateDispatchMultiple(Memo* memo, uint32_t value, uint32_t priority, uint32_t n) {
    KOS_PRECONDITION(memo->_usage == MU_Memo);
    KOS_PRECONDITION(n >= 1);
    Hold hold(_manager->_changeLock);
    _manager->withdraw(memo);
    memo->_count = 0;
    memo->_value = value;
    memo->_priority = clampPriority(priority);
    memo->_multiple = true;
    Box* box = memo->_box;
    box->enter(memo);
    if (n != 1) {
        memo->_count += n - 1;
        box->_signalCount.fetch_add(n - 1, std::memory_order_relaxed);
    }
}

void Box::memoSchedule(Memo* memo, uint32_t delay) {
    KOS_PRECONDITION(memo->_usage == MU_Memo);
    Hold hold(_manager->_changeLock);
    _manager->withdraw(memo);
    memo->_count = 0;
    _manager->calendarEnter(memo, delay);
}

void Box::memoCancel(Memo* memo) {
    KOS_PRECONDITION(memo->_usage == MU_Memo);
    Hold hold(_manager->_changeLock);
    _manager->withdraw(memo);
    memo->_count = 0;
}

void Box::memoUpdate(Memo* memo, uint32_t value, uint32_t priority, bool multiple) {
    KOS_PRECONDITION(memo->_usage == MU_Memo);
    Hold hold(_manager->_changeLock);
    _manager->withdraw(memo);
    memo->_count = 0;
    memo->_value = value;
    memo->_priority = clampPriority(priority);
    memo->_multiple = multiple;
}

void Box::getMemoState(Memo* memo, MemoLocus& locus, uint32_t& n) {
    KOS_PRECONDITION(memo->_usage == MU_Memo || memo->_usage == MU_Timer);
    Hold hold(_manager->_changeLock);
    locus = memo->_locus;
    n = 0;
    if (locus == ML_Box) {
        n = memo->_count;
    } else if (locus == ML_Calendar || locus == ML_Timer) {
        uint64_t now = _manager->now();
        if (memo->_dueTime > now) {
            uint64_t left = memo->_dueTime - now;
            n = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(left);
        }
    }
}

int Box::timerAllocate(Memo*& timer) {
    // Timers run only on a manager with the timer wheel.
    KOS_PRECONDITION(_manager->_slots != nullptr);
    return allocate(timer, MU_Timer, 0, 0, false);
}

void Box::timerDeallocate(Memo*& memo) {
    if (!memo) return;
    KOS_PRECONDITION(memo->_usage == MU_Timer);
    KOS_PRECONDITION(memo->_box == this);
    release(memo);
}

void Box::timerStart(Memo* memo, uint32_t interval, uint32_t value, uint32_t priority) {
    KOS_PRECONDITION(memo->_usage == MU_Timer);
    Hold hold(_manager->_changeLock);
    _manager->withdraw(memo);
    memo->_priority = clampPriority(priority);
    memo->_value = value;
    memo->_interval = interval;
    memo->_laps = interval / BoxManager::LapLength;
    memo->_remainder = interval % BoxManager::LapLength;
    _manager->arm(memo);
}

void Box::timerStop(Memo* memo) {
    KOS_PRECONDITION(memo->_usage == MU_Timer);
    Hold hold(_manager->_changeLock);
    _manager->withdraw(memo);
}

// Queue entry; the change lock is held. The queue runs from the highest
// priority to the lowest, first in first out within one priority.
void Box::enter(Memo* memo) {
    if (memo->_locus == ML_Box) {
        ++memo->_count;
        _signalCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    memo->_locus = ML_Box;
    if (!_queueHead) {
        memo->_link = {nullptr, nullptr};
        _queueHead = _queueTail = memo;
    } else if (memo->_priority == 0) {
        memo->_link = {_queueTail, nullptr};
        _queueTail->_link.next = memo;
        _queueTail = memo;
    } else if (memo->_priority > _queueHead->_priority) {
        memo->_link = {nullptr, _queueHead};
        _queueHead->_link.previous = memo;
        _queueHead = memo;
    } else {
        // After the last entry of equal or higher priority.
        Memo* after = _queueHead;
        while (after->_link.next && after->_link.next->_priority >= memo->_priority)
            after = after->_link.next;
        memo->_link = {after, after->_link.next};
        if (after->_link.next)
            after->_link.next->_link.previous = memo;
        else
            _queueTail = memo;
        after->_link.next = memo;
    }
    if (memo->_count == 0) memo->_count = 1;
    _signalCount.fetch_add(memo->_count, std::memory_order_relaxed);
    if (++_queueCount == 1) _signalEvent.cause();
}

// Queue removal; the change lock is held.
void Box::remove(Memo* memo) {
    Memo* previous = memo->_link.previous;
    Memo* next = memo->_link.next;
    if (previous)
        previous->_link.next = next;
    else
        _queueHead = next;
    if (next)
        next->_link.previous = previous;
    else
        _queueTail = previous;
    memo->_link = {nullptr, nullptr};
    memo->_locus = ML_Idle;
    _signalCount.fetch_sub(memo->_count, std::memory_order_relaxed);
    if (--_queueCount == 0) _signalEvent.reset();
}

void Box::receive(int32_t timeout, uint32_t& value, uint32_t& count) {
    value = 0;
    count = 0;
    // Time-outs run on the real clock, also under a test clock.
    uint64_t deadline = timeout > 0 ? kosGetRelativeTime() + uint64_t(timeout) : 0;

    bool serialised = false;
    if (_serialisedReceive) {
        if (timeout < 0) {
            _receiveLock.acquire();
        } else {
            while (!_receiveLock.tryAcquire()) {
                if (timeout == 0) return;
                uint64_t now = kosGetRelativeTime();
                if (now >= deadline) return;
                uint64_t left = deadline - now;
                kosSleep(left < 15 ? uint32_t(left) : 15);
            }
        }
        serialised = true;
    }

    ThreadMutex__& changeLock = _manager->_changeLock;
    changeLock.acquire();
    if (_queueCount == 0) {
        bool wait = false;
        uint32_t milliseconds = Event::Infinite;
        if (timeout < 0) {
            wait = true;
        } else if (timeout > 0) {
            uint64_t now = kosGetRelativeTime();
            if (now < deadline) {
                wait = true;
                milliseconds = uint32_t(deadline - now);
            }
        }
        if (wait) {
            changeLock.relinquish();
            _signalEvent.wait(milliseconds);
            changeLock.acquire();
        }
    }
    if (_queueCount > 0) {
        Memo* memo = _queueHead;
        remove(memo);
        if (memo->_multiple) {
            if (--memo->_count > 0) enter(memo);
        } else {
            memo->_count = 0;
        }
        value = memo->_value;
        count = _signalCount.load(std::memory_order_relaxed);
    }
    changeLock.relinquish();
    if (serialised) _receiveLock.relinquish();
}

// ---------------------------------------------------------------------------
// BoxManager

BoxManager::BoxManager() = default;

BoxManager::~BoxManager() {
    {
        Hold hold(_changeLock);
        _running = false;
    }
    if (_wakeEvent.isInitialised()) _wakeEvent.cause();
    if (_thread) {
        // The thread uses the lists freed below: it must have ended first.
        if (!_thread->waitForEndThread(ThreadEndWait)) {
            komInfo("BoxManager: box thread has not ended after %u ms, still waiting",
                    ThreadEndWait);
            _thread->waitForEndThread(Event::Infinite);
        }
        _thread = nullptr;
    }

    Hold hold(_changeLock);
    while (_boxHead) {
        Box* box = _boxHead;
        while (box->_memoHead) {
            Memo* memo = box->_memoHead;
            box->_memoHead = memo->_membership.next;
            memo->~Memo();
            komutilFree(memo);
        }
        _boxHead = box->_boxLink.next;
        box->~Box();
        komutilFree(box);
    }
    _boxCount = 0;
    freeEntry(_calendar.end);
    if (_slots) {
        freeEntry(_driver);
        freeEntry(_keepAlive[0]);
        freeEntry(_keepAlive[1]);
        komutilFree(_slots);
        _slots = nullptr;
        if (_fellBehind)
            komInfo("BoxManager: timer management fell _behind %d times", int(_fellBehind));
    }
}

void BoxManager::freeEntry(Memo*& entry) {
    if (!entry) return;
    entry->~Memo();
    komutilFree(entry);
    entry = nullptr;
}

Memo* BoxManager::makeEntry(MemoUsage usage) {
    void* block = komutilAllocate(sizeof(Memo));
    return block ? new (block) Memo(nullptr, usage) : nullptr;
}

int BoxManager::initialise(bool withTimerWheel) {
    KOS_PRECONDITION(_calendar.end == nullptr);
    {
        Hold hold(_changeLock);
        Memo* end = makeEntry(MU_CalendarEnd);
        if (!end) return OutOfMemory;

        if (withTimerWheel) {
            _slots = static_cast<Memo**>(komutilHeap().alloc(WheelSlots * sizeof(Memo*), true));
            _driver = makeEntry(MU_WheelDriver);
            _keepAlive[0] = makeEntry(MU_KeepAlive);
            _keepAlive[1] = makeEntry(MU_KeepAlive);
            if (!_slots || !_driver || !_keepAlive[0] || !_keepAlive[1]) {
                freeEntry(_driver);
                freeEntry(_keepAlive[0]);
                freeEntry(_keepAlive[1]);
                komutilFree(_slots);
                _slots = nullptr;
                freeEntry(end);
                return OutOfMemory;
            }
        }

        end->_locus = ML_Calendar;
        end->_dueTime = EndOfTime;
        _calendar.end = _calendar.head = _calendar.tail = end;
        _calendar.nextDue = EndOfTime;
        _calendar.count = 0;

        if (withTimerWheel) {
            // Two keep-alive entries of 5,000 and 3,333 ms keep the driver due
            // at least every 5 seconds, so the wheel never runs empty.
            uint64_t start = now();
            Memo* first = _keepAlive[0];
            first->_locus = ML_Timer;
            first->_remainder = first->_interval = 5000;
            first->_dueTime = start + 5000;
            first->_slot = 4999;
            _slots[4999] = first;
            Memo* second = _keepAlive[1];
            second->_locus = ML_Timer;
            second->_remainder = second->_interval = 3333;
            second->_dueTime = start + 3333;
            second->_slot = 3332;
            _slots[3332] = second;
            _currentSlot = 3332;
            _currentDue = second->_dueTime;
            _wheelCount = 2;
            calendarEnter(_driver, 3333);
        }
    }

    if (_wakeEvent.isInitialised())
        _thread = ThreadManager::createThread("BoxThread", boxThreadMain, this, true, false,
                                              ThreadPriorityNormal, ThreadStackDefault);
    if (!_thread) {
        komInfo("[BoxManager::initialise] cannot allocate box thread");
        return NoBoxThread;
    }
    return 0;
}

int BoxManager::boxAllocate(Box*& box, bool serialisedReceive) {
    box = nullptr;
    void* block = komutilAllocate(sizeof(Box));
    if (!block) return OutOfMemory;
    Box* made = new (block) Box(this, serialisedReceive);
    if (!made->_signalEvent.isInitialised()) {
        made->~Box();
        komutilFree(block);
        return OutOfMemory;
    }
    Hold hold(_changeLock);
    made->_boxLink = {nullptr, _boxHead};
    if (_boxHead) _boxHead->_boxLink.previous = made;
    _boxHead = made;
    ++_boxCount;
    box = made;
    return 0;
}

void BoxManager::boxDeallocate(Box*& box) {
    if (!box) return;
    KOS_PRECONDITION(box->_manager == this);
    {
        Hold hold(_changeLock);
        while (box->_memoHead) {
            Memo* memo = box->_memoHead;
            withdraw(memo);
            box->_memoHead = memo->_membership.next;
            memo->~Memo();
            komutilFree(memo);
        }
        box->_memoCount = 0;
        Box* previous = box->_boxLink.previous;
        Box* next = box->_boxLink.next;
        if (previous)
            previous->_boxLink.next = next;
        else
            _boxHead = next;
        if (next) next->_boxLink.previous = previous;
        --_boxCount;
    }
    box->~Box();
    komutilFree(box);
    box = nullptr;
}

uint64_t BoxManager::now() const {
    return _testClock ? _testNow : kosGetRelativeTime();
}

uint64_t BoxManager::boxThreadNow() const {
    return _testClock ? _testReleased : kosGetRelativeTime();
}

uint32_t BoxManager::boxThreadMain(void* manager) {
    static_cast<BoxManager*>(manager)->runBoxThread();
    return 0;
}

void BoxManager::runBoxThread() {
    for (;;) {
        _changeLock.acquire();
        if (!_running) {
            _changeLock.relinquish();
            return;
        }
        uint64_t time = boxThreadNow();
        if (_calendar.nextDue > time) {
            // A new calendar head, a test clock move and the destructor all
            // signal the wake event; a test clock moves only then.
            uint64_t difference = _calendar.nextDue - time;
            uint32_t wait = _testClock || difference >= Event::Infinite ? Event::Infinite
                                                                        : uint32_t(difference);
            _changeLock.relinquish();
            _wakeEvent.wait(wait);
            _changeLock.acquire();
        }
        if (_running) processDue(true);
        _changeLock.relinquish();
    }
}

// Everything in the calendar that has come due: a scheduled memo enters its
// box's queue, the wheel's driver fires the current slot. The change lock is
// held.
void BoxManager::processDue(bool byBoxThread) {
    while (_calendar.head != _calendar.end &&
           _calendar.head->_dueTime <= (byBoxThread ? boxThreadNow() : now())) {
        Memo* memo = _calendar.head;
        calendarRemove(memo);
        if (memo == _driver)
            dispatchExpired();
        else
            memo->_box->enter(memo);
    }
}

// Into the calendar at now + delay, behind the entries due at the same time.
void BoxManager::calendarEnter(Memo* memo, uint32_t delay) {
    uint64_t due = now() + delay;
    memo->_dueTime = due;
    memo->_locus = ML_Calendar;
    Memo* at = _calendar.head;
    while (at != _calendar.end && at->_dueTime <= due)
        at = at->_link.next;
    memo->_link = {at->_link.previous, at};
    if (at->_link.previous)
        at->_link.previous->_link.next = memo;
    else
        _calendar.head = memo;
    at->_link.previous = memo;
    ++_calendar.count;
    if (_calendar.head == memo) {
        _calendar.nextDue = due;
        _wakeEvent.cause();
    }
}

void BoxManager::calendarRemove(Memo* memo) {
    Memo* previous = memo->_link.previous;
    Memo* next = memo->_link.next; // never null: the end marker stays last
    if (previous)
        previous->_link.next = next;
    else
        _calendar.head = next;
    next->_link.previous = previous;
    memo->_link = {nullptr, nullptr};
    memo->_locus = ML_Idle;
    --_calendar.count;
    if (!previous) _calendar.nextDue = _calendar.head->_dueTime;
}

void BoxManager::withdraw(Memo* memo) {
    switch (memo->_locus) {
    case ML_Box:
        memo->_box->remove(memo);
        break;
    case ML_Calendar:
        calendarRemove(memo);
        break;
    case ML_Timer:
        disarm(memo);
        break;
    default:
        break;
    }
}

// Arms a timer or keep-alive entry for its next step: a whole lap while laps
// are left, else the remainder. Slots map linearly to due times around the
// current slot; an entry due before the current slot becomes the current.
void BoxManager::arm(Memo* entry) {
    uint32_t step = entry->_laps > 0 ? LapLength : entry->_remainder;
    uint64_t time = now();
    int32_t offset = int32_t(uint32_t(step + time - _currentDue));
    int64_t slot = (int64_t(_currentSlot) + offset) % int64_t(WheelSlots);
    if (slot < 0) slot += WheelSlots;
    Memo* first = _slots[slot];
    entry->_locus = ML_Timer;
    entry->_slot = uint32_t(slot);
    entry->_dueTime = first ? first->_dueTime : time + step;
    entry->_link = {nullptr, first};
    if (first) first->_link.previous = entry;
    _slots[slot] = entry;
    ++_wheelCount;
    if (offset < 0) {
        _currentSlot = uint32_t(slot);
        _currentDue = entry->_dueTime;
        driveToCurrentSlot();
    }
}

void BoxManager::disarm(Memo* entry) {
    uint32_t slot = entry->_slot;
    Memo* previous = entry->_link.previous;
    Memo* next = entry->_link.next;
    if (previous)
        previous->_link.next = next;
    else
        _slots[slot] = next;
    if (next) next->_link.previous = previous;
    entry->_link = {nullptr, nullptr};
    entry->_locus = ML_Idle;
    --_wheelCount;
    if (slot == _currentSlot && !_slots[slot]) {
        uint32_t following;
        if (nextNonEmptySlot(slot, following)) {
            _currentSlot = following;
            _currentDue = _slots[following]->_dueTime;
            driveToCurrentSlot();
        }
    }
}

void BoxManager::driveToCurrentSlot() {
    uint64_t time = now();
    uint32_t delay = 0;
    if (_currentDue < time)
        ++_fellBehind;
    else
        delay = _currentDue - time > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(_currentDue - time);
    if (_driver->_locus == ML_Calendar) calendarRemove(_driver);
    calendarEnter(_driver, delay);
}

bool BoxManager::nextNonEmptySlot(uint32_t from, uint32_t& slot) const {
    for (uint32_t step = 1; step <= WheelSlots; ++step) {
        uint32_t candidate = (from + step) % WheelSlots;
        if (_slots[candidate]) {
            slot = candidate;
            return true;
        }
    }
    return false;
}

// The driver came due: the current slot has expired. The wheel moves on to
// the next slot in use, then each expired entry loses a step; a timer with
// nothing left enters its box's queue, every other entry is armed again.
void BoxManager::dispatchExpired() {
    uint32_t expired = _currentSlot;
    uint32_t following;
    if (nextNonEmptySlot(expired, following)) {
        _currentSlot = following;
        _currentDue = _slots[following]->_dueTime;
    }
    driveToCurrentSlot();
    Memo* list = _slots[expired];
    _slots[expired] = nullptr;
    while (list) {
        Memo* entry = list;
        list = entry->_link.next;
        entry->_link = {nullptr, nullptr};
        entry->_locus = ML_Idle;
        --_wheelCount;
        if (entry->_usage == MU_Timer) {
            if (entry->_laps > 0)
                --entry->_laps;
            else
                entry->_remainder = 0;
            if (entry->_laps == 0 && entry->_remainder == 0) {
                entry->_box->enter(entry);
                continue;
            }
        }
        arm(entry);
    }
}

// ---------------------------------------------------------------------------
// Test hooks

void BoxManager::useTestClock(uint64_t start) {
    KOS_PRECONDITION(_thread == nullptr);
    Hold hold(_changeLock);
    _testClock = true;
    _testNow = _testReleased = start;
}

void BoxManager::moveTestClock(uint32_t milliseconds, bool wake) {
    KOS_PRECONDITION(_testClock);
    {
        Hold hold(_changeLock);
        _testNow += milliseconds;
        if (wake) _testReleased = _testNow;
    }
    if (wake) _wakeEvent.cause();
}

void BoxManager::runTestClock(uint32_t milliseconds) {
    KOS_PRECONDITION(_testClock);
    {
        Hold hold(_changeLock);
        uint64_t target = _testNow + milliseconds;
        processDue(false);
        while (_calendar.head != _calendar.end && _calendar.head->_dueTime <= target) {
            if (_calendar.head->_dueTime > _testNow) _testNow = _calendar.head->_dueTime;
            processDue(false);
        }
        _testNow = _testReleased = target;
    }
    _wakeEvent.cause();
}

BoxManager::WheelState BoxManager::getWheelState(Memo* timer) {
    Hold hold(_changeLock);
    WheelState state{};
    state.now = now();
    state.currentSlot = _currentSlot;
    state.currentDue = _currentDue;
    state.entries = _wheelCount;
    state.fellBehind = _fellBehind;
    state.driverDue = _driver && _driver->_locus == ML_Calendar ? _driver->_dueTime : 0;
    state.timerSlot = timer && timer->_locus == ML_Timer ? timer->_slot : 0xFFFFFFFFu;
    return state;
}
