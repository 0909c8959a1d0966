// Filling text and binary strings from parameter cells. Only the cell layout
// and the data handler held in the cell are used, so this library needs
// nothing of the library that implements the handler.
#include "dsk_param.h"
#include "kelp_string.h"
#include "kom_log.h"

int KelpTextString::copyFromDskParam(const DskParam* cell) {
    const char* p = nullptr;
    uint32_t length = 0;
    int rc = dskParamTextValue(cell, p, length);
    if (rc == DSK_WRONG_FORMAT)
        komLog("[KelpTextString::copyFromDskParam] : invalid parameter type (0x%x)",
               unsigned(cell->header.format));
    if (rc) return rc;
    s_.setStringValue(p, length);
    return 0;
}

int KelpBinaryString::copyFromDskParam(const DskParam* cell) {
    const unsigned char* p = nullptr;
    uint32_t length = 0;
    int rc = dskParamBytesValue(cell, p, length);
    if (rc == DSK_WRONG_FORMAT)
        komLog("[KelpBinaryString::copyFromDskParam] : invalid parameter type (0x%x)",
               unsigned(cell->header.format));
    if (rc) return rc;
    s_.setStringValue(p, length);
    return 0;
}
