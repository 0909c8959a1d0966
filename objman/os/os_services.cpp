// Operating-system services on POSIX: error texts, the last error, clocks and
// CPU times, identity, environment, temporary files, memory tests, programs
// and directories, and the OS version.
#include "kos_services.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "dll_desc.h"
#include "dsk_param.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_fault_handler.h"

namespace {

// Copies text into a buffer of size bytes: at most size - 1 characters and a
// terminator. Returns the count copied.
uint32_t copyCut(char* buffer, uint32_t size, const char* text, size_t length) {
    if (!buffer || size == 0) return 0;
    size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return uint32_t(n);
}

// The directory part of a path without its final "/" ("" for the root).
void cutLastComponent(char* path) {
    char* slash = std::strrchr(path, '/');
    if (slash)
        *slash = '\0';
    else
        path[0] = '\0';
}

} // namespace

// ---------------------------------------------------------------------------
// Errors and logging

KOS_EXTERN_C char* kosGetErrorText(int error, char* buffer, uint32_t size) {
    if (!buffer) return buffer;
    const char* text = strerrordesc_np(error);
    if (!text) {
        if (size) {
            std::snprintf(buffer, size, "Unknown error: %d [error: %d obtaining message text]",
                          error, EINVAL);
        }
        return buffer;
    }
    size_t length = std::strlen(text);
    while (length && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    char number[16];
    int numberLength = std::snprintf(number, sizeof number, " (%d)", error);
    if (length + size_t(numberLength) < size) {
        std::memcpy(buffer, text, length);
        std::memcpy(buffer + length, number, size_t(numberLength) + 1);
    } else if (size > 15) {
        std::snprintf(buffer, size, "Error: %d", error);
    }
    return buffer;
}

KelpTextString kosGetSystemErrorText(int error) {
    char buffer[1024];
    buffer[0] = '\0';
    return KelpTextString(kosGetErrorText(error, buffer, sizeof buffer));
}

KOS_EXTERN_C int kosLogError(const char* text) {
    int error = errno;
    char buffer[1024];
    buffer[0] = '\0';
    komLog("%s error - %s", text ? text : "", kosGetErrorText(error, buffer, sizeof buffer));
    errno = error;
    return error;
}

KOS_EXTERN_C int kosLogSysError(int error, const char* text) {
    int saved = errno;
    char buffer[1024];
    const char* message = strerrordesc_np(error);
    if (!message) {
        std::snprintf(buffer, sizeof buffer, "Unknown error %d", error);
        message = buffer;
    }
    komLog("%s error - %.1023s", text ? text : "", message);
    errno = saved;
    return error;
}

KOS_EXTERN_C int kosGetLastError() {
    return errno;
}

KOS_EXTERN_C void kosSetLastError(int error) {
    errno = error;
}

void kosSetLastError(int error, const char*) {
    errno = error;
}

// ---------------------------------------------------------------------------
// Clocks and CPU times

namespace {

uint64_t monotonicNanoseconds(bool& ok) {
    timespec ts;
    ok = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
    if (!ok) return 0;
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Whether the monotonic clock can be read; settled on first use, so that
// other libraries' static initialisers may use the clocks.
bool machineTicksValid() {
    static const bool valid = [] {
        timespec ts;
        return clock_getres(CLOCK_MONOTONIC, &ts) == 0;
    }();
    return valid;
}

uint64_t relativeNanoseconds() {
    KOS_ASSERT(machineTicksValid());
    bool ok;
    uint64_t ns = monotonicNanoseconds(ok);
    if (!ok) kosLogError("clock_gettime");
    return ns;
}

uint64_t microseconds(const timeval& tv) {
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

uint64_t cpuTimes(int who, const char* call, uint64_t& kernel, uint64_t& user) {
    rusage usage;
    if (getrusage(who, &usage) != 0) {
        kosLogError(call);
        kernel = user = 0;
        return 0;
    }
    kernel = microseconds(usage.ru_stime);
    user = microseconds(usage.ru_utime);
    return kernel + user;
}

} // namespace

KOS_EXTERN_C uint32_t kosGetTickCount() {
    bool ok;
    return uint32_t(monotonicNanoseconds(ok) / 1000000u);
}

namespace {
// The runtime library's random generator is seeded once, at load.
[[maybe_unused]] const bool randomSeeded = [] {
    std::srand(kosGetTickCount() % 32767);
    return true;
}();
} // namespace

KOS_EXTERN_C uint64_t kosGetRelativeTime() {
    return relativeNanoseconds() / 1000000u;
}

KOS_EXTERN_C uint64_t kosGetRelativeMicrosec() {
    return relativeNanoseconds() / 1000u;
}

KOS_EXTERN_C uint64_t kosGetSystemTimeAsFileTime() {
    // 100-ns intervals between 1601-01-01 and 1970-01-01.
    constexpr uint64_t EpochOffset = 116444736000000000ull;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return EpochOffset + uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u;
}

KOS_EXTERN_C void kosSleep(uint32_t milliseconds) {
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

KOS_EXTERN_C uint64_t kosGetProcessCpuTimes(uint64_t& kernel, uint64_t& user) {
    return cpuTimes(RUSAGE_SELF, "getrusage(RUSAGE_SELF)", kernel, user);
}

KOS_EXTERN_C uint64_t kosGetThreadCpuTimes(uint64_t& kernel, uint64_t& user) {
    return cpuTimes(RUSAGE_THREAD, "getrusage(RUSAGE_THREAD)", kernel, user);
}

KOS_EXTERN_C uint64_t kosGetProcessCpuTime() {
    uint64_t kernel, user;
    return kosGetProcessCpuTimes(kernel, user) / 1000u;
}

KOS_EXTERN_C uint64_t kosGetThreadCpuTime() {
    uint64_t kernel, user;
    return kosGetThreadCpuTimes(kernel, user) / 1000u;
}

// ---------------------------------------------------------------------------
// Environment and identity

KOS_EXTERN_C uint32_t kosGetEnvironmentVariable(const char* name, char* buffer, uint32_t size) {
    const char* value = name ? std::getenv(name) : nullptr;
    if (!value) {
        if (buffer && size) buffer[0] = '\0';
        return 0;
    }
    size_t length = std::strlen(value);
    if (length >= size) {
        // Too small: nothing copied, the answer is the size needed less one.
        if (buffer && size) buffer[0] = '\0';
        return uint32_t(length);
    }
    copyCut(buffer, size, value, length);
    return uint32_t(length);
}

uint32_t kosGetEnvironmentVariable(const char* name, KelpTextString& value) {
    const char* text = name ? std::getenv(name) : nullptr;
    if (!text) {
        value.clear();
        return 0;
    }
    value = text;
    return value.length();
}

KOS_EXTERN_C uint32_t kosGetCurrentProcessId() {
    return uint32_t(getpid());
}

KOS_EXTERN_C uint32_t kosGetCurrentThreadId() {
    return uint32_t(gettid());
}

namespace {

bool answerName(const char* call, const char* name, int error, char* buffer, uint32_t& size) {
    if (name) {
        size_t length = std::strlen(name);
        if (buffer && length < size) {
            std::memcpy(buffer, name, length + 1);
            size = uint32_t(length);
            return true;
        }
        error = ERANGE;
    }
    errno = error;
    kosLogError(call);
    if (buffer && size) buffer[0] = '\0';
    size = 0;
    errno = error;
    return false;
}

bool localComputerName(char* buffer, uint32_t& size) {
    char host[HOST_NAME_MAX + 1];
    if (gethostname(host, sizeof host) != 0)
        return answerName("gethostname", nullptr, errno, buffer, size);
    host[HOST_NAME_MAX] = '\0';
    return answerName("gethostname", host, 0, buffer, size);
}

} // namespace

KOS_EXTERN_C bool kosGetUserName(char* buffer, uint32_t& size) {
    passwd entry;
    passwd* found = nullptr;
    char storage[4096];
    int rc = getpwuid_r(geteuid(), &entry, storage, sizeof storage, &found);
    if (rc != 0 || !found) return answerName("getpwuid_r", nullptr, rc ? rc : ENOENT, buffer, size);
    return answerName("getpwuid_r", found->pw_name, 0, buffer, size);
}

KOS_EXTERN_C bool kosGetComputerName(char* buffer, uint32_t& size) {
    return localComputerName(buffer, size);
}

KOS_EXTERN_C bool kosGetComputerNameAppServer(char* buffer, uint32_t& size) {
    return localComputerName(buffer, size);
}

KOS_EXTERN_C int kosGetThinClientStatistics(DskParam* list) {
    if (!list || list->header.format != DSKPARAMLIST) return DSK_WRONG_FORMAT;
    const DskParamList& entries = list->body.parameterList;
    if (entries.entries > DSKPARAMLIST_MAX_ENTRIES) return KOS_ERR_TOO_MANY_PARAMS;
    for (uint16_t i = 0; i < entries.entries; ++i)
        if (DskParam* entry = entries.param[i]) std::memset(entry->body.bytes, 0, sizeof(int64_t));
    return 0;
}

// ---------------------------------------------------------------------------
// Process end and the system's exception

KOS_EXTERN_C void kosTerminateProcess() {
    KSysExceptionHandler::instance().finalize();
    std::exit(-9);
}

KOS_EXTERN_C void kosKillProcess() {
    _exit(-1);
}

void kosRaiseException(uint32_t code, const uintptr_t* arguments) {
    int first = arguments ? int(intptr_t(arguments[0])) : 0;
    if (code == 0xE0000001u || code == KomException::OutOfMemory) throw KomException(code, first);
    kosAssertFail("Assertion failed", "false", KELP_MODULE, "osservices", __LINE__);
}

// ---------------------------------------------------------------------------
// Temporary files

namespace {

// The temporary directory with a final "/".
KelpTextString tempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    KelpTextString path(dir && *dir ? dir : "/tmp");
    if (path.tail() != '/') path += '/';
    return path;
}

} // namespace

KOS_EXTERN_C uint32_t kosGetTempPath(uint32_t size, char* buffer) {
    KelpTextString path = tempDirectory();
    if (!buffer || path.length() >= size) {
        if (buffer && size) buffer[0] = '\0';
        errno = ERANGE;
        return 0;
    }
    std::memcpy(buffer, path.c_string(), path.length() + 1);
    return path.length() - 1;
}

uint32_t kosGetTempPath(KelpTextString& path) {
    char buffer[261];
    uint32_t n = kosGetTempPath(sizeof buffer, buffer);
    path = n ? buffer : "";
    return path.length();
}

KOS_EXTERN_C uint32_t kosGetRemoteTempPath(uint32_t size, char* buffer) {
    return kosGetTempPath(size, buffer);
}

KOS_EXTERN_C uint32_t kosGetTempFileName(const char* directory, const char* prefix, uint32_t unique,
                                         char* buffer) {
    constexpr uint32_t BufferSize = 260;
    if (!directory || !buffer) {
        errno = EINVAL;
        kosLogError("GetTempFileName");
        return 0;
    }
    char pre[4] = {};
    if (prefix) std::strncpy(pre, prefix, 3);
    size_t dirLength = std::strlen(directory);
    const char* separator = dirLength && directory[dirLength - 1] == '/' ? "" : "/";
    auto form = [&](uint32_t number) {
        int n = std::snprintf(buffer, BufferSize, "%s%s%s%X.tmp", directory, separator, pre,
                              number & 0xFFFFu);
        return n > 0 && uint32_t(n) < BufferSize;
    };
    if (unique != 0) {
        if (form(unique)) return unique & 0xFFFFu;
        errno = ENAMETOOLONG;
    } else {
        uint32_t start = (kosGetTickCount() ^ uint32_t(getpid())) & 0xFFFFu;
        for (uint32_t i = 0; i < 0x10000u; ++i) {
            uint32_t number = ((start + i) & 0xFFFFu) ? (start + i) & 0xFFFFu : 1;
            if (!form(number)) {
                errno = ENAMETOOLONG;
                break;
            }
            int fd = open(buffer, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) {
                close(fd);
                return number;
            }
            if (errno != EEXIST) break;
        }
    }
    int error = errno;
    kosLogError("GetTempFileName");
    komLog("directory: %s", directory);
    buffer[0] = '\0';
    errno = error;
    return 0;
}

// ---------------------------------------------------------------------------
// Memory tests

KOS_EXTERN_C bool kosIsBadReadPtr(const void* address, size_t length) {
    if (length == 0) return false;
    if (!address) return true;
    // Reading our own memory through the kernel reports EFAULT instead of
    // faulting.
    char chunk[4096];
    const char* p = static_cast<const char*>(address);
    while (length) {
        size_t n = length < sizeof chunk ? length : sizeof chunk;
        iovec local{chunk, n};
        iovec remote{const_cast<char*>(p), n};
        ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got != ssize_t(n)) return true;
        p += n;
        length -= n;
    }
    return false;
}

KOS_EXTERN_C bool kosIsValidReadPtr(const void* address, size_t length) {
    return !kosIsBadReadPtr(address, length);
}

KOS_EXTERN_C bool kosIsBadCodePtr(const void* address) {
    if (!address) return true;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return true;
    uintptr_t target = reinterpret_cast<uintptr_t>(address);
    bool bad = true;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long low, high;
        char perms[8];
        if (std::sscanf(line, "%lx-%lx %7s", &low, &high, perms) == 3 && target >= low &&
            target < high) {
            bad = perms[2] != 'x';
            break;
        }
    }
    std::fclose(maps);
    return bad;
}

// ---------------------------------------------------------------------------
// Programs and directories

KelpTextString kosGetProgramPath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) return KelpTextString();
    return KelpTextString(path, uint32_t(n));
}

