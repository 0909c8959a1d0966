// The daemon's channels: readiness datagrams to the service manager
// (NOTIFY_SOCKET), control requests as signals (signal thread) and as
// datagrams on the service's own control socket (control thread).
//
// Control socket: "<$KELP_RUNTIME_DIR or /run>/kelp-<name>/control", an
// AF_UNIX datagram socket in a directory that the service's user owns with
// mode 0700. A request is one datagram of 4 bytes, the control code in
// little-endian order. The receiver takes it only with the sender's
// credentials (SO_PASSCRED) showing the service's own user or root.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kom_log.h"
#include "service_client.h"
#include "service_internal.h"
#include "thread_manager.h"

namespace kos_service {

bool validServiceName(const char* name) {
    if (!name || !*name || *name == '-' || *name == '.') return false;
    size_t length = 0;
    for (const char* p = name; *p; ++p, ++length) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return length <= 200;
}

void frameworkSignals(sigset_t& set, bool service) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (service) {
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
    }
}

void blockFrameworkSignals(bool service) {
    sigset_t set;
    frameworkSignals(set, service);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// Fills a socket address from "/path" or "@abstract"; false when it does
// not fit.
bool makeAddress(const std::string& text, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (text.empty() || text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    if (text[0] == '@') address.sun_path[0] = '\0';
    length = socklen_t(offsetof(sockaddr_un, sun_path) + text.size() + (text[0] == '@' ? 0 : 1));
    return true;
}

} // namespace

int openStatusChannel(const char* address, ServiceStatusChannel& channel) {
    channel.address.clear();
    channel.fd = -1;
    if (!address || !*address) return 0; // nobody listens
    if (address[0] != '/' && address[0] != '@') return EINVAL;
    sockaddr_un probe;
    socklen_t length;
    if (!makeAddress(address, probe, length)) return ENAMETOOLONG;
    channel.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (channel.fd < 0) return errno;
    channel.address = address;
    return 0;
}

void closeStatusChannel(ServiceStatusChannel& channel) {
    if (channel.fd >= 0) ::close(channel.fd);
    channel.fd = -1;
    channel.address.clear();
}

int sendStatus(const ServiceStatusChannel& channel, const char* text) {
    if (channel.address.empty()) return 0;
    sockaddr_un address;
    socklen_t length;
    if (!makeAddress(channel.address, address, length)) return ENAMETOOLONG;
    ssize_t sent;
    do {
        sent = ::sendto(channel.fd, text, std::strlen(text), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? errno : 0;
}

std::string controlDirectory(const char* name) {
    const char* base = std::getenv("KELP_RUNTIME_DIR");
    std::string directory = base && *base ? base : "/run";
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory + "/kelp-" + (name ? name : "");
}

std::string controlSocketPath(const char* name) {
    return controlDirectory(name) + "/control";
}

} // namespace kos_service

using namespace kos_service;

namespace {

uint32_t controlCodeOfSignal(int signal) {
    switch (signal) {
    case SIGHUP:
        return ServiceManager::ControlParamChange;
    case SIGUSR1:
        return ServiceManager::ControlTraceOn;
    case SIGUSR2:
        return ServiceManager::ControlTraceOff;
    default:
        return ServiceManager::ControlStop; // SIGTERM, SIGINT
    }
}

} // namespace

uint32_t ServiceManager::signalThreadMain(void* argument) {
    auto* manager = static_cast<ServiceManager*>(argument);
    ServiceControlThreads* control = manager->control_;
    sigset_t set;
    frameworkSignals(set, control->service);
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (control->stopping.load()) break;
        KosLockGuard<ThreadMutex__> guard(control->dispatchLock);
        if (control->service)
            winControlHandler(controlCodeOfSignal(signal));
        else
            winConsoleHandler(signal == SIGINT ? ConsoleCtrlC : ConsoleClose);
    }
    return 0;
}

uint32_t ServiceManager::controlThreadMain(void* argument) {
    auto* manager = static_cast<ServiceManager*>(argument);
    ServiceControlThreads* control = manager->control_;
    uid_t self = geteuid();
    for (;;) {
        pollfd fds[2] = {{control->controlSocket, POLLIN, 0}, {control->wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents || control->stopping.load()) break;
        if (!(fds[0].revents & POLLIN)) continue;

        unsigned char data[8];
        alignas(cmsghdr) char controlBuffer[CMSG_SPACE(sizeof(ucred))];
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = controlBuffer;
        message.msg_controllen = sizeof controlBuffer;
        ssize_t received =
            ::recvmsg(control->controlSocket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (received < 0) continue;
        const ucred* credentials = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
                credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        if (!credentials || (credentials->uid != self && credentials->uid != 0)) {
            manager->logWarning(manager->serviceNameFromEnv_,
                                "Control request refused: sender uid %d is not permitted",
                                credentials ? int(credentials->uid) : -1);
            continue;
        }
        if (received != 4 || (message.msg_flags & MSG_TRUNC)) {
            manager->logWarning(manager->serviceNameFromEnv_,
                                "Control request refused: malformed request of %d bytes",
                                int(received));
            continue;
        }
        uint32_t code = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                        uint32_t(data[3]) << 24;
        KosLockGuard<ThreadMutex__> guard(control->dispatchLock);
        winControlHandler(code);
    }
    return 0;
}

void ServiceManager::openControlSocket() {
    const char* name = serviceNameFromEnv_;
    ServiceControlThreads* control = control_;
    if (!validServiceName(name)) {
        logError(name, "Service control channel not available: invalid service name");
        return;
    }
    std::string directory = controlDirectory(name);
    std::string path = directory + "/control";
    int error = 0;
    struct stat st;
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errno;
    } else if (::lstat(directory.c_str(), &st) != 0) {
        error = errno;
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        // Anyone else who can reach the socket could send control requests.
        error = EPERM;
    } else if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            error = EEXIST;
        else if (::unlink(path.c_str()) != 0) // left by an earlier run
            error = errno;
    }
    sockaddr_un address;
    socklen_t length = 0;
    if (!error && !makeAddress(path, address, length)) error = ENAMETOOLONG;
    int fd = -1;
    if (!error) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            error = errno;
    }
    if (!error && ::pipe2(control->wakePipe, O_CLOEXEC) != 0) error = errno;
    if (error) {
        if (fd >= 0) ::close(fd);
        logError(name, "Service control channel %s not available, system error %d", path.c_str(),
                 error);
        return;
    }
    control->controlSocket = fd;
    control->controlPath = path;
    control->controlThread =
        ThreadManager::createThread("ServiceControl", controlThreadMain, this, true, false,
                                    ThreadPriorityDefault, ThreadStackDefault);
    if (!control->controlThread) {
        logError(name, "Service control channel %s not available, no thread", path.c_str());
        ::close(fd);
        ::unlink(path.c_str());
        control->controlSocket = -1;
        control->controlPath.clear();
    }
}

