// A stand-in interpreter library: the interpreter's three entry points
// (without interpPrimitiveOp when built with KDESCT_PARTIAL). The entries
// write what they received into the result cell.
#include <cstdint>

#include "dsk_buffer.h"
#include "dsk_param.h"
#define KOS_EXPORT __attribute__((visibility("default")))

extern "C" {

KOS_EXPORT int interpExecute(int32_t, const ShortDskObjectId* method, void*, DskBuffer*,
                             DskParam*, DskParam* result) {
    if (result) {
        result->header.format = DSKINTEGER;
        result->body.integer = static_cast<int32_t>(method ? method->instId : 0) + 100;
    }
    return 0;
}

#ifndef KDESCT_PARTIAL
KOS_EXPORT int interpPrimitiveOp(int32_t, const ShortDskObjectId* method, void*, int32_t type,
                                 DskParam*, DskParam*, DskParam* result) {
    if (result) {
        result->header.format = DSKINTEGER;
        result->body.integer = type * 1000 + static_cast<int32_t>(method ? method->instId : 0);
    }
    return 0;
}
#endif

KOS_EXPORT int interpProcessSendMessage(const DskObjectId*, int32_t code) {
    return code;
}
}
