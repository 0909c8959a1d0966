// The named inter-process mutex: a robust, process-shared pthread mutex in a
// named shared-memory block. The block also records the owner (thread id)
// and its number of holds, so that a release by a thread that does not hold
// the mutex is refused before it reaches the OS mutex.
#include "process_mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "kom_log.h"
#include "kos_services.h"
#include "shared_block.h"

struct ProcessMutexShared {
    std::atomic<uint32_t> ready;
    std::atomic<uint32_t> owner;     // thread id of the holder, 0 when free
    std::atomic<uint32_t> recursion; // holds of the holder
    uint32_t reserved;
    pthread_mutex_t mutex;
};

namespace {

constexpr uint32_t ReadyMark = 0x324D504B; // "KPM2"

int initialiseMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc) return rc;
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (!rc) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (!rc) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (!rc) rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Initialises the block once, whoever opens it first.
int prepareMutex(void* block, bool, void*) {
    auto* shared = static_cast<ProcessMutexShared*>(block);
    if (shared->ready.load(std::memory_order_acquire) == ReadyMark) return 0;
    int rc = initialiseMutex(&shared->mutex);
    if (rc) return rc;
    shared->owner.store(0, std::memory_order_relaxed);
    shared->recursion.store(0, std::memory_order_relaxed);
    shared->ready.store(ReadyMark, std::memory_order_release);
    return 0;
}

const char* osNameOf(const char* name) {
    const char* slash = std::strrchr(name, '/');
    if (slash) return slash + 1;
    const char* backslash = std::strrchr(name, '\\');
    return backslash ? backslash + 1 : name;
}

} // namespace

ProcessMutex::ProcessMutex(const char* name) : SynchObject(name) {
    if (!name) name = "";
    const char* osName = osNameOf(name);
    size_t length = std::strlen(osName);
    int rc = 0;
    if (length == 0)
        rc = EINVAL;
    else if (length + 1 >= sizeof osName_)
        rc = ENAMETOOLONG;
    if (!rc) {
        osName_[0] = '/';
        std::memcpy(osName_ + 1, osName, length + 1);
        kos_shared::SharedBlock block;
        rc =
            kos_shared::openBlock(osName_, sizeof(ProcessMutexShared),
                                  kos_shared::OpenMode::OpenOrCreate, prepareMutex, nullptr, block);
        if (!rc) {
            handle_ = block.fd;
            shared_ = static_cast<ProcessMutexShared*>(block.address);
            valid_ = true;
            return;
        }
    }
    status_ = StatusFailed;
    lastError_ = uint32_t(rc);
    char text[300];
    std::snprintf(text, sizeof text, "ProcessMutex [CreateMutex - %.256s]", name);
    kosSetLastError(rc);
    kosLogError(text);
}

ProcessMutex::~ProcessMutex() {
    if (valid_) destroy();
}

bool ProcessMutex::destroy() {
    if (!valid_) return true;
    valid_ = false;
    kos_shared::SharedBlock block{handle_, shared_};
    handle_ = -1;
    shared_ = nullptr;
    int rc = kos_shared::closeBlock(osName_, sizeof(ProcessMutexShared), block);
    if (rc != 0) {
        lastError_ = uint32_t(rc);
        kosSetLastError(rc);
        kosLogError("ProcessMutex::destroy [CloseHandle]");
        return false;
    }
    return true;
}

void ProcessMutex::fail(int error, bool setStatus) {
    lastError_ = uint32_t(error);
    if (setStatus) status_ = StatusFailed;
    kosSetLastError(error);
}

// Turns a lock result into the answer of acquire and tryAcquire, recording
// the new hold.
bool ProcessMutex::lockResult(int rc, const char* what) {
    uint32_t self = kosGetCurrentThreadId();
    if (rc == 0) {
        if (shared_->owner.load(std::memory_order_relaxed) == self) {
            shared_->recursion.fetch_add(1, std::memory_order_relaxed);
        } else {
            shared_->owner.store(self, std::memory_order_relaxed);
            shared_->recursion.store(1, std::memory_order_relaxed);
        }
        return true;
    }
    if (rc == EOWNERDEAD) {
        // The previous owner died holding it: the state it guarded may be
        // half-written, but the mutex is ours and usable again.
        pthread_mutex_consistent(&shared_->mutex);
        shared_->owner.store(self, std::memory_order_relaxed);
        shared_->recursion.store(1, std::memory_order_relaxed);
        komLog("acquired ownership of abondoned mutex, 0x%x", unsigned(handle_));
        return true;
    }
    fail(rc, true);
    kosLogError(what);
    return false;
}

bool ProcessMutex::acquire() {
    if (!valid_) return false;
    return lockResult(pthread_mutex_lock(&shared_->mutex),
                      "ProcessMutex::acquire [WaitForSingleObject]");
}

bool ProcessMutex::tryAcquire() {
    if (!valid_) return false;
    int rc = pthread_mutex_trylock(&shared_->mutex);
    if (rc == EBUSY) return false;
    return lockResult(rc, "ProcessMutex::tryAcquire [WaitForSingleObject]");
}

bool ProcessMutex::relinquish() {
    if (!valid_) return false;
    int rc = 0;
    if (shared_->owner.load(std::memory_order_relaxed) != kosGetCurrentThreadId() ||
        shared_->recursion.load(std::memory_order_relaxed) == 0) {
        rc = EPERM;
    } else {
        if (shared_->recursion.fetch_sub(1, std::memory_order_relaxed) == 1)
            shared_->owner.store(0, std::memory_order_relaxed);
        rc = pthread_mutex_unlock(&shared_->mutex);
    }
    if (rc == 0) return true;
    fail(rc, false);
    kosLogError("ProcessMutex::relinquish [ReleaseMutex]");
    komLog("Mutex handle = 0x%x", unsigned(handle_));
    return false;
}
