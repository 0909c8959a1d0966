// Sleeping on wait words: futexes, one word at a time or several at once
// (futex_waitv). Words in shared memory use the shared futex operations, so
// a process sleeps on a word another process changes.
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "wait_internal.h"

namespace {

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

// The kernel's vectored wait entry (linux/futex.h names it futex_waitv).
struct VectoredWaiter {
    uint64_t value;
    uint64_t address;
    uint32_t flags;
    uint32_t reserved;
};
constexpr uint32_t WaitvSize32 = 0x02;
constexpr uint32_t WaitvPrivate = 128;

// Set once the kernel answers that it has no vectored wait (before 5.16).
std::atomic<bool> noVectoredWait{false};

timespec absoluteTime(uint64_t deadline) {
    timespec ts;
    ts.tv_sec = time_t(deadline / 1000);
    ts.tv_nsec = long(deadline % 1000) * 1000000L;
    return ts;
}

int waitOne(KosWaitTarget& target, uint64_t deadline) {
    timespec ts = absoluteTime(deadline);
    int op = FUTEX_WAIT_BITSET | (target.shared ? 0 : FUTEX_PRIVATE_FLAG);
    long rc = syscall(SYS_futex, &target.word->value, op, target.expected,
                      deadline == KosNoDeadline ? nullptr : &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc == 0) return 0;
    int error = errno;
    if (error == EAGAIN || error == EINTR) return 0;
    return error;
}

} // namespace

uint64_t kosMonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

uint64_t kosDeadlineAfter(uint32_t milliseconds) {
    return milliseconds == 0xFFFFFFFFu ? KosNoDeadline : kosMonotonicMs() + milliseconds;
}

KosSleeperGuard::KosSleeperGuard(KosWaitTarget* targets, unsigned count)
    : targets_(targets), count_(count) {
    for (unsigned i = 0; i < count_; ++i)
        targets_[i].word->sleepers.fetch_add(1);
}

KosSleeperGuard::~KosSleeperGuard() {
    for (unsigned i = 0; i < count_; ++i)
        targets_[i].word->sleepers.fetch_sub(1);
}

int kosWaitWords(KosWaitTarget* targets, unsigned count, uint64_t deadline) {
    if (count == 0 || count > KosMaxWaitTargets) return EINVAL;
    if (deadline != KosNoDeadline && kosMonotonicMs() >= deadline) return ETIMEDOUT;
    if (count == 1) return waitOne(targets[0], deadline);

    if (!noVectoredWait.load(std::memory_order_relaxed)) {
        VectoredWaiter waiters[KosMaxWaitTargets];
        for (unsigned i = 0; i < count; ++i) {
            waiters[i].value = targets[i].expected;
            waiters[i].address = reinterpret_cast<uintptr_t>(&targets[i].word->value);
            waiters[i].flags = WaitvSize32 | (targets[i].shared ? 0 : WaitvPrivate);
            waiters[i].reserved = 0;
        }
        timespec ts = absoluteTime(deadline);
        long rc = syscall(SYS_futex_waitv, waiters, count, 0,
                          deadline == KosNoDeadline ? nullptr : &ts, CLOCK_MONOTONIC);
        if (rc >= 0) return 0;
        int error = errno;
        if (error == EAGAIN || error == EINTR) return 0;
        if (error != ENOSYS) return error;
        noVectoredWait.store(true, std::memory_order_relaxed);
    }
    // Kernels without the vectored wait: sleep on the first word in short
    // slices and let the caller look at the others in between.
    constexpr uint64_t Slice = 5;
    uint64_t now = kosMonotonicMs();
    uint64_t sliceEnd =
        deadline == KosNoDeadline || deadline - now > Slice ? now + Slice : deadline;
    for (unsigned i = 1; i < count; ++i)
        if (targets[i].word->value.load() != targets[i].expected) return 0;
    int rc = waitOne(targets[0], sliceEnd);
    if (rc == ETIMEDOUT && sliceEnd != deadline) return 0;
    return rc;
}

void kosWakeWord(KosWaitWord& word, bool shared) {
    if (word.sleepers.load() == 0) return;
    int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    syscall(SYS_futex, &word.value, op, INT_MAX, nullptr, nullptr, 0);
}
