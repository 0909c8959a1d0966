// KOSFile: open and its share markers, close, commit, sizing, disk-full
// waits, retry dialogs, file times and the process-wide file settings.
#include "kos_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "file_services.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_date.h"
#include "kos_file_io.h"

bool KOSFile::noDialogs = false;
KOSFile::CacheHint KOSFile::fileCacheHint = KOSFile::CacheHintNone;
KOSFile::CacheHint KOSFile::tempFileCacheHint = KOSFile::CacheHintNone;
// Linux always has positioned transfers and sparse files; initialise only
// applies the ini setting (before that, files would get overlapped I/O).
bool KOSFile::supportsAsyncIO = true;
bool KOSFile::supportsNullExtents = true;
bool KOSFile::sparseFileByDefault = false;
bool KOSFile::initialised = false;
OSVersionInfo KOSFile::osVersionInfo = {};
uint32_t KOSFile::systemPageSize = uint32_t(sysconf(_SC_PAGESIZE));
KOSFile::DiskFullWait KOSFile::diskFullWait = nullptr;
bool KOSFile::directIORefused = false;

namespace {

// The errno recorded for a share-mode conflict (there is no OS error for it).
constexpr int SharingViolation = ETXTBSY;
constexpr int InvalidArgument = 1002;
constexpr uint32_t DiskFullWaitMs = 30000;
constexpr int MarkerHasRead = 0, MarkerHasWrite = 1, MarkerDeniesRead = 2, MarkerDeniesWrite = 3;

uint64_t roundUp(uint64_t value, uint64_t unit) {
    if (unit == 0) return value;
    uint64_t rest = value % unit;
    return rest ? value + (unit - rest) : value;
}

bool readSysfsNumber(const char* path, unsigned& value) {
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    bool ok = std::fscanf(f, "%u", &value) == 1;
    std::fclose(f);
    return ok;
}

} // namespace

KOSFile::KOSFile() {
    KOSFile::init();
}

KOSFile::~KOSFile() {
    if (opened) KOSFile::close();
}

void KOSFile::init() {
    lastError = 0;
    desiredAccess = 0;
    creationDisposition = 0;
    flagsAndAttributes = 0;
    shareMode = 0;
}

// Runs once per process, when the first file that can transfer
// asynchronously is made (its constructor copies supportsAsyncIO), so that
// the ini file chosen at start-up is known. The log's own files never come
// here, so the warning below can't reach back into this initialisation.
void KOSFile::initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        kosGetVersion(&osVersionInfo);
        osVersionInfo.build &= 0xFFFF;
        supportsAsyncIO = true;
        supportsNullExtents = true;
        const char* ini = getIniFileName();
        if (!getIniFileBooleanParam(ini ? ini : "", "PersistentDb", "AsyncIO", true, false)) {
            supportsAsyncIO = false;
            komLog("KOSFile::initialise <<WARNING>> asynchronous IO is disabled");
        }
        KOSRandomFile::classInitialise();
        initialised = true;
    });
}

bool KOSFile::getSupportsAsyncIO() {
    initialise();
    return supportsAsyncIO;
}

KOSFile::CacheHint KOSFile::cacheHintNameToValue(const char* name) {
    if (name && strcasecmp(name, "Sequential") == 0) return CacheHintSequential;
    if (name && strcasecmp(name, "Random") == 0) return CacheHintRandom;
    return CacheHintNone;
}

const char* KOSFile::cacheHintValueToName(CacheHint hint) {
    switch (hint) {
    case CacheHintNone:
        return "None";
    case CacheHintSequential:
        return "Sequential";
    case CacheHintRandom:
        return "Random";
    }
    return "<unknown>";
}

KOSFile::DiskFullWait KOSFile::setDiskFullWaitForTests(DiskFullWait hook) {
    DiskFullWait previous = diskFullWait;
    diskFullWait = hook;
    return previous;
}

int KOSFile::ioError(const char* operation, int defaultError) {
    lastError = errno;
    return kosMapFileError(name(), operation, lastError, defaultError);
}

// ---- open ----------------------------------------------------------------

