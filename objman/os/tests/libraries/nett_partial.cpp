// A stand-in internet client library that offers only two of the eight
// entry points, so that the wrappers of the others report them missing.
#include <cstdint>

#define NETT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int session;
}

NETT_EXPORT void* InternetOpenA(const char*, uint32_t, const char*, const char*, uint32_t) {
    return &session;
}

NETT_EXPORT int InternetCloseHandle(void* handle) {
    return handle == &session ? 1 : 0;
}
