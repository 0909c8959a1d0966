// Equality of parameter cells, and of a text with a stored short string.
#include <cstring>

#include "decimal.h"
#include "dsk_object_id.h"
#include "kom_log.h"
#include "param_copy.h"
#include "param_text.h"

namespace {

constexpr int WrongFormat = 1000;
constexpr int BlockNotAtStart = 1002;

// A text read whole: the text forms, and text blocks that begin the value.
bool isWholeText(const DskParam* cell) {
    switch (cell->header.format) {
    case DSKCSTRING:
    case DSKSTRING:
    case DSKKELPSTRING:
        return true;
    case DSKCHARBLOCKPOINTER:
        return cell->body.charBlockPtr.offset == 0;
    case DSKSTRINGBLOCK:
        return cell->body.stringBlock.position == 0;
    default:
        return false;
    }
}

bool isWholeBinary(const DskParam* cell) {
    switch (cell->header.format) {
    case DSKBINARY:
    case DSKKELPBINARY:
        return true;
    case DSKBINARYBLOCKPOINTER:
        return cell->body.binaryBlockPtr.offset == 0;
    default:
        return false;
    }
}

bool sameBytes(const void* a, const void* b, uint32_t length) {
    return length == 0 || std::memcmp(a, b, length) == 0;
}

// Both values by their byte views: the same length and the same bytes.
int compareViews(const DskParam* a, const DskParam* b, bool* equal) {
    unsigned lengthA = 0, lengthB = 0;
    int rc = paramBytesLen(a, &lengthA);
    if (rc == 0) rc = paramBytesLen(b, &lengthB);
    if (rc || lengthA != lengthB) return rc;
    unsigned char* pa = nullptr;
    unsigned char* pb = nullptr;
    rc = paramBytesPtr(a, &pa);
    if (rc == 0) rc = paramBytesPtr(b, &pb);
    if (rc == 0) *equal = sameBytes(pa, pb, lengthA);
    return rc;
}

// Blocks that do not begin the value: equal only to a block of the same
// format at the same position with the same content.
bool blocksEqual(const DskParam* a, const DskParam* b) {
    if (a->header.format != b->header.format) return false;
    const DskBytes& x = a->body;
    const DskBytes& y = b->body;
    switch (a->header.format) {
    case DSKCHARBLOCKPOINTER:
        return x.charBlockPtr.offset == y.charBlockPtr.offset &&
               x.charBlockPtr.length == y.charBlockPtr.length &&
               sameBytes(x.charBlockPtr.charPtr, y.charBlockPtr.charPtr, x.charBlockPtr.length);
    case DSKSTRINGBLOCK:
        return x.stringBlock.position == y.stringBlock.position &&
               x.stringBlock.length == y.stringBlock.length &&
               sameBytes(x.stringBlock.text, y.stringBlock.text, x.stringBlock.length);
    default:
        return x.binaryBlockPtr.offset == y.binaryBlockPtr.offset &&
               x.binaryBlockPtr.length == y.binaryBlockPtr.length &&
               sameBytes(x.binaryBlockPtr.bytePtr, y.binaryBlockPtr.bytePtr,
                         x.binaryBlockPtr.length);
    }
}

bool isReal(PFormat format) {
    return format == DSKREAL || format == DSKREAL8 || format == DSKREAL16;
}

double realOf(const DskParam* cell) {
    return cell->header.format == DSKREAL ? double(cell->body.real) : cell->body.real8;
}

} // namespace

KOS_EXTERN_C int stringParamEqualTo(const DskParam* a, const DskParam* b, bool* equal) {
    if (!equal) return WrongFormat;
    *equal = false;
    if (!a || !b) return WrongFormat;
    switch (a->header.format) {
    case DSKCSTRING:
    case DSKSTRING:
    case DSKKELPSTRING:
        break;
    case DSKCHARBLOCKPOINTER:
        if (a->body.charBlockPtr.offset != 0) {
            komLog("strParamEqlTo: charblock offset %u", unsigned(a->body.charBlockPtr.offset));
            return BlockNotAtStart;
        }
        break;
    case DSKSTRINGBLOCK:
        if (a->body.stringBlock.position != 0) {
            komLog("strParamEqlTo: pstringblock offset %u", unsigned(a->body.stringBlock.position));
            return BlockNotAtStart;
        }
        break;
    default:
        komLog("stringParamEqualTo: invalid param type (0x%x)", unsigned(a->header.format));
        return WrongFormat;
    }
    if (!isWholeText(b)) return 0;
    return compareViews(a, b, equal);
}

