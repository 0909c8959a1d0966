// External methods of the descriptor tests, in the three entry forms. Each
// writes an Integer result that tells what it received.
#include <cstdint>

#include "dsk_buffer.h"
#include "dsk_param.h"
#include "kom_exception.h"
#include "kos_export.h"

namespace {

int32_t integerOf(const DskParam* cell) {
    return cell && cell->header.format == DSKINTEGER ? cell->body.integer : 0;
}

void setInteger(DskParam* result, int32_t value) {
    if (!result) return;
    result->header.format = DSKINTEGER;
    result->body.integer = value;
}

} // namespace

extern "C" {

// Object form: the receiver's instance number plus the parameter.
KOS_EXPORT int kdesctObjectAdd(DskBuffer* receiver, DskParam* parameters, DskParam* result) {
    setInteger(result, static_cast<int32_t>(receiver ? receiver->oid.instId : 0) +
                           integerOf(parameters));
    return 0;
}

// Object form: returns the parameter as its error number.
KOS_EXPORT int kdesctObjectFail(DskBuffer*, DskParam* parameters, DskParam*) {
    return integerOf(parameters);
}

// Object form: throws with the parameter as sub-code.
KOS_EXPORT int kdesctObjectThrow(DskBuffer*, DskParam* parameters, DskParam*) {
    throw KomException(0xE0000001u, integerOf(parameters));
}

// Collection form: the context word times 10 plus the result cell's value
// (which a prolog may have set), or the parameter as error when not 0.
KOS_EXPORT int kdesctCollectionContext(uint32_t context, DskBuffer*, DskParam* parameters,
                                       DskParam* result) {
    if (int32_t fail = integerOf(parameters)) return fail;
    setInteger(result, static_cast<int32_t>(context) * 10 + integerOf(result));
    return 0;
}

// Primitive form: the type number times 1000 plus the receiver's value
// plus the parameter; a parameter of -1 throws with sub-code 7.
KOS_EXPORT int kdesctPrimitiveAdd(int32_t type, DskParam* receiver, DskParam* parameters,
                                  DskParam* result) {
    if (integerOf(parameters) == -1) throw KomException(0xE0000001u, 7);
    setInteger(result, type * 1000 + integerOf(receiver) + integerOf(parameters));
    return 0;
}
}
