// Filling text and binary strings from parameter cells. Only the cell layout
// and the data handler held in the cell are used, so this library needs
// nothing of the library that implements the handler.
#include <cstring>

#include "dsk_param.h"
#include "kelp_string.h"
#include "kom_log.h"

int KelpTextString::copyFromDskParam(const DskParam* cell) {
    const DskBytes& body = cell->body;
    const char* p = nullptr;
    uint32_t length = 0;
    switch (cell->header.format) {
    case DSKCSTRING:
        p = body.pText;
        length = p ? uint32_t(std::strlen(p)) : 0;
        break;
    case DSKSTRING:
        p = body.string.text;
        length = body.string.length;
        break;
    case DSKCHARACTER:
        p = &body.character;
        length = 1;
        break;
    case DSKCHARBLOCKPOINTER:
        p = body.charBlockPtr.charPtr;
        length = body.charBlockPtr.length;
        break;
    case DSKSTRINGBLOCK:
        p = body.stringBlock.text;
        length = body.stringBlock.length;
        break;
    case DSKKELPSTRING: {
        void* data = nullptr;
        const DskKelpValue& v = body.kelpValue;
        int rc = v.handler(DSKOP_TEXT_GET, v.owner, &data, &length);
        if (rc) return rc;
        p = static_cast<const char*>(data);
        break;
    }
    default:
        komLog("[KelpTextString::copyFromDskParam] : invalid parameter type (0x%x)",
               unsigned(cell->header.format));
        return 1000;
    }
    s_.setStringValue(p, length);
    return 0;
}

int KelpBinaryString::copyFromDskParam(const DskParam* cell) {
    const DskBytes& body = cell->body;
    const unsigned char* p = nullptr;
    uint32_t length = 0;
    switch (cell->header.format) {
    case DSKBINARY:
        p = body.binary.bytes;
        length = body.binary.length;
        break;
    case DSKBINARYBLOCKPOINTER:
        p = body.binaryBlockPtr.bytePtr;
        length = body.binaryBlockPtr.length;
        break;
    case DSKKELPBINARY: {
        void* data = nullptr;
        const DskKelpValue& v = body.kelpValue;
        int rc = v.handler(DSKOP_BYTES_GET, v.owner, &data, &length);
        if (rc) return rc;
        p = static_cast<const unsigned char*>(data);
        break;
    }
    default:
        komLog("[KelpBinaryString::copyFromDskParam] : invalid parameter type (0x%x)",
               unsigned(cell->header.format));
        return 1000;
    }
    s_.setStringValue(p, length);
    return 0;
}
