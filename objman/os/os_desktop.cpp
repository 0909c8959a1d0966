// The desktop services of a platform without a desktop: the one desktop
// setting the system reads, and windows as tags with registered procedures.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "kos_services.h"

namespace {

std::mutex& windowLock() {
    static std::mutex lock;
    return lock;
}

// Never destroyed: a message may be sent while statics are torn down.
std::unordered_map<void*, KosWindowProc>& windows() {
    static auto* table = new std::unordered_map<void*, KosWindowProc>();
    return *table;
}

} // namespace

KOS_EXTERN_C bool kosGetSystemParamInfo(uint32_t action, uint32_t, void* data, uint32_t) {
    if (action != KOS_SPI_GETSNAPTODEFBUTTON || !data) {
        errno = EINVAL;
        return false;
    }
    const int32_t off = 0;
    std::memcpy(data, &off, sizeof off);
    return true;
}

KOS_EXTERN_C bool kosSetWindowProc(void* window, KosWindowProc procedure) {
    if (!window) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> hold(windowLock());
    if (procedure)
        windows()[window] = procedure;
    else
        windows().erase(window);
    return true;
}

KOS_EXTERN_C intptr_t kosSendMessage(void* window, uint32_t message) {
    KosWindowProc procedure = nullptr;
    {
        std::lock_guard<std::mutex> hold(windowLock());
        auto found = windows().find(window);
        if (found != windows().end()) procedure = found->second;
    }
    if (!procedure) {
        errno = EBADF;
        return 0;
    }
    // Outside the lock: the procedure may send messages or change windows.
    return procedure(window, message, 0, 0);
}