int KOSFile::open(const char* name, FileMode mode, ShareMode share, FileAccess access,
                  unsigned flags) {
    if (opened) KOSFile::close(); // a reopen must not leak the descriptor and its markers
    init();

    switch (share) {
    case ShareWrite:
        shareMode = SharesWrite;
        break;
    case ShareRead:
        shareMode = SharesRead;
        break;
    case ShareExclusive:
        shareMode = 0;
        break;
    default:
        shareMode = SharesRead | SharesWrite;
        break;
    }

    switch (mode) {
    case ModeRead:
        desiredAccess = AccessReadBit;
        creationDisposition = OpenExisting;
        break;
    case ModeWriteNew:
        desiredAccess = AccessWriteBit;
        creationDisposition = (flags & OpenReplace) ? CreateAlways : CreateNew;
        break;
    case ModeWriteExisting:
        desiredAccess = AccessWriteBit;
        creationDisposition = (flags & OpenAlways) ? OpenAlwaysDisposition : OpenExisting;
        break;
    default:
        desiredAccess = AccessReadBit | AccessWriteBit;
        if (access == AccessTemporary)
            creationDisposition = CreateAlways;
        else if (flags & OpenCreate)
            creationDisposition = (flags & OpenReplace) ? CreateAlways : CreateNew;
        else
            creationDisposition = (flags & OpenAlways) ? OpenAlwaysDisposition : OpenExisting;
        break;
    }

    if (access == AccessSequential) flagsAndAttributes |= FlagSequential;
    if (access == AccessTemporary) flagsAndAttributes |= FlagDeleteOnClose | FlagTemporary;
    if (access != AccessSequential) {
        CacheHint hint = access == AccessTemporary ? tempFileCacheHint : fileCacheHint;
        if (hint == CacheHintSequential) flagsAndAttributes |= FlagSequential;
        if (hint == CacheHintRandom) flagsAndAttributes |= FlagRandom;
    }
    if (asyncIO) flagsAndAttributes |= FlagOverlapped;
    buffered = 1;
    if (flags & OpenUnbuffered) {
        flagsAndAttributes |= FlagNoBuffering;
        buffered = 0;
    }
    if (flags & OpenWriteThrough) flagsAndAttributes |= FlagWriteThrough;
    noDiskSpaceWait = (flags & OpenNoDiskSpaceWait) ? 1 : 0;
    deleteOnClose = 0;
    fileName = name;

    for (;;) {
        int err = openDescriptor();
        if (err == 0) break;
        lastError = err;
        switch (err) {
        case ENOENT:
            if ((flags & OpenInteractive) && askForFile()) continue;
            if (flags & OpenQuiet) return KOS_FE_NOT_FOUND;
            errno = err;
            return ioError("[File open]", KOS_FE_NOT_FOUND);
        case SharingViolation:
            if (flags & OpenQuiet) return KOS_FE_SHARING;
            errno = err;
            ioError("[File open]", KOS_FE_SHARING);
            lastError = err;
            return KOS_FE_SHARING;
        case EEXIST:
            if ((flags & OpenInteractive) && confirmReplace()) {
                creationDisposition = CreateAlways;
                continue;
            }
            errno = err;
            return ioError("[File open]", KOS_FE_EXISTS);
        default:
            errno = err;
            return ioError("[File open]", KOS_FE_ACCESS_DENIED);
        }
    }

    if (flags & OpenUnbuffered) {
        bufferAlignment = systemPageSize;
        measureSectorSize();
    }
    if (flagsAndAttributes & FlagSequential)
        posix_fadvise(fileHandle, 0, 0, POSIX_FADV_SEQUENTIAL);
    else if (flagsAndAttributes & FlagRandom)
        posix_fadvise(fileHandle, 0, 0, POSIX_FADV_RANDOM);
    deleteOnClose = access == AccessTemporary ? 1 : 0;
    opened = 1;
    uint64_t length = getFileLength();
    fileSize = length == ~uint64_t(0) ? 0 : length;
    return 0;
}

// Opens the descriptor as the open parameters say and checks the share
// markers; 0 or the errno of the failure (SharingViolation for a conflict).
int KOSFile::openDescriptor() {
    int oflags = O_CLOEXEC;
    switch (creationDisposition) {
    case CreateNew:
        oflags |= O_CREAT | O_EXCL;
        break;
    case CreateAlways:
        oflags |= O_CREAT;
        break; // truncated after the sharing check
    case OpenAlwaysDisposition:
        oflags |= O_CREAT;
        break;
    default:
        break;
    }
    if (flagsAndAttributes & FlagWriteThrough) oflags |= O_DSYNC;

    bool wantRead = desiredAccess & AccessReadBit;
    bool wantWrite = desiredAccess & AccessWriteBit;
    int fd;
    if (wantWrite) {
        // Read access too where allowed: the share markers are shared locks.
        fd = ::open(fileName.c_string(), oflags | O_RDWR, 0644);
        if (fd < 0 && errno == EACCES && !wantRead)
            fd = ::open(fileName.c_string(), oflags | O_WRONLY, 0644);
    } else {
        fd = ::open(fileName.c_string(), oflags | O_RDONLY, 0644);
    }
    if (fd < 0) return errno;

    struct stat st;
    int statError = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (statError != 0) {
        ::close(fd);
        return statError;
    }
    fileHandle = fd;

    int err = checkSharing();
    if (err == 0 && creationDisposition == CreateAlways) {
        KosFileFaults* faults = KosFileFaults::current();
        if (faults) faults->beforeResize(fd, 0);
        if (ftruncate(fd, 0) != 0) err = errno;
        if (faults) faults->afterResize(fd);
    }
    if (err != 0) {
        ::close(fd);
        fileHandle = -1;
        return err;
    }

    // Unbuffered: switch to direct I/O where the file system allows it.
    directIO = false;
    if (flagsAndAttributes & FlagNoBuffering) {
        int fl = fcntl(fd, F_GETFL);
        directIO = !directIORefused && fl >= 0 && fcntl(fd, F_SETFL, fl | O_DIRECT) == 0;
    }
    return 0;
}