KOS_EXTERN_C uint32_t kosGetModuleFileName(void* module, char* buffer, uint32_t size) {
    KelpTextString path;
    link_map* map = nullptr;
    if (module && dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name &&
        map->l_name[0]) {
        path = map->l_name;
    } else {
        path = kosGetProgramPath();
    }
    if (!buffer || size == 0) return 0;
    if (path.length() >= size) {
        copyCut(buffer, size, path.c_string(), path.length());
        errno = ERANGE;
        return size;
    }
    return copyCut(buffer, size, path.c_string(), path.length());
}

namespace {

char executableName[256];

void storeExecutableName(const char* name) {
    size_t n = std::strcspn(name, ".");
    copyCut(executableName, sizeof executableName, name, n);
}

// The directory of the komos library, resolved once.
const char* installDirectory() {
    static const KelpTextString directory = [] {
        Dl_info info{};
        char path[PATH_MAX] = {};
        if (dladdr(reinterpret_cast<void*>(&kosGetInstallDirectory), &info) && info.dli_fname &&
            !realpath(info.dli_fname, path)) {
            copyCut(path, sizeof path, info.dli_fname, std::strlen(info.dli_fname));
        }
        cutLastComponent(path);
        return KelpTextString(path);
    }();
    return directory.c_string();
}

} // namespace

