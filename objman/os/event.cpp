// Events on wait words. An unnamed event's word lives in a small object
// from the library heap; a named event's word lives in a POSIX shared
// memory object of mode 0600, so processes sleep on it with shared futexes.
//
// Named events follow the life rule of the classic OS objects: the object
// exists while any process holds it. Every holder keeps a shared
// open-file-description lock on the user byte of the object; whoever can
// take that byte exclusively (under the guard byte) is the last holder and
// removes the name, and an object whose holders all ended (their locks went
// with them) counts as gone.
#include "event.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kos_assert.h"
#include "kos_services.h"
#include "shared_block.h"
#include "wait_internal.h"

#define EVENT_ASSERT(expr, text)                                                                   \
    ((expr) ? (void)0 : kosAssertFail("Assertion failed", text, "komos", "synch", __LINE__))

namespace {

constexpr uint32_t SignalBit = 1;
constexpr uint32_t GenerationStep = 2;

// ---------------------------------------------------------------------------
// Named events in shared memory

constexpr uint32_t ReadyMark = 0x4B455654; // "KEVT"
constexpr off_t GuardByte = 0;             // held exclusively to make, check or remove
constexpr off_t UserByte = 1;              // held shared by every holder

struct NamedEventBlock {
    std::atomic<uint32_t> ready;
    uint32_t manualReset;
    KosWaitWord word;
    uint32_t reserved[4];
};
static_assert(sizeof(NamedEventBlock) == 32, "named event block layout");

int lockByte(int fd, off_t byte, short type, bool noWait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, noWait ? F_OFD_SETLK : F_OFD_SETLKW, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

KosEventObject* newObject() {
    try {
        return new KosEventObject;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

// Maps the block of an open descriptor into the object.
bool mapBlock(KosEventObject* object, int fd) {
    void* map = mmap(nullptr, sizeof(NamedEventBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return false;
    auto* block = static_cast<NamedEventBlock*>(map);
    object->mapping = map;
    object->word = &block->word;
    object->shared = true;
    object->fd = fd;
    return true;
}

// Fails with the error, closing the descriptor and freeing the object.
KosEventObject* giveUp(KosEventObject* object, int fd, int error) {
    if (object->mapping) munmap(object->mapping, sizeof(NamedEventBlock));
    if (fd >= 0) close(fd);
    delete object;
    errno = error;
    return nullptr;
}

KosEventObject* openNamed(const char* name, bool create, bool manualReset) {
    KosEventObject* object = newObject();
    if (!object) return nullptr;
    if (!name || !*name) return giveUp(object, -1, EINVAL);
    if (!kos_shared::osNameFor("kelp-event", name, object->osName)) return giveUp(object, -1, ENAMETOOLONG);

    // A remover may take the name away between our open and our guard
    // lock; the object we then hold is orphaned and we start again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
        int fd = shm_open(object->osName, flags, 0600);
        if (fd < 0) return giveUp(object, -1, errno);
        int rc = lockByte(fd, GuardByte, F_WRLCK, false);
        if (rc) return giveUp(object, fd, rc);
        struct stat st;
        if (fstat(fd, &st) != 0) return giveUp(object, fd, errno);
        if (st.st_nlink == 0) {
            close(fd);
            continue;
        }
        // Free user byte: nobody holds the event (it is new, or every
        // holder ended without closing it).
        bool unused = lockByte(fd, UserByte, F_WRLCK, true) == 0;
        if (create) {
            if (!unused) return giveUp(object, fd, EEXIST);
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(NamedEventBlock)) != 0)
                return giveUp(object, fd, errno);
            if (!mapBlock(object, fd)) return giveUp(object, fd, errno);
            auto* block = static_cast<NamedEventBlock*>(object->mapping);
            block->manualReset = manualReset ? 1 : 0;
            block->ready.store(ReadyMark, std::memory_order_release);
        } else {
            if (unused) {
                shm_unlink(object->osName);
                return giveUp(object, fd, ENOENT);
            }
            if (st.st_size < off_t(sizeof(NamedEventBlock))) return giveUp(object, fd, ENOENT);
            if (!mapBlock(object, fd)) return giveUp(object, fd, errno);
            auto* block = static_cast<NamedEventBlock*>(object->mapping);
            if (block->ready.load(std::memory_order_acquire) != ReadyMark)
                return giveUp(object, fd, ENOENT);
        }
        object->manualReset = static_cast<NamedEventBlock*>(object->mapping)->manualReset != 0;
        // Cannot conflict: exclusive holders of the user byte hold the guard.
        rc = lockByte(fd, UserByte, F_RDLCK, true);
        if (rc) return giveUp(object, fd, rc);
        lockByte(fd, GuardByte, F_UNLCK, false);
        return object;
    }
    return giveUp(object, -1, EAGAIN);
}

// Closes a named handle; the last holder removes the name.
bool closeNamed(KosEventObject* object) {
    munmap(object->mapping, sizeof(NamedEventBlock));
    object->mapping = nullptr;
    int fd = object->fd;
    if (lockByte(fd, GuardByte, F_WRLCK, false) == 0 &&
        lockByte(fd, UserByte, F_WRLCK, true) == 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_nlink > 0) shm_unlink(object->osName);
    }
    bool ok = close(fd) == 0;
    int error = errno;
    delete object;
    errno = error;
    return ok;
}

} // namespace

// ---------------------------------------------------------------------------
// Event objects

KosEventObject* kosEventCreateLocal(bool manualReset) {
    KosEventObject* object = newObject();
    if (object) object->manualReset = manualReset;
    return object;
}

void kosEventDestroyLocal(KosEventObject* object) {
    delete object;
}

KosEventObject* kosEventCreateNamed(const char* name, bool manualReset) {
    return openNamed(name, true, manualReset);
}

void kosEventSet(KosEventObject* object) {
    KosWaitWord& word = *object->word;
    uint32_t value = word.value.load();
    while (!word.value.compare_exchange_weak(value, (value | SignalBit) + GenerationStep)) {
    }
    kosWakeWord(word, object->shared);
}

void kosEventReset(KosEventObject* object) {
    object->word->value.fetch_and(~SignalBit);
}

bool kosEventCheck(KosEventObject* object, uint32_t& seen, uint32_t start) {
    if (object->manualReset) return (seen & SignalBit) || (seen >> 1) != (start >> 1);
    while (seen & SignalBit) {
        if (object->word->value.compare_exchange_weak(seen, seen & ~SignalBit)) return true;
    }
    return false;
}

KOS_EXTERN_C KosEventHandle kosAttachEvent(uint32_t, bool, const char* name) {
    return openNamed(name, false, false);
}

KOS_EXTERN_C int kosDetachEvent(KosEventHandle handle) {
    if (!handle) {
        errno = EINVAL;
        return 0;
    }
    if (handle->fd < 0) {
        kosEventDestroyLocal(handle);
        return 1;
    }
    return closeNamed(handle) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Event

Event::Event(bool manualReset, bool createNow) {
    if (!createNow) return;
    handle_ = kosEventCreateLocal(manualReset);
    if (!handle_) {
        failed(errno, "Event::Event [CreateEvent]");
        return;
    }
    initialised_ = true;
    status_ = Signalled;
    lastError_ = 0;
}

Event::~Event() {
    if (handle_ && !kosDetachEvent(handle_)) kosLogError("Event::~Event [DestroyEvent]");
    handle_ = nullptr;
}

void Event::failed(int error, const char* text) {
    errno = error;
    lastError_ = uint32_t(kosLogError(text));
    status_ = Failed;
}

bool Event::cause() {
    EVENT_ASSERT(initialised_, "_initialised");
    kosEventSet(handle_);
    return true;
}

bool Event::reset() {
    EVENT_ASSERT(initialised_, "_initialised");
    kosEventReset(handle_);
    return true;
}

bool Event::wait() {
    return timedWait(Infinite, nullptr);
}

bool Event::wait(uint32_t milliseconds) {
    return timedWait(milliseconds, nullptr);
}

bool Event::wait(std::reference_wrapper<uint32_t> milliseconds) {
    uint32_t& ms = milliseconds.get();
    return timedWait(ms, ms == Infinite ? nullptr : &ms);
}

bool Event::timedWait(uint32_t milliseconds, uint32_t* left) {
    EVENT_ASSERT(initialised_, "_initialised");
    KosEventObject* object = handle_;
    uint64_t begin = kosMonotonicMs();
    uint64_t deadline = milliseconds == Infinite ? KosNoDeadline : begin + milliseconds;
    uint32_t start = object->word->value.load();
    KosWaitTarget target{object->word, start, object->shared};
    KosSleeperGuard sleeping(&target, 1);
    for (bool lastLook = false;;) {
        uint32_t seen = object->word->value.load();
        if (kosEventCheck(object, seen, start)) {
            status_ = Signalled;
            if (left) {
                uint64_t spent = kosMonotonicMs() - begin;
                *left = spent < milliseconds ? uint32_t(milliseconds - spent) : 0;
            }
            return true;
        }
        if (lastLook) {
            status_ = TimedOut;
            if (left) *left = 0;
            return false;
        }
        target.expected = seen;
        int rc = kosWaitWords(&target, 1, deadline);
        if (rc == ETIMEDOUT) {
            lastLook = true;
        } else if (rc) {
            failed(rc, "Event::wait [WaitForSingleObject]");
            return false;
        }
    }
}

bool Event::dispatchingWait(uint64_t deadline, uint32_t* left, uint32_t limit, const char* text) {
    EVENT_ASSERT(initialised_, "_initialised");
    uint64_t begin = kosMonotonicMs();
    int error = 0;
    switch (kosDispatchingWait(handle_, deadline, nullptr, nullptr, nullptr, error)) {
    case KosDispatchResult::Signalled:
        status_ = Signalled;
        if (left) {
            uint64_t spent = kosMonotonicMs() - begin;
            *left = spent < limit ? uint32_t(limit - spent) : 0;
        }
        return true;
    case KosDispatchResult::TimedOut:
        status_ = TimedOut;
        if (left) *left = 0;
        return false;
    default:
        failed(error, text);
        return false;
    }
}

bool Event::waitAndDispatchMessages() {
    return dispatchingWait(KosNoDeadline, nullptr, Infinite,
                           "Event::waitAndDispatchMessages [MsgWaitForMultipleObjects]");
}

bool Event::waitAndDispatchMessages(uint32_t& milliseconds) {
    uint32_t limit = milliseconds;
    return dispatchingWait(kosDeadlineAfter(limit), limit == Infinite ? nullptr : &milliseconds,
                           limit, "Event::waitAndDispatchMessages [MsgWaitForMultipleObjects]");
}

bool Event::backgroundWait() {
    return dispatchingWait(KosNoDeadline, nullptr, Infinite,
                           "Event::backgroundWait [MsgWaitForMultipleObjects]");
}

bool Event::causeBackground() {
    EVENT_ASSERT(initialised_, "_initialised");
    EVENT_ASSERT(false, "0");
    return false;
}

Event* Event::waitMulti(uint32_t, Event**) {
    EVENT_ASSERT(initialised_, "_initialised");
    EVENT_ASSERT(false, "0");
    return nullptr;
}

// ---------------------------------------------------------------------------
// BarrierEvent

BarrierEvent::BarrierEvent() : event_(kosEventCreateLocal(true)) {
    EVENT_ASSERT(event_ != nullptr, "event != 0");
}

BarrierEvent::~BarrierEvent() {
    kosEventDestroyLocal(event_);
}

bool BarrierEvent::wait(uint32_t milliseconds) {
    uint32_t left = milliseconds;
    return wait(std::ref(left));
}

bool BarrierEvent::wait(std::reference_wrapper<uint32_t> milliseconds) {
    uint32_t& ms = milliseconds.get();
    uint64_t begin = kosMonotonicMs();
    uint64_t deadline = ms == Event::Infinite ? KosNoDeadline : begin + ms;
    uint32_t start = event_->word->value.load();
    KosWaitTarget target{event_->word, start, false};
    KosSleeperGuard sleeping(&target, 1);
    bool open = false;
    for (;;) {
        uint32_t seen = event_->word->value.load();
        if (kosEventCheck(event_, seen, start)) {
            open = true;
            break;
        }
        target.expected = seen;
        int rc = kosWaitWords(&target, 1, deadline);
        if (rc == ETIMEDOUT) {
            seen = event_->word->value.load();
            open = kosEventCheck(event_, seen, start);
            break;
        }
        if (rc) {
            errno = rc;
            kosLogError("BarrierEvent::wait [WaitForSingleObject]");
            break;
        }
    }
    if (ms != Event::Infinite) {
        uint64_t spent = kosMonotonicMs() - begin;
        ms = open && spent < ms ? uint32_t(ms - spent) : 0;
    }
    return open;
}

bool BarrierEvent::release() {
    kosEventSet(event_);
    return true;
}

bool BarrierEvent::reset() {
    kosEventReset(event_);
    return true;
}

// ---------------------------------------------------------------------------
// ProcessEvent

ProcessEvent::ProcessEvent(const char* name, bool manualReset)
    : Event(manualReset, false), manualReset_(manualReset) {
    status_ = Signalled;
    lastError_ = 0;
    if (name && *name) {
        size_t length = std::strlen(name);
        name_ = static_cast<char*>(kosHeap().alloc(length + 1, false));
        if (name_)
            std::memcpy(name_, name, length + 1);
        else
            status_ = Failed;
    }
}

ProcessEvent::~ProcessEvent() {
    close();
    if (name_) kosHeap().free(name_);
    name_ = nullptr;
}

void ProcessEvent::close() {
    if (handle_ && !kosDetachEvent(handle_))
        kosLogError("ProcessEvent::~ProcessEvent [CloseHandle]");
    handle_ = nullptr;
    initialised_ = false;
}

bool ProcessEvent::create() {
    close();
    // Without a name the event is private to this process.
    handle_ = name_ ? kosEventCreateNamed(name_, manualReset_) : kosEventCreateLocal(manualReset_);
    if (!handle_) {
        char text[600];
        std::snprintf(text, sizeof text, "ProcessEvent::create %.500s", name_ ? name_ : "");
        failed(errno, text);
        return true;
    }
    initialised_ = true;
    status_ = Signalled;
    lastError_ = 0;
    return false;
}

bool ProcessEvent::attach() {
    close();
    handle_ = kosAttachEvent(0x1F0003, true, name_);
    if (!handle_) {
        char text[600];
        std::snprintf(text, sizeof text, "ProcessEvent::attach %.500s", name_ ? name_ : "");
        failed(errno, text);
        return true;
    }
    initialised_ = true;
    status_ = Signalled;
    lastError_ = 0;
    return false;
}

// ---------------------------------------------------------------------------
// MultipleEvent

MultipleEvent::MultipleEvent(const char*) {}

MultipleEvent::~MultipleEvent() {
    while (eventCount_ > 0)
        removeEvent(events_[eventCount_ - 1]);
    EVENT_ASSERT(eventCount_ == 0, "_eventCount == 0");
}

int32_t MultipleEvent::addEvent(Event* event) {
    KosLockGuard<ThreadMutex__> guard(listLock_);
    if (eventCount_ >= MaxEvents) return -1;
    int32_t slot = int32_t(eventCount_);
    events_[slot] = event;
    handles_[slot] = event ? event->getEventHandle() : nullptr;
    ++eventCount_;
    lastEventIndex_ = slot;
    return slot;
}

void MultipleEvent::removeEvent(Event* event) {
    KosLockGuard<ThreadMutex__> guard(listLock_);
    for (uint32_t i = 0; i < eventCount_; ++i) {
        if (events_[i] != event) continue;
        for (uint32_t j = i + 1; j < eventCount_; ++j) {
            events_[j - 1] = events_[j];
            handles_[j - 1] = handles_[j];
        }
        --eventCount_;
        events_[eventCount_] = nullptr;
        handles_[eventCount_] = nullptr;
        return;
    }
}

bool MultipleEvent::includes(Event* event) {
    KosLockGuard<ThreadMutex__> guard(listLock_);
    for (uint32_t i = 0; i < eventCount_; ++i)
        if (events_[i] == event) return true;
    return false;
}

Event* MultipleEvent::wait(uint32_t milliseconds) {
    Event* events[MaxEvents];
    KosEventHandle handles[MaxEvents];
    uint32_t count;
    {
        KosLockGuard<ThreadMutex__> guard(listLock_);
        count = eventCount_;
        std::memcpy(events, events_, sizeof events);
        std::memcpy(handles, handles_, sizeof handles);
    }
    bool usable = count > 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!handles[i]) usable = false;
    if (!usable) {
        errno = EINVAL;
        lastError_ = kosLogError("MultipleEvent::wait [WaitForMultipleObjects]");
        lastEventIndex_ = -1;
        return nullptr;
    }

    uint64_t deadline = kosDeadlineAfter(milliseconds);
    KosWaitTarget targets[MaxEvents];
    uint32_t start[MaxEvents];
    for (uint32_t i = 0; i < count; ++i) {
        start[i] = handles[i]->word->value.load();
        targets[i] = {handles[i]->word, start[i], handles[i]->shared};
    }
    KosSleeperGuard sleeping(targets, count);
    int32_t found = -1;
    bool lastLook = false;
    while (found < 0) {
        for (uint32_t i = 0; i < count && found < 0; ++i) {
            uint32_t seen = handles[i]->word->value.load();
            if (kosEventCheck(handles[i], seen, start[i]))
                found = int32_t(i);
            else
                targets[i].expected = seen;
        }
        if (found >= 0 || lastLook) break;
        int rc = kosWaitWords(targets, count, deadline);
        if (rc == ETIMEDOUT) {
            lastLook = true;
        } else if (rc) {
            errno = rc;
            lastError_ = kosLogError("MultipleEvent::wait [WaitForMultipleObjects]");
            lastEventIndex_ = -1;
            return nullptr;
        }
    }
    if (found < 0) {
        lastError_ = -1;
        lastEventIndex_ = -1;
        return nullptr;
    }

    lastError_ = 0;
    lastEventIndex_ = found;
    Event* event = events[found];
    // A busy event from the middle goes to the end so that it does not
    // starve the events behind it.
    if (found != 0 && uint32_t(found) != count - 1) {
        KosLockGuard<ThreadMutex__> guard(listLock_);
        if (uint32_t(found) < eventCount_ && events_[found] == event) {
            KosEventHandle handle = handles_[found];
            for (uint32_t j = uint32_t(found) + 1; j < eventCount_; ++j) {
                events_[j - 1] = events_[j];
                handles_[j - 1] = handles_[j];
            }
            events_[eventCount_ - 1] = event;
            handles_[eventCount_ - 1] = handle;
        }
    }
    return event;
}
