// Named recursive mutex and the common lock head.
#include "synch.h"

#include <cstring>

#include "kos_assert.h"

SynchObject::SynchObject(const char* name) { setName(name); }

SynchObject::~SynchObject() { name_[0] = '#'; }

void SynchObject::setName(const char* name) {
    if (!name) name = "";
    std::strncpy(name_, name, sizeof name_ - 1);
    name_[sizeof name_ - 1] = '\0';
}

ThreadMutex__::ThreadMutex__() : SynchObject("anon thread mutex") { init(); }

ThreadMutex__::ThreadMutex__(const char* name) : SynchObject(name) { init(); }

ThreadMutex__::ThreadMutex__(const char* name, unsigned spinCount) : SynchObject(name) {
    init();
    setSpinCount(spinCount);
}

void ThreadMutex__::init() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

ThreadMutex__::~ThreadMutex__() { destroy(); }

bool ThreadMutex__::destroy() {
    if (!destroyed_) {
        destroyed_ = true;
        pthread_mutex_destroy(&mutex_);
    }
    return true;
}

bool ThreadMutex__::acquire() {
    pthread_mutex_lock(&mutex_);
    return true;
}

bool ThreadMutex__::tryAcquire() { return pthread_mutex_trylock(&mutex_) == 0; }

bool ThreadMutex__::relinquish() {
    pthread_mutex_unlock(&mutex_);
    return true;
}
