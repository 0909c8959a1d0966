// raiseAssertException: a failed check of code running for an application
// is logged and raised in the calling process as a FatalError.
#include "kom_assert_exception.h"

#include <string>

#include "kom.h"
#include "meta/proxy_ops.h"
#include "proxy_errors.h"

namespace {

constexpr uint16_t FatalErrorClass = 173;
// The longest error item an exception carries here.
constexpr size_t ErrorItemLength = 60;

const char* kindText(uint8_t kind) {
    switch (kind) {
    case KomAssertPrecondition:
        return "Internal Precondition contract error: (";
    case KomAssertInternal:
        return "Internal error: (";
    case KomAssertPostcondition:
        return "Internal Postcondition contract error: (";
    default:
        return "*** Unknown internal error type ***: (";
    }
}

void raise(uint8_t kind, const char* expression, const char* module, const char* file,
           uint32_t line) {
    std::string item = std::string("Internal error in ") + module;
    if (item.size() > ErrorItemLength) item.resize(ErrorItemLength);

    std::string message = kindText(kind);
    uint8_t raisedKind = kind;
    if (kind > KomAssertPostcondition) {
        message += std::to_string(kind) + "): (";
        raisedKind = KomAssertInternal;
    }
    message += std::string(expression) + ") in " + module + ", File " + file + ", Line " +
               std::to_string(line);
    komLog("%s", message.c_str());

    bool unwinding = false;
    komGetExceptionUnwindState(nullptr, 0, &unwinding, line);
    if (unwinding) {
        komLog("Exception not raised: an Exception is already unwinding");
        return;
    }

    // The results of these calls are not tested: the report goes on.
    DskObject exception(FatalErrorClass);
    exception.createTransientObject(line);
    exception.setProperty(PRP_Exception_errorCode, int32_t(KOM_ERR_INTERNAL_CHECK_FAILED), line);
    exception.setProperty(PRP_Exception_errorItem, item.c_str(), line);
    exception.setProperty(PRP_Exception_extendedErrorText, message.c_str(), line);
    exception.setProperty(PRP_Exception_resumable, false, line);
    exception.setProperty(PRP_Exception_continuable, false, line);
    komRaiseException(nullptr, &exception.getOid(), raisedKind, line);
}

} // namespace

void raiseAssertException(uint8_t kind, const char* expression, const char* module,
                          const char* file, uint32_t line) {
    try {
        raise(kind, expression ? expression : "", module ? module : "", file ? file : "", line);
    } catch (...) {
        // Never fails towards its caller: a report that cannot be built (no
        // memory) is dropped.
    }
}
