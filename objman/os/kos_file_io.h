// Whole transfers over read/write/pread/pwrite: partial transfers are
// continued and EINTR retried, so a short count only means end of file (read)
// or an error after some bytes moved. Private to the file classes.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unistd.h>

#include "event.h"
#include "kos_file_faults.h"
#include "xheap.h"

class DirectBuffer;
class KOSDirectFile;

namespace kosfileio {

// Each returns 0 or the errno that stopped the transfer; done tells the bytes
// moved either way. Offset -1 means the descriptor's own position.
inline int readAll(int fd, void* buffer, size_t length, int64_t offset, size_t& done) {
    done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < length) {
        ssize_t n = offset < 0 ? ::read(fd, p + done, length - done)
                               : ::pread(fd, p + done, length - done, offset + int64_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break; // end of file
        done += size_t(n);
    }
    return 0;
}

inline int writeAll(int fd, const void* buffer, size_t length, int64_t offset, size_t& done) {
    done = 0;
    auto* p = static_cast<const char*>(buffer);
    // The test-only fault layer sees every write (kos_file_faults.h).
    KosFileFaults* faults = KosFileFaults::current();
    const uint64_t token = faults ? faults->beforeWrite(fd, offset, length) : 0;
    int error = 0;
    while (done < length) {
        ssize_t n = offset < 0 ? ::write(fd, p + done, length - done)
                               : ::pwrite(fd, p + done, length - done, offset + int64_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break; // nothing accepted: a short write
        done += size_t(n);
    }
    if (faults) faults->afterWrite(token, done);
    return error;
}

} // namespace kosfileio

// The request block of one DirectBuffer's transfers. The starter fills the
// request fields and issues the transfer; whoever carries it out (an I/O
// thread, or the starter itself for a synchronous file) records the result
// with complete(), which is the last touch of the block by that party: the
// owner may free the block as soon as it sees the status change.
class AsyncCB {
public:
    KOS_HEAP_OPERATORS(kosHeap())
    static constexpr uint32_t StatusPending = 0x103;

    explicit AsyncCB(DirectBuffer* owner) : buffer(owner) {}
    AsyncCB(const AsyncCB&) = delete;
    AsyncCB& operator=(const AsyncCB&) = delete;

    // Marks the request pending and resets the completion event.
    void begin() {
        std::lock_guard<std::mutex> hold(lock);
        status = StatusPending;
        osError = 0;
        information = 0;
        event.reset();
    }
    // Records the result, signals the event and wakes the waiters.
    void complete(int error, uint32_t moved) {
        std::lock_guard<std::mutex> hold(lock);
        osError = error;
        information = moved;
        status = error ? uint32_t(error) : 0;
        event.cause();
        done.notify_all();
    }
    bool isPending() {
        std::lock_guard<std::mutex> hold(lock);
        return status == StatusPending;
    }

    // Request, set by the starter before the transfer is issued.
    DirectBuffer* const buffer; // back pointer to the owning buffer
    KOSDirectFile* file = nullptr;
    void* data = nullptr;
    uint32_t length = 0;
    uint64_t offset = 0;
    bool isRead = false;

    // Result, guarded by lock.
    std::mutex lock;
    std::condition_variable done;
    uint32_t status = 0;      // StatusPending while the transfer runs, else its errno
    int osError = 0;          // errno of the transfer; ECANCELED when it was cancelled
    uint32_t information = 0; // bytes moved
    Event event{true};        // manual reset; signalled at completion

    AsyncCB* queueNext = nullptr; // link of the I/O threads' queue
};
