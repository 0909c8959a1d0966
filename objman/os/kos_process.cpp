// Starting programs, process dumps as core files, and the registers of a
// saved processor context.
#include "kos_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fault_internal.h"
#include "file_services.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_services.h"
#include "thread_manager.h"

extern char** environ;

// ---------------------------------------------------------------------------
// Shared helpers

namespace kos_fault {

KelpTextString resolveDirectory(const char* value, bool create) {
    KelpTextString path(value ? value : "");
    if (!kosIsAbsolutePath(path.c_string())) {
        KelpTextString program = kosGetProgramPath();
        const char* text = program.c_string();
        const char* last = std::strrchr(text, '/');
        // The program's folder without its final separator, then up one.
        std::string folder(text, last ? size_t(last - text) : 0);
        size_t parent = folder.find_last_of('/');
        KelpTextString full(folder.substr(0, parent == std::string::npos ? 0 : parent + 1).c_str());
        full += path;
        path = full;
    }
    kosNormaliseDirectory(path);
    if (create && path.length() && kosCreateDirectory(path.c_string()) != 0)
        return KelpTextString();
    return path;
}

KelpTextString corePattern() {
    char text[256] = {};
    int fd = open("/proc/sys/kernel/core_pattern", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return KelpTextString();
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return KelpTextString();
    text[n] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
    return KelpTextString(text);
}

} // namespace kos_fault

KOS_EXTERN_C uint32_t kosGetProcessId() {
    return uint32_t(getpid());
}

KOS_EXTERN_C bool kosMakeDaemon(bool) {
    return false;
}

// ---------------------------------------------------------------------------
// Starting programs

namespace {

// Programs started without waiting: reaped by later calls, so that they do
// not stay zombies for the life of the process.
std::mutex& unwaitedLock() {
    static std::mutex lock;
    return lock;
}
std::vector<pid_t>& unwaited() {
    static std::vector<pid_t> pids;
    return pids;
}

void reapFinished() {
    std::lock_guard<std::mutex> hold(unwaitedLock());
    std::vector<pid_t>& pids = unwaited();
    for (size_t i = 0; i < pids.size();) {
        int status;
        pid_t done = waitpid(pids[i], &status, WNOHANG);
        if (done == pids[i] || (done < 0 && errno == ECHILD)) {
            pids[i] = pids.back();
            pids.pop_back();
        } else {
            ++i;
        }
    }
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

// Starts the program; 0 and its id, or the OS error.
int spawn(const char* workingDirectory, const char* const* argv, pid_t& pid) {
    std::string path(argv[0]);
    for (char& c : path)
        if (c == '\\') c = '/';
    bool search = path.find('/') == std::string::npos;
    std::string directory(workingDirectory ? workingDirectory : "");
    for (char& c : directory)
        if (c == '\\') c = '/';
    // A relative program path names a file from the caller's current
    // directory, also when the program runs in another one.
    if (!search && path[0] != '/' && !directory.empty()) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return errno;
        path = std::string(cwd) + "/" + path;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc) return rc;
    rc = posix_spawnattr_init(&attributes);
    if (rc) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    if (!directory.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // No descriptor but the standard ones passes to the program.
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!rc) rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attributes, &all);
    if (!rc) rc = posix_spawnattr_setpgroup(&attributes, 0);
    if (!rc)
        rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF);
    if (!rc) {
        char* const* args = const_cast<char* const*>(argv);
        rc = search ? posix_spawnp(&pid, path.c_str(), &actions, &attributes, args, environ)
                    : posix_spawn(&pid, path.c_str(), &actions, &attributes, args, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

} // namespace

KOS_EXTERN_C bool kosCreateProcess(const char* workingDirectory, const char* program,
                                   const char* const* argv, bool wait, int& exitCode, int) {
    exitCode = 0;
    reapFinished();
    if (Thread* thread = ThreadManager::currentThread()) {
        size_t free = thread->getStackEstimatedBytesFree(nullptr);
        if (free < 8192)
            komLog("<THRD> \"%s\" Create Process, command \"%s\", warning low free stack space "
                   "(%ld)",
                   thread->getThreadName(), program ? program : "", long(free));
    }
    // The words as one line, for messages only.
    KelpTextString commandLine;
    for (const char* const* word = argv; word && *word; ++word) {
        if (word != argv) commandLine += ' ';
        commandLine += *word;
    }

    pid_t pid = -1;
    int error = (!argv || !argv[0] || !argv[0][0]) ? EINVAL : spawn(workingDirectory, argv, pid);
    if (error) {
        komLog("Create Process \"%s\" failed, lastError=%d", commandLine.c_string(), error);
        exitCode = error;
        kosSetLastError(error);
        return false;
    }
    if (!wait) {
        std::lock_guard<std::mutex> hold(unwaitedLock());
        unwaited().push_back(pid);
        return true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            exitCode = errno;
            return true;
        }
    }
    exitCode = exitCodeOf(status);
    return true;
}

// ---------------------------------------------------------------------------
// Process dumps

namespace {

constexpr const char* DumpDescriptions[] = {
    "Stacks and O/S handles",
    "Stacks, Data Segs and O/S handles",
    "Process memory and O/S handles",
};
// The kernel's core dump filter bits: 0x1 private anonymous, 0x2 shared
// anonymous, 0x4 private file-backed, 0x10 ELF headers, 0x20 private huge
// pages.
constexpr const char* DumpFilters[] = {"0x11", "0x33", "0x37"};

std::mutex& dumpLock() {
    static std::mutex lock;
    return lock;
}

// The copy's part: only system calls, it is a fork of a threaded process.
[[noreturn]] void dumpCopy(const char* folder, const char* filter) {
    if (chdir(folder) != 0) _exit(126);
    rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_CORE, &limit);
    }
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    int fd = open("/proc/self/coredump_filter", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t written = write(fd, filter, std::strlen(filter));
        (void)written;
        close(fd);
    }
    // The kernel's form of sigaction: handler, flags, restorer, mask.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action = {SIG_DFL, 0, nullptr, 0};
    syscall(SYS_rt_sigaction, SIGABRT, &action, nullptr, sizeof action.mask);
    unsigned long unblock = 1ul << (SIGABRT - 1);
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &unblock, nullptr, sizeof unblock);
    syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), SIGABRT);
    _exit(125);
}

