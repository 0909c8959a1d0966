// In-process locks: the named mutex (recursive for its owner), the spin
// lock, the owner-tracking recursive mutex and the reader/writer group lock,
// with the interlocked counters. None of them is copied: each owns an OS
// object. Every live ThreadMutex__ and GroupLock2__ is entered in a
// process-wide registry; kosLogSyncContentionCounts writes how often each
// was found held to the lock log ("LockInfo", file LockInfo.log).
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "atomic_counter.h"
#include "kos_export.h"

// The common head of the named locks: a name of at most 15 characters and a
// registration number (0 unless the lock is registered). A destroyed lock's
// name starts with '#'.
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

// Mutual exclusion, recursive for its owner: the owning thread may acquire
// it again and relinquishes it as often. Registered from construction to
// destroy; counts the acquisitions that found it held by another thread.
class KOS_EXPORT ThreadMutex__ : public SynchObject {
public:
    ThreadMutex__();
    explicit ThreadMutex__(const char* name);
    ThreadMutex__(const char* name, unsigned spinCount);
    ~ThreadMutex__();

    bool acquire() {
        _lock_mutex(0);
        return true;
    }
    bool tryAcquire() { return pthread_mutex_trylock(&mutex_) == 0; }
    bool relinquish() {
        _unlock_mutex();
        return true;
    }
    // This platform's mutexes take no spin count.
    void setSpinCount(unsigned) {}
    // Info line "[TM:<name>] contended=<n>" to the lock log when n > 0.
    void logContentionCount();
    // Unregisters and releases the OS mutex; once per object (the
    // destructor calls it).
    bool destroy();
    bool isValid() const { return true; }
    uint32_t getContentionCount() const { return contention_.load(std::memory_order_relaxed); }

private:
    void init();
    void _lock_mutex(int) {
        if (pthread_mutex_trylock(&mutex_) != 0) {
            contention_.fetch_add(1, std::memory_order_relaxed);
            pthread_mutex_lock(&mutex_);
        }
    }
    void _unlock_mutex() { pthread_mutex_unlock(&mutex_); }

    pthread_mutex_t mutex_;
    std::atomic<uint32_t> contention_{0};
    bool destroyed_ = false;
};

// Busy-waiting lock on one compare-and-swap word, for very short sections.
// Not recursive: the holder must not acquire it again (it would spin for
// ever; tryAcquire by the holder fails).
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

namespace kos_detail {
// An auto-reset event: set wakes one waiter, or the next one to wait.
class SynchWakeEvent {
public:
    // False when the OS objects could not be made.
    bool create();
    void close();
    void set();
    void wait();

private:
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    bool signalled_ = false;
    bool created_ = false;
};
} // namespace kos_detail

// A recursive lock that tracks its owner by thread id and keeps statistics,
// written to the process log when it goes. relinquish by a thread that does
// not own it is an assertion failure.
class KOS_EXPORT RecursiveMutex__ {
public:
    RecursiveMutex__();
    explicit RecursiveMutex__(const char* name);
    ~RecursiveMutex__();
    RecursiveMutex__(const RecursiveMutex__&) = delete;
    RecursiveMutex__& operator=(const RecursiveMutex__&) = delete;

    bool acquire();
    bool tryAcquire();
    bool relinquish();
    // How many compare-and-swap attempts one try makes (at least 1).
    void setSpinCount(uint32_t n) { spinCount_ = n ? n : 1; }
    const char* name() const { return name_; }

private:
    bool tryLock(uint32_t threadId);
    uint32_t getSpins() const { return spins_.load(std::memory_order_relaxed); }
    void setSpins(uint32_t n) { spins_.store(n, std::memory_order_relaxed); }
    uint32_t getContended() const { return contended_.load(std::memory_order_relaxed); }
    void setContended(uint32_t n) { contended_.store(n, std::memory_order_relaxed); }

    char name_[16];
    uint32_t spinCount_ = 1;
    int32_t recurseCount_ = 0;
    std::atomic<uint32_t> owner_{0};
    kos_detail::SynchWakeEvent wake_;
    uint32_t acquired_ = 0;
    std::atomic<uint32_t> spins_{0};
    std::atomic<uint32_t> contended_{0};
    uint64_t totalWaitTime_ = 0;
    uint64_t maxWaitTime_ = 0;
};

// The reader/writer lock. Writers serialise on the writers' section (a
// writer may take it again); readers pass through that section only to
// register, so a writer that holds it or waits in it keeps new readers out.
// A thread holding a read lock must use readToWriteLock, never
// acquireWriteLock (it would wait for itself). A writer may take read locks
// inside its write hold if it gives them back before relinquishWriteLock.
// Registered while valid; invalid (unusable) when its OS objects could not
// be made.
class KOS_EXPORT GroupLock2__ {
public:
    static constexpr int32_t WaiterFlag = 0x800000;

    explicit GroupLock2__(const char* name);
    ~GroupLock2__();
    GroupLock2__(const GroupLock2__&) = delete;
    GroupLock2__& operator=(const GroupLock2__&) = delete;

    bool acquireReadLock();
    bool relinquishReadLock();
    bool acquireWriteLock();
    bool relinquishWriteLock();
    bool tryAcquireReadLock();
    bool tryAcquireWriteLock();
    // Not atomic: another writer may come between the two holds.
    bool readToWriteLock();
    // Atomic: no writer gets in between. Only for a single (not nested)
    // write hold.
    bool writeToReadLock();
    bool acquire() { return acquireWriteLock(); }
    bool tryAcquire() { return tryAcquireWriteLock(); }
    bool relinquish() { return relinquishWriteLock(); }
    // Info line "[GL:<name>] contended=<n>" to the lock log when n > 0.
    void logContentionCount();
    bool destroy();
    bool isValid() const { return valid_; }

    const char* name() const { return name_; }
    operator int() const { return number_; }
    uint32_t getContentionCount() const { return contention_.load(std::memory_order_relaxed); }

private:
    void enterSection();
    bool tryEnterSection() { return pthread_mutex_trylock(&section_) == 0; }
    void leaveSection() { pthread_mutex_unlock(&section_); }
    void waitForZeroReaders() { zeroReaders_.wait(); }
    int32_t _getReaders() const { return readers_.load(); }
    void _clearWaiterFlag() { readers_.store(0); }

    char name_[16];
    int32_t number_ = 0;
    pthread_mutex_t section_;
    kos_detail::SynchWakeEvent zeroReaders_;
    bool valid_ = false;
    std::atomic<int32_t> readers_{0};
    int32_t writeRecursions_ = 0;
    std::atomic<uint32_t> contention_{0};
};

// Writes the contention counts of every registered ThreadMutex__ and
// GroupLock2__ to the lock log (trace lines frame each kind).
KOS_EXTERN_C void kosLogSyncContentionCounts();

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
