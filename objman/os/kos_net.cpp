// Network names and the HTTP client wrappers.
#include "kos_net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <vector>

#include "dll_desc.h"
#include "kom_log.h"
#include "kos_services.h"

namespace {

constexpr int ErrNoMemory = -100;

// The bound internet client library. Made once and kept for the life of
// the process.
struct InternetBinding {
    KOS_HEAP_OPERATORS(kosHeap())

    explicit InternetBinding(const char* name) : library(name, true) {}

    DllDesc library;
    KosHttpOpenRequestProc httpOpenRequest = nullptr;
    KosHttpSendRequestProc httpSendRequest = nullptr;
    KosHttpQueryInfoProc httpQueryInfo = nullptr;
    KosInternetCloseHandleProc internetCloseHandle = nullptr;
    KosInternetConnectProc internetConnect = nullptr;
    KosInternetOpenProc internetOpen = nullptr;
    KosInternetReadFileProc internetReadFile = nullptr;
    KosInternetSetOptionProc internetSetOption = nullptr;
};

// 0 before the first attempt, -1 after the library failed to load,
// otherwise the InternetBinding.
std::atomic<intptr_t> bindingState{0};
constexpr intptr_t NotLoaded = -1;

// The object manager's registration entry points, null when not bound.
std::atomic<KomTerminationRegistration> registerCallBack{nullptr};
std::atomic<KomTerminationRegistration> deregisterCallBack{nullptr};
// Keeps the object manager's descriptor once it was found.
DllDesc* objectManager = nullptr;

template <class Proc> Proc lookUp(DllDesc& library, const char* entryName, const char* logName) {
    void* address = library.getMethod(entryName, true);
    if (!address && logName)
        komLog("%s entry point not found WinError=%d", logName, kosGetLastError());
    return reinterpret_cast<Proc>(address);
}

void bindObjectManager() {
    if (registerCallBack.load() && deregisterCallBack.load()) return;
    if (!objectManager) {
        DllDesc* kom = new (std::nothrow) DllDesc("kom", false);
        if (!kom) return;
        LibraryDesc* descriptor = kom->descriptor();
        if (!descriptor || !descriptor->loadLibrary(true)) {
            delete kom;
            return;
        }
        objectManager = kom;
    }
    if (!registerCallBack.load())
        registerCallBack.store(reinterpret_cast<KomTerminationRegistration>(
            objectManager->getMethod("komRegisterTerminationCallBack", true)));
    if (!deregisterCallBack.load())
        deregisterCallBack.store(reinterpret_cast<KomTerminationRegistration>(
            objectManager->getMethod("komDeregisterTerminationCallBack", true)));
}

// The state's answer once it is set: 0 (bound) or 1006.
int settled(intptr_t state, InternetBinding*& binding) {
    if (state == NotLoaded) return KOS_ERR_LIBRARY_NOT_LOADED;
    binding = reinterpret_cast<InternetBinding*>(state);
    return 0;
}

// Binds the library on first use; 0 with the binding, 1006 or -100.
int bindInternet(InternetBinding*& binding) {
    intptr_t state = bindingState.load(std::memory_order_acquire);
    if (state != 0) return settled(state, binding);
    KosLockGuard<ThreadMutex__> guard(kosLibraryLock());
    state = bindingState.load(std::memory_order_acquire);
    if (state != 0) return settled(state, binding);

    InternetBinding* made = nullptr;
    try {
        made = new InternetBinding("wininet.dll");
    } catch (const std::bad_alloc&) {
        made = nullptr;
    }
    if (!made) return ErrNoMemory;
    if (!made->library.isLoaded()) {
        delete made;
        bindingState.store(NotLoaded, std::memory_order_release);
        return KOS_ERR_LIBRARY_NOT_LOADED;
    }
    DllDesc& library = made->library;
    made->httpOpenRequest =
        lookUp<KosHttpOpenRequestProc>(library, "HttpOpenRequestA", "HttpOpenRequest");
    made->httpSendRequest =
        lookUp<KosHttpSendRequestProc>(library, "HttpSendRequestA", "HttpSendRequest");
    made->httpQueryInfo = lookUp<KosHttpQueryInfoProc>(library, "HttpQueryInfoA", "HttpQueryInfo");
    made->internetCloseHandle =
        lookUp<KosInternetCloseHandleProc>(library, "InternetCloseHandle", "InternetCloseHandle");
    made->internetConnect =
        lookUp<KosInternetConnectProc>(library, "InternetConnectA", "InternetConnect");
    made->internetOpen = lookUp<KosInternetOpenProc>(library, "InternetOpenA", "InternetOpen");
    made->internetReadFile =
        lookUp<KosInternetReadFileProc>(library, "InternetReadFile", "InternetReadFile");
    made->internetSetOption =
        lookUp<KosInternetSetOptionProc>(library, "InternetSetOptionA", "InternetSetOption");
    bindObjectManager();
    bindingState.store(reinterpret_cast<intptr_t>(made), std::memory_order_release);
    binding = made;
    return 0;
}

// The calling thread's OS error after a failed call, never 0.
int lastOsError() {
    int error = kosGetLastError();
    return error ? error : EIO;
}

// The registration of a newly opened handle.
int registerHandle(void* handle) {
    KomTerminationRegistration registration = registerCallBack.load();
    if (!registration) return 0;
    return registration(nullptr, kosInternetCloseDisembodied, handle, false, 0);
}

template <class Proc> int boundProc(Proc InternetBinding::*member, Proc& proc) {
    InternetBinding* binding = nullptr;
    int rc = bindInternet(binding);
    if (rc != 0) return rc;
    proc = binding->*member;
    return proc ? 0 : KOS_ERR_ENTRY_NOT_FOUND;
}

template <class Call> int opened(KosInternetHandle* handle, Call call) {
    if (handle) *handle = nullptr;
    errno = 0;
    void* made = call();
    if (!made) return lastOsError();
    if (handle) *handle = made;
    return registerHandle(made);
}

} // namespace

