// The named inter-process mutex over a robust pthread mutex in shared memory.
#include "process_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kom_log.h"
#include "kos_services.h"

struct ProcessMutexShared {
    std::atomic<uint32_t> ready;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

namespace {

constexpr uint32_t ReadyMark = 0x4B504D58; // "KPMX"
constexpr off_t GuardByte = 0;             // held exclusively to initialise or remove
constexpr off_t UserByte = 1;              // held shared by every open object

// An open-file-description lock on one byte; waits unless noWait.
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

const char* osNameOf(const char* name) {
    const char* slash = std::strrchr(name, '/');
    if (slash) return slash + 1;
    const char* backslash = std::strrchr(name, '\\');
    return backslash ? backslash + 1 : name;
}

} // namespace

ProcessMutex::ProcessMutex(const char* name) : SynchObject(name) {
    if (!name) name = "";
    if (!open(osNameOf(name))) {
        status_ = StatusFailed;
        char text[300];
        std::snprintf(text, sizeof text, "ProcessMutex [CreateMutex - %.256s]", name);
        kosSetLastError(int(lastError_));
        kosLogError(text);
    }
}

ProcessMutex::~ProcessMutex() {
    if (valid_) destroy();
}

bool ProcessMutex::open(const char* osName) {
    size_t length = std::strlen(osName);
    if (length == 0) {
        lastError_ = EINVAL;
        return false;
    }
    if (length + 1 >= sizeof osName_) {
        lastError_ = ENAMETOOLONG;
        return false;
    }
    osName_[0] = '/';
    std::memcpy(osName_ + 1, osName, length + 1);

    // Another process may remove the name between our open and our guard
    // lock; then the object we hold is orphaned and we start again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = shm_open(osName_, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            lastError_ = uint32_t(errno);
            return false;
        }
        int rc = lockByte(fd, GuardByte, F_WRLCK, false);
        struct stat st;
        if (!rc && fstat(fd, &st) != 0) rc = errno;
        if (!rc && st.st_nlink == 0) {
            close(fd);
            continue;
        }
        if (!rc && st.st_size < off_t(sizeof(ProcessMutexShared)) &&
            ftruncate(fd, sizeof(ProcessMutexShared)) != 0)
            rc = errno;
        void* map = MAP_FAILED;
        if (!rc) {
            map = mmap(nullptr, sizeof(ProcessMutexShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                       0);
            if (map == MAP_FAILED) rc = errno;
        }
        if (!rc) {
            auto* shared = static_cast<ProcessMutexShared*>(map);
            if (shared->ready.load(std::memory_order_acquire) != ReadyMark) {
                rc = initialiseMutex(&shared->mutex);
                if (!rc) shared->ready.store(ReadyMark, std::memory_order_release);
            }
            // Cannot conflict: a remover holds the guard byte, which we hold.
            if (!rc) rc = lockByte(fd, UserByte, F_RDLCK, false);
            if (!rc) {
                lockByte(fd, GuardByte, F_UNLCK, false);
                shared_ = shared;
                handle_ = fd;
                valid_ = true;
                return true;
            }
        }
        if (map != MAP_FAILED) munmap(map, sizeof(ProcessMutexShared));
        close(fd);
        lastError_ = uint32_t(rc);
        return false;
    }
    lastError_ = EAGAIN;
    return false;
}

bool ProcessMutex::destroy() {
    if (!valid_) return true;
    valid_ = false;
    munmap(shared_, sizeof(ProcessMutexShared));
    shared_ = nullptr;
    // The last user removes the name: with the guard held nobody is opening,
    // and the user byte can be taken exclusively only when no other
    // description holds it.
    if (lockByte(handle_, GuardByte, F_WRLCK, false) == 0 &&
        lockByte(handle_, UserByte, F_WRLCK, true) == 0) {
        struct stat st;
        if (fstat(handle_, &st) == 0 && st.st_nlink > 0) shm_unlink(osName_);
    }
    int fd = handle_;
    handle_ = -1;
    if (close(fd) != 0) {
        lastError_ = uint32_t(errno);
        kosLogError("ProcessMutex::destroy [CloseHandle]");
        return false;
    }
    return true;
}

// Turns a lock result into the answer of acquire and tryAcquire.
bool ProcessMutex::lockResult(int rc, const char* what) {
    if (rc == 0) return true;
    if (rc == EOWNERDEAD) {
        // The previous owner died holding it: the state it guarded may be
        // half-written, but the mutex is ours and usable again.
        pthread_mutex_consistent(&shared_->mutex);
        komLog("acquired ownership of abondoned mutex, 0x%x", unsigned(handle_));
        return true;
    }
    lastError_ = uint32_t(rc);
    status_ = StatusFailed;
    kosSetLastError(rc);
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
    int rc = pthread_mutex_unlock(&shared_->mutex);
    if (rc == 0) return true;
    lastError_ = uint32_t(rc);
    kosSetLastError(rc);
    kosLogError("ProcessMutex::relinquish [ReleaseMutex]");
    komLog("Mutex handle = 0x%x", unsigned(handle_));
    return false;
}
