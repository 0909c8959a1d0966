// The process framework: the skeleton of every long-running program
// (ServiceClient) and the process-wide manager behind it (ServiceManager).
//
// A program derives from ServiceClient, constructs it with a default node
// name and its ini section, hands it the command line with saveArgs and calls
// runProcess (always a console process) or runInProcessService (a daemon when
// the service manager started it, else a console process). The framework
// runs doInitLogic, doMainLogic and doTermLogic and returns the exit code.
//
// Linux layer:
// - "Started by the service manager" means the environment variable
//   KELP_SERVICE holds the service's name (the unit file sets it). Otherwise
//   the dispatcher fails with 1063 and the console path is taken.
// - Service mode reports its state through the readiness datagrams of
//   NOTIFY_SOCKET when present (READY=1, STOPPING=1, STATUS=, EXIT_STATUS=).
//   Control requests arrive on a signal thread: SIGTERM and SIGINT stop
//   (code 1), SIGHUP refreshes (6), SIGUSR1 and SIGUSR2 turn tracing on (251)
//   and off (250). Every other control code reaches a running service through
//   controlService: a 4-byte little-endian datagram on the AF_UNIX socket
//   "<dir>/kelp-<name>/control", where <dir> is $KELP_RUNTIME_DIR or "/run".
//   The service owns that directory (mode 0700, refused otherwise) and accepts
//   a request only from its own user or root (SO_PASSCRED).
// - Console mode: SIGINT (Ctrl+C), SIGHUP (terminal closed) and SIGTERM stop
//   the program (action 1).
// - The manager takes KELP_SERVICE and NOTIFY_SOCKET out of the environment
//   when it is made, so that the programs the service starts do not take
//   themselves for it.
// - The framework blocks those signals in the thread that first creates the
//   manager; a program creates its ServiceClient before it starts threads of
//   its own, so that no other thread takes them.
// - Services are systemd units. The unit directory is $KELP_UNIT_DIR (default
//   "/etc/systemd/system"), the control program $KELP_SYSTEMCTL (default
//   "/bin/systemctl"), started with posix_spawn and an argument vector.
//   An installed service runs as the user named by [KelpService] ServiceUser
//   (default "kelp"); a user that does not exist or has uid 0 is refused.
// - Event-log lines go to syslog (ident = the source name) and to the
//   "SvcMgr" log.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "kos_export.h"
#include "synch.h"
#include "xheap.h"

class Thread;
class KomLog;
class ServiceManager;
struct ServiceStatusChannel;
struct ServiceControlThreads;

// The service control manager's state numbers.
enum ServiceState_Enum : uint32_t {
    ServiceStopped = 1,
    ServiceStartPending = 2,
    ServiceStopPending = 3,
    ServiceRunning = 4,
};

// OS error numbers the service operations return, as the callers know them.
enum : int {
    KOS_SVC_INVALID_PARAMETER = 87,
    KOS_SVC_NOT_IMPLEMENTED = 120,
    KOS_SVC_DOES_NOT_EXIST = 1060,
    KOS_SVC_NOT_ACTIVE = 1062,
    KOS_SVC_NO_CONTROLLER = 1063,
    KOS_SVC_EXISTS = 1073,
};

// Base of the program classes. Owns its three names; the argument vector
// given to saveArgs is not copied and must outlive the client. The client
// must stay alive until runProcess or runInProcessService has returned.
class KOS_EXPORT ServiceClient {
public:
    // Which phase failed: reported as the exit code's stage.
    enum FailedStage : uint32_t { FailedNone = 0, FailedInit = 1, FailedMain = 2, FailedTerm = 3 };

    ServiceClient(const char* defaultNodeName, const char* iniSection);
    virtual ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    virtual void parseArgs(int argc, char** argv);
    virtual int doInitLogic();
    virtual int doMainLogic() = 0;
    virtual int doTermLogic(int result);
    // Runs on the control thread, concurrently with doMainLogic, which is
    // expected to watch for it. shutdown: the system is shutting down.
    virtual int doStop(bool shutdown) = 0;
    virtual int doStart();
    virtual int doContinue();
    virtual int doPause();
    virtual int doRefresh();
    virtual int doStatus();
    virtual int doTrace(bool on);
    virtual int doUserDefined(int code);

