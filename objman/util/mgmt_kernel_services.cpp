// The services the management requests use of the libraries above this
// one: the registered implementation, else the built-in one.
#include "mgmt_kernel_services.h"

#include <atomic>

#include "dll_desc.h"

namespace {

constexpr int NoThinClientLink = 14147;

std::atomic<MgmtKernelServices*> registeredServices{nullptr};

} // namespace

MgmtKernelServices::~MgmtKernelServices() = default;

bool MgmtKernelServices::isAppServer() {
    return false;
}

int MgmtKernelServices::callKelpClient(uint32_t, DskParam*, DskParam*) {
    return NoThinClientLink;
}

int MgmtKernelServices::startFirstApplication(const char* schemaName, const char* applicationName,
                                              AppStartRecord& record) {
    DllDesc proxies(proxyLibraryName(), true);
    if (!proxies.isLoaded()) return KOS_ERR_LIBRARY_NOT_LOADED;
    auto start = reinterpret_cast<StartFirstApplicationFn>(
        proxies.getMethod("startFirstApplication", false));
    if (!start) return KOS_ERR_ENTRY_NOT_FOUND;
    return start(schemaName, applicationName, &record);
}

const char* MgmtKernelServices::proxyLibraryName() const {
    return "komobj";
}

void setMgmtKernelServices(MgmtKernelServices* services) {
    registeredServices.store(services, std::memory_order_release);
}

MgmtKernelServices& mgmtKernelServices() {
    static MgmtKernelServices builtIn;
    MgmtKernelServices* services = registeredServices.load(std::memory_order_acquire);
    return services ? *services : builtIn;
}
