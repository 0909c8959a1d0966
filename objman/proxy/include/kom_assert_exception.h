// The assertion reporter of code that runs inside a process on behalf of an
// application (the proxy library, the built-in method libraries): where
// kosAssertFail logs and ends the process, raiseAssertException logs the
// failed check to the process log and raises it in the calling process as a
// language exception (a transient FatalError, error 1415), which the
// process's exception handling deals with; then it returns, and the caller
// goes on after the failed check.
//
// While the process unwinds an exception nothing is raised: a second line
// says so. It never fails towards its caller.
#pragma once

#include <cstdint>

#include "kos_export.h"

// Assertion kinds.
enum : uint8_t {
    KomAssertPrecondition = 0,
    KomAssertInternal = 1,
    KomAssertPostcondition = 2,
};

KOS_EXPORT void raiseAssertException(uint8_t kind, const char* expression, const char* module,
                                     const char* file, uint32_t line);
