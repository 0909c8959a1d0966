// The kernel's log: built once in static storage and never destroyed, so
// that lines written while the library unloads still have a log.
#include <new>

#include "kernel_log.h"

KomLog& kernelLog() {
    static KomLog* const log = [] {
        alignas(KomLog) static unsigned char storage[sizeof(KomLog)];
        return ::new (storage) KomLog("kom", nullptr, true, false);
    }();
    return *log;
}