// The first entry of the folder other than "." and "..", or empty.
std::string firstEntry(const std::string& folder) {
    std::string found;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

} // namespace

KOS_EXTERN_C bool kosIsProcessDumpAvailable() {
    rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0) return false;
    return kos_fault::corePattern().length() > 0;
}

KOS_EXTERN_C bool kosWinProcessDump(ProcessDumpType type, const KosExceptionPointers* exception) {
    std::lock_guard<std::mutex> hold(dumpLock());
    komLog(">>> Process Dump requested <<<");
    if (!kosIsProcessDumpAvailable()) {
        komLog("*** Process Dump not possible ***");
        return false;
    }
    if (exception && kosIsBadReadPtr(exception, 8))
        komLog("Process Dump invoked with bad exception info - exception info ignored");
    if (uint32_t(type) > ProcessDumpFullMemory) type = ProcessDumpFullMemory;

    char setting[PATH_MAX];
    getIniStringParam("FaultHandling", "ProcessDumpDirectory", "ProcessDumps", setting,
                      sizeof setting);
    std::string folder = kos_fault::resolveDirectory(setting, true).c_string();
    KelpTextString program = kosGetProgramPath();
    std::string name = program.c_string();
    name = name.substr(name.find_last_of('/') + 1);
    name = name.substr(0, name.find_last_of('.') == std::string::npos ? name.size()
                                                                      : name.find_last_of('.'));
    char stamp[64];
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "_%Y%m%d_%H%M%S", &local);
    char pid[16];
    std::snprintf(pid, sizeof pid, "_%x", unsigned(getpid()));
    std::string target = folder + name + pid + stamp + ".dmp";

    // The copy dumps into a private folder of its own, whatever file name
    // the kernel's pattern gives; the core is then renamed.
    std::string staging = (folder.empty() ? std::string("./") : folder) + ".dump-XXXXXX";
    if (!mkdtemp(staging.data())) {
        kosLogError("Process Dump [CreateFile]");
        return false;
    }
    komLog(">>> Dumping %s ....", DumpDescriptions[type]);
    pid_t copy = fork();
    if (copy == 0) dumpCopy(staging.c_str(), DumpFilters[type]);
    bool written = false;
    if (copy < 0) {
        kosLogError("Process Dump [fork]");
    } else {
        int status = 0;
        pid_t done;
        while ((done = waitpid(copy, &status, 0)) < 0 && errno == EINTR) {
        }
        std::string core = firstEntry(staging);
        if (!core.empty()) {
            if (rename((staging + "/" + core).c_str(), target.c_str()) == 0) {
                komLog(">>> Process Dump complete, dump file: %s <<<", target.c_str());
                written = true;
            } else {
                kosLogError("Process Dump [rename]");
                unlink((staging + "/" + core).c_str());
            }
        } else if (done == copy && WIFSIGNALED(status) && WCOREDUMP(status)) {
            // An absolute pattern or a collecting program took the core.
            komLog(">>> Process Dump complete, dump file: %s <<<",
                   kos_fault::corePattern().c_string());
            written = true;
        } else {
            komLog("Process Dump [core dump] error - no core was written (status 0x%x)",
                   unsigned(status));
        }
    }
    rmdir(staging.c_str());
    if (!written) komLog("*** Process Dump aborted ***");
    return written;
}

