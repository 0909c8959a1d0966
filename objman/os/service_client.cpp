// ServiceClient: the program side of the process framework.
#include "service_client.h"

#include <cstdio>
#include <cstring>

#include "kos_assert.h"
#include "kos_config.h"
#include "service_internal.h"
#include "thread_manager.h"

namespace {

// The three names are read with at most 256 characters each.
constexpr uint32_t NameBufferSize = 257;

} // namespace

using kos_service::copyText;
using kos_service::freeText;

ServiceClient::ServiceClient(const char* defaultNodeName, const char* iniSection) {
    commonInit(defaultNodeName, iniSection);
}

ServiceClient::ServiceClient() {
    commonInit(nullptr, nullptr);
}

ServiceClient::~ServiceClient() {
    if (ServiceManager* manager = ServiceManager::existingInstance()) manager->detach(this);
    lock();
    freeText(serviceName_);
    freeText(displayName_);
    freeText(description_);
    freeText(extraText_);
    unlock();
    self_ = nullptr;
}

void ServiceClient::commonInit(const char* defaultNodeName, const char* iniSection) {
    ThreadManager::getInstance();
    self_ = this;
    status_ = ServiceStopped;
    failedStage_ = FailedNone;
    exitCode_ = 0;
    checkpoint_ = 0;
    for (auto& value : reserved_)
        value = 0;
    serviceName_ = displayName_ = description_ = extraText_ = nullptr;
    argc_ = 0;
    argv_ = nullptr;
    serviceAllowed_ = true;
    clientThread_ = ThreadManager::currentThread();
    // Without a section the subclass names its service itself.
    if (iniSection) configureViaINIFile(iniSection, defaultNodeName);
    manager_ = ServiceManager::instance();
}

void ServiceClient::configureViaINIFile(const char* section, const char* defaultNodeName) {
    char name[NameBufferSize];
    char friendly[NameBufferSize];
    char description[NameBufferSize];
    const char* file = getIniFileName();
    getIniFileStringParam(file, section, "NodeName", defaultNodeName ? defaultNodeName : "", false,
                          name, sizeof name);
    getIniFileStringParam(file, section, "NodeNameFriendly", "", false, friendly, sizeof friendly);
    getIniFileStringParam(file, section, "NodeNameDescription", "", false, description,
                          sizeof description);
    setServiceName(name, description, friendly);
}

void ServiceClient::setServiceNameViaINIFile(const char* section, const char* defaultNodeName) {
    configureViaINIFile(section, defaultNodeName);
}

void ServiceClient::replaceText(char*& field, const char* text) {
    char* copy = copyText(text);
    if (!copy) return; // keep the old text rather than lose it
    freeText(field);
    field = copy;
}

void ServiceClient::setServiceName(const char* name, const char* description,
                                   const char* displayName) {
    lock();
    if (name && *name) replaceText(serviceName_, name);
    setServiceDescription(description);
    setServiceDisplayName(displayName);
    unlock();
}

void ServiceClient::setServiceDescription(const char* description) {
    lock();
    const char* text = description && *description ? description : serviceName_;
    if (text && *text) replaceText(description_, text);
    unlock();
}

void ServiceClient::setServiceDisplayName(const char* displayName) {
    lock();
    const char* text = displayName && *displayName ? displayName : serviceName_;
    if (text && *text) replaceText(displayName_, text);
    unlock();
}

void ServiceClient::saveArgs(int argc, char** argv) {
    argc_ = argc;
    argv_ = argv;
    parseArgs(argc, argv);
}

void ServiceClient::saveArgs(int, char16_t**) {
    KOS_ASSERT_AT(false, "0", __FILE__);
}

int ServiceClient::runProcess(void* instance) {
    serviceAllowed_ = false;
    return manager_->runInProcessService(this, instance);
}

int ServiceClient::runInProcessService(void* instance) {
    return manager_->runInProcessService(this, instance);
}

ServiceState_Enum ServiceClient::getStatus() {
    lock();
    ServiceState_Enum status = status_;
    unlock();
    return status;
}

void ServiceClient::daemon(bool) {
    // systemd starts, supervises and stops the process: nothing to detach.
}

void ServiceClient::logError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    manager_->logEvent(ServiceManager::EventError, serviceName_, format, args);
    va_end(args);
}

void ServiceClient::logWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    manager_->logEvent(ServiceManager::EventWarning, serviceName_, format, args);
    va_end(args);
}

void ServiceClient::logMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    manager_->logEvent(ServiceManager::EventInformation, serviceName_, format, args);
    va_end(args);
}

bool ServiceClient::updateStatus(ServiceState_Enum state, uint32_t waitHint) {
    lock();
    status_ = state;
    unlock();
    return manager_->reportStatus(this, state, waitHint);
}

int ServiceClient::controlHandler(int action, int subAction) {
    switch (action) {
    case ServiceManager::ActionStop:
        return doStop(false);
    case ServiceManager::ActionPause:
        return doPause();
    case ServiceManager::ActionContinue:
        return doContinue();
    case ServiceManager::ActionStatus:
        return doStatus();
    case ServiceManager::ActionShutdown:
        return doStop(true);
    case ServiceManager::ActionRefresh:
        return doRefresh();
    case ServiceManager::ActionUserDefined:
        return doUserDefined(subAction);
    case ServiceManager::ActionStart:
        return doStart();
    case ServiceManager::ActionTraceOn:
        return doTrace(true);
    case ServiceManager::ActionTraceOff:
        return doTrace(false);
    case ServiceManager::ActionStatusLong:
        logWarning("Control action \"%s\", not yet implemented", "status_long");
        return 0;
    case ServiceManager::ActionStatusShort:
        logWarning("Control action \"%s\", not yet implemented", "status_short");
        return 0;
    case ServiceManager::ActionStopCancel:
        logWarning("Control action \"%s\", not yet implemented", "stop_cancel");
        return 0;
    default:
        logError("Unknown control request, action = %d, subaction = %d", action, subAction);
        return 0;
    }
}

// Default operations.
void ServiceClient::parseArgs(int, char**) {}
int ServiceClient::doInitLogic() {
    return 0;
}
int ServiceClient::doTermLogic(int result) {
    return result;
}
int ServiceClient::doStart() {
    return 0;
}
int ServiceClient::doContinue() {
    return 0;
}
int ServiceClient::doPause() {
    return 0;
}
int ServiceClient::doRefresh() {
    return 0;
}
int ServiceClient::doStatus() {
    return 0;
}
int ServiceClient::doTrace(bool) {
    return 0;
}
int ServiceClient::doUserDefined(int) {
    return 0;
}