KOS_EXTERN_C void kosSetExecutableName(const char* name) {
    storeExecutableName(name ? name : "");
}

KOS_EXTERN_C const char* kosGetExecutableName() {
    if (!executableName[0]) {
        KelpTextString path = kosGetProgramPath();
        const char* slash = std::strrchr(path.c_string(), '/');
        storeExecutableName(slash ? slash + 1 : path.c_string());
    }
    return executableName;
}

KOS_EXTERN_C char* kosGetInstallDirectory(char* buffer, uint32_t size) {
    const char* directory = installDirectory();
    copyCut(buffer, size, directory, std::strlen(directory));
    return buffer;
}

KOS_EXTERN_C char* kosGetDefaultSystemDirectory(char* buffer, uint32_t size) {
    return kosGetInstallDirectory(buffer, size);
}

KOS_EXTERN_C char* kosGetHomeDirectory(char* buffer, uint32_t size) {
    char path[PATH_MAX];
    const char* directory = installDirectory();
    copyCut(path, sizeof path, directory, std::strlen(directory));
    cutLastComponent(path);
    copyCut(buffer, size, path, std::strlen(path));
    return buffer;
}

KOS_EXTERN_C uint64_t kosGetMaxPhysicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return uint64_t(pages) * uint64_t(pageSize);
}