// Takes this description's share markers, then looks for a conflicting
// marker of another description. 0, SharingViolation, or 0 when the file
// system has no such locks (sharing is then not enforced).
int KOSFile::checkSharing() {
    int accMode = fcntl(fileHandle, F_GETFL);
    short type = (accMode >= 0 && (accMode & O_ACCMODE) == O_WRONLY) ? F_WRLCK : F_RDLCK;
    bool markers[4] = {
        (desiredAccess & AccessReadBit) != 0,
        (desiredAccess & AccessWriteBit) != 0,
        (shareMode & SharesRead) == 0,
        (shareMode & SharesWrite) == 0,
    };
    for (int i = 0; i < 4; ++i) {
        if (!markers[i]) continue;
        struct flock fl = {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = off_t(ShareMarkerBase + i);
        fl.l_len = 1;
        if (fcntl(fileHandle, F_OFD_SETLK, &fl) != 0) {
            if (errno == EAGAIN || errno == EACCES) return SharingViolation;
            return 0;
        }
    }
    // What this open does, against what another one must then not hold.
    const int conflicts[4] = {MarkerDeniesRead, MarkerDeniesWrite, MarkerHasRead, MarkerHasWrite};
    for (int i = 0; i < 4; ++i) {
        if (!markers[i]) continue;
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = off_t(ShareMarkerBase + conflicts[i]);
        fl.l_len = 1;
        if (fcntl(fileHandle, F_OFD_GETLK, &fl) != 0) return 0;
        if (fl.l_type != F_UNLCK) return SharingViolation;
    }
    return 0;
}

void KOSFile::measureSectorSize() {
    sectorBytes = 512;
    struct stat st;
    if (fstat(fileHandle, &st) != 0) return;
    if (S_ISBLK(st.st_mode)) {
        int size = 0;
        if (ioctl(fileHandle, BLKSSZGET, &size) == 0 && size >= 512) sectorBytes = uint32_t(size);
        return;
    }
    // The logical block size of the device holding the file; a partition
    // has it in its parent's queue.
    char path[128];
    unsigned value = 0;
    unsigned maj = major(st.st_dev), min = minor(st.st_dev);
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/queue/logical_block_size", maj, min);
    bool found = readSysfsNumber(path, value);
    if (!found) {
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../queue/logical_block_size", maj,
                      min);
        found = readSysfsNumber(path, value);
    }
    if (found && value >= 512 && value <= 65536 && (value & (value - 1)) == 0) {
        sectorBytes = value;
        return;
    }
    komInfo("KOSFile::open assuming 512 byte sector size (%s open device error %d)", path,
            found ? EINVAL : errno);
}

// ---- close, commit, reset, remove ----------------------------------------

int KOSFile::close() {
    lastError = 0;
    if (!opened) return KOS_FE_NOT_OPEN;
    int result = 0;
    if (commitOnClose()) result = commit();
    if (deleteOnClose) ::unlink(fileName.c_string());
    if (::close(fileHandle) != 0 && errno != EINTR) {
        int err = ioError("[KOSFile::close] close handle", KOS_FE_CLOSE);
        if (result == 0) result = err;
    }
    fileHandle = -1;
    opened = 0;
    deleteOnClose = 0;
    directIO = false;
    return result;
}

int KOSFile::commit() {
    lastError = 0;
    KosFileFaults* faults = KosFileFaults::current();
    const uint64_t token = faults ? faults->beforeSync(fileHandle) : 0;
    const bool synced = fdatasync(fileHandle) == 0;
    if (faults) {
        const int saved = errno;
        faults->afterSync(fileHandle, token, synced);
        errno = saved;
    }
    if (synced) return 0;
    // A pipe, socket or character device has nothing to flush.
    if (errno == EINVAL || errno == EROFS) return 0;
    return ioError("[File commit]", KOS_FE_IO);
}

