// Sets of counting semaphores. Each semaphore is a count and its maximum in
// a small block (named shared memory for a named set, the library heap for
// an unnamed one); the count changes only by compare-and-swap, so a release
// past the maximum is refused exactly, and waiters sleep on the count with
// futex waits bounded by a monotonic deadline.
#include "process_mutex.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kom_log.h"
#include "kos_services.h"
#include "shared_block.h"
#include "xheap.h"

namespace {

struct SemaphoreShared {
    std::atomic<uint32_t> ready;
    std::atomic<int32_t> count;
    std::atomic<int32_t> maximum;
    uint32_t reserved;
};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the count is a futex word");

constexpr uint32_t ReadyMark = 0x4D53504B; // "KPSM"
constexpr uint32_t AcquireTimeout = 5000;  // ms

struct Counts {
    int32_t initial;
    int32_t maximum;
};

// A new block takes the set's counts; an existing one must be complete.
int prepareSemaphore(void* block, bool fresh, void* context) {
    auto* shared = static_cast<SemaphoreShared*>(block);
    if (!fresh) return shared->ready.load(std::memory_order_acquire) == ReadyMark ? 0 : ENOENT;
    const Counts& counts = *static_cast<const Counts*>(context);
    shared->count.store(counts.initial, std::memory_order_relaxed);
    shared->maximum.store(counts.maximum, std::memory_order_relaxed);
    shared->ready.store(ReadyMark, std::memory_order_release);
    return 0;
}

uint64_t monotonicNanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

long futex(std::atomic<int32_t>& word, int operation, int value, const struct timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), operation, value, timeout, nullptr,
                   0);
}

} // namespace

struct SemaphoreHandle {
    kos_shared::SharedBlock block; // fd -1 for an unnamed set
    SemaphoreShared* shared;
    bool named() const { return block.fd >= 0; }
};

Semaphore::Semaphore(uint32_t count, int32_t initialCount, int32_t maximumCount, bool openNow)
    : Semaphore(nullptr, count, initialCount, maximumCount, openNow) {}

Semaphore::Semaphore(const char* name, uint32_t count, int32_t initialCount, int32_t maximumCount,
                     bool openNow)
    : SynchObject(name && *name ? name : "anon semaphore"), count_(count),
      initialCount_(initialCount), maximumCount_(maximumCount) {
    if (name && *name) {
        size_t length = std::strlen(name) + 1;
        nameCopy_ = static_cast<char*>(kosHeap().alloc(length, false));
        if (nameCopy_) std::memcpy(nameCopy_, name, length);
    }
    if (!openNow) {
        valid_ = true;
    } else if (attach() || create()) {
        failed_ = 0;
        lastError_ = 0;
    }
}

Semaphore::~Semaphore() {
    if (valid_ || handles_) destroy();
    if (nameCopy_) kosHeap().free(nameCopy_);
    nameCopy_ = nullptr;
}

bool Semaphore::osName(uint32_t i, char* buffer, size_t size) const {
    int n = std::snprintf(buffer, size, "/%s_%d", nameCopy_, int(i));
    return n > 0 && size_t(n) < size;
}

void Semaphore::fail(int error) {
    failed_ = 1;
    lastError_ = uint32_t(error);
    kosSetLastError(error);
}

bool Semaphore::create() {
    return openSet(true);
}

bool Semaphore::attach() {
    return openSet(false);
}

bool Semaphore::openSet(bool create) {
    if (handles_) closeHandles(count_);
    valid_ = false;
    int rc = 0;
    if (count_ == 0 ||
        (create && (initialCount_ < 0 || maximumCount_ <= 0 || initialCount_ > maximumCount_)))
        rc = EINVAL;
    else if (!nameCopy_ && !create)
        rc = ENOENT; // an unnamed set cannot be opened, only made
    if (!rc) {
        handles_ = static_cast<SemaphoreHandle*>(
            kosHeap().alloc(size_t(count_) * sizeof(SemaphoreHandle), true));
        if (!handles_) {
            fail(ENOMEM);
            kosLogError("Semaphore [allocate handles]");
            return false;
        }
    }
    Counts counts{initialCount_, maximumCount_};
    for (uint32_t i = 0; !rc && i < count_; ++i) {
        SemaphoreHandle& h = handles_[i];
        h.block.fd = -1;
        h.block.address = nullptr;
        if (nameCopy_) {
            char name[256];
            if (!osName(i, name, sizeof name)) {
                rc = ENAMETOOLONG;
            } else {
                rc = kos_shared::openBlock(name, sizeof(SemaphoreShared),
                                           create ? kos_shared::OpenMode::CreateNew
                                                  : kos_shared::OpenMode::OpenExisting,
                                           prepareSemaphore, &counts, h.block);
            }
            h.shared = static_cast<SemaphoreShared*>(h.block.address);
        } else {
            h.shared =
                static_cast<SemaphoreShared*>(kosHeap().alloc(sizeof(SemaphoreShared), true));
            rc = h.shared ? prepareSemaphore(h.shared, true, &counts) : ENOMEM;
        }
        if (rc) closeHandles(i);
    }
    if (!rc) {
        valid_ = true;
        return true;
    }
    fail(rc);
    if (create) {
        kosLogError("Semaphore [CreateSemaphore]");
        char text[320];
        std::snprintf(text, sizeof text, "Semaphore [CreateSemaphore - '%.256s']",
                      nameCopy_ ? nameCopy_ : "");
        kosSetLastError(rc);
        kosLogError(text);
    }
    return false;
}