int ServiceManager::registerControlHandler(bool service) {
    if (control_) return 0;
    control_ = new ServiceControlThreads;
    control_->service = service;
    // The threads made from here on inherit the mask; only the signal
    // thread takes the signals.
    blockFrameworkSignals(service);
    control_->signalThread =
        ThreadManager::createThread("ServiceSignals", signalThreadMain, this, true, false,
                                    ThreadPriorityDefault, ThreadStackDefault);
    if (!control_->signalThread) {
        delete control_;
        control_ = nullptr;
        return EAGAIN;
    }
    if (service) openControlSocket();
    return 0;
}

void ServiceManager::unregisterControlHandler() {
    ServiceControlThreads* control = control_;
    if (!control) return;
    control->stopping.store(true);
    if (control->controlThread) {
        char wake = 1;
        while (::write(control->wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
        }
        control->controlThread->waitForEndThread(Event::Infinite);
        ::close(control->controlSocket);
        ::unlink(control->controlPath.c_str());
    }
    for (int fd : control->wakePipe)
        if (fd >= 0) ::close(fd);
    if (control->signalThread) {
        // A request arriving now finds the stopping flag and is dropped.
        pthread_kill(control->signalThread->getThreadHandle(), SIGTERM);
        control->signalThread->waitForEndThread(Event::Infinite);
    }
    control_ = nullptr;
    delete control;
}

int ServiceManager::controlService(const char* name, uint32_t code, const char* machine) {
    if (notSupported_) return notSupported_;
    if (machine && *machine) return KOS_SVC_NOT_IMPLEMENTED;
    if (!validServiceName(name)) return KOS_SVC_INVALID_PARAMETER;
    sockaddr_un address;
    socklen_t length;
    if (!makeAddress(controlSocketPath(name), address, length)) return ENAMETOOLONG;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    unsigned char data[4] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16),
                             uint8_t(code >> 24)};
    ssize_t sent;
    do {
        sent = ::sendto(fd, data, sizeof data, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                        length);
    } while (sent < 0 && errno == EINTR);
    int error = sent < 0 ? errno : 0;
    ::close(fd);
    // No socket, or nobody bound to it: the service does not run.
    if (error == ENOENT || error == ECONNREFUSED) return KOS_SVC_NOT_ACTIVE;
    return error;
}