    void saveArgs(int argc, char** argv);
    // The wide-character form is not available on this platform (assertion).
    void saveArgs(int argc, char16_t** argv);
    int runProcess(void* instance);
    int runInProcessService(void* instance);

    ServiceState_Enum getStatus();
    Thread* getClientThread() const { return clientThread_; }
    bool isValid() const { return self_ == this; }
    // The names stay valid until the next setServiceName and friends.
    const char* getServiceName() const { return serviceName_; }
    const char* getServiceDisplayName() const { return displayName_; }
    const char* getServiceDescription() const { return description_; }
    int getExitCode() const { return exitCode_; }
    uint32_t getFailedStage() const { return failedStage_; }

    void logError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void setServiceName(const char* name, const char* description, const char* displayName);
    void setServiceDescription(const char* description);
    void setServiceDisplayName(const char* displayName);
    void setServiceNameViaINIFile(const char* section, const char* defaultNodeName);

    // systemd supervises the process: no pid files, no forking.
    void createPidFile(bool) {}
    void removePidFile() {}
    static void daemon(bool);

protected:
    ServiceClient();
    void commonInit(const char* defaultNodeName, const char* iniSection);
    void configureViaINIFile(const char* section, const char* defaultNodeName);
    bool updateStatus(ServiceState_Enum state, uint32_t waitHint);
    int controlHandler(int action, int subAction);
    void lock() { lock_.acquire(); }
    void unlock() { lock_.relinquish(); }

private:
    friend class ServiceManager;
    void replaceText(char*& field, const char* text);

    char* serviceName_ = nullptr;
    char* displayName_ = nullptr;
    char* description_ = nullptr;
    int argc_ = 0;
    char** argv_ = nullptr;
    char* extraText_ = nullptr; // only cleared and freed
    Thread* clientThread_ = nullptr;
    ThreadMutex__ lock_{"ServiceClient"};
    bool serviceAllowed_ = true;
    uint16_t reserved_[4] = {};
    ServiceState_Enum status_ = ServiceStopped;
    uint32_t failedStage_ = FailedNone;
    int32_t exitCode_ = 0;
    uint32_t checkpoint_ = 0;
    ServiceManager* manager_ = nullptr;
    const ServiceClient* self_ = nullptr;
};

// The process-wide singleton: holds the one attached client, runs the
// dispatcher, receives control requests, writes the framework's messages and
// installs, removes, starts, stops and queries services by name. Service
// operations return 0 or an OS error number; a named remote machine is not
// supported (120).
class KOS_EXPORT ServiceManager {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    // Service control codes.
    enum : uint32_t {
        ControlStop = 1,
        ControlPause = 2,
        ControlContinue = 3,
        ControlInterrogate = 4,
        ControlShutdown = 5,
        ControlParamChange = 6,
        ControlUserFirst = 128,
        ControlUserLast = 249,
        ControlTraceOff = 250,
        ControlTraceOn = 251,
        ControlStatusLong = 252,
        ControlStatusShort = 253,
        ControlStopCancel = 254,
        ControlStart = 255,
    };
    // Actions handed to ServiceClient::controlHandler.
    enum : int {
        ActionStop = 1,
        ActionPause = 2,
        ActionContinue = 3,
        ActionStatus = 4,
        ActionShutdown = 5,
        ActionRefresh = 6,
        ActionUserDefined = 0x10001,
        ActionStart = 0x10002,
        ActionStopCancel = 0x10003,
        ActionStatusShort = 0x10004,
        ActionStatusLong = 0x10005,
        ActionTraceOn = 0x10006,
        ActionTraceOff = 0x10007,
    };
    // Console events.
    enum : uint32_t {
        ConsoleCtrlC = 0,
        ConsoleBreak = 1,
        ConsoleClose = 2,
        ConsoleLogoff = 5,
        ConsoleShutdown = 6,
    };
    // Event types of logEvent.
    enum : int { EventError = 1, EventWarning = 2, EventInformation = 3 };

