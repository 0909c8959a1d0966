// In-process locks: the named recursive mutex and the spin lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "kos_export.h"

// The common head of the named locks: a name of at most 15 characters and a
// registration number.
class KOS_EXPORT SynchObject {
public:
    explicit SynchObject(const char* name);
    ~SynchObject();
    SynchObject(const SynchObject&) = delete;
    SynchObject& operator=(const SynchObject&) = delete;

    void setName(const char* name);
    const char* name() const { return name_; }
    operator int() const { return number_; }

protected:
    char name_[16];
    int32_t number_ = 0;
};

// Mutual exclusion, recursive for its owner.
class KOS_EXPORT ThreadMutex__ : public SynchObject {
public:
    ThreadMutex__();
    explicit ThreadMutex__(const char* name);
    ThreadMutex__(const char* name, unsigned spinCount);
    ~ThreadMutex__();

    bool acquire();
    bool tryAcquire();
    bool relinquish();
    void setSpinCount(unsigned) {}
    bool destroy();
    bool isValid() const { return true; }

private:
    void init();
    pthread_mutex_t mutex_;
    bool destroyed_ = false;
};

// Busy-waiting lock on one compare-and-swap word; not recursive.
class KOS_EXPORT SpinLock__ {
public:
    SpinLock__() = default;
    explicit SpinLock__(const char*) {}
    SpinLock__(const SpinLock__&) = delete;
    SpinLock__& operator=(const SpinLock__&) = delete;

    bool acquire() {
        uint32_t expected = 0;
        while (!word_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            expected = 0;
        return true;
    }
    bool tryAcquire() {
        uint32_t expected = 0;
        return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    bool relinquish() {
        word_.exchange(0, std::memory_order_release);
        return true;
    }
    bool isValid() const { return true; }
    bool destroy() { return true; }

private:
    std::atomic<uint32_t> word_{0};
    uint32_t reserved_ = 0;
};

// Holds any lock with acquire/relinquish for the life of a scope.
template <class Lock> class KosLockGuard {
public:
    explicit KosLockGuard(Lock& lock) : lock_(lock) { lock_.acquire(); }
    ~KosLockGuard() { lock_.relinquish(); }
    KosLockGuard(const KosLockGuard&) = delete;
    KosLockGuard& operator=(const KosLockGuard&) = delete;

private:
    Lock& lock_;
};