KOS_EXTERN_C int binaryParamEqualTo(const DskParam* a, const DskParam* b, bool* equal) {
    if (!equal) return WrongFormat;
    *equal = false;
    if (!a || !b) return WrongFormat;
    switch (a->header.format) {
    case DSKBINARY:
    case DSKKELPBINARY:
        break;
    case DSKBINARYBLOCKPOINTER:
        if (a->body.binaryBlockPtr.offset != 0) {
            komLog("binParamEqlTo: binblock offset %u", unsigned(a->body.binaryBlockPtr.offset));
            return BlockNotAtStart;
        }
        break;
    default:
        komLog("binaryParamEqualTo: invalid param type (0x%x)", unsigned(a->header.format));
        return WrongFormat;
    }
    if (!isWholeBinary(b)) return 0;
    return compareViews(a, b, equal);
}

KOS_EXTERN_C int paramsAreEqual(const DskParam* a, const DskParam* b, bool* equal) {
    if (!equal) return WrongFormat;
    *equal = false;
    if (!a || !b) return WrongFormat;
    const DskBytes& x = a->body;
    const DskBytes& y = b->body;
    PFormat format = a->header.format;
    bool same = b->header.format == format;
    switch (format) {
    case DSKCSTRING:
    case DSKSTRING:
    case DSKKELPSTRING:
        return stringParamEqualTo(a, b, equal);
    case DSKBINARY:
    case DSKKELPBINARY:
        return binaryParamEqualTo(a, b, equal);
    case DSKCHARBLOCKPOINTER:
    case DSKSTRINGBLOCK:
        if (isWholeText(a)) return stringParamEqualTo(a, b, equal);
        *equal = blocksEqual(a, b);
        return 0;
    case DSKBINARYBLOCKPOINTER:
        if (isWholeBinary(a)) return binaryParamEqualTo(a, b, equal);
        *equal = blocksEqual(a, b);
        return 0;
    case DSKOBJECTID:
        *equal = same && oidsEqual(x.oid, y.oid);
        return 0;
    case DSKINTEGER:
        *equal = same && x.integer == y.integer;
        return 0;
    case DSKCHARACTER:
        *equal = same && x.character == y.character;
        return 0;
    case DSKBOOLEAN:
        *equal = same && x.boolean == y.boolean;
        return 0;
    case DSKDATE:
        *equal = same && x.date == y.date;
        return 0;
    case DSKTIME:
        *equal = same && x.time == y.time;
        return 0;
    case DSKPOINT:
        *equal = same && x.point.x == y.point.x && x.point.y == y.point.y;
        return 0;
    case DSKTIMESTAMP:
        *equal =
            same && x.timeStamp.date == y.timeStamp.date && x.timeStamp.time == y.timeStamp.time;
        return 0;
    case DSKDECIMAL:
        *equal = same && Decimal(x.decimal) == Decimal(y.decimal);
        return 0;
    case DSKREAL:
    case DSKREAL8:
    case DSKREAL16:
        *equal = isReal(b->header.format) && realOf(a) == realOf(b);
        return 0;
    default:
        komLog("paramsAreEqual: invalid param type (0x%x)", unsigned(format));
        return WrongFormat;
    }
}

KOS_EXTERN_C int CEqualToDsk(const char* text, const DskString* stored) {
    if (!text || !stored) return 0;
    for (unsigned i = 0; i < stored->length; ++i) {
        // The text must not end inside the stored string (a stored nul does
        // not match the text's end).
        if (text[i] == 0 || text[i] != stored->text[i]) return 0;
    }
    return text[stored->length] == 0 ? 1 : 0;
}