int KOSFile::setFileSize(uint64_t size) {
    KosFileFaults* faults = KosFileFaults::current();
    if (faults) faults->beforeResize(fileHandle, size);
    int error = 0;
    if (lseek(fileHandle, off_t(size), SEEK_SET) < 0 || ftruncate(fileHandle, off_t(size)) != 0)
        error = errno;
    if (faults) faults->afterResize(fileHandle);
    return error;
}

int KOSFile::reset() {
    lastError = 0;
    KosLockGuard<ThreadMutex__> guard(fileLock);
    if (setFileSize(0) != 0) return ioError("[File reset]", KOS_FE_CLOSE);
    fileSize = 0;
    return 0;
}

int KOSFile::remove() {
    lastError = 0;
    return kosFileDelete(fileName.c_string());
}

// ---- length and sizing ---------------------------------------------------

uint64_t KOSFile::getFileLength() {
    struct stat st;
    int rc = opened ? fstat(fileHandle, &st) : stat(fileName.c_string(), &st);
    if (rc != 0) {
        ioError("[File getFileLength]", KOS_FE_ACCESS_DENIED);
        return ~uint64_t(0);
    }
    return uint64_t(st.st_size);
}

uint64_t KOSFile::refreshFileSize() {
    uint64_t length = getFileLength();
    if (length != ~uint64_t(0)) fileSize = length;
    return fileSize;
}

int KOSFile::setEnd(uint64_t size, bool grow) {
    // Direct I/O can't write a single byte; truncation extends sparsely too.
    if (!grow || asyncIO || directIO || sizeWithoutWrites) {
        if (setFileSize(size) == 0) return 0;
        return ioError("[File changeSize]", KOS_FE_IO);
    }
    const char zero = 0;
    return write(&zero, size - 1, 1);
}

int KOSFile::changeSize(uint64_t size) {
    KosLockGuard<ThreadMutex__> guard(fileLock);
    lastError = 0;
    uint64_t current = getFileLength();
    if (current == ~uint64_t(0)) return KOS_FE_IO;
    fileSize = current;
    if (size <= current && !resizing) return 0;
    resizing = 0;
    size = roundUp(size, systemPageSize);
    if (size != current) {
        unsigned counter = 0;
        for (;;) {
            int result = setEnd(size, size > current);
            if (result == 0) break;
            if (result != KOS_FE_DISK_FULL) return result;
            if (noDiskSpaceWait || !handleOutOfDiskSpace(size, 0, counter)) return result;
        }
    }
    refreshFileSize();
    return 0;
}

int KOSFile::extendTo(uint64_t size, uint64_t extent) {
    KosLockGuard<ThreadMutex__> guard(fileLock);
    lastError = 0;
    uint64_t target = roundUp(size, extent);
    uint64_t current = getFileLength();
    if (current == ~uint64_t(0)) return KOS_FE_IO;
    if (current >= target) return 0;
    int result = setEnd(target, true);
    refreshFileSize();
    return result;
}

// ---- full disk and dialogs -----------------------------------------------

bool KOSFile::handleOutOfDiskSpace(uint64_t offset, unsigned length, unsigned& counter) {
    uint64_t current = getFileLength();
    if (current == ~uint64_t(0)) current = 0;
    uint64_t end = offset + length;
    // A write into a hole of the file needs its own bytes.
    unsigned long required = (unsigned long)(end > current ? end - current : length);
    bool logNow = !noDialogs || counter % 2 == 0;
    ++counter;
    if (logNow) {
        komLog("%lu bytes required for write to file: %s", required, name());
        komLog("Thread suspended waiting for disk ....");
    }
    if (!noDialogs) return askForDiskSpace(unsigned(required));
    if (diskFullWait) return diskFullWait(counter);
    kosSleep(DiskFullWaitMs);
    return true;
}

bool KOSFile::askForFile() {
    if (noDialogs) return false;
    return kosThreadMessageBox(KOS_MB_RETRYCANCEL | KOS_MB_ICONSTOP, "File not available",
                               "Restore %.100s from backup and Retry (or Cancel)",
                               name()) == KOS_IDRETRY;
}

bool KOSFile::confirmReplace() {
    if (noDialogs) return false;
    return kosThreadMessageBox(KOS_MB_OKCANCEL | KOS_MB_ICONWARNING, "Confirm File Replace",
                               "Overwrite file:\n\n%.100s", name()) == KOS_IDOK;
}

