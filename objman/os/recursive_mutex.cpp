// The owner-tracking recursive mutex with statistics.
//
// The owner word holds the owning thread's id (0 when free) and is taken by
// compare-and-swap. A thread that finds it owned by another waits on the
// auto-reset wake event, which every final relinquish sets; the event keeps
// a signal until a waiter takes it, so a release between a failed swap and
// the wait is never lost.
#include <cstring>

#include "kom_log.h"
#include "kos_services.h"
#include "synch.h"
#include "synch_internal.h"

RecursiveMutex__::RecursiveMutex__() : RecursiveMutex__("anon") {}

RecursiveMutex__::RecursiveMutex__(const char* name) {
    std::strncpy(name_, name ? name : "", sizeof name_ - 1);
    name_[sizeof name_ - 1] = '\0';
    bool created = wake_.create();
    KOS_SYNCH_ASSERT(created, "created");
}

RecursiveMutex__::~RecursiveMutex__() {
    if (acquired_ != 0)
        komInfo("RMutex [%s] stats: contended=%lu, acquired=%lu, spin count=%lu, totalTime=%llu, "
                "maxTime=%llu",
                name_, static_cast<unsigned long>(getContended()),
                static_cast<unsigned long>(acquired_), static_cast<unsigned long>(getSpins()),
                static_cast<unsigned long long>(totalWaitTime_),
                static_cast<unsigned long long>(maxWaitTime_));
    wake_.close();
}

bool RecursiveMutex__::tryLock(uint32_t threadId) {
    for (uint32_t attempt = 0; attempt < spinCount_; ++attempt) {
        uint32_t previous = 0;
        if (owner_.compare_exchange_strong(previous, threadId, std::memory_order_acquire,
                                           std::memory_order_relaxed) ||
            previous == threadId) {
            ++recurseCount_;
            ++acquired_;
            return true;
        }
        spins_.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
}

bool RecursiveMutex__::tryAcquire() {
    return tryLock(kosGetCurrentThreadId());
}

bool RecursiveMutex__::acquire() {
    uint32_t threadId = kosGetCurrentThreadId();
    if (tryLock(threadId)) return true;
    bool waited = false;
    uint64_t start = 0;
    for (;;) {
        uint32_t previous = 0;
        if (owner_.compare_exchange_strong(previous, threadId, std::memory_order_acquire,
                                           std::memory_order_relaxed) ||
            previous == threadId)
            break;
        if (!waited) {
            waited = true;
            start = kosGetRelativeTime();
        }
        contended_.fetch_add(1, std::memory_order_relaxed);
        wake_.wait();
    }
    ++recurseCount_;
    ++acquired_;
    if (waited) {
        uint64_t elapsed = kosGetRelativeTime() - start;
        totalWaitTime_ += elapsed;
        if (elapsed > maxWaitTime_) maxWaitTime_ = elapsed;
    }
    return true;
}

bool RecursiveMutex__::relinquish() {
    uint32_t threadId = kosGetCurrentThreadId();
    KOS_SYNCH_ASSERT(owner_.load(std::memory_order_relaxed) == threadId, "_owner == threadId");
    KOS_SYNCH_ASSERT(recurseCount_ > 0, "_recurseCount > 0");
    if (--recurseCount_ == 0) {
        owner_.store(0, std::memory_order_release);
        wake_.set();
    }
    return true;
}
