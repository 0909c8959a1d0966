// Whole transfers over read/write/pread/pwrite: partial transfers are
// continued and EINTR retried, so a short count only means end of file (read)
// or an error after some bytes moved. Private to the file classes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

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
    while (done < length) {
        ssize_t n = offset < 0 ? ::write(fd, p + done, length - done)
                               : ::pwrite(fd, p + done, length - done, offset + int64_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break; // nothing accepted: a short write
        done += size_t(n);
    }
    return 0;
}

} // namespace kosfileio