KOS_EXTERN_C bool kosProcessDump(ProcessDumpType type) {
    return kosWinProcessDump(type, nullptr);
}

// ---------------------------------------------------------------------------
// Registers of a saved context

namespace {

// The names of numbers 0-15, then of 100-129.
constexpr const char* RegisterNames[] = {
    "gs", "fs",  "es",  "ds", "edi", "esi", "ebx", "edx", "ecx", "eax", "ebp",  "eip",
    "cs", "efl", "esp", "ss", "di",  "si",  "bx",  "dx",  "cx",  "ax",  "bp",   "ip",
    "fl", "sp",  "bl",  "dl", "cl",  "al",  "bh",  "dh",  "ch",  "ah",  "iopl", "of",
    "df", "if",  "tf",  "sf", "zf",  "af",  "pf",  "cf",  "vip", "vif"};
static_assert(sizeof RegisterNames / sizeof RegisterNames[0] == 46, "46 register names");

uint64_t greg(const ucontext_t* context, int index) {
    return uint64_t(context->uc_mcontext.gregs[index]);
}

// The segment selectors the kernel saves: cs, gs, fs, ss in one word.
uint64_t selector(const ucontext_t* context, int shift) {
    return (greg(context, REG_CSGSFS) >> shift) & 0xFFFF;
}

} // namespace

KOS_EXTERN_C int getContextRegisterNumber(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < 46; ++i)
        if (std::strcmp(name, RegisterNames[i]) == 0) return i < 16 ? i : 100 + (i - 16);
    return -1;
}

uint64_t getContextRegisterValue(const ucontext_t* context, int number) {
    if (!context) return 0;
    switch (number) {
    case 0:
        return selector(context, 16); // gs
    case 1:
        return selector(context, 32); // fs
    case 2:                           // es and ds are not saved
    case 3:
        return 0;
    case 4:
        return greg(context, REG_RDI);
    case 5:
        return greg(context, REG_RSI);
    case 6:
        return greg(context, REG_RBX);
    case 7:
        return greg(context, REG_RDX);
    case 8:
        return greg(context, REG_RCX);
    case 9:
        return greg(context, REG_RAX);
    case 10:
        return greg(context, REG_RBP);
    case 11:
        return greg(context, REG_RIP);
    case 12:
        return selector(context, 0); // cs
    case 13:
        return greg(context, REG_EFL);
    case 14:
        return greg(context, REG_RSP);
    case 15:
        return selector(context, 48); // ss
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
        return 0; // debug registers are not part of a user context
    case 42: {
        const void* slot = reinterpret_cast<const void*>(greg(context, REG_RBP) + 8);
        uint64_t value = 0;
        if (!kosIsBadReadPtr(slot, sizeof value)) std::memcpy(&value, slot, sizeof value);
        return value;
    }
    case 100:
        return greg(context, REG_RDI) & 0xFFFF;
    case 101:
        return greg(context, REG_RSI) & 0xFFFF;
    default:
        return 0;
    }
}

uint64_t getContextRegisterField(const ucontext_t* context, int number) {
    if (number < 100) return getContextRegisterValue(context, number);
    if (!context) return 0;
    // 100-109: low words of edi, esi, ebx, edx, ecx, eax, ebp, eip, eflags, esp.
    static const int words[] = {4, 5, 6, 7, 8, 9, 10, 11, 13, 14};
    // The byte registers' bases: ebx, edx, ecx, eax.
    static const int bytes[] = {6, 7, 8, 9};
    // 119-127: of, df, if, tf, sf, zf, af, pf, cf.
    static const int flags[] = {11, 10, 9, 8, 7, 6, 4, 2, 0};
    if (number <= 109) return getContextRegisterValue(context, words[number - 100]) & 0xFFFF;
    if (number <= 113) return getContextRegisterValue(context, bytes[number - 110]) & 0xFF;
    if (number <= 117) return (getContextRegisterValue(context, bytes[number - 114]) >> 8) & 0xFF;
    uint64_t eflags = greg(context, REG_EFL);
    if (number == 118) return (eflags >> 12) & 0x3;
    if (number <= 127) return (eflags >> flags[number - 119]) & 0x1;
    if (number == 128) return (eflags >> 20) & 0x1;
    if (number == 129) return (eflags >> 19) & 0x1;
    return 0;
}