// ---------------------------------------------------------------------------
// OS version

namespace {

struct LocalVersion {
    OSVersionInfo info{KOS_PLATFORM_NT, 0, 0, 0};
    char release[65] = {};
};

LocalVersion readLocalVersion() {
    LocalVersion v;
    utsname names;
    if (uname(&names) == 0) {
        copyCut(v.release, sizeof v.release, names.release, std::strlen(names.release));
        unsigned major = 0, minor = 0, build = 0;
        std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
        v.info.major = major;
        v.info.minor = minor;
        v.info.build = build & 0xFFFFu;
    }
    return v;
}

// Read once, on first use (possibly from another library's static
// initialiser).
const LocalVersion& localVersion() {
    static const LocalVersion version = readLocalVersion();
    return version;
}

} // namespace

KOS_EXTERN_C int kosGetVersion(OSVersionInfo* info) {
    const LocalVersion& local = localVersion();
    if (info) *info = local.info;
    return int(local.info.platform);
}

KOS_EXTERN_C int kosGetVersionRemote(OSVersionInfo* info) {
    return kosGetVersion(info);
}

void kosGetOSVersionString(KelpTextString& text) {
    const LocalVersion& local = localVersion();
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "Linux %d.%02d build %04d (%s)", int(local.info.major),
                  int(local.info.minor), int(local.info.build & 0xFFFFu), local.release);
    text = buffer;
}

KOS_EXTERN_C const char* kosGetDefaultEolRemote() {
    // Lines of this build end in a line feed; a presentation client's
    // platform would decide once the thin-client route exists.
    return "\n";
}

// ---------------------------------------------------------------------------
// Byte order and stack

KOS_EXTERN_C uint32_t koshtonl(uint32_t value) {
    return htonl(value);
}

KOS_EXTERN_C uint32_t kosntohl(uint32_t value) {
    return ntohl(value);
}

KOS_EXTERN_C size_t kosGetStackHeadroom() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    char* here = static_cast<char*>(__builtin_frame_address(0));
    return size_t(here - static_cast<char*>(base));
}
