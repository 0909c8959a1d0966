// KOSRandomFile: positioned transfers on a descriptor shared by many threads.
#include <cerrno>

#include "file_services.h"
#include "kos_file.h"
#include "kos_file_io.h"

KOSRandomFile::KOSRandomFile() {
    initialise();
    asyncIO = supportsAsyncIO ? 1 : 0;
}

int KOSRandomFile::ioError(const char* operation, int defaultError) {
    // lastError is shared by all threads of the file: leave it alone.
    return kosMapFileError(name(), operation, errno, defaultError);
}

int KOSRandomFile::read(void* buffer, uint64_t offset, unsigned* length) {
    unsigned wanted = *length;
    size_t done = 0;
    int err = kosfileio::readAll(fileHandle, buffer, wanted, int64_t(offset), done);
    *length = unsigned(done);
    {
        KosLockGuard<ThreadMutex__> guard(fileLock);
        bytesRead += done;
        if (done) ++reads;
    }
    if (err) {
        errno = err;
        return ioError("[KOSRandomFile::read (blocking ReadFile)]", KOS_FE_IO);
    }
    return done < wanted ? KOS_FE_EOF : 0;
}

int KOSRandomFile::read(void* buffer, uint64_t offset, unsigned length) {
    return read(buffer, offset, &length);
}

int KOSRandomFile::_write(const void* buffer, uint64_t offset, unsigned length,
                          unsigned& transferred) {
    size_t done = 0;
    int err = kosfileio::writeAll(fileHandle, buffer, length, int64_t(offset), done);
    transferred = unsigned(done);
    if (err) {
        errno = err;
        return ioError("[KOSRandomFile::_write (blocking WriteFile)]", KOS_FE_IO);
    }
    return done < length ? KOS_FE_DISK_FULL : 0;
}

int KOSRandomFile::write(const void* buffer, uint64_t offset, unsigned length) {
    unsigned counter = 0;
    unsigned transferred = 0;
    int result;
    do {
        result = _write(buffer, offset, length, transferred);
    } while (result == KOS_FE_DISK_FULL && !noDiskSpaceWait &&
             handleOutOfDiskSpace(offset, length, counter));
    KosLockGuard<ThreadMutex__> guard(fileLock);
    bytesWritten += transferred;
    if (transferred) ++writes;
    return result;
}
