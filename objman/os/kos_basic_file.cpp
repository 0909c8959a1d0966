// KOSBasicFile: positioned and sequential transfers with a current offset.
#include <cerrno>
#include <unistd.h>

#include "file_services.h"
#include "kos_file.h"
#include "kos_file_io.h"

namespace {
// Offsets keep the low 28 bits of their high word.
constexpr uint64_t OffsetMask = 0x0FFFFFFFFFFFFFFFull;
} // namespace

int KOSBasicFile::open(const char* name, FileMode mode, ShareMode share, FileAccess access,
                       unsigned flags) {
    fileOffset = 0;
    int result = KOSFile::open(name, mode, share, access, flags);
    if (result == 0 && mode == ModeWriteExisting) {
        off_t end = lseek(fileHandle, 0, SEEK_END);
        if (end >= 0) fileOffset = uint64_t(end);
    }
    return result;
}

int KOSBasicFile::read(void* buffer, uint64_t offset, unsigned length, unsigned& transferred) {
    KosLockGuard<ThreadMutex__> guard(fileLock);
    lastError = 0;
    transferred = 0;
    offset &= OffsetMask;
    if (lseek(fileHandle, off_t(offset), SEEK_SET) < 0) return ioError("[File read]", KOS_FE_SEEK);
    size_t done = 0;
    int err = kosfileio::readAll(fileHandle, buffer, length, -1, done);
    bytesRead += done;
    if (done) ++reads;
    fileOffset = offset + done;
    transferred = unsigned(done);
    if (err) {
        errno = err;
        return ioError("[File read]", KOS_FE_IO);
    }
    return done < length ? KOS_FE_EOF : 0;
}

int KOSBasicFile::read(void* buffer, uint64_t offset, unsigned length) {
    unsigned transferred;
    return read(buffer, offset, length, transferred);
}

int KOSBasicFile::write(const void* buffer, uint64_t offset, unsigned length) {
    KosLockGuard<ThreadMutex__> guard(fileLock);
    lastError = 0;
    offset &= OffsetMask;
    unsigned counter = 0;
    for (;;) {
        if (lseek(fileHandle, off_t(offset), SEEK_SET) < 0)
            return ioError("[File write]", KOS_FE_SEEK);
        size_t done = 0;
        int err = kosfileio::writeAll(fileHandle, buffer, length, -1, done);
        int result = 0;
        if (err) {
            errno = err;
            result = ioError("[File write]", KOS_FE_IO);
        } else if (done < length) {
            result = KOS_FE_DISK_FULL;
        }
        if (result == KOS_FE_DISK_FULL) {
            if (!noDiskSpaceWait && handleOutOfDiskSpace(offset, length, counter)) continue;
            return result;
        }
        bytesWritten += done;
        if (done) ++writes;
        fileOffset = offset + done;
        return result;
    }
}

int KOSBasicFile::seek(uint64_t offset) {
    KosLockGuard<ThreadMutex__> guard(fileLock);
    lastError = 0;
    offset &= OffsetMask;
    if (lseek(fileHandle, off_t(offset), SEEK_SET) < 0) return ioError("[File seek]", KOS_FE_SEEK);
    fileOffset = offset;
    return 0;
}

int KOSBasicFile::readSequential(void* buffer, unsigned length) {
    if (length == 0) return 0;
    KosLockGuard<ThreadMutex__> guard(fileLock);
    lastError = 0;
    size_t done = 0;
    int err = kosfileio::readAll(fileHandle, buffer, length, -1, done);
    bytesRead += done;
    if (done) ++reads;
    fileOffset += done;
    if (err) {
        errno = err;
        return ioError("[File readSequential]", KOS_FE_IO);
    }
    return done < length ? KOS_FE_EOF : 0;
}

int KOSBasicFile::writeSequential(const void* buffer, unsigned length) {
    if (length == 0) return 0;
    KosLockGuard<ThreadMutex__> guard(fileLock);
    lastError = 0;
    size_t done = 0;
    int err = kosfileio::writeAll(fileHandle, buffer, length, -1, done);
    bytesWritten += done;
    if (done) ++writes;
    fileOffset += done;
    if (err) {
        errno = err;
        return ioError("[File writeSequential]", KOS_FE_IO);
    }
    return done < length ? KOS_FE_DISK_FULL : 0;
}