    virtual ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // The singleton, made at the first call; the calling thread must be
    // known to the thread manager.
    static ServiceManager* instance();
    // The singleton when it exists, without making it.
    static ServiceManager* existingInstance();
    static ServiceManager* attach(ServiceClient* client);
    bool detach(ServiceClient* client);
    ServiceClient* findClient(const char* serviceName);
    ServiceClient* findClientByThread();
    int runInProcessService(ServiceClient* client, void* instance);

    void logEvent(int type, const char* source, const char* format, va_list args);
    void logError(const char* source, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    void logWarning(const char* source, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    void logMessage(const char* source, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // The status channel while running as a service, else null.
    const ServiceStatusChannel* geCtrlHandler() const { return statusHandle_; }
    bool isOperatingSystemShutingdown() const { return osShutdown_.load(); }
    void operatingSystemShutdownInitiated() { osShutdown_.store(true); }
    bool isValid() const { return self_ == this; }

    int isInstalled(const char* name, const char* machine);
    int createService(const char* name, const char* displayName, const char* description,
                      const char* program, const char* arguments, const char* machine);
    int removeService(const char* name, const char* machine);
    int isRunning(const char* name, const char* machine);
    int startService(const char* name, const char* machine);
    int stopService(const char* name, const char* machine);

    // Callbacks of the dispatcher and the signal thread.
    static void winServiceMain(int argc, char** argv);
    static void winControlHandler(uint32_t code);
    static void winConsoleMain(ServiceManager* manager);
    static bool winConsoleHandler(uint32_t event);

protected:
    int controlService(const char* name, uint32_t code, const char* machine);
    int serviceDispatch(ServiceClient* client, int action, int subAction);
    void winCurrentDirectory(ServiceClient* client);

private:
    friend class ServiceClient;
    ServiceManager();
    // Runs the phases as a daemon; 0, or why the process is no daemon.
    int runDispatcher();
    // Starts the signal thread (and in service mode the control socket).
    int registerControlHandler(bool service);
    void unregisterControlHandler();
    void openControlSocket();
    bool reportStatus(ServiceClient* client, ServiceState_Enum state, uint32_t waitHint);
    static uint32_t signalThreadMain(void* manager);
    static uint32_t controlThreadMain(void* manager);

    ServiceClient* client_ = nullptr;
    Thread* creatingThread_ = nullptr;
    ThreadMutex__ lock_{"ServiceManager"};
    pthread_key_t tlsSlot_ = 0;
    void* instance_ = nullptr;
    int argc_ = 0;
    char** argv_ = nullptr;
    bool underServiceControl_ = true;
    bool markServices_ = true;
    int notSupported_ = 0;
    std::atomic<bool> osShutdown_{false};
    ServiceStatusChannel* statusHandle_ = nullptr;
    bool eventSourceRegistered_ = false;
    char* eventSourceName_ = nullptr; // syslog keeps the pointer
    KomLog* log_ = nullptr;
    char* serviceNameFromEnv_ = nullptr; // KELP_SERVICE at construction
    char* notifySocket_ = nullptr;       // NOTIFY_SOCKET at construction
    ServiceControlThreads* control_ = nullptr;
    int dispatchError_ = 0;
    const ServiceManager* self_ = nullptr;
};

// Whether the program runs as a service: [section] RunAsService, the
// section chosen by the executable name when none is given.
KOS_EXPORT bool isRunAsService(const char* section);
// Whether an OS-initiated end of the session may proceed.
KOS_EXPORT bool kosOSInitiatedShutdown();
KOS_EXPORT bool kosIsOSShutingdown();
