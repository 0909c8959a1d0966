// Locks shared between processes.
//
// ProcessMutex is a named mutex: every object constructed with the same OS
// name, in any process of the same user, locks the same mutex. It is
// recursive for its owning thread; relinquish by a thread that does not own
// it fails and releases nothing. A mutex whose owner died while holding it
// is taken over by the next acquire, which counts it as acquired and logs
// one line.
//
// Semaphore is a set of counting semaphores addressed by index, named when
// several processes share it. A count never exceeds the set's maximum: a
// release that would is refused.
//
// Named objects live in POSIX shared memory (mode 0600): the mutex in
// "/<OS name>", semaphore i of a named set in "/<name>_<i>". An object
// exists as long as some open object in some process uses it; a process that
// dies stops using it, so a crash never keeps a name alive by itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "kos_export.h"
#include "synch.h"

struct ProcessMutexShared;
struct SemaphoreHandle;

class KOS_EXPORT ProcessMutex : public SynchObject {
public:
    enum : uint32_t { StatusGood = 0, StatusFailed = 2 };

    // The OS name is the part of the name after its last '/' or, failing
    // that, its last '\'; the lock's own name is the name cut to 15
    // characters. Creates the mutex or opens the existing one; check
    // isValid afterwards.
    explicit ProcessMutex(const char* name);
    ~ProcessMutex();

    // Waits without time limit. True when the mutex was taken (also when it
    // was abandoned by a dead owner); false at once on an invalid object.
    bool acquire();
    // As acquire, without waiting: false when another thread holds it.
    bool tryAcquire();
    // False (and logged) when the calling thread does not hold the mutex.
    bool relinquish();
    // Closes the OS object; the name goes with its last user.
    bool destroy();

    bool isValid() const { return valid_; }
    uint32_t getStatus() const { return status_.load(std::memory_order_relaxed); }
    uint32_t getLastError() const { return lastError_.load(std::memory_order_relaxed); }

private:
    bool lockResult(int rc, const char* what);
    void fail(int error, bool setStatus);

    int handle_ = -1;
    ProcessMutexShared* shared_ = nullptr;
    bool valid_ = false;
    std::atomic<uint32_t> status_{StatusGood};
    std::atomic<uint32_t> lastError_{0};
    char osName_[256] = {};
};

class KOS_EXPORT Semaphore : public SynchObject {
public:
    // An unnamed set ("anon semaphore"), private to this process.
    Semaphore(uint32_t count, int32_t initialCount, int32_t maximumCount, bool openNow);
    // A named set; an empty or null name makes an unnamed one. With openNow
    // the constructor attaches to the existing set or else creates it, and
    // the object is valid when one of them succeeded; without it the object
    // is valid at once and the caller calls create or attach.
    Semaphore(const char* name, uint32_t count, int32_t initialCount, int32_t maximumCount,
              bool openNow);
    ~Semaphore();

    // Makes every semaphore of the set new with the initial and maximum
    // counts; fails when one of them is in use already.
    bool create();
    // Opens every semaphore of an existing set; fails, leaving nothing
    // open, unless each of them exists.
    bool attach();

    // Waits at most 5000 ms for semaphore i.
    bool acquire(uint32_t i = 0);
    // False at once when semaphore i is not available.
    bool tryAcquire(uint32_t i = 0);
    // Adds 1 (or n > 0) to semaphore i; fails when that would pass the
    // maximum. n = 0 changes nothing.
    bool relinquish(uint32_t i = 0);
    bool adjustValue(int32_t n, uint32_t i = 0);
    bool getValue(int32_t& value, uint32_t i = 0);
    // Raises semaphore i to value; a value below the count fails.
    bool setValue(int32_t value, uint32_t i = 0);
    // Closes every semaphore of the set; the object becomes invalid.
    bool destroy();

    bool isValid() const { return valid_; }
    bool hasFailed() const { return failed_.load(std::memory_order_relaxed) != 0; }
    uint32_t getLastError() const { return lastError_.load(std::memory_order_relaxed); }

private:
    bool openSet(bool create);
    void closeHandles(uint32_t count);
    SemaphoreHandle* handle(uint32_t i);
    bool release(int32_t n, uint32_t i, const char* what);
    bool waitFor(uint32_t i, bool noWait, const char* what);
    void fail(int error);
    bool osName(uint32_t i, char* buffer, size_t size) const;

    char* nameCopy_ = nullptr;
    uint32_t count_;
    int32_t initialCount_;
    int32_t maximumCount_;
    SemaphoreHandle* handles_ = nullptr;
    bool valid_ = false;
    std::atomic<uint32_t> failed_{0};
    std::atomic<uint32_t> lastError_{0};
};
