// The reader/writer group lock.
//
// Writers serialise on the writers' section; a reader enters that section
// only to add itself to the reader count, so a writer holding the section
// (or waiting in it for readers to leave) keeps new readers out. A writer
// adds WaiterFlag to the count and waits on the zero-readers event until
// the count is exactly WaiterFlag; the last reader to leave while the flag
// is set signals the event. The event resets itself, so a stale signal can
// at most wake a writer early, which then waits again.
#include <cerrno>
#include <cstring>

#include "kos_services.h"
#include "synch.h"
#include "synch_internal.h"

GroupLock2__::GroupLock2__(const char* name) {
    std::strncpy(name_, name ? name : "", sizeof name_ - 1);
    name_[sizeof name_ - 1] = '\0';
    if (!zeroReaders_.create()) {
        kosSetLastError(ENOMEM);
        kosLogError("GroupLock__::GroupLock__ CreateEvent");
        return;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&section_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        zeroReaders_.close();
        kosSetLastError(rc);
        kosLogError("GroupLock__::GroupLock__ CreateEvent");
        return;
    }
    valid_ = true;
    kos_synch::registerLock(this, number_);
}

GroupLock2__::~GroupLock2__() {
    destroy();
}

bool GroupLock2__::destroy() {
    if (valid_) {
        kos_synch::unregisterLock(this);
        kos_synch::writeDestroyLine(false, "GL", name_, getContentionCount());
        pthread_mutex_destroy(&section_);
        zeroReaders_.close();
    }
    valid_ = false;
    return true;
}

void GroupLock2__::logContentionCount() {
    if (uint32_t count = getContentionCount())
        kos_synch::writeContention(false, false, "GL", name_, count);
}

void GroupLock2__::enterSection() {
    if (!tryEnterSection()) {
        contention_.fetch_add(1, std::memory_order_relaxed);
        pthread_mutex_lock(&section_);
    }
}

bool GroupLock2__::acquireReadLock() {
    if (!valid_) return false;
    enterSection();
    readers_.fetch_add(1);
    leaveSection();
    return true;
}

bool GroupLock2__::relinquishReadLock() {
    if (!valid_) return false;
    if (readers_.fetch_sub(1) == WaiterFlag + 1) zeroReaders_.set();
    return true;
}

bool GroupLock2__::acquireWriteLock() {
    if (!valid_) return false;
    enterSection();
    if (readers_.fetch_add(WaiterFlag) != 0) {
        // At least one reader leaves after the flag was added, and the last
        // of them signals: the first wait always ends.
        do
            waitForZeroReaders();
        while (_getReaders() != WaiterFlag);
    }
    KOS_SYNCH_ASSERT(_getReaders() == WaiterFlag, "_getReaders() == WaiterFlag");
    _clearWaiterFlag();
    ++writeRecursions_;
    return true;
}

bool GroupLock2__::relinquishWriteLock() {
    if (!valid_) return false;
    KOS_SYNCH_ASSERT(_getReaders() == 0, "_getReaders() == 0");
    KOS_SYNCH_ASSERT(writeRecursions_ > 0, "_writeRecursions > 0");
    --writeRecursions_;
    leaveSection();
    return true;
}

bool GroupLock2__::tryAcquireWriteLock() {
    if (!valid_ || !tryEnterSection()) return false;
    if (_getReaders() != 0) {
        leaveSection();
        return false;
    }
    ++writeRecursions_;
    return true;
}

bool GroupLock2__::tryAcquireReadLock() {
    if (!valid_ || !tryEnterSection()) return false;
    readers_.fetch_add(1);
    leaveSection();
    return true;
}

bool GroupLock2__::readToWriteLock() {
    return relinquishReadLock() && acquireWriteLock();
}

bool GroupLock2__::writeToReadLock() {
    if (!valid_) return false;
    KOS_SYNCH_PRECONDITION(writeRecursions_ == 1, "_writeRecursions == 1");
    --writeRecursions_;
    readers_.fetch_add(1);
    leaveSection();
    return true;
}