KOS_EXTERN_C uint16_t kosServbyname(const char* serviceName, const char* protocolName) {
    if (!serviceName) return 0;
    servent entry{};
    servent* found = nullptr;
    std::vector<char> buffer(1024);
    while (getservbyname_r(serviceName, protocolName, &entry, buffer.data(), buffer.size(),
                           &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found ? ntohs(uint16_t(found->s_port)) : 0;
}

KOS_EXTERN_C int kosIpaddrToFqdn(const char* address, char* buffer, int size) {
    if (!buffer || size < 256) return 1;
    buffer[0] = '\0';
    if (!address) return 1;
    char text[255];
    std::strncpy(text, address, 254);
    text[254] = '\0';
    in_addr_t parsed = inet_addr(text);
    if (parsed == INADDR_NONE) return 1;
    hostent entry{};
    hostent* found = nullptr;
    int hostError = 0;
    std::vector<char> work(2048);
    while (gethostbyaddr_r(&parsed, sizeof parsed, AF_INET, &entry, work.data(), work.size(),
                           &found, &hostError) == ERANGE &&
           work.size() < (1u << 20))
        work.resize(work.size() * 2);
    if (!found || !found->h_name) return 1;
    std::strncpy(buffer, found->h_name, size_t(size) - 1);
    buffer[size - 1] = '\0';
    return 0;
}

KOS_EXTERN_C int kosInternetOpen(KosInternetHandle* handle, const char* agent, uint32_t accessType,
                                 const char* proxy, const char* proxyBypass, uint32_t flags) {
    KosInternetOpenProc proc = nullptr;
    if (int rc = boundProc(&InternetBinding::internetOpen, proc)) return rc;
    return opened(handle, [&] { return proc(agent, accessType, proxy, proxyBypass, flags); });
}

KOS_EXTERN_C int kosInternetConnect(KosInternetHandle* handle, KosInternetHandle session,
                                    const char* serverName, uint16_t port, const char* userName,
                                    const char* password, uint32_t service, uint32_t flags,
                                    uintptr_t context) {
    KosInternetConnectProc proc = nullptr;
    if (int rc = boundProc(&InternetBinding::internetConnect, proc)) return rc;
    return opened(handle, [&] {
        return proc(session, serverName, port, userName, password, service, flags, context);
    });
}

KOS_EXTERN_C int kosHttpOpenRequest(KosInternetHandle* handle, KosInternetHandle connection,
                                    const char* verb, const char* objectName, const char* version,
                                    const char* referrer, const char** acceptTypes, uint32_t flags,
                                    uintptr_t context) {
    KosHttpOpenRequestProc proc = nullptr;
    if (int rc = boundProc(&InternetBinding::httpOpenRequest, proc)) return rc;
    return opened(handle, [&] {
        return proc(connection, verb, objectName, version, referrer, acceptTypes, flags, context);
    });
}

KOS_EXTERN_C int kosHttpSendRequest(KosInternetHandle request, const char* headers,
                                    uint32_t headersLength, void* optional,
                                    uint32_t optionalLength) {
    KosHttpSendRequestProc proc = nullptr;
    if (int rc = boundProc(&InternetBinding::httpSendRequest, proc)) return rc;
    errno = 0;
    return proc(request, headers, headersLength, optional, optionalLength) ? 0 : lastOsError();
}

KOS_EXTERN_C int kosHttpQueryInfo(KosInternetHandle request, uint32_t infoLevel, void* buffer,
                                  uint32_t* bufferLength, uint32_t* index) {
    KosHttpQueryInfoProc proc = nullptr;
    if (int rc = boundProc(&InternetBinding::httpQueryInfo, proc)) return rc;
    errno = 0;
    return proc(request, infoLevel, buffer, bufferLength, index) ? 0 : lastOsError();
}

KOS_EXTERN_C int kosInternetReadFile(KosInternetHandle handle, void* buffer, uint32_t bytesToRead,
                                     uint32_t* bytesRead) {
    KosInternetReadFileProc proc = nullptr;
    if (int rc = boundProc(&InternetBinding::internetReadFile, proc)) return rc;
    errno = 0;
    return proc(handle, buffer, bytesToRead, bytesRead) ? 0 : lastOsError();
}

KOS_EXTERN_C int kosInternetSetOption(KosInternetHandle handle, uint32_t option, void* buffer,
                                      uint32_t bufferLength) {
    KosInternetSetOptionProc proc = nullptr;
    if (int rc = boundProc(&InternetBinding::internetSetOption, proc)) return rc;
    errno = 0;
    return proc(handle, option, buffer, bufferLength) ? 0 : lastOsError();
}

KOS_EXTERN_C int kosInternetCloseHandle(KosInternetHandle handle) {
    KosInternetCloseHandleProc proc = nullptr;
    if (int rc = boundProc(&InternetBinding::internetCloseHandle, proc)) return rc;
    errno = 0;
    if (!proc(handle)) return lastOsError();
    KomTerminationRegistration deregistration = deregisterCallBack.load();
    if (!deregistration) return 0;
    return deregistration(nullptr, kosInternetCloseDisembodied, handle, false, 0);
}

KOS_EXTERN_C int kosInternetCloseDisembodied(void*, KosInternetHandle handle, void*) {
    if (!handle) return 0;
    KosInternetCloseHandleProc proc = nullptr;
    if (int rc = boundProc(&InternetBinding::internetCloseHandle, proc)) return rc;
    errno = 0;
    return proc(handle) ? 0 : lastOsError();
}

KOS_EXPORT void kosNetSetTerminationCallBacksForTests(KomTerminationRegistration registration,
                                                      KomTerminationRegistration deregistration) {
    if (registration) registerCallBack.store(registration);
    if (deregistration) deregisterCallBack.store(deregistration);
}
