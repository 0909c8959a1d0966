// Whole-file output of the bootstrap schema's writers.
#include "memory/mem_file_output.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "file_services.h"

namespace memfile {

int writeNewFile(const char* path, const std::string& bytes, bool exclusive, int openError) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path, flags, 0644);
    if (fd < 0) {
        const int osError = errno;
        return openError ? openError : kosMapFileError(path, "open", osError, KOS_FE_NOT_OPEN);
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int osError = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(path);
            return kosMapFileError(path, "write", osError, KOS_FE_WRITE_ABORTED);
        }
        written += size_t(n);
    }
    if (::close(fd) != 0) {
        const int osError = errno;
        ::unlink(path);
        return kosMapFileError(path, "close", osError, KOS_FE_CLOSE);
    }
    return 0;
}

} // namespace memfile
