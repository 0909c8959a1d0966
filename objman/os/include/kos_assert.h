// Assertions and contract checks. A failure is reported through
// kosAssertFail, which logs it to the process log, reacts as the ini key
// FaultHandling ShowMessageBox asks ("true": a fatal box, "QuietlyDisguised":
// an abort/retry/ignore box, else none) and ends the process with exit code
// 255 without exit processing. It never returns, also not on "ignore".
#pragma once

#include "kos_export.h"

KOS_EXTERN_C [[noreturn]] void kosAssertFail(const char* message, const char* expression,
                                             const char* module, const char* sourceFile, int line);

#define KOS_ASSERT_MSG(msg, expr)                                                                 \
    ((expr) ? (void)0 : kosAssertFail(msg, #expr, KELP_MODULE, __FILE__, __LINE__))

#define KOS_ASSERT(expr) KOS_ASSERT_MSG("Assertion failed", expr)
#define KOS_PRECONDITION(expr) KOS_ASSERT_MSG("Precondition contract violated", expr)
#define KOS_POSTCONDITION(expr) KOS_ASSERT_MSG("Postcondition contract violated", expr)

// An assertion that names the expression text and the source explicitly, for
// places where the reported texts are fixed ("string != 0" in "config").
#define KOS_ASSERT_AT(expr, text, source)                                                         \
    ((expr) ? (void)0 : kosAssertFail("Assertion failed", text, KELP_MODULE, source, __LINE__))
