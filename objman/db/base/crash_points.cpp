// The crash-point hook (see crash_points.h).
#include "base/crash_points.h"

namespace zev {

namespace detail {
std::atomic<CrashPointHook> crashPointHook{nullptr};
}

void setCrashPointHook(CrashPointHook hook) {
    detail::crashPointHook.store(hook, std::memory_order_release);
}

} // namespace zev
