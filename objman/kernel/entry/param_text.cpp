#include <cstring>

#include "kom_errors.h"
#include "kom_params.h"
#include "param_copy.h"

int paramGetString(const DskParam* cell, const char*& text, uint32_t& length) {
    if (!cell) return KOM_ERR_WRONG_FORMAT;
    switch (cell->header.format) {
    case DSKCSTRING:
    case DSKSTRING:
    case DSKCHARBLOCKPOINTER:
    case DSKKELPSTRING:
        return dskParamTextValue(cell, text, length);
    default:
        return KOM_ERR_WRONG_FORMAT;
    }
}

int setDskParamText(DskParam* cell, const char* text, uint32_t length, uint32_t capacity) {
    if (!cell) return KOM_ERR_WRONG_FORMAT;
    if (length == 0 && text) length = uint32_t(std::strlen(text));
    switch (cell->header.format) {
    case DSKCSTRING:
        if (!cell->body.pText || uint64_t(length) + 1 > capacity) return KOM_ERR_TEXT_TOO_LONG;
        if (length) std::memcpy(cell->body.pText, text, length);
        cell->body.pText[length] = '\0';
        return 0;
    case DSKSTRING:
    case DSKANY:
    case DSKCHARBLOCKPOINTER:
    case DSKKELPSTRING:
        return paramcpy(cell, text, length);
    case DSKBINARY:
    case DSKKELPBINARY:
    case DSKBINARYBLOCKPOINTER:
        return paramcpy(cell, static_cast<const void*>(text), length);
    default:
        return KOM_ERR_WRONG_FORMAT;
    }
}
