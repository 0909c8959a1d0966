// PLACEHOLDER until the log writer lands: process log lines go to stderr.
#include "kom_log.h"

#include <cstdio>
#include <cstdlib>

#include "kos_assert.h"

KOS_EXTERN_C int komLogArgs(const char* format, va_list args) {
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    return 0;
}

KOS_EXTERN_C int komLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = komLogArgs(format, args);
    va_end(args);
    return r;
}

KOS_EXTERN_C int komInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = komLogArgs(format, args);
    va_end(args);
    return r;
}

KOS_EXTERN_C void kosAssertFail(const char* message, const char* expression, const char* module,
                                const char* sourceFile, int line) {
    komLog("%s: (%.200s) in %s, File %s, Line %d", message, expression, module, sourceFile, line);
    std::_Exit(255);
}
