// The connection to the log server. The server listens on a Unix-domain
// stream socket "<pipe name>v02" in the user's private runtime directory
// ($XDG_RUNTIME_DIR, else /tmp/kelp-<uid>, mode 0700); it signals its
// readiness through the named semaphore "/PipeEvent<pipe name>v01". Only
// the local host (".") is served.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kos_config.h"
#include "kos_services.h"
#include "log_internal.h"

extern char** environ;

namespace {

constexpr const char* Caption = "KomLog Error";
constexpr unsigned StartupWaitMs = 60000;

void showError(const char* format, const char* first, int error) {
    KelpTextString text = kosGetSystemErrorText(error);
    kosMessageBoxEx(KOS_MB_OK | KOS_MB_ICONSTOP, Caption, format, first, text.c_string());
}

// A directory only this user can enter: nobody else can put a socket there
// or read one we made.
bool isPrivateDirectory(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

int socketDirectory(KelpTextString& directory) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && isPrivateDirectory(runtime)) {
        directory = runtime;
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/kelp-%u", unsigned(geteuid()));
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return errno;
    if (!isPrivateDirectory(path)) return EACCES;
    directory = path;
    return 0;
}

int openSocket(const char* path, int& fd) {
    fd = -1;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(s);
        return error;
    }
    fd = s;
    return 0;
}

// Starts the server program of the installation, detached, with this
// process's command line.
int startServer(KelpTextString& program) {
    char install[1024];
    install[0] = '\0';
    kosGetInstallDirectory(install, sizeof install);
    program = install;
    program += "/komdisp";
    int argc = kosGetArgc();
    const char** argv = static_cast<const char**>(kosHeap().alloc((argc + 2) * sizeof(char*)));
    if (!argv) return ENOMEM;
    int n = 0;
    for (int i = 0; i < argc; ++i)
        argv[n++] = kosGetArgv(i);
    if (n == 0) argv[n++] = program.c_string();
    argv[n] = nullptr;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid;
    int rc =
        posix_spawn(&pid, program.c_string(), nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    kosHeap().free(argv);
    return rc;
}

int waitForSemaphore(sem_t* semaphore) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += StartupWaitMs / 1000;
    while (sem_timedwait(semaphore, &deadline) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

} // namespace

bool KomLogServerPipe::connect(const char* host, const char* pipeName) {
    close();
    const char* name = pipeName && *pipeName ? pipeName : "KomLogServer";
    char display[300];
    int length = std::snprintf(display, sizeof display, "\\\\%s\\PIPE\\%sv02", host, name);
    if (length > 254) {
        showError("Unable to open pipe %s (%s)", display, ENAMETOOLONG);
        return false;
    }
    // The pipe name becomes a file name: it must not lead elsewhere.
    if (std::strcmp(host, ".") != 0 || std::strchr(name, '/') || std::strcmp(name, "..") == 0) {
        showError("Unable to open pipe %s (%s)", display,
                  std::strcmp(host, ".") != 0 ? EHOSTUNREACH : EINVAL);
        return false;
    }
    KelpTextString path;
    int error = socketDirectory(path);
    if (error) {
        showError("Unable to open pipe %s (%s)", display, error);
        return false;
    }
    path += '/';
    path += name;
    path += "v02";
    if (path.length() >= sizeof(sockaddr_un::sun_path)) {
        showError("Unable to open pipe %s (%s)", path.c_string(), ENAMETOOLONG);
        return false;
    }
    if (openSocket(path.c_string(), fd_) == 0) return true;

    char eventName[300];
    std::snprintf(eventName, sizeof eventName, "/PipeEvent%sv01", name);
    sem_t* event = sem_open(eventName, O_CREAT | O_EXCL, 0600, 0);
    if (event != SEM_FAILED) {
        KelpTextString program;
        error = startServer(program);
        if (error) {
            showError("Unable to start Log Server (%s) (%s)", program.c_string(), error);
        } else {
            error = waitForSemaphore(event);
            if (error) {
                KelpTextString text = kosGetSystemErrorText(error);
                kosMessageBoxEx(KOS_MB_OK | KOS_MB_ICONSTOP, Caption,
                                "Unable to wait for Log Server startup synchronisation event (%s)",
                                text.c_string());
            }
        }
        // A named semaphore outlives its users: remove it, so that the next
        // process does not take a failed start for one in progress.
        sem_close(event);
        sem_unlink(eventName);
        if (error) return false;
    } else if (errno != EEXIST) {
        // Another process already starting the server is no failure.
        showError("Unable to create Log Server startup synchronisation event %s (%s)", eventName,
                  errno);
        return false;
    }

    error = openSocket(path.c_string(), fd_);
    if (error == 0) return true;
    if (error == ENOENT || error == ECONNREFUSED)
        showError("Unable to find pipe %s: Assure Log Server (KOMDISP.EXE) is started (%s)",
                  path.c_string(), error);
    else
        showError("Unable to open pipe %s (%s)", path.c_string(), error);
    return false;
}

void KomLogServerPipe::send(const KomLogMessageHeader& header, bool fullHeader, const char* text,
                            uint32_t length) {
    if (fd_ < 0) return;
    constexpr uint32_t MaxText = KomLog::MessageBufferSize - 1;
    unsigned char record[KomLogMessageHeader::WireSize + KomLog::MessageBufferSize];
    KomLogMessageHeader sent = header;
    if (!fullHeader) sent.type = 4;
    sent.serialise(record);
    if (length > MaxText) length = MaxText;
    std::memcpy(record + KomLogMessageHeader::WireSize, text, length);
    record[KomLogMessageHeader::WireSize + length] = 0;
    size_t total = KomLogMessageHeader::WireSize + length + 1;
    size_t done = 0;
    while (done < total) {
        ssize_t n = ::send(fd_, record + done, total - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The server is gone: no further lines are sent.
            close();
            return;
        }
        done += size_t(n);
    }
}

void KomLogServerPipe::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
