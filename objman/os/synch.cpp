// The named lock head, the named mutex, the synchronisation registry and
// the lock log.
#include "synch.h"

#include <cstring>
#include <new>

#include "containers.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "synch_internal.h"
#include "xheap.h"

// ---------------------------------------------------------------------------
// The registry

namespace {

// One kind of registered lock, ordered by registration number. The guard is
// a plain OS mutex, constant-initialised, so registration works however
// early a lock is built; the set is made on the first registration and
// never destroyed, so locks destroyed late in the process's exit still
// find it. The guard is never held while a registered lock is taken or a
// line is logged.
template <class Lock, unsigned Capacity> class LockRegistry {
public:
    struct Entry {
        char name[16];
        uint32_t count;
    };

    void enter(Lock* lock, int32_t& number) {
        pthread_mutex_lock(&guard_);
        number = ++counter_;
        set().add(lock);
        pthread_mutex_unlock(&guard_);
    }

    void leave(Lock* lock) {
        pthread_mutex_lock(&guard_);
        if (set_) set_->remove(lock);
        pthread_mutex_unlock(&guard_);
    }

    // Copies the name and count of every contended lock, in registry order,
    // into an array from the library heap (the caller frees it); answers
    // how many locks are registered.
    uint32_t snapshot(Entry*& entries, uint32_t& contended) {
        entries = nullptr;
        contended = 0;
        pthread_mutex_lock(&guard_);
        uint32_t registered = set_ ? set_->size() : 0;
        if (registered)
            entries = static_cast<Entry*>(kosHeap().alloc(registered * sizeof(Entry), false));
        for (uint32_t i = 0; entries && i < registered; ++i) {
            const Lock* lock = (*set_)[i];
            uint32_t count = lock->getContentionCount();
            if (!count) continue;
            Entry& entry = entries[contended++];
            std::memcpy(entry.name, lock->name(), sizeof entry.name);
            entry.name[sizeof entry.name - 1] = '\0';
            entry.count = count;
        }
        pthread_mutex_unlock(&guard_);
        return registered;
    }

private:
    using Set = SortedArray<Lock, Capacity>;
    Set& set() {
        if (!set_) set_ = ::new (storage_) Set(false);
        return *set_;
    }

    pthread_mutex_t guard_ = PTHREAD_MUTEX_INITIALIZER;
    int32_t counter_ = 0;
    Set* set_ = nullptr;
    alignas(Set) unsigned char storage_[sizeof(Set)] = {};
};

constinit LockRegistry<ThreadMutex__, 200> mutexRegistry;
constinit LockRegistry<GroupLock2__, 20> groupLockRegistry;

// Set while this thread writes a line of a destroyed lock, so that a lock
// destroyed by the log itself on that path writes nothing more.
thread_local bool writingDestroyLine = false;

template <class Registry>
void logRegistry(Registry& registry, const char* kind, const char* plural, const char* tag,
                 bool padded) {
    typename Registry::Entry* entries;
    uint32_t contended;
    uint32_t registered = registry.snapshot(entries, contended);
    KomLog& log = kos_synch::lockLog();
    log.trace(">>>>>>>>>>  <BEGIN> logging %s contention counts", kind);
    log.trace(">>>>>>>>>>  %d registered %s", int(registered), plural);
    for (uint32_t i = 0; i < contended; ++i)
        kos_synch::writeContention(false, padded, tag, entries[i].name, entries[i].count);
    log.trace(">>>>>>>>>>  <END> logging %s contention counts", kind);
    if (entries) kosHeap().free(entries);
}

} // namespace

namespace kos_synch {

void registerLock(ThreadMutex__* mutex, int32_t& number) {
    mutexRegistry.enter(mutex, number);
}
void registerLock(GroupLock2__* lock, int32_t& number) {
    groupLockRegistry.enter(lock, number);
}
void unregisterLock(ThreadMutex__* mutex) {
    mutexRegistry.leave(mutex);
}
void unregisterLock(GroupLock2__* lock) {
    groupLockRegistry.leave(lock);
}

KomLog& lockLog() {
    static KomLog* const log = [] {
        alignas(KomLog) static unsigned char storage[sizeof(KomLog)];
        return ::new (storage) KomLog("LockInfo", "LockInfo.log", true, false);
    }();
    return *log;
}

void writeContention(bool trace, bool padded, const char* tag, const char* name, uint32_t count) {
    KomLog& log = lockLog();
    const char* format = padded ? "[%s:%-15s] contended=%lu" : "[%s:%s] contended=%lu";
    if (trace)
        log.trace(format, tag, name, static_cast<unsigned long>(count));
    else
        log.info(format, tag, name, static_cast<unsigned long>(count));
}

void writeDestroyLine(bool padded, const char* tag, const char* name, uint32_t count) {
    if (!count || writingDestroyLine) return;
    writingDestroyLine = true;
    writeContention(true, padded, tag, name, count);
    writingDestroyLine = false;
}

void assertFail(const char* message, const char* expression, int line) {
    kosAssertFail(message, expression, KELP_MODULE, "synch", line);
}

} // namespace kos_synch

KOS_EXTERN_C void kosLogSyncContentionCounts() {
    logRegistry(mutexRegistry, "thread mutex", "thread mutexes", "TM", true);
    logRegistry(groupLockRegistry, "group lock", "group locks", "GL", false);
}

// ---------------------------------------------------------------------------
// SynchObject

SynchObject::SynchObject(const char* name) {
    setName(name);
}

SynchObject::~SynchObject() {
    // Kept for diagnostics of a destroyed lock: volatile, so the compiler
    // does not drop a store into an object whose life ends.
    *static_cast<volatile char*>(name_) = '#';
}

void SynchObject::setName(const char* name) {
    if (!name) name = "";
    std::strncpy(name_, name, sizeof name_ - 1);
    name_[sizeof name_ - 1] = '\0';
}

// ---------------------------------------------------------------------------
// ThreadMutex__

ThreadMutex__::ThreadMutex__() : SynchObject("anon thread mutex") {
    init();
}

ThreadMutex__::ThreadMutex__(const char* name) : SynchObject(name) {
    init();
}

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
    kos_synch::registerLock(this, number_);
}

ThreadMutex__::~ThreadMutex__() {
    destroy();
}

bool ThreadMutex__::destroy() {
    if (destroyed_) return true;
    destroyed_ = true;
    kos_synch::unregisterLock(this);
    kos_synch::writeDestroyLine(true, "TM", name_, getContentionCount());
    pthread_mutex_destroy(&mutex_);
    return true;
}

void ThreadMutex__::logContentionCount() {
    if (uint32_t count = getContentionCount())
        kos_synch::writeContention(false, true, "TM", name_, count);
}

// ---------------------------------------------------------------------------
// The wake event of the group lock and the recursive mutex

namespace kos_detail {

bool SynchWakeEvent::create() {
    if (pthread_mutex_init(&mutex_, nullptr) != 0) return false;
    if (pthread_cond_init(&cond_, nullptr) != 0) {
        pthread_mutex_destroy(&mutex_);
        return false;
    }
    signalled_ = false;
    created_ = true;
    return true;
}

void SynchWakeEvent::close() {
    if (!created_) return;
    created_ = false;
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

void SynchWakeEvent::set() {
    pthread_mutex_lock(&mutex_);
    signalled_ = true;
    pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mutex_);
}

void SynchWakeEvent::wait() {
    pthread_mutex_lock(&mutex_);
    while (!signalled_)
        pthread_cond_wait(&cond_, &mutex_);
    signalled_ = false;
    pthread_mutex_unlock(&mutex_);
}

} // namespace kos_detail
