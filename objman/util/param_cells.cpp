// Entry points that make, set and delete handler-held cells.
#include <new>

#include "kelp_string.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "komutil_alloc.h"
#include "param_cells.h"

namespace {

void makeHandlerCell(DskParam* cell, PFormat format, void* item) {
    cell->header.format = format;
    cell->header.usage = USAGE_IO;
    cell->header.more = 0;
    cell->body.kelpValue.handler = kelpDataHandler;
    cell->body.kelpValue.item = item;
    cell->body.kelpValue.owner = cell;
}

// A new string object holding a copy of the characters, or null when "utl"
// can't supply the object (the handler then makes an empty one on first use).
// An exhausted string heap gives the object back and throws.
template <class S, class T> S* newString(const T* p, uint32_t length, uint32_t thirdWord) {
    void* block = komutilAllocate(sizeof(S));
    if (!block) return nullptr;
    try {
        return new (block) S(p, p ? length : 0, thirdWord);
    } catch (...) {
        komutilFree(block);
        throw;
    }
}

int runDelete(DskParam* cell, int op) {
    void* data = nullptr;
    uint32_t length = 0;
    return cell->body.kelpValue.handler(op, cell->body.kelpValue.owner, &data, &length);
}

} // namespace

KOS_EXTERN_C int paramCreateKelpString(DskParam* cell, const char* text, uint32_t length,
                                       uint32_t thirdWord) {
    try {
        makeHandlerCell(cell, DSKKELPSTRING, newString<KelpTextString>(text, length, thirdWord));
    } catch (const KomException& e) {
        return e.errorNumber();
    }
    return 0;
}

KOS_EXTERN_C int paramCreateKelpBinary(DskParam* cell, const unsigned char* bytes, uint32_t length,
                                       uint32_t thirdWord) {
    try {
        makeHandlerCell(cell, DSKKELPBINARY, newString<KelpBinaryString>(bytes, length, thirdWord));
    } catch (const KomException& e) {
        return e.errorNumber();
    }
    return 0;
}

KOS_EXTERN_C int paramSetKelpString(DskParam* cell, KelpTextString* text) {
    makeHandlerCell(cell, DSKKELPSTRING, text);
    return 0;
}

KOS_EXTERN_C int paramSetKelpBinary(DskParam* cell, KelpBinaryString* bytes) {
    makeHandlerCell(cell, DSKKELPBINARY, bytes);
    return 0;
}

KOS_EXTERN_C int paramCreateKelpAny(DskParam* cell) {
    makeHandlerCell(cell, DSKANY, nullptr);
    return 0;
}

KOS_EXTERN_C int paramDeleteKelpString(DskParam* cell) {
    if (cell->header.format != DSKKELPSTRING) {
        komLog("KelpString::paramDeleteKelpString - invalid format (0x%x)",
               unsigned(cell->header.format));
        return 1000;
    }
    return runDelete(cell, DSKOP_TEXT_DELETE);
}

KOS_EXTERN_C int paramDeleteKelpBinary(DskParam* cell) {
    if (cell->header.format != DSKKELPBINARY) {
        komLog("KelpString::paramDeleteKelpBinary - invalid format (0x%x)",
               unsigned(cell->header.format));
        return 1000;
    }
    return runDelete(cell, DSKOP_BYTES_DELETE);
}

KOS_EXTERN_C int paramDeleteKelpAny(DskParam* cell) {
    switch (cell->header.format) {
    case DSKKELPSTRING:
        return runDelete(cell, DSKOP_TEXT_DELETE);
    case DSKKELPBINARY:
        return runDelete(cell, DSKOP_BYTES_DELETE);
    default:
        return 0;
    }
}