bool KOSFile::askForDiskSpace(unsigned bytes) {
    return kosThreadMessageBox(KOS_MB_RETRYCANCEL | KOS_MB_ICONWARNING, "Out of Disk Space",
                               "%lu bytes required for write to file:\n%.100s\n\nMake space "
                               "available and Retry or\nCancel to terminate current operation",
                               (unsigned long)bytes, name()) == KOS_IDRETRY;
}

// ---- file times ----------------------------------------------------------

// File times are converted as OS times: UTC to local time with the current
// bias, then to a timestamp; and back.
bool KOSFile::fileTimeToLocalDateTime(const struct timespec& time, DskTimeStamp& stamp) {
    constexpr int64_t SecondsBefore1970 = int64_t(KOS_TIME_UNIX_EPOCH / 10000000u);
    if (time.tv_sec < -SecondsBefore1970) return false;
    uint64_t utc = uint64_t(time.tv_sec + SecondsBefore1970) * 10000000u +
                   uint64_t(time.tv_nsec) / 100u;
    uint64_t local;
    if (kosUTCToLocalTime(utc, local) != 0) return false;
    kosKosToKelpTime(local, &stamp);
    return true;
}

bool KOSFile::localDateTimeToFileTime(const DskTimeStamp& stamp, struct timespec& time) {
    uint64_t local, utc;
    if (stamp.time >= KOS_MS_PER_DAY || kosKelpToKosTime(stamp, local) != 0 ||
        kosLocalToUTCTime(local, utc) != 0)
        return false;
    time.tv_sec = time_t(utc / 10000000u) - time_t(KOS_TIME_UNIX_EPOCH / 10000000u);
    time.tv_nsec = long(utc % 10000000u) * 100;
    return true;
}

// Creation, last access and last write time of the open file or the named
// one; 0 or a file error number.
int KOSFile::statTimes(struct timespec times[3]) {
    struct statx stx;
    unsigned mask = STATX_ATIME | STATX_MTIME | STATX_BTIME;
    int rc = opened ? statx(fileHandle, "", AT_EMPTY_PATH, mask, &stx)
                    : statx(AT_FDCWD, fileName.c_string(), 0, mask, &stx);
    if (rc != 0)
        return ioError(opened ? "File getFileTimes" : "[File getFileTimes] FindFirstFile",
                       KOS_FE_ACCESS_DENIED);
    auto toTimespec = [](const struct statx_timestamp& t) {
        struct timespec ts;
        ts.tv_sec = t.tv_sec;
        ts.tv_nsec = t.tv_nsec;
        return ts;
    };
    times[0] = toTimespec((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime);
    times[1] = toTimespec(stx.stx_atime);
    times[2] = toTimespec(stx.stx_mtime);
    return 0;
}

int KOSFile::getFileTimes(DskTimeStamp* creation, DskTimeStamp* lastAccess,
                          DskTimeStamp* lastWrite) {
    lastError = 0;
    struct timespec times[3];
    int result = statTimes(times);
    if (result != 0) return result;
    DskTimeStamp* out[3] = {creation, lastAccess, lastWrite};
    for (int i = 0; i < 3; ++i) {
        if (!out[i]) continue;
        if (!fileTimeToLocalDateTime(times[i], *out[i])) {
            errno = EOVERFLOW;
            return ioError("FileTimeToLocalFileTime", KOS_FE_ACCESS_DENIED);
        }
    }
    return 0;
}

int KOSFile::setFileTimes(DskTimeStamp* creation, DskTimeStamp* lastAccess,
                          DskTimeStamp* lastWrite) {
    lastError = 0;
    DskTimeStamp* given[3] = {creation, lastAccess, lastWrite};
    for (DskTimeStamp* stamp : given)
        if (stamp && (stamp->date == ~0u || stamp->time == ~0u)) return InvalidArgument;
    struct timespec times[3];
    int result = statTimes(times);
    if (result != 0) return result;
    for (int i = 1; i < 3; ++i) { // a creation time can't be set on Linux
        if (!given[i]) continue;
        if (!localDateTimeToFileTime(*given[i], times[i])) {
            errno = EINVAL;
            return ioError("SystemTimeToFileTime", KOS_FE_ACCESS_DENIED);
        }
    }
    struct timespec set[2] = {times[1], times[2]};
    if (opened) {
        if (futimens(fileHandle, set) != 0)
            return ioError("File setFileTimes", KOS_FE_ACCESS_DENIED);
    } else if (utimensat(AT_FDCWD, fileName.c_string(), set, 0) != 0) {
        return ioError("File setFileTimes", KOS_FE_SET_TIMES);
    }
    return 0;
}