// Closes the first count semaphores of the set and frees the array.
void Semaphore::closeHandles(uint32_t count) {
    if (!handles_) return;
    for (uint32_t i = 0; i < count; ++i) {
        SemaphoreHandle& h = handles_[i];
        if (h.named()) {
            char name[256];
            osName(i, name, sizeof name);
            kos_shared::closeBlock(name, sizeof(SemaphoreShared), h.block);
        } else if (h.shared) {
            kosHeap().free(h.shared);
        }
        h.shared = nullptr;
    }
    kosHeap().free(handles_);
    handles_ = nullptr;
}

bool Semaphore::destroy() {
    closeHandles(count_);
    valid_ = false;
    return true;
}

SemaphoreHandle* Semaphore::handle(uint32_t i) {
    if (!valid_) return nullptr;
    if (!handles_ || i >= count_) {
        fail(handles_ ? EINVAL : ENOENT);
        return nullptr;
    }
    return &handles_[i];
}

bool Semaphore::waitFor(uint32_t i, bool noWait, const char* what) {
    SemaphoreHandle* h = handle(i);
    if (!h) return false;
    std::atomic<int32_t>& count = h->shared->count;
    int operation = h->named() ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
    uint64_t deadline = monotonicNanoseconds() + uint64_t(AcquireTimeout) * 1000000u;
    int rc = 0;
    int32_t seen = count.load(std::memory_order_relaxed);
    for (;;) {
        while (seen > 0)
            if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        if (noWait) return false;
        uint64_t now = monotonicNanoseconds();
        if (now >= deadline) {
            rc = ETIMEDOUT;
            break;
        }
        uint64_t left = deadline - now;
        struct timespec timeout = {time_t(left / 1000000000u), long(left % 1000000000u)};
        if (futex(count, operation, 0, &timeout) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT) {
            rc = errno;
            break;
        }
        seen = count.load(std::memory_order_relaxed);
    }
    fail(rc);
    if (rc == ETIMEDOUT) return false;
    char text[128];
    std::snprintf(text, sizeof text,
                  noWait ? "%s: [WaitForSingleObject]" : "%s: [WaitForSingleObject] WAIT_FAILED",
                  what);
    kosLogError(text);
    return false;
}

bool Semaphore::acquire(uint32_t i) {
    return waitFor(i, false, "Semaphore::acquire");
}

bool Semaphore::tryAcquire(uint32_t i) {
    return waitFor(i, true, "Semaphore::tryAcquire");
}

bool Semaphore::release(int32_t n, uint32_t i, const char* what) {
    SemaphoreHandle* h = handle(i);
    if (!h) return false;
    if (n == 0) return true;
    int rc = 0;
    if (n < 0) {
        rc = EINVAL;
    } else {
        std::atomic<int32_t>& count = h->shared->count;
        int32_t maximum = h->shared->maximum.load(std::memory_order_relaxed);
        int32_t seen = count.load(std::memory_order_relaxed);
        do {
            if (seen > maximum || n > maximum - seen) {
                rc = EOVERFLOW;
                break;
            }
        } while (!count.compare_exchange_weak(seen, seen + n, std::memory_order_release,
                                              std::memory_order_relaxed));
        if (!rc) futex(count, h->named() ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, n, nullptr);
    }
    if (rc == 0) return true;
    fail(rc);
    kosLogError(what);
    komLog("Sempahore handle = 0x%x", unsigned(h->block.fd));
    return false;
}

bool Semaphore::relinquish(uint32_t i) {
    return release(1, i, "Semaphore::relinquish [ReleaseSemaphore]");
}

bool Semaphore::adjustValue(int32_t n, uint32_t i) {
    return release(n, i, "Semaphore::adjustValue [ReleaseSemaphore]");
}

bool Semaphore::getValue(int32_t& value, uint32_t i) {
    SemaphoreHandle* h = handle(i);
    if (!h) return false;
    value = h->shared->count.load(std::memory_order_acquire);
    return true;
}

bool Semaphore::setValue(int32_t value, uint32_t i) {
    SemaphoreHandle* h = handle(i);
    if (!h) return false;
    int64_t difference = int64_t(value) - h->shared->count.load(std::memory_order_acquire);
    // A count cannot be lowered by a release: below the count is refused.
    return release(difference < 0 ? -1 : int32_t(difference), i,
                   "Semaphore::setValue [ReleaseSemaphore]");
}
