// ServiceManager: the singleton behind the process framework. It runs the
// three phases of the attached client as a daemon (KELP_SERVICE set) or as a
// console process, turns control requests into client operations and writes
// the framework's messages to syslog and the "SvcMgr" log.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "file_services.h"
#include "intl_text.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_services.h"
#include "service_client.h"
#include "service_internal.h"
#include "settings_store.h"
#include "thread_manager.h"

namespace {

std::atomic<ServiceManager*> gManager{nullptr};

// Guards the creation of the singleton.
ThreadMutex__& managerLock() {
    static ThreadMutex__ lock("ServiceManagerLock");
    return lock;
}
// Made while the library loads, as the process-wide lock should be.
[[maybe_unused]] const bool gManagerLockMade = (managerLock(), true);

void destroyManager() {
    ServiceManager* manager = gManager.exchange(nullptr);
    delete manager;
}


// The event-log text is cut at this size.
constexpr size_t EventTextSize = 8192;

} // namespace

namespace kos_service {

KelpTextString parametersKey(const char* name) {
    KelpTextString key("SYSTEM\\CurrentControlSet\\Services\\");
    key += name ? name : "";
    key += "\\Parameters";
    return key;
}

KelpTextString eventLogKey(const char* name) {
    KelpTextString key("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\");
    key += name ? name : "";
    return key;
}

} // namespace kos_service

using namespace kos_service;

ServiceManager::ServiceManager() {
    creatingThread_ = ThreadManager::currentThread();
    KOS_ASSERT_AT(creatingThread_ != nullptr, "m_pThread != (Thread *)NULL", __FILE__);
    pthread_key_create(&tlsSlot_, nullptr);
    OSVersionInfo version;
    int platform = kosGetVersion(&version);
    notSupported_ = platform == KOS_PLATFORM_NT ? 0 : KOS_SVC_NOT_IMPLEMENTED;

    // Take the service manager's variables and hide them from the programs
    // this process starts, which must not take themselves for the service.
    const char* service = std::getenv("KELP_SERVICE");
    if (service && *service) serviceNameFromEnv_ = copyText(service);
    const char* notify = std::getenv("NOTIFY_SOCKET");
    if (notify && *notify) notifySocket_ = copyText(notify);
    unsetenv("KELP_SERVICE");
    unsetenv("NOTIFY_SOCKET");
    blockFrameworkSignals(serviceNameFromEnv_ != nullptr);
    self_ = this;
}

ServiceManager::~ServiceManager() {
    self_ = nullptr;
    pthread_key_delete(tlsSlot_);
    if (eventSourceRegistered_) closelog();
    eventSourceRegistered_ = false;
    if (log_) {
        log_->~KomLog();
        kosHeap().free(log_);
        log_ = nullptr;
    }
    freeText(eventSourceName_);
    freeText(serviceNameFromEnv_);
    freeText(notifySocket_);
}

ServiceManager* ServiceManager::instance() {
    ServiceManager* manager = gManager.load(std::memory_order_acquire);
    if (manager) return manager;
    KosLockGuard<ThreadMutex__> guard(managerLock());
    manager = gManager.load(std::memory_order_acquire);
    if (!manager) {
        manager = new ServiceManager();
        gManager.store(manager, std::memory_order_release);
        std::atexit(destroyManager);
    }
    return manager;
}

ServiceManager* ServiceManager::existingInstance() {
    return gManager.load(std::memory_order_acquire);
}

ServiceManager* ServiceManager::attach(ServiceClient* client) {
    if (!client) return nullptr;
    ServiceManager* manager = instance();
    KosLockGuard<ThreadMutex__> guard(manager->lock_);
    if (manager->client_ && manager->client_ != client) return nullptr;
    manager->client_ = client;
    pthread_setspecific(manager->tlsSlot_, client);
    return manager;
}

bool ServiceManager::detach(ServiceClient* client) {
    KosLockGuard<ThreadMutex__> guard(lock_);
    if (pthread_getspecific(tlsSlot_) == client) pthread_setspecific(tlsSlot_, nullptr);
    if (!client || client_ != client) return false;
    client_ = nullptr;
    return true;
}

ServiceClient* ServiceManager::findClient(const char* serviceName) {
    KOS_ASSERT(serviceName == nullptr);
    KosLockGuard<ThreadMutex__> guard(lock_);
    return client_;
}

ServiceClient* ServiceManager::findClientByThread() {
    return static_cast<ServiceClient*>(pthread_getspecific(tlsSlot_));
}

int ServiceManager::runInProcessService(ServiceClient* client, void* instance) {
    ServiceManager* attached = attach(client);
    KOS_ASSERT_AT(attached != nullptr, "0", __FILE__);
    instance_ = instance;

    bool ran = false;
    bool tried = false;
    int error = 0;
    if (client->serviceAllowed_) {
        kosSetLastError(0);
        tried = true;
        error = runDispatcher();
        ran = error == 0;
    }
    if (!ran && (!tried || error == KOS_SVC_NO_CONTROLLER || error == KOS_SVC_NOT_IMPLEMENTED)) {
        winConsoleMain(this);
        ran = true;
    }
    // The client is detached either way, so that it can be attached again.
    detach(client);
    if (ran) return client->exitCode_;
    logError(client->serviceName_,
             "ServiceManager::runInProcessService() failed to run, system error %d", error);
    return -1;
}

int ServiceManager::runDispatcher() {
    if (notSupported_) return notSupported_;
    if (!serviceNameFromEnv_) return KOS_SVC_NO_CONTROLLER;
    ServiceStatusChannel* channel = new ServiceStatusChannel;
    int error = openStatusChannel(notifySocket_, *channel);
    if (error) {
        delete channel;
        return error;
    }
    statusHandle_ = channel;
    dispatchError_ = 0;
    char* argv[2] = {serviceNameFromEnv_, nullptr};
    winServiceMain(1, argv);
    unregisterControlHandler();
    statusHandle_ = nullptr;
    closeStatusChannel(*channel);
    delete channel;
    return dispatchError_;
}

void ServiceManager::winConsoleMain(ServiceManager* manager) {
    manager->underServiceControl_ = false;
    int error = manager->registerControlHandler(false);
    if (error) komLog("ServiceManager: no console control handler, system error %d", error);
    winServiceMain(manager->argc_, manager->argv_);
    manager->unregisterControlHandler();
}

void ServiceManager::winServiceMain(int argc, char** argv) {
    ServiceManager* manager = instance();
    ServiceClient* client = manager->findClientByThread();
    if (!client) client = manager->findClient(nullptr);
    KOS_ASSERT_AT(client != nullptr, "pClient != 0", __FILE__);

    if (manager->underServiceControl_) {
        int error = manager->registerControlHandler(true);
        if (error) {
            manager->logError(client->serviceName_,
                              "Call to RegisterServiceCtrlHandler() FAILED, system error %d",
                              error);
            manager->dispatchError_ = error;
            return;
        }
        manager->winCurrentDirectory(client);
    }

    client->checkpoint_ = 0;
    if (argc != 0) {
        client->updateStatus(ServiceStartPending, 1);
        client->parseArgs(argc, argv);
    }
    ++client->checkpoint_;
    client->updateStatus(ServiceStartPending, 15);
    int init = client->doInitLogic();
    if (init != 0) {
        client->failedStage_ = ServiceClient::FailedInit;
        client->exitCode_ = init;
        client->logError("Service initialize logic returned %d", init);
    } else {
        client->updateStatus(ServiceRunning, 0);
        int main = client->doMainLogic();
        if (main != 0) {
            client->failedStage_ = ServiceClient::FailedMain;
            client->exitCode_ = main;
            client->logWarning("Main service logic returned %d", main);
        }
        client->updateStatus(ServiceStopPending, 10);
        int term = client->doTermLogic(main);
        if (term != 0 && term != main) {
            client->failedStage_ = ServiceClient::FailedTerm;
            client->exitCode_ = term;
            client->logWarning("Service finialize logic returned %d", term);
        }
    }
    client->updateStatus(ServiceStopped, 0);
}

void ServiceManager::winControlHandler(uint32_t code) {
    int action = 0;
    int subAction = 0;
    switch (code) {
    case ControlStop:
        action = ActionStop;
        break;
    case ControlPause:
        action = ActionPause;
        break;
    case ControlContinue:
        action = ActionContinue;
        break;
    case ControlInterrogate:
        action = ActionStatus;
        break;
    case ControlShutdown:
        action = ActionShutdown;
        break;
    case ControlParamChange:
        action = ActionRefresh;
        break;
    case ControlTraceOff:
        action = ActionTraceOff;
        break;
    case ControlTraceOn:
        action = ActionTraceOn;
        break;
    case ControlStatusLong:
        action = ActionStatusLong;
        break;
    case ControlStatusShort:
        action = ActionStatusShort;
        break;
    case ControlStopCancel:
        action = ActionStopCancel;
        break;
    case ControlStart:
        action = ActionStart;
        break;
    default:
        if (code >= ControlUserFirst && code <= ControlUserLast) {
            action = ActionUserDefined;
            subAction = int(code - ControlUserFirst);
        }
        break;
    }
    if (action == 0) return;
    ServiceManager* manager = existingInstance();
    KOS_ASSERT_AT(manager != nullptr, "pSelf != 0", __FILE__);
    ServiceClient* client = manager->findClientByThread();
    if (!client) client = manager->findClient(nullptr);
    manager->serviceDispatch(client, action, subAction);
}

bool ServiceManager::winConsoleHandler(uint32_t event) {
    int action;
    switch (event) {
    case ConsoleCtrlC:
    case ConsoleClose:
        action = ActionStop;
        break;
    case ConsoleShutdown:
        action = ActionShutdown;
        break;
    default:
        return false; // Ctrl+Break, log-off: the next handler's
    }
    ServiceManager* manager = existingInstance();
    KOS_ASSERT_AT(manager != nullptr, "pSelf != 0", __FILE__);
    manager->serviceDispatch(manager->findClient(nullptr), action, 0);
    return true;
}

int ServiceManager::serviceDispatch(ServiceClient* client, int action, int subAction) {
    KOS_ASSERT_AT(client != nullptr, "pClient != 0", __FILE__);
    return client->controlHandler(action, subAction);
}

bool ServiceManager::reportStatus(ServiceClient* client, ServiceState_Enum state,
                                  uint32_t waitHint) {
    if (!statusHandle_) return true;
    char text[512];
    switch (state) {
    case ServiceStartPending:
        std::snprintf(text, sizeof text, "STATUS=Start pending (checkpoint %u, wait hint %u ms)",
                      client->checkpoint_, waitHint);
        break;
    case ServiceRunning:
        std::snprintf(text, sizeof text, "READY=1\nSTATUS=Running");
        break;
    case ServiceStopPending:
        std::snprintf(text, sizeof text,
                      "STOPPING=1\nSTATUS=Stop pending (checkpoint %u, wait hint %u ms)",
                      client->checkpoint_, waitHint);
        break;
    default:
        std::snprintf(text, sizeof text,
                      "STATUS=Stopped (failed stage %u, exit code %d)\nEXIT_STATUS=%d",
                      client->failedStage_, client->exitCode_, client->exitCode_);
        break;
    }
    int error = sendStatus(*statusHandle_, text);
    if (error == 0) return true;
    logError(client->serviceName_, "FAILED to update state to %d, error number %d", int(state),
             error);
    return false;
}

void ServiceManager::winCurrentDirectory(ServiceClient* client) {
    const char* name = serviceNameFromEnv_ ? serviceNameFromEnv_ : client->serviceName_;
    SettingsStore store;
    KelpTextString key = parametersKey(name);
    uint32_t mark = 0;
    int markError = store.getNumber(key, MarkValue, mark);
    if (markError)
        logError(name, "Unable to read \"%s\" of service \"%s\", system error %d", MarkValue,
                 name ? name : "", markError);
    KelpTextString directory;
    int directoryError = store.getString(key, StartInDirectoryValue, directory);
    if (directoryError == 0 && directory.length() > 261) directoryError = ENAMETOOLONG;
    if (directoryError)
        logError(name, "Unable to read \"%s\" of service \"%s\", system error %d",
                 StartInDirectoryValue, name ? name : "", directoryError);
    if (markError || directoryError) return;
    int error = kosSetCurrentDirectory(directory.c_string());
    if (error)
        logError(name, "Unable to make \"%s\" the current directory, system error %d",
                 directory.c_string(), error);
}

void ServiceManager::logEvent(int type, const char* source, const char* format, va_list args) {
    char text[EventTextSize];
    std::vsnprintf(text, sizeof text, format, args);
    KosLockGuard<ThreadMutex__> guard(lock_);
    if (!eventSourceRegistered_) {
        // syslog keeps the ident pointer: the copy lives as long as we do.
        eventSourceName_ = copyText(source && *source ? source : "kelp");
        openlog(eventSourceName_, LOG_PID, LOG_DAEMON);
        eventSourceRegistered_ = true;
    }
    int priority = type == EventError ? LOG_ERR : type == EventWarning ? LOG_WARNING : LOG_INFO;
    syslog(priority, "%s", text);
    if (!log_) {
        void* memory = kosHeap().alloc(sizeof(KomLog), false);
        if (memory) log_ = new (memory) KomLog("SvcMgr", nullptr, true, true);
    }
    if (log_) log_->log("%s", text);
}

void ServiceManager::logError(const char* source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logEvent(EventError, source, format, args);
    va_end(args);
}

void ServiceManager::logWarning(const char* source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logEvent(EventWarning, source, format, args);
    va_end(args);
}

void ServiceManager::logMessage(const char* source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logEvent(EventInformation, source, format, args);
    va_end(args);
}

// Free functions.

namespace {

struct ExecutableSection {
    const char* name;
    const char* section; // null: not a service program
    bool writeBack;
};

constexpr ExecutableSection ExecutableSections[] = {
    {"kelsrvd", "KelpServer", true},   {"kelrap", "KelpServer", true},
    {"kelserv", "KelpServer", true},   {"kelappb", "KelpAppServer", true},
    {"kelapp", "KelpAppServer", true}, {"kelclient", "NonGuiClient", true},
    {"kelppg", "Kelp", false},         {"kelp", "Kelp", false},
    {"kelloadb", nullptr, false},      {"kelload", nullptr, false},
    {"kdbutilb", nullptr, false},      {"kdbutil", nullptr, false},
    {"kelregb", nullptr, false},       {"kelreg", nullptr, false},
    {"kddlutlb", nullptr, false},      {"kddlutl", nullptr, false},
    {"kverinfo", nullptr, false},      {"kdbreorg", nullptr, false},
    {"bootstrp", nullptr, false},
};

} // namespace

bool isRunAsService(const char* section) {
    int platform = kosGetVersion(nullptr);
    switch (platform) {
    case 0:
    case 1:
    case -2:
        return false;
    case 2:
    case -4:
    case -3:
        break;
    default:
        komLog("isRunAsService: invalid platform 0x%x", unsigned(platform));
        return false;
    }

    bool writeBack = true;
    if (!section) {
        char executable[261];
        getIniFileStringParam(getIniFileName(), "KelpCommandLine", "executableName", "", false,
                              executable, sizeof executable);
        const char* base = executable;
        for (const char* p = executable; *p; ++p)
            if (*p == '/' || *p == '\\') base = p + 1;
        char stem[261];
        std::snprintf(stem, sizeof stem, "%s", base);
        if (char* point = std::strchr(stem, '.')) *point = '\0';
        const ExecutableSection* found = nullptr;
        for (const auto& entry : ExecutableSections)
            if (intlStricmpFixed(stem, entry.name) == 0) {
                found = &entry;
                break;
            }
        if (found) {
            if (!found->section) return false;
            section = found->section;
            writeBack = found->writeBack;
        } else {
            komInfo("isRunAsService: Defaulting to [KelpServer] section, unable to determine "
                    "section from command name \"%s\"",
                    executable);
            section = "KelpServer";
        }
    }
    return getIniFileBooleanParam(getIniFileName(), section, "RunAsService", false, writeBack);
}

bool kosOSInitiatedShutdown() {
    bool allowed =
        getIniFileBooleanParam(getIniFileName(), "FaultHandling", "AllowOSShutdown", true, false);
    if (allowed) {
        if (ServiceManager* manager = ServiceManager::existingInstance())
            manager->operatingSystemShutdownInitiated();
    } else {
        komLog("Windows Operating requested shutdown (via WM_QUERYENDSESSION); rejected request");
    }
    return allowed;
}

bool kosIsOSShutingdown() {
    ServiceManager* manager = ServiceManager::existingInstance();
    return manager && manager->isOperatingSystemShutingdown();
}
