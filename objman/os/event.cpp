// In-process events over a mutex and a monotonic condition variable.
#include "event.h"

#include <cerrno>
#include <ctime>

Event::Event(bool manualReset, bool createNow) : manualReset_(manualReset) {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
    if (createNow) {
        initialised_ = true;
        status_ = Signalled;
    }
}

Event::~Event() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

bool Event::cause() {
    if (!initialised_) return false;
    pthread_mutex_lock(&mutex_);
    signalled_ = true;
    if (manualReset_)
        pthread_cond_broadcast(&cond_);
    else
        pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mutex_);
    return true;
}

bool Event::reset() {
    if (!initialised_) return false;
    pthread_mutex_lock(&mutex_);
    signalled_ = false;
    pthread_mutex_unlock(&mutex_);
    return true;
}

bool Event::wait() { return waitFor(Infinite, nullptr); }

bool Event::wait(uint32_t milliseconds) { return waitFor(milliseconds, nullptr); }

bool Event::wait(uint32_t& milliseconds) {
    if (milliseconds == Infinite) return waitFor(Infinite, nullptr);
    return waitFor(milliseconds, &milliseconds);
}

static uint64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

bool Event::waitFor(uint32_t milliseconds, uint32_t* left) {
    if (!initialised_) return false;
    uint64_t start = monotonicMs();
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&mutex_);
    int rc = 0;
    while (!signalled_ && rc != ETIMEDOUT) {
        if (milliseconds == Infinite)
            rc = pthread_cond_wait(&cond_, &mutex_);
        else
            rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
    }
    bool got = signalled_;
    if (got && !manualReset_) signalled_ = false;
    pthread_mutex_unlock(&mutex_);
    status_ = got ? Signalled : TimedOut;
    if (left) {
        uint64_t spent = monotonicMs() - start;
        *left = got && spent < milliseconds ? uint32_t(milliseconds - spent) : 0;
    }
    return got;
}
